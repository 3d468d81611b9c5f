/*
 * Tests the service manager end to end: an installed test service is started, paused, continued,
 * stopped and deleted through the scctl tool, and the file modes of what it leaves behind are
 * checked. Other tests call the API directly to check delete rights, missing and remote names,
 * paged enumeration, and the dispatcher's refusal when there is no service name. A last test looks
 * up the desktop functions by name through the module registry. The tests that call Install need
 * TestSvc to be absent beforehand, since a second CreateServiceA under that name fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "winlayer/machine.h"
#include "winlayer/modules.h"
#include "winlayer/scm.h"
#include "winlayer/testing.h"
#include "winsvc.h"

namespace {

using ScResult = winlayer::test::CommandResult;

ScResult Scctl(const std::string& args) {
    // stderr is merged into stdout, so r.out also holds error messages for the failure output of
    // the assertions.
    return winlayer::test::RunCommand(std::string(SCCTL_PATH) + " " + args + " 2>&1");
}

std::string Install() {
    // The binary is copied into the machine directory and registered from there.
    std::string bin = winlayer::test::CopyInto(TEST_SERVICE_PATH, winlayer::test::MachineDir());
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(nullptr, scm);
    // The quotes keep a path with spaces as one argument. "-service" makes the test program run
    // its dispatcher instead of exiting with 3.
    std::string path = "\"" + bin + "\" -service";
    SC_HANDLE svc = CreateServiceA(scm, "TestSvc", "Test Service", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                   nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(nullptr, svc);
    CloseServiceHandle(svc);
    // A second create under the same name fails with ERROR_SERVICE_EXISTS whatever the other
    // arguments are.
    EXPECT_EQ(nullptr, CreateServiceA(scm, "TestSvc", "x", SERVICE_ALL_ACCESS, 0x10, 2, 1,
                                      path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_EXISTS), GetLastError());
    CloseServiceHandle(scm);
    return bin;
}

// Stops the test service when a test ends early, so no process outlives it.
struct StopAtEnd {
    // Runs on every exit from the test, including a failed ASSERT, and ignores the result.
    ~StopAtEnd() { Scctl("stop TestSvc"); }
};

TEST(Services, InstallStartPauseContinueStopAndRemoveThroughScctl) {
    Install();
    StopAtEnd stopAtEnd;
    ScResult r = Scctl("query TestSvc");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("STOPPED")) << r.out;
    r = Scctl("start TestSvc");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("RUNNING")) << r.out;
    // A second start fails while the first instance is still running.
    EXPECT_NE(0, Scctl("start TestSvc").status);  // already running
    r = Scctl("pause TestSvc");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, Scctl("query TestSvc").out.find("PAUSED"));
    r = Scctl("continue TestSvc");
    EXPECT_EQ(0, r.status) << r.out;
    r = Scctl("list");
    EXPECT_NE(std::string::npos, r.out.find("TestSvc")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Test Service")) << r.out;
    r = Scctl("stop TestSvc");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("STOPPED")) << r.out;
    // The service ran in its own working directory and saw each control once.
    std::string controls =
        winlayer::test::ReadAll(winlayer::MachineDir() + "/Windows/system32/controls.txt");
    // The exact text shows that each control reached the handler once and in order, and that the
    // service's working directory was Windows/system32 under the machine directory.
    EXPECT_EQ("pause\ncontinue\nstop\n", controls);
    EXPECT_NE(0, Scctl("stop TestSvc").status);  // not active
    EXPECT_EQ(0, Scctl("delete TestSvc").status);
    EXPECT_NE(0, Scctl("query TestSvc").status);
}

// The service database, the service's socket, status and output, and what
// the service writes in its working directory are the user's alone, with a
// umask that would let everyone read them.
TEST(Services, WhatAServiceLeavesInTheMachineDirectoryIsPrivate) {
    // With umask 022, new files would default to 0644 and directories to 0755, so only modes set
    // explicitly pass this check.
    mode_t old = ::umask(022);
    std::string bin = Install();
    StopAtEnd stopAtEnd;
    ASSERT_EQ(0, Scctl("start TestSvc").status);
    ASSERT_EQ(0, Scctl("pause TestSvc").status);
    std::vector<std::string> wide;
    size_t seen = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(winlayer::MachineDir())) {
        if (e.path() == bin) continue;  // the test put it there
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        ++seen;
        // Files must be exactly 0600 and directories exactly 0700, with no extra bits. For
        // example, a file at 0644 is listed as "644 <path>".
        if ((st.st_mode & 07777) != (S_ISDIR(st.st_mode) ? 0700u : 0600u))
            wide.push_back(std::to_string(st.st_mode >> 6 & 7) + std::to_string(st.st_mode >> 3 & 7) +
                           std::to_string(st.st_mode & 7) + " " + e.path().string());
    }
    EXPECT_EQ(std::vector<std::string>{}, wide);
    EXPECT_GE(seen, 8u);  // registry, services (sock, status, out), Windows/system32/controls.txt
    EXPECT_EQ(0, Scctl("stop TestSvc").status);
    ::umask(old);
}

TEST(Services, DeleteAndOpenMissing) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A name that was never created fails with ERROR_SERVICE_DOES_NOT_EXIST.
    EXPECT_EQ(nullptr, OpenServiceA(scm, "Korvane", DELETE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    // A name containing ".." and a slash is refused as well.
    EXPECT_EQ(nullptr, OpenServiceA(scm, "../escape", DELETE));
    Install();
    SC_HANDLE svc = OpenServiceA(scm, "TestSvc", SERVICE_QUERY_STATUS);
    ASSERT_NE(nullptr, svc);
    // This handle was opened only for SERVICE_QUERY_STATUS.
    EXPECT_FALSE(DeleteService(svc));  // not opened for DELETE
    CloseServiceHandle(svc);
    svc = OpenServiceA(scm, "TestSvc", DELETE);
    EXPECT_TRUE(DeleteService(svc));
    CloseServiceHandle(svc);
    EXPECT_EQ(nullptr, OpenServiceA(scm, "TestSvc", DELETE));
    // A remote machine name yields null.
    EXPECT_EQ(nullptr, OpenSCManagerA("\\\\ELSEWHERE", nullptr, SC_MANAGER_ALL_ACCESS));
    CloseServiceHandle(scm);
}

TEST(Services, EnumerationProbesSizeAndResumes) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
        SC_HANDLE s = CreateServiceA(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, s);
        CloseServiceHandle(s);
    }
    DWORD needed = 0, count = 0, resume = 0;
    EXPECT_FALSE(EnumServicesStatusA(scm, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(0u, count);
    // The string bytes are 6+6 for "Alpha", 5+5 for "Beta" and 6+6 for "Gamma".
    EXPECT_EQ(3 * sizeof(ENUM_SERVICE_STATUSA) + 12 + 10 + 12, needed + 0u);  // names and display names with their NULs
    // Room for one entry at a time.
    alignas(8) char buf[sizeof(ENUM_SERVICE_STATUSA) + 16];
    std::string seen;
    // Each call returns one entry and FALSE until the last, which returns TRUE. resume carries the
    // position between calls, and five rounds bound the loop.
    for (int i = 0; i < 5; ++i) {
        BOOL ok = EnumServicesStatusA(scm, SERVICE_WIN32, SERVICE_STATE_ALL,
                                      reinterpret_cast<LPENUM_SERVICE_STATUSA>(buf), sizeof buf,
                                      &needed, &count, &resume);
        ASSERT_EQ(1u, count);
        seen += reinterpret_cast<LPENUM_SERVICE_STATUSA>(buf)->lpServiceName;
        seen += ",";
        if (ok) break;
    }
    // Exactly these three services are expected, listed in name order.
    EXPECT_EQ("Alpha,Beta,Gamma,", seen);
    CloseServiceHandle(scm);
}

TEST(Services, DispatcherNeedsTheServiceManager) {
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("X"), [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
    // Without WINLAYER_SERVICE_NAME, the dispatcher fails before it reads the table.
    unsetenv("WINLAYER_SERVICE_NAME");
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), GetLastError());
    // No dispatcher is running, so no handler can be registered.
    EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerA("X", [](DWORD) {}));
}

TEST(Desktops, StandInsAreReachableByNameAndRecorded) {
    HMODULE user = LoadLibraryA("USER32.DLL");
    ASSERT_NE(nullptr, user);
    auto open = reinterpret_cast<HWINSTA (*)(LPCSTR, BOOL, DWORD)>(GetProcAddress(user, "OpenWindowStationA"));
    ASSERT_NE(nullptr, open);
    winlayer::ClearDesktopCalls();
    // The access mask plays no part; only the name decides.
    EXPECT_NE(nullptr, open("WinSta0", FALSE, MAXIMUM_ALLOWED));
    // The failed open is recorded too, which makes two calls since the clear.
    EXPECT_EQ(nullptr, OpenDesktopA("Elsewhere", 0, FALSE, MAXIMUM_ALLOWED));
    auto calls = winlayer::DesktopCalls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("OpenWindowStationA WinSta0", calls[0]);
    // The module is also found by a lower-case name without the ".DLL" extension.
    EXPECT_NE(nullptr, GetProcAddress(LoadLibraryA("advapi32"), "EnumServicesStatusA"));
}

}  // namespace
