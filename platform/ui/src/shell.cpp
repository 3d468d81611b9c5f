// ShellExecuteA as a recorded request, and the special folders.
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <filesystem>

#include "model.h"
#include "winlayer/machine.h"
#include "winlayer/shell.h"

namespace {
std::vector<winlayer::ShellRequest>& Requests() {
    static auto* r = new std::vector<winlayer::ShellRequest>;
    return *r;
}
std::string Text(LPCSTR s) { return s ? s : ""; }
}  // namespace

namespace winlayer {
std::vector<ShellRequest> ShellRequests() {
    ui::Guard g(ui::Lock());
    return Requests();
}
void ClearShellRequests() {
    ui::Guard g(ui::Lock());
    Requests().clear();
}
}  // namespace winlayer

HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show) {
    if (!file || !*file) return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(SE_ERR_FNF));
    winlayer::ui::Guard g(winlayer::ui::Lock());
    Requests().push_back({Text(verb), Text(file), Text(parameters), Text(directory), show});
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
    const char* rel = nullptr;
    switch (csidl & 0xFF) {
        case CSIDL_DESKTOP: rel = "Users/Default/Desktop"; break;
        case CSIDL_PROGRAMS: rel = "Users/Default/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"; break;
        case CSIDL_PERSONAL: rel = "Users/Default/Documents"; break;
        case CSIDL_APPDATA: rel = "Users/Default/AppData/Roaming"; break;
        case CSIDL_LOCAL_APPDATA: rel = "Users/Default/AppData/Local"; break;
        case CSIDL_COMMON_APPDATA: rel = "ProgramData"; break;
        case CSIDL_WINDOWS: rel = "Windows"; break;
        case CSIDL_SYSTEM: rel = "Windows/System32"; break;
        case CSIDL_PROGRAM_FILES: rel = "Program Files"; break;
        default: return FALSE;
    }
    if (!path) return FALSE;
    std::string p = winlayer::MachineDir() + "/" + rel;
    if (create || (csidl & CSIDL_FLAG_CREATE)) {
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
    }
    if (p.size() >= MAX_PATH) return FALSE;
    memcpy(path, p.c_str(), p.size() + 1);
    return TRUE;
}
