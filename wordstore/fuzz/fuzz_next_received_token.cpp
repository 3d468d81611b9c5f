// Tokens of a Received field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* end = text.c_str() + strlen(text.c_str());
    const char* cursor = text.c_str();
    while (cursor) {
        const char* before = cursor;
        std::string token = NextReceivedToken(&cursor);
        if (token.size() > static_cast<size_t>(kMaxWordLength)) abort();
        if (cursor && (cursor <= before || cursor > end)) abort();
    }
    (void)StripHtmlTags(text.c_str());
    return 0;
}
