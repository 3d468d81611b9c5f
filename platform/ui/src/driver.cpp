// The in-process driver: finding windows, reading controls and acting on
// them on the threads that own them.
#include "winlayer/driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <tuple>

#include "display.h"
#include "menus.h"
#include "model.h"
#include "winlayer/gdi.h"

namespace winlayer::ui {
int ButtonCheck(HWND hwnd);
HANDLE StaticImage(HWND hwnd);
// Fills the item texts, their data and the current index; DrawnItems returns nothing when it
// reports false.
bool ListItems(HWND hwnd, std::vector<std::string>* texts, std::vector<LPARAM>* data, int* cur);
void ListUserSelect(HWND hwnd, int index, bool dbl);
bool DrawListItem(HWND hwnd, int index, HDC dc);
// Tuple fields in the order TreeItems unpacks them: item, parent, depth, text, state bits,
// parameter and children count.
bool TreeSnapshot(HWND hwnd, std::vector<std::tuple<HTREEITEM, HTREEITEM, int, std::string, UINT, LPARAM, int>>* out);
bool TreeUserExpand(HWND hwnd, HTREEITEM item);
bool TreeUserClick(HWND hwnd, HTREEITEM item, bool onCheckBox);
bool TreeUserSpace(HWND hwnd, HTREEITEM item);
bool ProgressState(HWND hwnd, int* low, int* high, int* pos);
bool PopupSnapshot(HMENU* menu, HWND* owner);
bool PopupChoose(UINT id, bool dismiss);
// Each tuple is a command ID, text, flags and whether the item opens a submenu, in the order
// MenuItems unpacks them.
bool MenuSnapshot(HMENU menu, std::vector<std::tuple<UINT, std::string, UINT, bool>>* out);
bool MenuHasCommand(HMENU menu, UINT id, bool* enabled);
// Each tuple is a window, icon ID, callback message, icon and tip, as TrayIcons unpacks them.
std::vector<std::tuple<HWND, UINT, UINT, HICON, std::string>> TraySnapshot();

namespace {
// Set by Activate and cleared by Deactivate; atomic because it is read from any thread.
std::atomic<bool> g_active{false};
}

bool DriverActive() {
    if (g_active) return true;
    const char* e = getenv("WINLAYER_DRIVER");
    // A non-empty WINLAYER_DRIVER keeps the driver active even after Deactivate.
    return e && *e;
}

}  // namespace winlayer::ui

using namespace winlayer::ui;

namespace winlayer::driver {

namespace {
using Clock = std::chrono::steady_clock;

// Runs fn on the owner's thread and waits until that thread is idle again.
bool Perform(HWND hwnd, std::function<void()> fn, DWORD timeoutMs = 10000) {
    Activate();
    WindowPtr w = winlayer::ui::Find(hwnd);
    if (!w) return false;
    // When the caller owns the window, fn runs inline and true is returned at once, without any
    // wait for idle.
    if (w->thread == GetCurrentThreadId()) {
        fn();
        return true;
    }
    // The call is shared with the owner's queue, so it stays alive there even if this wait gives
    // up first.
    auto call = std::make_shared<DriverCall>();
    call->fn = std::move(fn);
    Guard g(Lock());
    auto q = QueueLocked(w->thread);
    // A dead queue takes no call and fails at once.
    if (q->dead) return false;
    q->calls.push_back(call);
    // Wakes the owner thread if it is waiting on its queue.
    q->cv.notify_all();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Done when the thread is idle after the call: either the call returned,
    // or it opened a loop (a modal dialog, a menu) that now waits.
    auto settled = [&] {
        // Idle counts only once it comes after the call: idleSeq has to pass the value recorded
        // when the call finished (or, for a call still running in a loop, when it started). An
        // idle state from before the call is not enough.
        if (call->done && q->loopEnded) return true;
        if (!q->idle) return false;
        if (call->done) return q->idleSeq > call->idleAfter;
        return call->started && q->idleSeq > call->idleAtStart;
    };
    while (!settled() && !q->dead) {
        // The wait releases the model lock until the model changes. On timeout the result is
        // whether the call began, so a call that opened a modal loop still counts as done.
        if (M().changed.wait_until(g, deadline) == std::cv_status::timeout) return call->started;
    }
    return call->started;
}

// Requires the model lock. Visibility is not filled here; callers read it after the lock is
// released.
WindowInfo InfoLocked(const WindowPtr& w) {
    WindowInfo i;
    i.hwnd = w->hwnd;
    i.className = w->className;
    i.text = w->text;
    i.id = static_cast<int>(w->id);
    i.style = w->style;
    i.enabled = !(w->style & WS_DISABLED);
    i.parent = w->parent;
    i.owner = w->owner;
    i.thread = w->thread;
    i.resourceId = w->resourceId;
    i.dialog = w->isDialog;
    i.messageBox = w->isMessageBox;
    i.modal = w->modal;
    return i;
}

bool Matches(const WindowInfo& i, const Query& q) {
    // Empty, negative or null fields match anything; class names match in any case, captions only
    // exactly.
    if (!q.className.empty() && Upper(q.className) != Upper(i.className)) return false;
    if (!q.caption.empty() && q.caption != i.text) return false;
    // A resource ID matches dialogs only, and a control ID matches child windows only.
    if (q.resourceId >= 0 && (i.resourceId != q.resourceId || !i.dialog)) return false;
    if (q.controlId >= 0 && (i.id != q.controlId || !(i.style & WS_CHILD))) return false;
    if (q.parent && i.parent != q.parent) return false;
    if (q.visibleOnly && !i.visible) return false;
    if (q.topLevelOnly && (i.style & WS_CHILD)) return false;
    if (q.messageBoxesOnly && !i.messageBox) return false;
    return true;
}
}  // namespace

void Activate() { g_active = true; }
void Deactivate() { g_active = false; }
bool Active() { return DriverActive(); }

std::vector<WindowInfo> Windows(const Query& q) {
    std::vector<WindowInfo> all;
    {
        // A dialog shows to the driver once its initialisation has run.
        Guard g(Lock());
        for (auto& [h, w] : M().windows) {
            // A window stays hidden from the driver while it, or any window above it, is still
            // initialising.
            bool hidden = w->initializing;
            for (WindowPtr p = FindLocked(w->parent); p && !hidden; p = FindLocked(p->parent)) hidden = p->initializing;
            if (!hidden) all.push_back(InfoLocked(w));
        }
    }
    std::vector<WindowInfo> out;
    for (auto& i : all) {
        // Visibility is read for each match after the model lock has been released.
        i.visible = IsWindowVisible(i.hwnd);
        if (Matches(i, q)) out.push_back(i);
    }
    return out;
}

HWND Find(const Query& q) {
    auto v = Windows(q);
    // Of several matches, the last one in the model's window order is returned.
    return v.empty() ? nullptr : v.back().hwnd;
}

HWND FindDialog(int resourceId) {
    Query q;
    q.resourceId = resourceId;
    return Find(q);
}

HWND WaitFor(const Query& q, DWORD timeoutMs) {
    Activate();
    HWND h = nullptr;
    // Polls until a match appears; on timeout the result is null.
    RunUntil([&] { return (h = Find(q)) != nullptr; }, timeoutMs);
    return h;
}

HWND WaitForDialog(int resourceId, DWORD timeoutMs) {
    Query q;
    q.resourceId = resourceId;
    // Dialogs are found even before they are shown.
    q.visibleOnly = false;
    return WaitFor(q, timeoutMs);
}

WindowInfo Describe(HWND hwnd) {
    WindowInfo i;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        // An unknown handle gives a default WindowInfo, whose hwnd Read checks.
        if (!w) return i;
        i = InfoLocked(w);
    }
    i.visible = IsWindowVisible(hwnd);
    return i;
}

HWND Control(HWND dialog, int id) { return GetDlgItem(dialog, id); }

bool RunUntil(const std::function<bool()>& cond, DWORD timeoutMs) {
    Activate();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool uiThread;
    {
        Guard g(Lock());
        DWORD me = GetCurrentThreadId();
        // The caller counts as a window thread when it owns any window. Such a thread must pump
        // its own messages here, or its windows could never change while it waits.
        uiThread = std::any_of(M().windows.begin(), M().windows.end(), [&](auto& p) { return p.second->thread == me; });
    }
    while (!cond()) {
        if (Clock::now() >= deadline) return false;
        if (uiThread) {
            MSG m;
            bool any = false;
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                any = true;
                // WM_QUIT is posted again so the caller's own loop still sees it, and draining
                // stops.
                if (m.message == WM_QUIT) {
                    PostQuitMessage(static_cast<int>(m.wParam));
                    break;
                }
                TranslateMessage(&m);
                DispatchMessageA(&m);
                // The condition is checked after each dispatched message, not only once per round.
                if (cond()) return true;
            }
            if (!any) {
                Guard g(Lock());
                // With nothing to dispatch, the thread waits up to 5 ms for its queue to get work.
                CurrentQueueLocked()->cv.wait_for(g, std::chrono::milliseconds(5));
            }
        } else {
            Guard g(Lock());
            // Other threads wait up to 5 ms for any model change, then test the condition again.
            M().changed.wait_for(g, std::chrono::milliseconds(5));
        }
    }
    return true;
}

// An empty call that returns once the owner thread has been idle after it.
bool WaitIdle(HWND hwnd, DWORD timeoutMs) { return Perform(hwnd, [] {}, timeoutMs); }

void WaitShown() { display::WaitShown(); }

// ---- reading ----

std::vector<TreeItem> TreeItems(HWND tree) {
    std::vector<std::tuple<HTREEITEM, HTREEITEM, int, std::string, UINT, LPARAM, int>> raw;
    std::vector<TreeItem> out;
    if (!TreeSnapshot(tree, &raw)) return out;
    std::map<HTREEITEM, bool> hasKids;
    for (auto& r : raw)
        if (std::get<1>(r)) hasKids[std::get<1>(r)] = true;
    for (auto& [item, parent, depth, text, state, param, children] : raw) {
        TreeItem t;
        t.item = item;
        t.parent = parent;
        t.depth = depth;
        t.text = text;
        // The state image index is held in bits 12 to 15: state 0x2000 gives 2.
        t.stateImage = static_cast<int>((state & TVIS_STATEIMAGEMASK) >> 12);
        t.expanded = (state & TVIS_EXPANDED) != 0;
        // An item shows an expand button if it reports children or has any in the snapshot.
        t.hasButton = children != 0 || hasKids[item];
        t.param = param;
        t.selected = (state & TVIS_SELECTED) != 0;
        out.push_back(t);
    }
    return out;
}

ControlState Read(HWND control) {
    ControlState s;
    WindowInfo i = Describe(control);
    // An unknown control gives a default state; class-specific fields are filled only for their
    // own class.
    if (!i.hwnd) return s;
    s.className = i.className;
    s.text = i.text;
    s.id = i.id;
    s.style = i.style;
    s.visible = i.visible;
    s.enabled = i.enabled;
    s.readOnly = (i.style & ES_READONLY) != 0;
    std::string cls = Upper(i.className);
    if (cls == "BUTTON") s.check = ButtonCheck(control);
    if (cls == "STATIC") s.icon = static_cast<HICON>(StaticImage(control));
    if (cls == "LISTBOX" || cls == "COMBOBOX") ListItems(control, &s.items, &s.itemData, &s.selection);
    if (cls == "MSCTLS_PROGRESS32") ProgressState(control, &s.progressLow, &s.progressHigh, &s.progressPos);
    if (cls == "SYSTREEVIEW32") s.tree = TreeItems(control);
    return s;
}

ControlState Read(HWND dialog, int id) { return Read(GetDlgItem(dialog, id)); }

std::string Text(HWND dialog, int id) { return Read(dialog, id).text; }

std::vector<std::string> DrawnItems(HWND control) {
    std::vector<std::string> out;
    Perform(control, [&] {
        std::vector<std::string> texts;
        std::vector<LPARAM> data;
        int cur;
        if (!ListItems(control, &texts, &data, &cur)) return;
        for (size_t k = 0; k < texts.size(); ++k) {
            // Each item is drawn into a fresh recording DC on the owner's thread, and its text
            // operations are joined with '|': an item drawing "Name" and "42" gives "Name|42".
            HDC dc = gdi::CreateRecordingDC(control);
            DrawListItem(control, static_cast<int>(k), dc);
            std::string joined;
            for (auto& op : gdi::Recorded(dc))
                if (op.kind == gdi::DrawOp::Text) joined += (joined.empty() ? "" : "|") + op.text;
            DeleteDC(dc);
            out.push_back(joined);
        }
    });
    return out;
}

std::vector<gdi::DrawOp> Paint(HWND window) {
    std::vector<gdi::DrawOp> out;
    if (!Perform(window, [window] {
            {
                Guard g(Lock());
                // Clears what the window and each of its descendants recorded, breadth first; this
                // stops if the window itself is unknown.
                std::vector<WindowPtr> tree{FindLocked(window)};
                for (size_t i = 0; i < tree.size() && tree[i]; ++i) {
                    tree[i]->painted.clear();
                    for (HWND c : tree[i]->children)
                        if (WindowPtr k = FindLocked(c)) tree.push_back(k);
                }
            }
            // UPDATENOW repaints synchronously, so the records are refilled before the call
            // returns.
            RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        }))
        return out;
    Guard g(Lock());
    std::function<void(const WindowPtr&, POINT)> collect = [&](const WindowPtr& w, POINT origin) {
        // Hidden windows, and everything under them, contribute nothing.
        if (!(w->style & WS_VISIBLE)) return;
        for (gdi::DrawOp op : w->painted) {
            op.origin = origin;
            out.push_back(std::move(op));
        }
        for (HWND c : w->children)
            if (WindowPtr k = FindLocked(c)) collect(k, {origin.x + k->rect.left, origin.y + k->rect.top});
    };
    if (WindowPtr w = FindLocked(window)) collect(w, {0, 0});
    return out;
}

std::vector<std::string> PaintedTexts(HWND window) {
    std::vector<std::string> texts;
    for (auto& op : Paint(window))
        if (op.kind == gdi::DrawOp::Text) texts.push_back(op.text);
    return texts;
}

// ---- acting ----

// A person reaches a control only where it and the windows around it are
// enabled (a modal dialog disables its owner).
bool Reachable(HWND control) {
    Guard g(Lock());
    // Walks up through parents only while the window is a child, so the top-level window is the
    // last one checked.
    for (WindowPtr w = FindLocked(control); w; w = (w->style & WS_CHILD) ? FindLocked(w->parent) : nullptr)
        if (w->style & WS_DISABLED) return false;
    return FindLocked(control) != nullptr;
}

bool Click(HWND control) {
    if (!Reachable(control)) return false;
    return Perform(control, [control] {
        // Button click: press and release on the control.
        SendMessageA(control, WM_LBUTTONDOWN, MK_LBUTTON, 0);
        SendMessageA(control, WM_LBUTTONUP, 0, 0);
    });
}

bool Click(HWND dialog, int id) { return Click(GetDlgItem(dialog, id)); }

bool SetCheck(HWND dialog, int id, int state) {
    HWND c = GetDlgItem(dialog, id);
    if (!c) return false;
    // Three clicks cover a three-state box's whole cycle. A state that clicking never reaches
    // gives false after three tries.
    for (int k = 0; k < 3; ++k) {
        if (ButtonCheck(c) == state) return true;
        if (!Click(c)) return false;
    }
    return ButtonCheck(c) == state;
}

bool Type(HWND edit, const std::string& text) {
    if (!IsWindow(edit)) return false;
    return Perform(edit, [edit, text] {
        SetFocus(edit);
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            // CR LF counts as one line break; a lone CR or LF is one too.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
            if (c == '\n' || c == '\r') {
                // A line break is a Return key press, with no WM_CHAR posted for it.
                PostMessageA(edit, WM_KEYDOWN, VK_RETURN, 0);
                continue;
            }
            // Each byte is posted as a character through the owner's message loop; the unsigned
            // cast keeps bytes of 0x80 and above from being sign-extended.
            PostMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 0);
        }
    });
}

bool SetText(HWND dialog, int id, const std::string& text) {
    HWND e = GetDlgItem(dialog, id);
    if (!e) return false;
    if (!Perform(e, [e] {
            SetFocus(e);
            // The old text is selected and cleared first; if that step cannot run, nothing is
            // typed.
            SendMessageA(e, EM_SETSEL, 0, -1);
            SendMessageA(e, WM_CLEAR, 0, 0);
        }))
        return false;
    return Type(e, text);
}

bool PressKey(HWND hwnd, int vk) { return PressKeys(hwnd, {vk}); }

bool PressKeys(HWND hwnd, const std::vector<int>& keys) {
    if (!IsWindow(hwnd)) return false;
    return Perform(hwnd, [hwnd, keys] {
        SetFocus(hwnd);
        // With Alt held, and F10, the keyboard gives the system's key messages.
        bool alt = false;
        // Once Alt is down, later keys and every key's release use WM_SYSKEY* messages, as do Alt
        // and F10 themselves.
        auto system = [&](int vk) { return alt || vk == VK_MENU || vk == VK_F10; };
        for (int vk : keys) {
            PostMessageA(hwnd, system(vk) ? WM_SYSKEYDOWN : WM_KEYDOWN, static_cast<WPARAM>(vk), 0);
            // Alt with a letter or digit also posts WM_SYSCHAR with the lower-case character. For
            // example, {VK_MENU, 'F'} gives Alt down, F down, 'f', F up, Alt up.
            if (alt && ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')))
                PostMessageA(hwnd, WM_SYSCHAR, static_cast<WPARAM>(tolower(vk)), 0);
            alt |= vk == VK_MENU;
        }
        // Keys are released in reverse order; alt is cleared only when Alt itself is released.
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
            PostMessageA(hwnd, system(*it) ? WM_SYSKEYUP : WM_KEYUP, static_cast<WPARAM>(*it), 0);
            if (*it == VK_MENU) alt = false;
        }
    });
}

bool Select(HWND list, int index) {
    return IsWindow(list) && Perform(list, [list, index] { ListUserSelect(list, index, false); });
}

bool DoubleClick(HWND list, int index) {
    return IsWindow(list) && Perform(list, [list, index] { ListUserSelect(list, index, true); });
}

bool MouseMove(HWND control) {
    if (!IsWindow(control)) return false;
    RECT r;
    GetWindowRect(control, &r);
    // The cursor moves to the window's centre in screen coordinates, and the move message carries
    // the client centre: a 100 x 40 client gives (50, 20).
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return Perform(control, [control] {
        RECT c;
        GetClientRect(control, &c);
        PostMessageA(control, WM_MOUSEMOVE, 0, MAKELPARAM(c.right / 2, c.bottom / 2));
    });
}

bool Close(HWND window) {
    // SC_CLOSE is posted, so closing goes through the window's own WM_SYSCOMMAND handling.
    return IsWindow(window) && Perform(window, [window] { PostMessageA(window, WM_SYSCOMMAND, SC_CLOSE, 0); });
}

bool ChooseMenu(HWND window, UINT command) {
    HMENU m = GetMenu(window);
    bool enabled = false;
    // The command must exist in the window's menu and be enabled; otherwise nothing is posted.
    if (!m || !MenuHasCommand(m, command, &enabled) || !enabled) return false;
    return Perform(window, [window, command] { PostMessageA(window, WM_COMMAND, command, 0); });
}

bool ChooseSystemMenu(HWND window, UINT command) {
    HMENU m = GetSystemMenu(window, FALSE);
    bool enabled = false;
    if (!m || !MenuHasCommand(m, command, &enabled) || !enabled) return false;
    return Perform(window, [window, command] { PostMessageA(window, WM_SYSCOMMAND, command, 0); });
}

bool ExpandTreeItem(HWND tree, HTREEITEM item) {
    bool ok = false;
    // Succeeds only if the call ran and the tree reported success.
    return Perform(tree, [&] { ok = TreeUserExpand(tree, item); }) && ok;
}

bool ClickTreeItem(HWND tree, HTREEITEM item, bool onCheckBox) {
    bool ok = false;
    return Perform(tree, [&] { ok = TreeUserClick(tree, item, onCheckBox); }) && ok;
}

bool OpenTreePath(HWND tree, const std::vector<std::string>& labels) {
    // The walk starts at the tree's top; the top counts as open.
    HTREEITEM at = nullptr;  // the tree's top
    bool open = true;
    for (size_t i = 0; i < labels.size(); ++i) {
        // An item is expanded before its children are searched, unless it was already expanded.
        if (!open && !ExpandTreeItem(tree, at)) return false;
        HTREEITEM next = nullptr;
        for (const TreeItem& it : TreeItems(tree))
            if (it.parent == at && it.text == labels[i]) {
                next = it.item;
                open = it.expanded;
            }
        if (!next) return false;
        at = next;
    }
    return at && ClickTreeItem(tree, at);
}

bool PressSpaceOnTreeItem(HWND tree, HTREEITEM item) {
    bool ok = false;
    return Perform(tree, [&] { ok = TreeUserSpace(tree, item); }) && ok;
}

bool Post(HWND hwnd, std::function<void()> fn) { return Perform(hwnd, std::move(fn)); }

// ---- popups ----

std::vector<MenuItem> MenuItems(HMENU menu) {
    std::vector<std::tuple<UINT, std::string, UINT, bool>> raw;
    std::vector<MenuItem> out;
    // A failed snapshot gives no items.
    MenuSnapshot(menu, &raw);
    for (auto& [id, text, flags, popup] : raw) out.push_back({id, text, flags, popup});
    return out;
}

namespace {
// Screen rectangles from laid-out items, in order.
void TakeRects(std::vector<MenuItem>* items, const std::vector<MenuItemBox>& boxes) {
    // Items and boxes are paired by index; items without a box keep their default rectangle.
    for (size_t i = 0; i < items->size() && i < boxes.size(); ++i) (*items)[i].rect = boxes[i].rect;
}
}  // namespace

Popup CurrentPopup() {
    Popup p;
    // With no popup open, a default Popup with open false is returned.
    if (!PopupSnapshot(&p.menu, &p.owner)) return p;
    p.open = true;
    p.items = MenuItems(p.menu);
    // Where its window shows the items (read on the menu's thread).
    std::vector<MenuItemBox> boxes;
    HMENU menu = p.menu;
    // Item rectangles are filled only when the menu window is shown and the owner thread answers
    // within 2 seconds.
    if (p.owner && MenuWindowShown() && Perform(p.owner, [&] { OpenMenuItemBoxes(menu, &boxes); }, 2000)) TakeRects(&p.items, boxes);
    return p;
}

std::vector<MenuItem> MenuBarItems(HWND window) {
    std::vector<MenuItemBox> boxes;
    HMENU bar = MenuBarOf(window, &boxes);
    RECT wr;
    if (!bar || !GetWindowRect(window, &wr)) return {};
    std::vector<MenuItem> items = MenuItems(bar);
    // The bar's boxes are relative to the window and are moved into screen coordinates.
    for (auto& b : boxes) OffsetRect(&b.rect, wr.left, wr.top);
    TakeRects(&items, boxes);
    return items;
}

std::vector<gdi::DrawOp> PaintMenuBar(HWND window) {
    if (!Perform(window, [window] { winlayer::ui::PaintMenuBar(window); })) return {};
    Guard g(Lock());
    WindowPtr w = FindLocked(window);
    // A copy of what the menu bar recorded, taken after it was painted on the owner's thread.
    return w ? w->menuBarPainted : std::vector<gdi::DrawOp>{};
}

Popup WaitForPopup(DWORD timeoutMs) {
    Activate();
    Popup p;
    RunUntil([&] { return (p = CurrentPopup()).open; }, timeoutMs);
    return p;
}

namespace {
bool FinishPopup(UINT id, bool dismiss) {
    HMENU menu;
    HWND owner;
    // The owner is read before choosing, since the popup is gone afterwards.
    if (!PopupSnapshot(&menu, &owner)) return false;
    if (!PopupChoose(id, dismiss)) return false;
    // Wait until the owner has handled the command.
    if (owner) WaitIdle(owner);
    return true;
}
}  // namespace

bool ChoosePopupItem(UINT command) { return FinishPopup(command, false); }
bool DismissPopup() { return FinishPopup(0, true); }

// ---- tray ----

std::vector<TrayIcon> TrayIcons() {
    std::vector<TrayIcon> out;
    for (auto& [h, id, cb, icon, tip] : TraySnapshot()) out.push_back({h, id, cb, icon, tip});
    return out;
}

bool TrayEvent(const TrayIcon& icon, UINT mouseMessage) {
    if (!IsWindow(icon.hwnd) || !icon.callbackMessage) return false;
    return Perform(icon.hwnd, [icon, mouseMessage] {
        // The icon ID goes in wParam and the mouse message in lParam of the callback.
        PostMessageA(icon.hwnd, icon.callbackMessage, icon.id, static_cast<LPARAM>(mouseMessage));
    });
}

bool ChooseTrayMenuItem(const TrayIcon& icon, UINT command, DWORD timeoutMs) {
    // A right press and release should open the icon's menu; the popup then has to appear within
    // the timeout.
    if (!TrayEvent(icon, WM_RBUTTONDOWN) || !TrayEvent(icon, WM_RBUTTONUP)) return false;
    if (!WaitForPopup(timeoutMs).open) return false;
    return ChoosePopupItem(command);
}

// ---- message boxes ----

std::vector<MessageBoxInfo> OpenMessageBoxes() {
    std::vector<MessageBoxInfo> out;
    Query q;
    q.messageBoxesOnly = true;
    for (auto& w : Windows(q)) {
        // Only visible message boxes are listed.
        if (!w.visible) continue;
        MessageBoxInfo b;
        b.hwnd = w.hwnd;
        b.owner = w.owner;
        b.thread = w.thread;
        b.caption = w.text;
        // The text comes from the child with ID 0xFFFF; without one it is empty.
        HWND label = GetDlgItem(w.hwnd, 0xFFFF);
        b.text = label ? Describe(label).text : "";
        std::vector<int> ids;
        for (int id : {IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO, IDTRYAGAIN, IDCONTINUE})
            if (GetDlgItem(w.hwnd, id)) ids.push_back(id);
        auto has = [&](int id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
        // The type comes from the buttons present: Yes, No and Cancel give MB_YESNOCANCEL, while a
        // box with OK alone keeps the default type.
        if (has(IDYES) && has(IDNO)) b.type = has(IDCANCEL) ? MB_YESNOCANCEL : MB_YESNO;
        else if (has(IDABORT)) b.type = MB_ABORTRETRYIGNORE;
        else if (has(IDRETRY)) b.type = MB_RETRYCANCEL;
        else if (has(IDOK) && has(IDCANCEL)) b.type = MB_OKCANCEL;
        out.push_back(b);
    }
    return out;
}

MessageBoxInfo WaitForMessageBox(DWORD timeoutMs) {
    Activate();
    MessageBoxInfo b;
    RunUntil([&] {
        auto v = OpenMessageBoxes();
        if (v.empty()) return false;
        // The last visible box listed is taken; on timeout a default MessageBoxInfo is returned.
        b = v.back();
        return true;
    }, timeoutMs);
    return b;
}

bool AnswerMessageBox(HWND box, int button) {
    HWND b = GetDlgItem(box, button);
    if (!b) return false;
    // Goes through Click, so a disabled button or box is not pressed.
    return Click(b);
}

}  // namespace winlayer::driver
