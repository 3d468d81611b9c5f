// The extension objects, their interfaces and the registration.
#include "ExchExtension.h"

#include <afxwin.h>
#include <shlobj.h>

#include <cstring>

#include "DlgMain.h"
#include "DlgNewMail.h"

namespace {

// The mail client's command that the Tools menu holds.
constexpr ULONG kToolsMenuCommand = 134;
constexpr UINT kMenuTextId = 1;
const char kStatusHelp[] = "Synchronizes the folders";
const char kTooltip[] = "Tamsurin";
// Context map: session, viewer, search viewer, property sheets, task.
const char kRegistrationFormat[] = "4.0;%s;1;11010000000101";

void CopyText(char* buffer, UINT size, const char* text) {
    if (buffer && size > 0) lstrcpynA(buffer, text, static_cast<int>(size));
}

}  // namespace

CFilterCore& TheFilterCore() {
    static CFilterCore core;
    return core;
}

// ---- CExchExtension ----

CExchExtension::CExchExtension(CFilterCore* core)
    : commands(this), sessionEvents(this), core_(core ? core : &TheFilterCore()) {}

CExchExtension::~CExchExtension() {
    // The session context ends the filter before the client logs off and
    // unloads the library: no notice may run into what follows.
    if (startedCore_) {
        try {
            core_->Shutdown();
        } catch (...) {
        }
        theNewMailDialog.Release();
    }
}

STDMETHODIMP CExchExtension::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IExchExt)) {
        *out = static_cast<IExchExt*>(this);
        AddRef();
        return S_OK;
    }
    if (IsEqualIID(iid, IID_IExchExtCommands)) {
        commands.core = core_;
        commands.context = context;
        *out = static_cast<IExchExtCommands*>(&commands);
        commands.AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CExchExtension::AddRef() {
    return static_cast<ULONG>(++refCount);
}

STDMETHODIMP_(ULONG) CExchExtension::Release() {
    LONG left = --refCount;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

STDMETHODIMP CExchExtension::Install(LPEXCHEXTCALLBACK callback, ULONG ctx, ULONG flags) {
    context = ctx;
    ULONG version = 0;
    if (!callback || FAILED(callback->GetVersion(&version, EECBGV_GETBUILDVERSION)) ||
        (version & EECBGV_BUILDVERSION_MAJOR_MASK) != EECBGV_BUILDVERSION_MAJOR)
        return S_FALSE;
    switch (ctx) {
        case EECONTEXT_SESSION: {
            CFilterCore& core = *core_;
            IMAPISession* session = nullptr;
            if (SUCCEEDED(callback->GetSession(&session, nullptr)) && session) {
                if (core.session) core.session->Release();
                core.session = session;
            }
            try {
                core.Init();
            } catch (...) {
            }
            startedCore_ = true;
            bool check;
            {
                CSettingsLock guard(core);
                check = core.CheckInbox;
            }
            if (check) {
                try {
                    RunStartupInboxCheck(core);
                } catch (...) {
                }
            }
            return S_OK;
        }
        case EECONTEXT_VIEWER:
        case EECONTEXT_SEARCHVIEWER:
        case EECONTEXT_PROPERTYSHEETS:
            return S_OK;
        default:
            return S_FALSE;
    }
}

// ---- CExchExtCommands ----

STDMETHODIMP CExchExtCommands::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IExchExtCommands)) {
        *out = static_cast<IExchExtCommands*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CExchExtCommands::AddRef() {
    ++count;
    return owner_->AddRef();
}

STDMETHODIMP_(ULONG) CExchExtCommands::Release() {
    --count;
    return owner_->Release();
}

STDMETHODIMP CExchExtCommands::InstallCommands(LPEXCHEXTCALLBACK callback, HWND, HMENU,
                                               UINT* commandBase, LPTBENTRY, UINT, ULONG) {
    CString text;
    text.LoadString(kMenuTextId);
    if ((context == EECONTEXT_VIEWER || context == EECONTEXT_SEARCHVIEWER) && callback &&
        commandBase) {
        HMENU tools = nullptr;
        if (SUCCEEDED(callback->GetMenuPos(kToolsMenuCommand, &tools, nullptr, nullptr, 0)) &&
            tools) {
            AppendMenuA(tools, MF_SEPARATOR, *commandBase, nullptr);
            AppendMenuA(tools, MF_STRING, *commandBase + 1, text);
            commandId = *commandBase + 1;
            *commandBase += 2;
        }
    }
    return S_FALSE;
}

STDMETHODIMP_(VOID) CExchExtCommands::InitMenu(LPEXCHEXTCALLBACK) {}

STDMETHODIMP CExchExtCommands::DoCommand(LPEXCHEXTCALLBACK, UINT command) {
    if (command != commandId) return S_FALSE;
    CDlgMain window(core, nullptr);
    window.DoModal();
    return S_OK;
}

STDMETHODIMP CExchExtCommands::Help(LPEXCHEXTCALLBACK, UINT command) {
    return command == commandId ? S_OK : S_FALSE;
}

STDMETHODIMP CExchExtCommands::QueryHelpText(UINT command, ULONG kind, LPTSTR buffer, UINT size) {
    if (command != commandId) return S_FALSE;
    if (kind == EECQHT_STATUS)
        CopyText(buffer, size, kStatusHelp);
    else if (kind == EECQHT_TOOLTIP)
        CopyText(buffer, size, kTooltip);
    return S_OK;
}

STDMETHODIMP CExchExtCommands::QueryButtonInfo(ULONG, UINT index, LPTBBUTTON button, LPTSTR text,
                                               UINT size, ULONG) {
    if (index != buttonIndex) return S_FALSE;
    if (button) {
        button->iBitmap = static_cast<int>(buttonBitmap);
        button->idCommand = static_cast<int>(commandId);
        button->fsState = TBSTATE_ENABLED;
        button->fsStyle = TBSTYLE_BUTTON;
        button->dwData = 0;
        button->iString = -1;
    }
    CopyText(text, size, kTooltip);
    return S_OK;
}

STDMETHODIMP CExchExtCommands::ResetToolbar(ULONG, ULONG) {
    return S_OK;
}

// ---- CExchExtSessionEvents ----

STDMETHODIMP CExchExtSessionEvents::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IExchExtSessionEvents)) {
        *out = static_cast<IExchExtSessionEvents*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CExchExtSessionEvents::AddRef() {
    ++count;
    return owner_->AddRef();
}

STDMETHODIMP_(ULONG) CExchExtSessionEvents::Release() {
    --count;
    return owner_->Release();
}

STDMETHODIMP CExchExtSessionEvents::OnDelivery(LPEXCHEXTCALLBACK) {
    return S_OK;
}

// ---- registration ----

CString ExtensionRegistrationText(const char* libraryPath) {
    CString text;
    text.Format(kRegistrationFormat, libraryPath ? libraryPath : "");
    return text;
}

HRESULT RegisterExtension(const char* libraryPath) {
    // The mail client's cache of extensions is rebuilt after a change.
    char folder[512] = {0};
    if (SHGetSpecialFolderPathA(nullptr, folder, CSIDL_LOCAL_APPDATA, FALSE) && folder[0]) {
        std::string cache = std::string(folder) + PATH_SEPARATOR_STR "Microsoft" PATH_SEPARATOR_STR
                                                                     "Outlook" PATH_SEPARATOR_STR
                                                                     "extend.dat";
        DeleteFileA(cache.c_str());
    }
    CString text = ExtensionRegistrationText(libraryPath);
    HKEY key = nullptr;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SPINDREL_EXTENSIONS_KEY, 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    r = RegSetValueExA(key, SPINDREL_EXTENSION_VALUE, 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(text.GetString()),
                       static_cast<DWORD>(text.GetLength() + 1));
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(r);
}

HRESULT UnregisterExtension() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SPINDREL_EXTENSIONS_KEY, 0, KEY_ALL_ACCESS, &key) ==
        ERROR_SUCCESS) {
        RegDeleteValueA(key, SPINDREL_EXTENSION_VALUE);
        RegCloseKey(key);
    }
    return S_OK;
}
