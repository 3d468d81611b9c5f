// The kernel's plain text helpers.
#include <cstring>

#include "windows.h"

int lstrlenA(LPCSTR text) {
    return text ? static_cast<int>(strlen(text)) : 0;
}

LPSTR lstrcpynA(LPSTR dest, LPCSTR src, int max) {
    if (!dest || !src) return nullptr;
    if (max <= 0) return dest;
    size_t n = strnlen(src, static_cast<size_t>(max) - 1);
    memmove(dest, src, n);
    dest[n] = 0;
    return dest;
}
