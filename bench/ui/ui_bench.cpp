// The time from the creation of the largest dialog (the extension's settings)
// to its first complete frame, and from a click on one of its check boxes to
// the repainted box: headless (the paint cycle drawing into recording device
// contexts) and on a virtual X display (drawn with cairo, put on the screen
// and synced with the X server). The display side runs in a child process,
// since a process decides once whether it has a display.
// Usage: ui_bench [ROUNDS]
#include <sys/wait.h>
#include <unistd.h>
#include <winuser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "settings_resource.h"
#include "winlayer/driver.h"
#include "winlayer/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

INT_PTR CALLBACK Proc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

struct Times {
    std::vector<double> frame, click;
};

Times Run(int rounds) {
    Times t;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_SETTINGS), nullptr, Proc, 0);
        if (!dlg) {
            fprintf(stderr, "ui_bench: the dialog was not created\n");
            exit(1);
        }
        ShowWindow(dlg, SW_SHOW);
        UpdateWindow(dlg);
        winlayer::driver::WaitShown();
        auto t1 = Clock::now();
        HWND box = GetDlgItem(dlg, IDC_CHECK_CREATE_LOG);
        LRESULT before = SendMessageA(box, BM_GETCHECK, 0, 0);
        auto t2 = Clock::now();
        // The mouse messages the display sends for a click, then the repaint.
        SendMessageA(box, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
        SendMessageA(box, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
        UpdateWindow(dlg);
        winlayer::driver::WaitShown();
        auto t3 = Clock::now();
        if (SendMessageA(box, BM_GETCHECK, 0, 0) == before) {
            fprintf(stderr, "ui_bench: the click did not reach the check box\n");
            exit(1);
        }
        DestroyWindow(dlg);
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        t.frame.push_back(Ms(t0, t1));
        t.click.push_back(Ms(t2, t3));
    }
    return t;
}

// First (cold), median and 95th percentile of the warm rounds.
std::string Summary(std::vector<double> v) {
    double cold = v.front();
    v.erase(v.begin());
    std::sort(v.begin(), v.end());
    char b[128];
    snprintf(b, sizeof b, "%8.2f %8.2f %8.2f", cold, v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v[v.size() * 95 / 100]);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = std::max(2, argc > 1 ? atoi(argv[1]) : 50);
    char dir[] = "/tmp/ui_bench.XXXXXX";
    if (getenv("UI_BENCH_CHILD")) {
        Times t = Run(rounds);
        printf("%s\n%s\n", Summary(t.frame).c_str(), Summary(t.click).c_str());
        return 0;
    }
    if (!mkdtemp(dir)) return 1;
    setenv("WINLAYER_ROOT", dir, 1);
    setenv("WINLAYER_DISPLAY", "off", 1);
    Times headless = Run(rounds);

    std::string shown[2] = {"(no Xvfb)", "(no Xvfb)"};
    winlayer::test::VirtualDisplay x;
    if (winlayer::test::HaveProgram("Xvfb") && x.Start(dir)) {
        int out[2];
        if (pipe(out) != 0) return 1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            setenv("DISPLAY", x.Name().c_str(), 1);
            setenv("WINLAYER_DISPLAY", "on", 1);
            setenv("UI_BENCH_CHILD", "1", 1);
            execl("/proc/self/exe", argv[0], std::to_string(rounds).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        size_t nl = text.find('\n');
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && nl != std::string::npos) {
            shown[0] = text.substr(0, nl);
            shown[1] = text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
        }
        x.Stop();
    }
    printf("ui_bench: the settings dialog (330 x 262 dialog units, %d rounds), milliseconds\n", rounds);
    printf("%-34s %-28s %s\n", "", "headless: cold  median    p95", "display: cold  median    p95");
    printf("%-34s %s     %s\n", "creation to first complete frame", Summary(headless.frame).c_str(), shown[0].c_str());
    printf("%-34s %s     %s\n", "click to repainted control", Summary(headless.click).c_str(), shown[1].c_str());
    printf("targets on the display: first frame median <= 50 ms, click median <= 16 ms (one frame at 60 Hz)\n");
    std::string rm = std::string("rm -rf '") + dir + "'";
    return system(rm.c_str()) == 0 ? 0 : 0;
}
