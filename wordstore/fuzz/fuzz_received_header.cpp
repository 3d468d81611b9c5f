// Received field values: the clauses and the address of the "from" clause.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ReceivedHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CReceivedHeader h;
    h.Parse(text.c_str());
    for (const std::string& token : h.from) {
        int n[4];
        if (FindBracketedIp(token.c_str(), n))
            for (int v : n)
                if (v < 0 || v > 255) abort();
    }
    int n[4];
    if (ParseDottedIp(text.c_str(), n))
        for (int v : n)
            if (v < 0 || v > 255) abort();
    const char* cursor = text.c_str();
    const char* end = cursor + strlen(cursor);
    while (cursor) {
        const char* before = cursor;
        ReadLine(&cursor);
        if (cursor && (cursor <= before || cursor > end)) abort();
    }
    cursor = text.c_str();
    ReadBracketGroup(&cursor);
    if (cursor < text.c_str() || cursor > end) abort();
    return 0;
}
