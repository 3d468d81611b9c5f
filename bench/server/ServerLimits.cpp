// The server's limits against a hostile peer, measured on the test server:
//
// - one address (127.0.0.2) holds 300 connections that bind and then send
//   nothing, or 300 that send 8 bytes of a PDU and stop, or keeps closing
//   and re-opening 300 idle connections; meanwhile a fair client on
//   127.0.0.1 makes 10 scoring calls. Target: at least 9 answered.
// - one scoring call, one learning call, and six scoring calls at once, each
//   carrying 3,000,000 distinct words, while a fair client keeps scoring
//   small messages. Targets: the server's peak resident size at most 4 x
//   the request + 32 MB above what it held before (six at once: 4 x the
//   run time's budget of large requests in flight + 32 MB), and within
//   32 MB of it once the calls are over, beyond what the word files grew
//   by; every fair call answered, none later than 1 s.
#include "ServerLimits.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FilterServerClient.h"
#include "TestServerProcess.h"
#include "winlayer/rpc.h"
#include "winlayer/rpcpeer.h"

namespace {

namespace fs = std::filesystem;
using namespace winlayer::test;
using Clock = std::chrono::steady_clock;

constexpr const char* kInterface = "dc2bcdfc-4ca4-4d81-b3d9-a0c11ebfeb80";
constexpr const char* kHostile = "127.0.0.2";
constexpr int kHeld = 300;
constexpr double kMiB = 1024.0 * 1024.0;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

std::unique_ptr<TestServerProcess> StartServer(const std::string& trainedDir,
                                               const std::string& root,
                                               const std::string& name = "limits-server") {
    std::string dir = root + "/" + name;
    fs::remove_all(dir);
    return std::make_unique<TestServerProcess>(
        KORVANE_TEST_SERVER, dir, root, [&](const std::string& d) {
            for (const char* name : {"srvmail.dat", "srvjunk.dat"})
                fs::copy_file(trainedDir + "/" + name, d + "/" + name,
                              fs::copy_options::overwrite_existing);
        });
}

// ---- one address against the others ----

enum class Attack { kIdle, kHalfSent, kReopening };

std::unique_ptr<RawPeer> HostileConnection(int port, Attack attack) {
    auto p = std::make_unique<RawPeer>(port, kHostile);
    if (!p->Connected()) return p;
    if (attack == Attack::kHalfSent) {
        Bytes bind = BindPdu(11, 1, {{0, kInterface, 1, 0, {kNdr}}});
        bind.resize(8);
        p->Send(bind);
    } else {
        p->Send(BindPdu(11, 1, {{0, kInterface, 1, 0, {kNdr}}}));
    }
    return p;
}

struct FairCalls {
    int answered = 0, made = 0;
    double maxMs = 0;

    // One scoring call of a small message, timed; on a binding of its own
    // when fresh is set, so that no connection from before helps it.
    void Make(bool fresh) {
        auto start = Clock::now();
        double p = 0;
        if ((!fresh || InitClient("127.0.0.1") == 0) &&
            ClassifyOnServer("money\x01"
                             "2\x02",
                             "fair", 15, &p) == 0)
            answered++;
        made++;
        maxMs = std::max(maxMs, Ms(Clock::now() - start));
    }
};

// Ten scoring calls of a fair client on 127.0.0.1, one every 100 ms.
FairCalls TenFairCalls() {
    FairCalls f;
    for (int i = 0; i < 10; i++) {
        f.Make(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f;
}

bool AttackRow(const char* what, Attack attack, const std::string& trainedDir,
               const std::string& root) {
    auto server = StartServer(trainedDir, root);
    std::vector<std::unique_ptr<RawPeer>> held;
    auto opened = Clock::now();
    for (int i = 0; i < kHeld; i++) held.push_back(HostileConnection(server->Port(), attack));
    double openMs = Ms(Clock::now() - opened);
    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    std::thread reopener;
    if (attack == Attack::kReopening)
        reopener = std::thread([&] {
            for (size_t i = 0; !stop; i = (i + 1) % held.size()) {
                held[i] = HostileConnection(server->Port(), attack);
                reopened++;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FairCalls f = TenFairCalls();
    stop = true;
    if (reopener.joinable()) reopener.join();
    held.clear();
    server->Stop();
    bool ok = f.answered >= 9;
    std::string again =
        attack == Attack::kReopening ? ", " + std::to_string(reopened.load()) + " re-opened" : "";
    printf("| %s | %d opened in %.2f s%s | %d of %d (slowest %.0f ms) | >= 9 of 10 | %s |\n", what,
           kHeld, openMs / 1000, again.c_str(), f.answered, f.made, f.maxMs,
           ok ? "met" : "NOT met");
    fflush(stdout);
    return ok;
}

// ---- the memory of very large calls ----

// A WordList text of n distinct words of 7 letters, counts 1 to 20.
std::string HugeWordList(int n, char first) {
    std::string list;
    list.reserve(static_cast<size_t>(n) * 11);
    char word[8] = {0};
    for (int i = 0; i < n; i++) {
        int v = i;
        for (int k = 6; k >= 1; k--, v /= 26) word[k] = static_cast<char>('a' + v % 26);
        word[0] = first;
        list.append(word, 7);
        list.push_back('\x01');
        list.append(std::to_string(1 + i % 20));
        list.push_back('\x02');
    }
    return list;
}

struct Rss {
    long now = -1, peak = -1;  // KiB
};

Rss AskRss(TestServerProcess& server) {
    Rss r;
    std::istringstream(server.Ask("rss")) >> r.now >> r.peak;
    return r;
}

long FilesKb(const std::string& dir) {
    std::error_code ec;
    uintmax_t n = 0;
    for (const char* name : {"srvmail.dat", "srvjunk.dat"}) n += fs::file_size(dir + "/" + name, ec);
    return static_cast<long>(n / 1024);
}

// A server on the word files of dir as it runs: key tables built by a
// scoring call, one save made by a learning call.
std::unique_ptr<TestServerProcess> WarmServer(const std::string& dir, const std::string& root,
                                              const std::string& name = "limits-server") {
    auto server = StartServer(dir, root, name);
    if (InitClient("127.0.0.1") != 0) return nullptr;
    double p = 0;
    ClassifyOnServer("money\x01"
                     "2\x02",
                     "warm", 15, &p);
    LearnOnServer(1,
                  "warm\x01"
                  "1\x02",
                  "warm");
    return server;
}

bool MemoryRow(const char* what, int calls, bool learn, const std::string& trainedDir,
               const std::string& root, const std::vector<std::string>& lists) {
    auto server = WarmServer(trainedDir, root);
    if (!server) return false;
    long filesBefore = FilesKb(server->Dir());
    Rss before = AskRss(*server);
    server->Ask("resetpeak");

    std::atomic<bool> bigDone{false};
    FairCalls fair;
    std::thread fairThread([&] {
        while (!bigDone) {
            fair.Make(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto start = Clock::now();
    std::vector<std::thread> big;
    std::atomic<int> failed{0};
    for (int i = 0; i < calls; i++)
        big.emplace_back([&, i] {
            const std::string& list = lists[static_cast<size_t>(i) % lists.size()];
            double q = 0;
            RPC_STATUS s = learn ? LearnOnServer(1, list.c_str(), "huge")
                                 : ClassifyOnServer(list.c_str(), "huge", 15, &q);
            if (s != 0) failed++;
        });
    for (auto& t : big) t.join();
    double bigMs = Ms(Clock::now() - start);
    bigDone = true;
    fairThread.join();
    Rss after = AskRss(*server);
    long grownKb = FilesKb(server->Dir()) - filesBefore;
    server->Stop();
    // What holding the grown word files costs: a server started on them,
    // as it runs, against one started on the files from before.
    double held = 0;
    if (grownKb > 0) {
        std::string grown = root + "/limits-grown";
        fs::remove_all(grown);
        fs::create_directories(grown);
        for (const char* name : {"srvmail.dat", "srvjunk.dat"})
            fs::copy_file(server->Dir() + "/" + name, grown + "/" + name);
        auto again = WarmServer(grown, root, "limits-again");
        auto fresh = WarmServer(trainedDir, root, "limits-fresh");
        long delta = again && fresh ? AskRss(*again).now - AskRss(*fresh).now : 0;
        held = static_cast<double>(std::max(0L, delta)) / 1024;
    }

    double request = static_cast<double>(lists[0].size()) / kMiB;
    double budget =
        static_cast<double>(winlayer::RpcServerLimits().maxLargeRequestBytesInFlight) / kMiB;
    double grown = static_cast<double>(grownKb) / 1024;
    double peakMb = static_cast<double>(after.peak - before.now) / 1024;
    double keptMb = static_cast<double>(after.now - before.now) / 1024;
    double peakTarget = (calls == 1 ? 4 * request : 4 * budget) + 32 + held;
    double keptTarget = 32 + held;
    bool fairOk = fair.made > 0 && fair.answered == fair.made && fair.maxMs <= 1000;
    bool ok = failed == 0 && peakMb <= peakTarget && keptMb <= keptTarget && fairOk;
    printf("| %s | %.1f MB | %.1f s | %.0f MB | +%.0f MB (<= %.0f) | %+.0f MB (<= %.0f) | %.0f MB, "
           "held in %.0f MB | %d of %d, slowest %.0f ms | %s |\n",
           what, request, bigMs / 1000, before.now / 1024.0, peakMb, peakTarget, keptMb,
           keptTarget, grown, held, fair.answered, fair.made, fair.maxMs,
           ok ? "met" : (failed ? "NOT met (a call failed)" : "NOT met"));
    fflush(stdout);
    return ok;
}

}  // namespace

int RunLimitRows(const std::string& trainedDir, const std::string& root) {
    bool ok = true;
    printf("| one address (127.0.0.2) | its connections | fair client's calls answered | target "
           "| |\n|---|---|---|---|---|\n");
    ok &= AttackRow("holds 300 idle connections (bound, then silent)", Attack::kIdle, trainedDir,
                    root);
    ok &= AttackRow("holds 300 half-sent PDUs (8 bytes)", Attack::kHalfSent, trainedDir, root);
    ok &= AttackRow("keeps re-opening 300 idle connections", Attack::kReopening, trainedDir, root);

    std::vector<std::string> lists;
    for (char first : {'a', 'b', 'c', 'd', 'e', 'f'}) lists.push_back(HugeWordList(3000000, first));
    printf("\n| 3,000,000 distinct words | request | time | server before | peak above "
           "(target) | after (target) | word files grew | fair client | |\n"
           "|---|---|---|---|---|---|---|---|---|\n");
    ok &= MemoryRow("one scoring call", 1, false, trainedDir, root, lists);
    ok &= MemoryRow("one learning call", 1, true, trainedDir, root, lists);
    ok &= MemoryRow("six scoring calls at once", 6, false, trainedDir, root, lists);
    printf("\nlimit targets: %s\n", ok ? "all met" : "NOT all met");
    return ok ? 0 : 1;
}
