// The new-mail window and the folder browser with the real library in the
// stand-in mail client, driven as a user would.
#include <filesystem>

#include "FolderBrowserDriver.h"
#include "VantrelFixture.h"
#include "winlayer/driver.h"
#include "winlayer/shell.h"

namespace vantreltest {
namespace {

namespace drv = winlayer::driver;

constexpr int kNewMail = 4017, kMainDialog = 4027;
constexpr int kOpen = 4042, kDelete = 4021, kSubject = 4039, kMails = 4059;
constexpr int kSortFolders = 4091;

class DialogsClientTest : public VantrelTest {
public:
    void SetUp() override {
        VantrelTest::SetUp();
        drv::Activate();
        winlayer::ClearSoundRequests();
        std::filesystem::create_directories(root + "/Windows/Media");
        winlayer::test::WriteAll(root + "/Windows/Media/Reminder.wav", "RIFF");
    }
    void TearDown() override {
        for (auto& box : drv::OpenMessageBoxes()) drv::AnswerMessageBox(box.hwnd, IDOK);
        VantrelTest::TearDown();
        drv::Deactivate();
    }
    static HWND VisibleNewMailWindow(DWORD timeoutMs = 5000) {
        drv::Query q;
        q.resourceId = kNewMail;
        q.visibleOnly = true;
        return drv::WaitFor(q, timeoutMs);
    }
    HWND OpenMainWindow() {
        auto exts = client->Extensions();
        if (exts.empty() || exts[0].commands.size() != 2) return nullptr;
        EXPECT_TRUE(drv::ChooseMenu(client->MainWindow(), exts[0].commands[1]));
        return drv::WaitForDialog(kMainDialog);
    }
};

TEST_F(DialogsClientTest, NewMailIsAnnouncedShownInTheClientAndDeleted) {
    Register();
    SetSetting("Notify", 1);
    StartClient();
    Deliver({GoodMail("Projekttreffen"), GoodMail("Protokoll")});
    HWND w = VisibleNewMailWindow();
    ASSERT_TRUE(w);
    // The window lives on the store's notification thread, not the client's.
    EXPECT_NE(drv::Describe(w).thread, client->ThreadId());
    EXPECT_EQ(drv::Text(w, kSubject), "Projekttreffen");
    EXPECT_EQ(drv::DrawnItems(drv::Control(w, kMails)).size(), 2u);
    auto sounds = winlayer::SoundRequests();
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].path, root + "/Windows/Media/Reminder.wav");

    // Open: the client shows the message on its own thread.
    ASSERT_TRUE(drv::Click(w, kOpen));
    drv::Query q;
    q.className = mailclient::kMessageWindowClass;
    HWND shown = drv::WaitFor(q, 5000);
    ASSERT_TRUE(shown);
    EXPECT_EQ(drv::Describe(shown).text, "Projekttreffen - Nachricht");
    EXPECT_EQ(drv::Describe(shown).thread, client->ThreadId());

    // Delete, confirmed: gone from the inbox for good.
    ASSERT_TRUE(drv::Click(w, kDelete));
    drv::MessageBoxInfo ask = drv::WaitForMessageBox(5000);
    ASSERT_TRUE(drv::AnswerMessageBox(ask.hwnd, IDYES));
    ASSERT_TRUE(drv::WaitIdle(w));
    EXPECT_EQ(Subjects(), std::vector<std::string>{"Protokoll"});
    ASSERT_EQ(FolderCount("Gel\xF6schte Objekte"), 1u);
    EXPECT_TRUE(Subjects("Gel\xF6schte Objekte").empty());

    // OK clears and hides; the next mail comes back with the sound.
    ASSERT_TRUE(drv::Click(w, IDOK));
    EXPECT_FALSE(drv::Describe(w).visible);
    Deliver({GoodMail("Spaet")});
    ASSERT_TRUE(VisibleNewMailWindow());
    EXPECT_EQ(winlayer::SoundRequests().size(), 2u);
    EXPECT_EQ(drv::DrawnItems(drv::Control(w, kMails)).size(), 1u);
}

// Mails announced while the window is open leave Next disabled: the list's
// keys reach each of them.
TEST_F(DialogsClientTest, TheMailListsKeysReachEveryAnnouncedMail) {
    Register();
    SetSetting("Notify", 1);
    StartClient();
    Deliver({GoodMail("Erste")});
    HWND w = VisibleNewMailWindow();
    ASSERT_TRUE(w);
    Deliver({GoodMail("Zweite")});
    Deliver({GoodMail("Dritte")});
    HWND mails = drv::Control(w, kMails);
    ASSERT_TRUE(drv::RunUntil([&] { return drv::DrawnItems(mails).size() == 3; }, 10000));
    EXPECT_EQ(drv::Text(w, kSubject), "Erste");
    struct Step {
        std::vector<int> keys;
        const char* subject;
    } steps[] = {
        {{VK_DOWN}, "Zweite"}, {{VK_DOWN}, "Dritte"}, {{VK_HOME}, "Erste"},
        {{VK_END}, "Dritte"},  {{VK_UP}, "Zweite"},   {{VK_PRIOR}, "Erste"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.subject);
        ASSERT_TRUE(drv::PressKeys(mails, step.keys));
        EXPECT_TRUE(drv::RunUntil([&] { return drv::Text(w, kSubject) == step.subject; }, 5000))
            << drv::Text(w, kSubject);
    }
}

// A message window opened from the new-mail window closes on Esc while the
// extension's main window is open too.
TEST_F(DialogsClientTest, EscClosesAMessageWindowWhileTheMainWindowIsOpen) {
    Register();
    SetSetting("Notify", 1);
    StartClient();
    HWND main = OpenMainWindow();
    ASSERT_TRUE(main);
    Deliver({GoodMail("Offen")});
    HWND w = VisibleNewMailWindow();
    ASSERT_TRUE(w);
    ASSERT_TRUE(drv::Click(w, kOpen));
    drv::Query q;
    q.className = mailclient::kMessageWindowClass;
    q.visibleOnly = true;
    HWND shown = drv::WaitFor(q, 5000);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(drv::PressKey(drv::Control(shown, mailclient::kMessageTextId), VK_ESCAPE));
    EXPECT_TRUE(drv::RunUntil([&] { return !IsWindow(shown); }, 5000)) << "the message window stayed";
    EXPECT_TRUE(IsWindow(main));
    ASSERT_TRUE(drv::Click(main, IDOK));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(kMainDialog); }, 10000));
}

TEST_F(DialogsClientTest, WithoutNotifyNoWindowAppears) {
    Register();
    SetSetting("Notify", 0);
    StartClient();
    Deliver({GoodMail("Leise")});
    EXPECT_FALSE(VisibleNewMailWindow(300));
    EXPECT_TRUE(winlayer::SoundRequests().empty());
    EXPECT_EQ(Subjects(), std::vector<std::string>{"Leise"});
}

TEST_F(DialogsClientTest, SortFoldersChosenInTheBrowserAreCheckedTheNextTime) {
    Register();
    StartClient();
    HWND main = OpenMainWindow();
    ASSERT_TRUE(main);
    auto toggle = [&](const char* folder, int stateBefore) {
        ToggleFolderInBrowser(main, kSortFolders, folder, stateBefore);
    };
    toggle("Gesendete Objekte", 1);
    toggle("Gesendete Objekte", 2);
    toggle("Gesendete Objekte", 1);
    ASSERT_TRUE(drv::Click(main, IDOK));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(kMainDialog); }, 10000));
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(DialogsClientTest, TheTrayIconGoesWhenTheClientCloses) {
    Register();
    SetSetting("Notify", 1);
    StartClient();
    Deliver({GoodMail("Blinkt")});
    HWND w = VisibleNewMailWindow();
    ASSERT_TRUE(w);
    auto ours = [w] {
        size_t n = 0;
        for (const auto& i : drv::TrayIcons()) n += i.hwnd == w;
        return n;
    };
    ASSERT_TRUE(drv::RunUntil([&] { return ours() == 1; }, 5000));
    client.reset();
    EXPECT_EQ(ours(), 0u);
}

}  // namespace
}  // namespace vantreltest
