// The B-tree of the word index files (format in IndexFile.h).
//
// The tree algorithm decides the content of every block: where keys split,
// which entry is promoted, when blocks merge or borrow, and which offset a
// new block gets. Underneath it, blocks live in a per-file cache that is
// filled on first use and written only by CloseIndex, so look-ups and
// updates between saves make no system call once their blocks are loaded.

#include "IndexFile.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "IndexJournal.h"

namespace {

// One block of the cache. The root is a Node too, pointing at the
// descriptor's root; it is saved with the header.
struct Node {
    IndexBlock* b = nullptr;
    int32_t off = 0;  // file offset (0 for the root)
    std::unique_ptr<IndexBlock> own;
    // The block as the file holds it, kept from its first change until the save.
    std::unique_ptr<IndexBlock> orig;
    bool dirty = false;
    // Entry start offsets, for binary search; rebuilt after layout changes.
    bool tableValid = false;
    int count = 0;
    uint16_t offs[kIndexEntryArea / 10 + 1];
};

inline uint32_t KeyHash(const char* key, size_t len) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; i++) h = (h ^ static_cast<uint8_t>(key[i])) * 0x100000001b3ull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// Every key of the tree with its value, by hash, for look-ups that leave
// the position alone. Built on the first such look-up and from then on
// kept current by every addition, removal and count of a key, and across
// the reopen of a save; it holds copies of the keys, so block changes do
// not touch it. Open addressing with linear probing.
struct KeyTable {
    struct Slot {
        uint32_t hash;
        int32_t value;
        uint32_t key;  // offset + 1 of the key in `names`; 0 when empty
    };
    bool usable = false;  // false: the tree was not sound, look-ups descend
    // While held, changes wait in `held` (in order) and look-ups see the
    // keys as they were when the hold began.
    bool holding = false;
    struct Change {
        std::string key;
        bool erase;
        int32_t value;
    };
    std::vector<Change> held;
    uint32_t mask = 0;
    size_t live = 0;
    std::vector<Slot> slots;
    std::vector<char> names;  // keys with their zero bytes
    size_t garbage = 0;       // bytes of `names` no slot refers to

    const char* KeyOf(const Slot& s) const { return names.data() + s.key - 1; }

    const Slot* Find(const char* key, size_t len, uint32_t h) const {
        if (slots.empty()) return nullptr;
        for (uint32_t i = h & mask; slots[i].key; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (s.hash == h && memcmp(KeyOf(s), key, len + 1) == 0) return &s;
        }
        return nullptr;
    }
    Slot* Find(const char* key, size_t len, uint32_t h) {
        return const_cast<Slot*>(static_cast<const KeyTable*>(this)->Find(key, len, h));
    }

    void Place(const Slot& s) {
        uint32_t i = s.hash & mask;
        while (slots[i].key) i = (i + 1) & mask;
        slots[i] = s;
    }

    // Rehashes into a table for at least `want` keys, packing the names.
    void Rebuild(size_t want) {
        KeyTable packed;
        PackInto(packed, want, names.size() - garbage);
        slots.swap(packed.slots);
        names.swap(packed.names);
        mask = packed.mask;
        garbage = 0;
    }

    // The live keys into the empty table to, sized for at least `want`
    // keys, with room for nameBytes of names. Only reads this table.
    void PackInto(KeyTable& to, size_t want, size_t nameBytes) const {
        size_t cap = 16;
        while (cap < want * 2) cap *= 2;
        to.slots.assign(cap, Slot{0, 0, 0});
        to.mask = static_cast<uint32_t>(cap - 1);
        to.names.reserve(nameBytes);
        to.live = live;
        for (Slot s : slots) {
            if (!s.key) continue;
            const char* k = KeyOf(s);
            size_t n = strlen(k) + 1;
            s.key = static_cast<uint32_t>(to.names.size() + 1);
            to.names.insert(to.names.end(), k, k + n);
            to.Place(s);
        }
    }

    // True when adds more keys with bytes of names (zero bytes included)
    // go in without a rehash or a move of the names.
    bool HasRoom(size_t adds, size_t bytes) const {
        return (live + adds) * 2 <= slots.size() && names.size() + bytes <= names.capacity();
    }

    // A packed copy with room for adds more keys and bytes more of names,
    // taking over the hold and its changes (which look-ups never read).
    // Only reads the rest of this table, so look-ups may go on in it.
    std::unique_ptr<KeyTable> Grown(size_t adds, size_t bytes) {
        auto t = std::make_unique<KeyTable>();
        size_t packed = names.size() - garbage + bytes;
        // Names grown ahead, so that a run of additions seldom moves them
        // again (the slots grow to a power of two anyway).
        PackInto(*t, live + adds, packed + packed / 2);
        t->usable = usable;
        t->holding = holding;
        t->held.swap(held);
        return t;
    }

    // key must be absent.
    void Insert(const char* key, size_t len, int32_t value) {
        if ((live + 1) * 2 > slots.size()) Rebuild(live + 1);
        uint32_t h = KeyHash(key, len);
        Slot s{h, value, static_cast<uint32_t>(names.size() + 1)};
        names.insert(names.end(), key, key + len + 1);
        Place(s);
        live++;
    }

    // The key with this value, added when absent.
    void Put(const char* key, size_t len, int32_t value) {
        if (holding) {
            held.push_back({std::string(key, len), false, value});
            return;
        }
        if (Slot* s = Find(key, len, KeyHash(key, len)))
            s->value = value;
        else
            Insert(key, len, value);
    }

    void Remove(const char* key, size_t len) {
        if (holding) {
            held.push_back({std::string(key, len), true, 0});
            return;
        }
        Erase(key, len);
    }

    // Ends a hold: every change made meanwhile, in order.
    void Release() {
        holding = false;
        for (const Change& c : held) {
            if (c.erase)
                Erase(c.key.data(), c.key.size());
            else
                Put(c.key.data(), c.key.size(), c.value);
        }
        held.clear();
        held.shrink_to_fit();
    }

    void Erase(const char* key, size_t len) {
        Slot* s = Find(key, len, KeyHash(key, len));
        if (!s) return;
        garbage += len + 1;
        live--;
        // Backward-shift deletion: later keys of the run move up into the hole.
        uint32_t hole = static_cast<uint32_t>(s - slots.data());
        slots[hole].key = 0;
        for (uint32_t j = (hole + 1) & mask; slots[j].key; j = (j + 1) & mask) {
            uint32_t home = slots[j].hash & mask;
            bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (stays) continue;
            slots[hole] = slots[j];
            slots[j].key = 0;
            hole = j;
        }
        if (garbage > 4096 && garbage * 2 > names.size()) Rebuild(live);
    }
};

}  // namespace

namespace {
// Caches alive in the process (descriptors open or keeping blocks); counted
// under the index lock.
size_t g_liveCaches = 0;
void CacheGone();
}  // namespace

struct IndexCache {
    IndexCache() { g_liveCaches++; }
    ~IndexCache() {
        if (--g_liveCaches == 0) CacheGone();
    }
    IndexCache(const IndexCache&) = delete;
    IndexCache& operator=(const IndexCache&) = delete;

    std::string path;
    int32_t diskLength = 0;                // length of the file as last saved
    int32_t logicalLength = 0;             // length including blocks allocated since
    uint8_t diskHeader[kIndexHeaderSize];  // plain header as last saved
    Node root;
    std::vector<std::unique_ptr<Node>> nodes;  // by (offset - 1032) / 1024
    std::vector<int32_t> dirty;                // offsets of the dirty nodes, as they became so
    // After a successful close the clean blocks stay with the descriptor for
    // a moment, so that the reopen of a save finds them again.
    bool retained = false;
    ULONGLONG closedAt = 0;
    uint64_t writesAtClose = 0;
    std::unique_ptr<KeyTable> keys;
};

namespace {

// ---- process-wide lock ----

// Statically initialised and holding nothing on the heap, so it serves the
// destructors of static descriptors in any order, also when the library that
// holds it is unloaded. Every operation holds it alone, and may take it again
// on its own thread; look-ups in a key table that is already built share it.
// A waiting writer goes before readers that come after it, so that a run
// of look-ups never keeps a change waiting for long.
pthread_rwlock_t g_indexLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// How often this thread holds the lock alone.
thread_local int t_indexLockDepth = 0;

class CIndexLock {
public:
    CIndexLock() {
        if (t_indexLockDepth++ == 0) pthread_rwlock_wrlock(&g_indexLock);
    }
    ~CIndexLock() {
        if (--t_indexLockDepth == 0) pthread_rwlock_unlock(&g_indexLock);
    }
    CIndexLock(const CIndexLock&) = delete;
    CIndexLock& operator=(const CIndexLock&) = delete;
};

// Whoever changes what look-ups in d's key table read holds d's key lock
// alone, inside the index lock; since the index lock lets one writer in at
// a time, the nesting count needs no lock of its own.
class CKeyTableWrite {
public:
    explicit CKeyTableWrite(IndexDescriptor* d) : d_(d) {
        if (d_->keyWriters++ == 0) pthread_rwlock_wrlock(&d_->keyLock);
    }
    ~CKeyTableWrite() {
        if (--d_->keyWriters == 0) pthread_rwlock_unlock(&d_->keyLock);
    }
    CKeyTableWrite(const CKeyTableWrite&) = delete;
    CKeyTableWrite& operator=(const CKeyTableWrite&) = delete;

private:
    IndexDescriptor* d_;
};

// A look-up's share of d's key lock. A thread that holds the index lock
// needs none: no other thread can be changing anything then.
class CKeyTableRead {
public:
    explicit CKeyTableRead(IndexDescriptor* d) : d_(t_indexLockDepth == 0 ? d : nullptr) {
        if (d_) pthread_rwlock_rdlock(&d_->keyLock);
    }
    ~CKeyTableRead() {
        if (d_) pthread_rwlock_unlock(&d_->keyLock);
    }
    CKeyTableRead(const CKeyTableRead&) = delete;
    CKeyTableRead& operator=(const CKeyTableRead&) = delete;

private:
    IndexDescriptor* d_;
};

// d's key table (built) with room for adds more keys and bytes more of
// names. A table without it is grown aside while look-ups go on reading
// it (a writer holds the index lock, so nothing else changes it), then put
// in its place under the key lock; the old one is freed after. So look-ups
// never wait for a rehash.
KeyTable* KeyTableWithRoom(IndexDescriptor* d, size_t adds, size_t bytes) {
    std::unique_ptr<KeyTable>& keys = d->cache->keys;
    if (keys->HasRoom(adds, bytes)) return keys.get();
    if ((keys->live + adds) * 2 <= keys->slots.size()) {
        // Only the names lack room: copied as they are (the slots keep
        // their offsets), with room ahead.
        std::vector<char> more;
        size_t need = keys->names.size() + bytes;
        more.reserve(need + need / 2);
        more.insert(more.end(), keys->names.begin(), keys->names.end());
        CKeyTableWrite write(d);
        keys->names.swap(more);
        return keys.get();
    }
    std::unique_ptr<KeyTable> grown = keys->Grown(adds, bytes);
    {
        CKeyTableWrite write(d);
        keys.swap(grown);
    }
    return keys.get();
}

// The room the held changes of d's key table will take once applied.
KeyTable* KeyTableReadyToRelease(IndexDescriptor* d) {
    KeyTable* kt = d->cache->keys.get();
    size_t adds = 0, bytes = 0;
    for (const KeyTable::Change& c : kt->held) {
        if (c.erase) continue;
        adds++;
        bytes += c.key.size() + 1;
    }
    return KeyTableWithRoom(d, adds, bytes);
}

// Ends a hold of d's key table, if there is one: every change made
// meanwhile at once, under the key lock only as long as applying them takes.
// Never throws: without the memory to apply them the table goes, and the
// next look-up builds it again from the tree.
void ReleaseHeldKeys(IndexDescriptor* d) noexcept {
    if (!d->cache || !d->cache->keys || !d->cache->keys->holding) return;
    try {
        KeyTable* kt = KeyTableReadyToRelease(d);
        CKeyTableWrite write(d);
        kt->Release();
    } catch (...) {
        CKeyTableWrite write(d);
        d->cache->keys.reset();
    }
}

IndexErrorHook g_errorHook = nullptr;

// ---- bytes ----

inline int32_t Rd32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void Wr32(uint8_t* p, int32_t v) {
    memcpy(p, &v, 4);
}

// The file holds every byte inverted: n bytes of from, inverted, to to (the
// same place or apart). Eight at a time, as it runs over every block read
// or saved.
void InvertInto(uint8_t* to, const uint8_t* from, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, from + i, 8);
        w = ~w;
        memcpy(to + i, &w, 8);
    }
    for (; i < n; i++) to[i] = static_cast<uint8_t>(~from[i]);
}

void InvertBytes(void* p, size_t n) {
    InvertInto(static_cast<uint8_t*>(p), static_cast<const uint8_t*>(p), n);
}

// An entry on its way into a block.
struct EntryBuf {
    uint8_t data[9 + kIndexMaxKey + 1];
    int32_t size = 0;
    int32_t child() const { return Rd32(data); }
    void setChild(int32_t c) { Wr32(data, c); }
    const char* key() const { return reinterpret_cast<const char*>(data + 8); }
};

inline const char* KeyAt(const IndexBlock* b, int32_t o) {
    return reinterpret_cast<const char*>(b->entries + o + 8);
}
inline int32_t ChildAt(const IndexBlock* b, int32_t o) {
    return Rd32(b->entries + o);
}
inline void SetChildAt(IndexBlock* b, int32_t o, int32_t c) {
    Wr32(b->entries + o, c);
}
inline int32_t SizeAt(const IndexBlock* b, int32_t o) {
    return 9 + static_cast<int32_t>(strlen(KeyAt(b, o)));
}

EntryBuf CopyEntry(const IndexBlock* b, int32_t o) {
    EntryBuf e;
    e.size = SizeAt(b, o);
    memcpy(e.data, b->entries + o, e.size);
    return e;
}

void EntryToRecord(const IndexBlock* b, int32_t o, IndexEntry* e) {
    e->child = ChildAt(b, o);
    e->value = Rd32(b->entries + o + 4);
    const char* k = KeyAt(b, o);
    memcpy(e->key, k, strlen(k) + 1);
}

// Length of a key, or -1 when it is not 1..99 bytes.
int32_t KeyLength(const char* key) {
    size_t n = strnlen(key, kIndexMaxKey + 1);
    return n >= 1 && n <= static_cast<size_t>(kIndexMaxKey) ? static_cast<int32_t>(n) : -1;
}

EntryBuf RecordToEntry(const IndexEntry* e, int32_t keyLen) {
    EntryBuf b;
    Wr32(b.data, e->child);
    Wr32(b.data + 4, e->value);
    memcpy(b.data + 8, e->key, keyLen + 1);
    b.size = 9 + keyLen;
    return b;
}

// ---- checks of blocks as they are read ----

bool ValidBlockOffset(int32_t off, int32_t length) {
    return off >= kIndexHeaderSize && (off - kIndexHeaderSize) % kIndexBlockSize == 0 &&
           static_cast<int64_t>(off) + kIndexBlockSize <= length;
}

// Shape of one block: used bounds, entries parse inside `used` with keys of
// 1..99 bytes and their zero byte, children either all -1 (leaf) or all
// block offsets inside the file, self matching (not for the root). A free
// block (child0 -2) needs only a valid link.
bool BlockShapeValid(const IndexBlock* b, int32_t off, int32_t length, bool isRoot) {
    if (b->child0 == -2) return !isRoot && (b->self == -1 || ValidBlockOffset(b->self, length));
    if (!isRoot && b->self != off) return false;
    if (b->used < 0 || b->used > kIndexEntryArea) return false;
    bool leaf = b->child0 == -1;
    if (!leaf && !ValidBlockOffset(b->child0, length)) return false;
    int32_t o = 0;
    while (o < b->used) {
        if (b->used - o < 10) return false;
        const uint8_t* k = b->entries + o + 8;
        const void* z = memchr(k, 0, std::min<int32_t>(b->used - o - 8, kIndexMaxKey + 1));
        if (!z) return false;
        int32_t len = static_cast<int32_t>(static_cast<const uint8_t*>(z) - k);
        if (len < 1) return false;
        int32_t child = ChildAt(b, o);
        if (leaf ? child != -1 : !ValidBlockOffset(child, length)) return false;
        o += 9 + len;
    }
    return o == b->used;
}

// ---- the tree over one descriptor ----

// One positioned read of length bytes at offset, made plain.
bool ReadStored(HANDLE h, int32_t offset, void* buf, int32_t length) {
    DWORD done = 0;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    if (offset < 0 || !ReadFile(h, buf, static_cast<DWORD>(length), &done, &at) ||
        done != static_cast<DWORD>(length))
        return false;
    InvertBytes(buf, length);
    return true;
}

class CIndexTree {
public:
    explicit CIndexTree(IndexDescriptor* d) : d_(d), c_(d->cache) {}

    bool Usable() const { return d_->open && !d_->damaged && c_; }

    Node* RootNode() { return &c_->root; }

    void Damage(int32_t position) {
        if (!d_->damaged) IndexError(3, position);
        MarkDamaged();
    }

    void MarkDamaged() {
        CKeyTableWrite keys(d_);
        d_->damaged = true;
    }

    bool ReadBytes(int32_t offset, void* buf, int32_t length) {
        if (!ReadStored(d_->file, offset, buf, length)) {
            IndexError(1, offset);
            d_->failed = true;
            return false;
        }
        return true;
    }

    // A block by offset through the cache; null (and the index damaged)
    // when the offset or the block's content is not sound.
    Node* GetBlock(int32_t off) {
        if (!ValidBlockOffset(off, c_->logicalLength)) {
            Damage(off);
            return nullptr;
        }
        size_t idx = static_cast<size_t>((off - kIndexHeaderSize) / kIndexBlockSize);
        if (idx < c_->nodes.size() && c_->nodes[idx]) return c_->nodes[idx].get();
        if (off >= c_->diskLength) {
            Damage(off);
            return nullptr;
        }
        auto n = std::make_unique<Node>();
        n->off = off;
        n->own = std::make_unique<IndexBlock>();
        n->b = n->own.get();
        if (!ReadBytes(off, n->b, kIndexBlockSize)) {
            MarkDamaged();
            return nullptr;
        }
        if (!BlockShapeValid(n->b, off, c_->diskLength, false)) {
            Damage(off);
            return nullptr;
        }
        if (idx >= c_->nodes.size()) c_->nodes.resize(idx + 1);
        c_->nodes[idx] = std::move(n);
        return c_->nodes[idx].get();
    }

    // A tree block met at a level below the root: not free, and a leaf
    // exactly at the last level.
    Node* GetTreeBlock(int32_t off, int32_t level) {
        if (level <= 0 || level >= d_->levelCount || level >= kIndexMaxLevels) {
            Damage(off);
            return nullptr;
        }
        Node* n = GetBlock(off);
        if (!n) return nullptr;
        if (n->b->child0 == -2 || (n->b->child0 == -1) != (level == d_->levelCount - 1)) {
            Damage(off);
            return nullptr;
        }
        return n;
    }

    Node* NodeAt(int32_t level) {
        return level == 0 ? RootNode() : GetTreeBlock(d_->path[level].block, level);
    }

    // A changed block is kept until the save, with the content the file
    // holds for it. Called before every change.
    void MarkDirty(Node* n) {
        if (n == RootNode() || n->dirty) return;
        if (n->off < c_->diskLength && !n->orig) n->orig = std::make_unique<IndexBlock>(*n->b);
        n->dirty = true;
        c_->dirty.push_back(n->off);
    }

    // ---- stepping inside a block ----

    void BuildTable(Node* n) {
        if (n->tableValid) return;
        int count = 0;
        for (int32_t o = 0; o < n->b->used; o += SizeAt(n->b, o))
            n->offs[count++] = static_cast<uint16_t>(o);
        n->count = count;
        n->tableValid = true;
    }

    static int32_t NextOffset(Node* n, int32_t o) {
        if (o == -1) return 0;
        if (o >= n->b->used) return n->b->used;
        return o + SizeAt(n->b, o);
    }

    // The last entry that starts before o (-1 when none).
    int32_t PrevOffset(Node* n, int32_t o) {
        BuildTable(n);
        int32_t prev = -1;
        int lo = 0, hi = n->count;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (n->offs[mid] < o) {
                prev = n->offs[mid];
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return prev;
    }

    int32_t LastOffset(Node* n) { return PrevOffset(n, n->b->used); }

    // Position at the current level := the last entry smaller than key, or
    // the equal one (-1 when none); the result is the sign of the last
    // comparison of a forward scan: 0 equal, negative when a greater entry
    // stopped it, positive past the end.
    int FindInBlock(Node* n, const char* key) {
        BuildTable(n);
        int lo = 0, hi = n->count;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (strcmp(KeyAt(n->b, n->offs[mid]), key) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        IndexPosition& p = d_->path[d_->level];
        if (lo < n->count) {
            int c = strcmp(key, KeyAt(n->b, n->offs[lo]));
            if (c == 0) {
                p.offset = n->offs[lo];
                return 0;
            }
            p.offset = lo > 0 ? n->offs[lo - 1] : -1;
            return -1;
        }
        p.offset = n->count > 0 ? n->offs[n->count - 1] : -1;
        return 1;
    }

    // ---- changing a block ----

    // Index of the entry starting at o in a valid table (count when o is used).
    static int TableIndex(const Node* n, int32_t o) {
        return static_cast<int>(std::lower_bound(n->offs, n->offs + n->count, o) - n->offs);
    }

    void InsertAt(Node* n, int32_t at, const EntryBuf& e) {
        MarkDirty(n);
        IndexBlock* b = n->b;
        memmove(b->entries + at + e.size, b->entries + at, b->used - at);
        memcpy(b->entries + at, e.data, e.size);
        b->used += e.size;
        if (n->tableValid) {
            int j = TableIndex(n, at);
            for (int k = n->count; k > j; k--)
                n->offs[k] = static_cast<uint16_t>(n->offs[k - 1] + e.size);
            n->offs[j] = static_cast<uint16_t>(at);
            n->count++;
        }
    }

    void RemoveAt(Node* n, int32_t at) {
        MarkDirty(n);
        IndexBlock* b = n->b;
        int32_t size = SizeAt(b, at);
        memmove(b->entries + at, b->entries + at + size, b->used - at - size);
        b->used -= size;
        if (n->tableValid) {
            int j = TableIndex(n, at);
            for (int k = j; k + 1 < n->count; k++)
                n->offs[k] = static_cast<uint16_t>(n->offs[k + 1] - size);
            n->count--;
        }
    }

    void Append(Node* n, const uint8_t* bytes, int32_t length) {
        MarkDirty(n);
        memcpy(n->b->entries + n->b->used, bytes, length);
        n->b->used += length;
        n->tableValid = false;
    }

    // ---- allocation ----

    // A fresh block; null when the free list is damaged.
    Node* AllocBlock(int32_t* offOut) {
        int32_t off;
        Node* n;
        if (d_->freeHead == -1) {
            off = c_->logicalLength;
            if (off > 0x7FFFFFFF - kIndexBlockSize) {
                Damage(off);
                return nullptr;
            }
            c_->logicalLength += kIndexBlockSize;
            size_t idx = static_cast<size_t>((off - kIndexHeaderSize) / kIndexBlockSize);
            if (idx >= c_->nodes.size()) c_->nodes.resize(idx + 1);
            c_->nodes[idx] = std::make_unique<Node>();
            n = c_->nodes[idx].get();
            n->off = off;
            n->own = std::make_unique<IndexBlock>();
            n->b = n->own.get();
            memset(n->b, 0, sizeof(IndexBlock));
        } else {
            off = d_->freeHead;
            n = GetBlock(off);
            if (!n) return nullptr;
            if (n->b->child0 != -2) {
                Damage(off);
                return nullptr;
            }
            MarkDirty(n);
            d_->freeHead = n->b->self;
        }
        MarkDirty(n);
        n->b->self = off;
        n->b->used = 0;
        n->b->child0 = -1;
        n->tableValid = false;
        *offOut = off;
        return n;
    }

    void FreeBlock(int32_t off, Node* n) {
        MarkDirty(n);
        n->b->child0 = -2;
        n->b->self = d_->freeHead;
        n->tableValid = false;
        d_->freeHead = off;
    }

    // ---- search ----

    // Returns whether the key was met; with stop set the search ends at it.
    bool FindPosition(const char* key, bool stop) {
        bool found = false;
        int32_t level = 0;
        d_->level = 0;
        d_->path[0].block = 0;
        Node* n = RootNode();
        for (;;) {
            d_->level = level;
            int c = FindInBlock(n, key);
            if (c == 0) {
                found = true;
                if (stop) return true;
            }
            int32_t pos = d_->path[level].offset;
            int32_t child = pos == -1 ? n->b->child0 : ChildAt(n->b, pos);
            if (child == -1) return found;
            level++;
            n = GetTreeBlock(child, level);
            if (!n) return false;
            d_->path[level].block = child;
        }
    }

    // ---- insertion ----

    // Inserts e after the position of the current level, splitting upwards.
    bool InsertEntry(EntryBuf e) {
        EntryBuf first = e;
        bool split = false;
        int32_t level = d_->level;
        for (;;) {
            Node* n = NodeAt(level);
            if (!n) return false;
            int32_t pos = d_->path[level].offset;
            int32_t at = pos == -1 ? 0 : NextOffset(n, pos);
            d_->path[level].offset = at;
            if (n->b->used + e.size <= kIndexSplitSize) {
                InsertAt(n, at, e);
                break;
            }
            if (!SplitBlock(n, at, e)) return false;
            split = true;
            if (level == 0) {
                if (!GrowRoot(e)) return false;
                break;
            }
            level--;
            d_->level = level;
        }
        if (split) {
            FindPosition(first.key(), false);
            if (d_->damaged) return false;
        }
        return true;
    }

    // Splits n for e at insertion offset i; e becomes the promoted entry.
    bool SplitBlock(Node* n, int32_t i, EntryBuf& e) {
        IndexBlock* b = n->b;
        int32_t half = b->used / 2 + 4;
        int32_t s = PrevOffset(n, half);
        EntryBuf promoted;
        if (s == i) {
            promoted = e;
        } else {
            promoted = CopyEntry(b, s);
            RemoveAt(n, s);
        }
        int32_t newOff;
        Node* m = AllocBlock(&newOff);
        if (!m) return false;
        MarkDirty(n);
        IndexBlock* nb = m->b;
        nb->used = b->used - s;
        memcpy(nb->entries, b->entries + s, nb->used);
        nb->child0 = promoted.child();
        b->used = s;
        n->tableValid = false;
        m->tableValid = false;
        promoted.setChild(newOff);
        if (i < s)
            InsertAt(n, i, e);
        else if (i > s)
            InsertAt(m, i - s - promoted.size, e);
        e = promoted;
        return true;
    }

    // The root's content moves to a new block; the root keeps only e.
    bool GrowRoot(const EntryBuf& e) {
        int32_t newOff;
        Node* m = AllocBlock(&newOff);
        if (!m) return false;
        IndexBlock* root = &d_->root;
        memcpy(m->b, root, sizeof(IndexBlock));
        m->b->self = newOff;
        m->tableValid = false;
        root->used = 0;
        memcpy(root->entries, e.data, e.size);
        root->used = e.size;
        root->child0 = newOff;
        RootNode()->tableValid = false;
        d_->levelCount++;
        return true;
    }

    // The entry at the current position is replaced by e, which keeps the
    // replaced entry's child.
    bool ReplaceEntry(EntryBuf e) {
        int32_t level = d_->level;
        Node* n = NodeAt(level);
        if (!n) return false;
        int32_t pos = d_->path[level].offset;
        e.setChild(ChildAt(n->b, pos));
        RemoveAt(n, pos);
        d_->path[level].offset = PrevOffset(n, pos);
        return InsertEntry(e);
    }

    // ---- removal ----

    // 1 when u was merged with a sibling (the parent's position is then the
    // separating entry), 0 otherwise; -1 on damage.
    int CombineBlocks(Node* u, int32_t level) {
        int32_t usedU = u->b->used;
        Node* p = NodeAt(level - 1);
        if (!p) return -1;
        int32_t e = d_->path[level - 1].offset;
        int32_t s = NextOffset(p, e);
        if (s < p->b->used) {
            int32_t sizeS = SizeAt(p->b, s);
            if (sizeS + usedU >= kIndexSplitSize) return 0;
            Node* r = GetTreeBlock(ChildAt(p->b, s), level);
            if (!r) return -1;
            if (r->b->used + usedU + sizeS >= kIndexSplitSize && r->b->used <= usedU + sizeS)
                return 0;
            EntryBuf sep = CopyEntry(p->b, s);
            sep.setChild(r->b->child0);
            Append(u, sep.data, sep.size);
            if (u->b->used + r->b->used < kIndexSplitSize) {
                Append(u, r->b->entries, r->b->used);
                FreeBlock(ChildAt(p->b, s), r);
                d_->path[level - 1].offset = s;
                return 1;
            }
            EntryBuf f = CopyEntry(r->b, 0);
            RemoveAt(r, 0);
            r->b->child0 = f.child();
            d_->level = level - 1;
            d_->path[level - 1].offset = s;
            return ReplaceEntry(f) ? 0 : -1;
        }
        if (e == -1) return 0;  // a parent without entries: nothing to merge with
        s = e;
        int32_t sizeS = SizeAt(p->b, s);
        if (sizeS + usedU >= kIndexSplitSize) return 0;
        int32_t prev = PrevOffset(p, s);
        int32_t leftOff = prev == -1 ? p->b->child0 : ChildAt(p->b, prev);
        Node* lf = GetTreeBlock(leftOff, level);
        if (!lf) return -1;
        if (lf->b->used + usedU + sizeS >= kIndexSplitSize && lf->b->used <= usedU + sizeS)
            return 0;
        MarkDirty(lf);
        EntryBuf sep = CopyEntry(p->b, s);
        sep.setChild(u->b->child0);
        InsertAt(u, 0, sep);
        if (lf->b->used + u->b->used < kIndexSplitSize) {
            Append(lf, u->b->entries, u->b->used);
            FreeBlock(ChildAt(p->b, s), u);
            d_->path[level - 1].offset = s;
            return 1;
        }
        int32_t last = LastOffset(lf);
        EntryBuf f = CopyEntry(lf->b, last);
        RemoveAt(lf, last);
        MarkDirty(u);
        u->b->child0 = f.child();
        d_->level = level - 1;
        d_->path[level - 1].offset = s;
        return ReplaceEntry(f) ? 0 : -1;
    }

    int32_t DeleteKey(IndexEntry* rec) {
        const char* key = rec->key;
        if (!FindPosition(key, true)) return 0;
        int32_t level = d_->level;
        Node* n = NodeAt(level);
        if (!n) return 0;
        int32_t pos = d_->path[level].offset;
        EntryToRecord(n->b, pos, rec);
        int32_t child = ChildAt(n->b, pos);
        if (child != -1) {
            // Successor: the first entry of the leftmost leaf right of the key.
            int32_t l = level;
            int32_t off = child;
            Node* leaf = nullptr;
            while (off != -1) {
                l++;
                leaf = GetTreeBlock(off, l);
                if (!leaf) return 0;
                off = leaf->b->child0;
            }
            if (leaf->b->used == 0) {
                Damage(leaf->b->self);
                return 0;
            }
            EntryBuf succ = CopyEntry(leaf->b, 0);
            if (!ReplaceEntry(succ)) return 0;
            // The successor's old copy is the first entry of that leaf.
            FindPosition(succ.key(), false);
            if (d_->damaged) return 0;
        }
        for (;;) {
            level = d_->level;
            n = NodeAt(level);
            if (!n) return 0;
            RemoveAt(n, d_->path[level].offset);
            if (level == 0) {
                IndexBlock* root = &d_->root;
                if (root->used == 0 && root->child0 != -1) {
                    int32_t only = root->child0;
                    Node* c = GetTreeBlock(only, 1);
                    if (!c) return 0;
                    memcpy(root, c->b, sizeof(IndexBlock));
                    RootNode()->tableValid = false;
                    d_->levelCount--;
                    FreeBlock(only, c);
                }
                break;
            }
            if (n->b->used >= kIndexCombineSize) break;
            int merged = CombineBlocks(n, level);
            if (merged < 0) return 0;
            if (merged == 0) break;
            d_->level = level - 1;
        }
        FindPosition(rec->key, false);
        return d_->damaged ? 0 : 1;
    }

    // ---- counting ----

    // As FindKey; a found leaf key below the largest count gets its value
    // raised by add (at most to the largest count) in place (result 2)
    // where removing the key and adding it again would leave every block as
    // it is apart from the value: no merge after the removal (a root, or a
    // leaf keeping at least the combine size) and no split on the addition
    // (it fits where it was).
    int32_t CountKey(IndexEntry* rec, int32_t add) {
        if (!FindPosition(rec->key, true) || d_->damaged) return 0;
        int32_t level = d_->level;
        Node* n = NodeAt(level);
        if (!n) return 0;
        int32_t pos = d_->path[level].offset;
        EntryToRecord(n->b, pos, rec);
        if (d_->duplicates || add < 1 || rec->value == INT32_MAX || n->b->child0 != -1) return 1;
        if (level != 0 && n->b->used - SizeAt(n->b, pos) < kIndexCombineSize) return 1;
        MarkDirty(n);
        int64_t raised = static_cast<int64_t>(rec->value) + add;
        rec->value = raised > INT32_MAX ? INT32_MAX : static_cast<int32_t>(raised);
        Wr32(n->b->entries + pos + 4, rec->value);
        return 2;
    }

    // ---- walking ----

    int32_t FirstKey() {
        d_->level = 0;
        d_->path[0] = {0, -1};
        int32_t child = d_->root.child0;
        int32_t level = 0;
        while (child != -1) {
            level++;
            Node* n = GetTreeBlock(child, level);
            if (!n) return 1;
            d_->path[level] = {child, -1};
            d_->level = level;
            child = n->b->child0;
        }
        return 1;
    }

    int32_t LastKey() {
        int32_t level = 0;
        Node* n = RootNode();
        d_->path[0].block = 0;
        for (;;) {
            d_->level = level;
            int32_t last = LastOffset(n);
            int32_t child = last == -1 ? n->b->child0 : ChildAt(n->b, last);
            if (child == -1) {
                d_->path[level].offset = n->b->used;
                return 1;
            }
            d_->path[level].offset = last;
            level++;
            n = GetTreeBlock(child, level);
            if (!n) return 1;
            d_->path[level].block = child;
        }
    }

    int32_t NextKey(IndexEntry* rec) {
        int32_t level = d_->level;
        Node* n = NodeAt(level);
        if (!n) return -2;
        int32_t pos = d_->path[level].offset;
        int32_t child = pos == -1 ? n->b->child0 : pos >= n->b->used ? -1 : ChildAt(n->b, pos);
        while (child != -1) {
            level++;
            n = GetTreeBlock(child, level);
            if (!n) return -2;
            d_->path[level] = {child, -1};
            d_->level = level;
            child = n->b->child0;
        }
        pos = NextOffset(n, d_->path[level].offset);
        d_->path[level].offset = pos;
        while (pos >= n->b->used) {
            if (level == 0) {
                LastKey();
                return -2;
            }
            level--;
            d_->level = level;
            n = NodeAt(level);
            if (!n) return -2;
            pos = NextOffset(n, d_->path[level].offset);
            d_->path[level].offset = pos;
        }
        EntryToRecord(n->b, pos, rec);
        return 1;
    }

    int32_t PrevKey(IndexEntry* rec) {
        int32_t level = d_->level;
        Node* n = NodeAt(level);
        if (!n) return -2;
        int32_t pos = PrevOffset(n, d_->path[level].offset);
        d_->path[level].offset = pos;
        int32_t child = pos == -1 ? n->b->child0 : ChildAt(n->b, pos);
        while (child != -1) {
            level++;
            n = GetTreeBlock(child, level);
            if (!n) return -2;
            int32_t last = LastOffset(n);
            d_->path[level] = {child, last};
            d_->level = level;
            child = last == -1 ? n->b->child0 : ChildAt(n->b, last);
        }
        while (d_->path[level].offset == -1) {
            if (level == 0) {
                FirstKey();
                return -2;
            }
            level--;
            d_->level = level;
        }
        n = NodeAt(level);
        if (!n) return -2;
        EntryToRecord(n->b, d_->path[level].offset, rec);
        return 1;
    }

    // ---- the key table ----

    // The block GetTreeBlock would give, or null where it would fail; reports
    // nothing and marks nothing.
    Node* QuietTreeBlock(int32_t off, int32_t level) {
        if (level <= 0 || level >= d_->levelCount || level >= kIndexMaxLevels) return nullptr;
        if (!ValidBlockOffset(off, c_->logicalLength)) return nullptr;
        size_t idx = static_cast<size_t>((off - kIndexHeaderSize) / kIndexBlockSize);
        Node* n = idx < c_->nodes.size() ? c_->nodes[idx].get() : nullptr;
        if (!n) {
            if (off >= c_->diskLength) return nullptr;
            auto fresh = std::make_unique<Node>();
            fresh->off = off;
            fresh->own = std::make_unique<IndexBlock>();
            fresh->b = fresh->own.get();
            if (!ReadStored(d_->file, off, fresh->b, kIndexBlockSize)) return nullptr;
            if (!BlockShapeValid(fresh->b, off, c_->diskLength, false)) return nullptr;
            if (idx >= c_->nodes.size()) c_->nodes.resize(idx + 1);
            c_->nodes[idx] = std::move(fresh);
            n = c_->nodes[idx].get();
        }
        if (n->b->child0 == -2 || (n->b->child0 == -1) != (level == d_->levelCount - 1))
            return nullptr;
        return n;
    }

    // Appends the entries of n's subtree in order; false unless every block
    // is sound and the keys strictly increase.
    bool CollectEntries(Node* n, int32_t level, std::vector<const uint8_t*>& out) {
        const IndexBlock* b = n->b;
        bool leaf = b->child0 == -1;
        if (!leaf) {
            Node* c = QuietTreeBlock(b->child0, level + 1);
            if (!c || !CollectEntries(c, level + 1, out)) return false;
        }
        for (int32_t o = 0; o < b->used; o += SizeAt(b, o)) {
            const uint8_t* e = b->entries + o;
            if (!out.empty() && strcmp(reinterpret_cast<const char*>(out.back() + 8),
                                       reinterpret_cast<const char*>(e + 8)) >= 0)
                return false;
            out.push_back(e);
            if (!leaf) {
                Node* c = QuietTreeBlock(ChildAt(b, o), level + 1);
                if (!c || !CollectEntries(c, level + 1, out)) return false;
            }
        }
        return true;
    }

    // Built apart, then put in place under the key lock.
    KeyTable* Keys() {
        if (c_->keys) return c_->keys.get();
        auto t = std::make_unique<KeyTable>();
        std::vector<const uint8_t*> entries;
        if (CollectEntries(RootNode(), 0, entries)) {
            size_t bytes = 0;
            for (const uint8_t* e : entries)
                bytes += strlen(reinterpret_cast<const char*>(e + 8)) + 1;
            t->Rebuild(entries.size());
            t->names.reserve(bytes);
            for (const uint8_t* e : entries) {
                const char* k = reinterpret_cast<const char*>(e + 8);
                t->Insert(k, strlen(k), Rd32(e + 4));
            }
            t->usable = true;
        }
        CKeyTableWrite keys(d_);
        c_->keys = std::move(t);
        return c_->keys.get();
    }

    // ---- structure check ----

    struct Checker {
        CIndexTree* t;
        std::string* out;
        std::vector<uint8_t> seen;  // per block: 0 unseen, 1 tree, 2 free
        bool ok = true;

        void Fail(const std::string& what, int32_t off) {
            ok = false;
            if (out) *out += what + " at " + std::to_string(off) + "\n";
        }

        // Keys of the subtree must lie strictly between lo and hi (null: open).
        void Walk(Node* n, int32_t off, int32_t level, const std::string* lo,
                  const std::string* hi) {
            IndexBlock* b = n->b;
            if (b->used < 0 || b->used > kIndexEntryArea) {
                Fail("used out of bounds", off);
                return;
            }
            if (level > 0 && b->self != off) Fail("self does not match the offset", off);
            bool leaf = b->child0 == -1;
            if (leaf != (level == t->d_->levelCount - 1)) Fail("leaf not at the last level", off);
            std::string prev = lo ? *lo : std::string();
            bool havePrev = lo != nullptr;
            int32_t child = b->child0;
            for (int32_t o = 0;; o = NextOffset(n, o)) {
                std::string key = o < b->used ? KeyAt(b, o) : std::string();
                const std::string* upper = o < b->used ? &key : hi;
                if (!leaf) Descend(child, level + 1, havePrev ? &prev : nullptr, upper);
                if (o >= b->used) break;
                bool dup = t->d_->duplicates != 0;
                if (havePrev && (dup ? key < prev : key <= prev)) Fail("keys out of order", off);
                if (hi && (dup ? key > *hi : key >= *hi)) Fail("key above its subtree", off);
                if ((ChildAt(b, o) == -1) != leaf) Fail("child does not match the block kind", off);
                child = ChildAt(b, o);
                prev = key;
                havePrev = true;
            }
        }

        void Descend(int32_t off, int32_t level, const std::string* lo, const std::string* hi) {
            if (level >= t->d_->levelCount || level >= kIndexMaxLevels) {
                Fail("tree deeper than the level count", off);
                return;
            }
            if (!ValidBlockOffset(off, t->c_->logicalLength)) {
                Fail("child offset outside the file", off);
                return;
            }
            size_t idx = static_cast<size_t>((off - kIndexHeaderSize) / kIndexBlockSize);
            if (seen[idx]) {
                Fail("block reached twice", off);
                return;
            }
            seen[idx] = 1;
            Node* n = t->GetBlock(off);
            if (!n) {
                Fail("block unreadable or damaged", off);
                return;
            }
            if (n->b->child0 == -2) {
                Fail("free block in the tree", off);
                return;
            }
            Walk(n, off, level, lo, hi);
        }
    };

    int32_t Check(std::string* problems) {
        Checker ck{this, problems, {}};
        int32_t length = c_->logicalLength;
        if (length < kIndexHeaderSize || (length - kIndexHeaderSize) % kIndexBlockSize != 0) {
            ck.Fail("file length not a whole number of blocks", length);
            return 0;
        }
        ck.seen.assign(static_cast<size_t>((length - kIndexHeaderSize) / kIndexBlockSize), 0);
        if (d_->levelCount < 1 || d_->levelCount > kIndexMaxLevels)
            ck.Fail("level count out of bounds", d_->levelCount);
        else
            ck.Walk(RootNode(), 0, 0, nullptr, nullptr);
        int32_t f = d_->freeHead;
        while (f != -1 && ck.ok) {
            if (!ValidBlockOffset(f, length)) {
                ck.Fail("free list leaves the file", f);
                break;
            }
            size_t idx = static_cast<size_t>((f - kIndexHeaderSize) / kIndexBlockSize);
            if (ck.seen[idx]) {
                ck.Fail("free block in use or listed twice", f);
                break;
            }
            ck.seen[idx] = 2;
            Node* n = GetBlock(f);
            if (!n || n->b->child0 != -2) {
                ck.Fail("free list block not free", f);
                break;
            }
            f = n->b->self;
        }
        for (size_t i = 0; i < ck.seen.size() && ck.ok; i++) {
            if (!ck.seen[i])
                ck.Fail("block neither in the tree nor free",
                        kIndexHeaderSize + static_cast<int32_t>(i) * kIndexBlockSize);
        }
        if (d_->damaged) ck.Fail("index marked damaged", 0);
        return ck.ok ? 1 : 0;
    }

    IndexDescriptor* d_;
    IndexCache* c_;
};

// ---- opening, saving, closing ----

void HeaderBytes(const IndexDescriptor* d, uint8_t* out) {
    memcpy(out, &d->root, kIndexBlockSize);
    Wr32(out + 1024, d->freeHead);
    Wr32(out + 1028, d->levelCount);
}

// Blocks kept from a close are used again only by a reopen of the same path
// within this time, and only when the file's length and header are still
// those of that save.
constexpr ULONGLONG kRetainMillis = 2000;

// Number of times each path was written by this process (saves and
// creations), so that kept blocks are never used after another descriptor
// wrote the same file.
using PathWriteMap = std::map<std::string, uint64_t>;

PathWriteMap& PathWrites() {
    // Never destroyed, since descriptors of static objects save at exit; it
    // lives in static storage and is emptied when the last cache goes, so
    // nothing of it is left on the heap once every descriptor has closed.
    alignas(PathWriteMap) static unsigned char storage[sizeof(PathWriteMap)];
    static PathWriteMap* writes = new (storage) PathWriteMap();
    return *writes;
}

// Counts only matter against a cache's writesAtClose; with no cache left
// they can start again from nothing.
void CacheGone() {
    PathWrites().clear();
}

void ReleaseFile(IndexDescriptor* d, bool keepBlocks) {
    if (keepBlocks) {
        d->cache->retained = true;
        d->cache->closedAt = GetTickCount64();
        d->cache->writesAtClose = PathWrites()[d->cache->path];
    } else {
        delete d->cache;
        d->cache = nullptr;
    }
    if (d->open && d->file && d->file != INVALID_HANDLE_VALUE && !CloseHandle(d->file)) {
        IndexError(2, 0);
        d->failed = true;
    }
    d->open = false;
}

// One positioned write.
bool WriteStored(HANDLE h, int32_t offset, const void* data, size_t length) {
    DWORD done = 0;
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    return offset >= 0 && WriteFile(h, data, static_cast<DWORD>(length), &done, &at) &&
           done == length;
}

// The plain bytes as the file stores them.
void CopyStored(uint8_t* to, const void* plain, size_t n) {
    InvertInto(to, static_cast<const uint8_t*>(plain), n);
}

// The bytes of a block that differ between was and now: [*first, *end), or
// false when none do. Eight bytes at a time from either end.
bool ChangedSpan(const IndexBlock* was, const IndexBlock* now, int32_t* first, int32_t* end) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(was);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(now);
    auto word = [](const uint8_t* p) {
        uint64_t w;
        memcpy(&w, p, 8);
        return w;
    };
    int32_t lo = 0, hi = kIndexBlockSize;
    while (lo < hi && word(a + lo) == word(b + lo)) lo += 8;
    if (lo == hi) return false;
    while (word(a + hi - 8) == word(b + hi - 8)) hi -= 8;
    while (a[lo] == b[lo]) lo++;
    while (a[hi - 1] == b[hi - 1]) hi--;
    *first = lo;
    *end = hi;
    return true;
}

// What a save of d writes, taken from its cache; the cache then counts it
// as saved. Of a block the file held before, only the bytes that changed
// are journalled and written (a learnt count changes a few bytes of its
// block); neighbouring blocks go out in one write, with the unchanged bytes
// between their changes. The journal records those bytes as the file holds
// them after the save before (or, for a block changed since, as that save
// left it).
void TakeSave(IndexDescriptor* d, IndexSave* save) {
    IndexCache* c = d->cache;
    save->path = c->path;
    save->originalLength = c->diskLength;
    save->journal.Start(c->diskLength);
    save->writes.clear();
    save->data.clear();
    save->pending = false;
    uint8_t header[kIndexHeaderSize];
    HeaderBytes(d, header);
    bool headerChanged = memcmp(header, c->diskHeader, kIndexHeaderSize) != 0;
    // A hold on the key table ends with the save.
    ReleaseHeldKeys(d);
    std::vector<int32_t> dirty;
    dirty.swap(c->dirty);
    std::sort(dirty.begin(), dirty.end());
    if (!headerChanged && dirty.empty() && c->logicalLength == c->diskLength) return;

    if (headerChanged)
        CopyStored(save->journal.AddRecord(0, kIndexHeaderSize), c->diskHeader, kIndexHeaderSize);
    // The changed bytes of each dirty block, journalled as they go.
    struct Change {
        int32_t off, first, end;
        const Node* n;
    };
    std::vector<Change> changes;
    changes.reserve(dirty.size());
    for (int32_t off : dirty) {
        const Node* n = c->nodes[(off - kIndexHeaderSize) / kIndexBlockSize].get();
        Change ch{off, 0, kIndexBlockSize, n};
        if (off < c->diskLength) {
            if (n->orig && !ChangedSpan(n->orig.get(), n->b, &ch.first, &ch.end)) continue;
            const uint8_t* orig = reinterpret_cast<const uint8_t*>(n->orig ? n->orig.get() : n->b);
            CopyStored(
                save->journal.AddRecord(off + ch.first, static_cast<uint32_t>(ch.end - ch.first)),
                orig + ch.first, static_cast<size_t>(ch.end - ch.first));
        }
        changes.push_back(ch);
    }
    auto add = [save](int32_t offset, size_t length) {
        save->writes.push_back(IndexSave::Region{offset, save->data.size(), length});
        save->data.resize(save->data.size() + length);
        return save->data.data() + save->writes.back().at;
    };
    // Sized once: a save of many blocks never holds two copies of them.
    save->data.reserve((changes.size() + 2) * kIndexBlockSize);
    // A run of neighbouring blocks goes out in one write: from the first
    // change of its first block to the last of its last.
    for (size_t i = 0; i < changes.size();) {
        size_t j = i;
        while (j + 1 < changes.size() && changes[j + 1].off == changes[j].off + kIndexBlockSize)
            j++;
        int32_t from = changes[i].off + changes[i].first;
        uint8_t* run = add(from, static_cast<size_t>(changes[j].off + changes[j].end - from));
        for (size_t k = i; k <= j; k++) {
            int32_t lo = k == i ? changes[k].first : 0;
            int32_t hi = k == j ? changes[k].end : kIndexBlockSize;
            CopyStored(run + (changes[k].off + lo - from),
                       reinterpret_cast<const uint8_t*>(changes[k].n->b) + lo,
                       static_cast<size_t>(hi - lo));
        }
        i = j + 1;
    }
    if (headerChanged) CopyStored(add(0, kIndexHeaderSize), header, kIndexHeaderSize);
    // Blocks changed and changed back leave nothing to write.
    save->pending = !save->writes.empty();
    if (save->pending) PathWrites()[c->path]++;
    memcpy(c->diskHeader, header, kIndexHeaderSize);
    c->diskLength = c->logicalLength;
    for (int32_t off : dirty) {
        Node* n = c->nodes[(off - kIndexHeaderSize) / kIndexBlockSize].get();
        n->dirty = false;
        n->orig.reset();
    }
}

// Makes the file hold the descriptor's state. False when the file layer
// failed; the journal then stays, and the next open rolls the file back.
bool SaveIndex(IndexDescriptor* d) {
    IndexSave save;
    TakeSave(d, &save);
    return WriteIndexSave(save);
}

// Sets up the descriptor over an open handle: header read and checked.
void AttachFile(IndexDescriptor* d, HANDLE h, const char* path, int32_t duplicates) {
    std::unique_ptr<IndexCache> kept(d->cache);
    d->cache = nullptr;
    d->file = h;
    d->open = true;
    d->duplicates = duplicates;
    d->cache = new IndexCache();
    IndexCache* c = d->cache;
    c->path = path;
    c->root.b = &d->root;
    DWORD size = GetFileSize(h, nullptr);
    CIndexTree t(d);
    if (size == INVALID_FILE_SIZE || size > 0x7FFFFFFF ||
        size < static_cast<DWORD>(kIndexHeaderSize) ||
        (size - kIndexHeaderSize) % kIndexBlockSize != 0) {
        memset(&d->root, 0, sizeof(d->root));
        d->root.child0 = -1;
        d->levelCount = 1;
        d->freeHead = -1;
        c->diskLength = c->logicalLength = kIndexHeaderSize;
        t.Damage(static_cast<int32_t>(
            size == INVALID_FILE_SIZE ? 0 : std::min<DWORD>(size, 0x7FFFFFFF)));
        return;
    }
    c->diskLength = c->logicalLength = static_cast<int32_t>(size);
    uint8_t header[kIndexHeaderSize];
    if (!t.ReadBytes(0, header, kIndexHeaderSize)) {
        memset(header, 0, sizeof(header));
        d->damaged = true;
    }
    memcpy(c->diskHeader, header, kIndexHeaderSize);
    memcpy(&d->root, header, kIndexBlockSize);
    d->freeHead = Rd32(header + 1024);
    d->levelCount = Rd32(header + 1028);
    bool ok = d->levelCount >= 1 && d->levelCount <= kIndexMaxLevels &&
              (d->freeHead == -1 || ValidBlockOffset(d->freeHead, c->diskLength)) &&
              d->root.child0 != -2 && BlockShapeValid(&d->root, 0, c->diskLength, true) &&
              (d->root.child0 == -1) == (d->levelCount == 1);
    if (!ok) {
        t.Damage(0);
        return;
    }
    if (kept && kept->retained && kept->path == c->path &&
        kept->writesAtClose == PathWrites()[c->path] &&
        GetTickCount64() - kept->closedAt <= kRetainMillis && kept->diskLength == c->diskLength &&
        memcmp(kept->diskHeader, c->diskHeader, kIndexHeaderSize) == 0) {
        c->nodes = std::move(kept->nodes);
        c->dirty = std::move(kept->dirty);
        c->keys = std::move(kept->keys);
    }
}

}  // namespace

IndexDescriptor::~IndexDescriptor() {
    // A descriptor never opened (a word collection's) leaves the lock alone,
    // so that it does not keep look-ups waiting.
    if (!open && !cache) return;
    CIndexLock lock;
    CKeyTableWrite keys(this);
    if (open) ReleaseFile(this, false);
    delete cache;
    cache = nullptr;
}

void SetIndexErrorHook(IndexErrorHook hook) {
    CIndexLock lock;
    g_errorHook = hook;
}

void IndexError(int32_t code, int32_t position) {
    if (g_errorHook) g_errorHook(code, position);
}

bool SetIndexKey(IndexEntry* e, const char* key) {
    if (!key) return false;
    size_t n = strnlen(key, kIndexMaxKey + 1);
    if (n < 1 || n > static_cast<size_t>(kIndexMaxKey)) return false;
    memcpy(e->key, key, n + 1);
    return true;
}

int32_t CreateIndex(const char* path, IndexDescriptor* d, int32_t duplicates) {
    CIndexLock lock;
    CKeyTableWrite keys(d);
    if (d->open) CloseIndex(d);
    delete d->cache;
    d->cache = nullptr;
    d->failed = false;
    d->damaged = false;
    d->readOnly = false;
    d->file = nullptr;
    std::string target = path ? path : "";
    std::string temp = target + "-new";
    // An interrupted save of the old file is settled before the file goes,
    // so its journal can never be replayed onto the new one.
    bool ok = !target.empty() && RecoverIndexJournal(target);
    if (ok) {
        IndexBlock root = {};
        root.self = 0;
        root.used = 0;
        root.child0 = -1;
        uint8_t image[kIndexHeaderSize];
        memcpy(image, &root, kIndexBlockSize);
        Wr32(image + 1024, -1);
        Wr32(image + 1028, 1);
        InvertBytes(image, kIndexHeaderSize);
        HANDLE h = CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ok = h != INVALID_HANDLE_VALUE;
        if (ok) {
            ok = WriteStored(h, 0, image, kIndexHeaderSize) && FlushFileBuffers(h);
            ok = CloseHandle(h) && ok;
            ok = ok && MoveFileExA(temp.c_str(), target.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            if (!ok) DeleteFileA(temp.c_str());
        }
    }
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!target.empty()) PathWrites()[target]++;
    if (ok)
        h = CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        IndexError(0, 0);
        d->failed = true;
        return 1;
    }
    AttachFile(d, h, target.c_str(), duplicates);
    CIndexTree(d).FirstKey();
    return 1;
}

int32_t OpenIndex(const char* path, IndexDescriptor* d, int32_t duplicates) {
    CIndexLock lock;
    CKeyTableWrite keys(d);
    if (d->open) CloseIndex(d);
    d->failed = false;
    d->damaged = false;
    d->file = nullptr;
    std::string target = path ? path : "";
    d->readOnly = false;
    HANDLE h = INVALID_HANDLE_VALUE;
    bool recovered = !target.empty() && RecoverIndexJournal(target);
    if (recovered)
        h = CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && recovered && GetLastError() == ERROR_ACCESS_DENIED) {
        // A file that may be read but not written: it is read, never changed.
        h = CreateFileA(target.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        d->readOnly = h != INVALID_HANDLE_VALUE;
    }
    if (h == INVALID_HANDLE_VALUE) {
        IndexError(0, 0);
        d->failed = true;
        delete d->cache;
        d->cache = nullptr;
        return 1;
    }
    AttachFile(d, h, target.c_str(), duplicates);
    CIndexTree t(d);
    if (t.Usable()) t.FirstKey();
    return 1;
}

int32_t CloseIndex(IndexDescriptor* d) {
    CIndexLock lock;
    CKeyTableWrite keys(d);
    if (!d->open) return 1;
    bool saved = !d->damaged && SaveIndex(d);
    if (!saved && !d->damaged) d->failed = true;
    ReleaseFile(d, saved);
    if (d->failed) {
        delete d->cache;
        d->cache = nullptr;
    }
    return 1;
}

bool TakeIndexSave(IndexDescriptor* d, IndexSave* save) {
    CIndexLock lock;
    save->pending = false;
    if (!d->open || !d->cache || d->damaged || d->readOnly) return false;
    TakeSave(d, save);
    return true;
}

bool WriteIndexSave(const IndexSave& save) {
    if (!save.pending) return true;
    if (!save.journal.Write(save.path)) {
        IndexError(2, 0);
        return false;
    }
    // A handle of its own: the descriptor's may be reading meanwhile.
    HANDLE h = CreateFileA(save.path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        IndexError(2, 0);
        return false;
    }
    bool ok = true;
    for (const IndexSave::Region& r : save.writes) {
        if (!WriteStored(h, r.offset, save.data.data() + r.at, r.length)) {
            IndexError(2, r.offset);
            ok = false;
            break;
        }
    }
    if (ok && !FlushFileBuffers(h)) {
        IndexError(2, 0);
        ok = false;
    }
    if (!CloseHandle(h) && ok) {
        IndexError(2, 0);
        ok = false;
    }
    if (ok && !RemoveIndexJournal(save.path)) {
        IndexError(2, 0);
        ok = false;
    }
    return ok;
}

void HoldKeyTable(IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    if (t.Usable()) t.Keys()->holding = true;
}

void ReadyKeyTableRelease(IndexDescriptor* d) {
    CIndexLock lock;
    if (d->cache && d->cache->keys && d->cache->keys->holding) KeyTableReadyToRelease(d);
}

void ReleaseKeyTable(IndexDescriptor* d) {
    CIndexLock lock;
    ReleaseHeldKeys(d);
}

CIndexLockRun::CIndexLockRun() {
    if (t_indexLockDepth++ == 0) pthread_rwlock_wrlock(&g_indexLock);
}

CIndexLockRun::~CIndexLockRun() {
    if (--t_indexLockDepth == 0) pthread_rwlock_unlock(&g_indexLock);
}

int32_t DiscardIndex(IndexDescriptor* d) {
    CIndexLock lock;
    CKeyTableWrite keys(d);
    if (d->open) ReleaseFile(d, false);
    delete d->cache;
    d->cache = nullptr;
    return 1;
}

int32_t FirstKey(IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    if (t.Usable()) t.FirstKey();
    return 1;
}

int32_t LastKey(IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    if (t.Usable()) t.LastKey();
    return 1;
}

int32_t NextKey(IndexEntry* e, IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    if (!t.Usable()) return -2;
    return t.NextKey(e);
}

int32_t PrevKey(IndexEntry* e, IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    if (!t.Usable()) return -2;
    return t.PrevKey(e);
}

int32_t FindKey(IndexEntry* e, IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    if (!t.Usable() || KeyLength(e->key) < 0) return 0;
    if (!t.FindPosition(e->key, true) || d->damaged) return 0;
    Node* n = t.NodeAt(d->level);
    if (!n) return 0;
    EntryToRecord(n->b, d->path[d->level].offset, e);
    return 1;
}

namespace {

// A change of d's key table, when it is built. While the table is held the
// change only waits aside, which look-ups never read.
void ChangeKeys(IndexDescriptor* d, const char* key, size_t len, bool erase, int32_t value) {
    KeyTable* kt = d->cache ? d->cache->keys.get() : nullptr;
    if (!kt) return;
    if (!kt->holding && !erase) kt = KeyTableWithRoom(d, 1, len + 1);
    std::optional<CKeyTableWrite> keys;
    if (!kt->holding) keys.emplace(d);
    if (erase)
        kt->Remove(key, len);
    else
        kt->Put(key, len, value);
}

// Drops d's key table; the next look-up builds it again.
void DropKeys(IndexDescriptor* d) {
    if (!d->cache || !d->cache->keys) return;
    CKeyTableWrite keys(d);
    d->cache->keys.reset();
}

// The key table of d when it is built and usable, else null.
KeyTable* BuiltKeyTable(IndexDescriptor* d) {
    if (!d->open || d->damaged || !d->cache || !d->cache->keys) return nullptr;
    KeyTable* kt = d->cache->keys.get();
    return kt->usable && !kt->slots.empty() ? kt : nullptr;
}

// The probes of LookUpKeys in a built table, a batch at a time: the hashes,
// fetching each key's slot; then, once the slots have come, fetching the
// stored key of each slot that may hold it; then the comparisons. Each key
// costs two memory fetches, and the batch waits for them together. Only
// reads the table.
void ProbeKeys(const KeyTable* kt, const char* const* keys, size_t n, int32_t* values,
               int32_t* found) {
    constexpr size_t kBatch = 64;
    uint32_t hashes[kBatch];
    int32_t lengths[kBatch];
    for (size_t base = 0; base < n; base += kBatch) {
        size_t m = std::min(kBatch, n - base);
        const char* const* k = keys + base;
        for (size_t i = 0; i < m; i++) {
            lengths[i] = k[i] ? KeyLength(k[i]) : -1;
            if (lengths[i] < 0) continue;
            hashes[i] = KeyHash(k[i], static_cast<size_t>(lengths[i]));
            __builtin_prefetch(&kt->slots[hashes[i] & kt->mask]);
        }
        for (size_t i = 0; i < m; i++) {
            if (lengths[i] < 0) continue;
            const KeyTable::Slot& s = kt->slots[hashes[i] & kt->mask];
            if (s.key && s.hash == hashes[i]) __builtin_prefetch(kt->KeyOf(s));
        }
        for (size_t i = 0; i < m; i++) {
            if (lengths[i] < 0) continue;
            const KeyTable::Slot* slot = kt->Find(k[i], static_cast<size_t>(lengths[i]), hashes[i]);
            if (slot) {
                values[base + i] = slot->value;
                found[base + i] = 1;
            }
        }
    }
}

}  // namespace

int32_t LookUpKey(const char* key, int32_t* value, IndexDescriptor* d) {
    int32_t found = 0;
    LookUpKeys(&key, 1, value, &found, d);
    return found;
}

void LookUpKeys(const char* const* keys, size_t n, int32_t* values, int32_t* found,
                IndexDescriptor* d) {
    for (size_t i = 0; i < n; i++) found[i] = 0;
    if (n == 0) return;
    {
        // Readers of a built table wait neither for each other nor for
        // changes of any tree.
        CKeyTableRead shared(d);
        if (const KeyTable* kt = BuiltKeyTable(d)) {
            ProbeKeys(kt, keys, n, values, found);
            return;
        }
    }
    CIndexLock lock;
    CIndexTree t(d);
    if (!t.Usable()) return;
    KeyTable* kt = t.Keys();
    if (kt->usable && !kt->slots.empty()) {
        ProbeKeys(kt, keys, n, values, found);
        return;
    }
    // No table to read (an empty index, or one whose tree is not sound):
    // each key is sought in the tree.
    for (size_t i = 0; i < n; i++) {
        IndexEntry e;
        if (!keys[i] || KeyLength(keys[i]) < 0 || !SetIndexKey(&e, keys[i])) continue;
        if (FindKey(&e, d) == 1) {
            values[i] = e.value;
            found[i] = 1;
        }
    }
}

int32_t FindExact(IndexEntry* e, IndexDescriptor* d) {
    return FindKey(e, d);
}

int32_t LocateKey(IndexEntry* e, IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    if (!t.Usable() || KeyLength(e->key) < 0) return -2;
    if (FindKey(e, d) == 1) return 1;
    if (d->damaged) return -2;
    return t.NextKey(e) == 1 ? 0 : -2;
}

int32_t AddKey(IndexEntry* e, IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    int32_t len = KeyLength(e->key);
    if (!t.Usable() || len < 0 || d->readOnly) return 0;
    bool found = t.FindPosition(e->key, false);
    if (d->damaged || (found && !d->duplicates)) return 0;
    e->child = -1;
    bool added = t.InsertEntry(RecordToEntry(e, len));
    if (added && !d->duplicates)
        ChangeKeys(d, e->key, static_cast<size_t>(len), false, e->value);
    else
        DropKeys(d);
    return added ? 1 : 0;
}

int32_t CountKey(IndexEntry* e, IndexDescriptor* d, int32_t add) {
    CIndexLock lock;
    CIndexTree t(d);
    if (!t.Usable() || KeyLength(e->key) < 0 || d->readOnly) return 0;
    int32_t r = t.CountKey(e, add);
    if (r == 2) ChangeKeys(d, e->key, strlen(e->key), false, e->value);
    return r;
}

int32_t DeleteKey(IndexEntry* e, IndexDescriptor* d) {
    CIndexLock lock;
    CIndexTree t(d);
    int32_t len = KeyLength(e->key);
    if (!t.Usable() || len < 0 || d->readOnly) return 0;
    // The key as asked for: the removed entry is copied over it.
    char key[kIndexMaxKey + 1];
    memcpy(key, e->key, static_cast<size_t>(len) + 1);
    int32_t r = t.DeleteKey(e);
    if (r == 1 && !d->duplicates)
        ChangeKeys(d, key, static_cast<size_t>(len), true, 0);
    else if (r == 1 || d->damaged)
        DropKeys(d);
    return r;
}

int32_t CheckIndex(IndexDescriptor* d, std::string* problems) {
    CIndexLock lock;
    if (!d->open || !d->cache) {
        if (problems) *problems += "index not open\n";
        return 0;
    }
    return CIndexTree(d).Check(problems);
}

int32_t VerifyIndex(IndexDescriptor* d, std::string* problems) {
    CIndexLock lock;
    if (CheckIndex(d, problems) == 1) return 1;
    if (d->open && d->cache) CIndexTree(d).Damage(0);
    return 0;
}
