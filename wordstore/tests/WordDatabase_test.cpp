/*
 * Tests CWordDatabase alone against its file-backed index: the defaults before and after Open,
 * refusing a file it cannot use, counting learnt words, saturating at INT_MAX, publishing on Save
 * to another process, and reporting failed saves. Counts are read straight from the index through
 * StoredCount rather than the in-memory map. The concurrency tests hold each database's lock
 * around learning and saving from several threads.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "WordDatabase.h"
#include "winlayer/testing.h"

namespace {

using winlayer::test::MachineDir;
using winlayer::test::ReadAll;
using winlayer::test::WriteAll;

// This returns -1 when no index key can be formed from the word or FindKey does not report a
// match, and the stored count otherwise.
int32_t StoredCount(CWordDatabase& db, const char* word) {
    IndexEntry e;
    if (!SetIndexKey(&e, word) || FindKey(&e, &db.index) != 1) return -1;
    return e.value;
}

TEST(WordDatabase, StartsEmptyAndOpenCreatesAnEmptyIndex) {
    CWordDatabase db;
    EXPECT_EQ(0, db.refCount);
    EXPECT_EQ(0, db.wordsUsed);
    // A constructed database defaults to 15 mails, and Open on a new file resets this to 0.
    EXPECT_EQ(15, db.numMails);
    EXPECT_EQ(0, db.distinctWords);
    EXPECT_FALSE(db.index.open);
    std::string path = MachineDir() + "/mail.dat";
    db.Open(path.c_str());
    // A newly created index file is 1032 bytes long.
    EXPECT_EQ(1032u, ReadAll(path).size());
    EXPECT_EQ(0, db.numMails);
    EXPECT_EQ(1, db.Save());
    EXPECT_EQ(0, StoredCount(db, NUM_EMAILS_KEY));
}

TEST(WordDatabase, OpenNeverReplacesAFileItCannotUse) {
    std::string path = MachineDir() + "/junk.dat";
    // On an unusable file, Open marks the index damaged, learning and saving both return 0, and
    // the file's content survives the destructor unchanged.
    WriteAll(path, std::string("not an index"));
    {
        CWordDatabase db;
        db.Open(path.c_str());
        EXPECT_TRUE(db.index.damaged);
        EXPECT_EQ(0, db.numMails);
        WordCountMap words;
        EXPECT_EQ(0, db.LearnWord(words, "money"));
        EXPECT_EQ(0, db.Save());
    }
    EXPECT_EQ("not an index", ReadAll(path));
}

TEST(WordDatabase, LearningCountsEveryOccurrence) {
    std::string path = MachineDir() + "/mail.dat";
    CWordDatabase db;
    db.Open(path.c_str());
    WordCountMap& words = db.mailWords;
    // Each occurrence is learnt and returns 1, giving a count of 2 in both the index and the map.
    // distinctWords counts the new map key only once.
    EXPECT_EQ(1, db.LearnWord(words, "offer"));
    EXPECT_EQ(1, db.LearnWord(words, "offer"));
    EXPECT_EQ(2, StoredCount(db, "offer"));
    EXPECT_EQ(2, words["offer"]);
    EXPECT_EQ(1, db.distinctWords);

    // A 20-character word enters the map. A 21-character word is learnt into the index but not the
    // map, and a 100-character word is refused entirely. Empty and null words add nothing, so
    // distinctWords is 2: "offer" and the 20-character word.
    std::string w20(20, 'a'), w21(21, 'b'), w100(100, 'c');
    db.AddWord(words, w20.c_str());
    EXPECT_EQ(1u, words.count(w20));
    EXPECT_EQ(1, db.LearnWord(words, w21.c_str()));
    EXPECT_EQ(0u, words.count(w21));
    EXPECT_EQ(1, StoredCount(db, w21.c_str()));
    EXPECT_EQ(0, db.LearnWord(words, w100.c_str()));
    db.AddWord(words, "");
    db.AddWord(words, nullptr);
    EXPECT_EQ(2, db.distinctWords);
    EXPECT_EQ(0, db.LearnWord(words, ""));
}

TEST(WordDatabase, CountsSaturateAtTheLimit) {
    std::string path = MachineDir() + "/mail.dat";
    CWordDatabase db;
    db.Open(path.c_str());
    // The stored count, the map count, distinctWords and numMails all stay at INT_MAX instead of
    // wrapping.
    EXPECT_EQ(1, db.SetCounter("huge", INT_MAX));
    WordCountMap words;
    words["many"] = INT_MAX;
    db.distinctWords = INT_MAX;
    db.LearnWord(words, "huge");
    db.AddWord(words, "many");
    db.AddWord(words, "fresh");
    EXPECT_EQ(INT_MAX, StoredCount(db, "huge"));
    EXPECT_EQ(INT_MAX, words["many"]);
    EXPECT_EQ(INT_MAX, db.distinctWords);
    db.numMails = INT_MAX;
    db.CountMail();
    EXPECT_EQ(INT_MAX, db.numMails);
}

TEST(WordDatabase, SaveMakesEverythingVisibleToAnotherProcess) {
    std::string path = MachineDir() + "/srvmail.dat";
    CWordDatabase db;
    db.Open(path.c_str());
    WordCountMap words;
    // With i % 700, words w0 to w599 are learnt three times and w600 to w699 twice.
    for (int i = 0; i < 2000; i++) db.LearnWord(words, ("w" + std::to_string(i % 700)).c_str());
    db.numMails = 3;
    EXPECT_EQ(1, db.Save());
    EXPECT_TRUE(db.index.open);
    // This word is learnt after Save, so the other process must not see it.
    db.LearnWord(words, "unsaved");
    pid_t pid = fork();
    if (pid == 0) {
        CWordDatabase other;
        other.Open(path.c_str());
        bool ok = other.numMails == 3 && StoredCount(other, "w5") == 3 &&
                  StoredCount(other, "w699") == 2 && StoredCount(other, "unsaved") == -1 &&
                  CheckIndex(&other.index, nullptr) == 1;
        // _exit ends the child without running the test framework's shutdown, and the exit status
        // carries the result to the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(WordDatabase, SaveReportsAFileThatCannotBeWritten) {
    std::string dir = winlayer::test::MakeTempDir("gone");
    std::string path = dir + "/mail.dat";
    CWordDatabase db;
    db.Open(path.c_str());
    WordCountMap words;
    db.LearnWord(words, "kept");
    EXPECT_EQ(1, db.Save());
    // The file goes away under the database: reopening fails.
    unlink(path.c_str());
    EXPECT_EQ(0, db.Save());
    CWordDatabase never;
    EXPECT_EQ(0, never.Save());
}

struct LearnJob {
    CWordDatabase* db;
    int words;
};

// Every learn and every 500th save happen under the database's lock. With 3000 words over 997
// keys, w0 is learnt at i = 0, 997, 1994 and 2991, giving 4, and w996 three times, giving 3. Two
// jobs share one database, so its counts double.
DWORD WINAPI LearnWords(LPVOID param) {
    LearnJob* job = static_cast<LearnJob*>(param);
    for (int i = 0; i < job->words; i++) {
        EnterCriticalSection(&job->db->lock);
        job->db->LearnWord(job->db->mailWords, ("w" + std::to_string(i % 997)).c_str());
        if (i % 500 == 499) job->db->Save();
        LeaveCriticalSection(&job->db->lock);
    }
    return 0;
}

// Threads learning into one shared and two own databases at once.
TEST(WordDatabase, ConcurrentLearnersLoseNothing) {
    std::string dir = MachineDir();
    CWordDatabase shared, a, b;
    shared.Open((dir + "/shared.dat").c_str());
    a.Open((dir + "/a.dat").c_str());
    b.Open((dir + "/b.dat").c_str());
    LearnJob jobs[] = {{&shared, 3000}, {&shared, 3000}, {&a, 3000}, {&b, 3000}};
    HANDLE threads[4];
    for (int i = 0; i < 4; i++)
        threads[i] = CreateThread(nullptr, 0, LearnWords, &jobs[i], 0, nullptr);
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    for (CWordDatabase* db : {&shared, &a, &b}) {
        int factor = db == &shared ? 2 : 1;
        EXPECT_EQ(factor * 4, StoredCount(*db, "w0"));
        EXPECT_EQ(factor * 3, StoredCount(*db, "w996"));
        EXPECT_EQ(1, CheckIndex(&db->index, nullptr));
    }
}

// Open and Save run while this thread already holds the lock. If they enter it themselves, the
// lock must let the holding thread in again.
TEST(WordDatabase, LockIsRecursive) {
    CWordDatabase db;
    EnterCriticalSection(&db.lock);
    db.Open((MachineDir() + "/mail.dat").c_str());
    EXPECT_EQ(1, db.Save());
    LeaveCriticalSection(&db.lock);
}

}  // namespace
