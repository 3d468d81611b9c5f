// CDlgBrowseFolder (dialog 4064): the user's message stores and their
// folders as a tree, filled as the user expands it, from which the user
// chooses one folder or checks several.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>
#include <mapix.h>

#include <memory>
#include <vector>

#include "MapiPtr.h"

class CFilterCore;

class CDlgBrowseFolder : public CDialog {
public:
    explicit CDlgBrowseFolder(CWnd* parent = nullptr);
    ~CDlgBrowseFolder() override;

    // The caller's session, held with a counted reference of the dialog's own.
    void SetSession(IMAPISession* session);

    // The tree item's data: the folder (for a store, its IPM subtree) and,
    // for a store's item, the store.
    struct CFolderHolder {
        IMsgStorePtr store;
        IMAPIFolderPtr folder;
    };
    // A folder chosen before: its entry identifier, marked once its item
    // has been inserted.
    struct CPreselected {
        CBinary id;
        bool marked = false;
    };

    void FillTree();
    // Checks the item when the folder was chosen before; whether it was.
    bool CheckPreselected(HTREEITEM item, IMAPIFolderPtr& folder);
    void SetItemCheck(HTREEITEM item, bool checked);
    bool GetItemCheck(HTREEITEM item);
    void CollectChecked(HTREEITEM item);

    // After OK in multi-select mode: the chosen folders' display names,
    // joined by ", ".
    CString chosenNames;
    // After OK in single-select mode: the selected folder.
    IMAPIFolderPtr resultFolder;
    // On entry the folders chosen before (PT_MV_BINARY of entry
    // identifiers in MAPI memory, or none); after OK in multi-select mode
    // the new choice, owned by the caller (none when nothing is checked),
    // the former value freed. Cancel leaves it untouched.
    SPropValue** selection = nullptr;
    bool multiSelect = false;
    CString title;

    std::vector<CPreselected> preselected;
    std::vector<IMAPIFolderPtr> chosenFolders;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    afx_msg void OnClickTree1(NMHDR* header, LRESULT* result);
    afx_msg void OnItemExpandingTree1(NMHDR* header, LRESULT* result);
    afx_msg void OnDestroy();
    DECLARE_MESSAGE_MAP()

private:
    CFolderHolder* HolderOf(HTREEITEM item);
    // The new selection value, built whole, or a CMAPIException.
    SPropValue* BuildSelection();

    std::unique_ptr<IMAPISessionPtr> session_;
    // Every holder a tree item points to; each is owned here once.
    std::vector<std::unique_ptr<CFolderHolder>> holders_;
    CTreeCtrl tree_;
};
