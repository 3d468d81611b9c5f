// Window stations and desktops: one station "WinSta0" with the desktop
// "Default"; every call is recorded for tests.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "winlayer/modules.h"
#include "winlayer/scm.h"
#include "winsvc.h"

namespace {

// Guards g_calls, which every entry point appends to from any thread.
std::mutex g_mutex;
// Names of the calls in order; the Open functions also record the requested name.
std::vector<std::string> g_calls;
// Station and Desktop exist only so that their addresses can serve as the one station handle and
// the one desktop handle.
struct Station {
    int unused;
} g_station;
struct Desktop {
    int unused;
} g_desktop;
HWINSTA g_processStation = reinterpret_cast<HWINSTA>(&g_station);
// Each thread starts on the single desktop and keeps whatever SetThreadDesktop later sets for it.
thread_local HDESK t_desktop = reinterpret_cast<HDESK>(&g_desktop);

void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(call);
}

// A handle is valid only if it is the address of one of the two objects. A station handle is
// therefore accepted where a desktop handle is expected, and the reverse.
bool Known(const void* p) { return p == &g_station || p == &g_desktop; }

}  // namespace

namespace winlayer {
std::vector<std::string> DesktopCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy taken under the lock, so callers can inspect it while other threads keep
    // recording.
    return g_calls;
}
void ClearDesktopCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}
}  // namespace winlayer

HWINSTA GetProcessWindowStation() {
    Record("GetProcessWindowStation");
    return g_processStation;
}

BOOL SetProcessWindowStation(HWINSTA ws) {
    Record("SetProcessWindowStation");
    // Only one of the two known objects can be set. Anything else, including null, fails.
    if (!Known(ws)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    g_processStation = ws;
    return TRUE;
}

HWINSTA OpenWindowStationA(LPCSTR name, BOOL, DWORD) {
    // The call is recorded before the name is checked, so failed opens appear too, with an empty
    // name for null.
    Record(std::string("OpenWindowStationA ") + (name ? name : ""));
    // Matching ignores case, so "winsta0" opens the station as well.
    if (!name || strcasecmp(name, "WinSta0") != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HWINSTA>(&g_station);
}

BOOL CloseWindowStation(HWINSTA ws) {
    Record("CloseWindowStation");
    // Closing changes nothing; it only reports whether the handle was known.
    return Known(ws);
}

HDESK OpenDesktopA(LPCSTR name, DWORD, BOOL, DWORD) {
    Record(std::string("OpenDesktopA ") + (name ? name : ""));
    if (!name || strcasecmp(name, "Default") != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HDESK>(&g_desktop);
}

HDESK GetThreadDesktop(DWORD) {
    Record("GetThreadDesktop");
    return t_desktop;
}

BOOL SetThreadDesktop(HDESK desk) {
    Record("SetThreadDesktop");
    if (!Known(desk)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    t_desktop = desk;
    return TRUE;
}

BOOL CloseDesktop(HDESK desk) {
    Record("CloseDesktop");
    return Known(desk);
}

BOOL EnumWindowStationsA(WINSTAENUMPROCA proc, LPARAM lParam) {
    Record("EnumWindowStationsA");
    char name[] = "WinSta0";
    // The name is copied into a writable local because the callback takes a non-const pointer. The
    // callback's result is returned, and a null callback gives FALSE.
    return proc ? proc(name, lParam) : FALSE;
}

BOOL EnumDesktopsA(HWINSTA, DESKTOPENUMPROCA proc, LPARAM lParam) {
    Record("EnumDesktopsA");
    char name[] = "Default";
    return proc ? proc(name, lParam) : FALSE;
}

// Records the call and reports success without visiting any window.
BOOL EnumDesktopWindows(HDESK, void*, LPARAM) {
    Record("EnumDesktopWindows");
    return TRUE;
}

namespace {
// The optional entry points the server looks up by name.
struct Registration {
    // Runs when this file's globals are initialized, so each function listed here can be found by
    // name through GetProcAddress on its module.
    Registration() {
        using winlayer::AsFarProc;
        winlayer::RegisterModule(
            "USER32.DLL", {{"EnumWindowStationsA", AsFarProc(&EnumWindowStationsA)},
                           {"CloseWindowStation", AsFarProc(&CloseWindowStation)},
                           {"EnumDesktopWindows", AsFarProc(&EnumDesktopWindows)},
                           {"EnumDesktopsA", AsFarProc(&EnumDesktopsA)},
                           {"OpenWindowStationA", AsFarProc(&OpenWindowStationA)},
                           {"GetProcessWindowStation", AsFarProc(&GetProcessWindowStation)},
                           {"SetProcessWindowStation", AsFarProc(&SetProcessWindowStation)},
                           {"OpenDesktopA", AsFarProc(&OpenDesktopA)},
                           {"GetThreadDesktop", AsFarProc(&GetThreadDesktop)},
                           {"SetThreadDesktop", AsFarProc(&SetThreadDesktop)},
                           {"CloseDesktop", AsFarProc(&CloseDesktop)}});
        // The service-manager entry points are looked up the same way under this module name.
        winlayer::RegisterModule(
            "Advapi32.DLL", {{"OpenSCManagerA", AsFarProc(&OpenSCManagerA)},
                             {"CreateServiceA", AsFarProc(&CreateServiceA)},
                             {"CloseServiceHandle", AsFarProc(&CloseServiceHandle)},
                             {"DeleteService", AsFarProc(&DeleteService)},
                             {"OpenServiceA", AsFarProc(&OpenServiceA)},
                             {"EnumServicesStatusA", AsFarProc(&EnumServicesStatusA)},
                             {"StartServiceA", AsFarProc(&StartServiceA)},
                             {"ControlService", AsFarProc(&ControlService)},
                             {"QueryServiceStatus", AsFarProc(&QueryServiceStatus)}});
    }
} g_registration;
}  // namespace
