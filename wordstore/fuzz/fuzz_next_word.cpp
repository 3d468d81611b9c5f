// The word tokenizer and the collection over the three texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tokenizer.h"
#include "WordCollector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* end = text.c_str() + strlen(text.c_str());
    for (bool lower : {false, true}) {
        const char* cursor = text.c_str();
        const char* last = cursor;
        char word[kMaxWordLength + 1];
        while (cursor) {
            int n = NextWord(&cursor, lower, word);
            if (n < 0 || n > kMaxWordLength) abort();
            if (cursor && (cursor <= last || cursor > end)) abort();
            if (cursor) last = cursor;
        }
    }
    // The same bytes as header block, body and HTML text.
    WordCountMap words;
    CWordCountSink sink(words);
    CollectMessageTexts(text.c_str(), text.c_str(), text.c_str(), size % 7, size & 1, sink);
    for (const auto& entry : words)
        if (entry.first.empty() || entry.first.size() > kMaxMapWordLength) abort();
    return 0;
}
