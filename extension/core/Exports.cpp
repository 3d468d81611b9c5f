// The library's exports and its application object.
#include <afxwin.h>

#include "ExchExtension.h"
#include "winlayer/modules.h"

#define VANTREL_EXPORT extern "C" __attribute__((visibility("default")))

// The application object: enables control containment and adds nothing else.
class CExtensionApp : public CWinApp {
public:
    CExtensionApp() { AfxEnableControlContainer(); }
};

CExtensionApp theApp;

VANTREL_EXPORT LPEXCHEXT CALLBACK ExchEntryPoint() {
    return new (std::nothrow) CExchExtension();
}

VANTREL_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
    char path[512] = {0};
    DWORD n = GetModuleFileNameA(WinlayerThisModule(), path, sizeof path);
    if (n == 0 || n >= sizeof path) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    return RegisterExtension(path);
}

VANTREL_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return UnregisterExtension();
}

// The mail client finds the entry point by ordinal 1.
WINLAYER_EXPORT_ORDINALS({1, "ExchEntryPoint"});
