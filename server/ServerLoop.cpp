// The thread that runs the activity window: creates it hidden with its tray
// icon, runs the message loop until WM_QUIT or a stop request, then clears
// the activity list (serving the lines still being sent) before the window
// goes.
#include <windows.h>
#include <winuser.h>

#include <memory>

#include "DlgActivity.h"
#include "ServerOperations.h"
#include "ServerStartup.h"
#include "ServerWindow.h"
#include "res/resource.h"

namespace {

void ServeSentMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

}  // namespace

void RunServerWindow(bool service) {
    MSG msg;
    // The queue exists before a stop request may post to it.
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    SetServerLoopThread(GetCurrentThreadId());
    auto window = std::make_unique<CDlgActivity>(nullptr, service ? 1 : 0);
    CWinApp* app = AfxGetApp();
    if (app) app->m_pMainWnd = window.get();
    // Without its window the program runs on as a server.
    window->Create(IDD_ACTIVITY, nullptr);
    if (!ServerStopRequested()) {
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            if (window->m_hWnd && window->PreTranslateMessage(&msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
            if (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) CWnd::DeleteTempMap();
        }
    }
    SetServerLoopThread(0);
    ClearActivityList(ServeSentMessages);
    if (app && app->m_pMainWnd == window.get()) app->m_pMainWnd = nullptr;
    window.reset();
}
