#include "ZipNames.h"

#include <cstdint>
#include <cstring>

#include "Tools.h"

namespace {

constexpr size_t kHeaderSize = 30;

uint32_t Read32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Read16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The signature lies wholly inside the data at pos.
bool SignatureAt(const unsigned char* data, size_t length, size_t pos) {
    return pos <= length && length - pos >= 4 && data[pos] == 'P' && data[pos + 1] == 'K' &&
           data[pos + 2] == 3 && data[pos + 3] == 4;
}

}  // namespace

bool MatchZipEntryName(const char* name, const std::vector<std::string>& patterns, DetailLines& log) {
    std::string t;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        t += c;
    }
    for (const std::string& pattern : patterns) {
        if (!WildcardMatch(t.c_str(), pattern.c_str())) continue;
        log.push_back("file " + t + " in zipfile matches " + pattern);
        return true;
    }
    return false;
}

bool CheckZipNames(const unsigned char* data, size_t length, const std::vector<std::string>& patterns,
                   DetailLines& log) {
    bool result = false;
    if (!data || length == 0) return false;
    const void* first = std::memchr(data, 'P', length);
    if (!first) return false;
    // 64-bit positions: a step of up to 4 GiB + 128 KiB cannot wrap.
    uint64_t pos = static_cast<const unsigned char*>(first) - data;
    while (pos <= length && SignatureAt(data, length, static_cast<size_t>(pos)) &&
           length - pos >= kHeaderSize) {
        const unsigned char* header = data + pos;
        uint32_t compressed = Read32(header + 18);
        uint16_t nameLength = Read16(header + 26);
        uint16_t extraLength = Read16(header + 28);
        size_t available = length - static_cast<size_t>(pos) - kHeaderSize;
        size_t take = nameLength;
        if (take > kMaxZipEntryName) take = kMaxZipEntryName;
        if (take > available) take = available;
        char name[kMaxZipEntryName + 1];
        std::memcpy(name, header + kHeaderSize, take);
        name[take] = 0;  // a zero byte inside ends the name earlier
        if (MatchZipEntryName(name, patterns, log)) result = true;
        pos += kHeaderSize + static_cast<uint64_t>(nameLength) + extraLength + compressed;
    }
    return result;
}
