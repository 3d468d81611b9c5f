#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ClientTesting.h"
#include "fixture.h"
#include "winlayer/rpcpeer.h"
#include "winlayer/testing.h"

namespace {

using clienttest::Contains;
using clienttest::SimpleMail;
using mailclient::testing::ChildClient;
using mailclient::testing::RunProgram;

class ProgramTest : public clienttest::ProfileTest {
public:
    void SetUp() override {
        ProfileTest::SetUp();
        if (HasFatalFailure()) return;
        dir = winlayer::test::MakeTempDir(clienttest::TestName());
        single = dir + "/one.eml";
        winlayer::test::WriteAll(single, SimpleMail("Einzeln"));
        mbox = dir + "/box.mbox";
        winlayer::test::WriteAll(mbox, "From a@example.com Tue Dec 15 10:00:00 2026\n" +
                                           SimpleMail("Erste", "Text\n>From here\n") +
                                           "\nFrom b@example.com Tue Dec 15 10:01:00 2026\n" +
                                           SimpleMail("Zweite") + "\n");
    }
    void TearDown() override {
        ProfileTest::TearDown();
    }
    static std::string Program() { return MAILCLIENT_PROGRAM; }
    std::string dir, single, mbox;
};

TEST_F(ProgramTest, RunningClientTakesMailFromTheDropFolderAndShutsDownInOrder) {
    RegisterTestExtension();
    ChildClient child(Program());
    ASSERT_TRUE(child.Start()) << child.Output();
    auto r = child.Deliver({single, mbox});
    ASSERT_EQ(0, r.exitCode) << r.output << child.Output();
    EXPECT_EQ("3 delivered\n", r.output);
    // The batch reached the extension as one batch before deliver returned.
    auto calls = Calls();
    int at = clienttest::IndexOf(calls, "newmail 3");
    ASSERT_GE(at, 0) << child.Output();
    EXPECT_EQ("  subject Zweite", calls[at + 3]);

    auto folders = RunProgram(Program(), {"list"});
    ASSERT_EQ(0, folders.exitCode) << folders.output;
    EXPECT_NE(std::string::npos,
              folders.output.find("Posteingang                                   3\n"))
        << folders.output;
    EXPECT_NE(std::string::npos, folders.output.find("Gelöschte Objekte")) << folders.output;
    auto messages = RunProgram(Program(), {"list", "Posteingang"});
    ASSERT_EQ(0, messages.exitCode) << messages.output;
    auto first = messages.output.substr(0, messages.output.find('\n'));
    EXPECT_NE(std::string::npos, first.find("\tSender\tEinzeln")) << first;
    auto shown = RunProgram(Program(), {"show", first.substr(0, first.find('\t'))});
    EXPECT_EQ(0, shown.exitCode);
    EXPECT_NE(std::string::npos, shown.output.find("Subject: Einzeln\n")) << shown.output;
    auto quoted = RunProgram(Program(), {"list", "nicht da"});
    EXPECT_EQ(1, quoted.exitCode);

    ASSERT_TRUE(child.ChooseMenu(1001));
    EXPECT_TRUE(Contains(Calls(), "command 1001 window=yes"));
    EXPECT_EQ(0, child.Stop()) << child.Output();
    calls = Calls();
    EXPECT_EQ("unload", calls.back());
    EXPECT_LT(clienttest::IndexOf(calls, "release 2"), clienttest::IndexOf(calls, "release 1"));
}

TEST_F(ProgramTest, DeliverWithoutARunningClientIsAClientForOneDelivery) {
    RegisterTestExtension();
    auto r = RunProgram(Program(), {"deliver", "--wait", mbox});
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ("2 delivered\n", r.output);
    auto calls = Calls();
    int installed = clienttest::IndexOf(calls, "install 1 version=000D0FA0 -> S_OK");
    int mail = clienttest::IndexOf(calls, "newmail 2");
    int released = clienttest::IndexOf(calls, "release 1");
    ASSERT_GE(installed, 0);
    EXPECT_LT(installed, mail);
    EXPECT_LT(mail, released);
    EXPECT_EQ("unload", calls.back());
    // A file that cannot be read delivers nothing.
    r = RunProgram(Program(), {"deliver", "--wait", single, dir + "/missing.eml"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("missing.eml")) << r.output;
    EXPECT_EQ(1, std::count(r.output.begin(), r.output.end(), '\n')) << r.output;  // one reason
    auto list = RunProgram(Program(), {"list"});
    EXPECT_NE(std::string::npos,
              list.output.find("Posteingang                                   2\n"))
        << list.output;
}

TEST_F(ProgramTest, SigtermEndsTheClientAlsoWhileAnExtensionsDialogIsOpen) {
    RegisterTestExtension();
    Configure("dialog 1\n");
    ChildClient child(Program());
    ASSERT_TRUE(child.Start()) << child.Output();
    // The window may show before the extension's item is in its menu.
    ASSERT_TRUE(winlayer::driver::RunUntil([&] { return child.ChooseMenu(1001); }));
    ASSERT_TRUE(
        winlayer::driver::RunUntil([] { return Contains(Calls(), "command 1001 window=yes"); }));
    EXPECT_EQ(0, child.Terminate(20000)) << child.Output();
    auto calls = Calls();
    EXPECT_TRUE(Contains(calls, "box 2"));  // closed as by its close box: Cancel
    EXPECT_EQ("unload", calls.back());
}

// A stop ends the client whatever an extension waits in: a box on the
// notification thread that refuses its close (it answers No), a box shown
// while the extensions are installed (OK; mail handed over meanwhile stays
// in the drop folder, here for its deliverer), a call to a server that takes
// the connection and never answers (it fails as over a lost connection).
TEST_F(ProgramTest, SigtermEndsTheClientWhateverBoxOrServerCallAnExtensionWaitsIn) {
    winlayer::test::SilentServer silent(winlayer::test::SilentServer::kConnectsNeverAnswers);
    ASSERT_GT(silent.port, 0);
    struct Case {
        const char* what;
        std::string config;
        bool boxWaits, atStart;
        std::string logged;
    } cases[] = {
        {"box on the notification thread", "newmailbox 1\n", true, false, "newmail box 7"},
        {"box at start-up", "installbox 1\n", true, true, "installbox 1"},
        {"server call", "rpc " + std::to_string(silent.port) + "\n", false, false, "rpc 1722"},
    };
    RegisterTestExtension();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(LogPath());
        Configure(c.config);
        ChildClient child(Program());
        ASSERT_TRUE(child.Start()) << child.Output();
        mailclient::testing::ProgramResult delivered;
        std::thread deliverer([&] { delivered = child.Deliver({single}); });
        EXPECT_TRUE(winlayer::test::WaitUntil(
            [&] {
                std::vector<std::string> boxes;
                return c.boxWaits ? child.Driver().Command("boxes", &boxes) && !boxes.empty()
                                  : Contains(Calls(), "rpc waiting");
            },
            20000))
            << child.Output();
        // At start-up the batch waits in the drop folder.
        EXPECT_TRUE(!c.atStart || winlayer::test::WaitUntil(
                                      [&] {
                                          return mailclient::testing::DropFolderHoldsBatch(
                                              winlayer::test::MachineDir());
                                      },
                                      20000));
        EXPECT_EQ(0, child.Terminate(20000)) << child.Output();
        deliverer.join();
        EXPECT_EQ(0, delivered.exitCode) << delivered.output;
        auto calls = Calls();
        EXPECT_TRUE(Contains(calls, c.logged)) << child.Output();
        EXPECT_EQ("unload", calls.back());
    }
    auto list = RunProgram(Program(), {"list"});
    EXPECT_NE(std::string::npos,
              list.output.find("Posteingang                                   3\n"))
        << list.output;
}

// Every folder and file below root that is not private to its owner, as
// "mode path" lines.
std::vector<std::string> NotPrivate(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
        unsigned mode = st.st_mode & 07777;
        if (mode != (S_ISDIR(st.st_mode) ? 0700u : 0600u)) {
            char line[32];
            snprintf(line, sizeof line, "%04o ", mode);
            out.push_back(line + it->path().string());
        }
    }
    return out;
}

// What the client and a one-shot deliverer make in the machine directory
// (profile, store and its journal, registry, drop folder, locks, driver
// socket) is the user's alone, whatever the umask; a machine directory the
// user made keeps its mode.
TEST_F(ProgramTest, WhatTheClientMakesInTheMachineDirectoryIsPrivate) {
    mode_t old = ::umask(022);
    std::string made = winlayer::test::MakeTempDir("made");
    ASSERT_EQ(0, ::chmod(made.c_str(), 0755));
    {
        ChildClient child(Program(), made);
        ASSERT_TRUE(child.Start()) << child.Output();
        auto r = child.Deliver({single, mbox});
        EXPECT_EQ(0, r.exitCode) << r.output << child.Output();
        EXPECT_EQ(std::vector<std::string>{}, NotPrivate(made));
        EXPECT_EQ(0, child.Stop()) << child.Output();
    }
    EXPECT_EQ(std::vector<std::string>{}, NotPrivate(made));
    struct stat st;
    ASSERT_EQ(0, ::stat(made.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);

    std::string fresh = dir + "/home/winlayer";
    auto r = RunProgram(Program(), {"deliver", "--wait", single}, {{"WINLAYER_ROOT", fresh}});
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(std::vector<std::string>{}, NotPrivate(dir + "/home"));
    ASSERT_EQ(0, ::stat(fresh.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ::umask(old);
}

}  // namespace
