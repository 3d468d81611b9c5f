// Vantrel with a real korvane on the test's own port: scoring and learning
// through the server, then the server killed and local scoring going on.
#include <signal.h>

#include "DlgNewMail.h"
#include "KorvaneProcess.h"
#include "VantrelFixture.h"

namespace {

using namespace vantreltest;

class ServerTest : public VantrelTest {
public:
    void SetUp() override {
        VantrelTest::SetUp();
        MapServerEndpoint();
        korvane = InstallKorvane();
        ASSERT_FALSE(korvane.empty());
        std::string dir = korvane.substr(0, korvane.rfind('/'));
        TrainFile(dir + "/srvjunk.dat", kJunkWords, std::size(kJunkWords), 10);
        TrainFile(dir + "/srvmail.dat", kGoodWords, std::size(kGoodWords), 10);
        server = std::make_unique<KorvaneProcess>(korvane, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitListening());
        SetSetting("Server", "127.0.0.1");
    }
    void TearDown() override {
        VantrelTest::TearDown();
        server.reset();
    }
    std::string ServerDir() const { return korvane.substr(0, korvane.rfind('/')); }
    // Starts the client, trains through the main window ("Train filter",
    // then OK), answers the box that begins with refusal when one is given,
    // and leaves the client running.
    void TrainFromMenu(const char* refusal = nullptr) {
        namespace drv = winlayer::driver;
        StartClient();
        drv::Activate();
        HWND main = OpenFromMenu();
        ASSERT_TRUE(main);
        ASSERT_TRUE(drv::Click(main, 4029));
        HWND t = drv::WaitForDialog(4033);
        ASSERT_TRUE(t);
        ASSERT_TRUE(drv::Click(t, IDOK));
        if (refusal) {
            drv::MessageBoxInfo box = drv::WaitForMessageBox(60000);
            EXPECT_EQ(box.text.rfind(refusal, 0), 0u) << box.text;
            ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
        }
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(4033); }, 60000));
        ASSERT_TRUE(drv::Click(main, IDOK));
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(4027); }));
        drv::Deactivate();
    }
    // One good mail in the inbox and three junk mails in the junk folder.
    void FillFolders() {
        StartClient();
        Deliver({GoodMail("meeting")});
        IMAPIFolderPtr junk = OpenFolder("Posteingang - Junk");
        for (const char* subject : {"win 1", "win 2", "win 3"}) {
            IMessagePtr m(junk.CreateMessage(nullptr, 0));
            m.SetStringProp(PR_SUBJECT, subject);
            m.SetBodyText("cheap pills casino winner lottery viagra offer");
            m.SaveChanges(0);
        }
        client.reset();
    }
    void StopServer() {
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(), 0);
    }
    std::string korvane;
    std::unique_ptr<KorvaneProcess> server;
};

TEST_F(ServerTest, MailIsScoredOnTheServerUntilItDiesThenLocally) {
    Register();
    TrainLocal();
    FilterSettings();
    StartClient();
    Deliver({JunkMail("server junk"), GoodMail("server good")});
    EXPECT_EQ(Subjects("Posteingang - Junk"), std::vector<std::string>{"server junk"});
    EXPECT_EQ(Subjects(), std::vector<std::string>{"server good"});
    // Scored on the server: no local score on the messages.
    for (const auto& m : Messages("Posteingang - Junk")) EXPECT_FALSE(m.hasSpam);

    server->Signal(SIGKILL);
    ASSERT_EQ(server->Wait(), -1);
    ASSERT_FALSE(ServerListening());
    Deliver({JunkMail("local junk"), GoodMail("local good")});
    EXPECT_EQ(Subjects("Posteingang - Junk"),
              (std::vector<std::string>{"server junk", "local junk"}));
    EXPECT_EQ(Subjects(), (std::vector<std::string>{"server good", "local good"}));
    for (const auto& m : Messages("Posteingang - Junk"))
        EXPECT_EQ(m.hasSpam, m.subject == "local junk") << m.subject;
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

// With the server's good-mail file damaged its counts of junk alone would
// score every mail that holds a junk word 0.9: its answers file no mail.
TEST_F(ServerTest, AServerWithADamagedWordFileMakesNoMailJunk) {
    server->Signal(SIGKILL);
    ASSERT_EQ(server->Wait(), -1);
    std::string dir = korvane.substr(0, korvane.rfind('/'));
    winlayer::test::WriteAll(dir + "/srvmail.dat", "garbage");
    server = std::make_unique<KorvaneProcess>(korvane, std::vector<std::string>{});
    ASSERT_TRUE(server->WaitListening());
    Register();
    TrainLocal();
    FilterSettings();
    SetSetting("SpamPropability", "0.850000");
    StartClient();
    Deliver({JunkMail("junk"), Mail("good", "meeting agenda cheap offer")});
    EXPECT_TRUE(Subjects("Posteingang - Junk").empty());
    EXPECT_EQ(Subjects().size(), 2u);
    for (const auto& m : Messages()) EXPECT_FALSE(m.hasSpam) << m.subject;
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(ServerTest, LearningThroughTheServerChangesItsScores) {
    CFilterCore core;
    core.libraryPath = (extDir + "/libVantrel.so").c_str();
    StartClient();
    core.session = client->Session();
    core.session->AddRef();
    core.Init();
    ASSERT_EQ(core.serverUsable.load(), 1);
    IMAPIFolderPtr inbox = core.inbox;
    auto message = [&](const char* body) {
        IMessagePtr m(inbox.CreateMessage(nullptr, 0));
        m.SetStringProp(PR_SUBJECT, "learn");
        m.SetStringProp(PR_BODY, body);
        m.SaveChanges(KEEP_OPEN_READWRITE);
        return m;
    };
    CStringArray reasons;
    IMessagePtr probe = message("Zorbulate quixotic");
    double before = core.ClassifyMessage(probe, reasons);
    for (int i = 0; i < 5; ++i) {
        IMessagePtr m = message("Zorbulate quixotic");
        core.LearnMessage(1, m);
    }
    double after = core.ClassifyMessage(probe, reasons);
    EXPECT_EQ(core.serverUsable.load(), 1);
    EXPECT_GT(after, before);
    EXPECT_GT(after, 0.9);
    // Nothing was learnt locally.
    int32_t count = 0;
    EXPECT_EQ(LookUpKey("zorbulate", &count, &core.junkDatabase.index), 0);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());

    // The server stops: one message box, then the mail is learnt locally.
    server->Signal(SIGKILL);
    ASSERT_EQ(server->Wait(), -1);
    for (int i = 0; i < 2; ++i) {
        IMessagePtr m = message("Zorbulate quixotic");
        core.LearnMessage(1, m);
    }
    EXPECT_EQ(core.serverUsable.load(), 0);
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("Tessaly returned ", 0), 0u) << boxes[0].text;
    EXPECT_EQ(LookUpKey("zorbulate", &count, &core.junkDatabase.index), 1);
    EXPECT_EQ(count, 2);
    core.Shutdown();
}

// Training against a server whose junk file is damaged: the server refuses
// each junk mail, so none is marked or learnt locally in its place, the log
// and a box say so, and the server stays in use; once the file is repaired
// the next training learns them.
TEST_F(ServerTest, MailTheServerRefusesToLearnIsLearntByTheNextTraining) {
    std::string dir = ServerDir();
    server->Signal(SIGKILL);
    ASSERT_EQ(server->Wait(), -1);
    winlayer::test::WriteAll(dir + "/srvjunk.dat", "garbage");
    server = std::make_unique<KorvaneProcess>(korvane, std::vector<std::string>{});
    ASSERT_TRUE(server->WaitListening());
    Register();
    SetSetting("UseAutosort", 0);
    SetSetting("CreateLog", 1);
    FillFolders();
    TrainFromMenu("The Spindrel server refused to learn 3 mails (ERROR_FILE_CORRUPT).");
    Marks junkMarks = CountMarks(OpenFolder("Posteingang - Junk"));
    Marks goodMarks = CountMarks(OpenFolder(""));
    client.reset();
    EXPECT_EQ(junkMarks.messages, 3u);
    EXPECT_EQ(junkMarks.marked, 0u);
    EXPECT_EQ(goodMarks.marked, 1u);
    // Learnt locally once, by the training's own collection; the refused
    // mails nowhere.
    EXPECT_EQ(StoredMails(extDir + "/mail.dat"), 1);
    EXPECT_EQ(StoredMails(extDir + "/junk.dat"), 0);
    std::string log = LogText();
    EXPECT_NE(log.find("Not learnt, refused by the server: ERROR_FILE_CORRUPT"), std::string::npos)
        << log;
    EXPECT_EQ(winlayer::MessageBoxes().size(), 1u);

    // Repaired: the next training learns the three on the server.
    server->Signal(SIGKILL);
    ASSERT_EQ(server->Wait(), -1);
    std::remove((dir + "/srvjunk.dat").c_str());
    server = std::make_unique<KorvaneProcess>(korvane, std::vector<std::string>{});
    ASSERT_TRUE(server->WaitListening());
    TrainFromMenu();
    junkMarks = CountMarks(OpenFolder("Posteingang - Junk"));
    client.reset();
    EXPECT_EQ(junkMarks.marked, 3u);
    EXPECT_EQ(StoredMails(extDir + "/junk.dat"), 3);
    StopServer();
    EXPECT_EQ(StoredMails(dir + "/srvjunk.dat"), 3);
    EXPECT_EQ(winlayer::MessageBoxes().size(), 1u);
}

// While training learns through the server, a marker means "learnt into the
// server's file": a local word file made anew (deleted, the client started
// again) makes no trained mail go to the server a second time.
TEST_F(ServerTest, ALocalWordFileMadeAnewSendsNoTrainedMailToTheServerAgain) {
    const std::string dir = ServerDir();
    Register();
    SetSetting("UseAutosort", 0);
    FillFolders();
    TrainFromMenu();
    client.reset();
    ASSERT_EQ(StoredMails(extDir + "/junk.dat"), 3);
    ASSERT_EQ(std::remove((extDir + "/junk.dat").c_str()), 0);
    TrainFromMenu();
    Marks junkMarks = CountMarks(OpenFolder("Posteingang - Junk"));
    client.reset();
    EXPECT_EQ(junkMarks.marked, 3u);
    // The local file made anew keeps only what is trained from now on.
    EXPECT_EQ(StoredMails(extDir + "/junk.dat"), 0);
    EXPECT_EQ(StoredMails(extDir + "/mail.dat"), 1);
    StopServer();
    EXPECT_EQ(StoredMails(dir + "/srvjunk.dat"), 13);
    EXPECT_EQ(StoredMails(dir + "/srvmail.dat"), 11);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

}  // namespace
