// CReceivedHeader and the address readers.
#include "ReceivedHeader.h"

#include <cstring>

#include "Tokenizer.h"

namespace {
enum Clause { kFrom, kTo, kBy, kWith, kId, kFor, kVia, kDate };
}  // namespace

void CReceivedHeader::Parse(const char* text) {
    from.clear();
    by.clear();
    with.clear();
    via.clear();
    id.clear();
    forText.clear();
    Clause clause = kFrom;
    static const struct {
        const char* word;
        Clause clause;
    } kKeywords[] = {{"from", kFrom}, {"to", kTo}, {"by", kBy}, {"with", kWith},
                     {"id", kId},     {"for", kFor}, {"via", kVia}};
    const char* cursor = text;
    while (cursor) {
        std::string t = NextReceivedToken(&cursor);
        if (!cursor && t.empty()) break;
        if (t == ";") {
            date = ReadLine(&cursor);
            clause = kDate;
            continue;
        }
        bool keyword = false;
        for (const auto& k : kKeywords) {
            if (t == k.word) {
                clause = k.clause;
                keyword = true;
                break;
            }
        }
        if (keyword) continue;
        switch (clause) {
        case kFrom: from.push_back(t); break;
        case kBy: by.push_back(t); break;
        case kWith: with.push_back(t); break;
        case kId: id = t; break;
        case kFor: forText = t; break;
        case kVia: via = t; break;
        case kTo:
        case kDate: break;
        }
    }
}

std::string ReadLine(const char** cursor) {
    const char* p = *cursor;
    if (!p) return "";
    const char* end = p;
    while (*end && *end != '\r' && *end != '\n') ++end;
    std::string line(p, end);
    while (*end == '\r' || *end == '\n') ++end;
    *cursor = *end ? end : nullptr;
    return line;
}

std::string ReadBracketGroup(const char** cursor) {
    const char* p = *cursor;
    const char* end = p;
    while (*end && *end != ')' && *end != ']') ++end;
    std::string group(p, end);
    *cursor = *end ? end + 1 : end;
    return group;
}

bool ParseDottedIp(const char* text, int numbers[4]) {
    for (int i = 0; i < 4; ++i) numbers[i] = 0;
    if (!text || !*text) return false;
    int dots = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == '[') {
            // Digits of a host name before the address are no part of it.
            for (int i = 0; i < 4; ++i) numbers[i] = 0;
        } else if (c == ']') {
            break;
        } else if (c >= '0' && c <= '9') {
            numbers[dots] = numbers[dots] * 10 + (c - '0');
            if (numbers[dots] > 255) return false;
        } else if (c == '.') {
            if (++dots == 4) break;
        }
    }
    return dots == 3;
}

bool FindBracketedIp(const char* text, int numbers[4]) {
    const char* p = text;
    while (p && *p) {
        if (*p == '(' || *p == '[') {
            ++p;
            std::string group = ReadBracketGroup(&p);
            if (ParseDottedIp(group.c_str(), numbers)) return true;
        } else {
            ++p;
        }
    }
    return false;
}
