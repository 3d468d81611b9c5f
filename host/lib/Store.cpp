/*
 * Reads the client's MAPI store for the rest of the client: it opens the default store, finds the
 * inbox, and lists the folder tree below the IPM subtree as slash-joined paths. It also lists a
 * folder's messages and renders one message as text. Ref and Rows release COM objects and row sets
 * when they go out of scope. QueryTable fetches whole tables with columns in a fixed order, which
 * the callers index by position. Hex and time formatting, plus readable texts for store-opening
 * failures, complete the set.
 */
#include "Store.h"

#include <mapiutil.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "Delivery.h"
#include "winlayer/codepage.h"
#include "winlayer/machine.h"
#include "winlayer/mapi.h"

namespace mailclient {

namespace {

// MAPI takes non-const entry identifiers, so const is cast away to pass the vector's bytes.
LPENTRYID Eid(const Bytes& b) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(b.data()));
}

// FreeProws frees the row set together with each row's property array.
struct RowsFree {
    void operator()(LPSRowSet r) const { FreeProws(r); }
};
using Rows = std::unique_ptr<SRowSet, RowsFree>;
struct BufferFree {
    void operator()(void* p) const { MAPIFreeBuffer(p); }
};

// Holds one interface reference and releases it at scope exit. out() exposes the pointer slot to
// calls that fill it.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    void** out() { return reinterpret_cast<void**>(&p); }
};

// Builds the SPropTagArray layout in place: the count, then the tags. For example, {PR_ENTRYID,
// PR_SUBJECT} gives {2, PR_ENTRYID, PR_SUBJECT}. Each row's props follow that order, and *rows
// takes the result even when the call fails.
HRESULT QueryTable(LPMAPITABLE table, std::initializer_list<ULONG> columns, Rows* rows) {
    std::vector<ULONG> buf(columns.size() + 1);
    buf[0] = static_cast<ULONG>(columns.size());
    std::copy(columns.begin(), columns.end(), buf.begin() + 1);
    LPSRowSet r = nullptr;
    HRESULT hr = HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(buf.data()), nullptr,
                                nullptr, 0, &r);
    rows->reset(r);
    return hr;
}

// Empty for a value of another type, such as PT_ERROR for a missing property, or for a null
// pointer. max bounds the length through strnlen.
std::string StrOf(const SPropValue& v, size_t max = std::string::npos) {
    if (PROP_TYPE(v.ulPropTag) != PT_STRING8 || !v.Value.lpszA) return {};
    return std::string(v.Value.lpszA, strnlen(v.Value.lpszA, max));
}
LONG LongOf(const SPropValue& v) {
    return PROP_TYPE(v.ulPropTag) == PT_LONG ? v.Value.l : 0;
}
// A text value in UTF-8, read as Unicode so that no character is lost.
std::string Utf8Of(const SPropValue& v) {
    if (PROP_TYPE(v.ulPropTag) != PT_UNICODE || !v.Value.lpszW) return {};
    return winlayer::Utf16ToUtf8(reinterpret_cast<const char16_t*>(v.Value.lpszW));
}
// Requests the Unicode form of a string property tag.
ULONG Wide(ULONG tag) {
    return CHANGE_PROP_TYPE(tag, PT_UNICODE);
}
Bytes BinOf(const SPropValue& v) {
    if (PROP_TYPE(v.ulPropTag) != PT_BINARY) return {};
    return Bytes(v.Value.bin.lpb, v.Value.bin.lpb + v.Value.bin.cb);
}

// The IPM subtree is the root of the user-visible folders. A non-binary value yields an empty id.
HRESULT IpmRoot(IMsgStore* store, Bytes* id) {
    LPSPropValue v = nullptr;
    HRESULT hr = HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &v);
    if (FAILED(hr)) return hr;
    *id = BinOf(*v);
    MAPIFreeBuffer(v);
    return S_OK;
}

// Depth-first and pre-order: each folder comes before its subfolders, and names are joined with
// "/". For example, "Posteingang" with child "Alt" yields "Posteingang", then "Posteingang/Alt".
// Folders deeper than 64 levels are silently left out. A failure anywhere returns it, with earlier
// entries already in *out.
HRESULT Walk(IMsgStore* store, const Bytes& folderId, const std::string& prefix, int depth,
             std::vector<FolderListing>* out) {
    if (depth > 64) return S_OK;
    Ref<IMAPIFolder> folder;
    HRESULT hr = OpenById(store, folderId, 0, reinterpret_cast<IUnknown**>(folder.out()));
    if (FAILED(hr)) return hr;
    Ref<IMAPITable> table;
    if (FAILED(hr = folder->GetHierarchyTable(0, &table.p))) return hr;
    Rows rows;
    if (FAILED(hr = QueryTable(table.p,
                               {PR_ENTRYID, PR_DISPLAY_NAME, PR_CONTENT_COUNT, PR_CONTENT_UNREAD},
                               &rows)))
        return hr;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* p = rows->aRow[i].lpProps;
        FolderListing f;
        f.id = BinOf(p[0]);
        f.path = prefix + StrOf(p[1]);
        f.count = LongOf(p[2]);
        out->push_back(f);
        if (FAILED(hr = Walk(store, f.id, f.path + "/", depth + 1, out))) return hr;
    }
    return S_OK;
}

// Folds case byte by byte through tolower, for FindFolder's case-insensitive match.
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Maps the public-strings named property "Spam" to a PT_DOUBLE tag. Flags 0 do not create the
// name, so 0 comes back when it is unmapped or the call answers anything but S_OK.
ULONG SpamTag(IMsgStore* store) {
    MAPINAMEID name{};
    name.lpguid = const_cast<GUID*>(&PS_PUBLIC_STRINGS);
    name.ulKind = MNID_STRING;
    // Static and non-const because lpwstrName takes a writable pointer.
    static char16_t spam[] = u"Spam";
    name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(spam);
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    if (store->GetIDsFromNames(1, names, 0, &tags) != S_OK || !tags) {
        MAPIFreeBuffer(tags);
        return 0;
    }
    ULONG tag = PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR
                    ? 0
                    : CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_DOUBLE);
    MAPIFreeBuffer(tags);
    return tag;
}

// The plain body as Unicode, through a stream: a value read whole has a
// size limit.
bool ReadBody(IMessage* msg, std::u16string* body) {
    Ref<IStream> stream;
    if (msg->OpenProperty(Wide(PR_BODY), &IID_IStream, STGM_READ, 0,
                          reinterpret_cast<LPUNKNOWN*>(stream.out())) != S_OK)
        return false;
    std::string bytes;
    char buf[65536];
    // A failed Read ends the loop and keeps the bytes read so far.
    for (ULONG n = 0; SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0;) bytes.append(buf, n);
    // The bytes are taken as UTF-16 units, an odd last byte is dropped, and trailing NULs are
    // trimmed. For example, the bytes "h\0i\0\0\0" become u"hi".
    body->assign(bytes.size() / 2, u'\0');
    if (!body->empty()) std::memcpy(body->data(), bytes.data(), body->size() * 2);
    while (!body->empty() && body->back() == u'\0') body->pop_back();
    return true;
}

// An attachment's type: its MIME tag, else what its name's extension says.
std::string AttachmentType(const std::string& mimeTag, const std::string& name) {
    if (!mimeTag.empty()) return mimeTag;
    static const struct {
        const char* ext;
        const char* type;
    } kByExtension[] = {{".html", "text/html"},     {".htm", "text/html"},
                        {".txt", "text/plain"},     {".rtf", "application/rtf"},
                        {".eml", "message/rfc822"}};
    // With no dot, rfind gives npos, the min gives size(), and ext is empty, which yields
    // application/octet-stream. For example, "Report.HTM" gives ".htm", which yields text/html.
    std::string ext = name.substr(std::min(name.rfind('.'), name.size()));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& k : kByExtension)
        if (ext == k.ext) return k.type;
    return "application/octet-stream";
}

// The size of an attachment's data (PR_ATTACH_SIZE counts its properties).
size_t AttachmentDataSize(IMessage* msg, LONG num) {
    Ref<IAttach> attach;
    if (msg->OpenAttach(static_cast<ULONG>(num), nullptr, 0,
                        reinterpret_cast<LPATTACH*>(attach.out())) != S_OK)
        return 0;
    Ref<IStream> stream;
    if (attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0,
                             reinterpret_cast<LPUNKNOWN*>(stream.out())) != S_OK)
        return 0;
    STATSTG stat{};
    return stream->Stat(&stat, STATFLAG_NONAME) == S_OK ? stat.cbSize.QuadPart : 0;
}

}  // namespace

// Upper-case, two digits per byte. For example, {0x0A, 0xFF} gives "0AFF".
std::string HexText(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (BYTE c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Accepts either letter case. An odd length or more than 1024 characters (512 bytes) is refused
// before *out is touched. An empty text yields an empty result and true.
bool ParseHex(const std::string& text, Bytes* out) {
    if (text.size() % 2 || text.size() > 1024) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nib(text[i]), lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<BYTE>(hi * 16 + lo));
    }
    return true;
}

// FILETIME counts 100-ns ticks since 1601; dividing by 10^7 and subtracting 11644473600 gives Unix
// seconds, shown in UTC. For example, t = 116444736000000000 gives "1970-01-01 00:00:00". A zero
// time gives an empty string.
std::string TimeText(const FILETIME& ft) {
    uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    if (!t) return {};
    time_t secs = static_cast<time_t>(t / 10000000ULL) - 11644473600LL;
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The first row carrying STATUS_DEFAULT_STORE is opened. *storeId is set before OpenMsgStore, so
// it is filled even when the open fails. No default row gives MAPI_E_NOT_FOUND.
HRESULT OpenDefaultStore(IMAPISession* session, IMsgStore** store, Bytes* storeId, ULONG flags) {
    *store = nullptr;
    Ref<IMAPITable> table;
    HRESULT hr = session->GetMsgStoresTable(0, &table.p);
    if (FAILED(hr)) return hr;
    Rows rows;
    if (FAILED(hr = QueryTable(table.p, {PR_ENTRYID, PR_RESOURCE_FLAGS}, &rows))) return hr;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* p = rows->aRow[i].lpProps;
        if (!(LongOf(p[1]) & STATUS_DEFAULT_STORE)) continue;
        Bytes id = BinOf(p[0]);
        if (storeId) *storeId = id;
        return session->OpenMsgStore(0, static_cast<ULONG>(id.size()), Eid(id), nullptr, flags,
                                     store);
    }
    return MAPI_E_NOT_FOUND;
}

std::string DiskFull(const std::string& path) {
    return "the disk holding " + path + " is full";
}

// Returns an empty string when no specific text applies. Disk-full and unreadable-profile texts
// come first because they need no store file path, while the remaining cases do.
std::string StoreFailure(HRESULT hr, const std::string& profile) {
    std::string file = winlayer::mapi::DefaultStoreFile(profile);
    if (hr == MAPI_E_NOT_ENOUGH_DISK)
        return DiskFull(file.empty() ? winlayer::MachineDir() + "/mapi" : file);
    if (hr == MAPI_E_CORRUPT_DATA) {
        // The list could not be made anew from the stores beside it.
        auto stores = winlayer::mapi::FindStoreFiles();
        std::string dir = winlayer::MachineDir() + "/mapi";
        std::string text = "the profile file " + winlayer::mapi::ProfilesFile() + " cannot be read";
        // With exactly one store file it is named. Otherwise the text gives their count and tells
        // how to choose among them.
        if (stores.size() == 1)
            return text + ", and the message store " + stores[0] +
                   " cannot be opened: restore both from a copy";
        return text + ", and which of the " + std::to_string(stores.size()) +
               " message stores in " + dir +
               " are the profile's is not known: restore the file from a copy, or move the " +
               "stores not to be used out of " + dir;
    }
    if (file.empty()) return {};
    const char* state = hr == MAPI_E_CORRUPT_STORE                    ? "is damaged"
                        : hr == MAPI_E_NO_ACCESS || hr == MAPI_E_DISK_ERROR ? "cannot be read"
                        : hr == MAPI_E_BUSY                           ? "is in use too long"
                        : hr == MAPI_E_NOT_FOUND                      ? "is missing"
                                                                      : nullptr;
    if (!state) return {};
    return "the message store " + file + " " + state;
}

// Copies the store's receive folder identifier out of the MAPI buffer before freeing it.
HRESULT InboxId(IMsgStore* store, Bytes* id) {
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    HRESULT hr = store->GetReceiveFolder(const_cast<char*>(""), 0, &cb, &eid, nullptr);
    if (FAILED(hr)) return hr;
    id->assign(reinterpret_cast<BYTE*>(eid), reinterpret_cast<BYTE*>(eid) + cb);
    MAPIFreeBuffer(eid);
    return S_OK;
}

// *type is optional and is written even on failure.
HRESULT OpenById(IMsgStore* store, const Bytes& id, ULONG flags, IUnknown** out, ULONG* type) {
    ULONG t = 0;
    HRESULT hr = store->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, flags, &t, out);
    if (type) *type = t;
    return hr;
}

// Paths are relative to the IPM subtree, and the root itself is not listed.
HRESULT ListFolders(IMsgStore* store, std::vector<FolderListing>* folders) {
    Bytes root;
    HRESULT hr = IpmRoot(store, &root);
    if (FAILED(hr)) return hr;
    return Walk(store, root, "", 0, folders);
}

// Walks the whole tree on each call, and the first case-insensitive match wins. Trailing slashes
// are ignored, so "posteingang/alt/" finds "Posteingang/Alt".
HRESULT FindFolder(IMsgStore* store, const std::string& path, Bytes* id) {
    if (path.empty()) return InboxId(store, id);
    std::vector<FolderListing> folders;
    HRESULT hr = ListFolders(store, &folders);
    if (FAILED(hr)) return hr;
    std::string want = Lower(path);
    while (!want.empty() && want.back() == '/') want.pop_back();
    for (const auto& f : folders) {
        if (Lower(f.path) == want) {
            *id = f.id;
            return S_OK;
        }
    }
    return MAPI_E_NOT_FOUND;
}

HRESULT ListMessages(IMsgStore* store, const Bytes& folderId,
                     std::vector<MessageListing>* messages) {
    Ref<IMAPIFolder> folder;
    HRESULT hr = OpenById(store, folderId, 0, reinterpret_cast<IUnknown**>(folder.out()));
    if (FAILED(hr)) return hr;
    Ref<IMAPITable> table;
    if (FAILED(hr = folder->GetContentsTable(0, &table.p))) return hr;
    ULONG spamTag = SpamTag(store);
    Rows rows;
    // PR_NULL keeps the sixth column in place when there is no spam tag, so p[5] always exists. A
    // missing spam value comes back as a different tag and is skipped below.
    if (FAILED(hr = QueryTable(table.p,
                               {PR_ENTRYID, PR_SUBJECT, PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS,
                                PR_MESSAGE_DELIVERY_TIME, spamTag ? spamTag : PR_NULL},
                               &rows)))
        return hr;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue* p = rows->aRow[i].lpProps;
        MessageListing m;
        m.entryId = BinOf(p[0]);
        // Listed texts are narrow strings cut to kListedText characters.
        m.subject = StrOf(p[1], kListedText);
        m.sender = StrOf(p[2], kListedText);
        m.senderAddress = StrOf(p[3], kListedText);
        if (PROP_TYPE(p[4].ulPropTag) == PT_SYSTIME) m.delivered = p[4].Value.ft;
        if (spamTag && p[5].ulPropTag == spamTag) {
            m.hasSpam = true;
            m.spam = p[5].Value.dbl;
        }
        messages->push_back(std::move(m));
    }
    return S_OK;
}

// Header lines "Label: value" appear only for properties present, each read in Unicode. Recipients
// follow, with any type other than CC or BCC shown as "To". Attachments come next, then a blank
// line and the body. An entry that is not a message gives MAPI_E_INVALID_ENTRYID. Unreadable
// recipient or attachment tables just drop those sections.
HRESULT ShowMessage(IMsgStore* store, const Bytes& entryId, std::string* text) {
    Ref<IMessage> msg;
    ULONG type = 0;
    HRESULT hr = OpenById(store, entryId, 0, reinterpret_cast<IUnknown**>(msg.out()), &type);
    if (FAILED(hr)) return hr;
    if (type != MAPI_MESSAGE) return MAPI_E_INVALID_ENTRYID;
    std::string out;
    auto str = [&](const char* label, ULONG tag) {
        LPSPropValue v = nullptr;
        if (HrGetOneProp(msg.p, Wide(tag), &v) == S_OK)
            out += std::string(label) + ": " + Utf8Of(*v) + "\n";
        MAPIFreeBuffer(v);
    };
    auto time = [&](const char* label, ULONG tag) {
        LPSPropValue v = nullptr;
        if (HrGetOneProp(msg.p, tag, &v) == S_OK)
            out += std::string(label) + ": " + TimeText(v->Value.ft) + "\n";
        MAPIFreeBuffer(v);
    };
    str("Subject", PR_SUBJECT);
    str("From", PR_SENDER_NAME);
    str("Address", PR_SENDER_EMAIL_ADDRESS);
    time("Sent", PR_CLIENT_SUBMIT_TIME);
    time("Delivered", PR_MESSAGE_DELIVERY_TIME);
    ULONG spamTag = SpamTag(store);
    if (spamTag) {
        LPSPropValue v = nullptr;
        if (HrGetOneProp(msg.p, spamTag, &v) == S_OK) {
            char buf[64];
            snprintf(buf, sizeof buf, "Spam: %.4f\n", v->Value.dbl);
            out += buf;
        }
        MAPIFreeBuffer(v);
    }
    Ref<IMAPITable> recips;
    if (msg->GetRecipientTable(0, &recips.p) == S_OK) {
        Rows rows;
        if (QueryTable(recips.p, {PR_RECIPIENT_TYPE, Wide(PR_DISPLAY_NAME), Wide(PR_EMAIL_ADDRESS)},
                       &rows) == S_OK) {
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SPropValue* p = rows->aRow[i].lpProps;
                LONG t = LongOf(p[0]);
                out += std::string(t == MAPI_CC    ? "Cc"
                                   : t == MAPI_BCC ? "Bcc"
                                                   : "To") +
                       ": " + Utf8Of(p[1]) + " <" + Utf8Of(p[2]) + ">\n";
            }
        }
    }
    Ref<IMAPITable> atts;
    if (msg->GetAttachmentTable(0, &atts.p) == S_OK) {
        Rows rows;
        if (QueryTable(atts.p, {Wide(PR_ATTACH_LONG_FILENAME), PR_ATTACH_MIME_TAG, PR_ATTACH_NUM},
                       &rows) == S_OK) {
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SPropValue* p = rows->aRow[i].lpProps;
                std::string name = Utf8Of(p[0]);
                out += "Attachment: " + name + " (" + AttachmentType(StrOf(p[1]), name) + ", " +
                       std::to_string(AttachmentDataSize(msg.p, LongOf(p[2]))) + " bytes)\n";
            }
        }
    }
    std::u16string body;
    if (ReadBody(msg.p, &body)) out += "\n" + winlayer::Utf16ToUtf8(body) + "\n";
    *text = out;
    return S_OK;
}

}  // namespace mailclient
