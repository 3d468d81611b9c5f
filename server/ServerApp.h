// CServerApp: the program's application object. InitInstance is the whole
// life of the program in tray mode and of the process in service mode.
#pragma once

#include <windows.h>

class CServerApp {
public:
    CServerApp() = default;
    // Always FALSE: the program ends when it returns.
    BOOL InitInstance();
    // The text after the program name.
    const char* m_lpCmdLine = "";
    // 1 when start-up failed.
    int m_exitCode = 0;
};

extern CServerApp theApp;
