// Start-up of the filter core: data files, folders, the settings message,
// the advise, NumEvents, the removed junk word, the server switch, and
// shut-down.
#include "CoreFixture.h"
#include "DlgNewMail.h"
#include "ErrorNames.h"
#include "Tools.h"

namespace {

using StartupTest = CoreTest;

TEST_F(StartupTest, CreatesTheDataFilesFoldersAndSettingsMessageOnce) {
    CFilterCore& c = StartCore();
    EXPECT_EQ(std::string(c.mailPath), dataDir + "/mail.dat");
    EXPECT_EQ(std::string(c.junkPath), dataDir + "/junk.dat");
    EXPECT_EQ(std::string(c.rulesPath), dataDir + "/rules.inf");
    EXPECT_TRUE(FileExists(c.mailPath));
    EXPECT_TRUE(FileExists(c.junkPath));
    EXPECT_TRUE(c.store && c.inbox && c.junkFolder && c.virusFolder);
    EXPECT_NE(c.adviseConnection, 0u);
    EXPECT_NE(c.hamFoldersTag, 0u);
    EXPECT_NE(c.spamFoldersTag, 0u);
    EXPECT_EQ(SubfolderCount("Posteingang - Junk"), 1u);
    EXPECT_EQ(SubfolderCount("Posteingang - Virus"), 1u);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());

    // A second start opens what exists, the settings message included.
    ASSERT_TRUE(c.Save());
    ASSERT_TRUE(StartCore().Save());
    EXPECT_EQ(SubfolderCount("Posteingang - Junk"), 1u);
    EXPECT_EQ(SubfolderCount("Posteingang - Virus"), 1u);
    IMAPITablePtr table(inbox._rawAssociatedTable());
    CRowSet rows(QueryAllRows(table.Get(), 1, PR_SUBJECT));
    ASSERT_EQ(rows.Count(), 1u);
    EXPECT_EQ(rows.GetProp(0, 0).GetString(), "Spindrel");
}

TEST_F(StartupTest, FolderNamesComeFromTheSettings) {
    SetText("NameSpamFolder", "Müll");
    SetText("NameVirusFolder", "Viren");
    StartCore();
    EXPECT_EQ(SubfolderCount("Müll"), 1u);
    EXPECT_EQ(SubfolderCount("Viren"), 1u);
    EXPECT_EQ(SubfolderCount("Posteingang - Junk"), 0u);
}

TEST_F(StartupTest, NumEventsOutsideZeroTo200BecomesFifteen) {
    struct Case {
        DWORD stored;
        int32_t used;
    } cases[] = {{0, 0}, {200, 200}, {201, 15}, {DWORD(-1), 15}, {0x80000000u, 15}, {30, 30}};
    for (const auto& t : cases) {
        SetDword("NumEvents", t.stored);
        CFilterCore& c = StartCore();
        EXPECT_EQ(c.NumEvents, t.used) << t.stored;
        // A dialog that stores a bad value again: what scoring uses is checked.
        c.NumEvents = 500;
        EXPECT_EQ(c.Settings().NumEvents, 15);
    }
}

TEST_F(StartupTest, TheRemovedWordLeavesTheJunkDatabase) {
    {
        CWordDatabase junk;
        junk.Open((dataDir + "/junk.dat").c_str());
        WordCountMap map;
        junk.LearnWord(map, "rivadevov");
        junk.LearnWord(map, "other");
        ASSERT_EQ(junk.Save(), 1);
    }
    CFilterCore& c = StartCore();
    IndexEntry e;
    ASSERT_TRUE(SetIndexKey(&e, "rivadevov"));
    EXPECT_EQ(FindKey(&e, &c.junkDatabase.index), 0);
    ASSERT_TRUE(SetIndexKey(&e, "other"));
    EXPECT_EQ(FindKey(&e, &c.junkDatabase.index), 1);
}

TEST_F(StartupTest, ANamedServerIsUsableEvenWhenItsBindingFails) {
    struct Case {
        const char* server;
        int32_t usable;
    } cases[] = {{"", 0}, {"127.0.0.1:1", 1}, {"srv[1]:2", 1}};
    for (const auto& t : cases) {
        SetText("Server", t.server);
        EXPECT_EQ(StartCore().serverUsable.load(), t.usable) << t.server;
    }
}

TEST_F(StartupTest, AFailureInTheStoreStepIsShownAndTheRestStillRuns) {
    SetDword("NumEvents", 999);
    winlayer::mapi::InjectFailure("IMAPIFolder::CreateFolder", MAPI_E_NO_ACCESS);
    CFilterCore& c = StartCore();
    winlayer::mapi::ClearFailures();
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, GetErrorName(MAPI_E_NO_ACCESS));
    EXPECT_EQ(boxes[0].caption.rfind("Can not open default folders", 0), 0u) << boxes[0].caption;
    EXPECT_FALSE(c.junkFolder);
    EXPECT_EQ(c.adviseConnection, 0u);
    EXPECT_EQ(c.NumEvents, 15);
    EXPECT_TRUE(FileExists(c.junkPath));
}

TEST_F(StartupTest, AFailedAdviseIsReportedAsTheOtherStartupFailures) {
    for (const char* method : {"HrAllocAdviseSink", "IMsgStore::Advise"}) {
        winlayer::ClearMessageBoxes();
        winlayer::mapi::InjectFailure(method, MAPI_E_NOT_ENOUGH_MEMORY);
        CFilterCore& c = StartCore();
        winlayer::mapi::ClearFailures();
        auto boxes = winlayer::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << method;
        EXPECT_EQ(boxes[0].text, GetErrorName(MAPI_E_NOT_ENOUGH_MEMORY)) << method;
        EXPECT_EQ(c.adviseConnection, 0u) << method;
        EXPECT_EQ(c.adviseSink, nullptr) << method;
    }
}

TEST_F(StartupTest, ASecondInitRegistersNoSecondAdvise) {
    CFilterCore& c = StartCore();
    c.UseAutosort = false;
    c.Notify = 1;
    ULONG_PTR first = c.adviseConnection;
    c.Init();
    EXPECT_EQ(c.adviseConnection, first);
    int before = theNewMailDialog.announced;
    Deliver({{"once", "body"}});
    EXPECT_EQ(theNewMailDialog.announced - before, 1);
}

TEST_F(StartupTest, NoticesDuringStartupWaitForTheRulesAndTrainingFolders) {
    CFilterCore& c = StartCore();
    c.Notify = 1;
    int before = theNewMailDialog.announced;
    // Start-up holds its lock: the notice is handled only once it ends.
    EnterCriticalSection(&c.startLock);
    DeliverOnly({{"waiting", "body"}});
    EXPECT_FALSE(winlayer::mapi::WaitForNotifications(300));
    EXPECT_EQ(theNewMailDialog.announced - before, 0);
    LeaveCriticalSection(&c.startLock);
    EXPECT_TRUE(winlayer::mapi::WaitForNotifications());
    EXPECT_EQ(theNewMailDialog.announced - before, 1);
}

TEST_F(StartupTest, ShutdownEndsTheAdviseSoNoNoticeReachesTheCore) {
    CFilterCore& c = StartCore();
    c.Notify = 1;
    c.Shutdown();
    EXPECT_EQ(c.adviseConnection, 0u);
    EXPECT_FALSE(c.store);
    EXPECT_FALSE(c.inbox);
    EXPECT_EQ(c.session, nullptr);
    int before = theNewMailDialog.announced;
    Deliver({{"after", "body"}});
    EXPECT_EQ(theNewMailDialog.announced - before, 0);
    EXPECT_EQ(Subjects(inbox), std::vector<std::string>{"after"});
}

}  // namespace
