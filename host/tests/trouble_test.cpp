// What the program says when its store, its disk, its machine directory or
// the running client's account is not as it should be: one line naming the
// cause and exit status 1, at once, and never mail claimed delivered.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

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
        EXPECT_EQ("mailclient: the disk holding " + mapi + " is full\n", r.output);
    }
    // With the profile and its store made, a delivery needs room; reading
    // what is stored does not.
    ASSERT_EQ(0, RunProgram(Program(), {"deliver", mail}).exitCode);
    std::string store = winlayer::mapi::DefaultStoreFile(clienttest::TestName());
    ProgramResult listed = RunProgram(Program(), {"list", "Posteingang"});
    std::string id = listed.output.substr(0, listed.output.find('\t'));
    for (std::vector<std::string> command :
         {std::vector<std::string>{"deliver", "--wait", mail}, {"deliver", mail}, {"run"}}) {
        SCOPED_TRACE("with a profile: " + command[0]);
        ProgramResult r = onFullDisk(command);
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_EQ(0u, r.output.find("mailclient: the disk holding " + store + " is full"))
            << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("delivered\n")) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find('\n', r.output.find('\n') + 1)) << r.output;
    }
    struct Read {
        std::vector<std::string> command;
        std::string shows;
    } reads[] = {{{"list"}, "Posteingang"},
                 {{"list", "Posteingang"}, listed.output},
                 {{"show", id}, "Subject: eins"}};
    for (const auto& read : reads) {
        SCOPED_TRACE("with a profile: " + read.command[0]);
        ProgramResult r = onFullDisk(read.command);
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(read.shows)) << r.output;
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

// A store file written over or replaced while a client runs takes no mail,
// and the client says so rather than that the inbox was deleted.
TEST_F(TroubleTest, AStoreReplacedUnderARunningClientIsNamed) {
    struct Case {
        const char* name;
        void (*replace)(const std::string& store, const std::string& other);
    } cases[] = {
        {"written over with no store",
         [](const std::string& store, const std::string&) {
             winlayer::test::WriteAll(store, std::string(8192, 'x'));
         }},
        {"another store put in its place",
         [](const std::string& store, const std::string& other) {
             fs::copy_file(other, store + ".new");
             fs::rename(store + ".new", store);
         }},
    };
    // A store of another profile, cleanly closed.
    ASSERT_EQ(ERROR_SUCCESS, mailclient::SetConfiguredProfile("Replacing"));
    ASSERT_EQ(0, RunProgram(Program(), {"deliver", mail}).exitCode);
    std::string other = winlayer::mapi::DefaultStoreFile("Replacing");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string profile = "Replaced" + std::to_string(n++);
        ASSERT_EQ(ERROR_SUCCESS, mailclient::SetConfiguredProfile(profile));
        ChildClient child(Program());
        ASSERT_TRUE(child.Start()) << child.Output();
        ASSERT_EQ(0, child.Deliver({mail}).exitCode);
        std::string store = winlayer::mapi::DefaultStoreFile(profile);
        c.replace(store, other);
        ProgramResult r = child.Deliver({mail}, kAtOnceMs);
        EXPECT_EQ(1, r.exitCode) << r.output;
        EXPECT_EQ("mailclient: the message store " + store +
                      " was damaged, replaced or removed while the client ran (80040600); "
                      "nothing was delivered\n",
                  r.output);
        child.Kill();  // what it would write at its end goes to a file that is no longer its
    }
}

// The machine directory, or a folder of it the program needs, that is a file.
TEST_F(TroubleTest, AFileWhereAFolderBelongsIsNamed) {
    struct Case {
        const char* name;
        std::string root, file, says;
    } cases[] = {
        {"machine directory", dir + "/root-file", dir + "/root-file",
         "the machine directory " + dir + "/root-file is not a directory"},
        {"mapi", dir + "/root", dir + "/root/mapi",
         "the folder " + dir + "/root/mapi is not a directory"},
        {"drop folder", dir + "/root2", dir + "/root2/mailclient/drop",
         "the folder " + dir + "/root2/mailclient/drop is not a directory"},
    };
    for (const auto& c : cases) {
        fs::create_directories(fs::path(c.file).parent_path());
        winlayer::test::WriteAll(c.file, "x");
        for (std::vector<std::string> command :
             {std::vector<std::string>{"list"}, {"deliver", "--wait", mail}, {"run"}}) {
            SCOPED_TRACE(std::string(c.name) + ": " + command[0]);
            ProgramResult r =
                RunProgram(Program(), command, {{"WINLAYER_ROOT", c.root}}, kAtOnceMs);
            EXPECT_EQ(1, r.exitCode) << r.output;
            EXPECT_EQ("mailclient: " + c.says + "\n", r.output);
        }
    }
}

// A profile file that cannot be read finds the one store beside it again;
// with several, which is the profile's is unknown and the program refuses.
// Never a new, empty store beside the user's mail.
TEST_F(TroubleTest, ADamagedProfileFileFindsItsStoreAgainOrIsRefused) {
    std::string random(300, '\0');
    std::mt19937 gen(300);
    for (auto& c : random) c = static_cast<char>(gen());
    auto storeFiles = [](const std::string& root) {
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(root + "/mapi"))
            if (e.path().extension() == ".db") files.push_back(e.path().string());
        return files;
    };
    const std::pair<const char*, std::string> damages[] = {{"random", random}, {"empty", ""}};
    for (const auto& [name, text] : damages) {
        SCOPED_TRACE(name);
        std::string root = dir + "/" + name;
        const std::map<std::string, std::string> env{{"WINLAYER_ROOT", root}};
        ASSERT_EQ(0, RunProgram(Program(), {"deliver", mail, mail, mail}, env).exitCode);
        auto stores = storeFiles(root);
        ASSERT_EQ(1u, stores.size());
        std::string profiles = root + "/mapi/profiles.txt";
        winlayer::test::WriteAll(profiles, text);
        ProgramResult r = RunProgram(Program(), {"list", "Posteingang"}, env, kAtOnceMs);
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ(0u, r.output.find("mailclient: the profile file " + profiles +
                                    " could not be read; made anew with the message store " +
                                    stores[0] + " (the old one is " + profiles + ".damaged)\n"))
            << r.output;
        size_t listed = 0;
        for (size_t at = 0; (at = r.output.find("\teins", at)) != std::string::npos; ++at) ++listed;
        EXPECT_EQ(3u, listed) << r.output;
        EXPECT_EQ(stores, storeFiles(root));
        r = RunProgram(Program(), {"list"}, env, kAtOnceMs);
        EXPECT_EQ(std::string::npos, r.output.find("mailclient:")) << r.output;  // mended

        // Two stores beside a damaged file.
        winlayer::test::WriteAll(profiles, text);
        fs::copy_file(stores[0], root + "/mapi/store-00000000000000AA.db");
        for (std::vector<std::string> command :
             {std::vector<std::string>{"list"}, {"deliver", "--wait", mail}, {"run"}}) {
            SCOPED_TRACE(command[0]);
            r = RunProgram(Program(), command, env, kAtOnceMs);
            EXPECT_EQ(1, r.exitCode) << r.output;
            EXPECT_EQ(0u, r.output.find("mailclient: the profile file " + profiles +
                                        " cannot be read, and which of the 2 message stores in " +
                                        root + "/mapi are the profile's is not known: restore"))
                << r.output;
            EXPECT_EQ(r.output.size() - 1, r.output.find('\n')) << r.output;
            EXPECT_EQ(2u, storeFiles(root).size());
            EXPECT_EQ(text, winlayer::test::ReadAll(profiles));
        }
    }
}

// Runs as nobody; the tests below need root to be that user. The build may
// lie below a folder nobody cannot enter (a clone in a private folder), so
// nobody runs a copy of the program from a folder of its own.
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
        // Outside this test's machine directory, which only root can enter.
        char programDir[] = "/tmp/mailclient-program-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(programDir));
        copies = programDir;
        ASSERT_EQ(0, chmod(copies.c_str(), 0755));
        // The program and the libraries of the build it loads.
        std::string build = fs::path(Program()).parent_path().parent_path().string() + "/";
        std::istringstream libs(winlayer::test::RunCommand("ldd '" + Program() + "'").out);
        for (std::string line; std::getline(libs, line);) {
            size_t at = line.find("=> ");
            if (at == std::string::npos || line.compare(at + 3, build.size(), build) != 0) continue;
            std::string lib = line.substr(at + 3, line.find(" (", at) - at - 3);
            ASSERT_EQ(0, chmod(winlayer::test::CopyInto(lib, copies).c_str(), 0755));
        }
        program = winlayer::test::CopyInto(Program(), copies);
        ASSERT_EQ(0, chmod(program.c_str(), 0755));
        // A machine directory of nobody's.
        char name[] = "/tmp/mailclient-nobody-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        other = name;
        ASSERT_EQ(0, chown(other.c_str(), uid, gid));
        wrapper = dir + "/as-nobody";
        std::string line = "#!/bin/sh\nexec env 'LD_LIBRARY_PATH=" + copies + "' " + kSetpriv;
        for (const auto& a : AsNobody({program})) line += " '" + a + "'";
        winlayer::test::WriteAll(wrapper, line + " \"$@\"\n");
        chmod(wrapper.c_str(), 0755);
        ProgramResult usage = RunProgram(wrapper, {});
        ASSERT_EQ(2, usage.exitCode) << "nobody cannot run " << program << ": " << usage.output;
    }
    void TearDown() override {
        std::error_code ec;
        if (!other.empty()) fs::remove_all(other, ec);
        if (!copies.empty()) fs::remove_all(copies, ec);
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
    std::string copies, program, other, wrapper;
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
