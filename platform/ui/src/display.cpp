// The window system on an X display. One display thread owns the X
// connection: it mirrors the model's visible top-level windows as X windows,
// puts their off-screen images on the screen and turns X input into the
// messages the owning threads would get. The owning threads paint: each
// released device context is drawn with cairo into its top-level window's
// image (see Painted).
#include "display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <algorithm>
#include <cstdio>

#include "compose.h"
#include "menus.h"
#include "model.h"
#include "render.h"
#include "selection.h"
#include "tray.h"
#include "xname.h"
#include "text.h"
#include "winlayer/machine.h"

namespace winlayer::ui {
std::vector<std::tuple<HWND, UINT, UINT, HICON, std::string>> TraySnapshot();
}

namespace winlayer::ui::display {

namespace {

struct Top {
    HWND hwnd = nullptr;
    ::Window xwin = 0;
    XIC ic = nullptr;
    int width = 0, height = 0;  // of the image
    RECT placed{};              // where the model had it when last synced
    bool mapped = false;
    std::string title;
    cairo_surface_t* image = nullptr;
    bool dirty = false;
    RECT dirtyRect{};  // what changed in the image since it was last put on the screen
    bool popup = false;  // a menu or dropped list: no frame, all input while shown
    uint64_t since = 0;  // the snapshot count when this entry was made
    bool active = false;  // the model's active window of its thread when last synced
    // As the model had it when last synced.
    HWND owner = nullptr;
    bool modal = false;
    bool minimizable = false;  // the frame offers minimizing (SetFrameFunctions)
    bool resizable = false;
    // The window manager minimized it (_NET_WM_STATE_HIDDEN) and has unmapped it.
    bool hidden = false, unmapped = false;
    RECT extents{};  // the window manager's frame around it (_NET_FRAME_EXTENTS), once known
    // In the window manager's frame, the model has it where the window
    // manager put it (a configure came since the reparent), and its extents
    // are known: framed. Before, the model has it at its frame's corner.
    bool reparented = false, extentsKnown = false, configured = false, framed = false;
};

struct State {
    Display* dpy = nullptr;
    int wake[2] = {-1, -1};
    std::mutex m;  // guards tops and the images; never held with the model's lock
    std::map<HWND, Top> tops;
    uint64_t snapshots = 0;  // how many times Sync read the model
    std::atomic<bool> keys[256] = {};
    unsigned altMask = Mod1Mask;  // the modifier bit that Alt sets in an event's state
    HWND keymapTop = nullptr;     // the window whose FocusIn the next KeymapNotify follows
    Atom wmProtocols = 0, wmDelete = 0, wmType = 0, wmTypeDialog = 0;
    Atom netWmUserTime = 0, netActiveWindow = 0, netWmState = 0, netWmStateModal = 0, motifWmHints = 0;
    Atom netWmStateHidden = 0, netFrameExtents = 0, netSupportingWmCheck = 0;
    // A window manager frames the windows (it names its check window on the
    // root), and the frame it drew last around a window without a sizing
    // border (what a new dialog or message box gets).
    bool managed = false;
    RECT dialogExtents{};
    bool dialogFramed = false;
    // The time of the last key or button the person pressed in one of this
    // program's windows, and since when a window of another program has
    // been active (the window manager's _NET_ACTIVE_WINDOW): a window the
    // program activates is handed to the window manager while the person
    // works with the program, as the platform lets the foreground process.
    Time userTime = 0, foreignSince = 0;
    HWND focused = nullptr;  // the top-level window with the X input focus
    XIM im = nullptr;
    ::Window grabbed = 0;  // the popup that has the pointer and keyboard
    uint64_t syncAsked = 0, syncDone = 0;
    std::condition_variable syncCv;
    // The X server went away: the display thread has ended and the
    // windows go on in the model alone.
    std::atomic<bool> lost{false};
    // Double clicks.
    Time lastClick = 0;
    HWND lastTarget = nullptr;
    int buttonsDown = 0;
};

State& S() {
    static auto* s = new State;
    return *s;
}

// into becomes the bounding box of itself and r (an empty rectangle adds nothing).
void Grow(RECT* into, const RECT& r) {
    if (IsRectEmpty(&r)) return;
    if (IsRectEmpty(into)) {
        *into = r;
        return;
    }
    into->left = std::min(into->left, r.left), into->top = std::min(into->top, r.top);
    into->right = std::max(into->right, r.right), into->bottom = std::max(into->bottom, r.bottom);
}

bool SwitchedOff() {
    const char* e = getenv("WINLAYER_DISPLAY");
    std::string v = e ? e : "";
    if (v == "off" || v == "0") return true;
    if (v == "on" || v == "1") return false;
    std::ifstream f(winlayer::MachinePath("winlayer-display"));
    std::string word;
    return f >> word && (word == "off" || word == "0");
}

void Wake() {
    if (S().wake[1] >= 0) {
        char c = 1;
        (void)!write(S().wake[1], &c, 1);
    }
}

// ---- the display thread ----

struct Snapshot {
    HWND hwnd;
    RECT rect;
    bool visible;
    std::string text;
    HWND owner;
    bool dialog;
    bool popup;
    bool modal;
    bool active;  // its thread's active window
    bool resizable;  // WS_THICKFRAME: the person may size it
    DWORD style;
    HMENU sysMenu;
    bool closable = true;  // the system menu's Close is not greyed
};

// A window the person may minimize: one with a minimize box that is no
// modal dialog or message box.
bool Minimizable(const Snapshot& w) { return (w.style & WS_MINIMIZEBOX) && !w.modal; }

// A window the person may size has a smallest size only; any other keeps
// the size the model gives it.
void SetSizeHints(State& s, const Top& t, const Snapshot& w, bool position) {
    int width = std::max<int>(1, w.rect.right - w.rect.left), height = std::max<int>(1, w.rect.bottom - w.rect.top);
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PMinSize | (w.resizable ? 0 : PMaxSize) | (position ? PPosition | USPosition : 0);
    hints->x = w.rect.left;
    hints->y = w.rect.top;
    hints->min_width = w.resizable ? std::min(width, 160) : width;
    hints->min_height = w.resizable ? std::min(height, 120) : height;
    hints->max_width = width;
    hints->max_height = height;
    XSetWMNormalHints(s.dpy, t.xwin, hints);
    XFree(hints);
}

// X server times wrap around; a is later than b.
bool TimeAfter(Time a, Time b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) > 0; }

HWND HwndOf(State& s, ::Window xwin, XIC* ic = nullptr);

// Whether an X window is this connection's (a top-level window, a tray icon's, a tip).
bool Ours(State& s, ::Window w) { return HwndOf(s, w) || tray::Owns(w); }

// Whether this program may activate its windows: one of them has the
// focus, no other program's window has been active since it started, or
// the person pressed a key or button in one since one was.
bool Foreground(const State& s) {
    return s.focused || !s.foreignSince || (s.userTime && TimeAfter(s.userTime, s.foreignSince));
}

// Before a window is mapped: the time of the person's last action in the
// program, by which the window manager lets it take the focus, and the
// modal state of a modal dialog.
void BeforeMap(State& s, Top& t, const Snapshot& w) {
    if (s.userTime) {
        long time = static_cast<long>(s.userTime);
        XChangeProperty(s.dpy, t.xwin, s.netWmUserTime, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&time), 1);
    }
    if (w.modal) XChangeProperty(s.dpy, t.xwin, s.netWmState, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&s.netWmStateModal), 1);
    else XDeleteProperty(s.dpy, t.xwin, s.netWmState);
}

// Another program's window became active: as on the platform, no window
// of this program is active now, so that the next one the program activates
// is handed to the window manager.
void Deactivated(State& s, Time when) {
    s.foreignSince = when;
    s.focused = nullptr;
    std::vector<HWND> tops;
    {
        std::lock_guard<std::mutex> g(s.m);
        for (auto& [h, t] : s.tops) {
            t.active = false;
            tops.push_back(h);
        }
    }
    Guard g(Lock());
    for (HWND h : tops)
        if (WindowPtr w = FindLocked(h))
            if (auto q = QueueLocked(w->thread); q->active == h) q->active = nullptr;
}

// The modal window shown over a window (through a chain of them, the last),
// else the window itself.
HWND ModalOver(State& s, HWND hwnd) {
    for (int depth = 0; depth < 16; ++depth) {
        auto over = std::find_if(s.tops.begin(), s.tops.end(),
                                 [&](auto& e) { return e.second.mapped && e.second.modal && e.second.owner == hwnd && e.first != hwnd; });
        if (over == s.tops.end()) break;
        hwnd = over->first;
    }
    return hwnd;
}

// Asks the window manager to activate (raise and focus) a shown window, with
// the time of the person's action that led to it.
void RequestActive(State& s, const Top& t) {
    ::Window current = 0;
    if (auto f = s.tops.find(s.focused); f != s.tops.end()) current = f->second.xwin;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = t.xwin;
    e.xclient.message_type = s.netActiveWindow;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // from an application
    e.xclient.data.l[1] = static_cast<long>(s.userTime);
    e.xclient.data.l[2] = static_cast<long>(current);
    XSendEvent(s.dpy, DefaultRootWindow(s.dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// What the window manager's frame offers (_MOTIF_WM_HINTS: flags, functions,
// decorations, input mode, status): moving always, closing unless the
// system menu's Close is greyed (a Yes/No box); minimizing
// where the window has a minimize box and is no modal dialog or message
// box; sizing only where the person may size it (WS_THICKFRAME), and
// maximizing only there and with a maximize box.
void SetFrameFunctions(State& s, Top& t, const Snapshot& w) {
    enum : long { kFunctions = 1, kDecorations = 2 };
    enum : long { kFuncResize = 2, kFuncMove = 4, kFuncMinimize = 8, kFuncMaximize = 16, kFuncClose = 32 };
    enum : long { kDecorBorder = 2, kDecorResize = 4, kDecorTitle = 8, kDecorMenu = 16, kDecorMinimize = 32, kDecorMaximize = 64 };
    bool minimize = Minimizable(w);
    bool maximize = w.resizable && (w.style & WS_MAXIMIZEBOX) && !w.modal;
    long functions = kFuncMove | (w.closable ? kFuncClose : 0) | (minimize ? kFuncMinimize : 0) | (w.resizable ? kFuncResize : 0) |
                     (maximize ? kFuncMaximize : 0);
    long decorations = kDecorBorder | kDecorTitle | kDecorMenu | (minimize ? kDecorMinimize : 0) |
                       (w.resizable ? kDecorResize : 0) | (maximize ? kDecorMaximize : 0);
    long hints[5] = {kFunctions | kDecorations, functions, decorations, 0, 0};
    XChangeProperty(s.dpy, t.xwin, s.motifWmHints, s.motifWmHints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
}

void CreateX(State& s, Top& t, const Snapshot& w) {
    int width = std::max<int>(1, w.rect.right - w.rect.left), height = std::max<int>(1, w.rect.bottom - w.rect.top);
    int screen = DefaultScreen(s.dpy);
    XSetWindowAttributes a{};
    a.background_pixel = 0xF0F0F0;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask |
                   StructureNotifyMask | FocusChangeMask | KeymapStateMask | PropertyChangeMask;
    a.override_redirect = w.popup ? True : False;
    a.save_under = w.popup ? True : False;
    t.popup = w.popup;
    t.xwin = XCreateWindow(s.dpy, RootWindow(s.dpy, screen), w.rect.left, w.rect.top, width, height, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect | CWSaveUnder, &a);
    XSetWMProtocols(s.dpy, t.xwin, &s.wmDelete, 1);
    SetSizeHints(s, t, w, true);
    XClassHint cls{const_cast<char*>("winlayer"), const_cast<char*>("Winlayer")};
    XSetClassHint(s.dpy, t.xwin, &cls);
    if (w.dialog) XChangeProperty(s.dpy, t.xwin, s.wmType, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&s.wmTypeDialog), 1);
    if (!w.popup) SetFrameFunctions(s, t, w);
    if (w.owner) {
        auto o = s.tops.find(w.owner);
        if (o != s.tops.end() && o->second.xwin) XSetTransientForHint(s.dpy, t.xwin, o->second.xwin);
    }
    if (s.im)
        t.ic = XCreateIC(s.im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, t.xwin, XNFocusWindow,
                         t.xwin, nullptr);
    t.placed = w.rect;
}

void SetTitle(State& s, Top& t, const std::string& title) {
    SetWindowName(s.dpy, t.xwin, title);
    t.title = title;
}

// Brings the X windows in line with the model.
void Sync(State& s) {
    std::vector<Snapshot> now;
    uint64_t snapshot;
    {
        std::lock_guard<std::mutex> g(s.m);
        snapshot = ++s.snapshots;
    }
    {
        Guard g(Lock());
        for (auto& [h, w] : M().windows) {
            if (w->style & WS_CHILD) continue;
            now.push_back({h, w->rect, (w->style & WS_VISIBLE) && !w->minimized && !w->destroying, w->text, w->owner,
                           w->isDialog, IsPopupClass(Upper(w->className)), w->isDialog && w->modal,
                           QueueLocked(w->thread)->active == h, (w->style & WS_THICKFRAME) != 0, w->style, w->sysMenu});
        }
    }
    for (Snapshot& w : now) {
        bool enabled = true;
        if (w.sysMenu && MenuHasCommand(w.sysMenu, SC_CLOSE, &enabled)) w.closable = enabled;
    }
    tray::Sync(TraySnapshot());
    std::lock_guard<std::mutex> g(s.m);
    std::map<HWND, bool> alive;
    for (auto& w : now) {
        alive[w.hwnd] = true;
        auto it = s.tops.find(w.hwnd);
        if (!w.visible && (it == s.tops.end() || !it->second.xwin)) continue;
        Top& t = s.tops[w.hwnd];
        t.hwnd = w.hwnd;
        if (!t.xwin) CreateX(s, t, w);
        if (t.title != w.text) SetTitle(s, t, w.text);
        if (!EqualRect(&t.placed, &w.rect)) {
            int width = std::max<int>(1, w.rect.right - w.rect.left), height = std::max<int>(1, w.rect.bottom - w.rect.top);
            SetSizeHints(s, t, w, false);
            XMoveResizeWindow(s.dpy, t.xwin, w.rect.left, w.rect.top, width, height);
            t.placed = w.rect;
        }
        bool activated = w.active && !t.active;
        t.active = w.active;
        t.owner = w.owner;
        t.modal = w.modal;
        t.minimizable = Minimizable(w);
        t.resizable = w.resizable;
        if (w.visible && !t.mapped) {
            BeforeMap(s, t, w);
            XMapRaised(s.dpy, t.xwin);
            t.mapped = true;
        } else if (!w.visible && t.mapped) {
            XUnmapWindow(s.dpy, t.xwin);
            t.mapped = false;
        } else if (activated && t.mapped && !t.popup && w.hwnd != s.focused && Foreground(s)) {
            // The program made a shown window active (SetForegroundWindow, SetActiveWindow, ShowWindow);
            // the modal window over it, where one is shown, is the one activated.
            RequestActive(s, s.tops[ModalOver(s, w.hwnd)]);
        }
    }
    for (auto it = s.tops.begin(); it != s.tops.end();) {
        // A window made and painted since the model was read is not gone.
        if (alive.count(it->first) || it->second.since >= snapshot) {
            ++it;
            continue;
        }
        if (it->second.ic) XDestroyIC(it->second.ic);
        if (it->second.xwin) XDestroyWindow(s.dpy, it->second.xwin);
        if (it->second.image) cairo_surface_destroy(it->second.image);
        it = s.tops.erase(it);
    }
    // The first shown popup gets the pointer and the keyboard: a click
    // outside it reaches it too, and closes it.
    ::Window grab = 0;
    for (auto& [h, t] : s.tops)
        if (t.popup && t.mapped && t.xwin) {
            grab = t.xwin;
            break;
        }
    if (grab != s.grabbed) {
        if (grab) {
            XGrabPointer(s.dpy, grab, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime);
            XGrabKeyboard(s.dpy, grab, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        } else {
            XUngrabPointer(s.dpy, CurrentTime);
            XUngrabKeyboard(s.dpy, CurrentTime);
        }
        s.grabbed = grab;
    }
    // Put what was painted on the screen.
    for (auto& [h, t] : s.tops) {
        if (!t.dirty || !t.image || !t.xwin || !t.mapped) continue;
        cairo_surface_flush(t.image);
        XImage* img = XCreateImage(s.dpy, DefaultVisual(s.dpy, DefaultScreen(s.dpy)), 24, ZPixmap, 0,
                                   reinterpret_cast<char*>(cairo_image_surface_get_data(t.image)), t.width, t.height, 32,
                                   cairo_image_surface_get_stride(t.image));
        // Only the part that changed goes to the server.
        RECT all{0, 0, t.width, t.height}, d = t.dirtyRect;
        if (IsRectEmpty(&d) || !IntersectRect(&d, &d, &all)) d = all;
        if (img) {
            XPutImage(s.dpy, t.xwin, DefaultGC(s.dpy, DefaultScreen(s.dpy)), img, d.left, d.top, d.left, d.top,
                      d.right - d.left, d.bottom - d.top);
            img->data = nullptr;
            XDestroyImage(img);
        }
        t.dirty = false;
        t.dirtyRect = {};
    }
    XFlush(s.dpy);
}

HWND HwndOf(State& s, ::Window xwin, XIC* ic) {
    std::lock_guard<std::mutex> g(s.m);
    for (auto& [h, t] : s.tops)
        if (t.xwin == xwin) {
            if (ic) *ic = t.ic;
            return h;
        }
    return nullptr;
}

// The deepest visible child of top under a point of its client area, and the
// point in that child's client coordinates; null where a disabled window is hit.
HWND Target(HWND top, POINT pt, POINT* local) {
    Guard g(Lock());
    WindowPtr w = FindLocked(top);
    if (!w) return nullptr;
    pt.y -= w->menuBarHeight;
    // A window with the capture gets the mouse.
    auto q = QueueLocked(w->thread);
    if (WindowPtr c = FindLocked(q->capture)) {
        POINT o{0, 0};
        for (WindowPtr p = c; p && (p->style & WS_CHILD); p = FindLocked(p->parent)) o.x += p->rect.left, o.y += p->rect.top;
        *local = {pt.x - o.x, pt.y - o.y};
        return c->hwnd;
    }
    if (w->menuBarHeight > 0 && pt.y < 0) return nullptr;  // the menu bar
    for (;;) {
        WindowPtr hit;
        for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
            WindowPtr c = FindLocked(*it);
            if (!c || !(c->style & WS_VISIBLE)) continue;
            // A group box lets clicks through to what lies in it.
            if (Upper(c->className) == "BUTTON" && (c->style & BS_TYPEMASK) == BS_GROUPBOX) continue;
            LONG bottom = c->rect.bottom;
            if (int field = ComboFieldHeightLocked(*c); field >= 0) bottom = std::min<LONG>(bottom, c->rect.top + field);
            if (pt.x >= c->rect.left && pt.x < c->rect.right && pt.y >= c->rect.top && pt.y < bottom) {
                hit = c;
                break;
            }
        }
        if (!hit) break;
        pt.x -= hit->rect.left;
        pt.y -= hit->rect.top;
        w = hit;
    }
    for (WindowPtr p = w; p; p = (p->style & WS_CHILD) ? FindLocked(p->parent) : nullptr)
        if (p->style & WS_DISABLED) return nullptr;
    *local = pt;
    return w->hwnd;
}

int VirtualKey(KeySym k) {
    if (k >= XK_a && k <= XK_z) return static_cast<int>('A' + (k - XK_a));
    if (k >= XK_A && k <= XK_Z) return static_cast<int>('A' + (k - XK_A));
    if (k >= XK_0 && k <= XK_9) return static_cast<int>('0' + (k - XK_0));
    if (k >= XK_F1 && k <= XK_F12) return static_cast<int>(VK_F1 + (k - XK_F1));
    switch (k) {
        case XK_Return:
        case XK_KP_Enter: return VK_RETURN;
        case XK_Escape: return VK_ESCAPE;
        case XK_Tab:
        case XK_ISO_Left_Tab: return VK_TAB;
        case XK_BackSpace: return VK_BACK;
        case XK_Delete:
        case XK_KP_Delete: return VK_DELETE;
        case XK_Home: return VK_HOME;
        case XK_End: return VK_END;
        case XK_Left: return VK_LEFT;
        case XK_Right: return VK_RIGHT;
        case XK_Up: return VK_UP;
        case XK_Down: return VK_DOWN;
        case XK_Page_Up: return VK_PRIOR;
        case XK_Page_Down: return VK_NEXT;
        case XK_space: return VK_SPACE;
        case XK_Menu: return VK_APPS;
        case XK_KP_Add: return VK_ADD;
        case XK_KP_Subtract: return VK_SUBTRACT;
        case XK_KP_Multiply: return VK_MULTIPLY;
        case XK_Shift_L:
        case XK_Shift_R: return VK_SHIFT;
        case XK_Control_L:
        case XK_Control_R: return VK_CONTROL;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L: return VK_MENU;
    }
    return 0;
}

// Shift, Ctrl and Alt as the X server has them. A release that another
// client took (the window manager's Alt+Tab or Alt+Space grab) ends the key
// all the same, and its thread hears of it as a plain key-up, which opens
// no menu; a key held when the focus came counts as down.
void TakeModifiers(State& s, HWND top, bool shift, bool control, bool alt) {
    for (auto [vk, down] : {std::pair{VK_SHIFT, shift}, std::pair{VK_CONTROL, control}, std::pair{VK_MENU, alt}}) {
        bool was = s.keys[vk].exchange(down);
        if (was && !down && top) PostKeyInput(top, WM_KEYUP, static_cast<WPARAM>(vk), static_cast<LPARAM>(0xC0000001u));
    }
}

// From an event's state field: the modifiers held before that event.
void TakeModifiers(State& s, HWND top, unsigned state) {
    TakeModifiers(s, top, (state & ShiftMask) != 0, (state & ControlMask) != 0, (state & s.altMask) != 0);
}

// From the keyboard's keys (KeymapNotify after the focus came, 32 bytes of one bit per key code).
void TakeModifiers(State& s, HWND top, const char keys[32]) {
    auto held = [&](KeySym a, KeySym b) {
        for (KeySym k : {a, b})
            if (KeyCode c = XKeysymToKeycode(s.dpy, k); c && (keys[c / 8] & (1 << (c % 8)))) return true;
        return false;
    };
    TakeModifiers(s, top, held(XK_Shift_L, XK_Shift_R), held(XK_Control_L, XK_Control_R), held(XK_Alt_L, XK_Alt_R));
}

// The modifier bit of Alt in this server's keyboard mapping (Mod1 by default).
unsigned AltMask(Display* dpy) {
    unsigned mask = Mod1Mask;
    KeyCode alt = XKeysymToKeycode(dpy, XK_Alt_L);
    if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
        for (int m = 0; m < 8; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (alt && map->modifiermap[m * map->max_keypermod + k] == alt) mask = 1u << m;
        XFreeModifiermap(map);
    }
    return mask;
}

// Whether a point of a top-level window lies on its menu bar (of an enabled window).
bool OnMenuBar(HWND top, POINT pt) {
    Guard g(Lock());
    WindowPtr w = FindLocked(top);
    return w && !(w->style & WS_DISABLED) && pt.y >= 0 && pt.y < w->menuBarHeight;
}

void OnButton(State& s, const XButtonEvent& e, bool press) {
    HWND top = HwndOf(s, e.window);
    if (!top) return;
    TakeModifiers(s, top, e.state);
    if (OnMenuBar(top, {e.x, e.y})) {
        // The non-client part: a press of the first button opens the menu there.
        SetCursorPos(e.x_root, e.y_root);
        if (press && e.button == 1) PostMessageA(top, WM_NCLBUTTONDOWN, HTMENU, MAKELPARAM(e.x_root, e.y_root));
        if (!press && e.button == 3) PostMessageA(top, WM_NCRBUTTONUP, HTMENU, MAKELPARAM(e.x_root, e.y_root));
        return;
    }
    POINT local;
    HWND target = Target(top, {e.x, e.y}, &local);
    if (!target) return;
    SetCursorPos(e.x_root, e.y_root);
    LPARAM lp = MAKELPARAM(local.x, local.y);
    if (e.button == 4 || e.button == 5) {
        if (press) PostMessageA(target, WM_MOUSEWHEEL, MAKEWPARAM(0, e.button == 4 ? 120 : -120), MAKELPARAM(e.x_root, e.y_root));
        return;
    }
    UINT down = e.button == 3 ? WM_RBUTTONDOWN : WM_LBUTTONDOWN;
    UINT up = e.button == 3 ? WM_RBUTTONUP : WM_LBUTTONUP;
    WPARAM mk = e.button == 3 ? MK_RBUTTON : MK_LBUTTON;
    if (press) {
        bool dbl = e.button == 1 && target == s.lastTarget && e.time - s.lastClick < 500;
        s.lastClick = dbl ? 0 : e.time;
        s.lastTarget = target;
        s.keys[e.button == 3 ? VK_RBUTTON : VK_LBUTTON] = true;
        PostMessageA(target, dbl ? WM_LBUTTONDBLCLK : down, mk, lp);
    } else {
        s.keys[e.button == 3 ? VK_RBUTTON : VK_LBUTTON] = false;
        PostMessageA(target, up, 0, lp);
    }
}

void OnKey(State& s, XKeyEvent& e, bool press) {
    XIC ic = nullptr;
    HWND top = HwndOf(s, e.window, &ic);
    if (!top) return;
    TakeModifiers(s, top, e.state);
    char buf[64];
    KeySym sym = NoSymbol;
    int n = 0;
    if (press && ic) {
        Status st;
        n = Xutf8LookupString(ic, &e, buf, sizeof buf - 1, &sym, &st);
        if (st != XLookupChars && st != XLookupBoth) n = 0;
        if (st == XLookupChars) sym = NoSymbol;
    } else {
        n = XLookupString(&e, buf, sizeof buf - 1, &sym, nullptr);
        if (!press) n = 0;
    }
    if (sym == NoSymbol) sym = XLookupKeysym(&e, 0);
    int vk = VirtualKey(sym);
    if (vk) s.keys[vk] = press;
    bool alt = s.keys[VK_MENU] && vk != VK_MENU;
    if (vk) {
        // Alt, the keys pressed with it and F10 are the system's keys.
        bool sys = alt || vk == VK_MENU || vk == VK_F10;
        UINT msg = press ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
        PostKeyInput(top, msg, static_cast<WPARAM>(vk), press ? 1 : static_cast<LPARAM>(0xC0000001u));
    }
    if (press && s.keys[VK_CONTROL] && !alt && vk >= 'A' && vk <= 'Z') {
        // Ctrl and a letter: the control character, as the edits expect.
        PostKeyInput(top, WM_CHAR, static_cast<WPARAM>(vk - 'A' + 1), 1);
        return;
    }
    if (!press || n <= 0 || s.keys[VK_CONTROL]) return;
    // The characters in the ANSI code page; the keys that act by WM_KEYDOWN make none.
    std::string chars = text::FromUtf8(std::string_view(buf, static_cast<size_t>(n)));
    for (char c : chars) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\b') || u == 0x7F) continue;  // Delete types nothing
        PostKeyInput(top, alt ? WM_SYSCHAR : WM_CHAR, u, 1);
    }
}

// A list of 32-bit values of a window's property (empty when it has none).
std::vector<long> Longs(State& s, ::Window w, Atom property, Atom type) {
    Atom got;
    int format;
    unsigned long n, after;
    unsigned char* d = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(s.dpy, w, property, 0, 64, False, type, &got, &format, &n, &after, &d) == Success && d &&
        format == 32)
        out.assign(reinterpret_cast<long*>(d), reinterpret_cast<long*>(d) + n);
    if (d) XFree(d);
    return out;
}

// The window manager framed a window or changed its state (property), or
// mapped or unmapped it (event: MapNotify, UnmapNotify). A window that
// cannot be minimized (a modal dialog, a message box, one without a minimize
// box) and that it minimized all the same (openbox minimizes a dialog with
// its owners) is mapped again at once, which brings it back with them.
void OnWindowManagerState(State& s, ::Window xwin, Atom property, int event = 0) {
    std::lock_guard<std::mutex> g(s.m);
    auto t = std::find_if(s.tops.begin(), s.tops.end(), [&](auto& e) { return e.second.xwin == xwin; });
    if (t == s.tops.end()) return;
    Top& top = t->second;
    if (property == s.netFrameExtents) {
        auto v = Longs(s, xwin, s.netFrameExtents, XA_CARDINAL);
        if (v.size() < 4) return;
        top.extents = {static_cast<LONG>(v[0]), static_cast<LONG>(v[2]), static_cast<LONG>(v[1]), static_cast<LONG>(v[3])};
        top.extentsKnown = s.managed = true;
        top.framed = top.reparented && top.configured;
        if (!top.resizable && !top.popup) s.dialogExtents = top.extents, s.dialogFramed = true;
        return;
    }
    if (property == s.netWmState) {
        auto state = Longs(s, xwin, s.netWmState, XA_ATOM);
        top.hidden = std::find(state.begin(), state.end(), static_cast<long>(s.netWmStateHidden)) != state.end();
    } else if (event) {
        top.unmapped = event == UnmapNotify;
    }
    // openbox says so before it unmaps the window, when a map would be lost.
    if (top.hidden && top.unmapped && top.mapped && !top.minimizable && !top.popup) XMapWindow(s.dpy, xwin);
}

void OnConfigure(State& s, const XConfigureEvent& e) {
    HWND top = HwndOf(s, e.window);
    if (!top) return;
    {
        std::lock_guard<std::mutex> g(s.m);
        if (auto t = s.tops.find(top); t != s.tops.end())
            t->second.configured = true, t->second.framed = t->second.reparented && t->second.extentsKnown;
    }
    int x = e.x, y = e.y;
    if (!e.send_event) {
        ::Window child;
        XTranslateCoordinates(s.dpy, e.window, DefaultRootWindow(s.dpy), 0, 0, &x, &y, &child);
    }
    // A move by the window manager or the person: the model follows.
    RECT sized{x, y, x + std::max(1, e.width), y + std::max(1, e.height)};
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(top);
        if (!w) return;
        bool resize = (w->style & WS_THICKFRAME) && (w->rect.right - w->rect.left != sized.right - sized.left ||
                                                     w->rect.bottom - w->rect.top != sized.bottom - sized.top);
        if (!resize) {
            if (w->rect.left == x && w->rect.top == y) return;
            OffsetRect(&w->rect, x - w->rect.left, y - w->rect.top);
            std::lock_guard<std::mutex> dg(s.m);
            auto it = s.tops.find(top);
            if (it != s.tops.end()) it->second.placed = w->rect;
            return;
        }
    }
    // Sized by the person (or maximized by the window manager): the window
    // takes the size, and its own thread hears of it as from MoveWindow.
    {
        std::lock_guard<std::mutex> dg(s.m);
        auto it = s.tops.find(top);
        if (it != s.tops.end()) it->second.placed = sized;
    }
    MoveWindow(top, sized.left, sized.top, sized.right - sized.left, sized.bottom - sized.top, TRUE);
    RECT c;
    GetClientRect(top, &c);
    PostMessageA(top, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
}

void Run() {
    State& s = S();
    // A write to a server that went away fails here instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!s.lost) {
        pollfd p[2] = {{ConnectionNumber(s.dpy), POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        if (!XPending(s.dpy)) poll(p, 2, 200);
        if (p[1].revents & POLLIN) {
            char b[64];
            (void)!read(s.wake[0], b, sizeof b);
        }
        uint64_t asked;
        {
            std::lock_guard<std::mutex> g(s.m);
            asked = s.syncAsked;
        }
        Sync(s);
        if (asked) XSync(s.dpy, False);
        if (s.lost) break;
        {
            std::lock_guard<std::mutex> g(s.m);
            if (asked > s.syncDone) {
                s.syncDone = asked;
                s.syncCv.notify_all();
            }
        }
        selection::Turn();
        tray::Turn();
        while (!s.lost && XPending(s.dpy)) {
            XEvent e;
            XNextEvent(s.dpy, &e);
            if (e.type == ButtonPress || e.type == ButtonRelease) s.userTime = e.xbutton.time;
            if (e.type == KeyPress || e.type == KeyRelease) s.userTime = e.xkey.time;
            if (XFilterEvent(&e, None)) continue;
            if (tray::Event(e) || selection::Event(e)) continue;
            switch (e.type) {
                case Expose: {
                    std::lock_guard<std::mutex> g(s.m);
                    for (auto& [h, t] : s.tops)
                        if (t.xwin == e.xexpose.window) {
                            RECT r{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width, e.xexpose.y + e.xexpose.height};
                            Grow(&t.dirtyRect, r);
                            t.dirty = true;
                        }
                    Wake();
                    break;
                }
                case ButtonPress: OnButton(s, e.xbutton, true); break;
                case ButtonRelease: OnButton(s, e.xbutton, false); break;
                case MotionNotify: {
                    HWND top = HwndOf(s, e.xmotion.window);
                    POINT local;
                    HWND target = top ? Target(top, {e.xmotion.x, e.xmotion.y}, &local) : nullptr;
                    SetCursorPos(e.xmotion.x_root, e.xmotion.y_root);
                    if (target)
                        PostMessageA(target, WM_MOUSEMOVE, (e.xmotion.state & Button1Mask) ? MK_LBUTTON : 0,
                                     MAKELPARAM(local.x, local.y));
                    break;
                }
                case KeyPress: OnKey(s, e.xkey, true); break;
                case KeyRelease: OnKey(s, e.xkey, false); break;
                case ConfigureNotify: OnConfigure(s, e.xconfigure); break;
                case MapNotify: OnWindowManagerState(s, e.xmap.window, None, MapNotify); break;
                case ReparentNotify: {
                    // Into a frame, or out of it (withdrawn: back at the frame's corner).
                    std::lock_guard<std::mutex> g(s.m);
                    for (auto& [h, t] : s.tops)
                        if (t.xwin == e.xreparent.window) {
                            t.reparented = e.xreparent.parent != DefaultRootWindow(s.dpy);
                            t.configured = t.framed = false;
                        }
                    break;
                }
                case UnmapNotify: OnWindowManagerState(s, e.xunmap.window, None, UnmapNotify); break;
                case KeymapNotify:
                    TakeModifiers(s, s.keymapTop, e.xkeymap.key_vector);
                    break;
                case FocusIn: {
                    XIC ic = nullptr;
                    // The keymap that follows tells which modifiers are held now.
                    s.keymapTop = HwndOf(s, e.xfocus.window);
                    if (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab) break;  // a popup's grab
                    if (HWND top = HwndOf(s, e.xfocus.window, &ic)) {
                        if (ic) XSetICFocus(ic);
                        s.focused = top;
                        Guard g(Lock());
                        if (WindowPtr w = FindLocked(top)) QueueLocked(w->thread)->active = top;
                        std::lock_guard<std::mutex> dg(s.m);
                        if (auto t = s.tops.find(top); t != s.tops.end()) t->second.active = true;
                    }
                    break;
                }
                case FocusOut:
                    if (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab || e.xfocus.detail == NotifyInferior) break;
                    if (HwndOf(s, e.xfocus.window) == s.focused) s.focused = nullptr;
                    break;
                case PropertyNotify:
                    // Another program's window became active: this one is no longer in the foreground.
                    if (e.xproperty.window == DefaultRootWindow(s.dpy) && e.xproperty.atom == s.netActiveWindow) {
                        auto active = Longs(s, e.xproperty.window, s.netActiveWindow, XA_WINDOW);
                        if (!active.empty() && active[0] && !Ours(s, static_cast<::Window>(active[0])))
                            Deactivated(s, e.xproperty.time);
                    } else if (e.xproperty.window == DefaultRootWindow(s.dpy) && e.xproperty.atom == s.netSupportingWmCheck) {
                        bool managed = !Longs(s, e.xproperty.window, s.netSupportingWmCheck, XA_WINDOW).empty();
                        std::lock_guard<std::mutex> g(s.m);
                        s.managed = managed;
                    } else if (e.xproperty.atom == s.netWmState || e.xproperty.atom == s.netFrameExtents) {
                        OnWindowManagerState(s, e.xproperty.window, e.xproperty.atom);
                    }
                    break;
                case ClientMessage:
                    if (static_cast<Atom>(e.xclient.data.l[0]) == s.wmDelete)
                        if (HWND top = HwndOf(s, e.xclient.window)) PostMessageA(top, WM_SYSCOMMAND, SC_CLOSE, 0);
                    break;
            }
        }
    }
    // The display is gone: whoever waits for it is let go.
    std::lock_guard<std::mutex> g(s.m);
    s.syncDone = s.syncAsked;
    s.syncCv.notify_all();
    selection::Lost();
}

// The X connection broke (the server ended or went away): said once on
// stderr; the display thread ends at its next turn, the process goes on
// headless. May run on any thread that made the failing call, perhaps
// holding the display's lock, so it only sets the flag and wakes the thread.
void DisplayGone() {
    State& s = S();
    if (s.lost.exchange(true)) return;
    fprintf(stderr, "winlayer: the X display is gone; the windows go on without it\n");
    Wake();
}

bool Open() {
    if (!getenv("DISPLAY") || !*getenv("DISPLAY") || SwitchedOff()) return false;
    XInitThreads();
    State& s = S();
    s.dpy = XOpenDisplay(nullptr);
    if (!s.dpy) return false;
    // A request about a window that another program destroyed meanwhile
    // (a requestor, a tray) fails harmlessly; a lost server ends only the
    // display thread, not the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSetIOErrorHandler([](Display*) { return 0; });
    XSetIOErrorExitHandler(s.dpy, [](Display*, void*) { DisplayGone(); }, nullptr);
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    s.wmProtocols = XInternAtom(s.dpy, "WM_PROTOCOLS", False);
    s.wmDelete = XInternAtom(s.dpy, "WM_DELETE_WINDOW", False);
    s.wmType = XInternAtom(s.dpy, "_NET_WM_WINDOW_TYPE", False);
    s.wmTypeDialog = XInternAtom(s.dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    s.motifWmHints = XInternAtom(s.dpy, "_MOTIF_WM_HINTS", False);
    s.netWmUserTime = XInternAtom(s.dpy, "_NET_WM_USER_TIME", False);
    s.netActiveWindow = XInternAtom(s.dpy, "_NET_ACTIVE_WINDOW", False);
    s.netWmState = XInternAtom(s.dpy, "_NET_WM_STATE", False);
    s.netWmStateModal = XInternAtom(s.dpy, "_NET_WM_STATE_MODAL", False);
    s.netWmStateHidden = XInternAtom(s.dpy, "_NET_WM_STATE_HIDDEN", False);
    s.netFrameExtents = XInternAtom(s.dpy, "_NET_FRAME_EXTENTS", False);
    s.netSupportingWmCheck = XInternAtom(s.dpy, "_NET_SUPPORTING_WM_CHECK", False);
    s.managed = !Longs(s, DefaultRootWindow(s.dpy), s.netSupportingWmCheck, XA_WINDOW).empty();
    s.altMask = AltMask(s.dpy);
    tray::Open(s.dpy);
    // The root window brings the MANAGER message of a tray that starts.
    // Its _NET_ACTIVE_WINDOW tells when another program's window becomes active.
    XSelectInput(s.dpy, DefaultRootWindow(s.dpy), StructureNotifyMask | PropertyChangeMask);
    selection::Open(s.dpy, Wake);
    XSetLocaleModifiers("");
    s.im = XOpenIM(s.dpy, nullptr, nullptr, nullptr);
    std::thread(Run).detach();
    return true;
}

}  // namespace

void SetWindowName(Display* dpy, ::Window w, const std::string& cp1252) {
    std::string u = text::ToUtf8(cp1252);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    for (const char* name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"})
        XChangeProperty(dpy, w, XInternAtom(dpy, name, False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(u.data()), static_cast<int>(u.size()));
    char* list[] = {u.data()};
    XTextProperty p{};
    // A count of characters it could not convert still gives a property (with stand-ins).
    if (Xutf8TextListToTextProperty(dpy, list, 1, XStdICCTextStyle, &p) >= Success && p.value) {
        XSetWMName(dpy, w, &p);
        XSetWMIconName(dpy, w, &p);
    }
    if (p.value) XFree(p.value);
}

bool Enabled() {
    static bool on = Open();
    return on && !S().lost;
}

void ModelChanged() {
    if (Enabled()) Wake();
}

void OfferClipboardText(const std::string& cp1252) {
    if (!Enabled()) return;
    std::string lf;
    for (size_t i = 0; i < cp1252.size(); ++i)
        if (!(cp1252[i] == '\r' && i + 1 < cp1252.size() && cp1252[i + 1] == '\n')) lf += cp1252[i];
    selection::Offer(text::ToUtf8(lf));
}

bool ForeignClipboardOffered() { return Enabled() && selection::ForeignOwner(); }

bool ForeignClipboardText(std::string* out) {
    std::string utf8;
    if (!ForeignClipboardOffered() || !selection::Read(&utf8)) return false;
    // Windows-1252 with CR LF line ends.
    std::string t = text::FromUtf8(utf8);
    out->clear();
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) *out += '\r';
        *out += t[i];
    }
    return true;
}

void WaitShown() {
    if (!Enabled()) return;
    State& s = S();
    std::unique_lock<std::mutex> g(s.m);
    uint64_t want = ++s.syncAsked;
    Wake();
    s.syncCv.wait_for(g, std::chrono::seconds(2), [&] { return s.syncDone >= want; });
}

SIZE ScreenSize() {
    if (!Enabled()) return {1280, 1024};
    int screen = DefaultScreen(S().dpy);
    return {DisplayWidth(S().dpy, screen), DisplayHeight(S().dpy, screen)};
}

bool KeyDown(int vk) { return vk >= 0 && vk < 256 && Enabled() && S().keys[vk]; }

RECT FrameAround(HWND hwnd, const RECT& r) {
    if (!Enabled()) return r;
    RECT e = FrameExtents(hwnd);
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    if (auto t = s.tops.find(hwnd); t != s.tops.end() && t->second.framed)
        return {r.left - e.left, r.top - e.top, r.right + e.right, r.bottom + e.bottom};
    // Not framed yet: its frame will have its corner where the window is now.
    return {r.left, r.top, r.right + e.left + e.right, r.bottom + e.top + e.bottom};
}

RECT FrameExtents(HWND hwnd) {
    if (!Enabled()) return {};
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    if (auto t = s.tops.find(hwnd); hwnd && t != s.tops.end() && t->second.framed) return t->second.extents;
    if (!s.managed) return {};
    // Before the window manager told: a border and a title bar of the platform's height.
    return s.dialogFramed ? s.dialogExtents : RECT{1, GetSystemMetrics(SM_CYCAPTION), 1, 1};
}

int TitleBarFurniture() {
    if (!Enabled()) return -1;
    RECT e = FrameExtents(nullptr);
    if (!e.left && !e.top && !e.right && !e.bottom) return -1;
    // Its icon and up to three buttons, each a square of the bar's height,
    // with padding worth two more (openbox shows minimize, maximize and close
    // on a message box that offers only close).
    int bar = std::max<int>(e.top - e.bottom, 1);
    return 6 * bar + e.left + e.right;
}

void Painted(HWND hwnd, const std::vector<gdi::DrawOp>& ops, bool whole) {
    if (!Enabled() || ops.empty()) return;
    Placement place;
    {
        Guard g(Lock());
        if (!PlaceLocked(hwnd, &place, whole)) return;
    }
    if (!place.shown) return;
    HWND top = place.top;
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Top& t = s.tops[top];
    if (!t.hwnd) t.since = s.snapshots;
    t.hwnd = top;
    if (!t.image || t.width != place.topSize.cx || t.height != place.topSize.cy) {
        if (t.image) cairo_surface_destroy(t.image);
        t.width = std::max<int>(1, place.topSize.cx);
        t.height = std::max<int>(1, place.topSize.cy);
        t.image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, t.width, t.height);
    }
    cairo_t* cr = cairo_create(t.image);
    DrawPlaced(cr, place, ops);
    cairo_destroy(cr);
    // The part of the image this paint could change.
    RECT changed = place.visible;
    const RECT& paint = ops.front().clip;
    if (!IsRectEmpty(&paint)) {
        RECT p = paint;
        OffsetRect(&p, place.origin.x, place.origin.y);
        IntersectRect(&changed, &changed, &p);
    }
    Grow(&t.dirtyRect, changed);
    t.dirty = true;
    Wake();
}

}  // namespace winlayer::ui::display
