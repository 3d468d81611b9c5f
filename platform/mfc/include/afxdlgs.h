// Dialog, extension and automation parts of the class library live in afxwin.h and afxcmn.h.
#pragma once

#include "afxwin.h"
#include "afxcmn.h"
