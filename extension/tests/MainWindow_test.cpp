// The main window from the mail client's menu and the inbox run at
// start-up, with the real library in the stand-in mail client.
#include "VantrelFixture.h"
#include "winlayer/driver.h"

namespace vantreltest {
namespace {

namespace drv = winlayer::driver;

constexpr int kMainDialog = 4027, kTrainDialog = 4033, kProgressDialog = 4031;
constexpr int kTrainButton = 4029, kSortButton = 4030, kJunkCounter = 4066;

class MainWindowClientTest : public VantrelTest {
public:
    void TearDown() override {
        VantrelTest::TearDown();
        drv::Deactivate();
    }
    static void WaitClosed(int dialog) {
        ASSERT_TRUE(drv::RunUntil([dialog] { return !drv::FindDialog(dialog); }, 30000));
    }
};

TEST_F(MainWindowClientTest, TrainingAndSortingFromTheMenu) {
    Register();
    StartClient();
    Deliver({GoodMail("Project meeting"), GoodMail("Minutes")});
    HWND w = OpenFromMenu();
    ASSERT_TRUE(w);
    EXPECT_EQ(drv::Describe(w).text, "Spindrel");
    ASSERT_TRUE(drv::Click(w, kTrainButton));
    HWND t = drv::WaitForDialog(kTrainDialog);
    ASSERT_TRUE(t);
    ASSERT_TRUE(drv::Click(t, IDOK));
    WaitClosed(kTrainDialog);
    // Two good mails, each counted by the front end and the direct collection.
    CWordDatabase db;
    db.Open((extDir + "/mail.dat").c_str());
    EXPECT_EQ(db.numMails, 4);

    ASSERT_TRUE(drv::Click(w, kSortButton));
    WaitClosed(kProgressDialog);
    EXPECT_EQ(Subjects().size(), 2u);
    ASSERT_TRUE(drv::Click(w, IDOK));
    WaitClosed(kMainDialog);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(MainWindowClientTest, CheckInboxAtStartUpSortsTheInbox) {
    Register();
    TrainLocal();
    // The inbox already holds junk when the client starts.
    StartClient();
    Deliver({JunkMail("Win big"), GoodMail("Project meeting")});
    client->Stop();
    client.reset();
    SetSetting("CheckInbox", 1);
    StartClient();
    EXPECT_EQ(Subjects(), std::vector<std::string>{"Project meeting"});
    EXPECT_EQ(Subjects("Posteingang - Junk"), std::vector<std::string>{"Win big"});
    EXPECT_FALSE(drv::FindDialog(kMainDialog));
}

}  // namespace
}  // namespace vantreltest
