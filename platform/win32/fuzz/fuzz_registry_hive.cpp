// A registry hive file with any content, read and walked through the
// registry functions; then a value is written, which saves the hive, and
// the saved file read again must give the same keys and values.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "windows.h"
#include "winlayer/machine.h"

namespace {

// Every key below key (to a bounded depth) and its values, as text.
void Dump(HKEY key, int depth, std::string& out) {
    char name[1024];
    BYTE value[4096];
    for (DWORD i = 0; i < 2000; i++) {
        DWORD nameSize = sizeof name, type = 0, valueSize = sizeof value;
        LONG r = RegEnumValueA(key, i, name, &nameSize, nullptr, &type, value, &valueSize);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) {
            out += "value error\n";
            continue;
        }
        if (nameSize >= sizeof name || valueSize > sizeof value) abort();
        out += std::string(name, nameSize) + "=" + std::to_string(type) + ":" +
               std::string(reinterpret_cast<char*>(value), valueSize) + "\n";
    }
    if (depth >= 6) return;
    for (DWORD i = 0; i < 2000; i++) {
        DWORD nameSize = sizeof name;
        LONG r = RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) {
            out += "key error\n";
            continue;
        }
        if (nameSize >= sizeof name) abort();
        std::string sub(name, nameSize);
        out += "[" + sub + "]\n";
        HKEY child;
        if (RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
            Dump(child, depth + 1, out);
            RegCloseKey(child);
        }
        out += "[end]\n";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string root = [] {
        // Memory-backed: every save of a hive flushes the file.
        char tmpl[] = "/dev/shm/fuzz-registry-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        setenv("WINLAYER_ROOT", tmpl, 1);
        return std::string(tmpl);
    }();
    std::string hive = winlayer::MachinePath("registry/HKLM.reg");
    // A new file each time (a new inode), so the registry reads it again.
    if (!winlayer::WriteFileAtomically(hive,
                                       std::string(reinterpret_cast<const char*>(data), size)))
        abort();
    std::string before;
    Dump(HKEY_LOCAL_MACHINE, 0, before);
    HKEY key;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fuzz", &key) == ERROR_SUCCESS) {
        RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
        RegDeleteValueA(key, "v");
        RegCloseKey(key);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Fuzz");
    }
    std::string saved;
    if (!winlayer::ReadWholeFile(hive, saved)) return 0;
    std::string afterSave;
    Dump(HKEY_LOCAL_MACHINE, 0, afterSave);
    if (!winlayer::WriteFileAtomically(hive, saved)) abort();
    std::string reread;
    Dump(HKEY_LOCAL_MACHINE, 0, reread);
    if (reread != afterSave) abort();
    (void)before;
    return 0;
}
