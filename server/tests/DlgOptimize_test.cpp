// The optimisation dialog: its progress dialog and its results, run
// modally on a thread of its own and operated through the driver.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DlgOptimize.h"
#include "ServerOperations.h"
#include "res/resource.h"
#include "winlayer/driver.h"
#include "winlayer/testing.h"

namespace d = winlayer::driver;

namespace {

TEST(OptimizeDialog, ShowsProgressThenTheResultsAndCancelEndsIt) {
    std::string dir = winlayer::test::MakeTempDir("optdlg");
    g_goodDatabase.Open((dir + "/srvmail.dat").c_str());
    g_junkDatabase.Open((dir + "/srvjunk.dat").c_str());
    for (int i = 0; i < 3; i++) g_junkDatabase.LearnWord(g_junkDatabase.mailWords, "cheap");
    g_junkDatabase.LearnWord(g_junkDatabase.mailWords, "rare");
    g_junkDatabase.CountMail();
    g_junkDatabase.Save();
    g_goodDatabase.LearnWord(g_goodDatabase.mailWords, "hello");
    g_goodDatabase.Save();

    d::UseManualClock();
    std::atomic<INT_PTR> result{0};
    std::thread modal([&] {
        CDlgOptimize dlg;
        result = dlg.DoModal();
    });
    HWND dlg = d::WaitForDialog(IDD_OPTIMIZE);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(d::Text(dlg, IDC_MINIMUM), "1");
    HWND progress = d::Find({.resourceId = IDD_OPTIMIZE_PROGRESS});
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(d::Describe(progress).visible);

    d::SetText(dlg, IDC_MINIMUM, "2");
    d::Click(dlg, IDOK);
    EXPECT_TRUE(d::FindDialog(IDD_OPTIMIZE));  // the dialog stays open
    bool done = d::RunUntil(
        [&] {
            d::AdvanceClock(500);
            d::WaitIdle(dlg);
            return !d::Text(dlg, IDC_HAM_RESULT).empty();
        },
        10000);
    ASSERT_TRUE(done);
    EXPECT_EQ(d::Text(dlg, IDC_SPAM_RESULT), "Spam Words 3 Copied 2");
    EXPECT_EQ(d::Text(dlg, IDC_HAM_RESULT), "Ham Words 2 Copied 1");
    EXPECT_EQ(d::Text(progress, IDC_PROGRESS_FILE), "/srvmail.dat.new");
    EXPECT_FALSE(d::Describe(progress).visible);

    d::Click(dlg, IDCANCEL);
    ASSERT_TRUE(d::RunUntil([&] { return result != 0; }));
    EXPECT_EQ(result, IDCANCEL);
    modal.join();
}

}  // namespace
