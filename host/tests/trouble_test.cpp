// What the program says when its store, its disk, its machine directory or
// the running client's account is not as it should be: one line naming the
// cause and exit status 1, at once, and never mail claimed delivered.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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
namespace fs = std::filesystem;

constexpr DWORD kAtOnceMs = 30000;  // a hang is killed after this long

class TroubleTest : public clienttest::ProfileTest {
public:
    void SetUp() override {
        ProfileTest::SetUp();
        if (HasFatalFailure()) return;
        dir = winlayer::test::MakeTempDir(clienttest::TestName());
        mail = dir + "/one.eml";
        winlayer::test::WriteAll(mail, SimpleMail("eins"));
    }
    static std::string Program() { return MAILCLIENT_PROGRAM; }
    static bool CanUnshare() { return RunProgram(kUnshare, {"-rm", "true"}).exitCode == 0; }
    static constexpr const char* kUnshare = "/usr/bin/unshare";
    std::string dir, mail;
};

TEST_F(TroubleTest, AStoreThatCannotBeOpenedIsOneLineAtOnce) {
    struct Damage {
        const char* name;
        void (*make)(const std::string& file);
        const char* says;
    } damages[] = {
        {"empty", [](const std::string& f) { winlayer::test::WriteAll(f, ""); }, "is damaged"},
        {"not a store",
         [](const std::string& f) { winlayer::test::WriteAll(f, std::string(8192, 'x')); },
         "is damaged"},
        {"unreadable",
         [](const std::string& f) {
             fs::remove(f);
             fs::create_directory(f);
         },
         "cannot be read"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"show", "00000000"},
        {"deliver", "--wait", mail},
        {"deliver", mail},
        {"run"},
    };
    int n = 0;
    for (const auto& damage : damages) {
        for (const auto& command : commands) {
            std::string what = std::string(damage.name) + ": " + command[0] + " " +
                               (command.size() > 1 ? command[1] : "");
            SCOPED_TRACE(what);
            // A profile of its own, made by a first `list`, then its store damaged.
            std::string profile = "Damaged" + std::to_string(n++);
            ASSERT_EQ(ERROR_SUCCESS, mailclient::SetConfiguredProfile(profile));
            ASSERT_EQ(0, RunProgram(Program(), {"list"}).exitCode);
            std::string file = winlayer::mapi::DefaultStoreFile(profile);
            ASSERT_FALSE(file.empty());
            for (const char* end : {"-wal", "-shm"}) std::remove((file + end).c_str());
            damage.make(file);
            ProgramResult r = RunProgram(Program(), command, {}, kAtOnceMs);
            EXPECT_EQ(1, r.exitCode) << r.output;
            EXPECT_EQ("mailclient: the message store " + file + " " + damage.says + "\n", r.output);
        }
    }
}

// A full disk, on a small file system mounted over the store's folder in a
// mount namespace of the program's own: at the first start, and once the
// profile and its store exist.
TEST_F(TroubleTest, AFullDiskIsSaidSoAtTheFirstStartAndLater) {
    if (!CanUnshare()) GTEST_SKIP() << "no mount namespace can be made here";
    std::string mapi = winlayer::MachinePath("mapi");
    fs::create_directories(mapi);
    // "$0": the folder, "$1": the program, then its arguments. The file
    // system is filled before the program runs; what was there is copied in.
    const std::string script =
        "saved=$(mktemp -d) && cp -a \"$0\"/. \"$saved\" && "
        "mount -t tmpfs -o size=256k tmpfs \"$0\" && cp -a \"$saved\"/. \"$0\" && "
        "(dd if=/dev/zero of=\"$0/fill\" bs=4k 2>/dev/null; true) && rm -rf \"$saved\" && "
        "exec \"$@\"";
    auto onFullDisk = [&](std::vector<std::string> command) {
        std::vector<std::string> args{"-rm", "sh", "-c", script, mapi, Program()};
        args.insert(args.end(), command.begin(), command.end());
        return RunProgram(kUnshare, args, {}, kAtOnceMs);
    };
    struct Case {
        const char* when;
        std::vector<std::string> command;
    } cases[] = {
        {"first start", {"deliver", "--wait", mail}},
        {"first start", {"run"}},
        {"first start", {"list"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.when) + ": " + c.command[0]);
        ProgramResult r = onFullDisk(c.command);
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_EQ("mailclient: the disk is full\n", r.output);
    }
    // With the profile and its store made, a delivery needs room.
    ASSERT_EQ(0, RunProgram(Program(), {"list"}).exitCode);
    for (std::vector<std::string> command :
         {std::vector<std::string>{"deliver", "--wait", mail}, {"deliver", mail}, {"run"}}) {
        SCOPED_TRACE("with a profile: " + command[0]);
        ProgramResult r = onFullDisk(command);
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_EQ(0u, r.output.find("mailclient: the disk is full")) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("delivered\n")) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find('\n', r.output.find('\n') + 1)) << r.output;
    }
    EXPECT_EQ(0, RunProgram(Program(), {"deliver", mail}).exitCode);
}

TEST_F(TroubleTest, AProfileLeftWithoutItsStoreGetsOneAtTheNextStart) {
    // As a first start on a full disk leaves it.
    ASSERT_EQ(S_OK, winlayer::mapi::CreateProfile(clienttest::TestName()));
    ASSERT_TRUE(winlayer::mapi::DefaultStoreFile(clienttest::TestName()).empty());
    ProgramResult r = RunProgram(Program(), {"deliver", mail});
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ("1 delivered\n", r.output);
    EXPECT_FALSE(winlayer::mapi::DefaultStoreFile(clienttest::TestName()).empty());
}

// Runs as nobody; the tests below need root to be that user, and the
// program must be reachable by it.
class OtherAccountTest : public TroubleTest {
public:
    void SetUp() override {
        TroubleTest::SetUp();
        if (HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "only root can run a program as another user";
        const passwd* pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (RunProgram(kSetpriv, AsNobody({"/bin/sh", "-c", "test -x \"$0\"", Program()}))
                .exitCode != 0)
            GTEST_SKIP() << "nobody cannot run " << Program();
        // A machine directory of nobody's, outside this test's (which only root can enter).
        char name[] = "/tmp/mailclient-nobody-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        other = name;
        ASSERT_EQ(0, chown(other.c_str(), uid, gid));
        wrapper = dir + "/as-nobody";
        std::string line = std::string("#!/bin/sh\nexec ") + kSetpriv;
        for (const auto& a : AsNobody({Program()})) line += " '" + a + "'";
        winlayer::test::WriteAll(wrapper, line + " \"$@\"\n");
        chmod(wrapper.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ec;
        if (!other.empty()) fs::remove_all(other, ec);
        TroubleTest::TearDown();
    }
    std::vector<std::string> AsNobody(std::vector<std::string> command) const {
        std::vector<std::string> args{"--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(gid), "--clear-groups"};
        args.insert(args.end(), command.begin(), command.end());
        return args;
    }
    static constexpr const char* kSetpriv = "/usr/bin/setpriv";
    uid_t uid = 0;
    gid_t gid = 0;
    std::string other, wrapper;
};

TEST_F(OtherAccountTest, DeliverOrMoveToAnotherUsersClientIsRefusedPlainly) {
    ChildClient child(wrapper, other);
    ASSERT_TRUE(child.Start()) << child.Output();
    // This account could hand nothing over that the client can read.
    for (std::vector<std::string> command :
         {std::vector<std::string>{"deliver", mail}, {"deliver", "--wait", mail}}) {
        SCOPED_TRACE(command[1]);
        ProgramResult r = RunProgram(Program(), command, {{"WINLAYER_ROOT", other}}, kAtOnceMs);
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_EQ(
            "mailclient: the running client belongs to nobody; deliver as that user; nothing was "
            "delivered\n",
            r.output);
    }
    ProgramResult moved =
        RunProgram(Program(), {"move", "00", "Posteingang"}, {{"WINLAYER_ROOT", other}}, kAtOnceMs);
    EXPECT_EQ(1, moved.exitCode) << moved.output;
    EXPECT_EQ("mailclient: the running client belongs to nobody; move as that user; nothing was "
              "moved\n",
              moved.output);
    // Its own user delivers.
    std::string its = other + "/its.eml";
    winlayer::test::WriteAll(its, SimpleMail("eigene"));
    ASSERT_EQ(0, chown(its.c_str(), uid, gid));
    ProgramResult r = RunProgram(wrapper, {"deliver", "--wait", its}, {{"WINLAYER_ROOT", other}});
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ("1 delivered\n", r.output);
    EXPECT_EQ(0, child.Stop()) << child.Output();
}

TEST_F(OtherAccountTest, AMachineDirectoryTheUserCannotEnterIsNamed) {
    // This test's own machine directory: root's alone.
    std::string mine = winlayer::MachineDir();
    chmod(mine.c_str(), 0700);
    for (std::vector<std::string> command :
         {std::vector<std::string>{"run"}, {"deliver", mail}, {"list"}}) {
        SCOPED_TRACE(command[0]);
        ProgramResult r = RunProgram(wrapper, command, {}, kAtOnceMs);
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_EQ("mailclient: the machine directory " + mine +
                      " cannot be entered (Permission denied)\n",
                  r.output);
    }
}

}  // namespace
