// Console control events from POSIX signals. The signal handler only writes
// the signal number into a pipe; a thread reads it and calls the handlers,
// so they may take locks, post messages and wait.
#include "wincon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct ControlState {
    std::mutex m;
    std::vector<PHANDLER_ROUTINE> handlers;
    int pipe[2] = {-1, -1};
    bool started = false;
};

ControlState& S() {
    static ControlState* s = new ControlState;
    return *s;
}

void OnSignal(int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(S().pipe[1], &b, 1);
    (void)n;
}

void Deliver() {
    for (;;) {
        unsigned char sig;
        ssize_t n = read(S().pipe[0], &sig, 1);
        if (n < 0) continue;
        if (n == 0) return;
        DWORD event = sig == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
        std::vector<PHANDLER_ROUTINE> handlers;
        {
            std::lock_guard<std::mutex> lock(S().m);
            handlers = S().handlers;
        }
        bool handled = false;
        for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it)
            handled = (*it)(event) != FALSE;
        if (!handled) _exit(1);
    }
}

bool Start(ControlState& s) {
    if (s.started) return true;
    if (pipe2(s.pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    std::thread(Deliver).detach();
    s.started = true;
    return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    ControlState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    if (!handler) return TRUE;
    if (!add) {
        auto it = std::find(s.handlers.begin(), s.handlers.end(), handler);
        if (it == s.handlers.end()) return FALSE;
        s.handlers.erase(it);
        return TRUE;
    }
    if (!Start(s)) return FALSE;
    s.handlers.push_back(handler);
    return TRUE;
}
