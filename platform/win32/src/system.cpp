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
// Windows-1252 0x80-0x9F; the five undefined bytes map to the C1 controls.
const char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char16_t Cp1252ToWide(unsigned char c) {
    return c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : static_cast<char16_t>(c);
}

int WideToCp1252(char16_t w) {
    if (w < 0x80 || (w >= 0xA0 && w <= 0xFF)) return w;
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == w) return 0x80 + i;
    return -1;
}

bool IsUtf8(UINT cp) { return cp == CP_UTF8; }

// Decodes UTF-16 (surrogates combined) into code points.
std::u32string CodePointsOf(LPCWSTR wide, int len) {
    std::u32string out;
    for (int i = 0; i < len; ++i) {
        char32_t c = wide[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < len && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        }
        out += c;
    }
    return out;
}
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
        for (char32_t c : CodePointsOf(wide, wideLen)) {
            if (c < 0x80) {
                result += static_cast<char>(c);
            } else if (c < 0x800) {
                result += static_cast<char>(0xC0 | (c >> 6));
                result += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                result += static_cast<char>(0xE0 | (c >> 12));
                result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                result += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                result += static_cast<char>(0xF0 | (c >> 18));
                result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                result += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    } else {
        char def = defChar && *defChar ? *defChar : '?';
        for (int i = 0; i < wideLen; ++i) {
            int b = WideToCp1252(wide[i]);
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
        const auto* s = reinterpret_cast<const unsigned char*>(text);
        for (int i = 0; i < len;) {
            unsigned char c = s[i];
            char32_t cpnt;
            int extra;
            if (c < 0x80) {
                cpnt = c;
                extra = 0;
            } else if ((c & 0xE0) == 0xC0) {
                cpnt = c & 0x1F;
                extra = 1;
            } else if ((c & 0xF0) == 0xE0) {
                cpnt = c & 0x0F;
                extra = 2;
            } else if ((c & 0xF8) == 0xF0) {
                cpnt = c & 0x07;
                extra = 3;
            } else {
                result += u'\uFFFD';
                ++i;
                continue;
            }
            bool ok = i + extra < len;
            for (int k = 1; ok && k <= extra; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) {
                    ok = false;
                } else {
                    cpnt = (cpnt << 6) | (s[i + k] & 0x3F);
                }
            }
            if (!ok) {
                result += u'\uFFFD';
                ++i;
                continue;
            }
            i += extra + 1;
            if (cpnt >= 0x10000) {
                cpnt -= 0x10000;
                result += static_cast<char16_t>(0xD800 + (cpnt >> 10));
                result += static_cast<char16_t>(0xDC00 + (cpnt & 0x3FF));
            } else {
                result += static_cast<char16_t>(cpnt);
            }
        }
    } else {
        for (int i = 0; i < len; ++i) result += Cp1252ToWide(static_cast<unsigned char>(text[i]));
    }
    if (outSize == 0) return static_cast<int>(result.size());
    if (!out || static_cast<size_t>(outSize) < result.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, result.data(), result.size() * sizeof(char16_t));
    return static_cast<int>(result.size());
}
