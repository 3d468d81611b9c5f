// AddLogLine, GetSpamProps and LearnWords as the server answers them.
#include "ServerOperations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "Tools.h"

CWordDatabase g_junkDatabase;
CWordDatabase g_goodDatabase;
std::atomic<CActivityList*> g_activityList{nullptr};

void (*g_serverProblemLog)(const char* text) = nullptr;

namespace {
// Adders between their look at the pointer and the end of their line.
std::atomic<int> g_activityUsers{0};

std::mutex g_problemsMutex;
std::vector<std::string> g_databaseProblems;

// Why a database cannot take what is learnt, naming its file and what to
// do; empty when it can.
std::string UnwritableReason(const CWordDatabase& database) {
    const IndexDescriptor& index = database.index;
    const std::string& path = database.path;
    const char* again =
        ": scoring answers 0 (no verdict) and nothing is learnt into it or written. Stop Korvane, "
        "then put back a copy of the file or delete it (a missing word file is made anew, empty, "
        "at the next start)";
    if (index.damaged) return "Word file damaged: " + path + again;
    if (!index.open || index.failed) return "Word file cannot be opened: " + path + again;
    if (index.readOnly)
        return "Word file cannot be written: " + path +
               ": it scores, but learns nothing. Stop Korvane and allow writing to the file";
    return "";
}

// What LearnWords answers when it refuses to learn into the database; 0
// when it learns.
LONG RefusedLearnCode(const CWordDatabase& database) {
    const IndexDescriptor& index = database.index;
    if (index.damaged) return kLearnRefusedDamaged;
    if (!index.open || index.failed) return kLearnRefusedNotOpen;
    if (index.readOnly) return kLearnRefusedReadOnly;
    return 0;
}

// True while the database can give no verdict: its counts are not there.
bool GivesNoVerdict(const CWordDatabase& database) {
    return database.index.damaged || !database.index.open;
}
}  // namespace

void ReportServerProblem(const std::string& text) {
    AddActivityLine(text.c_str(), nullptr);
    if (auto log = g_serverProblemLog) log(text.c_str());
}

std::vector<std::string> DatabaseProblems() {
    std::lock_guard<std::mutex> guard(g_problemsMutex);
    return g_databaseProblems;
}

void AddActivityLine(const char* text, DetailLines* details) {
    // Counted out however AddLine ends, so ClearActivityList never waits on
    // a line that threw.
    struct User {
        User() { g_activityUsers++; }
        ~User() { g_activityUsers--; }
    } user;
    if (CActivityList* list = g_activityList.load())
        list->AddLine(text, details);
    else
        delete details;
}

bool ActivityListPresent() {
    return g_activityList.load() != nullptr;
}

void ClearActivityList(void (*pump)()) {
    g_activityList = nullptr;
    while (g_activityUsers.load() > 0) {
        if (pump) pump();
        Sleep(1);
    }
}

namespace {

// Scoring shares this lock; whoever changes a database of the pair (or
// closes it) holds it alone, after both databases' locks. A learning call
// lets scoring in again while its save is flushed.
std::shared_mutex g_scoringAccess;

// Holds the pair's locks, good-mail first, then keeps scoring away; releases
// what it holds.
class CDatabasePairLock {
public:
    explicit CDatabasePairLock(bool scoringAway = true) {
        EnterCriticalSection(&g_goodDatabase.lock);
        good_ = true;
        EnterCriticalSection(&g_junkDatabase.lock);
        junk_ = true;
        if (scoringAway) KeepScoringAway();
    }
    ~CDatabasePairLock() { Release(); }
    void KeepScoringAway() {
        if (!exclusive_) g_scoringAccess.lock();
        exclusive_ = true;
    }
    void LetScoringIn() {
        if (exclusive_) g_scoringAccess.unlock();
        exclusive_ = false;
    }
    void Release() {
        LetScoringIn();
        if (good_) LeaveCriticalSection(&g_goodDatabase.lock);
        if (junk_) LeaveCriticalSection(&g_junkDatabase.lock);
        good_ = junk_ = false;
    }

private:
    bool good_ = false, junk_ = false, exclusive_ = false;
};

// Words a learning call adds under one hold of the key table.
constexpr size_t kLearnBatch = 65536;
// The memory a save keeps for the next (a save of a message's words needs
// far less).
constexpr size_t kKeptSaveBytes = 8u << 20;

// The saves of one database: one is written at a time, and each covers
// every learning call whose counts went in before it was taken, so calls
// that come during a flush share the next one.
struct CSaveQueue {
    std::mutex m;
    std::condition_variable done;
    uint64_t learnt = 0;  // learning calls whose counts went in
    uint64_t saved = 0;   // of those, the ones a finished save covers
    uint64_t lostFrom = 0, lostTo = 0;  // (from, to]: covered by a save that failed
    bool writing = false;
    bool closed = false;  // CloseDatabases ran: nothing more is saved
    IndexSave save;       // the writer's, kept with its memory for the next save
};
CSaveQueue g_goodSaves, g_junkSaves;

// Returns once a save that covers learning call `mine` of target is
// written; false when that save failed.
bool SaveCovering(CWordDatabase& target, CSaveQueue& q, uint64_t mine) {
    std::unique_lock<std::mutex> g(q.m);
    while (q.saved < mine && !q.closed) {
        if (q.writing) {
            q.done.wait(g);
            continue;
        }
        q.writing = true;
        uint64_t before = q.saved;
        g.unlock();
        IndexSave& save = q.save;
        uint64_t covers;
        bool taken;
        {
            // No counts go in while the save is taken.
            CDatabasePairLock lock(false);
            {
                std::lock_guard<std::mutex> guard(q.m);
                covers = q.learnt;
            }
            taken = target.StartSave(save);
        }
        bool ok = taken && target.FinishSave(save);
        // A large save's buffers go back rather than wait for the next.
        if (save.data.capacity() > kKeptSaveBytes) save = IndexSave();
        if (!ok) {
            // The database goes back to its file: whatever was learnt since
            // the last finished save is lost with it.
            CDatabasePairLock lock;
            {
                std::lock_guard<std::mutex> guard(q.m);
                covers = q.learnt;
            }
            if (taken) target.ReopenSaved();
        }
        g.lock();
        q.saved = covers;
        if (!ok) {
            q.lostFrom = before;
            q.lostTo = covers;
        }
        q.writing = false;
        q.done.notify_all();
    }
    return q.saved >= mine && !(mine > q.lostFrom && mine <= q.lostTo);
}

std::string ModuleDirectory() {
    char path[MAX_PATH + 1] = {0};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path, n < MAX_PATH ? n : MAX_PATH);
    size_t cut = dir.find_last_of(PATH_SEPARATOR_CHAR);
    return cut == std::string::npos ? dir : dir.substr(0, cut);
}

}  // namespace

void OpenDatabases() {
    std::string dir = ModuleDirectory();
    std::string mailPath = dir + PATH_SEPARATOR_STR "srvmail.dat";
    std::string junkPath = dir + PATH_SEPARATOR_STR "srvjunk.dat";
    std::string rulesPath = dir + PATH_SEPARATOR_STR "rules.inf";  // built beside them, not used
    (void)rulesPath;
    for (CSaveQueue* q : {&g_goodSaves, &g_junkSaves}) {
        std::lock_guard<std::mutex> g(q->m);
        q->closed = false;
    }
    g_goodDatabase.Open(mailPath.c_str());
    g_junkDatabase.Open(junkPath.c_str());
    EnterCriticalSection(&g_junkDatabase.lock);
    IndexEntry entry{};
    strcpy(entry.key, "rivadevov");
    DeleteKey(&entry, &g_junkDatabase.index);
    LeaveCriticalSection(&g_junkDatabase.lock);
    std::vector<std::string> problems;
    for (CWordDatabase* database : {&g_goodDatabase, &g_junkDatabase}) {
        std::string reason = UnwritableReason(*database);
        if (!reason.empty()) problems.push_back(reason);
    }
    {
        std::lock_guard<std::mutex> guard(g_problemsMutex);
        g_databaseProblems = problems;
    }
    for (const std::string& text : problems) ReportServerProblem(text);
}

void CloseDatabases() {
    // A save being written ends first; none starts after.
    for (CSaveQueue* q : {&g_goodSaves, &g_junkSaves}) {
        std::unique_lock<std::mutex> g(q->m);
        q->done.wait(g, [&] { return !q->writing; });
        q->closed = true;
        q->done.notify_all();
    }
    CDatabasePairLock lock;
    if (g_goodDatabase.index.open) CloseIndex(&g_goodDatabase.index);
    if (g_junkDatabase.index.open) CloseIndex(&g_junkDatabase.index);
}

void ParseWordList(char* text, WordCountMap& map) {
    CWordListEntries words;
    words.Parse(text);
    for (size_t i = 0; i < words.size(); i++)
        map.emplace_hint(map.end(), words.Word(i), words.Count(i));
}

LONG AddLogLine(unsigned char* text) {
    if (text) AddActivityLine(reinterpret_cast<const char*>(text), nullptr);
    return 0;
}

LONG GetSpamProps(unsigned char* clientTag, unsigned char* clientName, unsigned char* subject,
                  unsigned char* wordList, LONG numWords, double* probability) {
    try {
        CWordDatabase words;
        // The combiner's table holds kMaxWordsUsed entries.
        words.wordsUsed = numWords < 0 ? 0 : numWords > kMaxWordsUsed ? kMaxWordsUsed : numWords;
        auto details = std::make_unique<DetailLines>();
        // The request's words are read where they lie (the map a word
        // collection holds would cost ten times the request).
        CWordListEntries entries;
        entries.Parse(reinterpret_cast<char*>(wordList));
        double p;
        {
            // Scoring only reads: scoring calls run side by side.
            std::shared_lock<std::shared_mutex> access(g_scoringAccess);
            p = words.GetSpamProbability(entries, &g_goodDatabase, &g_junkDatabase, *details);
            // Counts from a damaged or missing file say nothing: 0 never
            // makes a client file the mail as junk, whatever its threshold.
            for (const CWordDatabase* db : {&g_goodDatabase, &g_junkDatabase}) {
                if (GivesNoVerdict(*db)) {
                    details->push_back("Not scored: " + UnwritableReason(*db));
                    p = 0.0;
                }
            }
        }
        if (!std::isfinite(p)) p = 0.5;
        *probability = p;
        if (ActivityListPresent()) {
            char value[64];
            snprintf(value, sizeof value, "%f", p);
            std::string line =
                std::string("Msg '") + reinterpret_cast<const char*>(subject) + "' prop=" + value;
            details->push_back(line);
            AddActivityLine(line.c_str(), details.release());
        }
    } catch (...) {
        LogMessage("Error in GetSpamProps");
        *probability = 0.5;
    }
    return 0;
}

LONG LearnWords(unsigned char* clientTag, unsigned char* clientName, unsigned char* subject,
                unsigned char* wordList, LONG kind) {
    try {
        CWordListEntries words;
        words.Parse(reinterpret_cast<char*>(wordList));
        // Only 0 and 1 choose a database.
        if (kind != 0 && kind != 1) return 0;
        CWordDatabase& target = kind == 1 ? g_junkDatabase : g_goodDatabase;
        CSaveQueue& queue = kind == 1 ? g_junkSaves : g_goodSaves;
        CDatabasePairLock lock(false);
        // A database that cannot be written learns nothing, and the file is
        // left alone; the client hears why, so it learns the mail again later.
        std::string reason = UnwritableReason(target);
        if (!reason.empty()) {
            LONG refused = RefusedLearnCode(target);
            lock.Release();
            ReportServerProblem("Not learnt: " + reason);
            return refused;
        }
        // Scoring goes on while the counts go in and sees them a batch at
        // once, the last batch with the new mail count (so a large list
        // holds back a batch of changes at a time, not all of them). The
        // save is shared with the learning calls that come meanwhile; the
        // call returns once the file holds what it learnt.
        for (size_t from = 0;; from += kLearnBatch) {
            size_t to = std::min(words.size(), from + kLearnBatch);
            HoldKeyTable(&target.index);
            target.AddCounts(words, from, to);
            if (to == words.size()) {
                lock.KeepScoringAway();
                ReleaseKeyTable(&target.index);
                break;
            }
            ReleaseKeyTable(&target.index);
        }
        target.CountMail();
        words.Clear();  // before the save takes its copy of the blocks
        uint64_t mine;
        {
            std::lock_guard<std::mutex> guard(queue.m);
            mine = ++queue.learnt;
        }
        lock.Release();
        if (!SaveCovering(target, queue, mine)) {
            // The database went back to its file: the counts are gone.
            LogMessage("Could not save %s", target.path.c_str());
            return kLearnNotSaved;
        }
    } catch (...) {
        LogMessage("Error in GetSpamProps");
        return kLearnFailed;
    }
    return 0;
}
