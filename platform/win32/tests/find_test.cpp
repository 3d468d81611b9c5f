#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows.h"
#include "winlayer/testing.h"

namespace {

std::vector<std::string> Walk(const std::string& pattern, std::vector<DWORD>* attrs = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(fd.cFileName);
        if (attrs) attrs->push_back(fd.dwFileAttributes);
    } while (FindNextFileA(h, &fd));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    EXPECT_TRUE(FindClose(h));
    return names;
}

TEST(FindFiles, WalksADirectoryByPatternWhateverTheCase) {
    std::string dir = winlayer::test::MakeTempDir("walk");
    winlayer::test::WriteAll(dir + "/a.EML", "x");
    winlayer::test::WriteAll(dir + "/b.txt", "xyz");
    winlayer::test::WriteAll(dir + "/noext", "");
    CreateDirectoryA((dir + "/Sub").c_str(), nullptr);

    std::vector<DWORD> attrs;
    std::vector<std::string> all = Walk(dir + "/*.*", &attrs);
    EXPECT_EQ((std::vector<std::string>{".", "..", "Sub", "a.EML", "b.txt", "noext"}), all);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), attrs[2]);
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL), attrs[4]);

    EXPECT_EQ((std::vector<std::string>{"a.EML"}), Walk(dir + "/*.eml"));
    EXPECT_EQ((std::vector<std::string>{"b.txt"}), Walk(dir + "/?.*t*"));
    // Windows separators are taken as well.
    EXPECT_EQ((std::vector<std::string>{"Sub"}), Walk(dir + "\\SUB"));

    WIN32_FIND_DATAA fd;
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA((dir + "/*.zip").c_str(), &fd));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA((dir + "/missing/*.*").c_str(), &fd));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &fd));
    EXPECT_FALSE(FindClose(nullptr));
}

TEST(FindFiles, ReportsSizeOfAFile) {
    std::string dir = winlayer::test::MakeTempDir("size");
    winlayer::test::WriteAll(dir + "/f", std::string(1000, 'x'));
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "/f").c_str(), &fd);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(1000u, fd.nFileSizeLow);
    EXPECT_EQ(0u, fd.nFileSizeHigh);
    EXPECT_NE(0u, fd.ftLastWriteTime.dwHighDateTime);
    FindClose(h);
}

}  // namespace
