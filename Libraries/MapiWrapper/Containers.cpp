// Containers, tables and entries: the container wrappers' tables and
// openers, folder creation, and the session's openers of stores, the inbox
// and entries whose store is not yet open.
#include <cstring>
#include <functional>

#include "ComHold.h"
#include "ErrorNames.h"
#include "MapiPtr.h"

namespace {

LPENTRYID Eid(const SBinary& id) {
    return reinterpret_cast<LPENTRYID>(id.lpb);
}

template <class T>
T* As(IUnknown* unk) {
    return reinterpret_cast<T*>(unk);
}

// An object opened by entry identifier is used as the wanted kind only when
// it is one: another kind is released and raises MAPI_E_INVALID_TYPE.
template <class T>
T* OfType(IUnknown* unk, ULONG type, ULONG wanted, const char* operation) {
    if (unk && type != wanted) {
        unk->Release();
        throw CMAPIException(MAPI_E_INVALID_TYPE, operation);
    }
    return As<T>(unk);
}

bool IsBinary(const SPropValue& v) {
    return PROP_TYPE(v.ulPropTag) == PT_BINARY;
}

constexpr ULONG kStoreUidOffset = 4;
constexpr ULONG kStoreUidSize = 16;

}  // namespace

IMAPIContainer* CGenMapiContPtr::Container() const {
    IMAPIContainer* c = GetMapiContainer();
    if (!c) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    return c;
}

IMAPITable* CGenMapiContPtr::_rawContentsTable() {
    IMAPIContainer* c = GetMapiContainer();
    if (!c) return nullptr;
    IMAPITable* table = nullptr;
    HRESULT hr = c->GetContentsTable(0, &table);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiContPtr::_rawContentsTable");
    return table;
}

IMAPITable* CGenMapiContPtr::_rawAssociatedTable() {
    IMAPITable* table = nullptr;
    HRESULT hr = CheckHResult(Container()->GetContentsTable(MAPI_ASSOCIATED, &table),
                              "GetContentsTable", __FILE__, __LINE__);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiContPtr::_rawAssociatedTable");
    return table;
}

IMAPITable* CGenMapiContPtr::_rawHierrarchyTable() {
    IMAPITable* table = nullptr;
    HRESULT hr = Container()->GetHierarchyTable(0, &table);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiContPtr::_rawHierrarchyTable");
    return table;
}

// ---- opening entries ----

IMAPIPropPtr CGenMapiContPtr::OpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type) {
    ULONG local = 0;
    IUnknown* unk = nullptr;
    HRESULT hr = Container()->OpenEntry(id.cb, Eid(id), iid, flags, type ? type : &local, &unk);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiContPtr::OpenEntry");
    return IMAPIPropPtr(As<IMAPIProp>(unk));
}

IMAPIPropPtr CGenMapiContPtr::OpenEntry(const SPropValue& id, LPCIID iid, ULONG flags,
                                        ULONG* type) {
    if (!IsBinary(id)) throw CMAPIException(MAPI_E_NOT_FOUND, "CGenMapiContPtr::OpenEntry");
    return OpenEntry(id.Value.bin, iid, flags, type);
}

IMAPIPropPtr CGenMapiContPtr::OpenEntryv(const SBinary& id, ULONG flags, ULONG* type) {
    ULONG local = 0;
    IUnknown* unk = nullptr;
    HRESULT hr = Container()->OpenEntry(id.cb, Eid(id), nullptr, flags, type ? type : &local, &unk);
    if (FAILED(hr)) throw CMAPIException(hr, "CGenMapiContPtr::OpenEntryv");
    return IMAPIPropPtr(As<IMAPIProp>(unk));
}

IMAPIPropPtr CGenMapiContPtr::OpenEntryv(const SBinary& id) {
    return OpenEntryv(id, MAPI_BEST_ACCESS, nullptr);
}

IMAPIPropPtr CGenMapiContPtr::OpenEntryv(const SBinary& id, ULONG flags) {
    return OpenEntryv(id, flags, nullptr);
}

IMAPIPropPtr CGenMapiContPtr::OpenEntryv(const SPropValue& id, ULONG flags, ULONG* type) {
    if (!IsBinary(id)) throw CMAPIException(MAPI_E_NOT_FOUND, "CGenMapiContPtr::OpenEntryv");
    return OpenEntryv(id.Value.bin, flags, type);
}

IMAPIPropPtr CGenMapiContPtr::OpenEntryv(const SPropValue& id) {
    return OpenEntryv(id, MAPI_BEST_ACCESS, nullptr);
}

IMAPIPropPtr CGenMapiContPtr::OpenEntryv(const SPropValue& id, ULONG flags) {
    return OpenEntryv(id, flags, nullptr);
}

HRESULT CGenMapiContPtr::_rawOpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type,
                                       IUnknown** out) {
    *out = nullptr;
    IMAPIContainer* c = GetMapiContainer();
    if (!c) return MAPI_E_INVALID_OBJECT;
    ULONG local = 0;
    return c->OpenEntry(id.cb, Eid(id), iid, flags, type ? type : &local, out);
}

HRESULT CGenMapiContPtr::_rawOpenEntry(const SBinary& id, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, 0, nullptr, out);
}

HRESULT CGenMapiContPtr::_rawOpenEntry(const SBinary& id, ULONG flags, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, flags, nullptr, out);
}

HRESULT CGenMapiContPtr::_rawOpenEntry(const SBinary& id, ULONG flags, ULONG* type,
                                       IUnknown** out) {
    return _rawOpenEntry(id, nullptr, flags, type, out);
}

HRESULT CGenMapiContPtr::_rawOpenEntry(const SPropValue& id, LPCIID iid, ULONG flags, ULONG* type,
                                       IUnknown** out) {
    *out = nullptr;
    if (!IsBinary(id)) return MAPI_E_NOT_FOUND;
    return _rawOpenEntry(id.Value.bin, iid, flags, type, out);
}

HRESULT CGenMapiContPtr::_rawOpenEntry(const SPropValue& id, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, 0, nullptr, out);
}

HRESULT CGenMapiContPtr::_rawOpenEntry(const SPropValue& id, ULONG flags, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, flags, nullptr, out);
}

HRESULT CGenMapiContPtr::_rawOpenEntry(const SPropValue& id, ULONG flags, ULONG* type,
                                       IUnknown** out) {
    return _rawOpenEntry(id, nullptr, flags, type, out);
}

IMAPIPropPtr CGenMapiContPtr::FindSubfolder(const char* name) {
    try {
        ComHold<IMAPITable> table(_rawHierrarchyTable());
        SPropValue value{};
        value.ulPropTag = PR_DISPLAY_NAME;
        value.Value.lpszA = const_cast<char*>(name ? name : "");
        SRestriction res{};
        res.rt = RES_PROPERTY;
        res.res.resProperty.relop = RELOP_EQ;
        res.res.resProperty.ulPropTag = PR_DISPLAY_NAME;
        res.res.resProperty.lpProp = &value;
        HrCheck(table->Restrict(&res, TBL_BATCH));
        CRowSet rows(QueryAllRows(table.get(), 1, PR_ENTRYID));
        if (rows.Count() > 0) {
            CPropValue id = rows.GetProp(0, 0);
            if (id.value) return OpenEntryv(*id.value, MAPI_BEST_ACCESS);
        }
    } catch (const CMAPIException&) {
    }
    return IMAPIPropPtr();
}

namespace {

// The entry named by a binary property of the container.
IUnknown* OpenByProp(IMAPIContainer* c, ULONG tag, const char* name,
                     const std::function<HRESULT(const SBinary&, IUnknown**)>& open) {
    SPropValue* v = nullptr;
    HRESULT hr = HrGetOneProp(c, tag, &v);
    CPropValue held(v, true);
    HrCheck(hr);
    if (!v || !IsBinary(*v)) throw CMAPIException(MAPI_E_NOT_FOUND, name);
    IUnknown* unk = nullptr;
    HrCheck(open(v->Value.bin, &unk));
    return unk;
}

}  // namespace

IMAPIContainerPtr CGenMapiContPtr::Parent(IMAPISession* session) {
    if (!session) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    return IMAPIContainerPtr(As<IMAPIContainer>(OpenByProp(
        Container(), PR_PARENT_ENTRYID, "CGenMapiContPtr::Parent",
        [&](const SBinary& id, IUnknown** out) {
            ULONG type = 0;
            return session->OpenEntry(id.cb, Eid(id), nullptr, MAPI_BEST_ACCESS, &type, out);
        })));
}

IMAPIContainerPtr CGenMapiContPtr::Parent(IMsgStore* store) {
    if (!store) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    return IMAPIContainerPtr(As<IMAPIContainer>(OpenByProp(
        Container(), PR_PARENT_ENTRYID, "CGenMapiContPtr::Parent",
        [&](const SBinary& id, IUnknown** out) {
            ULONG type = 0;
            return store->OpenEntry(id.cb, Eid(id), nullptr, MAPI_BEST_ACCESS, &type, out);
        })));
}

IMsgStorePtr CGenMapiContPtr::MsgStore(IMAPISession* session) {
    if (!session) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    return IMsgStorePtr(As<IMsgStore>(OpenByProp(
        Container(), PR_STORE_ENTRYID, "CGenMapiContPtr::MsgStore",
        [&](const SBinary& id, IUnknown** out) {
            ULONG type = 0;
            return session->OpenEntry(id.cb, Eid(id), nullptr, MAPI_BEST_ACCESS, &type, out);
        })));
}

// ---- folders ----

IMessage* IMAPIFolderPtr::CreateMessage(LPCIID iid, ULONG flags) {
    IMessage* message = nullptr;
    HRESULT hr = Checked()->CreateMessage(iid, flags, &message);
    if (FAILED(hr)) throw CMAPIException(hr, "IMAPIFolderPtr::CreateMessage");
    return message;
}

IMAPIFolder* IMAPIFolderPtr::CreateFolder(ULONG type, const char* name, const char* comment,
                                          ULONG flags) {
    IMAPIFolder* folder = nullptr;
    HRESULT hr = Checked()->CreateFolder(type, const_cast<char*>(name), const_cast<char*>(comment),
                                         nullptr, flags, &folder);
    if (FAILED(hr)) throw CMAPIException(hr, "IMAPIFolderPtr::CreateFolder");
    return folder;
}

void IMAPIFolderPtr::DeleteMessage(const SBinary& entryId) {
    SBinary id = entryId;
    ENTRYLIST list{1, &id};
    HrCheck(Checked()->DeleteMessages(&list, 0, nullptr, 0));
}

// ---- the session ----

IMAPISessionPtr::~IMAPISessionPtr() {
    if (storesTable) storesTable->Release();
    if (session) session->Release();
}

IMAPISession* IMAPISessionPtr::Checked() const {
    if (!session) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    return session;
}

HRESULT IMAPISessionPtr::_rawOpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type,
                                       IUnknown** out) {
    *out = nullptr;
    if (!session) return MAPI_E_INVALID_OBJECT;
    ULONG local = 0;
    return session->OpenEntry(id.cb, Eid(id), iid, flags, type ? type : &local, out);
}

HRESULT IMAPISessionPtr::_rawOpenEntry(const SBinary& id, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, MAPI_BEST_ACCESS, nullptr, out);
}

HRESULT IMAPISessionPtr::_rawOpenEntry(const SBinary& id, ULONG flags, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, flags, nullptr, out);
}

HRESULT IMAPISessionPtr::_rawOpenEntry(const SBinary& id, ULONG flags, ULONG* type,
                                       IUnknown** out) {
    return _rawOpenEntry(id, nullptr, flags, type, out);
}

IUnknown* IMAPISessionPtr::OpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type) {
    Checked();
    IUnknown* unk = nullptr;
    HrCheck(_rawOpenEntry(id, iid, flags, type, &unk));
    return unk;
}

IUnknown* IMAPISessionPtr::OpenEntry(const SBinary& id) {
    return OpenEntry(id, nullptr, MAPI_BEST_ACCESS, nullptr);
}

IUnknown* IMAPISessionPtr::OpenEntry(const SBinary& id, ULONG flags) {
    return OpenEntry(id, nullptr, flags, nullptr);
}

IUnknown* IMAPISessionPtr::OpenEntry(const SBinary& id, ULONG flags, ULONG* type) {
    return OpenEntry(id, nullptr, flags, type);
}

IMAPITable* IMAPISessionPtr::GetMsgStoresTable() {
    if (!storesTable) HrCheck(Checked()->GetMsgStoresTable(0, &storesTable));
    return storesTable;
}

IMsgStore* IMAPISessionPtr::OpenDefaultStore() {
    ComHold<IMAPITable> table;
    HrCheck(Checked()->GetMsgStoresTable(0, table.out()));
    SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_DISPLAY_NAME, PR_RESOURCE_FLAGS}};
    SRowSet* raw = nullptr;
    if (FAILED(CheckHResult(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols),
                                           nullptr, nullptr, 0, &raw),
                            "HrQueryAllRows", __FILE__, __LINE__)))
        return nullptr;
    CRowSet rows(raw);
    for (ULONG i = 0; i < rows.Count(); ++i) {
        CPropValue flags = rows.GetProp(i, 2);
        CPropValue id = rows.GetProp(i, 0);
        // Cells of another type (a PT_ERROR for a missing column) are skipped.
        if (flags.Type() != PT_LONG || !(flags.value->Value.l & STATUS_DEFAULT_STORE)) continue;
        if (id.Type() != PT_BINARY) continue;
        IUnknown* store = nullptr;
        ULONG type = 0;
        const SBinary& eid = id.value->Value.bin;
        if (FAILED(CheckHResult(
                session->OpenEntry(eid.cb, Eid(eid), nullptr, MAPI_BEST_ACCESS, &type, &store),
                "OpenEntry", __FILE__, __LINE__)))
            return nullptr;
        return As<IMsgStore>(store);
    }
    return nullptr;
}

IMAPIFolder* IMAPISessionPtr::OpenInbox() {
    IMsgStorePtr store(OpenDefaultStore());
    if (!store) throw CMAPIException(MAPI_E_NOT_FOUND, nullptr);
    return reinterpret_cast<IMAPIFolder*>(store.GetReceiveFolder("").Detach());
}

IMsgStore* IMAPISessionPtr::FindStoreOf(const SBinary& id) {
    if (id.cb < kStoreUidOffset + kStoreUidSize) return nullptr;
    ComHold<IMAPITable> table;
    HrCheck(Checked()->GetMsgStoresTable(0, table.out()));
    CRowSet rows(QueryAllRows(table.get(), 3, PR_RECORD_KEY, PR_ENTRYID, PR_DISPLAY_NAME));
    for (ULONG i = 0; i < rows.Count(); ++i) {
        CPropValue key = rows.GetProp(i, 0);
        CPropValue eid = rows.GetProp(i, 1);
        if (key.Type() != PT_BINARY || eid.Type() != PT_BINARY) continue;
        const SBinary& k = key.value->Value.bin;
        if (k.cb != kStoreUidSize ||
            std::memcmp(k.lpb, id.lpb + kStoreUidOffset, kStoreUidSize) != 0)
            continue;
        return OpenStore(eid.value->Value.bin);
    }
    return nullptr;
}

IMsgStore* IMAPISessionPtr::OpenStore(const SBinary& storeId) {
    ULONG type = 0;
    IUnknown* unk = OpenEntry(storeId, nullptr, MAPI_BEST_ACCESS, &type);
    return OfType<IMsgStore>(unk, type, MAPI_STORE, "IMAPISessionPtr::OpenStore");
}

IMAPIPropPtr IMAPISessionPtr::OpenStoreEntry(const SBinary* storeId, const SBinary& id,
                                             ULONG flags, ULONG wantedType) {
    IMsgStorePtr store(storeId ? OpenStore(*storeId) : FindStoreOf(id));
    if (!store) throw CMAPIException(MAPI_E_NOT_FOUND, nullptr);
    IUnknown* unk = nullptr;
    ULONG type = 0;
    HrCheck(store->OpenEntry(id.cb, Eid(id), nullptr, flags, &type, &unk));
    if (wantedType != 0) OfType<IUnknown>(unk, type, wantedType, "IMAPISessionPtr::OpenStoreEntry");
    return IMAPIPropPtr(As<IMAPIProp>(unk));
}

CBinary IMAPISessionPtr::GetStoreEntryID(const SBinary& id) {
    CBinary out;
    try {
        IMsgStorePtr store(FindStoreOf(id));
        if (store) store.GetBinaryProp(PR_ENTRYID, out);
    } catch (const CMAPIException&) {
        out.Free();
    }
    return out;
}

HRESULT IMAPISessionPtr::OpenStoreByName(const char* name, IUnknown** out) {
    *out = nullptr;
    IMAPITable* table = GetMsgStoresTable();
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME}};
    SRowSet* raw = nullptr;
    HRESULT hr =
        HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &raw);
    if (FAILED(hr)) return hr;
    CRowSet rows(raw);
    for (ULONG i = 0; i < rows.Count(); ++i) {
        CPropValue display = rows.GetProp(i, 1);
        CPropValue eid = rows.GetProp(i, 0);
        if (display.Type() != PT_STRING8 || eid.Type() != PT_BINARY) continue;
        if (std::strcmp(display.value->Value.lpszA, name ? name : "") != 0) continue;
        return _rawOpenEntry(eid.value->Value.bin, MAPI_BEST_ACCESS, out);
    }
    return MAPI_E_NOT_FOUND;
}

namespace {

IMAPIFolder* OpenDefaultFolder(IMAPISessionPtr& session, ULONG tag) {
    IMsgStorePtr store(session.OpenDefaultStore());
    if (!store) throw CMAPIException(MAPI_E_NOT_FOUND, nullptr);
    CMapiBinary id;
    CBinary read = store.GetBinaryProp(tag);
    if (!read.lpb) throw CMAPIException(MAPI_E_NOT_FOUND, nullptr);
    SBinary bin = read.AsSBinary();
    id = &bin;
    return reinterpret_cast<IMAPIFolder*>(store.OpenEntry(id.AsSBinary()).Detach());
}

}  // namespace

IMAPIFolder* IMAPISessionPtr::_rawOpenOutbox() {
    return OpenDefaultFolder(*this, PR_IPM_OUTBOX_ENTRYID);
}

IMAPIFolder* IMAPISessionPtr::_rawOpenSentItems() {
    return OpenDefaultFolder(*this, PR_IPM_SENTMAIL_ENTRYID);
}

IMAPIFolderPtr IMAPISessionPtr::OpenFolder(const SBinary& storeId, const SBinary& folderId) {
    IMsgStorePtr store(OpenStore(storeId));
    ULONG type = 0;
    IUnknown* folder = store.OpenEntry(folderId, MAPI_BEST_ACCESS, &type).Detach();
    return IMAPIFolderPtr(OfType<IMAPIFolder>(folder, type, MAPI_FOLDER, "IMAPISessionPtr::OpenFolder"));
}

IMAPIContainerPtr IMAPISessionPtr::OpenOutbox() {
    return IMAPIContainerPtr(reinterpret_cast<IMAPIContainer*>(_rawOpenOutbox()));
}

IMAPIContainerPtr IMAPISessionPtr::OpenSentItems() {
    return IMAPIContainerPtr(reinterpret_cast<IMAPIContainer*>(_rawOpenSentItems()));
}

int IMAPISessionPtr::GetSpecialFolderKind(IMAPISession* session, IMAPIProp* folder) {
    if (!session || !folder) return 0;
    SizedSPropTagArray(2, folderCols) = {2, {PR_ENTRYID, PR_STORE_ENTRYID}};
    ULONG n = 0;
    SPropValue* fv = nullptr;
    if (FAILED(folder->GetProps(reinterpret_cast<LPSPropTagArray>(&folderCols), 0, &n, &fv)))
        return 0;
    CMapiBufferPtr holdFolder(fv);
    if (n < 2 || !IsBinary(fv[0]) || !IsBinary(fv[1])) return 0;
    CBinary folderId(fv[0].Value.bin);
    IUnknown* unk = nullptr;
    ULONG type = 0;
    if (FAILED(
            session->OpenEntry(fv[1].Value.bin.cb, Eid(fv[1].Value.bin), nullptr, 0, &type, &unk)))
        return 0;
    ComHold<IMsgStore> store(As<IMsgStore>(unk));
    SizedSPropTagArray(4, storeCols) = {4,
                                        {PR_IPM_OUTBOX_ENTRYID, PR_IPM_SENTMAIL_ENTRYID,
                                         PR_IPM_WASTEBASKET_ENTRYID, PR_SENTMAIL_ENTRYID}};
    SPropValue* sv = nullptr;
    if (SUCCEEDED(store->GetProps(reinterpret_cast<LPSPropTagArray>(&storeCols), 0, &n, &sv))) {
        CMapiBufferPtr holdStore(sv);
        for (ULONG i = 0; i < n && i < 4; ++i)
            if (IsBinary(sv[i]) && CBinary(sv[i].Value.bin) == folderId)
                return static_cast<int>(i + 1);
    }
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    if (SUCCEEDED(store->GetReceiveFolder(nullptr, 0, &cb, &eid, nullptr))) {
        CMapiBufferPtr holdEid(eid);
        SBinary receive{cb, reinterpret_cast<LPBYTE>(eid)};
        if (CBinary(receive) == folderId) return 5;
    }
    return 0;
}

HRESULT IMAPISessionPtr::ShowMessageForm(IMessage* message) {
    if (!message) return MAPI_E_INVALID_PARAMETER;
    SizedSPropTagArray(3, cols) = {3, {PR_STORE_ENTRYID, PR_PARENT_ENTRYID, PR_MESSAGE_CLASS}};
    ULONG n = 0;
    SPropValue* v = nullptr;
    HRESULT hr = message->GetProps(reinterpret_cast<LPSPropTagArray>(&cols), 0, &n, &v);
    if (FAILED(hr)) return hr;
    CMapiBufferPtr hold(v);
    if (n < 3 || !IsBinary(v[0]) || !IsBinary(v[1]) || PROP_TYPE(v[2].ulPropTag) != PT_STRING8)
        return MAPI_E_NOT_FOUND;
    ComHold<IMsgStore> store;
    HrCheck(Checked()->OpenMsgStore(0, v[0].Value.bin.cb, Eid(v[0].Value.bin), nullptr, 0,
                                    store.out()));
    ComHold<IMAPIFolder> folder;
    ULONG type = 0;
    HrCheck(session->OpenEntry(v[1].Value.bin.cb, Eid(v[1].Value.bin), nullptr, 0, &type,
                               folder.outAs<IUnknown>()));
    ULONG token = 0;
    HrCheck(session->PrepareForm(nullptr, message, &token));
    return session->ShowForm(0, store.get(), folder.get(), nullptr, token, nullptr, 0, 0, 0,
                             MAPI_ACCESS_MODIFY, v[2].Value.lpszA);
}
