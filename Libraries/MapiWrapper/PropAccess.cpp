// Typed property access of CGenMapiPropPtr: raising readers, forgiving
// readers (OrEmpty, OrZero, Or), writers, and the same over named
// properties of PS_PUBLIC_STRINGS.
#include <cstdlib>
#include <cstring>

#include "MapiPtr.h"
#include "MapiTools.h"

namespace {

// A value read through GetOneProp, freed when the holder ends.
struct ReadValue {
    explicit ReadValue(SPropValue* v) : holder(v, true) {}
    SPropValue* get() const { return holder.value; }
    CPropValue holder;
};

}  // namespace

namespace {
// The text of a stream up to its first zero byte, as a text read from the
// value would be.
std::string StreamText(IStream* stream) {
    std::string text;
    ReserveStreamSize(stream, text);
    char buffer[16384];
    for (;;) {
        ULONG n = 0;
        if (FAILED(stream->Read(buffer, sizeof buffer, &n)) || n == 0) break;
        text.append(buffer, n > sizeof buffer ? sizeof buffer : n);
    }
    text.resize(strnlen(text.c_str(), text.size()));
    return text;
}
}  // namespace

std::string CGenMapiPropPtr::GetStreamText(ULONG tag) {
    IUnknown* unk = nullptr;
    HrCheck(Prop()->OpenProperty(tag, &IID_IStream, STGM_READ, 0, &unk));
    IStream* stream = reinterpret_cast<IStream*>(unk);
    std::string text = StreamText(stream);
    stream->Release();
    return text;
}

std::string CGenMapiPropPtr::GetStringProp(ULONG tag) {
    SPropValue* v = nullptr;
    HRESULT hr = GetOneProp(tag, &v);
    ReadValue value(v);
    // A value too big for GetProps comes through a stream.
    if (hr == MAPI_E_NOT_ENOUGH_MEMORY && PROP_TYPE(tag) == PT_STRING8) return GetStreamText(tag);
    HrCheck(hr);
    if (v && PROP_TYPE(v->ulPropTag) == PT_STRING8 && v->Value.lpszA) return v->Value.lpszA;
    return std::string();
}

IStream* CGenMapiPropPtr::GetStringPropOrStream(ULONG tag, std::string& text) {
    text.clear();
    try {
        SPropValue* v = nullptr;
        HRESULT hr = GetOneProp(tag, &v);
        ReadValue value(v);
        // The value's own type is tested too: a PT_ERROR cell has no text.
        if (SUCCEEDED(hr) && v && PROP_TYPE(tag) == PT_STRING8 &&
            PROP_TYPE(v->ulPropTag) == PT_STRING8 && v->Value.lpszA) {
            text = v->Value.lpszA;
            return nullptr;
        }
        IUnknown* unk = nullptr;
        if (hr == MAPI_E_NOT_ENOUGH_MEMORY && PROP_TYPE(tag) == PT_STRING8 &&
            SUCCEEDED(Prop()->OpenProperty(tag, &IID_IStream, STGM_READ, 0, &unk)) && unk)
            return reinterpret_cast<IStream*>(unk);
    } catch (...) {
    }
    return nullptr;
}

std::string CGenMapiPropPtr::GetStringPropOrEmpty(ULONG tag) {
    std::string text;
    if (IStream* stream = GetStringPropOrStream(tag, text)) {
        try {
            text = StreamText(stream);
        } catch (...) {
            text.clear();
        }
        stream->Release();
    }
    return text;
}

HRESULT CGenMapiPropPtr::WriteOne(ULONG tag, const _PV& value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value = value;
    return SetOneProp(&v);
}

void CGenMapiPropPtr::SetStringProp(ULONG tag, const char* text) {
    if (!text) return;
    _PV v{};
    v.lpszA = const_cast<char*>(text);
    HrCheck(WriteOne(tag, v));
}

void CGenMapiPropPtr::SetWideStringProp(ULONG tag, const WCHAR* text) {
    _PV v{};
    v.lpszW = const_cast<WCHAR*>(text);
    HrCheck(WriteOne(tag, v));
}

LONG CGenMapiPropPtr::GetLongProp(ULONG tag) {
    SPropValue* v = nullptr;
    HRESULT hr = GetOneProp(tag, &v);
    ReadValue value(v);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::GetLongProp");
    return v ? v->Value.l : 0;
}

LONG CGenMapiPropPtr::GetLongPropOrZero(ULONG tag) {
    try {
        SPropValue* v = nullptr;
        HRESULT hr = GetOneProp(tag, &v);
        ReadValue value(v);
        if (SUCCEEDED(hr) && v) return v->Value.l;
    } catch (...) {
    }
    return 0;
}

HRESULT CGenMapiPropPtr::SetLongProp(ULONG tag, LONG value) {
    _PV v{};
    v.l = value;
    HRESULT hr = WriteOne(tag, v);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::SetLongProp");
    return hr;
}

HRESULT CGenMapiPropPtr::SetProp(ULONG tag, LONG value) {
    _PV v{};
    v.l = value;
    HRESULT hr = WriteOne(tag, v);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::SetProp");
    return hr;
}

HRESULT CGenMapiPropPtr::SetProp(ULONG tag, ULONG value) {
    return SetProp(tag, static_cast<LONG>(value));
}

namespace {

// Bytes of the value field that a property of this type uses.
size_t ValueFieldSize(ULONG tag) {
    if (PROP_TYPE(tag) & MV_FLAG) return sizeof(SBinaryArray);  // count and pointer
    switch (PROP_TYPE(tag)) {
        case PT_I2:
            return sizeof(short);
        case PT_BOOLEAN:
            return sizeof(unsigned short);
        case PT_LONG:
        case PT_ERROR:
        case PT_R4:
            return sizeof(LONG);
        case PT_STRING8:
        case PT_UNICODE:
        case PT_CLSID:
            return sizeof(void*);
        case PT_BINARY:
            return sizeof(SBinary);
        default:
            return 8;  // double, currency, time and 64-bit integer
    }
}

}  // namespace

HRESULT CGenMapiPropPtr::SetProp(ULONG tag, const void* field) {
    _PV v{};
    std::memcpy(&v, field, ValueFieldSize(tag));
    HRESULT hr = WriteOne(tag, v);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::SetProp");
    return hr;
}

HRESULT CGenMapiPropPtr::SetProp(ULONG tag, CPropValue value) {
    _PV v{};
    if (value.value) v = value.value->Value;
    HRESULT hr = WriteOne(tag, v);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::SetProp");
    return hr;
}

std::string CGenMapiPropPtr::GetSubject() {
    for (ULONG tag : {static_cast<ULONG>(PR_SUBJECT), static_cast<ULONG>(PR_DISPLAY_NAME)}) {
        try {
            SPropValue* v = nullptr;
            HRESULT hr = GetOneProp(tag, &v);
            CPropValue value(v, true);
            if (SUCCEEDED(hr) && v && PROP_TYPE(v->ulPropTag) != PT_ERROR) return value.GetString();
        } catch (const CMAPIException&) {
            return std::string();
        } catch (...) {
        }
    }
    return std::string();
}

// ---- named properties ----

std::string CGenMapiPropPtr::GetPublicPropText(const WCHAR* name, ULONG type) {
    CPropValue value(GetPublicProp(name, type), true);
    return value.GetStdString();
}

std::string CGenMapiPropPtr::GetPublicStringProp(const WCHAR* name) {
    return GetPublicPropText(name, PT_STRING8);
}

std::string CGenMapiPropPtr::GetNamedStringPropOrEmpty(const WCHAR* name, const GUID* set) {
    ULONG tag = GetIDFromName(set ? set : &PS_PUBLIC_STRINGS, name, PT_STRING8, MAPI_CREATE);
    return GetStringPropOrEmpty(tag);
}

std::string CGenMapiPropPtr::GetNamedStringPropOrEmpty(LONG id, const GUID* set) {
    ULONG tag = GetIDFromName(set ? set : &PS_PUBLIC_STRINGS, id, PT_STRING8, MAPI_CREATE);
    return GetStringPropOrEmpty(tag);
}

SPropValue* CGenMapiPropPtr::GetPublicProp(const WCHAR* name, ULONG type) {
    ULONG tag = GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE);
    SPropValue* v = nullptr;
    HRESULT hr = GetOneProp(tag, &v);
    if (FAILED(hr)) {
        if (v) MAPIFreeBuffer(v);
        HrCheck(hr);
    }
    return v;
}

LONG CGenMapiPropPtr::GetPublicLongProp(const WCHAR* name) {
    CPropValue value(GetPublicProp(name, PT_LONG), true);
    return value.GetLong();
}

LONG CGenMapiPropPtr::GetPublicLongPropOr(const WCHAR* name, ULONG type, LONG fallback) {
    ULONG tag = GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE);
    SPropValue* v = nullptr;
    HRESULT hr = GetOneProp(tag, &v);
    CPropValue value(v, true);
    if (FAILED(hr) || !v || PROP_TYPE(v->ulPropTag) == PT_ERROR) return fallback;
    return value.GetLong();
}

void CGenMapiPropPtr::SetPublicProp(const WCHAR* name, ULONG type, LONG value) {
    _PV v{};
    v.l = value;
    HrCheck(WriteOne(GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE), v));
}

void CGenMapiPropPtr::SetPublicProp(const WCHAR* name, ULONG type, ULONG value) {
    SetPublicProp(name, type, static_cast<LONG>(value));
}

void CGenMapiPropPtr::SetPublicProp(const WCHAR* name, ULONG type, const void* field) {
    _PV v{};
    std::memcpy(&v, field, ValueFieldSize(type));
    HrCheck(WriteOne(GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE), v));
}
