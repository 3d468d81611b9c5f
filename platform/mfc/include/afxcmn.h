// Common control classes: CTreeCtrl, CProgressCtrl, CListCtrl, CImageList.
#pragma once

#include "afxwin.h"

// The handle belongs to the object: the destructor destroys it through DeleteImageList.
class CImageList : public CObject {
public:
    DECLARE_DYNAMIC(CImageList)
    ~CImageList() override { DeleteImageList(); }
    HIMAGELIST m_hImageList = nullptr;
    operator HIMAGELIST() const { return m_hImageList; }
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow) {
        m_hImageList = ImageList_Create(cx, cy, flags, initial, grow);
        return m_hImageList != nullptr;
    }
    BOOL DeleteImageList() {
        // With no list this returns FALSE without calling ImageList_Destroy. The handle is cleared
        // either way, so a second call returns FALSE.
        BOOL ok = m_hImageList && ImageList_Destroy(m_hImageList);
        m_hImageList = nullptr;
        return ok;
    }
    // A bitmap resource cut into images cx wide.
    BOOL Create(UINT bitmapId, int cx, int grow, COLORREF mask) {
        // The bitmap is loaded from the calling module's resources.
        m_hImageList = ImageList_LoadBitmap(AfxGetResourceHandle(), MAKEINTRESOURCEA(bitmapId), cx, grow, mask);
        return m_hImageList != nullptr;
    }
    HIMAGELIST GetSafeHandle() const { return m_hImageList; }
    int Add(HICON icon) { return ImageList_AddIcon(m_hImageList, icon); }
    int Add(CBitmap* image, CBitmap* mask) {
        // A null image or mask pointer is passed on as a null bitmap handle.
        return ImageList_Add(m_hImageList, image ? static_cast<HBITMAP>(*image) : nullptr, mask ? static_cast<HBITMAP>(*mask) : nullptr);
    }
    int Add(CBitmap* image, COLORREF mask) { return ImageList_AddMasked(m_hImageList, image ? static_cast<HBITMAP>(*image) : nullptr, mask); }
    BOOL Remove(int i) { return ImageList_Remove(m_hImageList, i); }
    int GetImageCount() const { return ImageList_GetImageCount(m_hImageList); }
    COLORREF SetBkColor(COLORREF c) { return ImageList_SetBkColor(m_hImageList, c); }
    BOOL Draw(CDC* dc, int i, POINT p, UINT style) {
        // A null device context is passed on as a null HDC.
        return ImageList_Draw(m_hImageList, i, dc ? dc->GetSafeHdc() : nullptr, p.x, p.y, style);
    }
};

class CTreeCtrl : public CWnd {
public:
    DECLARE_DYNAMIC(CTreeCtrl)
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    // Every call acts on m_hWnd, so the control must have been created first.
    HTREEITEM InsertItem(LPTVINSERTSTRUCTA is) { return TreeView_InsertItem(m_hWnd, is); }
    HTREEITEM InsertItem(UINT mask, LPCSTR text, int image, int selImage, UINT state, UINT stateMask, LPARAM param,
                         HTREEITEM parent, HTREEITEM after);
    HTREEITEM InsertItem(LPCSTR text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
    HTREEITEM InsertItem(LPCSTR text, int image, int selImage, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
    BOOL DeleteItem(HTREEITEM item) { return static_cast<BOOL>(TreeView_DeleteItem(m_hWnd, item)); }
    BOOL DeleteAllItems() { return static_cast<BOOL>(TreeView_DeleteAllItems(m_hWnd)); }
    BOOL Expand(HTREEITEM item, UINT code) { return static_cast<BOOL>(TreeView_Expand(m_hWnd, item, code)); }
    HTREEITEM GetNextItem(HTREEITEM item, UINT code) const { return TreeView_GetNextItem(m_hWnd, item, code); }
    HTREEITEM GetChildItem(HTREEITEM item) const { return TreeView_GetChild(m_hWnd, item); }
    HTREEITEM GetNextSiblingItem(HTREEITEM item) const { return TreeView_GetNextSibling(m_hWnd, item); }
    // There is no TreeView macro used here, so the previous sibling comes from the generic
    // GetNextItem query.
    HTREEITEM GetPrevSiblingItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PREVIOUS); }
    HTREEITEM GetParentItem(HTREEITEM item) const { return TreeView_GetParent(m_hWnd, item); }
    HTREEITEM GetRootItem() const { return TreeView_GetRoot(m_hWnd); }
    HTREEITEM GetSelectedItem() const { return TreeView_GetSelection(m_hWnd); }
    // The first visible item needs no starting item, so null is passed.
    HTREEITEM GetFirstVisibleItem() const { return GetNextItem(nullptr, TVGN_FIRSTVISIBLE); }
    BOOL ItemHasChildren(HTREEITEM item) const;
    BOOL SelectItem(HTREEITEM item) { return static_cast<BOOL>(TreeView_SelectItem(m_hWnd, item)); }
    BOOL GetItem(TVITEMA* item) const { return static_cast<BOOL>(TreeView_GetItem(m_hWnd, item)); }
    BOOL SetItem(TVITEMA* item) { return static_cast<BOOL>(TreeView_SetItem(m_hWnd, item)); }
    BOOL SetItem(HTREEITEM item, UINT mask, LPCSTR text, int image, int selImage, UINT state, UINT stateMask, LPARAM param);
    CString GetItemText(HTREEITEM item) const;
    BOOL SetItemText(HTREEITEM item, LPCSTR text);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    UINT GetItemState(HTREEITEM item, UINT mask) const { return TreeView_GetItemState(m_hWnd, item, mask); }
    BOOL SetItemState(HTREEITEM item, UINT state, UINT mask);
    // The state image index lives in bits 12 to 15; index 1 is unchecked and 2 is checked. For
    // 0x2000, 2 - 1 == 1 gives TRUE; for 0x1000 it is 0, giving FALSE; with no state image, 0 - 1
    // wraps as UINT and also gives FALSE.
    BOOL GetCheck(HTREEITEM item) const { return ((GetItemState(item, TVIS_STATEIMAGEMASK) >> 12) - 1) == 1; }
    BOOL SetCheck(HTREEITEM item, BOOL check = TRUE) {
        // Only TVIS_STATEIMAGEMASK bits are written, so the item's other state flags are kept.
        return SetItemState(item, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), TVIS_STATEIMAGEMASK);
    }
    UINT GetCount() const { return TreeView_GetCount(m_hWnd); }
    HTREEITEM HitTest(CPoint pt, UINT* flags = nullptr) const;
    BOOL EnsureVisible(HTREEITEM item) { return static_cast<BOOL>(SendMessage(TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(item))); }
    BOOL SortChildren(HTREEITEM item) { return static_cast<BOOL>(SendMessage(TVM_SORTCHILDREN, 0, reinterpret_cast<LPARAM>(item))); }
    CImageList* SetImageList(CImageList* list, int type);
};

class CProgressCtrl : public CWnd {
public:
    DECLARE_DYNAMIC(CProgressCtrl)
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    // low and high are packed into the two 16-bit halves of lParam, which limits this range to
    // short values; SetRange32 passes the bounds whole.
    void SetRange(short low, short high) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(low, high)); }
    void SetRange32(int low, int high) { SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(low), high); }
    void GetRange(int& low, int& high) const;
    // PBM_SETPOS returns the previous position, and PBM_DELTAPOS below also returns the position
    // before the offset.
    int SetPos(int pos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos))); }
    int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
    int OffsetPos(int d) { return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(d))); }
    int SetStep(int step) { return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step))); }
    int StepIt() { return static_cast<int>(SendMessage(PBM_STEPIT)); }
};

class CListCtrl : public CWnd {
public:
    DECLARE_DYNAMIC(CListCtrl)
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
    // As with CTreeCtrl, each call sends a message to m_hWnd.
    int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
    int InsertItem(int item, LPCSTR text);
    int InsertItem(const LVITEMA* item) { return static_cast<int>(SendMessage(LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(item))); }
    int InsertColumn(int col, LPCSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
    BOOL DeleteItem(int item) { return static_cast<BOOL>(SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(item))); }
    BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
    BOOL SetItemText(int item, int subItem, LPCSTR text);
    CString GetItemText(int item, int subItem) const;
    DWORD_PTR GetItemData(int item) const;
    BOOL SetItemData(int item, DWORD_PTR data);
    UINT GetItemState(int item, UINT mask) const { return static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(item), mask)); }
    BOOL SetItemState(int item, UINT state, UINT mask);
    int GetNextItem(int item, int flags) const { return static_cast<int>(SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(item), flags)); }
    DWORD SetExtendedStyle(DWORD ex) { return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, ex)); }
    DWORD GetExtendedStyle() const { return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE)); }
    CImageList* SetImageList(CImageList* list, int type) {
        // type goes in wParam and the list's handle, or null for no list, in lParam. The message's
        // result is discarded and nullptr is always returned.
        SendMessage(LVM_SETIMAGELIST, static_cast<WPARAM>(type), reinterpret_cast<LPARAM>(list ? list->m_hImageList : nullptr));
        return nullptr;
    }
    // Same decoding as CTreeCtrl::GetCheck: state image index 2 is checked, index 1 or no state
    // image is unchecked.
    BOOL GetCheck(int item) const { return ((GetItemState(item, LVIS_STATEIMAGEMASK) >> 12) - 1) == 1; }
    BOOL SetCheck(int item, BOOL check = TRUE) { return SetItemState(item, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), LVIS_STATEIMAGEMASK); }
};
