// A test whose programs show their windows on a virtual X display of its
// own: the display, the programs of the display it may need (a tray, a window
// manager), a program's driver socket, screenshots and what tesseract reads
// of them. For test programs that link platform_ui (the driver).
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "winlayer/driver.h"
#include "winlayer/testing.h"
#include "winlayer/xvfb.h"

namespace winlayer::test {

// The dialog face colour of the window system.
constexpr uint32_t kFace = 0xF0F0F0;

// A program of the display (a tray, a window manager) for the life of a test.
struct DisplayProgram {
    pid_t pid = -1;
    DisplayProgram(const VirtualDisplay& x, std::vector<std::string> argv) {
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1), dup2(null, 2);
            setenv("DISPLAY", x.Name().c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    DisplayProgram(const DisplayProgram&) = delete;
    DisplayProgram& operator=(const DisplayProgram&) = delete;
    ~DisplayProgram() { Stop(); }
    // SIGTERM, then SIGKILL when it is still there after five seconds.
    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (!WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5000)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

inline std::string OnDisplay(const VirtualDisplay& x, const std::string& command) { return x.Read(command).out; }

// A tray on the display's bottom edge, once it owns its selection (null when it did not start).
inline std::unique_ptr<DisplayProgram> StartTray(const VirtualDisplay& x) {
    auto tray = std::make_unique<DisplayProgram>(
        x, std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype",
                                    "pixel", "--width", "100", "--height", "24"});
    if (!WaitUntil(
            [&] {
                return x.Read("xdotool search --class trayer").status == 0;
            },
            10000))
        return nullptr;
    return tray;
}

// A window manager, once it names its check window on the root and answers
// requests (null when it did not start).
inline std::unique_ptr<DisplayProgram> StartWindowManager(const VirtualDisplay& x) {
    auto wm = std::make_unique<DisplayProgram>(x, std::vector<std::string>{"openbox"});
    if (!WaitUntil(
            [&] {
                return OnDisplay(x, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                       std::string::npos;
            },
            30000))
        return nullptr;
    // The display's first key (from xdotool's keyboard) changes its keyboard
    // map; openbox, told so, lets go of its key bindings and grabs them anew,
    // and a key sent meanwhile reaches the focused window instead (an Alt+F4
    // that closes nothing). A Shift makes that change now, before the desktop
    // changes below, which openbox answers only after it has grabbed again.
    if (x.Run("xdotool key shift") != 0) return nullptr;
    // openbox names its check window before it serves, and now and then
    // leaves the requests that came meanwhile (a window's map) until the next
    // event wakes it: it is asked to change the desktop until it does, then
    // to change it back.
    for (const char* desktop : {"1", "0"})
        if (!WaitUntil(
                [&] {
                    x.Run(std::string("xdotool set_desktop ") + desktop);
                    return OnDisplay(x, "xprop -root _NET_CURRENT_DESKTOP").find(std::string("= ") + desktop) !=
                           std::string::npos;
                },
                30000))
            return nullptr;
    return wm;
}

// The X window of a tray icon (its class is "winlayer-tray"), waited for.
inline std::string TrayWindow(const VirtualDisplay& x) {
    std::string id;
    WaitUntil(
        [&] {
            std::string out = OnDisplay(x, "xdotool search --class winlayer-tray");
            id = out.substr(0, out.find('\n'));
            return !id.empty();
        },
        10000);
    return id;
}
inline std::string ParentOf(const VirtualDisplay& x, const std::string& id) {
    std::string out = OnDisplay(x, "xwininfo -tree -id " + id);
    size_t at = out.find("Parent window id: ");
    return at == std::string::npos ? "" : out.substr(at + 18, out.find(' ', at + 18) - at - 18);
}
inline std::string RootOf(const VirtualDisplay& x) {
    std::string out = OnDisplay(x, "xwininfo -root");
    size_t at = out.find("Window id: ");
    return at == std::string::npos ? "" : out.substr(at + 11, out.find(' ', at + 11) - at - 11);
}

// Dark pixels inside the box of a check box control at r (the box is drawn at
// the control's left, centred): 0 for an empty box.
// The first visible window of a class that a driver lists, waited for ("" when
// none came).
inline std::string WaitVisibleWindow(driver::RemoteDriver& driver, const std::string& cls, DWORD timeoutMs) {
    std::string found;
    WaitUntil(
        [&] {
            std::vector<std::string> lines;
            if (!driver.Command("windows\t" + cls, &lines)) return false;
            for (auto& l : lines) {
                std::istringstream f(l);
                std::string h, c, id, res, visible;
                f >> h >> c >> id >> res >> visible;
                if (visible == "1") found = h;
            }
            return !found.empty();
        },
        timeoutMs);
    return found;
}

inline int CheckMarkDark(const Screenshot& s, const RECT& r) {
    int top = (r.top + r.bottom) / 2 - 6;
    return s.Dark(r.left + 2, top + 2, r.left + 11, top + 11);
}

// True when two screenshots differ inside r.
inline bool Differs(const Screenshot& a, const Screenshot& b, const RECT& r) {
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x)
            if (a.At(x, y) != b.At(x, y)) return true;
    return false;
}

inline bool HaveGermanOcr() {
    return HaveProgram("tesseract") &&
           RunCommand("tesseract --list-langs 2>&1").out.find("deu") != std::string::npos;
}

// What tesseract reads in the German text of the screen's part r, lines
// joined by one space, spaces squeezed. The part goes to tesseract grey,
// enlarged three times (bilinear: blocky letters read as others) with a
// white margin. psm is tesseract's page layout: 6 a block
// of text, 7 one line.
inline std::string ReadBack(const Screenshot& s, const RECT& r, int psm = 6) {
    const int k = 3, margin = 12;
    int w = (r.right - r.left) * k, h = (r.bottom - r.top) * k;
    if (w <= 0 || h <= 0) return "";
    auto grey = [&](int x, int y) {
        x = std::clamp(x, static_cast<int>(r.left), static_cast<int>(r.right) - 1);
        y = std::clamp(y, static_cast<int>(r.top), static_cast<int>(r.bottom) - 1);
        uint32_t p = s.At(x, y);
        return static_cast<double>((p >> 16) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
    };
    int W = w + 2 * margin, H = h + 2 * margin;
    std::string image = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    size_t start = image.size();
    image.append(static_cast<size_t>(W) * H, static_cast<char>(255));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double fx = r.left + (x + 0.5) / k - 0.5, fy = r.top + (y + 0.5) / k - 0.5;
            int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
            double ax = fx - x0, ay = fy - y0;
            double v = (grey(x0, y0) * (1 - ax) + grey(x0 + 1, y0) * ax) * (1 - ay) +
                       (grey(x0, y0 + 1) * (1 - ax) + grey(x0 + 1, y0 + 1) * ax) * ay;
            image[start + static_cast<size_t>(y + margin) * W + x + margin] =
                static_cast<char>(static_cast<int>(v + 0.5));
        }
    std::string file = MachineDir() + "/ocr.pgm";
    WriteAll(file, image);
    // One thread: tesseract's own threads cost more than they give on a loaded machine.
    auto res = RunCommand("OMP_THREAD_LIMIT=1 " +
                          VirtualDisplay::Bounded("tesseract '" + file + "' stdout -l deu --psm " + std::to_string(psm), 240) +
                          " 2>/dev/null");
    std::string text;
    for (char c : res.out) {
        char t = c == '\n' ? ' ' : c;
        if (t != ' ' || (!text.empty() && text.back() != ' ')) text += t;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The base of a display test: its own Xvfb, DISPLAY pointing there with the
// window system's display on for the programs the test starts, and the
// driver of one of them.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("Xvfb") || !HaveProgram("xdotool") || !HaveProgram("xwd"))
            GTEST_SKIP() << "Xvfb, xdotool or xwd missing (scripts/setup installs them)";
        ASSERT_TRUE(x_.Start(MachineDir()));
        if (const char* d = getenv("DISPLAY")) display_ = d;
        setenv("DISPLAY", x_.Name().c_str(), 1);
        setenv("WINLAYER_DISPLAY", "on", 1);
    }
    void TearDown() override {
        setenv("WINLAYER_DISPLAY", "off", 1);
        if (display_.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display_.c_str(), 1);
        x_.Stop();
    }
    // The driver the helpers below use (the test's own connection unless a
    // test names another).
    virtual driver::RemoteDriver& Driver() { return driver_; }

    // A driver command, its words separated by blanks; the data lines.
    std::vector<std::string> Lines(std::string command) {
        for (char& c : command) c = c == ' ' ? '\t' : c;
        std::vector<std::string> lines;
        EXPECT_TRUE(Driver().Command(command, &lines)) << command << ": " << Driver().error;
        return lines;
    }
    std::string One(const std::string& command) {
        auto l = Lines(command);
        return l.empty() ? "" : l[0];
    }
    RECT Rect(const std::string& hwnd) {
        RECT r{};
        std::istringstream(One("rect " + hwnd)) >> r.left >> r.top >> r.right >> r.bottom;
        return r;
    }
    // The first visible window of a class, waited for ("" when none came).
    std::string WaitWindow(const std::string& cls, DWORD timeoutMs = 20000) {
        return WaitVisibleWindow(Driver(), cls, timeoutMs);
    }
    // One key of a control's state ("text", "check", ...), "" when missing.
    std::string Read(const std::string& hwnd, const std::string& key) {
        std::vector<std::string> lines;
        if (!Driver().Command("read\t" + hwnd, &lines)) return "";
        for (auto& l : lines)
            if (l.rfind(key + "=", 0) == 0) return driver::Unescape(l.substr(key.size() + 1));
        return "";
    }
    // What the model drew into a window and its children ("paint"), each
    // drawing's rectangle on the screen.
    struct PaintedOp {
        std::string kind, text;
        RECT r{};
        unsigned long long value = 0;
    };
    std::vector<PaintedOp> Painted(const std::string& hwnd) {
        RECT at = Rect(hwnd);
        std::vector<PaintedOp> ops;
        for (const std::string& l : Lines("paint " + hwnd)) {
            std::vector<std::string> f;
            std::istringstream in(l);
            for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
            if (f.size() < 7) continue;
            PaintedOp op;
            op.kind = f[1];
            op.r = {at.left + std::stoi(f[2]), at.top + std::stoi(f[3]), at.left + std::stoi(f[4]), at.top + std::stoi(f[5])};
            op.value = std::stoull(f[6], nullptr, 16);
            if (f.size() > 9) op.text = driver::Unescape(f[9]);
            ops.push_back(op);
        }
        return ops;
    }
    // A control's texts and its vertical scroll bar (the arrows and the thumb) as drawn.
    struct ScrollView {
        RECT up{}, down{}, thumb{};
        std::vector<PaintedOp> texts;
        // A text drawn; one ending in '*' stands for every text that begins so.
        const PaintedOp* Find(const std::string& t) const {
            for (auto& op : texts)
                if (op.text == t || (!t.empty() && t.back() == '*' && op.text.rfind(t.substr(0, t.size() - 1), 0) == 0))
                    return &op;
            return nullptr;
        }
        bool Shows(const std::string& t) const { return Find(t) != nullptr; }
    };
    ScrollView ScrollViewOf(const std::string& hwnd) {
        ScrollView v;
        for (const PaintedOp& op : Painted(hwnd)) {
            if (op.kind == "framecontrol" && (op.value >> 16) == DFC_SCROLL && (op.value & 0xFF) == DFCS_SCROLLUP) v.up = op.r;
            if (op.kind == "framecontrol" && (op.value >> 16) == DFC_SCROLL && (op.value & 0xFF) == DFCS_SCROLLDOWN) v.down = op.r;
            if (op.kind == "edge" && op.value == ((EDGE_RAISED << 16) | BF_RECT | BF_MIDDLE) && op.r.left == v.up.left) v.thumb = op.r;
            if (op.kind == "text" && !op.text.empty()) v.texts.push_back(op);
        }
        return v;
    }
    // The first tray icon as "hwnd id" for the tray commands.
    std::string Tray() {
        auto icons = Lines("tray");
        return icons.empty() ? "" : icons[0].substr(0, icons[0].find('\t')) + " 1";
    }
    // Waits until the window's bottom left corner shows the dialog face.
    bool DrawnAt(const RECT& r) {
        return WaitUntil([&] { return x_.Shot().At(r.left + 3, r.bottom - 3) == kFace; }, 10000);
    }

    VirtualDisplay x_;
    std::string display_;
    driver::RemoteDriver driver_;
};

}  // namespace winlayer::test
