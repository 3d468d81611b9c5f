// Store, folder, message and attachment objects, and the tables of stored
// objects.
#include "objects.h"

#include <algorithm>
#include <chrono>
#include <random>

#include <winbase.h>

namespace winlayer::mapi::detail {

namespace {

// Returns the current system time in UTC as a FILETIME. Saves use it for creation and modification
// stamps, and SubmitMessage uses it for the client submit time.
FILETIME Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ft;
}

// Turns a byte vector, usually from StoreDb::EntryId, into a binary property with the given tag.
PropVal Bin(ULONG tag, const std::vector<BYTE>& b) {
    return MakeBinary(tag, b.data(), b.size());
}

// Encodes the id as 8 bytes, least significant byte first, whatever the host byte order is. For
// example, 0x0102 becomes 02 01 00 00 00 00 00 00. A negative id goes through uint64_t, so its
// two's-complement bytes are kept. Stored objects use the result as an instance key by id, and
// attachments and recipients use it by their number.
std::string Key8(int64_t id) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<uint64_t>(id) >> (8 * i));
    return s;
}

// Adds ValueSize over every value in the map, in a ULONG. An empty map gives 0. Attachment sizes
// and MessageObj::Size are built from this.
ULONG MapSize(const PropMap& m) {
    ULONG n = 0;
    for (auto& [pid, v] : m) n += ValueSize(v);
    return n;
}

// Tags a message reports as computed. The first nine come from CommonComputed. Size, attachment
// flag and display lists come from MessageObj::Computed. The recipient and attachment tags are
// answered by no Computed method; they are reached as tables through OpenObjectProperty.
const std::vector<ULONG> kMessageComputed = {
    PR_ENTRYID,       PR_RECORD_KEY,       PR_INSTANCE_KEY,       PR_PARENT_ENTRYID,
    PR_STORE_ENTRYID, PR_STORE_RECORD_KEY, PR_OBJECT_TYPE,        PR_ACCESS,
    PR_ACCESS_LEVEL,  PR_MESSAGE_SIZE,     PR_HASATTACH,          PR_DISPLAY_TO,
    PR_DISPLAY_CC,    PR_DISPLAY_BCC,      PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS};
// Tags a folder reports as computed: the nine shared with messages plus four counts.
// CommonComputed answers every one of them.
const std::vector<ULONG> kFolderComputed = {
    PR_ENTRYID,       PR_RECORD_KEY,       PR_INSTANCE_KEY,   PR_PARENT_ENTRYID,
    PR_STORE_ENTRYID, PR_STORE_RECORD_KEY, PR_OBJECT_TYPE,    PR_ACCESS,
    PR_ACCESS_LEVEL,  PR_CONTENT_COUNT,    PR_CONTENT_UNREAD, PR_ASSOC_CONTENT_COUNT,
    PR_SUBFOLDERS};

}  // namespace

// Any kind other than kKindFolder gets the message list.
std::vector<ULONG> CommonComputedTags(int kind) {
    return kind == kKindFolder ? kFolderComputed : kMessageComputed;
}

// Derives a property of a stored folder or message from its ObjInfo and the database, never from
// its stored values. pid is a property id (PROP_ID), while out carries the full tag. A false
// return means the property is not computed here, and the caller must look elsewhere.
bool CommonComputed(StoreDb& db, const ObjInfo& info, ULONG pid, PropVal& out) {
    switch (pid) {
        case PROP_ID(PR_ENTRYID):
            out = Bin(PR_ENTRYID, db.EntryId(info.id));
            return true;
        // The record key has the same bytes as the entry ID, so two records compare equal exactly
        // when their entry IDs do.
        case PROP_ID(PR_RECORD_KEY):
            out = Bin(PR_RECORD_KEY, db.EntryId(info.id));
            return true;
        // The instance key is the object id in the 8-byte Key8 form, so it does not depend on the
        // entry ID format.
        case PROP_ID(PR_INSTANCE_KEY): {
            std::string k = Key8(info.id);
            out = MakeBinary(PR_INSTANCE_KEY, k.data(), k.size());
            return true;
        }
        case PROP_ID(PR_PARENT_ENTRYID):
            out = Bin(PR_PARENT_ENTRYID, db.EntryId(info.parent));
            return true;
        // Every object points at the store object's entry ID, and its store record key is the
        // store's 16-byte Uid. These match what StoreObj::Computed reports for its own record key.
        case PROP_ID(PR_STORE_ENTRYID):
            out = Bin(PR_STORE_ENTRYID, db.EntryId(kStoreObject));
            return true;
        case PROP_ID(PR_STORE_RECORD_KEY):
            out = MakeBinary(PR_STORE_RECORD_KEY, db.Uid().ab, 16);
            return true;
        case PROP_ID(PR_OBJECT_TYPE):
            // Only kKindFolder maps to MAPI_FOLDER; every other kind is reported as a message.
            out = MakeLong(PR_OBJECT_TYPE, info.kind == kKindFolder ? MAPI_FOLDER : MAPI_MESSAGE);
            return true;
        case PROP_ID(PR_ACCESS):
            // A fixed mask. It does not depend on whether the object was opened writable or the
            // database is read-only.
            out = MakeLong(PR_ACCESS, 0x3F);
            return true;
        case PROP_ID(PR_ACCESS_LEVEL):
            // Always MAPI_MODIFY, even for an object opened read-only.
            out = MakeLong(PR_ACCESS_LEVEL, MAPI_MODIFY);
            return true;
        default:
            break;
    }
    // The counts below exist only for folders. A message asking for these pids falls through to
    // false, so MessageObj::Computed can go on to its own cases.
    if (info.kind == kKindFolder) {
        switch (pid) {
            case PROP_ID(PR_CONTENT_COUNT):
                // The last CountChildren argument is 0 for normal messages and 1 for associated
                // ones. Callers in this file pass -1 when both kinds, or any folder, should count.
                out = MakeLong(PR_CONTENT_COUNT, db.CountChildren(info.id, kKindMessage, 0));
                return true;
            case PROP_ID(PR_CONTENT_UNREAD):
                out = MakeLong(PR_CONTENT_UNREAD, db.CountUnread(info.id));
                return true;
            case PROP_ID(PR_ASSOC_CONTENT_COUNT):
                out = MakeLong(PR_ASSOC_CONTENT_COUNT, db.CountChildren(info.id, kKindMessage, 1));
                return true;
            case PROP_ID(PR_SUBFOLDERS):
                // True as soon as the folder has at least one child folder; the actual count is
                // not exposed.
                out = MakeBool(PR_SUBFOLDERS, db.CountChildren(info.id, kKindFolder, -1) > 0);
                return true;
            default:
                return false;
        }
    }
    // Reached for a message pid that matched none of the shared cases.
    return false;
}

// ---- tables of stored objects ----

namespace {

// Rows of a table over one folder's stored children of one kind. Rows lists the child ids,
// optionally walking the whole subtree for folders. Values then fetches the requested columns of
// one row at a time: depth and computed values are made in memory, and the rest comes from the
// database in a single batch.
class StoredRows : public RowSource {
public:
    // assoc chooses normal (0) or associated (1) messages and is ignored for folder tables. deep
    // only matters when kind is kKindFolder.
    StoredRows(std::shared_ptr<StoreDb> db, int64_t folder, int kind, int assoc, bool deep)
        : db_(std::move(db)), folder_(folder), kind_(kind), assoc_(assoc), deep_(deep) {}
    // depth_ is cleared and refilled each time, so PR_DEPTH always reflects the tree as it stood
    // at the last listing.
    std::vector<int64_t> Rows() override {
        std::vector<int64_t> rows;
        depth_.clear();
        Walk(folder_, 1, rows);
        return rows;
    }
    // Returns false only when the row's object is no longer in the database. Each requested pid is
    // filled from depth_, from CommonComputed, or added to a set that one LoadSomeProps call reads
    // afterwards.
    bool Values(int64_t row, const std::set<ULONG>& pids, PropMap& out) override {
        ObjInfo info;
        if (!db_->Info(row, info)) return false;
        std::set<ULONG> stored;
        for (ULONG pid : pids) {
            PropVal pv;
            // PR_DEPTH is synthesised only in folder tables. A row missing from depth_, for
            // example when Values runs before any Rows call, reports depth 1. In a message table
            // PR_DEPTH is treated as an ordinary stored property.
            if (pid == PROP_ID(PR_DEPTH) && kind_ == kKindFolder) {
                auto it = depth_.find(row);
                out[pid] = MakeLong(PR_DEPTH, it == depth_.end() ? 1 : it->second);
            } else if (CommonComputed(*db_, info, pid, pv)) {
                out[pid] = pv;
            } else {
                stored.insert(pid);
            }
        }
        // The database is skipped entirely when every requested column was computed.
        if (!stored.empty()) db_->LoadSomeProps(row, stored, out);
        return true;
    }
    // Columns a table shows before the caller sets its own: a folder set, and a message set for
    // any other kind.
    std::vector<ULONG> DefaultColumns() override {
        if (kind_ == kKindFolder)
            return {PR_INSTANCE_KEY,    PR_ENTRYID,       PR_DISPLAY_NAME, PR_CONTENT_COUNT,
                    PR_CONTENT_UNREAD,  PR_SUBFOLDERS,    PR_DEPTH,        PR_FOLDER_TYPE,
                    PR_CONTAINER_CLASS, PR_PARENT_ENTRYID};
        return {PR_INSTANCE_KEY,  PR_ENTRYID,      PR_MESSAGE_CLASS,
                PR_SUBJECT,       PR_SENDER_NAME,  PR_MESSAGE_DELIVERY_TIME,
                PR_MESSAGE_FLAGS, PR_MESSAGE_SIZE, PR_DISPLAY_TO,
                PR_PARENT_ENTRYID};
    }

private:
    // Depth-first and pre-order: each folder is followed at once by its subfolders. Direct
    // children get depth 1. A deep walk of A containing B containing C yields A(1), B(2), C(3).
    // Folders at depth 64 are still listed, but nothing below them is. Message tables never
    // recurse.
    void Walk(int64_t folder, LONG depth, std::vector<int64_t>& rows) {
        // Folder children are listed regardless of the associated flag (-1). Messages are filtered
        // by assoc_.
        for (int64_t id : db_->Children(folder, kind_, kind_ == kKindFolder ? -1 : assoc_)) {
            rows.push_back(id);
            if (kind_ == kKindFolder) {
                depth_[id] = depth;
                if (deep_ && depth < 64) Walk(id, depth + 1, rows);
            }
        }
    }
    std::shared_ptr<StoreDb> db_;
    int64_t folder_;
    int kind_;
    int assoc_;
    bool deep_;
    // Maps a folder id to the depth recorded by the last Rows call.
    std::map<int64_t, LONG> depth_;
};

class MessageObj;

// Our implementation behind an interface pointer, AddRef'ed; null for foreign objects.
template <class T>
T* Ours(IUnknown* unk) {
    // QueryInterface with the private IID succeeds only for this module's objects and returns an
    // AddRef'ed PropBase. When the dynamic_cast to T fails, that reference is dropped again. A
    // non-null result must be released by the caller.
    void* p = nullptr;
    if (!unk || FAILED(unk->QueryInterface(IID_WinlayerPropBase, &p))) return nullptr;
    auto* base = static_cast<PropBase*>(p);
    if (auto* t = dynamic_cast<T*>(base)) return t;
    base->Self()->Release();
    return nullptr;
}

// An attachment opened from a MessageObj, holding its own copy of the attachment's properties. Its
// Save only hands those properties back to the message in memory through PutAttach. Nothing
// reaches the database until the message itself is saved.
class AttachObj final : public PropObject<IAttach> {
public:
    AttachObj(MessageObj* message, ULONG num, PropMap props, bool writable);
    ~AttachObj() override;
    bool Supports(REFIID riid) override { return riid == IID_IAttachment; }

protected:
    // Computed values follow the in-memory props_. The attachment size therefore includes edits
    // that have not yet been handed to the message.
    bool Computed(ULONG pid, PropVal& out) override {
        if (pid == PROP_ID(PR_ATTACH_NUM))
            return out = MakeLong(PR_ATTACH_NUM, static_cast<LONG>(num_)), true;
        if (pid == PROP_ID(PR_OBJECT_TYPE))
            return out = MakeLong(PR_OBJECT_TYPE, MAPI_ATTACH), true;
        if (pid == PROP_ID(PR_ATTACH_SIZE))
            return out = MakeLong(PR_ATTACH_SIZE, static_cast<LONG>(MapSize(props_))), true;
        if (pid == PROP_ID(PR_INSTANCE_KEY)) {
            std::string k = Key8(num_);
            return out = MakeBinary(PR_INSTANCE_KEY, k.data(), k.size()), true;
        }
        return false;
    }
    std::vector<ULONG> ComputedTags() override {
        return {PR_ATTACH_NUM, PR_OBJECT_TYPE, PR_ATTACH_SIZE, PR_INSTANCE_KEY};
    }
    HRESULT Save(ULONG flags) override;

private:
    // The owning message. It is AddRef'ed in the constructor and released in the destructor, so
    // the message stays alive as long as any of its attachments.
    MessageObj* message_;
    ULONG num_;
};

// A stored or newly created message, kept fully in memory. It holds its properties plus vectors of
// attachment and recipient subobjects, each identified by a number. Edits, including those handed
// over by AttachObj::Save, stay in memory until Save writes everything in one database
// transaction. A new message (new_) has a reserved id but no database row until its first Save.
class MessageObj final : public PropObject<IMessage> {
public:
    MessageObj(std::shared_ptr<StoreDb> db, const ObjInfo& info, bool isNew)
        : PropObject(std::move(db), "IMessage", MAPI_MESSAGE), info_(info), new_(isNew) {}
    bool Supports(REFIID riid) override { return riid == IID_IMessage; }

    // Loads properties, attachments and recipients. It then sets each counter one past the highest
    // number found; with attachments 0 and 3 loaded, nextAttach_ becomes 4. Numbers left free by
    // deletions are never reused.
    HRESULT Load() {
        if (!Db()->LoadProps(info_.id, props_)) return MAPI_E_CORRUPT_STORE;
        if (!Db()->LoadSubs(info_.id, atts_, recips_)) return MAPI_E_CORRUPT_STORE;
        for (auto& a : atts_) nextAttach_ = std::max(nextAttach_, a.num + 1);
        for (auto& r : recips_) nextRow_ = std::max(nextRow_, r.num + 1);
        return S_OK;
    }

    // Called from AttachObj::Save. It replaces the attachment with the same number or appends a
    // new one. Either way subsDirty_ is set, so the next message Save rewrites the subobjects.
    void PutAttach(ULONG num, const PropMap& props) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        for (auto& a : atts_) {
            if (a.num == num) {
                a.props = props;
                subsDirty_ = true;
                return;
            }
        }
        atts_.push_back({num, props});
        subsDirty_ = true;
    }

    // Rows are built now from copies of atts_, with the attachment number, instance key, type and
    // size added by SubobjectTable.
    STDMETHODIMP GetAttachmentTable(ULONG, LPMAPITABLE* table) override {
        HRESULT hr = Check("GetAttachmentTable");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> lock(mu_);
        return SubobjectTable(
            atts_, PR_ATTACH_NUM, MAPI_ATTACH,
            {PR_ATTACH_NUM, PR_INSTANCE_KEY, PR_RENDERING_POSITION, PR_ATTACH_FILENAME,
             PR_ATTACH_LONG_FILENAME, PR_ATTACH_METHOD, PR_DISPLAY_NAME, PR_ATTACH_SIZE},
            table);
    }
    // Each call creates a new AttachObj with its own copy of the properties; the last of two
    // copies to be saved wins. Writability is inherited from the message. A null iid is accepted
    // and means the default interface.
    STDMETHODIMP OpenAttach(ULONG num, LPCIID iid, ULONG, LPATTACH* out) override {
        HRESULT hr = Check("OpenAttach");
        if (FAILED(hr)) return hr;
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        if (iid && *iid != IID_IAttachment && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        std::lock_guard<std::recursive_mutex> lock(mu_);
        for (auto& a : atts_) {
            if (a.num == num) {
                *out = new AttachObj(this, num, a.props, writable_);
                return S_OK;
            }
        }
        return MAPI_E_NOT_FOUND;
    }
    // The number is taken from nextAttach_ at once. It stays used even if the attachment is never
    // saved. The attachment enters atts_ only when its own SaveChanges calls PutAttach.
    STDMETHODIMP CreateAttach(LPCIID iid, ULONG, ULONG* num, LPATTACH* out) override {
        HRESULT hr = Check("CreateAttach");
        if (FAILED(hr)) return hr;
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        if (iid && *iid != IID_IAttachment && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!writable_) return MAPI_E_NO_ACCESS;
        ULONG n = nextAttach_++;
        auto* a = new AttachObj(this, n, {}, true);
        a->dirty_.insert(0);  // new: the first SaveChanges adds it
        if (num) *num = n;
        *out = a;
        return S_OK;
    }
    // Removes the attachment from memory only. The database keeps it until the message is saved,
    // because subsDirty_ makes Save rewrite the list.
    STDMETHODIMP DeleteAttach(ULONG num, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
        HRESULT hr = Check("DeleteAttach");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!writable_) return MAPI_E_NO_ACCESS;
        auto it = std::find_if(atts_.begin(), atts_.end(), [&](auto& a) { return a.num == num; });
        if (it == atts_.end()) return MAPI_E_NOT_FOUND;
        atts_.erase(it);
        subsDirty_ = true;
        return S_OK;
    }
    // Recipients are numbered through PR_ROWID; ModifyRecipients uses that column to find rows for
    // removal and modification.
    STDMETHODIMP GetRecipientTable(ULONG, LPMAPITABLE* table) override {
        HRESULT hr = Check("GetRecipientTable");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> lock(mu_);
        return SubobjectTable(recips_, PR_ROWID, MAPI_MAILUSER,
                              {PR_ROWID, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS, PR_ADDRTYPE,
                               PR_RECIPIENT_TYPE, PR_ENTRYID, PR_INSTANCE_KEY},
                              table);
    }
    // Works on a copy, next, and assigns it to recips_ only once every entry is valid, so a
    // failing entry leaves the recipients unchanged. Flags 0 replaces the whole list.
    // MODRECIP_REMOVE and MODRECIP_MODIFY find rows by PR_ROWID. Any other flags append. Appended
    // rows continue from nextRow_: with rows 0 and 1, a flags-0 call with two entries gives rows 2
    // and 3.
    STDMETHODIMP ModifyRecipients(ULONG flags, LPADRLIST mods) override {
        HRESULT hr = Check("ModifyRecipients");
        if (FAILED(hr)) return hr;
        if (!mods) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!writable_) return MAPI_E_NO_ACCESS;
        // PR_ROWID is read as a long; an entry without it cannot be matched.
        auto rowId = [](const ADRENTRY& e, ULONG& id) {
            LPSPropValue p = PpropFindProp(e.rgPropVals, e.cValues, PR_ROWID);
            if (!p) return false;
            id = static_cast<ULONG>(p->Value.l);
            return true;
        };
        // PR_ROWID is dropped from the stored properties, because the table adds it back from the
        // number. Values that Encode rejects are left out without an error.
        auto toMap = [](const ADRENTRY& e) {
            PropMap m;
            for (ULONG i = 0; i < e.cValues; ++i) {
                PropVal pv;
                if (PROP_ID(e.rgPropVals[i].ulPropTag) == PROP_ID(PR_ROWID)) continue;
                if (SUCCEEDED(Encode(e.rgPropVals[i], pv))) m[PROP_ID(pv.tag)] = pv;
            }
            return m;
        };
        std::vector<SubObject> next = recips_;
        if (flags == 0) next.clear();
        for (ULONG i = 0; i < mods->cEntries; ++i) {
            const ADRENTRY& e = mods->aEntries[i];
            // An entry that claims values but has no array is refused before anything is read from
            // it.
            if (e.cValues && !e.rgPropVals) return MAPI_E_INVALID_PARAMETER;
            ULONG id;
            if (flags & MODRECIP_REMOVE) {
                if (!rowId(e, id)) return MAPI_E_INVALID_PARAMETER;
                std::erase_if(next, [&](auto& r) { return r.num == id; });
            } else if (flags & MODRECIP_MODIFY) {
                if (!rowId(e, id)) return MAPI_E_INVALID_PARAMETER;
                auto it =
                    std::find_if(next.begin(), next.end(), [&](auto& r) { return r.num == id; });
                if (it == next.end()) return MAPI_E_NOT_FOUND;
                it->props = toMap(e);
            } else {
                next.push_back({nextRow_++, toMap(e)});
            }
        }
        recips_ = std::move(next);
        subsDirty_ = true;
        return S_OK;
    }
    // Needs a writable message with at least one recipient. It sets the submit flag, clears the
    // unmodified flag, stamps the submit time and saves. If the store names an outbox other than
    // the current folder, it then moves the message there. A failed move is not reported: the
    // message stays submitted and saved in its folder. Afterwards the message is read-only whether
    // or not it moved.
    STDMETHODIMP SubmitMessage(ULONG) override {
        HRESULT hr = Check("SubmitMessage");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> lock(mu_);
        if (!writable_) return MAPI_E_NO_ACCESS;
        if (recips_.empty()) return MAPI_E_NO_RECIPIENTS;
        LONG f = 0;
        // f is preset to 0 as the default for a message without flags.
        ReadLong(props_, PR_MESSAGE_FLAGS, f);
        f = (f | MSGFLAG_SUBMIT) & ~static_cast<LONG>(MSGFLAG_UNMODIFIED);
        std::vector<SPropProblem> problems;
        PutValues({{0, MakeLong(PR_MESSAGE_FLAGS, f)}, {1, MakeTime(PR_CLIENT_SUBMIT_TIME, Now())}},
                  problems);
        // KEEP_OPEN_READWRITE keeps writable_ set through Save. The object is made read-only only
        // at the end, after the move.
        if (FAILED(hr = Save(KEEP_OPEN_READWRITE))) return hr;
        // Submitted mail waits in the outbox.
        PropMap store;
        Db()->LoadSomeProps(kStoreObject, {PROP_ID(PR_IPM_OUTBOX_ENTRYID)}, store);
        auto it = store.find(PROP_ID(PR_IPM_OUTBOX_ENTRYID));
        int64_t outbox;
        if (it != store.end() &&
            Db()->ParseId(static_cast<ULONG>(it->second.data.size()), it->second.data.data(),
                          outbox) &&
            outbox != info_.parent) {
            // Holding the database mutex from Begin to Commit keeps other threads of this process
            // out of the transaction.
            std::lock_guard<std::recursive_mutex> dbLock(Db()->Mutex());
            if (SUCCEEDED(Db()->Begin())) {
                if (SUCCEEDED(Db()->Reparent(info_.id, outbox)) && SUCCEEDED(Db()->Commit())) {
                    // The event is built before info_.parent changes, so it names the outbox as
                    // the new parent and the original folder as the old one.
                    Event e{fnevObjectMoved, info_.id, MAPI_MESSAGE, outbox, info_.parent};
                    info_.parent = outbox;
                    Db()->Raise({e});
                } else {
                    Db()->Rollback();
                }
            }
        }
        writable_ = false;
        return S_OK;
    }
    // For a new message the flag is only marked dirty, and the first Save writes it. For a stored
    // message only this one property is written to the database at once. Other unsaved edits stay
    // pending, and no event is raised here.
    STDMETHODIMP SetReadFlag(ULONG flags) override {
        HRESULT hr = Check("SetReadFlag");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::recursive_mutex> lock(mu_);
        LONG f = 0;
        ReadLong(props_, PR_MESSAGE_FLAGS, f);
        // CLEAR_READ_FLAG clears MSGFLAG_READ; anything else sets it. For example, MSGFLAG_UNSENT
        // becomes MSGFLAG_UNSENT | MSGFLAG_READ.
        f = (flags & CLEAR_READ_FLAG) ? (f & ~static_cast<LONG>(MSGFLAG_READ)) : (f | MSGFLAG_READ);
        props_[PROP_ID(PR_MESSAGE_FLAGS)] = MakeLong(PR_MESSAGE_FLAGS, f);
        if (new_) {
            dirty_.insert(PROP_ID(PR_MESSAGE_FLAGS));
            return S_OK;
        }
        PropMap one;
        one[PROP_ID(PR_MESSAGE_FLAGS)] = props_[PROP_ID(PR_MESSAGE_FLAGS)];
        return Db()->SetObjectProps(info_.id, one, {PROP_ID(PR_MESSAGE_FLAGS)}, {});
    }

protected:
    // Shared values come first, then message values taken from the in-memory state. Size,
    // attachment flag and display lists therefore include unsaved changes.
    bool Computed(ULONG pid, PropVal& out) override {
        if (CommonComputed(*Db(), info_, pid, out)) return true;
        switch (pid) {
            case PROP_ID(PR_MESSAGE_SIZE):
                out = MakeLong(PR_MESSAGE_SIZE, static_cast<LONG>(Size()));
                return true;
            case PROP_ID(PR_HASATTACH):
                out = MakeBool(PR_HASATTACH, !atts_.empty());
                return true;
            case PROP_ID(PR_DISPLAY_TO):
                out = MakeString(PR_DISPLAY_TO, DisplayList(MAPI_TO));
                return true;
            case PROP_ID(PR_DISPLAY_CC):
                out = MakeString(PR_DISPLAY_CC, DisplayList(MAPI_CC));
                return true;
            case PROP_ID(PR_DISPLAY_BCC):
                out = MakeString(PR_DISPLAY_BCC, DisplayList(MAPI_BCC));
                return true;
            default:
                return false;
        }
    }
    std::vector<ULONG> ComputedTags() override { return kMessageComputed; }
    // atts picks the attachment list; otherwise the recipient list is asked.
    bool HasSubobjects(bool atts) override { return atts ? !atts_.empty() : !recips_.empty(); }
    // Only the attachment and recipient tables can be opened as object properties. On failure *out
    // is still written, with whatever the table call left.
    HRESULT OpenObjectProperty(ULONG tag, LPCIID iid, ULONG, LPUNKNOWN* out) override {
        if (*iid != IID_IMAPITable) return MAPI_E_INTERFACE_NOT_SUPPORTED;
        LPMAPITABLE t = nullptr;
        HRESULT hr;
        if (PROP_ID(tag) == PROP_ID(PR_MESSAGE_ATTACHMENTS)) {
            hr = GetAttachmentTable(0, &t);
        } else if (PROP_ID(tag) == PROP_ID(PR_MESSAGE_RECIPIENTS)) {
            hr = GetRecipientTable(0, &t);
        } else {
            return MAPI_E_NO_SUPPORT;
        }
        *out = t;
        return hr;
    }
    // Copies attachments and recipients into another MessageObj of this module; any other
    // destination is skipped silently. The source is copied under its own lock first, and the
    // destination is filled under its lock afterwards, so the two locks are never held together.
    // Copies are renumbered from the destination's counters. MAPI_MOVE then empties the source
    // lists.
    void CopySubobjects(PropBase* dest, bool atts, bool recips, ULONG flags) override {
        auto* d = Ours<MessageObj>(dest->Self());
        if (!d) return;
        std::vector<SubObject> a, r;
        {
            std::lock_guard<std::recursive_mutex> lock(mu_);
            a = atts_;
            r = recips_;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(d->mu_);
            // & binds tighter than &&. The list is skipped only when MAPI_NOREPLACE is set and the
            // destination already has entries; an empty destination is always filled.
            if (atts && !(flags & MAPI_NOREPLACE && !d->atts_.empty())) {
                d->atts_.clear();
                for (auto& x : a) d->atts_.push_back({d->nextAttach_++, x.props});
                d->subsDirty_ = true;
            }
            if (recips && !(flags & MAPI_NOREPLACE && !d->recips_.empty())) {
                d->recips_.clear();
                for (auto& x : r) d->recips_.push_back({d->nextRow_++, x.props});
                d->subsDirty_ = true;
            }
        }
        // Balances the reference Ours added.
        d->Release();
        if (flags & MAPI_MOVE) {
            std::lock_guard<std::recursive_mutex> lock(mu_);
            if (atts) atts_.clear();
            if (recips) recips_.clear();
            // Marked dirty whenever a list was asked for, even one that was already empty.
            subsDirty_ = subsDirty_ || atts || recips;
        }
    }
    // Fills defaults for a new message, refreshes the flags, the modification time and the stored
    // copies of computed values, then writes in one transaction. A new message is inserted with
    // all its properties. A stored one gets only its dirty and deleted properties. On failure the
    // transaction is rolled back and the in-memory state, including new_ and the dirty sets, is
    // kept, so a later Save retries the same work.
    HRESULT Save(ULONG flags) override {
        FILETIME now = Now();
        std::vector<SPropProblem> ignore;
        if (new_) {
            // Defaults are added only when missing, so values the caller set before the first save
            // are kept.
            if (!props_.count(PROP_ID(PR_MESSAGE_CLASS)))
                props_[PROP_ID(PR_MESSAGE_CLASS)] = MakeString(PR_MESSAGE_CLASS, "IPM");
            if (!props_.count(PROP_ID(PR_MESSAGE_FLAGS)))
                props_[PROP_ID(PR_MESSAGE_FLAGS)] =
                    MakeLong(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT | MSGFLAG_READ);
            if (!props_.count(PROP_ID(PR_CREATION_TIME)))
                props_[PROP_ID(PR_CREATION_TIME)] = MakeTime(PR_CREATION_TIME, now);
            if (!props_.count(PROP_ID(PR_SEARCH_KEY))) {
                // Seeded once per thread: a search key is unique, not secret.
                thread_local std::mt19937_64 rd(std::random_device{}());
                std::string key(16, '\0');
                // Each byte is the low 8 bits of one 64-bit draw.
                for (auto& c : key) c = static_cast<char>(rd());
                props_[PROP_ID(PR_SEARCH_KEY)] = MakeBinary(PR_SEARCH_KEY, key.data(), key.size());
            }
        }
        LONG f = 0;
        ReadLong(props_, PR_MESSAGE_FLAGS, f);
        // The attachment flag follows atts_ in both directions; for example, MSGFLAG_UNSENT |
        // MSGFLAG_READ with one attachment gains MSGFLAG_HASATTACH. The associated flag is added
        // for associated messages and never removed here.
        f = atts_.empty() ? (f & ~static_cast<LONG>(MSGFLAG_HASATTACH)) : (f | MSGFLAG_HASATTACH);
        if (info_.assoc) f |= MSGFLAG_ASSOCIATED;
        props_[PROP_ID(PR_MESSAGE_FLAGS)] = MakeLong(PR_MESSAGE_FLAGS, f);
        props_[PROP_ID(PR_LAST_MODIFICATION_TIME)] = MakeTime(PR_LAST_MODIFICATION_TIME, now);
        // Computed values are stored too, so that tables can show them.
        for (ULONG tag :
             {PR_MESSAGE_SIZE, PR_HASATTACH, PR_DISPLAY_TO, PR_DISPLAY_CC, PR_DISPLAY_BCC}) {
            PropVal pv;
            // Each of these five pids is handled by the switch in Computed, so pv is always
            // filled.
            Computed(PROP_ID(tag), pv);
            props_[PROP_ID(tag)] = pv;
            dirty_.insert(PROP_ID(tag));
        }
        dirty_.insert(PROP_ID(PR_MESSAGE_FLAGS));
        dirty_.insert(PROP_ID(PR_LAST_MODIFICATION_TIME));

        auto& db = *Db();
        std::lock_guard<std::recursive_mutex> dbLock(db.Mutex());
        HRESULT hr = db.Begin();
        if (FAILED(hr)) return hr;
        ObjInfo current;
        // A new message needs its folder to still exist; a folder deleted since CreateMessage
        // gives MAPI_E_OBJECT_DELETED. The insert uses the id reserved at creation. If that fails,
        // one fresh id is reserved and tried once. WriteAllProps writes every property, not just
        // the dirty ones.
        if (new_) {
            ObjInfo folder;
            if (!db.Info(info_.parent, folder)) hr = MAPI_E_OBJECT_DELETED;
            if (SUCCEEDED(hr) &&
                FAILED(db.InsertObject(info_.id, kKindMessage, info_.parent, info_.assoc))) {
                // Another process took the reserved key meanwhile: take a free one.
                info_.id = db.ReserveId(true);
                hr = db.InsertObject(info_.id, kKindMessage, info_.parent, info_.assoc);
            }
            if (SUCCEEDED(hr)) hr = db.WriteAllProps(info_.id, props_);
        } else if (!db.Info(info_.id, current)) {
            hr = MAPI_E_OBJECT_DELETED;
        } else {
            // The parent is refreshed from the database, so the event names the folder the message
            // is in now.
            info_.parent = current.parent;
            hr = db.WriteProps(info_.id, props_, dirty_, deleted_);
        }
        // Subobjects are rewritten as a whole, for a new message or after any change to either
        // list.
        if (SUCCEEDED(hr) && (new_ || subsDirty_)) hr = db.ReplaceSubs(info_.id, atts_, recips_);
        if (SUCCEEDED(hr)) hr = db.Commit();
        if (FAILED(hr)) {
            db.Rollback();
            return hr;
        }
        // The event is raised only after a successful commit, as created or modified depending on
        // whether this was the first save.
        Event e;
        e.type = new_ ? fnevObjectCreated : fnevObjectModified;
        e.obj = info_.id;
        e.objType = MAPI_MESSAGE;
        e.parent = info_.parent;
        db.Raise({e});
        new_ = false;
        subsDirty_ = false;
        dirty_.clear();
        deleted_.clear();
        if (flags & KEEP_OPEN_READONLY) writable_ = false;
        return S_OK;
    }

private:
    // A table of attachments or recipients: their properties, their number
    // as keyTag, an instance key, their object type and (attachments) size.
    static HRESULT SubobjectTable(const std::vector<SubObject>& subs, ULONG keyTag, ULONG objType,
                                  std::vector<ULONG> columns, LPMAPITABLE* table) {
        std::vector<PropMap> rows;
        for (auto& o : subs) {
            PropMap m = o.props;
            // The number overrides any stored value with the key tag's id.
            m[PROP_ID(keyTag)] = MakeLong(keyTag, static_cast<LONG>(o.num));
            std::string k = Key8(o.num);
            m[PROP_ID(PR_INSTANCE_KEY)] = MakeBinary(PR_INSTANCE_KEY, k.data(), k.size());
            m[PROP_ID(PR_OBJECT_TYPE)] = MakeLong(PR_OBJECT_TYPE, static_cast<LONG>(objType));
            // Attachment rows get the same size that AttachObj::Computed reports: the sum of their
            // property sizes.
            if (objType == MAPI_ATTACH)
                m[PROP_ID(PR_ATTACH_SIZE)] =
                    MakeLong(PR_ATTACH_SIZE, static_cast<LONG>(MapSize(o.props)));
            rows.push_back(std::move(m));
        }
        return CreateTable(std::make_shared<MemoryRows>(std::move(rows), std::move(columns)),
                           table);
    }
    // The sum of property sizes of the message, its attachments and its recipients in memory. No
    // per-object overhead is added.
    ULONG Size() {
        ULONG n = MapSize(props_);
        for (auto& a : atts_) n += MapSize(a.props);
        for (auto& r : recips_) n += MapSize(r.props);
        return n;
    }
    // A recipient without PR_RECIPIENT_TYPE counts as MAPI_TO. The name comes from
    // PR_DISPLAY_NAME, or else PR_EMAIL_ADDRESS, and a recipient with neither is left out. Names
    // are joined with "; "; To recipients A and B plus a CC recipient give "A; B" for MAPI_TO.
    std::string DisplayList(LONG type) {
        std::string out;
        for (auto& r : recips_) {
            LONG t = MAPI_TO;
            ReadLong(r.props, PR_RECIPIENT_TYPE, t);
            std::string name;
            if (t != type || !(ReadString(r.props, PR_DISPLAY_NAME, name) ||
                               ReadString(r.props, PR_EMAIL_ADDRESS, name)))
                continue;
            if (!out.empty()) out += "; ";
            out += name;
        }
        return out;
    }

    ObjInfo info_;
    // True until the first successful Save inserts the row.
    bool new_;
    // Set by any change to attachments or recipients; tells Save to rewrite both lists.
    bool subsDirty_ = false;
    std::vector<SubObject> atts_, recips_;
    // The next free attachment number and recipient row id. Both only grow.
    ULONG nextAttach_ = 0, nextRow_ = 0;
};

// Shares the message's database and takes a reference on the message.
AttachObj::AttachObj(MessageObj* message, ULONG num, PropMap props, bool writable)
    : PropObject(message->Db(), "IAttach", MAPI_ATTACH), message_(message), num_(num) {
    message_->AddRef();
    props_ = std::move(props);
    writable_ = writable;
}
AttachObj::~AttachObj() {
    message_->Release();
}
// Never fails and never touches the database. The properties go into the message's attachment
// list, and the message's SaveChanges must still follow to store them.
HRESULT AttachObj::Save(ULONG flags) {
    message_->PutAttach(num_, props_);
    dirty_.clear();
    deleted_.clear();
    if (flags & KEEP_OPEN_READONLY) writable_ = false;
    return S_OK;
}

// A stored folder. Its own properties go straight to the database on every change through Changed.
// Operations on its messages and subfolders run as database transactions under the database mutex,
// and each one rechecks inside the transaction where objects are. Events are raised only after
// commit.
class FolderObj final : public PropObject<IMAPIFolder> {
public:
    FolderObj(std::shared_ptr<StoreDb> db, const ObjInfo& info, bool writable)
        : PropObject(std::move(db), "IMAPIFolder", MAPI_FOLDER), info_(info) {
        writable_ = writable;
    }
    bool Supports(REFIID riid) override {
        return riid == IID_IMAPIFolder || riid == IID_IMAPIContainer;
    }
    // Reads only the folder's own properties; children are read by the tables.
    HRESULT Load() { return Db()->LoadProps(info_.id, props_) ? S_OK : MAPI_E_CORRUPT_STORE; }

    // Message tables are never deep. MAPI_ASSOCIATED selects the associated messages instead of
    // the normal ones.
    STDMETHODIMP GetContentsTable(ULONG flags, LPMAPITABLE* table) override {
        HRESULT hr = Check("GetContentsTable");
        if (FAILED(hr)) return hr;
        if (!table) return MAPI_E_INVALID_PARAMETER;
        if (Deleted()) return MAPI_E_OBJECT_DELETED;
        return CreateTable(std::make_shared<StoredRows>(Db(), info_.id, kKindMessage,
                                                        (flags & MAPI_ASSOCIATED) ? 1 : 0, false),
                           table);
    }
    // CONVENIENT_DEPTH makes the table walk the whole subtree, as StoredRows::Walk describes.
    STDMETHODIMP GetHierarchyTable(ULONG flags, LPMAPITABLE* table) override {
        HRESULT hr = Check("GetHierarchyTable");
        if (FAILED(hr)) return hr;
        if (!table) return MAPI_E_INVALID_PARAMETER;
        if (Deleted()) return MAPI_E_OBJECT_DELETED;
        return CreateTable(std::make_shared<StoredRows>(Db(), info_.id, kKindFolder, -1,
                                                        (flags & CONVENIENT_DEPTH) != 0),
                           table);
    }
    // An empty entry ID (cb 0) opens this folder itself. Any object of the same database can be
    // opened, not only objects below this folder.
    STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type,
                           LPUNKNOWN* out) override {
        HRESULT hr = Check("OpenEntry");
        if (FAILED(hr)) return hr;
        int64_t id = info_.id;
        if (cb && !Db()->ParseId(cb, eid, id)) return MAPI_E_INVALID_ENTRYID;
        return OpenObject(Db(), id, iid, flags, false, type, out);
    }
    STDMETHODIMP SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    // NewMessage only reserves an id; nothing is stored until the message's SaveChanges.
    STDMETHODIMP CreateMessage(LPCIID iid, ULONG flags, LPMESSAGE* out) override {
        HRESULT hr = Check("CreateMessage");
        if (FAILED(hr)) return hr;
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        if (iid && *iid != IID_IMessage && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        return NewMessage(Db(), info_.id, (flags & MAPI_ASSOCIATED) != 0, out);
    }
    // The destination must be a FolderObj of this module. Each entry is copied or moved on its
    // own. All succeeding gives S_OK, some gives a partial completion, and none gives the last
    // failure; three entries with one not found give MAPI_W_PARTIAL_COMPLETION. An empty list
    // returns S_OK.
    STDMETHODIMP CopyMessages(LPENTRYLIST list, LPCIID, LPVOID dest, ULONG_PTR, LPMAPIPROGRESS,
                              ULONG flags) override {
        HRESULT hr = Check("CopyMessages");
        if (FAILED(hr)) return hr;
        if (!list || !dest) return MAPI_E_INVALID_PARAMETER;
        auto* target = Ours<FolderObj>(static_cast<IUnknown*>(dest));
        if (!target) return MAPI_E_INTERFACE_NOT_SUPPORTED;
        ULONG done = 0;
        // Starts as MAPI_E_NOT_FOUND and is overwritten by each failure, so the last failure is
        // the one reported.
        HRESULT failure = MAPI_E_NOT_FOUND;
        for (ULONG i = 0; i < list->cValues; ++i) {
            hr = CopyOne(list->lpbin[i], *target, (flags & MESSAGE_MOVE) != 0);
            if (SUCCEEDED(hr))
                ++done;
            else
                failure = hr;
        }
        target->Release();
        if (done == list->cValues) return S_OK;
        // A target deleted meanwhile says so; the messages stay where they were.
        return done ? MAPI_W_PARTIAL_COMPLETION : failure;
    }
    // Each message is deleted in its own transaction. An entry that does not parse, is not a
    // message, or is not in this folder is skipped and counts against completion. All events are
    // raised together after the loop.
    STDMETHODIMP DeleteMessages(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
        HRESULT hr = Check("DeleteMessages");
        if (FAILED(hr)) return hr;
        if (!list) return MAPI_E_INVALID_PARAMETER;
        ULONG done = 0;
        auto& db = *Db();
        std::vector<Event> events;
        for (ULONG i = 0; i < list->cValues; ++i) {
            int64_t id;
            ObjInfo info;
            // The mutex is taken per message and released between messages.
            std::lock_guard<std::recursive_mutex> lock(db.Mutex());
            if (!db.ParseId(list->lpbin[i].cb, list->lpbin[i].lpb, id)) continue;
            if (FAILED(db.Begin())) continue;
            // Checked inside the transaction: another process may have moved it.
            if (!db.Info(id, info) || info.kind != kKindMessage || info.parent != info_.id) {
                db.Rollback();
                continue;
            }
            if (SUCCEEDED(db.DeleteObject(id)) && SUCCEEDED(db.Commit())) {
                ++done;
                events.push_back({fnevObjectDeleted, id, MAPI_MESSAGE, info_.id});
            } else {
                db.Rollback();
            }
        }
        if (!events.empty()) db.Raise(std::move(events));
        if (done == list->cValues) return S_OK;
        return done ? MAPI_W_PARTIAL_COMPLETION : MAPI_E_NOT_FOUND;
    }
    // Only generic and search folder types are accepted. The name may be at most 255 bytes as
    // counted by strlen. With OPEN_IF_EXISTS, a name collision opens the existing child folder of
    // that name instead. The result is opened with MAPI_MODIFY.
    STDMETHODIMP CreateFolder(ULONG type, LPTSTR name, LPTSTR comment, LPCIID iid, ULONG flags,
                              IMAPIFolder** out) override {
        HRESULT hr = Check("CreateFolder");
        if (FAILED(hr)) return hr;
        if (!out || !name) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        if (type != FOLDER_GENERIC && type != FOLDER_SEARCH) return MAPI_E_INVALID_PARAMETER;
        if (std::strlen(name) > 255) return MAPI_E_STRING_TOO_LONG;
        int64_t id = 0;
        // Every new folder gets the container class "IPF.Note", and an empty comment when none is
        // given.
        hr = Db()->CreateFolder(info_.id, name, comment ? comment : "", type, "IPF.Note", &id);
        if (hr == MAPI_E_COLLISION && (flags & OPEN_IF_EXISTS) &&
            Db()->FindChildFolder(info_.id, name, &id))
            hr = S_OK;
        if (FAILED(hr)) return hr;
        ULONG objType;
        LPUNKNOWN unk = nullptr;
        hr = OpenObject(Db(), id, iid ? iid : &IID_IMAPIFolder, MAPI_MODIFY, false, &objType, &unk);
        if (SUCCEEDED(hr)) *out = static_cast<IMAPIFolder*>(unk);
        return hr;
    }
    // Supports only moving (FOLDER_MOVE); copying returns MAPI_E_NO_SUPPORT. The destination must
    // be a FolderObj of this module on the same StoreDb. The optional rename is written in the
    // same transaction as the move.
    STDMETHODIMP CopyFolder(ULONG cb, LPENTRYID eid, LPCIID, LPVOID dest, LPTSTR newName, ULONG_PTR,
                            LPMAPIPROGRESS, ULONG flags) override {
        HRESULT hr = Check("CopyFolder");
        if (FAILED(hr)) return hr;
        if (!(flags & FOLDER_MOVE)) return MAPI_E_NO_SUPPORT;
        auto* target = Ours<FolderObj>(static_cast<IUnknown*>(dest));
        if (!target) return MAPI_E_INVALID_PARAMETER;
        auto& db = *Db();
        int64_t id = 0;
        std::lock_guard<std::recursive_mutex> lock(db.Mutex());
        // A different database or an unparsable entry ID gives MAPI_E_NOT_FOUND before Begin, so
        // there is nothing to roll back.
        hr = target->Db() != Db() || !db.ParseId(cb, eid, id) ? MAPI_E_NOT_FOUND : db.Begin();
        if (SUCCEEDED(hr)) {
            // Checked inside the transaction, where no other process changes the tree.
            hr = MovableFolder(id, target->info_.id);
            if (SUCCEEDED(hr)) hr = db.Reparent(id, target->info_.id);
            if (SUCCEEDED(hr) && newName) {
                PropMap m;
                m[PROP_ID(PR_DISPLAY_NAME)] = MakeString(PR_DISPLAY_NAME, newName);
                hr = db.WriteProps(id, m, {PROP_ID(PR_DISPLAY_NAME)}, {});
            }
            if (SUCCEEDED(hr)) hr = db.Commit();
            if (FAILED(hr)) db.Rollback();
        }
        // The event records the target as new parent and this folder as old parent.
        if (SUCCEEDED(hr))
            db.Raise({Event{fnevObjectMoved, id, MAPI_FOLDER, target->info_.id, info_.id}});
        // Balances Ours on every path that got a target.
        target->Release();
        return hr;
    }
    // Deletes one direct child folder, never this folder itself. Without DEL_FOLDERS a child with
    // subfolders is refused. Without DEL_MESSAGES a child with any message anywhere below is
    // refused. Otherwise the whole subtree goes in one transaction.
    STDMETHODIMP DeleteFolder(ULONG cb, LPENTRYID eid, ULONG_PTR, LPMAPIPROGRESS,
                              ULONG flags) override {
        HRESULT hr = Check("DeleteFolder");
        if (FAILED(hr)) return hr;
        auto& db = *Db();
        int64_t id;
        ObjInfo info;
        std::lock_guard<std::recursive_mutex> lock(db.Mutex());
        if (!db.ParseId(cb, eid, id) || id == info_.id) return MAPI_E_NOT_FOUND;
        if (FAILED(hr = db.Begin())) return hr;
        // Checked inside the transaction: a message moved or delivered into
        // the folder by another process meanwhile is never deleted unasked.
        if (!db.Info(id, info) || info.kind != kKindFolder || info.parent != info_.id)
            hr = MAPI_E_NOT_FOUND;
        else if (!(flags & DEL_FOLDERS) && db.CountChildren(id, kKindFolder, -1))
            hr = MAPI_E_HAS_FOLDERS;
        else if (!(flags & DEL_MESSAGES) && HasMessages(id))
            hr = MAPI_E_HAS_MESSAGES;
        std::vector<Event> events;
        // DeleteTree collects the events; they are raised only after the commit succeeds.
        if (SUCCEEDED(hr)) hr = DeleteTree(id, events);
        if (SUCCEEDED(hr)) hr = db.Commit();
        if (FAILED(hr)) {
            db.Rollback();
            return hr;
        }
        db.Raise(std::move(events));
        return S_OK;
    }
    // With no list, all normal (non-associated) messages of this folder are changed. Each message
    // is written on its own, without a shared transaction. An id outside this folder, or a failed
    // write, makes the result a partial completion. An entry ID that does not parse is dropped
    // without affecting the result.
    STDMETHODIMP SetReadFlags(LPENTRYLIST list, ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
        HRESULT hr = Check("SetReadFlags");
        if (FAILED(hr)) return hr;
        std::vector<int64_t> ids;
        if (list) {
            for (ULONG i = 0; i < list->cValues; ++i) {
                int64_t id;
                if (Db()->ParseId(list->lpbin[i].cb, list->lpbin[i].lpb, id)) ids.push_back(id);
            }
        } else {
            ids = Db()->Children(info_.id, kKindMessage, 0);
        }
        bool all = true;
        for (int64_t id : ids) {
            PropMap m;
            ObjInfo info;
            if (!Db()->Info(id, info) || info.parent != info_.id) {
                all = false;
                continue;
            }
            Db()->LoadSomeProps(id, {PROP_ID(PR_MESSAGE_FLAGS)}, m);
            LONG f = 0;
            ReadLong(m, PR_MESSAGE_FLAGS, f);
            // The same set-or-clear rule as MessageObj::SetReadFlag, applied to the stored flags.
            f = (flags & CLEAR_READ_FLAG) ? (f & ~static_cast<LONG>(MSGFLAG_READ))
                                          : (f | MSGFLAG_READ);
            m[PROP_ID(PR_MESSAGE_FLAGS)] = MakeLong(PR_MESSAGE_FLAGS, f);
            if (FAILED(Db()->SetObjectProps(id, m, {PROP_ID(PR_MESSAGE_FLAGS)}, {}))) all = false;
        }
        return all ? S_OK : MAPI_W_PARTIAL_COMPLETION;
    }
    // Status is always reported as 0; nothing is stored.
    STDMETHODIMP GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG* status) override {
        if (status) *status = 0;
        return S_OK;
    }
    // The old status is reported as 0 and the new one is not kept.
    STDMETHODIMP SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG* old) override {
        if (old) *old = 0;
        return S_OK;
    }
    // Accepted and ignored.
    STDMETHODIMP SaveContentsSort(LPSSortOrderSet, ULONG) override { return S_OK; }
    // Deletes every normal message, associated ones too with DEL_ASSOCIATED (-1), and every
    // subfolder tree, but keeps the folder itself. Everything happens in one transaction, so any
    // failure rolls all of it back. Events are raised after commit.
    STDMETHODIMP EmptyFolder(ULONG_PTR, LPMAPIPROGRESS, ULONG flags) override {
        HRESULT hr = Check("EmptyFolder");
        if (FAILED(hr)) return hr;
        auto& db = *Db();
        std::lock_guard<std::recursive_mutex> lock(db.Mutex());
        if (FAILED(hr = db.Begin())) return hr;
        std::vector<Event> events;
        for (int64_t id : db.Children(info_.id, kKindMessage, (flags & DEL_ASSOCIATED) ? -1 : 0)) {
            if (FAILED(hr = db.DeleteObject(id))) break;
            events.push_back({fnevObjectDeleted, id, MAPI_MESSAGE, info_.id});
        }
        if (SUCCEEDED(hr))
            for (int64_t id : db.Children(info_.id, kKindFolder, -1))
                if (FAILED(hr = DeleteTree(id, events))) break;
        if (SUCCEEDED(hr)) hr = db.Commit();
        if (FAILED(hr)) {
            db.Rollback();
            return hr;
        }
        db.Raise(std::move(events));
        return S_OK;
    }

protected:
    bool Computed(ULONG pid, PropVal& out) override {
        return CommonComputed(*Db(), info_, pid, out);
    }
    std::vector<ULONG> ComputedTags() override { return kFolderComputed; }
    // Writes the dirty and deleted properties at once. The sets are cleared only on success, so a
    // failed write is retried on the next change.
    HRESULT Changed() override {
        HRESULT hr = Db()->SetObjectProps(info_.id, props_, dirty_, deleted_);
        if (SUCCEEDED(hr)) {
            dirty_.clear();
            deleted_.clear();
        }
        return hr;
    }
    HRESULT OpenObjectProperty(ULONG tag, LPCIID iid, ULONG flags, LPUNKNOWN* out) override {
        if (*iid != IID_IMAPITable) return MAPI_E_INTERFACE_NOT_SUPPORTED;
        LPMAPITABLE t = nullptr;
        HRESULT hr;
        if (PROP_ID(tag) == 0x360F) {  // PR_CONTAINER_CONTENTS
            hr = GetContentsTable(0, &t);
        } else if (PROP_ID(tag) == 0x3610) {  // PR_FOLDER_ASSOCIATED_CONTENTS
            hr = GetContentsTable(MAPI_ASSOCIATED, &t);
        } else if (PROP_ID(tag) == 0x360E) {  // PR_CONTAINER_HIERARCHY
            hr = GetHierarchyTable(0, &t);
        } else {
            return MAPI_E_NO_SUPPORT;
        }
        *out = t;
        return hr;
    }

private:
    // The folder was deleted since it was opened: its tables are refused.
    bool Deleted() {
        ObjInfo current;
        return !Db()->Info(info_.id, current);
    }
    // Whether the folder or one below it holds a message.
    bool HasMessages(int64_t folder) {
        auto& db = *Db();
        // -1 counts associated messages as well. The search is depth-first and stops at the first
        // folder holding a message.
        if (db.CountChildren(folder, kKindMessage, -1)) return true;
        for (int64_t id : db.Children(folder, kKindFolder, -1))
            if (HasMessages(id)) return true;
        return false;
    }
    // A folder of this one that can move below target: both exist, and
    // target is not the folder or below it.
    HRESULT MovableFolder(int64_t id, int64_t target) {
        auto& db = *Db();
        ObjInfo info, t;
        if (!db.Info(id, info) || info.kind != kKindFolder || info.parent != info_.id)
            return MAPI_E_NOT_FOUND;
        if (!db.Info(target, t) || t.kind != kKindFolder) return MAPI_E_OBJECT_DELETED;
        // Climbs from the target through its parents until it reaches an unknown id or the root,
        // which is its own parent. Meeting id on the way means the target is the folder or lies
        // below it. Moving A under its subfolder B: up is B, B's parent is A, so
        // MAPI_E_FOLDER_CYCLE.
        for (int64_t up = target;;) {
            if (up == id) return MAPI_E_FOLDER_CYCLE;
            ObjInfo u;
            if (!db.Info(up, u) || u.parent == up) return S_OK;
            up = u.parent;
        }
    }
    // Deletes post-order: the folder's messages of both kinds, then each subfolder tree, then the
    // folder. Events are appended in the same order. The caller owns the transaction.
    HRESULT DeleteTree(int64_t folder, std::vector<Event>& events) {
        auto& db = *Db();
        ObjInfo info;
        // Read before anything is deleted, so the folder's event can name its parent.
        db.Info(folder, info);
        for (int64_t id : db.Children(folder, kKindMessage, -1)) {
            HRESULT hr = db.DeleteObject(id);
            if (FAILED(hr)) return hr;
            events.push_back({fnevObjectDeleted, id, MAPI_MESSAGE, folder});
        }
        for (int64_t id : db.Children(folder, kKindFolder, -1)) {
            HRESULT hr = DeleteTree(id, events);
            if (FAILED(hr)) return hr;
        }
        events.push_back({fnevObjectDeleted, folder, MAPI_FOLDER, info.parent});
        return db.DeleteObject(folder);
    }

    // Checks that the entry is a message in this folder. Within one database, a move is a reparent
    // in one transaction. Otherwise a new message with the same associated flag is created in the
    // target, filled through CopyTo and saved. For a move, the source is then deleted in a second
    // transaction. The copy is saved before that deletion, so if the deletion fails the copy stays
    // and the error is returned.
    HRESULT CopyOne(const SBinary& eid, FolderObj& target, bool move) {
        auto& src = *Db();
        int64_t id;
        ObjInfo info;
        if (!src.ParseId(eid.cb, eid.lpb, id) || !src.Info(id, info) || info.kind != kKindMessage ||
            info.parent != info_.id)
            return MAPI_E_NOT_FOUND;
        auto& dst = *target.Db();
        ObjInfo folder;
        // An early check outside any transaction; the same-database move repeats it inside.
        if (!dst.Info(target.info_.id, folder)) return MAPI_E_OBJECT_DELETED;
        if (move && &src == &dst) {
            std::lock_guard<std::recursive_mutex> lock(src.Mutex());
            HRESULT hr = src.Begin();
            if (FAILED(hr)) return hr;
            // Checked again inside the transaction: another process may have
            // deleted the target or taken the message meanwhile.
            if (!src.Info(id, info) || info.parent != info_.id)
                hr = MAPI_E_NOT_FOUND;
            else if (!src.Info(target.info_.id, folder) || folder.kind != kKindFolder)
                hr = MAPI_E_OBJECT_DELETED;
            if (FAILED(hr) || FAILED(hr = src.Reparent(id, target.info_.id)) ||
                FAILED(hr = src.Commit())) {
                src.Rollback();
                return hr;
            }
            src.Raise({Event{fnevObjectMoved, id, MAPI_MESSAGE, target.info_.id, info_.id}});
            return S_OK;
        }
        // A copy (or a move into another store): a new message with the
        // same content, then the source goes when it was a move.
        IMessage* srcMsg = nullptr;
        ULONG type;
        HRESULT hr = OpenObject(Db(), id, &IID_IMessage, 0, false, &type,
                                reinterpret_cast<LPUNKNOWN*>(&srcMsg));
        if (FAILED(hr)) return hr;
        IMessage* copy = nullptr;
        // The copy keeps the source's associated flag.
        hr = NewMessage(target.Db(), target.info_.id, info.assoc, &copy);
        if (SUCCEEDED(hr))
            hr = srcMsg->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy, 0, nullptr);
        if (SUCCEEDED(hr)) hr = copy->SaveChanges(0);
        if (copy) copy->Release();
        srcMsg->Release();
        if (FAILED(hr)) return hr;
        if (move) {
            std::lock_guard<std::recursive_mutex> lock(src.Mutex());
            if (FAILED(hr = src.Begin())) return hr;
            if (!src.Info(id, info) || info.parent != info_.id) hr = MAPI_E_NOT_FOUND;
            if (FAILED(hr) || FAILED(hr = src.DeleteObject(id)) || FAILED(hr = src.Commit())) {
                src.Rollback();
                return hr;
            }
            src.Raise({Event{fnevObjectDeleted, id, MAPI_MESSAGE, info_.id}});
        }
        return S_OK;
    }

    ObjInfo info_;
};

// The store object, backed by the kStoreObject row. It handles notifications, entry ID comparison,
// opening by entry ID and receive folders. Its own properties are written on every change, like a
// folder's. The spooler methods return fixed answers.
class StoreObj final : public PropObject<IMsgStore> {
public:
    StoreObj(std::shared_ptr<StoreDb> db, bool isDefault)
        : PropObject(std::move(db), "IMsgStore", MAPI_STORE), default_(isDefault) {}
    bool Supports(REFIID riid) override { return riid == IID_IMsgStore; }
    HRESULT Load() { return Db()->LoadProps(kStoreObject, props_) ? S_OK : MAPI_E_CORRUPT_STORE; }

    STDMETHODIMP Advise(ULONG cb, LPENTRYID eid, ULONG mask, LPMAPIADVISESINK sink,
                        ULONG_PTR* conn) override {
        HRESULT hr = Check("Advise");
        if (FAILED(hr)) return hr;
        if (!sink || !conn) return MAPI_E_INVALID_PARAMETER;
        // filter stays -1 when no entry ID is given.
        int64_t filter = -1;
        if (cb && !Db()->ParseId(cb, eid, filter)) return MAPI_E_INVALID_ENTRYID;
        *conn = Db()->Advise(filter, mask, sink);
        return S_OK;
    }
    STDMETHODIMP Unadvise(ULONG_PTR conn) override {
        HRESULT hr = Check("Unadvise");
        if (FAILED(hr)) return hr;
        return Db()->Unadvise(conn);
    }
    // Two entry IDs are equal when both parse to the same id. Either one not parsing gives
    // MAPI_E_UNKNOWN_ENTRYID rather than unequal.
    STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG,
                                 ULONG* result) override {
        HRESULT hr = Check("CompareEntryIDs");
        if (FAILED(hr)) return hr;
        if (!result) return MAPI_E_INVALID_PARAMETER;
        int64_t a, b;
        if (!Db()->ParseId(cb1, e1, a) || !Db()->ParseId(cb2, e2, b)) return MAPI_E_UNKNOWN_ENTRYID;
        *result = a == b;
        return S_OK;
    }
    // An empty entry ID opens the root folder. default_ is passed along so a store object opened
    // through here reports the same default status.
    STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type,
                           LPUNKNOWN* out) override {
        HRESULT hr = Check("OpenEntry");
        if (FAILED(hr)) return hr;
        int64_t id = Db()->RootId();
        if (cb && !Db()->ParseId(cb, eid, id)) return MAPI_E_INVALID_ENTRYID;
        return OpenObject(Db(), id, iid, flags, default_, type, out);
    }
    // With no entry ID, id 0 is stored for the class. A null class becomes the empty string.
    STDMETHODIMP SetReceiveFolder(LPTSTR cls, ULONG, ULONG cb, LPENTRYID eid) override {
        HRESULT hr = Check("SetReceiveFolder");
        if (FAILED(hr)) return hr;
        int64_t id = 0;
        ObjInfo info;
        if (cb &&
            (!Db()->ParseId(cb, eid, id) || !Db()->Info(id, info) || info.kind != kKindFolder))
            return MAPI_E_INVALID_ENTRYID;
        return Db()->SetReceiveFolder(cls ? cls : "", id);
    }
    // The outputs are cleared first, so a failed lookup leaves null pointers. If the class text
    // cannot be allocated, the entry ID buffer is freed again with MAPIFreeBuffer before
    // returning.
    STDMETHODIMP GetReceiveFolder(LPTSTR cls, ULONG, ULONG* cb, LPENTRYID* eid,
                                  LPTSTR* explicitClass) override {
        HRESULT hr = Check("GetReceiveFolder");
        if (FAILED(hr)) return hr;
        if (!cb || !eid) return MAPI_E_INVALID_PARAMETER;
        *cb = 0;
        *eid = nullptr;
        if (explicitClass) *explicitClass = nullptr;
        int64_t folder;
        std::string ex;
        if (!Db()->GetReceiveFolder(cls ? cls : "", &folder, &ex)) return MAPI_E_NOT_FOUND;
        auto bytes = Db()->EntryId(folder);
        auto* out = AllocRoot<BYTE>(bytes.size());
        if (!out) return MAPI_E_NOT_ENOUGH_MEMORY;
        std::memcpy(out, bytes.data(), bytes.size());
        if (explicitClass) {
            auto* text = AllocRoot<char>(ex.size() + 1);
            if (!text) {
                MAPIFreeBuffer(out);
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            std::memcpy(text, ex.data(), ex.size());
            *explicitClass = text;
        }
        *cb = static_cast<ULONG>(bytes.size());
        *eid = reinterpret_cast<LPENTRYID>(out);
        return S_OK;
    }
    // One row per receive folder entry, with the folder's entry ID doubling as the record key.
    STDMETHODIMP GetReceiveFolderTable(ULONG, LPMAPITABLE* table) override {
        HRESULT hr = Check("GetReceiveFolderTable");
        if (FAILED(hr)) return hr;
        std::vector<PropMap> rows;
        for (auto& [cls, folder] : Db()->ReceiveFolders()) {
            PropMap m;
            auto eid = Db()->EntryId(folder);
            m[PROP_ID(PR_ENTRYID)] = Bin(PR_ENTRYID, eid);
            m[PROP_ID(PR_RECORD_KEY)] = Bin(PR_RECORD_KEY, eid);
            m[PROP_ID(PR_MESSAGE_CLASS)] = MakeString(PR_MESSAGE_CLASS, cls);
            rows.push_back(std::move(m));
        }
        return CreateTable(
            std::make_shared<MemoryRows>(
                std::move(rows), std::vector<ULONG>{PR_ENTRYID, PR_RECORD_KEY, PR_MESSAGE_CLASS}),
            table);
    }
    // Nothing to release; the flags are reported as 0.
    STDMETHODIMP StoreLogoff(ULONG* flags) override {
        if (flags) *flags = 0;
        return S_OK;
    }
    // There is no outgoing queue, so abort reports that the message is not queued and the other
    // spooler calls are unsupported.
    STDMETHODIMP AbortSubmit(ULONG, LPENTRYID, ULONG) override { return MAPI_E_NOT_IN_QUEUE; }
    STDMETHODIMP GetOutgoingQueue(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP SetLockState(LPMESSAGE, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP FinishedMsg(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    // Re-raises a caller-built new-mail notification through the database. The raw entry IDs are
    // kept as given. The results of ParseId are ignored, so e.obj and e.parent are set only for
    // IDs the database can parse.
    STDMETHODIMP NotifyNewMail(LPNOTIFICATION n) override {
        HRESULT hr = Check("NotifyNewMail");
        if (FAILED(hr)) return hr;
        if (!n || n->ulEventType != fnevNewMail) return MAPI_E_INVALID_PARAMETER;
        const auto& m = n->info.newmail;
        Event e;
        e.type = fnevNewMail;
        e.objType = MAPI_MESSAGE;
        if (m.lpEntryID)
            e.eid.assign(reinterpret_cast<BYTE*>(m.lpEntryID),
                         reinterpret_cast<BYTE*>(m.lpEntryID) + m.cbEntryID);
        if (m.lpParentID)
            e.parentEid.assign(reinterpret_cast<BYTE*>(m.lpParentID),
                               reinterpret_cast<BYTE*>(m.lpParentID) + m.cbParentID);
        Db()->ParseId(m.cbEntryID, m.lpEntryID, e.obj);
        Db()->ParseId(m.cbParentID, m.lpParentID, e.parent);
        if (m.lpszMessageClass) e.msgClass = m.lpszMessageClass;
        e.msgFlags = m.ulMessageFlags;
        Db()->Raise({e});
        return S_OK;
    }

protected:
    // Entry ID and store entry ID are the same bytes, and so are the record key and the store
    // record key (the database Uid). Resource flags mark both default and primary store only when
    // default_ is set.
    bool Computed(ULONG pid, PropVal& out) override {
        switch (pid) {
            case PROP_ID(PR_ENTRYID):
                out = Bin(PR_ENTRYID, Db()->EntryId(kStoreObject));
                return true;
            case PROP_ID(PR_STORE_ENTRYID):
                out = Bin(PR_STORE_ENTRYID, Db()->EntryId(kStoreObject));
                return true;
            case PROP_ID(PR_RECORD_KEY):
                out = MakeBinary(PR_RECORD_KEY, Db()->Uid().ab, 16);
                return true;
            case PROP_ID(PR_STORE_RECORD_KEY):
                out = MakeBinary(PR_STORE_RECORD_KEY, Db()->Uid().ab, 16);
                return true;
            case PROP_ID(PR_MDB_PROVIDER):
                out = MakeBinary(PR_MDB_PROVIDER, kProviderUid.ab, 16);
                return true;
            case PROP_ID(PR_OBJECT_TYPE):
                out = MakeLong(PR_OBJECT_TYPE, MAPI_STORE);
                return true;
            case PROP_ID(PR_RESOURCE_FLAGS):
                out = MakeLong(PR_RESOURCE_FLAGS,
                               default_ ? (STATUS_DEFAULT_STORE | STATUS_PRIMARY_STORE) : 0);
                return true;
            case PROP_ID(PR_DEFAULT_STORE):
                out = MakeBool(PR_DEFAULT_STORE, default_);
                return true;
            default:
                return false;
        }
    }
    std::vector<ULONG> ComputedTags() override {
        return {PR_ENTRYID,      PR_STORE_ENTRYID, PR_RECORD_KEY,     PR_STORE_RECORD_KEY,
                PR_MDB_PROVIDER, PR_OBJECT_TYPE,   PR_RESOURCE_FLAGS, PR_DEFAULT_STORE};
    }
    // Same write-and-clear pattern as FolderObj::Changed, for the kStoreObject row.
    HRESULT Changed() override {
        HRESULT hr = Db()->SetObjectProps(kStoreObject, props_, dirty_, deleted_);
        if (SUCCEEDED(hr)) {
            dirty_.clear();
            deleted_.clear();
        }
        return hr;
    }

private:
    bool default_;
};

}  // namespace

// Reserves an id now but creates no row; MessageObj::Save inserts it, or reserves another id if
// that one was taken.
HRESULT NewMessage(const std::shared_ptr<StoreDb>& db, int64_t folder, bool assoc, IMessage** out) {
    ObjInfo info{db->ReserveId(), kKindMessage, folder, assoc};
    auto* m = new MessageObj(db, info, true);
    *out = m;
    return S_OK;
}

// A store whose properties fail to load is released and the error returned.
HRESULT OpenStoreObject(const std::shared_ptr<StoreDb>& db, bool isDefault, IMsgStore** out) {
    auto* s = new StoreObj(db, isDefault);
    HRESULT hr = s->Load();
    if (FAILED(hr)) {
        s->Release();
        return hr;
    }
    *out = s;
    return S_OK;
}

// Opens the store object, a folder or a message by id. MAPI_MODIFY or MAPI_BEST_ACCESS asks for a
// writable object. On a read-only database MAPI_BEST_ACCESS quietly gives a read-only object,
// while MAPI_MODIFY gives MAPI_E_NO_ACCESS; the store object is exempt from both. An id the
// database does not know gives MAPI_E_NOT_FOUND.
HRESULT OpenObject(const std::shared_ptr<StoreDb>& db, int64_t id, LPCIID iid, ULONG flags,
                   bool isDefault, ULONG* objType, LPUNKNOWN* out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    IUnknown* obj = nullptr;
    ULONG type;
    bool writable = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    if (db->ReadOnly() && id != kStoreObject) {
        // As a real store answers for an object it keeps read-only.
        if (flags & MAPI_MODIFY) return MAPI_E_NO_ACCESS;
        writable = false;
    }
    if (id == kStoreObject) {
        IMsgStore* s = nullptr;
        HRESULT hr = OpenStoreObject(db, isDefault, &s);
        if (FAILED(hr)) return hr;
        obj = s;
        type = MAPI_STORE;
    } else {
        ObjInfo info;
        if (!db->Info(id, info)) return MAPI_E_NOT_FOUND;
        if (info.kind == kKindFolder) {
            auto* f = new FolderObj(db, info, writable);
            HRESULT hr = f->Load();
            // The comma operator releases the half-built object and then returns the load error.
            if (FAILED(hr)) return f->Release(), hr;
            obj = static_cast<IMAPIFolder*>(f);
            type = MAPI_FOLDER;
        } else {
            auto* m = new MessageObj(db, info, false);
            // Set before Load; Load does not change writability.
            m->writable_ = writable;
            HRESULT hr = m->Load();
            if (FAILED(hr)) return m->Release(), hr;
            obj = static_cast<IMessage*>(m);
            type = MAPI_MESSAGE;
        }
    }
    void* p = obj;
    if (iid) {
        // QueryInterface adds the reference the caller receives, and Release drops this function's
        // own one. With a null iid the object is returned as IUnknown as it is.
        HRESULT hr = obj->QueryInterface(*iid, &p);
        obj->Release();
        if (FAILED(hr)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    if (objType) *objType = type;
    *out = static_cast<IUnknown*>(p);
    return S_OK;
}

}  // namespace winlayer::mapi::detail
