#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "Tools.h"
#include "winlayer/modules.h"
#include "winlayer/testing.h"

namespace {

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(WildcardMatch, StarMatchesAnyRunAndOnlyStarIsSpecial) {
    struct Case {
        std::string pattern;
        std::string text;
        bool match;
    } cases[] = {
        // A '*' gives back what a later piece needs.
        {"*ab", "aab", true},
        {"*a", "aba", true},
        {"*b*d", "abcdbd", true},
        {"*pills*", "buy cheap pills", true},
        {"*free money*", "free free money offer", true},
        {"*.exe", "setup..exe", true},
        {"*.exe", "a.exe.exe", true},
        {"a*b*c", "axbybzc", true},
        // The empty run.
        {"*", "", true},
        {"*a*", "a", true},
        {"a*", "a", true},
        {"a**b", "ab", true},
        {"a**b", "a", false},
        {"*a", "", false},
        // A piece that ends the pattern must end the text.
        {"*.exe", "a.exe.txt", false},
        {"ab*c", "abcx", false},
        {"abc*d", "abc", false},
        // The head must begin the text; without '*' it is a prefix test.
        {"abc", "abcdef", true},
        {"abc", "ab", false},
        {"b*", "abc", false},
        {"", "anything", true},
        {"", "", true},
        // Case-sensitive; '?' is a literal.
        {"ABC", "abc", false},
        {"*Pills*", "cheap pills", false},
        {"a?c", "abc", false},
        {"a?c", "a?c", true},
        {"*<img*?*>*", "<img src=x>", false},
        {"*<img*?*>*", "<img src=\"x?y\">", true},
        // Many stars against a long text that almost matches: each '*'
        // must not try every split again.
        {Repeat("*a", 40) + "*b", std::string(2000, 'a'), false},
        {Repeat("*a", 40) + "*b", std::string(2000, 'a') + "b", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.match, WildcardMatch(c.text.c_str(), c.pattern.c_str()))
            << "pattern '" << c.pattern.substr(0, 40) << "' text '" << c.text.substr(0, 40) << "'";
}

TEST(TextFiles, ReadBackExactlyAndLoseNoFinalByte) {
    std::string dir = winlayer::test::MachineDir();
    std::string written = dir + "/written.txt";
    WriteTextFile(written.c_str(), "ab", nullptr);
    EXPECT_EQ("ab", ReadTextFile(written.c_str(), "rb"));
    EXPECT_EQ("ab", ReadTextFile(written.c_str(), nullptr));
    std::string plain = dir + "/plain.txt";
    winlayer::test::WriteAll(plain, "hello");
    EXPECT_EQ("hello", ReadTextFile(plain.c_str(), "rb"));
    winlayer::test::WriteAll(plain, "be\0fore", 7);
    EXPECT_EQ("be", ReadTextFile(plain.c_str(), "rb"));
    winlayer::test::WriteAll(plain, "");
    EXPECT_EQ("", ReadTextFile(plain.c_str(), "rb"));
    EXPECT_EQ("", ReadTextFile((dir + "/missing").c_str(), "rb"));
    EXPECT_TRUE(FileExists(plain.c_str()));
    EXPECT_FALSE(FileExists(dir.c_str()));
    EXPECT_FALSE(FileExists((dir + "/missing").c_str()));
}

// Only a regular file that can be read exists for the word databases.
TEST(WholeFiles, FileExistsOnlyForReadableRegularFiles) {
    std::string dir = winlayer::test::MachineDir();
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_FALSE(FileExists(fifo.c_str()));  // and does not block
    EXPECT_FALSE(FileExists("/dev/null"));
    std::string locked = dir + "/locked";
    WriteFileString(locked.c_str(), "x");
    ASSERT_EQ(0, chmod(locked.c_str(), 0));
    if (geteuid() != 0) EXPECT_FALSE(FileExists(locked.c_str()));
    chmod(locked.c_str(), 0600);
    EXPECT_TRUE(FileExists(locked.c_str()));
}

TEST(WholeFiles, WindowsFileInterface) {
    std::string path = winlayer::test::MachineDir() + "/words.txt";
    WriteFileString(path.c_str(), "list");
    WriteFileString(path.c_str(), "other");  // the file exists: nothing is written
    EXPECT_EQ("list", ReadFileString(path.c_str()));
    const BYTE bytes[] = {1, 2, 0, 3};
    WriteFileData(path.c_str(), bytes, sizeof bytes);
    BYTE* data = nullptr;
    DWORD size = 0;
    ReadFileData(path.c_str(), &data, &size);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(4u, size);
    EXPECT_EQ(3, data[3]);
    EXPECT_EQ(0, data[4]);
    delete[] data;
    ReadFileData((path + ".missing").c_str(), &data, &size);
    EXPECT_EQ(nullptr, data);
}

TEST(CharacterClasses, ExplicitByteRanges) {
    EXPECT_TRUE(IsSpaceChar(' ') && IsSpaceChar('\t') && IsSpaceChar('\r') && IsSpaceChar('\n'));
    EXPECT_FALSE(IsSpaceChar('\f') || IsSpaceChar('\v'));
    EXPECT_TRUE(IsDigitChar('0') && IsDigitChar('9'));
    EXPECT_FALSE(IsDigitChar(static_cast<char>(0xB2)));
    EXPECT_TRUE(IsAlphaChar('z') && IsAlnumChar('Q') && IsAlnumChar('5'));
    for (int c = 0x80; c <= 0xFF; ++c) {
        char ch = static_cast<char>(c);
        EXPECT_FALSE(IsSpaceChar(ch) || IsDigitChar(ch) || IsAlphaChar(ch) || IsAlnumChar(ch)) << c;
    }
}

TEST(Paths, DirectoriesAndModulePath) {
    std::string base = winlayer::test::MachineDir() + "/a/b/c";
    char before[4096], after[4096];
    ASSERT_GT(GetCurrentDirectoryA(sizeof before, before), 0u);
    CreateDirectoryPath(base.c_str());
    ASSERT_GT(GetCurrentDirectoryA(sizeof after, after), 0u);
    EXPECT_STREQ(before, after);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesA(base.c_str()));
    EXPECT_EQ("/x/y", GetDirectoryPart("/x/y/z.dat"));
    EXPECT_EQ("plain", GetDirectoryPart("plain"));
    std::string rel = GetModuleRelativePath("mail.dat");
    EXPECT_EQ('/', rel[0]);
    EXPECT_NE(std::string::npos, rel.find("/mail.dat"));
    EXPECT_FALSE(GetComputerNameString().empty());
    EXPECT_EQ("", WideToAnsi(nullptr));
    EXPECT_EQ("K\xF6ln", WideToAnsi(u"K\u00F6ln"));
}

TEST(Registry, StringsWithAndWithoutLeadingBackslash) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Dunmorrow\\Korvane", &key));
    RegSetValueExA(key, "Learnfile", 0, REG_SZ, reinterpret_cast<const BYTE*>("/tmp/x"), 7);
    RegCloseKey(key);
    EXPECT_EQ("/tmp/x", GetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Dunmorrow\\Korvane", "Learnfile"));
    EXPECT_EQ("", GetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Dunmorrow\\Korvane", "Missing"));
    EXPECT_EQ("", GetRegistryString(HKEY_LOCAL_MACHINE, "Software\\Nowhere", "Learnfile"));
}

DWORD WINAPI FakeOpenSCManager() { return 0; }

TEST(OptionalApis, MissingLibrariesAndEntriesStayNull) {
    winlayer::RegisterModule("Advapi32.DLL", {{"OpenSCManagerA", winlayer::AsFarProc(&FakeOpenSCManager)}});
    LoadOptionalApis();
    EXPECT_NE(nullptr, g_optionalApis.pGetCurrentThreadId);
    EXPECT_NE(nullptr, g_optionalApis.pOpenSCManagerA);
    EXPECT_EQ(nullptr, g_optionalApis.pCreateServiceA);
    winlayer::RemoveModule("Advapi32.DLL");
    winlayer::RemoveModuleEntry("KERNEL32.DLL", "GetUserDefaultUILanguage");
    LoadOptionalApis();
    EXPECT_EQ(nullptr, g_optionalApis.pOpenSCManagerA);
    EXPECT_EQ(nullptr, g_optionalApis.pGetUserDefaultUILanguage);
    EXPECT_NE(nullptr, g_optionalApis.pGetCurrentThreadId);
}

}  // namespace
