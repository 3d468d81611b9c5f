// The driver: how tests and scripts operate the window system. It finds
// windows on any thread, reads every control's state, and acts as a user
// would (click, type, check, choose menu items, answer message boxes).
//
// An action runs on the thread that owns the window, inside whatever loop
// that thread is in (main loop, modal dialog, message box, menu), and the
// call returns once that thread is idle again: the action and everything it
// posted has been handled, or it opened a modal loop that now waits. Actions
// never block on a modal dialog they open.
//
// While the driver is active (any driver call, or WINLAYER_DRIVER set),
// message boxes and popup menus wait for the driver; otherwise a message box
// takes its default button and a popup menu closes at once, so programs that
// nobody drives never hang.
//
// With WINLAYER_DRIVER set, a program serves the driver over a Unix socket:
// the value is the socket's path relative to the machine directory (an
// absolute path is taken as it is; "1" means "winlayer-driver.sock"). The
// protocol is one command per line; see RemoteDriver below.
#pragma once

#include <commctrl.h>
#include <shellapi.h>
#include <winuser.h>

#include "winlayer/gdi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace winlayer::driver {

// Marks the process as driven (see above).
void Activate();
// Ends what Activate began (WINLAYER_DRIVER keeps the process driven).
void Deactivate();
bool Active();

// ---- finding windows ----
struct WindowInfo {
    HWND hwnd = nullptr;
    std::string className;
    std::string text;
    int id = 0;  // control id (GWL_ID)
    DWORD style = 0;
    bool visible = false;
    bool enabled = false;
    HWND parent = nullptr;
    HWND owner = nullptr;
    DWORD thread = 0;
    int resourceId = -1;  // the dialog template a dialog came from
    bool dialog = false;
    bool messageBox = false;
    bool modal = false;
};

struct Query {
    std::string className;    // empty: any (case-insensitive)
    std::string caption;      // empty: any (exact)
    int resourceId = -1;      // dialogs from this template
    int controlId = -1;       // children with this id
    HWND parent = nullptr;    // children of this window only
    bool visibleOnly = false;
    bool topLevelOnly = false;
    bool messageBoxesOnly = false;
};

std::vector<WindowInfo> Windows(const Query& q = {});
HWND Find(const Query& q);
HWND FindDialog(int resourceId);
// Waits until a matching window exists (visible, when asked); null on timeout.
HWND WaitFor(const Query& q, DWORD timeoutMs = 10000);
HWND WaitForDialog(int resourceId, DWORD timeoutMs = 10000);
WindowInfo Describe(HWND hwnd);
HWND Control(HWND dialog, int id);

// Runs until cond holds. On a thread with windows this thread's messages are
// served meanwhile.
bool RunUntil(const std::function<bool()>& cond, DWORD timeoutMs = 10000);
// Waits until the thread that owns hwnd is idle in a loop.
bool WaitIdle(HWND hwnd, DWORD timeoutMs = 10000);
// On a display: waits (bounded) until what was painted so far is on the
// screen, synced with the X server. Headless it returns at once.
void WaitShown();

// ---- reading controls ----
struct TreeItem {
    HTREEITEM item = nullptr;
    HTREEITEM parent = nullptr;
    int depth = 0;
    std::string text;
    int stateImage = 0;  // 0 none, 1 unchecked, 2 checked
    bool expanded = false;
    bool hasButton = false;
    LPARAM param = 0;
    bool selected = false;
};

struct ControlState {
    std::string className;
    std::string text;
    int id = 0;
    DWORD style = 0;
    bool visible = false;
    bool enabled = false;
    bool readOnly = false;
    int check = 0;  // buttons: BST_*
    std::vector<std::string> items;  // list and combo boxes
    std::vector<LPARAM> itemData;
    int selection = -1;
    int progressLow = 0, progressHigh = 0, progressPos = 0;
    std::vector<TreeItem> tree;
    HICON icon = nullptr;
};
ControlState Read(HWND control);
ControlState Read(HWND dialog, int id);
std::string Text(HWND dialog, int id);
std::vector<TreeItem> TreeItems(HWND tree);
// Asks the owner to draw every item of an owner-drawn list or combo box
// (WM_DRAWITEM into a recording device context) and returns the texts drawn
// for each item, joined by '|' when an item draws several.
std::vector<std::string> DrawnItems(HWND control);

// Paints the window and its children again as the paint cycle does
// (WM_ERASEBKGND and WM_PAINT, WM_CTLCOLOR* to the parents, WM_DRAWITEM for
// owner-drawn controls) on the thread that owns it, and returns what was
// drawn: parent before children, each operation with its window's origin in
// the painted window's client area. Hidden windows draw nothing.
std::vector<gdi::DrawOp> Paint(HWND window);
// The texts of what Paint drew, in order.
std::vector<std::string> PaintedTexts(HWND window);
// What Paint drew as pixels, without a display: the window and its children
// drawn off-screen as a display shows them (each child over its parent,
// except where it only draws lines).
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;  // 0x00RRGGBB, rows from the top
    // The pixel at a point of the window's client area as a COLORREF; CLR_INVALID outside.
    COLORREF At(int x, int y) const;
};
Picture PaintPicture(HWND window);

// ---- acting ----
bool Click(HWND control);
bool Click(HWND dialog, int id);
// Clicks a check box until it shows state (BST_UNCHECKED, BST_CHECKED, ...).
bool SetCheck(HWND dialog, int id, int state);
// Focuses the edit and types the text; "\r\n" or "\n" is the Return key.
bool Type(HWND edit, const std::string& text);
// Replaces an edit's whole text as a user would (select all, type).
bool SetText(HWND dialog, int id, const std::string& text);
bool PressKey(HWND hwnd, int vk);
// Presses the keys in order and lets them go in reverse, as Ctrl+Left is
// typed: {VK_CONTROL, VK_LEFT}. Alt, F10 and the keys pressed with Alt come
// as the system's keys (WM_SYSKEYDOWN/UP; a letter or digit with Alt also as
// WM_SYSCHAR), as the keyboard gives them.
bool PressKeys(HWND hwnd, const std::vector<int>& keys);
bool Select(HWND listOrCombo, int index);
bool DoubleClick(HWND list, int index);
bool MouseMove(HWND control);
// The close box of a window.
bool Close(HWND window);
// A menu item of a window's menu bar, or of its system menu.
bool ChooseMenu(HWND window, UINT command);
bool ChooseSystemMenu(HWND window, UINT command);
// Tree views: the expand button, a click on the label or the check box,
// and Space on the selected item.
bool ExpandTreeItem(HWND tree, HTREEITEM item);
bool ClickTreeItem(HWND tree, HTREEITEM item, bool onCheckBox = false);
bool PressSpaceOnTreeItem(HWND tree, HTREEITEM item);
// Opens the tree along item labels, from a top item down, and clicks the last.
bool OpenTreePath(HWND tree, const std::vector<std::string>& labels);
// Runs fn on the thread that owns hwnd, as an action.
bool Post(HWND hwnd, std::function<void()> fn);

// ---- popup menus (TrackPopupMenu) ----
struct MenuItem {
    UINT id = 0;
    std::string text;
    UINT flags = 0;  // MF_DEFAULT marks the menu's default item
    bool popup = false;
    RECT rect{};  // on the screen where it is shown (a menu bar, an open menu's window), else empty
};
struct Popup {
    bool open = false;
    HMENU menu = nullptr;
    HWND owner = nullptr;
    std::vector<MenuItem> items;
};
Popup CurrentPopup();
Popup WaitForPopup(DWORD timeoutMs = 10000);
bool ChoosePopupItem(UINT command);
bool DismissPopup();
std::vector<MenuItem> MenuItems(HMENU menu);
// The items of a window's menu bar with their rectangles on the screen, as
// the bar is laid out (and drawn) now; empty without a menu.
std::vector<MenuItem> MenuBarItems(HWND window);
// Draws a window's menu bar again on its thread and returns what was drawn,
// in the window's coordinates (the bar lies above the client area).
std::vector<gdi::DrawOp> PaintMenuBar(HWND window);

// ---- tray icons ----
struct TrayIcon {
    HWND hwnd = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    std::string tip;
};
std::vector<TrayIcon> TrayIcons();
// Sends the icon's callback message for a mouse message (WM_RBUTTONUP, ...).
bool TrayEvent(const TrayIcon& icon, UINT mouseMessage);
// Right-click on the icon, then the command in the popup it opens.
bool ChooseTrayMenuItem(const TrayIcon& icon, UINT command, DWORD timeoutMs = 10000);

// ---- message boxes ----
struct MessageBoxInfo {
    HWND hwnd = nullptr;
    HWND owner = nullptr;
    DWORD thread = 0;
    std::string text;
    std::string caption;
    UINT type = 0;
};
std::vector<MessageBoxInfo> OpenMessageBoxes();
MessageBoxInfo WaitForMessageBox(DWORD timeoutMs = 10000);
bool AnswerMessageBox(HWND box, int button);

// ---- clock, clipboard ----
// Timers run on the manual clock from the first call on (or with
// WINLAYER_CLOCK=manual); AdvanceClock fires what falls due.
void UseManualClock(bool manual = true);
bool ManualClock();
void AdvanceClock(DWORD ms);
uint64_t ClockNow();
std::string ClipboardText();

// ---- the socket ----
// The socket path the program serves (empty when not serving).
std::string SocketPath();
// Starts serving at path (the program does this itself for WINLAYER_DRIVER).
bool Serve(const std::string& path);

// A client of a program's driver socket. Commands (fields separated by
// TAB, handles in hex, texts with \t \n \r \\ escaped); every reply is data
// lines followed by "OK" or "ERR <reason>":
//   windows [className] [caption]    -> hwnd class id resId visible enabled text
//   dialog <resId>                    -> hwnd of a dialog from that template
//   read <hwnd>                       -> key=value lines of the control state
//   control <dialog> <id>             -> hwnd
//   click <hwnd> | check <dlg> <id> <state> | type <hwnd> <text>
//   settext <dlg> <id> <text> | key <hwnd> <vk> [<vk>...] | select <hwnd> <index>
//   dblclick <hwnd> <index> | mousemove <hwnd> | close <hwnd>
//   menu <hwnd> <id> | sysmenu <hwnd> <id>
//   popup | choose <id> | dismiss
//   menubar <hwnd> | popupitems      -> id left top right bottom text (items on the screen)
//   tray | trayevent <hwnd> <id> <msg> | traymenu <hwnd> <id> <command>
//   boxes | answer <hwnd> <button>
//   tree <hwnd> | expand <hwnd> <item> | treeclick <hwnd> <item> [check]
//   drawn <hwnd> | advance <ms> | clipboard | waitdialog <resId> <ms>
//   rect <hwnd>   -> left top right bottom on the screen (the display's, where there is one)
//   paint <hwnd>  -> hwnd kind left top right bottom value textColor bkColor text
//                    (rectangles in the painted window's client area, numbers in hex)
class RemoteDriver {
public:
    RemoteDriver() = default;
    ~RemoteDriver();
    RemoteDriver(const RemoteDriver&) = delete;
    RemoteDriver& operator=(const RemoteDriver&) = delete;
    bool Connect(const std::string& path, DWORD timeoutMs = 10000);
    // Sends one command; lines receives the data lines. True on "OK".
    // A program that does not answer within answerTimeoutMs fails the
    // command ("no answer") and the connection is closed.
    bool Command(const std::string& line, std::vector<std::string>* lines = nullptr);
    std::string error;
    DWORD answerTimeoutMs = 120000;

private:
    int fd_ = -1;
    std::string buffer_;
};

std::string Escape(const std::string& text);
std::string Unescape(const std::string& text);

}  // namespace winlayer::driver
