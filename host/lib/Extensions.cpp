#include "Extensions.h"

#include <cstdio>

namespace mailclient {

namespace {
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(sep, start);
        parts.push_back(
            s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}
}  // namespace

bool ParseExtensionValue(const std::string& name, const std::string& value, ExtensionEntry* out,
                         std::string* why) {
    ExtensionEntry e;
    e.name = name;
    auto fields = Split(value, ';');
    if (value.size() > 4096 || fields.size() < 4) {
        *why = "not a registration value";
        return false;
    }
    e.version = fields[0];
    if (e.version.empty() || e.version[0] != '4') {
        *why = "unsupported version " + e.version;
        return false;
    }
    e.library = fields[1];
    if (e.library.empty()) {
        *why = "no library";
        return false;
    }
    const std::string& entry = fields[2];
    if (entry.empty()) {
        e.ordinal = 1;
    } else if (entry.find_first_not_of("0123456789") == std::string::npos) {
        unsigned long n = entry.size() <= 5 ? std::stoul(entry) : 0;
        if (n == 0 || n > 0xFFFF) {
            *why = "bad entry ordinal " + entry;
            return false;
        }
        e.ordinal = static_cast<WORD>(n);
    } else {
        e.ordinal = 0;
        e.entryName = entry;
    }
    const std::string& map = fields[3];
    for (size_t i = 0; i < map.size() && i < kContextCount; ++i) e.contexts[i + 1] = map[i] == '1';
    *out = std::move(e);
    return true;
}

std::vector<ExtensionEntry> ReadRegisteredExtensions() {
    std::vector<ExtensionEntry> result;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return result;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameSize = sizeof name;
        char data[4097];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        LONG rc = RegEnumValueA(key, i, name, &nameSize, nullptr, &type,
                                reinterpret_cast<BYTE*>(data), &dataSize);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            if (rc == ERROR_MORE_DATA)
                fprintf(stderr, "mailclient: extension value %lu is too long\n",
                        static_cast<unsigned long>(i));
            continue;
        }
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        data[dataSize] = 0;
        std::string value(data);
        ExtensionEntry e;
        std::string why;
        if (ParseExtensionValue(name, value, &e, &why)) {
            result.push_back(std::move(e));
        } else {
            fprintf(stderr, "mailclient: extension \"%s\": %s\n", name, why.c_str());
        }
    }
    RegCloseKey(key);
    return result;
}

LONG RegisterExtension(const std::string& name, const std::string& value) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return rc;
}

std::string ExtensionValue(const std::string& library, const std::string& contexts,
                           const std::string& entry) {
    return "4.0;" + library + ";" + entry + ";" + contexts;
}

}  // namespace mailclient
