// Windows that pop up over the others on a display: the open popup menu (and
// the sub-menus it opens) and the dropped list of a combo box. They are
// top-level windows of the thread that opened them; the display shows them
// without a frame and sends them all pointer and key input while they are
// open, so a click outside closes them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "display.h"
#include "menus.h"
#include "model.h"
#include "scrollbar.h"
#include "text.h"

namespace winlayer::ui {

bool PopupSnapshot(HMENU* menu, HWND* owner);
// Below, PopupChoose receives an item's id with false when a plain item is activated, and 0 with
// true when the menu closes without a choice.
bool PopupChoose(UINT id, bool dismiss);
int PopupBarItem(HWND* owner);
void PopupSwitch(int next);
void ListUserSelect(HWND hwnd, int index, bool dbl);

// LayOut measures labels with this description, filled from the stock GUI font, and PaintMenu
// draws with that same stock object, so measured widths and drawn text use one font.
text::Font MenuFont() {
    text::Font f{"MS Sans Serif", 11};
    text::FontOfHandle(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), &f);
    return f;
}

namespace {

// Mouse lParam packs x in the low word and y in the high word; going through SHORT keeps negative
// coordinates, so a low word of 0xFFFF gives x = -1 rather than 65535.
POINT PointOf(LPARAM lp) { return {static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))}; }

// Keeps a rectangle of the given size on the screen, near (x, y).
HWND MakePopup(const char* cls, HWND owner, const RECT& r) {
    // The window takes r's position and size exactly as given. SW_SHOWNOACTIVATE shows it without
    // taking activation from the window that opened it; when creation fails, null is returned and
    // nothing is shown.
    HWND h = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, cls, "", WS_POPUP, r.left, r.top, r.right - r.left,
                             r.bottom - r.top, owner, nullptr, nullptr, nullptr);
    if (h) ShowWindow(h, SW_SHOWNOACTIVATE);
    return h;
}

// ---- popup menus ----

struct MenuWindow : ControlData {
    // The menu whose items are laid out and painted, and the window that receives WM_MENUSELECT
    // and WM_INITMENUPOPUP while this menu is browsed (none are sent when it is null).
    HMENU menu = nullptr;
    HWND owner = nullptr;
    // Index into LayOut's items of the highlighted row, -1 for none; it may rest on a disabled
    // item, which Activate then ignores.
    int hot = -1;
    HWND sub = nullptr;  // the open sub-menu
    // The menu window that opened this one as a sub-menu, null for the first window; MenuKey uses
    // it to close just this level.
    HWND parent = nullptr;
};

std::atomic<HWND> g_menuRoot{nullptr};  // the open menu's first window (one popup menu at a time)

// Separators are never hit by ItemAt or picked by FirstItem and step; Usable also rejects grayed
// and disabled items, which only Activate and the mnemonic search check.
bool Separator(const MenuItemBox& i) { return (i.flags & MF_SEPARATOR) != 0; }
bool Usable(const MenuItemBox& i) { return !Separator(i) && !(i.flags & (MF_GRAYED | MF_DISABLED)); }

// The items of a menu with their rectangles in its window; the window's size.
std::vector<MenuItemBox> LayOut(HMENU menu, SIZE* size) {
    // Rebuilt from the menu on every call and never cached, so SetHot, ItemAt, PaintMenu and
    // MenuKey always see the menu's current items and flags.
    std::vector<std::tuple<UINT, std::string, UINT, bool>> raw;
    MenuSnapshot(menu, &raw);
    text::Font f = MenuFont();
    // Rows are the font height plus 8; labels and keys collect the widest text before and after a
    // tab, the tab separating a label from its shortcut text.
    int rowH = text::FontMetrics(f).height + 8, labels = 0, keys = 0;
    for (auto& [id, t, flags, popup] : raw) {
        size_t tab = t.find('\t');
        labels = std::max<int>(labels, text::Extent(f, t.substr(0, tab)).cx);
        if (tab != std::string::npos) keys = std::max<int>(keys, text::Extent(f, t.substr(tab + 1)).cx);
    }
    // Borders of 3 on each side, 20 for the check mark, the label, 24 plus the shortcut width only
    // when some item has one, and 20 for the sub-menu arrow. With labels 100 and keys 40 the width
    // is 210; with no tabs at all it is 146.
    int width = 3 + 20 + labels + (keys ? 24 + keys : 0) + 20 + 3;
    std::vector<MenuItemBox> items;
    // Items stack from y = 3 inside the top border, separators 9 high. Two items of 21 around one
    // separator end at y = 54, giving a window height of 57.
    int y = 3;
    for (auto& [id, t, flags, popup] : raw) {
        int h = (flags & MF_SEPARATOR) ? 9 : rowH;
        items.push_back({id, t, flags, popup, {3, y, width - 3, y + h}});
        y += h;
    }
    *size = {width, y + 3};
    return items;
}

// Returns the first non-separator item whose rectangle holds p (client coordinates), or -1 over
// separators, borders and outside the window.
int ItemAt(const std::vector<MenuItemBox>& items, POINT p) {
    for (size_t i = 0; i < items.size(); ++i)
        if (PtInRect(&items[i].rect, p) && !Separator(items[i])) return static_cast<int>(i);
    return -1;
}

HWND OpenMenuWindow(HMENU menu, HWND owner, HWND parent, int x, int y, UINT align);

// The field is cleared before the sub-menu is destroyed; that window's WM_DESTROY runs CloseSub on
// its own data, so destroying one level tears down every deeper one.
void CloseSub(MenuWindow* m) {
    if (HWND s = std::exchange(m->sub, nullptr)) DestroyWindow(s);
}

// The item becomes the highlighted one; a sub-menu under it opens beside it.
void SetHot(HWND hwnd, MenuWindow* m, int hot, bool openSub) {
    SIZE size;
    std::vector<MenuItemBox> items = LayOut(m->menu, &size);
    // Only a real change repaints, closes the old sub-menu and reports WM_MENUSELECT; moving
    // within the same item skips these and can only open its sub-menu.
    if (hot != m->hot) {
        m->hot = hot;
        InvalidateRect(hwnd, nullptr, TRUE);
        CloseSub(m);
        if (m->owner && hot >= 0) {
            const MenuItemBox& it = items[hot];
            // For a sub-menu item the low word carries the item's position rather than its id, and
            // lParam names the menu that holds it.
            UINT state = (it.flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED)) | MF_HILITE | (it.popup ? MF_POPUP : 0);
            SendMessageA(m->owner, WM_MENUSELECT, MAKEWPARAM(it.popup ? hot : it.id, state), reinterpret_cast<LPARAM>(m->menu));
        }
    }
    // A sub-menu opens only for a usable popup item and only when none is open, so repeated mouse
    // moves over the item do not reopen it.
    if (openSub && hot >= 0 && items[hot].popup && Usable(items[hot]) && !m->sub) {
        RECT wr;
        GetWindowRect(hwnd, &wr);
        // A popup item's id field carries the sub-menu's handle.
        HMENU sub = reinterpret_cast<HMENU>(static_cast<UINT_PTR>(items[hot].id));
        // Sent before the window is created so the owner can change the sub-menu's items before
        // LayOut sizes it.
        if (m->owner) SendMessageA(m->owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(sub), MAKELPARAM(hot, 0));
        // Items start 3 pixels inside a menu window, so placing the sub-menu at right - 3 and item
        // top - 3 overlaps the parent's border and lines its first row up with the chosen item.
        m->sub = OpenMenuWindow(sub, m->owner, hwnd, wr.right - 3, wr.top + items[hot].rect.top - 3, 0);
    }
}

// The first item that is no separator, -1 for none.
int FirstItem(const MenuWindow* m) {
    SIZE size;
    std::vector<MenuItemBox> items = LayOut(m->menu, &size);
    for (size_t i = 0; i < items.size(); ++i)
        if (!Separator(items[i])) return static_cast<int>(i);
    return -1;
}

// Out-of-range indices (including -1), separators and disabled items do nothing; a popup item
// opens its sub-menu, any other item is handed to PopupChoose.
void Activate(HWND hwnd, MenuWindow* m, int index) {
    SIZE size;
    std::vector<MenuItemBox> items = LayOut(m->menu, &size);
    if (index < 0 || index >= static_cast<int>(items.size()) || !Usable(items[index])) return;
    if (items[index].popup) SetHot(hwnd, m, index, true);
    else PopupChoose(items[index].id, false);
}

// The open menu window under a point of the screen, deepest first.
HWND MenuWindowAt(POINT screen) {
    // Walks from the first window through each open sub-menu. Checking the deepest first matters
    // because each sub-menu overlaps its parent by 3 pixels, and a point there belongs to the
    // sub-menu.
    std::vector<HWND> chain;
    for (HWND h = g_menuRoot; h; h = Data<MenuWindow>(h) ? Data<MenuWindow>(h)->sub : nullptr) chain.push_back(h);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        RECT r;
        if (GetWindowRect(*it, &r) && PtInRect(&r, screen)) return *it;
    }
    return nullptr;
}

// The last window of the open chain, where keys act; null when no menu is open.
HWND DeepestMenuWindow() {
    HWND h = g_menuRoot;
    while (h && Data<MenuWindow>(h) && Data<MenuWindow>(h)->sub) h = Data<MenuWindow>(h)->sub;
    return h;
}

void PaintMenu(HWND hwnd, MenuWindow* m) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    FillRect(dc, &r, GetSysColorBrush(COLOR_MENU));
    DrawEdge(dc, &r, EDGE_RAISED, BF_RECT);
    HGDIOBJ oldFont = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    LOGFONTA lf{};
    GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf);
    lf.lfWeight = FW_BOLD;
    HFONT bold = CreateFontIndirectA(&lf);
    SIZE size;
    std::vector<MenuItemBox> items = LayOut(m->menu, &size);
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItemBox& it = items[i];
        RECT ir = it.rect;
        if (Separator(it)) {
            // A 2-pixel etched line across the middle of the 9-pixel separator row.
            RECT line{ir.left + 1, (ir.top + ir.bottom) / 2 - 1, ir.right - 1, (ir.top + ir.bottom) / 2 + 1};
            DrawEdge(dc, &line, EDGE_ETCHED, BF_TOP);
            continue;
        }
        // Gray text wins over highlight text, so a highlighted disabled item gets the highlight
        // background with gray text.
        bool hot = static_cast<int>(i) == m->hot, grayed = (it.flags & (MF_GRAYED | MF_DISABLED)) != 0;
        if (hot) FillRect(dc, &ir, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(grayed ? COLOR_GRAYTEXT : hot ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT));
        if (it.flags & MF_CHECKED) {
            // The check mark fills 16 of the 20 pixels reserved on the left by LayOut.
            RECT mark{ir.left + 3, ir.top, ir.left + 19, ir.bottom};
            DrawFrameControl(dc, &mark, DFC_MENU, DFCS_MENUCHECK | (hot ? DFCS_PUSHED : 0));
        }
        size_t tab = it.text.find('\t');
        // The label leaves the 20-pixel margins free; the left part is drawn with prefix
        // processing so '&' underlines, the shortcut part with DT_NOPREFIX so it prints '&'
        // literally.
        RECT label{ir.left + 20, ir.top, ir.right - 20, ir.bottom};
        std::string left = it.text.substr(0, tab);
        // The default item is drawn bold.
        if (it.flags & MF_DEFAULT) SelectObject(dc, bold);
        DrawTextA(dc, left.c_str(), -1, &label, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
        if (tab != std::string::npos) {
            std::string keys = it.text.substr(tab + 1);
            DrawTextA(dc, keys.c_str(), -1, &label, DT_RIGHT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        if (it.popup) {
            RECT arrow{ir.right - 18, ir.top, ir.right - 2, ir.bottom};
            DrawFrameControl(dc, &arrow, DFC_MENU, DFCS_MENUARROW | (hot ? DFCS_PUSHED : 0));
        }
        if (it.flags & MF_DEFAULT) SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    }
    SelectObject(dc, oldFont);
    EndPaint(hwnd, &ps);
    DeleteObject(bold);
}

// The mouse reaches the first menu window (the display gives it all of it):
// it acts in the menu window under the pointer, or closes the menu outside.
void MenuMouse(HWND hwnd, UINT msg, LPARAM lp) {
    // The mouse arrives in client coordinates of the window that has it, so it is turned into
    // screen coordinates before the chain is searched.
    POINT p = PointOf(lp);
    ClientToScreen(hwnd, &p);
    HWND at = MenuWindowAt(p);
    if (!at) {
        // Over the menu bar that opened this drop-down: moving to another item
        // opens that one; a click on the open one closes the menu.
        HWND bar = nullptr;
        // PopupBarItem gives the bar item whose drop-down is open (negative when the menu did not
        // come from a bar) and the bar's window; only then is the pointer tested against bar
        // items.
        int open = PopupBarItem(&bar), item = open >= 0 ? MenuBarItemAt(bar, p) : -1;
        // Moving or pressing over another bar item switches drop-downs; a press of either button
        // elsewhere closes the menu, and a left press on the open bar item closes it too. Releases
        // and moves elsewhere do nothing.
        if (item >= 0 && item != open && (msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN)) PopupSwitch(item);
        else if (item < 0 && (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN)) PopupChoose(0, true);
        else if (item == open && msg == WM_LBUTTONDOWN) PopupChoose(0, true);
        return;
    }
    MenuWindow* m = Data<MenuWindow>(at);
    if (!m) return;
    ScreenToClient(at, &p);
    SIZE size;
    int index = ItemAt(LayOut(m->menu, &size), p);
    if (msg == WM_MOUSEMOVE) {
        // Moving over a separator or a border keeps the current highlight.
        if (index >= 0) SetHot(at, m, index, true);
    } else if (msg == WM_LBUTTONUP || msg == WM_RBUTTONUP) {
        // Items act on release, so pressing on one item and releasing on another chooses the
        // second; a release over no item reaches Activate with -1 and is ignored.
        Activate(at, m, index);
    }
}

void MenuKey(UINT msg, WPARAM wp) {
    HWND leaf = DeepestMenuWindow();
    MenuWindow* m = leaf ? Data<MenuWindow>(leaf) : nullptr;
    if (!m) return;
    SIZE size;
    std::vector<MenuItemBox> items = LayOut(m->menu, &size);
    int n = static_cast<int>(items.size());
    if (msg == WM_CHAR) {
        // The item whose underlined letter was typed.
        int c = toupper(static_cast<unsigned char>(wp));
        for (int i = 0; i < n; ++i) {
            size_t amp = items[i].text.find('&');
            if (amp != std::string::npos && amp + 1 < items[i].text.size() &&
                toupper(static_cast<unsigned char>(items[i].text[amp + 1])) == c && Usable(items[i])) {
                SetHot(leaf, m, i, false);
                Activate(leaf, m, i);
                return;
            }
        }
        return;
    }
    auto step = [&](int dir) {
        for (int k = 1; k <= n; ++k) {
            // Wraps around the list and skips separators. With nothing highlighted, Down starts
            // from -1 (so item 0 comes first) and Up from 0 (so item n-1 comes first); adding 2n
            // keeps the remainder non-negative: hot 0, Up, n 4 gives (0 - 1 + 8) % 4 = 3. With no
            // items or only separators the highlight stays.
            int i = ((m->hot < 0 ? (dir > 0 ? -1 : 0) : m->hot) + dir * k + n * 2) % n;
            if (!Separator(items[i])) return i;
        }
        return m->hot;
    };
    // A drop-down of a menu bar: Left and Right go on to the neighbouring bar
    // item, Escape goes back to the bar.
    HWND barOwner = nullptr;
    int barItem = PopupBarItem(&barOwner);
    auto neighbour = [&](int dir) {
        // Counting at least 1 avoids a zero divisor; with 5 bar items and item 0 open, Left gives
        // (0 - 1 + 5) % 5 = 4. The flag makes the next drop-down open with its first item
        // highlighted.
        int count = std::max(1, GetMenuItemCount(GetMenu(barOwner)));
        NextMenuOpensByKey(true);
        PopupSwitch((barItem + dir + count) % count);
    };
    switch (wp) {
        case VK_DOWN: SetHot(leaf, m, step(1), false); break;
        case VK_UP: SetHot(leaf, m, step(-1), false); break;
        case VK_RIGHT:
            // On a popup item Right opens its sub-menu and highlights the sub-menu's first item;
            // elsewhere it moves to the next bar item, if any.
            if (m->hot >= 0 && items[m->hot].popup) {
                SetHot(leaf, m, m->hot, true);
                if (MenuWindow* s = m->sub ? Data<MenuWindow>(m->sub) : nullptr) SetHot(m->sub, s, FirstItem(s), false);
            } else if (barItem >= 0) {
                neighbour(1);
            }
            break;
        case VK_LEFT:
        case VK_ESCAPE:
            // In a sub-menu both keys close just that level, leaving its parent's highlight on the
            // item that opened it. In a bar drop-down Left moves to the previous bar item and
            // Escape returns to the bar; in any other menu Escape closes it and Left does nothing.
            if (m->parent) {
                if (MenuWindow* p = Data<MenuWindow>(m->parent)) CloseSub(p);
            } else if (barItem >= 0) {
                if (wp == VK_LEFT) neighbour(-1);
                else PopupSwitch(kBackToBar);
            } else if (wp == VK_ESCAPE) {
                PopupChoose(0, true);
            }
            break;
        case VK_RETURN:
        case VK_SPACE: Activate(leaf, m, m->hot); break;
        case VK_MENU:
        case VK_F10: PopupChoose(0, true); break;
    }
}

LRESULT CALLBACK MenuWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    MenuWindow* m = Data<MenuWindow>(hwnd);
    // Until OpenMenuWindow attaches its data the window gets default handling only.
    if (!m) return DefWindowProcA(hwnd, msg, wp, lp);
    switch (msg) {
        case WM_PAINT: PaintMenu(hwnd, m); return 0;
        // PaintMenu fills the whole client area itself.
        case WM_ERASEBKGND: return 1;
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP: MenuMouse(hwnd, msg, lp); return 0;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case WM_CHAR: MenuKey(msg, wp); return 0;
        // Alt with a letter chooses an item just as the plain letter does.
        case WM_SYSCHAR: MenuKey(WM_CHAR, wp); return 0;
        // Closes the whole chain of sub-menus below this window.
        case WM_DESTROY: CloseSub(m); return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

HWND OpenMenuWindow(HMENU menu, HWND owner, HWND parent, int x, int y, UINT align) {
    SIZE size;
    // Called here only for the size; TPM alignment moves the point by it, e.g. TPM_RIGHTALIGN at x
    // 500 with width 210 gives x 290.
    LayOut(menu, &size);
    if (align & TPM_RIGHTALIGN) x -= size.cx;
    else if (align & TPM_CENTERALIGN) x -= size.cx / 2;
    if (align & TPM_BOTTOMALIGN) y -= size.cy;
    else if (align & TPM_VCENTERALIGN) y -= size.cy / 2;
    // Negative positions become 0 before KeptOnScreen places the rectangle; the window then takes
    // r's corner with the laid-out size.
    RECT r = KeptOnScreen(std::max(0, x), std::max(0, y), size.cx, size.cy);
    // The class is registered by RegisterPopupClasses, which OpenPopupMenuWindow calls before any
    // menu window is made.
    HWND h = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "#32768", "", WS_POPUP, r.left, r.top, size.cx, size.cy,
                             owner, nullptr, nullptr, nullptr);
    if (!h) return nullptr;
    if (WindowPtr w = Find(h)) {
        auto data = std::make_unique<MenuWindow>();
        data->menu = menu;
        data->owner = owner;
        data->parent = parent;
        // Data is attached under the lock before the window is shown, so its first paint and input
        // find it.
        Guard g(Lock());
        w->data = std::move(data);
    }
    ShowWindow(h, SW_SHOWNOACTIVATE);
    return h;
}

// ---- the dropped list of a combo box ----

struct ComboList : ControlData {
    // The combo box whose items, font and colours the list shows; hot is the highlighted item, top
    // the first visible one, rows the number that fit.
    HWND combo = nullptr;
    int hot = -1, top = 0, rows = 1;
};

std::map<HWND, HWND>& ComboLists() {
    // Maps each combo box to its open list; heap-allocated and never destroyed, and read and
    // written only under Lock() here.
    static auto* m = new std::map<HWND, HWND>;
    return *m;
}

// At least 1, since it divides the pointer's y to find an item.
int ItemHeight(HWND combo) { return std::max(1, static_cast<int>(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0))); }
int Count(HWND combo) { return static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0)); }

// Clamps to a real item and scrolls only as far as needed: with top 0 and 5 rows, hot 7 sets top
// to 3 so it is the last visible row. An empty list changes nothing.
void ShowHot(HWND hwnd, ComboList* c, int hot) {
    int n = Count(c->combo);
    if (n <= 0) return;
    c->hot = std::clamp(hot, 0, n - 1);
    if (c->hot < c->top) c->top = c->hot;
    else if (c->hot >= c->top + c->rows) c->top = c->hot - c->rows + 1;
    InvalidateRect(hwnd, nullptr, TRUE);
}

// The list's scroll bar (an empty one where all items fit), inside its frame.
scroll::Bar ComboBar(HWND hwnd, const ComboList& c) {
    // Inset by the 1-pixel frame; an empty bar when every item fits, otherwise one positioned at
    // top with a page of rows out of n.
    RECT r;
    GetClientRect(hwnd, &r);
    InflateRect(&r, -1, -1);
    int n = Count(c.combo);
    if (n <= c.rows) return {};
    return {r, c.top, c.rows, n};
}

// An index outside the items, such as -1 or a click below the last item, closes the list without
// changing the selection.
void Pick(ComboList* c, int index) {
    HWND combo = c->combo;
    if (index >= 0 && index < Count(combo)) ListUserSelect(combo, index, false);
    SendMessageA(combo, CB_SHOWDROPDOWN, FALSE, 0);
}

LRESULT CALLBACK ComboListProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    ComboList* c = Data<ComboList>(hwnd);
    if (!c) return DefWindowProcA(hwnd, msg, wp, lp);
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            RECT r;
            GetClientRect(hwnd, &r);
            // Drawn in the combo box's font and with the brush its parent returns for
            // WM_CTLCOLORLISTBOX (or the combo itself when it has no parent); a null brush falls
            // back to the window colour.
            HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(c->combo, WM_GETFONT, 0, 0)));
            HWND parent = GetParent(c->combo);
            HBRUSH b = reinterpret_cast<HBRUSH>(SendMessageA(parent ? parent : c->combo, WM_CTLCOLORLISTBOX,
                                                             reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(c->combo)));
            FillRect(dc, &r, b ? b : GetSysColorBrush(COLOR_WINDOW));
            FrameRect(dc, &r, GetSysColorBrush(COLOR_WINDOWFRAME));
            InflateRect(&r, -1, -1);
            // The last argument is the same test ComboBar uses to decide whether a scroll bar is
            // shown.
            PaintListItems(c->combo, dc, r, c->top, c->hot, Count(c->combo) > c->rows);
            SelectObject(dc, oldFont);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND: return 1;
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_LBUTTONUP: {
            // The scroll bar's arrows, track and thumb scroll as a list box's
            // do; a quick second press is a press as well.
            scroll::Bar bar = ComboBar(hwnd, *c);
            if (scroll::Mouse(hwnd, msg, lp, bar)) return 0;
            POINT p = PointOf(lp);
            // The bar's rectangle exists only when the bar is shown; an empty one matches no
            // point.
            RECT r, onBar = bar.total ? scroll::BarRect(bar) : RECT{};
            GetClientRect(hwnd, &r);
            // The pointer over the bar is over no item.
            if (PtInRect(&onBar, p)) return 0;
            // Presses outside close the list; moves and releases there are ignored.
            if (!PtInRect(&r, p)) {
                if (msg != WM_MOUSEMOVE && msg != WM_LBUTTONUP) SendMessageA(c->combo, CB_SHOWDROPDOWN, FALSE, 0);
                return 0;
            }
            // One pixel of frame comes off before dividing: item height 16, top 10 and y 40 give
            // 10 + 39 / 16 = 12.
            int index = c->top + (p.y - 1) / ItemHeight(c->combo);
            if (msg == WM_MOUSEMOVE) {
                if (index != c->hot && index < Count(c->combo)) ShowHot(hwnd, c, index);
            } else if (msg == WM_LBUTTONUP) {
                Pick(c, index);
            }
            return 0;
        }
        case WM_MOUSEWHEEL:
            // The wheel scrolls within 0 to n - rows: with 20 items and 8 rows top stays between 0
            // and 12.
            c->top = std::clamp(c->top + scroll::WheelRows(wp), 0, std::max(0, Count(c->combo) - c->rows));
            InvalidateRect(hwnd, nullptr, TRUE);
            return 0;
        case WM_VSCROLL: {
            int to = scroll::Apply(wp, c->top, c->rows, Count(c->combo));
            if (to != c->top) {
                c->top = to;
                InvalidateRect(hwnd, nullptr, TRUE);
            }
            return 0;
        }
        // The list has the keyboard while it is open: the navigation keys
        // move the highlight, Enter, F4, Alt+Up and Alt+Down choose it,
        // Escape and Tab close the list, a letter highlights the next item
        // of a drop-down list that begins with it.
        case WM_KEYDOWN: {
            // ListKeyTarget gives a negative result for keys that do not move the highlight, which
            // are then tried as choose or close keys.
            int to = ListKeyTarget(wp, c->hot, Count(c->combo), c->rows);
            if (to >= 0) ShowHot(hwnd, c, to);
            else if (wp == VK_RETURN || wp == VK_F4) Pick(c, c->hot);
            else if (wp == VK_ESCAPE || wp == VK_TAB) SendMessageA(c->combo, CB_SHOWDROPDOWN, FALSE, 0);
            return 0;
        }
        case WM_SYSKEYDOWN:
            // Alt with Up or Down chooses the highlight; other Alt keys get default handling.
            if (wp != VK_UP && wp != VK_DOWN) break;
            Pick(c, c->hot);
            return 0;
        case WM_CHAR: {
            // The low two style bits give the combo's type; only a drop-down list searches by
            // letter, and control characters are ignored.
            if ((GetWindowLongA(c->combo, GWL_STYLE) & 3) != CBS_DROPDOWNLIST || static_cast<unsigned char>(wp) < 0x20) return 0;
            char letter[2] = {static_cast<char>(wp), 0};
            // The highlighted index is passed as the search's start, so repeating a letter
            // searches onward from the current highlight.
            int to = static_cast<int>(SendMessageA(c->combo, CB_FINDSTRING, c->hot, reinterpret_cast<LPARAM>(letter)));
            if (to >= 0) ShowHot(hwnd, c, to);
            return 0;
        }
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

void RegisterPopupClasses() {
    // The static initialiser runs once even with several threads; the same WNDCLASSA is reused
    // with only its procedure and name changed.
    static bool done = [] {
        WNDCLASSA wc{};
        wc.style = CS_GLOBALCLASS;
        wc.lpfnWndProc = MenuWindowProc;
        wc.lpszClassName = "#32768";
        RegisterClassA(&wc);
        wc.lpfnWndProc = ComboListProc;
        wc.lpszClassName = "ComboLBox";
        RegisterClassA(&wc);
        return true;
    }();
    (void)done;
}

}  // namespace

namespace {
// Set for the next menu this thread opens and consumed by it, so the flag never carries over to a
// later menu.
thread_local bool t_opensByKey = false;
}

void NextMenuOpensByKey(bool byKey) { t_opensByKey = byKey; }

HWND OpenPopupMenuWindow(HMENU menu, HWND owner, int x, int y, UINT flags, bool headless) {
    bool byKey = std::exchange(t_opensByKey, false);
    // The flag is already reset, so a refused open does not leave it set.
    if (!headless && !display::Enabled()) return nullptr;
    RegisterPopupClasses();
    HWND root = OpenMenuWindow(menu, owner, nullptr, x, y, flags);
    // A newly opened menu replaces the recorded first window.
    g_menuRoot = root;
    // A menu opened from the keyboard starts with its first non-separator item highlighted.
    if (MenuWindow* m = root && byKey ? Data<MenuWindow>(root) : nullptr) SetHot(root, m, FirstItem(m), false);
    return root;
}

bool MenuWindowShown() { return g_menuRoot != nullptr; }

bool OpenMenuItemBoxes(HMENU menu, std::vector<MenuItemBox>* out) {
    // Finds the open window that shows this menu and returns its items with rectangles moved into
    // screen coordinates; when none does, out is left untouched.
    for (HWND h = g_menuRoot; h; h = Data<MenuWindow>(h) ? Data<MenuWindow>(h)->sub : nullptr) {
        MenuWindow* m = Data<MenuWindow>(h);
        RECT wr;
        if (!m || m->menu != menu || !GetWindowRect(h, &wr)) continue;
        SIZE size;
        *out = LayOut(menu, &size);
        for (auto& i : *out) OffsetRect(&i.rect, wr.left, wr.top);
        return true;
    }
    return false;
}

bool PopupMenuKey(const MSG& msg) {
    bool key = msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN || msg.message == WM_CHAR || msg.message == WM_SYSCHAR;
    // Keys addressed to a menu window are left to MenuWindowProc, so each key is handled once; any
    // other key while a menu is open goes to the deepest menu and is reported as taken.
    if (!key || !g_menuRoot || Data<MenuWindow>(msg.hwnd)) return false;
    MenuKey(msg.message == WM_SYSCHAR ? WM_CHAR : msg.message, msg.wParam);
    return true;
}

void ClosePopupMenuWindow(HWND root) {
    // Only the current first window clears the record; destroying it closes its sub-menus through
    // WM_DESTROY.
    if (g_menuRoot == root) g_menuRoot = nullptr;
    if (root) DestroyWindow(root);
}

void ComboDropped(HWND combo, bool dropped) {
    if (!display::Enabled()) return;
    RegisterPopupClasses();
    HWND list = nullptr;
    {
        // Lookup and removal happen under the lock, the window is destroyed after it is released;
        // a second drop of an open list does nothing.
        Guard g(Lock());
        auto it = ComboLists().find(combo);
        if (it != ComboLists().end()) list = it->second;
        if (!dropped) ComboLists().erase(combo);
    }
    if (!dropped) {
        if (list) DestroyWindow(list);
        return;
    }
    if (list) return;
    // Below the selection field, as wide as the combo box.
    RECT wr;
    GetWindowRect(combo, &wr);
    // n is at least 1 so the clamp below keeps a valid range for an empty list.
    int h = ItemHeight(combo), n = std::max(1, Count(combo));
    int rows = ComboDroppedRows(combo);
    // Placed h + 6 below the combo's top, below the selection field, and as tall as the rows plus
    // a 1-pixel frame above and below.
    RECT r = KeptOnScreen(wr.left, wr.top + h + 6, wr.right - wr.left, rows * h + 2);
    list = MakePopup("ComboLBox", GetAncestor(combo, GA_ROOT), r);
    if (!list) return;
    if (WindowPtr w = Find(list)) {
        auto data = std::make_unique<ComboList>();
        data->combo = combo;
        data->rows = rows;
        data->hot = static_cast<int>(SendMessageA(combo, CB_GETCURSEL, 0, 0));
        // Scrolls so the selection is the last visible row when it would be below the first page:
        // hot 12, 8 rows, 20 items give clamp(5, 0, 12) = 5. With no selection (-1) top is 0.
        data->top = std::clamp(data->hot - rows + 1, 0, std::max(0, n - rows));
        Guard g(Lock());
        w->data = std::move(data);
        ComboLists()[combo] = list;
    }
    InvalidateRect(list, nullptr, TRUE);
}

int ComboDroppedRows(HWND combo) {
    RECT wr;
    GetWindowRect(combo, &wr);
    // below is the combo window's height beyond its selection field. A window with less than one
    // item of room shows up to 8 rows; a window 150 high with items of 16 has 128 spare and shows
    // 8, never more than the item count.
    int h = ItemHeight(combo), below = wr.bottom - wr.top - (h + 6), n = std::max(1, Count(combo));
    return below < h ? std::min(n, 8) : std::clamp(below / h, 1, n);
}

HWND ComboListWindow(HWND combo) {
    Guard g(Lock());
    auto it = ComboLists().find(combo);
    // Null when the combo box has no open list.
    return it == ComboLists().end() ? nullptr : it->second;
}

// Expects an upper-cased class name, as "COMBOLBOX" is for the class registered as "ComboLBox".
bool IsPopupClass(const std::string& upperClass) { return upperClass == "#32768" || upperClass == "COMBOLBOX"; }

}  // namespace winlayer::ui
