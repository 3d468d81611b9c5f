// The character sets of the layer: UTF-8, UTF-16 and the ANSI code page
// Windows-1252. One decoder and one code page table serve the base
// (MultiByteToWideChar, WideCharToMultiByte), COM's text conversions and the
// window system.
#pragma once

#include <string>
#include <string_view>

namespace winlayer {

// The code point that starts at s[i]; i moves past it (i < s.size()). An
// ill-formed sequence (a stray continuation byte, a lead byte without all of
// its continuation bytes, an overlong form, a surrogate, a value above
// U+10FFFF) gives U+FFFD once for each of its maximal parts, as Unicode
// recommends.
char32_t NextUtf8(std::string_view s, size_t& i);
// Appends code point c (U+FFFD for a value above U+10FFFF); a surrogate
// is written as its three bytes, as a lone one in UTF-16 comes.
void AppendUtf8(std::string& out, char32_t c);
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-16 with its surrogate pairs combined.
std::string Utf16ToUtf8(std::u16string_view s);

// A Windows-1252 byte as its code point; the five bytes the code page leaves
// undefined stand for the C1 controls of the same value.
char32_t Cp1252ToUnicode(unsigned char c);
// The Windows-1252 byte of a code point, or -1 when the code page has none.
int UnicodeToCp1252(char32_t c);

}  // namespace winlayer
