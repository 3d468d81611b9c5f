// The server's settings record against the registry and the service
// database, and the data-file optimisation worker.
#include <gtest/gtest.h>

#include <cstring>

#include "ClientDesktop.h"
#include "OptimizeDataFile.h"
#include "ServerOperations.h"
#include "ServerSettings.h"
#include "ServerStartup.h"
#include "ServiceMode.h"
#include "Tools.h"
#include "winlayer/modules.h"
#include "winlayer/scm.h"
#include "winlayer/testing.h"

namespace {

bool RunValue(std::string* data = nullptr) {
    HKEY key;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, RUN_KEY, &key) != ERROR_SUCCESS) return false;
    char buf[600] = "";
    DWORD size = sizeof buf, type = 0;
    bool found = RegQueryValueExA(key, RUN_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(buf),
                                  &size) == ERROR_SUCCESS;
    if (found && data)
        *data = std::string(buf) + (type == REG_SZ ? "" : "?") + "#" + std::to_string(size);
    RegCloseKey(key);
    return found;
}

void SetRunValue(const char* name, const std::string& data) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, RUN_KEY, &key), ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>(data.size() + 1));
    RegCloseKey(key);
}

bool ServiceInstalled() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = OpenServiceA(scm, SERVICE_NAME, SERVICE_QUERY_STATUS);
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return svc != nullptr;
}

class ServerSettings : public ::testing::Test {
protected:
    void SetUp() override { LoadOptionalApis(); }
    CServerSettings settings;
};

TEST_F(ServerSettings, PortIs20001WithoutAKeyAndZeroWhenTheKeyLacksIt) {
    settings.Load();
    EXPECT_EQ(settings.Port, 20001u);
    EXPECT_EQ(settings.RunAsService, 0u);
    EXPECT_EQ(settings.StartWithWindows, 0u);
    EXPECT_TRUE(settings.serviceStateKnown);
    HKEY key;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, SERVER_SETTINGS_KEY, &key), ERROR_SUCCESS);
    DWORD one = 1;
    RegSetValueExA(key, "Visible", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegCloseKey(key);
    settings.Load();
    EXPECT_EQ(settings.Port, 0u);
    EXPECT_EQ(settings.Visible, 1u);
    EXPECT_EQ(settings.Learnfile, 0u);

    settings.Port = 4711;
    settings.Learnfile = 1;
    settings.Visible = 0;
    // Without a Run key the start-with-Windows part is skipped with its error.
    EXPECT_EQ(settings.Save(), ERROR_FILE_NOT_FOUND);
    CServerSettings again;
    again.Load();
    EXPECT_EQ(again.Port, 4711u);
    EXPECT_EQ(again.Learnfile, 1u);
    EXPECT_EQ(again.Visible, 0u);
}

TEST_F(ServerSettings, StartWithWindowsSetsTheRunValueOnceAndClearingDeletesIt) {
    SetRunValue("korvane", "\"/elsewhere/korvane\"");
    settings.Load();
    EXPECT_EQ(settings.StartWithWindows, 0u);  // "korvane" is not "Korvane"
    HKEY key;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, RUN_KEY, &key), ERROR_SUCCESS);
    RegDeleteValueA(key, "korvane");
    RegCloseKey(key);
    // Values before ours: a long one and one with a name longer than the
    // enumeration's buffer.
    SetRunValue("Other", std::string(300, 'x'));
    SetRunValue(std::string(80, 'N').c_str(), "n");

    settings.StartWithWindows = 1;
    settings.Save();
    std::string data;
    ASSERT_TRUE(RunValue(&data));
    std::string expected = "\"" + ProgramPath() + "\"";
    EXPECT_EQ(data, expected + "#" + std::to_string(expected.size() + 1));

    // Found past the long values; a second save leaves it as it is.
    SetRunValue(RUN_VALUE, "kept");
    settings.Load();
    EXPECT_EQ(settings.StartWithWindows, 1u);
    settings.Save();
    ASSERT_TRUE(RunValue(&data));
    EXPECT_EQ(data, "kept#5");

    settings.StartWithWindows = 0;
    settings.Save();
    EXPECT_FALSE(RunValue());
    settings.Load();
    EXPECT_EQ(settings.StartWithWindows, 0u);
}

TEST_F(ServerSettings, TheServiceIsInstalledOrRemovedOnlyWhenItsStateIsKnownAndDiffers) {
    settings.Load();
    ASSERT_TRUE(settings.serviceStateKnown);
    settings.RunAsService = 1;
    settings.Save();
    EXPECT_TRUE(ServiceInstalled());
    settings.Load();
    EXPECT_EQ(settings.RunAsService, 1u);

    // Without the enumeration the state is unknown: saving leaves the
    // service alone whatever the box says.
    // The loader table is the process's: the entry comes back when the test ends.
    struct RestoreEntry {
        FARPROC fn = GetProcAddress(LoadLibraryA("Advapi32.DLL"), "EnumServicesStatusA");
        ~RestoreEntry() {
            winlayer::RegisterModuleEntry("Advapi32.DLL", "EnumServicesStatusA", fn);
        }
    } restore;
    ASSERT_NE(nullptr, restore.fn);
    winlayer::RemoveModuleEntry("Advapi32.DLL", "EnumServicesStatusA");
    g_optionalApis = {};
    LoadOptionalApis();
    settings.Load();
    EXPECT_FALSE(settings.serviceStateKnown);
    EXPECT_EQ(settings.RunAsService, 0u);
    settings.Save();
    EXPECT_TRUE(ServiceInstalled());
}

TEST_F(ServerSettings, ManyServicesAreEnumeratedToTheEnd) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    for (int i = 0; i < 40; i++) {
        std::string name = "Svc" + std::to_string(100 + i);
        SC_HANDLE s = CreateServiceA(
            scm, name.c_str(), (name + " with a longer display name").c_str(), SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
            nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        CloseServiceHandle(s);
    }
    CloseServiceHandle(scm);
    ASSERT_EQ(InstallService(), 0);
    SC_HANDLE scm2 = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s =
        CreateServiceA(scm2, "Zeta", SERVICE_DISPLAY_NAME, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
    CloseServiceHandle(s);
    CloseServiceHandle(scm2);
    // Only "Zeta", the last of many, now carries the display name.
    ASSERT_EQ(RemoveService(), 0);
    settings.Load();
    EXPECT_TRUE(settings.serviceStateKnown);
    EXPECT_EQ(settings.RunAsService, 1u);
}

class Optimize : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = winlayer::test::MakeTempDir("opt");
        g_goodDatabase.Open((dir_ + "/srvmail.dat").c_str());
        g_junkDatabase.Open((dir_ + "/srvjunk.dat").c_str());
    }
    void Learn(CWordDatabase& db, const char* word, int times) {
        for (int i = 0; i < times; i++) db.LearnWord(db.mailWords, word);
    }
    static std::map<std::string, int> Entries(const std::string& path) {
        IndexDescriptor d;
        OpenIndex(path.c_str(), &d, 0);
        std::map<std::string, int> out;
        IndexEntry e{};
        if (d.open && FirstKey(&d) == 1)
            while (NextKey(&e, &d) == 1) out[e.key] = e.value;
        CloseIndex(&d);
        return out;
    }
    std::string dir_;
};

TEST_F(Optimize, CopiesTheWordsAboveTheMinimumAndAlwaysTheMailCount) {
    Learn(g_junkDatabase, "cheap", 3);
    Learn(g_junkDatabase, "rare", 1);
    g_junkDatabase.CountMail();
    g_junkDatabase.Save();  // one mail: below a minimum of 2
    Learn(g_goodDatabase, "hello", 1);
    for (int i = 0; i < 3; i++) g_goodDatabase.CountMail();
    g_goodDatabase.Save();

    COptimizeRun run;
    ASSERT_TRUE(run.Start(1));
    run.Wait();
    EXPECT_EQ(run.busy, 0);
    EXPECT_EQ(run.spamResult, "Spam Words 3 Copied 3");
    EXPECT_EQ(run.hamResult, "Ham Words 2 Copied 2");
    auto junk = Entries(dir_ + "/srvjunk.dat.new");
    EXPECT_EQ(junk, (std::map<std::string, int>{{"__NUM_EMAILS", 1}, {"cheap", 3}, {"rare", 1}}));
    EXPECT_EQ(run.FileNameText(), "/srvmail.dat.new");

    ASSERT_TRUE(run.Start(2));
    run.Wait();
    EXPECT_EQ(run.spamResult, "Spam Words 3 Copied 2");
    junk = Entries(dir_ + "/srvjunk.dat.new");
    EXPECT_EQ(junk, (std::map<std::string, int>{{"__NUM_EMAILS", 1}, {"cheap", 3}}));
    auto good = Entries(dir_ + "/srvmail.dat.new");
    EXPECT_EQ(good, (std::map<std::string, int>{{"__NUM_EMAILS", 3}}));
}

TEST_F(Optimize, ARunCannotBeStartedTwiceAndCancelWaitsForTheWorker) {
    for (int i = 0; i < 3000; i++) Learn(g_junkDatabase, ("w" + std::to_string(i)).c_str(), 1);
    g_junkDatabase.Save();
    {
        COptimizeRun run;
        // The worker waits for the databases while a scoring pass holds them.
        EnterCriticalSection(&g_goodDatabase.lock);
        ASSERT_TRUE(run.Start(1));
        EXPECT_FALSE(run.Start(1));
        LeaveCriticalSection(&g_goodDatabase.lock);
        run.Cancel();
        EXPECT_EQ(run.busy, 0);
    }  // nothing of the run is used after this
    COptimizeRun run;
    ASSERT_TRUE(run.Start(1));
    run.Wait();
    EXPECT_EQ(run.spamResult, "Spam Words 3001 Copied 3001");
    // The count shows while bits 11 and 13 of it are clear: 2047 last.
    EXPECT_EQ(run.CountText(), "2047");
}

TEST(ClientDesktop, AttachesToAStationAndDesktopAndGoesBack) {
    LoadOptionalApis();
    winlayer::ClearDesktopCalls();
    CClientDesktop desktop;
    ASSERT_TRUE(desktop.ConnectToDesktop(nullptr, "WinSta0", "Default"));
    EXPECT_NE(desktop.openedStation, nullptr);
    EXPECT_NE(desktop.openedDesktop, nullptr);
    EXPECT_EQ(desktop.DisconnectFromDesktop(), 0);
    auto calls = winlayer::DesktopCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("GetProcessWindowStation", 0), 0u) << calls.front();

    // A desktop that does not exist: the saved station is back, nothing stays open.
    CClientDesktop missing;
    EXPECT_FALSE(missing.ConnectToDesktop(nullptr, "WinSta0", "Elsewhere"));
    EXPECT_EQ(missing.openedStation, nullptr);
    EXPECT_FALSE(missing.ConnectToDesktop(nullptr, "NoStation", "Default"));
}

}  // namespace
