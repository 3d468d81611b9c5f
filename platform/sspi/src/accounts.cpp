#include "accounts.h"

#include <cstdio>
#include <sstream>

#include "winlayer/machine.h"
#include "winlayer/sspi.h"
#include "winreg.h"

namespace winlayer::sspi {

namespace {

struct Line {
    std::string name;
    std::string rest;  // the text after the name's ':'; empty for comments
    bool comment = false;
    std::string raw;
};

std::vector<Line> ReadLines() {
    std::vector<Line> lines;
    std::string data;
    if (!ReadWholeFile(AccountsPath(), data)) return lines;
    std::istringstream in(data);
    std::string raw;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        Line l;
        l.raw = raw;
        size_t colon = raw.find(':');
        if (raw.empty() || raw[0] == '#' || colon == std::string::npos) {
            l.comment = true;
        } else {
            l.name = raw.substr(0, colon);
            l.rest = raw.substr(colon + 1);
        }
        lines.push_back(std::move(l));
    }
    ntlm::Wipe(data.data(), data.size());
    return lines;
}

bool WriteLines(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) out += (l.comment ? l.raw : l.name + ":" + l.rest) + "\n";
    bool ok = WriteFileAtomically(AccountsPath(), out);
    ntlm::Wipe(out.data(), out.size());
    return ok;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of(":\r\n") == std::string::npos &&
           name[0] != '#';
}

}  // namespace

std::string AccountsPath() { return MachinePath("sspi/accounts"); }

bool FindAccount(const std::string& name, ntlm::Key* hash) {
    bool found = false;
    for (Line& l : ReadLines()) {
        if (l.comment || found || !ntlm::EqualNoCase(l.name, name)) {
            ntlm::Wipe(l.rest.data(), l.rest.size());
            continue;
        }
        std::string& hex = l.rest;
        if (hex.size() < 32) continue;
        bool ok = true;
        for (int i = 0; i < 16 && ok; ++i) {
            int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            hash->b[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        ntlm::Wipe(hex.data(), hex.size());
        found = ok;
    }
    return found;
}

bool SetAccount(const std::string& name, const std::string& password) {
    if (!ValidName(name)) return false;
    ntlm::Key hash = ntlm::NtHash(ntlm::Utf16FromAnsi(password.data(), password.size()));
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02X", hash.b[i]);
    std::vector<Line> lines = ReadLines();
    bool replaced = false;
    for (Line& l : lines) {
        if (l.comment || !ntlm::EqualNoCase(l.name, name)) continue;
        l.name = name;
        l.rest = hex;
        replaced = true;
    }
    if (!replaced) {
        Line l;
        l.name = name;
        l.rest = hex;
        lines.push_back(l);
    }
    ntlm::Wipe(hex, sizeof hex);
    bool ok = WriteLines(lines);
    for (Line& l : lines) ntlm::Wipe(l.rest.data(), l.rest.size());
    return ok;
}

bool RemoveAccount(const std::string& name) {
    std::vector<Line> lines = ReadLines();
    size_t before = lines.size();
    std::erase_if(lines, [&](const Line& l) { return !l.comment && ntlm::EqualNoCase(l.name, name); });
    bool ok = lines.size() != before && WriteLines(lines);
    for (Line& l : lines) ntlm::Wipe(l.rest.data(), l.rest.size());
    return ok;
}

std::vector<std::string> AccountNames() {
    std::vector<std::string> names;
    for (Line& l : ReadLines()) {
        if (!l.comment) names.push_back(l.name);
        ntlm::Wipe(l.rest.data(), l.rest.size());
    }
    return names;
}

bool NtlmV1Allowed() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0, KEY_READ,
                      &key) != ERROR_SUCCESS)
        return false;
    DWORD level = 0, type = 0, size = sizeof level;
    LONG r = RegQueryValueExA(key, "LmCompatibilityLevel", nullptr, &type,
                              reinterpret_cast<BYTE*>(&level), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof level && level <= 4;
}

}  // namespace winlayer::sspi
