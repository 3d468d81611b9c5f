// CGenMapiPropPtr: reference ownership, one-property reads and writes with
// the deferred-write mode, saves, binary and multi-property reads, and the
// look-up of named-property tags.
#include <cstdarg>
#include <cstring>

#include "MapiPtr.h"

CGenMapiPropPtr::CGenMapiPropPtr(const CGenMapiPropPtr& other)
    : bodyText(other.bodyText), deferredWrites(other.deferredWrites) {}

CGenMapiPropPtr& CGenMapiPropPtr::operator=(const CGenMapiPropPtr& other) {
    if (this != &other) {
        // Values still pending belong to the object this wrapper held: they
        // are dropped, as when the wrapper is destroyed, never written into
        // the object it holds from now on.
        FreePending();
        bodyText = other.bodyText;
        deferredWrites = other.deferredWrites;
    }
    return *this;
}

CGenMapiPropPtr::~CGenMapiPropPtr() {
    FreePending();
}

IMAPIProp* CGenMapiPropPtr::Prop() const {
    IMAPIProp* p = GetMapiProp();
    if (!p) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    return p;
}

void CGenMapiPropPtr::FreePending() {
    if (pending) MAPIFreeBuffer(pending);
    pending = nullptr;
    pendingCount = 0;
}

void CGenMapiPropPtr::AllocPending() {
    if (pending) return;
    void* block = nullptr;
    HrCheck(MAPIAllocateBuffer(kPendingSlots * sizeof(SPropValue), &block));
    std::memset(block, 0, kPendingSlots * sizeof(SPropValue));
    pending = static_cast<SPropValue*>(block);
}

HRESULT CGenMapiPropPtr::SetOneProp(const SPropValue* value) {
    if (!deferredWrites) return HrSetOneProp(Prop(), const_cast<SPropValue*>(value));
    if (pendingCount >= kMaxPending) SaveProps();
    AllocPending();
    HRESULT hr = CopyPropValue(&pending[pendingCount], value, pending);
    if (FAILED(hr)) return hr;
    ++pendingCount;
    return S_OK;
}

HRESULT CGenMapiPropPtr::GetOneProp(ULONG tag, SPropValue** value) {
    *value = nullptr;
    if (deferredWrites) {
        // The latest queued value of the tag wins.
        for (ULONG i = pendingCount; i-- > 0;) {
            if (pending[i].ulPropTag != tag) continue;
            void* block = nullptr;
            HRESULT hr = MAPIAllocateBuffer(sizeof(SPropValue), &block);
            if (FAILED(hr)) return hr;
            SPropValue* copy = static_cast<SPropValue*>(block);
            hr = CopyPropValue(copy, &pending[i], copy);
            if (FAILED(hr)) {
                MAPIFreeBuffer(copy);
                return hr;
            }
            *value = copy;
            return S_OK;
        }
    }
    return HrGetOneProp(Prop(), tag, value);
}

HRESULT CGenMapiPropPtr::WritePending() {
    HRESULT hr = S_OK;
    if (pendingCount != 0) {
        try {
            LPSPropProblemArray problems = nullptr;
            hr = Prop()->SetProps(pendingCount, pending, &problems);
            // A value the object refused is as lost as a failed call.
            if (SUCCEEDED(hr) && problems && problems->cProblem > 0)
                hr = problems->aProblem[0].scode;
            if (problems) MAPIFreeBuffer(problems);
        } catch (const CMAPIException& e) {
            hr = e.code;
        } catch (...) {
            hr = E_FAIL;
        }
    }
    FreePending();
    return hr;
}

void CGenMapiPropPtr::SaveProps() {
    HRESULT hr = WritePending();
    if (FAILED(hr)) CMAPIException(hr, nullptr).ReportError("SaveProps");
}

void CGenMapiPropPtr::SaveChanges(ULONG flags) {
    // A save never reports success for values that did not reach the object.
    HRESULT hr = WritePending();
    if (FAILED(hr)) throw CMAPIException(hr, "SaveProps");
    HrCheck(Prop()->SaveChanges(flags));
}

void IAttachPtr::SaveChanges(ULONG flags) {
    HRESULT hr = WritePending();
    if (FAILED(hr)) throw CMAPIException(hr, "SaveProps");
    HrCheck(Checked()->SaveChanges(flags));
}

CBinary CGenMapiPropPtr::GetBinaryProp(ULONG tag) {
    CBinary out;
    GetBinaryProp(tag, out);
    return out;
}

void CGenMapiPropPtr::GetBinaryProp(ULONG tag, CBinary& out) {
    SPropValue* v = nullptr;
    HrCheck(GetOneProp(tag, &v));
    CPropValue holder(v, true);
    if (v && PROP_TYPE(v->ulPropTag) == PT_BINARY)
        out.Assign(&v->Value.bin);
    else
        out.Free();
}

HRESULT CGenMapiPropPtr::SetBinaryProp(ULONG tag, const SBinary* value) {
    SPropValue v{};
    v.ulPropTag = tag;
    if (value) v.Value.bin = *value;
    return SetOneProp(&v);
}

CPropValue CGenMapiPropPtr::GetProp(ULONG tag) {
    SPropValue* v = nullptr;
    GetOneProp(tag, &v);
    return CPropValue(v, true);
}

namespace {

std::vector<ULONG> TagList(ULONG count, va_list args) {
    std::vector<ULONG> tags;
    for (ULONG i = 0; i < count; ++i) tags.push_back(va_arg(args, ULONG));
    return tags;
}

// An SPropTagArray on the heap for the length of a call.
struct TagArray {
    explicit TagArray(const std::vector<ULONG>& tags)
        : block(CbNewSPropTagArray(tags.empty() ? 1 : tags.size())) {
        array()->cValues = static_cast<ULONG>(tags.size());
        if (!tags.empty())
            std::memcpy(array()->aulPropTag, tags.data(), tags.size() * sizeof(ULONG));
    }
    SPropTagArray* array() { return reinterpret_cast<SPropTagArray*>(block.data()); }
    std::vector<unsigned char> block;
};

}  // namespace

CPropValue CGenMapiPropPtr::GetProps(ULONG* outCount, ULONG count, ...) {
    va_list args;
    va_start(args, count);
    TagArray tags(TagList(count, args));
    va_end(args);
    ULONG n = 0;
    SPropValue* values = nullptr;
    HRESULT hr = Prop()->GetProps(tags.array(), 0, &n, &values);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::GetProps");
    if (outCount) *outCount = n;
    return CPropValue(values, false);
}

HRESULT CGenMapiPropPtr::GetPropsHr(ULONG flags, ULONG* outCount, SPropValue** values, ULONG count,
                                    ...) {
    va_list args;
    va_start(args, count);
    TagArray tags(TagList(count, args));
    va_end(args);
    ULONG n = 0;
    HRESULT hr = Prop()->GetProps(tags.array(), flags, &n, values);
    if (outCount) *outCount = n;
    return hr;
}

// ---- named properties ----

HRESULT CGenMapiPropPtr::GetIDsFromNames(IMAPIProp* prop, ULONG flags, LPSPropTagArray* tags,
                                         const std::vector<MAPINAMEID>& names) {
    *tags = nullptr;
    if (!prop) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    std::vector<MAPINAMEID> copy(names);
    std::vector<LPMAPINAMEID> pointers;
    for (MAPINAMEID& n : copy) pointers.push_back(&n);
    return prop->GetIDsFromNames(static_cast<ULONG>(pointers.size()), pointers.data(), flags, tags);
}

namespace {

std::vector<MAPINAMEID> Names(int count, va_list args, bool strings) {
    std::vector<MAPINAMEID> names;
    for (int i = 0; i + 1 < count; i += 2) {
        MAPINAMEID n{};
        n.lpguid = const_cast<GUID*>(va_arg(args, const GUID*));
        if (strings) {
            n.ulKind = MNID_STRING;
            n.Kind.lpwstrName = const_cast<WCHAR*>(va_arg(args, const WCHAR*));
        } else {
            n.ulKind = MNID_ID;
            n.Kind.lID = va_arg(args, LONG);
        }
        names.push_back(n);
    }
    return names;
}

ULONG ResolveOne(IMAPIProp* prop, const MAPINAMEID& name, ULONG type, ULONG flags) {
    LPSPropTagArray tags = nullptr;
    HRESULT hr = CGenMapiPropPtr::GetIDsFromNames(prop, flags, &tags, {name});
    CMapiBufferPtr hold(tags);
    HrCheck(hr);
    // A name the store cannot map comes back as a PT_ERROR entry.
    if (!tags || tags->cValues < 1 || PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR ||
        PROP_ID(tags->aulPropTag[0]) == 0)
        throw CMAPIException(MAPI_E_NOT_FOUND, "CGenMapiPropPtr::GetIDFromName");
    return CHANGE_PROP_TYPE(tags->aulPropTag[0], PROP_TYPE(type));
}

MAPINAMEID StringName(const GUID* set, const WCHAR* name) {
    MAPINAMEID n{};
    n.lpguid = const_cast<GUID*>(set);
    n.ulKind = MNID_STRING;
    n.Kind.lpwstrName = const_cast<WCHAR*>(name);
    return n;
}

MAPINAMEID NumericName(const GUID* set, LONG id) {
    MAPINAMEID n{};
    n.lpguid = const_cast<GUID*>(set);
    n.ulKind = MNID_ID;
    n.Kind.lID = id;
    return n;
}

}  // namespace

HRESULT CGenMapiPropPtr::GetIDsFromStringNames(ULONG flags, LPSPropTagArray* tags, int count, ...) {
    va_list args;
    va_start(args, count);
    std::vector<MAPINAMEID> names = Names(count, args, true);
    va_end(args);
    return GetIDsFromNames(Prop(), flags, tags, names);
}

HRESULT CGenMapiPropPtr::GetIDsFromNumericNames(ULONG flags, LPSPropTagArray* tags, int count,
                                                ...) {
    va_list args;
    va_start(args, count);
    std::vector<MAPINAMEID> names = Names(count, args, false);
    va_end(args);
    return GetIDsFromNames(Prop(), flags, tags, names);
}

ULONG CGenMapiPropPtr::GetIDFromName(const GUID* set, const WCHAR* name, ULONG type, ULONG flags) {
    return ResolveOne(Prop(), StringName(set, name), type, flags);
}

ULONG CGenMapiPropPtr::GetIDFromName(const GUID* set, LONG id, ULONG type, ULONG flags) {
    return ResolveOne(Prop(), NumericName(set, id), type, flags);
}

ULONG CGenMapiPropPtr::GetIDFromName(IMAPIProp* prop, const GUID* set, const WCHAR* name,
                                     ULONG type, ULONG flags) {
    return ResolveOne(prop, StringName(set, name), type, flags);
}

ULONG CGenMapiPropPtr::GetIDFromName(IMAPIProp* prop, const GUID* set, LONG id, ULONG type,
                                     ULONG flags) {
    return ResolveOne(prop, NumericName(set, id), type, flags);
}
