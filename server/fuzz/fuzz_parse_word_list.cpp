// The WordList reader on any text: it reads nothing past the text's end,
// keeps words of 1 to 99 bytes, and a word's first count.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ServerOperations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    WordCountMap words;
    ParseWordList(text.data(), words);
    for (const auto& [word, count] : words) {
        if (word.empty() || word.size() > static_cast<size_t>(kIndexMaxKey)) abort();
        if (word.find('\x01') != std::string::npos || word.find('\x02') != std::string::npos)
            abort();
    }
    // A text without separators inserts nothing.
    if (!memchr(data, 2, size) && !words.empty()) abort();
    return 0;
}
