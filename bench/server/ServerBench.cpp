// N concurrent clients on loopback send scoring and learning calls to the
// test server for a fixed time, against trained databases: both trained
// from the corpus of bench/corpus when it is given, else holding 300,000
// Zipf-distributed words each. Clients score real messages' word lists (the
// corpus's test messages, or messages of 300 Zipf-drawn occurrences) and
// learn every K-th message as junk. Prints calls per second over the
// measured time, latency percentiles and the server's peak memory, and
// checks that every learnt count arrived.
//
//   bench_server [--clients N] [--seconds S] [--learn-every K] [--pause MS] [--corpus DIR]
//   bench_server --table [--seconds S] [--corpus DIR]
//   bench_server --limits [learning]
//
// K = 0 scores only. With --pause the clients pause MS in place of each
// learning call: scoring at the pace it has beside learning, without the
// learning's work (what the machine alone adds to the p99). --table runs
// the README's rows (8 clients scoring only, learning 1 call in 20 and 1 in
// 4, 1 client scoring only) and checks the targets: at least 10,000 scoring
// calls/s with 8 clients scoring only, and a scoring p99 with 1 learning
// call in 20 at most 3x the p99 without.
// --limits runs the rows of ServerLimits.h (a hostile peer, very large
// calls) against the databases of 300,000 Zipf words, each with its target;
// with "learning" only the rows of very large learning calls.
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FileRoad.h"
#include "FilterServerClient.h"
#include "ServerLimits.h"
#include "TestServerProcess.h"
#include "WordCollector.h"
#include "WordDatabase.h"
#include "ZipfWords.h"

namespace {

namespace fs = std::filesystem;
using fileroad::CollectFile;
using fileroad::ListMessages;
using Clock = std::chrono::steady_clock;

struct ClientResult {
    std::vector<double> scoreMs, learnMs;
    long learns = 0, failures = 0;
};

struct RunResult {
    double seconds = 0, callsPerSecond = 0, firstMs = 0;
    double serverCpuUs = 0, clientCpuUs = 0;  // per call, over the measured time
    std::vector<double> scoring, learning;
    long learns = 0, failures = 0, rssKb = -1;
    bool countsArrived = true;
};

// The trained databases in dir and the word lists the clients send.
struct Training {
    std::string dir;
    int32_t junkMails = 0;
    std::vector<std::string> lists;
    std::string source;
};

Training Train(const std::string& dir, const std::string& corpus) {
    Training t;
    t.dir = dir;
    fs::create_directories(dir);
    if (!corpus.empty()) {
        CWordDatabase good, junk;
        good.Open((dir + "/srvmail.dat").c_str());
        junk.Open((dir + "/srvjunk.dat").c_str());
        std::vector<std::string> ham = ListMessages(fs::path(corpus) / "easy-ham-1");
        std::vector<std::string> spam = ListMessages(fs::path(corpus) / "spam-1");
        for (const std::string& f : ham) CollectFile(f, good, true);
        for (const std::string& f : spam) CollectFile(f, junk, true);
        good.Save();
        junk.Save();
        t.junkMails = junk.numMails;
        for (const char* set : {"easy-ham-2", "hard-ham-1", "spam-2"})
            for (const std::string& f : ListMessages(fs::path(corpus) / set)) {
                CWordDatabase words;
                CollectFile(f, words, false);
                std::string list;
                AppendWordList(words.mailWords, list);
                t.lists.push_back(list);
            }
        t.source = "databases trained from " + std::to_string(ham.size()) + " good and " +
                   std::to_string(spam.size()) + " junk messages of the corpus, " +
                   std::to_string(t.lists.size()) + " test messages";
        return t;
    }
    BuildZipfDatabase(dir + "/srvmail.dat", 1, 8000);
    BuildZipfDatabase(dir + "/srvjunk.dat", 2, 5000);
    t.junkMails = 5000;
    std::mt19937 rng(17);
    for (int i = 0; i < 4000; i++) {
        WordCountMap map;
        for (const std::string& w : Message(rng)) map[w]++;
        std::string list;
        AppendWordList(map, list);
        t.lists.push_back(list);
    }
    t.source = "databases of 300,000 Zipf words each, messages of 300 occurrences";
    return t;
}

// User and system time of this process so far.
long ProcessCpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

void PrintLatency(const char* what, const std::vector<double>& v) {
    if (v.empty()) return;
    double mx = *std::max_element(v.begin(), v.end());
    printf("%-8s %8zu calls  p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what,
           v.size(), Percentile(v, 0.50), Percentile(v, 0.90), Percentile(v, 0.99), mx);
}

// One run against a fresh copy of the trained databases.
RunResult Run(const Training& training, const std::string& root, int clients, int seconds,
              int learnEvery, int pauseMs = 0) {
    RunResult out;
    std::string serverDir = root + "/server";
    fs::remove_all(serverDir);
    TestServerProcess server(KORVANE_TEST_SERVER, serverDir, root, [&](const std::string& dir) {
        for (const char* name : {"srvmail.dat", "srvjunk.dat"})
            fs::copy_file(training.dir + "/" + name, dir + "/" + name,
                          fs::copy_options::overwrite_existing);
    });
    if (InitClient("127.0.0.1") != 0) {
        out.failures = 1;
        return out;
    }
    // The first call after the start reads the databases into memory; it
    // is timed on its own and not counted.
    {
        auto first = Clock::now();
        double p = 0;
        if (ClassifyOnServer(training.lists[0].c_str(), "bench", 15, &p) != 0) out.failures++;
        out.firstMs = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
    }
    std::vector<ClientResult> results(static_cast<size_t>(clients));
    const size_t lists = training.lists.size();
    long serverCpu0 = atol(server.Ask("cpu").c_str());
    long clientCpu0 = ProcessCpuMicros();
    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++)
        threads.emplace_back([&, t] {
            ClientResult& r = results[static_cast<size_t>(t)];
            std::string marker = "benchclient" + std::to_string(t);
            for (size_t n = 0; Clock::now() < deadline; n++) {
                bool learn = learnEvery > 0 && n % static_cast<size_t>(learnEvery) ==
                                                   static_cast<size_t>(learnEvery) - 1;
                std::string list =
                    training
                        .lists[(n * static_cast<size_t>(clients) + static_cast<size_t>(t)) % lists];
                if (learn && pauseMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
                    continue;
                }
                if (learn)
                    list += marker +
                            "\x01"
                            "1\x02";
                auto callStart = Clock::now();
                double p = 0;
                RPC_STATUS s = learn ? LearnOnServer(1, list.c_str(), "bench")
                                     : ClassifyOnServer(list.c_str(), "bench", 15, &p);
                double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - callStart).count();
                if (s != 0) {
                    r.failures++;
                    continue;
                }
                (learn ? r.learnMs : r.scoreMs).push_back(ms);
                if (learn) r.learns++;
            }
        });
    for (auto& t : threads) t.join();
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long clientCpu = ProcessCpuMicros() - clientCpu0;
    long serverCpu = atol(server.Ask("cpu").c_str()) - serverCpu0;
    for (auto& r : results) {
        out.scoring.insert(out.scoring.end(), r.scoreMs.begin(), r.scoreMs.end());
        out.learning.insert(out.learning.end(), r.learnMs.begin(), r.learnMs.end());
        out.learns += r.learns;
        out.failures += r.failures;
    }
    double calls = static_cast<double>(out.scoring.size() + out.learning.size());
    out.callsPerSecond = calls / out.seconds;
    if (calls > 0) {
        out.serverCpuUs = static_cast<double>(serverCpu) / calls;
        out.clientCpuUs = static_cast<double>(clientCpu) / calls;
    }
    for (int t = 0; t < clients; t++) {
        long got = atol(server.Ask("count junk benchclient" + std::to_string(t)).c_str());
        if (got != results[static_cast<size_t>(t)].learns) out.countsArrived = false;
    }
    long mails = atol(server.Ask("mails junk").c_str());
    if (mails != training.junkMails + out.learns) out.countsArrived = false;
    out.rssKb = server.Stop();
    return out;
}

void Print(const RunResult& r, int clients, int learnEvery) {
    printf(
        "clients %d, one learning call in %d, %.2f s measured (first call after the start: "
        "%.1f ms, not counted)\n",
        clients, learnEvery, r.seconds, r.firstMs);
    printf("calls    %8zu  %.0f calls/s  failures %ld\n", r.scoring.size() + r.learning.size(),
           r.callsPerSecond, r.failures);
    printf("CPU per call: server %.0f us, clients %.0f us\n", r.serverCpuUs, r.clientCpuUs);
    PrintLatency("scoring", r.scoring);
    PrintLatency("learning", r.learning);
    printf("learnt counts: %s (%ld learning calls)\n", r.countsArrived ? "all arrived" : "MISSING",
           r.learns);
    printf("server peak memory %ld KiB\n\n", r.rssKb);
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 8, seconds = 5, learnEvery = 4, pauseMs = 0;
    bool table = false, limits = false, learningOnly = false;
    std::string corpus;
    for (int i = 1; i < argc; i++) {
        bool more = i + 1 < argc;
        if (!strcmp(argv[i], "--table"))
            table = true;
        else if (!strcmp(argv[i], "--limits"))
            limits = true;
        else if (limits && !strcmp(argv[i], "learning"))
            learningOnly = true;
        else if (more && !strcmp(argv[i], "--clients"))
            clients = std::max(1, atoi(argv[++i]));
        else if (more && !strcmp(argv[i], "--seconds"))
            seconds = std::max(1, atoi(argv[++i]));
        else if (more && !strcmp(argv[i], "--learn-every"))
            learnEvery = std::max(0, atoi(argv[++i]));
        else if (more && !strcmp(argv[i], "--pause"))
            pauseMs = std::max(0, atoi(argv[++i]));
        else if (more && !strcmp(argv[i], "--corpus"))
            corpus = argv[++i];
        else {
            fprintf(stderr,
                    "usage: bench_server [--table | --limits [learning]] [--clients N] "
                    "[--seconds S] [--learn-every K] [--pause MS] [--corpus DIR]\n");
            return 2;
        }
    }
    char root[] = "/tmp/bench-server-XXXXXX";
    if (!mkdtemp(root)) return 2;
    setenv("WINLAYER_ROOT", root, 1);
    Training training = Train(std::string(root) + "/trained", corpus);
    printf("%s\n\n", training.source.c_str());
    int rc = 0;
    if (limits) {
        rc = RunLimitRows(training.dir, root, learningOnly);
    } else if (!table) {
        RunResult r = Run(training, root, clients, seconds, learnEvery, pauseMs);
        if (pauseMs > 0) printf("a pause of %d ms in place of each learning call\n", pauseMs);
        Print(r, clients, learnEvery);
        if (!r.countsArrived || r.failures) rc = 1;
    } else {
        struct Row {
            int clients, learnEvery;
            RunResult r;
        } rows[] = {{8, 0, {}}, {8, 20, {}}, {8, 4, {}}, {1, 0, {}}};
        for (Row& row : rows) {
            row.r = Run(training, root, row.clients, seconds, row.learnEvery);
            Print(row.r, row.clients, row.learnEvery);
            if (!row.r.countsArrived || row.r.failures) rc = 1;
        }
        printf(
            "| run | calls/s | scoring p50 / p99 | learning p50 / p99 | server peak RSS | "
            "counts |\n|---|---|---|---|---|---|\n");
        for (const Row& row : rows) {
            std::string learning = "—";
            if (!row.r.learning.empty()) {
                char b[64];
                snprintf(b, sizeof b, "%.2f / %.2f ms", Percentile(row.r.learning, 0.5),
                         Percentile(row.r.learning, 0.99));
                learning = b;
            }
            std::string what = row.learnEvery
                                   ? "1 learning call in " + std::to_string(row.learnEvery)
                                   : std::string("scoring only");
            printf("| %d client%s, %s | %.0f | %.2f / %.2f ms | %s | %.1f MiB | %s |\n",
                   row.clients, row.clients == 1 ? "" : "s", what.c_str(), row.r.callsPerSecond,
                   Percentile(row.r.scoring, 0.5), Percentile(row.r.scoring, 0.99),
                   learning.c_str(), row.r.rssKb / 1024.0,
                   row.learnEvery ? (row.r.countsArrived ? "all arrived" : "MISSING") : "—");
        }
        double rate = static_cast<double>(rows[0].r.scoring.size()) / rows[0].r.seconds;
        double p99 = Percentile(rows[0].r.scoring, 0.99);
        double p99Learning = Percentile(rows[1].r.scoring, 0.99);
        bool rateOk = rate >= 10000, p99Ok = p99Learning <= 3 * p99;
        printf(
            "\ntargets: scoring calls/s with 8 clients >= 10,000: %.0f, %s; scoring p99 with "
            "1 learning call in 20 <= 3x without: %.2f vs %.2f ms (%.1fx), %s\n",
            rate, rateOk ? "met" : "NOT met", p99Learning, p99, p99Learning / p99,
            p99Ok ? "met" : "NOT met");
    }
    fs::remove_all(root);
    return rc;
}
