// The server's operations called as the server stubs call them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ServerOperations.h"
#include "WordListText.h"
#include "Tools.h"
#include "winlayer/testing.h"

// One allocation of a thread can be refused: while t_refuseAt is n >= 0,
// its n-th allocation from then on throws std::bad_alloc, and the count
// stops (-1).
thread_local long t_refuseAt = -1;

void* operator new(size_t n) {
    if (t_refuseAt >= 0 && t_refuseAt-- == 0) throw std::bad_alloc();
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
    free(p);
}

namespace {

// An activity list that keeps its lines.
class CFakeActivityList : public CActivityList {
public:
    struct Line {
        std::string text;
        std::unique_ptr<DetailLines> details;
    };
    void AddLine(const char* text, DetailLines* details) override {
        std::unique_ptr<DetailLines> owned(details);
        if (throwOnDetails && details) throw std::bad_alloc();
        lines.push_back({text, std::move(owned)});
    }
    std::vector<Line> lines;
    bool throwOnDetails = false;
};

// True when another thread can take both databases' locks.
bool DatabaseLocksFree() {
    bool free = false;
    std::thread([&] {
        free = TryEnterCriticalSection(&g_goodDatabase.lock) &&
               TryEnterCriticalSection(&g_junkDatabase.lock);
        if (free) {
            LeaveCriticalSection(&g_junkDatabase.lock);
            LeaveCriticalSection(&g_goodDatabase.lock);
        }
    }).join();
    return free;
}

unsigned char* U(const char* s) {
    return reinterpret_cast<unsigned char*>(const_cast<char*>(s));
}

class ServerOperations : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = winlayer::test::MakeTempDir("ops");
        g_goodDatabase.Open((dir_ + "/srvmail.dat").c_str());
        g_junkDatabase.Open((dir_ + "/srvjunk.dat").c_str());
    }
    void TearDown() override { g_activityList = nullptr; }
    LONG Learn(const std::string& list, LONG kind) {
        std::string copy = list;
        return LearnWords(U(""), U("PC1"), U("subject"), U(copy.c_str()), kind);
    }
    double Score(const std::string& list, LONG numWords = 15, const char* subject = "subject") {
        std::string copy = list;
        double p = -1;
        EXPECT_EQ(GetSpamProps(U(""), U("PC1"), U(subject), U(copy.c_str()), numWords, &p), 0);
        return p;
    }
    int32_t Count(CWordDatabase& db, const char* word) {
        IndexEntry e{};
        strcpy(e.key, word);
        return FindKey(&e, &db.index) == 1 ? e.value : 0;
    }
    std::string dir_;
};

TEST(ParseWordList, SplitsEntriesAndDropsWhatIsNoEntry) {
    std::string w99(99, 'w'), w100(100, 'w');
    struct Case {
        std::string text;
        WordCountMap expected;
    } cases[] = {
        {L("free|2;money|11;"), {{"free", 2}, {"money", 11}}},
        {"", {}},
        {L("twice|1;twice|5;"), {{"twice", 1}}},
        {L("b|1;a|2;c|5;b|3;a|4;"), {{"a", 2}, {"b", 1}, {"c", 5}}},
        {L("whole|3;lacks|4"), {{"whole", 3}}},
        {L("nocount;next|1;"), {{"next", 1}}},
        {L("letters|abc;"), {{"letters", 0}}},
        {L("lead|  7x;"), {{"lead", 7}}},
        {L("neg|-5;"), {{"neg", -5}}},
        {L("big|99999999999;"), {{"big", INT32_MAX}}},
        {L("small|-99999999999;"), {{"small", INT32_MIN}}},
        {L("|1;") + w100 + L("|1;") + w99 + L("|2;"), {{w99, 2}}},
    };
    for (auto& c : cases) {
        WordCountMap map;
        std::string text = c.text;
        ParseWordList(text.data(), map);
        EXPECT_EQ(map, c.expected) << c.text;
    }
}

TEST_F(ServerOperations, LearningAddsTheCountsAndSavesTheFile) {
    EXPECT_EQ(Learn(L("free|3;"), 1), 0);
    EXPECT_EQ(Count(g_junkDatabase, "free"), 3);
    EXPECT_EQ(g_junkDatabase.numMails, 1);
    EXPECT_EQ(Count(g_goodDatabase, "free"), 0);
    // The file holds it when the call returns.
    std::filesystem::copy_file(dir_ + "/srvjunk.dat", dir_ + "/copy.dat");
    {
        CWordDatabase copy;
        copy.Open((dir_ + "/copy.dat").c_str());
        EXPECT_EQ(Count(copy, "free"), 3);
        EXPECT_EQ(copy.numMails, 1);
    }
    // A word keeps its case; kind 0 learns into the good-mail database.
    EXPECT_EQ(Learn(L("Hello|1;"), 0), 0);
    EXPECT_EQ(Count(g_goodDatabase, "Hello"), 1);
    EXPECT_EQ(Count(g_goodDatabase, "hello"), 0);
    EXPECT_EQ(g_goodDatabase.numMails, 1);
}

// A database file that cannot be written still scores; learning into it is
// refused, the file is left as it was, and the activity list says so.
TEST_F(ServerOperations, UnwritableDatabasesScoreButLearnNothing) {
    std::string junk = dir_ + "/srvjunk.dat";
    Learn(L("money|5;"), 1);
    struct Case {
        const char* name;
        std::function<void()> spoil;
        bool scores;
        LONG refused;  // what the learning call answers
        std::string line;
    } cases[] = {
        {"read-only",
         [&] { std::filesystem::permissions(junk, std::filesystem::perms::owner_read); }, true,
         kLearnRefusedReadOnly,
         "Not learnt: Word file cannot be written: " + junk +
             ": it scores, but learns nothing. Stop Korvane and allow writing to the file"},
        {"damaged", [&] { std::ofstream(junk, std::ios::binary | std::ios::trunc) << "garbage"; },
         false, kLearnRefusedDamaged,
         "Not learnt: Word file damaged: " + junk +
             ": scoring answers 0 (no verdict) and nothing is learnt into it or written. "
             "Stop Korvane, then put back a copy of the file or delete it (a missing word "
             "file is made anew, empty, at the next start)"},
    };
    for (const Case& c : cases) {
        g_junkDatabase.Open(junk.c_str());
        c.spoil();
        g_junkDatabase.Open(junk.c_str());
        std::string before = ReadFileString(junk.c_str());
        CFakeActivityList list;
        g_activityList = &list;
        EXPECT_EQ(Score(L("money|1;")) > 0.5, c.scores) << c.name;
        EXPECT_EQ(Learn(L("money|1;other|1;"), 1), c.refused) << c.name;
        EXPECT_EQ(ReadFileString(junk.c_str()), before) << c.name;
        ASSERT_FALSE(list.lines.empty()) << c.name;
        EXPECT_EQ(list.lines.back().text, c.line);
        g_activityList = nullptr;
        std::filesystem::permissions(junk, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
    }
}

// Counts read from a damaged or missing file make no verdict: every answer
// is 0, which no client threshold takes for junk, and its lines say why.
TEST_F(ServerOperations, ADamagedOrMissingFileAnswersNoVerdict) {
    std::string good = dir_ + "/srvmail.dat", junk = dir_ + "/srvjunk.dat";
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> spoil;
    } cases[] = {
        {"good mail damaged", good,
         [](const std::string& p) {
             std::ofstream(p, std::ios::binary | std::ios::trunc) << "garbage";
         }},
        {"junk damaged", junk,
         [](const std::string& p) {
             std::ofstream(p, std::ios::binary | std::ios::trunc) << "garbage";
         }},
        {"good mail a folder", good,
         [](const std::string& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directory(p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(good);
        std::filesystem::remove_all(junk);
        g_goodDatabase.Open(good.c_str());
        g_junkDatabase.Open(junk.c_str());
        for (int i = 0; i < 5; ++i) {
            Learn(L("money|1;cheap|1;"), 1);
            Learn(L("agenda|1;meeting|1;"), 0);
        }
        ASSERT_GT(Score(L("money|1;cheap|1;")), 0.9);
        CWordDatabase& spoilt = c.path == good ? g_goodDatabase : g_junkDatabase;
        CloseIndex(&spoilt.index);
        c.spoil(c.path);
        spoilt.Open(c.path.c_str());
        CFakeActivityList list;
        g_activityList = &list;
        EXPECT_EQ(Score(L("money|1;cheap|1;")), 0.0);
        EXPECT_EQ(Score(L("agenda|1;meeting|1;")), 0.0);
        g_activityList = nullptr;
        ASSERT_EQ(list.lines.size(), 2u);
        const DetailLines& details = *list.lines[0].details;
        bool named = false;
        for (const std::string& line : details)
            named |= line.rfind("Not scored: Word file", 0) == 0 &&
                     line.find(c.path) != std::string::npos;
        EXPECT_TRUE(named);
    }
    std::filesystem::remove_all(good);
}

// A save that cannot be written is said (to the client too), its counts are
// not kept, and the file stays as its last save left it.
TEST_F(ServerOperations, ASaveThatFailsIsSaidAndLeavesTheFileAsItWas) {
    std::string junk = dir_ + "/srvjunk.dat";
    Learn(L("money|5;"), 1);
    std::string before = winlayer::test::ReadAll(junk);
    CFakeActivityList list;
    g_activityList = &list;
    std::filesystem::permissions(junk, std::filesystem::perms::owner_read);
    EXPECT_EQ(Learn(L("money|1;other|1;"), 1), kLearnNotSaved);
    std::filesystem::permissions(junk, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    g_activityList = nullptr;
    ASSERT_FALSE(list.lines.empty());
    EXPECT_EQ(list.lines.back().text, "Could not save " + junk);
    EXPECT_TRUE(winlayer::test::ReadAll(junk) == before);
    g_junkDatabase.Open(junk.c_str());
    EXPECT_EQ(Count(g_junkDatabase, "money"), 5);
    EXPECT_EQ(Count(g_junkDatabase, "other"), 0);
    EXPECT_EQ(g_junkDatabase.numMails, 1);
    // Learning goes on once the file can be written again.
    EXPECT_EQ(Learn(L("other|2;"), 1), 0);
    EXPECT_EQ(Count(g_junkDatabase, "other"), 2);
}

// A learning call that fails on its way (one allocation of its thread
// refused, at each place in turn: reading the list, adding the counts,
// taking and writing the save) answers 0 exactly when the file holds its
// counts; otherwise nothing of it stays in the database, its key table
// agrees with its tree, and the locks are free for the next call.
TEST_F(ServerOperations, ALearnThatFailsOnItsWayLeavesNothingBehind) {
    std::string junk = dir_ + "/srvjunk.dat";
    Learn(L("money|5;"), 1);
    // Words long enough to be allocated wherever they are copied.
    std::string text;
    for (int i = 0; i < 40; i++) text += "a-learnt-word-of-some-length-" + std::to_string(i) + "|2;";
    const std::string list = L(text);
    auto state = [&](CWordDatabase& db) {
        std::vector<int32_t> counts;
        for (int i = 0; i < 40; i += 13) {
            std::string word = "a-learnt-word-of-some-length-" + std::to_string(i);
            int32_t looked = -1;
            if (LookUpKey(word.c_str(), &looked, &db.index) != 1) looked = 0;
            EXPECT_EQ(looked, Count(db, word.c_str())) << word << ": key table and tree differ";
            counts.push_back(looked);
        }
        counts.push_back(db.numMails);
        return counts;
    };
    int refused = 0;
    for (long at = 0;; at++) {
        SCOPED_TRACE("allocation " + std::to_string(at) + " refused");
        std::vector<int32_t> before = state(g_junkDatabase);
        std::string copy = list;
        t_refuseAt = at;
        LONG answer = LearnWords(U(""), U("PC1"), U("subject"), U(copy.c_str()), 1);
        bool fired = t_refuseAt < 0;
        t_refuseAt = -1;
        std::vector<int32_t> after = state(g_junkDatabase);
        std::vector<int32_t> expected = before;
        if (answer == 0)
            for (size_t i = 0; i < expected.size(); i++) expected[i] += i + 1 < expected.size() ? 2 : 1;
        ASSERT_EQ(after, expected) << "answered " << answer;
        {
            std::filesystem::remove(dir_ + "/copy.dat");
            std::filesystem::copy_file(junk, dir_ + "/copy.dat");
            CWordDatabase copy;
            copy.Open((dir_ + "/copy.dat").c_str());
            ASSERT_EQ(state(copy), expected) << "the file, answered " << answer;
        }
        ASSERT_TRUE(DatabaseLocksFree());
        if (!fired) {
            EXPECT_EQ(answer, 0);
            break;
        }
        if (answer != 0) refused++;
        // Every place is tried at the start, then every third.
        if (at >= 60) at += 2;
    }
    EXPECT_GT(refused, 10);
    EXPECT_GT(Score(L("a-learnt-word-of-some-length-0|1;")), 0.5);
}

TEST_F(ServerOperations, CountsAreAddedInOneSaturatingUpdate) {
    Learn(L("many|2147483000;"), 1);
    Learn(L("many|2147483000;none|0;minus|-4;"), 1);
    EXPECT_EQ(Count(g_junkDatabase, "many"), INT32_MAX);
    IndexEntry e{};
    strcpy(e.key, "none");
    EXPECT_EQ(FindKey(&e, &g_junkDatabase.index), 0);
    strcpy(e.key, "minus");
    EXPECT_EQ(FindKey(&e, &g_junkDatabase.index), 0);
}

TEST_F(ServerOperations, AnUnknownKindLearnsNothing) {
    for (LONG kind : {2, -1, 1000}) {
        EXPECT_EQ(Learn(L("free|3;"), kind), kLearnRefusedKind);
    }
    EXPECT_EQ(Count(g_junkDatabase, "free"), 0);
    EXPECT_EQ(Count(g_goodDatabase, "free"), 0);
    EXPECT_EQ(g_junkDatabase.numMails, 0);
    EXPECT_EQ(g_goodDatabase.numMails, 0);
}

TEST_F(ServerOperations, ScoringFollowsWhatWasLearnt) {
    EXPECT_DOUBLE_EQ(Score(L("money|1;")), 0.5);
    Learn(L("money|1;"), 1);
    double junk = Score(L("money|1;"));
    EXPECT_GT(junk, 0.5);
    Learn(L("meeting|1;"), 0);
    EXPECT_LT(Score(L("meeting|1;")), 0.5);
    // Word counts beyond the combiner's table are held to it.
    for (LONG n : {0, -5, 200, 201, 100000}) {
        double p = Score(L("money|1;meeting|1;"), n);
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 1.0);
    }
}

TEST_F(ServerOperations, ScoringAddsOneActivityLineOnlyWhileTheWindowExists) {
    Score(L("money|1;"));  // no window: nothing to add, nothing leaks
    CFakeActivityList list;
    g_activityList = &list;
    double p = Score(L("money|1;"), 15, "Hi %s%n");
    ASSERT_EQ(list.lines.size(), 1u);
    char expected[64];
    snprintf(expected, sizeof expected, "Msg 'Hi %%s%%n' prop=%f", p);
    EXPECT_EQ(list.lines[0].text, expected);
    ASSERT_TRUE(list.lines[0].details);
    EXPECT_EQ(list.lines[0].details->front(), "word    total");
    EXPECT_EQ(list.lines[0].details->back(), expected);
    Learn(L("money|1;"), 1);
    EXPECT_EQ(list.lines.size(), 1u);  // learning adds no line
}

TEST_F(ServerOperations, LogLinesAreTextNeverFormats) {
    CFakeActivityList list;
    g_activityList = &list;
    EXPECT_EQ(AddLogLine(U("PC1 %s %n")), 0);
    LogMessage("%s", std::string(600, 'x').c_str());
    ASSERT_EQ(list.lines.size(), 2u);
    EXPECT_EQ(list.lines[0].text, "PC1 %s %n");
    EXPECT_FALSE(list.lines[0].details);
    EXPECT_EQ(list.lines[1].text, std::string(511, 'x'));
    g_activityList = nullptr;
    EXPECT_EQ(AddLogLine(U("nobody sees this")), 0);
}

TEST_F(ServerOperations, AFailureInsideScoringAnswersHalfAndFreesTheLocks) {
    CFakeActivityList list;
    list.throwOnDetails = true;
    g_activityList = &list;
    EXPECT_DOUBLE_EQ(Score(L("money|1;")), 0.5);
    ASSERT_EQ(list.lines.size(), 1u);
    EXPECT_EQ(list.lines[0].text, "Error in GetSpamProps");
    EXPECT_TRUE(DatabaseLocksFree());
    // Learning, which keeps scoring away while it changes a database, goes on.
    g_activityList = nullptr;
    EXPECT_EQ(Learn(L("money|1;"), 1), 0);
    EXPECT_EQ(Count(g_junkDatabase, "money"), 1);
}

// Scoring calls run while learning calls change and save both databases:
// every count arrives, every score is a probability, the files are intact.
TEST_F(ServerOperations, ScoringAndLearningAtOnceLoseNothing) {
    Learn(L("money|4;meeting|1;"), 1);
    Learn(L("meeting|6;"), 0);
    std::atomic<bool> done{false};
    std::atomic<int> scored{0}, outside{0};
    std::vector<std::thread> scorers;
    for (int t = 0; t < 4; t++)
        scorers.emplace_back([&] {
            while (!done) {
                double p = Score(L("money|2;meeting|1;learnt0|1;learnt1|3;"));
                if (!(p >= 0.0 && p <= 1.0)) outside++;
                scored++;
            }
        });
    constexpr int kLearns = 12;
    std::vector<std::thread> learners;
    // Two learners share the good-mail database's saves.
    for (int t = 0; t < 3; t++)
        learners.emplace_back([&, t] {
            std::string list = L("learnt" + std::to_string(t) + "|2;money|1;");
            for (int i = 0; i < kLearns; i++) Learn(list, t % 2);
        });
    for (auto& l : learners) l.join();
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return scored.load() >= 8; }, 10000));
    done = true;
    for (auto& s : scorers) s.join();
    EXPECT_EQ(outside.load(), 0);
    EXPECT_EQ(Count(g_goodDatabase, "learnt0"), 2 * kLearns);
    EXPECT_EQ(Count(g_goodDatabase, "learnt2"), 2 * kLearns);
    EXPECT_EQ(Count(g_junkDatabase, "learnt1"), 2 * kLearns);
    EXPECT_EQ(Count(g_goodDatabase, "money"), 2 * kLearns);
    EXPECT_EQ(Count(g_junkDatabase, "money"), 4 + kLearns);
    EXPECT_EQ(g_goodDatabase.numMails, 1 + 2 * kLearns);
    EXPECT_EQ(g_junkDatabase.numMails, 1 + kLearns);
    // Every call returned once the file held it.
    for (auto [name, mails] : {std::pair{"srvmail.dat", 1 + 2 * kLearns}, {"srvjunk.dat", 1 + kLearns}}) {
        CWordDatabase copy;
        std::filesystem::copy_file(dir_ + "/" + name, dir_ + "/copy-" + name);
        copy.Open((dir_ + "/copy-" + name).c_str());
        EXPECT_EQ(copy.numMails, mails) << name;
        EXPECT_EQ(CheckIndex(&copy.index, nullptr), 1) << name;
    }
}

// A learner waits only for the scoring calls already inside: those that
// come after it wait behind it, however many threads keep scoring.
TEST_F(ServerOperations, ALearnerGetsInThroughAFloodOfScoring) {
    Learn(L("money|4;meeting|1;"), 1);
    std::string words;
    for (int i = 0; i < 3000; i++) words += "w" + std::to_string(i) + "|1;";
    const std::string list = L(words);
    std::atomic<bool> done{false};
    std::atomic<int> scored{0};
    // More scorers than processors: some are always inside, also while
    // others wait for a processor.
    std::vector<std::thread> scorers;
    unsigned n = std::min(32u, 4 * std::max(2u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < n; t++)
        scorers.emplace_back([&] {
            while (!done) {
                Score(list);
                scored++;
            }
        });
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return scored.load() >= 8; }, 10000));
    constexpr int kLearns = 5;
    std::atomic<int> learnt{0};
    std::thread learner([&] {
        for (int i = 0; i < kLearns; i++)
            if (Learn(L("learnt|1;"), 1) == 0) learnt++;
    });
    bool inTime = winlayer::test::WaitUntil([&] { return learnt.load() == kLearns; }, 5000);
    done = true;  // lets a learner that is kept out in
    learner.join();
    for (auto& s : scorers) s.join();
    EXPECT_TRUE(inTime) << learnt.load() << " of " << kLearns << " learning calls in 5 s";
    EXPECT_EQ(Count(g_junkDatabase, "learnt"), kLearns);
}

// An adder that throws leaves no count behind: the stop that follows ends.
TEST_F(ServerOperations, AThrowingAdderDoesNotHoldUpTheStop) {
    CFakeActivityList list;
    list.throwOnDetails = true;
    g_activityList = &list;
    EXPECT_THROW(AddActivityLine("line", new DetailLines{"detail"}), std::bad_alloc);
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        ClearActivityList(nullptr);
        stopped = true;
    });
    for (int i = 0; i < 5000 && !stopped; ++i) Sleep(1);
    EXPECT_TRUE(stopped);
    if (!stopped) stop.detach();  // the count is stuck: do not hang the run
    else stop.join();
}

// An activity list whose lines wait until the test lets them through.
class CSlowActivityList : public CActivityList {
public:
    void AddLine(const char*, DetailLines* details) override {
        entered = true;
        while (!release) std::this_thread::yield();
        delete details;
        added++;
    }
    std::atomic<bool> entered{false}, release{false};
    std::atomic<int> added{0};
};

TEST(ActivityList, ClearingWaitsForALineBeingAddedAndLaterLinesGoNowhere) {
    CSlowActivityList list;
    g_activityList = &list;
    std::thread adder([] { AddActivityLine("busy", new DetailLines{"d"}); });
    while (!list.entered) std::this_thread::yield();
    static std::atomic<int> pumped{0};
    static CSlowActivityList* slow = &list;
    std::thread clearer([] {
        ClearActivityList([] {
            if (++pumped == 3) slow->release = true;
        });
    });
    clearer.join();
    adder.join();
    EXPECT_GE(pumped.load(), 3);
    EXPECT_EQ(list.added.load(), 1);
    EXPECT_FALSE(ActivityListPresent());
    AddActivityLine("after", new DetailLines{"freed"});  // no list: the details are freed
    EXPECT_EQ(list.added.load(), 1);
}

}  // namespace
