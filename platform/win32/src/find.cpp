// FindFirstFileA / FindNextFileA / FindClose over a directory listing read
// once at FindFirstFileA, sorted by name. Names match the pattern without
// regard to the case of ASCII letters, as on Windows' file systems.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "winlayer/system.h"

using namespace winlayer::detail;

namespace {

struct FindObject : KernelObject {
    std::string directory;
    std::vector<std::string> names;
    size_t next = 0;
};

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// '*' any run, '?' any one character, everything else itself (ASCII case
// folded). Iterative, with one back-track point per '*'.
bool NameMatches(const char* name, const char* pattern) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern && Fold(*pattern) == Fold(*name))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

void Fill(const FindObject& f, const std::string& name, LPWIN32_FIND_DATAA data) {
    std::memset(data, 0, sizeof *data);
    size_t n = std::min(name.size(), static_cast<size_t>(MAX_PATH - 1));
    std::memcpy(data->cFileName, name.data(), n);
    std::string full = f.directory + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) {
        data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        data->dwFileAttributes = (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size);
    }
    // 100 ns ticks since 1601 of the modification time.
    uint64_t ticks = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    data->ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(ticks);
    data->ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    data->ftCreationTime = data->ftLastWriteTime;
    data->ftLastAccessTime = data->ftLastWriteTime;
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = pattern;
    std::replace(path.begin(), path.end(), '\\', '/');
    size_t slash = path.rfind('/');
    auto f = std::make_shared<FindObject>();
    f->directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string namePattern = slash == std::string::npos ? path : path.substr(slash + 1);
    if (namePattern == "*.*") namePattern = "*";
    DIR* dir = ::opendir(f->directory.c_str());
    if (!dir) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    while (dirent* e = ::readdir(dir))
        if (NameMatches(e->d_name, namePattern.c_str())) f->names.push_back(e->d_name);
    ::closedir(dir);
    std::sort(f->names.begin(), f->names.end());
    if (f->names.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Fill(*f, f->names[0], data);
    f->next = 1;
    return NewHandle(f);
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
    auto f = LookupHandleAs<FindObject>(find);
    if (!f || !data) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (f->next >= f->names.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    Fill(*f, f->names[f->next++], data);
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    if (!LookupHandleAs<FindObject>(find) || !ReleaseHandle(find)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
