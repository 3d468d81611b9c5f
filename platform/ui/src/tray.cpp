// Tray icons on an X display. The system tray protocol: the tray owns the
// selection _NET_SYSTEM_TRAY_S<screen> and announces itself with a MANAGER
// message on the root window; an icon asks it to dock its window with the
// opcode SYSTEM_TRAY_REQUEST_DOCK; _NET_SYSTEM_TRAY_VISUAL names the visual
// the tray wants its icons in (an ARGB one lets them be transparent).
#include "tray.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "render.h"
#include "text.h"
#include "xname.h"
#include "winlayer/gdi.h"

namespace winlayer::ui::display::tray {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFallbackWidth = 200, kFallbackHeight = 36;
// The usual delay before a tip shows.
constexpr auto kTipDelay = std::chrono::milliseconds(500);
// The tip's colours: pale yellow with a black frame and text.
constexpr double kTipBack[3] = {0xFF / 255.0, 0xFF / 255.0, 0xE1 / 255.0};

struct Icon {
    HWND hwnd = nullptr;
    UINT id = 0, callback = 0;
    HICON icon = nullptr;
    std::string tip;
    ::Window xwin = 0, manager = 0;  // the tray it asked to dock in
    bool docked = false, argb = false;
    Visual* visual = nullptr;
    Colormap colormap = 0;
    int width = 22, height = 22;
    Time lastClick = 0;
    bool hovering = false;
    Clock::time_point hoverSince;
    int hoverX = 0, hoverY = 0;
};

struct Tray {
    Display* dpy = nullptr;
    Atom selection = 0, opcode = 0, managerMsg = 0, xembedInfo = 0, visualAtom = 0, wmType = 0,
         wmTypeTooltip = 0, wmDelete = 0, userTime = 0;
    std::vector<Icon> icons;
    ::Window watched = 0;  // a tray whose end we wait for
    bool announcementDue = false;  // docked in a tray whose MANAGER message is still to come
    // The tip window, shown for one icon at a time.
    ::Window tipWin = 0;
    bool tipShown = false;
    HWND tipHwnd = nullptr;
    UINT tipId = 0;
    std::string tipText;
    int tipWidth = 0, tipHeight = 0;
    bool saidDocked = false, saidWindow = false, saidGone = false;
};

Tray& T() {
    static auto* t = new Tray;
    return *t;
}

void Say(bool* said, const char* text) {
    if (*said) return;
    *said = true;
    fprintf(stderr, "winlayer: %s\n", text);
}

void SetName(::Window w, const std::string& cp1252) { SetWindowName(T().dpy, w, cp1252); }

// The 32-bit visual the tray asks for, or null.
Visual* TrayArgbVisual(::Window manager) {
    Tray& r = T();
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* d = nullptr;
    Visual* found = nullptr;
    if (XGetWindowProperty(r.dpy, manager, r.visualAtom, 0, 1, False, XA_VISUALID, &type, &format, &n, &after, &d) == Success &&
        d && n == 1 && format == 32) {
        XVisualInfo want{};
        want.visualid = static_cast<VisualID>(*reinterpret_cast<long*>(d));
        int count = 0;
        if (XVisualInfo* vi = XGetVisualInfo(r.dpy, VisualIDMask, &want, &count)) {
            if (count > 0 && vi[0].depth == 32) found = vi[0].visual;
            XFree(vi);
        }
    }
    if (d) XFree(d);
    return found;
}

void ReleaseWindow(Icon& t) {
    Tray& r = T();
    if (t.xwin) XDestroyWindow(r.dpy, t.xwin);
    if (t.colormap) XFreeColormap(r.dpy, t.colormap);
    t.xwin = 0;
    t.colormap = 0;
}

void HideTip() {
    Tray& r = T();
    if (r.tipShown) XUnmapWindow(r.dpy, r.tipWin);
    r.tipShown = false;
}

bool TipIsFor(const Icon& t) { return T().tipShown && T().tipHwnd == t.hwnd && T().tipId == t.id; }

// The screen's spans taken by icons in windows of their own, this program's
// and other programs' (their top-level windows: frames where a window manager
// framed them). Such icon windows ask for their position (USPosition); docked
// ones do not.
void TakenBy(::Window w, ::Window top, std::vector<RECT>& taken, int depth) {
    Tray& r = T();
    XClassHint cls{};
    if (XGetClassHint(r.dpy, w, &cls)) {
        bool icon = cls.res_name && strcmp(cls.res_name, "winlayer-tray") == 0;
        if (cls.res_name) XFree(cls.res_name);
        if (cls.res_class) XFree(cls.res_class);
        XSizeHints hints{};
        long supplied = 0;
        XWindowAttributes a{};
        if (icon && XGetWMNormalHints(r.dpy, w, &hints, &supplied) && (hints.flags & USPosition) &&
            XGetWindowAttributes(r.dpy, top, &a)) {
            taken.push_back({a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width});
            return;
        }
    }
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (depth > 0 && XQueryTree(r.dpy, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) TakenBy(children[i], top, taken, depth - 1);
    }
    if (children) XFree(children);
}

// The left edge of a window of its own for an icon: at the screen's top
// right, left of the icon windows already there, so that none covers another.
// Called with the server grabbed, so that two programs never choose together.
int FallbackLeft(int screenWidth, int top) {
    Tray& r = T();
    constexpr int kGap = 10;
    std::vector<RECT> taken;
    ::Window root = DefaultRootWindow(r.dpy), parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(r.dpy, root, &root, &parent, &children, &n))
        for (unsigned i = 0; i < n; ++i) TakenBy(children[i], children[i], taken, 4);
    if (children) XFree(children);
    int x = std::max(0, screenWidth - kFallbackWidth - kGap);
    for (bool moved = true; moved && x > 0;) {
        moved = false;
        for (const RECT& t : taken)
            if (t.top < top + kFallbackHeight && t.bottom > top && t.left < x + kFallbackWidth + kGap && t.right + kGap > x) {
                x = std::max(0, static_cast<int>(t.left) - kGap - kFallbackWidth);
                moved = true;
            }
    }
    return x;
}

// Docks the icon in the tray that runs now, or shows it in a window of its own.
void CreateIconWindow(Icon& t) {
    Tray& r = T();
    int screen = DefaultScreen(r.dpy);
    ::Window root = RootWindow(r.dpy, screen), manager = XGetSelectionOwner(r.dpy, r.selection);
    t.docked = manager != None;
    t.manager = manager;
    t.width = t.docked ? 22 : kFallbackWidth;
    t.height = t.docked ? 22 : kFallbackHeight;
    int x = 0, y = t.docked ? 0 : 10;
    if (!t.docked) {
        XGrabServer(r.dpy);
        x = FallbackLeft(DisplayWidth(r.dpy, screen), y);
    }
    XSetWindowAttributes a{};
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask | EnterWindowMask | LeaveWindowMask;
    unsigned long mask = CWEventMask | CWBorderPixel;
    int depth = CopyFromParent;
    t.visual = DefaultVisual(r.dpy, screen);
    t.argb = false;
    if (!t.docked) {
        a.background_pixel = 0xF0F0F0;
        mask |= CWBackPixel;
    } else if (Visual* v = TrayArgbVisual(manager)) {
        // Transparent where the icon draws nothing.
        t.visual = v;
        t.argb = true;
        depth = 32;
        t.colormap = XCreateColormap(r.dpy, root, v, AllocNone);
        a.colormap = t.colormap;
        a.background_pixel = 0;
        mask |= CWColormap | CWBackPixel;
    } else {
        // The tray's own background shows through.
        a.background_pixmap = ParentRelative;
        mask |= CWBackPixmap;
    }
    t.xwin = XCreateWindow(r.dpy, root, x, y, t.width, t.height, 0, depth, InputOutput,
                           t.argb ? t.visual : static_cast<Visual*>(CopyFromParent), mask, &a);
    XClassHint cls{const_cast<char*>("winlayer-tray"), const_cast<char*>("Winlayer-tray")};
    XSetClassHint(r.dpy, t.xwin, &cls);
    SetName(t.xwin, t.tip.empty() ? std::string("tray") : t.tip);
    // The size the icon asks for: the tray's cell, or the small window.
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PMinSize | PBaseSize | (t.docked ? 0 : PPosition | USPosition | PMaxSize);
    hints->x = x, hints->y = y;
    hints->min_width = hints->base_width = hints->max_width = t.width;
    hints->min_height = hints->base_height = hints->max_height = t.height;
    XSetWMNormalHints(r.dpy, t.xwin, hints);
    XFree(hints);
    if (t.docked) {
        // Its end gives the icons back to windows of their own (selected
        // again each time: the same id may be a new tray's window).
        XSelectInput(r.dpy, manager, StructureNotifyMask);
        r.watched = manager;
        // The embedding protocol: version 0, mapped; then ask the tray to dock it.
        long info[2] = {0, 1};
        XChangeProperty(r.dpy, t.xwin, r.xembedInfo, r.xembedInfo, 32, PropModeReplace, reinterpret_cast<unsigned char*>(info), 2);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = manager;
        e.xclient.message_type = r.opcode;
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
        e.xclient.data.l[2] = static_cast<long>(t.xwin);
        XSendEvent(r.dpy, manager, False, NoEventMask, &e);
        Say(&r.saidDocked, "the tray icon is docked in the system tray");
    } else {
        // The window stands for the icon, which lives as long as the program
        // keeps it: a close request of the window manager is taken and
        // refused (a window without the protocol would lose the program its
        // display connection).
        XSetWMProtocols(r.dpy, t.xwin, &r.wmDelete, 1);
        // Nor does it take the focus when it comes (a user time of 0).
        long never = 0;
        XChangeProperty(r.dpy, t.xwin, r.userTime, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&never), 1);
        XMapRaised(r.dpy, t.xwin);
        XUngrabServer(r.dpy);
        XFlush(r.dpy);
        Say(&r.saidWindow, "no system tray on the display: the tray icon is shown in a small window");
    }
}

void DrawIcon(cairo_t* cr, const Icon& t, int size, int left) {
    if (!t.icon) return;
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Icon;
    op.rect = {left, (t.height - size) / 2, left + size, (t.height - size) / 2 + size};
    op.value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t.icon));
    Render(cr, op);
}

// Puts a drawn image of the default visual into a window.
void PutImage(::Window w, cairo_surface_t* img, int width, int height) {
    Tray& r = T();
    cairo_surface_flush(img);
    XImage* x = XCreateImage(r.dpy, DefaultVisual(r.dpy, DefaultScreen(r.dpy)), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(cairo_image_surface_get_data(img)), width, height, 32,
                             cairo_image_surface_get_stride(img));
    if (!x) return;
    XPutImage(r.dpy, w, DefaultGC(r.dpy, DefaultScreen(r.dpy)), x, 0, 0, 0, 0, width, height);
    x->data = nullptr;
    XDestroyImage(x);
}

void Draw(Icon& t) {
    Tray& r = T();
    if (!t.xwin) return;
    if (t.docked) {
        // Over the tray's background (or transparency): drawn into the window itself.
        if (!t.argb) XClearWindow(r.dpy, t.xwin);
        cairo_surface_t* s = cairo_xlib_surface_create(r.dpy, t.xwin, t.visual, t.width, t.height);
        cairo_t* cr = cairo_create(s);
        if (t.argb) {
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_rgba(cr, 0, 0, 0, 0);
            cairo_paint(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        }
        int size = std::max(1, std::min(t.width, t.height) - 2);
        DrawIcon(cr, t, size, (t.width - size) / 2);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        cairo_surface_destroy(s);
        return;
    }
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, t.width, t.height);
    cairo_t* cr = cairo_create(img);
    cairo_set_source_rgb(cr, 0xF0 / 255.0, 0xF0 / 255.0, 0xF0 / 255.0);
    cairo_paint(cr);
    DrawIcon(cr, t, 24, 6);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text::Draw(cr, text::Font{"MS Sans Serif", 11}, t.tip, {36, 0, t.width - 4, t.height},
               DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    cairo_destroy(cr);
    PutImage(t.xwin, img, t.width, t.height);
    cairo_surface_destroy(img);
}

const text::Font& TipFont() {
    static const text::Font f{"MS Sans Serif", 11};
    return f;
}

void DrawTip() {
    Tray& r = T();
    cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, r.tipWidth, r.tipHeight);
    cairo_t* cr = cairo_create(img);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, kTipBack[0], kTipBack[1], kTipBack[2]);
    cairo_rectangle(cr, 1, 1, r.tipWidth - 2, r.tipHeight - 2);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text::Draw(cr, TipFont(), r.tipText, {4, 0, r.tipWidth - 4, r.tipHeight}, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    cairo_destroy(cr);
    PutImage(r.tipWin, img, r.tipWidth, r.tipHeight);
    cairo_surface_destroy(img);
}

// Shows (or renews) the tip of an icon below the pointer, on the screen.
void ShowTip(const Icon& t) {
    Tray& r = T();
    int screen = DefaultScreen(r.dpy);
    if (!r.tipWin) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.save_under = True;
        a.background_pixel = 0xFFFFE1;
        a.event_mask = ExposureMask;
        r.tipWin = XCreateWindow(r.dpy, RootWindow(r.dpy, screen), 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWSaveUnder | CWBackPixel | CWEventMask, &a);
        XClassHint cls{const_cast<char*>("winlayer-tooltip"), const_cast<char*>("Winlayer-tooltip")};
        XSetClassHint(r.dpy, r.tipWin, &cls);
        XChangeProperty(r.dpy, r.tipWin, r.wmType, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&r.wmTypeTooltip),
                        1);
    }
    SIZE e = text::Extent(TipFont(), t.tip);
    r.tipWidth = static_cast<int>(e.cx) + 8;
    r.tipHeight = static_cast<int>(e.cy) + 6;
    int sw = DisplayWidth(r.dpy, screen), sh = DisplayHeight(r.dpy, screen);
    int x = std::clamp(t.hoverX, 0, std::max(0, sw - r.tipWidth));
    int y = t.hoverY + 20 + r.tipHeight <= sh ? t.hoverY + 20 : std::max(0, t.hoverY - r.tipHeight - 4);
    r.tipHwnd = t.hwnd;
    r.tipId = t.id;
    r.tipText = t.tip;
    SetName(r.tipWin, t.tip);
    XMoveResizeWindow(r.dpy, r.tipWin, x, y, r.tipWidth, r.tipHeight);
    XMapRaised(r.dpy, r.tipWin);
    r.tipShown = true;
    DrawTip();
}

// A tray started (trayGone false: every icon) or the watched tray ended
// (every docked icon): the icons are made again, docked in the tray that owns
// the selection now or in windows of their own. Not by the trays' window ids:
// the X server gives an ended tray's id to the next client, so a tray that
// restarts while the program is busy may well have the same one. Only when
// the watched tray's end found the next tray there already, that tray's own
// announcement (which comes after the end) finds the icons docked in it.
void Redock(bool trayGone) {
    Tray& r = T();
    ::Window manager = XGetSelectionOwner(r.dpy, r.selection);
    bool docked = !trayGone && r.announcementDue;
    r.announcementDue = trayGone && manager != None;
    if (trayGone) r.watched = 0;
    for (auto& t : r.icons)
        if (trayGone ? t.docked : !docked || !t.docked || t.manager != manager) {
            if (TipIsFor(t)) HideTip();
            t.hovering = false;
            ReleaseWindow(t);
            CreateIconWindow(t);
            Draw(t);
        }
    if (trayGone && manager == None) Say(&r.saidGone, "the system tray went away: the tray icon is shown in a small window");
}

}  // namespace

void Open(Display* dpy) {
    Tray& r = T();
    r.dpy = dpy;
    std::string tray = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    r.selection = XInternAtom(dpy, tray.c_str(), False);
    r.opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    r.managerMsg = XInternAtom(dpy, "MANAGER", False);
    r.xembedInfo = XInternAtom(dpy, "_XEMBED_INFO", False);
    r.visualAtom = XInternAtom(dpy, "_NET_SYSTEM_TRAY_VISUAL", False);
    r.wmType = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
    r.wmTypeTooltip = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    r.wmDelete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    r.userTime = XInternAtom(dpy, "_NET_WM_USER_TIME", False);
}

void Sync(const Icons& now) {
    Tray& r = T();
    std::vector<Icon> kept;
    for (auto& [hwnd, id, callback, icon, tip] : now) {
        HWND w = hwnd;  // clang before 16 lets no lambda capture a structured binding
        UINT n = id;
        auto it = std::find_if(r.icons.begin(), r.icons.end(), [&](const Icon& t) { return t.hwnd == w && t.id == n; });
        Icon t;
        if (it != r.icons.end()) {
            t = *it;
            it->hwnd = nullptr;  // kept: not among the deleted below
            it->xwin = 0;
            it->colormap = 0;
        }
        bool changed = !t.xwin || t.icon != icon || t.tip != tip;
        bool renamed = t.xwin && t.tip != tip;
        t.hwnd = hwnd, t.id = id, t.callback = callback;
        t.icon = icon;
        t.tip = tip;
        if (!t.xwin) CreateIconWindow(t);
        if (renamed) SetName(t.xwin, t.tip.empty() ? std::string("tray") : t.tip);
        if (renamed && TipIsFor(t)) {
            if (t.tip.empty()) HideTip();
            else ShowTip(t);
        }
        if (changed) Draw(t);
        kept.push_back(t);
    }
    // Icons deleted from the model.
    for (auto& t : r.icons) {
        if (!t.hwnd) continue;
        if (TipIsFor(t)) HideTip();
        ReleaseWindow(t);
    }
    r.icons = std::move(kept);
}

bool Event(const XEvent& e) {
    Tray& r = T();
    if (e.type == ClientMessage && e.xclient.message_type == r.managerMsg && static_cast<Atom>(e.xclient.data.l[1]) == r.selection) {
        Redock(false);
        return true;
    }
    if (e.type == DestroyNotify && r.watched && e.xdestroywindow.window == r.watched) {
        Redock(true);
        return true;
    }
    if (r.tipWin && e.xany.window == r.tipWin) {
        if (e.type == Expose && e.xexpose.count == 0 && r.tipShown) DrawTip();
        return true;
    }
    auto it = std::find_if(r.icons.begin(), r.icons.end(), [&](const Icon& t) { return t.xwin && t.xwin == e.xany.window; });
    if (it == r.icons.end()) return false;
    Icon& t = *it;
    switch (e.type) {
        case Expose:
            if (e.xexpose.count == 0) Draw(t);
            break;
        case ConfigureNotify:
            if (e.xconfigure.width != t.width || e.xconfigure.height != t.height) {
                t.width = std::max(1, e.xconfigure.width);
                t.height = std::max(1, e.xconfigure.height);
                Draw(t);
            }
            break;
        case DestroyNotify:
            // Destroyed with the tray it was docked in: made again, in the next tray or a window.
            if (e.xdestroywindow.window == t.xwin) {
                if (TipIsFor(t)) HideTip();
                t.xwin = 0;
                if (t.colormap) XFreeColormap(r.dpy, t.colormap);
                t.colormap = 0;
                CreateIconWindow(t);
                Draw(t);
            }
            break;
        case EnterNotify:
            t.hovering = true;
            t.hoverSince = Clock::now();
            t.hoverX = e.xcrossing.x_root;
            t.hoverY = e.xcrossing.y_root;
            break;
        case LeaveNotify:
            t.hovering = false;
            if (TipIsFor(t)) HideTip();
            break;
        case ButtonPress:
        case ButtonRelease: {
            // A click ends the hover: no tip until the pointer comes again.
            t.hovering = false;
            if (TipIsFor(t)) HideTip();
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

bool Owns(::Window w) {
    Tray& r = T();
    return w && (w == r.tipWin || std::any_of(r.icons.begin(), r.icons.end(), [&](const Icon& t) { return t.xwin == w; }));
}

void Turn() {
    Tray& r = T();
    auto now = Clock::now();
    for (auto& t : r.icons)
        if (t.hovering && !t.tip.empty() && !TipIsFor(t) && now - t.hoverSince >= kTipDelay) ShowTip(t);
    XFlush(r.dpy);
}

}  // namespace winlayer::ui::display::tray
