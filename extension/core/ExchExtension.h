// The objects the mail client talks to: one CExchExtension per context the
// client loads the extension in, with its command and session-event
// sub-objects. The sub-objects share their owner's reference count, so
// none of them outlives it.
#pragma once

#include <exchext.h>

#include "FilterCore.h"

class CExchExtension;

class CExchExtCommands : public IExchExtCommands {
public:
    explicit CExchExtCommands(CExchExtension* owner) : owner_(owner) {}
    virtual ~CExchExtCommands() = default;

    STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(InstallCommands)
    (LPEXCHEXTCALLBACK callback, HWND window, HMENU menu, UINT* commandBase, LPTBENTRY toolbars,
     UINT toolbarCount, ULONG flags) override;
    STDMETHOD_(VOID, InitMenu)(LPEXCHEXTCALLBACK callback) override;
    STDMETHOD(DoCommand)(LPEXCHEXTCALLBACK callback, UINT command) override;
    STDMETHOD(Help)(LPEXCHEXTCALLBACK callback, UINT command) override;
    STDMETHOD(QueryHelpText)(UINT command, ULONG kind, LPTSTR buffer, UINT size) override;
    STDMETHOD(QueryButtonInfo)
    (ULONG toolbar, UINT index, LPTBBUTTON button, LPTSTR text, UINT size, ULONG flags) override;
    STDMETHOD(ResetToolbar)(ULONG toolbar, ULONG flags) override;

    CFilterCore* core = nullptr;
    LONG count = 0;
    ULONG context = 0;
    UINT commandId = 0;
    UINT buttonIndex = 0;
    UINT buttonBitmap = 0;

private:
    CExchExtension* owner_;
};

class CExchExtSessionEvents : public IExchExtSessionEvents {
public:
    explicit CExchExtSessionEvents(CExchExtension* owner) : owner_(owner) {}
    virtual ~CExchExtSessionEvents() = default;

    STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(OnDelivery)(LPEXCHEXTCALLBACK callback) override;

    LONG count = 0;

private:
    CExchExtension* owner_;
};

class CExchExtension : public IExchExt {
public:
    // core: the filter core the session context starts (the library's own
    // one when null).
    explicit CExchExtension(CFilterCore* core = nullptr);
    virtual ~CExchExtension();

    STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(Install)(LPEXCHEXTCALLBACK callback, ULONG context, ULONG flags) override;

    CExchExtCommands commands;
    CExchExtSessionEvents sessionEvents;
    LONG refCount = 1;
    ULONG context = 0;

private:
    CFilterCore* core_;
    bool startedCore_ = false;
};

// The library's one filter core.
CFilterCore& TheFilterCore();

// The registration text of the extensions key for the library at path.
CString ExtensionRegistrationText(const char* libraryPath);
#define SPINDREL_EXTENSIONS_KEY "SOFTWARE\\Microsoft\\Exchange\\Client\\Extensions"
#define SPINDREL_EXTENSION_VALUE "Spindrel"
// DllRegisterServer / DllUnregisterServer for the library at path.
HRESULT RegisterExtension(const char* libraryPath);
HRESULT UnregisterExtension();
