// Corpus benchmark: trains a good-mail and a junk word database from two
// folders of messages and scores three more, over the system's own road
// (full message parse, the text and HTML parts as FindTextParts finds
// them, the header block as transport headers, the word collection, the
// index files, Bayes scoring with 30 telling words), then runs bogofilter
// on the same files and prints both side by side.
//
// Usage: corpus_bench [--stored] CORPUS_DIR WORK_DIR
//   CORPUS_DIR holds easy-ham-1, spam-1, easy-ham-2, hard-ham-1, spam-2.
//   --stored: the stored road instead of bogofilter. Every message is first
//   delivered into a message store (transport headers, subject, plain and
//   HTML bodies from the parsed message), then trained with
//   CollectMessageWords and scored with ClassifyMessage from the store; the
//   file road runs as well and both roads' throughput is printed.
// The platform's headers first: the system's <fcntl.h> defines names
// (LOCK_WRITE) that they declare.
#include "MapiPtr.h"
#include "winlayer/mapi.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FileRoad.h"
#include "MailData.h"
#include "WordCollector.h"
#include "WordDatabase.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using fileroad::CollectFile;
using fileroad::ListMessages;
using fileroad::ReadFile;
const double kThreshold = 0.9;
const int kNumEvents = 30;
const int kRounds = 5;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// User plus system CPU seconds of this process or of its waited children.
double CpuSeconds(int who) {
    struct rusage usage;
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long PeakKb(int who) {
    struct rusage usage;
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

// Runs a command; its standard output goes to outPath. Returns the exit code.
int Run(std::vector<std::string> args, const std::string& outPath) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Confusion {
    int spam = 0;  // scored above the threshold
    int total = 0;
};

struct SetResult {
    std::string name;
    bool isSpam;
    Confusion ours, bogo;
};

// ---- the stored road ----

// The texts a transport stores for one message file.
struct StoredTexts {
    std::string headers, subject, plain, html;
};

StoredTexts ParseForStore(const std::string& path) {
    std::string text = ReadFile(path);
    CMimeMessage message;
    message.Parse(&text[0], false);
    message.FindTextParts();
    StoredTexts t;
    t.headers.assign(text.data(),
                     message.bodyStart ? static_cast<size_t>(message.bodyStart - text.data()) : 0);
    t.subject = message.GetHeaderValue("subject");
    if (const char* plain = message.GetPlainText()) t.plain = plain;
    if (const char* html = message.GetHtmlText()) t.html = html;
    return t;
}

// Delivers the files into a new folder of the inbox; their entry IDs.
std::vector<CBinary> DeliverFolder(IMsgStorePtr& store, IMAPIFolderPtr& inbox, const char* name,
                                   const std::vector<std::string>& files) {
    IMAPIFolderPtr folder(inbox.CreateFolder(FOLDER_GENERIC, name, "", OPEN_IF_EXISTS));
    CBinary folderId = folder.GetBinaryProp(PR_ENTRYID);
    std::vector<std::vector<BYTE>> ids;
    HRESULT hr = winlayer::mapi::DeliverMessages(
        store.Get(), folderId.cb, reinterpret_cast<LPENTRYID>(folderId.lpb), files.size(),
        [&](size_t i, IMessage* raw) -> HRESULT {
            StoredTexts t = ParseForStore(files[i]);
            raw->AddRef();
            IMessagePtr m(raw);
            try {
                m.SetStringProp(PR_TRANSPORT_MESSAGE_HEADERS, t.headers.c_str());
                m.SetStringProp(PR_SUBJECT, t.subject.c_str());
                m.SetBodyText(t.plain.c_str());
                if (!t.html.empty()) m.SetStringProp(PR_BODY_HTML, t.html.c_str());
            } catch (const CMAPIException& e) {
                return e.code;
            }
            return S_OK;
        },
        &ids);
    if (FAILED(hr)) {
        fprintf(stderr, "delivery into %s failed: 0x%08X\n", name, static_cast<unsigned>(hr));
        exit(1);
    }
    std::vector<CBinary> out;
    for (const auto& id : ids) {
        CBinary b;
        b.Assign(id.data(), static_cast<ULONG>(id.size()));
        out.push_back(b);
    }
    return out;
}

struct StoredRoad {
    double storeSeconds = 0, trainSeconds = 1e30, scoreSeconds = 1e30, trainCpu = 1e30,
           scoreCpu = 1e30;
    std::vector<Confusion> sets;
};

StoredRoad RunStoredRoad(const fs::path& work, const std::vector<std::string>& ham,
                         const std::vector<std::string>& spam,
                         const std::vector<std::vector<std::string>>& scoreFiles) {
    StoredRoad road;
    fs::create_directories(work / "machine");
    setenv("WINLAYER_ROOT", (work / "machine").c_str(), 1);
    if (FAILED(MAPIInitialize(nullptr)) || FAILED(winlayer::mapi::CreateProfile("Bench")) ||
        FAILED(winlayer::mapi::AddStore("Bench", winlayer::mapi::StoreLayout(), true))) {
        fprintf(stderr, "cannot set up the message store\n");
        exit(1);
    }
    IMAPISession* raw = nullptr;
    if (FAILED(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &raw))) {
        fprintf(stderr, "cannot log on\n");
        exit(1);
    }
    {
        IMAPISessionPtr session(raw);
        IMsgStorePtr store(session.OpenDefaultStore());
        IMAPIFolderPtr inbox(session.OpenInbox());
        auto t0 = Clock::now();
        std::vector<CBinary> hamIds = DeliverFolder(store, inbox, "easy-ham-1", ham);
        std::vector<CBinary> spamIds = DeliverFolder(store, inbox, "spam-1", spam);
        std::vector<std::vector<CBinary>> scoreIds;
        for (size_t i = 0; i < scoreFiles.size(); ++i)
            scoreIds.push_back(
                DeliverFolder(store, inbox, ("score-" + std::to_string(i)).c_str(), scoreFiles[i]));
        road.storeSeconds = Seconds(t0, Clock::now());
        winlayer::mapi::WaitForNotifications();

        auto open = [&](const CBinary& id) { return IMessagePtr(store.OpenEntry(id.AsSBinary())); };
        for (int round = 0; round < kRounds; ++round) {
            fs::remove(work / "stored-mail.dat");
            fs::remove(work / "stored-junk.dat");
            t0 = Clock::now();
            double c0 = CpuSeconds(RUSAGE_SELF);
            {
                CWordDatabase good, junk;
                good.Open((work / "stored-mail.dat").c_str());
                junk.Open((work / "stored-junk.dat").c_str());
                for (const CBinary& id : hamIds) good.CollectMessageWords(open(id), 0, true, true);
                for (const CBinary& id : spamIds) junk.CollectMessageWords(open(id), 0, true, true);
                good.Save();
                junk.Save();
            }
            road.trainSeconds = std::min(road.trainSeconds, Seconds(t0, Clock::now()));
            road.trainCpu = std::min(road.trainCpu, CpuSeconds(RUSAGE_SELF) - c0);
            road.sets.assign(scoreIds.size(), Confusion());
            t0 = Clock::now();
            c0 = CpuSeconds(RUSAGE_SELF);
            {
                CWordDatabase good, junk;
                good.Open((work / "stored-mail.dat").c_str());
                junk.Open((work / "stored-junk.dat").c_str());
                for (size_t i = 0; i < scoreIds.size(); ++i) {
                    for (const CBinary& id : scoreIds[i]) {
                        CWordDatabase collection;
                        collection.wordsUsed = kNumEvents;
                        DetailLines details;
                        double p = collection.ClassifyMessage(open(id), &good, &junk, details);
                        road.sets[i].total++;
                        if (p > kThreshold) road.sets[i].spam++;
                    }
                }
            }
            road.scoreSeconds = std::min(road.scoreSeconds, Seconds(t0, Clock::now()));
            road.scoreCpu = std::min(road.scoreCpu, CpuSeconds(RUSAGE_SELF) - c0);
        }
    }
    MAPIUninitialize();
    return road;
}
}  // namespace

int main(int argc, char** argv) {
    const bool storedMode = argc == 4 && std::strcmp(argv[1], "--stored") == 0;
    if (storedMode) ++argv, --argc;
    if (argc != 3) {
        fprintf(stderr, "usage: corpus_bench [--stored] CORPUS_DIR WORK_DIR\n");
        return 2;
    }
    const fs::path corpus = argv[1];
    const fs::path work = argv[2];
    fs::remove_all(work);
    fs::create_directories(work / "bogofilter");

    const std::vector<std::string> ham = ListMessages(corpus / "easy-ham-1");
    const std::vector<std::string> spam = ListMessages(corpus / "spam-1");
    std::vector<SetResult> sets = {
        {"easy-ham-2", false, {}, {}}, {"hard-ham-1", false, {}, {}}, {"spam-2", true, {}, {}}};
    std::vector<std::vector<std::string>> scoreFiles;
    size_t scoreCount = 0;
    for (SetResult& s : sets) {
        scoreFiles.push_back(ListMessages(corpus / s.name));
        scoreCount += scoreFiles.back().size();
    }

    // Both sides read the same files from a warm page cache.
    for (const std::string& f : ham) (void)ReadFile(f);
    for (const std::string& f : spam) (void)ReadFile(f);
    for (const auto& files : scoreFiles)
        for (const std::string& f : files) (void)ReadFile(f);

    // A spawned child starts out in this process's memory, which its peak
    // then includes: bogofilter's peak is taken while this process is small.
    const std::string bogoDir = (work / "bogofilter").string();
    StoredRoad storedRoad;
    if (storedMode) storedRoad = RunStoredRoad(work, ham, spam, scoreFiles);
    auto bogo = [&](const char* mode, const std::vector<std::string>& files,
                    const std::string& out) {
        std::vector<std::string> args = {"bogofilter", "-C", "-d", bogoDir};
        for (const char* m : {mode}) {
            std::istringstream parts(m);
            std::string a;
            while (parts >> a) args.push_back(a);
        }
        args.push_back("-B");
        args.insert(args.end(), files.begin(), files.end());
        return Run(args, out);
    };
    // Each side runs kRounds times, the two taking turns so that both meet
    // the same load; the fastest round of each counts (the machine is shared,
    // so slower rounds measure the neighbours). Both sides are timed the same
    // way: from opening the databases to closing them, reading every message
    // file on the way. bogofilter's peak memory is taken after its first
    // round, before this process has grown.
    // Every bogofilter run must succeed, else the benchmark fails: a
    // registration exits 0; a classification's exit status is its verdict on
    // the last message (0 junk, 1 good, 2 unsure), and 3 is its error.
    int bogoFailures = 0;
    auto bogoRun = [&](const char* mode, const std::vector<std::string>& files,
                       const std::string& out) {
        int rc = bogo(mode, files, out);
        bool classifies = strcmp(mode, "-T") == 0;
        if (classifies ? rc < 0 || rc > 2 : rc != 0) {
            fprintf(stderr, "bogofilter %s exited %d\n", mode, rc);
            bogoFailures++;
        }
    };
    double bogoTrainSeconds = 1e30, bogoTrainCpu = 1e30, bogoScoreSeconds = 1e30,
           bogoScoreCpu = 1e30;
    double trainSeconds = 1e30, scoreSeconds = 1e30, trainCpu = 1e30, scoreCpu = 1e30;
    long bogoPeakKb = 0;
    for (int round = 0; round < kRounds; ++round) {
        if (!storedMode) {
            fs::remove_all(bogoDir);
            fs::create_directories(bogoDir);
            auto t0 = Clock::now();
            double c0 = CpuSeconds(RUSAGE_CHILDREN);
            bogoRun("-n", ham, (work / "bogo-train.txt").string());
            bogoRun("-s", spam, (work / "bogo-train.txt").string());
            bogoTrainSeconds = std::min(bogoTrainSeconds, Seconds(t0, Clock::now()));
            bogoTrainCpu = std::min(bogoTrainCpu, CpuSeconds(RUSAGE_CHILDREN) - c0);
            t0 = Clock::now();
            c0 = CpuSeconds(RUSAGE_CHILDREN);
            for (size_t i = 0; i < sets.size(); ++i)
                bogoRun("-T", scoreFiles[i], (work / ("bogo-" + sets[i].name + ".txt")).string());
            bogoScoreSeconds = std::min(bogoScoreSeconds, Seconds(t0, Clock::now()));
            bogoScoreCpu = std::min(bogoScoreCpu, CpuSeconds(RUSAGE_CHILDREN) - c0);
            if (round == 0) bogoPeakKb = PeakKb(RUSAGE_CHILDREN);
        }
        fs::remove(work / "mail.dat");
        fs::remove(work / "junk.dat");
        // Ours: training.
        auto t0 = Clock::now();
        double c0 = CpuSeconds(RUSAGE_SELF);
        {
            CWordDatabase good, junk;
            good.Open((work / "mail.dat").c_str());
            junk.Open((work / "junk.dat").c_str());
            for (const std::string& f : ham) CollectFile(f, good, true);
            for (const std::string& f : spam) CollectFile(f, junk, true);
            good.Save();
            junk.Save();
        }
        trainSeconds = std::min(trainSeconds, Seconds(t0, Clock::now()));
        trainCpu = std::min(trainCpu, CpuSeconds(RUSAGE_SELF) - c0);
        // Ours: scoring against the saved files.
        for (SetResult& s : sets) s.ours = {};
        t0 = Clock::now();
        c0 = CpuSeconds(RUSAGE_SELF);
        {
            CWordDatabase good, junk;
            good.Open((work / "mail.dat").c_str());
            junk.Open((work / "junk.dat").c_str());
            for (size_t i = 0; i < sets.size(); ++i) {
                for (const std::string& f : scoreFiles[i]) {
                    CWordDatabase collection;
                    collection.wordsUsed = kNumEvents;
                    CollectFile(f, collection, false);
                    DetailLines details;
                    double p = collection.GetSpamProbability(&good, &junk, details);
                    sets[i].ours.total++;
                    if (p > kThreshold) sets[i].ours.spam++;
                }
            }
        }
        scoreSeconds = std::min(scoreSeconds, Seconds(t0, Clock::now()));
        scoreCpu = std::min(scoreCpu, CpuSeconds(RUSAGE_SELF) - c0);
    }
    // bogofilter's verdicts must name every scored file exactly once.
    bool verdictsCover = true;
    for (size_t i = 0; i < sets.size() && !storedMode; ++i) {
        std::ifstream in(work / ("bogo-" + sets[i].name + ".txt"));
        std::string file, verdict;
        double score;
        std::vector<std::string> named;
        while (in >> file >> verdict >> score) {
            named.push_back(file);
            sets[i].bogo.total++;
            if (score > kThreshold) sets[i].bogo.spam++;
        }
        std::sort(named.begin(), named.end());
        std::vector<std::string> expected = scoreFiles[i];
        std::sort(expected.begin(), expected.end());
        if (named != expected) {
            fprintf(stderr, "bogofilter's verdicts on %s name %zu files of %zu\n",
                    sets[i].name.c_str(), named.size(), expected.size());
            verdictsCover = false;
        }
    }
    long ourPeakKb = PeakKb(RUSAGE_SELF);

    size_t trainCount = ham.size() + spam.size();
    double ourTrain = trainCount / trainSeconds, ourScore = scoreCount / scoreSeconds;
    double bogoTrain = trainCount / bogoTrainSeconds, bogoScore = scoreCount / bogoScoreSeconds;
    double ourTrainCpu = trainCount / trainCpu, ourScoreCpu = scoreCount / scoreCpu;
    double bogoTrainCpuRate = trainCount / bogoTrainCpu,
           bogoScoreCpuRate = scoreCount / bogoScoreCpu;
    if (storedMode) {
        printf(
            "Trained on %zu good and %zu junk messages, scored %zu; threshold %.1f, %d telling "
            "words; %zu messages stored in %.1f s.\n\n",
            ham.size(), spam.size(), scoreCount, kThreshold, kNumEvents, trainCount + scoreCount,
            storedRoad.storeSeconds);
        printf(
            "| messages/s, best of %d rounds (per CPU s; per wall-clock s) | file road | stored "
            "road | ratio |\n|---|---|---|---|\n",
            kRounds);
        double sTrainCpu = trainCount / storedRoad.trainCpu,
               sTrain = trainCount / storedRoad.trainSeconds;
        double sScoreCpu = scoreCount / storedRoad.scoreCpu,
               sScore = scoreCount / storedRoad.scoreSeconds;
        printf("| training | %.0f; %.0f | %.0f; %.0f | %.2f; %.2f |\n", ourTrainCpu, ourTrain,
               sTrainCpu, sTrain, sTrainCpu / ourTrainCpu, sTrain / ourTrain);
        printf("| scoring | %.0f; %.0f | %.0f; %.0f | %.2f; %.2f |\n", ourScoreCpu, ourScore,
               sScoreCpu, sScore, sScoreCpu / ourScoreCpu, sScore / ourScore);
        printf(
            "\n| set | messages | file road: as junk | stored road: as junk "
            "|\n|---|---|---|---|\n");
        for (size_t i = 0; i < sets.size(); ++i)
            printf("| %s (%s) | %d | %d | %d |\n", sets[i].name.c_str(),
                   sets[i].isSpam ? "junk" : "good", sets[i].ours.total, sets[i].ours.spam,
                   storedRoad.sets[i].spam);
        return 0;
    }
    printf(
        "Trained on %zu good and %zu junk messages, scored %zu; threshold %.1f, %d telling "
        "words.\n\n",
        ham.size(), spam.size(), scoreCount, kThreshold, kNumEvents);
    printf(
        "| messages/s, best of %d rounds (per CPU s; per wall-clock s) | Spindrel | bogofilter | "
        "ratio |\n|---|---|---|---|\n",
        kRounds);
    printf("| training | %.0f; %.0f | %.0f; %.0f | %.2f; %.2f |\n", ourTrainCpu, ourTrain,
           bogoTrainCpuRate, bogoTrain, ourTrainCpu / bogoTrainCpuRate, ourTrain / bogoTrain);
    printf("| scoring | %.0f; %.0f | %.0f; %.0f | %.2f; %.2f |\n", ourScoreCpu, ourScore,
           bogoScoreCpuRate, bogoScore, ourScoreCpu / bogoScoreCpuRate, ourScore / bogoScore);
    printf("| peak memory, MB | %.1f | %.1f | |\n", ourPeakKb / 1024.0, bogoPeakKb / 1024.0);
    printf("\n| set | messages | Spindrel: as junk | bogofilter: as junk |\n|---|---|---|---|\n");
    for (const SetResult& s : sets)
        printf("| %s (%s) | %d | %d | %d |\n", s.name.c_str(), s.isSpam ? "junk" : "good",
               s.ours.total, s.ours.spam, s.bogo.spam);
    int tp = 0, fp = 0, fn = 0, tn = 0, btp = 0, bfp = 0, bfn = 0, btn = 0;
    for (const SetResult& s : sets) {
        if (s.isSpam) {
            tp += s.ours.spam, fn += s.ours.total - s.ours.spam;
            btp += s.bogo.spam, bfn += s.bogo.total - s.bogo.spam;
        } else {
            fp += s.ours.spam, tn += s.ours.total - s.ours.spam;
            bfp += s.bogo.spam, btn += s.bogo.total - s.bogo.spam;
        }
    }
    printf("\nConfusion at %.1f (rows: truth; columns: verdict junk / good)\n\n", kThreshold);
    printf(
        "| | Spindrel junk | Spindrel good | bogofilter junk | bogofilter good "
        "|\n|---|---|---|---|---|\n");
    printf("| junk | %d | %d | %d | %d |\n", tp, fn, btp, bfn);
    printf("| good | %d | %d | %d | %d |\n", fp, tn, bfp, btn);
    bool trainOk = ourTrainCpu >= bogoTrainCpuRate, scoreOk = ourScoreCpu >= 2 * bogoScoreCpuRate;
    printf("\ntargets (per CPU second): scoring >= 2x bogofilter: %s; training >= bogofilter: %s; "
           "false positives: Spindrel %d, bogofilter %d of %d good messages\n",
           scoreOk ? "met" : "NOT met", trainOk ? "met" : "NOT met", fp, bfp, fp + tn);
    if (bogoFailures || !verdictsCover) {
        fprintf(stderr, "bogofilter did not run cleanly: %d failed runs%s\n", bogoFailures,
                verdictsCover ? "" : ", verdicts missing");
        return 1;
    }
    return 0;
}
