// IMAPIProp on an object's working copy of its properties.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/stat.h>

#include "objects.h"
#include "winlayer/machine.h"

namespace winlayer::mapi::detail {

namespace {

constexpr ULONG kDefaultGetPropsLimit = 8192;

// The largest string or binary value GetProps hands out, as real stores
// limit it: the file mapi/getprops-limit of the machine directory holds the
// byte count (default 8 KB). Read again when the file changes.
ULONG GetPropsLimit() {
    // These statics are shared by every caller and guarded by mu; the environment is read before
    // the lock is taken, and the cached path is rebuilt whenever WINLAYER_ROOT differs from the
    // value it was built for.
    static std::mutex mu;
    static std::string root, path;
    static struct stat seen {};
    static bool haveFile = false;
    static ULONG limit = kDefaultGetPropsLimit;
    const char* env = std::getenv("WINLAYER_ROOT");
    std::string now = env ? env : "";
    std::lock_guard<std::mutex> lock(mu);
    if (path.empty() || now != root) {
        root = now;
        path = MachineDir() + "/mapi/getprops-limit";
        haveFile = false;
        limit = kDefaultGetPropsLimit;
    }
    struct stat st {};
    // A missing or unreadable file means the default applies and clears the cache, so a file
    // created later is read on the next call.
    if (::stat(path.c_str(), &st) != 0) {
        haveFile = false;
        limit = kDefaultGetPropsLimit;
        return limit;
    }
    // The file is parsed again only when its inode, size or modification time (seconds and
    // nanoseconds) differs from the last read; an unchanged file returns the cached limit without
    // opening it.
    if (haveFile && st.st_ino == seen.st_ino && st.st_size == seen.st_size &&
        st.st_mtim.tv_sec == seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == seen.st_mtim.tv_nsec)
        return limit;
    seen = st;
    haveFile = true;
    // The default is restored before parsing, so a file that can't be read or parsed falls back to
    // 8192. For example, "4096" gives 4096, while "0", "abc" or a count above 0x7FFFFFFF give
    // 8192.
    limit = kDefaultGetPropsLimit;
    std::string text;
    if (ReadWholeFile(path, text)) {
        char* end = nullptr;
        unsigned long n = std::strtoul(text.c_str(), &end, 10);
        if (end != text.c_str() && n > 0 && n <= 0x7FFFFFFFul) limit = static_cast<ULONG>(n);
    }
    return limit;
}

// Counts the bytes a decoded SPropValue would hand out, including the terminating NUL of a string.
// Types other than strings and binaries count as 0, so the GetProps limit never rejects them.
size_t HandedOutBytes(const SPropValue& v) {
    switch (PROP_TYPE(v.ulPropTag)) {
        case PT_STRING8:
            return v.Value.lpszA ? std::strlen(v.Value.lpszA) + 1 : 0;
        case PT_UNICODE: {
            size_t n = 0;
            while (v.Value.lpszW && v.Value.lpszW[n]) ++n;
            return (n + 1) * sizeof(WCHAR);
        }
        case PT_BINARY:
            return v.Value.bin.cb;
        default:
            return 0;
    }
}

// The same count for a stored value read with the tag want, before it is
// decoded: 8-bit and UTF-16 texts convert character for character, and a
// text is handed out up to its first NUL.
size_t HandedOutBytes(const PropVal& p, ULONG want, bool unicode) {
    // An unspecified requested type takes the stored type. For a stored string, MAPI_UNICODE
    // instead chooses between the 8-bit and UTF-16 forms, as Decode would.
    ULONG stored = PROP_TYPE(p.tag), type = PROP_TYPE(want);
    if (type == PT_UNSPECIFIED && (stored == PT_STRING8 || stored == PT_UNICODE))
        type = unicode ? PT_UNICODE : PT_STRING8;
    else if (type == PT_UNSPECIFIED)
        type = stored;
    auto text = [](ULONG t) { return t == PT_STRING8 || t == PT_UNICODE || t == PT_BINARY; };
    if (!text(stored) || !text(type)) return 0;
    size_t chars = stored == PT_UNICODE ? p.data.size() / 2 : p.data.size();
    // Strings are cut at their first NUL and then counted with one terminator. For example, stored
    // UTF-16 bytes "h\0i\0\0\0x\0" give 4 characters with a NUL at index 2, so chars becomes 3.
    // Read as PT_STRING8 that is 3 bytes; read as PT_UNICODE it is 3 WCHARs.
    if (type != PT_BINARY) {
        for (size_t i = 0; i < chars; ++i) {
            bool nul = stored == PT_UNICODE ? p.data[2 * i] == 0 && p.data[2 * i + 1] == 0
                                            : p.data[i] == 0;
            if (nul) {
                chars = i;
                break;
            }
        }
        ++chars;
    }
    return type == PT_UNICODE ? chars * sizeof(WCHAR) : chars;
}

}  // namespace

// Matches by property id only, so a tag of any type whose id is computed counts as computed.
bool PropBase::IsComputed(ULONG pid) {
    for (ULONG t : ComputedTags())
        if (PROP_ID(t) == pid) return true;
    return false;
}

HRESULT PropBase::DoGetLastError(HRESULT hr, ULONG, LPMAPIERROR* out) {
    return MakeMapiError(hr, out);
}

HRESULT PropBase::DoSaveChanges(ULONG flags) {
    HRESULT hr = Check("SaveChanges");
    if (FAILED(hr)) return hr;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!writable_) return MAPI_E_NO_ACCESS;
    return Save(flags);
}

HRESULT PropBase::DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                             LPSPropValue* values) {
    // The seam check sees only the first requested tag, or 0 when none is given. Each tag is then
    // checked again in the loop.
    HRESULT hr = Check("GetProps", tags && tags->cValues ? tags->aulPropTag[0] : 0);
    if (FAILED(hr)) return hr;
    if (!count || !values) return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *values = nullptr;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<ULONG> want;
    if (tags) {
        // With no tag array, every stored non-computed value and every computed non-object value
        // is asked for as PT_UNSPECIFIED, so each comes back in its own type. Object-typed
        // computed tags are left out because they can only be opened.
        want = Tags(tags);
    } else {
        for (auto& [pid, v] : props_)
            if (!IsComputed(pid)) want.push_back(PROP_TAG(PT_UNSPECIFIED, pid));
        for (ULONG t : ComputedTags())
            if (PROP_TYPE(t) != PT_OBJECT) want.push_back(PROP_TAG(PT_UNSPECIFIED, PROP_ID(t)));
    }
    // At least one element is allocated, so an empty request still returns a valid buffer with a
    // count of 0.
    auto* out = AllocRoot<SPropValue>(sizeof(SPropValue) * std::max<size_t>(want.size(), 1));
    if (!out) return MAPI_E_NOT_ENOUGH_MEMORY;
    bool errors = false;
    for (size_t i = 0; i < want.size(); ++i) {
        ULONG tag = want[i], pid = PROP_ID(tag);
        HRESULT tagHr = SeamTag(iface_, "GetProps", tag);
        if (FAILED(tagHr)) {
            SetError(out[i], tag, tagHr);
            errors = true;
            continue;
        }
        PropVal computed;
        // A computed value takes precedence over a stored one with the same id.
        const PropVal* pv = Computed(pid, computed) ? &computed : nullptr;
        if (!pv) {
            auto it = props_.find(pid);
            if (it != props_.end()) pv = &it->second;
        }
        bool unicode = (flags & MAPI_UNICODE) != 0;
        // The size is checked on the stored bytes before decoding, so an oversized value is never
        // decoded into the caller's buffer.
        if (pv && HandedOutBytes(*pv, tag, unicode) > GetPropsLimit()) {
            // Not decoded at all: a value this large is only read as a stream.
            SetError(out[i], tag, MAPI_E_NOT_ENOUGH_MEMORY);
            errors = true;
        } else if (!pv || !Decode(*pv, tag, unicode, out[i], out)) {
            SetError(out[i], tag, MAPI_E_NOT_FOUND);
            errors = true;
        } else if (HandedOutBytes(out[i]) > GetPropsLimit()) {
            // Too big to hand out here: the reader opens it as a stream.
            SetError(out[i], out[i].ulPropTag, MAPI_E_NOT_ENOUGH_MEMORY);
            errors = true;
        }
    }
    *count = static_cast<ULONG>(want.size());
    *values = out;
    // Per-tag failures do not fail the call. The caller still gets one entry per requested tag and
    // a warning.
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropBase::DoGetPropList(ULONG flags, LPSPropTagArray* tags) {
    HRESULT hr = Check("GetPropList");
    if (FAILED(hr)) return hr;
    if (!tags) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<ULONG> list;
    auto adjust = [&](ULONG tag) {
        // String tags are reported in the character width that MAPI_UNICODE asks for, and the
        // multi-valued flag is kept. For example, a PT_MV_STRING8 tag becomes PT_MV_UNICODE when
        // the flag is set.
        ULONG t = PROP_TYPE(tag), base = t & ~MV_FLAG;
        if ((flags & MAPI_UNICODE) && base == PT_STRING8)
            tag = CHANGE_PROP_TYPE(tag, (t & MV_FLAG) | PT_UNICODE);
        if (!(flags & MAPI_UNICODE) && base == PT_UNICODE)
            tag = CHANGE_PROP_TYPE(tag, (t & MV_FLAG) | PT_STRING8);
        return tag;
    };
    for (auto& [pid, v] : props_)
        if (!IsComputed(pid)) list.push_back(adjust(v.tag));
    for (ULONG t : ComputedTags()) {
        if (PROP_TYPE(t) == PT_OBJECT) continue;
        PropVal pv;
        // A computed tag is listed only if this object produces a value for it, and it is listed
        // with the type of that value.
        if (Computed(PROP_ID(t), pv)) list.push_back(adjust(pv.tag));
    }
    // The recipient and attachment tables are listed only when the object reports having such
    // subobjects. Only messages override HasSubobjects.
    if (HasSubobjects(false)) list.push_back(PR_MESSAGE_RECIPIENTS);
    if (HasSubobjects(true)) list.push_back(PR_MESSAGE_ATTACHMENTS);
    *tags = MakeTagArray(list);
    return *tags ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

namespace {
// The stream form of a value: the bytes of the requested string or binary type.
bool StreamBytes(const PropVal& pv, ULONG type, std::string& out) {
    // The stored type's bytes as they are, without a decoded copy.
    if ((type == PT_STRING8 || type == PT_BINARY) && PROP_TYPE(pv.tag) == type) {
        out = pv.data;
        return true;
    }
    SPropValue* tmp = AllocRoot<SPropValue>(sizeof(SPropValue));
    if (!tmp) return false;
    bool ok = Decode(pv, PROP_TAG(type, PROP_ID(pv.tag)), false, *tmp, tmp);
    if (ok) {
        if (type == PT_UNICODE) {
            const WCHAR* w = tmp->Value.lpszW;
            size_t n = 0;
            while (w[n]) ++n;
            out.assign(reinterpret_cast<const char*>(w), n * 2);
            // a stored value may hold NULs of its own: keep its bytes
            if (PROP_TYPE(pv.tag) == PT_UNICODE) out = pv.data;
        } else if (type == PT_STRING8 && PROP_TYPE(pv.tag) == PT_STRING8) {
            out = pv.data;
        } else {
            out = ValueBytes(*tmp);
        }
    }
    MAPIFreeBuffer(tmp);
    return ok;
}
}  // namespace

HRESULT PropBase::DoOpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags,
                                 LPUNKNOWN* out) {
    HRESULT hr = Check("OpenProperty", tag);
    if (FAILED(hr)) return hr;
    hr = SeamTag(iface_, "OpenProperty", tag);
    if (FAILED(hr)) return hr;
    if (!out || !iid) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Any interface other than the two stream interfaces goes to OpenObjectProperty before the
    // type check. Object properties are therefore not limited to string and binary types.
    if (*iid != IID_IStream && *iid != IID_ISequentialStream)
        return OpenObjectProperty(tag, iid, flags, out);
    ULONG type = PROP_TYPE(tag);
    if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE) return MAPI_E_NO_SUPPORT;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    bool create = (flags & MAPI_CREATE) != 0;
    // Write options in STGM count as a wish to modify, but only MAPI_CREATE or MAPI_MODIFY make a
    // read-only object refuse the call. A read-only object asked with STGM_WRITE alone still gets
    // a read-only stream.
    bool modify = create || (flags & MAPI_MODIFY) || (options & (STGM_WRITE | STGM_READWRITE));
    // A read-only object refuses a stream opened for changing it.
    if ((create || (flags & MAPI_MODIFY)) && !writable_) return MAPI_E_NO_ACCESS;
    ULONG pid = PROP_ID(tag);
    // Computed properties are never writable through a stream, whatever the flags say.
    bool canWrite = modify && writable_ && !IsComputed(pid);
    std::string content;
    if (!create) {
        PropVal computed;
        const PropVal* pv = &computed;
        if (!Computed(pid, computed)) {
            auto it = props_.find(pid);
            if (it == props_.end()) return MAPI_E_NOT_FOUND;
            pv = &it->second;
        }
        // A read-only stream on the stored type's bytes shares them: a value
        // written later is new bytes, so the stream keeps what it was opened on.
        if (!canWrite && (type == PT_STRING8 || type == PT_BINARY) && PROP_TYPE(pv->tag) == type) {
            // This read-only path hands the stored buffer to the stream through Share without
            // copying it. Every other case copies the bytes into a memory stream.
            IStream* shared = nullptr;
            hr = winlayer::com::CreateSharedStream(pv->data.Share(), &shared);
            if (SUCCEEDED(hr)) *out = shared;
            return hr;
        }
        if (!StreamBytes(*pv, type, content)) return MAPI_E_NOT_FOUND;
    }
    IUnknown* self = Self();
    // The stream's commit callback holds a reference on the object, so `this` in commit stays
    // valid for as long as the stream lives.
    self->AddRef();
    std::shared_ptr<IUnknown> keep(self, [](IUnknown* u) { u->Release(); });
    auto commit = [this, keep, tag](const std::string& data) -> HRESULT {
        std::lock_guard<std::recursive_mutex> l(mu_);
        std::vector<SPropProblem> problems;
        // A commit goes through PutValues, so the computed-id checks, the dirty bookkeeping and
        // Changed all apply just as they do for SetProps. The first problem's code becomes the
        // commit result.
        HRESULT h = PutValues({{0, PropVal{tag, data}}}, problems);
        if (FAILED(h)) return h;
        return problems.empty() ? S_OK : problems[0].scode;
    };
    IStream* stream = nullptr;
    hr = winlayer::com::CreateMemoryStream(
        std::move(content), canWrite, canWrite ? std::function<HRESULT(const std::string&)>(commit) : nullptr,
        &stream);
    if (FAILED(hr)) return hr;
    // MAPI_CREATE starts from an empty stream; the old value stays until
    // the new one is committed (Revert or a release before any write keeps it).
    *out = stream;
    return S_OK;
}

// Callers hold the lock of the object being written. The index in each pair is the caller's
// position for problem reports, so skipped values keep their original numbering.
HRESULT PropBase::PutValues(std::vector<std::pair<ULONG, PropVal>> values,
                            std::vector<SPropProblem>& problems) {
    bool changed = false;
    for (auto& [index, v] : values) {
        ULONG pid = PROP_ID(v.tag);
        // Property id 0 is refused like a computed one.
        if (IsComputed(pid) || pid == 0) {
            problems.push_back({index, v.tag, MAPI_E_COMPUTED});
            continue;
        }
        props_[pid] = std::move(v);
        dirty_.insert(pid);
        // Setting a value cancels a pending delete of the same id, so a save writes it instead of
        // removing it.
        deleted_.erase(pid);
        changed = true;
    }
    // Changed runs once per batch, and only if at least one value was stored. This is where
    // folders and the store write their changes at once.
    return changed ? Changed() : S_OK;
}

HRESULT PropBase::DoSetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problemsOut) {
    HRESULT hr = Check("SetProps", count && values ? values[0].ulPropTag : 0);
    if (FAILED(hr)) return hr;
    if (problemsOut) *problemsOut = nullptr;
    // A count of 0 is accepted with a null array and stores nothing.
    if (count && !values) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!writable_) return MAPI_E_NO_ACCESS;
    std::vector<SPropProblem> problems;
    std::vector<std::pair<ULONG, PropVal>> put;
    for (ULONG i = 0; i < count; ++i) {
        ULONG tag = values[i].ulPropTag;
        HRESULT tagHr = SeamTag(iface_, "SetProps", tag);
        if (FAILED(tagHr)) {
            problems.push_back({i, tag, tagHr});
            continue;
        }
        PropVal pv;
        // A value that fails to encode is reported at its own index, and the remaining values are
        // still stored.
        HRESULT e = Encode(values[i], pv);
        if (FAILED(e)) {
            problems.push_back({i, tag, e});
            continue;
        }
        put.emplace_back(i, std::move(pv));
    }
    hr = PutValues(std::move(put), problems);
    if (FAILED(hr)) return hr;
    return MakeProblems(problems, problemsOut);
}

HRESULT PropBase::DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problemsOut) {
    HRESULT hr = Check("DeleteProps", tags && tags->cValues ? tags->aulPropTag[0] : 0);
    if (FAILED(hr)) return hr;
    if (problemsOut) *problemsOut = nullptr;
    if (!tags) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (!writable_) return MAPI_E_NO_ACCESS;
    std::vector<SPropProblem> problems;
    bool changed = false;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        ULONG tag = tags->aulPropTag[i], pid = PROP_ID(tag);
        if (IsComputed(pid)) {
            problems.push_back({i, tag, MAPI_E_COMPUTED});
        } else if (!props_.erase(pid)) {
            problems.push_back({i, tag, MAPI_E_NOT_FOUND});
        } else {
            dirty_.erase(pid);
            deleted_.insert(pid);
            changed = true;
        }
    }
    // A failure from Changed replaces the problem array with its error code.
    if (changed && FAILED(hr = Changed())) return hr;
    return MakeProblems(problems, problemsOut);
}

namespace {
// The private IID answers only for objects of this implementation, and the result is AddRef'ed.
// Callers must release it through Self()->Release(), as DoCopyTo and DoCopyProps do.
PropBase* Implementation(LPVOID dest) {
    void* p = nullptr;
    if (!dest || FAILED(static_cast<IUnknown*>(dest)->QueryInterface(IID_WinlayerPropBase, &p)))
        return nullptr;
    return static_cast<PropBase*>(p);
}
}  // namespace

HRESULT PropBase::DoCopyTo(ULONG, LPCIID, LPSPropTagArray exclude, LPCIID, LPVOID dest, ULONG flags,
                           LPSPropProblemArray* problems) {
    HRESULT hr = Check("CopyTo");
    if (FAILED(hr)) return hr;
    if (problems) *problems = nullptr;
    PropBase* d = Implementation(dest);
    if (!d) return dest ? MAPI_E_INTERFACE_NOT_SUPPORTED : MAPI_E_INVALID_PARAMETER;
    std::set<ULONG> ex;
    // Exclusions match by property id, so an excluded tag of any type removes that id.
    for (ULONG t : Tags(exclude)) ex.insert(PROP_ID(t));
    // Copying an object onto itself is rejected before any lock is taken.
    hr = d == this ? MAPI_E_INVALID_PARAMETER : CopyInto(d, nullptr, ex, flags, problems);
    d->Self()->Release();
    return hr;
}

HRESULT PropBase::DoCopyProps(LPSPropTagArray include, LPCIID, LPVOID dest, ULONG flags,
                              LPSPropProblemArray* problems) {
    HRESULT hr = Check("CopyProps", include && include->cValues ? include->aulPropTag[0] : 0);
    if (FAILED(hr)) return hr;
    if (problems) *problems = nullptr;
    // CopyProps requires an include list, whereas CopyTo treats a null exclude list as excluding
    // nothing.
    if (!include) return MAPI_E_INVALID_PARAMETER;
    PropBase* d = Implementation(dest);
    if (!d) return dest ? MAPI_E_INTERFACE_NOT_SUPPORTED : MAPI_E_INVALID_PARAMETER;
    std::vector<ULONG> inc = Tags(include);
    hr = d == this ? MAPI_E_INVALID_PARAMETER : CopyInto(d, &inc, {}, flags, problems);
    d->Self()->Release();
    return hr;
}

HRESULT PropBase::CopyInto(PropBase* dest, const std::vector<ULONG>* include,
                           const std::set<ULONG>& exclude, ULONG flags,
                           LPSPropProblemArray* problemsOut) {
    std::set<ULONG> inc;
    if (include)
        for (ULONG t : *include) inc.insert(PROP_ID(t));
    auto wanted = [&](ULONG pid) { return include ? inc.count(pid) > 0 : exclude.count(pid) == 0; };
    std::vector<PropVal> values;
    {
        // The source values are copied out under the source lock, and that lock is released before
        // the destination lock is taken, so the two locks are never held together.
        std::lock_guard<std::recursive_mutex> lock(mu_);
        for (auto& [pid, v] : props_)
            if (!IsComputed(pid) && wanted(pid)) values.push_back(v);
    }
    std::vector<SPropProblem> problems;
    // Named properties keep their names across stores.
    auto srcDb = db_, dstDb = dest->db_;
    std::vector<std::pair<ULONG, PropVal>> put;
    for (size_t i = 0; i < values.size(); ++i) {
        PropVal v = values[i];
        ULONG pid = PROP_ID(v.tag);
        // Ids from 0x8000 up are named properties whose numbers belong to one store. Between
        // different stores the name is looked up in the source and created in the destination. For
        // example, source id 0x8012 may become destination id 0x8005, with the tag keeping its
        // type.
        if (pid >= 0x8000 && srcDb != dstDb) {
            GUID g;
            ULONG kind;
            LONG lid;
            std::u16string name;
            ULONG newId = 0;
            bool ok = srcDb && dstDb && srcDb->NameFromId(pid, &g, &kind, &lid, &name);
            if (ok) {
                MAPINAMEID n{&g, kind, {}};
                if (kind == MNID_STRING) {
                    n.Kind.lpwstrName = name.data();
                } else {
                    n.Kind.lID = lid;
                }
                ok = SUCCEEDED(dstDb->IdFromName(n, true, &newId));
            }
            if (!ok) {
                // Problem indexes here count positions in the source snapshot, not in the caller's
                // tag array.
                problems.push_back({static_cast<ULONG>(i), v.tag, MAPI_E_UNEXPECTED_ID});
                continue;
            }
            v.tag = PROP_TAG(PROP_TYPE(v.tag), newId);
        }
        put.emplace_back(static_cast<ULONG>(i), std::move(v));
    }
    HRESULT hr;
    {
        std::lock_guard<std::recursive_mutex> lock(dest->mu_);
        if (!dest->writable_) return MAPI_E_NO_ACCESS;
        // MAPI_NOREPLACE drops every value whose id the destination already has, so existing
        // destination values stay as they are.
        if (flags & MAPI_NOREPLACE) {
            std::erase_if(put,
                          [&](auto& p) { return dest->props_.count(PROP_ID(p.second.tag)) > 0; });
        }
        hr = dest->PutValues(std::move(put), problems);
    }
    if (FAILED(hr)) return hr;
    // Subobjects follow the same include and exclude choice as properties, decided by the ids of
    // the attachment and recipient tables.
    CopySubobjects(dest, wanted(PROP_ID(PR_MESSAGE_ATTACHMENTS)),
                   wanted(PROP_ID(PR_MESSAGE_RECIPIENTS)), flags);
    // A move removes every snapshotted id from the source afterwards and records it as deleted, so
    // the source's next save or Changed drops it.
    if (flags & MAPI_MOVE) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        for (auto& v : values) {
            ULONG pid = PROP_ID(v.tag);
            if (props_.erase(pid)) {
                dirty_.erase(pid);
                deleted_.insert(pid);
            }
        }
        Changed();
    }
    return MakeProblems(problems, problemsOut);
}

HRESULT PropBase::DoGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                    LPSPropTagArray* tags) {
    HRESULT hr = Check("GetIDsFromNames");
    if (FAILED(hr)) return hr;
    if (!tags) return MAPI_E_INVALID_PARAMETER;
    *tags = nullptr;
    if (!db_) return MAPI_E_NO_SUPPORT;
    // A count of 0 or a null name array returns every named id that the store knows.
    if (count == 0 || !names) {
        std::vector<ULONG> all;
        for (ULONG id : db_->AllNamedIds()) all.push_back(PROP_TAG(PT_UNSPECIFIED, id));
        *tags = MakeTagArray(all);
        return *tags ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    std::vector<ULONG> out(count);
    bool errors = false;
    for (ULONG i = 0; i < count; ++i) {
        ULONG id = 0;
        // MAPI_CREATE lets the store assign ids to unknown names. A null entry, or a failed
        // lookup, yields a PT_ERROR tag at that position and a warning.
        HRESULT e = names[i] ? db_->IdFromName(*names[i], (flags & MAPI_CREATE) != 0, &id)
                             : MAPI_E_INVALID_PARAMETER;
        if (SUCCEEDED(e)) {
            out[i] = PROP_TAG(PT_UNSPECIFIED, id);
        } else {
            out[i] = PROP_TAG(PT_ERROR, 0);
            errors = true;
        }
    }
    *tags = MakeTagArray(out);
    if (!*tags) return MAPI_E_NOT_ENOUGH_MEMORY;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropBase::DoGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG, ULONG* count,
                                    LPMAPINAMEID** names) {
    HRESULT hr = Check("GetNamesFromIDs");
    if (FAILED(hr)) return hr;
    if (!tags || !count || !names) return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *names = nullptr;
    if (!db_) return MAPI_E_NO_SUPPORT;
    std::vector<ULONG> ids;
    // When *tags is null, every named id is reported, and the list is handed back through *tags at
    // the end.
    if (*tags) {
        for (ULONG t : Tags(*tags)) ids.push_back(PROP_ID(t));
    } else {
        for (ULONG id : db_->AllNamedIds()) ids.push_back(id);
    }
    auto* arr = AllocRoot<LPMAPINAMEID>(sizeof(LPMAPINAMEID) * std::max<size_t>(ids.size(), 1));
    if (!arr) return MAPI_E_NOT_ENOUGH_MEMORY;
    std::vector<ULONG> listed;
    bool errors = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        GUID g;
        ULONG kind;
        LONG lid;
        std::u16string name;
        // An id without a name, or whose GUID differs from the filter GUID, is counted as an error
        // but still listed.
        if (!db_->NameFromId(ids[i], &g, &kind, &lid, &name) || (guid && g != *guid)) {
            errors = true;
            listed.push_back(PROP_TAG(PT_UNSPECIFIED, ids[i]));
            continue;
        }
        // Every name, GUID and string is allocated onto arr, so a single MAPIFreeBuffer of the
        // array releases them all, including here on failure.
        auto* n = AllocMore<MAPINAMEID>(sizeof(MAPINAMEID), arr);
        auto* gg = AllocMore<GUID>(sizeof(GUID), arr);
        if (!n || !gg) {
            MAPIFreeBuffer(arr);
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        *gg = g;
        n->lpguid = gg;
        n->ulKind = kind;
        if (kind == MNID_STRING) {
            auto* w = AllocMore<WCHAR>((name.size() + 1) * sizeof(WCHAR), arr);
            if (w) std::memcpy(w, name.data(), name.size() * sizeof(WCHAR));
            n->Kind.lpwstrName = w;
        } else {
            n->Kind.lID = lid;
        }
        arr[i] = n;
        listed.push_back(PROP_TAG(PT_UNSPECIFIED, ids[i]));
    }
    if (!*tags) *tags = MakeTagArray(listed);
    *count = static_cast<ULONG>(ids.size());
    *names = arr;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

}  // namespace winlayer::mapi::detail
