// The shell's folder-choice dialog as a path.
#include <shlobj.h>

#include <cstring>

#include "Tools.h"

std::string BrowseForFolder(HWND owner, const char* title, UINT flags) {
    LPMALLOC shellMalloc = nullptr;
    if (FAILED(SHGetMalloc(&shellMalloc)) || !shellMalloc) return std::string();
    char displayName[MAX_PATH] = {};
    BROWSEINFOA info;
    memset(&info, 0, sizeof info);
    info.hwndOwner = owner;
    info.pidlRoot = nullptr;
    info.pszDisplayName = displayName;
    info.lpszTitle = title;
    info.ulFlags = flags;
    info.lpfn = nullptr;
    std::string result;
    LPITEMIDLIST list = SHBrowseForFolderA(&info);
    if (list) {
        char path[MAX_PATH] = {};
        if (SHGetPathFromIDListA(list, path) && path[0]) result = path;
        else MessageBoxA(owner, "Failed to open directory", nullptr, MB_ICONHAND);
        // The item list belongs to the caller: freed through the shell's allocator.
        shellMalloc->Free(list);
    }
    shellMalloc->Release();
    return result;
}
