// Computer and user names, the version answer, environment, local and
// global memory, and the Windows-1252 / UTF-8 code pages.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "windows.h"
#include "winlayer/codepage.h"
#include "winlayer/system.h"

namespace {
std::mutex g_nameMutex;
bool g_nameOverridden = false;
bool g_nameFails = false;
std::string g_nameOverride;

BOOL CopyName(const std::string& name, LPSTR buf, LPDWORD size, DWORD tooSmallError) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD len = static_cast<DWORD>(name.size());
    if (!buf || *size < len + 1) {
        *size = len + 1;
        SetLastError(tooSmallError);
        return FALSE;
    }
    memcpy(buf, name.c_str(), len + 1);
    return TRUE;
}
}  // namespace

namespace winlayer {
void SetComputerNameOverride(const std::string& name, bool fail) {
    std::lock_guard<std::mutex> lock(g_nameMutex);
    g_nameOverridden = true;
    g_nameOverride = name;
    g_nameFails = fail;
}
void ResetComputerNameOverride() {
    std::lock_guard<std::mutex> lock(g_nameMutex);
    g_nameOverridden = false;
    g_nameFails = false;
}
}  // namespace winlayer

BOOL GetComputerNameA(LPSTR buf, LPDWORD size) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_nameMutex);
        if (g_nameOverridden) {
            if (g_nameFails) {
                SetLastError(ERROR_GEN_FAILURE);
                return FALSE;
            }
            name = g_nameOverride;
        }
    }
    if (name.empty()) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        name = host;
        name = name.substr(0, name.find('.'));
        for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    }
    if (!CopyName(name, buf, size, ERROR_BUFFER_OVERFLOW)) return FALSE;
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

BOOL GetUserNameA(LPSTR buf, LPDWORD size) {
    std::string name;
    struct passwd pw, *res = nullptr;
    char tmp[4096];
    if (getpwuid_r(getuid(), &pw, tmp, sizeof tmp, &res) == 0 && res) {
        name = res->pw_name;
    } else if (const char* u = getenv("USER")) {
        name = u;
    } else {
        name = "user";
    }
    if (!CopyName(name, buf, size, ERROR_INSUFFICIENT_BUFFER)) return FALSE;
    *size = static_cast<DWORD>(name.size() + 1);
    return TRUE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
    if (!info || info->dwOSVersionInfoSize < sizeof(OSVERSIONINFOA)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 2600;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    strcpy(info->szCSDVersion, "Service Pack 3");
    return TRUE;
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
    const char* v = name ? getenv(name) : nullptr;
    if (!v) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    DWORD len = static_cast<DWORD>(strlen(v));
    if (!buf || size < len + 1) return len + 1;
    memcpy(buf, v, len + 1);
    return len;
}

// ---- memory ----
namespace {
struct GlobalBlock {
    SIZE_T size;
    alignas(std::max_align_t) unsigned char data[1];
};
}  // namespace

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    void* p = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL LocalFree(HLOCAL mem) {
    free(mem);
    return nullptr;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    size_t total = offsetof(GlobalBlock, data) + (bytes ? bytes : 1);
    auto* b = static_cast<GlobalBlock*>((flags & GMEM_ZEROINIT) ? calloc(1, total) : malloc(total));
    if (!b) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->size = bytes;
    return b;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
    free(mem);
    return nullptr;
}

LPVOID GlobalLock(HGLOBAL mem) { return mem ? static_cast<GlobalBlock*>(mem)->data : nullptr; }
BOOL GlobalUnlock(HGLOBAL mem) { return mem != nullptr; }
SIZE_T GlobalSize(HGLOBAL mem) { return mem ? static_cast<GlobalBlock*>(mem)->size : 0; }

// ---- code pages ----
namespace {
bool IsUtf8(UINT cp) { return cp == CP_UTF8; }
}  // namespace

UINT GetACP() { return CP_1252; }

int WideCharToMultiByte(UINT cp, DWORD, LPCWSTR wide, int wideLen, LPSTR out, int outSize,
                        LPCSTR defChar, LPBOOL usedDef) {
    if (!wide) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (wideLen < 0) {
        wideLen = 0;
        while (wide[wideLen]) ++wideLen;
        ++wideLen;  // the NUL is converted too
    }
    std::string result;
    bool used = false;
    if (IsUtf8(cp)) {
        result = winlayer::Utf16ToUtf8(std::u16string_view(wide, static_cast<size_t>(wideLen)));
    } else {
        char def = defChar && *defChar ? *defChar : '?';
        for (int i = 0; i < wideLen; ++i) {
            int b = winlayer::UnicodeToCp1252(wide[i]);
            if (b < 0) {
                used = true;
                result += def;
            } else {
                result += static_cast<char>(b);
            }
        }
    }
    if (usedDef) *usedDef = used ? TRUE : FALSE;
    if (outSize == 0) return static_cast<int>(result.size());
    if (!out || static_cast<size_t>(outSize) < result.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, result.data(), result.size());
    return static_cast<int>(result.size());
}

int MultiByteToWideChar(UINT cp, DWORD, LPCSTR text, int len, LPWSTR out, int outSize) {
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (len < 0) len = static_cast<int>(strlen(text)) + 1;
    std::u16string result;
    if (IsUtf8(cp)) {
        result = winlayer::Utf8ToUtf16(std::string_view(text, static_cast<size_t>(len)));
    } else {
        for (int i = 0; i < len; ++i)
            result += static_cast<char16_t>(
                winlayer::Cp1252ToUnicode(static_cast<unsigned char>(text[i])));
    }
    if (outSize == 0) return static_cast<int>(result.size());
    if (!out || static_cast<size_t>(outSize) < result.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, result.data(), result.size() * sizeof(char16_t));
    return static_cast<int>(result.size());
}
