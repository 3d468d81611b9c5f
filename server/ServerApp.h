// CServerApp: the program's application object. InitInstance is the whole
// life of the program in tray mode and of the process in service mode; it
// always returns FALSE, so the framework ends the program when it returns.
#pragma once

#include <afxwin.h>

class CServerApp : public CWinApp {
public:
    CServerApp() : CWinApp(nullptr) {}
    BOOL InitInstance() override;
    // The program's exit code: 1 when start-up failed.
    int ExitInstance() override { return m_exitCode; }
    int m_exitCode = 0;
};

extern CServerApp theApp;
