// regsvr32: registers a library as the system's own tool does — loads it and
// calls its DllRegisterServer (or, with /u, DllUnregisterServer).
//
//   regsvr32 [/u] [/s] library
//
// /s prints nothing on success. Exit codes: 0 done, 1 bad arguments, 3 the
// library does not load, 4 it has no such entry point, 5 the entry point
// failed (its HRESULT is printed).
#include <cstdio>
#include <cstring>
#include <string>

#include "windows.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: regsvr32 [/u] [/s] library\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "/u" || a == "-u" || a == "/U")
            unregister = true;
        else if (a == "/s" || a == "-s" || a == "/S")
            silent = true;
        else if (!library && !a.empty())
            library = argv[i];
        else
            return Usage();
    }
    if (!library) return Usage();
    // The loader takes a path for a real library; a bare file name means
    // the current folder.
    std::string path = library;
    if (path.find('/') == std::string::npos) path = "./" + path;
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        std::fprintf(stderr, "regsvr32: %s could not be loaded (error %lu)\n", library,
                     static_cast<unsigned long>(GetLastError()));
        return 3;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    typedef HRESULT(STDAPICALLTYPE * RegisterFn)();
    auto fn = reinterpret_cast<RegisterFn>(GetProcAddress(module, entry));
    if (!fn) {
        std::fprintf(stderr, "regsvr32: %s has no entry point %s\n", library, entry);
        FreeLibrary(module);
        return 4;
    }
    HRESULT hr = fn();
    FreeLibrary(module);
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr32: %s in %s failed: 0x%08lX\n", entry, library,
                     static_cast<unsigned long>(static_cast<DWORD>(hr)));
        return 5;
    }
    if (!silent) std::printf("%s in %s succeeded.\n", entry, library);
    return 0;
}
