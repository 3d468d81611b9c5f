// The objects of a message store: store, folders, messages, attachments.
// An opened object works on its own copy of the properties; a message is
// written by SaveChanges in one transaction, folders and the store object
// write each change at once.
#pragma once

#include <atomic>
#include <mutex>

#include "db.h"
#include "table.h"

namespace winlayer::mapi::detail {

// {57494E4C-4D41-5049-8000-50524F504F42}: finds our implementation behind an
// interface pointer (QueryInterface answers an AddRef'ed PropBase*).
DEFINE_GUID(IID_WinlayerPropBase, 0x57494E4C, 0x4D41, 0x5049, 0x80, 0x00, 0x50, 0x52, 0x4F, 0x50,
            0x4F, 0x42);

class PropBase {
public:
    PropBase(std::shared_ptr<StoreDb> db, const char* iface, ULONG objType)
        : db_(std::move(db)), iface_(iface), objType_(objType) {}
    virtual ~PropBase() = default;
    virtual IUnknown* Self() = 0;

    // IMAPIProp
    HRESULT DoGetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out);
    HRESULT DoSaveChanges(ULONG flags);
    HRESULT DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values);
    HRESULT DoGetPropList(ULONG flags, LPSPropTagArray* tags);
    HRESULT DoOpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* out);
    HRESULT DoSetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems);
    HRESULT DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems);
    HRESULT DoCopyTo(ULONG ciid, LPCIID iids, LPSPropTagArray exclude, LPCIID iface, LPVOID dest,
                     ULONG flags, LPSPropProblemArray* problems);
    HRESULT DoCopyProps(LPSPropTagArray include, LPCIID iface, LPVOID dest, ULONG flags,
                        LPSPropProblemArray* problems);
    HRESULT DoGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count,
                              LPMAPINAMEID** names);
    HRESULT DoGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags);

    // Sets stored values after the checks (computed, access); problems by index.
    HRESULT PutValues(std::vector<std::pair<ULONG, PropVal>> values,
                      std::vector<SPropProblem>& problems);
    std::shared_ptr<StoreDb> Db() const { return db_; }
    const char* Iface() const { return iface_; }
    HRESULT Check(const char* method, ULONG tag = 0) { return Seam(iface_, method, tag); }

    std::recursive_mutex mu_;
    PropMap props_;
    std::set<ULONG> dirty_, deleted_;
    bool writable_ = true;

protected:
    // A value this object computes (entry identifiers, counts...).
    virtual bool Computed(ULONG pid, PropVal& out) { return false; }
    virtual std::vector<ULONG> ComputedTags() { return {}; }
    virtual HRESULT Save(ULONG flags) { return S_OK; }
    // Called after values were set or deleted (folders and stores write them).
    virtual HRESULT Changed() { return S_OK; }
    virtual HRESULT OpenObjectProperty(ULONG tag, LPCIID iid, ULONG flags, LPUNKNOWN* out) {
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    // Messages copy their recipients and attachments.
    virtual void CopySubobjects(PropBase* dest, bool atts, bool recips, ULONG flags) {}
    virtual bool HasSubobjects(bool atts) { return false; }
    bool IsComputed(ULONG pid);

private:
    HRESULT CopyInto(PropBase* dest, const std::vector<ULONG>* include,
                     const std::set<ULONG>& exclude, ULONG flags, LPSPropProblemArray* problems);
    std::shared_ptr<StoreDb> db_;
    const char* iface_;
    ULONG objType_;
};

template <class I>
class PropObject : public I, public PropBase {
public:
    using PropBase::PropBase;
    IUnknown* Self() override { return static_cast<I*>(this); }
    virtual bool Supports(REFIID riid) = 0;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_WinlayerPropBase) {
            AddRef();
            *ppv = static_cast<PropBase*>(this);
            return S_OK;
        }
        if (riid == IID_IUnknown || riid == IID_IMAPIProp || Supports(riid)) {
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
        if (!n) delete this;
        return n;
    }
    STDMETHODIMP GetLastError(HRESULT hr, ULONG f, LPMAPIERROR* e) override {
        return DoGetLastError(hr, f, e);
    }
    STDMETHODIMP SaveChanges(ULONG f) override { return DoSaveChanges(f); }
    STDMETHODIMP GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        return DoGetProps(t, f, c, v);
    }
    STDMETHODIMP GetPropList(ULONG f, LPSPropTagArray* t) override { return DoGetPropList(f, t); }
    STDMETHODIMP OpenProperty(ULONG tag, LPCIID iid, ULONG o, ULONG f, LPUNKNOWN* u) override {
        return DoOpenProperty(tag, iid, o, f, u);
    }
    STDMETHODIMP SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
        return DoSetProps(c, v, p);
    }
    STDMETHODIMP DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override {
        return DoDeleteProps(t, p);
    }
    STDMETHODIMP CopyTo(ULONG ci, LPCIID ii, LPSPropTagArray ex, ULONG_PTR, LPMAPIPROGRESS,
                        LPCIID iface, LPVOID dest, ULONG f, LPSPropProblemArray* p) override {
        return DoCopyTo(ci, ii, ex, iface, dest, f, p);
    }
    STDMETHODIMP CopyProps(LPSPropTagArray inc, ULONG_PTR, LPMAPIPROGRESS, LPCIID iface,
                           LPVOID dest, ULONG f, LPSPropProblemArray* p) override {
        return DoCopyProps(inc, iface, dest, f, p);
    }
    STDMETHODIMP GetNamesFromIDs(LPSPropTagArray* t, LPGUID g, ULONG f, ULONG* c,
                                 LPMAPINAMEID** n) override {
        return DoGetNamesFromIDs(t, g, f, c, n);
    }
    STDMETHODIMP GetIDsFromNames(ULONG c, LPMAPINAMEID* n, ULONG f, LPSPropTagArray* t) override {
        return DoGetIDsFromNames(c, n, f, t);
    }

protected:
    std::atomic<ULONG> refs_{1};
};

// PR_ENTRYID and its kin of a stored object, shared by objects and tables.
bool CommonComputed(StoreDb& db, const ObjInfo& info, ULONG pid, PropVal& out);
std::vector<ULONG> CommonComputedTags(int kind);

// Opens an object of a store by its id: the store object (id 0), a folder
// or a message; iid may be null. isDefault is the store's default flag.
HRESULT OpenObject(const std::shared_ptr<StoreDb>& db, int64_t id, LPCIID iid, ULONG flags,
                   bool isDefault, ULONG* objType, LPUNKNOWN* out);
HRESULT OpenStoreObject(const std::shared_ptr<StoreDb>& db, bool isDefault, IMsgStore** out);

// A new message in a folder, written only by SaveChanges.
HRESULT NewMessage(const std::shared_ptr<StoreDb>& db, int64_t folder, bool assoc, IMessage** out);

// The address book of a session.
HRESULT CreateAddressBook(IAddrBook** out);

}  // namespace winlayer::mapi::detail
