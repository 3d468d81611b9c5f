// The message store wrapper, table queries, the message move, hidden
// associated messages and folder paths.
#include <cstdarg>
#include <cstring>

#include "ComHold.h"
#include "MapiPtr.h"

namespace {

LPENTRYID Eid(const SBinary& id) {
    return reinterpret_cast<LPENTRYID>(id.lpb);
}

struct Columns {
    Columns(ULONG count, va_list args) : block(CbNewSPropTagArray(count ? count : 1)) {
        get()->cValues = count;
        for (ULONG i = 0; i < count; ++i) get()->aulPropTag[i] = va_arg(args, ULONG);
    }
    SPropTagArray* get() { return reinterpret_cast<SPropTagArray*>(block.data()); }
    std::vector<unsigned char> block;
};

}  // namespace

// ---- store ----

HRESULT IMsgStorePtr::_rawOpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type,
                                    IUnknown** out) {
    *out = nullptr;
    if (!ptr) return MAPI_E_INVALID_OBJECT;
    ULONG local = 0;
    return ptr->OpenEntry(id.cb, Eid(id), iid, flags, type ? type : &local, out);
}

HRESULT IMsgStorePtr::_rawOpenEntry(const SBinary& id, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, MAPI_BEST_ACCESS, nullptr, out);
}

HRESULT IMsgStorePtr::_rawOpenEntry(ULONG cb, const BYTE* id, IUnknown** out) {
    SBinary bin{cb, const_cast<LPBYTE>(id)};
    return _rawOpenEntry(bin, nullptr, MAPI_BEST_ACCESS, nullptr, out);
}

HRESULT IMsgStorePtr::_rawOpenEntry(const SBinary& id, ULONG flags, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, flags, nullptr, out);
}

HRESULT IMsgStorePtr::_rawOpenEntry(const SBinary& id, ULONG flags, ULONG* type, IUnknown** out) {
    return _rawOpenEntry(id, nullptr, flags, type, out);
}

IMAPIPropPtr IMsgStorePtr::OpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type) {
    Checked();
    IUnknown* unk = nullptr;
    HrCheck(_rawOpenEntry(id, iid, flags, type, &unk));
    return IMAPIPropPtr(reinterpret_cast<IMAPIProp*>(unk));
}

IMAPIPropPtr IMsgStorePtr::OpenEntry(const SBinary& id) {
    return OpenEntry(id, nullptr, MAPI_BEST_ACCESS, nullptr);
}

IMAPIPropPtr IMsgStorePtr::OpenEntry(ULONG cb, const BYTE* id) {
    SBinary bin{cb, const_cast<LPBYTE>(id)};
    return OpenEntry(bin, nullptr, MAPI_BEST_ACCESS, nullptr);
}

IMAPIPropPtr IMsgStorePtr::OpenEntry(const SBinary& id, ULONG flags) {
    return OpenEntry(id, nullptr, flags, nullptr);
}

IMAPIPropPtr IMsgStorePtr::OpenEntry(const SBinary& id, ULONG flags, ULONG* type) {
    return OpenEntry(id, nullptr, flags, type);
}

bool IMsgStorePtr::CompareEntryIDs(const SBinary& a, const SBinary& b) {
    ULONG result = FALSE;
    return SUCCEEDED(Checked()->CompareEntryIDs(a.cb, Eid(a), b.cb, Eid(b), 0, &result)) &&
           result == TRUE;
}

IMAPIFolderPtr IMsgStorePtr::_getIPMRoot() {
    SPropValue* v = nullptr;
    HRESULT hr = GetOneProp(PR_IPM_SUBTREE_ENTRYID, &v);
    CPropValue held(v, true);
    HrCheck(hr);
    if (held.Type() != PT_BINARY)
        throw CMAPIException(MAPI_E_NOT_FOUND, "IMsgStorePtr::_getIPMRoot");
    return IMAPIFolderPtr(reinterpret_cast<IMAPIFolder*>(OpenEntry(v->Value.bin).Detach()));
}

IMAPIFolderPtr IMsgStorePtr::OpenDeletedItems() {
    CBinary id = GetBinaryProp(PR_IPM_WASTEBASKET_ENTRYID);
    if (!id.lpb) throw CMAPIException(MAPI_E_NOT_FOUND, nullptr);
    return IMAPIFolderPtr(reinterpret_cast<IMAPIFolder*>(OpenEntry(id.AsSBinary()).Detach()));
}

IMAPIFolderPtr IMsgStorePtr::GetReceiveFolder(const char* messageClass) {
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    HrCheck(Checked()->GetReceiveFolder(const_cast<char*>(messageClass ? messageClass : ""), 0, &cb,
                                        &eid, nullptr));
    CMapiBufferPtr hold(eid);
    SBinary id{cb, reinterpret_cast<LPBYTE>(eid)};
    return IMAPIFolderPtr(reinterpret_cast<IMAPIFolder*>(OpenEntry(id).Detach()));
}

IMAPITable* IMsgStorePtr::GetReceiveFolderTable() {
    IMAPITable* table = nullptr;
    HrCheck(Checked()->GetReceiveFolderTable(0, &table));
    return table;
}

// ---- tables ----

SRowSet* QueryAllRows(IMAPITable* table, ULONG count, ...) {
    va_list args;
    va_start(args, count);
    Columns cols(count, args);
    va_end(args);
    if (!table) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    SRowSet* rows = nullptr;
    HrCheck(HrQueryAllRows(table, cols.get(), nullptr, nullptr, 0, &rows));
    return rows;
}

HRESULT QueryAllRowsFiltered(IMAPITable* table, SRestriction* restriction, SSortOrderSet* sort,
                             SRowSet** rows, ULONG count, ...) {
    va_list args;
    va_start(args, count);
    Columns cols(count, args);
    va_end(args);
    if (!table) return MAPI_E_INVALID_OBJECT;
    return HrQueryAllRows(table, cols.get(), restriction, sort, 0, rows);
}

HRESULT QueryRowsWithColumns(IMAPITable* table, SRowSet** rows, LONG rowCount, ULONG flags,
                             ULONG count, ...) {
    va_list args;
    va_start(args, count);
    Columns cols(count, args);
    va_end(args);
    if (!table) return MAPI_E_INVALID_OBJECT;
    HRESULT hr = table->SetColumns(cols.get(), TBL_BATCH);
    if (FAILED(hr)) return hr;
    return table->QueryRows(rowCount, flags, rows);
}

HRESULT SetTableColumns(IMAPITable* table, ULONG count, ...) {
    va_list args;
    va_start(args, count);
    Columns cols(count, args);
    va_end(args);
    if (!table) return MAPI_E_INVALID_OBJECT;
    return table->SetColumns(cols.get(), TBL_BATCH);
}

LONG IMAPITablePtr::SeekRow(LONG rowCount, BOOKMARK origin) {
    if (!table) throw CMAPIException(MAPI_E_INVALID_OBJECT, "IMAPITable.SeekRow");
    LONG sought = 0;
    HRESULT hr = table->SeekRow(origin, rowCount, &sought);
    if (FAILED(hr)) throw CMAPIException(hr, "IMAPITable.SeekRow");
    return sought;
}

// ---- moving a message ----

void MoveMessageToFolder(IMsgStorePtr store, IMAPIFolderPtr source, CBinary entryId,
                         CBinary targetId) {
    try {
        IMAPIFolderPtr target;
        if (targetId.lpb) {
            try {
                ULONG type = 0;
                IMAPIPropPtr opened = store.OpenEntry(targetId.AsSBinary(), MAPI_BEST_ACCESS, &type);
                // An identifier of anything but a folder is a target that cannot be opened.
                if (type != MAPI_FOLDER) throw CMAPIException(MAPI_E_INVALID_TYPE, nullptr);
                target = IMAPIFolderPtr(opened);
            } catch (const CMAPIException&) {
                target = IMAPIFolderPtr();
            }
        }
        if (!target) target = store.OpenDeletedItems();
        IMessagePtr copy(target.CreateMessage(&IID_IMessage, 0));
        ULONG originalType = 0;
        IMAPIPropPtr original = source.OpenEntryv(entryId.AsSBinary(), MAPI_BEST_ACCESS, &originalType);
        if (originalType != MAPI_MESSAGE) return;
        // The source goes only once its copy is made and saved.
        LPSPropProblemArray problems = nullptr;
        HRESULT hr = original->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, copy.Get(),
                                      MAPI_MOVE, &problems);
        if (problems) MAPIFreeBuffer(problems);
        HrCheck(hr);
        HrCheck(copy->SaveChanges(FORCE_SAVE));
        source.DeleteMessage(entryId.AsSBinary());
    } catch (...) {
    }
}

// ---- hidden associated messages ----

IMAPIPropPtr OpenAssociatedMessage(IMAPIFolderPtr folder, const char* subject,
                                   const char* messageClass, bool create) {
    ComHold<IMAPITable> table(folder._rawAssociatedTable());
    SPropValue values[2]{};
    values[0].ulPropTag = PR_SUBJECT;
    values[0].Value.lpszA = const_cast<char*>(subject ? subject : "");
    values[1].ulPropTag = PR_MESSAGE_CLASS;
    values[1].Value.lpszA = const_cast<char*>(messageClass ? messageClass : "");
    SRestriction parts[2]{};
    for (int i = 0; i < 2; ++i) {
        parts[i].rt = RES_PROPERTY;
        parts[i].res.resProperty.relop = RELOP_EQ;
        parts[i].res.resProperty.ulPropTag = values[i].ulPropTag;
        parts[i].res.resProperty.lpProp = &values[i];
    }
    SRestriction all{};
    all.rt = RES_AND;
    all.res.resAnd.cRes = 2;
    all.res.resAnd.lpRes = parts;
    HRESULT hr = table->FindRow(&all, BOOKMARK_BEGINNING, 0);
    // Only "not found" means absent; any other failure is raised.
    if (FAILED(hr) && hr != MAPI_E_NOT_FOUND) HrCheck(hr);
    if (SUCCEEDED(hr)) {
        SRowSet* raw = nullptr;
        HRESULT q = QueryRowsWithColumns(table.get(), &raw, 1, 0, 1, PR_ENTRYID);
        CRowSet rows(raw);
        HrCheck(q);
        CPropValue id = rows.GetProp(0, 0);
        if (id.value) return folder.OpenEntryv(*id.value, MAPI_BEST_ACCESS);
    }
    if (!create) return IMAPIPropPtr();
    IMAPIPropPtr message(
        reinterpret_cast<IMAPIProp*>(folder.CreateMessage(&IID_IMessage, MAPI_ASSOCIATED)));
    message.SetStringProp(PR_SUBJECT, subject ? subject : "");
    message.SetStringProp(PR_MESSAGE_CLASS, messageClass ? messageClass : "");
    return message;
}

// ---- folder paths ----

std::string IMsgStorePtr::GetFolderPath(const SBinary& folderId, char separator) {
    std::string path;
    try {
        IMAPIFolderPtr root = _getIPMRoot();
        CBinary rootId = root.GetBinaryProp(PR_ENTRYID);
        IMAPIPropPtr current = OpenEntry(folderId);
        try {
            for (;;) {
                CBinary id = current.GetBinaryProp(PR_ENTRYID);
                if (id == rootId) break;
                std::string name = current.GetStringProp(PR_DISPLAY_NAME);
                if (name.empty()) break;
                path = path.empty() ? name : name + separator + path;
                CBinary parent = current.GetBinaryProp(PR_PARENT_ENTRYID);
                // A folder that is its own parent ends the climb.
                if (parent == id) break;
                current = OpenEntry(parent.AsSBinary());
            }
        } catch (...) {
            path = path.empty() ? std::string("error") : "error" + std::string(1, separator) + path;
        }
        path = GetStringProp(PR_DISPLAY_NAME) + separator + path;
    } catch (...) {
    }
    return path;
}

IMAPIPropPtr CreateFolderPath(IMAPIFolderPtr parent, const char* path, char separator) {
    IMAPIFolderPtr current = parent;
    if (path) {
        std::string rest = path;
        for (;;) {
            size_t cut = rest.find(separator);
            std::string piece = rest.substr(0, cut);
            current = IMAPIFolderPtr(
                current.CreateFolder(FOLDER_GENERIC, piece.c_str(), "", OPEN_IF_EXISTS));
            if (cut == std::string::npos) break;
            rest = rest.substr(cut + 1);
        }
    }
    return IMAPIPropPtr(current);
}

IMAPIPropPtr OpenFolderPath(IMAPIContainerPtr start, const char* path, char separator) {
    if (!path) return IMAPIPropPtr(start);
    try {
        IMAPIContainerPtr current = start;
        std::string rest = path;
        for (;;) {
            size_t cut = rest.find(separator);
            IMAPIPropPtr child = current.FindSubfolder(rest.substr(0, cut).c_str());
            if (!child) return IMAPIPropPtr();
            current = IMAPIContainerPtr(child);
            if (cut == std::string::npos) break;
            rest = rest.substr(cut + 1);
        }
        return IMAPIPropPtr(current);
    } catch (...) {
        return IMAPIPropPtr();
    }
}
