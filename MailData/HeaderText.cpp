#include "HeaderText.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "OleDate.h"

const char kBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct Base64Table {
    signed char value[256];
    Base64Table() {
        memset(value, -1, sizeof value);
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    }
};
const Base64Table& Base64Values() {
    static const Base64Table table;
    return table;
}

bool HasHighByte(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p >= 0x80) return true;
    return false;
}

bool IsDateSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads a decimal number as "%d" would (leading white space, a sign), with
// at most maxChars characters for sign and digits (0: no limit); values
// beyond int saturate. Returns false when no digit was read.
bool ReadNumber(const char** cursor, int maxChars, int* result) {
    const char* p = *cursor;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    int used = 0;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
        ++used;
    }
    long long value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && (maxChars == 0 || used < maxChars)) {
        if (value < INT_MAX) value = value * 10 + (*p - '0');
        ++p;
        ++used;
        ++digits;
    }
    if (digits == 0) return false;
    if (value > INT_MAX) value = INT_MAX;
    *result = static_cast<int>(negative ? -value : value);
    *cursor = p;
    return true;
}
}  // namespace

bool EqualsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (ToLowerAscii(*a) != ToLowerAscii(*b)) return false;
    return *a == *b;
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text) c = ToLowerAscii(c);
    return text;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

bool IsHexChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

size_t QuotedPrintableDecode(char* text) {
    char* in = text;
    char* out = text;
    while (*in) {
        if (*in != '=') {
            *out++ = *in++;
        } else if (in[1] == '\r') {
            in += 2;
            if (*in == '\n') ++in;
        } else if (IsHexChar(in[1]) && IsHexChar(in[2])) {
            *out++ = static_cast<char>(16 * HexValue(in[1]) + HexValue(in[2]));
            in += 3;
        } else {
            *out++ = ' ';
            ++in;
        }
    }
    *out = 0;
    return static_cast<size_t>(out - text);
}

void PercentDecode(char* text) {
    char* in = text;
    char* out = text;
    while (*in) {
        if (*in != '%') {
            *out++ = *in++;
        } else if (IsHexChar(in[1]) && IsHexChar(in[2])) {
            *out++ = static_cast<char>(16 * HexValue(in[1]) + HexValue(in[2]));
            in += 3;
        } else {
            *out++ = ' ';
            ++in;
        }
    }
    *out = 0;
}

char* QuotedPrintableEncode(const char* text, char** out, bool headerMode) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t size = strlen(text) + 1000;
    char* block = static_cast<char*>(malloc(size));
    if (!block) throw std::bad_alloc();
    size_t used = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        // Room for an escape of three characters and the NUL.
        if (used + 4 > size) {
            char* bigger = static_cast<char*>(realloc(block, size + 1000));
            if (!bigger) {
                free(block);
                throw std::bad_alloc();
            }
            block = bigger;
            size += 1000;
        }
        unsigned char c = *p;
        if (c >= 0x80 || c == '=' || (c == ' ' && (headerMode || p[1] == '\r'))) {
            block[used++] = '=';
            block[used++] = kHex[c >> 4];
            block[used++] = kHex[c & 15];
        } else {
            block[used++] = static_cast<char>(c);
        }
    }
    block[used] = 0;
    char* shrunk = static_cast<char*>(realloc(block, used + 1));
    if (shrunk) block = shrunk;
    if (out) *out = block;
    return block;
}

std::string Base64Decode(const char* text, size_t len) {
    const Base64Table& table = Base64Values();
    std::string out;
    out.reserve(len / 4 * 3 + 3);
    unsigned value[4];
    int count = 0;
    for (size_t i = 0; i < len && text[i]; ++i) {
        signed char v = table.value[static_cast<unsigned char>(text[i])];
        if (v < 0) continue;
        value[count++] = static_cast<unsigned>(v);
        if (count == 4) {
            out += static_cast<char>((value[0] << 2 | value[1] >> 4) & 0xFF);
            out += static_cast<char>((value[1] << 4 | value[2] >> 2) & 0xFF);
            out += static_cast<char>((value[2] << 6 | value[3]) & 0xFF);
            count = 0;
        }
    }
    if (count >= 2) out += static_cast<char>((value[0] << 2 | value[1] >> 4) & 0xFF);
    if (count >= 3) out += static_cast<char>((value[1] << 4 | value[2] >> 2) & 0xFF);
    return out;
}

std::string Base64Decode(const char* text) {
    return Base64Decode(text, strlen(text));
}

void DecodeHeaderText(std::string& text) {
    try {
        const std::string in = text;
        const size_t n = in.size();
        const size_t limit = n > 10000 ? n : 10000;
        std::string out;
        out.reserve(n);
        size_t i = 0;
        while (i < n) {
            if (!(in[i] == '=' && i + 1 < n && in[i + 1] == '?')) {
                out += in[i];
                ++i;
                continue;
            }
            try {
                size_t q = in.find('?', i + 2);
                if (q == std::string::npos) {
                    i += 2;  // a lone "=?" is dropped
                    continue;
                }
                // The character set (i + 2 .. q) is read and ignored.
                if (q + 1 >= n) {
                    i = n;
                    continue;
                }
                char letter = in[q + 1];
                if (q + 2 >= n || in[q + 2] != '?') {
                    i = q + 2;
                    continue;
                }
                size_t start = q + 3;
                size_t e = in.find('?', start);
                if (e == std::string::npos) {
                    // Cut off before its end: the encoded text is read as plain text.
                    i = start;
                    continue;
                }
                if (e + 1 >= n || in[e + 1] != '=') {
                    i = e + 1;
                    continue;
                }
                size_t next = e + 2;
                std::string encoded = in.substr(start, e - start);
                if (letter == 'B' || letter == 'b') {
                    if (encoded.size() > 2) {
                        std::string bytes = Base64Decode(encoded.data(), encoded.size());
                        out.append(bytes.c_str());
                    }
                } else if (letter == 'Q' || letter == 'q') {
                    for (char& c : encoded)
                        if (c == '_') c = ' ';
                    size_t len = QuotedPrintableDecode(&encoded[0]);
                    if (out.size() + len < limit - 2) out.append(encoded.data(), len);
                    while (next < n && in[next] == ' ') ++next;
                }
                i = next;
            } catch (...) {
                i += 2;
            }
        }
        text = out;
    } catch (...) {
    }
}

std::string EncodeHeaderText(const char* text) {
    if (!HasHighByte(text)) return text;
    // Inside an encoded word only letters, digits and "!*+-/" stand for
    // themselves; everything else ("?", "_", "=", blanks, controls, 8-bit
    // bytes) is written as =XX, so the word reads back as it was.
    static const char kHex[] = "0123456789ABCDEF";
    std::string result = "=?iso-8859-1?Q?";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            strchr("!*+-/", c)) {
            result += static_cast<char>(c);
        } else {
            result += '=';
            result += kHex[c >> 4];
            result += kHex[c & 15];
        }
    }
    result += "?=";
    return result;
}

std::string EncodeIfNonAscii(const char* text) {
    if (!HasHighByte(text)) return text;
    char* block = nullptr;
    QuotedPrintableEncode(text, &block, true);
    if (!block) return text;
    std::string result = block;
    free(block);
    return result;
}

std::string DecodeExtendedParam(char* value) {
    char* in = value;
    if (char* quotes = strstr(value, "''")) in = quotes + 2;
    char* out = value;
    while (*in) {
        if (*in == '%') {
            // Missing characters at the end count as 0 and are not read past.
            char first = in[1];
            char second = first ? in[2] : 0;
            *out++ = static_cast<char>(16 * HexValue(first) + HexValue(second));
            in += 1 + (first ? 1 : 0) + (second ? 1 : 0);
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
    return value;
}

std::string NextDateToken(const char** cursor) {
    const char* p = *cursor;
    while (IsDateSpace(*p)) ++p;
    const char* start = p;
    while (*p && !IsDateSpace(*p)) ++p;
    std::string token(start, p);
    while (IsDateSpace(*p)) ++p;
    *cursor = p;
    return token;
}

void ParseMailDate(const char* text, FILETIME* date) {
    if (!text || !date) return;
    const char* cursor = text;
    std::string token = NextDateToken(&cursor);
    if (strtol(token.c_str(), nullptr, 10) == 0) token = NextDateToken(&cursor);
    std::string dayToken = token;
    std::string monthToken = NextDateToken(&cursor);
    std::string yearToken = NextDateToken(&cursor);
    std::string timeToken = NextDateToken(&cursor);

    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    const char* p = dayToken.c_str();
    ReadNumber(&p, 0, &day);
    for (int i = 0; i < 12; ++i) {
        if (EqualsNoCase(monthToken.c_str(), kMonthNames[i])) {
            month = i + 1;
            break;
        }
    }
    p = yearToken.c_str();
    ReadNumber(&p, 0, &year);
    p = timeToken.c_str();
    if (ReadNumber(&p, 2, &hour) && *p == ':') {
        ++p;
        if (ReadNumber(&p, 2, &minute) && *p == ':') {
            ++p;
            ReadNumber(&p, 2, &second);
        }
    }

    const char* zone = cursor;
    // A "+" zone needs its four characters; a shorter one is not applied.
    if (zone[0] == '+' && zone[1] && zone[2] && zone[3] && zone[4]) {
        int hh = (zone[1] - '0') * 10 + (zone[2] - '0');
        int mm = (zone[3] - '0') * 10 + (zone[4] - '0');
        COleDate ole;
        if (!ole.SetDateTime(year, month, day, hour, minute, second)) return;
        if (hh != 0 || mm != 0) ole.AddMinutes(-(static_cast<int64_t>(hh) * 60 + mm));
        if (!ole.IsValid()) return;
        ole.GetDateTime(&year, &month, &day, &hour, &minute, &second);
        second = 0;
    }

    if (year < 1 || year > 30827 || month < 1 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return;
    SYSTEMTIME st = {};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    FILETIME ft;
    if (SystemTimeToFileTime(&st, &ft)) *date = ft;
}

std::string FormatMailDate(const FILETIME* date) {
    SYSTEMTIME st;
    if (!date || !FileTimeToSystemTime(date, &st)) return "";
    char line[64];
    snprintf(line, sizeof line, "%s, %2d %s %4d %2d:%2d:%2d GMT", kDayNames[st.wDayOfWeek % 7],
             st.wDay, kMonthNames[(st.wMonth + 11) % 12], st.wYear, st.wHour, st.wMinute,
             st.wSecond);
    return line;
}
