// The dispatcher inside a service's own process: ServiceMain runs on a new
// thread, controls arrive on the service's socket and run the handler on the
// dispatcher's thread, and the dispatcher returns once the service reported
// SERVICE_STOPPED.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "scm_internal.h"
#include "winlayer/machine.h"

using namespace winlayer::scm;

namespace {

// Process-wide state shared by the dispatcher loop, the control handler and the service thread. m
// guards every field except stopped, which the dispatcher loop reads without taking the lock.
struct ServiceState {
    std::mutex m;
    std::string name;
    LPHANDLER_FUNCTION handler = nullptr;
    // Starts as own-process and START_PENDING with no controls accepted, so STOP, PAUSE, CONTINUE
    // and SHUTDOWN are refused until the service reports which controls it accepts.
    SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    std::atomic<bool> stopped{false};
    // Set by the first StartServiceCtrlDispatcherA and never cleared, so a second call in the same
    // process fails with ERROR_SERVICE_ALREADY_RUNNING.
    bool dispatching = false;
};

ServiceState& S() {
    // Allocated once and never deleted, so the detached service thread can still reach it while
    // the process exits.
    static ServiceState* s = new ServiceState;
    return *s;
}

// Maps each control to the bit that must be accepted. For example, with accepted =
// SERVICE_ACCEPT_STOP a STOP goes through, but a PAUSE becomes ERROR_INVALID_SERVICE_CONTROL.
bool Accepts(DWORD accepted, DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: return accepted & SERVICE_ACCEPT_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
        case SERVICE_CONTROL_SHUTDOWN: return accepted & SERVICE_ACCEPT_SHUTDOWN;
        default: return true;  // interrogate and user codes
    }
}

void Serve(int client) {
    ServiceState& s = S();
    timeval tv{5, 0};
    // A client that connects but sends nothing holds up the single-threaded loop for at most five
    // seconds.
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    DWORD control = 0;
    // A short or failed read closes the connection without any reply.
    if (read(client, &control, sizeof control) != sizeof control) return;
    ControlReply reply{};
    LPHANDLER_FUNCTION handler;
    DWORD accepted;
    {
        // The handler and accepted controls are copied out and the lock is dropped before the
        // handler runs, because the handler normally calls SetServiceStatus, which takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(s.m);
        handler = s.handler;
        accepted = s.status.dwControlsAccepted;
    }
    if (!handler) {
        reply.error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else if (!Accepts(accepted, control)) {
        reply.error = ERROR_INVALID_SERVICE_CONTROL;
    } else {
        handler(control);
    }
    {
        std::lock_guard<std::mutex> lock(s.m);
        // The reply carries the status as it stands after the handler ran, so a caller sees PAUSED
        // right after a pause control.
        reply.status = s.status;
    }
    if (write(client, &reply, sizeof reply) < 0) return;
}

}  // namespace

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    const char* wanted = getenv("WINLAYER_SERVICE_NAME");
    // The service name comes only from WINLAYER_SERVICE_NAME. An unset or empty value fails before
    // the table is searched.
    if (!table || !wanted || !*wanted) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    const SERVICE_TABLE_ENTRYA* entry = table;
    while (entry->lpServiceName && strcmp(entry->lpServiceName, wanted) != 0) ++entry;
    // The table ends at the first entry with a null name, so reaching that entry means no name
    // matched.
    if (!entry->lpServiceName || !entry->lpServiceProc) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    ServiceState& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.dispatching) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        s.dispatching = true;
        s.name = wanted;
        s.stopped = false;
    }
    std::string path = SocketPath(s.name);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (listener < 0 || path.size() >= sizeof addr.sun_path) {
        if (listener >= 0) close(listener);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Removes a socket file left by an earlier run, since bind fails on a path that already
    // exists.
    unlink(path.c_str());
    // Only the owner may connect: the socket takes the service's controls.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), winlayer::kPrivateFileMode) != 0 || listen(listener, 8) != 0) {
        close(listener);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    // Publishes the initial START_PENDING status before ServiceMain runs. Its result is not
    // checked.
    WriteStatus(s.name, s.status);
    std::string name = s.name;
    LPSERVICE_MAIN_FUNCTIONA main = entry->lpServiceProc;
    // The service thread may outlive the dispatcher; the process ends it.
    std::thread([main, name] {
        // ServiceMain gets argc 1, with the service name as argv[0].
        char* argv[] = {const_cast<char*>(name.c_str()), nullptr};
        main(1, argv);
    }).detach();
    // The 100 ms poll timeout limits how long a STOPPED report from the service thread goes
    // unnoticed when no control arrives.
    while (!s.stopped) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Controls are served one at a time on this thread, so the handler never runs
                // concurrently with itself.
                Serve(client);
                close(client);
            }
        }
    }
    // Once the service is stopped, the socket is closed and its file removed. The service thread
    // may still be running at this point.
    close(listener);
    unlink(path.c_str());
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler) {
    ServiceState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    // Only the name the dispatcher was started for is accepted, and only after the dispatcher has
    // begun.
    if (!s.dispatching || !name || s.name != name || !handler) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    s.handler = handler;
    // The handle is the address of the single state object, which SetServiceStatus compares
    // against.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&s);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    ServiceState& s = S();
    if (handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(&s) || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(s.m);
    s.status = *status;
    // The status is written while the lock is still held, so the file and the in-memory copy
    // change together.
    if (!WriteStatus(s.name, s.status)) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    // stopped is set only after the write succeeds, so a STOPPED report whose write fails leaves
    // the dispatcher loop running.
    if (status->dwCurrentState == SERVICE_STOPPED) s.stopped = true;
    return TRUE;
}
