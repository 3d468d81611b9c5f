// The driver over a Unix socket: one command per line, answered by data
// lines and "OK" or "ERR <reason>" (see winlayer/driver.h).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "model.h"
#include "winlayer/driver.h"
#include "winlayer/machine.h"
#include "winlayer/shell.h"

namespace winlayer::driver {

namespace {

// Empty until a call to Serve succeeds; after that it holds the path of the last socket that Serve
// started, and SocketPath returns it.
std::string g_socketPath;

// A socket this process serves, with the lock that makes it its own; the
// socket file goes when the process ends normally, before the lock.
struct ServedSocket {
    ServedSocket(std::string p, std::unique_ptr<winlayer::FileLock> l)
        : path(std::move(p)), lock(std::move(l)) {}
    // The destructor body runs before any member is destroyed, so the socket file is unlinked
    // while the lock is still held.
    ~ServedSocket() { unlink(path.c_str()); }
    std::string path;
    std::unique_ptr<winlayer::FileLock> lock;
};
// Being a function-local static, the vector is built on first use, so it exists even when Serve
// runs from g_serveFromEnvironment's constructor during static initialisation; its entries are
// destroyed at normal exit.
std::vector<std::unique_ptr<ServedSocket>>& Served() {
    static std::vector<std::unique_ptr<ServedSocket>> served;
    return served;
}

// Prints the pointer as lowercase hex with no prefix: 0x1a2b becomes "1a2b". FromHex reads it
// back, so handles survive a round trip through the protocol.
std::string Hex(const void* p) {
    char b[32];
    snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return b;
}

template <class T>
T FromHex(const std::string& s) {
    // strtoull with base 16 also accepts a leading "0x"; an empty or unparsable field yields 0,
    // which is a null handle.
    return reinterpret_cast<T>(static_cast<uintptr_t>(strtoull(s.c_str(), nullptr, 16)));
}

// Cuts a line at each tab and unescapes every field. There is always at least one field, which
// Execute relies on for f[0]. For example, "a\t\tb" gives "a", "", "b", and a trailing tab gives a
// trailing empty field.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return f;
}

// Escapes each part and puts a tab between parts, so that Split on the peer recovers the fields.
std::string Join(std::initializer_list<std::string> parts) {
    std::string o;
    for (auto& p : parts) o += (o.empty() ? "" : "\t") + Escape(p);
    return o;
}

// Dispatches on the command name in f[0]. Query commands fill out and return at once. Action
// commands set ok and fall through to done. A missing field reads as "" through arg and as 0
// through num; num uses base 0, so "16", "0x10" and "020" all mean 16.
bool Execute(const std::vector<std::string>& f, std::vector<std::string>* out, std::string* err) {
    auto arg = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    auto num = [&](size_t i) { return static_cast<int>(strtol(arg(i).c_str(), nullptr, 0)); };
    auto hwnd = [&](size_t i) { return FromHex<HWND>(arg(i)); };
    const std::string& c = f[0];
    if (c == "windows") {
        Query q;
        q.className = arg(1);
        q.caption = arg(2);
        for (auto& w : Windows(q))
            out->push_back(Join({Hex(w.hwnd), w.className, std::to_string(w.id), std::to_string(w.resourceId),
                                 w.visible ? "1" : "0", w.enabled ? "1" : "0", w.text}));
        return true;
    }
    if (c == "dialog" || c == "waitdialog") {
        // A missing or zero second number gives a timeout of 10000. For example, "waitdialog\t101"
        // calls WaitForDialog(101, 10000).
        HWND h = c == "dialog" ? FindDialog(num(1)) : WaitForDialog(num(1), static_cast<DWORD>(num(2) ? num(2) : 10000));
        if (!h) {
            *err = "no such dialog";
            return false;
        }
        out->push_back(Hex(h));
        return true;
    }
    if (c == "control") {
        HWND h = Control(hwnd(1), num(2));
        if (!h) {
            *err = "no such control";
            return false;
        }
        out->push_back(Hex(h));
        return true;
    }
    if (c == "read") {
        ControlState s = Read(hwnd(1));
        // An empty class name from Read is how a handle with no window shows up here.
        if (s.className.empty()) {
            *err = "no such window";
            return false;
        }
        // The fields that carry free text go through Join so they are escaped like every other
        // field; the numeric lines need no escaping.
        out->push_back(Join({"class=" + s.className}));
        out->push_back(Join({"text=" + s.text}));
        out->push_back("id=" + std::to_string(s.id));
        out->push_back(std::string("visible=") + (s.visible ? "1" : "0"));
        out->push_back(std::string("enabled=") + (s.enabled ? "1" : "0"));
        out->push_back("check=" + std::to_string(s.check));
        out->push_back("selection=" + std::to_string(s.selection));
        for (auto& i : s.items) out->push_back(Join({"item=" + i}));
        // Printed as low,high,position, for example "progress=0,100,40".
        out->push_back("progress=" + std::to_string(s.progressLow) + "," + std::to_string(s.progressHigh) + "," +
                       std::to_string(s.progressPos));
        return true;
    }
    // Starts true, so commands that produce no result of their own (advance, and the listings
    // below) answer OK.
    bool ok = true;
    if (c == "click") ok = Click(hwnd(1));
    else if (c == "check") ok = SetCheck(hwnd(1), num(2), num(3));
    else if (c == "type") ok = Type(hwnd(1), arg(2));
    else if (c == "settext") ok = SetText(hwnd(1), num(2), arg(3));
    else if (c == "key") {
        std::vector<int> keys;
        // Every field from the third one on is a key code. For example, "key\t1a2b\t0x11\t0x41"
        // presses {0x11, 0x41} on window 1a2b.
        for (size_t i = 2; i < f.size(); ++i) keys.push_back(num(i));
        ok = PressKeys(hwnd(1), keys);
    }
    else if (c == "select") ok = Select(hwnd(1), num(2));
    else if (c == "dblclick") ok = DoubleClick(hwnd(1), num(2));
    else if (c == "mousemove") ok = MouseMove(hwnd(1));
    else if (c == "close") ok = Close(hwnd(1));
    else if (c == "menu") ok = ChooseMenu(hwnd(1), static_cast<UINT>(num(2)));
    else if (c == "sysmenu") ok = ChooseSystemMenu(hwnd(1), static_cast<UINT>(num(2)));
    else if (c == "choose") ok = ChoosePopupItem(static_cast<UINT>(num(1)));
    else if (c == "dismiss") ok = DismissPopup();
    else if (c == "answer") ok = AnswerMessageBox(hwnd(1), num(2));
    else if (c == "expand") ok = ExpandTreeItem(hwnd(1), FromHex<HTREEITEM>(arg(2)));
    else if (c == "treeclick") ok = ClickTreeItem(hwnd(1), FromHex<HTREEITEM>(arg(2)), arg(3) == "check");
    else if (c == "advance") AdvanceClock(static_cast<DWORD>(num(1)));
    else if (c == "popup") {
        Popup p = CurrentPopup();
        if (!p.open) {
            *err = "no popup";
            return false;
        }
        for (auto& i : p.items) out->push_back(Join({std::to_string(i.id), i.text}));
    } else if (c == "menubar" || c == "popupitems") {
        // Unlike "popup", this does not check whether a popup is open; each row carries the item's
        // rectangle before its text.
        std::vector<MenuItem> items = c == "menubar" ? MenuBarItems(hwnd(1)) : CurrentPopup().items;
        for (auto& i : items)
            out->push_back(Join({std::to_string(i.id), std::to_string(i.rect.left), std::to_string(i.rect.top),
                                 std::to_string(i.rect.right), std::to_string(i.rect.bottom), i.text}));
    } else if (c == "tray") {
        for (auto& t : TrayIcons())
            out->push_back(Join({Hex(t.hwnd), std::to_string(t.id), std::to_string(t.callbackMessage), t.tip}));
    } else if (c == "boxes") {
        for (auto& b : OpenMessageBoxes()) out->push_back(Join({Hex(b.hwnd), b.caption, b.text}));
    } else if (c == "tree") {
        for (auto& t : TreeItems(hwnd(1)))
            out->push_back(Join({Hex(t.item), std::to_string(t.depth), std::to_string(t.stateImage),
                                 t.expanded ? "1" : "0", t.hasButton ? "1" : "0", t.text}));
    } else if (c == "drawn") {
        for (auto& s : DrawnItems(hwnd(1))) out->push_back(Join({s}));
    } else if (c == "rect") {
        RECT r;
        if (!GetWindowRect(hwnd(1), &r)) {
            *err = "no such window";
            return false;
        }
        out->push_back(Join({std::to_string(r.left), std::to_string(r.top), std::to_string(r.right), std::to_string(r.bottom)}));
    } else if (c == "paint") {
        if (!IsWindow(hwnd(1))) {
            *err = "no such window";
            return false;
        }
        // Hex has the same format but takes 64-bit values rather than pointers.
        auto hex = [](uint64_t v) {
            char b[24];
            snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
            return std::string(b);
        };
        for (auto& op : Paint(hwnd(1))) {
            RECT r = op.rect;
            // The reported rectangle is op.rect moved by op.origin.
            OffsetRect(&r, op.origin.x, op.origin.y);
            out->push_back(Join({Hex(op.hwnd), gdi::KindName(op.kind), std::to_string(r.left), std::to_string(r.top),
                                 std::to_string(r.right), std::to_string(r.bottom), hex(op.value), hex(op.textColor),
                                 hex(op.bkColor), op.text}));
        }
    } else if (c == "shell") {
        for (auto& r : winlayer::ShellRequests())
            out->push_back(Join({r.verb, r.file, r.parameters, r.directory, std::to_string(r.show)}));
    } else if (c == "clipboard") {
        out->push_back(Join({ClipboardText()}));
    } else if (c == "traymenu") {
        // Finds the icon by both window and id; goto done skips the error below and reports what
        // ChooseTrayMenuItem returned.
        for (auto& t : TrayIcons())
            if (t.hwnd == hwnd(1) && t.id == static_cast<UINT>(num(2))) {
                ok = ChooseTrayMenuItem(t, static_cast<UINT>(num(3)));
                goto done;
            }
        *err = "no such tray icon";
        return false;
    } else if (c == "trayevent") {
        for (auto& t : TrayIcons())
            if (t.hwnd == hwnd(1) && t.id == static_cast<UINT>(num(2))) {
                ok = TrayEvent(t, static_cast<UINT>(num(3)));
                goto done;
            }
        *err = "no such tray icon";
        return false;
    } else {
        *err = "unknown command";
        return false;
    }
done:
    // When an action returns false, the reason is always the generic "failed".
    if (!ok) *err = "failed";
    return ok;
}

// Runs on its own thread for each connection. Bytes pile up in buf until a newline arrives, and
// the outer loop answers every complete line before reading again. The descriptor is closed on end
// of stream, on a read or send error, or on overflow.
void ServeClient(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        size_t nl;
        while ((nl = buf.find('\n')) == std::string::npos) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                close(fd);
                return;
            }
            buf.append(chunk, static_cast<size_t>(n));
            // If more than 1 MiB arrives without a newline, the connection is dropped rather than
            // letting the buffer grow further.
            if (buf.size() > (1 << 20)) {
                close(fd);
                return;
            }
        }
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // Removes a trailing CR so that clients sending CRLF line ends are understood.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> out;
        std::string err;
        // An empty line is never executed and is answered with "ERR empty command".
        bool ok = !line.empty() && Execute(Split(line), &out, &err);
        if (line.empty()) err = "empty command";
        std::string reply;
        for (auto& l : out) reply += l + "\n";
        // The data lines come first and the status line last. For example, a successful
        // "dialog\t101" answers "<hex handle>\nOK\n".
        reply += ok ? "OK\n" : "ERR " + err + "\n";
        size_t off = 0;
        while (off < reply.size()) {
            // MSG_NOSIGNAL makes a vanished peer show up as a send error instead of a SIGPIPE; the
            // loop resends whatever a partial send left over.
            ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                close(fd);
                return;
            }
            off += static_cast<size_t>(n);
        }
    }
}

// This static object's constructor runs at load time. An unset or empty WINLAYER_DRIVER does
// nothing. "1" means the default socket name. A value starting with '/' is used as it is, and any
// other value is passed through MachinePath. Serve's result is ignored.
struct ServeFromEnvironment {
    ServeFromEnvironment() {
        const char* e = getenv("WINLAYER_DRIVER");
        if (!e || !*e) return;
        std::string v = e;
        if (v == "1") v = "winlayer-driver.sock";
        std::string path = v[0] == '/' ? v : winlayer::MachinePath(v);
        Serve(path);
    }
} g_serveFromEnvironment;

}  // namespace

std::string SocketPath() { return g_socketPath; }

bool Serve(const std::string& path) {
    sockaddr_un a{};
    // sun_path has to hold the path together with its terminating NUL, which the memcpy below
    // copies.
    if (path.size() >= sizeof a.sun_path) return false;
    // The socket belongs to whoever holds its lock file: a live process that
    // serves it keeps it; one that held it and died left it free to take.
    auto lock = std::make_unique<winlayer::FileLock>(path + ".lock", false);
    // Fails when another live process holds the lock, which leaves that process's socket alone.
    if (!lock->Held()) return false;
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());  // left behind by a process that no longer runs
    // Only the owner may connect: the driver reads and operates every window.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        chmod(path.c_str(), winlayer::kPrivateFileMode) != 0 || listen(s, 8) != 0) {
        close(s);
        return false;
    }
    // The socket is registered only after bind, chmod and listen have all succeeded, so the
    // exit-time unlink applies only to sockets this process actually serves.
    Served().push_back(std::make_unique<ServedSocket>(path, std::move(lock)));
    Activate();
    // The path is recorded before the accept thread starts.
    g_socketPath = path;
    std::thread([s] {
        for (;;) {
            // EINTR is retried; any other accept error ends the accept thread, and the listening
            // descriptor is not closed here. Each client gets its own detached thread.
            int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::thread(ServeClient, c).detach();
        }
    }).detach();
    return true;
}

}  // namespace winlayer::driver
