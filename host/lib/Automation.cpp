#include "Automation.h"

#include <mapiutil.h>
#include <msoutl.h>

#include <mutex>
#include <string>

#include "MailClient.h"
#include "Store.h"
#include "winlayer/com.h"
#include "winlayer/unknown.h"

namespace mailclient {

namespace {

std::mutex g_mu;
CMailClient* g_client = nullptr;
DWORD g_cookie = 0;

// Runs fn with the registered client under the lock; DISP_E_EXCEPTION
// (CO_E_SERVER_EXEC_FAILURE for creation) once it is gone.
template <class F>
HRESULT WithClient(F fn) {
    std::unique_lock<std::mutex> lock(g_mu);
    if (!g_client) return DISP_E_EXCEPTION;
    CMailClient* client = g_client;
    lock.unlock();  // Display waits for the client's thread, which may revoke meanwhile
    return fn(client);
}

std::string ArgText(const VARIANTARG& v) {
    const VARIANTARG* p = &v;
    if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) p = v.pvarVal;
    if (p->vt == VT_BSTR && p->bstrVal)
        return winlayer::com::Utf16ToUtf8(std::u16string(
            reinterpret_cast<const char16_t*>(p->bstrVal), SysStringLen(p->bstrVal)));
    if (p->vt == (VT_BYREF | VT_BSTR) && p->pbstrVal && *p->pbstrVal)
        return winlayer::com::Utf16ToUtf8(std::u16string(
            reinterpret_cast<const char16_t*>(*p->pbstrVal), SysStringLen(*p->pbstrVal)));
    return {};
}

bool IsText(const VARIANTARG& v) {
    return v.vt == VT_BSTR || v.vt == (VT_BYREF | VT_BSTR) ||
           (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal && v.pvarVal->vt == VT_BSTR);
}

BSTR MakeBstr(const std::string& utf8) {
    std::u16string w = winlayer::com::Utf8ToUtf16(utf8);
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.c_str()),
                             static_cast<UINT>(w.size()));
}

// A dispatch object whose names map to fixed dispatch identifiers.
template <const IID& Iid>
class CDispatchObject : public winlayer::com::Unknown<IDispatch, IID_IDispatch, Iid> {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!names || !ids) return E_INVALIDARG;
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            std::u16string n;
            for (const OLECHAR* p = names[i]; p && *p; ++p)
                n += static_cast<char16_t>(tolower(*p < 128 ? *p : 0));
            ids[i] = Lookup(winlayer::com::Utf16ToUtf8(n));
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

protected:
    virtual DISPID Lookup(const std::string& lowerName) = 0;
};

class CMailItem : public CDispatchObject<IID__MailItem> {
public:
    CMailItem(Bytes entryId, std::string subject)
        : entryId_(std::move(entryId)), subject_(std::move(subject)) {}
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO*, UINT*) override {
        UINT argc = params ? params->cArgs : 0;
        switch (id) {
            case DISPID_MAILITEM_DISPLAY:
                if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
                if (argc > 1) return DISP_E_BADPARAMCOUNT;
                return WithClient([&](CMailClient* c) {
                    return c->DisplayMessage(entryId_) ? S_OK : DISP_E_EXCEPTION;
                });
            case DISPID_MAILITEM_ENTRYID:
            case DISPID_MAILITEM_SUBJECT:
                if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
                if (result) {
                    VariantInit(result);
                    result->vt = VT_BSTR;
                    result->bstrVal =
                        MakeBstr(id == DISPID_MAILITEM_ENTRYID ? HexText(entryId_) : subject_);
                }
                return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

protected:
    DISPID Lookup(const std::string& n) override {
        if (n == "display") return DISPID_MAILITEM_DISPLAY;
        if (n == "entryid") return DISPID_MAILITEM_ENTRYID;
        if (n == "subject") return DISPID_MAILITEM_SUBJECT;
        return DISPID_UNKNOWN;
    }

private:
    Bytes entryId_;
    std::string subject_;
};

class CNameSpace : public CDispatchObject<IID__NameSpace> {
public:
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO*, UINT* argErr) override {
        if (id != DISPID_NAMESPACE_GETITEMFROMID) return DISP_E_MEMBERNOTFOUND;
        if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        UINT argc = params ? params->cArgs : 0;
        if (argc < 1 || argc > 2) return DISP_E_BADPARAMCOUNT;
        // Arguments come last first.
        const VARIANTARG& item = params->rgvarg[argc - 1];
        if (!IsText(item)) {
            if (argErr) *argErr = argc - 1;
            return DISP_E_TYPEMISMATCH;
        }
        Bytes entryId;
        if (!ParseHex(ArgText(item), &entryId) || entryId.empty()) return DISP_E_EXCEPTION;
        return WithClient([&](CMailClient* c) -> HRESULT {
            IMsgStore* store = c->Store();
            if (!store) return DISP_E_EXCEPTION;
            IUnknown* unk = nullptr;
            ULONG type = 0;
            if (FAILED(OpenById(store, entryId, 0, &unk, &type))) return DISP_E_EXCEPTION;
            std::string subject;
            if (type == MAPI_MESSAGE) {
                LPSPropValue v = nullptr;
                auto* m = static_cast<IMessage*>(static_cast<void*>(unk));
                if (HrGetOneProp(m, PR_SUBJECT, &v) == S_OK && v->Value.lpszA)
                    subject = v->Value.lpszA;
                MAPIFreeBuffer(v);
            }
            unk->Release();
            if (type != MAPI_MESSAGE) return DISP_E_EXCEPTION;
            auto* mail = new CMailItem(entryId, FromStoreText(subject));
            if (result) {
                VariantInit(result);
                result->vt = VT_DISPATCH;
                result->pdispVal = mail;
            } else {
                mail->Release();
            }
            return S_OK;
        });
    }

protected:
    DISPID Lookup(const std::string& n) override {
        return n == "getitemfromid" ? DISPID_NAMESPACE_GETITEMFROMID : DISPID_UNKNOWN;
    }
};

class CApplication : public CDispatchObject<IID__Application> {
public:
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO*, UINT* argErr) override {
        UINT argc = params ? params->cArgs : 0;
        if (id == DISPID_APPLICATION_NAME && (flags & DISPATCH_PROPERTYGET)) {
            if (result) {
                VariantInit(result);
                result->vt = VT_BSTR;
                result->bstrVal = MakeBstr("Mail Client");
            }
            return S_OK;
        }
        if (id != DISPID_APPLICATION_GETNAMESPACE || !(flags & DISPATCH_METHOD))
            return DISP_E_MEMBERNOTFOUND;
        if (argc != 1) return DISP_E_BADPARAMCOUNT;
        if (!IsText(params->rgvarg[0])) {
            if (argErr) *argErr = 0;
            return DISP_E_TYPEMISMATCH;
        }
        std::string type = ArgText(params->rgvarg[0]);
        for (auto& ch : type) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        if (type != "MAPI") return DISP_E_EXCEPTION;
        if (FAILED(WithClient([](CMailClient*) { return S_OK; }))) return DISP_E_EXCEPTION;
        auto* ns = new CNameSpace;
        if (result) {
            VariantInit(result);
            result->vt = VT_DISPATCH;
            result->pdispVal = ns;
        } else {
            ns->Release();
        }
        return S_OK;
    }

protected:
    DISPID Lookup(const std::string& n) override {
        if (n == "getnamespace") return DISPID_APPLICATION_GETNAMESPACE;
        if (n == "name") return DISPID_APPLICATION_NAME;
        return DISPID_UNKNOWN;
    }
};

class CApplicationFactory : public winlayer::com::Unknown<IClassFactory, IID_IClassFactory> {
public:
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            if (!g_client) return CO_E_SERVER_EXEC_FAILURE;
        }
        auto* app = new CApplication;
        HRESULT hr = app->QueryInterface(riid, ppv);
        app->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

}  // namespace

void RegisterAutomation(CMailClient* client) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_client = client;
    if (g_cookie) return;
    auto* factory = new CApplicationFactory;
    if (SUCCEEDED(CoRegisterClassObject(CLSID_OutlookApplication, factory, CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &g_cookie)))
        winlayer::com::RegisterProgID("Outlook.Application", CLSID_OutlookApplication);
    factory->Release();
}

void RevokeAutomation(CMailClient* client) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_client != client) return;
    g_client = nullptr;
    if (g_cookie) CoRevokeClassObject(g_cookie);
    g_cookie = 0;
    winlayer::com::RegisterProgID("Outlook.Application", GUID_NULL);
}

}  // namespace mailclient
