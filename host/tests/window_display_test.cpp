// The client's window on a display with a window manager: the person sizes
// it, and the lists follow.
#include <sstream>

#include "ClientTesting.h"
#include "MailClient.h"
#include "winlayer/display_test.h"

namespace {

using winlayer::test::DisplayTest;
using winlayer::test::OnDisplay;
using winlayer::test::WaitUntil;

// Starts a window manager on the test display and the client as a child program, then resizes the
// client's main window the way a person would and checks that the window and its message list
// follow. SetUp skips the rest when the base display setup was skipped or failed. TearDown stops
// the client, then the window manager, then the display, which is the reverse of the order they
// started in. Driver() points the base class helpers at the child client's driver.
class ClientOnDisplay : public DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        wm_ = winlayer::test::StartWindowManager(x_);
        ASSERT_TRUE(wm_) << "the window manager did not start";
        client_ = std::make_unique<mailclient::testing::ChildClient>(MAILCLIENT_PROGRAM);
        ASSERT_TRUE(client_->Start()) << client_->Output();
    }
    void TearDown() override {
        client_.reset();
        wm_.reset();
        DisplayTest::TearDown();
    }
    // DisplayTest helpers such as Rect reach the client's windows through this driver.
    winlayer::driver::RemoteDriver& Driver() override { return client_->Driver(); }
    std::unique_ptr<winlayer::test::DisplayProgram> wm_;
    std::unique_ptr<mailclient::testing::ChildClient> client_;
};

TEST_F(ClientOnDisplay, TheWindowTakesTheSizeThePersonGivesIt) {
    const std::string& main = client_->MainWindow();
    // The window may be found before it made its lists.
    std::string list;
    // The "control" command returns the list's handle text on its first line, and that text is
    // later passed to Rect. The command fails until the control exists, so this polls up to the
    // 10000 bound.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::vector<std::string> lines;
            if (!Driver().Command(
                    "control\t" + main + "\t" + std::to_string(mailclient::kMessageListId), &lines))
                return false;
            list = lines.at(0);
            return true;
        },
        10000));
    std::string xwin;
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The first output line of xdotool is the X window id. An empty result means the
            // window is not mapped yet, so the search is retried.
            std::string out = OnDisplay(x_, "xdotool search --name '^Posteingang - Mail Client$'");
            xwin = out.substr(0, out.find('\n'));
            return !xwin.empty();
        },
        10000));
    // The size is set from outside the client through the X window, so the client only learns of
    // it as a resize from the window manager.
    ASSERT_EQ(0, x_.Run("xdotool windowsize " + xwin + " 900 700"));
    RECT window{}, shown{};
    EXPECT_TRUE(WaitUntil(
        [&] {
            window = Rect(main);
            shown = Rect(list);
            // Both the outer size and the list's right edge have to settle, since the list is laid
            // out after the window resizes.
            return window.right - window.left == 900 && window.bottom - window.top == 700 &&
                   shown.right == window.right;
        },
        10000))
        << window.right - window.left << "x" << window.bottom - window.top << ", list ends at "
        << shown.right << " of " << window.right;
}

}  // namespace
