// Word store benchmark: messages of a few hundred Zipf-distributed word
// occurrences learned into (and scored against) databases of a few hundred
// thousand words, with a save after every learned message as the server
// does. Prints messages per second and the peak memory of the process.
//
//   bench_wordstore [benchmark flags]      the benchmarks
//   bench_wordstore --kill-trials=N        N crash trials of a killed writer;
//                                          prints how many left a damaged or
//                                          wrong file (the goal is 0)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CrashTrial.h"
#include "WordDatabase.h"

namespace {

constexpr int kVocabulary = 300000;
constexpr int kOccurrences = 300;

std::string g_dir;

// A word for each rank: distinct, 3 to 14 letters.
std::string WordOf(int rank) {
    std::string w;
    uint32_t h = static_cast<uint32_t>(rank) * 2654435761u;
    for (int r = rank; r > 0 || w.empty(); r /= 26) w.push_back(static_cast<char>('a' + r % 26));
    int extra = 2 + static_cast<int>(h % 9);
    for (int i = 0; i < extra; i++, h = h * 1103515245u + 12345u)
        w.push_back(static_cast<char>('a' + (h >> 16) % 26));
    return w;
}

class CZipf {
public:
    CZipf(int n, double s) : cdf_(n) {
        double sum = 0;
        for (int i = 0; i < n; i++) cdf_[i] = (sum += 1.0 / std::pow(i + 1, s));
        for (double& c : cdf_) c /= sum;
    }
    int Sample(std::mt19937& rng) {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()) %
               static_cast<int>(cdf_.size());
    }

private:
    std::vector<double> cdf_;
};

CZipf& Zipf() {
    static CZipf z(kVocabulary, 1.0);
    return z;
}

std::vector<std::string>& Words() {
    static std::vector<std::string> words = [] {
        std::vector<std::string> w(kVocabulary);
        for (int i = 0; i < kVocabulary; i++) w[i] = WordOf(i);
        return w;
    }();
    return words;
}

// A database file holding every word of the vocabulary, inserted in random
// order, with Zipf-shaped counts.
std::string BuildDatabase(const char* name, uint32_t seed, int32_t mails) {
    std::string path = g_dir + "/" + name;
    if (access(path.c_str(), F_OK) == 0) return path;
    std::vector<int> order(kVocabulary);
    for (int i = 0; i < kVocabulary; i++) order[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    IndexDescriptor d;
    CreateIndex(path.c_str(), &d, 0);
    for (int rank : order) {
        IndexEntry e;
        SetIndexKey(&e, Words()[rank].c_str());
        e.value =
            std::max(1, static_cast<int>(200000.0 / (rank + 1)) + static_cast<int>(rng() % 3));
        AddKey(&e, &d);
    }
    IndexEntry e;
    SetIndexKey(&e, NUM_EMAILS_KEY);
    e.value = mails;
    AddKey(&e, &d);
    CloseIndex(&d);
    return path;
}

std::vector<std::string> Message(std::mt19937& rng) {
    std::vector<std::string> m(kOccurrences);
    for (std::string& w : m) w = Words()[Zipf().Sample(rng)];
    return m;
}

void BM_LearnMessageAndSave(benchmark::State& state) {
    std::string base = BuildDatabase("junk.dat", 2, 5000);
    std::string path = g_dir + "/learn.dat";
    CopyFileA(base.c_str(), path.c_str(), FALSE);
    auto db = std::make_unique<CWordDatabase>();
    db->Open(path.c_str());
    std::mt19937 rng(7);
    int saveEvery = static_cast<int>(state.range(0));
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> msg = Message(rng);
        state.ResumeTiming();
        EnterCriticalSection(&db->lock);
        for (const std::string& w : msg) db->LearnWord(db->mailWords, w.c_str());
        db->CountMail();
        if (++n % saveEvery == 0 && db->Save() != 1) state.SkipWithError("save failed");
        LeaveCriticalSection(&db->lock);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) state.counters["file_MiB"] = st.st_size / 1048576.0;
}
BENCHMARK(BM_LearnMessageAndSave)
    ->Arg(1)
    ->Arg(100)
    ->Arg(100000)
    ->ArgName("save_every")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ScoreMessage(benchmark::State& state) {
    static CWordDatabase* good = nullptr;
    static CWordDatabase* junk = nullptr;
    if (!good) {
        good = new CWordDatabase();
        junk = new CWordDatabase();
        good->Open(BuildDatabase("mail.dat", 1, 8000).c_str());
        junk->Open(BuildDatabase("junk.dat", 2, 5000).c_str());
    }
    std::mt19937 rng(11);
    for (auto _ : state) {
        state.PauseTiming();
        CWordDatabase words;
        words.wordsUsed = 30;
        for (const std::string& w : Message(rng)) words.AddWord(words.mailWords, w.c_str());
        DetailLines details;
        state.ResumeTiming();
        EnterCriticalSection(&good->lock);
        EnterCriticalSection(&junk->lock);
        benchmark::DoNotOptimize(words.GetSpamProbability(good, junk, details));
        LeaveCriticalSection(&junk->lock);
        LeaveCriticalSection(&good->lock);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScoreMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

int RunKillTrials(int trials) {
    std::string path = g_dir + "/crash.dat";
    std::mt19937 rng(12345);
    int damaged = 0, wrong = 0, failed = 0, maxSaved = 0, inSave = 0;
    for (int t = 0; t < trials; t++) {
        int delay = static_cast<int>(rng() % 60000);
        // Every other trial also kills the first reopen, which replays the save.
        int recoveryDelay = t % 2 ? static_cast<int>(rng() % 3000) : -1;
        crashtrial::Result r =
            crashtrial::RunTrial(path, static_cast<uint32_t>(t) + 1, delay, recoveryDelay);
        if (!r.problem.empty() && r.problem.rfind("writer failed", 0) == 0)
            failed++;
        else if (!r.intact)
            damaged++;
        else if (!r.matches)
            wrong++;
        if (!(r.intact && r.matches)) fprintf(stderr, "trial %d: %s\n", t, r.problem.c_str());
        maxSaved = std::max(maxSaved, r.saved);
        if (r.inSave) inSave++;
    }
    printf(
        "kill trials: %d, damaged files: %d, wrong content: %d, writer failures: %d\n"
        "kills during a save: %d; up to %d saves before a kill\n",
        trials, damaged, wrong, failed, inSave, maxSaved);
    return damaged + wrong + failed == 0 ? 0 : 1;
}

void PrintPeakMemory() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("peak memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/bench_wordstore.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    g_dir = tmpl;
    int rc = 0;
    int trials = -1;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "--kill-trials=", 14) == 0) trials = atoi(argv[i] + 14);
    if (trials >= 0) {
        rc = RunKillTrials(trials);
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        PrintPeakMemory();
    }
    std::string cleanup = "rm -rf '" + g_dir + "'";
    if (system(cleanup.c_str()) != 0) rc = rc ? rc : 2;
    return rc;
}
