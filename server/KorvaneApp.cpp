// The program's one application object.
#include "ServerApp.h"

CServerApp theApp;
