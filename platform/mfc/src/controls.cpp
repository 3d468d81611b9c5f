// The control classes, menus and the GDI wrappers.
#include <afxcmn.h>

#include "temp_map.h"

IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CListBox, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)
IMPLEMENT_DYNAMIC(CScrollBar, CWnd)
IMPLEMENT_DYNAMIC(CTreeCtrl, CWnd)
IMPLEMENT_DYNAMIC(CProgressCtrl, CWnd)
IMPLEMENT_DYNAMIC(CListCtrl, CWnd)
IMPLEMENT_DYNAMIC(CImageList, CObject)
IMPLEMENT_DYNAMIC(CMenu, CObject)
IMPLEMENT_DYNAMIC(CGdiObject, CObject)
IMPLEMENT_DYNAMIC(CBrush, CGdiObject)
IMPLEMENT_DYNAMIC(CBitmap, CGdiObject)
IMPLEMENT_DYNAMIC(CDC, CObject)

CWnd* AfxNewWrapperFor(HWND h) {
    char cls[64] = {};
    ::GetClassNameA(h, cls, sizeof cls);
    CString c(cls);
    c.MakeUpper();
    if (c == "BUTTON") return new CButton;
    if (c == "EDIT") return new CEdit;
    if (c == "STATIC") return new CStatic;
    if (c == "LISTBOX") return new CListBox;
    if (c == "COMBOBOX") return new CComboBox;
    if (c == "SCROLLBAR") return new CScrollBar;
    if (c == "SYSTREEVIEW32") return new CTreeCtrl;
    if (c == "MSCTLS_PROGRESS32") return new CProgressCtrl;
    if (c == "SYSLISTVIEW32") return new CListCtrl;
    return new CWnd;
}

namespace {
// Owner drawing reflected to the control's object.
bool OwnerDraw(UINT message, LPARAM lParam, void (*draw)(void*, LPDRAWITEMSTRUCT), void (*measure)(void*, LPMEASUREITEMSTRUCT),
               void* self, LRESULT* result) {
    if (message == WM_DRAWITEM && draw) {
        draw(self, reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
        if (result) *result = TRUE;
        return true;
    }
    if (message == WM_MEASUREITEM && measure) {
        measure(self, reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam));
        if (result) *result = TRUE;
        return true;
    }
    return false;
}
}  // namespace

BOOL CStatic::Create(LPCSTR text, DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, "Static", text, style | WS_CHILD, r, parent, id);
}
BOOL CStatic::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (OwnerDraw(message, lParam, [](void* s, LPDRAWITEMSTRUCT d) { static_cast<CStatic*>(s)->DrawItem(d); }, nullptr,
                  this, result))
        return TRUE;
    return CWnd::OnChildNotify(message, wParam, lParam, result);
}

BOOL CButton::Create(LPCSTR text, DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, "Button", text, style | WS_CHILD, r, parent, id);
}
BOOL CButton::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (OwnerDraw(message, lParam, [](void* s, LPDRAWITEMSTRUCT d) { static_cast<CButton*>(s)->DrawItem(d); }, nullptr,
                  this, result))
        return TRUE;
    return CWnd::OnChildNotify(message, wParam, lParam, result);
}

BOOL CEdit::Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, "Edit", "", style | WS_CHILD, r, parent, id);
}
void CEdit::GetSel(int& start, int& end) const {
    DWORD a = 0, b = 0;
    SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    start = static_cast<int>(a);
    end = static_cast<int>(b);
}
int CEdit::GetLine(int index, LPSTR buf, int max) const {
    if (!buf || max < 2) return 0;
    *reinterpret_cast<WORD*>(buf) = static_cast<WORD>(max);
    return static_cast<int>(SendMessage(EM_GETLINE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buf)));
}

BOOL CListBox::Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, "ListBox", "", style | WS_CHILD, r, parent, id);
}
void CListBox::GetText(int i, CString& s) const {
    int n = GetTextLen(i);
    if (n < 0) {
        s.Empty();
        return;
    }
    GetText(i, s.GetBuffer(n));
    s.ReleaseBuffer(n);
}
BOOL CListBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (OwnerDraw(message, lParam, [](void* s, LPDRAWITEMSTRUCT d) { static_cast<CListBox*>(s)->DrawItem(d); },
                  [](void* s, LPMEASUREITEMSTRUCT m) { static_cast<CListBox*>(s)->MeasureItem(m); }, this, result))
        return TRUE;
    return CWnd::OnChildNotify(message, wParam, lParam, result);
}

BOOL CComboBox::Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, "ComboBox", "", style | WS_CHILD, r, parent, id);
}
void CComboBox::GetLBText(int i, CString& s) const {
    int n = GetLBTextLen(i);
    if (n < 0) {
        s.Empty();
        return;
    }
    GetLBText(i, s.GetBuffer(n));
    s.ReleaseBuffer(n);
}
BOOL CComboBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (OwnerDraw(message, lParam, [](void* s, LPDRAWITEMSTRUCT d) { static_cast<CComboBox*>(s)->DrawItem(d); },
                  [](void* s, LPMEASUREITEMSTRUCT m) { static_cast<CComboBox*>(s)->MeasureItem(m); }, this, result))
        return TRUE;
    return CWnd::OnChildNotify(message, wParam, lParam, result);
}

// ---- tree, progress, list ----

BOOL CTreeCtrl::Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, WC_TREEVIEWA, "", style | WS_CHILD, r, parent, id);
}
HTREEITEM CTreeCtrl::InsertItem(UINT mask, LPCSTR text, int image, int selImage, UINT state, UINT stateMask,
                                LPARAM param, HTREEITEM parent, HTREEITEM after) {
    TVINSERTSTRUCTA is{};
    is.hParent = parent;
    is.hInsertAfter = after;
    is.item.mask = mask;
    is.item.pszText = const_cast<LPSTR>(text);
    is.item.iImage = image;
    is.item.iSelectedImage = selImage;
    is.item.state = state;
    is.item.stateMask = stateMask;
    is.item.lParam = param;
    return InsertItem(&is);
}
HTREEITEM CTreeCtrl::InsertItem(LPCSTR text, HTREEITEM parent, HTREEITEM after) {
    return InsertItem(TVIF_TEXT, text, 0, 0, 0, 0, 0, parent, after);
}
HTREEITEM CTreeCtrl::InsertItem(LPCSTR text, int image, int selImage, HTREEITEM parent, HTREEITEM after) {
    return InsertItem(TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE, text, image, selImage, 0, 0, 0, parent, after);
}
BOOL CTreeCtrl::ItemHasChildren(HTREEITEM item) const {
    TVITEMA it{};
    it.mask = TVIF_CHILDREN | TVIF_HANDLE;
    it.hItem = item;
    if (!GetItem(&it)) return FALSE;
    return it.cChildren != 0 || GetChildItem(item) != nullptr;
}
BOOL CTreeCtrl::SetItem(HTREEITEM item, UINT mask, LPCSTR text, int image, int selImage, UINT state, UINT stateMask,
                        LPARAM param) {
    TVITEMA it{};
    it.mask = mask | TVIF_HANDLE;
    it.hItem = item;
    it.pszText = const_cast<LPSTR>(text);
    it.iImage = image;
    it.iSelectedImage = selImage;
    it.state = state;
    it.stateMask = stateMask;
    it.lParam = param;
    return SetItem(&it);
}
CString CTreeCtrl::GetItemText(HTREEITEM item) const {
    char buf[1024];
    TVITEMA it{};
    it.mask = TVIF_TEXT | TVIF_HANDLE;
    it.hItem = item;
    it.pszText = buf;
    it.cchTextMax = sizeof buf;
    buf[0] = 0;
    GetItem(&it);
    return CString(buf);
}
BOOL CTreeCtrl::SetItemText(HTREEITEM item, LPCSTR text) { return SetItem(item, TVIF_TEXT, text, 0, 0, 0, 0, 0); }
DWORD_PTR CTreeCtrl::GetItemData(HTREEITEM item) const {
    TVITEMA it{};
    it.mask = TVIF_PARAM | TVIF_HANDLE;
    it.hItem = item;
    return GetItem(&it) ? static_cast<DWORD_PTR>(it.lParam) : 0;
}
BOOL CTreeCtrl::SetItemData(HTREEITEM item, DWORD_PTR data) {
    return SetItem(item, TVIF_PARAM, nullptr, 0, 0, 0, 0, static_cast<LPARAM>(data));
}
BOOL CTreeCtrl::SetItemState(HTREEITEM item, UINT state, UINT mask) {
    return SetItem(item, TVIF_STATE, nullptr, 0, 0, state, mask, 0);
}
HTREEITEM CTreeCtrl::HitTest(CPoint pt, UINT* flags) const {
    TVHITTESTINFO ht{};
    ht.pt = pt;
    HTREEITEM h = TreeView_HitTest(m_hWnd, &ht);
    if (flags) *flags = ht.flags;
    return h;
}
CImageList* CTreeCtrl::SetImageList(CImageList* list, int type) {
    SendMessage(TVM_SETIMAGELIST, static_cast<WPARAM>(type), reinterpret_cast<LPARAM>(list ? list->m_hImageList : nullptr));
    return nullptr;
}

BOOL CProgressCtrl::Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, PROGRESS_CLASSA, "", style | WS_CHILD, r, parent, id);
}
void CProgressCtrl::GetRange(int& low, int& high) const {
    PBRANGE r{};
    SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&r));
    low = r.iLow;
    high = r.iHigh;
}

BOOL CListCtrl::Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
    return CreateEx(0, WC_LISTVIEWA, "", style | WS_CHILD, r, parent, id);
}
int CListCtrl::InsertItem(int item, LPCSTR text) {
    LVITEMA it{};
    it.mask = LVIF_TEXT;
    it.iItem = item;
    it.pszText = const_cast<LPSTR>(text);
    return InsertItem(&it);
}
int CListCtrl::InsertColumn(int col, LPCSTR heading, int format, int width, int subItem) {
    LVCOLUMNA c{};
    c.mask = LVCF_TEXT | LVCF_FMT | (width >= 0 ? LVCF_WIDTH : 0) | (subItem >= 0 ? LVCF_SUBITEM : 0);
    c.fmt = format;
    c.cx = width;
    c.pszText = const_cast<LPSTR>(heading);
    c.iSubItem = subItem;
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNA, static_cast<WPARAM>(col), reinterpret_cast<LPARAM>(&c)));
}
BOOL CListCtrl::SetItemText(int item, int subItem, LPCSTR text) {
    LVITEMA it{};
    it.iSubItem = subItem;
    it.pszText = const_cast<LPSTR>(text);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it)));
}
CString CListCtrl::GetItemText(int item, int subItem) const {
    char buf[1024] = {};
    LVITEMA it{};
    it.iSubItem = subItem;
    it.pszText = buf;
    it.cchTextMax = sizeof buf;
    SendMessage(LVM_GETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it));
    return CString(buf);
}
DWORD_PTR CListCtrl::GetItemData(int item) const {
    LVITEMA it{};
    it.mask = LVIF_PARAM;
    it.iItem = item;
    return SendMessage(LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it)) ? static_cast<DWORD_PTR>(it.lParam) : 0;
}
BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) {
    LVITEMA it{};
    it.mask = LVIF_PARAM;
    it.iItem = item;
    it.lParam = static_cast<LPARAM>(data);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&it)));
}
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
    LVITEMA it{};
    it.state = state;
    it.stateMask = mask;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it)));
}

// ---- menus ----

namespace {
thread_local winlayer::mfc::TempMap<HMENU, CMenu> t_menus;
thread_local winlayer::mfc::TempMap<HDC, CDC> t_dcs;
thread_local winlayer::mfc::TempMap<HGDIOBJ, CBrush> t_brushes;
thread_local winlayer::mfc::TempMap<HGDIOBJ, CFont> t_fonts;
thread_local winlayer::mfc::TempMap<HGDIOBJ, CBitmap> t_bitmaps;
thread_local winlayer::mfc::TempMap<HGDIOBJ, CGdiObject> t_objects;
}  // namespace

CMenu::~CMenu() { DestroyMenu(); }
CMenu* PASCAL CMenu::FromHandle(HMENU h) {
    if (!h) return nullptr;
    return t_menus.Get(h, [](CMenu* m, HMENU hh) { m->m_hMenu = hh; }, [](CMenu* m) { m->m_hMenu = nullptr; });
}
BOOL CMenu::Attach(HMENU h) {
    if (!h || m_hMenu) return FALSE;
    m_hMenu = h;
    return TRUE;
}
HMENU CMenu::Detach() {
    HMENU h = m_hMenu;
    m_hMenu = nullptr;
    return h;
}
BOOL CMenu::DestroyMenu() {
    if (!m_hMenu) return FALSE;
    BOOL ok = ::DestroyMenu(m_hMenu);
    m_hMenu = nullptr;
    return ok;
}
CMenu* CMenu::GetSubMenu(int pos) const { return FromHandle(::GetSubMenu(m_hMenu, pos)); }
int CMenu::GetMenuString(UINT id, CString& s, UINT flags) const {
    int n = ::GetMenuStringA(m_hMenu, id, nullptr, 0, flags);
    ::GetMenuStringA(m_hMenu, id, s.GetBuffer(n), n + 1, flags);
    s.ReleaseBuffer(n);
    return n;
}
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT rect) {
    return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, AfxSafeHwnd(owner), rect);
}

// ---- GDI ----

BOOL CGdiObject::Attach(HGDIOBJ h) {
    if (!h) return FALSE;
    DeleteObject();
    m_hObject = h;
    return TRUE;
}
HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    return h;
}
BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    BOOL ok = ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return ok;
}
CBrush* PASCAL CBrush::FromHandle(HBRUSH h) {
    if (!h) return nullptr;
    return t_brushes.Get(h, [](CBrush* b, HGDIOBJ hh) { b->m_hObject = hh; }, [](CBrush* b) { b->m_hObject = nullptr; });
}
CFont* PASCAL CFont::FromHandle(HFONT h) {
    if (!h) return nullptr;
    return t_fonts.Get(h, [](CFont* f, HGDIOBJ hh) { f->m_hObject = hh; }, [](CFont* f) { f->m_hObject = nullptr; });
}
CBitmap* PASCAL CBitmap::FromHandle(HBITMAP h) {
    if (!h) return nullptr;
    return t_bitmaps.Get(h, [](CBitmap* b, HGDIOBJ hh) { b->m_hObject = hh; }, [](CBitmap* b) { b->m_hObject = nullptr; });
}
BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int cx, int cy) {
    return Attach(::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, cx, cy));
}
BOOL CPalette::CreateHalftonePalette(CDC* dc) { return Attach(::CreateHalftonePalette(dc ? dc->m_hDC : nullptr)); }

CDC::~CDC() {
    if (owned_) DeleteDC();
}
CDC* PASCAL CDC::FromHandle(HDC dc) {
    if (!dc) return nullptr;
    return t_dcs.Get(dc, [](CDC* d, HDC h) { d->m_hDC = d->m_hAttribDC = h; }, [](CDC* d) { d->m_hDC = nullptr; });
}
BOOL CDC::Attach(HDC dc) {
    if (!dc) return FALSE;
    m_hDC = m_hAttribDC = dc;
    return TRUE;
}
HDC CDC::Detach() {
    HDC h = m_hDC;
    m_hDC = m_hAttribDC = nullptr;
    owned_ = false;
    return h;
}
BOOL CDC::CreateCompatibleDC(CDC* dc) {
    owned_ = true;
    return Attach(::CreateCompatibleDC(dc ? dc->m_hDC : nullptr));
}
BOOL CDC::DeleteDC() {
    if (!m_hDC) return FALSE;
    BOOL ok = ::DeleteDC(Detach());
    return ok;
}
void CDC::FillSolidRect(LPCRECT r, COLORREF c) {
    COLORREF old = ::SetBkColor(m_hDC, c);
    HBRUSH b = ::CreateSolidBrush(c);
    ::FillRect(m_hDC, r, b);
    ::DeleteObject(b);
    ::SetBkColor(m_hDC, old);
}
void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF c) {
    RECT r{x, y, x + cx, y + cy};
    FillSolidRect(&r, c);
}
CSize CDC::GetTextExtent(LPCSTR text, int len) const {
    SIZE s{};
    ::GetTextExtentPoint32A(m_hDC, text, len, &s);
    return CSize(s.cx, s.cy);
}
CGdiObject* CDC::SelectObject(CGdiObject* obj) {
    HGDIOBJ old = ::SelectObject(m_hDC, obj ? obj->m_hObject : nullptr);
    if (!old) return nullptr;
    return t_objects.Get(old, [](CGdiObject* o, HGDIOBJ h) { o->m_hObject = h; }, [](CGdiObject* o) { o->m_hObject = nullptr; });
}
CGdiObject* CDC::SelectStockObject(int index) {
    HGDIOBJ old = ::SelectObject(m_hDC, ::GetStockObject(index));
    if (!old) return nullptr;
    return t_objects.Get(old, [](CGdiObject* o, HGDIOBJ h) { o->m_hObject = h; }, [](CGdiObject* o) { o->m_hObject = nullptr; });
}
CPalette* CDC::SelectPalette(CPalette* pal, BOOL background) {
    ::SelectPalette(m_hDC, pal ? static_cast<HPALETTE>(pal->m_hObject) : nullptr, background);
    return nullptr;
}

CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(AfxSafeHwnd(wnd)) { Attach(::BeginPaint(m_hWnd, &m_ps)); }
CPaintDC::~CPaintDC() {
    ::EndPaint(m_hWnd, &m_ps);
    Detach();
}
CClientDC::CClientDC(CWnd* wnd) : m_hWnd(AfxSafeHwnd(wnd)) { Attach(::GetDC(m_hWnd)); }
CClientDC::~CClientDC() { ::ReleaseDC(m_hWnd, Detach()); }

void AFXAPI CWndDeleteGdiTempMaps() {
    t_menus.Clear([](CMenu* m) { m->m_hMenu = nullptr; });
    t_dcs.Clear([](CDC* d) { d->m_hDC = nullptr; });
    t_brushes.Clear([](CBrush* b) { b->m_hObject = nullptr; });
    t_fonts.Clear([](CFont* f) { f->m_hObject = nullptr; });
    t_bitmaps.Clear([](CBitmap* b) { b->m_hObject = nullptr; });
    t_objects.Clear([](CGdiObject* o) { o->m_hObject = nullptr; });
}
