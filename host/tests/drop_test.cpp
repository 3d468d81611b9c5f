// Mail handed over through the drop folder is delivered once and never lost:
// concurrent one-shot deliveries, a client killed after it stored a batch, an
// answer that cannot be written, a store that is full, delivery into a
// chosen folder, a client that stops or ends while mail is handed over, a
// full disk, and what dead deliverers and clients leave.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "ClientTesting.h"
#include "Drop.h"
#include "fixture.h"
#include "winlayer/driver.h"
#include "winlayer/testing.h"

namespace {

using clienttest::SimpleMail;
using mailclient::testing::ChildClient;
using mailclient::testing::ProgramResult;
using mailclient::testing::RunProgram;
using winlayer::driver::RunUntil;
constexpr auto npos = std::string::npos;

// Fixture for the drop-folder tests; each test gets its own temp directory for message files and
// starts with no drop folder, so every entry that DropEntries reports comes from that test alone.
class DropTest : public clienttest::ProfileTest {
public:
    // The drop folder is removed after the profile is set up, so leftovers from an earlier test
    // cannot be taken, counted or delivered. The error_code overload keeps a missing folder from
    // throwing.
    void SetUp() override {
        ProfileTest::SetUp();
        if (HasFatalFailure()) return;
        signal(SIGPIPE, SIG_IGN);  // a killed client's driver socket
        dir = winlayer::test::MakeTempDir(clienttest::TestName());
        std::error_code ec;
        std::filesystem::remove_all(mailclient::DropDir(), ec);
    }
    // These variables are set around Start calls. Clearing them here covers a test that ends on a
    // failed assertion before its own unsetenv, so the next test does not inherit them.
    void TearDown() override {
        unsetenv(mailclient::kFailAnswersVariable);
        unsetenv(mailclient::kHoldTakenVariable);
        unsetenv(mailclient::kNotificationWaitVariable);
        ProfileTest::TearDown();
    }
    static std::string Program() { return MAILCLIENT_PROGRAM; }
    // Writes SimpleMail(name) to "<dir>/<name>.eml" and returns the path. Each test uses distinct
    // names, because a repeated name would overwrite the earlier file.
    std::string Mail(const std::string& name) {
        std::string path = dir + "/" + name + ".eml";
        winlayer::test::WriteAll(path, SimpleMail(name));
        return path;
    }
    // The message count of a folder as `mailclient list` shows it; -1 when absent.
    static int Count(const std::string& folder) {
        // Each call starts a fresh program run, so the count reflects the store as it is after any
        // client has written to it.
        auto r = RunProgram(Program(), {"list"});
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            // "<folder><spaces><count>"
            if (line.compare(0, folder.size(), folder) != 0) continue;
            std::string rest = line.substr(folder.size());
            size_t digits = rest.find_first_not_of(' ');
            // The folder name must be followed by at least one space and then digits only. For
            // folder "Posteingang", the line "Posteingang   12" gives rest "   12", digits 3 and
            // the result 12. The line "Posteingang/Junk 1" gives digits 0 and is skipped, so a
            // parent folder never picks up a subfolder's count.
            if (digits == 0 || digits == std::string::npos ||
                rest.find_first_not_of("0123456789", digits) != std::string::npos)
                continue;
            return std::atoi(rest.c_str() + digits);
        }
        return -1;
    }
    // Dot-prefixed entries are listed too. An empty vector means that nothing, not even a
    // half-written or withdrawn batch, is left in the drop folder.
    static std::vector<std::string> DropEntries() {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(mailclient::DropDir(), ec))
            out.push_back(e.path().filename().string());
        return out;
    }
    // Starts the child so that it holds the batch it takes until it stops.
    ::testing::AssertionResult StartHolding(ChildClient& child) {
        // The hold file is created empty, and the variable is set only while Start runs. The child
        // inherits it, but deliverers started later with RunProgram do not, so only the child
        // holds what it takes.
        std::string hold = dir + "/hold";
        winlayer::test::WriteAll(hold, "");
        setenv(mailclient::kHoldTakenVariable, hold.c_str(), 1);
        bool started = child.Start();
        unsetenv(mailclient::kHoldTakenVariable);
        if (started) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << child.Output();
    }
    // The process id the test extension logs when its new-mail callback stalls.
    static int StalledPid(DWORD timeoutMs = 20000) {
        // Polls the extension's call log every 20 ms for a line "stalled <pid>". The 8 skips the
        // length of "stalled ". Only sleep time is counted toward timeoutMs, so with the default
        // the log is read about 1000 times before -1 is returned.
        for (DWORD waited = 0; waited < timeoutMs; waited += 20) {
            for (const auto& l : Calls())
                if (l.compare(0, 8, "stalled ") == 0) return std::atoi(l.c_str() + 8);
            Sleep(20);
        }
        return -1;
    }
    // Per-test temporary directory holding the message files and helper files such as the hold
    // marker and the wrapper script.
    std::string dir;
};

// The mail files are written on the main thread before each thread starts, and their paths are
// captured by value. Each thread writes only results[i], so the shared vector needs no lock. Eight
// deliverers with two messages each must give 2*8 = 16 messages and an empty drop folder, so no
// batch is lost or stored twice.
TEST_F(DropTest, ConcurrentOneShotDeliveriesEachDeliverTheirBatchOnce) {
    RegisterTestExtension();
    constexpr int kDeliverers = 8;
    std::vector<ProgramResult> results(kDeliverers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDeliverers; ++i) {
        std::string a = Mail("a" + std::to_string(i)), b = Mail("b" + std::to_string(i));
        threads.emplace_back([&results, i, a, b] {
            results[i] = RunProgram(Program(), {"deliver", "--wait", a, b}, {}, 60000);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kDeliverers; ++i) {
        EXPECT_EQ(0, results[i].exitCode) << i << ": " << results[i].output;
        EXPECT_NE(std::string::npos, results[i].output.find("2 delivered\n"))
            << i << ": " << results[i].output;
    }
    EXPECT_EQ(2 * kDeliverers, Count("Posteingang"));
    EXPECT_EQ(std::vector<std::string>{}, DropEntries());
}

TEST_F(DropTest, AClientKilledAfterStoringABatchNeverDeliversItAgain) {
    RegisterTestExtension();
    Configure("stall 30\n");
    {
        // Nobody waits: the restarted client finds the batch taken and stored.
        ChildClient child(Program());
        ASSERT_TRUE(child.Start()) << child.Output();
        auto r = RunProgram(Program(), {"deliver", Mail("eins"), Mail("zwei")});
        ASSERT_EQ(0, r.exitCode) << r.output;
        // The stalled process id is the one killed. A kill while the extension stalls after
        // storing leaves a batch that has been stored but not finished in the drop folder.
        int pid = StalledPid();
        ASSERT_GT(pid, 0) << child.Output();
        kill(pid, SIGKILL);
    }
    Configure("");
    {
        ChildClient child(Program());
        ASSERT_TRUE(child.Start()) << child.Output();
        // Waits up to 250 * 20 ms = 5 s for the restarted client to clear the drop folder. The
        // count of 2 afterwards shows the stored batch was cleared without being stored again.
        for (int i = 0; i < 250 && !DropEntries().empty(); ++i) Sleep(20);
        EXPECT_EQ(std::vector<std::string>{}, DropEntries());
        EXPECT_EQ(0, child.Stop()) << child.Output();
    }
    EXPECT_EQ(2, Count("Posteingang"));

    // A deliverer that waits notices the client ended and answers from the record.
    std::remove(LogPath().c_str());
    // The log is removed first so that StalledPid cannot return the pid it found in the first
    // half.
    Configure("stall 30\n");
    ChildClient child(Program());
    ASSERT_TRUE(child.Start()) << child.Output();
    ProgramResult waited;
    std::thread deliverer([&] {
        waited = RunProgram(Program(), {"deliver", "--wait", Mail("drei")}, {}, 60000);
    });
    int pid = StalledPid();
    // The stall is switched off before the kill, so whatever runs after it finds the configuration
    // empty.
    Configure("");
    if (pid > 0) kill(pid, SIGKILL);
    // The thread is joined before the pid is asserted. If an ASSERT failed while the thread was
    // still joinable, destroying the std::thread would call std::terminate. The count of 3 is the
    // two earlier messages plus "drei".
    deliverer.join();
    ASSERT_GT(pid, 0) << child.Output();
    EXPECT_EQ(0, waited.exitCode) << waited.output;
    EXPECT_NE(std::string::npos, waited.output.find("1 delivered\n")) << waited.output;
    EXPECT_NE(std::string::npos, waited.output.find("the running client has ended"))
        << waited.output;
    EXPECT_EQ(3, Count("Posteingang"));
    EXPECT_EQ(std::vector<std::string>{}, DropEntries());
}

// Stored mail whose notifications the extensions are still busy with is
// never reported as "nothing delivered": that status makes scripts deliver
// it again.
TEST_F(DropTest, StoredMailTheExtensionsDidNotFinishWithHasAStatusOfItsOwn) {
    RegisterTestExtension();
    // The extension is set to stall, and the notification wait is set to 200, so the deliverer
    // gets its answer before the notifications are finished. The expected exit code is
    // kExitNotHandled, not success or "nothing delivered".
    Configure("stall 3\n");
    const char* warning = "mailclient: the extensions did not handle every notification in time\n";
    const std::map<std::string, std::string> shortWait{
        {mailclient::kNotificationWaitVariable, "200"}};
    // One-shot: this program is the client.
    ProgramResult r = RunProgram(Program(), {"deliver", "--wait", Mail("eins")}, shortWait);
    EXPECT_EQ(mailclient::kExitNotHandled, r.exitCode) << r.output;
    EXPECT_EQ(std::string("1 delivered\n") + warning, r.output);
    EXPECT_EQ(1, Count("Posteingang"));
    // A running client answers the same.
    setenv(mailclient::kNotificationWaitVariable, "200", 1);
    ChildClient child(Program());
    bool started = child.Start();
    unsetenv(mailclient::kNotificationWaitVariable);
    ASSERT_TRUE(started) << child.Output();
    r = child.Deliver({Mail("zwei")}, 30000);
    EXPECT_EQ(mailclient::kExitNotHandled, r.exitCode) << r.output;
    EXPECT_EQ(std::string("1 delivered\n") + warning, r.output);
    EXPECT_EQ(2, Count("Posteingang"));
    // The stall is cleared before Stop, so notifications still pending at the stop are not held
    // up.
    Configure("");
    EXPECT_EQ(0, child.Stop()) << child.Output();
}

TEST_F(DropTest, AnAnswerThatCannotBeWrittenStillReportsWhatWasStored) {
    RegisterTestExtension();
    // Only the child sees the answer-failure variable. The deliverer is still expected to report
    // "2 delivered" and exit with 0, and the drop folder is expected to be empty.
    setenv(mailclient::kFailAnswersVariable, "1", 1);
    {
        ChildClient child(Program());
        ASSERT_TRUE(child.Start()) << child.Output();
        unsetenv(mailclient::kFailAnswersVariable);
        auto r = child.Deliver({Mail("eins"), Mail("zwei")}, 30000);
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ("2 delivered\n", r.output);
        EXPECT_EQ(2, Count("Posteingang"));
        EXPECT_EQ(std::vector<std::string>{}, DropEntries());
        EXPECT_EQ(0, child.Stop()) << child.Output();
    }
    // A full disk: the store refuses the batch and no answer can be written.
    setenv(mailclient::kFailAnswersVariable, "1", 1);
    // Every SaveChanges in the child fails with 8004010D, so nothing can be stored and no answer
    // file can be written. The deliverer must still exit with 1 and name the full disk, the count
    // stays at 2 from the first half, and the refused batch is not left in the drop folder.
    setenv(winlayer::mapi::kFailuresVariable, "IMAPIProp::SaveChanges=8004010D", 1);
    ChildClient child(Program());
    bool started = child.Start();
    unsetenv(mailclient::kFailAnswersVariable);
    unsetenv(winlayer::mapi::kFailuresVariable);
    ASSERT_TRUE(started) << child.Output();
    auto r = child.Deliver({Mail("drei")}, 30000);
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_EQ("mailclient: the disk holding " +
                  winlayer::mapi::DefaultStoreFile(clienttest::TestName()) +
                  " is full (8004010D); nothing was delivered\n",
              r.output);
    EXPECT_EQ(2, Count("Posteingang"));
    EXPECT_EQ(std::vector<std::string>{}, DropEntries());
}

TEST_F(DropTest, DeliverIntoAChosenFolderWithAndWithoutARunningClient) {
    RegisterTestExtension();
    // The client is started in-process with extensions off, only to create "Junk" under the inbox
    // through MAPI. Resetting the client afterwards means no client is running, so the next two
    // deliveries are one-shot.
    options.loadExtensions = false;
    StartClient();
    IMAPIFolder* inbox = nullptr;
    ULONG type = 0;
    auto inboxId = client->InboxId();
    // OpenById fills an IUnknown** out parameter, hence the cast of the folder pointer.
    ASSERT_EQ(S_OK, mailclient::OpenById(client->Store(), inboxId, MAPI_BEST_ACCESS,
                                         reinterpret_cast<IUnknown**>(&inbox), &type));
    IMAPIFolder* junk = nullptr;
    ASSERT_EQ(S_OK, inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Junk"), nullptr,
                                        nullptr, 0, &junk));
    junk->Release();
    inbox->Release();
    client.reset();

    // "Posteingang/Junk" is a path under the inbox, and an unknown folder gives exit 1 with "no
    // folder". Both cases are then repeated with a running child.
    auto r = RunProgram(Program(), {"deliver", "--wait", "--folder", "Posteingang/Junk",
                                    Mail("eins")});
    EXPECT_EQ(0, r.exitCode) << r.output;
    r = RunProgram(Program(), {"deliver", "--wait", "--folder", "Nirgends", Mail("zwei")});
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("no folder \"Nirgends\"")) << r.output;
    {
        ChildClient child(Program());
        ASSERT_TRUE(child.Start()) << child.Output();
        r = RunProgram(Program(), {"deliver", "--wait", "--folder", "Gelöschte Objekte",
                                   Mail("drei"), Mail("vier")});
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ("2 delivered\n", r.output);
        r = RunProgram(Program(), {"deliver", "--wait", "--folder", "Nirgends", Mail("fünf")});
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("no folder \"Nirgends\"")) << r.output;
        EXPECT_EQ(0, child.Stop()) << child.Output();
    }
    // Posteingang must show 0 even though Junk below it holds 1. This relies on Count rejecting
    // "Posteingang/Junk" lines.
    EXPECT_EQ(0, Count("Posteingang"));
    EXPECT_EQ(1, Count("Posteingang/Junk"));
    EXPECT_EQ(2, Count("Gelöschte Objekte"));
    EXPECT_EQ(std::vector<std::string>{}, DropEntries());
}

TEST_F(DropTest, UnstorableMailIsRefusedFirstOrKeptForTheNextClient) {
    RegisterTestExtension();
    // Only the child gets the SaveChanges failure. Deliverers run with a working store, so they
    // can check the folder themselves.
    setenv(winlayer::mapi::kFailuresVariable, "IMAPIProp::SaveChanges=8004010D", 1);
    {
        ChildClient child(Program());
        bool started = child.Start();
        unsetenv(winlayer::mapi::kFailuresVariable);
        ASSERT_TRUE(started) << child.Output();
        // What the deliverer can check, it checks before it hands over.
        auto r = RunProgram(Program(), {"deliver", "--folder", "Nirgends", Mail("eins")});
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_EQ("mailclient: no folder \"Nirgends\"; nothing was delivered\n", r.output);
        // The store refuses what nobody waits for: kept, and the client says why.
        r = RunProgram(Program(), {"deliver", Mail("zwei")});
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ("handed to the running client\n", r.output);
        EXPECT_TRUE(RunUntil([&] {
            return child.Output().find(
                       "a batch of 1 handed over was not stored: the disk holding " +
                       winlayer::mapi::DefaultStoreFile(clienttest::TestName()) +
                       " is full (8004010D)") != npos;
        })) << child.Output();
        EXPECT_EQ(0, child.Stop()) << child.Output();
    }
    // The refused batch stays in the drop folder under a name that carries the error code.
    auto entries = DropEntries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_NE(npos, entries[0].find(".kept-8004010D")) << entries[0];
    EXPECT_EQ(0, Count("Posteingang"));
    // The next client stores it.
    ChildClient child(Program());
    // This client has no injected failure, so it stores the kept batch and empties the drop
    // folder.
    ASSERT_TRUE(child.Start()) << child.Output();
    EXPECT_TRUE(RunUntil([] { return DropEntries().empty(); })) << child.Output();
    EXPECT_EQ(0, child.Stop()) << child.Output();
    EXPECT_EQ(1, Count("Posteingang"));
    EXPECT_NE(npos, child.Output().find("a batch of 1 kept from an earlier try is delivered"))
        << child.Output();
}

TEST_F(DropTest, AClientThatIsStoppedGivesBackTheBatchItHasNotStored) {
    RegisterTestExtension();
    ChildClient child(Program());
    // The child takes the first batch and keeps it until it is stopped. The second deliverer then
    // finds the drop folder with two entries, the held batch and its own.
    ASSERT_TRUE(StartHolding(child));
    // The first batch is taken (and held there), the second waits.
    auto r = RunProgram(Program(), {"deliver", Mail("eins")});
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ("handed to the running client\n", r.output);
    ProgramResult waited;
    std::string second = Mail("zwei");
    std::thread deliverer(
        [&] { waited = RunProgram(Program(), {"deliver", "--wait", second}, {}, 60000); });
    EXPECT_TRUE(RunUntil([] { return DropEntries().size() == 2; }));
    // Terminate stops the child while it holds one batch and another waits. The waiting deliverer
    // must then report that the client ended and deliver its own message. A count of 2 with an
    // empty drop folder shows that both messages were stored exactly once.
    EXPECT_EQ(0, child.Terminate(20000)) << child.Output();
    deliverer.join();
    EXPECT_EQ(0, waited.exitCode) << waited.output;
    EXPECT_NE(npos, waited.output.find("the running client has ended")) << waited.output;
    EXPECT_NE(npos, waited.output.find("1 delivered\n")) << waited.output;
    EXPECT_EQ(2, Count("Posteingang"));
    EXPECT_EQ(std::vector<std::string>{}, DropEntries());
}

// A batch given back at the stop is said, and so is its delivery by the next client.
TEST_F(DropTest, AStoppedClientSaysWhatWaitsForTheNextAndTheNextWhatItTook) {
    {
        ChildClient child(Program());
        // The child holds the two-message batch, so Terminate has exactly one batch to give back.
        ASSERT_TRUE(StartHolding(child));
        auto r = RunProgram(Program(), {"deliver", Mail("eins"), Mail("zwei")});
        EXPECT_EQ("handed to the running client\n", r.output);
        EXPECT_EQ(0, child.Terminate(20000)) << child.Output();
        EXPECT_NE(npos, child.Output().find("mailclient: 1 batch (2 messages) handed over waits in "
                                            "the drop folder for the next client\n"))
            << child.Output();
    }
    // The given-back batch remains as a single entry until the next client takes it.
    EXPECT_EQ(1u, DropEntries().size());
    ChildClient next(Program());
    ASSERT_TRUE(next.Start()) << next.Output();
    EXPECT_TRUE(RunUntil([&] { return next.Output().find("is delivered") != npos; }))
        << next.Output();
    EXPECT_NE(npos, next.Output().find(
                        "mailclient: 1 batch (2 messages) handed to an earlier client is delivered\n"))
        << next.Output();
    EXPECT_EQ(0, next.Stop()) << next.Output();
    // (Both clients write to one output file.) The next client leaves nothing.
    std::string out = next.Output();
    // find equals rfind only when the text occurs at most once. Since the message was found above,
    // the next client did not write it again.
    EXPECT_EQ(out.find("for the next client"), out.rfind("for the next client")) << out;
    EXPECT_EQ(2, Count("Posteingang"));
}

// A batch that could not be stored nor kept under its reason's name (its
// folder is a mount point here) is said once, not on every look at the
// drop folder, and stays for the next client.
TEST_F(DropTest, ABatchThatCannotBeKeptIsSaidOnce) {
    // The test needs a user and mount namespace. Where unshare cannot make one, it is skipped
    // rather than failed.
    const std::string unshare = "/usr/bin/unshare";
    if (RunProgram(unshare, {"-rm", "true"}).exitCode != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    // The directory is named like a batch that is already taken, so the client treats it as handed
    // over.
    std::string taken = mailclient::DropDir() + "/00000000000000000001-1-0.taken";
    std::filesystem::create_directory(taken);
    std::string client = dir + "/client";
    // The wrapper enters a new namespace, mounts a tmpfs over the taken directory, and puts into
    // it one message and a folder file naming a missing folder. It then runs the program with the
    // wrapper's own first argument. Because the directory is a mount point in the client's
    // namespace, it cannot be renamed to a kept name.
    winlayer::test::WriteAll(
        client, "#!/bin/sh\nexec " + unshare +
                    " -rm sh -c 'mount -t tmpfs tmpfs \"$0\" && cp \"$1\" \"$0/000000.eml\" && "
                    "printf Nirgends > \"$0/folder\" && exec \"$2\" \"$3\"' '" +
                    taken + "' '" + Mail("eins") + "' '" + Program() + "' \"$1\"\n");
    chmod(client.c_str(), 0755);
    ChildClient child(client);
    ASSERT_TRUE(child.Start()) << child.Output();
    const std::string said = "a batch of 1 handed over was not stored: no folder \"Nirgends\"";
    EXPECT_TRUE(RunUntil([&] { return child.Output().find(said) != npos; })) << child.Output();
    // Two later batches, each taken in a later look.
    for (const char* name : {"zwei", "drei"}) {
        auto r = RunProgram(Program(), {"deliver", "--wait", Mail(name)});
        EXPECT_EQ("1 delivered\n", r.output);
    }
    EXPECT_EQ(0, child.Stop()) << child.Output();
    std::string out = child.Output();
    EXPECT_EQ(out.find(said), out.rfind(said)) << out;
    EXPECT_NE(npos, out.find("1 batch (1 message) handed over waits in the drop folder")) << out;
    // The count covers "zwei" and "drei". "eins" waits in the drop folder, as the line checked
    // above says.
    EXPECT_EQ(2, Count("Posteingang"));
}

// A kept batch whose reason a full disk kept from it gets it when the next
// client tries it again; a batch with nothing to read is never "0 delivered".
TEST_F(DropTest, KeptAndUnreadableBatchesSayWhy) {
    namespace fs = std::filesystem;
    // The kept batch has no reason file. A client that fails to store it again must write one.
    fs::path kept = fs::path(mailclient::DropDir()) / "00000000000000000001-1-0.kept-8004010D";
    fs::create_directory(kept);
    winlayer::test::WriteAll((kept / "000000.eml").string(), SimpleMail("eins"));
    // The "-w" batch directory holds no message at all.
    std::string empty = mailclient::NewDropName("-w");
    fs::create_directory(fs::path(mailclient::DropDir()) / empty);
    options.loadExtensions = false;
    StartClient();
    // The failure is injected after StartClient, so the client opens normally and only storing
    // fails.
    winlayer::mapi::InjectFailure("IMAPIProp::SaveChanges", MAPI_E_NOT_ENOUGH_DISK);
    mailclient::TakeBatches(*client);
    std::string reason;
    EXPECT_TRUE(winlayer::ReadWholeFile((kept / "reason").string(), reason));
    EXPECT_EQ("the disk holding " + winlayer::mapi::DefaultStoreFile(clienttest::TestName()) +
                  " is full (8004010D)\n",
              reason);
    std::string answer;
    // The empty batch gets an error answer instead of "0 delivered", so a waiting deliverer does
    // not read it as a success with nothing in it.
    EXPECT_TRUE(mailclient::WaitForBatch(empty, 0, &answer));
    EXPECT_EQ("ERR the batch cannot be read", answer);
    EXPECT_TRUE(Inbox().empty());
}

TEST_F(DropTest, ABatchHandedOverAsItsClientEndsIsDeliveredByItsDeliverer) {
    // A client that holds the drop folder, takes nothing and ends.
    auto lock = mailclient::LockClient();
    // Holding the client lock makes the test the running client. The deliverer hands its mail over
    // instead of delivering it.
    ASSERT_TRUE(lock);
    ProgramResult r;
    std::string mail = Mail("eins");
    std::thread deliverer([&] { r = RunProgram(Program(), {"deliver", mail}); });
    // Dot-prefixed entries are still being written. A plain name means the hand-over is complete
    // before the lock is released.
    EXPECT_TRUE(RunUntil([] {
        for (const auto& e : DropEntries())
            if (e[0] != '.') return true;
        return false;
    }));
    // Releasing the lock ends this "client" without it taking anything. The deliverer notices this
    // and delivers the mail itself.
    lock.reset();
    deliverer.join();
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(npos, r.output.find("the running client has ended; delivering the mail here\n"))
        << r.output;
    EXPECT_NE(npos, r.output.find("1 delivered\n")) << r.output;
    EXPECT_EQ(1, Count("Posteingang"));
    EXPECT_EQ(std::vector<std::string>{}, DropEntries());
}

TEST_F(DropTest, AFullDiskDuringTheHandOverIsSaidSo) {
    // The drop folder on a small file system of its own, in a mount
    // namespace of the deliverer's.
    const std::string unshare = "/usr/bin/unshare";
    if (RunProgram(unshare, {"-rm", "true"}).exitCode != 0)
        GTEST_SKIP() << "no mount namespace can be made here";
    // With the lock held, the deliverer must write the mail into the drop folder instead of
    // storing it directly.
    auto lock = mailclient::LockClient();  // a running client
    ASSERT_TRUE(lock);
    std::string body;
    while (body.size() < 200000) body += std::string(76, 'x') + "\n";
    // The body grows in lines of 76 characters plus a newline, 77 bytes each, so 2598 lines or
    // 200046 bytes. That is about three times the 64 KiB tmpfs mounted over the drop folder, so
    // writing the batch there runs out of space.
    std::string big = dir + "/big.eml";
    winlayer::test::WriteAll(big, SimpleMail("gross", body));
    auto r = RunProgram(unshare, {"-rm", "sh", "-c",
                                  "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$1\" deliver \"$2\"",
                                  mailclient::DropDir(), Program(), big});
    // Unlike store errors, this message names the drop folder path and carries no error code.
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_EQ("mailclient: the disk holding " + mailclient::DropDir() +
                  " is full; nothing was delivered\n",
              r.output);
}

TEST_F(DropTest, LeftoversOfDeliverersAndClientsThatDiedGoOnceStale) {
    // The forked child exits at once and is reaped, so gone is the id of a process that has ended,
    // while alive is this test's own id.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    int alive = getpid();
    // shape is a printf pattern for the entry name, and owner is filled in at %d. dir chooses
    // between a batch directory and an answer file. stale sets the time an hour back. removed is
    // whether TakeBatches must delete the entry.
    struct Case {
        const char* shape;  // %d: the owner's process id
        int owner;
        bool dir, stale, removed;
    };
    // Only entries that are both stale and owned by an ended process are expected to go. A stale
    // entry of a live owner stays, and so does a fresh entry of an ended owner. For the non-dot
    // names the owner's id sits after ".tmp".
    const Case cases[] = {
        {".00000000000000000001-%d-0", gone, true, true, true},             // being written
        {".00000000000000000001-%d-1-withdrawn", gone, true, true, true},   // being withdrawn
        {"00000000000000000001-1-2-w.done.tmp%d.1", gone, false, true, true},  // an answer
        {"00000000000000000001-1-3-move.move.tmp%d.1", gone, false, true, true},
        {".00000000000000000001-%d-4", alive, true, true, false},
        {"00000000000000000001-1-5-w.done.tmp%d.1", alive, false, true, false},
        {".00000000000000000001-%d-6", gone, true, false, false},
    };
    namespace fs = std::filesystem;
    auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<std::string> names;
    for (const Case& c : cases) {
        char name[96];
        snprintf(name, sizeof name, c.shape, c.owner);
        names.push_back(name);
        fs::path p = fs::path(mailclient::DropDir()) / name;
        if (c.dir) {
            fs::create_directory(p);
            winlayer::test::WriteAll((p / "000000.eml").string(), SimpleMail("halb"));
        } else {
            winlayer::test::WriteAll(p.string(), "OK 1\n");
        }
        // Each entry is made stale by moving its modification time an hour back. Entries without
        // this flag keep the time they were just written.
        if (c.stale) fs::last_write_time(p, hourAgo);
    }
    options.loadExtensions = false;
    StartClient();
    mailclient::TakeBatches(*client);
    std::error_code ec;
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(!cases[i].removed, fs::exists(fs::path(mailclient::DropDir()) / names[i], ec))
            << names[i];
    // A leftover batch directory holds a message, and none of them may be delivered, whether
    // removed or kept.
    EXPECT_TRUE(Inbox().empty());
}

}  // namespace
