// Console control events: SetConsoleCtrlHandler. Ctrl-C (SIGINT) arrives as
// CTRL_C_EVENT and a request to end the process (SIGTERM, SIGHUP) as
// CTRL_CLOSE_EVENT. The handlers run on a thread of their own, the newest
// first; when none returns TRUE the process ends with exit code 1.
#pragma once

#include "winbase.h"

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

#ifdef __cplusplus
extern "C" {
#endif

typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD ctrlType);

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

#ifdef __cplusplus
}  // extern "C"
#endif
