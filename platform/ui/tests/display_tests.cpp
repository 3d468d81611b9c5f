// Windows on a real (virtual) X display: popup menus, the dropped list of a
// combo box and message boxes are drawn where the model has them and answer
// real clicks and keys sent through the X server. Each case runs in a child
// process of its own, since a process decides once whether it has a display.
#include <commctrl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <shellapi.h>
#include <winuser.h>

#include <cstring>

#include <chrono>
#include <sstream>
#include <thread>

#include "ui_test_util.h"
#include "winlayer/driver.h"
#include "winlayer/testing.h"
#include "winlayer/display_test.h"

namespace d = winlayer::driver;
using winlayer::test::Screenshot;
using winlayer::test::VirtualDisplay;

namespace {

constexpr const char* kScenario = "WINLAYER_TEST_DISPLAY_CHILD";

// ---- the child's side ----

LRESULT CALLBACK ComboOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && HIWORD(wp) == CBN_SELCHANGE)
        PostQuitMessage(static_cast<int>(SendMessageA(reinterpret_cast<HWND>(lp), CB_GETCURSEL, 0, 0)));
    return DefWindowProcA(h, msg, wp, lp);
}

constexpr UINT kTrayMessage = WM_APP + 1;

// A right click on the tray icon opens its menu at the pointer; a double
// click ends with 3.
LRESULT CALLBACK TrayOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kTrayMessage && lp == WM_RBUTTONUP) {
        POINT p;
        GetCursorPos(&p);
        SetForegroundWindow(h);
        HMENU bar = LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_MENU));
        UINT r = TrackPopupMenu(GetSubMenu(bar, 0), TPM_RETURNCMD | TPM_BOTTOMALIGN, p.x, p.y, 0, h, nullptr);
        if (r == ID_EXIT) PostQuitMessage(1);
    }
    if (msg == kTrayMessage && lp == WM_LBUTTONDBLCLK) PostQuitMessage(3);
    return DefWindowProcA(h, msg, wp, lp);
}

// Ends with 7 once the edit holds the text pasted from the display.
LRESULT CALLBACK PasteOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && HIWORD(wp) == EN_CHANGE) {
        char t[64] = "";
        GetWindowTextA(reinterpret_cast<HWND>(lp), t, sizeof t);
        if (strcmp(t, "Hallo Welt") == 0) PostQuitMessage(7);
    }
    return DefWindowProcA(h, msg, wp, lp);
}

// A visible top-level window of a class of its own at (40, 40).
HWND OwnerWindow(const char* cls, WNDPROC proc, const char* caption, int cx, int cy) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = cls;
    RegisterClassA(&wc);
    return CreateWindowExA(0, cls, caption, WS_POPUP | WS_VISIBLE, 40, 40, cx, cy, nullptr, nullptr, nullptr, nullptr);
}

// Ends with 5 when asked to close.
LRESULT CALLBACK FramedOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CLOSE) {
        PostQuitMessage(5);
        return 0;
    }
    return DefWindowProcA(h, msg, wp, lp);
}

int RunScenario(const std::string& name) {
    if (name == "frame") {
        WNDCLASSA wc{};
        wc.lpfnWndProc = FramedOwner;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = "FramedOwner";
        RegisterClassA(&wc);
        CreateWindowExA(0, "FramedOwner", "Rahmen", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 100, 100, 300, 200,
                        nullptr, nullptr, nullptr, nullptr);
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
        return static_cast<int>(m.wParam);
    }
    if (name == "clipboard") {
        HWND owner = OwnerWindow("PasteOwner", PasteOwner, "Einfügen", 300, 100);
        CreateWindowExA(WS_EX_CLIENTEDGE, "Edit", "", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 200, 22, owner,
                        reinterpret_cast<HMENU>(3), nullptr, nullptr);
        const char text[] = "Zeile 1\r\nGr\xfc\xdf" "e";  // Windows-1252
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, sizeof text);
        memcpy(GlobalLock(h), text, sizeof text);
        GlobalUnlock(h);
        OpenClipboard(owner);
        EmptyClipboard();
        SetClipboardData(CF_TEXT, h);
        CloseClipboard();
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
        return static_cast<int>(m.wParam);
    }
    if (name == "tray") {
        WNDCLASSA wc{};
        wc.lpfnWndProc = TrayOwner;
        wc.lpszClassName = "TrayOwner";
        RegisterClassA(&wc);
        HWND owner = CreateWindowExA(0, "TrayOwner", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        NOTIFYICONDATAA nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = owner;
        nid.uID = 1;
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = kTrayMessage;
        nid.hIcon = LoadIconA(nullptr, IDI_INFORMATION);
        strcpy(nid.szTip, "Filter l\xe4uft");  // Windows-1252
        Shell_NotifyIconA(NIM_ADD, &nid);
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
        Shell_NotifyIconA(NIM_DELETE, &nid);
        return static_cast<int>(m.wParam);
    }
    if (name == "menu") {
        HWND owner = OwnerWindow("MenuOwner", DefWindowProcA, "Besitzer", 300, 200);
        HMENU bar = LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_MENU));
        UINT r = TrackPopupMenu(GetSubMenu(bar, 0), TPM_RETURNCMD, 100, 100, 0, owner, nullptr);
        return r == ID_EXIT ? 1 : r == 0 ? 0 : 2;
    }
    if (name == "combo") {
        HWND owner = OwnerWindow("ComboOwner", ComboOwner, "Auswahl", 300, 200);
        HWND combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL, 20, 20, 150, 100,
                                     owner, reinterpret_cast<HMENU>(5), nullptr, nullptr);
        for (const char* s : {"Eins", "Zwei", "Drei"}) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
        return 10 + static_cast<int>(m.wParam);
    }
    if (name == "msgbox") return MessageBoxA(nullptr, "Weiter?", "Frage", MB_YESNO);
    if (name == "framed") {
        HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_FRAMED), nullptr, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
        ShowWindow(dlg, SW_SHOW);
        MSG m;
        while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
        return 0;
    }
    return 99;
}

// ---- the test's side ----

class OnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!winlayer::test::HaveProgram("Xvfb") || !winlayer::test::HaveProgram("xdotool") ||
            !winlayer::test::HaveProgram("xwd"))
            GTEST_SKIP() << "Xvfb, xdotool or xwd missing (scripts/setup installs them)";
        ASSERT_TRUE(x_.Start(winlayer::test::MachineDir()));
    }
    void TearDown() override { Reap(); }

    void Start(const std::string& scenario) {
        Reap();
        sock_ = winlayer::test::MachineDir() + "/" + scenario + ".sock";
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            setenv("DISPLAY", x_.Name().c_str(), 1);
            setenv("WINLAYER_DISPLAY", "on", 1);
            setenv("WINLAYER_DRIVER", sock_.c_str(), 1);
            setenv(kScenario, scenario.c_str(), 1);
            execl("/proc/self/exe", "platform_ui_tests", "--gtest_filter=DisplayChild.RunsTheScenarioItIsGiven",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        driver_ = std::make_unique<d::RemoteDriver>();
        ASSERT_TRUE(driver_->Connect(sock_, 10000)) << driver_->error;
    }
    // The child's exit status, or -1 when it did not end within the bound.
    int Finish(int timeoutMs = 10000) {
        for (int waited = 0; waited <= timeoutMs; waited += 20) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void Reap() {
        driver_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // The first visible window of a class, waited for.
    std::string WaitWindow(const std::string& cls) {
        std::string found;
        winlayer::test::WaitUntil(
            [&] {
                std::vector<std::string> lines;
                if (!driver_->Command("windows\t" + cls, &lines)) return false;
                for (auto& l : lines) {
                    std::istringstream f(l);
                    std::string h, c, id, res, visible;
                    f >> h >> c >> id >> res >> visible;
                    if (visible == "1") found = h;
                }
                return !found.empty();
            },
            10000);
        return found;
    }
    RECT Rect(const std::string& hwnd) {
        std::vector<std::string> lines;
        RECT r{};
        if (driver_->Command("rect\t" + hwnd, &lines) && !lines.empty()) {
            for (char& c : lines[0]) c = c == '\t' ? ' ' : c;
            std::istringstream(lines[0]) >> r.left >> r.top >> r.right >> r.bottom;
        }
        return r;
    }
    // Waits until the screen shows something other than the empty root in r.
    bool Drawn(const RECT& r, int darkAtLeast) {
        return winlayer::test::WaitUntil([&] { return x_.Shot().Dark(r.left, r.top, r.right, r.bottom) >= darkAtLeast; }, 10000);
    }

    VirtualDisplay x_;
    pid_t pid_ = -1;
    std::string sock_;
    std::unique_ptr<d::RemoteDriver> driver_;
};

}  // namespace

// Runs only as the child of the tests below.
TEST(DisplayChild, RunsTheScenarioItIsGiven) {
    const char* s = getenv(kScenario);
    if (!s) GTEST_SKIP() << "runs as a child process only";
    _exit(RunScenario(s));
}

TEST_F(OnDisplay, PopupMenusAreDrawnAndAnswerTheMouseAndTheKeys) {
    // Items from the top: "&Beenden", a separator, "Grau" (grayed).
    struct Case {
        const char* what;
        int clickRow;      // -1: none; 2: the grayed item
        const char* keys;  // after the click
        int exit;          // 1: Beenden chosen, 0: dismissed
    } cases[] = {
        {"a click on an item chooses it", 0, nullptr, 1},
        {"Escape closes without a choice", -1, "Escape", 0},
        {"Down and Return choose the first item", -1, "Down Return", 1},
        {"the underlined letter chooses", -1, "b", 1},
        {"a grayed item takes no click", 2, "Escape", 0},
        {"a click outside closes", -2, nullptr, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start("menu");
        std::string menu = WaitWindow("#32768");
        ASSERT_FALSE(menu.empty());
        RECT r = Rect(menu);
        EXPECT_EQ(r.left, 100);
        EXPECT_EQ(r.top, 100);
        int rowH = 21;  // the text height of the menu font and 8
        RECT first{r.left + 20, r.top + 3, r.right - 20, r.top + 3 + rowH};
        ASSERT_TRUE(Drawn(first, 15)) << "the first item's text was not drawn";
        if (c.clickRow >= 0) {
            int y = c.clickRow == 0 ? r.top + 3 + rowH / 2 : r.top + 3 + rowH + 9 + rowH / 2;
            ASSERT_EQ(x_.Click(r.left + 40, y), 0);
        } else if (c.clickRow == -2) {
            ASSERT_EQ(x_.Click(r.right + 50, r.bottom + 50), 0);
        }
        if (c.keys) {
            ASSERT_EQ(x_.Key(c.keys), 0);
        }
        EXPECT_EQ(Finish(), c.exit);
    }
}

TEST_F(OnDisplay, AComboBoxDropsItsListAsAWindowOfItsOwn) {
    struct Case {
        const char* what;
        bool byKeys;
        int exit;
    } cases[] = {
        {"a click on the second item takes it", false, 11},
        {"Down twice and Return take the second item", true, 11},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start("combo");
        std::string combo = WaitWindow("ComboBox");
        ASSERT_FALSE(combo.empty());
        RECT cr = Rect(combo);
        // The button at the right of the selection field opens the list.
        ASSERT_TRUE(Drawn({cr.right - 12, cr.top + 4, cr.right - 4, cr.top + 14}, 3));
        ASSERT_EQ(x_.Click(cr.right - 8, cr.top + 8), 0);
        std::string list = WaitWindow("ComboLBox");
        ASSERT_FALSE(list.empty());
        RECT lr = Rect(list);
        EXPECT_EQ(lr.left, cr.left);
        EXPECT_GT(lr.top, cr.top);
        EXPECT_EQ(lr.right, cr.right);
        int itemH = (lr.bottom - lr.top - 2) / 3;
        ASSERT_TRUE(Drawn({lr.left + 2, lr.top + 1 + itemH, lr.left + 60, lr.top + 1 + 2 * itemH}, 10))
            << "the second item was not drawn in the list";
        int acted = c.byKeys ? x_.Key("Down Down Return") : x_.Click(lr.left + 20, lr.top + 1 + itemH + itemH / 2);
        ASSERT_EQ(acted, 0);
        EXPECT_EQ(Finish(), c.exit);
    }
}

TEST_F(OnDisplay, AMessageBoxWaitsForTheKeyboard) {
    struct Case {
        const char* keys;
        int answer;
    } cases[] = {{"Return", IDYES}, {"Tab space", IDNO}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Start("msgbox");
        std::vector<std::string> boxes;
        ASSERT_TRUE(winlayer::test::WaitUntil(
            [&] { return driver_->Command("boxes", &boxes) && !boxes.empty(); }, 10000));
        std::string box = boxes[0].substr(0, boxes[0].find('\t'));
        RECT r = Rect(box);
        ASSERT_TRUE(Drawn(r, 20)) << "the box was not drawn";
        // Without a window manager the keyboard goes to the window under the pointer.
        ASSERT_EQ(x_.MoveTo(r.left + 5, r.top + 5), 0);
        ASSERT_EQ(x_.Key(c.keys), 0);
        EXPECT_EQ(Finish(), c.answer);
    }
}

// An etched frame shows its lines only: the dialog's face inside it, the
// text and button that lie in it drawn over that.
TEST_F(OnDisplay, AnEtchedFrameIsNotFilled) {
    Start("framed");
    std::string text = WaitWindow("Static"), link = WaitWindow("Button");
    ASSERT_FALSE(text.empty());
    ASSERT_FALSE(link.empty());
    RECT t = Rect(text), l = Rect(link);
    ASSERT_TRUE(Drawn(t, 10)) << "the text was not drawn";
    // Between the text and the button, and left of them, inside the frame: nothing dark.
    EXPECT_TRUE(winlayer::test::WaitUntil(
        [&] {
            winlayer::test::Screenshot shot = x_.Shot();
            return shot.Dark(t.left, t.bottom, t.right, l.top) == 0 && shot.Dark(t.left - 3, t.top, t.left, l.bottom) == 0;
        },
        5000));
}

using winlayer::test::ParentOf;
using winlayer::test::RootOf;
using winlayer::test::TrayWindow;

TEST_F(OnDisplay, TheTrayIconDocksInATrayAndItsMenuIsUsed) {
    if (!winlayer::test::HaveProgram("trayer") || !winlayer::test::HaveProgram("xwininfo")) GTEST_SKIP() << "trayer missing";
    auto tray = winlayer::test::StartTray(x_);
    ASSERT_TRUE(tray) << "the tray did not start";
    Start("tray");
    std::string icon = TrayWindow(x_);
    ASSERT_FALSE(icon.empty());
    // Docked: the tray took the icon's window into its own.
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ParentOf(x_, icon) != RootOf(x_); }, 10000)) << "not docked";
    ASSERT_EQ(x_.Run("xdotool mousemove --sync --window " + icon + " 10 10 click 3"), 0);
    std::string menu = WaitWindow("#32768");
    ASSERT_FALSE(menu.empty());
    RECT r = Rect(menu);
    EXPECT_LE(r.bottom, 1024) << "the menu opens at the pointer, on the screen";
    ASSERT_TRUE(Drawn({r.left + 20, r.top + 3, r.right - 20, r.top + 24}, 15));
    ASSERT_EQ(x_.Click(r.left + 40, r.top + 3 + 10), 0);
    EXPECT_EQ(Finish(), 1);
}

TEST_F(OnDisplay, WithoutATrayTheIconIsASmallWindow) {
    if (!winlayer::test::HaveProgram("xwininfo")) GTEST_SKIP() << "xwininfo missing";
    Start("tray");
    std::string icon = TrayWindow(x_);
    ASSERT_FALSE(icon.empty());
    EXPECT_EQ(ParentOf(x_, icon), RootOf(x_));
    auto name = winlayer::test::RunCommand("DISPLAY=" + x_.Name() + " xdotool getwindowname " + icon);
    EXPECT_EQ(name.out, "Filter läuft\n");
    ASSERT_EQ(x_.Run("xdotool mousemove --sync --window " + icon + " 12 12 click --repeat 2 --delay 80 1"), 0);
    EXPECT_EQ(Finish(), 3);
}

TEST_F(OnDisplay, TheClipboardIsSharedWithTheDisplaysPrograms) {
    if (!winlayer::test::HaveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    Start("clipboard");
    std::string edit = WaitWindow("Edit");
    ASSERT_FALSE(edit.empty());
    // What the program copied, as the display's other programs paste it.
    std::string pasted;
    EXPECT_TRUE(winlayer::test::WaitUntil(
        [&] {
            pasted = winlayer::test::RunCommand("DISPLAY=" + x_.Name() + " xclip -o -selection clipboard 2>/dev/null").out;
            return !pasted.empty();
        },
        10000));
    EXPECT_EQ(pasted, "Zeile 1\nGr\xc3\xbc\xc3\x9f" "e");
    // Another program's text pasted with Ctrl+V into the edit.
    ASSERT_EQ(x_.Run("sh -c \"printf 'Hallo Welt' | xclip -selection clipboard -loops 1\""), 0);
    RECT r = Rect(edit);
    ASSERT_EQ(x_.Click(r.left + 20, (r.top + r.bottom) / 2), 0);
    ASSERT_EQ(x_.Key("ctrl+v"), 0);
    EXPECT_EQ(Finish(), 7);
}

namespace {
// The screen rectangle of an X window, from xwininfo.
RECT XRect(const VirtualDisplay& x, const std::string& id) {
    auto out = winlayer::test::RunCommand("DISPLAY=" + x.Name() + " xwininfo -id " + id).out;
    auto field = [&](const std::string& name) {
        size_t at = out.find(name);
        return at == std::string::npos ? 0 : atoi(out.c_str() + at + name.size());
    };
    int l = field("Absolute upper-left X:"), t = field("Absolute upper-left Y:");
    return {l, t, l + field("Width:"), t + field("Height:")};
}
}  // namespace

TEST_F(OnDisplay, TheWindowManagersFrameMovesAndClosesTheWindow) {
    if (!winlayer::test::HaveProgram("openbox") || !winlayer::test::HaveProgram("xwininfo"))
        GTEST_SKIP() << "openbox missing";
    auto wm = winlayer::test::StartWindowManager(x_);
    ASSERT_TRUE(wm) << "the window manager did not start";
    struct Case {
        const char* what;
        bool closeBox;  // else Alt+F4
    } cases[] = {{"the close box", true}, {"Alt+F4", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start("frame");
        std::string hwnd = WaitWindow("FramedOwner");
        ASSERT_FALSE(hwnd.empty());
        std::string id, frame;
        ASSERT_TRUE(winlayer::test::WaitUntil(
            [&] {
                auto r = winlayer::test::RunCommand("DISPLAY=" + x_.Name() + " xdotool search --name Rahmen 2>/dev/null");
                id = r.out.substr(0, r.out.find('\n'));
                frame = id.empty() ? "" : ParentOf(x_, id);
                return !id.empty() && !frame.empty() && frame != RootOf(x_);
            },
            30000))
            << "the window manager did not frame the window";
        // A move of the frame: the model's rectangle follows the window.
        ASSERT_EQ(x_.Run("xdotool windowmove --sync " + frame + " 200 150"), 0);
        RECT moved{};
        EXPECT_TRUE(winlayer::test::WaitUntil(
            [&] {
                moved = Rect(hwnd);
                RECT xr = XRect(x_, id);
                return moved.left == xr.left && moved.top == xr.top && moved.left >= 200;
            },
            5000))
            << moved.left << "," << moved.top;
        EXPECT_EQ(moved.right - moved.left, 300);
        if (c.closeBox) {
            RECT f = XRect(x_, frame);
            ASSERT_EQ(x_.Click(f.right - 10, f.top + 9), 0);
        } else {
            ASSERT_EQ(x_.MoveTo(moved.left + 50, moved.top + 50, "click 1 key alt+F4"), 0);
        }
        EXPECT_EQ(Finish(), 5);
    }
}
