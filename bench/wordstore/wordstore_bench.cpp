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
#include "ZipfWords.h"
#include "WordCollector.h"
#include "WordDatabase.h"

namespace {

std::string g_dir;

std::string BuildDatabase(const char* name, uint32_t seed, int32_t mails) {
    return BuildZipfDatabase(g_dir + "/" + name, seed, mails);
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

// A scoring pass as its users run it: both locks, good-mail first.
double ScoreLocked(CWordDatabase& words, CWordDatabase* good, CWordDatabase* junk,
                   DetailLines& details) {
    EnterCriticalSection(&good->lock);
    EnterCriticalSection(&junk->lock);
    double p = words.GetSpamProbability(good, junk, details);
    LeaveCriticalSection(&junk->lock);
    LeaveCriticalSection(&good->lock);
    return p;
}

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
        benchmark::DoNotOptimize(ScoreLocked(words, good, junk, details));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScoreMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The first score after a message was learnt into the junk database and
// saved, as on a server that learns; only the score is timed.
void BM_ScoreAfterLearningAndSave(benchmark::State& state) {
    auto good = std::make_unique<CWordDatabase>();
    auto junk = std::make_unique<CWordDatabase>();
    good->Open(BuildDatabase("mail.dat", 1, 8000).c_str());
    std::string path = g_dir + "/learn-score.dat";
    CopyFileA(BuildDatabase("junk.dat", 2, 5000).c_str(), path.c_str(), FALSE);
    junk->Open(path.c_str());
    std::mt19937 rng(13);
    for (auto _ : state) {
        state.PauseTiming();
        EnterCriticalSection(&junk->lock);
        for (const std::string& w : Message(rng)) junk->AddCount(w.c_str(), 1);
        junk->CountMail();
        if (junk->Save() != 1) state.SkipWithError("save failed");
        LeaveCriticalSection(&junk->lock);
        CWordDatabase words;
        words.wordsUsed = 30;
        for (const std::string& w : Message(rng)) words.AddWord(words.mailWords, w.c_str());
        DetailLines details;
        state.ResumeTiming();
        benchmark::DoNotOptimize(ScoreLocked(words, good.get(), junk.get(), details));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScoreAfterLearningAndSave)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The header words of one line of range(0) MB (a Subject), the block held
// whole (range(1) 0) or read in pieces (1): both take the one scanner, and
// both are linear in the line.
void BM_HeaderOneLongLine(benchmark::State& state) {
    std::string block = "Subject: ";
    size_t size = static_cast<size_t>(state.range(0)) << 20;
    while (block.size() < size) block += "word ";
    block += "\r\n\r\n";
    for (auto _ : state) {
        int32_t words = 0;
        CSortedWordsSink sink([&](const CWordTally::SortedWords& w) { words = int32_t(w.size()); });
        if (state.range(1) == 0) {
            CollectMessageTexts(block.c_str(), "", "", 0, false, sink);
        } else {
            std::string body, html;
            CollectAndReleaseTexts(PiecesOf(body), html, ReaderOf(block), 0, false, sink);
        }
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_HeaderOneLongLine)
    ->Args({20, 0})
    ->Args({20, 1})
    ->Args({40, 0})
    ->Args({40, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The collection of one message's words into sorted keys, as local
// scoring takes them: range(0) 0 an ordinary mail (a header block and a body
// of 300 Zipf words), 1 a body of 4.2 million distinct 4-letter words, 2 a
// header block of 125,000 fields each of its own name.
void BM_CollectSortedWords(benchmark::State& state) {
    std::mt19937 rng(5);
    std::string head =
        "Received: from mx.example.com (mx.example.com [10.0.0.1]) by in.example.org\r\n"
        "From: Sender <sender@example.com>\r\nTo: rcpt@example.org\r\n"
        "Subject: notes of the meeting\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n";
    std::string body;
    if (state.range(0) == 0) {
        for (const std::string& w : Message(rng)) body += w + ' ';
    } else if (state.range(0) == 1) {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (int i = 0; i < 4200000; ++i) {
            for (int d = 0, n = i; d < 4; ++d, n /= 52) body += kLetters[n % 52];
            body += ' ';
        }
    } else {
        head.resize(head.size() - 2);
        for (int i = 0; i < 125000; ++i) {
            std::string f = "Field-" + std::to_string(i) + ": value of field " + std::to_string(i);
            for (int w = 0; f.size() < 154; ++w) f += " word" + std::to_string(w);
            head += f + "\r\n";
        }
        head += "\r\n";
        body = "body";
    }
    size_t keys = 0;
    for (auto _ : state) {
        CSortedWordsSink sink([&](const CWordTally::SortedWords& words) {
            keys = 0;
            for (const CWordTally::Word& w : words) keys += w.count > 0;
        });
        CollectMessageTexts(head.c_str(), body.c_str(), "", 0, false, sink);
        benchmark::DoNotOptimize(keys);
    }
    state.counters["keys"] = static_cast<double>(keys);
    state.counters["msgs/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CollectSortedWords)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("shape")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
