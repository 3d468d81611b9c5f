// AddLogLine, GetSpamProps and LearnWords as the server answers them.
#include "ServerOperations.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include <pthread.h>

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

// Why a database refuses what is learnt: LearnWords' answer and a text
// naming its file and what to do; code 0 and no text when it learns.
struct CRefusal {
    LONG code = 0;
    std::string reason;
};
CRefusal RefusalOf(const CWordDatabase& database) {
    const std::string& path = database.path;
    const char* again =
        ": scoring answers 0 (no verdict) and nothing is learnt into it or written. Stop Korvane, "
        "then put back a copy of the file or delete it (a missing word file is made anew, empty, "
        "at the next start)";
    switch (database.FileState()) {
        case WordFileState::Damaged:
            return {kLearnRefusedDamaged, "Word file damaged: " + path + again};
        case WordFileState::NotOpened:
            return {kLearnRefusedNotOpen, "Word file cannot be opened: " + path + again};
        case WordFileState::ReadOnly:
            return {kLearnRefusedReadOnly,
                    "Word file cannot be written: " + path +
                        ": it scores, but learns nothing. Stop Korvane and allow writing to the file"};
        case WordFileState::Sound:
            break;
    }
    return {};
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
// lets scoring in again while its save is flushed. Once one waits to hold
// it alone, scoring calls that come after wait behind it, so a flood of
// scoring never keeps a learner out; otherwise scoring runs side by side.
// A thread never takes its share twice.
class CScoringAccess {
public:
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};
CScoringAccess g_scoringAccess;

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
// After a save that several learning calls shared (or that calls waited
// for), the next save of the database begins no sooner than kSaveSpacing
// after it began and kSaveRest after it ended, and calls that come
// meanwhile share it too. Each save flushes the file twice, and flushes
// back to back slow every scoring call on the machine: so many learning
// calls at once flush a bounded number of times a second, also where a
// save takes longer than the spacing (a busy machine), while a lone client
// learning mail after mail is saved at once.
constexpr std::chrono::milliseconds kSaveSpacing{25};
constexpr std::chrono::milliseconds kSaveRest{10};

// A learning call whose counts went in, until a save or a roll-back
// settles whether they reached the file.
struct CLearntCall {
    uint64_t number = 0;
    bool settled = false;
    bool saved = false;
};

// The saves of one database: one is written at a time, and each covers
// every learning call whose counts went in before it was taken, so calls
// that come during a flush share the next one. When a save fails, or a
// call fails while its counts go in, the database goes back to its file
// and every call it held beyond the last finished save is settled as not
// saved.
struct CSaveQueue {
    std::mutex m;
    std::condition_variable done;
    uint64_t learnt = 0;               // learning calls whose counts went in
    std::vector<CLearntCall*> calls;   // enlisted, not yet settled, by number
    bool writing = false;              // a save or a roll-back is under way
    bool dropPending = false;          // counts of a failed call are in: take no save
    bool closed = false;               // CloseDatabases ran: nothing more is saved
    std::chrono::steady_clock::time_point lastBegan, lastEnded;  // of the last save
    bool shared = false;  // it covered several calls, or calls came while it was written
    IndexSave save;  // the writer's, kept with its memory for the next save
};
CSaveQueue g_goodSaves, g_junkSaves;

// Under q.m: the calls numbered up to `to` reached the file, or not; how
// many they are.
size_t Settle(CSaveQueue& q, uint64_t to, bool saved) {
    size_t n = 0;
    while (n < q.calls.size() && q.calls[n]->number <= to) {
        q.calls[n]->settled = true;
        q.calls[n]->saved = saved;
        n++;
    }
    q.calls.erase(q.calls.begin(), q.calls.begin() + static_cast<long>(n));
    return n;
}

// Counts call in (under the pair lock, its counts in) for the next save.
void Enlist(CSaveQueue& q, CLearntCall& call) {
    std::lock_guard<std::mutex> g(q.m);
    call.number = ++q.learnt;
    q.calls.push_back(&call);
}

// The database goes back to its file: whatever went in since its last
// finished save is dropped. The caller holds the queue's writing and the
// pair lock, which this keeps scoring away with; the calls it held are
// settled as not saved.
void RollBack(CWordDatabase& target, CSaveQueue& q, CDatabasePairLock& lock) {
    lock.KeepScoringAway();
    try {
        target.ReopenSaved();
    } catch (...) {
        // Nothing unsaved may stay: without its index the database is not open.
        DiscardIndex(&target.index);
    }
    std::lock_guard<std::mutex> g(q.m);
    q.dropPending = false;
    Settle(q, q.learnt, false);
}

// Ends the queue's writing (taken by the caller) and wakes the waiters.
void EndWriting(CSaveQueue& q) {
    std::lock_guard<std::mutex> g(q.m);
    q.writing = false;
    q.done.notify_all();
}

// Returns once a save that covers call is written, or the database went
// back to its file; true when the file holds call's counts.
bool SaveCovering(CWordDatabase& target, CSaveQueue& q, CLearntCall& call) {
    std::unique_lock<std::mutex> g(q.m);
    while (!call.settled && !q.closed) {
        if (q.writing) {
            q.done.wait(g);
            continue;
        }
        auto next = std::max(q.lastBegan + kSaveSpacing, q.lastEnded + kSaveRest);
        if (q.shared && std::chrono::steady_clock::now() < next) {
            q.done.wait_until(g, next);
            continue;
        }
        q.writing = true;
        q.lastBegan = std::chrono::steady_clock::now();
        g.unlock();
        IndexSave& save = q.save;
        uint64_t covers = 0;
        bool ok = false;
        try {
            bool taken = false;
            {
                // No counts go in while the save is taken.
                CDatabasePairLock lock(false);
                bool drop;
                {
                    std::lock_guard<std::mutex> guard(q.m);
                    covers = q.learnt;
                    drop = q.dropPending;
                }
                taken = !drop && target.StartSave(save);
            }
            ok = taken && target.FinishSave(save);
        } catch (...) {
            ok = false;
        }
        // A large save's buffers go back rather than wait for the next.
        if (!ok || save.data.capacity() > kKeptSaveBytes) save = IndexSave();
        if (ok) {
            std::lock_guard<std::mutex> guard(q.m);
            q.lastEnded = std::chrono::steady_clock::now();
            q.shared = Settle(q, covers, true) > 1 || !q.calls.empty();
        } else {
            CDatabasePairLock lock;
            RollBack(target, q, lock);
        }
        EndWriting(q);
        g.lock();
    }
    if (!call.settled) q.calls.erase(std::find(q.calls.begin(), q.calls.end(), &call));
    return call.settled && call.saved;
}

// After a call failed while its counts went in (dropPending set): once no
// save is being written, the database goes back to its file, unless a
// save's failure did so meanwhile.
void DropUnsaved(CWordDatabase& target, CSaveQueue& q) {
    {
        std::unique_lock<std::mutex> g(q.m);
        q.done.wait(g, [&] { return !q.writing; });
        if (!q.dropPending || q.closed) return;
        q.writing = true;
    }
    {
        CDatabasePairLock lock;
        RollBack(target, q, lock);
    }
    EndWriting(q);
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
        q->dropPending = false;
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
        std::string reason = RefusalOf(*database).reason;
        if (!reason.empty()) problems.push_back(reason);
    }
    {
        std::lock_guard<std::mutex> guard(g_problemsMutex);
        g_databaseProblems = problems;
    }
    for (const std::string& text : problems) ReportServerProblem(text);
}

void CloseDatabases() {
    // A save being written ends first; none starts after. Counts of a call
    // that failed while they went in are not saved.
    bool drop[2];
    CSaveQueue* queues[2] = {&g_goodSaves, &g_junkSaves};
    for (int i = 0; i < 2; i++) {
        CSaveQueue* q = queues[i];
        std::unique_lock<std::mutex> g(q->m);
        q->done.wait(g, [&] { return !q->writing; });
        q->closed = true;
        drop[i] = q->dropPending;
        q->done.notify_all();
    }
    CDatabasePairLock lock;
    CWordDatabase* databases[2] = {&g_goodDatabase, &g_junkDatabase};
    for (int i = 0; i < 2; i++) {
        IndexDescriptor& index = databases[i]->index;
        if (drop[i])
            DiscardIndex(&index);
        else if (index.open)
            CloseIndex(&index);
    }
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
            std::shared_lock<CScoringAccess> access(g_scoringAccess);
            p = words.GetSpamProbability(entries, &g_goodDatabase, &g_junkDatabase, *details);
            // Counts from a damaged or missing file say nothing: 0 never
            // makes a client file the mail as junk, whatever its threshold.
            for (const CWordDatabase* db : {&g_goodDatabase, &g_junkDatabase}) {
                if (GivesNoVerdict(db->FileState())) {
                    details->push_back("Not scored: " + RefusalOf(*db).reason);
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

namespace {

// Holds back a database's key table for a batch of counts; released on
// every road out.
class CKeyTableHold {
public:
    explicit CKeyTableHold(IndexDescriptor* d) : d_(d) { HoldKeyTable(d_); }
    ~CKeyTableHold() { ReleaseKeyTable(d_); }
    CKeyTableHold(const CKeyTableHold&) = delete;
    CKeyTableHold& operator=(const CKeyTableHold&) = delete;

private:
    IndexDescriptor* d_;
};

}  // namespace

LONG LearnWords(unsigned char* clientTag, unsigned char* clientName, unsigned char* subject,
                unsigned char* wordList, LONG kind) {
    // Only 0 and 1 choose a database.
    if (kind != 0 && kind != 1) return kLearnRefusedKind;
    CWordDatabase& target = kind == 1 ? g_junkDatabase : g_goodDatabase;
    CSaveQueue& queue = kind == 1 ? g_junkSaves : g_goodSaves;
    bool countsIn = false;  // some of this call's counts may be in the database
    try {
        CWordListEntries words;
        words.Parse(reinterpret_cast<char*>(wordList));
        CDatabasePairLock lock(false);
        // A database that cannot be written learns nothing, and the file is
        // left alone; the client hears why, so it learns the mail again later.
        if (!TakesLearning(target.FileState())) {
            CRefusal refusal = RefusalOf(target);
            lock.Release();
            ReportServerProblem("Not learnt: " + refusal.reason);
            return refusal.code;
        }
        // Scoring goes on while the counts go in and sees them a batch at
        // once, the last batch with the new mail count (so a large list
        // holds back a batch of changes at a time, not all of them). The
        // save is shared with the learning calls that come meanwhile; the
        // call returns once the file holds what it learnt.
        CLearntCall call;
        try {
            countsIn = true;
            for (size_t from = 0;; from += kLearnBatch) {
                size_t to = std::min(words.size(), from + kLearnBatch);
                CKeyTableHold hold(&target.index);
                target.AddCounts(words, from, to);
                if (to == words.size()) {
                    // The table grows before scoring is kept away.
                    ReadyKeyTableRelease(&target.index);
                    lock.KeepScoringAway();
                    break;
                }
            }
            target.CountMail();
            words.Clear();  // before the save takes its copy of the blocks
            Enlist(queue, call);
        } catch (...) {
            // No save may take what went in before the database goes back
            // to its file.
            std::lock_guard<std::mutex> guard(queue.m);
            queue.dropPending = true;
            throw;
        }
        countsIn = false;
        lock.Release();
        if (!SaveCovering(target, queue, call)) {
            // The database went back to its file: the counts are gone.
            LogMessage("Could not save %s", target.path.c_str());
            return kLearnNotSaved;
        }
    } catch (...) {
        if (countsIn) DropUnsaved(target, queue);
        LogMessage("Error in GetSpamProps");
        return kLearnFailed;
    }
    return 0;
}
