// Stopping the mail client while the library waits: in the new-mail
// window's question, in its start-up box about a word file, in a call to a
// filter server that never answers. The client ends within seconds, the box
// takes the answer that changes nothing, the call fails as a lost server's.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "ClientTesting.h"
#include "VantrelFixture.h"
#include "winlayer/driver.h"
#include "winlayer/rpcpeer.h"

namespace vantreltest {
namespace {

namespace drv = winlayer::driver;

constexpr int kNewMail = 4017, kDelete = 4021;

class ClientStopTest : public VantrelTest {
public:
    void TearDown() override {
        for (auto& box : drv::OpenMessageBoxes()) drv::AnswerMessageBox(box.hwnd, IDOK);
        VantrelTest::TearDown();
        drv::Deactivate();
    }
    // Stops the client from another thread, as the program's signal does;
    // whether it ended in time.
    bool StopsInTime() {
        auto stopped = std::async(std::launch::async, [this] { client->Stop(); });
        bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!ended) ADD_FAILURE() << "the client still runs 20 s after the stop";
        return ended;
    }
    // A client without extensions on the same store, for reading it.
    void Reopen() {
        mailclient::ClientOptions readOnly = options;
        readOnly.loadExtensions = false;
        readOnly.serveAutomation = false;
        client = std::make_unique<mailclient::CMailClient>(readOnly);
        ASSERT_EQ(client->Start(), S_OK);
    }
};

TEST_F(ClientStopTest, AStopWhileTheNewMailWindowAsksAboutDeletingAnswersNo) {
    Register();
    SetSetting("Notify", 1);
    drv::Activate();
    StartClient();
    Deliver({GoodMail("Bleibt")});
    drv::Query q;
    q.resourceId = kNewMail;
    q.visibleOnly = true;
    HWND w = drv::WaitFor(q, 5000);
    ASSERT_TRUE(w);
    ASSERT_TRUE(drv::Click(w, kDelete));
    ASSERT_TRUE(drv::WaitForMessageBox(5000).hwnd);
    // Mail that comes while the box waits is handled once it has ended.
    ASSERT_EQ(client->Deliver({GoodMail("Dazu")}), S_OK);
    ASSERT_TRUE(StopsInTime());
    auto boxes = winlayer::MessageBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().answer, IDNO);
    client.reset();
    Reopen();
    EXPECT_EQ(Subjects(), (std::vector<std::string>{"Bleibt", "Dazu"}));
}

// The scoring call of the new-mail road waits for a server that took the
// connection and never answers: the stop makes it fail, and the message is
// scored locally as when the server goes down.
TEST_F(ClientStopTest, AStopEndsAScoringCallToAServerThatNeverAnswers) {
    winlayer::test::SilentServer silent(winlayer::test::SilentServer::kConnectsNeverAnswers);
    ASSERT_GT(silent.port, 0);
    Register();
    TrainLocal();
    FilterSettings();
    SetSetting("Server", "127.0.0.1:" + std::to_string(silent.port));
    StartClient();
    ASSERT_EQ(client->Deliver({JunkMail("Wartet")}), S_OK);
    EXPECT_FALSE(client->WaitForNotifications(500));  // in the call
    ASSERT_TRUE(StopsInTime());
    client.reset();
    Reopen();
    EXPECT_TRUE(Subjects().empty());
    EXPECT_EQ(Subjects("Posteingang - Junk"), std::vector<std::string>{"Wartet"});
}

// `mailclient run` stopped by SIGTERM while the start-up box names a word
// file that cannot be opened: the client ends, and mail handed over
// meanwhile waits in the drop folder (here its deliverer stores it).
TEST_F(ClientStopTest, SigtermEndsTheClientWhileTheStartUpBoxIsOpen) {
    options.profile.clear();  // the program's own profile
    std::filesystem::create_directory(extDir + "/mail.dat");
    Register();
    mailclient::testing::ChildClient child(MAILCLIENT_PROGRAM);
    {
        // Under the leak checker the child reports what the unloaded library
        // left and ends with a status, not by an abort, so that an ended run
        // is told from a hung one.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string saved = asan ? asan : "";
        if (asan) setenv("ASAN_OPTIONS", (saved + ":abort_on_error=0").c_str(), 1);
        ASSERT_TRUE(child.Start()) << child.Output();
        if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    }
    ASSERT_TRUE(winlayer::test::WaitUntil(
        [&] {
            std::vector<std::string> boxes;
            return child.Driver().Command("boxes", &boxes) && !boxes.empty();
        },
        20000))
        << child.Output();
    std::string mail = winlayer::test::MakeTempDir("mail") + "/one.eml";
    winlayer::test::WriteAll(mail, GoodMail("Wartet im Ablageordner"));
    std::thread deliverer([&] { child.Deliver({mail}); });
    EXPECT_TRUE(winlayer::test::WaitUntil(
        [&] { return mailclient::testing::DropFolderHoldsBatch(root); }, 20000));
    // Its exit code is not looked at: under the leak checker the library's
    // window objects make it nonzero.
    EXPECT_NE(child.Terminate(20000), -1) << child.Output();
    deliverer.join();
    // The deliverer's result is the mail in the inbox (it loads the library
    // too, so its exit code and output tell nothing under the leak checker).
    Reopen();
    EXPECT_EQ(Subjects(), std::vector<std::string>{"Wartet im Ablageordner"});
}

}  // namespace
}  // namespace vantreltest
