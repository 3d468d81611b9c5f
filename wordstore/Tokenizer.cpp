#include "Tokenizer.h"

#include <cstring>

#include "Tools.h"

namespace {
// Byte classes of the tokenizer: the end of the text, delimiters, digits and
// the other word characters.
enum : unsigned char { kEnd, kDelimiter, kDigit, kWordChar };

struct ClassTable {
    unsigned char cls[256];
};

constexpr ClassTable BuildClasses() {
    ClassTable t{};
    for (int c = 0; c < 256; ++c)
        t.cls[c] = c < 0x20 || c >= 0x80 ? kDelimiter : c >= '0' && c <= '9' ? kDigit : kWordChar;
    const char* marks = " \t\r\n;<>+&-({[%$)]}:=#,.?'*_\"/@";
    for (const char* p = marks; *p; ++p) t.cls[static_cast<unsigned char>(*p)] = kDelimiter;
    t.cls[0] = kEnd;
    return t;
}
// Built at compile time, so it is ready before any static initialiser runs.
constexpr ClassTable kClasses = BuildClasses();

inline unsigned char ClassOf(char c) {
    return kClasses.cls[static_cast<unsigned char>(c)];
}

inline char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool IsWordDelimiter(unsigned char c) {
    // The terminating NUL is a delimiter too.
    return kClasses.cls[c] <= kDelimiter;
}

namespace {
template <bool lowerCase>
int ReadWord(const char** cursor, char* word) {
    word[0] = 0;
    const char* p = *cursor;
    if (!p) return 0;
    while (ClassOf(*p) == kDelimiter) ++p;
    if (!*p) {
        *cursor = nullptr;
        return 0;
    }
    int n = 0;
    bool allDigits = true;
    for (;;) {
        unsigned char cls = ClassOf(*p);
        if (cls == kEnd) {
            *cursor = nullptr;
            break;
        }
        if (cls == kDelimiter || n == kMaxWordLength) {
            // The delimiter, or the character after a full word, is consumed.
            *cursor = p + 1;
            break;
        }
        allDigits &= cls == kDigit;
        word[n++] = lowerCase ? LowerAscii(*p) : *p;
        ++p;
    }
    if (allDigits) n = 0;
    word[n] = 0;
    return n;
}
}  // namespace

int NextWord(const char** cursor, bool lowerCase, char* word) {
    return lowerCase ? ReadWord<true>(cursor, word) : ReadWord<false>(cursor, word);
}

std::string NextWord(const char** cursor, bool lowerCase) {
    char word[kMaxWordLength + 1];
    int n = NextWord(cursor, lowerCase, word);
    return std::string(word, static_cast<size_t>(n));
}

void CWordStream::EmitWord() {
    int n = digitsOnly_ ? 0 : n_;
    word_[n] = 0;
    n_ = 0;
    digitsOnly_ = true;
    emit_(context_, word_, n);
}

void CWordStream::Put(const char* p, size_t n) {
    const char* end = p + n;
    for (; p < end; ++p) {
        if (n_ == kMaxWordLength) {
            // The character after a full word is consumed with it.
            EmitWord();
            continue;
        }
        unsigned char cls = ClassOf(*p);
        if (cls <= kDelimiter) {
            if (n_ > 0) EmitWord();
            continue;
        }
        digitsOnly_ &= cls == kDigit;
        word_[n_++] = lowerCase_ ? LowerAscii(*p) : *p;
    }
}

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') u = static_cast<unsigned char>(u - 32);
    return u - 55;
}

size_t RtfBytesToText(const char* rtf, size_t length, char* out) {
    const char* p = rtf;
    const char* end = rtf + length;
    char* o = out;
    while (p < end) {
        char c = *p;
        if (c == '{' || c == '}') {
            ++p;
        } else if (c == '\\' && p + 1 < end && p[1] == '\'') {
            // \'hh: one byte; an escape the end cuts short gives nothing.
            if (end - p < 4) break;
            int byte = (16 * HexDigitValue(p[2]) + HexDigitValue(p[3])) & 0xFF;
            if (byte) *o++ = static_cast<char>(byte);
            p += 4;
        } else if (c == '\\') {
            // A control word or symbol and its delimiter.
            ++p;
            while (p < end && !IsSpaceChar(*p)) ++p;
            if (p < end) ++p;
        } else {
            *o++ = c;
            ++p;
        }
    }
    return static_cast<size_t>(o - out);
}

void RtfToText(const char* rtf, char* out) {
    out[RtfBytesToText(rtf, strlen(rtf), out)] = 0;
}

std::string NextReceivedToken(const char** cursor) {
    const char* p = *cursor;
    if (!p) return "";
    while (IsSpaceChar(*p)) ++p;
    if (!*p) {
        *cursor = nullptr;
        return "";
    }
    if (*p == ';') {
        *cursor = p + 1;
        return ";";
    }
    std::string token;
    char closer = 0;  // inside a group: the character that ends it
    for (;;) {
        char c = *p;
        if (!c) {
            *cursor = nullptr;
            break;
        }
        if (!closer && IsSpaceChar(c)) {
            *cursor = p + 1;
            break;
        }
        if (!closer && c == ';') {
            *cursor = p;
            break;
        }
        if (token.size() == static_cast<size_t>(kMaxWordLength)) {
            *cursor = p + 1;
            break;
        }
        token += c;
        if (closer) {
            if (c == closer) closer = 0;
        } else if (c == '(') {
            closer = ')';
        } else if (c == '[') {
            closer = ']';
        }
        ++p;
    }
    return token;
}

std::string StripHtmlTags(const char* html) {
    std::string out;
    for (const char* p = html; *p; ++p) {
        if (*p == '<') {
            while (*p && *p != '>') ++p;
            if (!*p) break;
            continue;
        }
        out += LowerAscii(*p);
    }
    return out;
}
