// Start-up by the command line, compared whole and exactly: "-install",
// "-deinstall", "-service"; anything else runs the tray program. The RPC
// server runs before the command line is looked at.
#include "ServerApp.h"

#include <wincon.h>

#include <cstring>
#include <string>

#include "ServerStartup.h"
#include "ServerWindow.h"
#include "ServiceMode.h"
#include "Tools.h"

namespace {

bool g_serviceMode = false;

BOOL WINAPI OnConsoleControl(DWORD) {
    if (g_serviceMode)
        StopServiceRun();
    else
        RequestServerStop();
    return TRUE;
}

}  // namespace

BOOL CServerApp::InitInstance() {
    Enable3dControls();
    LoadOptionalApis();
    std::string commandLine = m_lpCmdLine ? m_lpCmdLine : "";
    g_serviceMode = commandLine == "-service";
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    if (RpcFailed(InitServer())) {
        ShutdownServer();
        m_exitCode = 1;
        return FALSE;
    }
    if (commandLine == "-install") {
        InstallService();
    } else if (commandLine == "-deinstall") {
        RemoveService();
    } else if (commandLine == "-service") {
        SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(SERVICE_NAME), ServiceMain},
                                        {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherA(table)) m_exitCode = 1;
    } else {
        RunServerWindow(false);
    }
    ShutdownServer();
    return FALSE;
}
