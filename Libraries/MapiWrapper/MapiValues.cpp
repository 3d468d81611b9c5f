#include "MapiValues.h"

#include <comdef.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ErrorNames.h"
#include "winlayer/com.h"

namespace {

int HexValue(char c) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c > 64 ? c - 55 : c - 48;
}

std::string BstrToAnsi(BSTR b) {
    if (!b) return std::string();
    return winlayer::com::Utf16ToAnsi(std::u16string(b, SysStringLen(b)));
}

BSTR AnsiToBstr(const std::string& text) {
    std::u16string w = winlayer::com::AnsiToUtf16(text);
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

void CheckCom(HRESULT hr) {
    if (FAILED(hr)) _com_issue_error(hr);
}

}  // namespace

std::string BinToHex(const BYTE* bytes, ULONG cb) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(static_cast<size_t>(cb) * 2);
    for (ULONG i = 0; bytes && i < cb; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string BinToHex(const SBinary& bin) {
    return BinToHex(bin.lpb, bin.cb);
}

std::vector<BYTE> HexToBytes(const char* text) {
    std::vector<BYTE> out;
    if (!text) return out;
    size_t n = std::strlen(text) / 2;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back(static_cast<BYTE>(16 * HexValue(text[2 * i]) + HexValue(text[2 * i + 1])));
    return out;
}

// ---- CBinary ----

CBinary::CBinary(const CBinary& other) {
    Assign(other.lpb, other.cb);
}

CBinary::CBinary(const SBinary& bin) {
    Assign(bin.lpb, bin.cb);
}

CBinary::~CBinary() {
    Free();
}

CBinary& CBinary::operator=(const CBinary& other) {
    if (this != &other) {
        CBinary copy(other);
        std::swap(cb, copy.cb);
        std::swap(lpb, copy.lpb);
    }
    return *this;
}

CBinary& CBinary::operator=(const SBinary& bin) {
    CBinary copy(bin);
    std::swap(cb, copy.cb);
    std::swap(lpb, copy.lpb);
    return *this;
}

void CBinary::Free() {
    delete[] lpb;
    lpb = nullptr;
    cb = 0;
}

void CBinary::Assign(const SBinary* bin) {
    if (!bin) {
        Free();
        return;
    }
    Assign(bin->lpb, bin->cb);
}

void CBinary::Assign(const BYTE* bytes, ULONG count) {
    LPBYTE block = new BYTE[static_cast<size_t>(count) + 10]();
    if (bytes && count) std::memcpy(block, bytes, count);
    Free();
    lpb = block;
    cb = count;
}

bool CBinary::operator==(const CBinary& other) const {
    if (lpb == other.lpb) return true;
    if (!lpb || !other.lpb) return false;
    return cb == other.cb && std::memcmp(lpb, other.lpb, cb) == 0;
}

std::string CBinary::ToHex() const {
    return BinToHex(lpb, cb);
}

void CBinary::FromHex(const char* text) {
    std::vector<BYTE> bytes = HexToBytes(text);
    Assign(bytes.data(), static_cast<ULONG>(bytes.size()));
}

void CBinary::FromProp(const CPropValue& value) {
    if (value.Type() == PT_BINARY)
        Assign(value.value->Value.bin.lpb, value.value->Value.bin.cb);
    else
        Free();
}

SBinary CBinary::AsSBinary() const {
    return SBinary{cb, lpb};
}

// ---- CPropValue ----

CPropValue::CPropValue(CPropValue&& other) noexcept : value(other.value), owned(other.owned) {
    other.value = nullptr;
    other.owned = false;
}

CPropValue& CPropValue::operator=(CPropValue&& other) noexcept {
    if (this != &other) {
        Free();
        value = other.value;
        owned = other.owned;
        other.value = nullptr;
        other.owned = false;
    }
    return *this;
}

CPropValue::~CPropValue() {
    Free();
}

void CPropValue::Free() {
    if (value && owned) MAPIFreeBuffer(value);
    value = nullptr;
    owned = false;
}

std::string CPropValue::GetString() const {
    if (!value) return std::string();
    if (PROP_TYPE(value->ulPropTag) == PT_STRING8)
        return value->Value.lpszA ? value->Value.lpszA : "";
    VARIANT v;
    PropValueToVariant(value, &v);
    if (v.vt != VT_BSTR) {
        HRESULT hr = VariantChangeType(&v, &v, 0, VT_BSTR);
        if (FAILED(hr)) {
            VariantClear(&v);
            _com_issue_error(hr);
        }
    }
    std::string text = BstrToAnsi(v.bstrVal);
    CheckCom(VariantClear(&v));
    return text;
}

BSTR CPropValue::GetBSTR() const {
    return AnsiToBstr(GetString());
}

LONG CPropValue::GetLong() const {
    if (value && PROP_TYPE(value->ulPropTag) == PT_BOOLEAN) return value->Value.b;
    return GetNumber();
}

namespace {
// Truncated toward zero; values beyond the 32-bit range give its nearest
// end, and a value that is not a number gives 0.
LONG ClampToLong(double d) {
    if (!(d == d)) return 0;
    if (d >= 2147483647.0) return 2147483647;
    if (d <= -2147483648.0) return static_cast<LONG>(-2147483647 - 1);
    return static_cast<LONG>(d);
}
}  // namespace

LONG CPropValue::GetNumber() const {
    if (!value) return 0;
    switch (PROP_TYPE(value->ulPropTag)) {
        case PT_I2:
            return value->Value.i;
        case PT_LONG:
            return value->Value.l;
        case PT_R4:
            return ClampToLong(value->Value.flt);
        case PT_DOUBLE:
            return ClampToLong(value->Value.dbl);
        default:
            return 0;
    }
}

LONG CPropValue::SetString(const char* text) {
    if (value && text && PROP_TYPE(value->ulPropTag) == PT_STRING8) {
        // The text is chained to the value's own block; a cell of another
        // structure (a row, a pending value) has none this holder may use.
        if (!owned) throw CMAPIException(MAPI_E_INVALID_PARAMETER, "CPropValue::SetString");
        size_t n = std::strlen(text) + 1;
        void* block = nullptr;
        HrCheck(MAPIAllocateMore(static_cast<ULONG>(n), value, &block));
        std::memcpy(block, text, n);
        value->Value.lpszA = static_cast<char*>(block);
    }
    return GetNumber();
}

LONG CPropValue::SetString(BSTR text) {
    return SetString(BstrToAnsi(text).c_str());
}

LONG CPropValue::SetLong(LONG number) {
    if (!value) return 0;
    switch (PROP_TYPE(value->ulPropTag)) {
        case PT_I2:
            value->Value.i = static_cast<short>(number);
            break;
        case PT_BOOLEAN:
            value->Value.b = static_cast<unsigned short>(number);
            break;
        case PT_LONG:
            value->Value.l = number;
            break;
        case PT_R4:
            value->Value.flt = static_cast<float>(number);
            break;
        case PT_DOUBLE:
            value->Value.dbl = number;
            break;
        default:
            break;
    }
    return GetNumber();
}

void CPropValue::GetVariant(VARIANT* out) const {
    VARIANT temp;
    PropValueToVariant(value, &temp);
    VariantInit(out);
    HRESULT hr = VariantCopy(out, &temp);
    VariantClear(&temp);
    CheckCom(hr);
}

HRESULT CPropValue::CopyTo(SPropValue* dest, void* parent) const {
    if (!value) return MAPI_E_INVALID_PARAMETER;
    return CopyPropValue(dest, value, parent);
}

HRESULT CPropValue::Assign(const SPropValue* source) {
    Free();
    void* block = nullptr;
    HrCheck(MAPIAllocateBuffer(sizeof(SPropValue), &block));
    value = static_cast<SPropValue*>(block);
    owned = true;
    std::memset(value, 0, sizeof(SPropValue));
    if (!source) return S_OK;
    HRESULT hr = CopyPropValue(value, source, value);
    // A half-made copy is not kept: the holder is left empty.
    if (FAILED(hr)) Free();
    return HrCheck(hr);
}

void CPropValue::Allocate(ULONG tag) {
    Free();
    void* block = nullptr;
    HrCheck(MAPIAllocateBuffer(sizeof(SPropValue), &block));
    if (!block) {
        MessageBoxA(nullptr, "Fatal: MAPI Memory failed, program will probably abort", "Fatal",
                    MB_OK);
        return;
    }
    value = static_cast<SPropValue*>(block);
    owned = true;
    std::memset(value, 0, sizeof(SPropValue));
    value->ulPropTag = tag;
}

// ---- CPropRow ----

CPropRow::~CPropRow() {
    if (row && owned) MAPIFreeBuffer(row);
}

CPropValue CPropRow::GetProp(ULONG column) const {
    if (!row || column >= row->cValues) return CPropValue();
    return CPropValue(&row->lpProps[column], false);
}

CPropValue CPropRow::FindProp(ULONG tag) const {
    for (ULONG i = 0; row && i < row->cValues; ++i)
        if (row->lpProps[i].ulPropTag == tag) return CPropValue(&row->lpProps[i], false);
    return CPropValue();
}

void CPropRow::CopyTo(SRow** dest) const {
    if (*dest) MAPIFreeBuffer(*dest);
    *dest = nullptr;
    void* block = nullptr;
    HrCheck(MAPIAllocateBuffer(sizeof(SRow), &block));
    SRow* out = static_cast<SRow*>(block);
    std::memset(out, 0, sizeof(SRow));
    *dest = out;
    if (!row || row->cValues == 0) return;
    void* values = nullptr;
    HrCheck(MAPIAllocateMore(static_cast<ULONG>(row->cValues * sizeof(SPropValue)), out, &values));
    out->lpProps = static_cast<SPropValue*>(values);
    std::memset(values, 0, row->cValues * sizeof(SPropValue));
    for (ULONG i = 0; i < row->cValues; ++i) {
        HrCheck(CopyPropValue(&out->lpProps[i], &row->lpProps[i], out));
        out->cValues = i + 1;
    }
}

SRow CPropRow::ShallowCopy() const {
    SRow r{};
    if (row) {
        r.cValues = row->cValues;
        r.lpProps = row->lpProps;
    }
    return r;
}

// ---- CRowSet ----

int CRowSet::Attach(SRowSet* r) {
    Free();
    rows = r;
    owned = true;
    return 0;
}

void CRowSet::Free() {
    try {
        FreeColumnIndex();
        if (owned && rows) FreeProws(rows);
    } catch (...) {
    }
    rows = nullptr;
    owned = true;
}

CPropValue CRowSet::GetProp(ULONG row, ULONG column) const {
    if (!rows || row >= rows->cRows || column >= rows->aRow[row].cValues) return CPropValue();
    return CPropValue(&rows->aRow[row].lpProps[column], false);
}

LONG CRowSet::FindString(ULONG column, const char* text) const {
    for (ULONG i = 0; i < Count(); ++i) {
        CPropValue cell = GetProp(i, column);
        if (cell.value && cell.GetString() == (text ? text : "")) return static_cast<LONG>(i);
    }
    return -1;
}

LONG CRowSet::FindBinary(ULONG column, const SBinary& bin) const {
    for (ULONG i = 0; i < Count(); ++i) {
        CPropValue cell = GetProp(i, column);
        if (cell.Type() == PT_BINARY && CompareBinary(cell.value->Value.bin, bin) == 0)
            return static_cast<LONG>(i);
    }
    return -1;
}

CPropValue CRowSet::FindProp(ULONG row, ULONG tag) const {
    if (!rows || row >= rows->cRows) return CPropValue();
    const SRow& r = rows->aRow[row];
    for (ULONG i = 0; i < r.cValues; ++i)
        if (r.lpProps[i].ulPropTag == tag) return CPropValue(&r.lpProps[i], false);
    return CPropValue();
}

void CRowSet::AllocColumnIndex() {
    if (!indexes.empty() || !rows || rows->cRows == 0) return;
    indexes.resize(rows->aRow[0].cValues);
}

void CRowSet::BuildColumnIndex(ULONG column) {
    AllocColumnIndex();
    if (column >= indexes.size() || indexes[column]) return;
    auto index = std::make_unique<std::multimap<std::string, LONG>>();
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& r = rows->aRow[i];
        if (column >= r.cValues) continue;
        const SPropValue& cell = r.lpProps[column];
        std::string key;
        switch (PROP_TYPE(cell.ulPropTag)) {
            case PT_STRING8:
                key = cell.Value.lpszA ? cell.Value.lpszA : "";
                break;
            case PT_LONG:
                key = std::to_string(cell.Value.l);
                break;
            case PT_UNICODE:
                key = cell.Value.lpszW ? winlayer::com::Utf16ToAnsi(cell.Value.lpszW) : "";
                break;
            case PT_BINARY:
                key = BinToHex(cell.Value.bin);
                break;
            default:
                continue;
        }
        index->emplace(key, static_cast<LONG>(i));
    }
    indexes[column] = std::move(index);
}

void CRowSet::FreeColumnIndex() {
    indexes.clear();
}

const std::multimap<std::string, LONG>* CRowSet::Index(ULONG column) {
    BuildColumnIndex(column);
    return column < indexes.size() ? indexes[column].get() : nullptr;
}

LONG CRowSet::FindIndexed(ULONG column, const char* text) {
    const auto* index = Index(column);
    if (!index) return -1;
    auto it = index->find(text ? text : "");
    return it == index->end() ? -1 : it->second;
}

LONG CRowSet::FindIndexedBinary(ULONG column, const SBinary& bin) {
    return FindIndexed(column, BinToHex(bin).c_str());
}

LONG CRowSet::FindAllIndexed(ULONG column, const char* text, LONG** list) {
    *list = nullptr;
    if (!rows || rows->cRows == 0) return -1;
    const auto* index = Index(column);
    if (!index) return 0;
    auto range = index->equal_range(text ? text : "");
    std::vector<LONG> found;
    for (auto it = range.first; it != range.second; ++it) found.push_back(it->second);
    if (found.empty()) return 0;
    void* block = nullptr;
    HrCheck(MAPIAllocateBuffer(static_cast<ULONG>((found.size() + 2) * sizeof(LONG)), &block));
    LONG* out = static_cast<LONG*>(block);
    out[0] = static_cast<LONG>(found.size());
    std::memcpy(out + 1, found.data(), found.size() * sizeof(LONG));
    *list = out;
    return static_cast<LONG>(found.size());
}

// ---- CMapiBinary ----

CMapiBinary::CMapiBinary(const CMapiBinary& other) {
    if (other.lpb) Assign(other.lpb, other.cb);
}

CMapiBinary& CMapiBinary::operator=(const CMapiBinary& other) {
    if (this != &other) {
        if (other.lpb)
            Assign(other.lpb, other.cb);
        else
            Free();
    }
    return *this;
}

CMapiBinary& CMapiBinary::operator=(const SBinary* bin) {
    if (bin)
        Assign(bin->lpb, bin->cb);
    else
        Free();
    return *this;
}

CMapiBinary& CMapiBinary::operator=(const SPropValue* value) {
    if (value && PROP_TYPE(value->ulPropTag) == PT_BINARY)
        Assign(value->Value.bin.lpb, value->Value.bin.cb);
    else
        Free();
    return *this;
}

CMapiBinary& CMapiBinary::operator=(const char* hex) {
    std::vector<BYTE> bytes = HexToBytes(hex);
    Assign(bytes.data(), static_cast<ULONG>(bytes.size()));
    return *this;
}

bool CMapiBinary::operator==(const CMapiBinary& other) const {
    if (lpb == other.lpb) return true;
    if (!lpb || !other.lpb) return false;
    return cb == other.cb && std::memcmp(lpb, other.lpb, cb) == 0;
}

void CMapiBinary::Free() {
    if (lpb) MAPIFreeBuffer(lpb);
    lpb = nullptr;
    cb = 0;
}

void CMapiBinary::Assign(const BYTE* bytes, ULONG count) {
    void* block = nullptr;
    HrCheck(MAPIAllocateBuffer(count + 10, &block));
    std::memset(block, 0, count + 10);
    if (bytes && count) std::memcpy(block, bytes, count);
    Free();
    lpb = static_cast<LPBYTE>(block);
    cb = count;
}

// ---- CSortOrderSet ----

void CSortOrderSet::SetSize(ULONG n) {
    ULONG bytes = static_cast<ULONG>(CbNewSSortOrderSet(n + 1));
    void* block = nullptr;
    HrCheck(MAPIAllocateBuffer(bytes, &block));
    std::memset(block, 0, bytes);
    SSortOrderSet* fresh = static_cast<SSortOrderSet*>(block);
    if (set) {
        fresh->cCategories = set->cCategories;
        fresh->cExpanded = set->cExpanded;
        ULONG keep = n < set->cSorts ? n : set->cSorts;
        std::memcpy(fresh->aSort, set->aSort, keep * sizeof(SSortOrder));
        if (owned) MAPIFreeBuffer(set);
    }
    fresh->cSorts = n;
    set = fresh;
    owned = true;
}

// ---- conversions ----

void PropValueToVariant(const SPropValue* value, VARIANT* out) {
    VariantInit(out);
    if (!value) return;
    const _PV& v = value->Value;
    auto text = [&](const std::string& s) {
        out->vt = VT_BSTR;
        out->bstrVal = AnsiToBstr(s);
    };
    switch (PROP_TYPE(value->ulPropTag)) {
        case PT_I2:
            out->vt = VT_I4;
            out->lVal = v.i;
            break;
        case PT_LONG:
            out->vt = VT_I4;
            out->lVal = v.l;
            break;
        case PT_R4:
            out->vt = VT_R4;
            out->fltVal = v.flt;
            break;
        case PT_DOUBLE:
            out->vt = VT_R8;
            out->dblVal = v.dbl;
            break;
        case PT_CURRENCY:
            out->vt = VT_CY;
            out->cyVal = v.cur;
            break;
        case PT_APPTIME:
            out->vt = VT_DATE;
            out->date = v.at;
            break;
        case PT_ERROR:
            text("NULL");
            break;
        case PT_BOOLEAN:
            out->vt = VT_BOOL;
            out->boolVal = static_cast<VARIANT_BOOL>(v.b);
            break;
        case PT_STRING8:
            text(v.lpszA ? v.lpszA : "");
            break;
        case PT_UNICODE:
            text(v.lpszW ? winlayer::com::Utf16ToAnsi(v.lpszW) : "");
            break;
        case PT_SYSTIME: {
            SYSTEMTIME st{};
            DOUBLE date = 0;
            FileTimeToSystemTime(&v.ft, &st);
            SystemTimeToVariantTime(&st, &date);
            out->vt = VT_DATE;
            out->date = date;
            break;
        }
        case PT_BINARY:
            text(BinToHex(v.bin));
            break;
        case PT_MV_LONG: {
            std::string s;
            for (ULONG i = 0; i < v.MVl.cValues; ++i) {
                if (i) s += "; ";
                s += std::to_string(v.MVl.lpl[i]);
            }
            text(s);
            break;
        }
        case PT_MV_STRING8: {
            std::string s;
            for (ULONG i = 0; i < v.MVszA.cValues; ++i) {
                if (i) s += ";";
                if (v.MVszA.lppszA[i]) s += v.MVszA.lppszA[i];
            }
            text(s);
            break;
        }
        case PT_MV_BINARY: {
            std::string s;
            for (ULONG i = 0; i < v.MVbin.cValues; ++i) {
                if (i) s += ";";
                s += BinToHex(v.MVbin.lpbin[i]);
            }
            text(s);
            break;
        }
        default:
            break;
    }
}

namespace {

size_t WideLength(const WCHAR* w) {
    size_t n = 0;
    while (w && w[n]) ++n;
    return n;
}

HRESULT More(size_t bytes, void* parent, void** out) {
    *out = nullptr;
    return MAPIAllocateMore(static_cast<ULONG>(bytes), parent, out);
}

template <class T>
HRESULT CopyArray(T*& field, ULONG count, void* parent) {
    if (!field) return S_OK;
    if (count == 0) {
        // Nothing to copy, and nothing of the source's to point at.
        field = nullptr;
        return S_OK;
    }
    void* block = nullptr;
    HRESULT hr = More(count * sizeof(T), parent, &block);
    if (FAILED(hr)) return hr;
    std::memcpy(block, field, count * sizeof(T));
    field = static_cast<T*>(block);
    return S_OK;
}

}  // namespace

HRESULT CopyPropValue(SPropValue* dest, const SPropValue* source, void* parent) {
    *dest = *source;
    if (!parent) parent = dest;
    _PV& v = dest->Value;
    void* block = nullptr;
    HRESULT hr = S_OK;
    switch (PROP_TYPE(source->ulPropTag)) {
        case PT_STRING8:
            if (!v.lpszA) break;
            if (FAILED(hr = More(std::strlen(v.lpszA) + 1, parent, &block))) return hr;
            std::memcpy(block, source->Value.lpszA, std::strlen(source->Value.lpszA) + 1);
            v.lpszA = static_cast<char*>(block);
            break;
        case PT_UNICODE: {
            if (!v.lpszW) break;
            size_t n = (WideLength(v.lpszW) + 1) * sizeof(WCHAR);
            if (FAILED(hr = More(n, parent, &block))) return hr;
            std::memcpy(block, source->Value.lpszW, n);
            v.lpszW = static_cast<WCHAR*>(block);
            break;
        }
        case PT_CLSID:
            return CopyArray(v.lpguid, 1, parent);
        case PT_BINARY:
            return CopyArray(v.bin.lpb, v.bin.cb, parent);
        case PT_MV_I2:
            return CopyArray(v.MVi.lpi, v.MVi.cValues, parent);
        case PT_MV_LONG:
            return CopyArray(v.MVl.lpl, v.MVl.cValues, parent);
        case PT_MV_R4:
            return CopyArray(v.MVflt.lpflt, v.MVflt.cValues, parent);
        case PT_MV_DOUBLE:
            return CopyArray(v.MVdbl.lpdbl, v.MVdbl.cValues, parent);
        case PT_MV_CURRENCY:
            return CopyArray(v.MVcur.lpcur, v.MVcur.cValues, parent);
        case PT_MV_APPTIME:
            return CopyArray(v.MVat.lpat, v.MVat.cValues, parent);
        case PT_MV_I8:
            return CopyArray(v.MVli.lpli, v.MVli.cValues, parent);
        case PT_MV_SYSTIME:
            return CopyArray(v.MVft.lpft, v.MVft.cValues, parent);
        case PT_MV_CLSID:
            return CopyArray(v.MVguid.lpguid, v.MVguid.cValues, parent);
        case PT_MV_STRING8: {
            if (FAILED(hr = CopyArray(v.MVszA.lppszA, v.MVszA.cValues, parent))) return hr;
            for (ULONG i = 0; v.MVszA.lppszA && i < v.MVszA.cValues; ++i) {
                const char* s = v.MVszA.lppszA[i];
                if (!s) continue;
                if (FAILED(hr = More(std::strlen(s) + 1, parent, &block))) return hr;
                std::memcpy(block, s, std::strlen(s) + 1);
                v.MVszA.lppszA[i] = static_cast<char*>(block);
            }
            break;
        }
        case PT_MV_UNICODE: {
            if (FAILED(hr = CopyArray(v.MVszW.lppszW, v.MVszW.cValues, parent))) return hr;
            for (ULONG i = 0; v.MVszW.lppszW && i < v.MVszW.cValues; ++i) {
                const WCHAR* s = v.MVszW.lppszW[i];
                if (!s) continue;
                size_t n = (WideLength(s) + 1) * sizeof(WCHAR);
                if (FAILED(hr = More(n, parent, &block))) return hr;
                std::memcpy(block, s, n);
                v.MVszW.lppszW[i] = static_cast<WCHAR*>(block);
            }
            break;
        }
        case PT_MV_BINARY: {
            if (FAILED(hr = CopyArray(v.MVbin.lpbin, v.MVbin.cValues, parent))) return hr;
            for (ULONG i = 0; v.MVbin.lpbin && i < v.MVbin.cValues; ++i)
                if (FAILED(hr = CopyArray(v.MVbin.lpbin[i].lpb, v.MVbin.lpbin[i].cb, parent)))
                    return hr;
            break;
        }
        default:
            break;
    }
    return S_OK;
}

HRESULT HrCopySBinary(SBinary* dest, const SBinary* source, void* parent) {
    if (dest->lpb) MAPIFreeBuffer(dest->lpb);
    dest->lpb = nullptr;
    dest->cb = source->cb;
    void* block = nullptr;
    HRESULT hr = parent ? MAPIAllocateMore(source->cb, parent, &block)
                        : MAPIAllocateBuffer(source->cb, &block);
    if (HResultSucceeded(hr, "HrCopySBinary", __FILE__, __LINE__)) {
        if (source->cb) std::memcpy(block, source->lpb, source->cb);
        dest->lpb = static_cast<LPBYTE>(block);
    } else {
        dest->cb = 0;
    }
    return hr;
}

int CompareBinary(const SBinary& a, const SBinary& b) {
    if (a.cb != b.cb) return -1;
    for (ULONG i = 0; i < a.cb; ++i)
        if (a.lpb[i] != b.lpb[i]) return a.lpb[i] < b.lpb[i] ? -1 : 1;
    return 0;
}
