// The registry: one text file per hive in the machine directory.
//
// Hive file ("registry/<HIVE>.reg"):
//   WINLAYER-REGISTRY 1
//   [Software\Dunmorrow\Spindrel]        one section per key, depth first
//   "Name"=dword:00000001                REG_DWORD of 4 bytes
//   "Path"=sz:"C:%5Cdata"                REG_SZ / REG_EXPAND_SZ (expand:) with one final NUL
//   "Blob"=hex(3):01,02,ff               any other value: type and bytes
// Names and texts escape '%', '"', control bytes and bytes >= 0x7F as %XX.
//
// A change is made under the hive's lock file on the newest file content and
// written as a new file renamed over the old; readers reload when the file
// changed (its inode, size or time).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "windows.h"
#include "winlayer/machine.h"

namespace {

struct RegValue {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;
};

struct RegKey {
    std::string name;
    std::vector<RegValue> values;
    std::map<std::string, std::unique_ptr<RegKey>> subkeys;  // by lower-case name
};

std::string Lower(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

struct Signature {
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime = {};
    bool operator==(const Signature& o) const {
        return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

const char* const kHiveNames[] = {"HKCR", "HKCU", "HKLM", "HKU"};
constexpr int kHives = 4;

struct Hive {
    std::string dir;  // machine directory the cache belongs to
    Signature sig;
    RegKey root;
};

struct KeyHandle {
    int hive;
    std::vector<std::string> path;
};

std::mutex g_mutex;
Hive g_hives[kHives];
std::set<const KeyHandle*> g_handles;

// ---- text form ----

std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F || c == '%' || c == '"') {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && HexNibble(s[i + 1]) >= 0 &&
            HexNibble(s[i + 2]) >= 0) {
            out += static_cast<char>(HexNibble(s[i + 1]) * 16 + HexNibble(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void WriteKey(const RegKey& key, const std::string& path, std::string& out) {
    if (!path.empty() || !key.values.empty()) out += "[" + Escape(path) + "]\n";
    for (const RegValue& v : key.values) {
        out += "\"" + Escape(v.name) + "\"=";
        bool text = (v.type == REG_SZ || v.type == REG_EXPAND_SZ) && !v.data.empty() &&
                    v.data.back() == '\0' && v.data.find('\0') == v.data.size() - 1;
        if (text) {
            out += (v.type == REG_SZ ? "sz:\"" : "expand:\"") +
                   Escape(v.data.substr(0, v.data.size() - 1)) + "\"";
        } else if (v.type == REG_DWORD && v.data.size() == 4) {
            DWORD d;
            memcpy(&d, v.data.data(), 4);
            char buf[16];
            snprintf(buf, sizeof buf, "dword:%08x", d);
            out += buf;
        } else {
            char buf[32];
            snprintf(buf, sizeof buf, "hex(%u):", v.type);
            out += buf;
            for (size_t i = 0; i < v.data.size(); ++i) {
                snprintf(buf, sizeof buf, i ? ",%02x" : "%02x",
                         static_cast<unsigned char>(v.data[i]));
                out += buf;
            }
        }
        out += "\n";
    }
    for (const auto& [lower, sub] : key.subkeys)
        WriteKey(*sub, path.empty() ? sub->name : path + "\\" + sub->name, out);
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

RegKey* Child(RegKey& key, const std::string& name, bool create) {
    auto it = key.subkeys.find(Lower(name));
    if (it != key.subkeys.end()) return it->second.get();
    if (!create) return nullptr;
    auto fresh = std::make_unique<RegKey>();
    fresh->name = name;
    RegKey* raw = fresh.get();
    key.subkeys.emplace(Lower(name), std::move(fresh));
    return raw;
}

RegKey* Resolve(RegKey& root, const std::vector<std::string>& path, bool create) {
    RegKey* k = &root;
    for (const std::string& part : path) {
        k = Child(*k, part, create);
        if (!k) return nullptr;
    }
    return k;
}

RegValue* FindValue(RegKey& key, const std::string& name) {
    for (RegValue& v : key.values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

bool ParseValueData(const std::string& rhs, RegValue& v) {
    auto quoted = [&](size_t start, std::string& out) {
        if (rhs.size() < start + 2 || rhs[start] != '"' || rhs.back() != '"') return false;
        out = Unescape(rhs.substr(start + 1, rhs.size() - start - 2));
        return true;
    };
    if (rhs.rfind("sz:", 0) == 0 || rhs.rfind("expand:", 0) == 0) {
        bool sz = rhs[0] == 's';
        std::string text;
        if (!quoted(sz ? 3 : 7, text)) return false;
        v.type = sz ? REG_SZ : REG_EXPAND_SZ;
        v.data = text + '\0';
        return true;
    }
    if (rhs.rfind("dword:", 0) == 0) {
        unsigned long d = strtoul(rhs.c_str() + 6, nullptr, 16);
        DWORD dw = static_cast<DWORD>(d);
        v.type = REG_DWORD;
        v.data.assign(reinterpret_cast<const char*>(&dw), 4);
        return true;
    }
    unsigned type;
    int used = 0;
    if (sscanf(rhs.c_str(), "hex(%u):%n", &type, &used) != 1 || used == 0) return false;
    v.type = type;
    v.data.clear();
    for (size_t i = static_cast<size_t>(used); i + 1 < rhs.size() + 1;) {
        if (i + 2 > rhs.size()) break;
        int hi = HexNibble(rhs[i]), lo = HexNibble(rhs[i + 1]);
        if (hi < 0 || lo < 0) return false;
        v.data += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
    return true;
}

void Parse(const std::string& text, RegKey& root) {
    root.values.clear();
    root.subkeys.clear();
    RegKey* cur = &root;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 && line[0] == '[' && line.back() == ']') {
            cur = Resolve(root, SplitPath(Unescape(line.substr(1, line.size() - 2))), true);
            continue;
        }
        if (line.size() < 4 || line[0] != '"') continue;
        size_t close = line.find("\"=", 1);
        if (close == std::string::npos) continue;
        RegValue v;
        v.name = Unescape(line.substr(1, close - 1));
        if (!ParseValueData(line.substr(close + 2), v)) continue;
        if (RegValue* old = FindValue(*cur, v.name)) {
            *old = v;
        } else {
            cur->values.push_back(v);
        }
    }
}

std::string HivePath(int hive) {
    return winlayer::MachinePath(std::string("registry/") + kHiveNames[hive] + ".reg");
}

Signature SignatureOf(const std::string& file) {
    Signature s;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtime = st.st_mtim;
    }
    return s;
}

// Brings the cached hive up to the file. REQUIRES: g_mutex held.
void Refresh(int hive) {
    Hive& h = g_hives[hive];
    std::string dir = winlayer::MachineDir();
    std::string file = HivePath(hive);
    Signature sig = SignatureOf(file);
    if (h.dir == dir && sig == h.sig) return;
    std::string text;
    if (!winlayer::ReadWholeFile(file, text)) text.clear();
    Parse(text, h.root);
    h.dir = dir;
    h.sig = sig;
}

bool Save(int hive) {
    Hive& h = g_hives[hive];
    std::string out = "WINLAYER-REGISTRY 1\n";
    WriteKey(h.root, "", out);
    std::string file = HivePath(hive);
    if (!winlayer::WriteFileAtomically(file, out)) return false;
    h.sig = SignatureOf(file);
    return true;
}

int PredefinedHive(HKEY key) {
    auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    if (reinterpret_cast<uintptr_t>(key) >> 32 != 0xFFFFFFFFu && (reinterpret_cast<uintptr_t>(key) >> 32) != 0)
        return -1;
    if (v >= 0x80000000u && v <= 0x80000003u) return static_cast<int>(v - 0x80000000u);
    return -1;
}

// The hive and path a key handle names; false for an unknown handle.
bool Locate(HKEY key, int& hive, std::vector<std::string>& path) {
    int pre = PredefinedHive(key);
    if (pre >= 0) {
        hive = pre;
        path.clear();
        return true;
    }
    auto* h = reinterpret_cast<const KeyHandle*>(key);
    if (!g_handles.count(h)) return false;
    hive = h->hive;
    path = h->path;
    return true;
}

// Runs op on the key a handle names. A change is made on the newest file
// content under the hive's lock and saved before success is reported.
template <class Op>
LONG WithKey(HKEY key, bool write, Op op) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int hive;
    std::vector<std::string> path;
    if (!Locate(key, hive, path)) return ERROR_INVALID_HANDLE;
    std::unique_ptr<winlayer::FileLock> fileLock;
    if (write) {
        fileLock = std::make_unique<winlayer::FileLock>(HivePath(hive) + ".lock");
        if (!fileLock->Held()) return ERROR_CANTWRITE;
    }
    Refresh(hive);
    RegKey* k = Resolve(g_hives[hive].root, path, false);
    if (!k) return ERROR_KEY_DELETED;
    bool changed = false;
    LONG rc = op(hive, path, *k, changed);
    if (changed && !Save(hive)) {
        g_hives[hive].sig = Signature{};  // reload what is on disk next time
        return ERROR_CANTWRITE;
    }
    return rc;
}

HKEY NewHandle(int hive, std::vector<std::string> path) {
    auto* h = new KeyHandle{hive, std::move(path)};
    g_handles.insert(h);
    return reinterpret_cast<HKEY>(h);
}

LONG OpenOrCreate(HKEY key, LPCSTR subKey, bool create, PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return WithKey(key, create, [&](int hive, const std::vector<std::string>& base, RegKey& k,
                                    bool& changed) -> LONG {
        std::vector<std::string> rel = SplitPath(subKey ? subKey : "");
        RegKey* target = Resolve(k, rel, false);
        if (disposition) *disposition = target ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
        if (!target) {
            if (!create) return ERROR_FILE_NOT_FOUND;
            Resolve(k, rel, true);
            changed = true;
        }
        std::vector<std::string> full = base;
        full.insert(full.end(), rel.begin(), rel.end());
        *result = NewHandle(hive, std::move(full));
        return ERROR_SUCCESS;
    });
}

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Copies data into a caller's buffer with the registry's size rules.
LONG CopyData(const RegValue& v, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (type) *type = v.type;
    DWORD len = static_cast<DWORD>(v.data.size());
    if (!data) {
        if (size) *size = len;
        return ERROR_SUCCESS;
    }
    if (!size) return ERROR_INVALID_PARAMETER;
    if (*size < len) {
        *size = len;
        return ERROR_MORE_DATA;
    }
    memcpy(data, v.data.data(), len);
    if (IsText(v.type) && (len == 0 || v.data.back() != '\0') && *size > len) data[len] = 0;
    *size = len;
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
    return OpenOrCreate(key, subKey, false, result, nullptr);
}

LONG RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return OpenOrCreate(key, subKey, false, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    return OpenOrCreate(key, subKey, true, result, disposition);
}

LONG RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    return OpenOrCreate(key, subKey, true, result, nullptr);
}

LONG RegCloseKey(HKEY key) {
    if (PredefinedHive(key) >= 0) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* h = reinterpret_cast<const KeyHandle*>(key);
    if (!g_handles.erase(h)) return ERROR_INVALID_HANDLE;
    delete h;
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
    return WithKey(key, false, [](int, const std::vector<std::string>&, RegKey&, bool&) -> LONG {
        return ERROR_SUCCESS;
    });
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
    return WithKey(key, false,
                   [&](int, const std::vector<std::string>&, RegKey& k, bool&) -> LONG {
                       RegValue* v = FindValue(k, name ? name : "");
                       if (!v) return ERROR_FILE_NOT_FOUND;
                       return CopyData(*v, type, data, size);
                   });
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
    if (!data && size) return ERROR_NOACCESS;
    return WithKey(key, true,
                   [&](int, const std::vector<std::string>&, RegKey& k, bool& changed) -> LONG {
                       std::string n = name ? name : "";
                       RegValue* v = FindValue(k, n);
                       if (!v) {
                           k.values.push_back({n, type, {}});
                           v = &k.values.back();
                       }
                       v->type = type;
                       v->data.assign(reinterpret_cast<const char*>(data), size);
                       changed = true;
                       return ERROR_SUCCESS;
                   });
}

LONG RegDeleteValueA(HKEY key, LPCSTR name) {
    return WithKey(key, true,
                   [&](int, const std::vector<std::string>&, RegKey& k, bool& changed) -> LONG {
                       std::string n = name ? name : "";
                       auto it = std::find_if(k.values.begin(), k.values.end(),
                                              [&](const RegValue& v) { return SameName(v.name, n); });
                       if (it == k.values.end()) return ERROR_FILE_NOT_FOUND;
                       k.values.erase(it);
                       changed = true;
                       return ERROR_SUCCESS;
                   });
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    return WithKey(key, true,
                   [&](int, const std::vector<std::string>&, RegKey& k, bool& changed) -> LONG {
                       std::vector<std::string> rel = SplitPath(subKey ? subKey : "");
                       if (rel.empty()) return ERROR_ACCESS_DENIED;
                       std::vector<std::string> parentPath(rel.begin(), rel.end() - 1);
                       RegKey* parent = Resolve(k, parentPath, false);
                       RegKey* target = parent ? Child(*parent, rel.back(), false) : nullptr;
                       if (!target) return ERROR_FILE_NOT_FOUND;
                       if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
                       parent->subkeys.erase(Lower(rel.back()));
                       changed = true;
                       return ERROR_SUCCESS;
                   });
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
    if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
    return WithKey(key, false,
                   [&](int, const std::vector<std::string>&, RegKey& k, bool&) -> LONG {
                       if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
                       const RegValue& v = k.values[index];
                       if (v.name.size() + 1 > *nameSize) return ERROR_MORE_DATA;
                       memcpy(name, v.name.c_str(), v.name.size() + 1);
                       *nameSize = static_cast<DWORD>(v.name.size());
                       if (!data && !dataSize) {
                           if (type) *type = v.type;
                           return ERROR_SUCCESS;
                       }
                       return CopyData(v, type, data, dataSize);
                   });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPSTR cls,
                   LPDWORD clsSize, PFILETIME lastWrite) {
    if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
    return WithKey(key, false,
                   [&](int, const std::vector<std::string>&, RegKey& k, bool&) -> LONG {
                       if (index >= k.subkeys.size()) return ERROR_NO_MORE_ITEMS;
                       auto it = k.subkeys.begin();
                       std::advance(it, index);
                       const std::string& n = it->second->name;
                       if (n.size() + 1 > *nameSize) return ERROR_MORE_DATA;
                       memcpy(name, n.c_str(), n.size() + 1);
                       *nameSize = static_cast<DWORD>(n.size());
                       if (cls && clsSize && *clsSize) *cls = 0;
                       if (clsSize) *clsSize = 0;
                       if (lastWrite) *lastWrite = FILETIME{};
                       return ERROR_SUCCESS;
                   });
}

LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameSize) {
    return RegEnumKeyExA(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
}

LANGID GetUserDefaultUILanguage() {
    HKEY k;
    if (RegOpenKeyA(HKEY_CURRENT_USER, "Control Panel\\International", &k) == ERROR_SUCCESS) {
        BYTE buf[32] = {};
        DWORD size = sizeof buf - 1, type = 0;
        LONG rc = RegQueryValueExA(k, "UILanguage", nullptr, &type, buf, &size);
        RegCloseKey(k);
        if (rc == ERROR_SUCCESS) {
            if (type == REG_DWORD && size == 4) {
                DWORD v;
                memcpy(&v, buf, 4);
                if (v) return static_cast<LANGID>(v);
            } else if (type == REG_SZ) {
                unsigned long v = strtoul(reinterpret_cast<char*>(buf), nullptr, 16);
                if (v) return static_cast<LANGID>(v);
            }
        }
    }
    if (const char* env = getenv("WINLAYER_UILANG")) {
        unsigned long v = strtoul(env, nullptr, 0);
        if (v) return static_cast<LANGID>(v);
    }
    return 0x0407;
}

LANGID GetUserDefaultLangID() { return GetUserDefaultUILanguage(); }
