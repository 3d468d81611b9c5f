// Word index file: an ordered tree of string keys, each with a signed 32-bit
// value, kept as a B-tree of 1024-byte blocks in which every entry, inner
// blocks included, is a real key with its value.
//
// File layout. Integers are int32, little-endian. Every byte of the file is
// stored complemented (each bit inverted); the tables show the plain values.
//
//   offset  width      field
//   0       1024       root block (an IndexBlock)
//   1024    4          free list head: offset of the first free block, -1 if none
//   1028    4          level count: depth of the tree, 1 for a new file
//   1032    1024 each  every other block, at the offset it was allocated at
//                      (1032, 2056, 3080, ...); blocks are never moved
//
// IndexBlock (1024 bytes):
//   0   4     self    the block's own offset; in a free block the next free
//                     block (-1 ends the list); not consulted in the root
//   4   4     used    bytes of the entry area in use, 0..1012
//   8   4     child0  subtree of the keys below the first key; -1 in a leaf,
//                     -2 in a free block
//   12  1012  entries packed entries; bytes past `used` carry no meaning
//
// Entry (9 + key length bytes):
//   0   4        child  subtree of the keys between this key and the next;
//                       -1 in a leaf
//   4   4        value
//   8   len + 1  key bytes and a terminating zero byte
//
// Keys are 1..99 bytes without zero bytes, ordered by unsigned byte
// comparison (a prefix first). All leaves lie at the same depth, at most 8.
//
// Crash safety: between saves every changed block stays in memory, in a
// block cache of the descriptor. CloseIndex first writes the original bytes
// of every region it will change, and the original length, to a rollback
// journal beside the file (path + "-journal"), flushes it, writes the
// changed bytes of the blocks and the header, flushes the file and removes
// the journal.
// OpenIndex and CreateIndex replay a complete journal they find (and drop an
// incomplete one), so the file always holds the state of its last completed
// save.
//
// Every block is checked as it is read; a damaged file is reported to the
// error hook (code 3) and then finds nothing, refuses every change and is
// never written back.
//
// All index operations of the process run under one process-wide lock,
// except look-ups in a built key table: those take only their descriptor's
// key lock, shared, so that a writer holding the index lock (changing any
// tree) never stalls them.
// Results: 1 done or found, 0 absent or refused, -2 end of the index.
#pragma once

#include <windows.h>

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "IndexJournal.h"

constexpr int32_t kIndexBlockSize = 1024;
constexpr int32_t kIndexHeaderSize = 1032;
constexpr int32_t kIndexEntryArea = 1012;
constexpr int32_t kIndexSplitSize = 1012;
constexpr int32_t kIndexCombineSize = 506;
constexpr int32_t kIndexMaxLevels = 8;
constexpr int32_t kIndexMaxKey = 99;

struct IndexBlock {
    int32_t self;
    int32_t used;
    int32_t child0;
    uint8_t entries[kIndexEntryArea];
};
static_assert(sizeof(IndexBlock) == kIndexBlockSize, "IndexBlock is one block");

// The record through which callers pass a key in and receive an entry out.
// Only the two integers, the key's bytes and its zero byte are ever copied.
struct IndexEntry {
    int32_t child;
    int32_t value;
    char key[kIndexMaxKey + 1];
};

// One level of the current position: the block (not used at level 0, the
// root) and the entry offset in its entry area (-1 before the first entry,
// `used` after the last).
struct IndexPosition {
    int32_t block;
    int32_t offset;
};

struct IndexCache;

// One open index file, owned by its caller. `open` is its own state: a
// handle value says nothing. `failed` records a failure of the file layer
// since the last open; `damaged` a file that failed a check.
struct IndexDescriptor {
    HANDLE file = nullptr;
    int32_t level = 0;
    int32_t duplicates = 0;
    IndexPosition path[kIndexMaxLevels] = {};
    IndexBlock root = {};
    int32_t freeHead = -1;
    int32_t levelCount = 0;

    bool open = false;
    bool failed = false;
    bool damaged = false;
    bool readOnly = false;  // the file could be opened for reading only: changes are refused
    IndexCache* cache = nullptr;

    // Look-ups in the key table share this; whoever changes what they read
    // (the table, open, damaged, cache) holds it alone, after the index lock.
    pthread_rwlock_t keyLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    int32_t keyWriters = 0;  // nesting of its writer, who holds the index lock

    IndexDescriptor() = default;
    // Drops unsaved changes (as a crash would) and closes the file.
    ~IndexDescriptor();
    IndexDescriptor(const IndexDescriptor&) = delete;
    IndexDescriptor& operator=(const IndexDescriptor&) = delete;
};

// Creates the file (replacing an existing one atomically) with an empty
// tree and positions before the first entry. Always 1; see `failed`.
int32_t CreateIndex(const char* path, IndexDescriptor* d, int32_t duplicates);
// Opens an existing file for reading and writing, replaying an interrupted
// save first; a file that may only be read is opened for reading, and
// `readOnly` refuses every change. Always 1; see `failed` and `damaged`.
int32_t OpenIndex(const char* path, IndexDescriptor* d, int32_t duplicates);
// Saves (as described above) and closes. Always 1; see `failed`.
int32_t CloseIndex(IndexDescriptor* d);

// A save in two steps, so that look-ups need not wait for its flushes.
// TakeIndexSave copies what the save writes out of the cache (under the
// index lock, no system call), and from then on the descriptor counts it as
// saved; WriteIndexSave then writes it durably, as CloseIndex does (journal,
// blocks and header, flush, journal removed), without the index lock and
// through a handle of its own. The saves of one file must be written one at
// a time, in the order they were taken, and the file must not be reopened
// meanwhile. When a write fails, the descriptor no longer matches its file:
// DiscardIndex it and open it again, which rolls the file back to its last
// completed save.
// An IndexSave kept from one save to the next keeps its memory.
struct IndexSave {
    struct Region {
        int32_t offset;
        size_t at;      // its bytes in `data`
        size_t length;
    };
    std::string path;
    int32_t originalLength = 0;  // the file's length before the save
    CIndexJournal journal;       // what the save overwrites
    std::vector<Region> writes;  // what it writes, the header last
    std::vector<uint8_t> data;   // the bytes of the writes, as stored
    bool pending = false;        // false: nothing to write
};
// False (and nothing taken) when the index is not open, damaged or read-only.
bool TakeIndexSave(IndexDescriptor* d, IndexSave* save);
// True when the file holds the save; false when the file layer failed.
bool WriteIndexSave(const IndexSave& save);
// Closes without saving: what changed since the last save is dropped, as a
// crash would drop it. Always 1.
int32_t DiscardIndex(IndexDescriptor* d);

// Holds back the key table's changes: look-ups, of every thread, keep
// seeing the keys as they were when the hold began, until ReleaseKeyTable
// (or the next save) applies every change made meanwhile at once. Lets a
// writer change many keys while others look up a consistent state.
// Look-ups never wait while the table grows: it is grown aside. Releasing
// never throws (without the memory for the changes the table is dropped and
// built again by the next look-up).
void HoldKeyTable(IndexDescriptor* d);
void ReleaseKeyTable(IndexDescriptor* d);
// Grows a held table ahead for what ReleaseKeyTable will apply, so that a
// release made under a caller's own lock is short.
void ReadyKeyTableRelease(IndexDescriptor* d);

// Holds the process-wide index lock alone for a run of operations of this
// thread, which then take it without waiting; other threads' operations
// wait meanwhile (look-ups in a built key table do not), so keep runs short.
class CIndexLockRun {
public:
    CIndexLockRun();
    ~CIndexLockRun();
    CIndexLockRun(const CIndexLockRun&) = delete;
    CIndexLockRun& operator=(const CIndexLockRun&) = delete;
};

int32_t FirstKey(IndexDescriptor* d);
int32_t LastKey(IndexDescriptor* d);
// 1 and the entry, or -2 at the end (then positioned after the last entry).
int32_t NextKey(IndexEntry* e, IndexDescriptor* d);
// 1 and the entry, or -2 at the start (then positioned before the first).
int32_t PrevKey(IndexEntry* e, IndexDescriptor* d);
// 1 and the stored entry copied, positioned at it; 0 when absent.
int32_t FindKey(IndexEntry* e, IndexDescriptor* d);
// As FindKey; when absent the next greater entry is copied and the result is
// 0, or -2 when there is none.
int32_t LocateKey(IndexEntry* e, IndexDescriptor* d);
// The stored value of key, as FindKey would find it, without moving the
// position: 1 and *value when found, else 0. Served from a table of all
// keys, built by the first look-up and kept current by every change and
// across the reopen of a save.
int32_t LookUpKey(const char* key, int32_t* value, IndexDescriptor* d);
// LookUpKey of n keys at once: found[i] its result, values[i] the value
// when found; one lock for all, the table's memory fetched ahead.
void LookUpKeys(const char* const* keys, size_t n, int32_t* values, int32_t* found,
                IndexDescriptor* d);
int32_t FindExact(IndexEntry* e, IndexDescriptor* d);
// 0 when the key is present (duplicates off) or refused; else inserts it,
// sets e->child to -1 and returns 1.
int32_t AddKey(IndexEntry* e, IndexDescriptor* d);
// As FindKey, and where DeleteKey and then AddKey of the key with its value
// plus add (add >= 1, the sum held at INT32_MAX) would change nothing but
// that value (a leaf key whose removal merges no blocks; a value below
// INT32_MAX), stores that value in place and returns 2 with e holding it.
int32_t CountKey(IndexEntry* e, IndexDescriptor* d, int32_t add = 1);
// 1 with the removed entry copied into e; 0 when absent.
int32_t DeleteKey(IndexEntry* e, IndexDescriptor* d);

// Structure check of an open index as it stands (saved or not): key order
// within blocks and subtrees, equal leaf depth matching the level count,
// `used` bounds, self offsets, the free list, every block reachable exactly
// once or free, and the file length. 1 when intact; otherwise 0 and, when
// problems is given, one line per broken invariant.
int32_t CheckIndex(IndexDescriptor* d, std::string* problems);
// CheckIndex, and an open index that fails it is damaged from then on (the
// error hook hears code 3): it finds nothing, refuses every change and is
// never written back. 1 when intact.
int32_t VerifyIndex(IndexDescriptor* d, std::string* problems);

// The error hook: code 0 create/open failed, 1 read, 2 write or close,
// 3 damaged content at the position. Does nothing unless a hook is set.
typedef void (*IndexErrorHook)(int32_t code, int32_t position);
void SetIndexErrorHook(IndexErrorHook hook);
void IndexError(int32_t code, int32_t position);

// Fills e's key from text; false (and nothing copied) when the text is not a
// key of 1..99 bytes.
bool SetIndexKey(IndexEntry* e, const char* key);
