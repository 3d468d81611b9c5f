// Menus (menu bars, sub-menus, the system menu, popup menus), tray icons and
// the clipboard.
#include <algorithm>
#include <cstring>
#include <map>

#include "display.h"
#include "menus.h"
#include "model.h"
#include "resformat.h"
#include "winlayer/resources.h"

namespace winlayer::ui {

namespace {

// One item: flags as stored by MakeEntry, id for a command item, sub for a popup item, and text
// only for string items.
struct MenuEntry {
    UINT flags = 0;
    UINT_PTR id = 0;
    std::string text;
    HMENU sub = nullptr;
};
// defaultItem is a command id or a position, as defaultByPosition says; MenuSnapshot reads it both
// ways, and it starts as (UINT)-1, which matches no position.
struct Menu {
    bool popup = false;
    std::vector<MenuEntry> items;
    UINT defaultItem = static_cast<UINT>(-1);
    bool defaultByPosition = false;
};

// Allocated once and never deleted, so no destructor runs at exit; every access is made under
// Lock().
std::map<HMENU, Menu>& Menus() {
    static auto* m = new std::map<HMENU, Menu>;
    return *m;
}

// The caller holds Lock(); null for an unknown handle, and the pointer stays valid until that menu
// is erased.
Menu* MenuLocked(HMENU h) {
    auto it = Menus().find(h);
    return it == Menus().end() ? nullptr : &it->second;
}

// Finds an item by command (searching sub-menus) or by position.
MenuEntry* ItemLocked(HMENU h, UINT pos, UINT flags, Menu** owner = nullptr, size_t* index = nullptr) {
    // By command the search is depth-first: a menu's own items are checked in order, each popup
    // item's sub-menu where it stands, and the first match wins. owner and index name the menu
    // that really holds the item, possibly a sub-menu, and callers insert or erase there.
    Menu* m = MenuLocked(h);
    if (!m) return nullptr;
    // By position only this menu counts, never its sub-menus.
    if (flags & MF_BYPOSITION) {
        if (pos >= m->items.size()) return nullptr;
        if (owner) *owner = m;
        if (index) *index = pos;
        return &m->items[pos];
    }
    for (size_t i = 0; i < m->items.size(); ++i) {
        MenuEntry& e = m->items[i];
        // Popup items never match by command, since they keep id 0 and carry the sub-menu in sub.
        if (!(e.flags & MF_POPUP) && e.id == pos) {
            if (owner) *owner = m;
            if (index) *index = i;
            return &e;
        }
        if (e.flags & MF_POPUP)
            if (MenuEntry* s = ItemLocked(e.sub, pos, flags, owner, index)) return s;
    }
    return nullptr;
}

MenuEntry MakeEntry(UINT flags, UINT_PTR id, LPCSTR text) {
    MenuEntry e;
    // The operation flags are dropped so stored flags describe only the item, e.g. MF_BYPOSITION |
    // MF_CHECKED from ModifyMenuA is stored as MF_CHECKED.
    e.flags = flags & ~(MF_BYPOSITION | MF_APPEND | MF_INSERT | MF_CHANGE | MF_DELETE | MF_REMOVE);
    // For a popup item the id argument is the sub-menu's handle.
    if (flags & MF_POPUP) e.sub = reinterpret_cast<HMENU>(id);
    else e.id = id;
    // Separators, bitmaps and owner-drawn items keep empty text; a null text also leaves it empty.
    if (!(flags & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW)) && text) e.text = text;
    return e;
}

// The caller holds Lock(); operator[] creates the map entry for the fresh handle.
HMENU NewMenuLocked(bool popup) {
    HMENU h = reinterpret_cast<HMENU>(NewHandleValue());
    Menus()[h].popup = popup;
    return h;
}

// The bytes are a U16 count, then for each item U32 flags, U32 id and a string; a popup item's own
// list follows it at once. Recursion stops at depth 16.
HMENU ParseMenu(res::Reader& r, bool popup, int depth) {
    HMENU h;
    {
        // The lock is held only to create the handle; AppendMenuA takes it itself for each item.
        Guard g(Lock());
        h = NewMenuLocked(popup);
    }
    uint16_t n = r.U16();
    // Stops once the reader fails; MenuFromBytes then destroys the partly built menu.
    for (uint16_t i = 0; i < n && r.ok; ++i) {
        UINT flags = r.U32();
        UINT id = r.U32();
        std::string text = r.Str();
        if ((flags & MF_POPUP) && depth < 16) {
            HMENU sub = ParseMenu(r, true, depth + 1);
            AppendMenuA(h, flags, reinterpret_cast<UINT_PTR>(sub), text.c_str());
        } else {
            // MF_POPUP is cleared so MakeEntry stores id as a command rather than as a sub-menu
            // handle.
            AppendMenuA(h, flags & ~MF_POPUP, id, text.c_str());
        }
    }
    return h;
}

// The open popup menu of TrackPopupMenu (one at a time, as on Windows).
struct OpenPopup {
    HMENU menu = nullptr;
    HWND owner = nullptr;
    // The thread in RunPopupMenu, woken when done is set.
    DWORD thread = 0;
    // Set by PopupChoose, PopupSwitch or MenusWindowGone; RunPopupMenu's modal loop ends on it.
    bool done = false;
    // The chosen command, 0 when dismissed.
    UINT chosen = 0;
    // While true, RunPopupMenu and TrackPopupMenuEx refuse another popup.
    bool open = false;
    int barItem = -1;  // a drop-down of the owner's menu bar: its item
    int next = -1;     // the bar item to go on with after it closed
};
// Guarded by Lock(); one popup for the whole process.
OpenPopup g_popup;

}  // namespace

// Null when the bytes do not parse to the end.
HMENU MenuFromBytes(const uint8_t* data, size_t size) {
    res::Reader r(data, size);
    HMENU h = ParseMenu(r, false, 0);
    if (!r.ok) {
        DestroyMenu(h);
        return nullptr;
    }
    return h;
}

// Ends a popup the window owns with nothing chosen, so the owner thread's loop returns.
void MenusWindowGone(HWND hwnd) {
    Guard g(Lock());
    if (g_popup.open && g_popup.owner == hwnd) {
        g_popup.done = true;
        g_popup.chosen = 0;
        WakeThreadLocked(g_popup.thread);
    }
}

// Driver side of popups.
bool PopupSnapshot(HMENU* menu, HWND* owner) {
    Guard g(Lock());
    if (!g_popup.open || g_popup.done) return false;
    *menu = g_popup.menu;
    *owner = g_popup.owner;
    return true;
}

// With dismiss the id is ignored and 0 is chosen; otherwise id must name an enabled command item
// of the popup or its sub-menus, else false and the popup stays open.
bool PopupChoose(UINT id, bool dismiss) {
    Guard g(Lock());
    if (!g_popup.open || g_popup.done) return false;
    if (!dismiss) {
        MenuEntry* e = ItemLocked(g_popup.menu, id, MF_BYCOMMAND);
        if (!e || (e->flags & (MF_GRAYED | MF_DISABLED))) return false;
    }
    g_popup.chosen = dismiss ? 0 : id;
    g_popup.done = true;
    WakeThreadLocked(g_popup.thread);
    M().changed.notify_all();
    return true;
}

// Appends to out without clearing it: per item the id (or the sub-menu handle as a UINT), text,
// flags with MF_DEFAULT added for the default item, and whether it is a popup.
bool MenuSnapshot(HMENU menu, std::vector<std::tuple<UINT, std::string, UINT, bool>>* out) {
    Guard g(Lock());
    Menu* m = MenuLocked(menu);
    if (!m) return false;
    for (size_t i = 0; i < m->items.size(); ++i) {
        const MenuEntry& e = m->items[i];
        bool isDefault = m->defaultByPosition ? i == m->defaultItem : !(e.flags & MF_POPUP) && e.id == m->defaultItem;
        out->emplace_back(static_cast<UINT>((e.flags & MF_POPUP) ? reinterpret_cast<UINT_PTR>(e.sub) : e.id), e.text,
                          e.flags | (isDefault ? MF_DEFAULT : 0), (e.flags & MF_POPUP) != 0);
    }
    return true;
}

// The bar item of a drop-down, -1 for a plain popup or none; owner is set only on success.
int PopupBarItem(HWND* owner) {
    Guard g(Lock());
    if (!g_popup.open || g_popup.done || g_popup.barItem < 0) return -1;
    *owner = g_popup.owner;
    return g_popup.barItem;
}

// Closes the popup with nothing chosen and records next; RunPopupMenu hands it out through *next,
// and TrackMenuBar opens that item or goes back to the bar.
void PopupSwitch(int next) {
    Guard g(Lock());
    if (!g_popup.open || g_popup.done) return;
    g_popup.chosen = 0;
    g_popup.next = next;
    g_popup.done = true;
    WakeThreadLocked(g_popup.thread);
    M().changed.notify_all();
}

bool PopupMenuKey(const MSG& m);
HWND OpenPopupMenuWindow(HMENU menu, HWND owner, int x, int y, UINT flags, bool headless);

// The popup menu's own loop: this thread keeps serving until one chooses;
// the chosen command, 0 for none. Keys of the thread go to the open menu.
UINT RunPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner, int barItem, int* next, bool systemMenu) {
    // -1 unless a switch is recorded below.
    if (next) *next = -1;
    {
        Guard g(Lock());
        // Another popup is open: nothing chosen.
        if (g_popup.open) return 0;
        g_popup = OpenPopup{menu, owner, GetCurrentThreadId(), false, 0, true, barItem, -1};
        M().changed.notify_all();
    }
    // Sent before the menu shows so the owner can update its items; LPARAM low word is the bar
    // item (0 for a plain popup), high word whether it is the system menu.
    if (owner)
        SendMessageA(owner, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(barItem < 0 ? 0 : barItem, systemMenu));
    // On a display the person chooses in the menu's window; the driver can too.
    HWND shown = OpenPopupMenuWindow(menu, owner, x, y, flags, barItem >= 0);
    // Serves this thread's messages until g_popup.done; PopupMenuKey takes the thread's keys.
    RunModalLoop(nullptr, &g_popup.done, false, PopupMenuKey);
    ClosePopupMenuWindow(shown);
    UINT chosen;
    {
        Guard g(Lock());
        chosen = g_popup.chosen;
        if (next) *next = g_popup.done ? g_popup.next : -1;
        // Reset so the next popup can open.
        g_popup = OpenPopup{};
        M().changed.notify_all();
    }
    return chosen;
}

// *enabled is written only when the command exists.
bool MenuHasCommand(HMENU menu, UINT id, bool* enabled) {
    Guard g(Lock());
    MenuEntry* e = ItemLocked(menu, id, MF_BYCOMMAND);
    if (!e) return false;
    *enabled = !(e->flags & (MF_GRAYED | MF_DISABLED));
    return true;
}

}  // namespace winlayer::ui

using namespace winlayer::ui;

HMENU CreateMenu() {
    Guard g(Lock());
    return NewMenuLocked(false);
}

HMENU CreatePopupMenu() {
    Guard g(Lock());
    return NewMenuLocked(true);
}

// Sub-menu handles are collected under the lock and destroyed after it is released, since
// DestroyMenu takes the lock itself; the whole tree goes. A handle already gone makes its call
// return FALSE.
BOOL DestroyMenu(HMENU menu) {
    std::vector<HMENU> subs;
    {
        Guard g(Lock());
        Menu* m = MenuLocked(menu);
        if (!m) return FALSE;
        for (auto& e : m->items)
            if (e.flags & MF_POPUP) subs.push_back(e.sub);
        Menus().erase(menu);
    }
    for (HMENU s : subs) DestroyMenu(s);
    return TRUE;
}

BOOL IsMenu(HMENU menu) {
    Guard g(Lock());
    return MenuLocked(menu) != nullptr;
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
    Guard g(Lock());
    Menu* m = MenuLocked(menu);
    if (!m) return FALSE;
    m->items.push_back(MakeEntry(flags, id, text));
    return TRUE;
}

// By position, a position past the end appends (items A, B and position 5 give at = 2). By command
// the new item goes before the found one in the menu that holds it, possibly a sub-menu; not
// found, it is appended to this menu.
BOOL InsertMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCSTR text) {
    Guard g(Lock());
    Menu* m = MenuLocked(menu);
    if (!m) return FALSE;
    size_t at = m->items.size();
    if (flags & MF_BYPOSITION) {
        if (position < at) at = position;
    } else {
        Menu* owner = nullptr;
        size_t index = 0;
        if (ItemLocked(menu, position, MF_BYCOMMAND, &owner, &index)) {
            owner->items.insert(owner->items.begin() + static_cast<long>(index), MakeEntry(flags, id, text));
            return TRUE;
        }
    }
    m->items.insert(m->items.begin() + static_cast<long>(at), MakeEntry(flags, id, text));
    return TRUE;
}

BOOL ModifyMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR id, LPCSTR text) {
    Guard g(Lock());
    MenuEntry* e = ItemLocked(menu, position, flags);
    if (!e) return FALSE;
    *e = MakeEntry(flags, id, text);
    return TRUE;
}

// The sub-menu of a removed popup item is not destroyed; its handle stays valid for the caller.
BOOL RemoveMenu(HMENU menu, UINT position, UINT flags) {
    Guard g(Lock());
    Menu* owner = nullptr;
    size_t index = 0;
    if (!ItemLocked(menu, position, flags, &owner, &index)) return FALSE;
    owner->items.erase(owner->items.begin() + static_cast<long>(index));
    return TRUE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
    HMENU sub = nullptr;
    {
        Guard g(Lock());
        Menu* owner = nullptr;
        size_t index = 0;
        MenuEntry* e = ItemLocked(menu, position, flags, &owner, &index);
        if (!e) return FALSE;
        if (e->flags & MF_POPUP) sub = e->sub;
        owner->items.erase(owner->items.begin() + static_cast<long>(index));
    }
    // Unlike RemoveMenu, the sub-menu goes with the item, destroyed outside the lock.
    if (sub) DestroyMenu(sub);
    return TRUE;
}

// By position only; null for a command item or a bad position.
HMENU GetSubMenu(HMENU menu, int position) {
    Guard g(Lock());
    Menu* m = MenuLocked(menu);
    if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return nullptr;
    const MenuEntry& e = m->items[position];
    return (e.flags & MF_POPUP) ? e.sub : nullptr;
}

int GetMenuItemCount(HMENU menu) {
    Guard g(Lock());
    Menu* m = MenuLocked(menu);
    return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int position) {
    Guard g(Lock());
    Menu* m = MenuLocked(menu);
    if (!m || position < 0 || static_cast<size_t>(position) >= m->items.size()) return static_cast<UINT>(-1);
    const MenuEntry& e = m->items[position];
    // (UINT)-1 for popup items as for bad positions.
    return (e.flags & MF_POPUP) ? static_cast<UINT>(-1) : static_cast<UINT>(e.id);
}

UINT GetMenuState(HMENU menu, UINT id, UINT flags) {
    Guard g(Lock());
    MenuEntry* e = ItemLocked(menu, id, flags);
    if (!e) return static_cast<UINT>(-1);
    if (e->flags & MF_POPUP) {
        Menu* s = MenuLocked(e->sub);
        // For a popup item the low byte of its flags and the sub-menu's item count in bits 8 to
        // 15: a grayed popup of 3 items gives MF_POPUP | MF_GRAYED | 0x300.
        return (e->flags & 0xFF) | (s ? static_cast<UINT>(s->items.size()) << 8 : 0);
    }
    return e->flags;
}

int GetMenuStringA(HMENU menu, UINT id, LPSTR buf, int size, UINT flags) {
    Guard g(Lock());
    MenuEntry* e = ItemLocked(menu, id, flags);
    if (!e) return 0;
    // Without a buffer, the full text length.
    if (!buf || size <= 0) return static_cast<int>(e->text.size());
    // At most size - 1 bytes plus the terminator: "Open" with size 3 gives "Op" and returns 2.
    int n = std::min<int>(static_cast<int>(e->text.size()), size - 1);
    memcpy(buf, e->text.data(), n);
    buf[n] = 0;
    return n;
}

UINT EnableMenuItem(HMENU menu, UINT id, UINT enable) {
    Guard g(Lock());
    // Only MF_BYPOSITION picks the lookup; the previous grayed and disabled bits are returned.
    MenuEntry* e = ItemLocked(menu, id, enable & MF_BYPOSITION);
    if (!e) return static_cast<UINT>(-1);
    UINT old = e->flags & (MF_GRAYED | MF_DISABLED);
    // MF_ENABLED is 0, so it clears both bits.
    e->flags = (e->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return old;
}

DWORD CheckMenuItem(HMENU menu, UINT id, UINT check) {
    Guard g(Lock());
    MenuEntry* e = ItemLocked(menu, id, check & MF_BYPOSITION);
    if (!e) return static_cast<DWORD>(-1);
    DWORD old = e->flags & MF_CHECKED;
    // MF_UNCHECKED is 0, so it clears the check.
    e->flags = (e->flags & ~MF_CHECKED) | (check & MF_CHECKED);
    return old;
}

// No item is checked here; MenuSnapshot decides which item, if any, is the default.
BOOL SetMenuDefaultItem(HMENU menu, UINT item, UINT byPosition) {
    Guard g(Lock());
    Menu* m = MenuLocked(menu);
    if (!m) return FALSE;
    m->defaultItem = item;
    m->defaultByPosition = byPosition != 0;
    return TRUE;
}

HMENU GetMenu(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    // Child windows have no menu bar.
    return w && !(w->style & WS_CHILD) ? w->menu : nullptr;
}

BOOL SetMenu(HWND hwnd, HMENU menu) {
    WindowPtr w = Find(hwnd);
    if (!w || (w->style & WS_CHILD)) return FALSE;
    {
        Guard g(Lock());
        w->menu = menu;
        // The old hot index may not exist in the new menu. The previous menu is not destroyed.
        w->menuBarHot = -1;
    }
    // Lays the bar out again; its height moves the client area.
    UpdateMenuBar(hwnd);
    return TRUE;
}

BOOL DrawMenuBar(HWND hwnd) {
    if (!IsWindow(hwnd)) return FALSE;
    UpdateMenuBar(hwnd);
    return TRUE;
}

// Built on first use per window and kept in sysMenu; revert destroys it and returns null, and the
// next call builds it again.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
    WindowPtr w = Find(hwnd);
    if (!w) return nullptr;
    HMENU old;
    {
        Guard g(Lock());
        old = w->sysMenu;
        if (revert) w->sysMenu = nullptr;
    }
    if (revert) {
        if (old) DestroyMenu(old);
        return nullptr;
    }
    if (old) return old;
    // The platform's items in the user-interface language (German or English; Windows-1252).
    bool german = PRIMARYLANGID(winlayer::UILanguage()) == LANG_GERMAN;
    HMENU m = CreatePopupMenu();
    AppendMenuA(m, MF_STRING, SC_RESTORE, german ? "&Wiederherstellen" : "&Restore");
    AppendMenuA(m, MF_STRING, SC_MOVE, german ? "&Verschieben" : "&Move");
    AppendMenuA(m, MF_STRING, SC_SIZE, german ? "&Gr\xf6\xdf" "e \xe4ndern" : "&Size");
    AppendMenuA(m, MF_STRING, SC_MINIMIZE, german ? "Mi&nimieren" : "Mi&nimize");
    AppendMenuA(m, MF_STRING, SC_MAXIMIZE, german ? "Ma&ximieren" : "Ma&ximize");
    AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(m, MF_STRING, SC_CLOSE, german ? "&Schlie\xdf" "en\tAlt+F4" : "&Close\tAlt+F4");
    Guard g(Lock());
    // Stored so later calls return the same menu.
    w->sysMenu = m;
    return m;
}

BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, void*) {
    if (!IsMenu(menu)) return FALSE;
    {
        Guard g(Lock());
        if (g_popup.open) return FALSE;
        // Nobody to choose (no driver, no display): closes at once.
        if (!DriverActive() && !display::Enabled()) return FALSE;
    }
    UINT chosen = RunPopupMenu(menu, flags, x, y, owner, -1, nullptr);
    // With TPM_RETURNCMD the command itself, 0 for none.
    if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
    if (chosen && owner && !(flags & TPM_NONOTIFY)) PostMessageA(owner, WM_COMMAND, chosen, 0);
    return chosen ? TRUE : FALSE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    // The reserved int and the rectangle are ignored.
    return TrackPopupMenuEx(menu, flags, x, y, owner, nullptr);
}

// FALSE when no popup is open.
BOOL EndMenu() { return PopupChoose(0, true) ? TRUE : FALSE; }

// ---- tray icons ----

namespace winlayer::ui {
namespace {
// Keyed by the pair hwnd and id.
struct TrayEntry {
    HWND hwnd;
    UINT id;
    UINT callback;
    HICON icon;
    std::string tip;
};
std::vector<TrayEntry>& Tray() {
    static auto* t = new std::vector<TrayEntry>;
    return *t;
}
}  // namespace

// Drops every icon the window added.
void TrayWindowGone(HWND hwnd) {
    Guard g(Lock());
    auto& t = Tray();
    t.erase(std::remove_if(t.begin(), t.end(), [&](const TrayEntry& e) { return e.hwnd == hwnd; }), t.end());
}

// A copy taken under the lock, usable after it is released.
std::vector<std::tuple<HWND, UINT, UINT, HICON, std::string>> TraySnapshot() {
    Guard g(Lock());
    std::vector<std::tuple<HWND, UINT, UINT, HICON, std::string>> out;
    for (auto& e : Tray()) out.emplace_back(e.hwnd, e.id, e.callback, e.icon, e.tip);
    return out;
}
}  // namespace winlayer::ui

namespace {
BOOL NotifyIconLocked(DWORD message, PNOTIFYICONDATAA data);
}  // namespace

BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data) {
    if (!data) return FALSE;
    BOOL ok;
    {
        Guard g(Lock());
        ok = NotifyIconLocked(message, data);
    }
    // The display is told after the lock is released.
    if (ok) display::ModelChanged();
    return ok;
}

namespace {
// The caller holds Lock(). fill copies only the fields uFlags names; the tip stops at the end of
// szTip even without a terminator.
BOOL NotifyIconLocked(DWORD message, PNOTIFYICONDATAA data) {
    auto& t = Tray();
    auto it = std::find_if(t.begin(), t.end(), [&](const TrayEntry& e) { return e.hwnd == data->hWnd && e.id == data->uID; });
    auto fill = [&](TrayEntry& e) {
        if (data->uFlags & NIF_MESSAGE) e.callback = data->uCallbackMessage;
        if (data->uFlags & NIF_ICON) e.icon = data->hIcon;
        if (data->uFlags & NIF_TIP) e.tip.assign(data->szTip, strnlen(data->szTip, sizeof data->szTip));
    };
    switch (message) {
        case NIM_ADD: {
            // Fails for a pair already added or a window that no longer exists; a new icon starts
            // with callback 0, no icon and no tip.
            if (it != t.end() || !FindLocked(data->hWnd)) return FALSE;
            TrayEntry e{data->hWnd, data->uID, 0, nullptr, {}};
            fill(e);
            t.push_back(e);
            break;
        }
        case NIM_MODIFY:
            if (it == t.end()) return FALSE;
            fill(*it);
            break;
        case NIM_DELETE:
            if (it == t.end()) return FALSE;
            t.erase(it);
            break;
        // Change nothing and notify no one; true only for a known icon.
        case NIM_SETFOCUS:
        case NIM_SETVERSION:
            return it != t.end();
        default: return FALSE;
    }
    M().changed.notify_all();
    return TRUE;
}
}  // namespace

// ---- clipboard ----

namespace {
// Clip keeps a copy of each format's bytes; ClipHandles keeps the block given to SetClipboardData,
// owned by the clipboard and freed when replaced or emptied.
std::map<UINT, std::string>& Clip() {
    static auto* c = new std::map<UINT, std::string>;
    return *c;
}
std::map<UINT, HGLOBAL>& ClipHandles() {
    static auto* c = new std::map<UINT, HGLOBAL>;
    return *c;
}
// The thread holding the clipboard open, 0 when closed; the owner stays after closing.
DWORD g_clipOpenBy = 0;
HWND g_clipOwner = nullptr;
}  // namespace

BOOL OpenClipboard(HWND owner) {
    Guard g(Lock());
    DWORD me = GetCurrentThreadId();
    // The opening thread may open again, which only replaces the owner.
    if (g_clipOpenBy && g_clipOpenBy != me) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    g_clipOpenBy = me;
    g_clipOwner = owner;
    return TRUE;
}

BOOL CloseClipboard() {
    Guard g(Lock());
    if (g_clipOpenBy != GetCurrentThreadId()) return FALSE;
    g_clipOpenBy = 0;
    return TRUE;
}

BOOL EmptyClipboard() {
    Guard g(Lock());
    if (g_clipOpenBy != GetCurrentThreadId()) return FALSE;
    Clip().clear();
    for (auto& [f, h] : ClipHandles()) GlobalFree(h);
    ClipHandles().clear();
    return TRUE;
}

// Copies GlobalSize bytes of the block; text formats are cut at the first NUL, so a 16-byte block
// holding "hi" stores "hi". A block set earlier for the format is freed.
HANDLE SetClipboardData(UINT format, HANDLE data) {
    std::string text;
    {
        Guard g(Lock());
        if (g_clipOpenBy != GetCurrentThreadId() || !data) return nullptr;
        const char* p = static_cast<const char*>(GlobalLock(data));
        SIZE_T n = GlobalSize(data);
        std::string bytes(p ? p : "", p ? n : 0);
        GlobalUnlock(data);
        if (format == CF_TEXT || format == CF_OEMTEXT) bytes.resize(strnlen(bytes.data(), bytes.size()));
        Clip()[format] = bytes;
        auto& h = ClipHandles()[format];
        if (h) GlobalFree(h);
        h = data;  // the clipboard owns the block now
        // Only CF_TEXT is offered to the display, and outside the lock.
        if (format != CF_TEXT) return data;
        text = bytes;
    }
    // On a display the other programs paste it too.
    display::OfferClipboardText(text);
    return data;
}

namespace {
// Text another program of the display put on its clipboard becomes ours;
// while another program owns it, text it does not give is no text (what
// this process copied before is no longer on the clipboard).
void TakeDisplayClipboard() {
    // The display is queried without the lock, which is taken only to swap the stored text.
    if (!display::ForeignClipboardOffered()) return;
    std::string text;
    HGLOBAL h = nullptr;
    // Copied with its terminating NUL. If the text is missing or allocation fails, h stays null
    // and CF_TEXT is removed below.
    if (display::ForeignClipboardText(&text) && (h = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1))) {
        memcpy(GlobalLock(h), text.c_str(), text.size() + 1);
        GlobalUnlock(h);
    }
    Guard g(Lock());
    auto& old = ClipHandles()[CF_TEXT];
    if (old) GlobalFree(old);
    old = h;
    if (h) {
        Clip()[CF_TEXT] = text;
    } else {
        Clip().erase(CF_TEXT);
        ClipHandles().erase(CF_TEXT);
    }
}
}  // namespace

// Only for the thread that opened the clipboard; CF_TEXT is first refreshed from the display. The
// handle stays the clipboard's.
HANDLE GetClipboardData(UINT format) {
    {
        Guard g(Lock());
        if (g_clipOpenBy != GetCurrentThreadId()) return nullptr;
    }
    if (format == CF_TEXT) TakeDisplayClipboard();
    Guard g(Lock());
    auto it = ClipHandles().find(format);
    return it == ClipHandles().end() ? nullptr : it->second;
}

BOOL IsClipboardFormatAvailable(UINT format) {
    // Needs no open clipboard; a foreign offer counts for CF_TEXT.
    if (format == CF_TEXT && display::ForeignClipboardOffered()) return TRUE;
    Guard g(Lock());
    return Clip().count(format) ? TRUE : FALSE;
}

int CountClipboardFormats() {
    Guard g(Lock());
    // Counts only formats stored here, not a foreign offer.
    return static_cast<int>(Clip().size());
}

HWND GetClipboardOwner() {
    Guard g(Lock());
    return g_clipOwner;
}

namespace winlayer::driver {
// The stored CF_TEXT bytes, empty when none; no open clipboard or display is consulted.
std::string ClipboardText() {
    Guard g(Lock());
    auto it = Clip().find(CF_TEXT);
    return it == Clip().end() ? std::string() : it->second;
}
}  // namespace winlayer::driver
