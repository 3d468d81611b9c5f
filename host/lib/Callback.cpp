#include "Callback.h"

#include <shlobj.h>

#include <algorithm>
#include <cstring>

#include "MailClient.h"
#include "Store.h"
#include "winlayer/machine.h"

namespace mailclient {

STDMETHODIMP CExtCallback::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IExchExtCallback) {
        AddRef();
        *out = static_cast<IExchExtCallback*>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CExtCallback::Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

STDMETHODIMP CExtCallback::GetVersion(ULONG* version, ULONG flags) {
    if (!version) return E_INVALIDARG;
    // Build, actual and virtual version are one number in this client.
    *version = client_ ? client_->build_ : kDefaultBuildVersion;
    return S_OK;
}

STDMETHODIMP CExtCallback::GetWindow(HWND* hwnd) {
    if (!hwnd) return E_INVALIDARG;
    *hwnd = client_ ? client_->mainWindow_ : nullptr;
    return *hwnd ? S_OK : E_FAIL;
}

STDMETHODIMP CExtCallback::GetMenu(HMENU* menu) {
    if (!menu) return E_INVALIDARG;
    *menu = client_ && context_ != EECONTEXT_SESSION ? client_->menu_ : nullptr;
    return *menu ? S_OK : E_FAIL;
}

STDMETHODIMP CExtCallback::GetToolbar(ULONG, HWND* hwnd) {
    if (hwnd) *hwnd = nullptr;
    return E_FAIL;  // the client has no toolbar
}

STDMETHODIMP CExtCallback::GetSession(LPMAPISESSION* session, LPADRBOOK* addressBook) {
    if (session) *session = nullptr;
    if (addressBook) *addressBook = nullptr;
    if (!client_ || !client_->session_) return E_FAIL;
    if (session) {
        client_->session_->AddRef();
        *session = client_->session_;
    }
    if (addressBook) {
        HRESULT hr = client_->session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, addressBook);
        if (FAILED(hr)) {
            if (session && *session) (*session)->Release(), *session = nullptr;
            return hr;
        }
    }
    return S_OK;
}

STDMETHODIMP CExtCallback::GetObject(LPMDB* store, LPMAPIPROP* object) {
    if (store) *store = nullptr;
    if (object) *object = nullptr;
    if (!client_ || !client_->store_) return E_FAIL;
    if (store) {
        client_->store_->AddRef();
        *store = client_->store_;
    }
    if (object && context_ != EECONTEXT_SESSION) {  // the viewer shows the inbox
        IUnknown* folder = nullptr;
        if (SUCCEEDED(OpenById(client_->store_, client_->inboxId_, MAPI_BEST_ACCESS, &folder)))
            *object = static_cast<LPMAPIPROP>(static_cast<void*>(folder));
    }
    return S_OK;
}

STDMETHODIMP CExtCallback::GetSelectionCount(ULONG* count) {
    if (!count) return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

STDMETHODIMP CExtCallback::GetSelectionItem(ULONG, ULONG* cbEid, LPENTRYID* eid, ULONG*, LPTSTR,
                                            ULONG, ULONG*, ULONG) {
    if (cbEid) *cbEid = 0;
    if (eid) *eid = nullptr;
    return MAPI_E_NO_SUPPORT;
}

STDMETHODIMP CExtCallback::GetMenuPos(ULONG command, HMENU* menu, ULONG* posMin, ULONG* posMax,
                                      ULONG) {
    if (menu) *menu = nullptr;
    if (!client_ || !client_->menu_) return E_FAIL;
    HMENU bar = client_->menu_;
    for (int i = 0, n = GetMenuItemCount(bar); i < n; ++i) {
        HMENU sub = GetSubMenu(bar, i);
        if (!sub) continue;
        for (int j = 0, m = GetMenuItemCount(sub); j < m; ++j) {
            if (GetMenuItemID(sub, j) != command) continue;
            if (menu) *menu = sub;
            if (posMin) *posMin = static_cast<ULONG>(j);
            if (posMax) *posMax = static_cast<ULONG>(j);
            return S_OK;
        }
    }
    // The Tools menu holds no item of the client's own: its place is its end.
    if (command == kToolsCommand && client_->tools_) {
        if (menu) *menu = client_->tools_;
        ULONG end = static_cast<ULONG>(std::max(0, GetMenuItemCount(client_->tools_)));
        if (posMin) *posMin = end;
        if (posMax) *posMax = end;
        return S_OK;
    }
    return E_FAIL;
}

STDMETHODIMP CExtCallback::GetSharedExtsDir(LPTSTR dir, ULONG cchDir, ULONG) {
    if (!dir || cchDir == 0) return E_INVALIDARG;
    char base[MAX_PATH];
    if (!SHGetSpecialFolderPathA(nullptr, base, CSIDL_PROGRAM_FILES, FALSE)) return E_FAIL;
    std::string path = std::string(base) + "/Common Files/System/Shared Extensions";
    winlayer::CreatePrivateDirectories(path);
    if (path.size() + 1 > cchDir) return MAPI_E_NOT_ENOUGH_MEMORY;
    memcpy(dir, path.c_str(), path.size() + 1);
    return S_OK;
}

STDMETHODIMP CExtCallback::GetRecipients(LPADRLIST* list) {
    if (list) *list = nullptr;
    return MAPI_E_NO_SUPPORT;  // no message is being composed
}

STDMETHODIMP CExtCallback::SetRecipients(LPADRLIST) {
    return MAPI_E_NO_SUPPORT;
}

STDMETHODIMP CExtCallback::GetNewMessageSite(ULONG, LPMAPIFOLDER, LPPERSISTMESSAGE,
                                             LPMESSAGE* message, LPMAPIMESSAGESITE* site,
                                             LPMAPIVIEWCONTEXT* view, ULONG) {
    if (message) *message = nullptr;
    if (site) *site = nullptr;
    if (view) *view = nullptr;
    return MAPI_E_NO_SUPPORT;
}

STDMETHODIMP CExtCallback::RegisterModeless(LPMAPIVIEWADVISESINK, HWND) {
    return S_OK;
}

STDMETHODIMP CExtCallback::ChooseFolder(LPMAPIFOLDER* folder) {
    if (folder) *folder = nullptr;
    return MAPI_E_USER_CANCEL;  // no folder dialog in this client
}

}  // namespace mailclient
