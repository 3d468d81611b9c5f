// One message store: an SQLite database with its objects, properties,
// named-property map, receive folders and notification thread.
//
// Schema:
//   meta(k TEXT PRIMARY KEY, v BLOB)      uid (16 bytes), root, highwater
//   objects(id INTEGER PRIMARY KEY, kind, parent, assoc)
//                                         folders (kind 3) and messages (5);
//                                         the root folder is its own parent
//   props(obj, pid, type, value)          one row per property; obj 0 is the
//                                         store object itself
//   subobjects(msg, kind, num, props)     attachments (7) and recipients (6)
//                                         of a message, properties as one blob
//   names(id INTEGER PRIMARY KEY, guid, kind, lid, name)
//                                         named properties, ids from 0x8000
//   receive(cls TEXT PRIMARY KEY, folder) receive folders by message class
// Invariants: every props/subobjects row belongs to a live object (or obj 0);
// object ids are never reused (highwater keeps the largest ever given out).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal.h"

struct sqlite3;
struct sqlite3_stmt;

namespace winlayer::mapi::detail {

constexpr int kKindFolder = 3;
constexpr int kKindMessage = 5;
constexpr int kKindRecipient = 6;
constexpr int kKindAttach = 7;
constexpr int64_t kStoreObject = 0;

struct SubObject {
    ULONG num = 0;
    PropMap props;
};

struct ObjInfo {
    int64_t id = 0;
    int kind = 0;
    int64_t parent = 0;
    bool assoc = false;
};

struct Event {
    ULONG type = 0;
    int64_t obj = 0;
    ULONG objType = 0;
    int64_t parent = 0;
    int64_t oldParent = -1;
    std::string msgClass;
    ULONG msgFlags = 0;
    std::vector<BYTE> eid, parentEid;  // set for events of NotifyNewMail
};

class StoreDb;

// A prepared statement. Made from a StoreDb, it reuses that store's prepared
// copy of the same SQL text when that copy is not in use.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql);
    Stmt(StoreDb& db, const char* sql);
    ~Stmt();
    bool Ok() const { return st_ != nullptr; }
    Stmt& Bind(int i, int64_t v);
    Stmt& Bind(int i, const std::string& blob);
    // Without a copy: blob must outlive the statement's next step.
    Stmt& BindStatic(int i, const std::string& blob);
    Stmt& BindText(int i, const std::string& text);
    bool Step();  // true while a row is available
    int Done();   // runs to the end; the sqlite result
    int64_t Int(int col);
    std::string Blob(int col);
    sqlite3_stmt* Raw() { return st_; }

private:
    sqlite3_stmt* st_ = nullptr;
    bool* inUse_ = nullptr;
};

// The notifications of one store: advise sinks and the store's own
// notification thread. Shared with that thread, so it outlives a store that
// is released from inside a sink's callback.
class Notifier : public std::enable_shared_from_this<Notifier> {
public:
    explicit Notifier(const MAPIUID& uid) : uid_(uid) {}
    ~Notifier();
    // Sinks by connection; filter -1 is the whole store.
    ULONG_PTR Advise(int64_t filter, ULONG mask, IMAPIAdviseSink* sink);
    HRESULT Unadvise(ULONG_PTR connection);
    // Queues one batch for the notification thread.
    void Raise(std::vector<Event> batch);
    // Ends the thread (dropping what is queued) and releases the sinks.
    void Stop();

private:
    void Loop();
    // Runs what is queued; false once the notifier is stopping.
    bool RunQueued();
    // Hands work to the notification thread; the one place that decides
    // on which thread sinks are called.
    void PostToNotificationThread(std::function<void()> work);
    void Deliver(const std::vector<Event>& batch);

    MAPIUID uid_;
    struct Advice {
        ULONG_PTR connection;
        int64_t filter;
        ULONG mask;
        IMAPIAdviseSink* sink;
    };
    std::mutex adviseMu_;
    std::condition_variable adviseCv_;
    std::vector<Advice> advices_;
    ULONG_PTR nextConnection_ = 1;
    int dispatching_ = 0;  // sinks being called right now

    std::mutex queueMu_;
    std::condition_variable queueCv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
    std::thread::id threadId_;
    DWORD loopThreadId_ = 0;  // the notification thread's id once its queue exists
};

class StoreDb {
public:
    // toRead: the caller only reads; on a full disk the store opens read-only.
    static std::shared_ptr<StoreDb> Open(const std::string& path, HRESULT* hr, bool toRead = false);
    static HRESULT Create(const std::string& path, const StoreLayout& layout, MAPIUID* uid);
    ~StoreDb();

    const MAPIUID& Uid() const { return uid_; }
    std::recursive_mutex& Mutex() { return mu_; }
    sqlite3* Db() { return db_; }
    std::vector<BYTE> EntryId(int64_t id) const { return MakeEntryId(uid_, id); }
    bool ParseId(ULONG cb, const void* eid, int64_t& id) const;
    int64_t RootId() const { return root_; }

    // Whether the file at the store's path is still the store that was
    // opened: S_OK, else MAPI_E_CORRUPT_STORE (removed, replaced, written
    // over with what is no store, another store in its place) or why it
    // cannot be read.
    HRESULT CheckIdentity();
    bool Info(int64_t id, ObjInfo& info);
    bool LoadProps(int64_t id, PropMap& props);
    // Only the given property identifiers.
    bool LoadSomeProps(int64_t id, const std::set<ULONG>& pids, PropMap& props);
    bool LoadSubs(int64_t msg, std::vector<SubObject>& atts, std::vector<SubObject>& recips);
    // A fresh object key; rescan: look again at the keys in use.
    int64_t ReserveId(bool rescan = false);
    std::vector<int64_t> Children(int64_t parent, int kind, int assoc /* -1 any */);
    LONG CountChildren(int64_t parent, int kind, int assoc);
    LONG CountUnread(int64_t parent);

    // Write transactions. The caller holds Mutex(). They nest: only the
    // outermost Commit writes, an inner Rollback undoes its own part, and
    // events raised meanwhile by this thread wait for the outermost Commit
    // (a Rollback drops them). After a failed Commit the caller calls
    // Rollback.
    HRESULT Begin();
    HRESULT Commit();
    void Rollback();
    HRESULT InsertObject(int64_t id, int kind, int64_t parent, bool assoc);
    HRESULT WriteProps(int64_t id, const PropMap& props, const std::set<ULONG>& pids,
                       const std::set<ULONG>& deleted);
    HRESULT WriteAllProps(int64_t id, const PropMap& props);
    HRESULT ReplaceSubs(int64_t msg, const std::vector<SubObject>& atts,
                        const std::vector<SubObject>& recips);
    HRESULT DeleteObject(int64_t id);
    HRESULT Reparent(int64_t id, int64_t parent);
    // The result of a write that SQLite refused (a full disk: MAPI_E_NOT_ENOUGH_DISK).
    HRESULT WriteError();
    // Binds data as column of put (columns before it bound) and runs it.
    HRESULT PutValue(Stmt& put, int column, const char* table, const char* field,
                     const std::string& data);

    // Folder helpers (each its own transaction).
    HRESULT CreateFolder(int64_t parent, const std::string& name, const std::string& comment,
                         ULONG type, const std::string& containerClass, int64_t* id);
    bool FindChildFolder(int64_t parent, const std::string& name, int64_t* id);
    HRESULT SetObjectProps(int64_t id, const PropMap& props, const std::set<ULONG>& pids,
                           const std::set<ULONG>& deleted);

    // The integrity check of CheckStoreFile.
    void Check(std::vector<std::string>& problems);

    // Named properties.
    HRESULT IdFromName(const MAPINAMEID& name, bool create, ULONG* id);
    bool NameFromId(ULONG id, GUID* guid, ULONG* kind, LONG* lid, std::u16string* name);
    std::vector<ULONG> AllNamedIds();

    // Receive folders.
    HRESULT SetReceiveFolder(const std::string& cls, int64_t folder);
    bool GetReceiveFolder(const std::string& cls, int64_t* folder, std::string* explicitClass);
    std::vector<std::pair<std::string, int64_t>> ReceiveFolders();

    // Notifications (Notifier).
    ULONG_PTR Advise(int64_t filter, ULONG mask, IMAPIAdviseSink* sink) {
        return notifier_->Advise(filter, mask, sink);
    }
    HRESULT Unadvise(ULONG_PTR connection) { return notifier_->Unadvise(connection); }
    void Raise(std::vector<Event> batch);
    // Ends delivery for good: queued notifications are dropped, sinks released.
    void StopNotifications() { notifier_->Stop(); }

    // The cached statement for sql, marked in use; null when it is in use.
    sqlite3_stmt* CachedStatement(const char* sql, bool** inUse);

    // A store whose file has the read-only attribute: its objects open for
    // reading only, and an open that asks for MAPI_MODIFY is refused.
    bool ReadOnly() const { return readOnly_; }

private:
    StoreDb() = default;
    // Opens path_ and reads what every store has (S_OK, or why it cannot).
    HRESULT Load(bool noRoom);
    bool readOnly_ = false;
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool inUse = false;
    };
    std::map<const char*, Cached> statements_;

    std::string path_;
    dev_t dev_ = 0;  // the file opened, to see whether another replaced it
    ino_t ino_ = 0;
    sqlite3* db_ = nullptr;
    std::recursive_mutex mu_;
    MAPIUID uid_{};
    int64_t root_ = 0;
    int64_t nextId_ = 0;

    std::shared_ptr<Notifier> notifier_;

    void EndTransaction();
    int depth_ = 0;
    std::atomic<std::thread::id> txThread_{};
    std::vector<size_t> savepointEvents_;  // pending_.size() at each savepoint
    std::vector<Event> pending_;
};

// Pending notification batches of the process (for WaitForNotifications).
void NotificationQueued();
void NotificationDone();

}  // namespace winlayer::mapi::detail
