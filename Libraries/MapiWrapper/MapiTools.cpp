/*
 * Serialises counted data to COM streams and to growable memory buffers, reads and writes single
 * MAPI properties, converts VARIANTs into SPropValues, and parses hex and GUID text. Stream and
 * buffer writers share one layout: a native LONG count, then the bytes, with strings also carrying
 * a trailing terminator that the count leaves out. Stream readers check each count against the
 * bytes left before allocating anything. Buffer readers take a cursor and an end pointer, and move
 * the cursor only on success. MAPI allocations are chained to a parent with MAPIAllocateMore where
 * one is given, so freeing the parent releases them.
 */
#include "MapiTools.h"

#include <cstdlib>
#include <cstring>

#include "ComHold.h"
#include "ErrorNames.h"
#include "winlayer/com.h"

// ---- streams ----

namespace {

// Bytes between the stream's position and its end.
HRESULT BytesLeft(IStream* stream, ULONGLONG* left) {
    // Seeking zero bytes from the current position moves nothing but reports the absolute offset
    // in pos.
    LARGE_INTEGER zero{};
    ULARGE_INTEGER pos{};
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &pos);
    if (FAILED(hr)) return hr;
    // STATFLAG_NONAME keeps Stat from allocating a name that would need freeing. The result is
    // clamped to zero when the position is past the end, so size 10 and position 12 give 0 rather
    // than a wrapped value.
    STATSTG stat{};
    hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    *left = stat.cbSize.QuadPart > pos.QuadPart ? stat.cbSize.QuadPart - pos.QuadPart : 0;
    return S_OK;
}

// IStream::Read may succeed with fewer bytes than asked for; a short read becomes STG_E_READFAULT,
// so callers can treat any success as a full read.
HRESULT ReadExact(IStream* stream, void* out, ULONG size) {
    ULONG n = 0;
    HRESULT hr = stream->Read(out, size, &n);
    if (FAILED(hr)) return hr;
    return n == size ? S_OK : STG_E_READFAULT;
}

// A partial write becomes STG_E_MEDIUMFULL, so success always means all size bytes went out.
HRESULT WriteExact(IStream* stream, const void* data, ULONG size) {
    ULONG n = 0;
    HRESULT hr = stream->Write(data, size, &n);
    if (FAILED(hr)) return hr;
    return n == size ? S_OK : STG_E_MEDIUMFULL;
}

// A count read from a stream, checked against the bytes left.
HRESULT ReadCount(IStream* stream, ULONG extra, ULONG* count) {
    LONG n = 0;
    HRESULT hr = StreamReadLong(stream, &n);
    if (FAILED(hr)) return hr;
    ULONGLONG left = 0;
    hr = BytesLeft(stream, &left);
    if (FAILED(hr)) return hr;
    // extra counts bytes that must follow the counted ones. StreamReadString passes 1 for the
    // terminator, so a count of 5 needs 6 bytes left. Negative or oversized counts are rejected
    // before any buffer is sized from them. The sum is done in ULONGLONG, so it cannot wrap.
    if (n < 0 || static_cast<ULONGLONG>(n) + extra > left) return STG_E_READFAULT;
    *count = static_cast<ULONG>(n);
    return S_OK;
}

}  // namespace

// Writes the four bytes of value in native order, with no marker or padding.
HRESULT StreamWriteLong(IStream* stream, LONG value) {
    return WriteExact(stream, &value, sizeof value);
}

HRESULT StreamReadLong(IStream* stream, LONG* value) {
    return ReadExact(stream, value, sizeof *value);
}

// The count goes first, then exactly cb raw bytes with no terminator. An empty binary writes only
// the count, and lpb is never touched.
HRESULT StreamWriteBinary(IStream* stream, const SBinary& value) {
    HRESULT hr = StreamWriteLong(stream, static_cast<LONG>(value.cb));
    if (FAILED(hr) || value.cb == 0) return hr;
    return WriteExact(stream, value.lpb, value.cb);
}

HRESULT StreamReadBinary(IStream* stream, SBinary* value, void* parent) {
    // The output is cleared first, so a failure before allocation leaves an empty SBinary rather
    // than stale pointers.
    value->cb = 0;
    value->lpb = nullptr;
    ULONG count = 0;
    HRESULT hr = ReadCount(stream, 0, &count);
    if (FAILED(hr)) return hr;
    void* block = nullptr;
    // Chaining to parent lets the data be freed with it. With no parent, or when chaining fails, a
    // standalone buffer is used that the caller must free with MAPIFreeBuffer. A zero count still
    // allocates one byte, so lpb is non-null on success.
    if (!parent || FAILED(MAPIAllocateMore(count ? count : 1, parent, &block))) {
        block = nullptr;
        hr = MAPIAllocateBuffer(count ? count : 1, &block);
        if (FAILED(hr)) return hr;
    }
    // value is filled even when this read fails, so the caller receives and must release the block
    // either way.
    hr = count ? ReadExact(stream, block, count) : S_OK;
    value->cb = count;
    value->lpb = static_cast<LPBYTE>(block);
    return hr;
}

// Null is written as empty. The count excludes the terminator but the terminator is written, so
// "abc" gives the count 3 followed by 4 bytes. StreamReadString expects exactly this.
HRESULT StreamWriteString(IStream* stream, const char* text) {
    if (!text) text = "";
    ULONG n = static_cast<ULONG>(std::strlen(text));
    HRESULT hr = StreamWriteLong(stream, static_cast<LONG>(n));
    if (FAILED(hr)) return hr;
    return WriteExact(stream, text, n + 1);
}

// The capacity hint is the whole stream size, not the bytes left, and only sizes below 2 GiB are
// used. If Stat fails, nothing is reserved.
void ReserveStreamSize(IStream* stream, std::string& text) {
    STATSTG stat{};
    if (SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart < (1ull << 31))
        text.reserve(static_cast<size_t>(stat.cbSize.QuadPart));
}

HRESULT StreamReadString(IStream* stream, std::string* text) {
    ULONG count = 0;
    // extra 1 makes ReadCount require room for the terminator after the counted characters.
    HRESULT hr = ReadCount(stream, 1, &count);
    if (FAILED(hr)) return hr;
    std::vector<char> buffer(static_cast<size_t>(count) + 1);
    hr = ReadExact(stream, buffer.data(), count + 1);
    if (FAILED(hr)) return hr;
    // The stored terminator byte is overwritten with zero whatever it held. assign then stops at
    // the first zero, so text is shorter than count when the data has an embedded zero.
    buffer[count] = 0;
    text->assign(buffer.data());
    return S_OK;
}

// ---- growing buffers ----

CGrowBuffer::CGrowBuffer(int step) : growStep(step > 0 ? step : 1024) {}

// The memory comes from realloc in Reserve, so free is the matching release; a buffer that never
// grew holds a null begin, which free accepts.
CGrowBuffer::~CGrowBuffer() {
    std::free(begin);
}

namespace {

// Capacity grows in whole steps of growStep until used plus bytes fits. With step 1024, 1000 bytes
// used and 100 requested, it goes from 1024 to 2048. The begin test forces a first allocation even
// for a zero-byte request, so begin is non-null after any Put.
void Reserve(CGrowBuffer& b, size_t bytes) {
    size_t used = b.Size();
    size_t capacity = static_cast<size_t>(b.capacity);
    if (capacity >= used + bytes && b.begin) return;
    while (capacity < used + bytes) capacity += static_cast<size_t>(b.growStep);
    // pos is rebased on the used count because realloc may move the block. On failure realloc
    // leaves the old block in place, so the buffer still owns it when the exception is thrown.
    char* block = static_cast<char*>(std::realloc(b.begin, capacity ? capacity : 1));
    if (!block) throw CMAPIException(MAPI_E_NOT_ENOUGH_MEMORY, nullptr);
    b.begin = block;
    b.pos = block + used;
    b.capacity = static_cast<int>(capacity);
}

// Copies n raw bytes at pos and advances it; any growth needed happens first in Reserve.
void Put(CGrowBuffer& b, const void* data, size_t n) {
    Reserve(b, n);
    std::memcpy(b.pos, data, n);
    b.pos += n;
}

}  // namespace

// Always returns 0; running out of memory shows up only as the CMAPIException thrown by Reserve.
int BufferAppendInt(CGrowBuffer& buffer, LONG value) {
    Put(buffer, &value, sizeof value);
    return 0;
}

// Same layout as StreamWriteString, a LONG count without the terminator and then the text with it,
// so "abc" takes 8 bytes.
int BufferAppendString(CGrowBuffer& buffer, const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    BufferAppendInt(buffer, static_cast<LONG>(n));
    Put(buffer, text, n + 1);
    return 0;
}

// The count is a single byte, so text longer than 255 returns -1 and appends nothing. Otherwise it
// writes the length byte, the text and its terminator, so "ab" takes 4 bytes.
int BufferAppendShortString(CGrowBuffer& buffer, const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    if (n > 255) return -1;
    unsigned char len = static_cast<unsigned char>(n);
    Put(buffer, &len, 1);
    Put(buffer, text, n + 1);
    return 0;
}

// A null cursor or fewer than sizeof(LONG) bytes before end returns false, and the cursor is left
// unmoved.
bool BufferReadInt(const char*& cursor, const char* end, LONG* value) {
    if (!cursor || end - cursor < static_cast<ptrdiff_t>(sizeof(LONG))) return false;
    std::memcpy(value, cursor, sizeof(LONG));
    cursor += sizeof(LONG);
    return true;
}

bool BufferReadString(const char*& cursor, const char* end, std::string* text) {
    // The count is read through the copy p, so cursor is untouched when any check fails. After the
    // count there must be n bytes plus one for the terminator.
    const char* p = cursor;
    LONG n = 0;
    if (!BufferReadInt(p, end, &n) || n < 0 || end - p < static_cast<ptrdiff_t>(n) + 1)
        return false;
    text->assign(p, static_cast<size_t>(n));
    // Cutting at strlen drops everything from an embedded zero onward.
    text->resize(std::strlen(text->c_str()));
    // The terminator byte is skipped whatever its value.
    cursor = p + n + 1;
    return true;
}

// A short string needs the length byte, n text bytes and a terminator, so n + 2 bytes in all; "ab"
// needs 4.
bool BufferReadShortString(const char*& cursor, const char* end, std::string* text) {
    if (!cursor || end - cursor < 1) return false;
    size_t n = static_cast<unsigned char>(*cursor);
    if (static_cast<size_t>(end - cursor) < n + 2) return false;
    text->assign(cursor + 1, n);
    text->resize(std::strlen(text->c_str()));
    cursor += n + 2;
    return true;
}

// ---- raw properties ----

namespace {

// Fetches one property when constructed and keeps it in holder, which the callers below read
// through GetString, GetBSTR and FromProp. v keeps its null initializer when prop is null, and hr
// is then MAPI_E_INVALID_OBJECT.
struct RawRead {
    RawRead(IMAPIProp* prop, ULONG tag) {
        hr = prop ? HrGetOneProp(prop, tag, &v) : MAPI_E_INVALID_OBJECT;
        holder = CPropValue(v, true);
    }
    HRESULT hr;
    SPropValue* v = nullptr;
    CPropValue holder;
};

}  // namespace

// Any fetch failure throws, including a property that is not found. A tag that does not ask for
// PT_STRING8, or a returned value of another type such as an error value, gives an empty string.
std::string GetRawStringProp(IMAPIProp* prop, ULONG tag) {
    RawRead r(prop, tag);
    if (FAILED(r.hr)) throw CMAPIException(r.hr, nullptr);
    if (PROP_TYPE(tag) == PT_STRING8 && r.v && PROP_TYPE(r.v->ulPropTag) == PT_STRING8)
        return r.v->Value.lpszA ? r.v->Value.lpszA : "";
    return std::string();
}

// Catches every exception and returns an empty string in its place.
std::string GetRawStringPropOrEmpty(IMAPIProp* prop, ULONG tag) {
    try {
        return GetRawStringProp(prop, tag);
    } catch (...) {
        return std::string();
    }
}

LONG GetRawLongProp(IMAPIProp* prop, ULONG tag) {
    RawRead r(prop, tag);
    // Failures throw with this context text; a null value gives 0.
    if (FAILED(r.hr)) throw CMAPIException(r.hr, "CGenMapiPropPtr::GetLongProp");
    return r.v ? r.v->Value.l : 0;
}

LONG GetRawLongPropDefault(IMAPIProp* prop, ULONG tag, LONG fallback) {
    RawRead r(prop, tag);
    // fallback covers every fetch failure as well as a null value.
    return SUCCEEDED(r.hr) && r.v ? r.v->Value.l : fallback;
}

// Any failure throws, so a returned code is always a success code.
HRESULT SetRawLongProp(IMAPIProp* prop, ULONG tag, LONG value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = value;
    HRESULT hr = prop ? HrSetOneProp(prop, &v) : MAPI_E_INVALID_OBJECT;
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiPropPtr::SetLongProp");
    return hr;
}

void SetRawLongPropChecked(IMAPIProp* prop, ULONG tag, LONG value) {
    // The null check comes first, so no value is built for a missing object; the set result goes
    // through HrCheck.
    if (!prop) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = value;
    HrCheck(HrSetOneProp(prop, &v));
}

// out is filled from holder only after r.hr has passed HrCheck.
void GetRawBinaryProp(CBinary& out, IMAPIProp* prop, ULONG tag) {
    RawRead r(prop, tag);
    HrCheck(r.hr);
    out.FromProp(r.holder);
}

// The match is made on the file name after the last backslash only, ASCII case-insensitive, and
// the first matching row is opened with best access. When nothing matches and create is true, a
// new attachment is made. created is set only on a successful create and never cleared, so the
// caller must initialise it.
HRESULT OpenAttachmentByName(IMessage* message, const char* name, IAttach** out, bool create,
                             int* created) {
    *out = nullptr;
    try {
        if (!message) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
        ComHold<IMAPITable> table;
        HrCheck(message->GetAttachmentTable(0, table.out()));
        CRowSet rows(QueryAllRows(table.get(), 2, PR_ATTACH_NUM, PR_ATTACH_FILENAME));
        std::string wanted = name ? name : "";
        for (ULONG i = 0; i < rows.Count(); ++i) {
            CPropValue number = rows.GetProp(i, 0);
            CPropValue file = rows.GetProp(i, 1);
            // Rows missing either column, or holding an error value there, are skipped rather than
            // failing the search.
            if (number.Type() != PT_LONG || file.Type() != PT_STRING8) continue;
            std::string text = file.value->Value.lpszA;
            size_t slash = text.rfind('\\');
            if (slash != std::string::npos) text = text.substr(slash + 1);
            if (text.size() != wanted.size()) continue;
            bool same = true;
            for (size_t k = 0; k < text.size() && same; ++k) {
                char a = text[k], b = wanted[k];
                // Adding 32 lowercases only 'A' to 'Z'; any other byte must match exactly.
                if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
                if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
                same = a == b;
            }
            if (same)
                return message->OpenAttach(static_cast<ULONG>(number.value->Value.l), nullptr,
                                           MAPI_BEST_ACCESS, out);
        }
        // With no match and no create, the result is S_OK with *out still null, so callers must
        // test the pointer and not just the code.
        if (!create) return S_OK;
        ULONG num = 0;
        HRESULT hr = message->CreateAttach(nullptr, 0, &num, out);
        if (SUCCEEDED(hr) && created) *created = 1;
        return hr;
    } catch (const CMAPIException& e) {
        return e.code;
    }
}

// Returns VT_EMPTY when the fetch fails. On success the value is read as ANSI text, converted to
// UTF-16 and returned as a BSTR that the caller must clear.
VARIANT HrGetProp(IMAPIProp* prop, ULONG tag) {
    VARIANT out;
    VariantInit(&out);
    RawRead r(prop, tag);
    if (HResultSucceeded(r.hr, "HrGetProp", __FILE__, __LINE__)) {
        std::u16string w = winlayer::com::AnsiToUtf16(r.holder.GetString());
        out.vt = VT_BSTR;
        out.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    }
    return out;
}

HRESULT HrGetPropBSTR(IMAPIProp* prop, ULONG tag, BSTR* out) {
    *out = nullptr;
    RawRead r(prop, tag);
    // *out stays null on failure; the fetch result is returned either way.
    if (HResultSucceeded(r.hr, nullptr, __FILE__, __LINE__)) *out = r.holder.GetBSTR();
    return r.hr;
}

// The VARIANT taken by value shares its resources with the caller's, so clearing it at the end
// hands ownership to this function, and the caller must not clear or use its own copy afterwards.
HRESULT HrSetProp(IMAPIProp* prop, ULONG tag, VARIANT value) {
    CPropValue v;
    v.Allocate(tag);
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopy(&copy, &value);
    if (FAILED(hr)) _com_issue_error(hr);
    // SetVariant converts copy using the tag given to Allocate and then clears copy itself, so it
    // is not cleared here.
    v.SetVariant(copy);
    // A null prop or a null converted value both give MAPI_E_INVALID_OBJECT.
    hr = prop && v.value ? HrSetOneProp(prop, v.value) : MAPI_E_INVALID_OBJECT;
    HRESULT cleared = VariantClear(&value);
    if (FAILED(cleared)) _com_issue_error(cleared);
    return hr;
}

// Never throws, and checks only the type of the returned value, not the type asked for in tag.
std::string GetRawStringPropStd(IMAPIProp* prop, ULONG tag) {
    RawRead r(prop, tag);
    if (SUCCEEDED(r.hr) && r.v && PROP_TYPE(r.v->ulPropTag) == PT_STRING8)
        return r.v->Value.lpszA ? r.v->Value.lpszA : "";
    return std::string();
}

HRESULT GetRawBinaryPropMapi(IMAPIProp* prop, ULONG tag, SBinary* dest) {
    RawRead r(prop, tag);
    // On a fetch failure or a non-binary value, dest is left untouched and r.hr is returned, which
    // for a type mismatch is a success code.
    if (SUCCEEDED(r.hr) && r.v && PROP_TYPE(r.v->ulPropTag) == PT_BINARY) {
        // The old buffer is freed before the new one is allocated, so if allocation fails dest is
        // already empty.
        if (dest->lpb) MAPIFreeBuffer(dest->lpb);
        dest->lpb = nullptr;
        dest->cb = 0;
        void* block = nullptr;
        // dest gets a standalone copy that the caller frees with MAPIFreeBuffer; a zero length
        // still allocates one byte.
        HRESULT hr = MAPIAllocateBuffer(r.v->Value.bin.cb ? r.v->Value.bin.cb : 1, &block);
        if (FAILED(hr)) return hr;
        if (r.v->Value.bin.cb) std::memcpy(block, r.v->Value.bin.lpb, r.v->Value.bin.cb);
        dest->cb = r.v->Value.bin.cb;
        dest->lpb = static_cast<LPBYTE>(block);
    }
    return r.hr;
}

// Null text is stored as an empty string; a null prop gives MAPI_E_INVALID_OBJECT.
HRESULT SetRawStringProp(IMAPIProp* prop, ULONG tag, const char* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text ? text : "");
    return prop ? HrSetOneProp(prop, &v) : MAPI_E_INVALID_OBJECT;
}

// Builds a zero-filled block with little-endian 32-bit values at offsets 0, 4 and 8, the URL's
// byte count including its 2-byte terminator at 40, and the URL as UTF-16LE from 44. For a
// 10-character URL the block is 70 bytes, offset 40 holds 22, the text fills 44 to 63, and 64 to
// 69 stay zero.
void SetFolderHomePage(CGenMapiPropPtr& folder, ULONG type, ULONG flags, const char* url) {
    std::u16string w = winlayer::com::AnsiToUtf16(url ? url : "");
    size_t chars = w.size();
    std::vector<BYTE> block(2 * chars + 50, 0);
    // Stores value low byte first in the four bytes starting at at.
    auto word = [&](size_t at, ULONG value) {
        for (int i = 0; i < 4; ++i) block[at + i] = static_cast<BYTE>(value >> (8 * i));
    };
    word(0, 2);
    word(4, type);
    word(8, flags);
    word(40, static_cast<ULONG>(2 * chars + 2));
    for (size_t i = 0; i < chars; ++i) {
        block[44 + 2 * i] = static_cast<BYTE>(w[i] & 0xFF);
        block[45 + 2 * i] = static_cast<BYTE>(w[i] >> 8);
    }
    SBinary bin{static_cast<ULONG>(block.size()), block.data()};
    folder.SetBinaryProp(PR_FOLDER_WEBVIEWINFO, &bin);
}

// ---- conversions ----

void SplitList(const char* text, std::vector<std::string>& out) {
    // Appends each non-empty piece between semicolons, so "a;;b;" adds "a" and "b". When nothing
    // was added, the whole string is added once, so "" adds one empty piece and ";;" adds ";;".
    std::string s = text ? text : "";
    size_t before = out.size();
    size_t start = 0;
    // The <= bound lets the last piece after the final semicolon be taken; start then passes the
    // end and the loop stops.
    while (start <= s.size()) {
        size_t cut = s.find(';', start);
        if (cut == std::string::npos) cut = s.size();
        if (cut > start) out.push_back(s.substr(start, cut - start));
        start = cut + 1;
    }
    if (out.size() == before) out.push_back(s);
}

// parent is required and null text copies as empty. Failure returns null instead of throwing.
char* MapiStrDup(const char* text, void* parent) {
    size_t n = std::strlen(text ? text : "") + 1;
    void* block = nullptr;
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>(n), parent, &block)) || !block) return nullptr;
    std::memcpy(block, text ? text : "", n);
    return static_cast<char*>(block);
}

// Counts wide characters by hand and copies them with the terminator into memory chained to
// parent; null on failure.
WCHAR* MapiWStrDup(const WCHAR* text, void* parent) {
    static const WCHAR empty[1] = {0};
    if (!text) text = empty;
    size_t n = 0;
    while (text[n]) ++n;
    void* block = nullptr;
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>((n + 1) * sizeof(WCHAR)), parent, &block)) ||
        !block)
        return nullptr;
    std::memcpy(block, text, (n + 1) * sizeof(WCHAR));
    return static_cast<WCHAR*>(block);
}

// Without a parent the copy is a standalone buffer. Allocation failure goes through HrCheck, so a
// null result is never returned.
char* MapiStrCopy(const char* text, void* parent) {
    size_t n = std::strlen(text ? text : "") + 1;
    void* block = nullptr;
    HrCheck(parent ? MAPIAllocateMore(static_cast<ULONG>(n), parent, &block)
                   : MAPIAllocateBuffer(static_cast<ULONG>(n), &block));
    std::memcpy(block, text ? text : "", n);
    return static_cast<char*>(block);
}

// The copied SPropValue and its text share one block, with the text right after the struct, so
// both are freed together. The old SPropValue is not freed here.
void ReplaceWithString(SPropValue** value, const char* text, void* parent) {
    size_t n = std::strlen(text ? text : "") + 1;
    void* block = nullptr;
    HrCheck(parent ? MAPIAllocateMore(static_cast<ULONG>(sizeof(SPropValue) + n), parent, &block)
                   : MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) + n), &block));
    auto* fresh = static_cast<SPropValue*>(block);
    *fresh = **value;
    char* where = reinterpret_cast<char*>(fresh + 1);
    std::memcpy(where, text ? text : "", n);
    fresh->Value.lpszA = where;
    *value = fresh;
}

void ReplaceWithWideString(SPropValue** value, const WCHAR* text, void* parent) {
    static const WCHAR empty[1] = {0};
    if (!text) text = empty;
    size_t n = 0;
    while (text[n]) ++n;
    // The struct and the wide text share one block, e.g. 5 characters add 12 bytes after the
    // SPropValue.
    size_t bytes = sizeof(SPropValue) + (n + 1) * sizeof(WCHAR);
    void* block = nullptr;
    // A parent that is the value being replaced cannot hold the new block.
    bool chain = parent && parent != *value;
    HrCheck(chain ? MAPIAllocateMore(static_cast<ULONG>(bytes), parent, &block)
                  : MAPIAllocateBuffer(static_cast<ULONG>(bytes), &block));
    auto* fresh = static_cast<SPropValue*>(block);
    *fresh = **value;
    auto* where = reinterpret_cast<WCHAR*>(fresh + 1);
    std::memcpy(where, text, (n + 1) * sizeof(WCHAR));
    fresh->Value.lpszW = where;
    // The old value goes when it was a block of its own, also when it was
    // given as its own parent (the new one does not live in it).
    if (!chain) MAPIFreeBuffer(*value);
    *value = fresh;
}

void VariantToPropValue(VARIANT* source, SPropValue** value, ULONG tag, void* parent) {
    // The tag is set on the existing value first. root is where extra memory is chained, which is
    // the value itself when no parent is given. A type pair that cannot be converted becomes
    // PT_ERROR with MAPI_E_BAD_VALUE, and an unhandled pair leaves only the new tag.
    SPropValue* v = *value;
    v->ulPropTag = tag;
    void* root = parent ? parent : v;
    ULONG type = PROP_TYPE(tag);
    auto fail = [&] {
        v->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
        v->Value.err = MAPI_E_BAD_VALUE;
    };
    // Numbers go only into numeric types (converted), never into pointer fields.
    auto number = [&](const VARIANT& src) {
        VARTYPE want;
        switch (type) {
            case PT_I2:
                want = VT_I2;
                break;
            case PT_LONG:
                want = VT_I4;
                break;
            case PT_R4:
                want = VT_R4;
                break;
            case PT_DOUBLE:
                want = VT_R8;
                break;
            case PT_CURRENCY:
                want = VT_CY;
                break;
            case PT_APPTIME:
                want = VT_DATE;
                break;
            case PT_BOOLEAN:
                want = VT_BOOL;
                break;
            case PT_STRING8:
            // String targets coerce the number to a BSTR and convert again through the VT_BSTR
            // path; t can then be cleared because that path copies the text into MAPI memory.
            case PT_UNICODE: {
                VARIANT t;
                VariantInit(&t);
                if (FAILED(VariantChangeType(&t, &src, 0, VT_BSTR))) {
                    fail();
                    return;
                }
                VariantToPropValue(&t, value, tag, parent);
                VariantClear(&t);
                return;
            }
            default:
                fail();
                return;
        }
        VARIANT c;
        VariantInit(&c);
        // VariantChangeType coerces as well as checks, so a VT_R8 of 3.7 into PT_LONG stores 4,
        // and values out of range fail.
        if (FAILED(VariantChangeType(&c, &src, 0, want))) {
            fail();
            return;
        }
        switch (type) {
            case PT_I2:
                v->Value.i = c.iVal;
                break;
            case PT_LONG:
                v->Value.l = c.lVal;
                break;
            case PT_R4:
                v->Value.flt = c.fltVal;
                break;
            case PT_DOUBLE:
                v->Value.dbl = c.dblVal;
                break;
            case PT_CURRENCY:
                v->Value.cur = c.cyVal;
                break;
            case PT_APPTIME:
                v->Value.at = c.date;
                break;
            case PT_BOOLEAN:
                // VARIANT_TRUE is -1, so masking stores 255 for true and 0 for false.
                v->Value.b = static_cast<unsigned short>(c.boolVal & 0xFF);
                break;
        }
        VariantClear(&c);
    };
    auto date = [&](DATE d) {
        // Dates go into numeric types through number as VT_DATE; only PT_SYSTIME goes through
        // SYSTEMTIME to FILETIME.
        if (type != PT_SYSTIME) {
            VARIANT src;
            VariantInit(&src);
            src.vt = VT_DATE;
            src.date = d;
            number(src);
            return;
        }
        SYSTEMTIME st{};
        VariantTimeToSystemTime(d, &st);
        SystemTimeToFileTime(&st, &v->Value.ft);
    };
    // VT_EMPTY and VT_NULL give 0, empty strings or an empty binary; PT_SYSTIME becomes an error
    // tag, and other types keep their old value under the new tag.
    switch (source->vt) {
        case VT_EMPTY:
        case VT_NULL:
            switch (type) {
                case PT_LONG:
                    v->Value.l = 0;
                    break;
                case PT_STRING8:
                    // Empty strings point at static storage, so nothing is allocated for them.
                    v->Value.lpszA = const_cast<char*>("");
                    break;
                case PT_UNICODE: {
                    static WCHAR empty[1] = {0};
                    v->Value.lpszW = empty;
                    break;
                }
                case PT_SYSTIME:
                    v->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
                    break;
                case PT_BINARY:
                    v->Value.bin.cb = 0;
                    v->Value.bin.lpb = nullptr;
                    break;
                default:
                    break;
            }
            break;
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_BOOL:
            number(*source);
            break;
        case VT_DATE:
            date(source->date);
            break;
        case VT_BSTR: {
            BSTR b = source->bstrVal;
            // The BSTR is converted to ANSI once. Numeric targets do not use that text; they
            // coerce the original BSTR through number.
            std::string text =
                b ? winlayer::com::Utf16ToAnsi(std::u16string(b, SysStringLen(b))) : "";
            switch (type) {
                case PT_I2:
                case PT_LONG:
                case PT_R4:
                case PT_DOUBLE:
                case PT_CURRENCY:
                case PT_APPTIME:
                case PT_BOOLEAN:
                    number(*source);
                    break;
                case PT_STRING8:
                    // MapiStrCopy throws on failure, while MapiWStrDup returns null, which is
                    // turned into an error value here.
                    v->Value.lpszA = MapiStrCopy(text.c_str(), root);
                    break;
                case PT_UNICODE: {
                    std::u16string w = winlayer::com::AnsiToUtf16(text);
                    v->Value.lpszW = MapiWStrDup(w.c_str(), root);
                    if (!v->Value.lpszW) fail();
                    break;
                }
                case PT_SYSTIME: {
                    VARIANT d;
                    VariantInit(&d);
                    if (FAILED(VariantChangeType(&d, source, 0, VT_DATE))) {
                        fail();
                        break;
                    }
                    date(d.date);
                    break;
                }
                case PT_BINARY: {
                    // A zero-length result still allocates one byte so lpb is not null.
                    std::vector<BYTE> bytes = HexToBytes(text.c_str());
                    void* block = nullptr;
                    HrCheck(MAPIAllocateMore(static_cast<ULONG>(bytes.size() ? bytes.size() : 1),
                                             root, &block));
                    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
                    v->Value.bin.cb = static_cast<ULONG>(bytes.size());
                    v->Value.bin.lpb = static_cast<LPBYTE>(block);
                    break;
                }
                case PT_MV_LONG: {
                    std::vector<std::string> pieces;
                    // Each piece is read with atol, which gives 0 for non-numeric text; since
                    // SplitList turns "" into one empty piece, an empty BSTR gives one value of 0,
                    // and "1;2;3" gives three.
                    SplitList(text.c_str(), pieces);
                    void* block = nullptr;
                    HrCheck(MAPIAllocateMore(static_cast<ULONG>(pieces.size() * sizeof(LONG)), root,
                                             &block));
                    auto* values = static_cast<LONG*>(block);
                    for (size_t i = 0; i < pieces.size(); ++i)
                        values[i] = std::atol(pieces[i].c_str());
                    v->Value.MVl.cValues = static_cast<ULONG>(pieces.size());
                    v->Value.MVl.lpl = values;
                    break;
                }
                case PT_MV_STRING8: {
                    std::vector<std::string> pieces;
                    SplitList(text.c_str(), pieces);
                    void* block = nullptr;
                    HrCheck(MAPIAllocateMore(static_cast<ULONG>(pieces.size() * sizeof(char*)),
                                             root, &block));
                    auto* values = static_cast<char**>(block);
                    // Each string is copied into its own block chained to root, next to the
                    // pointer array.
                    for (size_t i = 0; i < pieces.size(); ++i)
                        values[i] = MapiStrCopy(pieces[i].c_str(), root);
                    v->Value.MVszA.cValues = static_cast<ULONG>(pieces.size());
                    v->Value.MVszA.lppszA = values;
                    break;
                }
                case PT_MV_BINARY: {
                    // Each piece is the hexadecimal form of one value.
                    std::vector<std::string> pieces;
                    SplitList(text.c_str(), pieces);
                    void* block = nullptr;
                    HrCheck(MAPIAllocateMore(static_cast<ULONG>(pieces.size() * sizeof(SBinary)),
                                             root, &block));
                    auto* values = static_cast<SBinary*>(block);
                    for (size_t i = 0; i < pieces.size(); ++i) {
                        std::vector<BYTE> bytes = HexToBytes(pieces[i].c_str());
                        void* data = nullptr;
                        HrCheck(MAPIAllocateMore(
                            static_cast<ULONG>(bytes.size() ? bytes.size() : 1), root, &data));
                        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
                        values[i].cb = static_cast<ULONG>(bytes.size());
                        values[i].lpb = static_cast<LPBYTE>(data);
                    }
                    v->Value.MVbin.cValues = static_cast<ULONG>(pieces.size());
                    v->Value.MVbin.lpbin = values;
                    break;
                }
                default:
                    break;
            }
            break;
        }
        // Any other variant type leaves only the new tag on the value.
        default:
            break;
    }
}

// The conversion uses the value's current tag with no parent, so extra memory chains to the value
// itself; v is cleared afterwards whatever happened, and the result comes from GetNumber.
LONG CPropValue::SetVariant(VARIANT& v) {
    if (value) VariantToPropValue(&v, &value, value->ulPropTag, nullptr);
    HRESULT hr = VariantClear(&v);
    if (FAILED(hr)) _com_issue_error(hr);
    return GetNumber();
}

// Lowercase letters are shifted to uppercase, letters lose 55 and other characters lose 48, so 'A'
// gives 10, 'f' gives 15 and '7' gives 7. The cursor always moves one character.
int ReadHexDigit(const char*& cursor) {
    int c = static_cast<unsigned char>(*cursor++);
    if (c > 96) c -= 32;
    return c > 64 ? c - 55 : c - 48;
}

// The first digit is the high nibble, so "3F" gives 63.
int ReadHexByte(const char*& cursor) {
    int high = ReadHexDigit(cursor);
    return (high << 4) + ReadHexDigit(cursor);
}

// Words and longs are read most significant first, so "0102" gives 0x0102.
int ReadHexWord(const char*& cursor) {
    int high = ReadHexByte(cursor);
    return (high << 8) + ReadHexByte(cursor);
}

ULONG ReadHexLong(const char*& cursor) {
    ULONG high = static_cast<ULONG>(ReadHexWord(cursor));
    return (high << 16) + static_cast<ULONG>(ReadHexWord(cursor));
}

// Reads the 36-character 8-4-4-4-12 form; each separator position is skipped by ++p without
// looking at the character. "01234567-..." sets Data1 to 0x01234567.
bool GuidFromText(const char* text, GUID* guid) {
    if (!text || std::strlen(text) < 36) return false;
    const char* p = text;
    guid->Data1 = ReadHexLong(p);
    ++p;
    guid->Data2 = static_cast<USHORT>(ReadHexWord(p));
    ++p;
    guid->Data3 = static_cast<USHORT>(ReadHexWord(p));
    ++p;
    guid->Data4[0] = static_cast<BYTE>(ReadHexByte(p));
    guid->Data4[1] = static_cast<BYTE>(ReadHexByte(p));
    ++p;
    for (int i = 2; i < 8; ++i) guid->Data4[i] = static_cast<BYTE>(ReadHexByte(p));
    return true;
}

// Uses only the first 32 characters. Data1 is built from the first four bytes with the lowest
// first, so "78563412" gives 0x12345678, while Data2 and Data3 take their bytes highest first.
bool GuidFromHex(const char* text, GUID* guid) {
    if (!text || std::strlen(text) < 32) return false;
    std::vector<BYTE> b = HexToBytes(std::string(text, 32).c_str());
    guid->Data1 = static_cast<ULONG>(b[0]) | static_cast<ULONG>(b[1]) << 8 |
                  static_cast<ULONG>(b[2]) << 16 | static_cast<ULONG>(b[3]) << 24;
    guid->Data2 = static_cast<USHORT>(b[4] * 256 + b[5]);
    guid->Data3 = static_cast<USHORT>(b[6] * 256 + b[7]);
    std::memcpy(guid->Data4, &b[8], 8);
    return true;
}

// Gives the uppercase 36-character form without braces; 40 bytes hold it with its terminator.
std::string GuidToText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Compares the first 16 bytes of uid against four fixed values and returns the code paired with
// the first match. A uid shorter than 16 bytes, a null pointer or no match gives 1.
int GetStoreKindFromUID(const SBinary& uid) {
    static const BYTE kinds[4][16] = {{0x54, 0x94, 0xA1, 0xC0, 0x29, 0x7F, 0x10, 0x1B, 0xA5, 0x87,
                                       0x08, 0x00, 0x2B, 0x2A, 0x25, 0x17},
                                      {0x9E, 0xB4, 0x77, 0x00, 0x74, 0xE4, 0x11, 0xCE, 0x8C, 0x5E,
                                       0x00, 0xAA, 0x00, 0x42, 0x54, 0xE2},
                                      {0x78, 0xB2, 0xFA, 0x70, 0xAF, 0xF7, 0x11, 0xCD, 0x9B, 0xC8,
                                       0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A},
                                      {0x7B, 0xE3, 0xC3, 0x80, 0x5B, 0x0A, 0x11, 0xCE, 0xB4, 0xE1,
                                       0x00, 0xAA, 0x00, 0x51, 0x0E, 0x3B}};
    static const int result[4] = {2, 2, 3, 4};
    if (uid.cb < 16 || !uid.lpb) return 1;
    for (int i = 0; i < 4; ++i)
        if (std::memcmp(uid.lpb, kinds[i], 16) == 0) return result[i];
    return 1;
}

// Returns 0 for a null object, a failed fetch or a non-binary value, so 0 and 1 from
// GetStoreKindFromUID stay distinct. holder is built before the checks, so it wraps the fetched
// value on every return path.
int GetStoreKind(IMAPIProp* object) {
    if (!object) return 0;
    SPropValue* v = nullptr;
    HRESULT hr = HrGetOneProp(object, PR_MDB_PROVIDER, &v);
    CPropValue holder(v, true);
    if (FAILED(hr) || !v || PROP_TYPE(v->ulPropTag) != PT_BINARY) return 0;
    return GetStoreKindFromUID(v->Value.bin);
}
