#include "ErrorNames.h"

#include <cstdio>

namespace {

constexpr DWORD kNameBufferSize = 128;

const char* FindErrorName(HRESULT code) {
    for (const ErrorNameEntry* e = ErrorNameTable; e->name; ++e)
        if (e->code == code) return e->name;
    return nullptr;
}

// System message text into buf; false (buf untouched) when there is none.
// Inserts are never expanded: no arguments are passed.
bool SystemMessage(HRESULT code, char* buf) {
    return FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                          static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
                          kNameBufferSize, nullptr) != 0;
}

}  // namespace

const char* GetErrorName(HRESULT code) {
    if (code == 0) return "";
    if (const char* name = FindErrorName(code)) return name;
    thread_local char buf[kNameBufferSize];
    snprintf(buf, sizeof buf, "Unknown Error %x", static_cast<unsigned>(code));
    SystemMessage(code, buf);
    return buf;
}

const char* LookupErrorName(HRESULT code) {
    if (code == 0) return "";
    if (const char* name = FindErrorName(code)) return name;
    thread_local char buf[kNameBufferSize];
    if (!SystemMessage(code, buf)) buf[0] = '\0';
    return buf;
}

void ShowErrorBox(HRESULT code) {
    MessageBoxA(nullptr, GetErrorName(code), "Error", MB_OK);
}

void TraceHResult(HRESULT, const char*, const char*, int) {}

HRESULT CheckHResult(HRESULT hr, const char* name, const char* file, int line) {
    if (hr >= 0) return 0;
    TraceHResult(hr, name, file, line);
    return hr;
}

bool HResultSucceeded(HRESULT hr, const char* name, const char* file, int line) {
    if (hr >= 0) return true;
    TraceHResult(hr, name, file, line);
    return false;
}
