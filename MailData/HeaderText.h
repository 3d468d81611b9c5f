// Text-level operations of the mail model: quoted-printable, percent
// escapes, RFC 2047 encoded words, RFC 2231 parameter values, base64 and
// RFC 822 dates. All work on single-byte text; no character set is
// converted.
#pragma once

#include <windows.h>

#include <string>

// ASCII case-insensitive equality.
bool EqualsNoCase(const char* a, const char* b);
inline char ToLowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
std::string ToLowerAscii(std::string text);

int HexValue(char c);  // 0-15 for hex digits, 0 otherwise
bool IsHexChar(char c);
// In place; returns the length of the decoded text.
size_t QuotedPrintableDecode(char* text);
void PercentDecode(char* text);
// The encoded text in a new malloc block, also stored through out; the
// caller frees it with free().
char* QuotedPrintableEncode(const char* text, char** out, bool headerMode);
void DecodeHeaderText(std::string& text);
std::string EncodeHeaderText(const char* text);
std::string EncodeIfNonAscii(const char* text);
std::string DecodeExtendedParam(char* value);
// The base64 alphabet of RFC 2045, values 0 to 63.
extern const char kBase64Alphabet[65];
// Base64 decoding: bytes outside the alphabet are skipped; a final group
// gives one byte per full 8 bits.
std::string Base64Decode(const char* text, size_t len);
std::string Base64Decode(const char* text);

std::string NextDateToken(const char** cursor);
// Writes the date when the text gives a valid one; leaves it otherwise.
void ParseMailDate(const char* text, FILETIME* date);
std::string FormatMailDate(const FILETIME* date);
