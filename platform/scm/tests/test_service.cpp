// A small service for the tests: reports RUNNING, obeys STOP, PAUSE and
// CONTINUE, and appends every control it saw to "controls.txt" in its
// working directory.
#include <cstdio>
#include <cstring>

#include "winsvc.h"

namespace {
// Accepts stop, pause and continue from the start.
SERVICE_STATUS g_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING,
                           SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE, 0, 0, 0, 0};
SERVICE_STATUS_HANDLE g_handle;
// Cleared by the handler on the dispatcher's thread and polled by ServiceMain on its own thread.
volatile bool g_running = true;

void Note(const char* what) {
    // The relative name puts the file in the process's working directory.
    if (FILE* f = fopen("controls.txt", "a")) {
        fprintf(f, "%s\n", what);
        fclose(f);
    }
}

void WINAPI Handler(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            Note("stop");
            g_running = false;
            // Reporting STOPPED ends the dispatcher's loop, so main returns 0.
            g_status.dwCurrentState = SERVICE_STOPPED;
            break;
        case SERVICE_CONTROL_PAUSE: Note("pause"); g_status.dwCurrentState = SERVICE_PAUSED; break;
        case SERVICE_CONTROL_CONTINUE: Note("continue"); g_status.dwCurrentState = SERVICE_RUNNING; break;
        default: Note("other"); break;
    }
    // Every control, unknown ones included, reports the current status, so the dispatcher's reply
    // reflects it.
    SetServiceStatus(g_handle, &g_status);
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    g_handle = RegisterServiceCtrlHandlerA("TestSvc", Handler);
    // If registration fails, the thread ends and the status stays START_PENDING.
    if (!g_handle) return;
    g_status.dwCurrentState = SERVICE_RUNNING;
    SetServiceStatus(g_handle, &g_status);
    while (g_running) Sleep(20);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "-service") == 0) {
        SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("TestSvc"), ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherA(table)) {
            printf("dispatcher failed %u\n", GetLastError());
            return 1;
        }
        return 0;
    }
    // Run without "-service", the program does nothing and exits with 3.
    return 3;
}
