// N concurrent clients on loopback send scoring and learning calls to the
// test server for a fixed time. Prints calls per second, latency
// percentiles and the server's peak memory, and checks that every learnt
// count arrived.
//
//   bench_server [--clients N] [--seconds S] [--words W] [--learn-every K]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FilterServerClient.h"
#include "TestServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ClientResult {
    std::vector<double> scoreMs, learnMs;
    long learns = 0, failures = 0;
};

// A message's words: W words of a fixed vocabulary with small counts.
std::string MessageWords(unsigned seed, int words, const std::string& marker) {
    WordCountMap map;
    for (int i = 0; i < words; i++) {
        seed = seed * 1103515245u + 12345u;
        map["word" + std::to_string((seed >> 8) % 5000)] += 1;
    }
    if (!marker.empty()) map[marker] = 1;
    std::string list;
    AppendWordList(map, list);
    return list;
}

double Percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

void PrintLatency(const char* what, std::vector<double> v) {
    if (v.empty()) return;
    double mx = *std::max_element(v.begin(), v.end());
    printf("%-8s %8zu calls  p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what,
           v.size(), Percentile(v, 0.50), Percentile(v, 0.90), Percentile(v, 0.99), mx);
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 8, seconds = 5, words = 300, learnEvery = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--clients"))
            clients = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--seconds"))
            seconds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--words"))
            words = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--learn-every"))
            learnEvery = std::max(1, atoi(argv[i + 1]));
    }
    char root[] = "/tmp/bench-server-XXXXXX";
    if (!mkdtemp(root)) return 2;
    setenv("WINLAYER_ROOT", root, 1);
    int rc = 0;
    {
        TestServerProcess server(KORVANE_TEST_SERVER, std::string(root) + "/server", root);
        if (InitClient("127.0.0.1") != 0) return 2;
        std::vector<ClientResult> results(static_cast<size_t>(clients));
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; t++)
            threads.emplace_back([&, t] {
                ClientResult& r = results[static_cast<size_t>(t)];
                std::string marker = "benchclient" + std::to_string(t);
                for (unsigned n = 0; Clock::now() < deadline; n++) {
                    bool learn = n % static_cast<unsigned>(learnEvery) ==
                                 static_cast<unsigned>(learnEvery) - 1;
                    std::string list = MessageWords(n * 7919u + static_cast<unsigned>(t), words,
                                                    learn ? marker : "");
                    auto start = Clock::now();
                    double p = 0;
                    RPC_STATUS s = learn ? LearnOnServer(1, list.c_str(), "bench")
                                         : ClassifyOnServer(list.c_str(), "bench", 15, &p);
                    double ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    if (s != 0) {
                        r.failures++;
                        continue;
                    }
                    (learn ? r.learnMs : r.scoreMs).push_back(ms);
                    if (learn) r.learns++;
                }
            });
        for (auto& t : threads) t.join();

        std::vector<double> scoring, learning;
        long learns = 0, failures = 0;
        for (auto& r : results) {
            scoring.insert(scoring.end(), r.scoreMs.begin(), r.scoreMs.end());
            learning.insert(learning.end(), r.learnMs.begin(), r.learnMs.end());
            learns += r.learns;
            failures += r.failures;
        }
        size_t calls = scoring.size() + learning.size();
        printf("clients %d, %d s, %d words per message, one learning call in %d\n", clients,
               seconds, words, learnEvery);
        printf("calls    %8zu  %.0f calls/s  failures %ld\n", calls,
               static_cast<double>(calls) / seconds, failures);
        PrintLatency("scoring", scoring);
        PrintLatency("learning", learning);
        long lost = 0;
        for (int t = 0; t < clients; t++) {
            long got = atol(server.Ask("count junk benchclient" + std::to_string(t)).c_str());
            lost += results[static_cast<size_t>(t)].learns - got;
        }
        long mails = atol(server.Ask("mails junk").c_str());
        printf("learnt counts: %s (%ld learning calls, %ld mails counted)\n",
               lost == 0 && mails == learns ? "all arrived" : "MISSING", learns, mails);
        if (lost != 0 || mails != learns || failures) rc = 1;
        long rss = server.Stop();
        printf("server peak memory %ld KiB\n", rss);
    }
    std::filesystem::remove_all(root);
    return rc;
}
