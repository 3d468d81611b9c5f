// A thread with a message loop for the window system's tests.
#pragma once

#include <winuser.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "ui_test_resource.h"

namespace uitest {

constexpr UINT kRunMessage = WM_APP + 77;

// An edit's word-break procedure whose words end at '-' only.
inline int CALLBACK DashBreaks(LPSTR text, int pos, int len, int code) {
    if (code == WB_ISDELIMITER) return pos < len && text[pos] == '-';
    if (code == WB_RIGHT) {
        while (pos < len && text[pos] != '-') ++pos;
        return pos < len ? pos + 1 : len;
    }
    if (pos > 0) --pos;
    while (pos > 0 && text[pos - 1] != '-') --pos;
    return pos;
}

// Runs a message loop on its own thread; Call runs a function there.
class UiThread {
public:
    UiThread() {
        std::promise<DWORD> ready;
        auto f = ready.get_future();
        thread_ = std::thread([this, &ready] {
            MSG m;
            PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
            ready.set_value(GetCurrentThreadId());
            while (GetMessageA(&m, nullptr, 0, 0) > 0) {
                if (!m.hwnd && m.message == kRunMessage) {
                    auto* fn = reinterpret_cast<std::function<void()>*>(m.lParam);
                    (*fn)();
                    delete fn;
                    continue;
                }
                TranslateMessage(&m);
                DispatchMessageA(&m);
            }
            ended_ = true;
        });
        id_ = f.get();
    }
    ~UiThread() {
        PostThreadMessageA(id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    DWORD Id() const { return id_; }
    // Runs fn on the thread without waiting.
    void Async(std::function<void()> fn) {
        PostThreadMessageA(id_, kRunMessage, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
    }
    // Runs fn on the thread and waits for it.
    template <class F>
    auto Call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::promise<R> p;
        auto f = p.get_future();
        Async([&] {
            if constexpr (std::is_void_v<R>) {
                fn();
                p.set_value();
            } else {
                p.set_value(fn());
            }
        });
        return f.get();
    }
    void Quit() {
        Async([] { PostQuitMessage(0); });
    }
    bool Ended() const { return ended_; }

private:
    std::thread thread_;
    DWORD id_ = 0;
    std::atomic<bool> ended_{false};
};

// A dialog procedure that ends on IDOK and IDCANCEL and counts commands.
struct DialogLog {
    std::atomic<int> commands{0};
    std::atomic<int> lastCommand{0};
    std::atomic<int> timers{0};
    std::atomic<UINT_PTR> lastTimer{999};
    bool endOnCommand = true;
};

inline INT_PTR CALLBACK LoggingDialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    auto* log = reinterpret_cast<DialogLog*>(GetWindowLongPtrA(dlg, DWLP_USER));
    switch (msg) {
        case WM_INITDIALOG: SetWindowLongPtrA(dlg, DWLP_USER, lp); return TRUE;
        case WM_COMMAND:
            if (!log) return FALSE;
            ++log->commands;
            log->lastCommand = LOWORD(wp);
            if (log->endOnCommand && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) EndDialog(dlg, LOWORD(wp));
            return TRUE;
        case WM_TIMER:
            if (log) {
                ++log->timers;
                log->lastTimer = wp;
            }
            return TRUE;
    }
    return FALSE;
}

}  // namespace uitest
