// scctl: starts, stops, pauses, continues, queries, lists, creates and
// deletes services of the machine directory's service database.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "winsvc.h"

namespace {

const char* StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
        case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
        case SERVICE_PAUSED: return "PAUSED";
        default: return "UNKNOWN";
    }
}

int Fail(const char* what) {
    DWORD err = GetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, err, 0, text, sizeof text, nullptr);
    fprintf(stderr, "scctl: %s failed %u: %s%s", what, err, text, *text ? "" : "\n");
    return err ? static_cast<int>(err & 0x7F) | 0x80 : 1;
}

void Print(const char* name, const SERVICE_STATUS& st) {
    printf("SERVICE_NAME: %s\n", name);
    printf("        STATE              : %u  %s\n", st.dwCurrentState, StateName(st.dwCurrentState));
    printf("        WIN32_EXIT_CODE    : %u\n", st.dwWin32ExitCode);
}

// Waits until the service leaves the pending state that a control started.
bool WaitFor(SC_HANDLE svc, DWORD wanted, DWORD timeoutMs, SERVICE_STATUS& st) {
    for (DWORD waited = 0;; waited += 50) {
        if (!QueryServiceStatus(svc, &st)) return false;
        if (st.dwCurrentState == wanted) return true;
        if (waited >= timeoutMs) return false;
        Sleep(50);
    }
}

struct CloseSc {
    void operator()(SC_HANDLE__* h) const { CloseServiceHandle(h); }
};
using ScOwner = std::unique_ptr<SC_HANDLE__, CloseSc>;

int Usage() {
    fprintf(stderr,
            "usage: scctl start|stop|pause|continue|query|delete NAME\n"
            "       scctl create NAME BINARY_PATH [DISPLAY_NAME]\n"
            "       scctl list\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    ScOwner scmOwner(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    SC_HANDLE scm = scmOwner.get();
    if (!scm) return Fail("OpenSCManager");
    if (cmd == "list") {
        std::vector<char> buf(256);
        DWORD needed = 0, count = 0, resume = 0;
        for (;;) {
            BOOL ok = EnumServicesStatusA(scm, SERVICE_WIN32, SERVICE_STATE_ALL,
                                          reinterpret_cast<LPENUM_SERVICE_STATUSA>(buf.data()),
                                          static_cast<DWORD>(buf.size()), &needed, &count, &resume);
            auto* e = reinterpret_cast<LPENUM_SERVICE_STATUSA>(buf.data());
            for (DWORD i = 0; i < count; ++i)
                printf("%-20s %-16s %s\n", e[i].lpServiceName, StateName(e[i].ServiceStatus.dwCurrentState),
                       e[i].lpDisplayName);
            if (ok) break;
            if (GetLastError() != ERROR_MORE_DATA) return Fail("EnumServicesStatus");
            if (count == 0) buf.resize(needed + 64);
        }
        return 0;
    }
    if (argc < 3) return Usage();
    const char* name = argv[2];
    if (cmd == "create") {
        if (argc < 4) return Usage();
        ScOwner svc(CreateServiceA(scm, name, argc > 4 ? argv[4] : name, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, argv[3], nullptr, nullptr, nullptr,
                                       nullptr, nullptr));
        if (!svc) return Fail("CreateService");
        printf("[SC] CreateService SUCCESS\n");
        return 0;
    }
    ScOwner svcOwner(OpenServiceA(scm, name, SERVICE_ALL_ACCESS));
    SC_HANDLE svc = svcOwner.get();
    if (!svc) return Fail("OpenService");
    SERVICE_STATUS st{};
    if (cmd == "query") {
        if (!QueryServiceStatus(svc, &st)) return Fail("QueryServiceStatus");
        Print(name, st);
        return 0;
    }
    if (cmd == "delete") {
        if (!DeleteService(svc)) return Fail("DeleteService");
        printf("[SC] DeleteService SUCCESS\n");
        return 0;
    }
    if (cmd == "start") {
        if (!StartServiceA(svc, 0, nullptr)) return Fail("StartService");
        WaitFor(svc, SERVICE_RUNNING, 10000, st);
        Print(name, st);
        return st.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
    }
    struct Control {
        const char* cmd;
        DWORD code;
        DWORD wanted;
    } controls[] = {{"stop", SERVICE_CONTROL_STOP, SERVICE_STOPPED},
                    {"pause", SERVICE_CONTROL_PAUSE, SERVICE_PAUSED},
                    {"continue", SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING}};
    for (const Control& c : controls) {
        if (cmd != c.cmd) continue;
        if (!ControlService(svc, c.code, &st)) return Fail("ControlService");
        WaitFor(svc, c.wanted, 15000, st);
        Print(name, st);
        return st.dwCurrentState == c.wanted ? 0 : 1;
    }
    return Usage();
}
