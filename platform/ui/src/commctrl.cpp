// Common controls: the tree view with check boxes and lazy expansion, the
// progress bar with 16- and 32-bit ranges, and a plain list view.
#include <algorithm>
#include <cstring>
#include <utility>

#include "model.h"
#include "scrollbar.h"
#include "text.h"

namespace winlayer::ui {

namespace {

// The style is read from the window on every call, so a style changed after creation
// (TVS_CHECKBOXES, LVS_TYPEMASK and the like) takes effect at the next layout, paint or message
// that asks for it.
DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

// The control shows something else now: drawn again when its thread is idle.
void Changed(HWND hwnd) { InvalidateRect(hwnd, nullptr, TRUE); }

// The two halves of lParam are read as signed 16-bit values, so a point left of or above the
// client area comes out negative rather than as a large positive number: a low word of 0xFFFF
// gives x = -1.
POINT PointOf(LPARAM lp) { return {static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))}; }

// f starts as the default face and size and is handed to text::FontOfHandle with the handle the
// control reports for WM_GETFONT; layouts measure rows and labels with the result.
text::Font FontOfControl(HWND hwnd) {
    text::Font f{"MS Sans Serif", 11};
    text::FontOfHandle(reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0)), &f);
    return f;
}

// The frame of a control with a border, drawn inside its client area.
int BorderOf(HWND hwnd) {
    // Two pixels when the window has WS_BORDER or WS_EX_CLIENTEDGE, zero otherwise and zero for a
    // window Find does not know. Layouts shrink their client rectangle by this amount so rows
    // never overdraw the sunken edge.
    WindowPtr w = Find(hwnd);
    return w && ((w->style & WS_BORDER) || (w->exStyle & WS_EX_CLIENTEDGE)) ? 2 : 0;
}

// BF_ADJUST shrinks *r to the area inside the edge, so after this call the caller's rectangle is
// the interior it may paint in.
void DrawBorder(HWND hwnd, HDC dc, RECT* r) {
    if (BorderOf(hwnd)) DrawEdge(dc, r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
}

// A field control's paint: the window colour inside its border, its font selected.
struct FieldPaint {
    HWND hwnd;
    PAINTSTRUCT ps{};
    HDC dc;
    HGDIOBJ oldFont;
    // The whole client area is filled before the border is drawn over its outer pixels; the
    // control's font is selected last and stays selected for everything the paint function draws
    // while this object lives.
    explicit FieldPaint(HWND h) : hwnd(h) {
        dc = BeginPaint(h, &ps);
        RECT r;
        GetClientRect(h, &r);
        FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
        DrawBorder(h, dc, &r);
        oldFont = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(h, WM_GETFONT, 0, 0)));
        SetBkMode(dc, TRANSPARENT);
    }
    // Puts the previous font back before EndPaint releases the device context, so the DC is handed
    // back as BeginPaint gave it.
    ~FieldPaint() {
        SelectObject(dc, oldFont);
        EndPaint(hwnd, &ps);
    }
};

// ---- tree view ----

struct TreeNode {
    // The key of this node in TreeData::index; it stays null only for the root sentinel.
    HTREEITEM handle = nullptr;
    // Null only for the root sentinel; every inserted node points at its parent node or at
    // TreeData::root, which drawing and sibling lookups rely on.
    TreeNode* parent = nullptr;
    // Owns the child nodes; their order is the order they are shown and walked in.
    std::vector<std::unique_ptr<TreeNode>> children;
    std::string text;
    int image = 0, selImage = 0;
    // TVIS_* flags, with the state-image index held in the bits of TVIS_STATEIMAGEMASK (bits 12 to
    // 15).
    UINT state = 0;
    LPARAM param = 0;
    // The child count a caller declared for children not inserted yet; a nonzero value makes a
    // node without children count as a branch for buttons, keys and expansion.
    int cChildren = 0;
};

// The nodes change on the tree's own thread; where they come or go, or a
// text changes, under the model's lock, as the driver reads them from others.
struct TreeData : ControlData {
    // A sentinel never put into index and never shown; its children are the top-level items.
    TreeNode root;
    // Maps every live handle to its node; the nodes are owned by the children vectors, so an entry
    // must be erased before or together with its node.
    std::map<HTREEITEM, TreeNode*> index;
    // The handle of the selected item, or null when nothing is selected.
    HTREEITEM caret = nullptr;
    // Indexed by TVSIL_NORMAL and TVSIL_STATE; TVM_SETIMAGELIST clamps any higher index to 2.
    HIMAGELIST images[3] = {};
    int top = 0;  // the first row shown
};

// TVI_ROOT and null give nullptr just as a deleted or unknown handle does; callers that must tell
// the root apart test for TVI_ROOT themselves, as TVM_INSERTITEMA and TVGN_CHILD do.
TreeNode* Node(TreeData* d, HTREEITEM h) {
    if (h == TVI_ROOT || !h) return nullptr;
    auto it = d->index.find(h);
    return it == d->index.end() ? nullptr : it->second;
}

// Only the fields named in the mask are written. Text is truncated to cchTextMax - 1 bytes and
// always terminated: "Documents" into a buffer of 5 gives "Docu". State is filtered by stateMask,
// or returned whole when stateMask is 0. hItem is written in every case.
void FillItem(const TreeNode* n, TVITEMA* it) {
    if (it->mask & TVIF_TEXT && it->pszText && it->cchTextMax > 0) {
        size_t k = std::min<size_t>(n->text.size(), static_cast<size_t>(it->cchTextMax - 1));
        memcpy(it->pszText, n->text.data(), k);
        it->pszText[k] = 0;
    }
    if (it->mask & TVIF_IMAGE) it->iImage = n->image;
    if (it->mask & TVIF_SELECTEDIMAGE) it->iSelectedImage = n->selImage;
    if (it->mask & TVIF_PARAM) it->lParam = n->param;
    if (it->mask & TVIF_STATE) it->state = n->state & (it->stateMask ? it->stateMask : 0xFFFFFFFF);
    if (it->mask & TVIF_CHILDREN) it->cChildren = n->cChildren;
    it->hItem = n->handle;
}

// A null text or LPSTR_TEXTCALLBACKA is stored as an empty string. Only the state bits in
// stateMask change: with stateMask TVIS_SELECTED and state 0, a node that was expanded and
// selected stays expanded and loses only the selection.
void ApplyItem(TreeNode* n, const TVITEMA* it) {
    if (it->mask & TVIF_TEXT) n->text = (it->pszText && it->pszText != LPSTR_TEXTCALLBACKA) ? it->pszText : "";
    if (it->mask & TVIF_IMAGE) n->image = it->iImage;
    if (it->mask & TVIF_SELECTEDIMAGE) n->selImage = it->iSelectedImage;
    if (it->mask & TVIF_PARAM) n->param = it->lParam;
    if (it->mask & TVIF_STATE) n->state = (n->state & ~it->stateMask) | (it->state & it->stateMask);
    if (it->mask & TVIF_CHILDREN) n->cChildren = it->cChildren;
}

// pszText points into the node's own string, so a handler may read it only while the node lives
// and its text is unchanged; it has to copy it to keep it.
void FillNotifyItem(const TreeNode* n, TVITEMA* it) {
    it->mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE | TVIF_TEXT | TVIF_CHILDREN;
    it->hItem = n->handle;
    it->state = n->state;
    it->lParam = n->param;
    it->cChildren = n->cChildren;
    it->pszText = const_cast<char*>(n->text.c_str());
}

// Depth first: every child hears TVN_DELETEITEM before its parent, each while it is still indexed
// so a handler can query it, and the handle is then dropped from the index under the lock. The
// node stays in its parent's children vector; the caller must erase it there.
void DeleteNode(HWND hwnd, TreeData* d, TreeNode* n) {
    for (auto& c : n->children) DeleteNode(hwnd, d, c.get());
    NMTREEVIEWA nm{};
    nm.hdr.code = TVN_DELETEITEMA;
    FillNotifyItem(n, &nm.itemOld);
    SendNotify(hwnd, &nm.hdr);
    // A deleted caret simply leaves no selection; no TVN_SELCHANGING or TVN_SELCHANGED is sent for
    // it.
    if (d->caret == n->handle) d->caret = nullptr;
    Guard g(Lock());
    d->index.erase(n->handle);
}

// Appends in display order: each child, then its own rows only while it has TVIS_EXPANDED. With A
// expanded over child B and a sibling C, the rows are A, B, C, so an index into the vector is a
// display row.
void VisibleRows(TreeNode* n, std::vector<TreeNode*>* rows) {
    for (auto& c : n->children) {
        rows->push_back(c.get());
        if (c->state & TVIS_EXPANDED) VisibleRows(c.get(), rows);
    }
}

// Returns true when the node already is in the state asked for, false for a null node, a veto, a
// node that vanished during TVN_ITEMEXPANDING, or an expansion of an item without children. A user
// action always notifies; a programmatic expand notifies only until TVIS_EXPANDEDONCE is set, a
// collapse always.
bool Expand(HWND hwnd, TreeData* d, TreeNode* n, UINT action, bool byUser) {
    if (!n) return false;
    bool expanded = (n->state & TVIS_EXPANDED) != 0;
    // The low two bits pick the operation (collapse, expand or toggle); TVE_COLLAPSERESET and
    // other high bits stay in action for the collapse branch.
    UINT code = action & 3;
    if (code == TVE_TOGGLE) code = expanded ? TVE_COLLAPSE : TVE_EXPAND;
    if (code == TVE_EXPAND && expanded) return true;
    if (code == TVE_COLLAPSE && !expanded) return true;
    bool notify = byUser || !(n->state & TVIS_EXPANDEDONCE) || code == TVE_COLLAPSE;
    // A programmatic expand of an item with neither children nor cChildren sends nothing and fails
    // at the check below.
    if (code == TVE_EXPAND && n->children.empty() && n->cChildren == 0 && !byUser) notify = false;
    if (notify) {
        NMTREEVIEWA nm{};
        nm.hdr.code = TVN_ITEMEXPANDINGA;
        nm.action = code;
        FillNotifyItem(n, &nm.itemNew);
        // A nonzero reply to TVN_ITEMEXPANDING cancels. The handler may delete the item, so its
        // handle is looked up again and the call fails if it is gone.
        if (SendNotify(hwnd, &nm.hdr)) return false;  // vetoed
        if (!Node(d, nm.itemNew.hItem)) return false;
    }
    if (code == TVE_EXPAND) {
        // Checked after the notification, because the TVN_ITEMEXPANDING handler is where children
        // get inserted; an item still without children and with cChildren 0 stays closed and no
        // TVN_ITEMEXPANDED is sent.
        if (n->children.empty() && n->cChildren == 0) return false;
        n->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE;
    } else {
        n->state &= ~TVIS_EXPANDED;
        // Every child subtree hears TVN_DELETEITEM and leaves the index before the vector frees
        // the nodes; clearing TVIS_EXPANDEDONCE makes the next programmatic expand notify again so
        // the parent can refill the branch.
        if (action & TVE_COLLAPSERESET) {
            for (auto& c : n->children) DeleteNode(hwnd, d, c.get());
            Guard g(Lock());
            n->children.clear();
            n->state &= ~TVIS_EXPANDEDONCE;
        }
    }
    if (notify) {
        NMTREEVIEWA nm{};
        nm.hdr.code = TVN_ITEMEXPANDEDA;
        nm.action = code;
        FillNotifyItem(n, &nm.itemNew);
        SendNotify(hwnd, &nm.hdr);
    }
    Changed(hwnd);
    return true;
}

// A null n clears the selection. Selecting the current caret returns true with no notifications. A
// nonzero reply to TVN_SELCHANGING refuses; otherwise the same structure, old and new item filled,
// is sent again as TVN_SELCHANGED.
bool SelectNode(HWND hwnd, TreeData* d, TreeNode* n, UINT how) {
    HTREEITEM h = n ? n->handle : nullptr;
    if (d->caret == h) return true;
    NMTREEVIEWA nm{};
    nm.hdr.code = TVN_SELCHANGINGA;
    nm.action = how;
    if (TreeNode* o = Node(d, d->caret)) FillNotifyItem(o, &nm.itemOld);
    if (n) FillNotifyItem(n, &nm.itemNew);
    if (SendNotify(hwnd, &nm.hdr)) return false;
    // The old caret is looked up by handle again because the TVN_SELCHANGING handler may have
    // deleted it.
    if (TreeNode* o = Node(d, d->caret)) o->state &= ~TVIS_SELECTED;
    d->caret = h;
    if (n) n->state |= TVIS_SELECTED;
    nm.hdr.code = TVN_SELCHANGEDA;
    SendNotify(hwnd, &nm.hdr);
    Changed(hwnd);
    return true;
}

// Index 0 means the item has no check box and nothing happens; 1 becomes 2 and every other nonzero
// index becomes 1, so an item showing image 3 turns unchecked. No notification is sent, only a
// repaint.
void ToggleCheck(HWND hwnd, TreeNode* n) {
    UINT img = (n->state & TVIS_STATEIMAGEMASK) >> 12;
    if (img == 0) return;
    img = img == 1 ? 2 : 1;
    n->state = (n->state & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(img);
    Changed(hwnd);
}

// Where a tree draws its rows: one geometry for painting, hit-testing and
// item rectangles.
struct TreeLayout {
    // Built afresh for every paint, hit test, scroll and key from the current style, font, image
    // lists and expanded nodes; nothing is kept between messages.
    HWND hwnd;
    TreeData* d;
    DWORD style;
    text::Font font;
    // indent is the width in pixels of one depth level and of the column holding a button or
    // branch line.
    int inset, rowH, indent = 19;
    struct { int cx = 0, cy = 0; } image, stateImage;  // of the image lists set (0 without)
    RECT client{};
    std::vector<TreeNode*> rows;
    // The scroll bar's width is taken off only after rows is filled, since Scrolls compares the
    // rows' total height with the client height; the width change does not alter that height.
    TreeLayout(HWND h, TreeData* data) : hwnd(h), d(data), style(StyleOf(h)), font(FontOfControl(h)) {
        inset = BorderOf(h);
        ImageList_GetIconSize(d->images[TVSIL_NORMAL], &image.cx, &image.cy);
        ImageList_GetIconSize(d->images[TVSIL_STATE], &stateImage.cx, &stateImage.cy);
        // The tallest of 16 pixels, the font height plus 3 and either image: a 13-pixel font with
        // no images gives 16, a 20-pixel state image gives 20.
        rowH = std::max({16, text::FontMetrics(font).height + 3, image.cy, stateImage.cy});
        GetClientRect(h, &client);
        InflateRect(&client, -inset, -inset);
        VisibleRows(&d->root, &rows);
        if (Scrolls()) client.right -= GetSystemMetrics(SM_CXVSCROLL);
    }
    // Whole rows that fit, never less than 1: a 100-pixel client area with 16-pixel rows shows 6;
    // the partly visible seventh is still painted.
    int Shown() const { return std::max(1, static_cast<int>((client.bottom - client.top) / rowH)); }
    bool Scrolls() const { return static_cast<int>(rows.size()) * rowH > client.bottom - client.top; }
    // The largest top that leaves no blank rows at the bottom: 10 rows with 6 shown give 4.
    int MaxTop() const { return std::max(0, static_cast<int>(rows.size()) - Shown()); }
    // Top-level items have depth 0; each ancestor below the root sentinel adds one.
    int Depth(const TreeNode* n) const {
        int k = 0;
        for (TreeNode* p = n->parent; p && p != &d->root; p = p->parent) ++k;
        return k;
    }
    // A button needs TVS_HASBUTTONS, an item below the top level unless TVS_LINESATROOT is set,
    // and children or a nonzero cChildren.
    bool Buttons(const TreeNode* n) const {
        return (style & TVS_HASBUTTONS) && (Depth(n) > 0 || (style & TVS_LINESATROOT)) &&
               (!n->children.empty() || n->cChildren != 0);
    }
    // The left edge of an item's own part (check box, then label).
    int ItemX(const TreeNode* n) const {
        // With TVS_LINESATROOT and lines or buttons every item moves one indent right to leave
        // room for the root's button: depth 2 then starts at client.left + 3 * 19 = client.left +
        // 57.
        bool root = (style & (TVS_HASLINES | TVS_HASBUTTONS)) && (style & TVS_LINESATROOT);
        return client.left + (Depth(n) + (root ? 1 : 0)) * indent;
    }
    // The state image (a list's, else the check box of TVS_CHECKBOXES), then the item's image.
    int StateWidth() const { return stateImage.cx ? stateImage.cx : (style & TVS_CHECKBOXES) ? 16 : 0; }
    int ImageWidth() const { return image.cx ? image.cx + 3 : 0; }
    // The label starts after the state image, the item image and one pixel and is as wide as the
    // text plus 4; its y is taken relative to top, so a row scrolled out lies above or below the
    // client area.
    RECT Label(const TreeNode* n, int row) const {
        int x = ItemX(n) + StateWidth() + ImageWidth() + 1;
        int y = client.top + (row - d->top) * rowH;
        return {x, y, x + text::Extent(font, n->text).cx + 4, y + rowH};
    }
    // A linear search of the visible rows; -1 for an item hidden under a collapsed ancestor.
    int RowOf(const TreeNode* n) const {
        auto it = std::find(rows.begin(), rows.end(), n);
        return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
    }
    // Points above the rows, left of them, on the scroll bar strip (client.right already excludes
    // it) or below the last row hit nothing. Otherwise the x position picks the part: with ItemX
    // 57 and a button, x 40 lies in the button column (38 to 56) and x 20 in the indent.
    TreeNode* Hit(POINT p, UINT* flags) const {
        *flags = TVHT_NOWHERE;
        if (p.y < client.top || p.x < client.left || p.x >= client.right) return nullptr;
        int row = d->top + (p.y - client.top) / rowH;
        if (row < 0 || row >= static_cast<int>(rows.size())) return nullptr;
        TreeNode* n = rows[row];
        int x = ItemX(n);
        RECT label = Label(n, row);
        if (p.x < x) *flags = (p.x >= x - indent && Buttons(n)) ? TVHT_ONITEMBUTTON : TVHT_ONITEMINDENT;
        else if (p.x < x + StateWidth()) *flags = TVHT_ONITEMSTATEICON;
        else if (p.x < x + StateWidth() + ImageWidth()) *flags = TVHT_ONITEMICON;
        else if (p.x < label.right) *flags = TVHT_ONITEMLABEL;
        else *flags = TVHT_ONITEMRIGHT;
        return n;
    }
};

// The new top is clamped to 0..MaxTop, so scrolling past either end stops there; an unchanged top
// requests no repaint.
void ScrollTree(HWND hwnd, TreeData* d, int rows) {
    TreeLayout l(hwnd, d);
    int top = std::clamp(d->top + rows, 0, l.MaxTop());
    if (top == d->top) return;
    d->top = top;
    Changed(hwnd);
}

// Scrolls as little as needed: a row above the view becomes the top, a row below becomes the last
// shown. With 6 rows shown, top 0 and row 9, top becomes 4. A hidden row changes nothing.
void EnsureRowVisible(HWND hwnd, TreeData* d, TreeNode* n) {
    TreeLayout l(hwnd, d);
    int row = l.RowOf(n);
    if (row < 0) return;
    if (row < d->top) d->top = row;
    else if (row >= d->top + l.Shown()) d->top = row - l.Shown() + 1;
    d->top = std::clamp(d->top, 0, l.MaxTop());
    Changed(hwnd);
}

// The tree's scroll bar (an empty one where all rows fit).
scroll::Bar TreeBar(const TreeLayout& l) {
    if (!l.Scrolls()) return {};
    RECT area{l.client.left, l.client.top, l.client.right + GetSystemMetrics(SM_CXVSCROLL), l.client.bottom};
    return {area, l.d->top, l.Shown(), static_cast<int>(l.rows.size())};
}

// top is clamped again here because a collapse or deletion since the last scroll may have left
// fewer rows than it assumes.
void PaintTree(HWND hwnd, TreeData* d) {
    FieldPaint paint(hwnd);
    HDC dc = paint.dc;
    TreeLayout l(hwnd, d);
    d->top = std::clamp(d->top, 0, l.MaxTop());
    bool enabled = IsWindowEnabled(hwnd) != FALSE, focused = GetFocus() == hwnd;
    // Three pens are made for each paint and deleted at the end, after the original pen is back in
    // the DC.
    HPEN linePen = CreatePen(PS_DOT, 1, GetSysColor(COLOR_BTNSHADOW));
    HPEN boxPen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    HPEN signPen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_WINDOWTEXT));
    HGDIOBJ oldPen = SelectObject(dc, linePen);
    auto line = [&](int x0, int y0, int x1, int y1) {
        MoveToEx(dc, x0, y0, nullptr);
        LineTo(dc, x1, y1);
    };
    // Whether n has a later sibling, which makes its vertical line run on to the row below; every
    // row has a parent, since the root sentinel is never a row.
    auto hasNext = [](const TreeNode* n) { return n->parent->children.back().get() != n; };
    // One row past Shown, so a partly visible row at the bottom is drawn too.
    int last = std::min<int>(static_cast<int>(l.rows.size()), d->top + l.Shown() + 1);
    for (int row = d->top; row < last; ++row) {
        TreeNode* n = l.rows[row];
        int y = l.client.top + (row - d->top) * l.rowH, mid = y + l.rowH / 2, x = l.ItemX(n);
        if (l.style & TVS_HASLINES) {
            SelectObject(dc, linePen);
            // This item's branch, then the lines of its ancestors that have later siblings.
            bool rootLines = l.Depth(n) > 0 || (l.style & TVS_LINESATROOT);
            if (rootLines) {
                int cx = x - l.indent / 2;
                // The very first top-level item has nothing above it, so its vertical line starts
                // at the row's middle; the last child ends its line at the middle, forming an L.
                bool first = n->parent == &d->root && n->parent->children.front().get() == n;
                line(cx, first ? mid : y, cx, hasNext(n) ? y + l.rowH : mid + 1);
                line(cx, mid, x, mid);
            }
            // Walking up the ancestors moves ax one indent left per level; each ancestor with a
            // later sibling gets a vertical line through this row in its own column.
            int ax = x - l.indent;
            for (TreeNode* a = n->parent; a && a != &d->root; a = a->parent, ax -= l.indent)
                if (hasNext(a) && (l.Depth(a) > 0 || (l.style & TVS_LINESATROOT))) line(ax - l.indent / 2, y, ax - l.indent / 2, y + l.rowH);
        }
        if (l.Buttons(n)) {
            int cx = x - l.indent / 2;
            // A 9-by-9 box centred on the button column; the minus is always drawn and the
            // vertical stroke making it a plus only while the item is collapsed.
            RECT box{cx - 4, mid - 4, cx + 5, mid + 5};
            FillRect(dc, &box, GetSysColorBrush(COLOR_WINDOW));
            SelectObject(dc, boxPen);
            FrameRect(dc, &box, GetSysColorBrush(COLOR_BTNSHADOW));
            SelectObject(dc, signPen);
            line(cx - 2, mid, cx + 3, mid);
            if (!(n->state & TVIS_EXPANDED)) line(cx, mid - 2, cx, mid + 3);
        }
        UINT stateImg = (n->state & TVIS_STATEIMAGEMASK) >> 12;
        // With a state image list, index k draws image k; without one, TVS_CHECKBOXES draws a
        // frame-control check box, checked for index 2 and greyed while the control is disabled.
        if (l.stateImage.cx) {
            if (stateImg) ImageList_Draw(d->images[TVSIL_STATE], static_cast<int>(stateImg), dc, x, y + (l.rowH - l.stateImage.cy) / 2, ILD_TRANSPARENT);
        } else if ((l.style & TVS_CHECKBOXES) && stateImg) {
            RECT box{x + 1, mid - 6, x + 14, mid + 7};
            DrawFrameControl(dc, &box, DFC_BUTTON, DFCS_BUTTONCHECK | (stateImg == 2 ? DFCS_CHECKED : 0) | (enabled ? 0 : DFCS_INACTIVE));
        }
        RECT label = l.Label(n, row);
        bool sel = d->caret == n->handle;
        // The caret item uses selImage; the overlay bits of the state are passed straight into the
        // draw flags.
        if (l.image.cx)
            ImageList_Draw(d->images[TVSIL_NORMAL], sel ? n->selImage : n->image, dc, x + l.StateWidth(), y + (l.rowH - l.image.cy) / 2,
                           ILD_TRANSPARENT | (n->state & TVIS_OVERLAYMASK));
        COLORREF ink = GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT);
        // The selection shows only while focused or with TVS_SHOWSELALWAYS; unfocused it is a
        // button-face fill with the normal text colour.
        if (sel && (focused || (l.style & TVS_SHOWSELALWAYS))) {
            FillRect(dc, &label, GetSysColorBrush(focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
            if (focused) ink = GetSysColor(COLOR_HIGHLIGHTTEXT);
        }
        SetTextColor(dc, ink);
        RECT t = label;
        t.left += 2;
        DrawTextA(dc, n->text.c_str(), -1, &t, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        if (sel && focused) DrawFocusRect(dc, &label);
    }
    // Drawn last, over the strip the layout kept free of rows.
    if (l.Scrolls()) {
        scroll::Bar bar = TreeBar(l);
        DrawVerticalScrollBar(dc, bar.area, bar.first, bar.shown, bar.total);
    }
    // The original pen goes back into the DC before the three pens are deleted, so none is deleted
    // while selected.
    SelectObject(dc, oldPen);
    DeleteObject(linePen);
    DeleteObject(boxPen);
    DeleteObject(signPen);
}

// Declared ahead because the mouse, key and expand-all code below call it before its definition
// further down.
bool TreeUserExpandNode(HWND hwnd, TreeData* d, TreeNode* n);

// Only presses take the focus. Every mouse message, moves and releases included, is offered to the
// scroll bar first; only a press that the bar does not take goes on to the items.
void TreeMouse(HWND hwnd, TreeData* d, UINT msg, LPARAM lp) {
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) SetFocus(hwnd);
    POINT p = PointOf(lp);
    TreeLayout l(hwnd, d);
    // The scroll bar's parts scroll; they are no click on an item.
    if (scroll::Mouse(hwnd, msg, lp, TreeBar(l))) return;
    if (msg != WM_LBUTTONDOWN && msg != WM_LBUTTONDBLCLK) return;
    UINT flags;
    TreeNode* n = l.Hit(p, &flags);
    if (!n) return;
    HTREEITEM h = n->handle;
    // A click on the button toggles the branch and neither selects the item nor sends NM_CLICK.
    if (flags == TVHT_ONITEMBUTTON) {
        TreeUserExpandNode(hwnd, d, n);
        return;
    }
    // A nonzero reply to NM_DBLCLK keeps the branch as it is; the item is looked up again since
    // the handler may have deleted it.
    if (msg == WM_LBUTTONDBLCLK && flags == TVHT_ONITEMLABEL) {
        NMHDR hdr{};
        hdr.code = NM_DBLCLK;
        if (!SendNotify(hwnd, &hdr) && Node(d, h)) TreeUserExpandNode(hwnd, d, Node(d, h));
        return;
    }
    // Clicks in the indent or beside the rows do nothing. After NM_CLICK a nonzero reply or a
    // deleted item stops; a click on the state icon of a check-box tree toggles the box without
    // selecting, any other part selects.
    if (flags & (TVHT_ONITEMLABEL | TVHT_ONITEMICON | TVHT_ONITEMSTATEICON | TVHT_ONITEMRIGHT)) {
        NMHDR hdr{};
        hdr.code = NM_CLICK;
        LRESULT r = SendNotify(hwnd, &hdr);
        n = Node(d, h);
        if (!n || r) return;
        if (flags == TVHT_ONITEMSTATEICON && (l.style & TVS_CHECKBOXES)) ToggleCheck(hwnd, n);
        else SelectNode(hwnd, d, n, TVC_BYMOUSE);
    }
}

// Opens a branch and every branch below it (numpad *); each opening may
// fill the branch's children.
void ExpandAll(HWND hwnd, TreeData* d, HTREEITEM h, int depth) {
    // The 64-level cap ends the recursion. Handles, not node pointers, are kept because each
    // expansion runs handlers that may insert or delete items; the child handles are copied first
    // and each is looked up again.
    TreeNode* n = Node(d, h);
    if (!n || depth > 64) return;
    // Goes through the user path, so every opening notifies and the parent can fill the branch;
    // since the item is closed here, the toggle opens it.
    if (!(n->state & TVIS_EXPANDED) && (!n->children.empty() || n->cChildren)) TreeUserExpandNode(hwnd, d, n);
    if (!(n = Node(d, h))) return;
    std::vector<HTREEITEM> children;
    for (auto& c : n->children) children.push_back(c->handle);
    for (HTREEITEM c : children) ExpandAll(hwnd, d, c, depth + 1);
}

// The arrows, Home, End and the page keys move the selection; Left and
// Right close and open a branch or step to its parent and first child; the
// numpad's + and - open and close it, * opens all below it. Without a
// selection these keys select the first item.
void TreeKey(HWND hwnd, TreeData* d, WPARAM vk) {
    // The layout, and with it the rows and the caret's row, is taken once before any key action.
    TreeLayout l(hwnd, d);
    if (l.rows.empty()) return;
    TreeNode* cur = Node(d, d->caret);
    int row = cur ? l.RowOf(cur) : -1;
    int last = static_cast<int>(l.rows.size()) - 1;
    bool branch = cur && (!cur->children.empty() || cur->cChildren);
    TreeNode* to = nullptr;
    // Every other key returns at once: it neither moves the selection nor selects the first item.
    switch (vk) {
        case VK_UP:
        case VK_DOWN:
        case VK_HOME:
        case VK_END:
        case VK_PRIOR:
        case VK_NEXT:
        case VK_LEFT:
        case VK_RIGHT:
        case VK_ADD:
        case VK_SUBTRACT:
        case VK_MULTIPLY: break;
        default: return;
    }
    // Without a selection, any of these keys, +, - and * included, selects the first row and does
    // nothing else.
    if (!cur) to = l.rows[0];
    else switch (vk) {
        // row is -1 when the caret item is under a collapsed ancestor; the clamps then land on
        // rows at the top: Up and Down give row 0, Page Down gives row Shown.
        case VK_UP: to = l.rows[std::max(0, row - 1)]; break;
        case VK_DOWN: to = l.rows[std::min(last, row + 1)]; break;
        case VK_HOME: to = l.rows[0]; break;
        case VK_END: to = l.rows[last]; break;
        case VK_PRIOR: to = l.rows[std::max(0, row - l.Shown())]; break;
        case VK_NEXT: to = l.rows[std::min(last, std::max(0, row) + l.Shown())]; break;
        // An open branch closes; a closed item moves the selection to its parent, except at the
        // top level.
        case VK_LEFT:
            if (cur->state & TVIS_EXPANDED) TreeUserExpandNode(hwnd, d, cur);
            else if (cur->parent != &d->root) to = cur->parent;
            break;
        // A closed branch opens; an open one moves to its first child; an open item with only
        // cChildren and no children does nothing.
        case VK_RIGHT:
            if (!(cur->state & TVIS_EXPANDED)) {
                if (branch) TreeUserExpandNode(hwnd, d, cur);
            } else if (!cur->children.empty()) {
                to = cur->children[0].get();
            }
            break;
        case VK_ADD:
            if (branch && !(cur->state & TVIS_EXPANDED)) TreeUserExpandNode(hwnd, d, cur);
            break;
        case VK_SUBTRACT:
            if (cur->state & TVIS_EXPANDED) TreeUserExpandNode(hwnd, d, cur);
            break;
        case VK_MULTIPLY: ExpandAll(hwnd, d, cur->handle, 0); break;
    }
    // A selection refused by the parent does not scroll; otherwise the new caret is scrolled into
    // view.
    if (to && SelectNode(hwnd, d, to, TVC_BYKEYBOARD))
        if (TreeNode* n = Node(d, d->caret)) EnsureRowVisible(hwnd, d, n);
}

// WM_CREATE attaches a fresh TreeData under the lock; a message arriving while no TreeData is
// attached goes to DefWindowProcA.
LRESULT CALLBACK TreeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        WindowPtr w = Find(hwnd);
        Guard g(Lock());
        w->data = std::make_unique<TreeData>();
        return 0;
    }
    TreeData* d = Data<TreeData>(hwnd);
    if (!d) return DefWindowProcA(hwnd, msg, wp, lp);
    switch (msg) {
        // A null or TVI_ROOT parent inserts at the top level; an unknown parent handle returns 0
        // and inserts nothing. The new handle is drawn under the lock.
        case TVM_INSERTITEMA: {
            auto* is = reinterpret_cast<TVINSERTSTRUCTA*>(lp);
            if (!is) return 0;
            TreeNode* parent = is->hParent == TVI_ROOT || !is->hParent ? &d->root : Node(d, is->hParent);
            if (!parent) return 0;
            auto n = std::make_unique<TreeNode>();
            n->parent = parent;
            {
                Guard g(Lock());
                n->handle = reinterpret_cast<HTREEITEM>(NewHandleValue());
            }
            // A tree with check boxes gives new items the unchecked box.
            if (StyleOf(hwnd) & TVS_CHECKBOXES) n->state = INDEXTOSTATEIMAGEMASK(1);
            // The unchecked box is set before ApplyItem and again after it, because the caller's
            // stateMask may clear the state-image bits; a state image the caller sets explicitly
            // is kept.
            ApplyItem(n.get(), &is->item);
            if ((StyleOf(hwnd) & TVS_CHECKBOXES) && !(n->state & TVIS_STATEIMAGEMASK))
                n->state |= INDEXTOSTATEIMAGEMASK(1);
            // Whatever the caller passed, a new item starts closed, never expanded and not
            // selected.
            n->state &= ~(TVIS_EXPANDED | TVIS_EXPANDEDONCE | TVIS_SELECTED);
            auto& sib = parent->children;
            size_t at = sib.size();
            // TVI_FIRST inserts first; TVI_SORT after every sibling whose text compares lower or
            // equal ignoring case, so equal texts keep insertion order ("banana" between "apple"
            // and "Cherry"); a sibling handle after it; TVI_LAST, null or an unknown handle at the
            // end.
            if (is->hInsertAfter == TVI_FIRST) {
                at = 0;
            } else if (is->hInsertAfter == TVI_SORT) {
                at = 0;
                while (at < sib.size() && strcasecmp(sib[at]->text.c_str(), n->text.c_str()) <= 0) ++at;
            } else if (is->hInsertAfter != TVI_LAST && is->hInsertAfter) {
                for (size_t i = 0; i < sib.size(); ++i)
                    if (sib[i]->handle == is->hInsertAfter) at = i + 1;
            }
            HTREEITEM h = n->handle;
            {
                // Index and sibling list change together under the lock, since the driver reads
                // them from other threads.
                Guard g(Lock());
                d->index[h] = n.get();
                sib.insert(sib.begin() + static_cast<long>(at), std::move(n));
            }
            Changed(hwnd);
            return reinterpret_cast<LRESULT>(h);
        }
        // Null or TVI_ROOT empties the tree, each top-level subtree notified first; any other
        // handle notifies and unindexes its subtree, then erasing it from its parent's vector
        // frees the nodes, so nothing may touch n after the erase.
        case TVM_DELETEITEM: {
            auto h = reinterpret_cast<HTREEITEM>(lp);
            if (h == TVI_ROOT || !h) {
                for (auto& c : d->root.children) DeleteNode(hwnd, d, c.get());
                {
                    Guard g(Lock());
                    d->root.children.clear();
                }
                Changed(hwnd);
                return TRUE;
            }
            TreeNode* n = Node(d, h);
            if (!n) return FALSE;
            DeleteNode(hwnd, d, n);
            {
                Guard g(Lock());
                auto& sib = n->parent->children;
                sib.erase(std::remove_if(sib.begin(), sib.end(), [&](auto& p) { return p.get() == n; }), sib.end());
            }
            Changed(hwnd);
            return TRUE;
        }
        case TVM_EXPAND: return Expand(hwnd, d, Node(d, reinterpret_cast<HTREEITEM>(lp)), static_cast<UINT>(wp), false);
        // Counts every item in the index, those under collapsed branches included.
        case TVM_GETCOUNT: return static_cast<LRESULT>(d->index.size());
        // The sibling lookup searches n's parent's vector; the first item has no previous, the
        // last no next, and a null or unknown handle gives 0.
        case TVM_GETNEXTITEM: {
            TreeNode* n = Node(d, reinterpret_cast<HTREEITEM>(lp));
            auto sibling = [&](int delta) -> LRESULT {
                if (!n) return 0;
                auto& s = n->parent->children;
                for (size_t i = 0; i < s.size(); ++i)
                    if (s[i].get() == n) {
                        long j = static_cast<long>(i) + delta;
                        return j >= 0 && j < static_cast<long>(s.size()) ? reinterpret_cast<LRESULT>(s[j]->handle) : 0;
                    }
                return 0;
            };
            switch (wp) {
                case TVGN_ROOT: return d->root.children.empty() ? 0 : reinterpret_cast<LRESULT>(d->root.children[0]->handle);
                case TVGN_NEXT: return sibling(1);
                case TVGN_PREVIOUS: return sibling(-1);
                case TVGN_PARENT: return n && n->parent != &d->root ? reinterpret_cast<LRESULT>(n->parent->handle) : 0;
                case TVGN_CHILD: {
                    // A null or TVI_ROOT handle asks for the first top-level item; an unknown
                    // handle gives 0.
                    TreeNode* p = n ? n : (reinterpret_cast<HTREEITEM>(lp) == TVI_ROOT || !lp ? &d->root : nullptr);
                    return p && !p->children.empty() ? reinterpret_cast<LRESULT>(p->children[0]->handle) : 0;
                }
                case TVGN_CARET: return reinterpret_cast<LRESULT>(d->caret);
                case TVGN_FIRSTVISIBLE: {
                    // The first row shown.
                    TreeLayout l(hwnd, d);
                    return l.rows.empty() ? 0 : reinterpret_cast<LRESULT>(l.rows[std::clamp(d->top, 0, l.MaxTop())]->handle);
                }
                // Works on the expanded rows regardless of scrolling; an item hidden under a
                // collapsed ancestor gives 0.
                case TVGN_NEXTVISIBLE:
                case TVGN_PREVIOUSVISIBLE: {
                    std::vector<TreeNode*> rows;
                    VisibleRows(&d->root, &rows);
                    auto it = std::find(rows.begin(), rows.end(), n);
                    if (it == rows.end()) return 0;
                    if (wp == TVGN_NEXTVISIBLE) return it + 1 == rows.end() ? 0 : reinterpret_cast<LRESULT>((*(it + 1))->handle);
                    return it == rows.begin() ? 0 : reinterpret_cast<LRESULT>((*(it - 1))->handle);
                }
                // No drop highlight is kept, so this always answers 0.
                case TVGN_DROPHILITE: return 0;
            }
            return 0;
        }
        // Only TVGN_CARET acts, and a null handle clears the selection; any other code reports
        // success and changes nothing.
        case TVM_SELECTITEM:
            if (wp == TVGN_CARET) return SelectNode(hwnd, d, Node(d, reinterpret_cast<HTREEITEM>(lp)), TVC_UNKNOWN);
            return TRUE;
        case TVM_GETITEMA: {
            auto* it = reinterpret_cast<TVITEMA*>(lp);
            TreeNode* n = it ? Node(d, it->hItem) : nullptr;
            if (!n) return FALSE;
            FillItem(n, it);
            return TRUE;
        }
        // Held under the lock because the text may change; no notification is sent for the change.
        case TVM_SETITEMA: {
            auto* it = reinterpret_cast<TVITEMA*>(lp);
            TreeNode* n = it ? Node(d, it->hItem) : nullptr;
            if (!n) return FALSE;
            {
                Guard g(Lock());
                ApplyItem(n, it);
            }
            Changed(hwnd);
            return TRUE;
        }
        // Here wp carries the item handle and lp the mask of state bits to return.
        case TVM_GETITEMSTATE: {
            TreeNode* n = Node(d, reinterpret_cast<HTREEITEM>(wp));
            return n ? static_cast<LRESULT>(n->state & static_cast<UINT>(lp)) : 0;
        }
        // An index above 2 is treated as 2; the previous list is returned and the caller keeps it.
        case TVM_SETIMAGELIST: {
            size_t k = std::min<size_t>(wp, 2);
            HIMAGELIST old = d->images[k];
            d->images[k] = reinterpret_cast<HIMAGELIST>(lp);
            Changed(hwnd);
            return reinterpret_cast<LRESULT>(old);
        }
        case TVM_GETIMAGELIST: return reinterpret_cast<LRESULT>(d->images[std::min<size_t>(wp, 2)]);
        // On input the first bytes of the RECT hold the item handle; the rectangle overwrites
        // them. Nonzero wp gives the label only, zero the whole row width. An item under a
        // collapsed ancestor fails; one scrolled out gives a rectangle outside the client area.
        case TVM_GETITEMRECT: {
            auto* r = reinterpret_cast<RECT*>(lp);
            TreeNode* n = r ? Node(d, *reinterpret_cast<HTREEITEM*>(lp)) : nullptr;
            if (!n) return FALSE;
            TreeLayout l(hwnd, d);
            int row = l.RowOf(n);
            if (row < 0) return FALSE;
            *r = l.Label(n, row);
            if (!wp) r->left = l.client.left, r->right = l.client.right;
            return TRUE;
        }
        // flags is written even when no item is hit.
        case TVM_HITTEST: {
            auto* ht = reinterpret_cast<TVHITTESTINFO*>(lp);
            if (!ht) return 0;
            TreeLayout l(hwnd, d);
            TreeNode* n = l.Hit(ht->pt, &ht->flags);
            ht->hItem = n ? n->handle : nullptr;
            return reinterpret_cast<LRESULT>(ht->hItem);
        }
        // Collapsed ancestors are opened from the nearest upward as programmatic expansions, which
        // may notify; the item is looked up again afterwards because those handlers may have
        // deleted it.
        case TVM_ENSUREVISIBLE: {
            TreeNode* n = Node(d, reinterpret_cast<HTREEITEM>(lp));
            for (TreeNode* p = n ? n->parent : nullptr; p && p != &d->root; p = p->parent)
                if (!(p->state & TVIS_EXPANDED)) Expand(hwnd, d, p, TVE_EXPAND, false);
            if ((n = Node(d, reinterpret_cast<HTREEITEM>(lp)))) EnsureRowVisible(hwnd, d, n);
            return TRUE;
        }
        // Sorts only the direct children, case-insensitively and stably, so equal texts keep their
        // order; a null or TVI_ROOT handle sorts the top level and wp is not read.
        case TVM_SORTCHILDREN: {
            TreeNode* p = lp && reinterpret_cast<HTREEITEM>(lp) != TVI_ROOT ? Node(d, reinterpret_cast<HTREEITEM>(lp)) : &d->root;
            if (!p) return FALSE;
            std::stable_sort(p->children.begin(), p->children.end(),
                             [](auto& a, auto& b) { return strcasecmp(a->text.c_str(), b->text.c_str()) < 0; });
            return TRUE;
        }
        case TVM_GETVISIBLECOUNT: return TreeLayout(hwnd, d).Shown();
        case WM_PAINT: PaintTree(hwnd, d); return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_MOUSEMOVE:
        case WM_LBUTTONUP: TreeMouse(hwnd, d, msg, lp); return 0;
        case WM_MOUSEWHEEL: ScrollTree(hwnd, d, scroll::WheelRows(wp)); return 0;
        case WM_VSCROLL: {
            TreeLayout l(hwnd, d);
            // scroll::Apply answers with a new top; passing the difference lets ScrollTree clamp
            // it and skip repainting when nothing moved.
            ScrollTree(hwnd, d, scroll::Apply(wp, d->top, l.Shown(), static_cast<int>(l.rows.size())) - d->top);
            return 0;
        }
        // These fall out of the switch to DefWindowProcA after requesting a repaint for the focus
        // or enabled look.
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_ENABLE: Changed(hwnd); break;
        // Space toggles the caret's box before navigation runs; TVN_KEYDOWN is sent afterwards and
        // its reply is ignored, so the parent cannot stop a key.
        case WM_KEYDOWN: {
            if (wp == VK_SPACE && (StyleOf(hwnd) & TVS_CHECKBOXES)) {
                if (TreeNode* n = Node(d, d->caret)) ToggleCheck(hwnd, n);
            }
            TreeKey(hwnd, d, wp);
            NMTVKEYDOWN kd{};
            kd.hdr.code = TVN_KEYDOWN;
            kd.wVKey = static_cast<WORD>(wp);
            SendNotify(hwnd, &kd.hdr);
            return 0;
        }
        case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// ---- progress bar ----

struct ProgressData : ControlData {
    // A 0 to 100 range at position 0 stepping by 10; CLR_DEFAULT colours paint with the system
    // colours.
    int low = 0, high = 100, pos = 0, step = 10;
    COLORREF bar = CLR_DEFAULT, back = CLR_DEFAULT;
};

// The filled part grows from the left (from the bottom when vertical), in
// blocks unless smooth.
void PaintProgress(HWND hwnd, const ProgressData& d) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    // A brush for a custom colour is made per paint and deleted after use; system colour brushes
    // are not deleted.
    HBRUSH back = d.back == CLR_DEFAULT ? nullptr : CreateSolidBrush(d.back);
    FillRect(dc, &r, back ? back : GetSysColorBrush(COLOR_BTNFACE));
    if (back) DeleteObject(back);
    if (BorderOf(hwnd)) DrawEdge(dc, &r, BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
    InflateRect(&r, -1, -1);
    DWORD style = StyleOf(hwnd);
    bool vertical = (style & PBS_VERTICAL) != 0;
    long span = static_cast<long>(d.high) - d.low, done = static_cast<long>(d.pos) - d.low;
    int length = vertical ? r.bottom - r.top : r.right - r.left;
    // The filled length is proportional and clamped to the bar: 200 pixels with range 0 to 100 at
    // position 30 gives 60. An empty or inverted range fills nothing.
    int filled = span > 0 ? static_cast<int>(std::clamp<long long>(static_cast<long long>(length) * done / span, 0, length)) : 0;
    HBRUSH bar = d.bar == CLR_DEFAULT ? nullptr : CreateSolidBrush(d.bar);
    HBRUSH ink = bar ? bar : GetSysColorBrush(COLOR_HIGHLIGHT);
    int thick = vertical ? r.right - r.left : r.bottom - r.top;
    // Block width is two thirds of the thickness but at least 2, with 2-pixel gaps: an 18-pixel
    // bar draws 12-pixel blocks at 0, 14, 28 and so on, the last cut at the filled length. Smooth
    // bars draw one piece.
    int block = (style & PBS_SMOOTH) ? length : std::max(2, thick * 2 / 3), gap = (style & PBS_SMOOTH) ? 0 : 2;
    for (int at = 0; at < filled; at += block + gap) {
        int end = std::min(filled, at + block);
        // Vertical bars count from the bottom up, so block [at, end) sits end pixels above the
        // bottom edge.
        RECT b = vertical ? RECT{r.left, r.bottom - end, r.right, r.bottom - at} : RECT{r.left + at, r.top, r.left + end, r.bottom};
        FillRect(dc, &b, ink);
    }
    if (bar) DeleteObject(bar);
    EndPaint(hwnd, &ps);
}

// Setters store the old value in r and fall through to the repaint at the end; getters and
// PBM_SETSTEP return directly without one.
LRESULT CALLBACK ProgressProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        WindowPtr w = Find(hwnd);
        Guard g(Lock());
        w->data = std::make_unique<ProgressData>();
        return 0;
    }
    ProgressData* d = Data<ProgressData>(hwnd);
    if (!d) return DefWindowProcA(hwnd, msg, wp, lp);
    // With an inverted range, low above high, the position is left alone, since std::clamp
    // requires its lower bound not above its upper.
    auto clamp = [&] {
        if (d->high < d->low) return;
        d->pos = std::clamp(d->pos, d->low, d->high);
    };
    LRESULT r = 0;
    switch (msg) {
        case PBM_SETRANGE:
            // 16-bit bounds: a maximum above 65535 wraps.
            r = MAKELRESULT(d->low, d->high);
            d->low = LOWORD(lp);
            d->high = HIWORD(lp);
            clamp();
            break;
        case PBM_SETRANGE32:
            r = MAKELRESULT(d->low, d->high);
            d->low = static_cast<int>(wp);
            d->high = static_cast<int>(lp);
            clamp();
            break;
        // A nonzero wp answers the minimum, zero the maximum; a PBRANGE in lp receives both.
        case PBM_GETRANGE:
            if (lp) {
                auto* pr = reinterpret_cast<PBRANGE*>(lp);
                pr->iLow = d->low;
                pr->iHigh = d->high;
            }
            return wp ? d->low : d->high;
        case PBM_SETPOS:
            r = d->pos;
            d->pos = static_cast<int>(wp);
            clamp();
            break;
        case PBM_DELTAPOS:
            r = d->pos;
            d->pos += static_cast<int>(wp);
            clamp();
            break;
        // The step changes nothing shown, so no repaint is requested.
        case PBM_SETSTEP:
            r = d->step;
            d->step = static_cast<int>(wp);
            return r;
        // Example: range 0 to 100, position 95, step 10 gives 105, which starts over at 0 + 5 = 5.
        case PBM_STEPIT:
            r = d->pos;
            d->pos += d->step;
            // Past the maximum the bar starts over from the minimum.
            if (d->pos > d->high) d->pos = d->low + (d->pos - d->high);
            clamp();
            break;
        case PBM_GETPOS: return d->pos;
        // One branch serves both colours through a reference; the old colour is returned.
        case PBM_SETBARCOLOR:
        case PBM_SETBKCOLOR: {
            COLORREF& c = msg == PBM_SETBARCOLOR ? d->bar : d->back;
            r = static_cast<LRESULT>(c);
            c = static_cast<COLORREF>(lp);
            break;
        }
        case WM_PAINT: PaintProgress(hwnd, *d); return 0;
        case WM_ENABLE: Changed(hwnd); return 0;
        default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
    Changed(hwnd);
    return r;
}

// ---- list view ----

struct LvItem {
    // texts[0] is the item's label and later entries are subitems; the vector may be shorter than
    // the columns, and missing texts are drawn empty.
    std::vector<std::string> texts;
    LPARAM param = 0;
    // LVIS_* flags, with the state-image index in the bits of LVIS_STATEIMAGEMASK.
    UINT state = 0;
    int image = 0;
};
struct LvColumn {
    std::string text;
    int cx = 60;
    int fmt = LVCFMT_LEFT;
};
struct ListViewData : ControlData {
    std::vector<LvItem> items;
    std::vector<LvColumn> columns;
    DWORD exStyle = 0;
    int top = 0;  // the first row shown
    HIMAGELIST images[3] = {};  // LVSIL_NORMAL, LVSIL_SMALL, LVSIL_STATE
};

// Rows from the top (in report view below the column headers); the columns
// side by side in report view, else the whole width for the item's text.
struct ListLayout {
    // Rebuilt for each paint, hit test, scroll and key, as the tree's layout is.
    DWORD style;
    int rowH, headerH = 0;
    RECT client{};
    // The number of items; every item is a row.
    int rows;
    // Column 0 of a row: the state image (a list's, else the check box of
    // LVS_EX_CHECKBOXES), the item's image (the small images; the normal ones
    // in icon view), then the label.
    HIMAGELIST imageList = nullptr, stateList = nullptr;
    int imageCx = 0, imageCy = 0, stateCx = 0, stateCy = 0;
    bool checks;
    // The image list follows the view. A list whose size ImageList_GetIconSize cannot report is
    // treated as absent, so its width counts as 0.
    ListLayout(HWND hwnd, const ListViewData& d) : style(StyleOf(hwnd)), checks((d.exStyle & LVS_EX_CHECKBOXES) != 0) {
        text::Font f = FontOfControl(hwnd);
        imageList = d.images[(style & LVS_TYPEMASK) == LVS_ICON ? LVSIL_NORMAL : LVSIL_SMALL];
        stateList = d.images[LVSIL_STATE];
        if (!ImageList_GetIconSize(imageList, &imageCx, &imageCy)) imageList = nullptr;
        if (!ImageList_GetIconSize(stateList, &stateCx, &stateCy)) stateList = nullptr;
        rowH = std::max({16, text::FontMetrics(f).height + 3, imageCy, stateCy});
        GetClientRect(hwnd, &client);
        int inset = BorderOf(hwnd);
        InflateRect(&client, -inset, -inset);
        // Report view without LVS_NOCOLUMNHEADER reserves one row plus 2 pixels at the top for the
        // headers.
        if (Report() && !(style & LVS_NOCOLUMNHEADER)) headerH = rowH + 2;
        rows = static_cast<int>(d.items.size());
        if (Scrolls()) client.right -= GetSystemMetrics(SM_CXVSCROLL);
    }
    bool Report() const { return (style & LVS_TYPEMASK) == LVS_REPORT; }
    int Shown() const { return std::max(1, static_cast<int>((client.bottom - client.top - headerH) / rowH)); }
    bool Scrolls() const { return rows * rowH > client.bottom - client.top - headerH; }
    int MaxTop() const { return std::max(0, rows - Shown()); }
    // Points in the header, left of the rows or on the scroll bar strip give -1, as do points
    // below the last item.
    int RowAt(const ListViewData& d, POINT p) const {
        if (p.y < client.top + headerH || p.x < client.left || p.x >= client.right) return -1;
        int row = d.top + (p.y - client.top - headerH) / rowH;
        return row < rows ? row : -1;
    }
    int RowTop(const ListViewData& d, int i) const { return client.top + headerH + (i - d.top) * rowH; }
    // A state list's width plus 2, else 17 for the drawn check box, else nothing.
    int StateWidth() const { return stateList ? stateCx + 2 : checks ? 17 : 0; }
    int ImageWidth() const { return imageList ? imageCx + 2 : 0; }
    // Where column 0 ends: its width in report view, else the whole row.
    int FirstColumnEnd(const ListViewData& d) const {
        // In report view without columns column 0 ends at client.left, so the label part shrinks
        // to nothing past the image.
        int w = Report() ? (d.columns.empty() ? 0 : d.columns[0].cx) : client.right - client.left;
        return std::min<int>(client.left + w, client.right);
    }
    // The parts of row i (LVIR_BOUNDS, LVIR_ICON, LVIR_LABEL, LVIR_SELECTBOUNDS).
    RECT Part(const ListViewData& d, int i, int code) const {
        int y = RowTop(d, i), x = client.left;
        int icon = x + StateWidth(), label = icon + ImageWidth(), end = std::max(label, FirstColumnEnd(d));
        switch (code) {
            case LVIR_ICON: return {icon, y, label, y + rowH};
            case LVIR_LABEL: return {label, y, end, y + rowH};
            case LVIR_SELECTBOUNDS: return {icon, y, end, y + rowH};
        }
        int right = client.right;
        if (Report()) {
            right = client.left;
            for (auto& c : d.columns) right += c.cx;
            right = std::max(right, end);
        }
        return {x, y, right, y + rowH};
    }
    // LVM_HITTEST's answer for a point: the row, and which part of it.
    int Hit(const ListViewData& d, POINT p, UINT* flags) const {
        *flags = LVHT_NOWHERE;
        int i = RowAt(d, p);
        if (i < 0) return -1;
        RECT icon = Part(d, i, LVIR_ICON), label = Part(d, i, LVIR_LABEL);
        if (p.x < icon.left) *flags = LVHT_ONITEMSTATEICON;
        else if (p.x < icon.right) *flags = LVHT_ONITEMICON;
        else if (p.x < label.right || (d.exStyle & LVS_EX_FULLROWSELECT)) *flags = LVHT_ONITEMLABEL;
        else return -1;
        return i;
    }
};

// Sets an item's state as LVM_SETITEMSTATE does: the parent hears of the
// change before it (and may refuse it) and after it, with the old and new state.
bool SetListState(HWND hwnd, ListViewData* d, int i, UINT state, UINT mask) {
    if (i < 0 || i >= static_cast<int>(d->items.size())) return false;
    UINT old = d->items[i].state, now = (old & ~mask) | (state & mask);
    if (now == old) return true;
    NMLISTVIEW nm{};
    nm.hdr.code = LVN_ITEMCHANGING;
    nm.iItem = i;
    nm.uNewState = now;
    nm.uOldState = old;
    nm.uChanged = LVIF_STATE;
    nm.lParam = d->items[i].param;
    if (SendNotify(hwnd, &nm.hdr)) return false;
    // The parent may have changed the list meanwhile.
    if (i >= static_cast<int>(d->items.size())) return false;
    // The new state is worked out again from the item's current state, since the LVN_ITEMCHANGING
    // handler may have changed it.
    old = d->items[i].state;
    now = (old & ~mask) | (state & mask);
    d->items[i].state = now;
    nm.hdr.code = LVN_ITEMCHANGED;
    nm.uNewState = now;
    nm.uOldState = old;
    nm.lParam = d->items[i].param;
    SendNotify(hwnd, &nm.hdr);
    Changed(hwnd);
    return true;
}

// top is clamped again here, since deletions may have left fewer rows than it assumes.
void PaintListView(HWND hwnd, ListViewData* d) {
    FieldPaint paint(hwnd);
    HDC dc = paint.dc;
    ListLayout l(hwnd, *d);
    d->top = std::clamp(d->top, 0, l.MaxTop());
    bool enabled = IsWindowEnabled(hwnd) != FALSE, focused = GetFocus() == hwnd;
    bool checks = l.checks, fullRow = (d->exStyle & LVS_EX_FULLROWSELECT) != 0;
    // The columns' spans; outside report view one column fills the width.
    std::vector<std::pair<int, int>> spans;
    int x = l.client.left;
    if (l.Report()) {
        // Spans may run past the client's right edge; cells are clipped there and drawing stops at
        // the first column that starts beyond it.
        for (auto& c : d->columns) spans.emplace_back(x, x + c.cx), x += c.cx;
    } else {
        spans.emplace_back(x, l.client.right);
    }
    // The low two bits of a column's format select left, right or centre; outside report view all
    // text is left-aligned.
    auto fmtOf = [&](size_t col) {
        int f = l.Report() && col < d->columns.size() ? d->columns[col].fmt & 3 : LVCFMT_LEFT;
        return static_cast<UINT>(f == LVCFMT_RIGHT ? DT_RIGHT : f == LVCFMT_CENTER ? DT_CENTER : DT_LEFT);
    };
    // Each column gets a raised header; the strip right of the last column gets an empty one, x
    // being where the columns end.
    if (l.headerH) {
        for (size_t c = 0; c < spans.size(); ++c) {
            RECT h{spans[c].first, l.client.top, std::min<int>(spans[c].second, l.client.right), l.client.top + l.headerH};
            if (h.right <= h.left) break;
            DrawEdge(dc, &h, EDGE_RAISED, BF_RECT | BF_MIDDLE);
            SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
            InflateRect(&h, -4, 0);
            DrawTextA(dc, d->columns[c].text.c_str(), -1, &h, fmtOf(c) | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        }
        RECT rest{x, l.client.top, l.client.right, l.client.top + l.headerH};
        if (rest.right > rest.left) DrawEdge(dc, &rest, EDGE_RAISED, BF_RECT | BF_MIDDLE);
    }
    int last = std::min(l.rows, d->top + l.Shown() + 1);
    // The focus mark: on the focused item, on the first while none is.
    int mark = d->items.empty() ? -1 : 0;
    for (int k = 0; k < static_cast<int>(d->items.size()); ++k)
        if (d->items[k].state & LVIS_FOCUSED) mark = k;
    for (int i = d->top; i < last; ++i) {
        const LvItem& li = d->items[i];
        int y = l.client.top + l.headerH + (i - d->top) * l.rowH;
        // The selection shows only while focused or with LVS_SHOWSELALWAYS.
        bool sel = (li.state & LVIS_SELECTED) && (focused || (l.style & LVS_SHOWSELALWAYS));
        for (size_t c = 0; c < spans.size(); ++c) {
            RECT cell{spans[c].first, y, std::min<int>(spans[c].second, l.client.right), y + l.rowH};
            if (cell.right <= cell.left) break;
            // Column 0 draws the state image or check box and the item image, then moves cell.left
            // past the image, so its highlight covers only the label.
            if (c == 0) {
                UINT img = (li.state & LVIS_STATEIMAGEMASK) >> 12;
                if (l.stateList) {
                    // A list view's state image k is image k - 1 of its list (a tree's is image k).
                    if (img) ImageList_Draw(l.stateList, static_cast<int>(img) - 1, dc, cell.left, y + (l.rowH - l.stateCy) / 2, ILD_TRANSPARENT);
                } else if (checks) {
                    // A 13-pixel box, 2 pixels in from the cell's left edge and centred vertically
                    // in the row.
                    RECT box{cell.left + 2, y + (l.rowH - 13) / 2, cell.left + 15, y + (l.rowH - 13) / 2 + 13};
                    DrawFrameControl(dc, &box, DFC_BUTTON, DFCS_BUTTONCHECK | (img == 2 ? DFCS_CHECKED : 0) | (enabled ? 0 : DFCS_INACTIVE));
                }
                // A selected item's image is blended with the highlight while the list has the focus.
                RECT icon = l.Part(*d, i, LVIR_ICON);
                if (l.imageList)
                    ImageList_Draw(l.imageList, li.image, dc, icon.left, y + (l.rowH - l.imageCy) / 2,
                                   (sel && focused ? ILD_SELECTED : ILD_TRANSPARENT) | (li.state & LVIS_OVERLAYMASK));
                cell.left = std::min(cell.right, icon.right);
            }
            COLORREF ink = GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT);
            // Columns after the first are highlighted only with LVS_EX_FULLROWSELECT.
            if (sel && (c == 0 || fullRow)) {
                FillRect(dc, &cell, GetSysColorBrush(focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE));
                if (focused) ink = GetSysColor(COLOR_HIGHLIGHTTEXT);
            }
            SetTextColor(dc, ink);
            RECT t = cell;
            InflateRect(&t, -3, 0);
            const std::string& s = c < li.texts.size() ? li.texts[c] : std::string();
            DrawTextA(dc, s.c_str(), -1, &t, fmtOf(c) | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        }
        // The focus rectangle spans the whole width in full-row or non-report views, else column 0
        // alone.
        if (focused && i == mark) {
            RECT f{spans[0].first, y, fullRow || !l.Report() ? l.client.right : std::min<int>(spans[0].second, l.client.right), y + l.rowH};
            DrawFocusRect(dc, &f);
        }
    }
    if (l.Scrolls()) {
        RECT area{l.client.left, l.client.top + l.headerH, l.client.right + GetSystemMetrics(SM_CXVSCROLL), l.client.bottom};
        DrawVerticalScrollBar(dc, area, d->top, l.Shown(), l.rows);
    }
}

// The list's scroll bar (an empty one where all rows fit).
scroll::Bar ListBar(const ListLayout& l, const ListViewData& d) {
    if (!l.Scrolls()) return {};
    RECT area{l.client.left, l.client.top + l.headerH, l.client.right + GetSystemMetrics(SM_CXVSCROLL), l.client.bottom};
    return {area, d.top, l.Shown(), l.rows};
}

// The new top is clamped to 0..MaxTop; an unchanged top requests no repaint.
void ScrollList(HWND hwnd, ListViewData* d, int rows) {
    ListLayout l(hwnd, *d);
    int top = std::clamp(d->top + rows, 0, l.MaxTop());
    if (top == d->top) return;
    d->top = top;
    Changed(hwnd);
}

// Makes item i the focused and only selected one, and keeps it in view.
void ListSelectOnly(HWND hwnd, ListViewData* d, int i) {
    // Every other item loses selection and focus first, each through its own notifications, so a
    // refused change leaves that item as it was. An index out of range, such as -1, stops after
    // clearing, leaving nothing selected.
    for (int k = 0; k < static_cast<int>(d->items.size()); ++k)
        if (k != i) SetListState(hwnd, d, k, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (i < 0 || i >= static_cast<int>(d->items.size())) return;
    SetListState(hwnd, d, i, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    ListLayout l(hwnd, *d);
    // Scrolls just enough to show the item; the top is not clamped here, and the next paint clamps
    // it.
    if (i < d->top) d->top = i;
    else if (i >= d->top + l.Shown()) d->top = i - l.Shown() + 1;
    Changed(hwnd);
}

// Any press on a row selects it. With LVS_EX_CHECKBOXES a press on the state icon first toggles
// the box: index 2 becomes 1, every other index, 0 included, becomes 2. NM_CLICK or NM_DBLCLK
// follows the selection and its reply is ignored.
void ListViewMouse(HWND hwnd, ListViewData* d, UINT msg, LPARAM lp) {
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) SetFocus(hwnd);
    POINT p = PointOf(lp);
    ListLayout l(hwnd, *d);
    // The scroll bar's parts scroll; they are no click on an item.
    if (scroll::Mouse(hwnd, msg, lp, ListBar(l, *d))) return;
    if (msg != WM_LBUTTONDOWN && msg != WM_LBUTTONDBLCLK) return;
    int i = l.RowAt(*d, p);
    if (i < 0) return;
    UINT part;
    if ((d->exStyle & LVS_EX_CHECKBOXES) && l.Hit(*d, p, &part) == i && part == LVHT_ONITEMSTATEICON) {
        UINT img = (d->items[i].state & LVIS_STATEIMAGEMASK) >> 12;
        SetListState(hwnd, d, i, INDEXTOSTATEIMAGEMASK(img == 2 ? 1 : 2), LVIS_STATEIMAGEMASK);
        Changed(hwnd);
    }
    ListSelectOnly(hwnd, d, i);
    NMHDR hdr{};
    hdr.code = msg == WM_LBUTTONDBLCLK ? NM_DBLCLK : NM_CLICK;
    SendNotify(hwnd, &hdr);
}

// The current item is the last one with LVIS_FOCUSED, or -1 when none is, so Down and Up then go
// to item 0 and Page Down to item Shown.
void ListViewKey(HWND hwnd, ListViewData* d, WPARAM vk) {
    int n = static_cast<int>(d->items.size());
    if (!n) return;
    int cur = -1;
    for (int k = 0; k < n; ++k)
        if (d->items[k].state & LVIS_FOCUSED) cur = k;
    ListLayout l(hwnd, *d);
    int to;
    switch (vk) {
        case VK_UP: to = std::max(0, cur - 1); break;
        case VK_DOWN: to = std::min(n - 1, cur + 1); break;
        case VK_HOME: to = 0; break;
        case VK_END: to = n - 1; break;
        case VK_PRIOR: to = std::max(0, cur - l.Shown()); break;
        case VK_NEXT: to = std::min(n - 1, std::max(0, cur) + l.Shown()); break;
        // Space toggles the focused item's box only; it never moves the selection.
        case VK_SPACE:
            if (cur >= 0 && (d->exStyle & LVS_EX_CHECKBOXES)) {
                UINT img = (d->items[cur].state & LVIS_STATEIMAGEMASK) >> 12;
                SetListState(hwnd, d, cur, INDEXTOSTATEIMAGEMASK(img == 2 ? 1 : 2), LVIS_STATEIMAGEMASK);
                Changed(hwnd);
            }
            return;
        default: return;
    }
    ListSelectOnly(hwnd, d, to);
}

// n and it are read once for the message; it is lp viewed as an LVITEMA and only the messages that
// pass one use it.
LRESULT CALLBACK ListViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        WindowPtr w = Find(hwnd);
        Guard g(Lock());
        w->data = std::make_unique<ListViewData>();
        return 0;
    }
    ListViewData* d = Data<ListViewData>(hwnd);
    if (!d) return DefWindowProcA(hwnd, msg, wp, lp);
    int n = static_cast<int>(d->items.size());
    auto* it = reinterpret_cast<LVITEMA*>(lp);
    switch (msg) {
        case LVM_GETITEMCOUNT: return n;
        // iItem is clamped to 0..n, so a negative index inserts first and a large one last; the
        // actual index is returned. State is stored as the caller masks it, and no notification is
        // sent.
        case LVM_INSERTITEMA: {
            if (!it) return -1;
            int at = std::clamp(it->iItem, 0, n);
            LvItem li;
            li.texts.resize(1);
            if (it->mask & LVIF_TEXT && it->pszText) li.texts[0] = it->pszText;
            if (it->mask & LVIF_PARAM) li.param = it->lParam;
            if (it->mask & LVIF_STATE) li.state = it->state & it->stateMask;
            if (it->mask & LVIF_IMAGE) li.image = it->iImage;
            d->items.insert(d->items.begin() + at, li);
            Changed(hwnd);
            return at;
        }
        case LVM_SETITEMA:
        case LVM_SETITEMTEXTA: {
            // LVM_SETITEMTEXTA takes the item from wp and the subitem from the structure; the
            // texts grow to reach the subitem.
            int i = msg == LVM_SETITEMA ? (it ? it->iItem : -1) : static_cast<int>(wp);
            if (!it || i < 0 || i >= n || it->iSubItem < 0) return FALSE;
            LvItem& li = d->items[i];
            if (msg == LVM_SETITEMTEXTA || (it->mask & LVIF_TEXT)) {
                if (li.texts.size() <= static_cast<size_t>(it->iSubItem)) li.texts.resize(it->iSubItem + 1);
                li.texts[it->iSubItem] = it->pszText ? it->pszText : "";
            }
            if (msg == LVM_SETITEMA && (it->mask & LVIF_PARAM)) li.param = it->lParam;
            if (msg == LVM_SETITEMA && (it->mask & LVIF_IMAGE)) li.image = it->iImage;
            Changed(hwnd);
            // Text, param and image are already stored and a repaint requested, so a refused state
            // change still leaves them changed while the call returns false.
            if (msg == LVM_SETITEMA && (it->mask & LVIF_STATE)) return SetListState(hwnd, d, i, it->state, it->stateMask);
            return TRUE;
        }
        case LVM_GETITEMA:
        case LVM_GETITEMTEXTA: {
            int i = msg == LVM_GETITEMA ? (it ? it->iItem : -1) : static_cast<int>(wp);
            if (!it || i < 0 || i >= n) return msg == LVM_GETITEMA ? FALSE : 0;
            LvItem& li = d->items[i];
            // A subitem beyond the texts, or negative once cast to size_t, reads as empty.
            std::string t = static_cast<size_t>(it->iSubItem) < li.texts.size() ? li.texts[it->iSubItem] : "";
            if ((msg == LVM_GETITEMTEXTA || (it->mask & LVIF_TEXT)) && it->pszText && it->cchTextMax > 0) {
                size_t k = std::min<size_t>(t.size(), it->cchTextMax - 1);
                memcpy(it->pszText, t.data(), k);
                it->pszText[k] = 0;
            }
            if (msg == LVM_GETITEMA) {
                if (it->mask & LVIF_PARAM) it->lParam = li.param;
                if (it->mask & LVIF_STATE) it->state = li.state & it->stateMask;
                if (it->mask & LVIF_IMAGE) it->iImage = li.image;
                return TRUE;
            }
            // Returns the full length of the stored text, not the count copied: "Report.txt" into
            // 5 bytes copies "Repo" and returns 10.
            return static_cast<LRESULT>(t.size());
        }
        // Removed without notifying the parent; the next paint clamps top if rows ran short.
        case LVM_DELETEITEM:
            if (static_cast<int>(wp) < 0 || static_cast<int>(wp) >= n) return FALSE;
            d->items.erase(d->items.begin() + static_cast<long>(wp));
            Changed(hwnd);
            return TRUE;
        case LVM_DELETEALLITEMS: d->items.clear(); Changed(hwnd); return TRUE;
        // Without a structure a 60-pixel left-aligned column with no title is inserted; a negative
        // width becomes 0 and the position is clamped to the current column count.
        case LVM_INSERTCOLUMNA: {
            auto* c = reinterpret_cast<LVCOLUMNA*>(lp);
            LvColumn col;
            if (c && (c->mask & LVCF_TEXT) && c->pszText) col.text = c->pszText;
            if (c && (c->mask & LVCF_WIDTH)) col.cx = std::max(0, c->cx);
            if (c && (c->mask & LVCF_FMT)) col.fmt = c->fmt;
            int at = std::clamp(static_cast<int>(wp), 0, static_cast<int>(d->columns.size()));
            d->columns.insert(d->columns.begin() + at, col);
            Changed(hwnd);
            return at;
        }
        // Item texts are left as they are, so subitem texts keep their indexes while later columns
        // move one place left.
        case LVM_DELETECOLUMN:
            if (static_cast<int>(wp) < 0 || wp >= d->columns.size()) return FALSE;
            d->columns.erase(d->columns.begin() + static_cast<long>(wp));
            Changed(hwnd);
            return TRUE;
        case WM_PAINT: PaintListView(hwnd, d); return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_MOUSEMOVE:
        case WM_LBUTTONUP: ListViewMouse(hwnd, d, msg, lp); return 0;
        case WM_MOUSEWHEEL: ScrollList(hwnd, d, scroll::WheelRows(wp)); return 0;
        case WM_VSCROLL: {
            ListLayout l(hwnd, *d);
            ScrollList(hwnd, d, scroll::Apply(wp, d->top, l.Shown(), l.rows) - d->top);
            return 0;
        }
        // Works from the clamped top and passes the difference, so ScrollList clamps again and
        // skips a repaint when nothing moves.
        case LVM_ENSUREVISIBLE: {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= n) return FALSE;
            ListLayout l(hwnd, *d);
            int top = std::clamp(d->top, 0, l.MaxTop());
            if (i < top) top = i;
            else if (i >= top + l.Shown()) top = i - l.Shown() + 1;
            ScrollList(hwnd, d, top - d->top);
            return TRUE;
        }
        case LVM_GETTOPINDEX: return std::clamp(d->top, 0, ListLayout(hwnd, *d).MaxTop());
        case LVM_GETCOUNTPERPAGE: return ListLayout(hwnd, *d).Shown();
        case LVM_SCROLL: {
            ListLayout l(hwnd, *d);
            int dy = static_cast<int>(lp);
            // Pixels become rows rounded away from zero: with 16-pixel rows dy 20 scrolls 2 rows
            // and dy -1 one row up. Horizontal scrolling in wp is not read.
            ScrollList(hwnd, d, dy >= 0 ? (dy + l.rowH - 1) / l.rowH : -((-dy + l.rowH - 1) / l.rowH));
            return TRUE;
        }
        case WM_KEYDOWN: ListViewKey(hwnd, d, wp); return 0;
        case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_ENABLE: Changed(hwnd); break;
        // wp is the item index, lp the LVITEMA carrying state and stateMask.
        case LVM_SETITEMSTATE: {
            if (!it) return FALSE;
            int i = static_cast<int>(wp);
            if (i != -1) return SetListState(hwnd, d, i, it->state, it->stateMask);
            // -1: every item, each told to the parent as its own change.
            for (int k = 0; k < static_cast<int>(d->items.size()); ++k) SetListState(hwnd, d, k, it->state, it->stateMask);
            return TRUE;
        }
        case LVM_GETITEMSTATE:
            return static_cast<int>(wp) >= 0 && static_cast<int>(wp) < n ? d->items[wp].state & static_cast<UINT>(lp) : 0;
        // Searches forward from wp + 1, so -1 starts at item 0. Only the low word's state bits are
        // tested: LVNI_ALL matches any item, otherwise an item matches when it has any one of the
        // requested bits.
        case LVM_GETNEXTITEM: {
            for (int k = static_cast<int>(wp) + 1; k < n; ++k) {
                UINT want = LOWORD(lp);
                if (want == LVNI_ALL || (d->items[k].state & want)) return k;
            }
            return -1;
        }
        case LVM_SETEXTENDEDLISTVIEWSTYLE: {
            DWORD old = d->exStyle;
            // A zero mask means all bits; the previous extended style is returned.
            DWORD mask = wp ? static_cast<DWORD>(wp) : 0xFFFFFFFF;
            d->exStyle = (d->exStyle & ~mask) | (static_cast<DWORD>(lp) & mask);
            Changed(hwnd);
            return old;
        }
        case LVM_GETEXTENDEDLISTVIEWSTYLE: return d->exStyle;
        // An index above LVSIL_STATE is refused with 0 and nothing changes.
        case LVM_SETIMAGELIST: {
            if (wp > LVSIL_STATE) return 0;
            HIMAGELIST old = std::exchange(d->images[wp], reinterpret_cast<HIMAGELIST>(lp));
            Changed(hwnd);
            return reinterpret_cast<LRESULT>(old);
        }
        case LVM_GETIMAGELIST: return wp <= LVSIL_STATE ? reinterpret_cast<LRESULT>(d->images[wp]) : 0;
        case LVM_HITTEST: {
            auto* ht = reinterpret_cast<LVHITTESTINFO*>(lp);
            if (!ht) return -1;
            ht->iItem = ListLayout(hwnd, *d).Hit(*d, ht->pt, &ht->flags);
            ht->iSubItem = 0;
            return ht->iItem;
        }
        // On input r->left names the part wanted (LVIR_BOUNDS to LVIR_SELECTBOUNDS); any other
        // value fails.
        case LVM_GETITEMRECT: {
            auto* r = reinterpret_cast<RECT*>(lp);
            if (!r || static_cast<int>(wp) < 0 || static_cast<int>(wp) >= n || r->left < LVIR_BOUNDS || r->left > LVIR_SELECTBOUNDS) return FALSE;
            *r = ListLayout(hwnd, *d).Part(*d, static_cast<int>(wp), r->left);
            return TRUE;
        }
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

}  // namespace

void RegisterCommonControlClasses() {
    // Classes are registered with no brush, so each control's WM_PAINT fills its own background; a
    // failed registration is not reported.
    auto reg = [](const char* name, WNDPROC proc) {
        WNDCLASSA wc{};
        wc.style = CS_GLOBALCLASS;
        wc.lpfnWndProc = proc;
        wc.lpszClassName = name;
        RegisterClassA(&wc);
    };
    reg(WC_TREEVIEWA, TreeProc);
    reg(PROGRESS_CLASSA, ProgressProc);
    reg(WC_LISTVIEWA, ListViewProc);
}

// ---- helpers the driver uses ----

bool TreeSnapshot(HWND hwnd, std::vector<std::tuple<HTREEITEM, HTREEITEM, int, std::string, UINT, LPARAM, int>>* out) {
    WindowPtr w = Find(hwnd);  // keeps the tree's data while it is read
    TreeData* d = w ? dynamic_cast<TreeData*>(w->data.get()) : nullptr;
    if (!d) return false;
    // Pre-order over every item, collapsed branches included: handle, parent handle (null at the
    // top level), depth, text, state, param and cChildren.
    std::function<void(TreeNode*, int)> walk = [&](TreeNode* n, int depth) {
        for (auto& c : n->children) {
            out->emplace_back(c->handle, n == &d->root ? nullptr : n->handle, depth, c->text, c->state, c->param,
                              c->cChildren);
            walk(c.get(), depth + 1);
        }
    };
    // The lock is held for the whole walk, so no insert, deletion or text change from the tree's
    // thread lands in the middle of it.
    Guard g(Lock());
    walk(&d->root, 0);
    return true;
}

namespace {
// The byUser flag makes Expand notify on every opening, and expand items that have only cChildren
// set, as a click on the button does.
bool TreeUserExpandNode(HWND hwnd, TreeData* d, TreeNode* n) {
    // The button shows only for an item with children or cChildren set.
    if (n->children.empty() && n->cChildren == 0) return false;
    return Expand(hwnd, d, n, TVE_TOGGLE, true);
}
}  // namespace

// Fails for a window without tree data, an unknown handle or an item that is no branch.
bool TreeUserExpand(HWND hwnd, HTREEITEM item) {
    TreeData* d = Data<TreeData>(hwnd);
    TreeNode* n = d ? Node(d, item) : nullptr;
    return n && TreeUserExpandNode(hwnd, d, n);
}

// Follows the mouse path's click: NM_CLICK first, then a check-box toggle or a selection. Returns
// true whenever the item still exists, even if the parent swallowed the click, and false once it
// is gone.
bool TreeUserClick(HWND hwnd, HTREEITEM item, bool onCheckBox) {
    TreeData* d = Data<TreeData>(hwnd);
    TreeNode* n = d ? Node(d, item) : nullptr;
    if (!n) return false;
    NMHDR hdr{};
    hdr.code = NM_CLICK;
    LRESULT r = SendNotify(hwnd, &hdr);
    n = Node(d, item);
    if (!n || r) return n != nullptr;
    if (onCheckBox && (StyleOf(hwnd) & TVS_CHECKBOXES)) ToggleCheck(hwnd, n);
    else SelectNode(hwnd, d, n, TVC_BYMOUSE);
    return true;
}

// Selects first, then sends the space key, which toggles the caret's box and sends TVN_KEYDOWN; if
// the selection was refused, the key acts on the item that stayed selected.
bool TreeUserSpace(HWND hwnd, HTREEITEM item) {
    TreeData* d = Data<TreeData>(hwnd);
    TreeNode* n = d ? Node(d, item) : nullptr;
    if (!n) return false;
    SelectNode(hwnd, d, n, TVC_BYKEYBOARD);
    SendMessageA(hwnd, WM_KEYDOWN, VK_SPACE, 0);
    return true;
}

// False for a window without progress data; otherwise the three values are copied out.
bool ProgressState(HWND hwnd, int* low, int* high, int* pos) {
    ProgressData* d = Data<ProgressData>(hwnd);
    if (!d) return false;
    *low = d->low;
    *high = d->high;
    *pos = d->pos;
    return true;
}

}  // namespace winlayer::ui

// Nothing to initialise; InitCommonControlsEx reports success for any argument, null included,
// without reading it.
void InitCommonControls() {}
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }
