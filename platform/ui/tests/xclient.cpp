#include "xclient.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <functional>

#include "winlayer/testing.h"

namespace winlayer::test {

namespace {
// Requests about windows that went away meanwhile fail quietly.
void IgnoreXErrors() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}
}  // namespace

XClient::XClient(const std::string& display) {
    IgnoreXErrors();
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XFlush(dpy_);
}

XClient::~XClient() { Vanish(); }

void XClient::Vanish() {
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
}

std::string XClient::AtomName(long atom) {
    char* n = atom ? XGetAtomName(dpy_, static_cast<Atom>(atom)) : nullptr;
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
}

XClient::Answer XClient::Read(unsigned long property) {
    Answer a;
    a.came = true;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* d = nullptr;
    if (XGetWindowProperty(dpy_, win_, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &n, &after, &d) != Success)
        return a;
    a.type = AtomName(static_cast<long>(type));
    a.format = format;
    if (format == 8) a.bytes.assign(reinterpret_cast<char*>(d), n);
    if (format == 32) a.items.assign(reinterpret_cast<long*>(d), reinterpret_cast<long*>(d) + n);
    if (d) XFree(d);
    return a;
}

XClient::Answer XClient::Ask(const std::string& target, int timeoutMs) {
    Answer a;
    if (!dpy_) return a;
    Atom prop = XInternAtom(dpy_, "XCLIENT_ANSWER", False);
    XDeleteProperty(dpy_, win_, prop);
    XConvertSelection(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), XInternAtom(dpy_, target.c_str(), False), prop, win_,
                      CurrentTime);
    XFlush(dpy_);
    XEvent e;
    if (!WaitUntil([&] { return XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &e); }, timeoutMs)) return a;
    if (e.xselection.property == None) {
        a.came = a.refused = true;
        return a;
    }
    return Read(e.xselection.property);
}

std::vector<XClient::Answer> XClient::AskMultiple(const std::vector<std::string>& targets, int timeoutMs) {
    std::vector<Answer> out(targets.size());
    if (!dpy_) return out;
    Atom pairsProp = XInternAtom(dpy_, "XCLIENT_PAIRS", False);
    std::vector<long> pairs;
    for (size_t i = 0; i < targets.size(); ++i) {
        pairs.push_back(static_cast<long>(XInternAtom(dpy_, targets[i].c_str(), False)));
        pairs.push_back(static_cast<long>(XInternAtom(dpy_, ("XCLIENT_PART" + std::to_string(i)).c_str(), False)));
    }
    XChangeProperty(dpy_, win_, pairsProp, XInternAtom(dpy_, "ATOM_PAIR", False), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), XInternAtom(dpy_, "MULTIPLE", False), pairsProp, win_,
                      CurrentTime);
    XFlush(dpy_);
    XEvent e;
    if (!WaitUntil([&] { return XCheckTypedWindowEvent(dpy_, win_, SelectionNotify, &e); }, timeoutMs)) return out;
    if (e.xselection.property == None) return out;
    Answer list = Read(pairsProp);
    for (size_t i = 0; i < targets.size(); ++i) {
        long prop = 2 * i + 1 < list.items.size() ? list.items[2 * i + 1] : 0;
        if (prop == None) out[i].came = out[i].refused = true;
        else out[i] = Read(static_cast<unsigned long>(prop));
    }
    return out;
}

void XClient::Watch(unsigned long window) {
    if (!dpy_) return;
    XSelectInput(dpy_, window, PropertyChangeMask);
    XSync(dpy_, False);
}

int XClient::Changes(unsigned long window, const std::string& property, int want, int timeoutMs) {
    if (!dpy_) return 0;
    Atom atom = XInternAtom(dpy_, property.c_str(), False);
    auto count = [&] {
        XEvent e;
        while (XCheckTypedWindowEvent(dpy_, window, PropertyNotify, &e)) changed_.push_back({window, e.xproperty.atom});
        return static_cast<int>(std::count(changed_.begin(), changed_.end(), std::pair<unsigned long, unsigned long>{window, atom}));
    };
    WaitUntil([&] { return count() >= want; }, timeoutMs);
    return count();
}

unsigned long XClient::Root() { return dpy_ ? DefaultRootWindow(dpy_) : 0; }

std::vector<XClient::Found> XClient::Find(const std::string& resourceName) {
    std::vector<Found> out;
    if (!dpy_) return out;
    std::function<void(::Window)> walk = [&](::Window w) {
        ::Window root, parent, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return;
        XClassHint cls{};
        if (XGetClassHint(dpy_, w, &cls)) {
            if ((cls.res_name && resourceName == cls.res_name) || (cls.res_class && resourceName == cls.res_class)) {
                Found f;
                f.id = w;
                f.parent = parent;
                XWindowAttributes a{};
                if (XGetWindowAttributes(dpy_, w, &a)) f.viewable = a.map_state == IsViewable, f.depth = a.depth;
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* d = nullptr;
                if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), 0, 1024, False, AnyPropertyType, &type,
                                       &format, &items, &after, &d) == Success && d)
                    f.name.assign(reinterpret_cast<char*>(d), items);
                if (d) XFree(d);
                out.push_back(f);
            }
            if (cls.res_name) XFree(cls.res_name);
            if (cls.res_class) XFree(cls.res_class);
        }
        for (unsigned i = 0; i < n; ++i) walk(kids[i]);
        if (kids) XFree(kids);
    };
    walk(DefaultRootWindow(dpy_));
    return out;
}

std::vector<unsigned long> XClient::Pixels(unsigned long window, int* width, int* height) {
    std::vector<unsigned long> out;
    XWindowAttributes a{};
    if (!dpy_ || !XGetWindowAttributes(dpy_, window, &a) || a.map_state != IsViewable) return out;
    XImage* img = XGetImage(dpy_, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return out;
    *width = a.width;
    *height = a.height;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) out.push_back(XGetPixel(img, x, y));
    XDestroyImage(img);
    return out;
}

void XClient::OwnClipboardSilently() {
    if (!dpy_) return;
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), win_, CurrentTime);
    XSync(dpy_, False);
}

MiniTray::MiniTray(const std::string& display, unsigned long background, bool argbVisual) {
    IgnoreXErrors();
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    int screen = DefaultScreen(dpy_);
    ::Window root = RootWindow(dpy_, screen);
    win_ = XCreateSimpleWindow(dpy_, root, 600, 900, 200, 30, 0, 0, background);
    XClassHint cls{const_cast<char*>("minitray"), const_cast<char*>("Minitray")};
    XSetClassHint(dpy_, win_, &cls);
    XMapWindow(dpy_, win_);
    XVisualInfo vi{};
    if (argbVisual && XMatchVisualInfo(dpy_, screen, 32, TrueColor, &vi)) {
        long id = static_cast<long>(vi.visualid);
        XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&id), 1);
    }
    Atom selection = XInternAtom(dpy_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    XSetSelectionOwner(dpy_, selection, win_, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = root;
    e.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = static_cast<long>(selection);
    e.xclient.data.l[2] = static_cast<long>(win_);
    XSendEvent(dpy_, root, False, StructureNotifyMask, &e);
    XSync(dpy_, False);
    thread_ = std::thread([this] { Serve(); });
}

MiniTray::~MiniTray() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
}

void MiniTray::Serve() {
    Atom opcode = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    while (!stop_) {
        if (!XPending(dpy_)) {
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&p, 1, 50);
            continue;
        }
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != 0) continue;
        // SYSTEM_TRAY_REQUEST_DOCK: the icon goes into a cell of the tray.
        ::Window icon = static_cast<::Window>(e.xclient.data.l[2]);
        XAddToSaveSet(dpy_, icon);
        XReparentWindow(dpy_, icon, win_, 4 + 26 * docked_++, 4);
        XMapWindow(dpy_, icon);
        XSync(dpy_, False);
    }
}

}  // namespace winlayer::test
