// Vantrel end to end: registered with regsvr32, loaded by the mail client,
// filtering the mail the client delivers.
#include <algorithm>

#include "VantrelFixture.h"
#include "winlayer/driver.h"

namespace {

using namespace vantreltest;

bool Has(const std::vector<ULONG>& v, ULONG x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

TEST_F(VantrelTest, RegisteredLibraryIsLoadedInItsContexts) {
    Register();
    StartClient();
    auto exts = client->Extensions();
    ASSERT_EQ(exts.size(), 1u);
    EXPECT_EQ(exts[0].name, "Spindrel");
    EXPECT_TRUE(exts[0].loaded);
    for (ULONG c : {EECONTEXT_SESSION, EECONTEXT_VIEWER, EECONTEXT_PROPERTYSHEETS})
        EXPECT_TRUE(Has(exts[0].installed, c)) << c;
    // Marked in the registration, declined by the extension.
    EXPECT_TRUE(Has(exts[0].declined, EECONTEXT_TASK));
    EXPECT_EQ(FolderCount("Posteingang - Junk"), 1u);
    EXPECT_EQ(FolderCount("Posteingang - Virus"), 1u);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());

    // Unregistered, the next start loads nothing.
    client.reset();
    ASSERT_EQ(RunRegsvr32({"/u", "/s", library}), 0);
    StartClient();
    EXPECT_TRUE(client->Extensions().empty());
}

TEST_F(VantrelTest, StartupOpensExistingFoldersAndItsSettingsMessage) {
    Register();
    StartClient();
    client.reset();
    // Second start: the folders exist, nothing is created twice.
    StartClient();
    EXPECT_EQ(FolderCount("Posteingang - Junk"), 1u);
    EXPECT_EQ(FolderCount("Posteingang - Virus"), 1u);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(VantrelTest, AnotherClientGenerationIsDeclinedInEveryContext) {
    Register();
    ASSERT_EQ(mailclient::SetBuildVersion(0x000C0FA0), ERROR_SUCCESS);
    StartClient();
    auto exts = client->Extensions();
    ASSERT_EQ(exts.size(), 1u);
    EXPECT_TRUE(exts[0].installed.empty());
    EXPECT_TRUE(exts[0].commands.empty());
    EXPECT_EQ(FolderCount("Posteingang - Junk"), 0u);
}

TEST_F(VantrelTest, TheMenuItemAndItsHelpTextInTheViewer) {
    Register();
    StartClient();
    auto exts = client->Extensions();
    ASSERT_EQ(exts.size(), 1u);
    ASSERT_EQ(exts[0].commands.size(), 2u);  // the separator and the item
    UINT item = exts[0].commands[1];
    EXPECT_EQ(item, exts[0].commands[0] + 1);
    HWND main = client->MainWindow();
    SendMessageA(main, WM_MENUSELECT, MAKEWPARAM(item, MF_STRING),
                 reinterpret_cast<LPARAM>(GetMenu(main)));
    EXPECT_EQ(winlayer::driver::Text(main, mailclient::kStatusBarId), "Synchronizes the folders");
    char text[64] = {0};
    GetMenuStringA(GetMenu(main), item, text, sizeof text, MF_BYCOMMAND);
    EXPECT_STREQ(text, "Spindrel");
}

TEST_F(VantrelTest, TrainedJunkGoesToTheJunkFolderAndGoodMailStays) {
    Register();
    TrainLocal();
    FilterSettings();
    StartClient();
    Deliver({JunkMail("Win big"), GoodMail("Project meeting"), JunkMail("Lottery")});
    EXPECT_EQ(Subjects(), std::vector<std::string>{"Project meeting"});
    EXPECT_EQ(Subjects("Posteingang - Junk"), (std::vector<std::string>{"Win big", "Lottery"}));
    for (const auto& m : Messages("Posteingang - Junk")) {
        EXPECT_TRUE(m.hasSpam);
        EXPECT_GT(m.spam, 0.9);
    }
    std::string log = LogText();
    EXPECT_EQ(log.rfind(std::string(51, '-') + "\nMessage: Win big\n", 0), 0u) << log;
    EXPECT_NE(log.find("\nMessage: Project meeting\n"), std::string::npos);
    EXPECT_NE(log.find("total probability: 1.000000"), std::string::npos);
}

TEST_F(VantrelTest, SettingsDecideWhatTheClientsMailGets) {
    struct Case {
        const char* name;
        DWORD autosort, bayes;
        const char* threshold;
        bool junkMoved;
        bool scored;
    } cases[] = {
        {"threshold 1.0", 1, 1, "1.000000", false, true},
        {"Bayes off", 1, 0, "0.900000", false, false},
        {"automatic filtering off", 0, 1, "0.900000", false, false},
        {"threshold 0.5", 1, 1, "0.500000", true, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        SetUp();
        Register();
        TrainLocal();
        SetSetting("UseAutosort", t.autosort);
        SetSetting("UseBayes", t.bayes);
        SetSetting("SpamPropability", t.threshold);
        StartClient();
        Deliver({JunkMail("junk"), GoodMail("good")});
        EXPECT_EQ(Subjects("Posteingang - Junk").size(), t.junkMoved ? 1u : 0u);
        EXPECT_EQ(Subjects().size(), t.junkMoved ? 1u : 2u);
        for (const auto& m : Messages()) EXPECT_EQ(m.hasSpam, t.scored) << m.subject;
        TearDown();
    }
}

TEST_F(VantrelTest, BadRegistryValuesLeaveTheDefaults) {
    Register();
    TrainLocal();
    FilterSettings();
    SetSetting("SpamPropability", "nan");
    SetSetting("NumEvents", 100000);
    SetSetting("UseBlacklist", "1");  // a text where a number belongs: stays off
    SetSetting("NameSpamFolder", std::string(400, 'j'));
    StartClient();
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
    Deliver({JunkMail("junk"), GoodMail("good")});
    EXPECT_EQ(Subjects("Posteingang - Junk"), std::vector<std::string>{"junk"});
    EXPECT_EQ(Subjects(), std::vector<std::string>{"good"});
}

TEST_F(VantrelTest, ShutdownEndsTheAdviseBeforeTheLibraryIsUnloaded) {
    Register();
    TrainLocal();
    FilterSettings();
    StartClient();
    Deliver({JunkMail("before")});
    client->Stop();
    // The library is gone; a client without it starts on the same store.
    ASSERT_EQ(RunRegsvr32({"/u", "/s", library}), 0);
    StartClient();
    Deliver({JunkMail("after")});
    EXPECT_EQ(Subjects(), std::vector<std::string>{"after"});
    EXPECT_EQ(Subjects("Posteingang - Junk"), std::vector<std::string>{"before"});
}

}  // namespace
