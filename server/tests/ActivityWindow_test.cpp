// The activity window on a thread of its own, as the program runs it, while
// another thread holds both databases' locks as a learning call does while
// its counts go in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DlgActivity.h"
#include "ServerOperations.h"
#include "ServerWindow.h"
#include "res/resource.h"
#include "winlayer/driver.h"
#include "winlayer/testing.h"

namespace d = winlayer::driver;

namespace {

TEST(ActivityWindow, ItsTimerAndItsLinesNeverWaitForALearningCall) {
    std::string dir = winlayer::test::MakeTempDir("activity");
    g_goodDatabase.Open((dir + "/srvmail.dat").c_str());
    g_junkDatabase.Open((dir + "/srvjunk.dat").c_str());
    g_junkDatabase.CountMail();
    d::UseManualClock();
    std::atomic<DWORD> windowThread{0};
    std::thread window([&] {
        windowThread = GetCurrentThreadId();
        RunServerWindow(false);
    });
    HWND dlg = d::WaitForDialog(IDD_ACTIVITY);
    ASSERT_NE(dlg, nullptr);
    d::AdvanceClock(1000);
    ASSERT_TRUE(d::RunUntil([&] {
        return d::Text(dlg, IDC_COUNTER) == "Datenbank: 1 (0 Ham, 1 Spam)";
    })) << d::Text(dlg, IDC_COUNTER);

    // A learning call's hold of both locks, given up only when the test ends
    // or after two minutes.
    std::atomic<bool> held{false}, release{false};
    std::thread learner([&] {
        EnterCriticalSection(&g_goodDatabase.lock);
        EnterCriticalSection(&g_junkDatabase.lock);
        held = true;
        g_junkDatabase.CountMail();
        winlayer::test::WaitUntil([&] { return release.load(); }, 120000);
        held = false;
        LeaveCriticalSection(&g_junkDatabase.lock);
        LeaveCriticalSection(&g_goodDatabase.lock);
    });
    ASSERT_TRUE(d::RunUntil([&] { return held.load(); }));

    // Ticks meanwhile leave the window free, and scoring lines go in.
    for (int i = 0; i < 3; i++) {
        d::AdvanceClock(1000);
        EXPECT_TRUE(d::WaitIdle(dlg, 10000)) << "tick " << i;
    }
    std::atomic<bool> added{false};
    std::thread scoring([&] {
        AddActivityLine("Msg 'fair' prop=0.500000", new DetailLines{"word    total"});
        added = true;
    });
    EXPECT_TRUE(d::RunUntil([&] { return added.load(); }, 20000));
    EXPECT_TRUE(held.load()) << "the line waited for the learning call";
    EXPECT_EQ(d::Text(dlg, IDC_COUNTER), "Datenbank: 1 (0 Ham, 1 Spam)");

    // Once the locks are free, the next tick shows the new count.
    release = true;
    learner.join();
    scoring.join();
    d::AdvanceClock(1000);
    EXPECT_TRUE(d::RunUntil([&] {
        return d::Text(dlg, IDC_COUNTER) == "Datenbank: 2 (0 Ham, 2 Spam)";
    })) << d::Text(dlg, IDC_COUNTER);

    PostThreadMessageA(windowThread, WM_QUIT, 0, 0);
    window.join();
    CloseDatabases();
}

}  // namespace
