// Property values: the stored encoding, deep copies, comparison, and the
// utility functions on values, rows and address lists.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

#include "internal.h"
#include "winlayer/unknown.h"

namespace winlayer::mapi::detail {

using winlayer::com::AnsiToUtf16;
using winlayer::com::Utf16ToAnsi;

// Turns MAPI property values (SPropValue) into a flat byte string kept in PropVal, and turns them
// back into memory chained to a caller's parent allocation; deep copies and value ordering are
// built on that pair. A single value is stored as its raw bytes. A multi-valued one starts with a
// 4-byte count, followed by either a packed array (fixed-size types) or length-prefixed elements
// (text and binary). On decode, STRING8, UNICODE and BINARY convert into one another through
// ANSI/UTF-16 conversion. Property maps serialize as a count plus tag/length/bytes records, and
// entry ids pack a store uid with an object number. The Hr-prefixed wrappers consult Seam before
// calling into IMAPIProp or IMAPITable.
const MAPIUID kProviderUid = {{0x57, 0x4C, 0x4D, 0x53, 0x51, 0x4C, 0x69, 0x74, 0x65, 0x53, 0x74,
                               0x6F, 0x72, 0x65, 0x00, 0x01}};

namespace {

// Byte width of a fixed-size base type. Zero marks a variable-length or unsupported type, and
// callers branch on that. PT_CLSID reports 16 even though a value of that type is held through a
// pointer.
size_t FixedSize(ULONG base) {
    switch (base) {
        case PT_I2:
        case PT_BOOLEAN:
            return 2;
        case PT_LONG:
        case PT_R4:
        case PT_ERROR:
            return 4;
        case PT_DOUBLE:
        case PT_CURRENCY:
        case PT_APPTIME:
        case PT_I8:
        case PT_SYSTIME:
            return 8;
        case PT_CLSID:
            return 16;
        default:
            return 0;
    }
}

// Writes in host byte order, so every count and length in the encoding is native-endian.
void PutU32(std::string& s, ULONG v) {
    s.append(reinterpret_cast<const char*>(&v), 4);
}
// Fails without moving pos when fewer than 4 bytes remain, so a truncated blob is rejected rather
// than over-read.
bool GetU32(const std::string& s, size_t& pos, ULONG& v) {
    if (pos + 4 > s.size()) return false;
    std::memcpy(&v, s.data() + pos, 4);
    pos += 4;
    return true;
}

// Counts characters up to the terminator and copies two bytes per WCHAR. The terminator itself is
// not stored.
std::string WideBytes(const WCHAR* w) {
    size_t n = 0;
    while (w[n]) ++n;
    return std::string(reinterpret_cast<const char*>(w), n * 2);
}
// An odd trailing byte is dropped: 5 bytes give 2 characters.
std::u16string BytesToWide(const std::string& b) {
    std::u16string w(b.size() / 2, u'\0');
    if (!w.empty()) std::memcpy(w.data(), b.data(), w.size() * 2);
    return w;
}

// Converts stored element bytes between string and binary forms.
bool ConvertBytes(ULONG from, ULONG to, const std::string& in, std::string& out) {
    // Identical types copy unchanged, including fixed and multi-valued types. This is what lets
    // Decode's multi-valued path call this for every element.
    if (from == to) {
        out = in;
        return true;
    }
    // Only the three text-like types can change into one another. Any other pair fails.
    auto isText = [](ULONG t) { return t == PT_STRING8 || t == PT_UNICODE || t == PT_BINARY; };
    if (!isText(from) || !isText(to)) return false;
    // A UNICODE source becomes ANSI for both targets, so a BINARY result holds ANSI bytes, not
    // UTF-16.
    if (from == PT_UNICODE) {
        std::string ansi = Utf16ToAnsi(BytesToWide(in));
        if (to == PT_STRING8 || to == PT_BINARY) out = ansi;
        return true;
    }
    // from STRING8 or BINARY (bytes)
    if (to == PT_UNICODE) {
        // STRING8 and BINARY bytes are both read as ANSI when widened to UTF-16.
        std::u16string w = AnsiToUtf16(in);
        out.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    } else {
        out = in;
    }
    return true;
}

// Allocates the copy plus extraZeros bytes, chained to parent. Decode passes 1 for ANSI and binary
// and 2 for UTF-16, for terminator room. Those extra bytes are not written here.
char* DupBytes(const std::string& b, size_t extraZeros, void* parent) {
    char* p = AllocMore<char>(b.size() + extraZeros, parent);
    if (p && !b.empty()) std::memcpy(p, b.data(), b.size());
    return p;
}

}  // namespace

// Single PT_ERROR, MV_INSTANCE and any base that is neither fixed-size nor text are rejected.
// Example: PT_LONG|MV_FLAG passes because FixedSize gives 4. MV PT_ERROR also passes here, but
// EncodeBytes refuses it separately.
bool StorableType(ULONG type) {
    ULONG base = type & ~MV_FLAG;
    if (type & MV_INSTANCE) return false;
    if (base == PT_ERROR && !(type & MV_FLAG)) return false;
    return FixedSize(base) || base == PT_STRING8 || base == PT_UNICODE || base == PT_BINARY;
}

namespace {
// The flat encoding of a value (see PropVal).
HRESULT EncodeBytes(const SPropValue& v, std::string& out) {
    ULONG type = PROP_TYPE(v.ulPropTag);
    if (!StorableType(type) || (type & MV_FLAG && (type & ~MV_FLAG) == PT_ERROR))
        return MAPI_E_INVALID_TYPE;
    const auto& pv = v.Value;
    if (!(type & MV_FLAG)) {
        switch (type) {
            case PT_I2:
            case PT_BOOLEAN:
                // PT_BOOLEAN shares the 2-byte short member of the union.
                out.assign(reinterpret_cast<const char*>(&pv.i), 2);
                break;
            case PT_LONG:
            case PT_R4:
                out.assign(reinterpret_cast<const char*>(&pv.l), 4);
                break;
            case PT_DOUBLE:
            case PT_CURRENCY:
            case PT_APPTIME:
            case PT_I8:
            case PT_SYSTIME:
                // The 8-byte union member carries doubles, currency, FILETIME and I8 alike, so all
                // five types store their raw bits.
                out.assign(reinterpret_cast<const char*>(&pv.li), 8);
                break;
            case PT_CLSID:
                if (!pv.lpguid) return MAPI_E_INVALID_PARAMETER;
                out.assign(reinterpret_cast<const char*>(pv.lpguid), 16);
                break;
            case PT_STRING8:
                if (!pv.lpszA) return MAPI_E_INVALID_PARAMETER;
                // Stops at the first NUL, so the stored bytes never include a terminator.
                out = pv.lpszA;
                break;
            case PT_UNICODE:
                if (!pv.lpszW) return MAPI_E_INVALID_PARAMETER;
                out = WideBytes(pv.lpszW);
                break;
            case PT_BINARY:
                // An empty binary with a null pointer is allowed and encodes as zero bytes.
                if (pv.bin.cb && !pv.bin.lpb) return MAPI_E_INVALID_PARAMETER;
                out.assign(reinterpret_cast<const char*>(pv.bin.lpb), pv.bin.cb);
                break;
            default:
                return MAPI_E_INVALID_TYPE;
        }
        return S_OK;
    }
    ULONG base = type & ~MV_FLAG;
    ULONG n = pv.MVi.cValues;
    // The element count is written first even for zero values, so an empty multi-value still
    // encodes as 4 bytes.
    PutU32(out, n);
    if (n == 0) return S_OK;
    size_t fixed = FixedSize(base);
    if (fixed) {
        const void* arr = pv.MVi.lpi;
        if (!arr) return MAPI_E_INVALID_PARAMETER;
        // Fixed-width arrays are copied as one packed block through the MVi alias of the union,
        // whatever the element type.
        out.append(static_cast<const char*>(arr), fixed * n);
        return S_OK;
    }
    // Each variable element gets its own 4-byte length. Example: MV STRING8 {"ab","c"} encodes as
    // 2, 2, "ab", 1, "c", which is 15 bytes.
    for (ULONG i = 0; i < n; ++i) {
        std::string e;
        if (base == PT_STRING8) {
            if (!pv.MVszA.lppszA || !pv.MVszA.lppszA[i]) return MAPI_E_INVALID_PARAMETER;
            e = pv.MVszA.lppszA[i];
        } else if (base == PT_UNICODE) {
            if (!pv.MVszW.lppszW || !pv.MVszW.lppszW[i]) return MAPI_E_INVALID_PARAMETER;
            e = WideBytes(pv.MVszW.lppszW[i]);
        } else {
            if (!pv.MVbin.lpbin) return MAPI_E_INVALID_PARAMETER;
            const SBinary& b = pv.MVbin.lpbin[i];
            if (b.cb && !b.lpb) return MAPI_E_INVALID_PARAMETER;
            e.assign(reinterpret_cast<const char*>(b.lpb), b.cb);
        }
        PutU32(out, static_cast<ULONG>(e.size()));
        out += e;
    }
    return S_OK;
}
}  // namespace

// The tag and any bytes produced before an error are stored even when hr fails, so callers must
// check hr before trusting out.
HRESULT Encode(const SPropValue& v, PropVal& out) {
    out.tag = v.ulPropTag;
    std::string bytes;
    HRESULT hr = EncodeBytes(v, bytes);
    out.data = std::move(bytes);
    return hr;
}

// Keeps the property id but swaps the type to PT_ERROR. The union is zeroed first so no stale
// pointer survives.
void SetError(SPropValue& out, ULONG tag, SCODE sc) {
    std::memset(&out, 0, sizeof out);
    out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
    out.Value.err = sc;
}

// Builds out in the wanted type from the stored encoding, with pointer data allocated under
// parent. Returns false on a type mismatch, a malformed encoding or an allocation failure. out's
// tag is already set when a later step fails.
bool Decode(const PropVal& p, ULONG want, bool unicode, SPropValue& out, void* parent) {
    ULONG stored = PROP_TYPE(p.tag);
    ULONG wantType = PROP_TYPE(want);
    // An unspecified request keeps the stored type, but string types follow the caller's unicode
    // choice. Example: stored MV_STRING8 with unicode true yields MV_UNICODE.
    if (wantType == PT_UNSPECIFIED) {
        wantType = stored;
        ULONG b = stored & ~MV_FLAG;
        if (b == PT_STRING8 || b == PT_UNICODE)
            wantType = (stored & MV_FLAG) | (unicode ? PT_UNICODE : PT_STRING8);
    }
    // Single and multi-valued forms never convert into each other.
    if ((wantType & MV_FLAG) != (stored & MV_FLAG)) return false;
    ULONG sb = stored & ~MV_FLAG, wb = wantType & ~MV_FLAG;
    bool textual = (sb == PT_STRING8 || sb == PT_UNICODE || sb == PT_BINARY) &&
                   (wb == PT_STRING8 || wb == PT_UNICODE || wb == PT_BINARY);
    if (sb != wb && !textual) return false;
    std::memset(&out, 0, sizeof out);
    out.ulPropTag = PROP_TAG(wantType, PROP_ID(p.tag));
    auto& pv = out.Value;
    if (!(wantType & MV_FLAG)) {
        size_t fixed = FixedSize(wb);
        // Scalar fixed types are copied straight into the union, and the stored size must match
        // exactly. CLSID falls through because it needs a pointed-to copy.
        if (fixed && wb != PT_CLSID) {
            if (p.data.size() != fixed) return false;
            std::memcpy(&pv, p.data.data(), fixed);
            return true;
        }
        std::string converted;
        if (sb != wb && !ConvertBytes(sb, wb, p.data, converted)) return false;
        const std::string& bytes = sb == wb ? p.data.str() : converted;  // no copy of a large value
        switch (wb) {
            case PT_CLSID:
                if (bytes.size() != 16) return false;
                pv.lpguid = reinterpret_cast<LPGUID>(DupBytes(bytes, 0, parent));
                return pv.lpguid != nullptr;
            case PT_STRING8:
                pv.lpszA = DupBytes(bytes, 1, parent);
                return pv.lpszA != nullptr;
            case PT_UNICODE:
                pv.lpszW = reinterpret_cast<LPWSTR>(DupBytes(bytes, 2, parent));
                return pv.lpszW != nullptr;
            case PT_BINARY:
                // cb excludes the extra byte that DupBytes reserves.
                pv.bin.cb = static_cast<ULONG>(bytes.size());
                pv.bin.lpb = reinterpret_cast<LPBYTE>(DupBytes(bytes, 1, parent));
                return pv.bin.lpb != nullptr;
        }
        return false;
    }
    size_t pos = 0;
    ULONG n;
    if (!GetU32(p.data, pos, n)) return false;
    size_t fixed = FixedSize(wb);
    if (fixed) {
        // The packed array must fill the rest of the blob exactly. Example: 3 LONGs need exactly
        // 12 bytes after the count.
        if (p.data.size() - pos != fixed * n) return false;
        pv.MVi.cValues = n;
        pv.MVi.lpi = reinterpret_cast<short*>(DupBytes(p.data.substr(pos), 0, parent));
        // With zero values DupBytes allocates nothing useful, so a null pointer is accepted then.
        return n == 0 || pv.MVi.lpi != nullptr;
    }
    // Rejects counts larger than the blob's length. A real count cannot be that large, because
    // every element needs at least its 4-byte length.
    if (n > p.data.size()) return false;
    std::vector<std::string> elems;
    for (ULONG i = 0; i < n; ++i) {
        ULONG len;
        // Each element's length must lie within the blob before its bytes are taken.
        if (!GetU32(p.data, pos, len) || pos + len > p.data.size()) return false;
        std::string e;
        if (!ConvertBytes(sb, wb, p.data.substr(pos, len), e)) return false;
        elems.push_back(std::move(e));
        pos += len;
    }
    pv.MVbin.cValues = n;
    if (wb == PT_BINARY) {
        // Room for at least one entry is allocated, so an empty list still gets a non-null array.
        auto* arr = AllocMore<SBinary>(sizeof(SBinary) * std::max<ULONG>(n, 1), parent);
        if (!arr) return false;
        for (ULONG i = 0; i < n; ++i) {
            arr[i].cb = static_cast<ULONG>(elems[i].size());
            arr[i].lpb = reinterpret_cast<LPBYTE>(DupBytes(elems[i], 1, parent));
        }
        pv.MVbin.lpbin = arr;
    } else {
        auto* arr = AllocMore<char*>(sizeof(char*) * std::max<ULONG>(n, 1), parent);
        if (!arr) return false;
        // Through the union, the same pointer array serves MV_STRING8 and MV_UNICODE. UTF-16
        // entries get two reserved trailing bytes, ANSI entries one.
        for (ULONG i = 0; i < n; ++i) arr[i] = DupBytes(elems[i], wb == PT_UNICODE ? 2 : 1, parent);
        pv.MVszA.lppszA = arr;
    }
    return true;
}

// Values without pointers, and types Encode cannot store, are copied by plain assignment; in the
// latter case any pointers are shared. Values that carry pointers are deep-copied by an
// Encode/Decode round trip into memory chained to parent.
HRESULT CopyValue(SPropValue& dst, const SPropValue& src, void* parent) {
    ULONG type = PROP_TYPE(src.ulPropTag);
    ULONG base = type & ~MV_FLAG;
    bool pointer = (type & MV_FLAG) || base == PT_CLSID || base == PT_STRING8 ||
                   base == PT_UNICODE || base == PT_BINARY;
    if (!pointer || !StorableType(type)) {
        dst = src;
        return S_OK;
    }
    PropVal pv;
    HRESULT hr = Encode(src, pv);
    if (FAILED(hr)) return hr;
    // The source's own tag is requested, so no type conversion happens. Any decode failure is
    // reported as out of memory.
    return Decode(pv, src.ulPropTag, false, dst, parent) ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

// Lowercases byte by byte. 'A'..'Z' move up by 32. 0xC0..0xDE, except 0xD7, also move up by 32.
// 0x8A, 0x8C and 0x8E move up by 16, and 0x9F maps to 0xFF. Other bytes are unchanged.
std::string FoldCase(const std::string& s) {
    std::string out = s;
    for (auto& ch : out) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') {
            c += 32;
        } else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
            c += 32;
        } else if (c == 0x8A || c == 0x8C || c == 0x8E) {
            c += 16;
        } else if (c == 0x9F) {
            c = 0xFF;
        }
        ch = static_cast<char>(c);
    }
    return out;
}

// Text and binary values as ANSI bytes, with UNICODE narrowed. Null string pointers and every
// other type give an empty string.
std::string ValueBytes(const SPropValue& v) {
    switch (PROP_TYPE(v.ulPropTag)) {
        case PT_STRING8:
            return v.Value.lpszA ? v.Value.lpszA : "";
        case PT_UNICODE:
            return v.Value.lpszW ? Utf16ToAnsi(v.Value.lpszW) : "";
        case PT_BINARY:
            return std::string(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
        default:
            return std::string();
    }
}

// Strings count the terminator that Decode reserves: 1 byte for STRING8, 2 for UNICODE. Every
// other type, multi-valued ones included, reports its raw encoded length.
ULONG ValueSize(const PropVal& p) {
    ULONG t = PROP_TYPE(p.tag);
    if (t == PT_STRING8) return static_cast<ULONG>(p.data.size() + 1);
    if (t == PT_UNICODE) return static_cast<ULONG>(p.data.size() + 2);
    return static_cast<ULONG>(p.data.size());
}

namespace {
// Uses only operator<, so two floats where neither is less than the other, such as a NaN and any
// value, compare as equal.
template <class T>
int Cmp(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}
}  // namespace

// Returns -1, 0 or 1 in most branches; CLSID returns memcmp's raw result.
int CompareValues(const SPropValue& a, const SPropValue& b) {
    ULONG ta = PROP_TYPE(a.ulPropTag), tb = PROP_TYPE(b.ulPropTag);
    auto isStr = [](ULONG t) { return t == PT_STRING8 || t == PT_UNICODE; };
    // Any two string values compare case-folded in ANSI form regardless of width, so STRING8 "ABC"
    // equals UNICODE "abc".
    if (isStr(ta) && isStr(tb)) {
        std::string x = FoldCase(ValueBytes(a)), y = FoldCase(ValueBytes(b));
        int c = x.compare(y);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Values of different types are ordered by their type number alone.
    if (ta != tb) return Cmp(ta, tb);
    const auto &x = a.Value, &y = b.Value;
    switch (ta) {
        case PT_I2:
            return Cmp(x.i, y.i);
        case PT_BOOLEAN:
            return Cmp(x.b != 0, y.b != 0);
        case PT_LONG:
            return Cmp(x.l, y.l);
        case PT_R4:
            return Cmp(x.flt, y.flt);
        case PT_DOUBLE:
        case PT_APPTIME:
            return Cmp(x.dbl, y.dbl);
        case PT_CURRENCY:
        case PT_I8:
            return Cmp(x.li.QuadPart, y.li.QuadPart);
        case PT_SYSTIME:
            return Cmp((static_cast<ULONGLONG>(x.ft.dwHighDateTime) << 32) | x.ft.dwLowDateTime,
                       (static_cast<ULONGLONG>(y.ft.dwHighDateTime) << 32) | y.ft.dwLowDateTime);
        case PT_CLSID:
            return x.lpguid && y.lpguid ? std::memcmp(x.lpguid, y.lpguid, 16) : 0;
        case PT_BINARY: {
            // Length decides first: a 1-byte value sorts before any 2-byte value, whatever the
            // bytes are.
            if (x.bin.cb != y.bin.cb) return Cmp(x.bin.cb, y.bin.cb);
            int c = x.bin.cb ? std::memcmp(x.bin.lpb, y.bin.lpb, x.bin.cb) : 0;
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
        case PT_ERROR:
            return Cmp(x.err, y.err);
        // Multi-valued types compare by their encoded bytes. If either value cannot be encoded,
        // they count as equal.
        default: {
            PropVal pa, pb;
            if (FAILED(Encode(a, pa)) || FAILED(Encode(b, pb))) return 0;
            int c = pa.data.compare(pb.data);
            return c < 0 ? -1 : (c > 0 ? 1 : 0);
        }
    }
}

// Writes a count, then tag, length and bytes for each entry, in the map's iteration order.
std::string SerializeProps(const PropMap& props) {
    std::string out;
    PutU32(out, static_cast<ULONG>(props.size()));
    for (const auto& [id, p] : props) {
        PutU32(out, p.tag);
        PutU32(out, static_cast<ULONG>(p.data.size()));
        out += p.data;
    }
    return out;
}

// Entries merge into props keyed by property id, so later duplicates overwrite earlier ones. On a
// truncated blob, entries parsed so far remain.
bool ParseProps(const std::string& blob, PropMap& props) {
    size_t pos = 0;
    ULONG n;
    if (!GetU32(blob, pos, n)) return false;
    for (ULONG i = 0; i < n; ++i) {
        ULONG tag, len;
        if (!GetU32(blob, pos, tag) || !GetU32(blob, pos, len) || pos + len > blob.size())
            return false;
        props[PROP_ID(tag)] = {tag, blob.substr(pos, len)};
        pos += len;
    }
    return true;
}

// These builders produce the same single-value layouts as EncodeBytes; the type in tag must agree
// with the bytes given.
PropVal MakeLong(ULONG tag, LONG v) {
    return {tag, std::string(reinterpret_cast<const char*>(&v), 4)};
}
PropVal MakeBool(ULONG tag, bool v) {
    unsigned short b = v ? 1 : 0;
    return {tag, std::string(reinterpret_cast<const char*>(&b), 2)};
}
PropVal MakeBinary(ULONG tag, const void* data, size_t n) {
    return {tag, std::string(static_cast<const char*>(data), n)};
}
PropVal MakeString(ULONG tag, const std::string& s) {
    return {tag, s};
}
PropVal MakeTime(ULONG tag, const FILETIME& ft) {
    return {tag, std::string(reinterpret_cast<const char*>(&ft), 8)};
}
bool ReadLong(const PropMap& m, ULONG tag, LONG& v) {
    auto it = m.find(PROP_ID(tag));
    if (it == m.end() || PROP_TYPE(it->second.tag) != PT_LONG || it->second.data.size() != 4)
        return false;
    std::memcpy(&v, it->second.data.data(), 4);
    return true;
}
// Gives any single text-like value as ANSI. Missing ids, other types and multi-valued values fail.
bool ReadString(const PropMap& m, ULONG tag, std::string& v) {
    auto it = m.find(PROP_ID(tag));
    if (it == m.end()) return false;
    return ConvertBytes(PROP_TYPE(it->second.tag), PT_STRING8, it->second.data, v) &&
           (PROP_TYPE(it->second.tag) & MV_FLAG) == 0;
}

LPSPropTagArray MakeTagArray(const std::vector<ULONG>& tags) {
    // At least one slot is allocated, so an empty list still yields a valid array with cValues 0.
    auto* a = AllocRoot<SPropTagArray>(CbNewSPropTagArray(tags.size() ? tags.size() : 1));
    if (!a) return nullptr;
    a->cValues = static_cast<ULONG>(tags.size());
    for (size_t i = 0; i < tags.size(); ++i) a->aulPropTag[i] = tags[i];
    return a;
}

std::vector<ULONG> Tags(const SPropTagArray* a) {
    std::vector<ULONG> v;
    if (a) v.assign(a->aulPropTag, a->aulPropTag + a->cValues);
    return v;
}

HRESULT MakeProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out) {
    // A null out means the caller does not want problem reports. An empty list sets *out to null.
    if (!out) return S_OK;
    *out = nullptr;
    if (problems.empty()) return S_OK;
    auto* a = AllocRoot<SPropProblemArray>(CbNewSPropProblemArray(problems.size()));
    if (!a) return MAPI_E_NOT_ENOUGH_MEMORY;
    a->cProblem = static_cast<ULONG>(problems.size());
    for (size_t i = 0; i < problems.size(); ++i) a->aProblem[i] = problems[i];
    *out = a;
    return S_OK;
}

// Builds a MAPIERROR whose two strings are chained to it. Example: hr 0x8004010F gives the text
// "MAPI error 0x8004010F". A failed string allocation leaves that field null and still returns
// S_OK.
HRESULT MakeMapiError(HRESULT hr, LPMAPIERROR* out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    auto* e = AllocRoot<MAPIERROR>(sizeof(MAPIERROR));
    if (!e) return MAPI_E_NOT_ENOUGH_MEMORY;
    char text[64];
    std::snprintf(text, sizeof text, "MAPI error 0x%08X", static_cast<unsigned>(hr));
    e->lpszError = AllocMore<char>(std::strlen(text) + 1, e);
    if (e->lpszError) std::strcpy(e->lpszError, text);
    const char* comp = "Message store";
    e->lpszComponent = AllocMore<char>(std::strlen(comp) + 1, e);
    if (e->lpszComponent) std::strcpy(e->lpszComponent, comp);
    e->ulLowLevelError = static_cast<ULONG>(hr);
    *out = e;
    return S_OK;
}

// Layout: bytes 0..3 are zero, 4..19 hold the store uid, and 20..27 hold the object number
// least-significant byte first. Example: object 258 sets byte 20 to 0x02 and byte 21 to 0x01.
std::vector<BYTE> MakeEntryId(const MAPIUID& store, int64_t object) {
    std::vector<BYTE> eid(kEntryIdSize, 0);
    std::memcpy(eid.data() + 4, store.ab, 16);
    uint64_t o = static_cast<uint64_t>(object);
    for (int i = 0; i < 8; ++i) eid[20 + i] = static_cast<BYTE>(o >> (8 * i));
    return eid;
}

// Accepts only ids of the exact size with a zero prefix. Objects whose top byte has its high bit
// set decode as negative and are rejected.
bool ParseEntryId(ULONG cb, const void* eid, MAPIUID& store, int64_t& object) {
    if (cb != kEntryIdSize || !eid) return false;
    const auto* b = static_cast<const BYTE*>(eid);
    if (b[0] || b[1] || b[2] || b[3]) return false;
    std::memcpy(store.ab, b + 4, 16);
    uint64_t o = 0;
    for (int i = 0; i < 8; ++i) o |= static_cast<uint64_t>(b[20 + i]) << (8 * i);
    object = static_cast<int64_t>(o);
    return object >= 0;
}

}  // namespace winlayer::mapi::detail

// ---- utility functions ----

using namespace winlayer::mapi::detail;

// *lppProp is cleared before any check, so callers always see null on failure. The caller owns the
// buffer returned on success.
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
    if (!lppProp) return MAPI_E_INVALID_PARAMETER;
    *lppProp = nullptr;
    if (!lpMapiProp) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = Seam(nullptr, "HrGetOneProp", ulPropTag);
    if (FAILED(hr)) return hr;
    SizedSPropTagArray(1, tags) = {1, {ulPropTag}};
    ULONG count = 0;
    LPSPropValue vals = nullptr;
    hr = lpMapiProp->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &vals);
    if (FAILED(hr)) return hr;
    if (!vals || count != 1) {
        MAPIFreeBuffer(vals);
        return MAPI_E_NOT_FOUND;
    }
    // An error value becomes the return code; a non-failing code stored there is reported as not
    // found.
    if (PROP_TYPE(vals->ulPropTag) == PT_ERROR) {
        hr = vals->Value.err;
        MAPIFreeBuffer(vals);
        return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
    }
    *lppProp = vals;
    return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
    if (!lpMapiProp || !lpProp) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = Seam(nullptr, "HrSetOneProp", lpProp->ulPropTag);
    if (FAILED(hr)) return hr;
    LPSPropProblemArray problems = nullptr;
    hr = lpMapiProp->SetProps(1, lpProp, &problems);
    // SetProps can succeed yet report a per-property problem; the first problem's scode is
    // returned instead.
    if (SUCCEEDED(hr) && problems && problems->cProblem) hr = problems->aProblem[0].scode;
    MAPIFreeBuffer(problems);
    return hr;
}

// Each row's property array is freed separately before the set itself.
void FreeProws(LPSRowSet lpRows) {
    if (!lpRows) return;
    for (ULONG i = 0; i < lpRows->cRows; ++i) MAPIFreeBuffer(lpRows->aRow[i].lpProps);
    MAPIFreeBuffer(lpRows);
}

void FreePadrlist(LPADRLIST lpAdrlist) {
    if (!lpAdrlist) return;
    for (ULONG i = 0; i < lpAdrlist->cEntries; ++i)
        MAPIFreeBuffer(lpAdrlist->aEntries[i].rgPropVals);
    MAPIFreeBuffer(lpAdrlist);
}

// Applies columns, restriction and sort, then rewinds and counts, so QueryRows sees the final
// shape from the first row. A crowsMax of zero or less means no limit.
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags,
                       LPSRestriction lpRestriction, LPSSortOrderSet lpSortOrderSet, LONG crowsMax,
                       LPSRowSet* lppRows) {
    if (!lppRows) return MAPI_E_INVALID_PARAMETER;
    *lppRows = nullptr;
    if (!lpTable) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = Seam(nullptr, "HrQueryAllRows");
    if (FAILED(hr)) return hr;
    if (lpPropTags && FAILED(hr = lpTable->SetColumns(lpPropTags, TBL_BATCH))) return hr;
    if (lpRestriction && FAILED(hr = lpTable->Restrict(lpRestriction, TBL_BATCH))) return hr;
    if (lpSortOrderSet && FAILED(hr = lpTable->SortTable(lpSortOrderSet, TBL_BATCH))) return hr;
    if (FAILED(hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return hr;
    ULONG count = 0;
    if (FAILED(hr = lpTable->GetRowCount(0, &count))) return hr;
    if (crowsMax > 0 && count > static_cast<ULONG>(crowsMax)) return MAPI_E_TABLE_TOO_BIG;
    // Asks for at least one row, capped at the largest LONG.
    return lpTable->QueryRows(static_cast<LONG>(std::min<ULONG>(count ? count : 1, 0x7FFFFFFF)), 0,
                              lppRows);
}

// Returns the first exact tag match. A request typed PT_UNSPECIFIED matches on property id alone.
LPSPropValue PpropFindProp(LPSPropValue lpPropArray, ULONG cValues, ULONG ulPropTag) {
    if (!lpPropArray) return nullptr;
    for (ULONG i = 0; i < cValues; ++i) {
        ULONG t = lpPropArray[i].ulPropTag;
        if (t == ulPropTag ||
            (PROP_TYPE(ulPropTag) == PT_UNSPECIFIED && PROP_ID(t) == PROP_ID(ulPropTag)))
            return &lpPropArray[i];
    }
    return nullptr;
}

// The allocator argument is ignored; copies are chained to lpvObject.
SCODE PropCopyMore(LPSPropValue lpSPropValueDest, LPSPropValue lpSPropValueSrc, ALLOCATEMORE*,
                   LPVOID lpvObject) {
    if (!lpSPropValueDest || !lpSPropValueSrc) return MAPI_E_INVALID_PARAMETER;
    return CopyValue(*lpSPropValueDest, *lpSPropValueSrc, lpvObject);
}

LONG LPropCompareProp(LPSPropValue a, LPSPropValue b) {
    // A null argument compares as equal.
    if (!a || !b) return 0;
    return CompareValues(*a, *b);
}

namespace {
// Forwards each notification to a plain callback with its context pointer. A null callback returns
// 0.
class AdviseSink final : public winlayer::com::Unknown<IMAPIAdviseSink, IID_IMAPIAdviseSink> {
public:
    AdviseSink(LPNOTIFCALLBACK cb, void* ctx) : cb_(cb), ctx_(ctx) {}
    STDMETHODIMP_(ULONG) OnNotify(ULONG n, LPNOTIFICATION notifs) override {
        return cb_ ? static_cast<ULONG>(cb_(ctx_, n, notifs)) : 0;
    }

private:
    LPNOTIFCALLBACK cb_;
    void* ctx_;
};
}  // namespace

// A null callback is rejected here, so sinks built by this function always have one.
HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext,
                          LPMAPIADVISESINK* lppAdviseSink) {
    if (!lppAdviseSink || !lpfnCallback) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr = Seam(nullptr, "HrAllocAdviseSink");
    if (FAILED(hr)) return hr;
    *lppAdviseSink = new AdviseSink(lpfnCallback, lpvContext);
    return S_OK;
}
