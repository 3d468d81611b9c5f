// What the layer creates in the machine directory is its owner's alone,
// whatever the umask lets through; folders that exist keep their mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "winlayer/machine.h"
#include "winlayer/testing.h"

namespace {

unsigned ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// A machine directory at root for the test's length, with a umask that
// would let everyone read what is made.
class PrivateFiles : public ::testing::Test {
public:
    void SetUp() override {
        base = winlayer::test::MakeTempDir("private");
        old = ::umask(022);
    }
    void TearDown() override {
        ::umask(old);
        setenv("WINLAYER_ROOT", winlayer::test::MachineDir().c_str(), 1);
    }
    void UseRoot(const std::string& root) { setenv("WINLAYER_ROOT", root.c_str(), 1); }
    std::string base;
    mode_t old = 0;
};

TEST_F(PrivateFiles, EverythingMadeInANewMachineDirectoryIsPrivate) {
    std::string root = base + "/home/.local/share/winlayer";
    UseRoot(root);
    ASSERT_EQ(root, winlayer::MachineDir());
    for (const std::string& dir : {base + "/home", base + "/home/.local", root})
        EXPECT_EQ(0700u, ModeOf(dir)) << dir;

    std::string file = winlayer::MachinePath("a/b/data.txt");
    EXPECT_EQ(0700u, ModeOf(root + "/a"));
    EXPECT_EQ(0700u, ModeOf(root + "/a/b"));
    ASSERT_TRUE(winlayer::WriteFileAtomically(file, "x"));
    EXPECT_EQ(0600u, ModeOf(file));
    { winlayer::FileLock lock(root + "/a/data.lock"); }
    EXPECT_EQ(0600u, ModeOf(root + "/a/data.lock"));

    // The registry's hives.
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Private", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "One", 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&one), sizeof one));
    RegCloseKey(key);
    size_t hives = 0;
    for (const auto& e : std::filesystem::directory_iterator(root + "/registry")) {
        EXPECT_EQ(0600u, ModeOf(e.path().string())) << e.path();
        ++hives;
    }
    EXPECT_GT(hives, 0u);
    EXPECT_EQ(0700u, ModeOf(root + "/registry"));

    // Files and folders made through the file functions: private inside,
    // as the umask leaves them outside.
    ASSERT_TRUE(CreateDirectoryA((root + "/made").c_str(), nullptr));
    EXPECT_EQ(0700u, ModeOf(root + "/made"));
    HANDLE h = CreateFileA((root + "/made/new.dat").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    EXPECT_EQ(0600u, ModeOf(root + "/made/new.dat"));
    ASSERT_TRUE(CopyFileA((root + "/made/new.dat").c_str(), (base + "/copy.dat").c_str(), TRUE));
    EXPECT_EQ(0644u, ModeOf(base + "/copy.dat"));
    ASSERT_TRUE(CopyFileA((base + "/copy.dat").c_str(), (root + "/copy.dat").c_str(), TRUE));
    EXPECT_EQ(0600u, ModeOf(root + "/copy.dat"));
    ASSERT_TRUE(CreateDirectoryA((base + "/outside").c_str(), nullptr));
    EXPECT_EQ(0755u, ModeOf(base + "/outside"));
}

// The user's own rights on folders that exist are left as they are; what
// the layer adds in them is private all the same.
TEST_F(PrivateFiles, FoldersThatExistKeepTheirModes) {
    std::string root = base + "/shared";
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((root + "/registry").c_str(), 0750));
    ASSERT_EQ(0, ::chmod((root + "/registry").c_str(), 0750));
    UseRoot(root);
    winlayer::MachineDir();
    ASSERT_TRUE(winlayer::WriteFileAtomically(winlayer::MachinePath("registry/hive.reg"), "x"));
    ASSERT_TRUE(winlayer::WriteFileAtomically(winlayer::MachinePath("endpoints"), "x"));
    EXPECT_EQ(0755u, ModeOf(root));
    EXPECT_EQ(0750u, ModeOf(root + "/registry"));
    EXPECT_EQ(0600u, ModeOf(root + "/registry/hive.reg"));
    EXPECT_EQ(0600u, ModeOf(root + "/endpoints"));
    // A file in the way of a folder is no folder.
    EXPECT_FALSE(winlayer::CreatePrivateDirectories(root + "/endpoints/sub"));
    EXPECT_TRUE(winlayer::CreatePrivateDirectories(root + "/registry"));
}

TEST_F(PrivateFiles, WhatLiesInTheMachineDirectory) {
    std::string root = base + "/root";
    UseRoot(root);
    winlayer::MachineDir();
    ASSERT_EQ(0, ::mkdir((base + "/rootless").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(base.c_str(), (root + "/out").c_str()));
    ASSERT_EQ(0, ::symlink(root.c_str(), (base + "/in").c_str()));
    struct Case {
        std::string path;
        bool inside;
    } cases[] = {
        {root, true},
        {root + "/", true},
        {root + "/registry/HKLM.reg", true},  // need not exist
        {root + "/a/../b", true},
        {root + "/../root/x", true},
        {root + "/../x", false},
        {base + "/rootless/x", false},  // a name that only begins like it
        {root + "/out/x", false},       // a link that leads out
        {base + "/in/x", true},         // a link that leads in
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.inside, winlayer::InMachineDir(c.path)) << c.path;
}

}  // namespace
