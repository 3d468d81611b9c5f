// Menus drawn by the window system: the menu bar of a window and the popup
// menus it opens share one item layout and one font.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "model.h"
#include "text.h"

namespace winlayer::ui {

// Menu bars. The bar's items with their rectangles in the window (rows of
// SM_CYMENU that wrap to the width); the bar's height, 0 without items.
struct MenuItemBox {
    UINT id;  // the sub-menu's handle for a popup item
    std::string text;
    UINT flags;  // MF_DEFAULT marks the menu's default item
    bool popup;
    RECT rect;
};
int LayOutMenuBar(HMENU menu, int width, std::vector<MenuItemBox>* items);
// The bar of a window as laid out for its width now (rectangles in the
// window); its menu, null when it has none.
HMENU MenuBarOf(HWND hwnd, std::vector<MenuItemBox>* items);
// The items of an open menu window showing menu, rectangles on the screen;
// false when no window shows it.
bool OpenMenuItemBoxes(HMENU menu, std::vector<MenuItemBox>* items);
bool MenuWindowShown();
// Lays the bar out again for the window's width (SetMenu, DrawMenuBar, a new
// size) and marks it for painting; the client area changes with its height.
void UpdateMenuBar(HWND hwnd);
// Draws the bar now (WM_NCPAINT) through a window device context.
void PaintMenuBar(HWND hwnd);
// The bar item under a point of the screen, -1 for none.
int MenuBarItemAt(HWND hwnd, POINT screen);
// The keyboard and mouse of the menu bar (DefWindowProc): SC_KEYMENU with the
// typed character (0: Alt or F10 alone), SC_MOUSEMENU at a point of the screen.
void TrackMenuBar(HWND hwnd, bool byMouse, LPARAM lp);
// Whether Alt went down and up with no other key between, asked once
// (keyboard.cpp); ForgetAltPress ends such a press (a menu loop took it).
bool AltPressedAlone();
void ForgetAltPress();
// The window menu of hwnd's top-level window at a point of the screen, on a
// display (windowmenu.cpp); false when it has none or cannot open it. byKey:
// a key opened it (its first item shows highlighted).
bool TrackWindowMenu(HWND hwnd, POINT at, bool byKey);
// Whether a point of the screen lies on the menu bar of a top-level window.
bool OnMenuBarAt(HWND hwnd, POINT screen);
// A popup menu's loop (menu.cpp); the chosen command, 0 for none. barItem: the
// bar item it drops from (-1: none; next then tells where the keys moved on);
// systemMenu: the window menu (WM_INITMENUPOPUP says so).
UINT RunPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner, int barItem, int* next, bool systemMenu = false);
// Whether a menu holds a command, and whether it is enabled.
bool MenuHasCommand(HMENU menu, UINT id, bool* enabled);
// The font of menus (DEFAULT_GUI_FONT).
text::Font MenuFont();

// A bar's drop-down closed by Escape: the bar stays selected.
constexpr int kBackToBar = -2;
// Whether the next popup menu this thread opens is opened by a key: it then
// shows its first item highlighted (popups.cpp; each opening takes it once).
void NextMenuOpensByKey(bool byKey);

// The items of a menu as a snapshot: (id or sub-menu, text, flags, popup).
bool MenuSnapshot(HMENU menu, std::vector<std::tuple<UINT, std::string, UINT, bool>>* out);

}  // namespace winlayer::ui
