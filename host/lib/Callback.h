// The client's side of an installed context: what an extension asks the
// client through IExchExtCallback.
#pragma once

#include <exchext.h>

#include <atomic>

namespace mailclient {

class CMailClient;

class CExtCallback : public IExchExtCallback {
public:
    CExtCallback(CMailClient* client, ULONG context) : client_(client), context_(context) {}
    ULONG Context() const { return context_; }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetVersion(ULONG* version, ULONG flags) override;
    STDMETHODIMP GetWindow(HWND* hwnd) override;
    STDMETHODIMP GetMenu(HMENU* menu) override;
    STDMETHODIMP GetToolbar(ULONG tbid, HWND* hwnd) override;
    STDMETHODIMP GetSession(LPMAPISESSION* session, LPADRBOOK* addressBook) override;
    STDMETHODIMP GetObject(LPMDB* store, LPMAPIPROP* object) override;
    STDMETHODIMP GetSelectionCount(ULONG* count) override;
    STDMETHODIMP GetSelectionItem(ULONG index, ULONG* cbEid, LPENTRYID* eid, ULONG* type,
                                  LPTSTR msgClass, ULONG cbMsgClass, ULONG* msgFlags,
                                  ULONG flags) override;
    STDMETHODIMP GetMenuPos(ULONG command, HMENU* menu, ULONG* posMin, ULONG* posMax,
                            ULONG flags) override;
    STDMETHODIMP GetSharedExtsDir(LPTSTR dir, ULONG cchDir, ULONG flags) override;
    STDMETHODIMP GetRecipients(LPADRLIST* list) override;
    STDMETHODIMP SetRecipients(LPADRLIST list) override;
    STDMETHODIMP GetNewMessageSite(ULONG composeInFolder, LPMAPIFOLDER folder,
                                   LPPERSISTMESSAGE persist, LPMESSAGE* message,
                                   LPMAPIMESSAGESITE* site, LPMAPIVIEWCONTEXT* view,
                                   ULONG flags) override;
    STDMETHODIMP RegisterModeless(LPMAPIVIEWADVISESINK sink, HWND hwnd) override;
    STDMETHODIMP ChooseFolder(LPMAPIFOLDER* folder) override;

    // The client is going away: later calls find no session.
    void Detach() { client_ = nullptr; }

private:
    virtual ~CExtCallback() = default;
    CMailClient* client_;
    ULONG context_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace mailclient
