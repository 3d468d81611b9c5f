// The real korvane program: its command line, the service run through
// scctl, a second instance, and stopping on SIGTERM.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

#include "FilterServerClient.h"
#include "KorvaneProcess.h"
#include "WordListText.h"
#include "winlayer/testing.h"
#include "winsvc.h"

using namespace winlayer::test;

namespace {

bool ServiceExists() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = scm ? OpenServiceA(scm, "Korvane", SERVICE_QUERY_STATUS) : nullptr;
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
    return svc != nullptr;
}

std::string ServiceBinaryPath() {
    HKEY key;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Korvane", &key) != 0)
        return "";
    char buf[1024] = "";
    DWORD size = sizeof buf, type = 0;
    RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    return buf;
}

TEST(KorvaneCommandLine, OnlyTheExactOptionsAreOptions) {
    MapServerEndpoint();
    std::string korvane = InstallKorvane();
    struct Case {
        std::vector<std::string> args;
        bool tray;       // runs on as the tray program
        bool installed;  // the service exists afterwards
        const char* output;
    } cases[] = {
        {{"-deinstall"}, false, false, "DeleteService FAILED\r\n"},
        {{"-install"}, false, true, ""},
        {{"-install"}, false, true, ""},  // exists already: fails quietly
        {{"-deinstall"}, false, false, ""},
        {{"-Install"}, true, false, ""},
        {{"-install "}, true, false, ""},
        {{"-install", "x"}, true, false, ""},
        {{}, true, false, ""},
        {{"-service"}, false, false, ""},  // not started by the service manager
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += "[" + a + "]";
        SCOPED_TRACE(name);
        KorvaneProcess p(korvane, c.args);
        if (c.tray) {
            ASSERT_TRUE(p.WaitListening());
            p.Signal(SIGTERM);
        }
        EXPECT_EQ(p.Wait(), c.tray ? 0 : (c.args[0] == "-service" ? 1 : 0));
        EXPECT_EQ(ServiceExists(), c.installed);
        EXPECT_EQ(p.Output(), c.output);
        EXPECT_FALSE(ServerListening());
    }
}

TEST(KorvaneService, InstallStartPauseContinueStopAndRemoveThroughScctl) {
    MapServerEndpoint();
    std::string korvane = InstallKorvane();
    EXPECT_EQ(KorvaneProcess(korvane, {"-install"}).Wait(), 0);
    EXPECT_EQ(ServiceBinaryPath(), "\"" + korvane + "\" -service");
    ScctlResult r = Scctl("query Korvane");
    EXPECT_NE(r.out.find("STOPPED"), std::string::npos) << r.out;
    EXPECT_NE(Scctl("list").out.find("Spindrel Server"), std::string::npos);

    r = Scctl("start Korvane");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(WaitUntil(ServerListening, 10000));
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    EXPECT_EQ(LearnOnServer(1, L("money|3;").c_str(), "junk"), 0);

    r = Scctl("pause Korvane");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(Scctl("query Korvane").out.find("PAUSED"), std::string::npos);
    double p = -1;
    EXPECT_EQ(ClassifyOnServer(L("money|1;").c_str(), "s", 15, &p), 0);  // still served
    EXPECT_GT(p, 0.5);
    r = Scctl("continue Korvane");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(Scctl("query Korvane").out.find("RUNNING"), std::string::npos);

    r = Scctl("stop Korvane");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("STOPPED"), std::string::npos) << r.out;
    // Stopped means the databases are closed and the lock is free: the
    // program starts again at once on the same files.
    EXPECT_FALSE(ServerListening());
    std::string log = ReadAll(MachineDir() + "/Windows/system32/korvane.log");
    EXPECT_EQ(log, "Error ServiceCtrlHandler(): Leaving Service\nError Exiting ServiceMain()\n");
    {
        KorvaneProcess again(korvane, {});
        ASSERT_TRUE(again.WaitListening());
        ASSERT_EQ(InitClient("127.0.0.1"), 0);
        EXPECT_EQ(ClassifyOnServer(L("money|1;").c_str(), "s", 15, &p), 0);
        EXPECT_GT(p, 0.5);  // learnt before the stop
        again.Signal(SIGTERM);
        EXPECT_EQ(again.Wait(), 0);
    }

    // SIGTERM ends the service as STOP does.
    ASSERT_EQ(Scctl("start Korvane").status, 0);
    unsigned field[7];
    int pid = 0;
    std::string status = ReadAll(MachineDir() + "/services/Korvane.status");
    ASSERT_EQ(sscanf(status.c_str(), "%u %u %u %u %u %u %u %d", &field[0], &field[1], &field[2],
                     &field[3], &field[4], &field[5], &field[6], &pid),
              8);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    EXPECT_TRUE(
        WaitUntil([] { return Scctl("query Korvane").out.find("STOPPED") != std::string::npos; }));
    EXPECT_TRUE(WaitUntil([pid] { return kill(pid, 0) != 0; }));
    EXPECT_FALSE(ServerListening());

    EXPECT_EQ(KorvaneProcess(korvane, {"-deinstall"}).Wait(), 0);
    EXPECT_NE(Scctl("query Korvane").status, 0);
    EXPECT_FALSE(ServiceExists());
}

TEST(KorvaneInstances, ASecondInstanceEndsAtOnceAndTouchesNothing) {
    MapServerEndpoint();
    std::string korvane = InstallKorvane();
    KorvaneProcess first(korvane, {});
    ASSERT_TRUE(first.WaitListening());

    // The endpoint is taken.
    KorvaneProcess second(korvane, {"-install"});
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_FALSE(ServiceExists());

    // Another endpoint, the same data files: the lock file refuses it.
    MapServerEndpoint();
    KorvaneProcess third(korvane, {});
    EXPECT_EQ(third.Wait(), 1);
    EXPECT_FALSE(ServerListening());
    EXPECT_NE(third.Output().find("Another Korvane is running from this folder"),
              std::string::npos);

    // A folder that takes no lock file is said to be one, not another instance.
    MapServerEndpoint();
    std::string unlockable = InstallKorvane("unlockable");
    std::string lockPath = unlockable.substr(0, unlockable.rfind('/')) + "/korvane.lock";
    ASSERT_EQ(mkdir(lockPath.c_str(), 0755), 0);
    KorvaneProcess fifth(unlockable, {});
    EXPECT_EQ(fifth.Wait(), 1);
    EXPECT_NE(fifth.Output().find("Can not create the lock file"), std::string::npos)
        << fifth.Output();
    EXPECT_FALSE(ServerListening());

    // A copy in another folder has files of its own.
    std::string elsewhere = InstallKorvane("elsewhere");
    KorvaneProcess fourth(elsewhere, {});
    EXPECT_TRUE(fourth.WaitListening());
    fourth.Signal(SIGINT);
    EXPECT_EQ(fourth.Wait(), 0);

    EXPECT_TRUE(first.Running());
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
}

TEST(KorvaneStop, SigtermSavesWhatWasLearntAndFreesTheFiles) {
    MapServerEndpoint();
    std::string korvane = InstallKorvane();
    for (int run = 0; run < 2; run++) {
        KorvaneProcess server(korvane, {});
        ASSERT_TRUE(server.WaitListening());
        ASSERT_EQ(InitClient("127.0.0.1"), 0);
        double p = -1;
        ASSERT_EQ(ClassifyOnServer(L("cheap|1;").c_str(), "s", 15, &p), 0);
        if (run == 0) {
            EXPECT_DOUBLE_EQ(p, 0.5);
            EXPECT_EQ(LearnOnServer(1, L("cheap|2;").c_str(), "j"), 0);
        } else {
            EXPECT_GT(p, 0.5);
        }
        server.Signal(run == 0 ? SIGTERM : SIGINT);
        EXPECT_EQ(server.Wait(), 0);
        EXPECT_FALSE(ServerListening());
    }
}

}  // namespace
