// Service mode. ServiceMain runs the activity window on the service thread;
// the control handler runs on the dispatcher thread. STOP reports
// STOP_PENDING and ends the window loop; the service thread then stops the
// RPC server, lets the calls in flight finish, closes the databases and
// only then reports SERVICE_STOPPED, which ends the dispatcher.
#include "ServiceMode.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "ServerOperations.h"
#include "ServerStartup.h"
#include "ServerWindow.h"

namespace {

std::mutex g_statusMutex;
SERVICE_STATUS g_status = {SERVICE_WIN32,
                           SERVICE_START_PENDING,
                           SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE,
                           0,
                           0,
                           0,
                           0};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
std::atomic<bool> g_running{false};
std::atomic<bool> g_paused{false};

// Sets the state and reports the record; false when reporting failed.
bool ReportState(DWORD state) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    g_status.dwCurrentState = state;
    g_status.dwWin32ExitCode = 0;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    if (state == SERVICE_STOP_PENDING) g_status.dwControlsAccepted = 0;
    return SetServiceStatus(g_statusHandle, &g_status) != FALSE;
}

std::string BinaryPath() {
    return "\"" + ProgramPath() + "\" -service";
}

}  // namespace

int InstallService() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
    if (!scm) return 1;
    std::string path = BinaryPath();
    SC_HANDLE service = CreateServiceA(scm, SERVICE_NAME, SERVICE_DISPLAY_NAME, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    int result = service ? 0 : 1;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return result;
}

int RemoveService() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = scm ? OpenServiceA(scm, SERVICE_NAME, DELETE) : nullptr;
    bool deleted = service && DeleteService(service);
    if (service) CloseServiceHandle(service);
    if (scm) CloseServiceHandle(scm);
    if (!deleted) {
        printf("DeleteService FAILED\r\n");
        fflush(stdout);
        return 1;
    }
    return 0;
}

void WriteServerLog(const char* text, bool plain) {
    FILE* f = fopen("korvane.log", "a");
    if (!f) return;
    if (plain)
        fprintf(f, "%s\n", text);
    else
        fprintf(f, "Error %s\n", text);
    fclose(f);
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_status = {SERVICE_WIN32,
                    SERVICE_START_PENDING,
                    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE,
                    0,
                    0,
                    0,
                    0};
    }
    g_running = true;
    g_paused = false;
    g_statusHandle = RegisterServiceCtrlHandlerA(SERVICE_NAME, ServiceCtrlHandler);
    if (!g_statusHandle) {
        WriteServerLog("ServiceMain(): RegisterServiceCtrlHandler", true);
        return;
    }
    if (!ReportState(SERVICE_RUNNING)) {
        WriteServerLog("ServiceMain(): SetServiceStatus", true);
        return;
    }
    // A stop that came before the handler was registered (SIGTERM).
    if (ServerStopRequested()) g_running = false;
    // Problems of the data files go to the service log, those found at
    // start-up and those met later.
    for (const std::string& problem : DatabaseProblems()) WriteServerLog(problem.c_str(), false);
    g_serverProblemLog = [](const char* text) { WriteServerLog(text, false); };
    RunServerWindow(true);
    // Closing the window from its menu leaves the service running.
    while (g_running && !ServerStopRequested()) Sleep(100);
    g_serverProblemLog = nullptr;
    ShutdownServer();
    WriteServerLog("Exiting ServiceMain()", false);
    if (!ReportState(SERVICE_STOPPED)) WriteServerLog("ServiceMain(): SetServiceStatus", true);
}

void StopServiceRun() {
    g_running = false;
    RequestServerStop();
}

void WINAPI ServiceCtrlHandler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            if (!ReportState(SERVICE_STOP_PENDING))
                WriteServerLog("ServiceCtrlHandler(): SetServiceStatus", true);
            // Written before the service thread may see the stop, so the
            // log keeps this line ahead of the service's last one.
            WriteServerLog("ServiceCtrlHandler(): Leaving Service", false);
            g_running = false;
            RequestServerStop();
            return;
        case SERVICE_CONTROL_PAUSE:
            g_paused = true;
            {
                std::lock_guard<std::mutex> lock(g_statusMutex);
                g_status.dwCurrentState = SERVICE_PAUSED;
            }
            break;
        case SERVICE_CONTROL_CONTINUE:
            g_paused = false;
            {
                std::lock_guard<std::mutex> lock(g_statusMutex);
                g_status.dwCurrentState = SERVICE_RUNNING;
            }
            break;
        case SERVICE_CONTROL_INTERROGATE:
            break;
        default:
            WriteServerLog("ServiceCtrlHandler(): Unrecognized Opcode", false);
            break;
    }
    bool reported;
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        reported = SetServiceStatus(g_statusHandle, &g_status) != FALSE;
    }
    if (!reported) WriteServerLog("ServiceCtrlHandler(): SetServiceStatus", true);
}
