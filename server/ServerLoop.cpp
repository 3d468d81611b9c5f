// The message loop of the thread that runs the activity window.
#include <windows.h>
#include <winuser.h>

#include "ServerOperations.h"
#include "ServerStartup.h"
#include "ServerWindow.h"

void RunServerWindow(bool) {
    MSG msg;
    // The queue exists before a stop request may post to it.
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    SetServerLoopThread(GetCurrentThreadId());
    if (!ServerStopRequested()) {
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    SetServerLoopThread(0);
    ClearActivityList(nullptr);
}
