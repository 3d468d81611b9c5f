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
#include "model.h"
#include "render.h"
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
};

// A tray icon of the model: docked in the system tray of the display, or
// without one, in a small window of its own.
struct TrayIcon {
    HWND hwnd = nullptr;
    UINT id = 0, callback = 0;
    HICON icon = nullptr;
    std::string tip;
    ::Window xwin = 0;
    bool docked = false, dirty = true;
    int width = 22, height = 22;
    Time lastClick = 0;
};

struct State {
    Display* dpy = nullptr;
    int wake[2] = {-1, -1};
    std::mutex m;  // guards tops and the images; never held with the model's lock
    std::map<HWND, Top> tops;
    std::atomic<bool> keys[256] = {};
    Atom wmProtocols = 0, wmDelete = 0, netWmName = 0, utf8 = 0, wmType = 0, wmTypeDialog = 0;
    XIM im = nullptr;
    ::Window grabbed = 0;  // the popup that has the pointer and keyboard
    Atom trayOpcode = 0, trayManagerMsg = 0, xembedInfo = 0, traySelection = 0;
    std::vector<struct TrayIcon> trays;
    bool saidDocked = false, saidWindow = false;
    // The clipboard: what this process offers, and a read of another's.
    ::Window clipWin = 0;
    Atom clipboard = 0, targets = 0, textAtom = 0, clipProp = 0;
    std::string offered;  // UTF-8
    bool offerPending = false, owner = false;
    bool readPending = false, readDone = false, readOk = false;
    std::string readText;
    std::condition_variable clipCv;
    uint64_t syncAsked = 0, syncDone = 0;
    std::condition_variable syncCv;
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

HWND TopOfLocked(WindowPtr w) {
    while (w && (w->style & WS_CHILD)) w = FindLocked(w->parent);
    return w ? w->hwnd : nullptr;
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
};

void CreateX(State& s, Top& t, const Snapshot& w) {
    int width = std::max<int>(1, w.rect.right - w.rect.left), height = std::max<int>(1, w.rect.bottom - w.rect.top);
    int screen = DefaultScreen(s.dpy);
    XSetWindowAttributes a{};
    a.background_pixel = 0xF0F0F0;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask |
                   StructureNotifyMask | FocusChangeMask;
    a.override_redirect = w.popup ? True : False;
    a.save_under = w.popup ? True : False;
    t.popup = w.popup;
    t.xwin = XCreateWindow(s.dpy, RootWindow(s.dpy, screen), w.rect.left, w.rect.top, width, height, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect | CWSaveUnder, &a);
    XSetWMProtocols(s.dpy, t.xwin, &s.wmDelete, 1);
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PPosition | USPosition | PMinSize | PMaxSize;
    hints->x = w.rect.left;
    hints->y = w.rect.top;
    hints->min_width = hints->max_width = width;
    hints->min_height = hints->max_height = height;
    XSetWMNormalHints(s.dpy, t.xwin, hints);
    XFree(hints);
    XClassHint cls{const_cast<char*>("winlayer"), const_cast<char*>("Winlayer")};
    XSetClassHint(s.dpy, t.xwin, &cls);
    if (w.dialog) XChangeProperty(s.dpy, t.xwin, s.wmType, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&s.wmTypeDialog), 1);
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
    std::string u = text::ToUtf8(title);
    XChangeProperty(s.dpy, t.xwin, s.netWmName, s.utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(u.data()), static_cast<int>(u.size()));
    XStoreName(s.dpy, t.xwin, u.c_str());
    t.title = title;
}

void SyncTray(State& s, const std::vector<std::tuple<HWND, UINT, UINT, HICON, std::string>>& now);

// Brings the X windows in line with the model.
void Sync(State& s) {
    std::vector<Snapshot> now;
    {
        Guard g(Lock());
        for (auto& [h, w] : M().windows) {
            if (w->style & WS_CHILD) continue;
            now.push_back({h, w->rect, (w->style & WS_VISIBLE) && !w->minimized && !w->destroying, w->text, w->owner,
                           w->isDialog, IsPopupClass(Upper(w->className))});
        }
    }
    auto trays = TraySnapshot();
    std::lock_guard<std::mutex> g(s.m);
    SyncTray(s, trays);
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
            XSizeHints* hints = XAllocSizeHints();
            hints->flags = PMinSize | PMaxSize;
            hints->min_width = hints->max_width = width;
            hints->min_height = hints->max_height = height;
            XSetWMNormalHints(s.dpy, t.xwin, hints);
            XFree(hints);
            XMoveResizeWindow(s.dpy, t.xwin, w.rect.left, w.rect.top, width, height);
            t.placed = w.rect;
        }
        if (w.visible && !t.mapped) {
            XMapRaised(s.dpy, t.xwin);
            t.mapped = true;
        } else if (!w.visible && t.mapped) {
            XUnmapWindow(s.dpy, t.xwin);
            t.mapped = false;
        }
    }
    for (auto it = s.tops.begin(); it != s.tops.end();) {
        if (alive.count(it->first)) {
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

// ---- tray icons ----

constexpr int kFallbackWidth = 200, kFallbackHeight = 36;

void Say(bool* said, const char* text) {
    if (*said) return;
    *said = true;
    fprintf(stderr, "winlayer: %s\n", text);
}

void CreateTrayWindow(State& s, TrayIcon& t) {
    ::Window manager = XGetSelectionOwner(s.dpy, s.traySelection);
    int screen = DefaultScreen(s.dpy);
    XSetWindowAttributes a{};
    a.background_pixel = 0xF0F0F0;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    t.docked = manager != None;
    t.width = t.docked ? 22 : kFallbackWidth;
    t.height = t.docked ? 22 : kFallbackHeight;
    int x = t.docked ? 0 : std::max(0, DisplayWidth(s.dpy, screen) - kFallbackWidth - 10), y = t.docked ? 0 : 10;
    t.xwin = XCreateWindow(s.dpy, RootWindow(s.dpy, screen), x, y, t.width, t.height, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWEventMask, &a);
    XClassHint cls{const_cast<char*>("winlayer-tray"), const_cast<char*>("Winlayer-tray")};
    XSetClassHint(s.dpy, t.xwin, &cls);
    std::string title = text::ToUtf8(t.tip.empty() ? std::string("tray") : t.tip);
    XChangeProperty(s.dpy, t.xwin, s.netWmName, s.utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XStoreName(s.dpy, t.xwin, title.c_str());
    // The size the icon asks for: the tray's cell, or the small window.
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PMinSize | PBaseSize | (t.docked ? 0 : PPosition | USPosition | PMaxSize);
    hints->x = x, hints->y = y;
    hints->min_width = hints->base_width = hints->max_width = t.width;
    hints->min_height = hints->base_height = hints->max_height = t.height;
    XSetWMNormalHints(s.dpy, t.xwin, hints);
    XFree(hints);
    if (t.docked) {
        // The embedding protocol: version 0, mapped; then ask the tray to dock it.
        long info[2] = {0, 1};
        XChangeProperty(s.dpy, t.xwin, s.xembedInfo, s.xembedInfo, 32, PropModeReplace, reinterpret_cast<unsigned char*>(info), 2);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = manager;
        e.xclient.message_type = s.trayOpcode;
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
        e.xclient.data.l[2] = static_cast<long>(t.xwin);
        XSendEvent(s.dpy, manager, False, NoEventMask, &e);
        Say(&s.saidDocked, "the tray icon is docked in the system tray");
    } else {
        XMapRaised(s.dpy, t.xwin);
        Say(&s.saidWindow, "no system tray on the display: the tray icon is shown in a small window");
    }
    t.dirty = true;
}

void DrawTray(State& s, TrayIcon& t) {
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, t.width, t.height);
    cairo_t* cr = cairo_create(img);
    cairo_set_source_rgb(cr, 0xF0 / 255.0, 0xF0 / 255.0, 0xF0 / 255.0);
    cairo_paint(cr);
    int size = t.docked ? std::max(1, std::min(t.width, t.height) - 2) : 24;
    int left = t.docked ? (t.width - size) / 2 : 6;
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Icon;
    op.rect = {left, (t.height - size) / 2, left + size, (t.height - size) / 2 + size};
    op.value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t.icon));
    if (t.icon) Render(cr, op);
    if (!t.docked) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        text::Draw(cr, text::Font{"MS Sans Serif", 11}, t.tip, {left + size + 6, 0, t.width - 4, t.height},
                   DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    }
    cairo_destroy(cr);
    cairo_surface_flush(img);
    XImage* x = XCreateImage(s.dpy, DefaultVisual(s.dpy, DefaultScreen(s.dpy)), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(cairo_image_surface_get_data(img)), t.width, t.height, 32,
                             cairo_image_surface_get_stride(img));
    if (x) {
        XPutImage(s.dpy, t.xwin, DefaultGC(s.dpy, DefaultScreen(s.dpy)), x, 0, 0, 0, 0, t.width, t.height);
        x->data = nullptr;
        XDestroyImage(x);
    }
    cairo_surface_destroy(img);
    t.dirty = false;
}

void SyncTray(State& s, const std::vector<std::tuple<HWND, UINT, UINT, HICON, std::string>>& now) {
    std::vector<TrayIcon> kept;
    for (auto& [hwnd, id, callback, icon, tip] : now) {
        HWND w = hwnd;  // clang before 16 lets no lambda capture a structured binding
        UINT n = id;
        auto it = std::find_if(s.trays.begin(), s.trays.end(), [&](const TrayIcon& t) { return t.hwnd == w && t.id == n; });
        TrayIcon t;
        if (it != s.trays.end()) {
            t = *it;
            it->xwin = 0;
        }
        t.hwnd = hwnd, t.id = id, t.callback = callback;
        if (t.icon != icon || t.tip != tip) t.dirty = true;
        t.icon = icon;
        t.tip = tip;
        if (!t.xwin) CreateTrayWindow(s, t);
        kept.push_back(t);
    }
    for (auto& t : s.trays)
        if (t.xwin) XDestroyWindow(s.dpy, t.xwin);
    s.trays = std::move(kept);
    for (auto& t : s.trays)
        if (t.dirty) DrawTray(s, t);
}

// A tray started after the icons: they move into it.
void RedockTray(State& s) {
    for (auto& t : s.trays)
        if (!t.docked && t.xwin) {
            XDestroyWindow(s.dpy, t.xwin);
            t.xwin = 0;
            CreateTrayWindow(s, t);
        }
}

// Input and drawing of tray windows; false for other windows.
bool TrayEvent(State& s, const XEvent& e) {
    std::lock_guard<std::mutex> g(s.m);
    auto it = std::find_if(s.trays.begin(), s.trays.end(), [&](const TrayIcon& t) { return t.xwin && t.xwin == e.xany.window; });
    if (it == s.trays.end()) return false;
    TrayIcon& t = *it;
    switch (e.type) {
        case Expose: DrawTray(s, t); break;
        case ConfigureNotify:
            if (e.xconfigure.width != t.width || e.xconfigure.height != t.height) {
                t.width = std::max(1, e.xconfigure.width);
                t.height = std::max(1, e.xconfigure.height);
                DrawTray(s, t);
            }
            break;
        case ButtonPress:
        case ButtonRelease: {
            if (!t.callback || (e.xbutton.button != 1 && e.xbutton.button != 3)) break;
            bool right = e.xbutton.button == 3, press = e.type == ButtonPress;
            UINT msg = right ? (press ? WM_RBUTTONDOWN : WM_RBUTTONUP) : (press ? WM_LBUTTONDOWN : WM_LBUTTONUP);
            if (press && !right) {
                if (e.xbutton.time - t.lastClick < 500) msg = WM_LBUTTONDBLCLK;
                t.lastClick = msg == WM_LBUTTONDBLCLK ? 0 : e.xbutton.time;
            }
            SetCursorPos(e.xbutton.x_root, e.xbutton.y_root);
            PostMessageA(t.hwnd, t.callback, t.id, static_cast<LPARAM>(msg));
            break;
        }
    }
    return true;
}

// ---- the clipboard ----

// Answers another program's paste, and takes our read's answer.
bool ClipboardEvent(State& s, const XEvent& e) {
    if (e.type == SelectionRequest) {
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        Atom prop = r.property != None ? r.property : r.target;
        std::lock_guard<std::mutex> g(s.m);
        long room = (XExtendedMaxRequestSize(s.dpy) ? XExtendedMaxRequestSize(s.dpy) : XMaxRequestSize(s.dpy)) * 4 - 64;
        if (r.selection == s.clipboard && s.owner) {
            if (r.target == s.targets) {
                Atom list[] = {s.targets, s.utf8, XA_STRING, s.textAtom};
                XChangeProperty(s.dpy, r.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 4);
                reply.xselection.property = prop;
            } else if ((r.target == s.utf8 || r.target == s.textAtom || r.target == XA_STRING) &&
                       static_cast<long>(s.offered.size()) < room) {
                std::string bytes = r.target == XA_STRING ? text::FromUtf8(s.offered) : s.offered;
                XChangeProperty(s.dpy, r.requestor, prop, r.target == XA_STRING ? XA_STRING : s.utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
                reply.xselection.property = prop;
            }
        }
        XSendEvent(s.dpy, r.requestor, False, NoEventMask, &reply);
        XFlush(s.dpy);
        return true;
    }
    if (e.type == SelectionClear && e.xselectionclear.window == s.clipWin) {
        std::lock_guard<std::mutex> g(s.m);
        s.owner = false;
        return true;
    }
    if (e.type == SelectionNotify && e.xselection.requestor == s.clipWin) {
        std::string got;
        bool ok = false;
        if (e.xselection.property != None) {
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(s.dpy, s.clipWin, s.clipProp, 0, 1 << 22, True, AnyPropertyType, &type, &format, &items,
                                   &after, &data) == Success &&
                data && format == 8 && (type == s.utf8 || type == XA_STRING)) {
                got.assign(reinterpret_cast<char*>(data), items);
                if (type == XA_STRING) got = text::ToUtf8(got);
                ok = true;
            }
            if (data) XFree(data);
        }
        std::lock_guard<std::mutex> g(s.m);
        s.readText = std::move(got);
        s.readOk = ok;
        s.readDone = true;
        s.clipCv.notify_all();
        return true;
    }
    return false;
}

HWND HwndOf(State& s, ::Window xwin, XIC* ic = nullptr) {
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
    // A window with the capture gets the mouse.
    auto q = QueueLocked(w->thread);
    if (WindowPtr c = FindLocked(q->capture)) {
        POINT o{0, 0};
        for (WindowPtr p = c; p && (p->style & WS_CHILD); p = FindLocked(p->parent)) o.x += p->rect.left, o.y += p->rect.top;
        *local = {pt.x - o.x, pt.y - o.y};
        return c->hwnd;
    }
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

// Where keys go: the focus of the thread that owns the top-level window.
HWND KeyTarget(HWND top) {
    Guard g(Lock());
    WindowPtr w = FindLocked(top);
    if (!w) return nullptr;
    auto q = QueueLocked(w->thread);
    WindowPtr f = FindLocked(q->focus);
    if (f && TopOfLocked(f) == top) return f->hwnd;
    return top;
}

void OnButton(State& s, const XButtonEvent& e, bool press) {
    HWND top = HwndOf(s, e.window);
    if (!top) return;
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
    HWND target = KeyTarget(top);
    if (!target) return;
    bool alt = s.keys[VK_MENU] && vk != VK_MENU;
    if (vk) {
        UINT msg = press ? (alt || vk == VK_MENU ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt || vk == VK_MENU ? WM_SYSKEYUP : WM_KEYUP);
        PostMessageA(target, msg, static_cast<WPARAM>(vk), press ? 1 : static_cast<LPARAM>(0xC0000001u));
    }
    if (press && s.keys[VK_CONTROL] && !alt && vk >= 'A' && vk <= 'Z') {
        // Ctrl and a letter: the control character, as the edits expect.
        PostMessageA(target, WM_CHAR, static_cast<WPARAM>(vk - 'A' + 1), 1);
        return;
    }
    if (!press || n <= 0 || s.keys[VK_CONTROL]) return;
    // The characters in the ANSI code page; the keys that act by WM_KEYDOWN make none.
    std::string chars = text::FromUtf8(std::string_view(buf, static_cast<size_t>(n)));
    for (char c : chars) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\b') continue;
        PostMessageA(target, alt ? WM_SYSCHAR : WM_CHAR, u, 1);
    }
}

void OnConfigure(State& s, const XConfigureEvent& e) {
    HWND top = HwndOf(s, e.window);
    if (!top) return;
    int x = e.x, y = e.y;
    if (!e.send_event) {
        ::Window child;
        XTranslateCoordinates(s.dpy, e.window, DefaultRootWindow(s.dpy), 0, 0, &x, &y, &child);
    }
    // A move by the window manager or the person: the model follows.
    Guard g(Lock());
    WindowPtr w = FindLocked(top);
    if (!w || (w->rect.left == x && w->rect.top == y)) return;
    OffsetRect(&w->rect, x - w->rect.left, y - w->rect.top);
    std::lock_guard<std::mutex> dg(s.m);
    auto it = s.tops.find(top);
    if (it != s.tops.end()) it->second.placed = w->rect;
}

void Run() {
    State& s = S();
    for (;;) {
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
        {
            std::lock_guard<std::mutex> g(s.m);
            if (asked > s.syncDone) {
                s.syncDone = asked;
                s.syncCv.notify_all();
            }
            if (s.offerPending) {
                s.offerPending = false;
                XSetSelectionOwner(s.dpy, s.clipboard, s.clipWin, CurrentTime);
                s.owner = XGetSelectionOwner(s.dpy, s.clipboard) == s.clipWin;
            }
            if (s.readPending) {
                s.readPending = false;
                XDeleteProperty(s.dpy, s.clipWin, s.clipProp);
                XConvertSelection(s.dpy, s.clipboard, s.utf8, s.clipProp, s.clipWin, CurrentTime);
            }
            XFlush(s.dpy);
        }
        while (XPending(s.dpy)) {
            XEvent e;
            XNextEvent(s.dpy, &e);
            if (XFilterEvent(&e, None)) continue;
            if (TrayEvent(s, e) || ClipboardEvent(s, e)) continue;
            if (e.type == ClientMessage && e.xclient.message_type == s.trayManagerMsg &&
                static_cast<Atom>(e.xclient.data.l[1]) == s.traySelection) {
                std::lock_guard<std::mutex> g(s.m);
                RedockTray(s);
                continue;
            }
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
                case FocusIn: {
                    XIC ic = nullptr;
                    if (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab) break;  // a popup's grab
                    if (HWND top = HwndOf(s, e.xfocus.window, &ic)) {
                        if (ic) XSetICFocus(ic);
                        Guard g(Lock());
                        if (WindowPtr w = FindLocked(top)) QueueLocked(w->thread)->active = top;
                    }
                    break;
                }
                case ClientMessage:
                    if (static_cast<Atom>(e.xclient.data.l[0]) == s.wmDelete)
                        if (HWND top = HwndOf(s, e.xclient.window)) PostMessageA(top, WM_SYSCOMMAND, SC_CLOSE, 0);
                    break;
            }
        }
    }
}

bool Open() {
    if (!getenv("DISPLAY") || !*getenv("DISPLAY") || SwitchedOff()) return false;
    XInitThreads();
    State& s = S();
    s.dpy = XOpenDisplay(nullptr);
    if (!s.dpy) return false;
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    s.wmProtocols = XInternAtom(s.dpy, "WM_PROTOCOLS", False);
    s.wmDelete = XInternAtom(s.dpy, "WM_DELETE_WINDOW", False);
    s.netWmName = XInternAtom(s.dpy, "_NET_WM_NAME", False);
    s.utf8 = XInternAtom(s.dpy, "UTF8_STRING", False);
    s.wmType = XInternAtom(s.dpy, "_NET_WM_WINDOW_TYPE", False);
    s.wmTypeDialog = XInternAtom(s.dpy, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    std::string tray = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(s.dpy));
    s.traySelection = XInternAtom(s.dpy, tray.c_str(), False);
    s.trayOpcode = XInternAtom(s.dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    s.trayManagerMsg = XInternAtom(s.dpy, "MANAGER", False);
    s.xembedInfo = XInternAtom(s.dpy, "_XEMBED_INFO", False);
    XSelectInput(s.dpy, DefaultRootWindow(s.dpy), StructureNotifyMask);
    s.clipboard = XInternAtom(s.dpy, "CLIPBOARD", False);
    s.targets = XInternAtom(s.dpy, "TARGETS", False);
    s.textAtom = XInternAtom(s.dpy, "TEXT", False);
    s.clipProp = XInternAtom(s.dpy, "WINLAYER_CLIPBOARD", False);
    s.clipWin = XCreateSimpleWindow(s.dpy, DefaultRootWindow(s.dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetLocaleModifiers("");
    s.im = XOpenIM(s.dpy, nullptr, nullptr, nullptr);
    std::thread(Run).detach();
    return true;
}

}  // namespace

bool Enabled() {
    static bool on = Open();
    return on;
}

void ModelChanged() {
    if (Enabled()) Wake();
}

void OfferClipboardText(const std::string& cp1252) {
    if (!Enabled()) return;
    std::string lf;
    for (size_t i = 0; i < cp1252.size(); ++i)
        if (!(cp1252[i] == '\r' && i + 1 < cp1252.size() && cp1252[i + 1] == '\n')) lf += cp1252[i];
    State& s = S();
    {
        std::lock_guard<std::mutex> g(s.m);
        s.offered = text::ToUtf8(lf);
        s.offerPending = true;
    }
    Wake();
}

bool ForeignClipboardOffered() {
    if (!Enabled()) return false;
    State& s = S();
    ::Window owner = XGetSelectionOwner(s.dpy, s.clipboard);
    return owner != None && owner != s.clipWin;
}

bool ForeignClipboardText(std::string* out) {
    if (!ForeignClipboardOffered()) return false;
    State& s = S();
    std::unique_lock<std::mutex> g(s.m);
    s.readPending = true;
    s.readDone = false;
    Wake();
    if (!s.clipCv.wait_for(g, std::chrono::seconds(2), [&] { return s.readDone; }) || !s.readOk) return false;
    // Windows-1252 with CR LF line ends.
    std::string t = text::FromUtf8(s.readText);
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

void Painted(HWND hwnd, const std::vector<gdi::DrawOp>& ops) {
    if (!Enabled() || ops.empty()) return;
    Placement place;
    {
        Guard g(Lock());
        if (!PlaceLocked(hwnd, &place)) return;
    }
    if (!place.shown) return;
    HWND top = place.top;
    State& s = S();
    std::lock_guard<std::mutex> g(s.m);
    Top& t = s.tops[top];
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
