// The server's limits against a hostile peer, measured on the test server:
//
// - one address (127.0.0.2) holds 300 connections that bind and then send
//   nothing, or 300 that send 8 bytes of a PDU and stop, or keeps closing
//   and re-opening 300 idle connections; meanwhile a fair client on
//   127.0.0.1 makes 10 scoring calls. Target: at least 9 answered.
// - honest clients beside the limits: 72 clients of their own behind one
//   address learning for 20 s (target: no call failed, none ran that was
//   answered as failed); an office of 72 behind one address scoring every
//   3 s (no call failed); six addresses that keep opening connections that
//   make one call and stay (a fair client on fresh bindings: >= 90 %
//   answered); connections that trickle their requests (4 addresses x 64),
//   one that announces 64 MB and trickles it (after 4 MB or 8 MB at once,
//   or at a steady 20 KB/s), 4 addresses each with one such holder and 63
//   waiting for room (fair small calls >= 90 % answered, a fair 2 MB call
//   and then one of 1.1 MB each answered within 35 s); the 4 MB holder
//   against the real korvane too.
// - one scoring call, one learning call, and six scoring calls at once, each
//   carrying 3,000,000 distinct words, while a fair client keeps scoring
//   small messages. Targets: the server's peak resident size at most 4 x
//   the request + 32 MB above what it held before (six at once: 4 x the
//   run time's budget of large requests in flight + 32 MB), and within
//   32 MB of it once the calls are over, beyond what the word files grew
//   by; every fair call answered, none later than 1 s.
// - the real korvane, its activity window and its one-second timer
//   included: one learning call of 3,000,000 distinct words while a fair
//   client keeps scoring small messages (each adds its line to the window).
//   Target: every fair call answered, the slowest in less than 1 s.
// - the learning rows again, into a junk file that already holds 3.3
//   million words (learnt into a copy of the databases first).
#include "ServerLimits.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FilterServerClient.h"
#include "FilterServerRpc.h"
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

std::string HugeWordList(int n, char first);

// ---- the real program ----

// The real korvane in tray mode (hidden activity window, headless) on the
// word files of trainedDir, its endpoint mapped to a free loopback port.
class RealKorvane {
public:
    RealKorvane(const std::string& trainedDir, const std::string& root) : root_(root) {
        std::string dir = root + "/limits-korvane";
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string program = dir + "/korvane";
        fs::copy_file(KORVANE_PROGRAM, program);
        for (const char* name : {"srvmail.dat", "srvjunk.dat"})
            fs::copy_file(trainedDir + "/" + name, dir + "/" + name);
        std::ofstream(root + "/endpoints") << "20001 0\n";
        setenv("WINLAYER_RPC_LISTEN", "127.0.0.1", 1);
        setenv("WINLAYER_DISPLAY", "off", 1);
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~RealKorvane() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
    // Waits until it has recorded its port and answers a scoring call.
    bool Answers() {
        for (int i = 0; pid_ > 0 && i < 1000; i++) {
            std::ifstream endpoints(root_ + "/endpoints");
            std::string name;
            int port = 0;
            while (endpoints >> name >> port)
                if (name == "20001" && port > 0) {
                    port_ = port;
                    double p = 0;
                    if (InitClient("127.0.0.1") == 0 && ClassifyOnServer("money\x01"
                                                                         "2\x02",
                                                                         "warm", 15, &p) == 0)
                        return true;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int Port() const { return port_; }

private:
    std::string root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---- honest clients beside the limits ----

// A mail client of its own: one binding, as each mail client holds, over
// which it scores or learns through the run time's client.
class OwnClient {
public:
    OwnClient() {
        RPC_CSTR text = nullptr;
        if (RpcStringBindingComposeA(nullptr, (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR) "127.0.0.1",
                                     (RPC_CSTR) "20001", nullptr, &text) == RPC_S_OK)
            RpcBindingFromStringBindingA(text, &binding_);
        RpcStringFreeA(&text);
        if (binding_) RpcMgmtSetComTimeout(binding_, RPC_C_BINDING_MAX_TIMEOUT);
    }
    ~OwnClient() {
        if (binding_) RpcBindingFree(&binding_);
    }
    OwnClient(const OwnClient&) = delete;
    // Procedure 1 (scoring) or 2 (learning as junk); the call's status.
    RPC_STATUS Call(unsigned proc, const std::string& list) {
        if (!binding_) return RPC_S_INVALID_BINDING;
        WordListRequest req{const_cast<char*>(""), const_cast<char*>("office"),
                            const_cast<char*>("bench"), const_cast<char*>(list.c_str()),
                            proc == 1 ? 15 : 1};
        RPC_MESSAGE msg{};
        msg.Handle = binding_;
        msg.RpcInterfaceInformation = FilterServerRpc_v1_0_c_ifspec;
        msg.ProcNum = proc;
        msg.BufferLength = static_cast<unsigned int>(WordListRequestSize(req));
        RPC_STATUS s = I_RpcGetBuffer(&msg);
        if (s != RPC_S_OK) return s;
        NdrWriter w(msg.Buffer, msg.BufferLength);
        MarshalWordListRequest(w, req);
        msg.BufferLength = static_cast<unsigned int>(w.Size());
        s = I_RpcSendReceive(&msg);
        I_RpcFreeBuffer(&msg);
        return s;
    }

private:
    RPC_BINDING_HANDLE binding_ = nullptr;
};

struct Tally {
    std::atomic<long> answered{0}, failed{0};
    std::mutex m;
    std::map<RPC_STATUS, long> statuses;  // of the failed calls

    void Count(RPC_STATUS s) {
        (s == RPC_S_OK ? answered : failed)++;
        if (s == RPC_S_OK) return;
        std::lock_guard<std::mutex> lock(m);
        statuses[s]++;
    }
    // ", N failed (status x: n, ...)"
    std::string Failed() {
        std::string text = ", " + std::to_string(failed.load()) + " failed";
        std::lock_guard<std::mutex> lock(m);
        const char* sep = " (status ";
        for (const auto& [status, n] : statuses) {
            text += sep + std::to_string(status) + ": " + std::to_string(n);
            sep = ", ";
        }
        return statuses.empty() ? text : text + ")";
    }
};

// n clients of their own on 127.0.0.1 for seconds, each calling proc every
// periodMs (from a phase of its own, the pause drawn around it).
void Office(int n, unsigned proc, int periodMs, int seconds, Tally& tally) {
    std::string list = "money\x01"
                       "2\x02"
                       "office\x01"
                       "1\x02";
    auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < n; i++)
        clients.emplace_back([&, i] {
            OwnClient client;
            unsigned seed = static_cast<unsigned>(i) * 2654435761u + 1;
            auto pause = [&] {
                seed = seed * 1103515245u + 12345u;
                return std::chrono::milliseconds(periodMs / 2 + (seed >> 8) % periodMs);
            };
            std::this_thread::sleep_for(std::chrono::milliseconds(periodMs * i / n));
            while (Clock::now() < end) {
                tally.Count(client.Call(proc, list));
                std::this_thread::sleep_for(pause());
            }
        });
    for (auto& t : clients) t.join();
}

void PrintHonestRow(const char* what, const std::string& figures, const char* target, bool ok) {
    printf("| %s | %s | %s | %s |\n", what, figures.c_str(), target, ok ? "met" : "NOT met");
    fflush(stdout);
}

// 72 learners behind one address (beyond its bound of connections) for 20
// s: every learning call answered, and none ran that was answered as failed
// (the server's count of learnt mails against the answered calls).
bool LearnersRow(const std::string& trainedDir, const std::string& root) {
    auto server = StartServer(trainedDir, root);
    long before = std::atol(server->Ask("mails junk").c_str());
    Tally tally;
    Office(72, 2, 200, 20, tally);
    long ran = std::atol(server->Ask("mails junk").c_str()) - before;
    server->Stop();
    long unanswered = ran - tally.answered;
    bool ok = tally.failed == 0 && unanswered == 0;
    PrintHonestRow("72 clients learning behind one address, 20 s",
                   std::to_string(tally.answered + tally.failed) + " calls" + tally.Failed() +
                       ", " + std::to_string(unanswered) + " ran but answered as failed",
                   "0 failed, 0 ran unanswered", ok);
    return ok;
}

// An office of 72 clients behind one address, each scoring every 3 s, and
// no attacker: no call fails.
bool OfficeRow(const std::string& trainedDir, const std::string& root) {
    auto server = StartServer(trainedDir, root);
    Tally tally;
    Office(72, 1, 3000, 30, tally);
    server->Stop();
    bool ok = tally.failed == 0;
    PrintHonestRow("an office of 72 clients behind one address, each scoring every 3 s, 30 s",
                   std::to_string(tally.answered + tally.failed) + " calls" + tally.Failed(),
                   "0 failed", ok);
    return ok;
}

// The request of a hostile connection: its first fragment, announcing
// hint bytes, and then stub bytes more in fragments of 60,000, all at once.
Bytes AnnouncedRequest(uint32_t hint, size_t atOnce = 0) {
    Bytes stub;
    PutString(stub, std::string(64, 'x'));
    Bytes head = RequestPdu(1, 0, 1, stub, 0x01, false, hint);
    for (size_t sent = 0; sent < atOnce; sent += 60000) {
        Bytes pdu = RequestPdu(1, 0, 1, Bytes(std::min<size_t>(60000, atOnce - sent), 'z'), 0x00);
        head.insert(head.end(), pdu.begin(), pdu.end());
    }
    return head;
}

// Hostile addresses that each keep `perAddress` connections open, re-opened
// as the server closes them: each binds and sends `head` as fast as the
// server takes it, and then `chunk` bytes every `everyMs` of fragments of a
// request that never ends.
class Attackers {
public:
    Attackers(int port, int addresses, int perAddress, Bytes head, size_t chunk, int everyMs)
        : port_(port), head_(std::move(head)), chunk_(chunk), every_(everyMs) {
        for (int a = 0; a < addresses; a++)
            for (int i = 0; i < perAddress; i++) slots_.push_back({"127.0.0." + std::to_string(2 + a)});
        for (auto& s : slots_) Reopen(s);
        thread_ = std::thread([this] { Run(); });
    }
    ~Attackers() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<long> reopened{0};

private:
    struct Slot {
        std::string from;
        std::unique_ptr<RawPeer> peer;
        size_t headSent = 0;
        Clock::time_point since{};  // when its head was sent
        size_t trickled = 0;        // bytes sent after the head
    };
    void Reopen(Slot& s) {
        s.headSent = s.trickled = 0;
        s.peer = std::make_unique<RawPeer>(port_, s.from.c_str());
        if (s.peer->Connected()) s.peer->Send(BindPdu(11, 1, {{0, kInterface, 1, 0, {kNdr}}}));
    }
    void Run() {
        Bytes trickle = RequestPdu(1, 0, 1, Bytes(4000, 'y'), 0x00);
        while (!stop_) {
            auto now = Clock::now();
            for (auto& s : slots_) {
                if (!s.peer->Connected() || s.peer->Closed(0)) {
                    Reopen(s);
                    reopened++;
                    continue;
                }
                if (s.headSent < head_.size()) {
                    s.headSent += s.peer->SendSome(head_.data() + s.headSent, head_.size() - s.headSent);
                    s.since = now;
                    continue;
                }
                size_t owed = static_cast<size_t>((now - s.since) / every_) * chunk_;
                while (s.trickled < owed) {
                    size_t at = s.trickled % trickle.size();
                    size_t k = s.peer->SendSome(trickle.data() + at,
                                                std::min(owed - s.trickled, trickle.size() - at));
                    if (!k) break;
                    s.trickled += k;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int port_;
    Bytes head_;
    size_t chunk_;
    std::chrono::milliseconds every_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A fair client's scoring call of a word list of about 2 MB (or of about
// 1.1 MB, as an honest Vantrel's mail of that size gives), timed, through
// Vantrel's client.
double FairLargeCallMs(bool& answered, bool smaller = false) {
    static const std::string list = HugeWordList(190000, 'q');
    static const std::string mail = HugeWordList(105000, 'r');
    auto start = Clock::now();
    double p = 0;
    answered = InitClient("127.0.0.1") == 0 &&
               ClassifyOnServer((smaller ? mail : list).c_str(), "fair", 15, &p) == 0;
    return Ms(Clock::now() - start);
}

// Six addresses keep opening connections that make one call and stay,
// while a fair client makes 20 scoring calls on fresh bindings.
bool StormRow(const std::string& trainedDir, const std::string& root) {
    auto server = StartServer(trainedDir, root);
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::vector<std::thread> storm;
    for (int a = 0; a < 6; a++)
        storm.emplace_back([&, a] {
            std::string from = "127.0.0." + std::to_string(2 + a);
            std::vector<std::unique_ptr<RawPeer>> held(64);
            Bytes stub;
            PutString(stub, "storm");
            for (size_t i = 0; !stop; i = (i + 1) % held.size()) {
                auto p = std::make_unique<RawPeer>(server->Port(), from.c_str());
                if (p->Send(BindPdu(11, 1, {{0, kInterface, 1, 0, {kNdr}}})) && !p->Receive().empty())
                    p->Send(RequestPdu(2, 0, 0, stub)) && !p->Receive().empty();
                held[i] = std::move(p);
                opened++;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    FairCalls f;
    for (int i = 0; i < 20; i++) {
        f.Make(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& t : storm) t.join();
    server->Stop();
    bool ok = f.answered * 10 >= f.made * 9;
    char figures[160];
    snprintf(figures, sizeof figures, "%ld opened; fair on fresh connections: %d of %d (slowest %.0f ms)",
             opened.load(), f.answered, f.made, f.maxMs);
    PrintHonestRow("6 addresses keep opening connections that make one call and stay", figures,
                   ">= 90 %", ok);
    return ok;
}

// Hostile connections that hold requests: 4 addresses x 64 trickling
// small requests; one announcing 64 MB, with or without megabytes at once,
// trickled or at a steady rate; 4 addresses each with one 64 MB holder and
// 63 waiting for room. Meanwhile a fair client scores small messages on
// fresh bindings, once a second, and makes one call of 2 MB and then one of
// 1.1 MB. On the test server, or on the real korvane.
struct HeldRequests {
    const char* what;
    int addresses, perAddress;
    uint32_t hint;
    size_t atOnce;  // stub bytes sent at once after the first fragment
    size_t chunk;   // then bytes every everyMs
    int everyMs;
};

bool HeldRequestRow(const HeldRequests& h, const std::string& trainedDir,
                    const std::string& root, bool real = false) {
    std::unique_ptr<TestServerProcess> server;
    std::unique_ptr<RealKorvane> korvane;
    int port = 0;
    if (real) {
        korvane = std::make_unique<RealKorvane>(trainedDir, root);
        if (korvane->Answers()) port = korvane->Port();
    } else {
        server = StartServer(trainedDir, root);
        port = server->Port();
    }
    if (port <= 0) {
        PrintHonestRow(h.what, "the server did not start", "", false);
        return false;
    }
    Attackers attackers(port, h.addresses, h.perAddress, AnnouncedRequest(h.hint, h.atOnce),
                        h.chunk, h.everyMs);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bool largeAnswered = false, mailAnswered = false;
    double largeMs = 0, mailMs = 0;
    std::thread large([&] {
        largeMs = FairLargeCallMs(largeAnswered);
        mailMs = FairLargeCallMs(mailAnswered, true);
    });
    // The large call binds first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    FairCalls f;
    for (int i = 0; i < 20; i++) {
        OwnClient client;
        auto start = Clock::now();
        f.answered += client.Call(1, "money\x01"
                                     "2\x02") == RPC_S_OK;
        f.made++;
        f.maxMs = std::max(f.maxMs, Ms(Clock::now() - start));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    large.join();
    long reopened = attackers.reopened.load();  // not those of the server's stop
    if (server) server->Stop();
    bool ok = f.answered * 10 >= f.made * 9 && largeAnswered && largeMs <= 35000 &&
              mailAnswered && mailMs <= 35000;
    char figures[240];
    snprintf(figures, sizeof figures,
             "small calls %d of %d (slowest %.0f ms); 2 MB call %s in %.1f s, then 1.1 MB %s in "
             "%.1f s; %ld re-opened",
             f.answered, f.made, f.maxMs, largeAnswered ? "answered" : "failed", largeMs / 1000,
             mailAnswered ? "answered" : "failed", mailMs / 1000, reopened);
    PrintHonestRow(h.what, figures, ">= 90 % small, 2 MB and 1.1 MB each answered <= 35 s", ok);
    return ok;
}

bool HonestRows(const std::string& trainedDir, const std::string& root) {
    printf("\n| honest clients beside the limits | figures | target | |\n|---|---|---|---|\n");
    bool ok = LearnersRow(trainedDir, root);
    ok &= OfficeRow(trainedDir, root);
    ok &= StormRow(trainedDir, root);
    const uint32_t all = 64u << 20;
    const HeldRequests held[] = {
        {"4 addresses x 64 connections trickle a request (8 bytes every 8 s)", 4, 64, 4096, 0, 8,
         8000},
        {"one connection announces 64 MB and trickles it", 1, 1, all, 0, 8, 8000},
        {"one connection announces 64 MB, sends 4 MB at once, then 8 bytes every 8 s", 1, 1, all,
         4u << 20, 8, 8000},
        {"one connection announces 64 MB, sends 8 MB at once, then 8 bytes every 8 s", 1, 1, all,
         8u << 20, 8, 8000},
        {"one connection announces 64 MB and sends at a steady 20 KB/s", 1, 1, all, 0, 400, 20},
        {"4 addresses, each one 64 MB holder and 63 waiting for room", 4, 64, all, 0, 8, 8000},
    };
    for (const auto& h : held) ok &= HeldRequestRow(h, trainedDir, root);
    HeldRequests real = held[2];
    real.what = "korvane: one connection announces 64 MB, sends 4 MB at once, then 8 bytes every 8 s";
    ok &= HeldRequestRow(real, trainedDir, root, true);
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

// ---- the real program ----

bool RealProgramRow(const char* what, const std::string& trainedDir, const std::string& root,
                    const std::string& list) {
    RealKorvane server(trainedDir, root);
    bool started = server.Answers();
    RPC_STATUS learnt = 1;
    double bigMs = 0;
    FairCalls fair;
    if (started) {
        std::atomic<bool> bigDone{false};
        std::thread fairThread([&] {
            while (!bigDone) {
                fair.Make(false);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto start = Clock::now();
        learnt = LearnOnServer(1, list.c_str(), "huge");
        bigMs = Ms(Clock::now() - start);
        bigDone = true;
        fairThread.join();
    }
    bool ok = learnt == 0 && fair.made > 0 && fair.answered == fair.made && fair.maxMs < 1000;
    printf("| korvane, its activity window included: %s | %.1f MB | %.1f s | %d of "
           "%d, slowest %.0f ms | < 1000 ms | %s |\n",
           what, static_cast<double>(list.size()) / kMiB, bigMs / 1000, fair.answered, fair.made,
           fair.maxMs,
           ok ? "met"
              : !started ? "NOT met (korvane did not start)"
                         : learnt ? "NOT met (the call failed)" : "NOT met");
    fflush(stdout);
    return ok;
}

// A copy of the word files of trainedDir whose junk file holds 3,000,000
// words more (3.3 million in all), learnt by one call; empty when that failed.
std::string LargeDatabase(const std::string& trainedDir, const std::string& root) {
    std::string dir = root + "/limits-large";
    auto server = StartServer(trainedDir, root, "limits-large-build");
    LONG result = -1;
    if (InitClient("127.0.0.1") != 0 ||
        LearnOnServer(1, HugeWordList(3000000, 'g').c_str(), "large", &result) != 0 || result != 0)
        return "";
    server->Stop();
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* name : {"srvmail.dat", "srvjunk.dat"})
        fs::copy_file(server->Dir() + "/" + name, dir + "/" + name);
    return dir;
}

}  // namespace

int RunLimitRows(const std::string& trainedDir, const std::string& root, bool learningOnly) {
    bool ok = true;
    if (!learningOnly) {
        printf("| one address (127.0.0.2) | its connections | fair client's calls answered | "
               "target | |\n|---|---|---|---|---|\n");
        ok &= AttackRow("holds 300 idle connections (bound, then silent)", Attack::kIdle,
                        trainedDir, root);
        ok &= AttackRow("holds 300 half-sent PDUs (8 bytes)", Attack::kHalfSent, trainedDir, root);
        ok &= AttackRow("keeps re-opening 300 idle connections", Attack::kReopening, trainedDir,
                        root);
        ok &= HonestRows(trainedDir, root);
    }

    std::vector<std::string> lists;
    for (char first : {'a', 'b', 'c', 'd', 'e', 'f'}) lists.push_back(HugeWordList(3000000, first));
    printf("\n| 3,000,000 distinct words | request | time | server before | peak above "
           "(target) | after (target) | word files grew | fair client | |\n"
           "|---|---|---|---|---|---|---|---|---|\n");
    if (!learningOnly) ok &= MemoryRow("one scoring call", 1, false, trainedDir, root, lists);
    ok &= MemoryRow("one learning call", 1, true, trainedDir, root, lists);
    std::string large = LargeDatabase(trainedDir, root);
    if (large.empty()) printf("| one learning call into 3.3 million words | NOT met (no database) |\n");
    ok &= !large.empty() &&
          MemoryRow("one learning call into 3.3 million words", 1, true, large, root, lists);
    if (!learningOnly)
        ok &= MemoryRow("six scoring calls at once", 6, false, trainedDir, root, lists);
    printf("\n| the real program, 3,000,000 distinct words | request | time | fair client | target "
           "| |\n|---|---|---|---|---|---|\n");
    ok &= RealProgramRow("one learning call", trainedDir, root, lists[1]);
    ok &= !large.empty() &&
          RealProgramRow("one learning call into 3.3 million words", large, root, lists[1]);
    printf("\nlimit targets: %s\n", ok ? "all met" : "NOT all met");
    return ok ? 0 : 1;
}
