// Profiles in the machine directory, logon, the session, the address book
// and the stand-in transport's delivery call.
//
// <machine>/mapi/profiles.txt, one record a line:
//   default <profile>
//   profile <profile>
//   store <profile>|<record key, 32 hex digits>|<file below mapi/>|<display name>|<1 when default>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>

#include "objects.h"
#include "windows.h"
#include "winlayer/machine.h"
#include "winlayer/unknown.h"

namespace winlayer::mapi {

using namespace detail;

namespace {

// One "store" record of profiles.txt, parsed.
struct StoreEntry {
    std::string profile;
    MAPIUID uid{};
    std::string file;
    std::string displayName;
    bool isDefault = false;
};

// profiles.txt in memory: profile names in file order, and stores that each name their profile.
struct Profiles {
    std::string defaultProfile;
    std::vector<std::string> names;
    std::vector<StoreEntry> stores;
};

std::string ProfilesPath() {
    return winlayer::MachinePath("mapi/profiles.txt");
}
std::string LockPath() {
    return winlayer::MachinePath("mapi/profiles.lock");
}

std::string Hex(const BYTE* b, size_t n) {
    // Two upper-case digits per byte: 0x3C becomes "3C". Unhex accepts only this case.
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}
bool Unhex(const std::string& s, BYTE* out, size_t n) {
    // Requires exactly 2n upper-case hex digits. On failure, out may already hold some bytes.
    if (s.size() != n * 2) return false;
    for (size_t i = 0; i < n; ++i) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = s[2 * i + k];
            int h = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (h < 0) return false;
            v = v * 16 + h;
        }
        out[i] = static_cast<BYTE>(v);
    }
    return true;
}

bool ValidName(const std::string& s, size_t max) {
    // Rejects empty or over-long names, control characters, DEL and '|'. '|' separates store
    // fields, so a name containing it would change how many fields Load splits.
    if (s.empty() || s.size() > max) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == '|' || c == 0x7F) return false;
    return true;
}
// A store file name as written by AddStore: "store-" and 16 hex digits ".db".
bool ValidFile(const std::string& f) {
    // 6 + 16 + 3 = 25 characters. Only names of this shape are listed, found on disk or adopted,
    // so store paths stay within mapi/.
    if (f.size() != 25 || f.compare(0, 6, "store-") != 0 || f.compare(22, 3, ".db") != 0)
        return false;
    for (size_t i = 6; i < 22; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(f[i]))) return false;
    return true;
}

// The profile list. A file that is there but cannot be read as one (not
// readable, empty, a line of no record, a record of no profile) is
// damaged: nothing writes over it.
Profiles Load(bool* damaged = nullptr) {
    Profiles p;
    if (damaged) *damaged = false;
    std::string text;
    struct stat st {};
    // Only a file that does not exist means an empty, undamaged list. Any other case goes on to be
    // read.
    if (::stat(ProfilesPath().c_str(), &st) != 0 && errno == ENOENT) return p;
    bool sound = winlayer::ReadWholeFile(ProfilesPath(), text) && !text.empty();
    std::istringstream in(text);
    std::string line;
    while (sound && std::getline(in, line)) {
        // Only the first default line is taken. A second one reaches the final else and marks the
        // file damaged, as does a profile line with an invalid name.
        if (line.compare(0, 8, "default ") == 0 && p.defaultProfile.empty()) {
            p.defaultProfile = line.substr(8);
        } else if (line.compare(0, 8, "profile ") == 0 && ValidName(line.substr(8), 64)) {
            p.names.push_back(line.substr(8));
        } else if (line.compare(0, 6, "store ") == 0) {
            std::vector<std::string> f;
            std::string rest = line.substr(6);
            size_t pos;
            // Splits on '|'. Since no valid field contains '|', a sound record has exactly five
            // fields.
            while ((pos = rest.find('|')) != std::string::npos) {
                f.push_back(rest.substr(0, pos));
                rest = rest.substr(pos + 1);
            }
            f.push_back(rest);
            StoreEntry e;
            sound = f.size() == 5 && Unhex(f[1], e.uid.ab, 16) && ValidFile(f[2]) &&
                    std::find(p.names.begin(), p.names.end(), f[0]) != p.names.end();
            if (!sound) break;
            e.profile = f[0];
            e.file = f[2];
            e.displayName = f[3];
            e.isDefault = f[4] == "1";
            p.stores.push_back(e);
        } else {
            sound = false;
        }
    }
    // A default line must name a listed profile.
    if (sound && !p.defaultProfile.empty())
        sound = std::find(p.names.begin(), p.names.end(), p.defaultProfile) != p.names.end();
    if (!sound) {
        if (damaged) *damaged = true;
        // A damaged list comes back empty. ListProfiles and DefaultStoreFile, which ignore the
        // flag, then see no profiles.
        return Profiles();
    }
    return p;
}

// Written whole or not at all; a list of no profile is no file.
bool Save(const Profiles& p) {
    // Removing the last profile removes the file. A file already missing counts as success.
    if (p.names.empty()) return ::unlink(ProfilesPath().c_str()) == 0 || errno == ENOENT;
    std::string out;
    if (!p.defaultProfile.empty()) out += "default " + p.defaultProfile + "\n";
    for (auto& n : p.names) out += "profile " + n + "\n";
    for (auto& s : p.stores)
        out += "store " + s.profile + "|" + Hex(s.uid.ab, 16) + "|" + s.file + "|" + s.displayName +
               "|" + (s.isDefault ? "1" : "0") + "\n";
    return winlayer::WriteFileAtomically(ProfilesPath(), out);
}

// The result of a profile list that could not be saved.
HRESULT SaveFailure() {
    // Reads the errno left by the failed save: full disk or quota gives MAPI_E_NOT_ENOUGH_DISK,
    // anything else MAPI_E_DISK_ERROR.
    return errno == ENOSPC || errno == EDQUOT ? MAPI_E_NOT_ENOUGH_DISK : MAPI_E_DISK_ERROR;
}

std::string StorePath(const std::string& file) {
    return winlayer::MachinePath("mapi/" + file);
}

// Raised by each MAPIInitialize. MAPILogonEx refuses to run while it is 0.
std::atomic<int> g_initCount{0};

// Contacts for ResolveName and the handler ShowForm calls. Created once and never deleted.
struct Globals {
    std::mutex mu;
    std::vector<Contact> contacts;
    std::function<HRESULT(const std::string&, const std::vector<BYTE>&)> showForm;
};
Globals& G() {
    static Globals* g = new Globals;
    return *g;
}

PropVal Bin(ULONG tag, const std::vector<BYTE>& b) {
    return MakeBinary(tag, b.data(), b.size());
}

}  // namespace

HRESULT CreateProfile(const std::string& profile, bool makeDefault) {
    // Name checking, then load, change and save under the lock file, so concurrent processes do
    // not lose each other's changes. A damaged list is never rewritten. The first profile becomes
    // the default even without makeDefault.
    if (!ValidName(profile, 64)) return MAPI_E_INVALID_PARAMETER;
    winlayer::FileLock lock(LockPath());
    bool damaged = false;
    Profiles p = Load(&damaged);
    if (damaged) return MAPI_E_CORRUPT_DATA;
    for (auto& n : p.names)
        if (n == profile) return MAPI_E_COLLISION;
    p.names.push_back(profile);
    if (makeDefault || p.defaultProfile.empty()) p.defaultProfile = profile;
    return Save(p) ? S_OK : SaveFailure();
}

HRESULT DeleteProfile(const std::string& profile) {
    winlayer::FileLock lock(LockPath());
    bool damaged = false;
    Profiles p = Load(&damaged);
    if (damaged) return MAPI_E_CORRUPT_DATA;
    auto it = std::find(p.names.begin(), p.names.end(), profile);
    if (it == p.names.end()) return MAPI_E_NOT_FOUND;
    p.names.erase(it);
    // Only the store records go; their database files stay on disk.
    std::erase_if(p.stores, [&](auto& s) { return s.profile == profile; });
    // The default moves to the first remaining profile, or is cleared when none is left.
    if (p.defaultProfile == profile)
        p.defaultProfile = p.names.empty() ? std::string() : p.names.front();
    return Save(p) ? S_OK : SaveFailure();
}

std::vector<std::string> ListProfiles() {
    return Load().names;
}

HRESULT AddStore(const std::string& profile, const StoreLayout& layout, bool makeDefault,
                 std::string* storeFile) {
    // Every name is checked before the lock is taken. Layout folder names may be empty.
    if (!ValidName(layout.displayName, 255)) return MAPI_E_INVALID_PARAMETER;
    for (const std::string* n : {&layout.ipmSubtree, &layout.inbox, &layout.outbox,
                                 &layout.sentItems, &layout.deletedItems})
        if (!n->empty() && !ValidName(*n, 255)) return MAPI_E_INVALID_PARAMETER;
    winlayer::FileLock lock(LockPath());
    bool damaged = false;
    Profiles p = Load(&damaged);
    if (damaged) return MAPI_E_CORRUPT_DATA;
    if (std::find(p.names.begin(), p.names.end(), profile) == p.names.end())
        return MAPI_E_NOT_FOUND;
    std::random_device rd;
    BYTE r[8];
    // Only the low byte of each random_device value is kept. 8 bytes give the 16 hex digits
    // ValidFile expects.
    for (auto& b : r) b = static_cast<BYTE>(rd());
    StoreEntry e;
    e.profile = profile;
    e.file = "store-" + Hex(r, 8) + ".db";
    e.displayName = layout.displayName;
    bool first = std::none_of(p.stores.begin(), p.stores.end(),
                              [&](auto& s) { return s.profile == profile; });
    // A profile's first store becomes its default even when makeDefault is false.
    e.isDefault = makeDefault || first;
    // The database is created before the list is saved, so the list never names a store that was
    // not made.
    HRESULT hr = StoreDb::Create(StorePath(e.file), layout, &e.uid);
    if (SUCCEEDED(hr)) {
        // Clearing the flag on the profile's other stores leaves the new store as its only
        // default.
        if (e.isDefault)
            for (auto& s : p.stores)
                if (s.profile == profile) s.isDefault = false;
        p.stores.push_back(e);
        if (!Save(p)) hr = SaveFailure();
    }
    if (FAILED(hr)) {  // no store of no profile stays behind
        // The store file and any side files with these suffixes are removed. A failure therefore
        // leaves no store on disk that the list does not name.
        for (const char* end : {"", "-wal", "-shm", "-journal"})
            ::unlink((StorePath(e.file) + end).c_str());
        return hr;
    }
    if (storeFile) *storeFile = StorePath(e.file);
    return S_OK;
}

std::string DefaultStoreFile(const std::string& profile) {
    // Returns an empty string when the profile has no default store or the list is damaged.
    for (const auto& s : Load().stores)
        if (s.profile == profile && s.isDefault) return StorePath(s.file);
    return {};
}

std::string ProfilesFile() {
    return ProfilesPath();
}

HRESULT CheckProfiles() {
    bool damaged = false;
    Load(&damaged);
    return damaged ? MAPI_E_CORRUPT_DATA : S_OK;
}

std::vector<std::string> FindStoreFiles() {
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code overload turns a missing or unreadable directory into an empty result instead
    // of an exception. Sorting makes the order stable.
    for (const auto& e : std::filesystem::directory_iterator(winlayer::MachinePath("mapi"), ec))
        if (ValidFile(e.path().filename().string())) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

HRESULT RecoverProfiles(const std::string& profile, std::string* storeFile) {
    // Rebuilds a damaged list from scratch. profile becomes the only profile and the default. A
    // single store file on disk is adopted as its default store, while two or more are ambiguous
    // and refused. On success the damaged file is renamed, which replaces any earlier ".damaged"
    // copy, and the new list is saved.
    if (!ValidName(profile, 64)) return MAPI_E_INVALID_PARAMETER;
    winlayer::FileLock lock(LockPath());
    bool damaged = false;
    Load(&damaged);
    // Checked again under the lock; an undamaged list is left untouched.
    if (!damaged) return S_OK;  // another process made it anew meanwhile
    std::vector<std::string> files = FindStoreFiles();
    if (files.size() > 1) return MAPI_E_COLLISION;
    Profiles p;
    p.defaultProfile = profile;
    p.names.push_back(profile);
    if (!files.empty()) {
        HRESULT hr = MAPI_E_NOT_FOUND;
        auto db = StoreDb::Open(files[0], &hr);
        if (!db) return hr;
        StoreEntry e;
        e.profile = profile;
        e.uid = db->Uid();
        e.file = std::filesystem::path(files[0]).filename().string();
        PropMap props;
        // The display name comes from the store's own properties. A missing or invalid one falls
        // back to "Personal Folders".
        auto name =
            db->LoadProps(kStoreObject, props) ? props.find(PROP_ID(PR_DISPLAY_NAME)) : props.end();
        e.displayName = name != props.end() ? name->second.data.str() : std::string();
        if (!ValidName(e.displayName, 255)) e.displayName = "Personal Folders";
        e.isDefault = true;
        p.stores.push_back(e);
    }
    // The damaged file stays beside the new one for whoever wants to look.
    std::string kept = ProfilesPath() + ".damaged";
    if (::rename(ProfilesPath().c_str(), kept.c_str()) != 0 && errno != ENOENT)
        return MAPI_E_NO_ACCESS;
    if (!Save(p)) return SaveFailure();
    if (storeFile) *storeFile = files.empty() ? std::string() : files[0];
    return S_OK;
}

void SetContacts(const std::vector<Contact>& contacts) {
    std::lock_guard<std::mutex> lock(G().mu);
    G().contacts = contacts;
}

void SetShowFormHandler(
    std::function<HRESULT(const std::string&, const std::vector<BYTE>&)> handler) {
    std::lock_guard<std::mutex> lock(G().mu);
    G().showForm = std::move(handler);
}

HRESULT DeliverMessages(IMsgStore* store, ULONG cbFolder, LPENTRYID folder, size_t count,
                        const std::function<HRESULT(size_t, IMessage*)>& fill,
                        std::vector<std::vector<BYTE>>* entryIds,
                        const std::function<HRESULT()>& alsoStore) {
    // Turns the store into its StoreDb, checks the target folder, then creates count messages in
    // one transaction under the store's recursive mutex. fill populates each message. Missing
    // flags, delivery time and class get defaults. alsoStore runs inside the same transaction. Any
    // failure rolls back everything, and *entryIds and events are only produced after a successful
    // commit.
    if (!store || !fill) return MAPI_E_INVALID_PARAMETER;
    void* p = nullptr;
    if (FAILED(store->QueryInterface(IID_WinlayerPropBase, &p)))
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    auto* base = static_cast<PropBase*>(p);
    auto db = base->Db();
    // Releases the reference QueryInterface added; db is held separately.
    base->Self()->Release();
    int64_t folderId;
    ObjInfo info;
    if (!db || !db->ParseId(cbFolder, folder, folderId)) return MAPI_E_INVALID_ENTRYID;
    // Mail is stored only into the file that is still this store.
    if (HRESULT hr = db->CheckIdentity(); FAILED(hr)) return hr;
    // An identifier of this store that names no folder (any more).
    if (!db->Info(folderId, info) || info.kind != kKindFolder) return MAPI_E_OBJECT_DELETED;
    std::vector<Event> events;
    std::vector<std::vector<BYTE>> ids;
    // One transaction for the batch: all messages or none.
    std::lock_guard<std::recursive_mutex> lock(db->Mutex());
    HRESULT hr = db->Begin();
    // Stops at the first failure; the rollback below then undoes the whole batch.
    for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        IMessage* msg = nullptr;
        hr = NewMessage(db, folderId, false, &msg);
        if (FAILED(hr)) break;
        hr = fill(i, msg);
        if (SUCCEEDED(hr)) {
            // What the transport sets unless the message says otherwise.
            SizedSPropTagArray(3, tags) = {
                3, {PR_MESSAGE_FLAGS, PR_MESSAGE_DELIVERY_TIME, PR_MESSAGE_CLASS}};
            ULONG n = 0;
            LPSPropValue vals = nullptr;
            // Properties the message lacks come back as PT_ERROR entries. Those decide which
            // defaults are added.
            msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &vals);
            std::vector<SPropValue> defaults;
            SPropValue v{};
            if (vals && PROP_TYPE(vals[0].ulPropTag) == PT_ERROR) {
                v.ulPropTag = PR_MESSAGE_FLAGS;
                v.Value.l = 0;
                defaults.push_back(v);
            }
            if (vals && PROP_TYPE(vals[1].ulPropTag) == PT_ERROR) {
                v.ulPropTag = PR_MESSAGE_DELIVERY_TIME;
                GetSystemTimeAsFileTime(&v.Value.ft);
                defaults.push_back(v);
            }
            if (vals && PROP_TYPE(vals[2].ulPropTag) == PT_ERROR) {
                v.ulPropTag = PR_MESSAGE_CLASS;
                // Messages without a class are delivered as "IPM.Note".
                v.Value.lpszA = const_cast<char*>("IPM.Note");
                defaults.push_back(v);
            }
            MAPIFreeBuffer(vals);
            if (!defaults.empty())
                hr = msg->SetProps(static_cast<ULONG>(defaults.size()), defaults.data(), nullptr);
        }
        // KEEP_OPEN_READWRITE keeps msg usable for the GetProps that follows.
        if (SUCCEEDED(hr)) hr = msg->SaveChanges(KEEP_OPEN_READWRITE);
        if (SUCCEEDED(hr)) {
            SizedSPropTagArray(3, tags) = {3, {PR_ENTRYID, PR_MESSAGE_CLASS, PR_MESSAGE_FLAGS}};
            ULONG n = 0;
            LPSPropValue vals = nullptr;
            msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &vals);
            Event e;
            e.type = fnevNewMail;
            e.objType = MAPI_MESSAGE;
            e.parent = folderId;
            if (vals && PROP_TYPE(vals[0].ulPropTag) == PT_BINARY) {
                // The entry ID gives the event's object ID and is copied for the caller.
                db->ParseId(vals[0].Value.bin.cb, vals[0].Value.bin.lpb, e.obj);
                ids.emplace_back(vals[0].Value.bin.lpb, vals[0].Value.bin.lpb + vals[0].Value.bin.cb);
            }
            if (vals && PROP_TYPE(vals[1].ulPropTag) == PT_STRING8)
                e.msgClass = vals[1].Value.lpszA;
            if (vals && PROP_TYPE(vals[2].ulPropTag) == PT_LONG)
                e.msgFlags = static_cast<ULONG>(vals[2].Value.l);
            MAPIFreeBuffer(vals);
            // New mail is what arrives in the receive folder of its class;
            // elsewhere a delivered message is only the new object its save
            // announced.
            int64_t receive = 0;
            // The event is queued only when the receive folder for this message class is the
            // target folder.
            if (db->GetReceiveFolder(e.msgClass, &receive, nullptr) && receive == folderId)
                events.push_back(e);
        }
        msg->Release();
    }
    // alsoStore runs before the commit, so its writes stand or fall with the messages.
    if (SUCCEEDED(hr) && alsoStore) hr = alsoStore();
    if (SUCCEEDED(hr)) hr = db->Commit();
    if (FAILED(hr)) {
        db->Rollback();
        return hr;
    }
    if (entryIds) *entryIds = std::move(ids);
    // Events are raised only after the commit, so no listener hears of mail that was rolled back.
    if (!events.empty()) db->Raise(std::move(events));
    return S_OK;
}

HRESULT RunStoreBatch(IUnknown* storeObject, const std::function<void()>& work) {
    // Runs work in one transaction while holding the store's recursive mutex. If work throws, the
    // work done so far is committed, or rolled back when the commit fails, and the exception is
    // rethrown.
    if (!storeObject || !work) return MAPI_E_INVALID_PARAMETER;
    void* p = nullptr;
    if (FAILED(storeObject->QueryInterface(IID_WinlayerPropBase, &p)))
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    auto* base = static_cast<PropBase*>(p);
    auto db = base->Db();
    base->Self()->Release();
    if (!db) return MAPI_E_INVALID_OBJECT;
    // The store is this thread's until the batch is committed.
    std::lock_guard<std::recursive_mutex> lock(db->Mutex());
    HRESULT hr = db->Begin();
    if (FAILED(hr)) return hr;
    try {
        work();
    } catch (...) {
        if (FAILED(db->Commit())) db->Rollback();
        throw;
    }
    hr = db->Commit();
    if (FAILED(hr)) db->Rollback();
    return hr;
}

void StopNotifications(IMsgStore* store) {
    void* p = nullptr;
    // A null store, or one without the private interface, is silently ignored.
    if (!store || FAILED(store->QueryInterface(IID_WinlayerPropBase, &p))) return;
    auto* base = static_cast<PropBase*>(p);
    auto db = base->Db();
    base->Self()->Release();
    if (db) db->StopNotifications();
}

namespace {

// ---- address book ----

const BYTE kOneOffUid[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                             0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};

// One-off entry identifier: flags, the one-off provider UID, version 0, the
// flags word (MAPI_SEND_NO_RICH_INFO as 0x0001), then display name, address
// type and address, each with its NUL.
std::vector<BYTE> OneOff(const std::string& name, const std::string& type,
                         const std::string& address, ULONG flags) {
    // Layout: 4 zero flag bytes, the 16-byte provider UID, a 2-byte zero version, a little-endian
    // flags word, then the three strings, each with its NUL. Name "A", type "SMTP" and address
    // "a@b" give 24 + 2 + 5 + 4 = 35 bytes.
    std::string e(4, '\0');
    e.append(reinterpret_cast<const char*>(kOneOffUid), 16);
    WORD f = (flags & MAPI_SEND_NO_RICH_INFO) ? 0x0001 : 0;
    e += '\0';
    e += '\0';
    e += static_cast<char>(f & 0xFF);
    e += static_cast<char>(f >> 8);
    for (const std::string* s : {&name, &type, &address}) {
        e += *s;
        e += '\0';
    }
    return std::vector<BYTE>(e.begin(), e.end());
}

std::string Upper(std::string s) {
    // Byte-wise toupper, under the current C locale.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class AddrBookObj final : public PropObject<IAddrBook> {
public:
    // Read-only. Only CreateOneOff, ResolveName and CompareEntryIDs do anything beyond their
    // checks.
    AddrBookObj() : PropObject(nullptr, "IAddrBook", MAPI_ADDRBOOK) { writable_ = false; }
    bool Supports(REFIID riid) override { return riid == IID_IAddrBook; }

    STDMETHODIMP OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN*) override {
        HRESULT hr = Check("OpenEntry");
        return FAILED(hr) ? hr : MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG,
                                 ULONG* result) override {
        HRESULT hr = Check("CompareEntryIDs");
        if (FAILED(hr)) return hr;
        if (!result || (cb1 && !e1) || (cb2 && !e2)) return MAPI_E_INVALID_PARAMETER;
        *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(e1, e2, cb1) == 0);
        return S_OK;
    }
    STDMETHODIMP Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP CreateOneOff(LPTSTR name, LPTSTR type, LPTSTR address, ULONG flags, ULONG* cb,
                              LPENTRYID* eid) override {
        HRESULT hr = Check("CreateOneOff");
        if (FAILED(hr)) return hr;
        if (!name || !type || !address || !cb || !eid) return MAPI_E_INVALID_PARAMETER;
        auto bytes = OneOff(name, type, address, flags);
        auto* out = AllocRoot<BYTE>(bytes.size());
        if (!out) return MAPI_E_NOT_ENOUGH_MEMORY;
        std::memcpy(out, bytes.data(), bytes.size());
        *cb = static_cast<ULONG>(bytes.size());
        *eid = reinterpret_cast<LPENTRYID>(out);
        return S_OK;
    }
    STDMETHODIMP ResolveName(ULONG_PTR, ULONG, LPTSTR, LPADRLIST list) override {
        // Entries that already carry PR_ENTRYID are left alone. Others are matched by their name
        // property, case-folded, against each contact's display name and address. An entry with
        // zero or several hits keeps its properties and sets result. The other entries are still
        // processed, so the last failure code is returned.
        HRESULT hr = Check("ResolveName");
        if (FAILED(hr)) return hr;
        if (!list) return MAPI_E_INVALID_PARAMETER;
        std::vector<Contact> contacts;
        {
            std::lock_guard<std::mutex> lock(G().mu);
            contacts = G().contacts;
        }
        HRESULT result = S_OK;
        for (ULONG i = 0; i < list->cEntries; ++i) {
            ADRENTRY& e = list->aEntries[i];
            if (PpropFindProp(e.rgPropVals, e.cValues, PR_ENTRYID)) continue;  // resolved already
            // The name property is found by ID alone, whatever its type.
            LPSPropValue nameProp =
                PpropFindProp(e.rgPropVals, e.cValues, PROP_TAG(PT_UNSPECIFIED, 0x3001));
            if (!nameProp) {
                result = MAPI_E_NOT_FOUND;
                continue;
            }
            std::string name = FoldCase(ValueBytes(*nameProp));
            std::vector<Contact> hits;
            for (auto& c : contacts)
                if (FoldCase(c.displayName) == name || FoldCase(c.address) == name)
                    hits.push_back(c);
            if (hits.empty() && name.find('@') != std::string::npos)
                hits.push_back({ValueBytes(*nameProp), "SMTP", ValueBytes(*nameProp)});
            if (hits.size() != 1) {
                result = hits.empty() ? MAPI_E_NOT_FOUND : MAPI_E_AMBIGUOUS_RECIP;
                continue;
            }
            const Contact& c = hits[0];
            auto eid = OneOff(c.displayName, c.addressType, c.address, 0);
            std::string key = Upper(c.addressType + ":" + c.address);
            std::vector<SPropValue> fresh;
            // The values point into c, eid and keyBytes, which stay alive through the CopyValue
            // loop below.
            auto add = [&](ULONG tag, const std::string* s, const std::vector<BYTE>* b, LONG l) {
                SPropValue v{};
                v.ulPropTag = tag;
                if (s) v.Value.lpszA = const_cast<char*>(s->c_str());
                if (b) v.Value.bin = {static_cast<ULONG>(b->size()), const_cast<BYTE*>(b->data())};
                if (!s && !b) v.Value.l = l;
                fresh.push_back(v);
            };
            std::vector<BYTE> keyBytes(key.begin(), key.end());
            keyBytes.push_back(0);
            add(PR_DISPLAY_NAME, &c.displayName, nullptr, 0);
            add(PR_ADDRTYPE, &c.addressType, nullptr, 0);
            add(PR_EMAIL_ADDRESS, &c.address, nullptr, 0);
            add(PR_ENTRYID, nullptr, &eid, 0);
            add(PR_SEARCH_KEY, nullptr, &keyBytes, 0);
            add(PR_OBJECT_TYPE, nullptr, nullptr, MAPI_MAILUSER);
            add(PR_DISPLAY_TYPE, nullptr, nullptr, 0);
            // Original properties whose IDs the resolution did not set are kept; PT_ERROR entries
            // are dropped.
            for (ULONG k = 0; k < e.cValues; ++k) {
                ULONG pid = PROP_ID(e.rgPropVals[k].ulPropTag);
                bool replaced = false;
                for (auto& f : fresh) replaced = replaced || PROP_ID(f.ulPropTag) == pid;
                if (!replaced && PROP_TYPE(e.rgPropVals[k].ulPropTag) != PT_ERROR)
                    fresh.push_back(e.rgPropVals[k]);
            }
            // An allocation failure returns at once. Entries already processed keep their new
            // arrays.
            auto* vals = AllocRoot<SPropValue>(sizeof(SPropValue) * fresh.size());
            if (!vals) return MAPI_E_NOT_ENOUGH_MEMORY;
            for (size_t k = 0; k < fresh.size(); ++k) CopyValue(vals[k], fresh[k], vals);
            // The entry's old property array is freed and replaced.
            MAPIFreeBuffer(e.rgPropVals);
            e.rgPropVals = vals;
            e.cValues = static_cast<ULONG>(fresh.size());
        }
        return result;
    }
};

// ---- the session ----

class SessionObj final : public winlayer::com::Unknown<IMAPISession, IID_IMAPISession> {
public:
    // Keeps only this profile's stores from the list read at logon. Stores() falls back on them
    // while the list is damaged.
    SessionObj(std::string profile, const std::vector<StoreEntry>& stores)
        : profile_(std::move(profile)) {
        for (auto& s : stores)
            if (s.profile == profile_) stores_.push_back(s);
    }
    STDMETHODIMP GetLastError(HRESULT hr, ULONG, LPMAPIERROR* e) override {
        return MakeMapiError(hr, e);
    }
    STDMETHODIMP GetMsgStoresTable(ULONG, LPMAPITABLE* table) override {
        // Rows come from the current list. Record key and instance key are both the store UID, and
        // the default store is marked by both PR_RESOURCE_FLAGS and PR_DEFAULT_STORE.
        HRESULT hr = Seam("IMAPISession", "GetMsgStoresTable");
        if (FAILED(hr)) return hr;
        if (!table) return MAPI_E_INVALID_PARAMETER;
        std::vector<PropMap> rows;
        for (auto& s : Stores()) {
            PropMap m;
            auto eid = MakeEntryId(s.uid, kStoreObject);
            m[PROP_ID(PR_ENTRYID)] = Bin(PR_ENTRYID, eid);
            m[PROP_ID(PR_RECORD_KEY)] = MakeBinary(PR_RECORD_KEY, s.uid.ab, 16);
            m[PROP_ID(PR_INSTANCE_KEY)] = MakeBinary(PR_INSTANCE_KEY, s.uid.ab, 16);
            m[PROP_ID(PR_DISPLAY_NAME)] = MakeString(PR_DISPLAY_NAME, s.displayName);
            m[PROP_ID(PR_RESOURCE_FLAGS)] = MakeLong(
                PR_RESOURCE_FLAGS, s.isDefault ? (STATUS_DEFAULT_STORE | STATUS_PRIMARY_STORE) : 0);
            m[PROP_ID(PR_DEFAULT_STORE)] = MakeBool(PR_DEFAULT_STORE, s.isDefault);
            m[PROP_ID(PR_MDB_PROVIDER)] = MakeBinary(PR_MDB_PROVIDER, kProviderUid.ab, 16);
            m[PROP_ID(PR_PROVIDER_DISPLAY)] = MakeString(PR_PROVIDER_DISPLAY, "Personal Folders");
            m[PROP_ID(PR_OBJECT_TYPE)] = MakeLong(PR_OBJECT_TYPE, MAPI_STORE);
            rows.push_back(std::move(m));
        }
        return CreateTable(
            std::make_shared<MemoryRows>(
                std::move(rows),
                std::vector<ULONG>{PR_ENTRYID, PR_DISPLAY_NAME, PR_RESOURCE_FLAGS, PR_DEFAULT_STORE,
                                   PR_RECORD_KEY, PR_MDB_PROVIDER}),
            table);
    }
    STDMETHODIMP OpenMsgStore(ULONG_PTR, ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags,
                              LPMDB* out) override {
        HRESULT hr = Seam("IMAPISession", "OpenMsgStore");
        if (FAILED(hr)) return hr;
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        if (iid && *iid != IID_IMsgStore && *iid != IID_IMAPIProp && *iid != IID_IUnknown)
            return MAPI_E_INTERFACE_NOT_SUPPORTED;
        StoreEntry entry;
        int64_t id;
        std::shared_ptr<StoreDb> db;
        // Without MDB_WRITE or MAPI_BEST_ACCESS, the store file is opened for reading.
        bool toRead = !(flags & (MDB_WRITE | MAPI_BEST_ACCESS));
        if (FAILED(hr = Find(cb, eid, entry, id, db, toRead))) return hr;
        // The entry ID must name the store object itself, not an object in it.
        if (id != kStoreObject) return MAPI_E_INVALID_ENTRYID;
        return OpenStoreObject(db, entry.isDefault, out);
    }
    STDMETHODIMP OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK* out) override {
        HRESULT hr = Seam("IMAPISession", "OpenAddressBook");
        if (FAILED(hr)) return hr;
        return CreateAddressBook(out);
    }
    STDMETHODIMP OpenProfileSection(LPMAPIUID, LPCIID, ULONG, IProfSect**) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP GetStatusTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type,
                           LPUNKNOWN* out) override {
        // Opens any object of any of the profile's stores, with the store opened for writing.
        HRESULT hr = Seam("IMAPISession", "OpenEntry");
        if (FAILED(hr)) return hr;
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        StoreEntry entry;
        int64_t id;
        std::shared_ptr<StoreDb> db;
        if (FAILED(hr = Find(cb, eid, entry, id, db))) return hr;
        return OpenObject(db, id, iid, flags, entry.isDefault, type, out);
    }
    STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG,
                                 ULONG* result) override {
        HRESULT hr = Seam("IMAPISession", "CompareEntryIDs");
        if (FAILED(hr)) return hr;
        if (!result || (cb1 && !e1) || (cb2 && !e2)) return MAPI_E_INVALID_PARAMETER;
        *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(e1, e2, cb1) == 0);
        return S_OK;
    }
    STDMETHODIMP Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP MessageOptions(ULONG_PTR, ULONG, LPTSTR, LPMESSAGE) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP QueryDefaultMessageOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP EnumAdrTypes(ULONG, ULONG*, LPTSTR**) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP QueryIdentity(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP Logoff(ULONG_PTR, ULONG, ULONG) override { return Seam("IMAPISession", "Logoff"); }
    STDMETHODIMP SetDefaultStore(ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP AdminServices(ULONG, IMsgServiceAdmin**) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP ShowForm(ULONG_PTR, LPMDB, LPMAPIFOLDER, LPCIID, ULONG token, LPMESSAGE, ULONG,
                          ULONG, ULONG, ULONG, LPSTR cls) override {
        // A token from PrepareForm works once: its entry is removed and its message reference
        // released. The message's entry ID (empty if it has none) and the class go to the handler.
        // The handler is called outside both locks, and when none is set the call succeeds.
        HRESULT hr = Seam("IMAPISession", "ShowForm");
        if (FAILED(hr)) return hr;
        IMessage* msg = nullptr;
        {
            std::lock_guard<std::mutex> lock(formsMu_);
            auto it = forms_.find(token);
            if (it == forms_.end()) return MAPI_E_INVALID_PARAMETER;
            msg = it->second;
            forms_.erase(it);
        }
        std::vector<BYTE> eid;
        LPSPropValue v = nullptr;
        if (SUCCEEDED(HrGetOneProp(msg, PR_ENTRYID, &v)))
            eid.assign(v->Value.bin.lpb, v->Value.bin.lpb + v->Value.bin.cb);
        MAPIFreeBuffer(v);
        msg->Release();
        std::function<HRESULT(const std::string&, const std::vector<BYTE>&)> handler;
        {
            std::lock_guard<std::mutex> lock(G().mu);
            handler = G().showForm;
        }
        return handler ? handler(cls ? cls : "", eid) : S_OK;
    }
    STDMETHODIMP PrepareForm(LPCIID, LPMESSAGE msg, ULONG* token) override {
        // Holds a reference to msg until ShowForm uses the token or the session is destroyed.
        // Tokens start at 1 and increase.
        HRESULT hr = Seam("IMAPISession", "PrepareForm");
        if (FAILED(hr)) return hr;
        if (!msg || !token) return MAPI_E_INVALID_PARAMETER;
        msg->AddRef();
        std::lock_guard<std::mutex> lock(formsMu_);
        *token = nextToken_++;
        forms_[*token] = msg;
        return S_OK;
    }

private:
    ~SessionObj() override {
        // Releases messages prepared but never shown.
        for (auto& [t, m] : forms_) m->Release();
    }
    // The profile's stores; while the list is damaged, those it had when
    // last read (a running session keeps its stores).
    std::vector<StoreEntry> Stores() {
        // The list is read again on every call, so stores added after logon appear. storesMu_
        // guards the fallback copy, and each call returns a copy of it.
        bool damaged = false;
        Profiles p = Load(&damaged);
        std::lock_guard<std::mutex> lock(storesMu_);
        if (damaged) return stores_;
        stores_.clear();
        for (auto& s : p.stores)
            if (s.profile == profile_) stores_.push_back(s);
        return stores_;
    }
    HRESULT Find(ULONG cb, LPENTRYID eid, StoreEntry& entry, int64_t& id,
                 std::shared_ptr<StoreDb>& db, bool toRead = false) {
        MAPIUID uid;
        if (!ParseEntryId(cb, eid, uid, id)) return MAPI_E_INVALID_ENTRYID;
        for (auto& s : Stores()) {
            if (std::memcmp(s.uid.ab, uid.ab, 16) != 0) continue;
            HRESULT hr = MAPI_E_NOT_FOUND;
            db = StoreDb::Open(StorePath(s.file), &hr, toRead);
            if (!db) return hr;
            entry = s;
            return S_OK;
        }
        return MAPI_E_UNKNOWN_ENTRYID;
    }
    std::string profile_;
    std::mutex storesMu_;
    std::vector<StoreEntry> stores_;
    std::mutex formsMu_;
    std::map<ULONG, IMessage*> forms_;
    ULONG nextToken_ = 1;
};

}  // namespace

namespace detail {
HRESULT CreateAddressBook(IAddrBook** out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = new AddrBookObj;
    return S_OK;
}
}  // namespace detail

}  // namespace winlayer::mapi

using namespace winlayer::mapi;

HRESULT MAPIInitialize(LPVOID) {
    // Only counts calls; an injected failure leaves the count unchanged.
    HRESULT hr = detail::Seam(nullptr, "MAPIInitialize");
    if (FAILED(hr)) return hr;
    ++g_initCount;
    return S_OK;
}

void MAPIUninitialize() {
    detail::Seam(nullptr, "MAPIUninitialize");
    // The count never goes below zero, and the seam's result is ignored.
    if (g_initCount > 0) --g_initCount;
}

HRESULT MAPILogonEx(ULONG_PTR, LPTSTR profileName, LPTSTR, ULONG flags, LPMAPISESSION* session) {
    // Needs MAPIInitialize first and refuses a damaged list. A null profile name means the default
    // profile. An empty string does too, but only with MAPI_USE_DEFAULT. A name not in the list
    // fails the logon.
    if (!session) return MAPI_E_INVALID_PARAMETER;
    *session = nullptr;
    HRESULT hr = detail::Seam(nullptr, "MAPILogonEx");
    if (FAILED(hr)) return hr;
    if (g_initCount <= 0) return MAPI_E_NOT_INITIALIZED;
    bool damaged = false;
    Profiles p = Load(&damaged);
    if (damaged) return MAPI_E_CORRUPT_DATA;
    std::string name = profileName && *profileName ? profileName : std::string();
    if (name.empty()) {
        if (!(flags & MAPI_USE_DEFAULT) && profileName) return MAPI_E_LOGON_FAILED;
        name = p.defaultProfile;
    }
    if (name.empty() || std::find(p.names.begin(), p.names.end(), name) == p.names.end())
        return MAPI_E_LOGON_FAILED;
    *session = new SessionObj(name, p.stores);
    return S_OK;
}
