// Stand-ins for the failure paths the store cannot produce: a table with
// chosen cells, a session whose store table is such a table, and a property
// object whose streams refuse every write.
#pragma once

#include <mapix.h>

#include <cstring>
#include <string>
#include <vector>

#include "MapiValues.h"
#include "winlayer/unknown.h"

using Cells = std::vector<std::vector<SPropValue>>;

class FakeTable final : public winlayer::com::Unknown<IMAPITable, IID_IMAPITable> {
public:
    explicit FakeTable(Cells rows) : rows_(std::move(rows)) {}
    STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP Advise(ULONG, LPMAPIADVISESINK, ULONG_PTR*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP GetStatus(ULONG*, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP SetColumns(LPSPropTagArray, ULONG) override { return S_OK; }
    STDMETHODIMP QueryColumns(ULONG, LPSPropTagArray*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP GetRowCount(ULONG, ULONG* count) override {
        *count = static_cast<ULONG>(rows_.size());
        return S_OK;
    }
    STDMETHODIMP SeekRow(BOOKMARK, LONG, LONG* sought) override {
        if (sought) *sought = 0;
        return S_OK;
    }
    STDMETHODIMP SeekRowApprox(ULONG, ULONG) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP QueryPosition(ULONG*, ULONG*, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP FindRow(LPSRestriction, BOOKMARK, ULONG) override { return findResult; }
    STDMETHODIMP Restrict(LPSRestriction, ULONG) override { return S_OK; }
    STDMETHODIMP CreateBookmark(BOOKMARK*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP FreeBookmark(BOOKMARK) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP SortTable(LPSSortOrderSet, ULONG) override { return S_OK; }
    STDMETHODIMP QuerySortOrder(LPSSortOrderSet*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP QueryRows(LONG, ULONG, LPSRowSet* out) override {
        void* block = nullptr;
        MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(rows_.size() + 1)), &block);
        auto* set = static_cast<SRowSet*>(block);
        set->cRows = static_cast<ULONG>(rows_.size());
        for (size_t i = 0; i < rows_.size(); ++i) {
            void* values = nullptr;
            MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (rows_[i].size() + 1)),
                               &values);
            auto* v = static_cast<SPropValue*>(values);
            for (size_t k = 0; k < rows_[i].size(); ++k) CopyPropValue(&v[k], &rows_[i][k], v);
            set->aRow[i].ulAdrEntryPad = 0;
            set->aRow[i].cValues = static_cast<ULONG>(rows_[i].size());
            set->aRow[i].lpProps = v;
        }
        *out = set;
        return S_OK;
    }
    STDMETHODIMP Abort() override { return S_OK; }
    STDMETHODIMP ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP WaitForCompletion(ULONG, ULONG, ULONG*) override { return S_OK; }
    STDMETHODIMP GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override {
        return MAPI_E_NO_SUPPORT;
    }

    HRESULT findResult = MAPI_E_NOT_FOUND;

private:
    Cells rows_;
};

// Forwards to a real session; its message-store table holds the given cells.
class FakeSession final : public winlayer::com::Unknown<IMAPISession, IID_IMAPISession> {
public:
    FakeSession(IMAPISession* real, Cells stores) : real_(real), stores_(std::move(stores)) {
        real_->AddRef();
    }
    ~FakeSession() override { real_->Release(); }
    STDMETHODIMP GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return real_->GetLastError(h, f, e);
    }
    STDMETHODIMP GetMsgStoresTable(ULONG, LPMAPITABLE* t) override {
        *t = new FakeTable(stores_);
        return S_OK;
    }
    STDMETHODIMP OpenMsgStore(ULONG_PTR u, ULONG cb, LPENTRYID id, LPCIID i, ULONG f,
                              LPMDB* s) override {
        return real_->OpenMsgStore(u, cb, id, i, f, s);
    }
    STDMETHODIMP OpenAddressBook(ULONG_PTR u, LPCIID i, ULONG f, LPADRBOOK* a) override {
        return real_->OpenAddressBook(u, i, f, a);
    }
    STDMETHODIMP OpenProfileSection(LPMAPIUID u, LPCIID i, ULONG f, IProfSect** p) override {
        return real_->OpenProfileSection(u, i, f, p);
    }
    STDMETHODIMP GetStatusTable(ULONG f, LPMAPITABLE* t) override {
        return real_->GetStatusTable(f, t);
    }
    STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID i, ULONG f, ULONG* type,
                           LPUNKNOWN* out) override {
        ++opens;
        return real_->OpenEntry(cb, id, i, f, type, out);
    }
    STDMETHODIMP CompareEntryIDs(ULONG a, LPENTRYID ai, ULONG b, LPENTRYID bi, ULONG f,
                                 ULONG* r) override {
        return real_->CompareEntryIDs(a, ai, b, bi, f, r);
    }
    STDMETHODIMP Advise(ULONG cb, LPENTRYID id, ULONG m, LPMAPIADVISESINK s,
                        ULONG_PTR* c) override {
        return real_->Advise(cb, id, m, s, c);
    }
    STDMETHODIMP Unadvise(ULONG_PTR c) override { return real_->Unadvise(c); }
    STDMETHODIMP MessageOptions(ULONG_PTR u, ULONG f, LPTSTR t, LPMESSAGE m) override {
        return real_->MessageOptions(u, f, t, m);
    }
    STDMETHODIMP QueryDefaultMessageOpt(LPTSTR t, ULONG f, ULONG* c, LPSPropValue* o) override {
        return real_->QueryDefaultMessageOpt(t, f, c, o);
    }
    STDMETHODIMP EnumAdrTypes(ULONG f, ULONG* c, LPTSTR** t) override {
        return real_->EnumAdrTypes(f, c, t);
    }
    STDMETHODIMP QueryIdentity(ULONG* cb, LPENTRYID* id) override {
        return real_->QueryIdentity(cb, id);
    }
    STDMETHODIMP Logoff(ULONG_PTR u, ULONG f, ULONG r) override { return real_->Logoff(u, f, r); }
    STDMETHODIMP SetDefaultStore(ULONG f, ULONG cb, LPENTRYID id) override {
        return real_->SetDefaultStore(f, cb, id);
    }
    STDMETHODIMP AdminServices(ULONG f, IMsgServiceAdmin** a) override {
        return real_->AdminServices(f, a);
    }
    STDMETHODIMP ShowForm(ULONG_PTR u, LPMDB s, LPMAPIFOLDER p, LPCIID i, ULONG t, LPMESSAGE m,
                          ULONG f, ULONG st, ULONG mf, ULONG a, LPSTR c) override {
        return real_->ShowForm(u, s, p, i, t, m, f, st, mf, a, c);
    }
    STDMETHODIMP PrepareForm(LPCIID i, LPMESSAGE m, ULONG* t) override {
        return real_->PrepareForm(i, m, t);
    }
    int opens = 0;

private:
    IMAPISession* real_;
    Cells stores_;
};

// A stream that takes nothing: every write fails; counts its commits.
class RefusingStream final : public winlayer::com::Unknown<IStream, IID_IStream> {
public:
    explicit RefusingStream(int* commits) : commits_(commits) {}
    STDMETHODIMP Read(void*, ULONG, ULONG* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHODIMP Write(const void*, ULONG, ULONG* n) override {
        if (n) *n = 0;
        return STG_E_MEDIUMFULL;
    }
    STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER* p) override {
        if (p) p->QuadPart = 0;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return S_OK; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Commit(DWORD) override {
        ++*commits_;
        return S_OK;
    }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* s, DWORD) override {
        *s = STATSTG{};
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    int* commits_;
};

// Forwards to a real object; OpenProperty hands out refusing streams.
class RefusingProp final : public winlayer::com::Unknown<IMAPIProp, IID_IMAPIProp> {
public:
    explicit RefusingProp(IMAPIProp* real) : real_(real) { real_->AddRef(); }
    ~RefusingProp() override { real_->Release(); }
    STDMETHODIMP GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return real_->GetLastError(h, f, e);
    }
    STDMETHODIMP SaveChanges(ULONG f) override { return real_->SaveChanges(f); }
    STDMETHODIMP GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        return real_->GetProps(t, f, c, v);
    }
    STDMETHODIMP GetPropList(ULONG f, LPSPropTagArray* t) override {
        return real_->GetPropList(f, t);
    }
    STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* out) override {
        *out = new RefusingStream(&commits);
        return S_OK;
    }
    STDMETHODIMP SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
        return real_->SetProps(c, v, p);
    }
    STDMETHODIMP DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override {
        return real_->DeleteProps(t, p);
    }
    STDMETHODIMP CopyTo(ULONG c, LPCIID x, LPSPropTagArray e, ULONG_PTR u, LPMAPIPROGRESS p,
                        LPCIID i, LPVOID d, ULONG f, LPSPropProblemArray* pr) override {
        return real_->CopyTo(c, x, e, u, p, i, d, f, pr);
    }
    STDMETHODIMP CopyProps(LPSPropTagArray t, ULONG_PTR u, LPMAPIPROGRESS p, LPCIID i, LPVOID d,
                           ULONG f, LPSPropProblemArray* pr) override {
        return real_->CopyProps(t, u, p, i, d, f, pr);
    }
    STDMETHODIMP GetNamesFromIDs(LPSPropTagArray* t, LPGUID g, ULONG f, ULONG* c,
                                 LPMAPINAMEID** n) override {
        return real_->GetNamesFromIDs(t, g, f, c, n);
    }
    STDMETHODIMP GetIDsFromNames(ULONG c, LPMAPINAMEID* n, ULONG f, LPSPropTagArray* t) override {
        return real_->GetIDsFromNames(c, n, f, t);
    }
    int commits = 0;

private:
    IMAPIProp* real_;
};

inline SPropValue LongCell(ULONG tag, LONG l) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = l;
    return v;
}

inline SPropValue BinCell(ULONG tag, const std::vector<BYTE>& bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin.cb = static_cast<ULONG>(bytes.size());
    v.Value.bin.lpb = const_cast<BYTE*>(bytes.data());
    return v;
}

// Forwards to a real folder; its associated contents table is a FakeTable
// whose FindRow answers found while it holds no rows.
class EmptyFoundFolder final : public winlayer::com::Unknown<IMAPIFolder, IID_IMAPIFolder> {
public:
    explicit EmptyFoundFolder(IMAPIFolder* real) : r(real) { r->AddRef(); }
    ~EmptyFoundFolder() override { r->Release(); }
    STDMETHODIMP GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override {
        return r->GetLastError(h, f, e);
    }
    STDMETHODIMP SaveChanges(ULONG f) override { return r->SaveChanges(f); }
    STDMETHODIMP GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
        return r->GetProps(t, f, c, v);
    }
    STDMETHODIMP GetPropList(ULONG f, LPSPropTagArray* t) override { return r->GetPropList(f, t); }
    STDMETHODIMP OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
        return r->OpenProperty(t, i, o, f, u);
    }
    STDMETHODIMP SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
        return r->SetProps(c, v, p);
    }
    STDMETHODIMP DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override {
        return r->DeleteProps(t, p);
    }
    STDMETHODIMP CopyTo(ULONG c, LPCIID x, LPSPropTagArray e, ULONG_PTR u, LPMAPIPROGRESS p,
                        LPCIID i, LPVOID d, ULONG f, LPSPropProblemArray* pr) override {
        return r->CopyTo(c, x, e, u, p, i, d, f, pr);
    }
    STDMETHODIMP CopyProps(LPSPropTagArray t, ULONG_PTR u, LPMAPIPROGRESS p, LPCIID i, LPVOID d,
                           ULONG f, LPSPropProblemArray* pr) override {
        return r->CopyProps(t, u, p, i, d, f, pr);
    }
    STDMETHODIMP GetNamesFromIDs(LPSPropTagArray* t, LPGUID g, ULONG f, ULONG* c,
                                 LPMAPINAMEID** n) override {
        return r->GetNamesFromIDs(t, g, f, c, n);
    }
    STDMETHODIMP GetIDsFromNames(ULONG c, LPMAPINAMEID* n, ULONG f, LPSPropTagArray* t) override {
        return r->GetIDsFromNames(c, n, f, t);
    }
    STDMETHODIMP GetContentsTable(ULONG f, LPMAPITABLE* t) override {
        if (!(f & MAPI_ASSOCIATED)) return r->GetContentsTable(f, t);
        auto* table = new FakeTable({});
        table->findResult = S_OK;
        *t = table;
        return S_OK;
    }
    STDMETHODIMP GetHierarchyTable(ULONG f, LPMAPITABLE* t) override {
        return r->GetHierarchyTable(f, t);
    }
    STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID id, LPCIID i, ULONG f, ULONG* type,
                           LPUNKNOWN* u) override {
        return r->OpenEntry(cb, id, i, f, type, u);
    }
    STDMETHODIMP SetSearchCriteria(LPSRestriction x, LPENTRYLIST l, ULONG f) override {
        return r->SetSearchCriteria(x, l, f);
    }
    STDMETHODIMP GetSearchCriteria(ULONG f, LPSRestriction* x, LPENTRYLIST* l, ULONG* s) override {
        return r->GetSearchCriteria(f, x, l, s);
    }
    STDMETHODIMP CreateMessage(LPCIID i, ULONG f, LPMESSAGE* m) override {
        return r->CreateMessage(i, f, m);
    }
    STDMETHODIMP CopyMessages(LPENTRYLIST l, LPCIID i, LPVOID d, ULONG_PTR u, LPMAPIPROGRESS p,
                              ULONG f) override {
        return r->CopyMessages(l, i, d, u, p, f);
    }
    STDMETHODIMP DeleteMessages(LPENTRYLIST l, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
        return r->DeleteMessages(l, u, p, f);
    }
    STDMETHODIMP CreateFolder(ULONG t, LPTSTR n, LPTSTR c, LPCIID i, ULONG f,
                              IMAPIFolder** o) override {
        return r->CreateFolder(t, n, c, i, f, o);
    }
    STDMETHODIMP CopyFolder(ULONG cb, LPENTRYID id, LPCIID i, LPVOID d, LPTSTR n, ULONG_PTR u,
                            LPMAPIPROGRESS p, ULONG f) override {
        return r->CopyFolder(cb, id, i, d, n, u, p, f);
    }
    STDMETHODIMP DeleteFolder(ULONG cb, LPENTRYID id, ULONG_PTR u, LPMAPIPROGRESS p,
                              ULONG f) override {
        return r->DeleteFolder(cb, id, u, p, f);
    }
    STDMETHODIMP SetReadFlags(LPENTRYLIST l, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
        return r->SetReadFlags(l, u, p, f);
    }
    STDMETHODIMP GetMessageStatus(ULONG cb, LPENTRYID id, ULONG f, ULONG* s) override {
        return r->GetMessageStatus(cb, id, f, s);
    }
    STDMETHODIMP SetMessageStatus(ULONG cb, LPENTRYID id, ULONG n, ULONG m, ULONG* o) override {
        return r->SetMessageStatus(cb, id, n, m, o);
    }
    STDMETHODIMP SaveContentsSort(LPSSortOrderSet s, ULONG f) override {
        return r->SaveContentsSort(s, f);
    }
    STDMETHODIMP EmptyFolder(ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
        return r->EmptyFolder(u, p, f);
    }

private:
    IMAPIFolder* r;
};

// A stream whose Stat claims `claimed` bytes while Read delivers `actual`
// bytes in pieces of at most `piece`.
class ShortStream final : public winlayer::com::Unknown<IStream, IID_IStream> {
public:
    ShortStream(ULONGLONG claimed, ULONG actual, ULONG piece)
        : claimed_(claimed), left_(actual), piece_(piece) {}
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* n) override {
        ULONG give = cb < piece_ ? cb : piece_;
        if (give > left_) give = left_;
        std::memset(pv, 'd', give);
        left_ -= give;
        if (n) *n = give;
        return S_OK;
    }
    STDMETHODIMP Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* s, DWORD) override {
        *s = STATSTG{};
        s->cbSize.QuadPart = claimed_;
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    ULONGLONG claimed_;
    ULONG left_, piece_;
};

#define FAKE_NO_SUPPORT(method, ...)            \
    STDMETHODIMP method(__VA_ARGS__) override { \
        return MAPI_E_NO_SUPPORT;               \
    }

// An attachment whose data stream is a ShortStream.
class ShortAttach final : public winlayer::com::Unknown<IAttach, IID_IAttachment> {
public:
    ShortAttach(ULONGLONG claimed, ULONG actual, ULONG piece)
        : claimed_(claimed), actual_(actual), piece_(piece) {}
    FAKE_NO_SUPPORT(GetLastError, HRESULT, ULONG, LPMAPIERROR*)
    FAKE_NO_SUPPORT(SaveChanges, ULONG)
    FAKE_NO_SUPPORT(GetProps, LPSPropTagArray, ULONG, ULONG*, LPSPropValue*)
    FAKE_NO_SUPPORT(GetPropList, ULONG, LPSPropTagArray*)
    STDMETHODIMP OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN* out) override {
        *out = new ShortStream(claimed_, actual_, piece_);
        return S_OK;
    }
    FAKE_NO_SUPPORT(SetProps, ULONG, LPSPropValue, LPSPropProblemArray*)
    FAKE_NO_SUPPORT(DeleteProps, LPSPropTagArray, LPSPropProblemArray*)
    FAKE_NO_SUPPORT(CopyTo, ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID,
                    LPVOID, ULONG, LPSPropProblemArray*)
    FAKE_NO_SUPPORT(CopyProps, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                    LPSPropProblemArray*)
    FAKE_NO_SUPPORT(GetNamesFromIDs, LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**)
    FAKE_NO_SUPPORT(GetIDsFromNames, ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*)

private:
    ULONGLONG claimed_;
    ULONG actual_, piece_;
};

// A message with one attachment, a ShortAttach.
class ShortMessage final : public winlayer::com::Unknown<IMessage, IID_IMessage> {
public:
    ShortMessage(ULONGLONG claimed, ULONG actual, ULONG piece)
        : claimed_(claimed), actual_(actual), piece_(piece) {}
    FAKE_NO_SUPPORT(GetLastError, HRESULT, ULONG, LPMAPIERROR*)
    FAKE_NO_SUPPORT(SaveChanges, ULONG)
    FAKE_NO_SUPPORT(GetProps, LPSPropTagArray, ULONG, ULONG*, LPSPropValue*)
    FAKE_NO_SUPPORT(GetPropList, ULONG, LPSPropTagArray*)
    FAKE_NO_SUPPORT(OpenProperty, ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*)
    FAKE_NO_SUPPORT(SetProps, ULONG, LPSPropValue, LPSPropProblemArray*)
    FAKE_NO_SUPPORT(DeleteProps, LPSPropTagArray, LPSPropProblemArray*)
    FAKE_NO_SUPPORT(CopyTo, ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID,
                    LPVOID, ULONG, LPSPropProblemArray*)
    FAKE_NO_SUPPORT(CopyProps, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                    LPSPropProblemArray*)
    FAKE_NO_SUPPORT(GetNamesFromIDs, LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**)
    FAKE_NO_SUPPORT(GetIDsFromNames, ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*)
    FAKE_NO_SUPPORT(GetAttachmentTable, ULONG, LPMAPITABLE*)
    STDMETHODIMP OpenAttach(ULONG, LPCIID, ULONG, LPATTACH* out) override {
        *out = new ShortAttach(claimed_, actual_, piece_);
        return S_OK;
    }
    FAKE_NO_SUPPORT(CreateAttach, LPCIID, ULONG, ULONG*, LPATTACH*)
    FAKE_NO_SUPPORT(DeleteAttach, ULONG, ULONG_PTR, LPMAPIPROGRESS, ULONG)
    FAKE_NO_SUPPORT(GetRecipientTable, ULONG, LPMAPITABLE*)
    FAKE_NO_SUPPORT(ModifyRecipients, ULONG, LPADRLIST)
    FAKE_NO_SUPPORT(SubmitMessage, ULONG)
    FAKE_NO_SUPPORT(SetReadFlag, ULONG)

private:
    ULONGLONG claimed_;
    ULONG actual_, piece_;
};
