// `mailclient move` with and without a running client, and `mailclient list`
// lined up by characters.
#include <filesystem>
#include <thread>

#include "ClientTesting.h"
#include "Drop.h"
#include "Move.h"
#include "fixture.h"
#include "winlayer/testing.h"

namespace {

using clienttest::SimpleMail;
using mailclient::testing::ChildClient;
using mailclient::testing::RunProgram;

// Runs the mailclient program on this test's profile, with an mbox of two messages, "Gut" and
// "Werbung", to deliver.
class MoveProgramTest : public clienttest::ProfileTest {
public:
    void SetUp() override {
        ProfileTest::SetUp();
        // An ASSERT in ProfileTest::SetUp only leaves that function, so this stops the rest when
        // the profile could not be set.
        if (HasFatalFailure()) return;
        mbox = winlayer::test::MakeTempDir(clienttest::TestName()) + "/box.mbox";
        winlayer::test::WriteAll(mbox, "From a@example.com Tue Dec 15 10:00:00 2026\n" +
                                           SimpleMail("Gut") +
                                           "\nFrom b@example.com Tue Dec 15 10:01:00 2026\n" +
                                           SimpleMail("Werbung") + "\n");
    }
    void TearDown() override {
        ProfileTest::TearDown();
    }
    static std::string Program() { return MAILCLIENT_PROGRAM; }
    // The entry identifiers of a folder's messages, as `list FOLDER` shows them.
    static std::vector<std::string> Ids(const std::string& folder) {
        auto r = RunProgram(Program(), {"list", folder});
        std::vector<std::string> ids;
        // Each line is cut at its first tab to get the id. A last line without a newline is still
        // taken, and empty output gives no ids.
        for (size_t at = 0; at < r.output.size();) {
            size_t end = r.output.find('\n', at);
            if (end == std::string::npos) end = r.output.size();
            ids.push_back(r.output.substr(at, r.output.find('\t', at) - at));
            at = end + 1;
        }
        return ids;
    }
    std::string mbox;
};

// The number of characters of a UTF-8 text.
size_t Characters(const std::string& s) {
    size_t n = 0;
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). For example, "ö" is 0xC3 0xB6
    // and counts as 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

TEST_F(MoveProgramTest, MoveWithoutARunningClientMovesInTheStoreAndChecksFirst) {
    // --wait is relied on to return only once both messages are in the store, since the ids are
    // listed right after.
    ASSERT_EQ(0, RunProgram(Program(), {"deliver", "--wait", mbox}).exitCode);
    auto ids = Ids("Posteingang");
    ASSERT_EQ(2u, ids.size());
    // Folder names as `list` writes them, in any case.
    auto r = RunProgram(Program(), {"move", ids[1], "gelöschte objekte"});
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ("1 moved\n", r.output);
    EXPECT_EQ(std::vector<std::string>{ids[0]}, Ids("Posteingang"));
    EXPECT_EQ(std::vector<std::string>{ids[1]}, Ids("Gelöschte Objekte"));

    // Whatever cannot be moved moves nothing.
    std::string unknown = ids[0].substr(0, ids[0].size() - 2) + "FF";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // Each case must exit non-zero and say what it could not find. The empty id gets an exact
    // message, and a lone argument gets the usage text.
    for (const Case& c : {Case{{ids[0], "Nirgendwo"}, "no folder \"Nirgendwo\""},
                          Case{{ids[0], "XYZ", "Postausgang"}, "no message XYZ"},
                          Case{{ids[0], unknown, "Postausgang"}, "no message " + unknown},
                          Case{{"", "Postausgang"}, "mailclient: no message \"\"\n"},
                          Case{{"Postausgang"}, "usage:"}}) {
        std::vector<std::string> args{"move"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = RunProgram(Program(), args);
        EXPECT_NE(0, r.exitCode) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
    }
    // The inbox still holds ids[0], so the cases that paired a valid id with an unknown id or
    // folder moved nothing.
    EXPECT_EQ(std::vector<std::string>{ids[0]}, Ids("Posteingang"));

    // The counts end in one column, whatever letters the names hold.
    auto list = RunProgram(Program(), {"list"});
    ASSERT_EQ(0, list.exitCode);
    std::vector<size_t> widths;
    // The loop stops at the last newline, so a trailing partial line is not measured.
    for (size_t at = 0, end; (end = list.output.find('\n', at)) != std::string::npos; at = end + 1)
        widths.push_back(Characters(list.output.substr(at, end - at)));
    ASSERT_EQ(4u, widths.size()) << list.output;
    for (size_t w : widths) EXPECT_EQ(widths[0], w) << list.output;
    EXPECT_NE(std::string::npos,
              list.output.find("Gelöschte Objekte                             1\n"))
        << list.output;
}

TEST_F(MoveProgramTest, ARunningClientMovesItselfAndItsWindowFollows) {
    // The child runs the program as a client, so the move below is carried out by it and its
    // window must show the new counts.
    ChildClient child(Program());
    ASSERT_TRUE(child.Start()) << child.Output();
    ASSERT_EQ(0, child.Deliver({mbox}).exitCode) << child.Output();
    auto ids = Ids("Posteingang");
    ASSERT_EQ(2u, ids.size());
    auto r = RunProgram(Program(), {"move", ids[1], "Gelöschte Objekte"});
    EXPECT_EQ(0, r.exitCode) << r.output << child.Output();
    EXPECT_EQ("1 moved\n", r.output);
    EXPECT_EQ(std::vector<std::string>{ids[1]}, Ids("Gelöschte Objekte"));
    r = RunProgram(Program(), {"move", ids[0], "Nirgendwo"});
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("no folder \"Nirgendwo\"")) << r.output;
    r = RunProgram(Program(), {"move", "", "Postausgang"});  // as without a client
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ("mailclient: no message \"\"\n", r.output);

    std::vector<std::string> lines;
    // The "control" command answers with one line, the folder list's handle, which the "read"
    // commands below use.
    ASSERT_TRUE(child.Driver().Command(
        "control\t" + child.MainWindow() + "\t" + std::to_string(mailclient::kFolderListId),
        &lines));
    ASSERT_EQ(1u, lines.size());
    std::string list = lines[0];
    // Polls the folder list for up to 10000 until one of its unescaped lines equals "item="
    // followed by the given text.
    auto shows = [&](const std::string& item) {
        return winlayer::driver::RunUntil(
            [&] {
                std::vector<std::string> read;
                if (!child.Driver().Command("read\t" + list, &read)) return false;
                for (const auto& l : read)
                    if (winlayer::driver::Unescape(l) == "item=" + item) return true;
                return false;
            },
            10000);
    };
    EXPECT_TRUE(shows("Posteingang\t1"));
    EXPECT_TRUE(shows("Gel\xF6schte Objekte\t1"));
    EXPECT_EQ(0, child.Stop()) << child.Output();
}

TEST_F(MoveProgramTest, AMoveNoClientTookIsMadeByItsSenderAndNeverLater) {
    namespace fs = std::filesystem;
    ASSERT_EQ(0, RunProgram(Program(), {"deliver", "--wait", mbox}).exitCode);
    auto ids = Ids("Posteingang");
    ASSERT_EQ(2u, ids.size());
    // Counts move requests in the drop directory. The error_code keeps a missing directory from
    // throwing, and it then counts 0.
    auto requests = [] {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mailclient::DropDir(), ec))
            n += e.path().extension() == mailclient::kMoveRequestSuffix;
        return n;
    };
    // A client that ends without taking the request (this test, holding the
    // client's lock for a while).
    mailclient::testing::ProgramResult r;
    {
        // While the test holds the client lock, the mover sees a client and hands its move over as
        // a request file.
        auto lock = mailclient::LockClient();
        ASSERT_TRUE(lock);
        std::thread mover([&] { r = RunProgram(Program(), {"move", ids[1], "Postausgang"}); });
        // The lock is released only once the request exists. The sender then finds that no client
        // took it, makes the move itself and removes the file.
        bool handed = winlayer::driver::RunUntil([&] { return requests() == 1; }, 10000);
        lock.reset();
        mover.join();
        ASSERT_TRUE(handed);
    }
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ("1 moved\n", r.output);
    EXPECT_EQ(std::vector<std::string>{ids[1]}, Ids("Postausgang"));
    EXPECT_EQ(0u, requests());

    // A request whose sender gave up long ago is dropped unread.
    std::string old = mailclient::DropDir() + "/old" + mailclient::kMoveRequestSuffix;
    winlayer::test::WriteAll(old, mailclient::MoveRequestText({"Postausgang", {ids[0]}}));
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    ChildClient child(Program());
    ASSERT_TRUE(child.Start()) << child.Output();
    EXPECT_TRUE(winlayer::driver::RunUntil([&] { return requests() == 0; }, 10000));
    EXPECT_EQ(0, child.Stop()) << child.Output();
    EXPECT_EQ(std::vector<std::string>{ids[0]}, Ids("Posteingang"));
}

}  // namespace
