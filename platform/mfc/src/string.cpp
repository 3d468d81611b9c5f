// CString: a heap block of header and text; the empty string shares one
// static block that is never written.
#include <afx.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
struct EmptyBlock {
    int length = 0;
    int capacity = 0;
    char text[8] = {};
};
EmptyBlock g_empty;
char* EmptyData() { return g_empty.text; }

int Len(LPCSTR s) { return s ? static_cast<int>(strlen(s)) : 0; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

// Grows the block to hold at least capacity characters plus a terminator, doubling the old
// capacity when that is larger, with a floor of 15. For example, a block of capacity 20 asked for
// 21 gets 40, and the shared empty block asked for 3 gets 15. The current text, including its
// terminator, is copied over before the old block is freed.
void CString::Reserve(int capacity) {
    // The shared empty block never takes this early return, so any call here, even Reserve(0),
    // leaves the string with a heap block of its own.
    if (m_pchData != EmptyData() && H()->capacity >= capacity) return;
    int cap = std::max(capacity, m_pchData == EmptyData() ? 0 : H()->capacity * 2);
    cap = std::max(cap, 15);
    // Allocates the header and the text in one block, with one extra byte for the terminator; the
    // text starts right after the header.
    auto* h = static_cast<Header*>(malloc(sizeof(Header) + static_cast<size_t>(cap) + 1));
    if (!h) throw std::bad_alloc();
    int n = GetLength();
    h->length = n;
    h->capacity = cap;
    char* d = reinterpret_cast<char*>(h + 1);
    memcpy(d, m_pchData, static_cast<size_t>(n) + 1);
    if (m_pchData != EmptyData()) free(H());
    m_pchData = d;
}

// Replaces the text with n characters from s. A count of zero or less frees the block and returns
// to the shared empty string.
void CString::Assign(LPCSTR s, int n) {
    if (n <= 0) {
        Empty();
        return;
    }
    // If s points into this string's own text, Reserve could free that text before memcpy reads
    // it. The text is therefore copied into a separate string first, and that string is moved in.
    if (s >= m_pchData && s <= m_pchData + GetLength()) {
        CString copy(s, n);
        *this = std::move(copy);
        return;
    }
    Reserve(n);
    memcpy(m_pchData, s, static_cast<size_t>(n));
    m_pchData[n] = 0;
    H()->length = n;
}

CString::CString() : m_pchData(EmptyData()) {}
// The new object starts on the shared empty block, so Assign's Reserve has a valid state to read.
CString::CString(const CString& s) : m_pchData(EmptyData()) { Assign(s.m_pchData, s.GetLength()); }
// The source is left on the shared empty block, so its destructor frees nothing and it stays
// usable.
CString::CString(CString&& s) noexcept : m_pchData(s.m_pchData) { s.m_pchData = EmptyData(); }
CString::CString(LPCSTR s) : m_pchData(EmptyData()) {
    // A pointer that passes IS_INTRESOURCE holds a resource id rather than text, so the string is
    // loaded from the resource table instead of being read.
    if (IS_INTRESOURCE(s) && s) LoadString(static_cast<UINT>(reinterpret_cast<uintptr_t>(s)));
    else Assign(s, Len(s));
}
CString::CString(LPCSTR s, int length) : m_pchData(EmptyData()) {
    // A null pointer gives the empty string, whatever the length is.
    if (s) Assign(s, length);
}
CString::CString(char c, int repeat) : m_pchData(EmptyData()) {
    // A repeat count of zero or less leaves the shared empty block in place.
    if (repeat <= 0) return;
    Reserve(repeat);
    memset(m_pchData, c, static_cast<size_t>(repeat));
    m_pchData[repeat] = 0;
    H()->length = repeat;
}
CString::~CString() {
    if (m_pchData != EmptyData()) free(H());
}

CString& CString::operator=(const CString& s) {
    if (this != &s) Assign(s.m_pchData, s.GetLength());
    return *this;
}
CString& CString::operator=(CString&& s) noexcept {
    if (this != &s) {
        if (m_pchData != EmptyData()) free(H());
        m_pchData = s.m_pchData;
        s.m_pchData = EmptyData();
    }
    return *this;
}
CString& CString::operator=(LPCSTR s) {
    Assign(s, Len(s));
    return *this;
}
CString& CString::operator=(char c) {
    // c is a local variable, so it can never overlap the buffer, and Assign copies it straight in.
    Assign(&c, 1);
    return *this;
}

// Appends n characters from s; a null s or a count of zero or less changes nothing.
void CString::Append(LPCSTR s, int n) {
    if (!s || n <= 0) return;
    // Same overlap guard as Assign: growing the block could free the text that s points into, so
    // the characters are copied out first.
    if (s >= m_pchData && s <= m_pchData + GetLength()) {
        CString copy(s, n);
        Append(copy, n);
        return;
    }
    int len = GetLength();
    Reserve(len + n);
    memcpy(m_pchData + len, s, static_cast<size_t>(n));
    m_pchData[len + n] = 0;
    H()->length = len + n;
}

CString& CString::operator+=(const CString& s) {
    Append(s.m_pchData, s.GetLength());
    return *this;
}
CString& CString::operator+=(LPCSTR s) {
    Append(s, Len(s));
    return *this;
}
CString& CString::operator+=(char c) {
    Append(&c, 1);
    return *this;
}

// The header is read only for a heap block; the shared empty block is recognised by its address,
// so its own fields are never consulted.
int CString::GetLength() const { return m_pchData == EmptyData() ? 0 : H()->length; }

void CString::Empty() {
    if (m_pchData != EmptyData()) free(H());
    m_pchData = EmptyData();
}

void CString::SetAt(int i, char c) {
    // An index outside 0..length-1 is ignored silently.
    if (i >= 0 && i < GetLength()) m_pchData[i] = c;
}

int CString::CompareNoCase(LPCSTR s) const {
    // Compares lowercased copies with strcmp, so the sign follows strcmp and neither original
    // string is changed.
    CString a(*this), b(s);
    a.MakeLower();
    b.MakeLower();
    return strcmp(a, b);
}

CString CString::Mid(int first) const { return Mid(first, GetLength() - first); }
// Clamps both arguments into the text. With a length of 5, Mid(3, 10) returns 2 characters, and
// Mid(-2), which asks for 7, returns all 5 characters from index 0.
CString CString::Mid(int first, int count) const {
    int n = GetLength();
    first = std::clamp(first, 0, n);
    count = std::clamp(count, 0, n - first);
    return CString(m_pchData + first, count);
}
CString CString::Left(int count) const { return CString(m_pchData, std::clamp(count, 0, GetLength())); }
CString CString::Right(int count) const {
    int n = GetLength();
    count = std::clamp(count, 0, n);
    // With a length of 5, Right(2) starts at index 3.
    return CString(m_pchData + n - count, count);
}
// A null set counts as empty, so SpanIncluding returns an empty string and SpanExcluding returns
// the whole text.
CString CString::SpanIncluding(LPCSTR set) const { return Left(static_cast<int>(strspn(m_pchData, set ? set : ""))); }
CString CString::SpanExcluding(LPCSTR set) const { return Left(static_cast<int>(strcspn(m_pchData, set ? set : ""))); }

CString& CString::MakeUpper() {
    // The length test keeps the shared empty block from ever being passed to CharUpperA.
    if (GetLength()) CharUpperA(m_pchData);
    return *this;
}
CString& CString::MakeLower() {
    if (GetLength()) CharLowerA(m_pchData);
    return *this;
}
CString& CString::MakeReverse() {
    std::reverse(m_pchData, m_pchData + GetLength());
    return *this;
}

CString& CString::TrimLeft(LPCSTR chars) {
    int n = GetLength(), i = 0;
    while (i < n && (chars ? strchr(chars, m_pchData[i]) != nullptr && m_pchData[i] : IsSpace(m_pchData[i]))) ++i;
    // Trimming from the left rebuilds the string through Mid, which allocates a new block.
    if (i) *this = Mid(i);
    return *this;
}
CString& CString::TrimRight(LPCSTR chars) {
    int n = GetLength();
    while (n > 0 && (chars ? strchr(chars, m_pchData[n - 1]) != nullptr : IsSpace(m_pchData[n - 1]))) --n;
    if (n < GetLength()) {
        // Trimming from the right works in place; n is smaller than the length here, so the block
        // belongs to this string.
        m_pchData[n] = 0;
        H()->length = n;
    }
    return *this;
}
CString& CString::TrimLeft() { return TrimLeft(static_cast<LPCSTR>(nullptr)); }
CString& CString::TrimRight() { return TrimRight(static_cast<LPCSTR>(nullptr)); }
CString& CString::TrimLeft(char c) {
    char s[2] = {c, 0};
    return TrimLeft(s);
}
CString& CString::TrimRight(char c) {
    char s[2] = {c, 0};
    return TrimRight(s);
}
// The right end is cut in place first, so the copy that TrimLeft makes holds only what remains.
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::Trim(char c) { return TrimRight(c).TrimLeft(c); }
CString& CString::Trim(LPCSTR chars) { return TrimRight(chars).TrimLeft(chars); }

int CString::Replace(char from, char to) {
    int k = 0;
    for (int i = 0; i < GetLength(); ++i)
        if (m_pchData[i] == from) {
            m_pchData[i] = to;
            ++k;
        }
    return k;
}

// Builds the result in a new string. For example, "aXbX" with "X" replaced by "YY" becomes
// "aYYbYY" and returns 2. An empty or null pattern, or no match at all, leaves the text unchanged
// and returns 0.
int CString::Replace(LPCSTR from, LPCSTR to) {
    int fl = Len(from);
    if (fl == 0) return 0;
    CString out;
    int k = 0;
    LPCSTR p = m_pchData;
    while (LPCSTR hit = strstr(p, from)) {
        out.Append(p, static_cast<int>(hit - p));
        out += to;
        p = hit + fl;
        ++k;
    }
    if (!k) return 0;
    out += p;
    *this = std::move(out);
    return k;
}

int CString::Remove(char c) {
    // Compacts the text in place, with w as the write index, and returns the number of characters
    // removed.
    int n = GetLength(), w = 0;
    for (int i = 0; i < n; ++i)
        if (m_pchData[i] != c) m_pchData[w++] = m_pchData[i];
    if (w != n) {
        m_pchData[w] = 0;
        H()->length = w;
    }
    return n - w;
}

int CString::Insert(int index, LPCSTR s) {
    index = std::clamp(index, 0, GetLength());
    *this = Left(index) + s + Mid(index);
    return GetLength();
}
int CString::Insert(int index, char c) {
    char s[2] = {c, 0};
    return Insert(index, s);
}
int CString::Delete(int index, int count) {
    int n = GetLength();
    // If index + count runs past the end, Mid clamps it, so the rest of the string is dropped.
    if (index < 0 || index >= n || count <= 0) return n;
    *this = Left(index) + Mid(index + count);
    return GetLength();
}

int CString::Find(char c, int start) const {
    if (start < 0 || start >= GetLength()) return -1;
    LPCSTR p = strchr(m_pchData + start, c);
    // Searching for NUL would find the terminator, so c == 0 returns -1.
    return p && c ? static_cast<int>(p - m_pchData) : -1;
}
int CString::Find(LPCSTR s, int start) const {
    // start may equal the length; an empty pattern then matches at start.
    if (start < 0 || start > GetLength() || !s) return -1;
    LPCSTR p = strstr(m_pchData + start, s);
    return p ? static_cast<int>(p - m_pchData) : -1;
}
int CString::ReverseFind(char c) const {
    LPCSTR p = strrchr(m_pchData, c);
    return p && c ? static_cast<int>(p - m_pchData) : -1;
}
int CString::FindOneOf(LPCSTR set) const {
    size_t i = strcspn(m_pchData, set ? set : "");
    // strcspn returns the full length when no character of the set occurs, and this becomes -1.
    return static_cast<int>(i) < GetLength() ? static_cast<int>(i) : -1;
}
// Skips leading delimiters, returns the token and moves start past the delimiter that ends it. For
// "a,b" with ",", the first call returns "a" with start 2, the second returns "b" with start 4,
// and the third sets start to -1.
CString CString::Tokenize(LPCSTR tokens, int& start) const {
    int n = GetLength();
    if (start < 0 || start >= n) {
        start = -1;
        return CString();
    }
    int a = start + static_cast<int>(strspn(m_pchData + start, tokens));
    if (a >= n) {
        start = -1;
        return CString();
    }
    int b = a + static_cast<int>(strcspn(m_pchData + a, tokens));
    start = b + 1;
    return Mid(a, b - a);
}

void CString::FormatV(LPCSTR format, va_list args) {
    if (!format) {
        Empty();
        return;
    }
    va_list copy;
    // The measuring pass consumes a va_list, so it runs on a copy and args stays fresh for the
    // second pass.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // An output of zero characters, or a negative result for an encoding error, leaves the string
    // empty.
    if (n <= 0) {
        Empty();
        return;
    }
    CString out;
    // Reserve has already set aside space for the terminator, so writing n + 1 bytes fits.
    out.Reserve(n);
    vsnprintf(out.m_pchData, static_cast<size_t>(n) + 1, format, args);
    out.H()->length = n;
    *this = std::move(out);
}

void CString::Format(LPCSTR format, ...) {
    va_list a;
    va_start(a, format);
    FormatV(format, a);
    va_end(a);
}

void CString::AppendFormat(LPCSTR format, ...) {
    CString t;
    va_list a;
    va_start(a, format);
    t.FormatV(format, a);
    va_end(a);
    *this += t;
}

BOOL CString::LoadString(HINSTANCE module, UINT id) {
    HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(id), RT_STRING);
    if (!r) {
        Empty();
        return FALSE;
    }
    Assign(static_cast<LPCSTR>(LockResource(LoadResource(module, r))), static_cast<int>(SizeofResource(module, r)));
    return TRUE;
}

LPSTR CString::GetBuffer(int minLength) {
    // The buffer is never smaller than the current text, and Reserve always leaves a heap block,
    // so the caller never writes into the shared empty block.
    Reserve(std::max(minLength, GetLength()));
    return m_pchData;
}

LPSTR CString::GetBufferSetLength(int length) {
    GetBuffer(length);
    m_pchData[length] = 0;
    H()->length = length;
    return m_pchData;
}

void CString::ReleaseBuffer(int newLength) {
    if (m_pchData == EmptyData()) return;
    // A negative length means the text ends at its first NUL; the scan is bounded by the capacity.
    if (newLength < 0) newLength = static_cast<int>(strnlen(m_pchData, static_cast<size_t>(H()->capacity)));
    newLength = std::min(newLength, H()->capacity);
    m_pchData[newLength] = 0;
    H()->length = newLength;
}

void CString::Preallocate(int length) { Reserve(length); }

void CString::Truncate(int length) {
    // Truncate can only shorten; a length outside 0..length-1 does nothing.
    if (length >= 0 && length < GetLength()) {
        m_pchData[length] = 0;
        H()->length = length;
    }
}

CString operator+(const CString& a, const CString& b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(const CString& a, LPCSTR b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(LPCSTR a, const CString& b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(const CString& a, char b) {
    CString r(a);
    r += b;
    return r;
}
CString operator+(char a, const CString& b) {
    CString r(a);
    r += b;
    return r;
}
