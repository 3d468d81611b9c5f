// Windows and classes: creation, destruction, links, styles, text, geometry,
// focus and activation.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "display.h"
#include "menus.h"
#include "model.h"

namespace winlayer::ui {

// Set on this thread before a window is created, and used by the next CreateWindowExA here. That
// call copies the dialog procedure, modal flag, message-box flag and resource id and name into the
// new window, then clears the pointer, so only one window becomes the dialog.
thread_local PendingDialog* t_pendingDialog = nullptr;

// One process-wide mutex guards the model. It is made on first use and never freed here, so
// thread-exit destructors such as ThreadExit's can still take it. It is not recursive, so no code
// may call out to a window or hook procedure while holding it.
std::mutex& Lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The heap-allocated model is never freed here, so it stays reachable from thread-exit
// destructors. Every read or write of its tables happens under Lock().
Model& M() {
    static Model* m = new Model;
    return *m;
}

// Each byte is cast to unsigned char before toupper, which avoids undefined behaviour for bytes
// above 127. Class keys and class-name matches use this to ignore case.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The caller must hold Lock(). Window and hook handles come from this one counter and step by 4,
// so no HHOOK value ever equals a live HWND value.
uintptr_t NewHandleValue() {
    uintptr_t v = M().nextHandle;
    M().nextHandle += 4;
    return v;
}

// The caller must hold Lock(). An unknown handle yields null rather than an error.
WindowPtr FindLocked(HWND hwnd) {
    auto it = M().windows.find(hwnd);
    return it == M().windows.end() ? nullptr : it->second;
}

// The shared pointer keeps the Window object alive after the lock is released, even if the window
// leaves the table. Callers still take the lock again before touching its fields.
WindowPtr Find(HWND hwnd) {
    Guard g(Lock());
    return FindLocked(hwnd);
}

namespace {

// A thread's queue is marked dead when the thread ends; its windows go.
struct ThreadExit {
    // Stays 0 until the thread first asks for its own queue through CurrentQueueLocked. While it
    // is 0 the destructor does nothing.
    DWORD id = 0;
    ~ThreadExit();
};
// Because it is thread_local with a destructor, the cleanup runs once in each thread that used it,
// as that thread ends.
thread_local ThreadExit t_exit;

// An integer atom becomes "#" followed by its decimal value; for example, MAKEINTRESOURCE(32770)
// gives "#32770". A string name is upper-cased, so "MyClass" and "MYCLASS" find the same entry.
std::string ClassKey(LPCSTR name) {
    if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<uintptr_t>(name));
    return Upper(name);
}

void RemoveWindowLocked(const WindowPtr& w);

}  // namespace

// The caller must hold Lock(). operator[] inserts an empty pointer for an unseen thread id, and
// that pointer is then filled with a fresh queue. This works for any thread id, not only the
// caller's.
std::shared_ptr<ThreadQueue> QueueLocked(DWORD thread) {
    auto& t = M().threads[thread];
    if (!t) {
        t = std::make_shared<ThreadQueue>();
        t->id = thread;
    }
    return t;
}

// Records the calling thread's id in t_exit. Only threads that came through here get their queue
// and windows cleaned up when they end.
std::shared_ptr<ThreadQueue> CurrentQueueLocked() {
    DWORD id = GetCurrentThreadId();
    if (!t_exit.id) t_exit.id = id;
    return QueueLocked(id);
}

namespace {

// Runs at thread end under Lock(). It marks the queue dead and releases its waiters, removes the
// thread's windows, drops the queue and wakes waiters on the model. The windows go without
// WM_DESTROY or WM_NCDESTROY, because the thread can no longer run their procedures.
ThreadExit::~ThreadExit() {
    if (!id) return;
    Guard g(Lock());
    auto it = M().threads.find(id);
    if (it == M().threads.end()) return;
    auto q = it->second;
    q->dead = true;
    // Each thread that sent a message to this queue is marked done and woken, so it stops waiting
    // for an answer that can no longer come.
    for (auto& s : q->sent) {
        s->done = true;
        if (s->from) s->from->cv.notify_all();
    }
    q->sent.clear();
    for (auto& c : q->calls) c->done = true;
    q->calls.clear();
    // The windows are gathered first because RemoveWindowLocked erases from the window table,
    // which would break a loop over that same table.
    std::vector<WindowPtr> mine;
    for (auto& [h, w] : M().windows)
        if (w->thread == id) mine.push_back(w);
    for (auto& w : mine) RemoveWindowLocked(w);
    M().threads.erase(it);
    M().changed.notify_all();
}

// The caller must hold Lock(). It unlinks the window from its parent, purges its timers, its
// posted messages and its focus, active and capture slots in its thread's queue, and ends sends
// aimed at it. It sends no messages and leaves the window's children and owned windows in the
// table.
void RemoveWindowLocked(const WindowPtr& w) {
    if (WindowPtr p = FindLocked(w->parent)) {
        auto& c = p->children;
        c.erase(std::remove(c.begin(), c.end(), w->hwnd), c.end());
    }
    auto it = M().threads.find(w->thread);
    if (it != M().threads.end()) {
        auto& q = *it->second;
        auto& t = q.timers;
        t.erase(std::remove_if(t.begin(), t.end(), [&](const Timer& x) { return x.hwnd == w->hwnd; }),
                t.end());
        if (q.focus == w->hwnd) q.focus = nullptr;
        if (q.active == w->hwnd) q.active = nullptr;
        if (q.capture == w->hwnd) q.capture = nullptr;
        q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                      [&](const MSG& m) { return m.hwnd == w->hwnd; }),
                       q.posted.end());
    }
    // Senders waiting on this window get 0.
    for (auto& [id, q] : M().threads) {
        // The iterator is advanced by hand because erase returns the next element.
        for (auto i = q->sent.begin(); i != q->sent.end();) {
            if ((*i)->hwnd == w->hwnd) {
                (*i)->done = true;
                if ((*i)->from) (*i)->from->cv.notify_all();
                i = q->sent.erase(i);
            } else {
                ++i;
            }
        }
    }
    M().windows.erase(w->hwnd);
    M().changed.notify_all();
    // Only top-level windows are reported to the display layer.
    if (!(w->style & WS_CHILD)) display::ModelChanged();
}

// True only while this thread is inside the one-time registration below.
thread_local bool t_registeringBuiltins = false;

// Registers the built-in and common-control classes once per process. If that registration reaches
// RegisterClassExA or CreateWindowExA, which both call this, the flag returns at once. Entering
// call_once again on the same flag from inside its own callable would not return.
void EnsureBuiltins() {
    if (t_registeringBuiltins) return;
    static std::once_flag once;
    std::call_once(once, [] {
        t_registeringBuiltins = true;
        RegisterBuiltinClasses();
        RegisterCommonControlClasses();
        t_registeringBuiltins = false;
    });
}

}  // namespace

// The procedure pointer is read under the lock and called outside it, so the procedure can call
// any function here that takes Lock(). An unknown window gets 0, and a null procedure falls back
// to DefWindowProcA.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WNDPROC proc;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        if (!w) return 0;
        proc = w->proc;
    }
    return proc ? proc(hwnd, msg, wp, lp) : DefWindowProcA(hwnd, msg, wp, lp);
}

// Sends WM_COMMAND with the control id cut to 16 bits in the low word and the code in the high
// word. The send happens after the lock is released. A control without a parent notifies no one.
void NotifyParent(HWND control, UINT code) {
    HWND parent;
    UINT_PTR id;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(control);
        if (!w) return;
        parent = w->parent;
        id = w->id;
    }
    if (parent)
        SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code),
                     reinterpret_cast<LPARAM>(control));
}

// Fills hwndFrom and idFrom in the caller's header before sending. The result is the parent's
// answer, or 0 when there is no parent or the control is unknown.
LRESULT SendNotify(HWND control, NMHDR* hdr) {
    HWND parent;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(control);
        if (!w) return 0;
        parent = w->parent;
        hdr->hwndFrom = control;
        hdr->idFrom = w->id;
    }
    return parent ? SendMessageA(parent, WM_NOTIFY, hdr->idFrom, reinterpret_cast<LPARAM>(hdr)) : 0;
}

}  // namespace winlayer::ui

using namespace winlayer::ui;

// ---- classes ----

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
    if (!wc || !wc->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    EnsureBuiltins();
    Guard g(Lock());
    std::string key = ClassKey(wc->lpszClassName);
    // Duplicates are found by key, so names that differ only in case are rejected as already
    // registered.
    if (M().classes.count(key)) {
        SetLastError(1410);  // ERROR_CLASS_ALREADY_EXISTS
        return 0;
    }
    WindowClass c;
    c.wc = *wc;
    // An atom class is named by its "#n" key. A string class keeps the caller's spelling, and
    // windows report that spelling as their class name.
    c.name = IS_INTRESOURCE(wc->lpszClassName) ? key : wc->lpszClassName;
    // A string menu name is copied into the class so it outlives the caller's buffer. An integer
    // resource id stays in wc.lpszMenuName.
    if (wc->lpszMenuName && !IS_INTRESOURCE(wc->lpszMenuName)) c.menuName = wc->lpszMenuName;
    // The stored copy holds no pointer to the caller's class name. GetClassInfoExA puts the
    // caller's own name pointer back.
    c.wc.lpszClassName = nullptr;
    M().classes[key] = c;
    // The atom is 0xC000 plus the class count after insertion. For example, with 5 classes already
    // registered, the new one returns 0xC006.
    return static_cast<ATOM>(0xC000 + M().classes.size());
}

// Widens to the extended form with hIconSm left null.
ATOM RegisterClassA(const WNDCLASSA* wc) {
    if (!wc) return 0;
    WNDCLASSEXA x{};
    x.cbSize = sizeof x;
    x.style = wc->style;
    x.lpfnWndProc = wc->lpfnWndProc;
    x.cbClsExtra = wc->cbClsExtra;
    x.cbWndExtra = wc->cbWndExtra;
    x.hInstance = wc->hInstance;
    x.hIcon = wc->hIcon;
    x.hCursor = wc->hCursor;
    x.hbrBackground = wc->hbrBackground;
    x.lpszMenuName = wc->lpszMenuName;
    x.lpszClassName = wc->lpszClassName;
    return RegisterClassExA(&x);
}

// Existing windows keep the class name and procedure they copied when they were created.
BOOL UnregisterClassA(LPCSTR name, HINSTANCE) {
    if (!name) return FALSE;
    Guard g(Lock());
    return M().classes.erase(ClassKey(name)) ? TRUE : FALSE;
}

BOOL GetClassInfoExA(HINSTANCE, LPCSTR name, LPWNDCLASSEXA wc) {
    if (!name || !wc) return FALSE;
    EnsureBuiltins();
    Guard g(Lock());
    auto it = M().classes.find(ClassKey(name));
    if (it == M().classes.end()) {
        SetLastError(1411);  // ERROR_CLASS_DOES_NOT_EXIST
        return FALSE;
    }
    *wc = it->second.wc;
    wc->cbSize = sizeof *wc;
    // The stored copy has a null class name, so the pointer the caller passed in is handed back.
    wc->lpszClassName = name;
    return TRUE;
}

BOOL GetClassInfoA(HINSTANCE instance, LPCSTR name, LPWNDCLASSA wc) {
    WNDCLASSEXA x{};
    if (!wc || !GetClassInfoExA(instance, name, &x)) return FALSE;
    wc->style = x.style;
    wc->lpfnWndProc = x.lpfnWndProc;
    wc->cbClsExtra = x.cbClsExtra;
    wc->cbWndExtra = x.cbWndExtra;
    wc->hInstance = x.hInstance;
    wc->hIcon = x.hIcon;
    wc->hCursor = x.hCursor;
    wc->hbrBackground = x.hbrBackground;
    wc->lpszMenuName = x.lpszMenuName;
    wc->lpszClassName = name;
    return TRUE;
}

// The copy is cut to size - 1 characters and always terminated. For class "Button" and size 4, the
// buffer holds "But" and the result is 3.
int GetClassNameA(HWND hwnd, LPSTR buf, int size) {
    WindowPtr w = Find(hwnd);
    if (!w || !buf || size <= 0) return 0;
    int n = std::min<int>(static_cast<int>(w->className.size()), size - 1);
    memcpy(buf, w->className.data(), n);
    buf[n] = 0;
    return n;
}

// The class is looked up again by the window's upper-cased class name, so unregistering the class
// makes every index here return 0. Only the icon, small icon and background indexes are answered.
ULONG_PTR GetClassLongPtrA(HWND hwnd, int index) {
    WindowPtr w = Find(hwnd);
    if (!w) return 0;
    Guard g(Lock());
    auto it = M().classes.find(Upper(w->className));
    if (it == M().classes.end()) return 0;
    switch (index) {
        case GCLP_HICON: return reinterpret_cast<ULONG_PTR>(it->second.wc.hIcon);
        case GCLP_HICONSM: return reinterpret_cast<ULONG_PTR>(it->second.wc.hIconSm);
        case GCLP_HBRBACKGROUND: return reinterpret_cast<ULONG_PTR>(it->second.wc.hbrBackground);
    }
    return 0;
}

// ---- hooks ----

namespace {
// One registered hook and the thread whose window creations it sees.
struct Hook {
    int type;
    HOOKPROC proc;
    DWORD thread;
};
// The hook table lives on the heap and is never freed. It is read and written only under Lock().
std::map<HHOOK, Hook>& Hooks() {
    static auto* h = new std::map<HHOOK, Hook>;
    return *h;
}
}  // namespace

// Only CBT hooks with a procedure are kept; any other type returns null. A thread id of 0 means
// the calling thread.
HHOOK SetWindowsHookExA(int type, HOOKPROC proc, HINSTANCE, DWORD threadId) {
    if (type != WH_CBT || !proc) return nullptr;
    Guard g(Lock());
    HHOOK h = reinterpret_cast<HHOOK>(NewHandleValue());
    Hooks()[h] = {type, proc, threadId ? threadId : GetCurrentThreadId()};
    return h;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
    Guard g(Lock());
    return Hooks().erase(hook) ? TRUE : FALSE;
}

// Hooks are not chained through this call. RunCreateHooks calls each one directly, so a hook that
// returns this 0 lets creation go on.
LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) { return 0; }

namespace {
// The CBT hooks of this thread, newest first; a non-zero answer vetoes.
bool RunCreateHooks(HWND hwnd, CREATESTRUCTA* cs) {
    // The procedures are copied under the lock and called without it. Inserting at the front
    // reverses the table's handle order, and handles grow with each registration, so the newest
    // hook runs first.
    std::vector<HOOKPROC> procs;
    {
        Guard g(Lock());
        DWORD me = GetCurrentThreadId();
        for (auto& [h, k] : Hooks())
            if (k.thread == me) procs.insert(procs.begin(), k.proc);
    }
    CBT_CREATEWNDA cw{cs, nullptr};
    for (HOOKPROC p : procs)
        if (p(HCBT_CREATEWND, reinterpret_cast<WPARAM>(hwnd), reinterpret_cast<LPARAM>(&cw))) return false;
    return true;
}
}  // namespace

// ---- creation and destruction ----

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    // Built-in classes are registered before the lookup, so their names resolve even when nothing
    // has been registered yet.
    EnsureBuiltins();
    if (!className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto w = std::make_shared<Window>();
    WNDPROC proc;
    std::string classMenu;
    WORD classMenuId = 0;
    HINSTANCE classInstance = nullptr;
    {
        Guard g(Lock());
        auto it = M().classes.find(ClassKey(className));
        if (it == M().classes.end()) {
            SetLastError(1407);  // ERROR_CANNOT_FIND_WND_CLASS
            return nullptr;
        }
        // A message-only parent is treated as no parent, so such a window becomes an ordinary
        // parentless one.
        if (parent == HWND_MESSAGE) parent = nullptr;
        WindowPtr p = parent ? FindLocked(parent) : nullptr;
        if (parent && !p) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        const WindowClass& c = it->second;
        classInstance = c.wc.hInstance;
        // A string menu name wins. Otherwise an integer menu id is kept in classMenuId, and
        // classMenu is set to "#" only to mark that a menu exists.
        if (!c.menuName.empty()) classMenu = c.menuName;
        else if (c.wc.lpszMenuName && IS_INTRESOURCE(c.wc.lpszMenuName)) {
            classMenuId = static_cast<WORD>(reinterpret_cast<uintptr_t>(c.wc.lpszMenuName));
            classMenu = "#";
        }
        w->hwnd = reinterpret_cast<HWND>(NewHandleValue());
        w->className = c.name;
        w->proc = proc = c.wc.lpfnWndProc;
        w->style = style;
        w->exStyle = exStyle;
        w->text = windowName ? windowName : "";
        w->thread = GetCurrentThreadId();
        w->instance = instance;
        // Extra window bytes start zeroed, and a negative cbWndExtra counts as 0.
        w->extra.assign(std::max(0, c.wc.cbWndExtra), 0);
        // A default x also forces y to 0, and a default width forces 400 by 300 whatever height
        // was given. For example, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0 gives the rect {0, 0, 400,
        // 300}. Negative sizes clamp to 0.
        if (x == CW_USEDEFAULT) x = y = 0;
        if (width == CW_USEDEFAULT) width = 400, height = 300;
        w->rect = {x, y, x + std::max(0, width), y + std::max(0, height)};
        // For a child window, the menu argument is its control id.
        if (style & WS_CHILD) {
            w->parent = parent;
            w->id = reinterpret_cast<UINT_PTR>(menu);
        } else {
            // The owner of a top-level window is the top-level ancestor of the
            // window named as parent.
            WindowPtr o = p;
            while (o && (o->style & WS_CHILD)) o = FindLocked(o->parent);
            w->owner = o ? o->hwnd : nullptr;
            w->menu = menu;
        }
        // Children are appended, so the children list is in creation order and GW_HWNDFIRST gives
        // the oldest.
        if (p && (style & WS_CHILD)) p->children.push_back(w->hwnd);
        if (t_pendingDialog) {
            w->isDialog = true;
            w->dlgProc = t_pendingDialog->proc;
            w->modal = t_pendingDialog->modal;
            w->isMessageBox = t_pendingDialog->messageBox;
            w->resourceId = t_pendingDialog->resourceId;
            w->resourceName = t_pendingDialog->resourceName;
            w->initializing = true;
            t_pendingDialog = nullptr;
        }
        // The window enters the table before any message is sent, so its procedure can use the
        // handle during WM_NCCREATE.
        M().windows[w->hwnd] = w;
        // Makes sure this thread has a queue and records it for cleanup at thread exit.
        CurrentQueueLocked();
        M().changed.notify_all();
    }
    HWND hwnd = w->hwnd;
    // A top-level window without a menu of its own gets its class's.
    if (!(style & WS_CHILD) && !menu && !classMenu.empty())
        if (HMENU m = LoadMenuA(classInstance ? classInstance : instance, classMenuId ? MAKEINTRESOURCEA(classMenuId) : classMenu.c_str())) {
            Guard g(Lock());
            w->menu = m;
        }
    if (w->menu) UpdateMenuBar(hwnd);
    // The create struct carries the substituted defaults, such as 0, 0, 400 and 300, not
    // CW_USEDEFAULT. It carries the menu argument as passed, not the class menu. An atom class
    // name is passed as null.
    CREATESTRUCTA cs{param,  instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                     windowName, IS_INTRESOURCE(className) ? nullptr : className, exStyle};
    // A vetoed window is removed without any message reaching its procedure.
    if (!RunCreateHooks(hwnd, &cs)) {
        Guard g(Lock());
        RemoveWindowLocked(w);
        return nullptr;
    }
    // A refusal from WM_NCCREATE or -1 from WM_CREATE goes through DestroyWindow, so the procedure
    // still sees WM_DESTROY and WM_NCDESTROY.
    if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    // The procedure may have destroyed the window while handling its create messages.
    if (!IsWindow(hwnd)) return nullptr;
    if (style & WS_CHILD) {
        HWND par = GetParent(hwnd);
        // The low word is WM_CREATE and the high word is the child's id cut to 16 bits.
        if (par && !(exStyle & WS_EX_NOPARENTNOTIFY))
            SendMessageA(par, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, static_cast<WORD>(w->id)),
                         reinterpret_cast<LPARAM>(hwnd));
    }
    // WS_VISIBLE is cleared first so ShowWindow takes the hidden-to-shown path, with
    // WM_SHOWWINDOW, activation and invalidation. With the bit still set, ShowWindow would see no
    // change and return early.
    if (style & WS_VISIBLE) {
        {
            Guard g(Lock());
            w->style &= ~WS_VISIBLE;
        }
        ShowWindow(hwnd, SW_SHOW);
    }
    return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the thread that created a window may destroy it.
    if (w->thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        Guard g(Lock());
        // The flag makes a repeated call, such as one from the window's own WM_DESTROY handler,
        // return TRUE without destroying again.
        if (w->destroying) return TRUE;
        w->destroying = true;
    }
    // Owned windows of this thread go first.
    std::vector<HWND> owned;
    {
        Guard g(Lock());
        for (auto& [h, o] : M().windows)
            if (o->owner == hwnd && o->thread == w->thread) owned.push_back(h);
    }
    // Only owned windows on the same thread are destroyed. Owned windows on other threads keep an
    // owner handle that is about to go stale.
    for (HWND o : owned) DestroyWindow(o);
    {
        Guard g(Lock());
        // The window is hidden without WM_SHOWWINDOW or any repaint.
        if (w->style & WS_VISIBLE) w->style &= ~WS_VISIBLE;
        // A modal loop waiting on this dialog ends.
        if (w->isDialog) w->ended = true;
        // The owner becomes active again.
        auto q = QueueLocked(w->thread);
        // The owner may be null, which leaves the thread with no active window.
        if (q->active == hwnd) q->active = w->owner;
        q->cv.notify_all();
    }
    // The parent gets WM_DESTROY before its children are destroyed, and WM_NCDESTROY only after
    // all of them.
    CallProc(hwnd, WM_DESTROY, 0, 0);
    std::vector<HWND> kids;
    {
        Guard g(Lock());
        // A copy is taken because each child's removal edits this children list.
        kids = w->children;
    }
    for (HWND k : kids) DestroyWindow(k);
    CallProc(hwnd, WM_NCDESTROY, 0, 0);
    MenusWindowGone(hwnd);
    TrayWindowGone(hwnd);
    Guard g(Lock());
    RemoveWindowLocked(w);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) { return Find(hwnd) ? TRUE : FALSE; }

// A window counts as visible only if it and every parent up to the first top-level window carry
// WS_VISIBLE. A broken parent chain gives FALSE.
BOOL IsWindowVisible(HWND hwnd) {
    Guard g(Lock());
    for (WindowPtr w = FindLocked(hwnd); w; w = FindLocked(w->parent)) {
        if (!(w->style & WS_VISIBLE)) return FALSE;
        if (!(w->style & WS_CHILD)) return TRUE;
    }
    return FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    return w && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

// Only the WS_CHILD parent chain is climbed, so an owned window is never a child of its owner.
BOOL IsChild(HWND parent, HWND hwnd) {
    Guard g(Lock());
    for (WindowPtr w = FindLocked(hwnd); w && (w->style & WS_CHILD); w = FindLocked(w->parent))
        if (w->parent == parent) return TRUE;
    return FALSE;
}

// Only ShowWindow sets the minimized flag.
BOOL IsIconic(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    return w && w->minimized;
}

BOOL IsZoomed(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    return w && w->zoomed;
}

namespace {
void Zoom(HWND hwnd, const WindowPtr& w, bool maximize);
}

BOOL ShowWindow(HWND hwnd, int cmd) {
    WindowPtr w = Find(hwnd);
    if (!w) return FALSE;
    // A top-level window maximized fills the screen; restored, it goes back.
    if (!(w->style & WS_CHILD)) {
        // SW_RESTORE and SW_SHOWNORMAL undo a maximize; other show commands leave the zoom as it
        // is.
        bool maximize = cmd == SW_MAXIMIZE, restore = cmd == SW_RESTORE || cmd == SW_SHOWNORMAL;
        if ((maximize && !w->zoomed) || (restore && w->zoomed)) Zoom(hwnd, w, maximize);
    }
    bool show = cmd != SW_HIDE;
    bool was;
    {
        Guard g(Lock());
        was = (w->style & WS_VISIBLE) != 0;
        // Any command other than the three minimizing ones clears the flag, SW_HIDE included.
        w->minimized = cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED || cmd == SW_SHOWMINNOACTIVE;
        // When visibility does not change, only activation may be updated and no message is sent.
        // The result is the old visibility.
        if (show == was) {
            if (show && !(w->style & WS_CHILD) && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE)
                QueueLocked(w->thread)->active = hwnd;
            return was;
        }
    }
    // WM_SHOWWINDOW is sent only when the caller is on the window's thread. From another thread,
    // the state changes without the message.
    if (w->thread == GetCurrentThreadId()) SendMessageA(hwnd, WM_SHOWWINDOW, show, 0);
    Guard g(Lock());
    if (show) {
        w->style |= WS_VISIBLE;
        // A window shown minimized, or with a no-activate command, does not become active.
        if (!(w->style & WS_CHILD) && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE && !w->minimized)
            QueueLocked(w->thread)->active = hwnd;
        InvalidateLocked(w, nullptr, true, 2);
    } else {
        w->style &= ~WS_VISIBLE;
        auto q = QueueLocked(w->thread);
        // Hiding the active window passes activation to its owner.
        if (q->active == hwnd) q->active = w->owner;
    }
    // What a child covered is drawn again by its parent.
    if (w->style & WS_CHILD) {
        if (WindowPtr p = FindLocked(w->parent)) InvalidateLocked(p, &w->rect, true, show ? 0 : 1);
    } else {
        display::ModelChanged();
    }
    M().changed.notify_all();
    return was;
}

// Returns whether the window was disabled before the call. A call that changes nothing returns at
// once without WM_ENABLE; for example, enabling an enabled window returns FALSE.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
    WindowPtr w = Find(hwnd);
    if (!w) return FALSE;
    bool wasDisabled;
    {
        Guard g(Lock());
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (wasDisabled == !enable) return wasDisabled;
        if (enable) w->style &= ~WS_DISABLED;
        else w->style |= WS_DISABLED;
        InvalidateLocked(w, nullptr, true, 0);
        M().changed.notify_all();
    }
    // Another thread's window hears of it without this thread waiting.
    if (w->thread == GetCurrentThreadId()) SendMessageA(hwnd, WM_ENABLE, enable, 0);
    else PostMessageA(hwnd, WM_ENABLE, enable, 0);
    return wasDisabled;
}


// ---- text ----

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
    // A null text becomes the empty string. The text goes through WM_SETTEXT, so the window
    // procedure decides what is stored.
    if (!IsWindow(hwnd)) return FALSE;
    return static_cast<BOOL>(SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")));
}

int GetWindowTextA(HWND hwnd, LPSTR buf, int size) {
    if (!buf || size <= 0) return 0;
    // The buffer is emptied first, so it holds "" if the window is gone.
    buf[0] = 0;
    if (!IsWindow(hwnd)) return 0;
    return static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, size, reinterpret_cast<LPARAM>(buf)));
}

int GetWindowTextLengthA(HWND hwnd) {
    return IsWindow(hwnd) ? static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0)) : 0;
}

// ---- long values ----

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
        case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
        case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
        // A child answers with its parent, and a top-level window with its owner.
        case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
        case GWL_ID: return static_cast<LONG_PTR>(w->id);
        // The style is narrowed to LONG and then widened, so a style with the top bit set comes
        // back negative on 64-bit builds.
        case GWL_STYLE: return static_cast<LONG>(w->style);
        case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
        case GWLP_USERDATA: return w->userData;
    }
    // Dialog indexes are checked only for dialogs, and they take precedence over extra bytes at
    // the same offsets.
    if (w->isDialog) {
        if (index == DWLP_MSGRESULT) return w->msgResult;
        if (index == DWLP_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dlgProc);
        if (index == DWLP_USER) return w->dlgUser;
    }
    // Extra bytes are read only when the whole value fits. With an 8-byte LONG_PTR and cbWndExtra
    // of 16, offsets 0 to 8 are valid. memcpy avoids an unaligned read.
    if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
        LONG_PTR v;
        memcpy(&v, w->extra.data() + index, sizeof v);
        return v;
    }
    SetLastError(1413);  // ERROR_INVALID_INDEX
    return 0;
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
    WindowPtr w = Find(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The old value is read in its own locked section before the write takes the lock again.
    LONG_PTR old = GetWindowLongPtrA(hwnd, index);
    bool styleChanged = false;
    {
        Guard g(Lock());
        switch (index) {
            case GWLP_WNDPROC: w->proc = reinterpret_cast<WNDPROC>(value); return old;
            case GWLP_HINSTANCE: w->instance = reinterpret_cast<HINSTANCE>(value); return old;
            case GWLP_HWNDPARENT:
                // Only a top-level window's owner can be changed this way; for a child the call
                // only returns the old value.
                if (!(w->style & WS_CHILD)) w->owner = reinterpret_cast<HWND>(value);
                return old;
            case GWL_ID: w->id = static_cast<UINT_PTR>(value); return old;
            // The style is stored whole with no show, hide or repaint. The only effect is
            // WM_STYLECHANGED, sent after the lock is released, with the index as wParam and 0 as
            // lParam.
            case GWL_STYLE: w->style = static_cast<DWORD>(value); styleChanged = true; break;
            case GWL_EXSTYLE: w->exStyle = static_cast<DWORD>(value); styleChanged = true; break;
            case GWLP_USERDATA: w->userData = value; return old;
            default:
                if (w->isDialog && index == DWLP_MSGRESULT) { w->msgResult = value; return old; }
                if (w->isDialog && index == DWLP_DLGPROC) { w->dlgProc = reinterpret_cast<DLGPROC>(value); return old; }
                if (w->isDialog && index == DWLP_USER) { w->dlgUser = value; return old; }
                if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
                    memcpy(w->extra.data() + index, &value, sizeof value);
                    return old;
                }
                SetLastError(1413);
                return 0;
        }
    }
    if (styleChanged) {
        SendMessageA(hwnd, WM_STYLECHANGED, index, 0);
    }
    return old;
}

// The pointer-sized value is cut to 32 bits.
LONG GetWindowLongA(HWND hwnd, int index) { return static_cast<LONG>(GetWindowLongPtrA(hwnd, index)); }
LONG SetWindowLongA(HWND hwnd, int index, LONG value) {
    return static_cast<LONG>(SetWindowLongPtrA(hwnd, index, value));
}

// ---- links ----

HWND GetParent(HWND hwnd) {
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) return nullptr;
    // A child answers with its parent, and a top-level window with its owner.
    return (w->style & WS_CHILD) ? w->parent : w->owner;
}

// Only the parent link and the two children lists change; the WS_CHILD style and the owner do not.
// A parent that is not in the table is stored but links to nothing.
HWND SetParent(HWND hwnd, HWND parent) {
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) return nullptr;
    HWND old = w->parent;
    if (WindowPtr p = FindLocked(old)) {
        auto& c = p->children;
        c.erase(std::remove(c.begin(), c.end(), hwnd), c.end());
    }
    w->parent = parent;
    if (WindowPtr p = FindLocked(parent)) p->children.push_back(hwnd);
    return old;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) return nullptr;
    // GA_PARENT returns the stored parent field as it is. Any other flag climbs the WS_CHILD
    // chain, stopping where a parent is missing.
    if (flags == GA_PARENT) return w->parent;
    while (w->style & WS_CHILD) {
        WindowPtr p = FindLocked(w->parent);
        if (!p) break;
        w = p;
    }
    // GA_ROOTOWNER then follows owners up to the last one still in the table.
    if (flags == GA_ROOTOWNER)
        while (WindowPtr o = FindLocked(w->owner)) w = o;
    return w->hwnd;
}

HWND GetWindow(HWND hwnd, UINT cmd) {
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) return nullptr;
    // GW_CHILD gives the first child in creation order.
    if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (cmd == GW_OWNER) return w->owner;
    WindowPtr p = FindLocked(w->parent);
    // Siblings exist only among the children of one parent, so a top-level window has none here.
    if (!p || !(w->style & WS_CHILD)) return nullptr;
    auto& c = p->children;
    auto it = std::find(c.begin(), c.end(), hwnd);
    switch (cmd) {
        case GW_HWNDFIRST: return c.front();
        case GW_HWNDLAST: return c.back();
        case GW_HWNDNEXT: return (it == c.end() || it + 1 == c.end()) ? nullptr : *(it + 1);
        case GW_HWNDPREV: return (it == c.begin() || it == c.end()) ? nullptr : *(it - 1);
    }
    return nullptr;
}

HWND GetTopWindow(HWND hwnd) { return hwnd ? GetWindow(hwnd, GW_CHILD) : nullptr; }
HWND GetNextWindow(HWND hwnd, UINT cmd) { return GetWindow(hwnd, cmd); }
// The desktop has no handle here and is represented by null.
HWND GetDesktopWindow() { return nullptr; }

namespace {
// A null class or name matches anything, and an integer-atom class skips the class test. The class
// comparison ignores case; the text must match exactly.
bool TextMatches(const WindowPtr& w, LPCSTR cls, LPCSTR name) {
    if (cls && !IS_INTRESOURCE(cls) && Upper(w->className) != Upper(cls)) return false;
    if (name && w->text != name) return false;
    return true;
}
}  // namespace

// The first top-level window, in the window table's iteration order, that matches is returned.
HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    Guard g(Lock());
    for (auto& [h, w] : M().windows)
        if (!(w->style & WS_CHILD) && TextMatches(w, className, windowName)) return h;
    return nullptr;
}

HWND FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR windowName) {
    Guard g(Lock());
    if (!parent) {
        bool passed = after == nullptr;
        for (auto& [h, w] : M().windows) {
            if (w->style & WS_CHILD) continue;
            // The search starts after the `after` window itself. If `after` is never found, the
            // result is null.
            if (!passed) { passed = h == after; continue; }
            if (TextMatches(w, className, windowName)) return h;
        }
        return nullptr;
    }
    WindowPtr p = FindLocked(parent);
    if (!p) return nullptr;
    bool passed = after == nullptr;
    for (HWND c : p->children) {
        if (!passed) { passed = c == after; continue; }
        WindowPtr w = FindLocked(c);
        if (w && TextMatches(w, className, windowName)) return c;
    }
    return nullptr;
}

// The list is taken under the lock and the callbacks run without it. Windows created meanwhile are
// not visited, and destroyed ones are still passed to the callback.
BOOL EnumWindows(WNDENUMPROC fn, LPARAM param) {
    std::vector<HWND> top;
    {
        Guard g(Lock());
        for (auto& [h, w] : M().windows)
            if (!(w->style & WS_CHILD)) top.push_back(h);
    }
    for (HWND h : top)
        if (!fn(h, param)) return FALSE;
    return TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM param) {
    std::vector<HWND> all;
    // Depth-first: each child is followed by all of its descendants before its next sibling. It
    // runs under the lock.
    std::function<void(HWND)> collect = [&](HWND p) {
        WindowPtr w = FindLocked(p);
        if (!w) return;
        for (HWND c : w->children) {
            all.push_back(c);
            collect(c);
        }
    };
    {
        Guard g(Lock());
        collect(parent);
    }
    for (HWND h : all)
        if (IsWindow(h) && !fn(h, param)) return FALSE;
    return TRUE;
}

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC fn, LPARAM param) {
    std::vector<HWND> top;
    {
        Guard g(Lock());
        for (auto& [h, w] : M().windows)
            if (!(w->style & WS_CHILD) && w->thread == threadId) top.push_back(h);
    }
    for (HWND h : top)
        if (!fn(h, param)) return FALSE;
    return TRUE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    WindowPtr w = Find(hwnd);
    if (!w) return 0;
    // Every window belongs to this process.
    if (processId) *processId = GetCurrentProcessId();
    return w->thread;
}

// ---- focus and activation ----

HWND SetFocus(HWND hwnd) {
    HWND old;
    {
        Guard g(Lock());
        auto q = CurrentQueueLocked();
        old = q->focus;
        if (hwnd) {
            WindowPtr w = FindLocked(hwnd);
            // Focus can go only to a known window on the calling thread; anything else returns
            // null and changes nothing. A null handle clears the focus.
            if (!w || w->thread != q->id) return nullptr;
        }
        // Setting the focus that is already held sends no messages.
        if (old == hwnd) return old;
        q->focus = hwnd;
        // Controls show the focus.
        for (HWND h : {old, hwnd})
            if (WindowPtr c = FindLocked(h); c && (c->style & WS_CHILD)) InvalidateLocked(c, nullptr, true, 0);
        // The dialog remembers its focused control.
        if (WindowPtr w = FindLocked(hwnd))
            for (WindowPtr p = FindLocked(w->parent); p; p = FindLocked(p->parent))
                if (p->isDialog) { p->lastFocus = hwnd; break; }
        // A dialog's default button shows whether a push button took its look.
        for (HWND h : {old, hwnd})
            if (WindowPtr c = FindLocked(h); c && (c->style & WS_CHILD))
                if (WindowPtr p = FindLocked(c->parent); p && p->isDialog)
                    for (HWND k : p->children)
                        if (WindowPtr b = FindLocked(k); b && static_cast<WORD>(b->id) == static_cast<WORD>(p->defId))
                            InvalidateLocked(b, nullptr, true, 0);
    }
    // Both messages go out after the lock is released: WM_KILLFOCUS first, and only if the old
    // window still exists, then WM_SETFOCUS.
    if (old && IsWindow(old)) SendMessageA(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (hwnd) SendMessageA(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetFocus() {
    Guard g(Lock());
    return CurrentQueueLocked()->focus;
}

HWND GetActiveWindow() {
    Guard g(Lock());
    // A stale active handle reads as null.
    HWND a = CurrentQueueLocked()->active;
    return FindLocked(a) ? a : nullptr;
}

// The handle is stored without any check and without messages. The return value is the previous
// raw value, which may be stale.
HWND SetActiveWindow(HWND hwnd) {
    Guard g(Lock());
    auto q = CurrentQueueLocked();
    HWND old = q->active;
    q->active = hwnd;
    return old;
}

namespace {
// One foreground window for the whole process, guarded by Lock().
HWND g_foreground = nullptr;
}

HWND GetForegroundWindow() {
    Guard g(Lock());
    return FindLocked(g_foreground) ? g_foreground : nullptr;
}

BOOL SetForegroundWindow(HWND hwnd) {
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) return FALSE;
    g_foreground = hwnd;
    // The window also becomes active in its own thread's queue, even when that is another thread.
    QueueLocked(w->thread)->active = hwnd;
    return TRUE;
}

// There is no z-order here, so this only sets the foreground window.
BOOL BringWindowToTop(HWND hwnd) { return SetForegroundWindow(hwnd); }

HWND GetCapture() {
    Guard g(Lock());
    return CurrentQueueLocked()->capture;
}
// Capture is kept per thread and stored without any check.
HWND SetCapture(HWND hwnd) {
    Guard g(Lock());
    auto q = CurrentQueueLocked();
    HWND old = q->capture;
    q->capture = hwnd;
    return old;
}
BOOL ReleaseCapture() {
    Guard g(Lock());
    CurrentQueueLocked()->capture = nullptr;
    return TRUE;
}

// ---- geometry ----

namespace {
// A window that moves or changes size is drawn again, and so is what it covered.
void Moved(const WindowPtr& w, const RECT& r) {
    // The caller must not hold Lock(). The new rect is stored even when it is equal to the old
    // one, in which case nothing is repainted.
    Guard g(Lock());
    RECT old = w->rect;
    w->rect = r;
    if (EqualRect(&old, &r)) return;
    InvalidateLocked(w, nullptr, true, 2);
    if (w->style & WS_CHILD) {
        if (WindowPtr p = FindLocked(w->parent)) InvalidateLocked(p, &old, true, 1);
    } else {
        display::ModelChanged();
    }
    M().changed.notify_all();
}

// Maximizing saves the current rect in normalRect and fills the screen from (0, 0). Restoring
// moves back to normalRect. WM_SIZE is sent only on the window's own thread and carries the client
// size.
void Zoom(HWND hwnd, const WindowPtr& w, bool maximize) {
    RECT r;
    {
        Guard g(Lock());
        if (maximize) {
            w->normalRect = w->rect;
            r = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        } else {
            r = w->normalRect;
        }
        w->zoomed = maximize;
    }
    Moved(w, r);
    if (w->menu) UpdateMenuBar(hwnd);
    RECT c;
    GetClientRect(hwnd, &c);
    if (w->thread == GetCurrentThreadId())
        SendMessageA(hwnd, WM_SIZE, maximize ? SIZE_MAXIMIZED : SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
}
}  // namespace

namespace winlayer::ui {
// The origin is (0, 0); no borders or caption are counted. For the rect {10, 20, 410, 320} with a
// 20-pixel menu bar, the result is {0, 0, 400, 280}. The height is clamped at 0.
RECT ClientRectLocked(const Window& w) {
    return {0, 0, w.rect.right - w.rect.left, std::max<LONG>(0, w.rect.bottom - w.rect.top - w.menuBarHeight)};
}
}  // namespace winlayer::ui

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    WindowPtr w = Find(hwnd);
    if (!w || !rect) return FALSE;
    Guard g(Lock());
    *rect = ClientRectLocked(*w);
    return TRUE;
}

namespace {
// The screen point of a window's client origin: below the menu bar of a
// top-level window.
POINT OriginLocked(WindowPtr w) {
    POINT p{0, 0};
    // Each rect is relative to its parent's client area, so offsets add up the chain. For a
    // top-level window at (100, 50) with a 20-pixel bar and a child at (10, 5), the child's client
    // origin is (110, 75).
    for (; w; w = (w->style & WS_CHILD) ? FindLocked(w->parent) : nullptr) {
        p.x += w->rect.left;
        p.y += w->rect.top + w->menuBarHeight;
    }
    return p;
}
}  // namespace

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    WindowPtr w = Find(hwnd);
    if (!w || !rect) return FALSE;
    Guard g(Lock());
    POINT o = OriginLocked(w);
    // The window rect includes its own menu bar, so the bar height is taken off again. For the
    // top-level window above, the result starts at (100, 50).
    o.y -= w->menuBarHeight;
    *rect = {o.x, o.y, o.x + w->rect.right - w->rect.left, o.y + w->rect.bottom - w->rect.top};
    return TRUE;
}

RECT winlayer::ui::KeptOnScreen(int x, int y, int cx, int cy) {
    SIZE screen = display::ScreenSize();
    // The window is clamped so it fits the screen, and one larger than the screen is pinned to 0.
    // On a 1024-wide screen, a 300-wide window at x 900 moves to 724.
    x = std::clamp(x, 0, std::max(0, static_cast<int>(screen.cx) - cx));
    y = std::clamp(y, 0, std::max(0, static_cast<int>(screen.cy) - cy));
    return {x, y, x + cx, y + cy};
}

BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD) {
    if (!rect) return FALSE;
    // Only a menu bar is added, for a top-level window that has a menu; borders and captions add
    // nothing.
    if (menu && !(style & WS_CHILD)) rect->top -= GetSystemMetrics(SM_CYMENU);
    return TRUE;
}

BOOL AdjustWindowRect(LPRECT rect, DWORD style, BOOL menu) { return AdjustWindowRectEx(rect, style, menu, 0); }

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
    WindowPtr w = Find(hwnd);
    if (!w) return FALSE;
    Moved(w, {x, y, x + width, y + height});
    if (w->menu && !(w->style & WS_CHILD)) UpdateMenuBar(hwnd);
    RECT c;
    GetClientRect(hwnd, &c);
    // WM_SIZE is sent even for a pure move, with wParam 0 (SIZE_RESTORED). The repaint argument is
    // ignored.
    if (w->thread == GetCurrentThreadId()) SendMessageA(hwnd, WM_SIZE, 0, MAKELPARAM(c.right, c.bottom));
    return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int cx, int cy, UINT flags) {
    WindowPtr w = Find(hwnd);
    if (!w) return FALSE;
    RECT r;
    {
        Guard g(Lock());
        r = w->rect;
    }
    // A move shifts right and bottom with left and top, so the size is kept. For example, {10, 10,
    // 110, 60} moved to (50, 20) becomes {50, 20, 150, 70}. The insert-after handle is ignored,
    // and no WM_SIZE is sent.
    if (!(flags & SWP_NOMOVE)) {
        r.right += x - r.left;
        r.bottom += y - r.top;
        r.left = x;
        r.top = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + cx;
        r.bottom = r.top + cy;
    }
    Moved(w, r);
    if (!(flags & SWP_NOSIZE) && w->menu && !(w->style & WS_CHILD)) UpdateMenuBar(hwnd);
    if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, LPPOINT pt) {
    WindowPtr w = Find(hwnd);
    if (!w || !pt) return FALSE;
    Guard g(Lock());
    POINT o = OriginLocked(w);
    pt->x += o.x;
    pt->y += o.y;
    return TRUE;
}

BOOL ScreenToClient(HWND hwnd, LPPOINT pt) {
    WindowPtr w = Find(hwnd);
    if (!w || !pt) return FALSE;
    Guard g(Lock());
    POINT o = OriginLocked(w);
    pt->x -= o.x;
    pt->y -= o.y;
    return TRUE;
}

int MapWindowPoints(HWND from, HWND to, LPPOINT pts, UINT count) {
    for (UINT i = 0; i < count; ++i) {
        // A null handle on either side stands for screen coordinates. The result is always 0.
        if (from) ClientToScreen(from, &pts[i]);
        if (to) ScreenToClient(to, &pts[i]);
    }
    return 0;
}

namespace {
// GetCursorPos reports whatever SetCursorPos last stored here.
POINT g_cursor{0, 0};
}

BOOL GetCursorPos(LPPOINT pt) {
    if (!pt) return FALSE;
    Guard g(Lock());
    *pt = g_cursor;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    Guard g(Lock());
    g_cursor = {x, y};
    return TRUE;
}

HWND ChildWindowFromPoint(HWND parent, POINT pt) {
    Guard g(Lock());
    WindowPtr p = FindLocked(parent);
    if (!p) return nullptr;
    // The point is in the parent's client coordinates. Children are searched from last to first,
    // so the later-created sibling wins where two overlap. Hidden children are skipped, and the
    // parent is returned when no child is hit.
    for (auto it = p->children.rbegin(); it != p->children.rend(); ++it) {
        WindowPtr c = FindLocked(*it);
        if (c && (c->style & WS_VISIBLE) && pt.x >= c->rect.left && pt.x < c->rect.right &&
            pt.y >= c->rect.top && pt.y < c->rect.bottom)
            return c->hwnd;
    }
    return parent;
}

HWND WindowFromPoint(POINT pt) {
    HWND top = nullptr;
    {
        Guard g(Lock());
        // The last visible top-level window in the table's order that contains the point wins.
        // This test uses the whole window rect, menu bar included.
        for (auto& [h, w] : M().windows) {
            if ((w->style & WS_CHILD) || !(w->style & WS_VISIBLE)) continue;
            if (pt.x >= w->rect.left && pt.x < w->rect.right && pt.y >= w->rect.top && pt.y < w->rect.bottom)
                top = h;
        }
    }
    if (!top) return nullptr;
    HWND cur = top;
    for (;;) {
        POINT local = pt;
        ScreenToClient(cur, &local);
        HWND c = ChildWindowFromPoint(cur, local);
        // The walk stops when no child is hit, giving the current window, or when the current
        // window has vanished, giving null.
        if (!c || c == cur) return cur;
        cur = c;
    }
}

// Right and bottom are exclusive: {0, 0, 10, 10} contains (9, 9) but not (10, 5).
BOOL PtInRect(const RECT* r, POINT pt) {
    return r && pt.x >= r->left && pt.x < r->right && pt.y >= r->top && pt.y < r->bottom;
}
BOOL SetRect(LPRECT r, int left, int top, int right, int bottom) {
    if (!r) return FALSE;
    *r = {left, top, right, bottom};
    return TRUE;
}
BOOL SetRectEmpty(LPRECT r) { return SetRect(r, 0, 0, 0, 0); }
BOOL CopyRect(LPRECT to, const RECT* from) {
    if (!to || !from) return FALSE;
    *to = *from;
    return TRUE;
}
BOOL InflateRect(LPRECT r, int dx, int dy) {
    if (!r) return FALSE;
    r->left -= dx;
    r->right += dx;
    r->top -= dy;
    r->bottom += dy;
    return TRUE;
}
BOOL OffsetRect(LPRECT r, int dx, int dy) {
    if (!r) return FALSE;
    r->left += dx;
    r->right += dx;
    r->top += dy;
    r->bottom += dy;
    return TRUE;
}
// A null rect counts as empty.
BOOL IsRectEmpty(const RECT* r) { return !r || r->right <= r->left || r->bottom <= r->top; }
BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b) {
    if (!out || !a || !b) return FALSE;
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    // Rects that only touch share no area. {0, 0, 10, 10} and {10, 0, 20, 10} give left 10 and
    // right 10, so the output is set empty and the result is FALSE.
    if (IsRectEmpty(&r)) {
        SetRectEmpty(out);
        return FALSE;
    }
    *out = r;
    return TRUE;
}
BOOL EqualRect(const RECT* a, const RECT* b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

// Returns the handle it was given, not the previous cursor.
HCURSOR SetCursor(HCURSOR c) { return c; }
