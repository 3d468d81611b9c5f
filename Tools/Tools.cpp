#include "Tools.h"


#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "winlayer/modules.h"

bool WildcardMatch(const char* text, const char* pattern) {
    const char* t = text ? text : "";
    const char* p = pattern ? pattern : "";
    // Literal head: a pattern without '*' is a prefix test.
    while (*p != '*') {
        if (*p == 0) return true;
        if (*t != *p) return false;
        ++t;
        ++p;
    }
    // From the first '*' on the whole rest of the text is matched: a '*'
    // takes any run, the empty one included. On a difference only the piece
    // after the last '*' is tried again, one place further on; the stars
    // before it never need to, so the work is at most text length x pattern
    // length. A try can only begin where the piece's first character is, so
    // strchr skips to the next such place.
    const char* piece = nullptr;  // the piece after the last '*' met
    const char* from = nullptr;   // where the current try of that piece began
    for (;;) {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == 0) return true;  // a '*' that ends the pattern takes the rest
            piece = p;
            from = t = strchr(t, *p);
            if (!t) return false;
        } else if (*t == 0) {
            // A later try has less text for what is left of the pattern.
            return *p == 0;
        } else if (*p == *t) {
            ++p;
            ++t;
        } else {
            // A difference, or text left after a piece that ends the pattern.
            p = piece;
            from = t = strchr(from + 1, *p);
            if (!t) return false;
        }
    }
}

std::string ReadTextFile(const char* path, const char* mode) {
    FILE* f = fopen(path, mode ? mode : "r");
    if (!f) return std::string();
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    fclose(f);
    // Cut at the first NUL: a file that WriteTextFile wrote reads back exactly.
    size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    return data;
}

void WriteTextFile(const char* path, const char* text, const char* mode) {
    FILE* f = fopen(path, mode ? mode : "w");
    if (!f) return;
    const char* t = text ? text : "";
    fwrite(t, strlen(t) + 1, 1, f);
    fclose(f);
}

bool FileExists(const char* path) {
    // Only a regular file counts (opening a FIFO for reading would block),
    // and only one that can be opened for reading.
    DWORD attrs = path ? GetFileAttributesA(path) : INVALID_FILE_ATTRIBUTES;
    if (attrs == INVALID_FILE_ATTRIBUTES ||
        (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return false;
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsAlphaChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnumChar(char c) { return IsAlphaChar(c) || IsDigitChar(c); }

OptionalApis g_optionalApis = {};

bool LoadOptionalApis() {
    struct Slot {
        const char* name;
        void* target;
    };
    struct Library {
        const char* name;
        std::vector<Slot> slots;
    };
    OptionalApis& a = g_optionalApis;
    const Library libraries[] = {
        {"KERNEL32.DLL",
         {{"GetCurrentThreadId", &a.pGetCurrentThreadId},
          {"GetUserDefaultUILanguage", &a.pGetUserDefaultUILanguage}}},
        {"USER32.DLL",
         {{"EnumWindowStationsA", &a.pEnumWindowStationsA},
          {"CloseWindowStation", &a.pCloseWindowStation},
          {"EnumDesktopWindows", &a.pEnumDesktopWindows},
          {"EnumDesktopsA", &a.pEnumDesktopsA},
          {"OpenWindowStationA", &a.pOpenWindowStationA},
          {"GetProcessWindowStation", &a.pGetProcessWindowStation},
          {"SetProcessWindowStation", &a.pSetProcessWindowStation},
          {"OpenDesktopA", &a.pOpenDesktopA},
          {"GetThreadDesktop", &a.pGetThreadDesktop}}},
        {"Advapi32.DLL",
         {{"OpenSCManagerA", &a.pOpenSCManagerA},
          {"CreateServiceA", &a.pCreateServiceA},
          {"CloseServiceHandle", &a.pCloseServiceHandle},
          {"DeleteService", &a.pDeleteService},
          {"OpenServiceA", &a.pOpenServiceA},
          {"EnumServicesStatusA", &a.pEnumServicesStatusA}}},
        {"Rpcrt4.DLL", {{"RpcImpersonateClient", &a.pRpcImpersonateClient}}},
    };
    bool all = true;
    for (const Library& lib : libraries) {
        HMODULE m = LoadLibraryA(lib.name);
        for (const Slot& s : lib.slots) {
            FARPROC fn = m ? GetProcAddress(m, s.name) : nullptr;
            // Every slot is a function pointer of the same size as FARPROC.
            memcpy(s.target, &fn, sizeof fn);
            all = all && fn;
        }
    }
    return all;
}

std::string GetRegistryString(HKEY root, const char* subkey, const char* value) {
    HKEY key;
    if (RegOpenKeyA(root, subkey, &key) != ERROR_SUCCESS) {
        std::string slashed = std::string("\\") + (subkey ? subkey : "");
        if (RegOpenKeyA(root, slashed.c_str(), &key) != ERROR_SUCCESS) return std::string();
    }
    char buf[1024] = {};
    DWORD size = 1023, type = 0;
    LONG rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::string();
    return std::string(buf, strnlen(buf, size));
}

std::string GetComputerNameString() {
    char buf[128] = {};
    DWORD size = 127;
    if (!GetComputerNameA(buf, &size)) return "unknown";
    return buf;
}

std::string GetModuleRelativePath(const char* name) {
    char buf[4096] = {};
    GetModuleFileNameA(WinlayerThisModule(), buf, sizeof buf);
    std::string path = buf;
    size_t sep = path.rfind(PATH_SEPARATOR_CHAR);
    path = sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
    return path + (name ? name : "");
}

std::string GetDirectoryPart(const char* path) {
    std::string p = path ? path : "";
    size_t sep = p.rfind(PATH_SEPARATOR_CHAR);
    return sep == std::string::npos ? p : p.substr(0, sep);
}

void CreateDirectoryPath(const char* path) {
    std::string p = path ? path : "";
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == PATH_SEPARATOR_CHAR) {
            std::string part = p.substr(0, i);
            DWORD attrs = GetFileAttributesA(part.c_str());
            if (attrs == INVALID_FILE_ATTRIBUTES) CreateDirectoryA(part.c_str(), nullptr);
        }
    }
}

std::string WideToAnsi(const WCHAR* wide) {
    if (!wide) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.resize(strnlen(out.c_str(), out.size()));
    return out;
}

namespace {
// Reads a whole file through the Windows file interface into a zeroed
// buffer of size + 1 bytes; null when it cannot be opened, sized or read.
std::unique_ptr<BYTE[]> ReadWhole(const char* path, DWORD& size) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    DWORD n = GetFileSize(h, nullptr);
    std::unique_ptr<BYTE[]> buf;
    DWORD read = 0;
    if (n != INVALID_FILE_SIZE) {
        buf.reset(new BYTE[static_cast<size_t>(n) + 1]());
        if (!ReadFile(h, buf.get(), n, &read, nullptr) || read != n) buf.reset();
    }
    CloseHandle(h);
    size = n;
    return buf;
}

void WriteNew(const char* path, const void* bytes, DWORD size) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, bytes, size, &written, nullptr);
    CloseHandle(h);
}
}  // namespace

std::string ReadFileString(const char* path) {
    DWORD size = 0;
    std::unique_ptr<BYTE[]> buf = ReadWhole(path, size);
    return buf ? std::string(reinterpret_cast<char*>(buf.get())) : std::string();
}

void ReadFileData(const char* path, BYTE** data, DWORD* size) {
    *data = nullptr;
    DWORD n = 0;
    std::unique_ptr<BYTE[]> buf = ReadWhole(path, n);
    if (!buf) return;
    *data = buf.release();
    *size = n;
}

void WriteFileData(const char* path, const BYTE* bytes, DWORD size) {
    DeleteFileA(path);
    WriteNew(path, bytes, size);
}

void WriteFileString(const char* path, const char* text) {
    const char* t = text ? text : "";
    WriteNew(path, t, static_cast<DWORD>(strlen(t) + 1));
}
