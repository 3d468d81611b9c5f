#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CrashTrial.h"
#include "IndexFile.h"
#include "IndexJournal.h"
#include "winlayer/testing.h"

namespace {

using winlayer::test::MachineDir;
using winlayer::test::ReadAll;
using winlayer::test::WriteAll;

std::vector<std::pair<int32_t, int32_t>> g_errors;
void RecordError(int32_t code, int32_t position) {
    g_errors.push_back({code, position});
}

class IndexFileTest : public ::testing::Test {
public:
    void SetUp() override {
        g_errors.clear();
        SetIndexErrorHook(RecordError);
        path_ = MachineDir() + "/words.dat";
    }
    void TearDown() override { SetIndexErrorHook(nullptr); }

    static IndexEntry Entry(const std::string& key, int32_t value = 0) {
        IndexEntry e;
        memset(&e, 0x55, sizeof e);
        EXPECT_TRUE(SetIndexKey(&e, key.c_str()));
        e.value = value;
        return e;
    }
    static int32_t Add(IndexDescriptor* d, const std::string& key, int32_t value) {
        IndexEntry e = Entry(key, value);
        return AddKey(&e, d);
    }
    static int32_t Del(IndexDescriptor* d, const std::string& key) {
        IndexEntry e = Entry(key);
        return DeleteKey(&e, d);
    }
    static std::map<std::string, int32_t> Walk(IndexDescriptor* d) {
        std::map<std::string, int32_t> m;
        IndexEntry e;
        FirstKey(d);
        while (NextKey(&e, d) == 1) m[e.key] = e.value;
        return m;
    }
    static void ExpectIntact(IndexDescriptor* d) {
        std::string problems;
        EXPECT_EQ(1, CheckIndex(d, &problems)) << problems;
    }
    // Plain (uncomplemented) int32 at offset of a stored file.
    static int32_t StoredInt(const std::string& bytes, size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(~bytes[at + i])) << (8 * i);
        return static_cast<int32_t>(v);
    }
    static void PutStoredInt(std::string& bytes, size_t at, int32_t value) {
        for (int i = 0; i < 4; i++)
            bytes[at + i] = static_cast<char>(
                ~static_cast<uint8_t>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
    }
    // Keys of 20 bytes; 60 of them split a root leaf.
    static std::string Word(int i) {
        char b[32];
        snprintf(b, sizeof b, "word%016d", i);
        return b;
    }

    std::string path_;
};

TEST_F(IndexFileTest, NewFileIsTheEmptyTreeOf1032Bytes) {
    IndexDescriptor d;
    EXPECT_EQ(1, CreateIndex(path_.c_str(), &d, 0));
    EXPECT_TRUE(d.open);
    IndexEntry e;
    EXPECT_EQ(-2, NextKey(&e, &d));
    EXPECT_EQ(1, CloseIndex(&d));
    std::string bytes = ReadAll(path_);
    ASSERT_EQ(1032u, bytes.size());
    const unsigned char head[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(bytes.data(), head, 12));
    const unsigned char tail[8] = {0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff};
    EXPECT_EQ(0, memcmp(bytes.data() + 1024, tail, 8));
    struct stat st;
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    // In the machine directory a new file is its owner's alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    OpenIndex(path_.c_str(), &d, 0);
    EXPECT_EQ(-2, NextKey(&e, &d));
    ExpectIntact(&d);
    CloseIndex(&d);
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(IndexFileTest, LeafEntryIsStoredComplemented) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    EXPECT_EQ(1, Add(&d, "free", 3));
    CloseIndex(&d);
    std::string bytes = ReadAll(path_);
    const unsigned char entry[13] = {0x00, 0x00, 0x00, 0x00, 0xfc, 0xff, 0xff,
                                     0xff, 0x99, 0x8d, 0x9a, 0x9a, 0xff};
    ASSERT_EQ(1032u, bytes.size());
    EXPECT_EQ(0, memcmp(bytes.data() + 12, entry, 13));
    EXPECT_EQ(13, StoredInt(bytes, 4));
}

TEST_F(IndexFileTest, FirstRootSplitMakesTwoBlocksAndLevelTwo) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    int i = 0;
    for (; d.levelCount == 1; i++) ASSERT_EQ(1, Add(&d, Word(i), i));
    // Nothing reaches the file before the save.
    EXPECT_EQ(1032u, ReadAll(path_).size());
    ExpectIntact(&d);
    CloseIndex(&d);
    std::string bytes = ReadAll(path_);
    ASSERT_EQ(3080u, bytes.size());
    EXPECT_EQ(2, StoredInt(bytes, 1028));
    EXPECT_EQ(-1, StoredInt(bytes, 1024));
    // The root's child0 is the old root's left half at 2056; its one entry
    // leads to the right half at 1032.
    EXPECT_EQ(2056, StoredInt(bytes, 8));
    EXPECT_EQ(1032, StoredInt(bytes, 12));
    EXPECT_EQ(1032, StoredInt(bytes, 1032));
    EXPECT_EQ(2056, StoredInt(bytes, 2056));
    // 34 entries of 29 bytes fill the root (986 bytes); the 35th splits it
    // at the last entry starting before 986 / 2 + 4: entry 17 moves up, the
    // left half keeps entries 0..16, the right half takes 18..34.
    ASSERT_EQ(35, i);
    auto keyAt = [&](size_t blockOffset) {
        std::string k;
        for (size_t p = blockOffset + 20; static_cast<uint8_t>(~bytes[p]) != 0; p++)
            k.push_back(static_cast<char>(~bytes[p]));
        return k;
    };
    EXPECT_EQ(29, StoredInt(bytes, 4));
    EXPECT_EQ(Word(17), keyAt(0));
    EXPECT_EQ(17 * 29, StoredInt(bytes, 2056 + 4));
    EXPECT_EQ(Word(0), keyAt(2056));
    EXPECT_EQ(-1, StoredInt(bytes, 2056 + 8));
    EXPECT_EQ(17 * 29, StoredInt(bytes, 1032 + 4));
    EXPECT_EQ(Word(18), keyAt(1032));
    OpenIndex(path_.c_str(), &d, 0);
    ExpectIntact(&d);
    EXPECT_EQ(static_cast<size_t>(i), Walk(&d).size());
    CloseIndex(&d);
}

// From the first split (left 0..16 at 2056, root 17, right 18..34 at 1032),
// deleting key 34 leaves the right leaf below 506 bytes: it takes the
// separator, merges into the left leaf, and the root absorbs that leaf.
TEST_F(IndexFileTest, MergeIntoTheRootFreesBothBlocks) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    for (int i = 0; i < 35; i++) Add(&d, Word(i), i);
    ASSERT_EQ(2, d.levelCount);
    ASSERT_EQ(1, Del(&d, Word(34)));
    ExpectIntact(&d);
    EXPECT_EQ(1, d.levelCount);
    EXPECT_EQ(34 * 29, d.root.used);
    EXPECT_EQ(-1, d.root.child0);
    EXPECT_EQ(2056, d.root.self);
    EXPECT_EQ(2056, d.freeHead);
    CloseIndex(&d);
    std::string bytes = ReadAll(path_);
    ASSERT_EQ(3080u, bytes.size());
    EXPECT_EQ(1032, StoredInt(bytes, 2056));
    EXPECT_EQ(-2, StoredInt(bytes, 2056 + 8));
    EXPECT_EQ(-1, StoredInt(bytes, 1032));
    EXPECT_EQ(-2, StoredInt(bytes, 1032 + 8));
    // The next split takes the freed blocks again instead of growing the file.
    OpenIndex(path_.c_str(), &d, 0);
    Add(&d, Word(34), 34);
    EXPECT_EQ(2, d.levelCount);
    EXPECT_EQ(-1, d.freeHead);
    EXPECT_EQ(1032, d.root.child0);
    ExpectIntact(&d);
    CloseIndex(&d);
    EXPECT_EQ(3080u, ReadAll(path_).size());
}

TEST_F(IndexFileTest, PresentKeysAbsentKeysAndTheLastKey) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    EXPECT_EQ(1, Add(&d, "alpha", 1));
    EXPECT_EQ(0, Add(&d, "alpha", 2));
    IndexEntry e = Entry("alpha");
    EXPECT_EQ(1, FindKey(&e, &d));
    EXPECT_EQ(1, e.value);
    EXPECT_EQ(-1, e.child);
    e = Entry("beta");
    EXPECT_EQ(0, FindKey(&e, &d));
    EXPECT_EQ(0, Del(&d, "beta"));
    e = Entry("alpha");
    EXPECT_EQ(1, DeleteKey(&e, &d));
    EXPECT_EQ(1, e.value);
    EXPECT_EQ(0, d.root.used);
    EXPECT_EQ(-1, d.root.child0);
    ExpectIntact(&d);
    CloseIndex(&d);
}

TEST_F(IndexFileTest, KeysOutsideOneTo99BytesAreRefusedAndNotCopied) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    IndexEntry e;
    memset(&e, 'x', sizeof e);  // 100 bytes without a zero: too long
    e.value = 7;
    EXPECT_EQ(0, AddKey(&e, &d));
    EXPECT_EQ(0, FindKey(&e, &d));
    EXPECT_EQ(0, DeleteKey(&e, &d));
    EXPECT_EQ(-2, LocateKey(&e, &d));
    EXPECT_EQ(7, e.value);
    e.key[0] = 0;  // empty
    EXPECT_EQ(0, AddKey(&e, &d));
    EXPECT_FALSE(SetIndexKey(&e, std::string(100, 'y').c_str()));
    EXPECT_TRUE(SetIndexKey(&e, std::string(99, 'y').c_str()));
    EXPECT_EQ(1, AddKey(&e, &d));
    ExpectIntact(&d);
    CloseIndex(&d);
    OpenIndex(path_.c_str(), &d, 0);
    EXPECT_EQ(1u, Walk(&d).size());
    CloseIndex(&d);
}

TEST_F(IndexFileTest, ClosedDescriptorNeverWritesAndFindsNothing) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    Add(&d, "kept", 1);
    CloseIndex(&d);
    std::string before = ReadAll(path_);
    EXPECT_FALSE(d.open);
    EXPECT_EQ(0, Add(&d, "lost", 1));
    EXPECT_EQ(0, Del(&d, "kept"));
    IndexEntry e = Entry("kept");
    EXPECT_EQ(0, FindKey(&e, &d));
    EXPECT_EQ(-2, NextKey(&e, &d));
    EXPECT_EQ(1, CloseIndex(&d));
    EXPECT_EQ(before, ReadAll(path_));

    IndexDescriptor never;
    EXPECT_EQ(1, OpenIndex((MachineDir() + "/missing/none.dat").c_str(), &never, 0));
    EXPECT_FALSE(never.open);
    EXPECT_TRUE(never.failed);
    ASSERT_FALSE(g_errors.empty());
    EXPECT_EQ(0, g_errors.back().first);
    EXPECT_EQ(0, Add(&never, "x", 1));
}

TEST_F(IndexFileTest, UnsavedChangesNeverReachTheFile) {
    {
        IndexDescriptor d;
        CreateIndex(path_.c_str(), &d, 0);
        Add(&d, "saved", 1);
        CloseIndex(&d);
        OpenIndex(path_.c_str(), &d, 0);
        for (int i = 0; i < 500; i++) Add(&d, Word(i), i);
        Del(&d, "saved");
        EXPECT_EQ(1032u, ReadAll(path_).size());
        // Destroyed without a save, as in a crash.
    }
    IndexDescriptor d;
    OpenIndex(path_.c_str(), &d, 0);
    ExpectIntact(&d);
    auto m = Walk(&d);
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ(1, m["saved"]);
    CloseIndex(&d);
}

// Walks in both directions, LocateKey and deletion of inner keys.
TEST_F(IndexFileTest, WalksInUnsignedByteOrderBothWays) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    std::map<std::string, int32_t> model;
    for (int i = 0; i < 400; i++) {
        std::string k = Word(i * 7 % 400) + std::string(60, 'p');
        if (i % 5 == 0) k = "\xc3\xa4" + k;
        model[k] = i;
        ASSERT_EQ(1, Add(&d, k, i));
    }
    ASSERT_GE(d.levelCount, 3);
    std::vector<std::string> forward, backward;
    IndexEntry e;
    FirstKey(&d);
    while (NextKey(&e, &d) == 1) forward.push_back(e.key);
    LastKey(&d);
    while (PrevKey(&e, &d) == 1) backward.push_back(e.key);
    std::vector<std::string> expected;
    for (auto& [k, v] : model) expected.push_back(k);
    EXPECT_EQ(expected, forward);
    EXPECT_EQ(std::vector<std::string>(expected.rbegin(), expected.rend()), backward);
    EXPECT_EQ("\xc3\xa4", expected.back().substr(0, 2));

    // A proper prefix of a key lies between it and the key before.
    e = Entry(expected[10].substr(0, expected[10].size() - 1));
    EXPECT_EQ(0, LocateKey(&e, &d));
    EXPECT_EQ(expected[10], e.key);
    e = Entry("\xff");
    EXPECT_EQ(-2, LocateKey(&e, &d));

    // Every key of the root is an inner key: delete them one by one.
    while (d.levelCount > 1 && d.root.used > 0) {
        std::string k = reinterpret_cast<const char*>(d.root.entries + 8);
        ASSERT_EQ(1, Del(&d, k));
        model.erase(k);
        ExpectIntact(&d);
        ASSERT_EQ(model, Walk(&d));
    }
    CloseIndex(&d);
}

TEST_F(IndexFileTest, MergedBlocksGoToTheFreeListAndAreReused) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    for (int i = 0; i < 300; i++) Add(&d, Word(i), i);
    CloseIndex(&d);
    size_t full = ReadAll(path_).size();
    OpenIndex(path_.c_str(), &d, 0);
    int32_t levels = d.levelCount;
    for (int i = 0; i < 300 && d.freeHead == -1; i++) ASSERT_EQ(1, Del(&d, Word(i)));
    ASSERT_NE(-1, d.freeHead);
    ExpectIntact(&d);
    int32_t reused = d.freeHead;
    CloseIndex(&d);
    EXPECT_EQ(full, ReadAll(path_).size());
    OpenIndex(path_.c_str(), &d, 0);
    EXPECT_EQ(reused, d.freeHead);
    for (int i = 0; i < 300; i++) Add(&d, Word(i), i);
    ExpectIntact(&d);
    CloseIndex(&d);
    EXPECT_EQ(full, ReadAll(path_).size());

    // Deleting everything makes the root absorb its children level by level.
    OpenIndex(path_.c_str(), &d, 0);
    EXPECT_EQ(levels, d.levelCount);
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(1, Del(&d, Word(i)));
        if (i % 10 == 0) ExpectIntact(&d);
    }
    EXPECT_EQ(1, d.levelCount);
    EXPECT_EQ(0, d.root.used);
    ExpectIntact(&d);
    CloseIndex(&d);
}

TEST_F(IndexFileTest, TwoOpenFilesKeepTheirOwnBlocks) {
    std::string other = MachineDir() + "/other.dat";
    IndexDescriptor a, b;
    CreateIndex(path_.c_str(), &a, 0);
    CreateIndex(other.c_str(), &b, 0);
    for (int i = 0; i < 200; i++) {
        Add(&a, Word(i), i);
        Add(&b, Word(i), -i);
    }
    std::string otherBefore = ReadAll(other);
    CloseIndex(&a);
    EXPECT_EQ(otherBefore, ReadAll(other));
    auto m = Walk(&b);
    ASSERT_EQ(200u, m.size());
    EXPECT_EQ(-5, m[Word(5)]);
    ExpectIntact(&b);
    CloseIndex(&b);
    OpenIndex(path_.c_str(), &a, 0);
    EXPECT_EQ(5, Walk(&a)[Word(5)]);
    CloseIndex(&a);
}

// A descriptor reopening its file sees what another descriptor saved there
// in between, even when only a value changed.
TEST_F(IndexFileTest, ReopenSeesAnotherDescriptorsSave) {
    IndexDescriptor a, b;
    CreateIndex(path_.c_str(), &a, 0);
    for (int i = 0; i < 200; i++) Add(&a, Word(i), i);
    int32_t value = 0;
    ASSERT_EQ(1, LookUpKey(Word(199).c_str(), &value, &a));  // a's key table is built
    CloseIndex(&a);
    OpenIndex(path_.c_str(), &b, 0);
    IndexEntry e = Entry(Word(199));
    ASSERT_EQ(1, DeleteKey(&e, &b));
    e.value = -199;
    ASSERT_EQ(1, AddKey(&e, &b));
    // Only the value changed: the file's header and length stay the same.
    CloseIndex(&b);
    OpenIndex(path_.c_str(), &a, 0);
    e = Entry(Word(199));
    ASSERT_EQ(1, FindKey(&e, &a));
    EXPECT_EQ(-199, e.value);
    ASSERT_EQ(1, LookUpKey(Word(199).c_str(), &value, &a));
    EXPECT_EQ(-199, value);
    CloseIndex(&a);
}

// Random changes against std::map, with the structure check after every
// step and every reopen.
TEST_F(IndexFileTest, RandomChangesMatchAModelMap) {
    std::mt19937 rng(20240607);
    std::map<std::string, int32_t> model;
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    auto randomKey = [&]() {
        std::string k;
        int len =
            rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 99) : 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < len; i++) k.push_back(static_cast<char>(1 + rng() % 255));
        if (rng() % 2) k[0] = static_cast<char>('a' + rng() % 3);
        return k;
    };
    // NextKey from the current position yields the next greater key.
    auto expectNextAfter = [&](const std::string& k) {
        IndexEntry next;
        auto up = model.upper_bound(k);
        if (up == model.end()) {
            EXPECT_EQ(-2, NextKey(&next, &d));
        } else {
            ASSERT_EQ(1, NextKey(&next, &d));
            EXPECT_EQ(up->first, next.key);
        }
    };
    std::vector<std::string> known;
    for (int step = 0; step < 6000; step++) {
        int op = static_cast<int>(rng() % 10);
        std::string k = (!known.empty() && rng() % 2) ? known[rng() % known.size()] : randomKey();
        IndexEntry e = Entry(k, step);
        if (op < 5) {
            bool present = model.count(k) != 0;
            ASSERT_EQ(present ? 0 : 1, AddKey(&e, &d)) << step;
            if (!present) {
                model[k] = step;
                known.push_back(k);
                expectNextAfter(k);  // the position is at the new key
            }
        } else if (op < 8) {
            auto it = model.find(k);
            ASSERT_EQ(it == model.end() ? 0 : 1, DeleteKey(&e, &d)) << step;
            if (it != model.end()) {
                EXPECT_EQ(it->second, e.value);
                model.erase(it);
                expectNextAfter(k);  // the position is where the key was
            }
        } else if (op < 9) {
            auto it = model.find(k);
            // The read-only look-up agrees and leaves the position alone.
            int32_t value = -7;
            IndexEntry at;
            int32_t before = NextKey(&at, &d);
            std::string atKey = before == 1 ? at.key : "";
            if (before == 1) PrevKey(&at, &d);
            ASSERT_EQ(it == model.end() ? 0 : 1, LookUpKey(k.c_str(), &value, &d)) << step;
            if (it != model.end()) EXPECT_EQ(it->second, value);
            ASSERT_EQ(before, NextKey(&at, &d)) << step;
            if (before == 1) EXPECT_EQ(atKey, at.key);
            ASSERT_EQ(it == model.end() ? 0 : 1, FindKey(&e, &d)) << step;
            if (it != model.end()) {
                EXPECT_EQ(it->second, e.value);
            }
        } else {
            auto lb = model.lower_bound(k);
            int32_t r = LocateKey(&e, &d);
            if (lb == model.end()) {
                EXPECT_EQ(-2, r);
            } else {
                EXPECT_EQ(lb->first == k ? 1 : 0, r);
                EXPECT_EQ(lb->first, e.key);
            }
        }
        std::string problems;
        ASSERT_EQ(1, CheckIndex(&d, &problems)) << "step " << step << "\n" << problems;
        if (step % 500 == 499) {
            CloseIndex(&d);
            ASSERT_FALSE(d.failed);
            OpenIndex(path_.c_str(), &d, 0);
            ASSERT_EQ(1, CheckIndex(&d, &problems)) << problems;
            ASSERT_EQ(model, Walk(&d));
        }
    }
    ASSERT_EQ(model, Walk(&d));
    CloseIndex(&d);
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(IndexFileTest, CompleteJournalIsReplayedAndIncompleteOneDropped) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    Add(&d, "old", 1);
    CloseIndex(&d);
    std::string saved = ReadAll(path_);
    OpenIndex(path_.c_str(), &d, 0);
    for (int i = 0; i < 100; i++) Add(&d, Word(i), i);
    CloseIndex(&d);
    std::string later = ReadAll(path_);
    ASSERT_GT(later.size(), saved.size());

    // A save interrupted after its journal was complete.
    CIndexJournal journal(static_cast<int32_t>(saved.size()));
    journal.AddRecord(0, saved.data(), static_cast<uint32_t>(saved.size()));
    ASSERT_TRUE(journal.Write(path_));
    std::string journalBytes = ReadAll(IndexJournalPath(path_));
    OpenIndex(path_.c_str(), &d, 0);
    EXPECT_EQ(saved, ReadAll(path_));
    EXPECT_NE(0, access(IndexJournalPath(path_).c_str(), F_OK));
    EXPECT_EQ(1u, Walk(&d).size());
    CloseIndex(&d);

    // A journal cut short was never complete: the file stays as it is.
    WriteAll(path_, later);
    WriteAll(IndexJournalPath(path_), journalBytes.substr(0, journalBytes.size() - 3));
    OpenIndex(path_.c_str(), &d, 0);
    EXPECT_EQ(later, ReadAll(path_));
    EXPECT_NE(0, access(IndexJournalPath(path_).c_str(), F_OK));
    EXPECT_EQ(100u + 1, Walk(&d).size());
    CloseIndex(&d);
}

// Half of the trials also kill the first reopen, which replays the save.
TEST_F(IndexFileTest, KilledWriterLeavesTheLastSave) {
    int failures = 0;
    for (uint32_t trial = 0; trial < 30; trial++) {
        int delay = 200 + static_cast<int>((trial * 2654435761u) % 40000);
        int recoveryDelay = trial % 2 ? static_cast<int>(trial * 97 % 2000) : -1;
        crashtrial::Result r = crashtrial::RunTrial(path_, trial + 1, delay, recoveryDelay);
        EXPECT_TRUE(r.intact && r.matches)
            << "trial " << trial << " saved " << r.saved << ": " << r.problem;
        if (!(r.intact && r.matches)) failures++;
    }
    EXPECT_EQ(0, failures);
}

// ---- damaged files ----

struct DamageCase {
    const char* name;
    void (*damage)(std::string& bytes);
};

class DamagedIndexTest : public IndexFileTest, public ::testing::WithParamInterface<DamageCase> {};

// A three-level file: root at 0, inner blocks and leaves after 1032.
std::string ThreeLevelFile(const std::string& path) {
    IndexDescriptor d;
    CreateIndex(path.c_str(), &d, 0);
    for (int i = 0; d.levelCount < 3; i++) {
        char b[32];
        snprintf(b, sizeof b, "word%016d", i);
        IndexEntry e;
        SetIndexKey(&e, b);
        e.value = i;
        AddKey(&e, &d);
    }
    CloseIndex(&d);
    return ReadAll(path);
}

TEST_P(DamagedIndexTest, IsReportedFindsNothingAndIsNeverWritten) {
    std::string bytes = ThreeLevelFile(path_);
    GetParam().damage(bytes);
    WriteAll(path_, bytes);
    g_errors.clear();
    IndexDescriptor d;
    OpenIndex(path_.c_str(), &d, 0);
    IndexEntry e;
    FirstKey(&d);
    int walked = 0;
    while (NextKey(&e, &d) == 1 && walked < 100000) walked++;
    EXPECT_LT(walked, 100000);
    for (int i = 0; i < 50; i++) {
        e = Entry(Word(i * 13));
        FindKey(&e, &d);
    }
    // Enough additions to split blocks: a damaged free list shows only then.
    for (int i = 0; i < 300 && !d.damaged; i++) Add(&d, "added" + Word(i), i);
    EXPECT_TRUE(d.damaged);
    ASSERT_FALSE(g_errors.empty());
    EXPECT_EQ(3, g_errors.front().first);
    e = Entry(Word(3));
    EXPECT_EQ(0, FindKey(&e, &d));
    EXPECT_EQ(0, Add(&d, "new", 1));
    EXPECT_EQ(0, Del(&d, Word(3)));
    EXPECT_EQ(-2, NextKey(&e, &d));
    EXPECT_EQ(0, CheckIndex(&d, nullptr));
    CloseIndex(&d);
    EXPECT_EQ(bytes, ReadAll(path_));
}

// Root entries start at byte 12; the first block after the header at 1032.
const DamageCase kDamageCases[] = {
    {"TruncatedToPartOfTheHeader", [](std::string& b) { b.resize(1000); }},
    {"TruncatedInsideABlock", [](std::string& b) { b.resize(b.size() - 500); }},
    {"RootUsedAbove1012", [](std::string& b) { IndexFileTest::PutStoredInt(b, 4, 2000); }},
    {"BlockUsedNegative", [](std::string& b) { IndexFileTest::PutStoredInt(b, 1032 + 4, -8); }},
    {"KeyWithoutZeroByte",
     [](std::string& b) {
         int32_t used = IndexFileTest::StoredInt(b, 1032 + 4);
         b[1032 + 12 + used - 1] = static_cast<char>(~'x');
     }},
    {"ChildOffsetOutsideTheFile",
     [](std::string& b) {
         IndexFileTest::PutStoredInt(b, 8, static_cast<int32_t>(b.size()) + 1024);
     }},
    {"ChildOffsetBetweenBlocks", [](std::string& b) { IndexFileTest::PutStoredInt(b, 8, 1500); }},
    {"SelfDoesNotMatch", [](std::string& b) { IndexFileTest::PutStoredInt(b, 1032, 2056); }},
    {"CycleBackToAnInnerBlock",
     [](std::string& b) {
         // Every block below the root points its child0 at the root's child0.
         int32_t top = IndexFileTest::StoredInt(b, 8);
         for (size_t off = 1032; off + 1024 <= b.size(); off += 1024)
             if (IndexFileTest::StoredInt(b, off + 8) != -1)
                 IndexFileTest::PutStoredInt(b, off + 8, top);
     }},
    {"LevelCountAboveEight", [](std::string& b) { IndexFileTest::PutStoredInt(b, 1028, 9); }},
    {"LevelCountDeeperThanTheTree",
     [](std::string& b) { IndexFileTest::PutStoredInt(b, 1028, 4); }},
    {"FreeListHeadOutsideTheFile",
     [](std::string& b) { IndexFileTest::PutStoredInt(b, 1024, 999999); }},
    {"FreeListHeadAtATreeBlock",
     [](std::string& b) { IndexFileTest::PutStoredInt(b, 1024, 1032); }},
};

INSTANTIATE_TEST_SUITE_P(Table, DamagedIndexTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& i) {
                             return i.param.name;
                         });

}  // namespace

namespace {

// Random bytes of a valid file changed: whatever the module makes of it, it
// neither crashes nor hangs, and a file it found damaged is never written.
TEST_F(IndexFileTest, RandomlyChangedFilesAreSafe) {
    std::string valid = ThreeLevelFile(path_);
    std::mt19937 rng(77);
    for (int variant = 0; variant < 1000; variant++) {
        std::string bytes = valid;
        int changes = 1 + static_cast<int>(rng() % 4);
        for (int c = 0; c < changes; c++) {
            size_t at = rng() % bytes.size();
            if (rng() % 2) {
                bytes[at] = static_cast<char>(rng());
            } else {
                // A plausible offset or count in an integer field.
                at -= at % 4;
                if (at + 4 <= bytes.size())
                    PutStoredInt(bytes, at, static_cast<int32_t>(rng() % 8192) - 4);
            }
        }
        WriteAll(path_, bytes);
        IndexDescriptor d;
        OpenIndex(path_.c_str(), &d, 0);
        IndexEntry e;
        FirstKey(&d);
        int walked = 0;
        while (NextKey(&e, &d) == 1 && walked < 100000) walked++;
        ASSERT_LT(walked, 100000) << variant;
        LastKey(&d);
        for (walked = 0; PrevKey(&e, &d) == 1 && walked < 100000;) walked++;
        ASSERT_LT(walked, 100000) << variant;
        for (int i = 0; i < 120; i++) {
            std::string k = Word(static_cast<int>(rng() % 200));
            e = Entry(k, i);
            switch (rng() % 3) {
                case 0:
                    FindKey(&e, &d);
                    break;
                case 1:
                    AddKey(&e, &d);
                    break;
                default:
                    DeleteKey(&e, &d);
                    break;
            }
        }
        CheckIndex(&d, nullptr);
        bool damaged = d.damaged;
        CloseIndex(&d);
        if (damaged) {
            ASSERT_EQ(bytes, ReadAll(path_)) << variant;
        }
    }
}

// On any damage the read-only look-up answers, reports and marks exactly
// what the same sequence of FindKey calls does.
TEST_F(IndexFileTest, LookUpOnChangedFilesMatchesFindKey) {
    std::string valid = ThreeLevelFile(path_);
    std::mt19937 rng(91);
    std::vector<std::string> keys;
    for (int i = 0; i < 120; i++) keys.push_back(Word(static_cast<int>(rng() % 200)));
    keys.push_back(std::string(100, 'x'));
    for (int variant = 0; variant < 600; variant++) {
        std::string bytes = valid;
        if (variant > 0) {
            int changes = 1 + static_cast<int>(rng() % 3);
            for (int c = 0; c < changes; c++) {
                size_t at = rng() % bytes.size();
                if (rng() % 2) {
                    bytes[at] = static_cast<char>(rng());
                } else {
                    at -= at % 4;
                    if (at + 4 <= bytes.size())
                        PutStoredInt(bytes, at, static_cast<int32_t>(rng() % 8192) - 4);
                }
            }
        }
        struct Run {
            std::vector<std::pair<int32_t, int32_t>> answers, errors;
            bool damaged = false;
        } runs[2];
        for (int r = 0; r < 2; r++) {
            // A path of its own, so that no blocks kept from a close are met.
            std::string path = path_ + std::to_string(variant) + "-" + std::to_string(r);
            WriteAll(path, bytes);
            g_errors.clear();
            IndexDescriptor d;
            OpenIndex(path.c_str(), &d, 0);
            for (const std::string& k : keys) {
                int32_t value = 0;
                int32_t found;
                if (r == 0) {
                    found = LookUpKey(k.c_str(), &value, &d);
                } else {
                    IndexEntry e;
                    found = SetIndexKey(&e, k.c_str()) ? FindKey(&e, &d) : 0;
                    if (found == 1) value = e.value;
                }
                runs[r].answers.push_back({found, found == 1 ? value : 0});
            }
            runs[r].errors = g_errors;
            runs[r].damaged = d.damaged;
            CloseIndex(&d);
        }
        ASSERT_EQ(runs[1].damaged, runs[0].damaged) << variant;
        ASSERT_EQ(runs[1].answers, runs[0].answers) << variant;
        ASSERT_EQ(runs[1].errors, runs[0].errors) << variant;
        ASSERT_EQ(runs[1].damaged, runs[0].damaged) << variant;
    }
}

// Counting words with CountKey, in place where it can, leaves every byte of the
// saved file as removing and adding each counted key does; the look-up table,
// kept current through every change and save, changes no byte either and
// answers as the tree does.
TEST_F(IndexFileTest, UpdateInPlaceSavesTheSameBytesAsRemoveAndAdd) {
    std::mt19937 rng(5);
    std::string paths[2] = {path_ + "-update", path_ + "-readd"};
    IndexDescriptor d[2];
    for (int r = 0; r < 2; r++) CreateIndex(paths[r].c_str(), &d[r], 0);
    int updated = 0, refused = 0;
    std::map<std::string, int32_t> model;
    for (int step = 0; step < 20000; step++) {
        // Mostly known words, some new ones, now and then one removed.
        int i = static_cast<int>(rng() % (step < 4000 ? 3000 : 1500));
        std::string k = Word(i) + std::string(rng() % 30, 'k');
        bool remove = rng() % 20 == 0;
        int32_t add = 1 + static_cast<int32_t>(rng() % 4);  // a message's count of the word
        if (remove)
            model.erase(k);
        else
            model[k] += add;
        for (int r = 0; r < 2; r++) {
            IndexEntry e = Entry(k);
            if (remove) {
                DeleteKey(&e, &d[r]);
                continue;
            }
            int32_t count = add;
            int32_t found = r == 0 ? CountKey(&e, &d[r], add) : FindKey(&e, &d[r]);
            if (found == 2) {
                updated++;
                continue;
            }
            if (found == 1) {
                if (r == 0) refused++;
                count = e.value + add;
                DeleteKey(&e, &d[r]);
            }
            e = Entry(k, count);
            ASSERT_EQ(1, AddKey(&e, &d[r])) << step;
        }
        // Both are left at the same position.
        IndexEntry next[2];
        int32_t found[2];
        for (int r = 0; r < 2; r++) found[r] = NextKey(&next[r], &d[r]);
        ASSERT_EQ(found[1], found[0]) << step;
        if (found[0] == 1) ASSERT_STREQ(next[1].key, next[0].key) << step;
        // Only the first file is looked up, so only its table exists.
        std::string probe = step % 3 ? k : Word(static_cast<int>(rng() % 3000));
        int32_t value = -1;
        auto it = model.find(probe);
        ASSERT_EQ(it != model.end() ? 1 : 0, LookUpKey(probe.c_str(), &value, &d[0])) << step;
        if (it != model.end()) {
            ASSERT_EQ(it->second, value) << step;
        }
        // Together with the changed key and a key that is no key.
        const char* keys[] = {probe.c_str(), k.c_str(), ""};
        int32_t values[3] = {}, found3[3] = {-1, -1, -1};
        LookUpKeys(keys, 3, values, found3, &d[0]);
        auto kt = model.find(k);
        ASSERT_EQ(it != model.end() ? 1 : 0, found3[0]) << step;
        ASSERT_EQ(kt != model.end() ? 1 : 0, found3[1]) << step;
        ASSERT_EQ(0, found3[2]) << step;
        if (kt != model.end()) {
            ASSERT_EQ(kt->second, values[1]) << step;
        }
        if (step % 2500 == 2499) {
            for (int r = 0; r < 2; r++) {
                ExpectIntact(&d[r]);
                CloseIndex(&d[r]);
                OpenIndex(paths[r].c_str(), &d[r], 0);
            }
            ASSERT_EQ(ReadAll(paths[1]), ReadAll(paths[0])) << step;
        }
    }
    EXPECT_EQ(Walk(&d[1]), Walk(&d[0]));
    EXPECT_GE(d[0].levelCount, 3);
    EXPECT_GT(updated, 1000);
    EXPECT_GT(refused, 100);
    for (int r = 0; r < 2; r++) CloseIndex(&d[r]);
    EXPECT_EQ(ReadAll(paths[1]), ReadAll(paths[0]));
    EXPECT_TRUE(g_errors.empty());
}

// The two-step save writes what closing writes, keeps the index open for
// look-ups and changes between its steps, and a failed write rolls back.
TEST_F(IndexFileTest, TwoStepSaveWritesWhatACloseWrites) {
    std::string paths[2] = {path_ + "-close", path_ + "-steps"};
    IndexDescriptor d[2];
    for (int r = 0; r < 2; r++) CreateIndex(paths[r].c_str(), &d[r], 0);
    std::mt19937 rng(11);
    for (int round = 0; round < 6; round++) {
        std::vector<std::pair<std::string, int32_t>> changes, later;
        // Round 3 changes nothing: there is nothing to write.
        int n = round == 3 ? 0 : 400;
        for (int i = 0; i < n; i++)
            (i % 4 == 3 ? later : changes).push_back({Word(static_cast<int>(rng() % 900)), i});
        auto apply = [&](IndexDescriptor* x, const std::vector<std::pair<std::string, int32_t>>& c) {
            for (const auto& [k, v] : c) {
                if (v % 5 == 0)
                    Del(x, k);
                else if (Add(x, k, v) == 0) {
                    Del(x, k);
                    Add(x, k, v);
                }
            }
        };
        apply(&d[0], changes);
        CloseIndex(&d[0]);
        OpenIndex(paths[0].c_str(), &d[0], 0);
        apply(&d[0], later);

        apply(&d[1], changes);
        IndexSave save;
        ASSERT_TRUE(TakeIndexSave(&d[1], &save));
        EXPECT_EQ(round != 3, save.pending);
        // Between the steps the index is in use as before.
        apply(&d[1], later);
        EXPECT_EQ(Walk(&d[0]), Walk(&d[1]));
        ASSERT_TRUE(WriteIndexSave(save));
        EXPECT_TRUE(d[1].open);
        EXPECT_EQ(ReadAll(paths[0]), ReadAll(paths[1])) << round;
        // What came after the take is saved by the next round's save.
        CloseIndex(&d[0]);
        OpenIndex(paths[0].c_str(), &d[0], 0);
        ASSERT_TRUE(TakeIndexSave(&d[1], &save));
        ASSERT_TRUE(WriteIndexSave(save));
        EXPECT_EQ(ReadAll(paths[0]), ReadAll(paths[1])) << round;
        ExpectIntact(&d[1]);
    }

    // A write that fails leaves the file as its last save: discarded and
    // opened again, the index holds that save.
    std::map<std::string, int32_t> saved = Walk(&d[1]);
    std::string bytes = ReadAll(paths[1]);
    for (int i = 0; i < 300; i++) Add(&d[1], "late" + std::to_string(i), i);
    IndexSave save;
    ASSERT_TRUE(TakeIndexSave(&d[1], &save));
    ASSERT_EQ(0, chmod(paths[1].c_str(), 0444));
    EXPECT_FALSE(WriteIndexSave(save));
    ASSERT_EQ(0, chmod(paths[1].c_str(), 0644));
    DiscardIndex(&d[1]);
    EXPECT_FALSE(d[1].open);
    OpenIndex(paths[1].c_str(), &d[1], 0);
    EXPECT_EQ(saved, Walk(&d[1]));
    EXPECT_EQ(bytes, ReadAll(paths[1]));
    EXPECT_FALSE(g_errors.empty());
    for (int r = 0; r < 2; r++) CloseIndex(&d[r]);
}

// A learnt count changes a few bytes of its block: only those are
// journalled and written.
TEST_F(IndexFileTest, ASaveJournalsAndWritesOnlyTheBytesThatChanged) {
    // Keys added in a shuffled order fill their leaves beyond half.
    std::vector<int> order(3000);
    for (int i = 0; i < 3000; i++) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    for (int i : order) Add(&d, Word(i), i);
    CloseIndex(&d);
    std::string whole = ReadAll(path_);
    OpenIndex(path_.c_str(), &d, 0);
    struct Case {
        const char* what;
        std::vector<int> near;  // a key counted once from each of these on
        size_t maxWritten, maxJournal;
    } cases[] = {
        // One value: its four bytes at most, in one write.
        {"one count", {0}, 4, 16 + 8 + 4 + 8},
        // Far apart: a write and a record each.
        {"two leaves", {100, 2900}, 8, 16 + 2 * (8 + 4) + 8},
        // Nothing changed leaves nothing to write.
        {"no change", {}, 0, 0},
    };
    std::vector<std::string> counted;
    for (const Case& c : cases) {
        for (int i : c.near) {
            // The first key from there on counted in place (a leaf key
            // whose removal would merge no blocks).
            for (; i < 3000; i++) {
                IndexEntry e = Entry(Word(i));
                if (CountKey(&e, &d, 1) == 2) break;
            }
            ASSERT_LT(i, 3000) << c.what;
            counted.push_back(Word(i));
        }
        IndexSave save;
        ASSERT_TRUE(TakeIndexSave(&d, &save));
        size_t written = 0;
        for (const IndexSave::Region& r : save.writes) written += r.length;
        EXPECT_LE(written, c.maxWritten) << c.what;
        EXPECT_EQ(c.near.size(), save.writes.size()) << c.what;
        EXPECT_EQ(!c.near.empty(), save.pending) << c.what;
        if (save.pending) {
            ASSERT_TRUE(save.journal.Write(path_));
            EXPECT_LE(ReadAll(IndexJournalPath(path_)).size(), c.maxJournal) << c.what;
        }
        ASSERT_TRUE(WriteIndexSave(save));
        EXPECT_NE(0, access(IndexJournalPath(path_).c_str(), F_OK));
    }
    // Opened again, the file holds every count and every other key as it was.
    DiscardIndex(&d);
    OpenIndex(path_.c_str(), &d, 0);
    ExpectIntact(&d);
    std::map<std::string, int32_t> counts = Walk(&d);
    for (const std::string& k : counted) counts[k]--;
    WriteAll(path_ + "-before", whole);
    IndexDescriptor before;
    OpenIndex((path_ + "-before").c_str(), &before, 0);
    EXPECT_EQ(Walk(&before), counts);
    CloseIndex(&before);
    CloseIndex(&d);
    EXPECT_TRUE(g_errors.empty());
}

// While the key table is held, look-ups see the keys as they were, the tree
// has every change, and the release (or a save) shows them all at once.
TEST_F(IndexFileTest, AHeldKeyTableShowsItsChangesAtOnce) {
    IndexDescriptor d;
    CreateIndex(path_.c_str(), &d, 0);
    for (int i = 0; i < 200; i++) Add(&d, Word(i), i);
    auto looked = [&](const std::string& k) {
        int32_t v = -1;
        return LookUpKey(k.c_str(), &v, &d) == 1 ? v : -1;
    };
    auto changeSome = [&](int round) {
        IndexEntry e = Entry(Word(1));     // +10, in place or removed and added
        if (CountKey(&e, &d, 10) == 1) {
            int32_t v = e.value + 10;
            Del(&d, Word(1));
            Add(&d, Word(1), v);
        }
        Del(&d, Word(2));                  // gone
        Add(&d, "fresh" + std::to_string(round), 7);
        Del(&d, Word(3));                  // gone and back with another value
        Add(&d, Word(3), 30 + round);
    };
    for (int round = 0; round < 2; round++) {
        HoldKeyTable(&d);
        changeSome(round);
        EXPECT_EQ(round ? 11 : 1, looked(Word(1)));
        EXPECT_EQ(round ? -1 : 2, looked(Word(2)));
        EXPECT_EQ(-1, looked("fresh" + std::to_string(round)));
        EXPECT_EQ(round ? 30 : 3, looked(Word(3)));
        IndexEntry e = Entry(Word(1));
        ASSERT_EQ(1, FindKey(&e, &d));
        EXPECT_EQ(round ? 21 : 11, e.value);
        if (round == 0) {
            ReleaseKeyTable(&d);
        } else {
            IndexSave save;
            ASSERT_TRUE(TakeIndexSave(&d, &save));
            ASSERT_TRUE(WriteIndexSave(save));
        }
        EXPECT_EQ(round ? 21 : 11, looked(Word(1)));
        EXPECT_EQ(-1, looked(Word(2)));
        EXPECT_EQ(7, looked("fresh" + std::to_string(round)));
        EXPECT_EQ(30 + round, looked(Word(3)));
        EXPECT_EQ(4, looked(Word(4)));
    }
    ExpectIntact(&d);
    CloseIndex(&d);
}

// A thread holding the index lock while it changes a tree (as a learner
// does) never keeps look-ups in a built key table waiting, of that file or
// another; they see the keys as the table shows them: as they were while it
// is held, else each change as made.
TEST_F(IndexFileTest, LookUpsDoNotWaitForAWriterHoldingTheIndexLock) {
    IndexDescriptor d, other;
    CreateIndex(path_.c_str(), &d, 0);
    CreateIndex((path_ + "-other").c_str(), &other, 0);
    for (int i = 0; i < 200; i++) {
        Add(&d, Word(i), i);
        Add(&other, Word(i), i);
    }
    auto looked = [](IndexDescriptor* in, const std::string& k) {
        int32_t v = -1;
        return LookUpKey(k.c_str(), &v, in) == 1 ? v : -1;
    };
    looked(&d, Word(0));
    looked(&other, Word(0));
    struct Case {
        bool held;
        int removed;
        const char* added;
    };
    for (const Case& c : {Case{true, 2, "heldnew"}, Case{false, 3, "freshnew"}}) {
        SCOPED_TRACE(c.held ? "held" : "not held");
        std::atomic<bool> changed{false}, release{false}, done{false};
        int32_t removedSeen = 0, addedSeen = 0, otherSeen = 0;
        std::thread writer([&] {
            CIndexLockRun run;
            if (c.held) HoldKeyTable(&d);
            Del(&d, Word(c.removed));
            Add(&d, c.added, 1);
            changed = true;
            winlayer::test::WaitUntil([&] { return release.load(); }, 30000);
            if (c.held) ReleaseKeyTable(&d);
        });
        if (!winlayer::test::WaitUntil([&] { return changed.load(); }, 10000)) {
            release = true;
            writer.join();
            FAIL() << "the writer did not make its changes";
        }
        std::thread reader([&] {
            removedSeen = looked(&d, Word(c.removed));
            addedSeen = looked(&d, c.added);
            otherSeen = looked(&other, Word(7));
            done = true;
        });
        bool served = winlayer::test::WaitUntil([&] { return done.load(); }, 10000);
        release = true;
        writer.join();
        reader.join();
        ASSERT_TRUE(served) << "look-ups waited for the writer";
        EXPECT_EQ(c.held ? c.removed : -1, removedSeen);
        EXPECT_EQ(c.held ? -1 : 1, addedSeen);
        EXPECT_EQ(7, otherSeen);
        EXPECT_EQ(-1, looked(&d, Word(c.removed)));
        EXPECT_EQ(1, looked(&d, c.added));
    }
    ExpectIntact(&d);
    CloseIndex(&d);
    CloseIndex(&other);
}

}  // namespace
