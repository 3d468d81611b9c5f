#include "DlgBrowseFolder.h"

#include <mapiutil.h>

#include <cstring>

#include "DlgMain.h"
#include "FilterCore.h"
#include "MAPIException.h"
#include "MapiValues.h"
#include "res/folders_resource.h"

namespace {

// A display name column as text; none when it is not a string.
CString NameOf(const CPropValue& value) {
    if (value.Type() != PT_STRING8 && value.Type() != PT_UNICODE) return CString();
    return CString(value.GetString().c_str());
}

IMAPIFolderPtr AsFolder(IMAPIPropPtr object, ULONG type, const char* operation) {
    if (!object) throw CMAPIException(MAPI_E_NOT_FOUND, operation);
    if (type != MAPI_FOLDER) throw CMAPIException(MAPI_E_INVALID_TYPE, operation);
    return IMAPIFolderPtr(object);
}

// Frees a MAPI value when it goes out of scope, unless it was let go.
struct MapiHold {
    SPropValue* p = nullptr;
    ~MapiHold() {
        if (p) MAPIFreeBuffer(p);
    }
    SPropValue* Release() {
        SPropValue* out = p;
        p = nullptr;
        return out;
    }
};

}  // namespace

BEGIN_MESSAGE_MAP(CDlgBrowseFolder, CDialog)
    ON_NOTIFY(NM_CLICK, IDC_BROWSEFOLDER_TREE, OnClickTree1)
    ON_NOTIFY(TVN_ITEMEXPANDING, IDC_BROWSEFOLDER_TREE, OnItemExpandingTree1)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CDlgBrowseFolder::CDlgBrowseFolder(CWnd* parent) : CDialog(IDD_BROWSEFOLDER, parent) {}

CDlgBrowseFolder::~CDlgBrowseFolder() {
    if (m_hWnd) DestroyWindow();
    holders_.clear();
}

void CDlgBrowseFolder::SetSession(IMAPISession* session) {
    if (session) session->AddRef();
    session_ = std::make_unique<IMAPISessionPtr>(session);
}

void CDlgBrowseFolder::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_BROWSEFOLDER_TREE, tree_);
}

BOOL CDlgBrowseFolder::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(title);
    if (multiSelect) tree_.ModifyStyle(0, TVS_CHECKBOXES);
    if (selection && *selection && PROP_TYPE((*selection)->ulPropTag) == PT_MV_BINARY) {
        const SBinaryArray& ids = (*selection)->Value.MVbin;
        for (ULONG i = 0; i < ids.cValues; ++i) {
            CPreselected p;
            p.id.Assign(ids.lpbin[i].lpb, ids.lpbin[i].lpb ? ids.lpbin[i].cb : 0);
            preselected.push_back(std::move(p));
        }
    }
    FillTree();
    return TRUE;
}

CDlgBrowseFolder::CFolderHolder* CDlgBrowseFolder::HolderOf(HTREEITEM item) {
    return item ? reinterpret_cast<CFolderHolder*>(tree_.GetItemData(item)) : nullptr;
}

void CDlgBrowseFolder::FillTree() {
    try {
        if (!session_ || !session_->Get()) throw CMAPIException(MAPI_E_INVALID_OBJECT, "FillTree");
        CRowSet rows(QueryAllRows(session_->GetMsgStoresTable(), 2, PR_ENTRYID, PR_DISPLAY_NAME));
        for (ULONG r = 0; r < rows.Count(); ++r) {
            HTREEITEM item = tree_.InsertItem(TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_CHILDREN,
                                              NameOf(rows.GetProp(r, 1)), 0, 0, 0, 0, 0, TVI_ROOT, TVI_LAST);
            if (!item) continue;
            TVITEMA button{};
            button.mask = TVIF_HANDLE | TVIF_CHILDREN;
            button.hItem = item;
            button.cChildren = 1;
            tree_.SetItem(&button);
            try {
                // The holder is the item's only once the store is open.
                auto holder = std::make_unique<CFolderHolder>();
                CPropValue id = rows.GetProp(r, 0);
                if (id.Type() != PT_BINARY) throw CMAPIException(MAPI_E_INVALID_ENTRYID, "FillTree");
                ULONG type = 0;
                IUnknown* object = session_->OpenEntry(id.value->Value.bin, nullptr, MAPI_BEST_ACCESS, &type);
                if (type != MAPI_STORE) {
                    if (object) object->Release();
                    throw CMAPIException(MAPI_E_INVALID_TYPE, "FillTree");
                }
                holder->store.Attach(reinterpret_cast<IMsgStore*>(object));
                holder->folder = holder->store._getIPMRoot();
                CheckPreselected(item, holder->folder);
                tree_.SetItemData(item, reinterpret_cast<DWORD_PTR>(holder.get()));
                holders_.push_back(std::move(holder));
            } catch (const CMAPIException&) {
            }
        }
    } catch (const CMAPIException&) {
    }
}

void CDlgBrowseFolder::OnItemExpandingTree1(NMHDR* header, LRESULT* result) {
    *result = 0;
    try {
        auto* view = reinterpret_cast<NMTREEVIEWA*>(header);
        HTREEITEM item = view->itemNew.hItem;
        CFolderHolder* holder = HolderOf(item);
        if (!holder || tree_.GetChildItem(item)) return;
        IMAPIFolderPtr folder = holder->store ? holder->store._getIPMRoot() : holder->folder;
        IMAPITablePtr table(folder._rawHierrarchyTable());
        CRowSet rows(QueryAllRows(table.Get(), 3, PR_ENTRYID, PR_DISPLAY_NAME, PR_SUBFOLDERS));
        for (ULONG r = 0; r < rows.Count(); ++r) {
            HTREEITEM child = tree_.InsertItem(TVIF_TEXT | TVIF_CHILDREN, NameOf(rows.GetProp(r, 1)), 0, 0, 0,
                                               0, 0, item, TVI_LAST);
            if (!child) continue;
            if (rows.GetProp(r, 2).GetLong() != 0) {
                TVITEMA button{};
                button.mask = TVIF_HANDLE | TVIF_CHILDREN;
                button.hItem = child;
                button.cChildren = 1;
                tree_.SetItem(&button);
            }
            auto childHolder = std::make_unique<CFolderHolder>();
            CPropValue id = rows.GetProp(r, 0);
            if (id.Type() != PT_BINARY) throw CMAPIException(MAPI_E_INVALID_ENTRYID, "OnItemExpandingTree1");
            ULONG type = 0;
            IMAPIPropPtr object = folder.OpenEntryv(id.value->Value.bin, MAPI_BEST_ACCESS, &type);
            childHolder->folder = AsFolder(object, type, "OnItemExpandingTree1");
            CheckPreselected(child, childHolder->folder);
            tree_.SetItemData(child, reinterpret_cast<DWORD_PTR>(childHolder.get()));
            holders_.push_back(std::move(childHolder));
        }
    } catch (const CMAPIException& e) {
        e.Log("OnItemExpandingTree1");
    } catch (...) {
    }
}

void CDlgBrowseFolder::OnClickTree1(NMHDR*, LRESULT* result) {
    *result = 0;
}

bool CDlgBrowseFolder::CheckPreselected(HTREEITEM item, IMAPIFolderPtr& folder) {
    CBinary id = folder.GetBinaryProp(PR_ENTRYID);
    bool found = false;
    for (CPreselected& p : preselected) {
        if (p.id.cb != id.cb || (id.cb && std::memcmp(p.id.lpb, id.lpb, id.cb) != 0)) continue;
        // Every copy of the identifier counts as shown.
        p.marked = true;
        found = true;
    }
    if (found) SetItemCheck(item, true);
    return found;
}

void CDlgBrowseFolder::SetItemCheck(HTREEITEM item, bool checked) {
    TVITEMA state{};
    state.mask = TVIF_HANDLE | TVIF_STATE;
    state.hItem = item;
    state.stateMask = TVIS_STATEIMAGEMASK;
    state.state = INDEXTOSTATEIMAGEMASK(checked ? 2 : 1);
    tree_.SetItem(&state);
}

bool CDlgBrowseFolder::GetItemCheck(HTREEITEM item) {
    return (tree_.GetItemState(item, TVIS_STATEIMAGEMASK) & (1u << 12)) == 0;
}

void CDlgBrowseFolder::CollectChecked(HTREEITEM item) {
    for (HTREEITEM child = tree_.GetChildItem(item); child; child = tree_.GetNextSiblingItem(child))
        CollectChecked(child);
    CFolderHolder* holder = HolderOf(item);
    if (holder && tree_.GetItemState(item, TVIS_STATEIMAGEMASK) != INDEXTOSTATEIMAGEMASK(1))
        chosenFolders.push_back(holder->folder);
}

SPropValue* CDlgBrowseFolder::BuildSelection() {
    // The identifiers: the checked folders, then the folders chosen before
    // that the tree never showed (their branches were not expanded).
    std::vector<CBinary> ids;
    CString names;
    auto addName = [&](const std::string& name) {
        if (!names.IsEmpty()) names += ", ";
        names += name.c_str();
    };
    for (IMAPIFolderPtr& folder : chosenFolders) {
        if (!folder) continue;
        try {
            addName(folder.GetStringProp(PR_DISPLAY_NAME));
        } catch (const CMAPIException&) {
        }
        ids.push_back(folder.GetBinaryProp(PR_ENTRYID));
    }
    for (const CPreselected& p : preselected) {
        if (p.marked || p.id.cb == 0) continue;
        bool twice = false;
        for (const CBinary& id : ids) twice = twice || id == p.id;
        if (twice) continue;
        ids.push_back(p.id);
        try {
            if (session_ && session_->Get()) {
                ULONG type = 0;
                IUnknown* object = session_->OpenEntry(p.id.AsSBinary(), nullptr, MAPI_BEST_ACCESS, &type);
                IMAPIPropPtr prop(reinterpret_cast<IMAPIProp*>(object));
                addName(prop.GetStringProp(PR_DISPLAY_NAME));
            }
        } catch (const CMAPIException&) {
        }
    }
    if (ids.empty()) {
        chosenNames = names;
        return nullptr;
    }
    MapiHold value;
    if (MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&value.p)) != S_OK || !value.p)
        throw CMAPIException(MAPI_E_NOT_ENOUGH_MEMORY, "CDlgBrowseFolder::OnOK");
    std::memset(value.p, 0, sizeof(SPropValue));
    value.p->ulPropTag = PROP_TAG(PT_MV_BINARY, 0x8000);
    SBinary* entries = nullptr;
    if (MAPIAllocateMore(static_cast<ULONG>(sizeof(SBinary) * ids.size()), value.p,
                         reinterpret_cast<void**>(&entries)) != S_OK)
        throw CMAPIException(MAPI_E_NOT_ENOUGH_MEMORY, "CDlgBrowseFolder::OnOK");
    value.p->Value.MVbin.lpbin = entries;
    for (const CBinary& id : ids) {
        SBinary& e = entries[value.p->Value.MVbin.cValues];
        e.cb = id.cb;
        e.lpb = nullptr;
        if (id.cb) {
            if (MAPIAllocateMore(id.cb, value.p, reinterpret_cast<void**>(&e.lpb)) != S_OK)
                throw CMAPIException(MAPI_E_NOT_ENOUGH_MEMORY, "CDlgBrowseFolder::OnOK");
            std::memcpy(e.lpb, id.lpb, id.cb);
        }
        ++value.p->Value.MVbin.cValues;
    }
    chosenNames = names;
    return value.Release();
}

void CDlgBrowseFolder::OnOK() {
    chosenFolders.clear();
    resultFolder.Release();
    if (multiSelect) {
        for (HTREEITEM root = tree_.GetRootItem(); root; root = tree_.GetNextSiblingItem(root))
            CollectChecked(root);
        if (selection) {
            // The new value is built whole before the former one is freed:
            // a failure keeps the caller's selection and ends as Cancel.
            SPropValue* chosen = nullptr;
            try {
                chosen = BuildSelection();
            } catch (const CMAPIException& e) {
                e.Log("CDlgBrowseFolder::OnOK");
                chosenFolders.clear();
                EndDialog(IDCANCEL);
                return;
            }
            if (*selection) MAPIFreeBuffer(*selection);
            *selection = chosen;
        }
    } else if (CFolderHolder* holder = HolderOf(tree_.GetSelectedItem())) {
        resultFolder = holder->folder;
    }
    CDialog::OnOK();
}

void CDlgBrowseFolder::OnDestroy() {
    CDialog::OnDestroy();
    holders_.clear();
}

INT_PTR BrowseSortFolders(CFilterCore& core, SPropValue* checked, SPropValue** chosen, CWnd* owner) {
    if (!chosen) return IDCANCEL;
    *chosen = nullptr;
    // The browser frees the value it is given; the caller keeps checked.
    SPropValue* value = nullptr;
    if (MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&value)) != S_OK || !value)
        return IDCANCEL;
    std::memset(value, 0, sizeof(SPropValue));
    value->ulPropTag = PROP_TAG(PT_MV_BINARY, 0);
    if (checked && PropCopyMore(value, checked, MAPIAllocateMore, value) != S_OK) {
        MAPIFreeBuffer(value);
        return IDCANCEL;
    }
    CDlgBrowseFolder dialog(owner);
    dialog.SetSession(core.session);
    dialog.selection = &value;
    dialog.multiSelect = true;
    INT_PTR result = dialog.DoModal();
    if (result != IDOK) {
        if (value) MAPIFreeBuffer(value);
        return result;
    }
    // Nothing checked: a value without entries, so that OK empties the list.
    if (!value) {
        if (MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&value)) != S_OK || !value)
            return IDCANCEL;
        std::memset(value, 0, sizeof(SPropValue));
        value->ulPropTag = PROP_TAG(PT_MV_BINARY, 0);
    }
    *chosen = value;
    return IDOK;
}
