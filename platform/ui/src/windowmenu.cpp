// The window menu (the system menu) of a top-level window on a display. A
// window manager draws the title bar and shows a menu of its own there and on
// Alt+Space, so the items a program adds to its window menu have these roads:
// Alt+Space where the window manager leaves that key to the program
// (SC_KEYMENU with a blank); Shift+F10 and the Menu key, the keys of a
// shortcut menu, which window managers leave to programs (WM_CONTEXTMENU
// from the keyboard that no window on the way takes); and a right click on
// the menu bar, the top strip the program draws itself. Headless, the menu
// opens only through the driver (ChooseSystemMenu), as before.
#include "display.h"
#include "menus.h"
#include "model.h"

namespace winlayer::ui {

namespace {

// The platform's own items greyed where the window cannot do them now; Move
// and Size by the menu are left to the window manager's frame.
void GreyByState(HWND hwnd, HMENU m) {
    LONG style = GetWindowLongA(hwnd, GWL_STYLE);
    bool iconic = IsIconic(hwnd), zoomed = IsZoomed(hwnd);
    auto state = [&](UINT id, bool can) { EnableMenuItem(m, id, MF_BYCOMMAND | (can ? MF_ENABLED : MF_GRAYED)); };
    state(SC_RESTORE, iconic || zoomed);
    state(SC_MOVE, false);
    state(SC_SIZE, false);
    state(SC_MINIMIZE, (style & WS_MINIMIZEBOX) && !iconic);
    state(SC_MAXIMIZE, (style & WS_MAXIMIZEBOX) && !zoomed);
}

}  // namespace

bool TrackWindowMenu(HWND hwnd, POINT at, bool byKey) {
    HWND top = GetAncestor(hwnd, GA_ROOT);
    if (!top || !display::Enabled() || !(GetWindowLongA(top, GWL_STYLE) & WS_SYSMENU) || !IsWindowEnabled(top)) return false;
    HMENU m = GetSystemMenu(top, FALSE);
    if (!m) return false;
    GreyByState(top, m);
    SendMessageA(top, WM_INITMENU, reinterpret_cast<WPARAM>(m), 0);
    NextMenuOpensByKey(byKey);
    UINT chosen = RunPopupMenu(m, TPM_LEFTALIGN | TPM_TOPALIGN, at.x, at.y, top, -1, nullptr, true);
    if (chosen) PostMessageA(top, WM_SYSCOMMAND, chosen, 0);
    return true;
}

bool OnMenuBarAt(HWND hwnd, POINT screen) {
    RECT wr;
    if (!GetWindowRect(hwnd, &wr)) return false;
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    return w && !(w->style & WS_CHILD) && screen.x >= wr.left && screen.x < wr.right && screen.y >= wr.top &&
           screen.y < wr.top + w->menuBarHeight;
}

}  // namespace winlayer::ui
