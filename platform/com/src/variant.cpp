// BSTR, VARIANT and the automation conversions (text forms: oleauto.h).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "winlayer/com.h"

using winlayer::com::Utf16ToUtf8;
using winlayer::com::Utf8ToUtf16;

// ---- BSTR ----------------------------------------------------------------

namespace {
// Byte counts above this limit are refused by AllocBytes, so the count stored in the DWORD prefix
// is always the full payload size and the malloc request stays bounded.
constexpr UINT kMaxBstrBytes = 0x7FFFFFF0u;

// Lays out one block as a DWORD byte count, the payload, then sizeof(OLECHAR)+1 zero bytes, and
// returns a pointer to the payload, so a BSTR points just past its own length prefix. A null src
// gives a zero-filled payload of the requested size. Returns nullptr when the size is over the
// limit or malloc fails.
BSTR AllocBytes(const void* src, UINT bytes) {
    if (bytes > kMaxBstrBytes) return nullptr;
    auto* block = static_cast<char*>(std::malloc(sizeof(DWORD) + bytes + sizeof(OLECHAR) + 1));
    if (!block) return nullptr;
    DWORD len = bytes;
    std::memcpy(block, &len, sizeof len);
    char* text = block + sizeof(DWORD);
    if (src) {
        std::memcpy(text, src, bytes);
    } else {
        std::memset(text, 0, bytes);
    }
    // The extra byte keeps a whole zero OLECHAR after the payload even for an odd byte count: with
    // 5 bytes, bytes 5 to 7 are zero, so the OLECHAR at bytes 6 and 7 ends the text.
    std::memset(text + bytes, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(text);
}

// Counts OLECHARs up to the first zero; s must not be null, and both callers check that before
// calling.
size_t WLen(const OLECHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}
}  // namespace

// The character count is checked before multiplying, so chars * 2 cannot wrap UINT. A null text
// gives a zero-filled string of that length.
BSTR SysAllocStringLen(const OLECHAR* text, UINT chars) {
    if (chars > kMaxBstrBytes / sizeof(OLECHAR)) return nullptr;
    return AllocBytes(text, chars * sizeof(OLECHAR));
}
// Returns nullptr for a null pointer. The length stops at the first zero, so text with embedded
// zeros needs SysAllocStringLen instead.
BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(WLen(text)));
}
// Keeps an exact byte count, which may be odd; VariantCopy relies on this to duplicate a BSTR byte
// for byte.
BSTR SysAllocStringByteLen(const char* bytes, UINT len) {
    return AllocBytes(bytes, len);
}
// Steps back over the DWORD prefix to the address malloc returned, so only strings from these
// allocators may be passed. Null is ignored.
void SysFreeString(BSTR bstr) {
    if (bstr) std::free(reinterpret_cast<char*>(bstr) - sizeof(DWORD));
}
// Reads the prefix with memcpy instead of dereferencing a DWORD pointer, so the alignment of the
// prefix does not matter. Null gives 0.
UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    DWORD len;
    std::memcpy(&len, reinterpret_cast<char*>(bstr) - sizeof(DWORD), sizeof len);
    return len;
}
// An odd byte count rounds down, e.g. 5 bytes reads as 2 characters.
UINT SysStringLen(BSTR bstr) {
    return SysStringByteLen(bstr) / sizeof(OLECHAR);
}
// The new string is built before the old one is freed, so text may point into *bstr itself. On
// failure *bstr keeps its old value and FALSE is returned.
INT SysReAllocStringLen(BSTR* bstr, const OLECHAR* text, UINT chars) {
    if (!bstr) return FALSE;
    BSTR n = SysAllocStringLen(text, chars);
    if (!n) return FALSE;
    SysFreeString(*bstr);
    *bstr = n;
    return TRUE;
}
// A null text gives a new empty string, not a failure.
INT SysReAllocString(BSTR* bstr, const OLECHAR* text) {
    return SysReAllocStringLen(bstr, text, text ? static_cast<UINT>(WLen(text)) : 0);
}

// ---- dates ----------------------------------------------------------------

namespace {
// Days from 1970-01-01 for a civil date (proleptic Gregorian).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    // Counts each year from March, so January and February belong to the previous year and the
    // leap day falls at the end of the year.
    y -= m <= 2;
    // An era is a 400-year cycle of 146097 days; subtracting 399 first makes the division round
    // down for negative years.
    LONGLONG era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    // doy is the day of the March-based year: January 1 gives (153 * 10 + 2) / 5 = 306.
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Trace for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
    // 719468 = 0, so that date maps to day 0.
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}
// Inverse of DaysFromCivil. It splits the count into 400-year eras, finds the year within the era
// after correcting for leap days, then finds the March-based month and day. It moves January and
// February back into the following civil year.
void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
    z += 719468;
    LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<LONGLONG>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}
// Equals -25569. Variant day 0 is 1899-12-30, so subtracting this turns a 1970-based day count
// into a variant day, and adding it goes the other way.
const LONGLONG kEpochOffset = DaysFromCivil(1899, 12, 30);  // days 1970 -> 1899-12-30 (negative)
}  // namespace

// Counts whole days from 1899-12-30 and adds the time as a fraction of a day; wDayOfWeek and
// wMilliseconds are not read. For 1900-01-01 12:00:00: days 2, frac 0.5, result 2.5. Before day 0
// the fraction is subtracted, so its magnitude still gives the time: 1899-12-29 06:00 gives -1 -
// 0.25 = -1.25.
INT SystemTimeToVariantTime(const SYSTEMTIME* st, DOUBLE* vtime) {
    if (!st || !vtime) return FALSE;
    if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wYear > 9999)
        return FALSE;
    LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kEpochOffset;
    double frac = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
    *vtime = days >= 0 ? days + frac : days - frac;
    return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* st) {
    // The bounds are exclusive, and a NaN fails the comparison, so it is rejected too.
    if (!st || !(vtime > -657435.0 && vtime < 2958466.0)) return FALSE;
    // The magnitude of the fractional part is the time of day, matching the encoding above: -1.25
    // gives day -1 and 0.25 * 86400 = 21600 seconds, which is 06:00:00.
    double whole = std::trunc(vtime);
    double frac = std::fabs(vtime - whole);
    LONGLONG secs = std::llround(frac * 86400.0);
    LONGLONG days = static_cast<LONGLONG>(whole);
    // A fraction within half a second of a whole day rounds to 86400 seconds, so the day moves one
    // step away from zero: 2.9999999999 becomes day 3 at 00:00:00.
    if (secs >= 86400) {
        secs -= 86400;
        days += vtime >= 0 ? 1 : -1;
    }
    LONGLONG y;
    unsigned m, d;
    CivilFromDays(days + kEpochOffset, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    // Sunday is 0. Adding 7 keeps a negative remainder non-negative: day 0 gives 4, and day -1
    // gives (-1 + 7 + 4) % 7 = 3.
    st->wDayOfWeek =
        static_cast<WORD>(((days + kEpochOffset) % 7 + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    st->wHour = static_cast<WORD>(secs / 3600);
    st->wMinute = static_cast<WORD>(secs / 60 % 60);
    st->wSecond = static_cast<WORD>(secs % 60);
    // Sub-second parts are lost in the rounding to whole seconds above.
    st->wMilliseconds = 0;
    return TRUE;
}

// ---- VARIANT ----------------------------------------------------------------

void VariantInit(VARIANTARG* v) {
    // Null is ignored. The memset zeros the whole union, so no stale pointer survives a later
    // VariantClear.
    if (!v) return;
    std::memset(v, 0, sizeof(*v));
    v->vt = VT_EMPTY;
}

// Releases what a by-value variant owns: it frees the BSTR or releases the interface. A
// by-reference variant only borrows its target, so nothing is freed. The variant is then reset to
// VT_EMPTY.
HRESULT VariantClear(VARIANTARG* v) {
    if (!v) return E_INVALIDARG;
    if (!(v->vt & VT_BYREF)) {
        switch (v->vt & VT_TYPEMASK) {
            case VT_BSTR:
                SysFreeString(v->bstrVal);
                break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                if (v->punkVal) v->punkVal->Release();
                break;
            default:
                break;
        }
        if (v->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
    }
    VariantInit(v);
    return S_OK;
}

// Builds the copy in tmp first, so a failed string allocation leaves dest untouched. The old
// contents of dest are released only once the copy is ready.
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
    if (!dest || !src) return E_INVALIDARG;
    // Copying onto itself returns early, because clearing dest would free the source.
    if (dest == src) return S_OK;
    if (src->vt & VT_ARRAY) return DISP_E_BADVARTYPE;
    // A by-reference source copies its pointer only, so dest borrows the same target.
    VARIANT tmp = *src;
    if (!(src->vt & VT_BYREF)) {
        switch (src->vt) {
            case VT_BSTR:
                if (src->bstrVal) {
                    // The string is copied by byte length, so embedded zeros and odd lengths
                    // survive the copy.
                    tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                                        SysStringByteLen(src->bstrVal));
                    if (!tmp.bstrVal) return E_OUTOFMEMORY;
                }
                break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                // Interfaces are shared and AddRef'd, not duplicated; each copy must be cleared on
                // its own.
                if (src->punkVal) src->punkVal->AddRef();
                break;
            default:
                break;
        }
    }
    VariantClear(dest);
    *dest = tmp;
    return S_OK;
}

// Reads a VT_BYREF source into the by-value temporary v, which only borrows the pointee.
// VariantCopy then gives dest its own copy, duplicating a BSTR and AddRef'ing an interface, which
// is why v is never cleared. A by-reference type without a case, such as VT_I1, gives
// DISP_E_BADVARTYPE.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
    if (!dest || !src) return E_INVALIDARG;
    if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
    VARIANT v;
    VariantInit(&v);
    VARTYPE t = src->vt & ~VT_BYREF;
    if (!src->byref) return E_INVALIDARG;
    switch (t) {
        case VT_I2:
            v.iVal = *src->piVal;
            break;
        case VT_I4:
            v.lVal = *src->plVal;
            break;
        case VT_R4:
            v.fltVal = *src->pfltVal;
            break;
        case VT_R8:
            v.dblVal = *src->pdblVal;
            break;
        case VT_CY:
            v.cyVal = *src->pcyVal;
            break;
        case VT_DATE:
            v.date = *src->pdate;
            break;
        case VT_BOOL:
            v.boolVal = *src->pboolVal;
            break;
        case VT_ERROR:
            v.scode = *src->pscode;
            break;
        case VT_UI1:
            v.bVal = *src->pbVal;
            break;
        // VT_I8 and VT_UI8 share the same 64-bit storage, so one read covers both.
        case VT_I8:
        case VT_UI8:
            v.llVal = *src->pllVal;
            break;
        case VT_BSTR:
            v.bstrVal = *src->pbstrVal;
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            v.punkVal = *src->ppunkVal;
            break;
        // The target is another VARIANT, which may itself be by reference; the recursion keeps
        // following pointers until it reaches a by-value variant.
        case VT_VARIANT:
            return VariantCopyInd(dest, src->pvarVal);
        default:
            return DISP_E_BADVARTYPE;
    }
    v.vt = t;
    return VariantCopy(dest, &v);
}

namespace {

// Strips only spaces and tabs, at both ends; text made only of blanks becomes empty.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// Takes the length from the prefix, so embedded zeros are kept. A null BSTR gives an empty string.
std::string BstrText(BSTR b) {
    return b ? Utf16ToUtf8(std::u16string(b, SysStringLen(b))) : std::string();
}

// Returns nullptr when allocation fails; the VT_BSTR conversion turns that into E_OUTOFMEMORY.
BSTR MakeBstr(const std::string& utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

// %G gives an upper-case exponent and drops trailing zeros. With 15 digits, 0.5 prints as "0.5"
// and 1e20 as "1E+20".
std::string FormatDouble(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*G", digits, v);
    return buf;
}

std::string FormatDate(DATE d) {
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(d, &st)) return std::string();
    char buf[64];
    bool hasTime = st.wHour || st.wMinute || st.wSecond;
    bool hasDate = std::trunc(d) != 0;
    if (hasDate && hasTime) {
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth,
                      st.wDay, st.wHour, st.wMinute, st.wSecond);
    } else if (hasTime) {
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", st.wHour, st.wMinute, st.wSecond);
    } else {
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
    }
    return buf;
}

// Tries three forms in turn: date with time, date only, then time only. Each must use up the whole
// string, which %n checks. The defaults make a date-only string midnight. Field validity is left
// to SystemTimeToVariantTime, so "2026-13-01" fails.
bool ParseDate(const std::string& s, DATE& out) {
    unsigned y = 1899, mo = 12, d = 30, h = 0, mi = 0, se = 0;
    int n = 0;
    SYSTEMTIME st{};
    // n is reset before each later attempt because a scan that stops early never writes it. A
    // count left over from the previous form could otherwise equal the length.
    if (std::sscanf(s.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &se, &n) == 6 &&
        n == static_cast<int>(s.size())) {
    } else if (n = 0, std::sscanf(s.c_str(), "%4u-%2u-%2u%n", &y, &mo, &d, &n) == 3 &&
                          n == static_cast<int>(s.size())) {
    } else if (n = 0, std::sscanf(s.c_str(), "%2u:%2u:%2u%n", &h, &mi, &se, &n) == 3 &&
                          n == static_cast<int>(s.size())) {
        // The earlier scans that failed may have stored part of a date: "12:00:00" leaves y at 12.
        // The date is therefore restored to day 0, so "12:00:00" becomes 0.5.
        y = 1899, mo = 12, d = 30;
    } else {
        return false;
    }
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(se);
    return SystemTimeToVariantTime(&st, &out) != FALSE;
}

// A source value reduced to one of: integer, double, text, bool, date, cy.
struct Scalar {
    enum Kind { Empty, Int, Real, Text, Bool, Date, Cy } kind = Empty;
    // Holds the value for Int and Bool (-1 or 0), and for Cy as the raw count scaled by 10000. For
    // VT_UI8 it holds a wrapped copy only.
    LONGLONG i = 0;
    // Valid only when isUnsigned is set, which only a VT_UI8 source does.
    ULONGLONG u = 0;
    bool isUnsigned = false;
    // Holds the value for Real and for Date, where it is the variant day number.
    double r = 0;
    std::string text;
};

// Maps the exact vt to a Scalar; VariantChangeTypeEx has already removed any by-reference form.
// VT_NULL, VT_ERROR, interfaces and any other type give DISP_E_TYPEMISMATCH.
HRESULT ToScalar(const VARIANT& v, Scalar& s) {
    switch (v.vt) {
        case VT_EMPTY:
            s.kind = Scalar::Empty;
            return S_OK;
        case VT_I1:
            s.kind = Scalar::Int, s.i = v.cVal;
            return S_OK;
        case VT_UI1:
            s.kind = Scalar::Int, s.i = v.bVal;
            return S_OK;
        case VT_I2:
            s.kind = Scalar::Int, s.i = v.iVal;
            return S_OK;
        case VT_UI2:
            s.kind = Scalar::Int, s.i = v.uiVal;
            return S_OK;
        case VT_I4:
        case VT_INT:
            s.kind = Scalar::Int, s.i = v.lVal;
            return S_OK;
        case VT_UI4:
        case VT_UINT:
            s.kind = Scalar::Int, s.i = v.ulVal;
            return S_OK;
        case VT_I8:
            s.kind = Scalar::Int, s.i = v.llVal;
            return S_OK;
        case VT_UI8:
            // Values above the LONGLONG maximum wrap in i, so a reader must check isUnsigned
            // before trusting i.
            s.kind = Scalar::Int, s.u = v.ullVal, s.isUnsigned = true,
            s.i = static_cast<LONGLONG>(v.ullVal);
            return S_OK;
        case VT_R4:
            s.kind = Scalar::Real, s.r = v.fltVal;
            return S_OK;
        case VT_R8:
            s.kind = Scalar::Real, s.r = v.dblVal;
            return S_OK;
        case VT_DATE:
            s.kind = Scalar::Date, s.r = v.date;
            return S_OK;
        case VT_CY:
            s.kind = Scalar::Cy, s.i = v.cyVal.int64;
            return S_OK;
        case VT_BOOL:
            // Any nonzero boolVal counts as true and is stored as -1.
            s.kind = Scalar::Bool, s.i = v.boolVal ? -1 : 0;
            return S_OK;
        case VT_BSTR:
            s.kind = Scalar::Text, s.text = BstrText(v.bstrVal);
            return S_OK;
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// The value as a double (for reals, dates, CY) or exact integer.
HRESULT AsNumber(const Scalar& s, bool& isInt, LONGLONG& i, double& r) {
    // Integers and booleans come back exact in i. Reals, dates and CY come back as a double in r,
    // with CY divided by 10000 (15000 gives 1.5). Empty reads as 0. Text is trimmed and parsed
    // first as a whole base-10 long long, then as a double: "42" gives integer 42, "1e3" stops
    // strtoll at 'e' and gives 1000.0, and "abc" is a type mismatch.
    switch (s.kind) {
        case Scalar::Empty:
            isInt = true, i = 0;
            return S_OK;
        case Scalar::Int:
        case Scalar::Bool:
            // A VT_UI8 value above the LONGLONG maximum cannot fit in i, so it is passed as a
            // double and may lose its low bits.
            if (s.isUnsigned &&
                s.u > static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max())) {
                isInt = false, r = static_cast<double>(s.u);
                return S_OK;
            }
            isInt = true, i = s.i;
            return S_OK;
        case Scalar::Real:
        case Scalar::Date:
            isInt = false, r = s.r;
            return S_OK;
        case Scalar::Cy:
            isInt = false, r = static_cast<double>(s.i) / 10000.0;
            return S_OK;
        case Scalar::Text: {
            std::string t = Trim(s.text);
            if (t.empty()) return DISP_E_TYPEMISMATCH;
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(t.c_str(), &end, 10);
            // "99999999999" parses here as an exact integer; the caller checks the target range
            // later.
            if (*end == 0) {
                if (errno == ERANGE) return DISP_E_OVERFLOW;
                isInt = true, i = v;
                return S_OK;
            }
            errno = 0;
            double d = std::strtod(t.c_str(), &end);
            if (*end != 0 || std::isnan(d)) return DISP_E_TYPEMISMATCH;
            if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
            isInt = false, r = d;
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

// Rounds a non-integer to the nearest value, ties to even in the default rounding mode: 2.5 gives
// 2, 3.5 gives 4 and -2.5 gives -2. It then checks the inclusive range [lo, hi]; a NaN fails that
// comparison and reports overflow.
HRESULT ToInteger(const Scalar& s, LONGLONG lo, LONGLONG hi, LONGLONG& out) {
    bool isInt;
    LONGLONG i;
    double r;
    HRESULT hr = AsNumber(s, isInt, i, r);
    if (FAILED(hr)) return hr;
    if (!isInt) {
        double n = std::nearbyint(r);  // round half to even
        if (!(n >= static_cast<double>(lo) && n <= static_cast<double>(hi))) return DISP_E_OVERFLOW;
        out = static_cast<LONGLONG>(n);
        return S_OK;
    }
    if (i < lo || i > hi) return DISP_E_OVERFLOW;
    out = i;
    return S_OK;
}

// Integers above 2^53 may round when they are widened to double.
HRESULT ToReal(const Scalar& s, double& out) {
    bool isInt;
    LONGLONG i;
    double r;
    HRESULT hr = AsNumber(s, isInt, i, r);
    if (FAILED(hr)) return hr;
    out = isInt ? static_cast<double>(i) : r;
    return S_OK;
}

// Empty gives an empty string and Int prints in decimal. Real prints with 15 significant digits.
// Bool prints "-1" or "0" unless VARIANT_ALPHABOOL is set, which gives "True" or "False". Text
// passes through unchanged.
HRESULT ToText(const Scalar& s, USHORT flags, std::string& out) {
    char buf[64];
    switch (s.kind) {
        case Scalar::Empty:
            out.clear();
            return S_OK;
        case Scalar::Int:
            if (s.isUnsigned) {
                std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(s.u));
            } else {
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(s.i));
            }
            out = buf;
            return S_OK;
        case Scalar::Real:
            out = FormatDouble(s.r, 15);
            return S_OK;
        case Scalar::Date:
            out = FormatDate(s.r);
            return out.empty() ? DISP_E_OVERFLOW : S_OK;
        case Scalar::Bool:
            out = (flags & VARIANT_ALPHABOOL) ? (s.i ? "True" : "False") : (s.i ? "-1" : "0");
            return S_OK;
        case Scalar::Cy: {
            LONGLONG v = s.i;
            bool neg = v < 0;
            // Negating in unsigned arithmetic also covers the LONGLONG minimum, whose magnitude
            // has no signed form.
            ULONGLONG a = neg ? 0 - static_cast<ULONGLONG>(v) : static_cast<ULONGLONG>(v);
            std::snprintf(buf, sizeof buf, "%s%llu.%04llu", neg ? "-" : "",
                          static_cast<unsigned long long>(a / 10000),
                          static_cast<unsigned long long>(a % 10000));
            out = buf;
            while (!out.empty() && out.back() == '0') out.pop_back();
            if (!out.empty() && out.back() == '.') out.pop_back();
            return S_OK;
        }
        case Scalar::Text:
            out = s.text;
            return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

// Compares lowercased bytes; the unsigned char casts keep negative values away from tolower.
// Strings of different lengths never match.
bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The LCID is ignored. The source is first turned into the owning by-value copy in, so src and
// dest may be the same variant. dest is overwritten only on success and stays unchanged on
// failure. The checks run in order: same type is a copy, VT_EMPTY always succeeds, VT_NULL
// converts only to itself, interfaces convert only to each other, and everything else goes through
// Scalar.
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags,
                            VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    VARIANT in;
    VariantInit(&in);
    HRESULT hr = VariantCopyInd(&in, src);
    if (FAILED(hr)) return hr;
    VARIANT out;
    VariantInit(&out);
    // Setting the target type up front means each branch fills in only the value.
    out.vt = vt;
    // The comparison comes after dereferencing, so VT_BYREF|VT_I4 to VT_I4 is a plain copy.
    if (in.vt == vt) {
        hr = VariantCopy(&out, &in);
    } else if (vt == VT_EMPTY) {
        // VariantInit also resets out.vt to VT_EMPTY.
        VariantInit(&out);
    } else if (in.vt == VT_NULL) {
        hr = vt == VT_NULL ? S_OK : DISP_E_TYPEMISMATCH;
    } else if (vt == VT_NULL) {
        hr = DISP_E_TYPEMISMATCH;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH || in.vt == VT_UNKNOWN ||
               in.vt == VT_DISPATCH) {
        // QueryInterface returns a new reference that out then owns. A null interface pointer is a
        // type mismatch.
        if ((in.vt == VT_UNKNOWN || in.vt == VT_DISPATCH) &&
            (vt == VT_UNKNOWN || vt == VT_DISPATCH) && in.punkVal) {
            void* p = nullptr;
            hr = in.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
            out.punkVal = static_cast<IUnknown*>(p);
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
    } else {
        Scalar s;
        hr = ToScalar(in, s);
        LONGLONG i = 0;
        double r = 0;
        if (SUCCEEDED(hr)) {
            switch (vt) {
                case VT_I1:
                    // Each integer target stores its field even when ToInteger fails; the failure
                    // path below throws away out.
                    hr = ToInteger(s, -128, 127, i), out.cVal = static_cast<CHAR>(i);
                    break;
                case VT_UI1:
                    hr = ToInteger(s, 0, 255, i), out.bVal = static_cast<BYTE>(i);
                    break;
                case VT_I2:
                    hr = ToInteger(s, -32768, 32767, i), out.iVal = static_cast<SHORT>(i);
                    break;
                case VT_UI2:
                    hr = ToInteger(s, 0, 65535, i), out.uiVal = static_cast<USHORT>(i);
                    break;
                case VT_I4:
                case VT_INT:
                    hr = ToInteger(s, std::numeric_limits<LONG>::min(),
                                   std::numeric_limits<LONG>::max(), i);
                    out.lVal = static_cast<LONG>(i);
                    break;
                case VT_UI4:
                case VT_UINT:
                    hr = ToInteger(s, 0, 0xFFFFFFFFll, i), out.ulVal = static_cast<ULONG>(i);
                    break;
                case VT_I8:
                    hr = ToInteger(s, std::numeric_limits<LONGLONG>::min(),
                                   std::numeric_limits<LONGLONG>::max(), i);
                    out.llVal = i;
                    break;
                case VT_UI8:
                    // A VT_UI8 source keeps its full unsigned range. Any other source is capped at
                    // the LONGLONG maximum, and negatives overflow, so -1 gives DISP_E_OVERFLOW.
                    if (s.kind == Scalar::Int && s.isUnsigned) {
                        out.ullVal = s.u;
                    } else {
                        hr = ToInteger(s, 0, std::numeric_limits<LONGLONG>::max(), i);
                        out.ullVal = static_cast<ULONGLONG>(i);
                    }
                    break;
                case VT_R4:
                    hr = ToReal(s, r);
                    // Only finite values beyond float range are reported as overflow.
                    if (SUCCEEDED(hr) && std::isfinite(r) &&
                        std::fabs(r) > std::numeric_limits<float>::max())
                        hr = DISP_E_OVERFLOW;
                    out.fltVal = static_cast<float>(r);
                    break;
                case VT_R8:
                    hr = ToReal(s, r), out.dblVal = r;
                    break;
                case VT_CY:
                    hr = ToReal(s, r);
                    if (SUCCEEDED(hr)) {
                        // Scales to ten-thousandths and rounds ties to even: 1.23456 becomes
                        // 12345.6, then 12346. A NaN fails the bound check and reports overflow.
                        double c = std::nearbyint(r * 10000.0);
                        if (!(std::fabs(c) < 9.2e18)) hr = DISP_E_OVERFLOW;
                        out.cyVal.int64 = static_cast<LONGLONG>(c);
                    }
                    break;
                case VT_DATE:
                    // Text is first tried in one of ParseDate's forms and then as a number, so
                    // "2.5" becomes day 2.5.
                    if (s.kind == Scalar::Text) {
                        if (!ParseDate(Trim(s.text), out.date)) {
                            hr = ToReal(s, r);
                            out.date = r;
                        }
                    } else {
                        hr = ToReal(s, r);
                        out.date = r;
                    }
                    // Uses the same exclusive bounds as VariantTimeToSystemTime, so any date
                    // stored here can be turned back into fields.
                    if (SUCCEEDED(hr) && !(out.date > -657435.0 && out.date < 2958466.0))
                        hr = DISP_E_OVERFLOW;
                    break;
                case VT_BOOL:
                    // "true" and "false" match in any letter case after trimming. Other text must
                    // be numeric, so "yes" is a type mismatch. Any nonzero number becomes
                    // VARIANT_TRUE.
                    if (s.kind == Scalar::Text && EqualsNoCase(Trim(s.text), "true")) {
                        out.boolVal = VARIANT_TRUE;
                    } else if (s.kind == Scalar::Text && EqualsNoCase(Trim(s.text), "false")) {
                        out.boolVal = VARIANT_FALSE;
                    } else {
                        hr = ToReal(s, r);
                        out.boolVal = r != 0 ? VARIANT_TRUE : VARIANT_FALSE;
                    }
                    break;
                case VT_BSTR: {
                    std::string t;
                    hr = ToText(s, flags, t);
                    if (SUCCEEDED(hr)) {
                        out.bstrVal = MakeBstr(t);
                        if (!out.bstrVal) hr = E_OUTOFMEMORY;
                    }
                    break;
                }
                // Only Int scalars from the LONG minimum up to 0xFFFFFFFF are taken, and they wrap
                // into SCODE. Bool is a separate kind, so it is rejected.
                case VT_ERROR:
                    if (s.kind == Scalar::Int && s.i >= std::numeric_limits<LONG>::min() &&
                        s.i <= 0xFFFFFFFFll) {
                        out.scode = static_cast<SCODE>(s.i);
                    } else {
                        hr = DISP_E_TYPEMISMATCH;
                    }
                    break;
                default:
                    // A target with no case here, such as VT_VARIANT, reports a bad type.
                    hr = DISP_E_BADVARTYPE;
                    break;
            }
        }
    }
    // in is an owning copy, so it is released whether the conversion succeeded or failed.
    VariantClear(&in);
    if (FAILED(hr)) {
        // A non-BSTR target is reset to VT_EMPTY, so VariantClear does not treat partly written
        // bits as owned. A BSTR target holds either null or a string this call allocated, and
        // VariantClear frees either.
        if (vt != VT_BSTR) out.vt = VT_EMPTY;
        VariantClear(&out);
        return hr;
    }
    // The old contents of dest are released only now, once the new value is complete.
    VariantClear(dest);
    *dest = out;
    return S_OK;
}

// Calls VariantChangeTypeEx with LCID 0, which that function never reads.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
    return VariantChangeTypeEx(dest, src, 0, flags, vt);
}
