// COM run time: task memory, GUID text, class factory and ProgID tables.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "winlayer/com.h"

namespace {

struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    IUnknown* factory;
    DWORD clsctx;
};

struct Tables {
    std::mutex mu;
    std::vector<ClassEntry> classes;
    std::map<std::string, CLSID> progIds;  // lower-case ProgID
    DWORD nextCookie = 1;
};

Tables& T() {
    static Tables* t = new Tables;  // lives for the whole process
    return *t;
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int HexValue(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses "{8-4-4-4-12}" exactly.
bool ParseGuid(LPCOLESTR text, GUID* out) {
    if (!text) return false;
    std::u16string s(text);
    if (s.size() != 38 || s[0] != '{' || s[37] != '}') return false;
    static const int dashes[] = {9, 14, 19, 24};
    for (int d : dashes)
        if (s[d] != '-') return false;
    auto hex = [&](int pos, int digits, uint64_t& v) {
        v = 0;
        for (int i = 0; i < digits; ++i) {
            int h = HexValue(s[pos + i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<uint64_t>(h);
        }
        return true;
    };
    uint64_t v;
    if (!hex(1, 8, v)) return false;
    out->Data1 = static_cast<DWORD>(v);
    if (!hex(10, 4, v)) return false;
    out->Data2 = static_cast<WORD>(v);
    if (!hex(15, 4, v)) return false;
    out->Data3 = static_cast<WORD>(v);
    int positions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hex(positions[i], 2, v)) return false;
        out->Data4[i] = static_cast<BYTE>(v);
    }
    return true;
}

}  // namespace

namespace winlayer::com {
void RegisterProgID(const std::string& progId, REFCLSID clsid) {
    std::lock_guard<std::mutex> lock(T().mu);
    if (clsid == GUID_NULL) {
        T().progIds.erase(Lower(progId));
    } else {
        T().progIds[Lower(progId)] = clsid;
    }
}
}  // namespace winlayer::com

HRESULT CoInitialize(LPVOID) {
    return S_OK;
}
HRESULT CoInitializeEx(LPVOID, DWORD) {
    return S_OK;
}
void CoUninitialize() {}
HRESULT OleInitialize(LPVOID) {
    return S_OK;
}
void OleUninitialize() {}

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return std::malloc(cb ? cb : 1);
}
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    return std::realloc(pv, cb ? cb : 1);
}
void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

int StringFromGUID2(REFGUID g, LPOLESTR out, int max) {
    if (!out || max < 39) return 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    for (int i = 0; i < 39; ++i) out[i] = static_cast<unsigned char>(buf[i]);
    return 39;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out) {
    if (!out) return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (!*out) return E_OUTOFMEMORY;
    StringFromGUID2(clsid, *out, 39);
    return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid) return E_INVALIDARG;
    if (!ParseGuid(text, clsid)) {
        *clsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
    if (!iid) return E_INVALIDARG;
    return ParseGuid(text, iid) ? S_OK : E_INVALIDARG;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    std::string key = Lower(winlayer::com::Utf16ToUtf8(progId));
    std::lock_guard<std::mutex> lock(T().mu);
    auto it = T().progIds.find(key);
    if (it == T().progIds.end()) return CO_E_CLASSSTRING;
    *clsid = it->second;
    return S_OK;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, LPUNKNOWN factory, DWORD clsctx, DWORD,
                              LPDWORD cookie) {
    if (!factory || !cookie) return E_INVALIDARG;
    factory->AddRef();
    std::lock_guard<std::mutex> lock(T().mu);
    *cookie = T().nextCookie++;
    T().classes.push_back({*cookie, clsid, factory, clsctx});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    IUnknown* factory = nullptr;
    {
        std::lock_guard<std::mutex> lock(T().mu);
        auto& v = T().classes;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it->cookie == cookie) {
                factory = it->factory;
                v.erase(it);
                break;
            }
        }
    }
    if (!factory) return CO_E_OBJNOTREG;
    factory->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, COSERVERINFO*, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* factory = nullptr;
    {
        std::lock_guard<std::mutex> lock(T().mu);
        for (auto& e : T().classes) {
            if (e.clsid == clsid && (e.clsctx & clsctx)) {
                factory = e.factory;
                factory->AddRef();
                break;
            }
        }
    }
    if (!factory) return REGDB_E_CLASSNOTREG;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, LPUNKNOWN outer, DWORD clsctx, COSERVERINFO* server,
                           DWORD count, MULTI_QI* results) {
    if (!results || count == 0) return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        results[i].pItf = nullptr;
        results[i].hr = E_NOINTERFACE;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, clsctx, server, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    IUnknown* obj = nullptr;
    hr = factory->CreateInstance(outer, results[0].pIID ? *results[0].pIID : IID_IUnknown,
                                 reinterpret_cast<void**>(&obj));
    factory->Release();
    if (FAILED(hr)) {
        results[0].hr = hr;
        return hr;
    }
    if (!obj) return CO_E_CLASS_CREATE_FAILED;
    DWORD got = 0;
    for (DWORD i = 0; i < count; ++i) {
        void* p = nullptr;
        results[i].hr = obj->QueryInterface(results[i].pIID ? *results[i].pIID : IID_IUnknown, &p);
        results[i].pItf = static_cast<IUnknown*>(p);
        if (SUCCEEDED(results[i].hr)) ++got;
    }
    obj->Release();
    if (got == 0) return E_NOINTERFACE;
    return got == count ? S_OK : CO_S_NOTALLINTERFACES;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsctx, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_INVALIDARG;
    MULTI_QI qi = {&riid, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(clsid, outer, clsctx, nullptr, 1, &qi);
    *ppv = qi.pItf;
    return FAILED(hr) ? hr : qi.hr;
}
