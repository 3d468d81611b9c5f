// The menu bar of a window: a strip above its client area, laid out in rows
// of SM_CYMENU that wrap to the window's width, drawn through a window device
// context (WM_NCPAINT), and the menu loop that the mouse and the keyboard
// start on it. Its drop-downs are the popup menus of TrackPopupMenu.
#include <algorithm>
#include <cctype>

#include "display.h"
#include "menus.h"
#include "model.h"

namespace winlayer::ui {

namespace {

// Item width is text width plus twice this: text 40 wide gives 52.
constexpr int kItemPadding = 6;  // beside an item's text

// Grayed, disabled and separator items neither open nor choose; TrackMenuBar stays on the bar for
// them.
bool Usable(const MenuItemBox& i) { return !(i.flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)); }

// The item whose underlined letter is c, -1 for none.
int MnemonicItem(const std::vector<MenuItemBox>& items, int c) {
    // Case does not matter; "&&" is a literal ampersand and is skipped, and only the first single
    // '&' of a text counts, so "Save &&Exit &As" answers to A. The first matching item wins; a
    // trailing '&' is ignored.
    c = toupper(c & 0xFF);
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& t = items[i].text;
        for (size_t k = 0; k + 1 < t.size(); ++k) {
            if (t[k] != '&') continue;
            if (t[k + 1] == '&') {
                ++k;
                continue;
            }
            if (toupper(static_cast<unsigned char>(t[k + 1])) == c) return static_cast<int>(i);
            break;
        }
    }
    return -1;
}

// Repaints only when the hot item changes.
void ShowHot(HWND hwnd, int hot) {
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        if (!w || w->menuBarHot == hot) return;
        w->menuBarHot = hot;
    }
    PaintMenuBar(hwnd);
}

void Select(HWND hwnd, HMENU bar, const std::vector<MenuItemBox>& items, int hot, bool byMouse) {
    const MenuItemBox& it = items[hot];
    UINT state = (it.flags & (MF_GRAYED | MF_DISABLED)) | MF_HILITE | (it.popup ? MF_POPUP : 0) | (byMouse ? MF_MOUSESELECT : 0);
    // The low word is the bar position for a popup item, the command id otherwise.
    SendMessageA(hwnd, WM_MENUSELECT, MAKEWPARAM(it.popup ? hot : it.id, state), reinterpret_cast<LPARAM>(bar));
}

// The range covers every keyboard message; ones not handled in BarKeys are dropped, not
// dispatched.
bool IsKey(UINT msg) { return msg >= WM_KEYDOWN && msg <= WM_SYSDEADCHAR; }

// The bar is selected and nothing is open: the keys move along it, open an
// item (Down, Return, its letter) or leave (Escape, Alt, F10); a click on the
// bar opens its item, one elsewhere leaves. False: leave the menu. byKey:
// whether a key (not a click) opened the item.
bool BarKeys(HWND hwnd, const std::vector<MenuItemBox>& items, int* hot, bool* open, bool* byKey) {
    *byKey = true;
    // n is above 0: TrackMenuBar comes here only with items. Moves wrap: with 4 items Left from 0
    // gives (0 + 3) % 4 = 3.
    int n = static_cast<int>(items.size());
    MSG m;
    for (;;) {
        if (!Fetch(&m, nullptr, 0, 0, true, true)) continue;
        // Posted again so the thread's own loop still sees it after the menu closes.
        if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));
            return false;
        }
        if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) {
            switch (m.wParam) {
                case VK_LEFT: *hot = (*hot + n - 1) % n; return true;
                case VK_RIGHT: *hot = (*hot + 1) % n; return true;
                case VK_DOWN:
                case VK_UP:
                case VK_RETURN: *open = true; return true;
                case VK_ESCAPE:
                case VK_MENU:
                case VK_F10: return false;
            }
            continue;
        }
        if (m.message == WM_CHAR || m.message == WM_SYSCHAR) {
            int k = MnemonicItem(items, static_cast<int>(m.wParam));
            if (k >= 0) {
                *hot = k;
                *open = true;
                return true;
            }
            continue;
        }
        if (IsKey(m.message)) continue;
        // Any press ends the bar mode unless it is a non-client left press on this window's bar
        // over an item, which then opens as by mouse.
        if (m.message == WM_NCLBUTTONDOWN || m.message == WM_LBUTTONDOWN || m.message == WM_RBUTTONDOWN) {
            POINT p{static_cast<SHORT>(LOWORD(m.lParam)), static_cast<SHORT>(HIWORD(m.lParam))};
            int k = m.message == WM_NCLBUTTONDOWN && m.hwnd == hwnd && m.wParam == HTMENU ? MenuBarItemAt(hwnd, p) : -1;
            if (k < 0) return false;
            *hot = k;
            *open = true;
            *byKey = false;
            return true;
        }
        // Other messages are served so windows keep working while the bar is selected.
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

// Keeps TrackMenuBar from nesting on one thread, e.g. from handlers of the messages it sends.
thread_local bool t_inMenuBar = false;

}  // namespace

// Null for a child, a window without a menu, or an empty menu; the layout uses the whole window
// width.
HMENU MenuBarOf(HWND hwnd, std::vector<MenuItemBox>* items) {
    HMENU menu = nullptr;
    int width = 0;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        if (!w || (w->style & WS_CHILD) || !w->menu) return nullptr;
        menu = w->menu;
        width = w->rect.right - w->rect.left;
    }
    if (!LayOutMenuBar(menu, width, items)) return nullptr;
    return menu;
}

// Boxes are relative to the bar's top left; the result is rows times SM_CYMENU, 0 for none. Width
// 100 with items 52, 40 and 30 wide: 0..52 and 52..92 on the first row, then 92 + 30 > 100 starts
// row two.
int LayOutMenuBar(HMENU menu, int width, std::vector<MenuItemBox>* items) {
    std::vector<std::tuple<UINT, std::string, UINT, bool>> raw;
    items->clear();
    if (!menu || !MenuSnapshot(menu, &raw) || raw.empty()) return 0;
    text::Font f = MenuFont();
    int row = GetSystemMetrics(SM_CYMENU), x = 0, y = 0;
    for (auto& [id, t, flags, popup] : raw) {
        RECT need = text::Measure(f, t, {0, 0, 0, 0}, DT_SINGLELINE | DT_CALCRECT);
        int w = need.right - need.left + 2 * kItemPadding;
        // A row is full when the next item does not fit; a break starts a new one.
        if (x > 0 && (x + w > width || (flags & (MF_MENUBREAK | MF_MENUBARBREAK)))) {
            x = 0;
            y += row;
        }
        items->push_back({id, t, flags, popup, {x, y, x + w, y + row}});
        x += w;
    }
    return y + row;
}

void UpdateMenuBar(HWND hwnd) {
    std::vector<MenuItemBox> items;
    HMENU menu = nullptr;
    int width = 0;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        if (!w || (w->style & WS_CHILD)) return;
        menu = w->menu;
        width = w->rect.right - w->rect.left;
    }
    // Laid out without the lock; only the result is stored under it.
    int height = menu ? LayOutMenuBar(menu, width, &items) : 0;
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) return;
    bool moved = w->menuBarHeight != height;
    w->menuBarHeight = height;
    // menuBarDirty marks a bar that still needs painting.
    w->menuBarDirty = height > 0;
    // The client area moved: all of it is drawn again.
    if (moved) InvalidateLocked(w, nullptr, true, 2);
    // Wakes the window's thread so it sees the change.
    if (auto it = M().threads.find(w->thread); it != M().threads.end()) it->second->cv.notify_all();
    M().changed.notify_all();
}

void PaintMenuBar(HWND hwnd) {
    std::vector<MenuItemBox> items;
    int hot, height;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        if (!w) return;
        // Cleared first, so a change made while drawing marks the bar again.
        w->menuBarDirty = false;
        hot = w->menuBarHot;
        height = w->menuBarHeight;
    }
    if (!height || !MenuBarOf(hwnd, &items)) return;
    RECT wr;
    GetWindowRect(hwnd, &wr);
    HDC dc = GetWindowDC(hwnd);
    // Window device context coordinates: the bar fills the top of the window rectangle.
    RECT bar{0, 0, wr.right - wr.left, height};
    FillRect(dc, &bar, GetSysColorBrush(COLOR_MENU));
    HGDIOBJ oldFont = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    for (size_t i = 0; i < items.size(); ++i) {
        const MenuItemBox& it = items[i];
        // Separators leave their box unpainted.
        if (it.flags & MF_SEPARATOR) continue;
        bool selected = static_cast<int>(i) == hot, grayed = (it.flags & (MF_GRAYED | MF_DISABLED)) != 0;
        if (selected) FillRect(dc, &it.rect, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(grayed ? COLOR_GRAYTEXT : selected ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT));
        RECT r = it.rect;
        DrawTextA(dc, it.text.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    SelectObject(dc, oldFont);
    ReleaseDC(hwnd, dc);
}

int MenuBarItemAt(HWND hwnd, POINT screen) {
    std::vector<MenuItemBox> items;
    RECT wr;
    if (!MenuBarOf(hwnd, &items) || !GetWindowRect(hwnd, &wr)) return -1;
    // Screen point to window-relative; -1 below the bar or between items.
    POINT p{screen.x - wr.left, screen.y - wr.top};
    int height;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        height = w ? w->menuBarHeight : 0;
    }
    if (p.y >= height) return -1;
    for (size_t i = 0; i < items.size(); ++i)
        if (PtInRect(&items[i].rect, p)) return static_cast<int>(i);
    return -1;
}

void TrackMenuBar(HWND hwnd, bool byMouse, LPARAM lp) {
    std::vector<MenuItemBox> items;
    HMENU bar = MenuBarOf(hwnd, &items);
    // Nobody to choose (no driver, no display): the menu does not open.
    if (!bar || t_inMenuBar || !IsWindowEnabled(hwnd) || (!DriverActive() && !display::Enabled())) return;
    int hot = 0;
    bool open = true, byKey = !byMouse;
    if (byMouse) {
        // By mouse lp holds the screen point; by key it is the mnemonic character, or 0 for Alt or
        // F10 alone.
        hot = MenuBarItemAt(hwnd, {static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))});
    } else if (lp) {
        hot = MnemonicItem(items, static_cast<int>(lp));
    } else {
        open = false;  // Alt or F10 alone: the first item is selected
    }
    if (hot < 0) {
        // An unknown letter beeps; a click beside items is silent.
        if (!byMouse) MessageBeep(0);
        return;
    }
    t_inMenuBar = true;
    NextMenuOpensByKey(byKey);
    SendMessageA(hwnd, WM_ENTERMENULOOP, FALSE, 0);
    SendMessageA(hwnd, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
    UINT chosen = 0;
    while (IsWindow(hwnd)) {
        // WM_INITMENU and WM_INITMENUPOPUP may change the bar.
        if (!MenuBarOf(hwnd, &items)) break;
        // Keeps hot in range if the bar lost items.
        hot = std::clamp(hot, 0, static_cast<int>(items.size()) - 1);
        ShowHot(hwnd, hot);
        Select(hwnd, bar, items, hot, byMouse);
        // Not opening, or an item that cannot open: the keys move along the bar until one opens.
        if (!open || !Usable(items[hot])) {
            open = false;
            if (!BarKeys(hwnd, items, &hot, &open, &byKey)) break;
            NextMenuOpensByKey(byKey);
            continue;
        }
        const MenuItemBox& it = items[hot];
        if (!it.popup) {
            chosen = it.id;
            break;
        }
        RECT wr;
        GetWindowRect(hwnd, &wr);
        int next = -1;
        // A popup item's id holds its sub-menu handle; the drop-down opens below the item, in
        // screen coordinates.
        chosen = RunPopupMenu(reinterpret_cast<HMENU>(static_cast<UINT_PTR>(it.id)), TPM_LEFTALIGN | TPM_TOPALIGN,
                              wr.left + it.rect.left, wr.top + it.rect.bottom, hwnd, hot, &next);
        // Ends on a chosen command or a close without a switch; kBackToBar returns to the bar,
        // another index opens that item.
        if (chosen || next == -1) break;
        if (next == kBackToBar) open = false;
        else hot = next;
    }
    ShowHot(hwnd, -1);
    NextMenuOpensByKey(false);
    // So the Alt release that ended the menu does not select the bar again.
    ForgetAltPress();
    // Flags 0xFFFF with no menu tell the window the menu closed.
    SendMessageA(hwnd, WM_MENUSELECT, MAKEWPARAM(0, 0xFFFF), 0);
    SendMessageA(hwnd, WM_EXITMENULOOP, FALSE, 0);
    t_inMenuBar = false;
    // Posted after the loop has ended and WM_EXITMENULOOP was sent.
    if (chosen) PostMessageA(hwnd, WM_COMMAND, chosen, 0);
}

}  // namespace winlayer::ui
