// The WordList reader: one pass counts the entries, so the table is sized
// once; a second splits them. Clients send their words in map order, so the
// table is sorted only when it is not.
#include "WordListEntries.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "IndexFile.h"

int32_t ReadCount(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > int64_t{1} << 32) v = int64_t{1} << 32;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

void CWordListEntries::Parse(char* text) {
    text_ = text;
    entries_.clear();
    const size_t length = strnlen(text, std::numeric_limits<uint32_t>::max());
    entries_.reserve(static_cast<size_t>(std::count(text, text + length, '\x02')));
    char* word = text;
    char* count = nullptr;
    bool sorted = true;
    for (char* p = text; p < text + length; p++) {
        if (*p == '\x01') {
            *p = 0;
            count = p + 1;
        } else if (*p == '\x02') {
            *p = 0;
            size_t len = count ? strlen(word) : 0;
            if (count && len >= 1 && len <= static_cast<size_t>(kIndexMaxKey)) {
                if (!entries_.empty() && strcmp(Word(entries_.size() - 1), word) >= 0)
                    sorted = false;
                entries_.push_back({static_cast<uint32_t>(word - text), ReadCount(count)});
            }
            word = p + 1;
            count = nullptr;
        }
    }
    if (sorted) return;
    // In map order, a word's first occurrence first; then each word once.
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
        int c = strcmp(text_ + a.at, text_ + b.at);
        return c != 0 ? c < 0 : a.at < b.at;
    });
    auto last = std::unique(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
        return strcmp(text_ + a.at, text_ + b.at) == 0;
    });
    entries_.erase(last, entries_.end());
}
