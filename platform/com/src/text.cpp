// Character set conversions: UTF-8, UTF-16 and Windows-1252, through the
// base's one decoder and code page table.
#include "winlayer/codepage.h"
#include "winlayer/com.h"

namespace winlayer::com {

std::u16string AnsiToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(Cp1252ToUnicode(c)));
    return out;
}

std::string Utf16ToAnsi(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t w : text) {
        int b = UnicodeToCp1252(w);
        out.push_back(b < 0 ? '?' : static_cast<char>(b));
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
    return winlayer::Utf8ToUtf16(text);
}

std::string Utf16ToUtf8(const std::u16string& text) {
    return winlayer::Utf16ToUtf8(text);
}

}  // namespace winlayer::com
