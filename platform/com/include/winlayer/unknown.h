// IUnknown for an implementation of interface I: a real reference count
// (the object deletes itself when it drops to 0) and QueryInterface answering
// IID_IUnknown and each of Ids with I.
#pragma once

#include <atomic>

#include "../unknwn.h"

namespace winlayer::com {

template <class I, const IID&... Ids>
class Unknown : public I {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || ((riid == Ids) || ...)) {
            AddRef();
            *ppv = static_cast<I*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual ~Unknown() = default;

private:
    std::atomic<ULONG> refs_{1};
};

}  // namespace winlayer::com
