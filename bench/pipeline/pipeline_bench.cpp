// Pipeline benchmark: the real libVantrel.so in the stand-in mail client.
// The word databases are trained first from easy-ham-1 and spam-1 as the
// client delivered them (CollectMessageWords over the stored messages);
// then the test sets are delivered in batches with Vantrel loaded, and the
// time from delivery to placement is measured, once with local scoring and
// once through a local korvane. The confusion table is read back from the
// folders and checked against ClassifyMessage over the same stored
// messages outside the pipeline; the file road of bench/corpus (our own
// parser turning each file into texts) is scored too, and the difference
// reported.
//
// Usage: pipeline_bench [--batch N] [--no-server] CORPUS_DIR WORK_DIR
#include "MapiPtr.h"
#include "winlayer/mapi.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileRoad.h"
#include "FilterCore.h"
#include "LoopbackPort.h"
#include "MailClient.h"
#include "Store.h"
#include "WordDatabase.h"

// The spawned korvane gets this environment, so the WINLAYER_ROOT and WINLAYER_RPC_LISTEN values
// that main sets beforehand reach it.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A score counts as junk only when strictly above this value. The same value is written as the
// "SpamPropability" setting, so the folder placements and the outside scoring use one cut.
const double kThreshold = 0.9;
// Used both as each collection's wordsUsed and as the "NumEvents" setting, so the outside and
// file-road scores use as many words as the pipeline.
const int kNumEvents = 30;
const char kJunkFolder[] = "Posteingang - Junk";

// Fractional seconds from a to b; a is the earlier reading.
double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Any failure ends the whole benchmark with status 1, while a usage error in main returns 2.
[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
    exit(1);
}

// Wraps each client and MAPI step, so a failing HRESULT stops the run and names the step that
// failed.
void Check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) Fail(what + " failed: 0x" + std::to_string(static_cast<unsigned>(hr)));
}

// Creates the settings key if it is absent, writes one value and closes the key again, so each
// call stands alone.
void SetSetting(const char* name, DWORD v) {
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v);
    RegCloseKey(key);
}
// The stored size counts the terminating NUL, hence size() + 1.
void SetSetting(const char* name, const std::string& text) {
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

// The IUnknown from OpenById is handed to an IMessagePtr as an IMessage without a QueryInterface,
// so the pointer's release ends its life.
IMessagePtr OpenMessage(IMsgStore* store, const mailclient::Bytes& id) {
    IUnknown* unk = nullptr;
    Check(mailclient::OpenById(store, id, MAPI_BEST_ACCESS, &unk), "opening a message");
    return IMessagePtr(reinterpret_cast<IMessage*>(unk));
}

// A folder that cannot be found yields an empty list rather than an error. A listing failure on a
// folder that exists ends the run.
std::vector<mailclient::MessageListing> List(IMsgStore* store, const std::string& folder) {
    mailclient::Bytes id;
    std::vector<mailclient::MessageListing> out;
    if (mailclient::FindFolder(store, folder, &id) != S_OK) return out;
    Check(mailclient::ListMessages(store, id, &out), "listing " + folder);
    return out;
}

// ---- training: the sets as the client delivers them ----

void Train(const std::vector<std::string>& ham, const std::vector<std::string>& spam,
           const std::string& goodPath, const std::string& junkPath) {
    // Extensions stay unloaded so Vantrel does not sort the training mail. Words are gathered from
    // the messages as stored, through the ids in each batch's delivery report.
    mailclient::ClientOptions options;
    options.profile = "Training";
    options.loadExtensions = false;
    mailclient::CMailClient client(options);
    Check(client.Start(), "starting the client for training");
    auto t0 = Clock::now();
    CWordDatabase good, junk;
    good.Open(goodPath.c_str());
    junk.Open(junkPath.c_str());
    struct Set {
        const std::vector<std::string>* files;
        CWordDatabase* db;
    } sets[] = {{&ham, &good}, {&spam, &junk}};
    // Counts stored messages from the reports, which may differ from the number of files handed
    // over.
    size_t n = 0;
    for (const Set& s : sets) {
        for (size_t i = 0; i < s.files->size(); i += 200) {
            std::vector<std::string> batch(s.files->begin() + i,
                                           s.files->begin() + std::min(s.files->size(), i + 200));
            mailclient::DeliveryReport report;
            Check(client.DeliverFiles(batch, &report), "delivering training mail");
            for (const auto& id : report.entryIds) {
                s.db->CollectMessageWords(OpenMessage(client.Store(), id), 0, true, true);
                ++n;
            }
        }
    }
    // Both databases must save; RunPipeline, FileRoad and the korvane copies all read these files
    // afterwards.
    if (!good.Save() || !junk.Save()) Fail("saving the trained databases");
    client.Stop();
    printf("trained %zu stored messages into %s and %s in %.2f s\n", n, goodPath.c_str(),
           junkPath.c_str(), Seconds(t0, Clock::now()));
}

// ---- the server ----

pid_t StartKorvane(const std::string& program, int port) {
    // Stays -1 when the spawn fails, which skips the wait and ends in Fail.
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's standard output goes to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Polls every 10 ms until the port accepts, for at most 20000 ms, that is 20 s.
    for (int waited = 0; pid > 0 && waited < 20000 && !PortAccepts(port); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pid <= 0 || !PortAccepts(port)) Fail("korvane does not listen");
    return pid;
}

// ---- one run: the test sets through the pipeline ----

struct SetCount {
    // One row of the confusion table. The three junk counts come from the folders, from
    // ClassifyMessage over the stored messages, and from the file road.
    std::string name;
    bool isSpam = false;
    size_t total = 0, junk = 0;  // placed by the pipeline
    size_t outside = 0;          // ClassifyMessage outside the pipeline: junk
    size_t fileRoad = 0;         // bench/corpus's file road: junk
};

// Timings are summed over all batches of all sets. mismatches counts messages whose folder
// disagrees with their outside score.
struct RunResult {
    std::string name;
    size_t messages = 0;
    double deliverSeconds = 0, filterSeconds = 0;
    double outsideScoreSeconds = 0;
    size_t mismatches = 0;
    std::vector<SetCount> sets;
};

// Returns one result per run, with r.sets in the order of sets; FileRoad later relies on that
// order.
RunResult RunPipeline(const std::string& name, const std::string& profile,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& sets,
                      size_t batch, const std::string& goodPath, const std::string& junkPath) {
    RunResult r;
    r.name = name;
    mailclient::ClientOptions options;
    options.profile = profile;
    auto client = std::make_unique<mailclient::CMailClient>(options);
    Check(client->Start(), "starting the client");
    auto exts = client->Extensions();
    // The run is meaningless unless the first extension is loaded and installed.
    if (exts.empty() || !exts[0].loaded || exts[0].installed.empty()) Fail("Vantrel is not loaded");

    // The messages each set left in the inbox and in the junk folder.
    typedef std::vector<std::pair<mailclient::Bytes, bool>> Placed;
    // placed[i] holds the messages of sets[i]. seen holds every entry id already listed, so each
    // message is credited to one set only.
    std::vector<Placed> placed;
    std::map<mailclient::Bytes, bool> seen;
    auto newcomers = [&]() {
        Placed out;
        for (const char* folder : {"", kJunkFolder})
            for (const auto& m : List(client->Store(), folder))
                if (seen.emplace(m.entryId, true).second) out.push_back({m.entryId, *folder != 0});
        return out;
    };
    // Marks whatever the store already holds, so none of it is credited to the first set.
    newcomers();
    for (const auto& [setName, files] : sets) {
        SetCount c;
        c.name = setName;
        // True when the set name begins with "spam": "spam-2" is true, "hard-ham-1" is false.
        c.isSpam = setName.rfind("spam", 0) == 0;
        for (size_t i = 0; i < files.size(); i += batch) {
            std::vector<std::string> part(files.begin() + i,
                                          files.begin() + std::min(files.size(), i + batch));
            auto t0 = Clock::now();
            Check(client->DeliverFiles(part), "delivering");
            auto t1 = Clock::now();
            // The time until the client's notifications end is counted as filtering. The wait is
            // limited to 600000 ms, ten minutes.
            if (!client->WaitForNotifications(600000)) Fail("the notifications do not end");
            auto t2 = Clock::now();
            r.deliverSeconds += Seconds(t0, t1);
            r.filterSeconds += Seconds(t1, t2);
            r.messages += part.size();
        }
        // Listed once per set, after all its batches, so a message placed late is still credited
        // to the set it came from.
        placed.push_back(newcomers());
        c.total = files.size();
        for (const auto& p : placed.back()) c.junk += p.second;
        // A shortfall is reported but does not stop the run.
        if (placed.back().size() != c.total)
            fprintf(stderr, "%s: %zu messages delivered, %zu placed\n", setName.c_str(), c.total,
                    placed.back().size());
        r.sets.push_back(c);
    }
    // The client is stopped and released before the outside logon, so the scoring below reads the
    // store after the client is gone.
    client->Stop();
    client.reset();

    // Outside the pipeline: the same stored messages, the same databases.
    IMAPISession* raw = nullptr;
    Check(MAPILogonEx(0, const_cast<char*>(profile.c_str()), nullptr, MAPI_EXTENDED, &raw),
          "logon");
    {
        // The session and store are released at the end of this block, before the result is
        // returned.
        IMAPISessionPtr session(raw);
        IMsgStorePtr store(session.OpenDefaultStore());
        CWordDatabase good, junk;
        good.Open(goodPath.c_str());
        junk.Open(junkPath.c_str());
        auto t0 = Clock::now();
        for (size_t i = 0; i < placed.size(); ++i) {
            for (const auto& [id, inJunk] : placed[i]) {
                // A fresh collection for each message keeps one message's words out of the next
                // score.
                CWordDatabase collection;
                collection.wordsUsed = kNumEvents;
                DetailLines details;
                double p =
                    collection.ClassifyMessage(OpenMessage(store.Get(), id), &good, &junk, details);
                if (p > kThreshold) ++r.sets[i].outside;
                // For example, a score of 0.95 for a message found in the inbox counts as one
                // mismatch.
                if ((p > kThreshold) != inJunk) ++r.mismatches;
            }
        }
        r.outsideScoreSeconds = Seconds(t0, Clock::now());
    }
    return r;
}

// Scores each test file through fileroad::CollectFile, without the client or the store. counts[i]
// must belong to sets[i].
void FileRoad(std::vector<SetCount>& counts,
              const std::vector<std::pair<std::string, std::vector<std::string>>>& sets,
              const std::string& goodPath, const std::string& junkPath) {
    CWordDatabase good, junk;
    good.Open(goodPath.c_str());
    junk.Open(junkPath.c_str());
    for (size_t i = 0; i < sets.size(); ++i) {
        for (const std::string& f : sets[i].second) {
            CWordDatabase collection;
            collection.wordsUsed = kNumEvents;
            fileroad::CollectFile(f, collection, false);
            DetailLines details;
            if (collection.GetSpamProbability(&good, &junk, details) > kThreshold)
                ++counts[i].fileRoad;
        }
    }
}

void Print(const RunResult& r) {
    // messages per second is messages over delivery plus pipeline time; 3000 messages in 10 s
    // gives 300.
    double total = r.deliverSeconds + r.filterSeconds;
    printf("\n%s: %zu messages in %.2f s = %.0f messages/s from delivery to placement\n",
           r.name.c_str(), r.messages, total, r.messages / total);
    printf(
        "  where the time goes: delivery (MIME conversion and store) %.2f s (%.2f ms/message), "
        "the pipeline %.2f s (%.2f ms/message);\n",
        r.deliverSeconds, 1000 * r.deliverSeconds / r.messages, r.filterSeconds,
        1000 * r.filterSeconds / r.messages);
    printf("  ClassifyMessage alone over the same stored messages, each score saved in a commit of "
           "its own: %.2f s (%.2f ms/message)\n",
           r.outsideScoreSeconds, 1000 * r.outsideScoreSeconds / r.messages);
    printf("  %-12s %8s %8s %8s %10s %10s\n", "set", "total", "junk", "kept", "outside",
           "file road");
    for (const auto& s : r.sets)
        printf("  %-12s %8zu %8zu %8zu %10zu %10zu\n", s.name.c_str(), s.total, s.junk,
               s.total - s.junk, s.outside, s.fileRoad);
    printf("  placements that differ from ClassifyMessage outside the pipeline: %zu\n",
           r.mismatches);
}

}  // namespace

int main(int argc, char** argv) {
    size_t batch = 100;
    bool server = true;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        // A --batch with no value after it falls through to the positional arguments and triggers
        // the usage message. A value of 0, a negative value or a non-number becomes 1.
        if (!strcmp(argv[i], "--batch") && i + 1 < argc)
            batch = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--no-server"))
            server = false;
        else
            rest.push_back(argv[i]);
    }
    if (rest.size() != 2) {
        fprintf(stderr, "usage: pipeline_bench [--batch N] [--no-server] CORPUS_DIR WORK_DIR\n");
        return 2;
    }
    const fs::path corpus = rest[0], work = rest[1];
    // WORK_DIR is deleted entirely, so each run starts from an empty store and from new database
    // files.
    fs::remove_all(work);
    fs::create_directories(work / "machine");
    fs::create_directories(work / "vantrel");
    fs::create_directories(work / "korvane");
    // Set before MAPIInitialize and before korvane is spawned, so the client, the scoring and the
    // server all use this machine directory.
    setenv("WINLAYER_ROOT", (work / "machine").c_str(), 1);
    setenv("WINLAYER_RPC_LISTEN", "127.0.0.1", 1);

    const std::string lib = (work / "vantrel" / "libVantrel.so").string();
    const std::string korvane = (work / "korvane" / "korvane").string();
    fs::copy_file(VANTREL_LIBRARY, lib);
    fs::copy_file(KORVANE_PROGRAM, korvane);
    const std::string good = (work / "vantrel" / "mail.dat").string();
    const std::string junk = (work / "vantrel" / "junk.dat").string();

    // Trained on easy-ham-1 and spam-1, tested on the three sets below; the set names decide
    // SetCount::isSpam.
    const auto ham = fileroad::ListMessages(corpus / "easy-ham-1");
    const auto spam = fileroad::ListMessages(corpus / "spam-1");
    std::vector<std::pair<std::string, std::vector<std::string>>> sets;
    for (const char* s : {"easy-ham-2", "hard-ham-1", "spam-2"})
        sets.push_back({s, fileroad::ListMessages(corpus / s)});
    for (const auto& f : ham) (void)fileroad::ReadFile(f);  // a warm page cache for both runs

    if (FAILED(MAPIInitialize(nullptr))) Fail("MAPIInitialize");
    Train(ham, spam, good, junk);
    // Korvane gets copies of the freshly trained databases, so both runs score against the same
    // words.
    fs::copy_file(good, work / "korvane" / "srvmail.dat");
    fs::copy_file(junk, work / "korvane" / "srvjunk.dat");

    // Registration and settings come before the first run, so both runs filter with the same
    // settings.
    if (mailclient::RegisterExtension("Spindrel", mailclient::ExtensionValue(lib)) != ERROR_SUCCESS)
        Fail("registering Vantrel");
    SetSetting("UseAutosort", 1);
    SetSetting("UseBayes", 1);
    SetSetting("SpamPropability", "0.900000");
    SetSetting("NumEvents", kNumEvents);

    std::vector<RunResult> runs;
    // The local run comes first; the "Server" setting is written only afterwards, so this run does
    // not see it.
    runs.push_back(RunPipeline("local scoring", "Local", sets, batch, good, junk));
    if (server) {
        int port = FreeLoopbackPort();
        // The endpoints file must name the chosen port before korvane starts and before the server
        // run.
        std::ofstream(work / "machine" / "endpoints") << "20001 " << port << "\n";
        pid_t pid = StartKorvane(korvane, port);
        SetSetting("Server", "127.0.0.1");
        runs.push_back(RunPipeline("through korvane", "Server", sets, batch, good, junk));
        // The server is stopped and reaped before MAPIUninitialize.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    MAPIUninitialize();

    for (RunResult& r : runs) {
        // The file road runs after MAPI is shut down, since it needs only the files and the two
        // databases.
        FileRoad(r.sets, sets, good, junk);
        Print(r);
    }
    // The target is judged on the local run, which is always runs[0].
    printf("\ntarget: at least 300 messages/s locally: %s\n",
           runs[0].messages / (runs[0].deliverSeconds + runs[0].filterSeconds) >= 300 ? "met"
                                                                                      : "missed");
    return 0;
}
