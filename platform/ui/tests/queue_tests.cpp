// Message queues: posting, sending across threads, loops that end, timers.
#include <gtest/gtest.h>
#include <winuser.h>

#include <atomic>
#include <utility>
#include <vector>
#include <thread>

#include "ui_test_util.h"
#include "../src/model.h"
#include "winlayer/driver.h"

using uitest::UiThread;

namespace {

std::atomic<int> g_seen{0};

LRESULT CALLBACK EchoProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_USER + 1) return static_cast<LRESULT>(wp * 2 + GetCurrentThreadId() * 0);
    if (msg == WM_USER + 2) {
        ++g_seen;
        return 0;
    }
    if (msg == WM_USER + 3) return static_cast<LRESULT>(GetCurrentThreadId());
    return DefWindowProcA(hwnd, msg, wp, lp);
}

void RegisterEcho() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = EchoProc;
    wc.lpszClassName = "Echo";
    RegisterClassA(&wc);
}

HWND MakeEcho() { return CreateWindowExA(0, "Echo", "echo", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr); }

}  // namespace

TEST(MessageQueue, PostedMessagesArriveInOrderAndQuitEndsTheLoop) {
    RegisterEcho();
    HWND w = MakeEcho();
    ASSERT_TRUE(w);
    PostMessageA(w, WM_USER + 10, 1, 0);
    PostMessageA(w, WM_USER + 11, 2, 0);
    PostQuitMessage(7);
    MSG m;
    ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, WM_USER + 10u);
    ASSERT_TRUE(GetMessageA(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, WM_USER + 11u);
    EXPECT_FALSE(GetMessageA(&m, nullptr, 0, 0));
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(w);
    EXPECT_FALSE(IsWindow(w));
}

TEST(MessageQueue, SendAcrossThreadsRunsOnTheOwnerAndWaits) {
    RegisterEcho();
    UiThread ui;
    HWND w = ui.Call([] { return MakeEcho(); });
    ASSERT_TRUE(w);
    EXPECT_EQ(SendMessageA(w, WM_USER + 1, 21, 0), 42);
    EXPECT_EQ(static_cast<DWORD>(SendMessageA(w, WM_USER + 3, 0, 0)), ui.Id());
    // Many senders at once are all served.
    std::vector<std::thread> senders;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        senders.emplace_back([&, i] { ok += SendMessageA(w, WM_USER + 1, i, 0) == i * 2; });
    for (auto& t : senders) t.join();
    EXPECT_EQ(ok, 8);
    ui.Call([w] { DestroyWindow(w); });
}

TEST(MessageQueue, SendFailsAtOnceWhenTheWindowIsGoneOrTheLoopHasEnded) {
    RegisterEcho();
    auto ui = std::make_unique<UiThread>();
    HWND w = ui->Call([] { return MakeEcho(); });
    EXPECT_EQ(SendMessageA(w, WM_USER + 1, 5, 0), 10);
    ui->Quit();
    ASSERT_TRUE(winlayer::driver::RunUntil([&] { return ui->Ended(); }, 5000));
    // The thread still lives, but its loop has ended: no waiting.
    auto start = GetTickCount64();
    EXPECT_EQ(SendMessageA(w, WM_USER + 1, 5, 0), 0);
    EXPECT_LT(GetTickCount64() - start, 1000u);
    ui.reset();
    EXPECT_FALSE(IsWindow(w));  // windows go with their thread
    EXPECT_EQ(SendMessageA(w, WM_USER + 1, 5, 0), 0);
}

TEST(MessageQueue, ASenderServesMessagesSentToItWhileItWaits) {
    RegisterEcho();
    HWND mine = MakeEcho();
    UiThread ui;
    // The other thread's handler sends back to us while we wait for it.
    static HWND s_back;
    s_back = mine;
    WNDCLASSA wc{};
    wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_USER + 5) return SendMessageA(s_back, WM_USER + 1, wp, 0) + 1;
        return DefWindowProcA(h, msg, wp, lp);
    };
    wc.lpszClassName = "Bouncer";
    RegisterClassA(&wc);
    HWND other = ui.Call([] {
        return CreateWindowExA(0, "Bouncer", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(SendMessageA(other, WM_USER + 5, 10, 0), 21);
    ui.Call([other] { DestroyWindow(other); });
    DestroyWindow(mine);
}

TEST(MessageQueue, PostThreadMessageReachesTheThreadLoop) {
    std::atomic<WPARAM> got{0};
    UiThread ui;
    ui.Call([&] { return 0; });
    // A thread message has no window; the test loop ignores unknown ones,
    // so hook one through Async.
    ui.Async([&] {
        MSG m;
        PostThreadMessageA(GetCurrentThreadId(), WM_USER + 9, 33, 0);
        while (PeekMessageA(&m, nullptr, WM_USER + 9, WM_USER + 9, PM_REMOVE)) got = m.wParam;
    });
    EXPECT_TRUE(winlayer::driver::RunUntil([&] { return got == 33; }, 5000));
    EXPECT_FALSE(PostThreadMessageA(0x7FFFFFFF, WM_USER, 0, 0));
}

TEST(Timers, FireOnTheManualClockWithIdZeroAndStopWhenKilled) {
    winlayer::driver::UseManualClock();
    RegisterEcho();
    HWND w = MakeEcho();
    EXPECT_NE(SetTimer(w, 0, 1000, nullptr), 0u);
    MSG m;
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    winlayer::driver::AdvanceClock(999);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    winlayer::driver::AdvanceClock(1);
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.hwnd, w);
    // One message per period, however long the clock jumped.
    winlayer::driver::AdvanceClock(5000);
    EXPECT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(KillTimer(w, 0));
    EXPECT_FALSE(KillTimer(w, 0));
    winlayer::driver::AdvanceClock(5000);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(w);
}

TEST(Timers, ThreadTimerCallsItsProcedureThroughDispatch) {
    winlayer::driver::UseManualClock();
    static int calls;
    calls = 0;
    UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { ++calls; });
    EXPECT_NE(id, 0u);
    winlayer::driver::AdvanceClock(10);
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageA(&m);
    EXPECT_EQ(calls, 1);
    KillTimer(nullptr, id);
}

TEST(Timers, ATimerOfAnotherThreadFiresInItsLoop) {
    winlayer::driver::UseManualClock();
    RegisterEcho();
    UiThread ui;
    std::atomic<int> ticks{0};
    static std::atomic<int>* s_ticks;
    s_ticks = &ticks;
    WNDCLASSA wc{};
    wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_TIMER) ++*s_ticks;
        return DefWindowProcA(h, msg, wp, lp);
    };
    wc.lpszClassName = "Ticker";
    RegisterClassA(&wc);
    HWND w = ui.Call([] {
        HWND h = CreateWindowExA(0, "Ticker", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        SetTimer(h, 1, 1000, nullptr);
        return h;
    });
    winlayer::driver::AdvanceClock(1000);
    EXPECT_TRUE(winlayer::driver::RunUntil([&] { return ticks == 1; }, 5000));
    winlayer::driver::AdvanceClock(1000);
    EXPECT_TRUE(winlayer::driver::RunUntil([&] { return ticks == 2; }, 5000));
    ui.Call([w] { DestroyWindow(w); });
}

namespace {

std::vector<std::pair<char, int>> g_keys;  // key, 1 or 2: which child had it
HWND g_second = nullptr;

LRESULT CALLBACK KeyChildProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_KEYDOWN) {
        g_keys.push_back({static_cast<char>(wp), hwnd == g_second ? 2 : 1});
        // The first key moves the focus, as Tab does in a dialog.
        if (wp == 'A') SetFocus(g_second);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

}  // namespace

// Keys typed faster than the window's thread takes them: each goes to the
// focus as it is when that key is taken out, so the second follows the
// focus the first moved.
TEST(MessageQueue, KeyInputGoesToTheFocusWhenItIsTakenOut) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = KeyChildProc;
    wc.lpszClassName = "KeyChild";
    RegisterClassA(&wc);
    RegisterEcho();
    HWND top = MakeEcho();
    HWND first = CreateWindowExA(0, "KeyChild", "", WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, top, nullptr, nullptr, nullptr);
    g_second = CreateWindowExA(0, "KeyChild", "", WS_CHILD | WS_VISIBLE, 5, 0, 5, 5, top, nullptr, nullptr, nullptr);
    HWND other = MakeEcho();
    SetFocus(first);
    g_keys.clear();
    ASSERT_TRUE(winlayer::ui::PostKeyInput(top, WM_KEYDOWN, 'A', 1));
    ASSERT_TRUE(winlayer::ui::PostKeyInput(top, WM_KEYDOWN, 'B', 1));
    // Keys of a top window whose focus lies elsewhere go to that window.
    ASSERT_TRUE(winlayer::ui::PostKeyInput(other, WM_KEYDOWN, 'C', 1));
    MSG m;
    std::vector<HWND> targets;
    while (PeekMessageA(&m, nullptr, WM_KEYDOWN, WM_KEYDOWN, PM_REMOVE)) {
        targets.push_back(m.hwnd);
        DispatchMessageA(&m);
    }
    EXPECT_EQ(targets, (std::vector<HWND>{first, g_second, other}));
    EXPECT_EQ(g_keys, (std::vector<std::pair<char, int>>{{'A', 1}, {'B', 2}}));
    EXPECT_FALSE(winlayer::ui::PostKeyInput(nullptr, WM_KEYDOWN, 'D', 1));
    DestroyWindow(other);
    DestroyWindow(top);
    g_second = nullptr;
}
