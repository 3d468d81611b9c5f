// The Windows API as this platform layer offers it.
#pragma once

#include "wintypes.h"
#include "winerror.h"
#include "winbase.h"
#include "winreg.h"
#include "winmsgbox.h"
#include "wincon.h"
