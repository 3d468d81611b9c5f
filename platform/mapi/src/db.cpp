// The SQLite message store (schema in db.h). Every statement binds its
// values as parameters.
#include "db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <utility>

#include <winbase.h>

#include "winlayer/machine.h"

namespace winlayer::mapi::detail {

// ---- statements ----

Stmt::Stmt(sqlite3* db, const char* sql) {
    // When preparing fails, st_ ends up null, so every later Bind and Step does nothing, Step
    // returns false and Done returns SQLITE_ERROR. The query then behaves as if it found no rows.
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st_);
        st_ = nullptr;
    }
}
// The store's cache is tried first. It returns null when a live Stmt already holds the statement
// for this SQL, or when preparing fails. In that case a private statement is prepared, and inUse_
// is cleared so the destructor finalizes it instead of handing it back.
Stmt::Stmt(StoreDb& db, const char* sql) {
    st_ = db.CachedStatement(sql, &inUse_);
    if (!st_) {
        inUse_ = nullptr;
        if (sqlite3_prepare_v2(db.Db(), sql, -1, &st_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st_);
            st_ = nullptr;
        }
    }
}
// A cached statement is reset, unbound and marked free rather than finalized, because the StoreDb
// destructor finalizes it. Clearing the bindings drops any pointer bound by BindStatic before the
// caller's string can go away.
Stmt::~Stmt() {
    if (inUse_) {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
        *inUse_ = false;
    } else {
        sqlite3_finalize(st_);
    }
}

// Each SQL gets one cache entry. The inUse flag lets at most one Stmt hold a cached statement at a
// time, so a nested query with the same text gets a private statement.
sqlite3_stmt* StoreDb::CachedStatement(const char* sql, bool** inUse) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // On first use, operator[] creates an empty entry. Its null stmt is prepared below.
    Cached& c = statements_[sql];
    // The entry stays marked in use until the holding Stmt's destructor clears the flag through
    // the pointer handed out below.
    if (c.inUse) return nullptr;
    // A failed prepare leaves the entry empty and not in use, so a later call tries to prepare it
    // again.
    if (!c.stmt && sqlite3_prepare_v2(db_, sql, -1, &c.stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(c.stmt);
        c.stmt = nullptr;
        return nullptr;
    }
    c.inUse = true;
    *inUse = &c.inUse;
    return c.stmt;
}
Stmt& Stmt::Bind(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
}
Stmt& Stmt::Bind(int i, const std::string& blob) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may change or die right after
    // binding.
    if (st_) sqlite3_bind_blob64(st_, i, blob.data(), blob.size(), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::BindStatic(int i, const std::string& blob) {
    // SQLITE_STATIC does not copy. The string must stay alive and unchanged until the statement
    // has been stepped and reset.
    if (st_) sqlite3_bind_blob64(st_, i, blob.data(), blob.size(), SQLITE_STATIC);
    return *this;
}
Stmt& Stmt::BindText(int i, const std::string& text) {
    // The bytes are bound as UTF-8 text of the given length, so no terminator is needed and
    // embedded NULs are kept.
    if (st_) sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
bool Stmt::Step() {
    // This is true only when a row is ready. The end of the rows, an error and a missing statement
    // all give false, so callers cannot tell them apart here.
    return st_ && sqlite3_step(st_) == SQLITE_ROW;
}
int Stmt::Done() {
    if (!st_) return SQLITE_ERROR;
    int rc;
    // Any rows are stepped past and thrown away. The last code is SQLITE_DONE on success or the
    // error that stopped the statement.
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
    }
    return rc;
}
int64_t Stmt::Int(int col) {
    // A NULL column reads as 0, which ReserveId relies on for max(id) over an empty table.
    return sqlite3_column_int64(st_, col);
}
std::string Stmt::Blob(int col) {
    // The blob pointer is fetched before the byte count, the order SQLite documents. A NULL value
    // gives an empty string. Text columns such as integrity_check results and receive classes are
    // also read through this.
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

namespace {

// meta holds store-wide keys ("uid", "root", "highwater"). objects forms the folder tree. props
// holds one value per (obj, pid). subobjects holds serialized property sets per message, kind and
// num. names maps named properties to ids, and receive maps classes to folders. IF NOT EXISTS lets
// Create run this on an existing store and then find its uid.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v BLOB);"
    "CREATE TABLE IF NOT EXISTS objects(id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, parent "
    "INTEGER NOT NULL,"
    " assoc INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS objects_parent ON objects(parent, kind, assoc);"
    "CREATE TABLE IF NOT EXISTS props(obj INTEGER NOT NULL, pid INTEGER NOT NULL, type INTEGER NOT "
    "NULL,"
    " value BLOB, PRIMARY KEY(obj, pid));"
    "CREATE TABLE IF NOT EXISTS subobjects(msg INTEGER NOT NULL, kind INTEGER NOT NULL, num "
    "INTEGER NOT NULL,"
    " props BLOB NOT NULL, PRIMARY KEY(msg, kind, num));"
    "CREATE TABLE IF NOT EXISTS names(id INTEGER PRIMARY KEY, guid BLOB NOT NULL, kind INTEGER NOT "
    "NULL,"
    " lid INTEGER, name BLOB);"
    "CREATE INDEX IF NOT EXISTS names_key ON names(guid, kind, lid, name);"
    "CREATE TABLE IF NOT EXISTS receive(cls TEXT PRIMARY KEY, folder INTEGER NOT NULL);";

// Why SQLite could not open or read a store: the disk is full, the file
// cannot be read (or is gone), or it is no store.
HRESULT OpenFailure(sqlite3* db) {
    // Masking with 0xFF turns an extended result code into its primary code, so SQLITE_IOERR_WRITE
    // counts as SQLITE_IOERR. With no handle, as after a failed stat in Load, errno alone decides
    // and the code counts as SQLITE_CANTOPEN.
    int rc = db ? sqlite3_errcode(db) & 0xFF : SQLITE_CANTOPEN;
    int error = db ? sqlite3_system_errno(db) : errno;
    // The tests run in order. Disk space is checked first, then permission, then a missing file,
    // then locks, then generic I/O. Anything left, such as a file that is not a database, is
    // reported as a corrupt store.
    if (rc == SQLITE_FULL || error == ENOSPC || error == EDQUOT) return MAPI_E_NOT_ENOUGH_DISK;
    if (error == EACCES || error == EPERM || rc == SQLITE_PERM) return MAPI_E_NO_ACCESS;
    if (error == ENOENT) return MAPI_E_NOT_FOUND;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return MAPI_E_BUSY;
    if (rc == SQLITE_CANTOPEN || rc == SQLITE_IOERR) return MAPI_E_DISK_ERROR;
    return MAPI_E_CORRUPT_STORE;
}

// noRoom: for reading without room on the disk; the connection keeps the
// WAL index in its own memory (exclusive locking), as there is no room for
// the shared one.
sqlite3* OpenDb(const std::string& path, bool create, HRESULT* failure = nullptr,
                bool noRoom = false) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_FULLMUTEX gives the serialized threading mode. The file is created only when
    // asked, so Load never makes an empty store at a wrong path.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // A new store is made private here: SQLite gives its journal, WAL and
    // shared-memory files the mode of the database file.
    if (create) {
        // O_EXCL creates the file only if it does not exist. An existing file keeps its mode, and
        // the EEXIST failure is ignored. The empty file left behind is a valid empty database for
        // SQLite.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        winlayer::kPrivateFileMode);
        if (fd >= 0) ::close(fd);
    }
    // sqlite3_open_v2 usually returns a handle even when it fails. It is read for the error and
    // then closed, and closing null does nothing.
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        if (failure) *failure = OpenFailure(db);
        sqlite3_close(db);
        return nullptr;
    }
    // Other connections' locks are waited on for up to 15000 ms before a statement reports
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 15000);
    // This runs before journal_mode=WAL, because the exclusive locking mode must already be in
    // force when WAL is entered for the index to stay out of shared memory.
    if (noRoom) sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    // A page cache that holds what a delivery batch writes. The file is not
    // mapped: every page read through a mapping stays resident while the
    // store is open, so one large value read kept its size in memory.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; "
                 "PRAGMA cache_size=-16384; PRAGMA mmap_size=0;",
                 nullptr, nullptr, nullptr);
    return db;
}

// This uses an uncached statement because it has only the raw handle. A missing key gives an empty
// string.
std::string Meta(sqlite3* db, const char* key) {
    Stmt s(db, "SELECT v FROM meta WHERE k=?");
    s.BindText(1, key);
    return s.Step() ? s.Blob(0) : std::string();
}
int64_t MetaInt(sqlite3* db, const char* key) {
    std::string v = Meta(db, key);
    // A missing or empty value gives 0. strtoll reads the decimal text, so the stored "1" gives 1
    // and non-numeric text gives 0.
    return v.empty() ? 0 : std::strtoll(v.c_str(), nullptr, 10);
}
bool SetMeta(sqlite3* db, const char* key, const std::string& v) {
    // INSERT OR REPLACE overwrites an existing key. The value is stored as a blob, and MetaInt and
    // the highwater SQL parse it back as text.
    Stmt s(db, "INSERT OR REPLACE INTO meta(k, v) VALUES(?, ?)");
    s.BindText(1, key).Bind(2, v);
    return s.Done() == SQLITE_DONE;
}

// This registry maps a path to a weak pointer, so every opener of one path shares a single StoreDb
// while any strong reference lives, and the registry itself keeps no store open. Keys are the path
// strings as given.
struct OpenStores {
    std::mutex mu;
    std::map<std::string, std::weak_ptr<StoreDb>> byPath;
};
OpenStores& Stores() {
    // The registry is allocated once and never freed, so a StoreDb destroyed during static
    // teardown can still reach it.
    static OpenStores* s = new OpenStores;
    return *s;
}

std::mutex g_pendingMu;
std::condition_variable g_pendingCv;
// This counts notifications queued but not yet finished, across all stores. WaitForNotifications
// waits for it to reach zero.
size_t g_pending = 0;

// The current time as a FILETIME, in 100-nanosecond units since 1601 UTC, used for folder
// timestamps.
FILETIME Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ft;
}

}  // namespace

void NotificationQueued() {
    std::lock_guard<std::mutex> lock(g_pendingMu);
    // Each call must be matched by exactly one NotificationDone, or waiters never see zero.
    ++g_pending;
}
void NotificationDone() {
    std::lock_guard<std::mutex> lock(g_pendingMu);
    // Waiters are woken only when the count reaches zero, and their predicate checks the count
    // again.
    if (--g_pending == 0) g_pendingCv.notify_all();
}

// ---- opening and creating ----

std::shared_ptr<StoreDb> StoreDb::Open(const std::string& path, HRESULT* hr, bool toRead) {
    // A store that fails to open is destroyed after the lock is let go: its
    // destructor takes the same lock.
    HRESULT failure = S_OK;
    // The first pass opens normally. The second pass runs only for a reader that hit a full disk;
    // it retries with noRoom, which also makes the store read-only.
    for (bool noRoom : {false, true}) {
        std::shared_ptr<StoreDb> s;
        {
            std::lock_guard<std::mutex> lock(Stores().mu);
            // operator[] inserts an empty slot if the path is new. A failed load erases it again,
            // so no dead entries remain.
            auto& slot = Stores().byPath[path];
            // A store that is already live is returned as is. This call's toRead and the retry
            // with noRoom do not apply to it.
            if (auto open = slot.lock()) return open;
            s.reset(new StoreDb);
            s->path_ = path;
            // Load runs under the registry lock, so two threads opening one path can never both
            // build a StoreDb for it.
            failure = s->Load(noRoom);
            if (SUCCEEDED(failure)) {
                slot = s;
                return s;
            }
            Stores().byPath.erase(path);
        }
        // What is stored can still be read on a full disk, once the
        // connection that found no room is closed.
        if (failure != MAPI_E_NOT_ENOUGH_DISK || !toRead) break;
    }
    // hr is written only on failure. A successful open leaves it untouched.
    if (hr) *hr = failure;
    return nullptr;
}

HRESULT StoreDb::Load(bool noRoom) {
    struct stat st {};
    // The file is checked with stat before SQLite sees it, so a missing file maps errno ENOENT to
    // MAPI_E_NOT_FOUND.
    if (::stat(path_.c_str(), &st) != 0) return OpenFailure(nullptr);
    // The store is read-only for a connection with no room, or when the owner-write bit is clear.
    // The device and inode are kept for CheckIdentity.
    readOnly_ = noRoom || !(st.st_mode & S_IWUSR);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    HRESULT failure = MAPI_E_NOT_FOUND;
    db_ = OpenDb(path_, false, &failure, noRoom);
    if (!db_) return failure;
    std::string uid = Meta(db_, "uid");
    // The uid must be exactly 16 bytes. On failure db_ stays open until the StoreDb destructor
    // closes it with sqlite3_close_v2.
    if (uid.size() != 16) return OpenFailure(db_);
    root_ = MetaInt(db_, "root");
    // A missing or non-numeric "root" reads as 0 and is refused.
    if (!root_) return MAPI_E_CORRUPT_STORE;
    std::memcpy(uid_.ab, uid.data(), 16);
    notifier_ = std::make_shared<Notifier>(uid_);
    return S_OK;
}

HRESULT StoreDb::Create(const std::string& path, const StoreLayout& layout, MAPIUID* uid) {
    // Any open or schema failure other than a full disk is reported as MAPI_E_DISK_ERROR.
    HRESULT hr = MAPI_E_DISK_ERROR;
    sqlite3* db = OpenDb(path, true, &hr);
    if (!db) return hr == MAPI_E_NOT_ENOUGH_DISK ? hr : MAPI_E_DISK_ERROR;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        hr = OpenFailure(db);
        sqlite3_close(db);
        return hr == MAPI_E_NOT_ENOUGH_DISK ? hr : MAPI_E_DISK_ERROR;
    }
    // An existing uid means the file already holds a store, so nothing is written.
    if (!Meta(db, "uid").empty()) {
        sqlite3_close(db);
        return MAPI_E_COLLISION;
    }
    std::random_device rd;
    std::string key(16, '\0');
    // Each of the 16 bytes takes the low 8 bits of one random_device draw.
    for (auto& c : key) c = static_cast<char>(rd());
    // The && chain stops at the first failed write. "highwater" starts at 1 because the root
    // folder takes id 1.
    bool written = SetMeta(db, "uid", key) && SetMeta(db, "root", "1") &&
                   SetMeta(db, "highwater", "1");
    if (!written) hr = OpenFailure(db);
    sqlite3_close(db);
    if (!written) return hr == MAPI_E_NOT_ENOUGH_DISK ? hr : MAPI_E_DISK_ERROR;
    hr = S_OK;

    HRESULT openHr = S_OK;
    // The finished file is opened through the registry, so the root and store properties are
    // written by the shared StoreDb.
    auto s = Open(path, &openHr);
    if (!s) return openHr;
    // mu_ stays held for the rest of setup, so no other thread's use of this store interleaves
    // with it.
    std::lock_guard<std::recursive_mutex> lock(s->mu_);
    if (FAILED(hr = s->Begin())) return hr;
    PropMap rootProps;
    rootProps[PROP_ID(PR_DISPLAY_NAME)] = MakeString(PR_DISPLAY_NAME, "");
    rootProps[PROP_ID(PR_FOLDER_TYPE)] = MakeLong(PR_FOLDER_TYPE, FOLDER_ROOT);
    // The root is id 1 with parent 1, its own parent. The id<>parent test in Children keeps it out
    // of its own listing, and Check expects exactly this shape.
    hr = s->InsertObject(1, kKindFolder, 1, false);
    if (SUCCEEDED(hr)) hr = s->WriteAllProps(1, rootProps);
    PropMap storeProps;
    storeProps[PROP_ID(PR_DISPLAY_NAME)] = MakeString(PR_DISPLAY_NAME, layout.displayName);
    // The store's own properties are stored under kStoreObject, which has no objects row.
    // SetObjectProps skips the existence check for that id.
    if (SUCCEEDED(hr)) hr = s->WriteAllProps(kStoreObject, storeProps);
    if (SUCCEEDED(hr)) hr = s->Commit();
    if (FAILED(hr)) {
        s->Rollback();
        return hr;
    }
    // The "IPC" class is routed to the root folder. The result of SetReceiveFolder is not checked.
    s->SetReceiveFolder("IPC", 1);
    int64_t ipm = 0;
    if (!layout.ipmSubtree.empty()) {
        // CreateFolder commits its own transaction. A failure part way through the special folders
        // leaves the folders made so far in place.
        if (FAILED(hr = s->CreateFolder(1, layout.ipmSubtree, "", FOLDER_GENERIC, "", &ipm)))
            return hr;
        storeProps.clear();
        std::set<ULONG> pids;
        // put stores the folder's entry id under the tag and records the pid, so the single
        // SetObjectProps call below writes it.
        auto put = [&](ULONG tag, int64_t id) {
            auto eid = s->EntryId(id);
            storeProps[PROP_ID(tag)] = MakeBinary(tag, eid.data(), eid.size());
            pids.insert(PROP_ID(tag));
        };
        put(PR_IPM_SUBTREE_ENTRYID, ipm);
        struct {
            const std::string& name;
            ULONG tag;
            const char* cls;
        } special[] = {{layout.inbox, 0, "IPF.Note"},
                       {layout.outbox, PR_IPM_OUTBOX_ENTRYID, "IPF.Note"},
                       {layout.sentItems, PR_IPM_SENTMAIL_ENTRYID, "IPF.Note"},
                       {layout.deletedItems, PR_IPM_WASTEBASKET_ENTRYID, "IPF.Note"}};
        for (auto& f : special) {
            if (f.name.empty()) continue;
            int64_t id = 0;
            if (FAILED(hr = s->CreateFolder(ipm, f.name, "", FOLDER_GENERIC, f.cls, &id)))
                return hr;
            if (f.tag) {
                put(f.tag, id);
            } else {
                s->SetReceiveFolder("", id);
                s->SetReceiveFolder("IPM", id);
            }
        }
        // The collected entry ids are written in one transaction. The empty set means nothing is
        // deleted.
        if (FAILED(hr = s->SetObjectProps(kStoreObject, storeProps, pids, {}))) return hr;
    }
    // The uid is reported only when every step has succeeded.
    if (uid) *uid = s->uid_;
    return S_OK;
}

StoreDb::~StoreDb() {
    // The notifier is stopped first, before the registry entry and the connection go away.
    if (notifier_) notifier_->Stop();
    {
        std::lock_guard<std::mutex> lock(Stores().mu);
        auto it = Stores().byPath.find(path_);
        // The entry is erased only when it has expired. A newer StoreDb registered for the same
        // path meanwhile keeps its slot.
        if (it != Stores().byPath.end() && it->second.expired()) Stores().byPath.erase(it);
    }
    // Cached statements are finalized before the close. sqlite3_close_v2 accepts a null db_ and
    // defers the close while other statements remain.
    for (auto& [sql, c] : statements_) sqlite3_finalize(c.stmt);
    sqlite3_close_v2(db_);
}

bool StoreDb::ParseId(ULONG cb, const void* eid, int64_t& id) const {
    MAPIUID u;
    // An entry id counts as this store's only if it parses and carries this store's uid. Its
    // object id comes out in id.
    return ParseEntryId(cb, eid, u, id) && std::memcmp(u.ab, uid_.ab, 16) == 0;
}

// ---- reads ----

HRESULT StoreDb::CheckIdentity() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    struct stat st {};
    // A device or inode that differs from the one recorded at load means the path now names
    // another file, or the file is gone.
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)
        return MAPI_E_CORRUPT_STORE;
    // The file's own header, read through SQLite's handle (a descriptor of
    // our own, once closed, would drop SQLite's locks on the file).
    sqlite3_file* file = nullptr;
    char magic[16] = {};
    // An SQLite database begins with the 16-byte header "SQLite format 3" plus its terminating
    // NUL, which is exactly the literal's 16 bytes.
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->xRead(file, magic, sizeof magic, 0) != SQLITE_OK ||
        std::memcmp(magic, "SQLite format 3", 16) != 0)
        return MAPI_E_CORRUPT_STORE;
    std::string uid = Meta(db_, "uid");
    // An empty uid means the read failed, so the last SQLite error is mapped. A uid of the wrong
    // size or value means another store.
    if (uid.empty()) return OpenFailure(db_);
    return uid.size() == 16 && std::memcmp(uid.data(), uid_.ab, 16) == 0 ? S_OK
                                                                         : MAPI_E_CORRUPT_STORE;
}

bool StoreDb::Info(int64_t id, ObjInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Stmt s(*this, "SELECT kind, parent, assoc FROM objects WHERE id=?");
    s.Bind(1, id);
    // An id with no objects row gives false and leaves info untouched.
    if (!s.Step()) return false;
    info.id = id;
    info.kind = static_cast<int>(s.Int(0));
    info.parent = s.Int(1);
    info.assoc = s.Int(2) != 0;
    return true;
}

bool StoreDb::LoadProps(int64_t id, PropMap& props) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Stmt s(*this, "SELECT pid, type, value FROM props WHERE obj=?");
    s.Bind(1, id);
    while (s.Step()) {
        ULONG pid = static_cast<ULONG>(s.Int(0));
        // Rows are merged into props without clearing it first. The stored type and the pid
        // rebuild the full tag.
        props[pid] = {PROP_TAG(static_cast<ULONG>(s.Int(1)), pid), s.Blob(2)};
    }
    return s.Ok();
}

bool StoreDb::LoadSomeProps(int64_t id, const std::set<ULONG>& pids, PropMap& props) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Stmt s(*this, "SELECT pid, type, value FROM props WHERE obj=?");
    s.Bind(1, id);
    while (s.Step()) {
        ULONG pid = static_cast<ULONG>(s.Int(0));
        // Every property row of the object is read, and pids not in the set are skipped. A
        // requested pid that is not stored stays absent from props.
        if (pids.count(pid)) props[pid] = {PROP_TAG(static_cast<ULONG>(s.Int(1)), pid), s.Blob(2)};
    }
    return s.Ok();
}

bool StoreDb::LoadSubs(int64_t msg, std::vector<SubObject>& atts, std::vector<SubObject>& recips) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // ORDER BY kind, num gives each list in num order. Rows whose kind is kKindAttach go to atts,
    // and any other kind goes to recips.
    Stmt s(*this, "SELECT kind, num, props FROM subobjects WHERE msg=? ORDER BY kind, num");
    s.Bind(1, msg);
    while (s.Step()) {
        SubObject o;
        o.num = static_cast<ULONG>(s.Int(1));
        // The first unreadable blob stops the load with false, and the entries pushed before it
        // remain.
        if (!ParseProps(s.Blob(2), o.props)) return false;
        (s.Int(0) == kKindAttach ? atts : recips).push_back(std::move(o));
    }
    return s.Ok();
}

int64_t StoreDb::ReserveId(bool rescan) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // The start is the largest of nextId_, max(id)+1 and highwater+1. With ids up to 7 and
    // highwater 9, nextId_ becomes 10, so the ids of deleted objects below the high-water mark are
    // not handed out again.
    if (!nextId_ || rescan) {
        Stmt s(*this, "SELECT max(id) FROM objects");
        int64_t maxId = s.Step() ? s.Int(0) : 0;
        nextId_ = std::max({nextId_, maxId + 1, MetaInt(db_, "highwater") + 1});
    }
    // Another process may have used ids since: never hand out one in use.
    for (;;) {
        // The id is only reserved in memory, not inserted. Because nextId_ advances, repeated
        // calls give different ids even if none is used.
        int64_t id = nextId_++;
        Stmt s(*this, "SELECT 1 FROM objects WHERE id=?");
        s.Bind(1, id);
        if (!s.Step()) return id;
    }
}

std::vector<int64_t> StoreDb::Children(int64_t parent, int kind, int assoc) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<int64_t> ids;
    // A negative assoc matches either value. id<>parent keeps the root out of its own children,
    // and ids come back in ascending order.
    Stmt s(*this,
           assoc < 0 ? "SELECT id FROM objects WHERE parent=? AND kind=? AND id<>parent ORDER BY id"
                     : "SELECT id FROM objects WHERE parent=? AND kind=? AND assoc=? AND "
                       "id<>parent ORDER BY id");
    s.Bind(1, parent).Bind(2, kind);
    if (assoc >= 0) s.Bind(3, assoc);
    while (s.Step()) ids.push_back(s.Int(0));
    return ids;
}

LONG StoreDb::CountChildren(int64_t parent, int kind, int assoc) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Stmt s(
        *this,
        assoc < 0
            ? "SELECT count(*) FROM objects WHERE parent=? AND kind=? AND id<>parent"
            : "SELECT count(*) FROM objects WHERE parent=? AND kind=? AND assoc=? AND id<>parent");
    s.Bind(1, parent).Bind(2, kind);
    if (assoc >= 0) s.Bind(3, assoc);
    return s.Step() ? static_cast<LONG>(s.Int(0)) : 0;
}

LONG StoreDb::CountUnread(int64_t parent) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Stmt s(*this,
           "SELECT count(*) FROM objects o LEFT JOIN props p ON p.obj=o.id AND p.pid=? "
           "WHERE o.parent=? AND o.kind=? AND o.assoc=0");
    s.Bind(1, PROP_ID(PR_MESSAGE_FLAGS)).Bind(2, parent).Bind(3, kKindMessage);
    LONG total = s.Step() ? static_cast<LONG>(s.Int(0)) : 0;
    Stmt r(*this,
           "SELECT p.value FROM objects o JOIN props p ON p.obj=o.id AND p.pid=? "
           "WHERE o.parent=? AND o.kind=? AND o.assoc=0");
    r.Bind(1, PROP_ID(PR_MESSAGE_FLAGS)).Bind(2, parent).Bind(3, kKindMessage);
    // Each message whose 4-byte flags value has MSGFLAG_READ set is subtracted. With 5 messages
    // and 2 of them read, the result is 3. A flags value of any other size counts as unread.
    while (r.Step()) {
        std::string v = r.Blob(0);
        LONG flags = 0;
        if (v.size() == 4) std::memcpy(&flags, v.data(), 4);
        if (flags & MSGFLAG_READ) --total;
    }
    return total;
}

// ---- writes ----

// The HRESULT of a failed write: a full disk says so.
HRESULT StoreDb::WriteError() {
    int rc = sqlite3_errcode(db_);
    // The unmasked last error code decides: only SQLITE_FULL becomes MAPI_E_NOT_ENOUGH_DISK, and
    // everything else is a disk error.
    return rc == SQLITE_FULL ? MAPI_E_NOT_ENOUGH_DISK : MAPI_E_DISK_ERROR;
}

// Write transactions nest: the outermost is an SQLite transaction, inner
// ones are savepoints, so a batch of saves commits once or not at all.
// Notifications raised inside wait for the outermost commit.
HRESULT StoreDb::Begin() {
    // Begin, Commit and Rollback take no lock; every caller here holds mu_. At depth 1 the
    // savepoint is s1 and the depth becomes 2, and Commit at depth 2 releases s1.
    if (depth_ > 0) {
        std::string sp = "SAVEPOINT s" + std::to_string(depth_);
        if (sqlite3_exec(db_, sp.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return WriteError();
        // The number of events already pending is recorded, so rolling back this savepoint can
        // drop only the events raised inside it.
        savepointEvents_.push_back(pending_.size());
        ++depth_;
        return S_OK;
    }
    // BEGIN IMMEDIATE takes the write lock at once, after the busy timeout if needed. Contention
    // therefore fails here as MAPI_E_BUSY rather than in the middle of a write.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return MAPI_E_BUSY;
    depth_ = 1;
    // The owning thread is recorded, so Raise holds back only that thread's events.
    txThread_ = std::this_thread::get_id();
    return S_OK;
}
HRESULT StoreDb::Commit() {
    if (depth_ == 0) return MAPI_E_CALL_FAILED;
    if (depth_ > 1) {
        // A failed release stays open for the caller's Rollback.
        std::string sp = "RELEASE s" + std::to_string(depth_ - 1);
        if (sqlite3_exec(db_, sp.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return WriteError();
        savepointEvents_.pop_back();
        --depth_;
        return S_OK;
    }
    // A failed COMMIT is rolled back here and its events are discarded. The caller's own Rollback
    // that follows finds depth 0 and does nothing.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        HRESULT hr = WriteError();
        Rollback();
        return hr;
    }
    EndTransaction();
    // pending_ is emptied before the events are delivered, so each event goes out once and only
    // after the data is committed.
    if (!pending_.empty()) notifier_->Raise(std::exchange(pending_, {}));
    return S_OK;
}
void StoreDb::Rollback() {
    if (depth_ == 0) return;
    if (depth_ > 1) {
        std::string sp = "s" + std::to_string(depth_ - 1);
        // ROLLBACK TO leaves the savepoint on SQLite's stack, and RELEASE then removes it to match
        // the depth.
        sqlite3_exec(db_, ("ROLLBACK TO " + sp + "; RELEASE " + sp).c_str(), nullptr, nullptr, nullptr);
        // Events raised after this savepoint began are discarded along with its writes.
        pending_.resize(savepointEvents_.back());
        savepointEvents_.pop_back();
        --depth_;
        return;
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    pending_.clear();
    EndTransaction();
}
void StoreDb::EndTransaction() {
    depth_ = 0;
    savepointEvents_.clear();
    txThread_ = std::thread::id();
}
void StoreDb::Raise(std::vector<Event> batch) {
    // During a transaction, only the owning thread's events wait for the outermost commit, and
    // they are dropped on rollback. Events from other threads are delivered at once.
    if (depth_ > 0 && txThread_.load() == std::this_thread::get_id()) {
        for (auto& e : batch) pending_.push_back(std::move(e));
        return;
    }
    notifier_->Raise(std::move(batch));
}

HRESULT StoreDb::InsertObject(int64_t id, int kind, int64_t parent, bool assoc) {
    // Callers wrap this in a transaction, so the row and the raised highwater commit together.
    Stmt s(*this, "INSERT INTO objects(id, kind, parent, assoc) VALUES(?, ?, ?, ?)");
    s.Bind(1, id).Bind(2, kind).Bind(3, parent).Bind(4, assoc ? 1 : 0);
    if (s.Done() != SQLITE_DONE) return WriteError();
    // The stored text is raised to the larger value. With highwater "9", id 12 makes it "12",
    // while id 5 leaves "9".
    Stmt h(*this, "UPDATE meta SET v=CAST(max(CAST(v AS INTEGER), ?) AS TEXT) WHERE k='highwater'");
    h.Bind(1, id);
    return h.Done() == SQLITE_DONE ? S_OK : WriteError();
}

HRESULT StoreDb::WriteProps(int64_t id, const PropMap& props, const std::set<ULONG>& pids,
                            const std::set<ULONG>& deleted) {
    Stmt del(*this, "DELETE FROM props WHERE obj=? AND pid=?");
    // Deletions run first, so a pid in both sets ends up written. Each pass resets the statement
    // before rebinding, because Done leaves it finished.
    for (ULONG pid : deleted) {
        if (!del.Ok()) return WriteError();
        sqlite3_reset(del.Raw());
        del.Bind(1, id).Bind(2, pid);
        if (del.Done() != SQLITE_DONE) return WriteError();
    }
    Stmt put(*this, "INSERT OR REPLACE INTO props(obj, pid, type, value) VALUES(?, ?, ?, ?)");
    for (ULONG pid : pids) {
        auto it = props.find(pid);
        // A pid listed for writing but missing from props is skipped without error.
        if (it == props.end()) continue;
        if (!put.Ok()) return WriteError();
        sqlite3_reset(put.Raw());
        put.Bind(1, id).Bind(2, pid).Bind(3, PROP_TYPE(it->second.tag));
        HRESULT hr = PutValue(put, 4, "props", "value", it->second.data);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// A value of a statement that inserts one row: a large one is inserted as
// zeros and then written piece by piece, so that no record holds a copy of it.
HRESULT StoreDb::PutValue(Stmt& put, int column, const char* table, const char* field,
                          const std::string& data) {
    // Values up to kInline (1 MiB) are bound directly. A 3 MiB value is inserted as 3 MiB of zeros
    // and then written in 12 pieces of kPiece (256 KiB).
    constexpr size_t kInline = 1 << 20, kPiece = 256 << 10;
    bool large = data.size() > kInline;
    if (large)
        sqlite3_bind_zeroblob64(put.Raw(), column, data.size());
    else
        put.BindStatic(column, data);
    if (put.Done() != SQLITE_DONE) return WriteError();
    if (!large) return S_OK;
    sqlite3_blob* blob = nullptr;
    // The blob handle is opened on the row just inserted, found by sqlite3_last_insert_rowid. This
    // is why put must insert exactly one row into the given table.
    if (sqlite3_blob_open(db_, "main", table, field, sqlite3_last_insert_rowid(db_), 1, &blob) !=
        SQLITE_OK) {
        HRESULT hr = WriteError();
        // Closing a null blob handle does nothing, so this is harmless when the open failed before
        // producing one.
        sqlite3_blob_close(blob);
        return hr;
    }
    for (size_t off = 0; off < data.size(); off += kPiece) {
        int n = static_cast<int>(std::min(kPiece, data.size() - off));
        if (sqlite3_blob_write(blob, data.data() + off, n, static_cast<int>(off)) != SQLITE_OK) {
            HRESULT hr = WriteError();
            sqlite3_blob_close(blob);
            return hr;
        }
    }
    return sqlite3_blob_close(blob) == SQLITE_OK ? S_OK : WriteError();
}

HRESULT StoreDb::WriteAllProps(int64_t id, const PropMap& props) {
    // The whole property set is replaced: all old rows go, then every key of props is written.
    Stmt del(*this, "DELETE FROM props WHERE obj=?");
    del.Bind(1, id);
    if (del.Done() != SQLITE_DONE) return WriteError();
    std::set<ULONG> pids;
    for (auto& [pid, v] : props) pids.insert(pid);
    return WriteProps(id, props, pids, {});
}

HRESULT StoreDb::ReplaceSubs(int64_t msg, const std::vector<SubObject>& atts,
                             const std::vector<SubObject>& recips) {
    Stmt del(*this, "DELETE FROM subobjects WHERE msg=?");
    del.Bind(1, msg);
    if (del.Done() != SQLITE_DONE) return WriteError();
    // Attachments are written before recipients. A duplicate (kind, num) in the input breaks the
    // primary key and returns WriteError.
    Stmt put(*this, "INSERT INTO subobjects(msg, kind, num, props) VALUES(?, ?, ?, ?)");
    for (int kind : {kKindAttach, kKindRecipient}) {
        for (const auto& o : kind == kKindAttach ? atts : recips) {
            if (!put.Ok()) return WriteError();
            sqlite3_reset(put.Raw());
            std::string blob = SerializeProps(o.props);
            put.Bind(1, msg).Bind(2, kind).Bind(3, o.num);
            HRESULT hr = PutValue(put, 4, "subobjects", "props", blob);
            if (FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

HRESULT StoreDb::DeleteObject(int64_t id) {
    // Only this object's own rows are removed; its children are not touched.
    const char* sql[] = {"DELETE FROM props WHERE obj=?", "DELETE FROM subobjects WHERE msg=?",
                         "DELETE FROM objects WHERE id=?"};
    for (const char* q : sql) {
        Stmt s(*this, q);
        s.Bind(1, id);
        if (s.Done() != SQLITE_DONE) return WriteError();
    }
    return S_OK;
}

HRESULT StoreDb::Reparent(int64_t id, int64_t parent) {
    Stmt s(*this, "UPDATE objects SET parent=? WHERE id=?");
    s.Bind(1, parent).Bind(2, id);
    // An id that matches no row still finishes with SQLITE_DONE and gives S_OK.
    return s.Done() == SQLITE_DONE ? S_OK : WriteError();
}

bool StoreDb::FindChildFolder(int64_t parent, const std::string& name, int64_t* id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Names are compared after FoldCase. A child folder with no display name never matches, and
    // each child costs one property query.
    std::string want = FoldCase(name);
    for (int64_t child : Children(parent, kKindFolder, -1)) {
        PropMap p;
        LoadSomeProps(child, {PROP_ID(PR_DISPLAY_NAME)}, p);
        std::string n;
        if (ReadString(p, PR_DISPLAY_NAME, n) && FoldCase(n) == want) {
            if (id) *id = child;
            return true;
        }
    }
    return false;
}

HRESULT StoreDb::CreateFolder(int64_t parent, const std::string& name, const std::string& comment,
                              ULONG type, const std::string& containerClass, int64_t* id) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // Inside a transaction already open on this thread, this becomes a savepoint, and the event
    // below waits for the outer commit.
    HRESULT hr = Begin();
    if (FAILED(hr)) return hr;
    ObjInfo up;
    // The parent is checked inside the write transaction, so no other connection can delete it
    // between the check and the insert.
    if (!Info(parent, up) || up.kind != kKindFolder) {
        // A folder below a deleted one would be in no folder at all.
        Rollback();
        return MAPI_E_OBJECT_DELETED;
    }
    if (FindChildFolder(parent, name, nullptr)) {
        Rollback();
        return MAPI_E_COLLISION;
    }
    // The new folder's creation and modification times are set to the same instant.
    int64_t nid = ReserveId();
    PropMap p;
    p[PROP_ID(PR_DISPLAY_NAME)] = MakeString(PR_DISPLAY_NAME, name);
    if (!comment.empty()) p[PROP_ID(PR_COMMENT)] = MakeString(PR_COMMENT, comment);
    p[PROP_ID(PR_FOLDER_TYPE)] = MakeLong(PR_FOLDER_TYPE, static_cast<LONG>(type));
    if (!containerClass.empty())
        p[PROP_ID(PR_CONTAINER_CLASS)] = MakeString(PR_CONTAINER_CLASS, containerClass);
    FILETIME now = Now();
    p[PROP_ID(PR_CREATION_TIME)] = MakeTime(PR_CREATION_TIME, now);
    p[PROP_ID(PR_LAST_MODIFICATION_TIME)] = MakeTime(PR_LAST_MODIFICATION_TIME, now);
    hr = InsertObject(nid, kKindFolder, parent, false);
    if (SUCCEEDED(hr)) hr = WriteAllProps(nid, p);
    if (SUCCEEDED(hr)) hr = Commit();
    if (FAILED(hr)) {
        Rollback();
        return hr;
    }
    if (id) *id = nid;
    Event e;
    e.type = fnevObjectCreated;
    e.obj = nid;
    e.objType = MAPI_FOLDER;
    e.parent = parent;
    // The event is raised after the commit. If an outer transaction is still open on this thread,
    // it stays queued until that one commits.
    Raise({e});
    return S_OK;
}

HRESULT StoreDb::SetObjectProps(int64_t id, const PropMap& props, const std::set<ULONG>& pids,
                                const std::set<ULONG>& deleted) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    HRESULT hr = Begin();
    if (FAILED(hr)) return hr;
    if (id != kStoreObject) {
        ObjInfo info;
        if (!Info(id, info)) {
            Rollback();
            return MAPI_E_OBJECT_DELETED;
        }
    }
    hr = WriteProps(id, props, pids, deleted);
    if (SUCCEEDED(hr)) hr = Commit();
    // After a failed outermost Commit the transaction is already rolled back, and this Rollback
    // does nothing.
    if (FAILED(hr)) Rollback();
    return hr;
}

// ---- integrity ----

void StoreDb::Check(std::vector<std::string>& problems) {
    // Problems are reported as "label: id" text and nothing is repaired. Each scoped statement is
    // finished before the next query.
    std::lock_guard<std::recursive_mutex> lock(mu_);
    {
        Stmt s(*this, "PRAGMA integrity_check");
        while (s.Step()) {
            std::string r = s.Blob(0);
            // integrity_check returns a single "ok" row when it finds nothing. Any other row is a
            // problem description.
            if (r != "ok") problems.push_back("sqlite: " + r);
        }
    }
    struct Query {
        const char* sql;
        const char* what;
    } queries[] = {
        {"SELECT DISTINCT obj FROM props WHERE obj<>0 AND obj NOT IN (SELECT id FROM objects)",
         "properties of a missing object"},
        {"SELECT DISTINCT msg FROM subobjects WHERE msg NOT IN (SELECT id FROM objects WHERE "
         "kind=5)",
         "attachments or recipients of a missing message"},
        {"SELECT id FROM objects WHERE parent NOT IN (SELECT id FROM objects WHERE kind=3)",
         "object whose parent is not a folder"},
        {"SELECT id FROM objects WHERE kind NOT IN (3, 5)", "object of an unknown kind"},
        {"SELECT id FROM objects WHERE id=parent AND id<>(SELECT CAST(v AS INTEGER) FROM meta "
         "WHERE k='root')",
         "a second root"},
        {"SELECT id FROM objects WHERE id>(SELECT CAST(v AS INTEGER) FROM meta WHERE "
         "k='highwater')",
         "object key above the high-water mark"},
    };
    for (const auto& q : queries) {
        Stmt s(*this, q.sql);
        while (s.Step()) problems.push_back(std::string(q.what) + ": " + std::to_string(s.Int(0)));
    }
    ObjInfo root;
    // The root must exist, be its own parent and be a folder.
    if (!Info(root_, root) || root.parent != root_ || root.kind != kKindFolder)
        problems.push_back("root folder broken");
    Stmt subs(*this, "SELECT msg, kind, num, props FROM subobjects");
    while (subs.Step()) {
        PropMap m;
        // Any subobject blob that does not parse is listed as msg/num, for example "unreadable
        // subobject 42/3".
        if (!ParseProps(subs.Blob(3), m))
            problems.push_back("unreadable subobject " + std::to_string(subs.Int(0)) + "/" +
                               std::to_string(subs.Int(2)));
    }
}

// ---- named properties ----

HRESULT StoreDb::IdFromName(const MAPINAMEID& name, bool create, ULONG* id) {
    if (!name.lpguid) return MAPI_E_INVALID_PARAMETER;
    // PS_MAPI numeric ids from 1 to 0xFFFE map to themselves and need no row in names.
    if (name.ulKind == MNID_ID && *name.lpguid == PS_MAPI) {
        if (name.Kind.lID <= 0 || name.Kind.lID > 0xFFFE) return MAPI_E_NOT_FOUND;
        *id = static_cast<ULONG>(name.Kind.lID);
        return S_OK;
    }
    std::string guid(reinterpret_cast<const char*>(name.lpguid), 16);
    std::string wname;
    int64_t lid = 0;
    if (name.ulKind == MNID_STRING) {
        if (!name.Kind.lpwstrName) return MAPI_E_INVALID_PARAMETER;
        size_t n = 0;
        while (name.Kind.lpwstrName[n]) ++n;
        // String names are limited to 255 UTF-16 units. They are stored as raw bytes, two per
        // unit, which is what NameFromId reads back.
        if (n > 255) return MAPI_E_INVALID_PARAMETER;
        wname.assign(reinterpret_cast<const char*>(name.Kind.lpwstrName), n * 2);
    } else if (name.ulKind == MNID_ID) {
        lid = name.Kind.lID;
    } else {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto find = [&]() -> int64_t {
        Stmt s(*this, name.ulKind == MNID_STRING
                          ? "SELECT id FROM names WHERE guid=? AND kind=1 AND name=?"
                          : "SELECT id FROM names WHERE guid=? AND kind=0 AND lid=?");
        s.Bind(1, guid);
        if (name.ulKind == MNID_STRING) {
            s.Bind(2, wname);
        } else {
            s.Bind(2, lid);
        }
        return s.Step() ? s.Int(0) : 0;
    };
    // A name that is not found and may not be created gives MAPI_E_NOT_FOUND.
    int64_t found = find();
    if (!found && create) {
        HRESULT hr = Begin();
        if (FAILED(hr)) return hr;
        found = find();  // another process may have added it meanwhile
        if (!found) {
            // On an empty table this gives 32767+1 = 0x8000. When the highest id is 0x8004, it
            // gives 0x8005.
            Stmt m(*this, "SELECT coalesce(max(id), 32767) + 1 FROM names");
            int64_t next = m.Step() ? m.Int(0) : 0x8000;
            // Ids stop at 0xFFFE, so the next allocation past that fails with MAPI_E_TOO_BIG and
            // nothing is written.
            if (next > 0xFFFE) {
                Rollback();
                return MAPI_E_TOO_BIG;
            }
            Stmt ins(*this, "INSERT INTO names(id, guid, kind, lid, name) VALUES(?, ?, ?, ?, ?)");
            // String names store lid 0, and numeric names store an empty name.
            ins.Bind(1, next).Bind(2, guid).Bind(3, name.ulKind).Bind(4, lid).Bind(5, wname);
            // A failed insert or commit is always reported as MAPI_E_DISK_ERROR, even on a full
            // disk.
            if (ins.Done() != SQLITE_DONE || FAILED(Commit())) {
                Rollback();
                return MAPI_E_DISK_ERROR;
            }
            found = next;
        } else {
            Rollback();
        }
    }
    if (!found) return MAPI_E_NOT_FOUND;
    *id = static_cast<ULONG>(found);
    return S_OK;
}

bool StoreDb::NameFromId(ULONG id, GUID* guid, ULONG* kind, LONG* lid, std::u16string* name) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    Stmt s(*this, "SELECT guid, kind, lid, name FROM names WHERE id=?");
    s.Bind(1, id);
    if (!s.Step()) return false;
    std::string g = s.Blob(0);
    // A guid that is not exactly 16 bytes gives false, with nothing written to the outputs.
    if (g.size() != 16) return false;
    std::memcpy(guid, g.data(), 16);
    *kind = static_cast<ULONG>(s.Int(1));
    *lid = static_cast<LONG>(s.Int(2));
    std::string w = s.Blob(3);
    // The byte count is halved into UTF-16 units, so an odd trailing byte is dropped. A NULL lid
    // reads as 0.
    name->assign(w.size() / 2, u'\0');
    if (!name->empty()) std::memcpy(name->data(), w.data(), name->size() * 2);
    return true;
}

std::vector<ULONG> StoreDb::AllNamedIds() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<ULONG> ids;
    // Every stored named-property id is returned in ascending order. The PS_MAPI ids that
    // IdFromName maps directly are not stored.
    Stmt s(*this, "SELECT id FROM names ORDER BY id");
    while (s.Step()) ids.push_back(static_cast<ULONG>(s.Int(0)));
    return ids;
}

// ---- receive folders ----

HRESULT StoreDb::SetReceiveFolder(const std::string& cls, int64_t folder) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // A folder of 0 removes the class's mapping. Each call is its own single-statement write
    // outside any explicit transaction.
    Stmt s(*this, folder ? "INSERT OR REPLACE INTO receive(cls, folder) VALUES(?, ?)"
                         : "DELETE FROM receive WHERE cls=?");
    // The class is stored after FoldCase, so lookups ignore the differences FoldCase removes.
    s.BindText(1, FoldCase(cls));
    if (folder) s.Bind(2, folder);
    return s.Done() == SQLITE_DONE ? S_OK : MAPI_E_DISK_ERROR;
}

bool StoreDb::GetReceiveFolder(const std::string& cls, int64_t* folder,
                               std::string* explicitClass) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::string c = FoldCase(cls);
    // The part after the last dot is dropped until a class matches, so "IPM.Note.X" tries
    // "IPM.Note.X", then "IPM.Note", then "IPM", then "", each in folded form.
    for (;;) {
        Stmt s(*this, "SELECT folder FROM receive WHERE cls=?");
        s.BindText(1, c);
        if (s.Step()) {
            *folder = s.Int(0);
            // The caller's own spelling is cut to the matched length. A match on "" gives an empty
            // class.
            if (explicitClass) *explicitClass = cls.substr(0, c.size());
            return true;
        }
        if (c.empty()) return false;
        size_t dot = c.rfind('.');
        c = dot == std::string::npos ? std::string() : c.substr(0, dot);
    }
}

std::vector<std::pair<std::string, int64_t>> StoreDb::ReceiveFolders() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<std::pair<std::string, int64_t>> v;
    Stmt s(*this, "SELECT cls, folder FROM receive ORDER BY cls");
    while (s.Step()) v.emplace_back(s.Blob(0), s.Int(1));
    return v;
}

}  // namespace winlayer::mapi::detail

namespace winlayer::mapi {
HRESULT CheckStoreFile(const std::string& storeFile, std::vector<std::string>* problems) {
    HRESULT hr = MAPI_E_NOT_FOUND;
    // An already-open store for this path is shared and checked.
    auto db = detail::StoreDb::Open(storeFile, &hr);
    if (!db) return hr;
    std::vector<std::string> found;
    db->Check(found);
    // The result is S_OK even when problems were found, so the caller has to look at the list.
    if (problems) *problems = found;
    return S_OK;
}

bool WaitForNotifications(DWORD timeoutMs) {
    // This waits for the queue count across all stores. It is true when the count reached zero
    // within the timeout and false when time ran out.
    std::unique_lock<std::mutex> lock(detail::g_pendingMu);
    return detail::g_pendingCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [] { return detail::g_pending == 0; });
}
}  // namespace winlayer::mapi
