#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "windows.h"
#include "winlayer/machine.h"

namespace {

std::string QueryString(HKEY key, const char* name) {
    char buf[256] = {};
    DWORD size = sizeof buf, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
        ERROR_SUCCESS)
        return "<missing>";
    return std::string(buf);
}

void SetString(HKEY key, const char* name, const char* text) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(text),
                                            static_cast<DWORD>(strlen(text) + 1)));
}

TEST(Registry, ValuesOfEveryTypeSurviveAReloadFromDisk) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Dunmorrow\\Spindrel", &key));
    SetString(key, "PathSpam", "Junk \"mail\" 100% \xE4");
    DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Notify", 0, REG_DWORD,
                                            reinterpret_cast<BYTE*>(&one), 4));
    const BYTE blob[] = {0, 1, 0xFF, '\n', '"'};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Blob", 0, REG_BINARY, blob, sizeof blob));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Empty", 0, REG_SZ, nullptr, 0));
    RegCloseKey(key);

    // A child process reads the hive from the file, not from our cache.
    pid_t pid = fork();
    if (pid == 0) {
        HKEY k;
        bool ok = RegOpenKeyA(HKEY_CURRENT_USER, "SOFTWARE\\dunmorrow\\SPINDREL", &k) == 0;
        ok = ok && QueryString(k, "pathspam") == "Junk \"mail\" 100% \xE4";
        DWORD v = 0, size = 4, type = 0;
        ok = ok && RegQueryValueExA(k, "Notify", nullptr, &type, reinterpret_cast<BYTE*>(&v),
                                    &size) == 0 && type == REG_DWORD && v == 1;
        BYTE b[16];
        size = sizeof b;
        ok = ok && RegQueryValueExA(k, "Blob", nullptr, &type, b, &size) == 0 &&
             type == REG_BINARY && size == sizeof blob && memcmp(b, blob, size) == 0;
        size = sizeof b;
        ok = ok && RegQueryValueExA(k, "Empty", nullptr, &type, b, &size) == 0 && size == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Registry, QuerySizesAndMoreData) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Dunmorrow\\Korvane", &key));
    SetString(key, "Learnfile", "abcdef");
    DWORD size = 0, type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Learnfile", nullptr, &type, nullptr, &size));
    EXPECT_EQ(7u, size);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    char small[4];
    size = sizeof small;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegQueryValueExA(key, "Learnfile", nullptr, &type, reinterpret_cast<BYTE*>(small), &size));
    EXPECT_EQ(7u, size);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size));
    // A text stored without its NUL gets one when there is room.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>("xy"), 2));
    char buf[8];
    memset(buf, 'Z', sizeof buf);
    size = sizeof buf;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Raw", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size));
    EXPECT_EQ(2u, size);
    EXPECT_STREQ("xy", buf);
    RegCloseKey(key);
}

TEST(Registry, KeysOpenWithoutRegardToCaseAndStrayBackslashes) {
    HKEY key, again;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Dunmorrow\\Spindrel", &key));
    SetString(key, "Server", "host:1234");
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_CURRENT_USER, "\\software\\DUNMORROW\\\\spindrel", &again));
    EXPECT_EQ("host:1234", QueryString(again, "SERVER"));
    RegCloseKey(again);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_CURRENT_USER, "Software\\Nothing", &again));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dunmorrow\\Spindrel", 0, KEY_READ, &again));
    RegCloseKey(key);
}

TEST(Registry, EnumerationDeletionAndDeletedKeys) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Run", &key));
    SetString(key, "First", "a");
    SetString(key, "Korvane", "/opt/korvane with a long path that does not fit");
    SetString(key, "Last", "c");
    char name[64], data[8];
    DWORD nameSize = sizeof name, dataSize = sizeof data, type;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 0, name, &nameSize, nullptr, &type,
                                           reinterpret_cast<BYTE*>(data), &dataSize));
    EXPECT_STREQ("First", name);
    EXPECT_EQ(5u, nameSize);
    nameSize = sizeof name;
    dataSize = sizeof data;
    // Data longer than the buffer: ERROR_MORE_DATA, the name is still given.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 1, name, &nameSize, nullptr, &type,
                                             reinterpret_cast<BYTE*>(data), &dataSize));
    EXPECT_STREQ("Korvane", name);
    nameSize = 3;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 2, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    nameSize = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(key, 3, name, &nameSize, nullptr, nullptr, nullptr, nullptr));

    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "korvane"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, "Korvane"));
    HKEY sub;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(key, "Child", &sub));
    nameSize = sizeof name;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExA(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("Child", name);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Run"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "child"));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(sub, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2));
    RegCloseKey(sub);
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(sub));
    RegCloseKey(key);
}

TEST(Registry, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kPerProcess = 150;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        if (children[c] == 0) {
            HKEY key;
            if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Software\\Shared", &key) != 0) _exit(1);
            for (int i = 0; i < kPerProcess; ++i) {
                std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
                DWORD v = static_cast<DWORD>(i);
                if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != 0)
                    _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Shared", &key));
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kPerProcess; ++i) {
            std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
            DWORD v = 0xFFFF, size = 4;
            ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size)) << name;
            EXPECT_EQ(static_cast<DWORD>(i), v);
        }
    }
    RegCloseKey(key);
}

}  // namespace
