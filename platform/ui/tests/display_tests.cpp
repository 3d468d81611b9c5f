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

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ui_test_util.h"
#include "xclient.h"
#include "winlayer/driver.h"
#include "winlayer/testing.h"
#include "winlayer/display_test.h"
#include "winlayer/machine.h"

namespace d = winlayer::driver;
using winlayer::test::Screenshot;
using winlayer::test::VirtualDisplay;

namespace {

constexpr const char* kScenario = "WINLAYER_TEST_DISPLAY_CHILD";
constexpr const char* kFiles = "WINLAYER_TEST_DISPLAY_FILES";  // where the child's files go
constexpr const char* kBoxType = "WINLAYER_TEST_BOX_TYPE";      // the style of the "grouped" child's box
constexpr const char* kCaption = "WINLAYER_TEST_CAPTION";       // the caption of the "captioned" child's box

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

// A 300 x 200 top-level window with a caption (for the window manager's frame), of a class of its own.
HWND CaptionedWindow(const char* cls, WNDPROC proc, const char* caption, DWORD style, int x, int y) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = cls;
    RegisterClassA(&wc);
    return CreateWindowExA(0, cls, caption, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | style, x, y, 300, 200, nullptr, nullptr,
                           nullptr, nullptr);
}

// Ends with 5 when asked to close.
LRESULT CALLBACK FramedOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CLOSE) {
        PostQuitMessage(5);
        return 0;
    }
    return DefWindowProcA(h, msg, wp, lp);
}

// The clipboard through two buttons: "Kopieren" (8) puts the text of the
// file copy.in on it, "Einfügen" (6) writes the text it holds to paste.out,
// or makes paste.none when it holds none.
LRESULT CALLBACK ClipboardButtons(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_COMMAND || HIWORD(wp) != BN_CLICKED) return DefWindowProcA(h, msg, wp, lp);
    std::string dir = getenv(kFiles);
    OpenClipboard(h);
    if (LOWORD(wp) == 8) {
        std::string text = winlayer::test::ReadAll(dir + "/copy.in");
        HGLOBAL m = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
        memcpy(GlobalLock(m), text.c_str(), text.size() + 1);
        GlobalUnlock(m);
        EmptyClipboard();
        SetClipboardData(CF_TEXT, m);
    } else if (LOWORD(wp) == 6) {
        HANDLE d = GetClipboardData(CF_TEXT);
        std::string text = d ? static_cast<const char*>(GlobalLock(d)) : "";
        if (d) GlobalUnlock(d);
        // Whole or not at all: the test waits for the name.
        winlayer::test::WriteAll(dir + "/paste.part", text);
        rename((dir + "/paste.part").c_str(), (dir + (d ? "/paste.out" : "/paste.none")).c_str());
    }
    CloseClipboard();
    return 0;
}

// A tray icon "Filter läuft" whose window's buttons change it: "Ändern" (4)
// gives it another tip and icon, "Entfernen" (5) removes it.
LRESULT CALLBACK TrayTipOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && HIWORD(wp) == BN_CLICKED && (LOWORD(wp) == 4 || LOWORD(wp) == 5)) {
        NOTIFYICONDATAA nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = h;
        nid.uID = 1;
        nid.uFlags = NIF_ICON | NIF_TIP;
        nid.hIcon = LoadIconA(nullptr, IDI_WARNING);
        strcpy(nid.szTip, "Filter angehalten");
        Shell_NotifyIconA(LOWORD(wp) == 4 ? NIM_MODIFY : NIM_DELETE, &nid);
        return 0;
    }
    return DefWindowProcA(h, msg, wp, lp);
}

// Ends with 9 when its button is clicked.
LRESULT CALLBACK ButtonOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && LOWORD(wp) == 4 && HIWORD(wp) == BN_CLICKED) PostQuitMessage(9);
    return DefWindowProcA(h, msg, wp, lp);
}

// "Fragen" (4) asks a question in a message box over the window.
LRESULT CALLBACK AskingOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && LOWORD(wp) == 4 && HIWORD(wp) == BN_CLICKED) {
        const char* type = getenv(kBoxType);
        MessageBoxA(h, "Wirklich l\xf6schen?", "Frage", type ? static_cast<UINT>(strtoul(type, nullptr, 0)) : MB_YESNO | MB_ICONQUESTION);
        return 0;
    }
    return DefWindowProcA(h, msg, wp, lp);
}

constexpr UINT kShowItem = 40;

// A hidden window whose tray icon's menu item "Anzeigen" shows it; its
// button "Fragen" (4) asks in a message box.
LRESULT CALLBACK TrayShowOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kTrayMessage && lp == WM_RBUTTONUP) {
        POINT p;
        GetCursorPos(&p);
        SetForegroundWindow(h);
        HMENU menu = CreatePopupMenu();
        AppendMenuA(menu, MF_STRING, kShowItem, "Anzeigen");
        TrackPopupMenu(menu, TPM_RIGHTALIGN | TPM_BOTTOMALIGN, p.x, p.y, 0, h, nullptr);
        DestroyMenu(menu);
        return 0;
    }
    if (msg == WM_COMMAND && LOWORD(wp) == kShowItem) {
        ShowWindow(h, SW_SHOW);
        return 0;
    }
    return AskingOwner(h, msg, wp, lp);
}

// The letters dialog: OK ends it with 7 when its edit holds "xy", else 8;
// Cancel with 2.
INT_PTR CALLBACK TypedInto(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    if (msg != WM_COMMAND || (LOWORD(wp) != IDOK && LOWORD(wp) != IDCANCEL)) return msg == WM_INITDIALOG;
    char t[16] = "";
    GetDlgItemTextA(dlg, IDC_EDIT, t, sizeof t);
    EndDialog(dlg, LOWORD(wp) == IDCANCEL ? 2 : strcmp(t, "xy") == 0 ? 7 : 8);
    return TRUE;
}

// A dialog whose window menu holds an item of its own (0x0010, as an about
// item), which ends the program with 16.
INT_PTR CALLBACK WithWindowMenuItem(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    if (msg == WM_INITDIALOG) {
        HMENU m = GetSystemMenu(dlg, FALSE);
        AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
        AppendMenuA(m, MF_STRING, 0x0010, "Inf&o \xfcber Test...");
        return TRUE;
    }
    if (msg == WM_SYSCOMMAND && (wp & 0xFFF0) == 0x0010) {
        PostQuitMessage(16);
        return TRUE;
    }
    return FALSE;
}

// The type of a box from kBoxType, else the given one.
UINT BoxType(UINT otherwise) {
    const char* type = getenv(kBoxType);
    return type ? static_cast<UINT>(strtoul(type, nullptr, 0)) : otherwise;
}

// The thread's message loop; the exit code of its WM_QUIT.
int RunLoop() {
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    return static_cast<int>(m.wParam);
}

// Icon 1 of owner in the tray: tip "Filter läuft", callback kTrayMessage.
NOTIFYICONDATAA AddTrayIcon(HWND owner) {
    NOTIFYICONDATAA nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = LoadIconA(nullptr, IDI_INFORMATION);
    strcpy(nid.szTip, "Filter l\xe4uft");  // Windows-1252
    Shell_NotifyIconA(NIM_ADD, &nid);
    return nid;
}

// Push buttons in a row at the top of owner.
void AddButtons(HWND owner, std::initializer_list<std::pair<int, const char*>> buttons) {
    int x = 10;
    for (auto& [id, text] : buttons) {
        CreateWindowExA(0, "Button", text, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, x, 10, 100, 26, owner,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
        x += 110;
    }
}

int RunScenario(const std::string& name) {
    if (name == "traytip") {
        HWND owner = OwnerWindow("TrayTipOwner", TrayTipOwner, "Symbol", 300, 60);
        AddButtons(owner, {{4, "\xc4ndern"}, {5, "Entfernen"}});
        AddTrayIcon(owner);
        return RunLoop();
    }
    if (name == "grouped") {
        HWND owner = OwnerWindow("AskingOwner", AskingOwner, "Gruppen", 400, 240);
        AddButtons(owner, {{4, "Fragen"}});
        CreateWindowExA(0, "Button", "Sicherheit", WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 10, 50, 180, 170, owner,
                        reinterpret_cast<HMENU>(30), nullptr, nullptr);
        CreateWindowExA(0, "Static", "", WS_CHILD | WS_VISIBLE | SS_ETCHEDFRAME, 210, 50, 180, 170, owner,
                        reinterpret_cast<HMENU>(31), nullptr, nullptr);
        return RunLoop();
    }
    if (name == "trayshow") {
        HWND owner = CaptionedWindow("TrayShowOwner", TrayShowOwner, "Protokoll", 0, 300, 200);
        AddButtons(owner, {{4, "Fragen"}});
        NOTIFYICONDATAA nid = AddTrayIcon(owner);
        int result = RunLoop();
        Shell_NotifyIconA(NIM_DELETE, &nid);
        return result;
    }
    if (name == "clipio") {
        HWND owner = OwnerWindow("ClipboardButtons", ClipboardButtons, "Zwischenablage", 300, 100);
        AddButtons(owner, {{6, "Einf\xfcgen"}, {8, "Kopieren"}});
        return RunLoop();
    }
    if (name == "button") {
        HWND owner = OwnerWindow("ButtonOwner", ButtonOwner, "Knopf", 300, 100);
        AddButtons(owner, {{4, "Weiter"}});
        return RunLoop();
    }
    if (name == "frame") {
        CaptionedWindow("FramedOwner", FramedOwner, "Rahmen", WS_VISIBLE, 100, 100);
        return RunLoop();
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
        return RunLoop();
    }
    if (name == "tray") {
        WNDCLASSA wc{};
        wc.lpfnWndProc = TrayOwner;
        wc.lpszClassName = "TrayOwner";
        RegisterClassA(&wc);
        HWND owner = CreateWindowExA(0, "TrayOwner", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        NOTIFYICONDATAA nid = AddTrayIcon(owner);
        int result = RunLoop();
        Shell_NotifyIconA(NIM_DELETE, &nid);
        return result;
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
    if (name == "longcombo") {
        HWND owner = OwnerWindow("ComboOwner", ComboOwner, "Auswahl", 300, 200);
        HWND combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST | WS_VSCROLL, 20, 20, 150, 120,
                                     owner, reinterpret_cast<HMENU>(5), nullptr, nullptr);
        for (int i = 1; i <= 20; ++i)
            SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Eintrag " + std::to_string(100 + i)).c_str()));
        return RunLoop();
    }
    if (name == "msgbox") return MessageBoxA(nullptr, "Weiter?", "Frage", BoxType(MB_YESNO));
    if (name == "keys") {
        return static_cast<int>(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_LETTERS), nullptr, TypedInto, 0));
    }
    if (name == "modal") {
        HWND owner = CaptionedWindow("FramedOwner", FramedOwner, "Besitzer", WS_VISIBLE | WS_MINIMIZEBOX, 100, 100);
        if (getenv(kBoxType)) return MessageBoxA(owner, "Weiter?", "Frage", BoxType(MB_YESNO));
        return static_cast<int>(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_LETTERS), owner, TypedInto, 0));
    }
    if (name == "captioned") {
        HWND owner = CaptionedWindow("FramedOwner", FramedOwner, "Rahmen", WS_VISIBLE, 400, 100);
        if (!getenv(kCaption))
            return static_cast<int>(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_CENTRED), owner, TypedInto, 0));
        return MessageBoxA(owner, "Connection to Server OK", getenv(kCaption), MB_OK);
    }
    if (name == "titles") {
        CaptionedWindow("FramedOwner", FramedOwner, "Gr\xfc\xdf" "e aus K\xf6ln", WS_VISIBLE, 100, 100);
        CaptionedWindow("SizedOwner", FramedOwner, "Preis: 5 \x80 \x84netto\x93", WS_VISIBLE, 500, 100);
        return RunLoop();
    }
    if (name == "windowmenu") {
        HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_MENUBAR), nullptr, WithWindowMenuItem, 0);
        ShowWindow(dlg, SW_SHOW);
        return RunLoop();
    }
    if (name == "frames") {
        HWND owner = CaptionedWindow("FramedOwner", FramedOwner, "Rahmen", WS_VISIBLE | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, 100, 100);
        CaptionedWindow("SizedOwner", FramedOwner, "Gross", WS_VISIBLE | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME, 500, 100);
        return MessageBoxA(owner, "Server unreachable", "Spindrel", MB_OK);
    }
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

    // Starts the child on the display (its stderr goes to errors when given)
    // and connects to its driver; use as ASSERT_TRUE(Start(...)), so that a
    // child that cannot be reached ends the test.
    [[nodiscard]] ::testing::AssertionResult Start(const std::string& scenario, const std::string& errors = "") {
        Reap();
        clipOwner_.clear();
        sock_ = winlayer::test::MachineDir() + "/" + scenario + ".sock";
        pid_ = Spawn(scenario, errors, sock_);
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
        driver_ = std::make_unique<d::RemoteDriver>();
        // Bounded, and over as soon as the child has ended.
        for (int waited = 0;; waited += 200) {
            if (driver_->Connect(sock_, 200)) return ::testing::AssertionSuccess();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return ::testing::AssertionFailure()
                       << "the child \"" << scenario << "\" ended (status " << status << ") before its driver socket " << sock_
                       << " answered";
            }
            if (waited >= 10000)
                return ::testing::AssertionFailure() << "cannot connect to " << sock_ << ": " << driver_->error;
        }
    }
    // A child running the scenario on the display with its driver at sock, or -1.
    pid_t Spawn(const std::string& scenario, const std::string& errors, const std::string& sock) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            if (!errors.empty()) dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            setenv("DISPLAY", x_.Name().c_str(), 1);
            setenv("WINLAYER_DISPLAY", "on", 1);
            setenv("WINLAYER_DRIVER", sock.c_str(), 1);
            setenv(kScenario, scenario.c_str(), 1);
            setenv(kFiles, winlayer::test::MachineDir().c_str(), 1);
            execl("/proc/self/exe", "platform_ui_tests", "--gtest_filter=DisplayChild.RunsTheScenarioItIsGiven",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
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
    std::string WaitWindow(const std::string& cls) { return winlayer::test::WaitVisibleWindow(*driver_, cls, 10000); }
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

    // The clipboard child's buttons: it copies the text, or pastes (what it
    // got, false when it had no text), each within a bound.
    bool Copy(const std::string& cp1252) {
        winlayer::test::WriteAll(winlayer::test::MachineDir() + "/copy.in", cp1252);
        return ClickButton(8);
    }
    bool Paste(std::string* got) {
        std::string dir = winlayer::test::MachineDir();
        unlink((dir + "/paste.out").c_str());
        unlink((dir + "/paste.none").c_str());
        EXPECT_TRUE(ClickButton(6)) << driver_->error;
        bool came = winlayer::test::WaitUntil(
            [&] { return access((dir + "/paste.out").c_str(), F_OK) == 0 || access((dir + "/paste.none").c_str(), F_OK) == 0; },
            30000);
        EXPECT_TRUE(came) << "the paste did not end";
        *got = winlayer::test::ReadAll(dir + "/paste.out");
        return access((dir + "/paste.out").c_str(), F_OK) == 0;
    }
    bool ClickButton(int id) {
        if (clipOwner_.empty()) clipOwner_ = WaitWindow("ClipboardButtons");
        return ClickControl(clipOwner_, id);
    }
    // A driver click on a control of the first visible window of a class.
    bool ClickButtonOf(const std::string& cls, int id) { return ClickControl(WaitWindow(cls), id); }
    // One key of a control's state ("text", "check", ...), "" when missing.
    std::string Read(const std::string& hwnd, const std::string& key) {
        std::vector<std::string> lines;
        if (!driver_->Command("read\t" + hwnd, &lines)) return "";
        for (auto& l : lines)
            if (l.rfind(key + "=", 0) == 0) return d::Unescape(l.substr(key.size() + 1));
        return "";
    }
    bool ShowFromTrayMenu(const std::string& icon);
    bool ClickControl(const std::string& owner, int id) {
        // The window shows before its controls are made.
        std::vector<std::string> lines;
        return winlayer::test::WaitUntil(
                   [&] { return driver_->Command("control\t" + owner + "\t" + std::to_string(id), &lines) && !lines.empty(); },
                   10000) &&
               driver_->Command("click\t" + lines[0]);
    }

    // Starts a scenario with a combo box and drops its list with a click on
    // the button at the right of its selection field.
    void DropList(const std::string& scenario, std::string* combo, std::string* list) {
        ASSERT_TRUE(Start(scenario));
        *combo = WaitWindow("ComboBox");
        ASSERT_FALSE(combo->empty());
        RECT cr = Rect(*combo);
        ASSERT_TRUE(Drawn({cr.right - 12, cr.top + 4, cr.right - 4, cr.top + 14}, 3));
        ASSERT_EQ(x_.Click(cr.right - 8, cr.top + 8), 0);
        *list = WaitWindow("ComboLBox");
        ASSERT_FALSE(list->empty());
    }

    // A screenshot once the screen stays the same for a moment (bounded).
    Screenshot Settled() {
        Screenshot a = x_.Shot();
        for (int i = 0; i < 25; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Screenshot b = x_.Shot();
            if (b.pixels == a.pixels) return b;
            a = b;
        }
        return a;
    }

    VirtualDisplay x_;
    std::string clipOwner_;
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

constexpr const char* kWentOn = "WINLAYER_TEST_WENT_ON";  // written when a test goes on after a failed Start

// Run by the test below only: the child cannot serve its driver socket, whose
// lock this process holds.
TEST_F(OnDisplay, StartOfAChildWithoutItsDriverSocket) {
    const char* wentOn = getenv(kWentOn);
    if (!wentOn) GTEST_SKIP() << "run by OnDisplay.AChildThatCannotBeReachedEndsItsTest";
    winlayer::FileLock taken(winlayer::test::MachineDir() + "/none.sock.lock", false);
    ASSERT_TRUE(taken.Held());
    ASSERT_TRUE(Start("none"));
    winlayer::test::WriteAll(wentOn, "went on");
}

TEST_F(OnDisplay, AChildThatCannotBeReachedEndsItsTest) {
    std::string wentOn = winlayer::test::MachineDir() + "/went-on";
    auto r = winlayer::test::RunCommand(std::string(kWentOn) + "='" + wentOn + "' '" +
                                        std::filesystem::read_symlink("/proc/self/exe").string() +
                                        "' --gtest_filter=OnDisplay.StartOfAChildWithoutItsDriverSocket 2>&1");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ended (status"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(wentOn)) << "the test went on after Start failed";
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
        ASSERT_TRUE(Start("menu"));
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
        std::string combo, list;
        ASSERT_NO_FATAL_FAILURE(DropList("combo", &combo, &list));
        RECT cr = Rect(combo), lr = Rect(list);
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

namespace {
// The texts a window painted, in order (the driver's paint lines).
std::vector<std::string> PaintedTexts(d::RemoteDriver& driver, const std::string& hwnd) {
    std::vector<std::string> lines, texts;
    if (!driver.Command("paint\t" + hwnd, &lines)) return texts;
    for (auto& l : lines) {
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        if (f.size() >= 10 && f[1] == "text" && !f[9].empty()) texts.push_back(d::Unescape(f[9]));
    }
    return texts;
}
}  // namespace

// A dropped list longer than its window scrolls as a list box does: an
// arrow by one item, the thumb dragged to the end; the list stays open.
TEST_F(OnDisplay, AComboBoxsDroppedListScrollsByItsBar) {
    std::string combo, list;
    ASSERT_NO_FATAL_FAILURE(DropList("longcombo", &combo, &list));
    RECT lr = Rect(list);
    auto first = [&] {
        auto t = PaintedTexts(*driver_, list);
        return t.empty() ? std::string() : t.front();
    };
    ASSERT_EQ(first(), "Eintrag 101");
    int sb = 17;  // the bar's width, and its arrows' height
    ASSERT_TRUE(Drawn({lr.right - 1 - sb, lr.bottom - 1 - sb, lr.right - 1, lr.bottom - 1}, 3)) << "no scroll bar drawn";
    ASSERT_EQ(x_.Click(lr.right - 1 - sb / 2, lr.bottom - 1 - sb / 2), 0);
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return first() == "Eintrag 102"; }, 5000))
        << "the down arrow scrolled to " << first();
    // The thumb, just below the up arrow now, dragged to the bottom.
    int x = lr.right - 1 - sb / 2, y = lr.top + 1 + sb + 4;
    // (At once after the click, the press counts as a double click.)
    ASSERT_EQ(x_.MoveTo(x, y, "mousedown 1"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(x_.MoveTo(x, lr.bottom + 30, "mouseup 1"), 0);
    EXPECT_TRUE(winlayer::test::WaitUntil(
        [&] {
            auto t = PaintedTexts(*driver_, list);
            return !t.empty() && t.back() == "Eintrag 120";
        },
        5000))
        << "the thumb did not scroll to the end: " << first();
    EXPECT_EQ(WaitWindow("ComboLBox"), list) << "the list closed";
    EXPECT_EQ(Read(combo, "selection"), "-1") << "the bar chose an item";
}

TEST_F(OnDisplay, AMessageBoxWaitsForTheKeyboard) {
    struct Case {
        const char* keys;
        int answer;
    } cases[] = {{"Return", IDYES}, {"Tab space", IDNO}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.keys);
        ASSERT_TRUE(Start("msgbox"));
        std::vector<std::string> boxes;
        ASSERT_TRUE(winlayer::test::WaitUntil(
            [&] { return driver_->Command("boxes", &boxes) && !boxes.empty(); }, 10000));
        std::string box = boxes[0].substr(0, boxes[0].find('\t'));
        RECT r = Rect(box);
        ASSERT_TRUE(Drawn(r, 20)) << "the box was not drawn";
        // Without a window manager the keyboard goes to the window under the pointer.
        ASSERT_EQ(x_.MoveTo(r.left + 5, r.top + 5), 0);
        // Each key once the box has shown the one before: the display thread
        // picks a key's control when the key comes, so a key typed before the
        // focus moved would go to the control the focus left.
        std::istringstream keys(c.keys);
        for (std::string key; keys >> key;) {
            Screenshot before = x_.Shot();
            ASSERT_EQ(x_.Key(key), 0);
            if (key == "Tab")
                ASSERT_TRUE(winlayer::test::WaitUntil([&] { return winlayer::test::Differs(x_.Shot(), before, r); }, 10000))
                    << "the focus was not drawn moving";
        }
        EXPECT_EQ(Finish(), c.answer);
    }
}

// An etched frame shows its lines only: the dialog's face inside it, the
// text and button that lie in it drawn over that.
TEST_F(OnDisplay, AnEtchedFrameIsNotFilled) {
    ASSERT_TRUE(Start("framed"));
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

namespace {
// Pixels of r that are not the dialog face.
int NotFace(const Screenshot& s, const RECT& r) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) n += s.At(x, y) != winlayer::test::kFace;
    return n;
}
// Pixels of r outside skip that differ between two screenshots.
int Changed(const Screenshot& a, const Screenshot& b, const RECT& r, const RECT& skip = {}) {
    int n = 0;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
            POINT p{x, y};
            if (!PtInRect(&skip, p)) n += a.At(x, y) != b.At(x, y);
        }
    return n;
}
}  // namespace

// A group box and an etched frame keep their lines while a message box is
// over their window and after it has gone: what the window draws again
// beneath them is followed by their lines.
TEST_F(OnDisplay, FramesStayDrawnUnderAndAfterAMessageBox) {
    ASSERT_TRUE(Start("grouped"));
    std::string owner = WaitWindow("AskingOwner");
    ASSERT_FALSE(owner.empty());
    std::vector<std::string> group, frame, ask;
    // The window is shown before its frames are made.
    ASSERT_TRUE(winlayer::test::WaitUntil(
        [&] { return driver_->Command("control\t" + owner + "\t31", &frame) && !frame.empty(); }, 10000));
    ASSERT_TRUE(driver_->Command("control\t" + owner + "\t30", &group) && !group.empty());
    ASSERT_TRUE(driver_->Command("control\t" + owner + "\t4", &ask) && !ask.empty());
    RECT g = Rect(group[0]), f = Rect(frame[0]), a = Rect(ask[0]);
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { auto s = x_.Shot(); return NotFace(s, g) > 300 && NotFace(s, f) > 300; }, 10000))
        << "the frames were not drawn";
    Screenshot before = Settled();
    ASSERT_EQ(x_.Click((a.left + a.right) / 2, (a.top + a.bottom) / 2), 0);
    std::vector<std::string> boxes;
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return driver_->Command("boxes", &boxes) && !boxes.empty(); }, 10000));
    std::string box = boxes[0].substr(0, boxes[0].find('\t'));
    RECT b = Rect(box);
    ASSERT_TRUE(Drawn(b, 20)) << "the box was not drawn";
    Screenshot under = Settled();
    EXPECT_EQ(Changed(before, under, g, b), 0) << "the group box beside the message box";
    EXPECT_EQ(Changed(before, under, f, b), 0) << "the etched frame beside the message box";
    ASSERT_TRUE(driver_->Command("answer\t" + box + "\t" + std::to_string(IDNO))) << driver_->error;
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return driver_->Command("boxes", &boxes) && boxes.empty(); }, 10000));
    Screenshot after = Settled();
    EXPECT_EQ(Changed(before, after, g), 0) << "the group box once the box is gone";
    EXPECT_EQ(Changed(before, after, f), 0) << "the etched frame once the box is gone";
}

// A message box as the platform lays it out: its icon and its text inside
// margins, the buttons centred below them and named in the user-interface
// language, the box sized to these and centred on its owner.
TEST_F(OnDisplay, AMessageBoxIsLaidOutAroundItsIconTextAndButtons) {
    struct Case {
        const char* what;
        const char* language;
        UINT type;
        std::vector<std::pair<int, std::string>> buttons;
    } cases[] = {
        {"a question in German", "1031", MB_YESNO | MB_ICONQUESTION, {{IDYES, "&Ja"}, {IDNO, "&Nein"}}},
        {"a warning in German", "1031", MB_ABORTRETRYIGNORE | MB_ICONWARNING,
         {{IDABORT, "&Abbrechen"}, {IDRETRY, "&Wiederholen"}, {IDIGNORE, "&Ignorieren"}}},
        {"information in German", "1031", MB_OKCANCEL | MB_ICONINFORMATION, {{IDOK, "OK"}, {IDCANCEL, "Abbrechen"}}},
        {"an error in English", "1033", MB_YESNOCANCEL | MB_ICONERROR, {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}}},
        {"no icon", "1031", MB_OK, {{IDOK, "OK"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("WINLAYER_UILANG", c.language, 1);
        setenv(kBoxType, std::to_string(c.type).c_str(), 1);
        ASSERT_TRUE(Start("grouped"));
        unsetenv("WINLAYER_UILANG");
        unsetenv(kBoxType);
        std::string owner = WaitWindow("AskingOwner");
        ASSERT_FALSE(owner.empty());
        ASSERT_TRUE(ClickControl(owner, 4)) << driver_->error;
        std::vector<std::string> boxes;
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return driver_->Command("boxes", &boxes) && !boxes.empty(); }, 10000));
        std::string box = boxes[0].substr(0, boxes[0].find('\t'));
        RECT b = Rect(box), o = Rect(owner);
        EXPECT_LE(std::abs((b.left + b.right) - (o.left + o.right)), 1) << "centred on the owner";
        EXPECT_LE(std::abs((b.top + b.bottom) - (o.top + o.bottom)), 1);
        auto child = [&](int id) {
            std::vector<std::string> l;
            return driver_->Command("control\t" + box + "\t" + std::to_string(id), &l) && !l.empty() ? l[0] : "";
        };
        RECT text = Rect(child(0xFFFF));
        std::string icon = child(20);
        bool hasIcon = (c.type & MB_ICONMASK) != 0;
        EXPECT_EQ(!icon.empty(), hasIcon);
        int edge = hasIcon ? Rect(icon).right : b.left;
        if (hasIcon) {
            RECT i = Rect(icon);
            EXPECT_EQ(i.right - i.left, 32);
            EXPECT_GE(i.left - b.left, 8) << "the icon in the margin";
            EXPECT_GE(i.top - b.top, 8);
        }
        EXPECT_GE(text.left - edge, 8) << "the text beside the icon, in the margin";
        EXPECT_GE(text.top - b.top, 8);
        int rowLeft = b.right, rowRight = b.left, rowTop = b.bottom, rowBottom = b.top;
        for (auto& [id, label] : c.buttons) {
            std::string button = child(id);
            ASSERT_FALSE(button.empty()) << id;
            EXPECT_EQ(Read(button, "text"), label);
            RECT r = Rect(button);
            rowLeft = std::min(rowLeft, static_cast<int>(r.left)), rowRight = std::max(rowRight, static_cast<int>(r.right));
            rowTop = std::min(rowTop, static_cast<int>(r.top)), rowBottom = std::max(rowBottom, static_cast<int>(r.bottom));
        }
        EXPECT_LE(std::abs((rowLeft - b.left) - (b.right - rowRight)), 1) << "the buttons centred";
        EXPECT_GE(rowTop, text.bottom + 8) << "below the text";
        EXPECT_GE(b.bottom - rowBottom, 8) << "a margin below the buttons";
        EXPECT_LE(b.bottom - rowBottom, 16) << "no empty area";
        EXPECT_LE(b.right - std::max(static_cast<int>(text.right), rowRight), 16) << "as wide as the text and the buttons need";
        // On the screen: the icon drawn, nothing in the margins but the face.
        ASSERT_TRUE(Drawn(text, 10)) << "the text was not drawn";
        Screenshot shot = Settled();
        if (hasIcon) EXPECT_GT(NotFace(shot, Rect(icon)), 200) << "the icon";
        EXPECT_EQ(NotFace(shot, {b.left, b.top, b.right, b.top + 8}), 0) << "the top margin";
        EXPECT_EQ(NotFace(shot, {b.left, b.top, b.left + 8, b.bottom}), 0) << "the left margin";
        ASSERT_TRUE(driver_->Command("answer\t" + box + "\t" + std::to_string(c.buttons[0].first))) << driver_->error;
    }
}

using winlayer::test::ParentOf;
using winlayer::test::RootOf;
using winlayer::test::TrayWindow;

TEST_F(OnDisplay, TheTrayIconDocksInATrayAndItsMenuIsUsed) {
    if (!winlayer::test::HaveProgram("trayer") || !winlayer::test::HaveProgram("xwininfo")) GTEST_SKIP() << "trayer missing";
    auto tray = winlayer::test::StartTray(x_);
    ASSERT_TRUE(tray) << "the tray did not start";
    ASSERT_TRUE(Start("tray"));
    std::string icon = TrayWindow(x_);
    ASSERT_FALSE(icon.empty());
    // Docked: the tray took the icon's window into its own.
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ParentOf(x_, icon) != RootOf(x_); }, 10000)) << "not docked";
    ASSERT_EQ(x_.Run("xdotool mousemove 0 0 mousemove --sync --window " + icon + " 10 10 click 3"), 0);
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
    ASSERT_TRUE(Start("tray"));
    std::string icon = TrayWindow(x_);
    ASSERT_FALSE(icon.empty());
    EXPECT_EQ(ParentOf(x_, icon), RootOf(x_));
    auto name = x_.Read("xdotool getwindowname " + icon);
    EXPECT_EQ(name.out, "Filter läuft\n");
    ASSERT_EQ(x_.Run("xdotool mousemove 0 0 mousemove --sync --window " + icon + " 12 12 click --repeat 2 --delay 80 1"), 0);
    EXPECT_EQ(Finish(), 3);
}

namespace {
// The viewable windows of a class (the tray icons' "winlayer-tray", the tip's "winlayer-tooltip"), looked up now.
std::vector<winlayer::test::XClient::Found> Viewable(winlayer::test::XClient& c, const std::string& cls) {
    auto all = c.Find(cls);
    all.erase(std::remove_if(all.begin(), all.end(), [](auto& f) { return !f.viewable; }), all.end());
    return all;
}
// The one viewable tray icon window, none (id 0) while there are none or several.
winlayer::test::XClient::Found OnlyTrayIcon(winlayer::test::XClient& c) {
    auto v = Viewable(c, "winlayer-tray");
    return v.size() == 1 ? v[0] : winlayer::test::XClient::Found{};
}
// True for a tray icon in the window of its own its program makes (at the
// root, 200 wide), not a docked one (22 wide) that an ended tray left there.
bool InAWindowOfItsOwn(winlayer::test::XClient& c, const winlayer::test::XClient::Found& icon) {
    int w = 0, h = 0;
    return icon.id && icon.parent == c.Root() && !c.Pixels(icon.id, &w, &h).empty() && w > 100;
}
// A window's rectangle on the screen (xwininfo), empty when it has none.
RECT OnScreen(const VirtualDisplay& x, unsigned long id) {
    std::string out = x.Read("xwininfo -id " + std::to_string(id)).out;
    auto field = [&](const char* name) {
        size_t at = out.find(name);
        return at == std::string::npos ? 0 : atoi(out.c_str() + at + strlen(name));
    };
    int left = field("Absolute upper-left X:"), top = field("Absolute upper-left Y:");
    return {left, top, left + field("Width:"), top + field("Height:")};
}
}  // namespace

TEST_F(OnDisplay, TheIconWindowsOfTwoProgramsDoNotCoverEachOther) {
    if (!winlayer::test::HaveProgram("xwininfo")) GTEST_SKIP() << "xwininfo missing";
    for (bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "with a window manager" : "without a window manager");
        std::unique_ptr<winlayer::test::DisplayProgram> wm;
        if (framed) {
            if (!winlayer::test::HaveProgram("openbox")) continue;
            ASSERT_TRUE(wm = winlayer::test::StartWindowManager(x_)) << "the window manager did not start";
        }
        winlayer::test::XClient c(x_.Name());
        auto icons = [&] { return Viewable(c, "winlayer-tray"); };
        ASSERT_TRUE(Start("tray"));
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return icons().size() == 1; }, 10000));
        pid_t second = Spawn("tray", "", winlayer::test::MachineDir() + "/second.sock");
        ASSERT_GT(second, 0);
        bool both = winlayer::test::WaitUntil([&] { return icons().size() == 2; }, 10000);
        std::vector<RECT> at;
        for (auto& f : icons()) at.push_back(OnScreen(x_, f.id));
        kill(second, SIGKILL);
        waitpid(second, nullptr, 0);
        Reap();
        ASSERT_TRUE(both) << "the second program's icon window did not come";
        RECT overlap{};
        EXPECT_FALSE(IntersectRect(&overlap, &at[0], &at[1]))
            << at[0].left << "," << at[0].top << " and " << at[1].left << "," << at[1].top;
        for (const RECT& r : at) EXPECT_TRUE(r.left >= 0 && r.right <= 1280 && r.top >= 0 && r.bottom <= 1024) << "on the screen";
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return icons().empty(); }, 10000));
    }
}

TEST_F(OnDisplay, TheClipboardIsSharedWithTheDisplaysPrograms) {
    if (!winlayer::test::HaveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    ASSERT_TRUE(Start("clipboard"));
    std::string edit = WaitWindow("Edit");
    ASSERT_FALSE(edit.empty());
    // What the program copied, as the display's other programs paste it.
    std::string pasted;
    EXPECT_TRUE(winlayer::test::WaitUntil(
        [&] {
            pasted = x_.Read("xclip -o -selection clipboard", 5).out;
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
    auto out = x.Read("xwininfo -id " + id).out;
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
        ASSERT_TRUE(Start("frame"));
        std::string hwnd = WaitWindow("FramedOwner");
        ASSERT_FALSE(hwnd.empty());
        std::string id, frame;
        ASSERT_TRUE(winlayer::test::WaitUntil(
            [&] {
                auto r = x_.Read("xdotool search --name Rahmen");
                id = r.out.substr(0, r.out.find('\n'));
                frame = id.empty() ? "" : ParentOf(x_, id);
                return !id.empty() && !frame.empty() && frame != RootOf(x_);
            },
            30000))
            << "the window manager did not frame the window " << id << "; the windows:\n"
            << x_.Read("xwininfo -root -tree", 10).out << "openbox " << (waitpid(wm->pid, nullptr, WNOHANG) == 0 ? "runs" : "ended");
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

TEST_F(OnDisplay, AProgramWhoseDisplayEndsGoesOnWithoutIt) {
    std::string errors = winlayer::test::MachineDir() + "/button.err";
    ASSERT_TRUE(Start("button", errors));
    std::string button = WaitWindow("Button");
    ASSERT_FALSE(button.empty());
    ASSERT_TRUE(Drawn(Rect(button), 10)) << "the button was not drawn";
    x_.Stop();
    const std::string said = "winlayer: the X display is gone; the windows go on without it\n";
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return winlayer::test::ReadAll(errors).find(said) != std::string::npos; }, 10000))
        << winlayer::test::ReadAll(errors);
    // The windows are still in the model, and the driver still works them.
    std::vector<std::string> lines;
    ASSERT_TRUE(driver_->Command("windows\tButton", &lines)) << driver_->error << "; " << winlayer::test::ReadAll(errors);
    ASSERT_EQ(lines.size(), 1u);
    // The click ends the child, perhaps before it answers the command.
    driver_->Command("click\t" + button);
    EXPECT_EQ(Finish(), 9) << winlayer::test::ReadAll(errors);
    EXPECT_EQ(winlayer::test::ReadAll(errors), said) << "said once, and nothing else";
}

namespace {
// More than a megabyte of Windows-1252 text with umlauts and CR LF line ends:
// larger than one request of the display, and than xclip gives at once.
std::string LargeText() {
    std::string t;
    for (int i = 0; t.size() < 1200000; ++i) t += "Zeile " + std::to_string(i) + ": Gr\xfc\xdf" "e aus K\xf6ln\r\n";
    return t;
}
std::string Latin1ToUtf8(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c < 0x80) {
            o += static_cast<char>(c);
        } else {
            o += static_cast<char>(0xC0 | c >> 6);
            o += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return o;
}
std::string WithoutCr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}
// Equal texts; a difference is told by size and first position, not printed whole.
::testing::AssertionResult SameText(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size() << ", first difference at " << at
                                         << ": \"" << got.substr(at, 20) << "\" for \"" << want.substr(at, 20) << "\"";
}
}  // namespace

TEST_F(OnDisplay, CopiedTextReachesTheDisplaysProgramsInTheEncodingTheyAskFor) {
    if (!winlayer::test::HaveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    ASSERT_TRUE(Start("clipio"));
    std::string large = LargeText();
    struct Case {
        const char* what;
        std::string copied;  // Windows-1252
        const char* target;
        std::string pasted;
    } cases[] = {
        {"a large text as UTF-8, in steps", large, "UTF8_STRING", Latin1ToUtf8(WithoutCr(large))},
        {"a large text as Latin-1", large, "STRING", WithoutCr(large)},
        {"TEXT that fits Latin-1 comes as Latin-1", "Gr\xfc\xdf" "e\r\n", "TEXT", "Gr\xfc\xdf" "e\n"},
        {"the euro sign in UTF-8", "5 \x80", "UTF8_STRING", "5 \xe2\x82\xac"},
        {"the euro sign is no Latin-1", "5 \x80", "STRING", "5 ?"},
    };
    std::string last;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.copied != last) {
            ASSERT_TRUE(Copy(c.copied)) << driver_->error;
        }
        last = c.copied;
        auto r = x_.Read(std::string("xclip -o -selection clipboard -t ") + c.target, 20);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(SameText(r.out, c.pasted));
    }
    auto targets = x_.Read("xclip -o -selection clipboard -t TARGETS", 10).out;
    for (const char* t : {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT"})
        EXPECT_NE(targets.find(t), std::string::npos) << t << " not in " << targets;
}

TEST_F(OnDisplay, TimestampAndMultipleAreAnswered) {
    ASSERT_TRUE(Start("clipio"));
    ASSERT_TRUE(Copy("Gr\xfc\xdf" "e \x80")) << driver_->error;
    winlayer::test::XClient c(x_.Name());
    ASSERT_TRUE(c.Connected());
    auto stamp = c.Ask("TIMESTAMP");
    ASSERT_TRUE(stamp.came);
    EXPECT_EQ(stamp.type, "INTEGER");
    ASSERT_EQ(stamp.items.size(), 1u);
    EXPECT_NE(stamp.items[0], 0) << "the server time at which the clipboard was taken";
    auto parts = c.AskMultiple({"UTF8_STRING", "STRING", "image/png"});
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].type, "UTF8_STRING");
    EXPECT_EQ(parts[0].bytes, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac");
    EXPECT_EQ(parts[1].type, "STRING");
    EXPECT_EQ(parts[1].bytes, "Gr\xfc\xdf" "e ?");
    EXPECT_TRUE(parts[2].refused) << "a target that is no text";
}

TEST_F(OnDisplay, ARequestorThatVanishesInTheMiddleHoldsNothingUp) {
    if (!winlayer::test::HaveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    ASSERT_TRUE(Start("clipio"));
    std::string large = LargeText();
    ASSERT_TRUE(Copy(large)) << driver_->error;
    {
        winlayer::test::XClient c(x_.Name());
        auto a = c.Ask("UTF8_STRING");
        ASSERT_TRUE(a.came);
        EXPECT_EQ(a.type, "INCR") << "a text larger than a request comes in steps";
        c.Vanish();  // before it took a single step
    }
    auto r = x_.Read("xclip -o -selection clipboard -t UTF8_STRING", 20);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(SameText(r.out, Latin1ToUtf8(WithoutCr(large))));
    std::string got;
    ASSERT_TRUE(Paste(&got)) << "its own text";
    EXPECT_TRUE(SameText(got, large));
}

TEST_F(OnDisplay, APasteTakesTheBestTextTheOwnerOffers) {
    if (!winlayer::test::HaveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    ASSERT_TRUE(Start("clipio"));
    std::string large = LargeText();
    struct Case {
        const char* what;
        const char* target;  // the only one xclip offers
        std::string offered;
        std::string pasted;  // Windows-1252
    } cases[] = {
        {"a large UTF-8 text, in steps", "UTF8_STRING", Latin1ToUtf8(WithoutCr(large)), large},
        {"Latin-1 only", "STRING", "Gr\xfc\xdf" "e\nZeile 2", "Gr\xfc\xdf" "e\r\nZeile 2"},
        {"compound text only", "COMPOUND_TEXT", "K\xf6ln", "K\xf6ln"},
        {"CR LF stays one line end", "UTF8_STRING", "a\r\nb\n", "a\r\nb\r\n"},
        {"the euro sign", "UTF8_STRING", "5 \xe2\x82\xac", "5 \x80"},
    };
    std::string file = winlayer::test::MachineDir() + "/offered.txt";
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        winlayer::test::WriteAll(file, c.offered);
        winlayer::test::DisplayProgram owner(x_, {"xclip", "-quiet", "-i", "-selection", "clipboard", "-t", c.target, file});
        ASSERT_TRUE(winlayer::test::WaitUntil(
            [&] { return x_.Read("xclip -o -selection clipboard -t TARGETS", 5).out.find(c.target) != std::string::npos; },
            10000))
            << "xclip did not take the clipboard";
        std::string got;
        ASSERT_TRUE(Paste(&got));
        EXPECT_TRUE(SameText(got, c.pasted));
    }
}

TEST_F(OnDisplay, AClipboardOwnerThatNeverAnswersGivesNoTextInTime) {
    if (!winlayer::test::HaveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    ASSERT_TRUE(Start("clipio"));
    ASSERT_TRUE(Copy("eigen")) << driver_->error;
    winlayer::test::XClient silent(x_.Name());
    silent.OwnClipboardSilently();
    auto began = std::chrono::steady_clock::now();
    std::string got;
    EXPECT_FALSE(Paste(&got)) << "neither the silent owner's nor the copy it replaced: " << got;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    // The display goes on: the next owner's text is pasted.
    winlayer::test::WriteAll(winlayer::test::MachineDir() + "/offered.txt", "danach");
    winlayer::test::DisplayProgram owner(x_, {"xclip", "-quiet", "-i", "-selection", "clipboard", winlayer::test::MachineDir() + "/offered.txt"});
    ASSERT_TRUE(winlayer::test::WaitUntil(
        [&] { return x_.Read("xclip -o -selection clipboard", 5).out == "danach"; }, 10000));
    ASSERT_TRUE(Paste(&got));
    EXPECT_EQ(got, "danach");
}

TEST_F(OnDisplay, TheTrayIconsTipShowsOnHoverAndFollowsItsChanges) {
    if (!winlayer::test::HaveProgram("trayer")) GTEST_SKIP() << "trayer missing";
    auto tray = winlayer::test::StartTray(x_);
    ASSERT_TRUE(tray) << "the tray did not start";
    winlayer::test::XClient c(x_.Name());
    ASSERT_TRUE(Start("traytip"));
    std::string icon;
    ASSERT_TRUE(winlayer::test::WaitUntil(
        [&] {
            auto v = Viewable(c, "winlayer-tray");
            if (v.size() == 1 && v[0].parent != c.Root()) icon = std::to_string(v[0].id);
            return !icon.empty();
        },
        10000))
        << "not docked";
    auto tip = [&] {
        auto v = Viewable(c, "winlayer-tooltip");
        return v.empty() ? std::string("(none)") : v[0].name;
    };
    auto hover = [&] { return x_.Run("xdotool mousemove 0 0 mousemove --sync --window " + icon + " 10 10"); };
    ASSERT_EQ(hover(), 0);
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return tip() == "Filter läuft"; }, 5000)) << tip();
    auto shown = Viewable(c, "winlayer-tooltip");
    ASSERT_EQ(shown.size(), 1u);
    int w = 0, h = 0;
    auto px = c.Pixels(shown[0].id, &w, &h);
    int frame = 0, text = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned long p = px[static_cast<size_t>(y) * w + x] & 0xFFFFFF;
            bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            frame += edge && p == 0;
            text += !edge && p != 0xFFFFE1;
        }
    EXPECT_EQ(frame, 2 * (w + h) - 4) << "a black frame";
    EXPECT_GT(text, 30) << "the text inside";
    // NIM_MODIFY changes the tip that is shown.
    ASSERT_TRUE(ClickButtonOf("TrayTipOwner", 4)) << driver_->error;
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return tip() == "Filter angehalten"; }, 5000)) << tip();
    // A click hides it; leaving hides it.
    ASSERT_EQ(x_.Run("xdotool click 1"), 0);
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return tip() == "(none)"; }, 5000)) << tip();
    ASSERT_EQ(hover(), 0);
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return tip() == "Filter angehalten"; }, 5000)) << tip();
    ASSERT_EQ(x_.Run("xdotool mousemove 0 0"), 0);
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return tip() == "(none)"; }, 5000)) << tip();
    // NIM_DELETE: the icon leaves the tray.
    ASSERT_EQ(hover(), 0);
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return tip() != "(none)"; }, 5000));
    ASSERT_TRUE(ClickButtonOf("TrayTipOwner", 5)) << driver_->error;
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return c.Find("winlayer-tray").empty() && tip() == "(none)"; }, 5000));
}

TEST_F(OnDisplay, ATrayStartedOrRestartedLaterTakesTheIconOnATransparentBackground) {
    std::string errors = winlayer::test::MachineDir() + "/traytip.err";
    ASSERT_TRUE(Start("traytip", errors));
    winlayer::test::XClient c(x_.Name());
    auto iconWindow = [&] { return OnlyTrayIcon(c); };
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return iconWindow().parent == c.Root(); }, 10000)) << "no window of its own";
    static constexpr unsigned long kRed = 0xFF0000;
    {
        // A tray without a visual of its own: its background shows through the icon's.
        winlayer::test::MiniTray first(x_.Name(), kRed, false);
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return iconWindow().parent == first.Window(); }, 10000)) << "not docked";
        std::vector<unsigned long> px;
        int w = 0, h = 0;
        EXPECT_TRUE(winlayer::test::WaitUntil(
            [&] {
                px = c.Pixels(iconWindow().id, &w, &h);
                return !px.empty() && (px[0] & 0xFFFFFF) == kRed &&
                       std::count_if(px.begin(), px.end(), [](unsigned long p) { return (p & 0xFFFFFF) != kRed; }) > 20;
            },
            5000))
            << "the corner shows the tray's red and the icon is drawn over it";
    }
    // The tray ended: the icon is back in a window of its own (the one the
    // program makes, not the docked one the ended tray's save set left at the root).
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return InAWindowOfItsOwn(c, iconWindow()); }, 10000));
    {
        // A tray that names an ARGB visual: the icon is transparent around its picture.
        winlayer::test::MiniTray second(x_.Name(), 0x00FF00, true);
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return iconWindow().parent == second.Window(); }, 10000)) << "not docked again";
        EXPECT_EQ(iconWindow().depth, 32);
        std::vector<unsigned long> px;
        int w = 0, h = 0;
        EXPECT_TRUE(winlayer::test::WaitUntil(
            [&] {
                px = c.Pixels(iconWindow().id, &w, &h);
                return !px.empty() && px[0] == 0 &&
                       std::count_if(px.begin(), px.end(), [](unsigned long p) { return (p >> 24) == 0xFF; }) > 20;
            },
            5000))
            << "a transparent corner and an opaque picture";
    }
    std::string said = winlayer::test::ReadAll(errors);
    EXPECT_NE(said.find("winlayer: the system tray went away: the tray icon is shown in a small window\n"), std::string::npos)
        << said;
}

// A tray that ends and another that starts while the program is stopped: the
// X server gives the next tray the window id of the last, and the icon must
// still dock in it, each time, and come back to a window of its own after.
TEST_F(OnDisplay, ATrayReplacedWhileTheProgramIsStoppedTakesTheIconEachTime) {
    std::string errors = winlayer::test::MachineDir() + "/traytip.err";
    ASSERT_TRUE(Start("traytip", errors));
    winlayer::test::XClient c(x_.Name());
    auto iconWindow = [&] { return OnlyTrayIcon(c); };
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return iconWindow().parent == c.Root(); }, 10000)) << "no window of its own";
    auto tray = std::make_unique<winlayer::test::MiniTray>(x_.Name(), 0xFF0000, false);
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return iconWindow().parent == tray->Window(); }, 10000)) << "not docked";
    for (bool argb : {true, false, true}) {
        unsigned long before = tray->Window();
        ASSERT_EQ(kill(pid_, SIGSTOP), 0);
        tray.reset();
        // The ended tray's save set gives the icon back to the root.
        EXPECT_TRUE(winlayer::test::WaitUntil([&] { return iconWindow().parent == c.Root(); }, 10000));
        tray = std::make_unique<winlayer::test::MiniTray>(x_.Name(), 0x00FF00, argb);
        ASSERT_EQ(kill(pid_, SIGCONT), 0);
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return iconWindow().parent == tray->Window(); }, 10000))
            << "not docked in the new tray" << (tray->Window() == before ? " (it has the ended tray's id)" : "");
        EXPECT_EQ(iconWindow().depth, argb ? 32 : 24);
    }
    // Ended while the program runs: the icon gets its window of its own again.
    tray.reset();
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return InAWindowOfItsOwn(c, iconWindow()); }, 10000));
}

namespace {
// The display's active window as the window manager names it on the root, 0 when none.
unsigned long ActiveWindow(const VirtualDisplay& x) {
    std::string out = x.Read("xprop -root _NET_ACTIVE_WINDOW").out;
    size_t at = out.find("# ");
    return at == std::string::npos ? 0 : strtoul(out.c_str() + at + 2, nullptr, 0);
}
// The window manager's clients from the bottom to the top.
std::vector<unsigned long> Stacking(const VirtualDisplay& x) {
    std::string out = x.Read("xprop -root _NET_CLIENT_LIST_STACKING").out;
    std::vector<unsigned long> ids;
    for (size_t at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2)) ids.push_back(strtoul(out.c_str() + at, nullptr, 16));
    return ids;
}
// The X window of a visible top-level window by its title, waited for; 0 when none came.
unsigned long Named(const VirtualDisplay& x, const std::string& title) {
    unsigned long id = 0;
    winlayer::test::WaitUntil(
        [&] {
            id = strtoul(x.Read("xdotool search --onlyvisible --name '^" + title + "$'").out.c_str(), nullptr, 10);
            return id != 0;
        },
        10000);
    return id;
}
}  // namespace

// Opens the tray icon's menu (on the icon's own window) and chooses "Anzeigen".
bool OnDisplay::ShowFromTrayMenu(const std::string& icon) {
    if (x_.Run("xdotool mousemove 0 0 mousemove --sync --window " + icon + " 10 10 click 3") != 0) return false;
    std::string menu = WaitWindow("#32768");
    if (menu.empty()) return false;
    RECT r = Rect(menu);
    if (!Drawn({r.left + 10, r.top + 3, r.right - 10, r.bottom - 3}, 10)) return false;
    return x_.Click(r.left + 30, (r.top + r.bottom) / 2) == 0;
}

// Without a tray the icon's own window takes the window manager's close
// request and stays: the icon's menu still opens and shows the window, and
// the program keeps its display.
TEST_F(OnDisplay, TheTrayIconsOwnWindowStaysWhenTheWindowManagerClosesIt) {
    if (!winlayer::test::HaveProgram("openbox") || !winlayer::test::HaveProgram("xwininfo"))
        GTEST_SKIP() << "openbox missing";
    auto wm = winlayer::test::StartWindowManager(x_);
    ASSERT_TRUE(wm) << "the window manager did not start";
    std::string errors = winlayer::test::MachineDir() + "/trayshow.err";
    ASSERT_TRUE(Start("trayshow", errors));
    std::string icon = TrayWindow(x_), frame;
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return (frame = ParentOf(x_, icon)) != RootOf(x_) && !frame.empty(); }, 30000))
        << "the window manager did not frame the icon's window";
    RECT f = XRect(x_, frame);
    ASSERT_EQ(x_.Click(f.right - 10, f.top + 9), 0) << "the close button";
    ASSERT_TRUE(ShowFromTrayMenu(icon)) << "the icon's menu did not open after the close";
    EXPECT_NE(Named(x_, "Protokoll"), 0u) << "\"Anzeigen\" did not show the window";
    EXPECT_EQ(TrayWindow(x_), icon) << "the same window";
    EXPECT_EQ(winlayer::test::ReadAll(errors).find("display is gone"), std::string::npos) << winlayer::test::ReadAll(errors);
}

// A window the user's click on a menu shows comes up above the window the
// user worked in and takes the focus, also when it was shown before; a
// modal box over it is the active window, and stays so when its owner is
// clicked.
TEST_F(OnDisplay, WindowsTheUserOpensComeUpActiveAboveOthers) {
    if (!winlayer::test::HaveProgram("openbox") || !winlayer::test::HaveProgram("xprop"))
        GTEST_SKIP() << "openbox missing";
    auto wm = winlayer::test::StartWindowManager(x_);
    ASSERT_TRUE(wm) << "the window manager did not start";
    ASSERT_TRUE(Start("trayshow"));
    std::string icon = TrayWindow(x_);
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(ShowFromTrayMenu(icon));
    unsigned long shown = Named(x_, "Protokoll");
    ASSERT_NE(shown, 0u);
    // Another program's window comes over it, and the user works there.
    setenv(kScenario, "frame", 1);
    setenv("WINLAYER_DISPLAY", "on", 1);
    winlayer::test::DisplayProgram other(x_, {"/proc/self/exe", "--gtest_filter=DisplayChild.RunsTheScenarioItIsGiven"});
    unsetenv(kScenario);
    setenv("WINLAYER_DISPLAY", "off", 1);
    unsigned long rahmen = Named(x_, "Rahmen");
    ASSERT_NE(rahmen, 0u);
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == rahmen; }, 10000)) << "the other window is not active";
    RECT r = XRect(x_, std::to_string(rahmen));
    ASSERT_EQ(x_.Click(r.left + 150, r.top + 100), 0);
    auto above = [&](unsigned long a, unsigned long b) {
        auto stack = Stacking(x_);
        auto i = std::find(stack.begin(), stack.end(), a), j = std::find(stack.begin(), stack.end(), b);
        return i != stack.end() && j != stack.end() && i > j;
    };
    ASSERT_TRUE(winlayer::test::WaitUntil([&] { return above(rahmen, shown); }, 5000));

    // "Anzeigen" again: the window comes to the front.
    ASSERT_TRUE(ShowFromTrayMenu(icon));
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == shown; }, 5000))
        << "active: " << ActiveWindow(x_) << ", the shown window " << shown;
    EXPECT_TRUE(above(shown, rahmen)) << "above the other window";

    // A real click on "Fragen": the box is the active window, and a click on its owner leaves it so.
    std::string owner = WaitWindow("TrayShowOwner");
    std::vector<std::string> ask;
    ASSERT_TRUE(driver_->Command("control\t" + owner + "\t4", &ask) && !ask.empty());
    RECT a = Rect(ask[0]);
    ASSERT_EQ(x_.Click((a.left + a.right) / 2, (a.top + a.bottom) / 2), 0);
    unsigned long box = Named(x_, "Frage");
    ASSERT_NE(box, 0u);
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == box; }, 5000))
        << "active: " << ActiveWindow(x_) << ", the box " << box << ", its owner " << shown;
    RECT o = XRect(x_, std::to_string(shown));
    ASSERT_EQ(x_.Click(o.right - 20, o.bottom - 20), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == box; }, 5000))
        << "active after a click on the owner: " << ActiveWindow(x_) << ", the box " << box << ", its owner " << shown;
}

namespace {
// The values of a window's _MOTIF_WM_HINTS (flags, functions, decorations, ...), empty when it has none.
std::vector<unsigned long> MotifHints(const VirtualDisplay& x, unsigned long window) {
    std::string out = x.Read("xprop -id " + std::to_string(window) + " _MOTIF_WM_HINTS").out;
    std::vector<unsigned long> values;
    for (size_t at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2)) values.push_back(strtoul(out.c_str() + at, nullptr, 16));
    return values;
}
}  // namespace

// The window manager is told what the frame may offer: a message box (a
// modal dialog) is a dialog that can be moved and closed but not minimized
// or maximized; a window with a minimize box can be minimized; a window
// whose size only its program changes is not maximized or resized, even
// with a maximize box, while one with a sizing frame is.
TEST_F(OnDisplay, TheFrameOffersOnlyWhatTheWindowCanDo) {
    if (!winlayer::test::HaveProgram("xprop")) GTEST_SKIP() << "xprop missing";
    ASSERT_TRUE(Start("frames"));
    unsigned long owner = Named(x_, "Rahmen"), sized = Named(x_, "Gross"), box = Named(x_, "Spindrel");
    ASSERT_NE(owner, 0u);
    ASSERT_NE(sized, 0u);
    ASSERT_NE(box, 0u);
    enum : unsigned long { kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32, kResize = 2 };
    enum : unsigned long { kDecorMinimize = 32, kDecorMaximize = 64, kDecorResize = 4 };
    struct Case {
        const char* what;
        unsigned long window;
        bool minimize, sizing, dialog;
    } cases[] = {{"the message box", box, false, false, true},
                 {"its owner of a fixed size", owner, true, false, false},
                 {"a window with a sizing frame", sized, true, true, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned long> hints = MotifHints(x_, c.window);
        ASSERT_GE(hints.size(), 3u);
        EXPECT_EQ(hints[0] & 3, 3u) << "functions and decorations given";
        EXPECT_EQ(hints[1] & (kMove | kClose), kMove | kClose);
        EXPECT_EQ((hints[1] & kMinimize) != 0, c.minimize);
        EXPECT_EQ((hints[2] & kDecorMinimize) != 0, c.minimize);
        EXPECT_EQ(hints[1] & (kMaximize | kResize), c.sizing ? kMaximize | kResize : 0u);
        EXPECT_EQ(hints[2] & (kDecorMaximize | kDecorResize), c.sizing ? kDecorMaximize | kDecorResize : 0u);
        EXPECT_EQ((hints[1] | hints[2]) & 1, 0u) << "not all";
        std::string type = x_.Read("xprop -id " + std::to_string(c.window) + " _NET_WM_WINDOW_TYPE").out;
        EXPECT_EQ(type.find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos, c.dialog) << type;
    }
}

namespace {
// The frame the window manager put around an X window (its parent below the root), waited for; "" when none came.
std::string FrameOf(const VirtualDisplay& x, unsigned long window) {
    std::string frame;
    winlayer::test::WaitUntil(
        [&] { return !(frame = ParentOf(x, std::to_string(window))).empty() && frame != RootOf(x); }, 30000);
    return frame;
}
// Whether an X window is mapped and shown (not minimized).
bool Viewable(const VirtualDisplay& x, unsigned long window) {
    return x.Read("xwininfo -id " + std::to_string(window)).out.find("IsViewable") != std::string::npos;
}
// The shown windows on the root larger than a few pixels (frames, the
// window manager's menus).
std::set<std::string> ShownOnRoot(const VirtualDisplay& x) {
    std::set<std::string> shown;
    std::istringstream tree(x.Read("xwininfo -root -children").out);
    for (std::string line; std::getline(tree, line);) {
        std::istringstream f(line);
        std::string id;
        f >> id;
        size_t size = line.find_last_of(')');
        int w = 0, h = 0;
        if (id.rfind("0x", 0) == 0 && size != std::string::npos && sscanf(line.c_str() + size + 1, "%dx%d", &w, &h) == 2 &&
            w >= 10 && h >= 10 && x.Read("xwininfo -id " + id).out.find("IsViewable") != std::string::npos)
            shown.insert(id);
    }
    return shown;
}
// A window shown on the root that was not among before (the window manager's
// menu or list of windows), waited for; "" when none came.
std::string NewlyShown(const VirtualDisplay& x, const std::set<std::string>& before) {
    std::string found;
    winlayer::test::WaitUntil(
        [&] {
            for (const std::string& id : ShownOnRoot(x))
                if (!before.count(id)) found = id;
            return !found.empty();
        },
        10000);
    return found;
}
}  // namespace

// After the window manager took Alt for itself (Alt+Tab away and back,
// Alt+Space and its menu, Alt held while the person clicks another window),
// letters and Enter reach the dialog as typed, not as Alt with them.
TEST_F(OnDisplay, KeysWorkAfterTheWindowManagerTookAlt) {
    if (!winlayer::test::HaveProgram("openbox") || !winlayer::test::HaveProgram("xprop"))
        GTEST_SKIP() << "openbox missing";
    auto wm = winlayer::test::StartWindowManager(x_);
    ASSERT_TRUE(wm) << "the window manager did not start";
    // Another program's window, to switch to.
    setenv(kScenario, "frame", 1);
    setenv("WINLAYER_DISPLAY", "on", 1);
    winlayer::test::DisplayProgram otherProgram(x_, {"/proc/self/exe", "--gtest_filter=DisplayChild.RunsTheScenarioItIsGiven"});
    unsetenv(kScenario);
    setenv("WINLAYER_DISPLAY", "off", 1);
    enum How { kAltTab, kAltSpace, kAltClick };
    struct Case {
        const char* what;
        How how;
    } cases[] = {{"Alt+Tab away and back", kAltTab}, {"Alt+Space and Escape", kAltSpace}, {"Alt held on a click elsewhere", kAltClick}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Start("keys"));
        unsigned long dialog = Named(x_, "Buchstaben"), other = Named(x_, "Rahmen");
        ASSERT_NE(dialog, 0u);
        ASSERT_NE(other, 0u);
        ASSERT_FALSE(FrameOf(x_, dialog).empty());
        ASSERT_FALSE(FrameOf(x_, other).empty());
        RECT d = XRect(x_, std::to_string(dialog)), o = XRect(x_, std::to_string(other));
        ASSERT_EQ(x_.Click(d.left + 5, d.bottom - 5), 0);
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == dialog; }, 10000)) << "the dialog is not active";
        // Alt held, Tab, and Alt let go once the window manager shows its
        // list of windows (it took the Tab), until the list is gone: a quick
        // Alt+Tab on a loaded machine can be over before it looks at the
        // keys. openbox now and then leaves a Tab alone on a loaded machine
        // (it reaches the dialog as Alt+Tab, which does nothing there): then
        // Alt is let go and the keys are sent again, at most three times.
        auto altTab = [&] {
            for (int attempt = 0; attempt < 3; ++attempt) {
                std::set<std::string> before = ShownOnRoot(x_);
                if (x_.Run("xdotool keydown alt key Tab") != 0) return false;
                std::string list = NewlyShown(x_, before);
                if (x_.Run("xdotool keyup alt") != 0) return false;
                if (!list.empty()) return winlayer::test::WaitUntil([&] { return !ShownOnRoot(x_).count(list); }, 10000);
            }
            return false;
        };
        if (c.how == kAltTab) {
            ASSERT_TRUE(altTab()) << "no list of windows";
            ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == other; }, 10000)) << "not switched away";
            ASSERT_TRUE(altTab()) << "no list of windows";
        } else if (c.how == kAltSpace) {
            // The window manager's menu is a window of its own on the root.
            std::set<std::string> before = ShownOnRoot(x_);
            ASSERT_EQ(x_.Key("alt+space"), 0);
            std::string menu = NewlyShown(x_, before);
            ASSERT_FALSE(menu.empty()) << "no window menu";
            ASSERT_EQ(x_.Key("Escape"), 0);
            ASSERT_TRUE(winlayer::test::WaitUntil([&] { return !ShownOnRoot(x_).count(menu); }, 10000)) << "the menu stays";
        } else {
            ASSERT_EQ(x_.Run("xdotool keydown alt mousemove " + std::to_string(o.left + 150) + " " + std::to_string(o.top + 100) +
                             " click 1"),
                      0);
            ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == other; }, 10000)) << "not switched away";
            ASSERT_EQ(x_.Run("xdotool keyup alt"), 0);
            ASSERT_EQ(x_.Click(d.left + 5, d.bottom - 5), 0);
        }
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == dialog; }, 10000)) << "not back";
        ASSERT_EQ(x_.Type("xy"), 0);
        ASSERT_EQ(x_.Key("Return"), 0);
        EXPECT_EQ(Finish(), 7) << "the letters or Enter went astray";
    }
}

// A window's title reads the same in every property: WM_NAME and
// WM_ICON_NAME in the encoding their type names (Latin-1 STRING, else
// COMPOUND_TEXT), _NET_WM_NAME and _NET_WM_ICON_NAME in UTF-8.
TEST_F(OnDisplay, TitlesReadTheSameInEveryProperty) {
    if (!winlayer::test::HaveProgram("xprop")) GTEST_SKIP() << "xprop missing";
    ASSERT_TRUE(Start("titles"));
    struct Case {
        const char* find;  // a part of the title, for xdotool
        const char* utf8;
        const char* type;  // of WM_NAME
    } cases[] = {{"aus K", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln", "STRING"},
                 {"Preis", "Preis: 5 \xe2\x82\xac \xe2\x80\x9enetto\xe2\x80\x9c", "COMPOUND_TEXT"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.find);
        unsigned long id = 0;
        ASSERT_TRUE(winlayer::test::WaitUntil(
            [&] { return (id = strtoul(x_.Read(std::string("xdotool search --name '") + c.find + "'").out.c_str(), nullptr, 10)) != 0; },
            10000));
        std::string props =
            x_.Read("env LC_ALL=C.UTF-8 xprop -id " + std::to_string(id) + " WM_NAME WM_ICON_NAME _NET_WM_NAME _NET_WM_ICON_NAME").out;
        for (std::string line : {std::string("WM_NAME(") + c.type + ") = \"" + c.utf8 + "\"",
                                 std::string("WM_ICON_NAME(") + c.type + ") = \"" + c.utf8 + "\"",
                                 std::string("_NET_WM_NAME(UTF8_STRING) = \"") + c.utf8 + "\"",
                                 std::string("_NET_WM_ICON_NAME(UTF8_STRING) = \"") + c.utf8 + "\""})
            EXPECT_NE(props.find(line), std::string::npos) << line << "\n" << props;
    }
}

// A modal dialog or message box that the window manager minimizes all the
// same (openbox minimizes it with its owner) comes back at once with its
// owner, and still answers the keyboard.
TEST_F(OnDisplay, AModalWindowMinimizedComesBackWithItsOwner) {
    if (!winlayer::test::HaveProgram("openbox") || !winlayer::test::HaveProgram("xwininfo"))
        GTEST_SKIP() << "openbox missing";
    auto wm = winlayer::test::StartWindowManager(x_);
    ASSERT_TRUE(wm) << "the window manager did not start";
    struct Case {
        const char* what;
        const char* boxType;  // null: the letters dialog
        const char* title;
        int answer;  // to Escape
    } cases[] = {{"a modal dialog", nullptr, "Buchstaben", 2}, {"a message box", "0x1", "Frage", IDCANCEL}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.boxType) setenv(kBoxType, c.boxType, 1);
        ASSERT_TRUE(Start("modal"));
        unsetenv(kBoxType);
        unsigned long modal = Named(x_, c.title), owner = Named(x_, "Besitzer");
        ASSERT_NE(modal, 0u);
        ASSERT_NE(owner, 0u);
        ASSERT_FALSE(FrameOf(x_, modal).empty());
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == modal; }, 10000)) << "not active";
        // As the minimize button of its frame does. openbox marks the window
        // iconic, then (mapped again) normal, and while it restores a window
        // it moves the frame in from below the screen, a title bar high: a
        // click at the window's place then reaches the desktop, which takes
        // the focus from every window. So the window is back once its state
        // changed twice (the minimize is done, not still to come) and it
        // stands where it stood.
        winlayer::test::XClient watch(x_.Name());
        watch.Watch(modal);
        RECT r = XRect(x_, std::to_string(modal));
        ASSERT_EQ(x_.Run("xdotool windowminimize " + std::to_string(modal)), 0);
        EXPECT_GE(watch.Changes(modal, "WM_STATE", 2, 10000), 2) << "not minimized and back";
        EXPECT_TRUE(winlayer::test::WaitUntil(
            [&] {
                std::string state = x_.Read("xprop -id " + std::to_string(modal) + " _NET_WM_STATE").out;
                RECT now = XRect(x_, std::to_string(modal));
                return state.find("HIDDEN") == std::string::npos && Viewable(x_, modal) && Viewable(x_, owner) &&
                       EqualRect(&now, &r);
            },
            10000))
            << "lost: " << x_.Read("xprop -id " + std::to_string(modal) + " _NET_WM_STATE WM_STATE").out;
        ASSERT_EQ(x_.Click(r.left + 5, r.bottom - 5), 0);
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == modal; }, 10000))
            << "not active again: " << ActiveWindow(x_) << ", the modal window " << modal << " at " << r.left << "," << r.top
            << ", its owner " << owner;
        ASSERT_EQ(x_.Key("Escape"), 0);
        EXPECT_EQ(Finish(), c.answer);
    }
}

// A box's close request (the window manager's close button or Alt+F4)
// answers as Escape does where the box has Cancel or only OK; a box without
// such an answer is marked as one that cannot be closed, refuses the
// request and still takes its answer.
TEST_F(OnDisplay, AMessageBoxClosesOnlyWhereEscapeAnswers) {
    if (!winlayer::test::HaveProgram("openbox") || !winlayer::test::HaveProgram("xprop"))
        GTEST_SKIP() << "openbox missing";
    auto wm = winlayer::test::StartWindowManager(x_);
    ASSERT_TRUE(wm) << "the window manager did not start";
    enum : unsigned long { kClose = 32 };
    struct Case {
        UINT type;
        int closed;  // the answer to a close request, 0: refused
    } cases[] = {{MB_OK, IDOK}, {MB_OKCANCEL, IDCANCEL}, {MB_YESNOCANCEL, IDCANCEL}, {MB_YESNO, 0}, {MB_ABORTRETRYIGNORE, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        setenv(kBoxType, std::to_string(c.type).c_str(), 1);
        ASSERT_TRUE(Start("msgbox"));
        unsetenv(kBoxType);
        unsigned long box = Named(x_, "Frage");
        ASSERT_NE(box, 0u);
        std::vector<unsigned long> hints = MotifHints(x_, box);
        ASSERT_GE(hints.size(), 2u);
        EXPECT_EQ((hints[1] & kClose) != 0, c.closed != 0) << "the close function";
        ASSERT_FALSE(FrameOf(x_, box).empty());
        ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == box; }, 10000)) << "not active";
        ASSERT_EQ(x_.Key("alt+F4"), 0);
        if (c.closed) {
            EXPECT_EQ(Finish(), c.closed);
            continue;
        }
        // Refused: the box is still there and takes its answer by its letter.
        ASSERT_EQ(x_.Key(c.type == MB_YESNO ? "n" : "i"), 0);
        EXPECT_EQ(Finish(), c.type == MB_YESNO ? IDNO : IDIGNORE);
    }
}

// Under a window manager a message box is wide enough for its whole caption
// in the title bar the window manager draws (tesseract reads it there), yet
// within the screen, and it is centred on its owner by the frames, as a
// centred dialog is.
TEST_F(OnDisplay, AMessageBoxShowsItsWholeCaptionCentredByItsFrame) {
    if (!winlayer::test::HaveProgram("openbox") || !winlayer::test::HaveProgram("xwininfo") || !winlayer::test::HaveGermanOcr())
        GTEST_SKIP() << "openbox or tesseract missing";
    auto wm = winlayer::test::StartWindowManager(x_);
    ASSERT_TRUE(wm) << "the window manager did not start";
    for (const char* caption : {"Spindrel", "Spindrel Verbindung zum Server erfolgreich hergestellt", (const char*)nullptr}) {
        SCOPED_TRACE(caption ? caption : "a centred dialog");
        if (caption) setenv(kCaption, caption, 1);
        ASSERT_TRUE(Start("captioned"));
        unsetenv(kCaption);
        unsigned long box = Named(x_, caption ? caption : "Mittig"), owner = Named(x_, "Rahmen");
        ASSERT_NE(box, 0u);
        ASSERT_NE(owner, 0u);
        std::string boxFrame = FrameOf(x_, box), ownerFrame = FrameOf(x_, owner);
        ASSERT_FALSE(boxFrame.empty());
        ASSERT_FALSE(ownerFrame.empty());
        RECT b = XRect(x_, std::to_string(box));
        ASSERT_TRUE(Drawn(b, 20)) << "the box was not drawn";
        Screenshot shot = Settled();
        RECT bf = XRect(x_, boxFrame), of = XRect(x_, ownerFrame);
        EXPECT_LE(std::abs((bf.left + bf.right) - (of.left + of.right)), 2) << "centred across by the frames";
        EXPECT_LE(std::abs((bf.top + bf.bottom) - (of.top + of.bottom)), 2) << "centred down by the frames";
        EXPECT_GE(bf.left, 0);
        EXPECT_LE(bf.right, shot.width);
        if (!caption) continue;
        // The title bar above the window, the frame's icon and buttons left out.
        std::string read = winlayer::test::ReadBack(shot, {bf.left + 20, bf.top, bf.right - 52, b.top - 1}, 7);
        EXPECT_NE(read.find(caption), std::string::npos) << "the title bar reads \"" << read << "\"";
    }
}

// The items a program adds to its window menu are reached on a display:
// under a window manager (which takes Alt+Space and the title bar for its own
// menu) by a right click on the menu bar and by the keys of a shortcut menu,
// Shift+F10 and the Menu key; by Alt+Space where the key reaches the program.
// A menu opened by a key shows its first item highlighted and answers the
// letters of its items.
TEST_F(OnDisplay, TheWindowMenusOwnItemsAreReached) {
    if (!winlayer::test::HaveProgram("openbox") || !winlayer::test::HaveProgram("xwininfo"))
        GTEST_SKIP() << "openbox missing";
    struct Road {
        const char* name;
        bool managed;
        const char* key;  // null: a right click on the menu bar
    } roads[] = {
        {"a right click on the menu bar under a window manager", true, nullptr},
        {"Shift+F10 under a window manager", true, "shift+F10"},
        {"the Menu key under a window manager", true, "Menu"},
        {"Alt+Space without one", false, "alt+space"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        std::unique_ptr<winlayer::test::DisplayProgram> wm;
        if (road.managed) {
            wm = winlayer::test::StartWindowManager(x_);
            ASSERT_TRUE(wm) << "the window manager did not start";
        }
        setenv("WINLAYER_UILANG", "1031", 1);
        ASSERT_TRUE(Start("windowmenu"));
        unsetenv("WINLAYER_UILANG");
        std::string dlg = WaitWindow("#32770");
        ASSERT_FALSE(dlg.empty());
        unsigned long id = Named(x_, "Mit Men.*");
        ASSERT_NE(id, 0u);
        if (road.managed) ASSERT_FALSE(FrameOf(x_, id).empty());
        RECT r = XRect(x_, std::to_string(id));
        ASSERT_TRUE(Drawn({r.left, r.top, r.right, r.top + 16}, 10)) << "the menu bar was not drawn";
        if (!road.key) {
            ASSERT_EQ(x_.MoveTo(r.right - 20, r.top + 8, "click 3"), 0);
        } else {
            // The keys go to the window the window manager made active.
            if (road.managed)
                ASSERT_TRUE(winlayer::test::WaitUntil([&] { return ActiveWindow(x_) == id; }, 10000))
                    << "the window did not become active";
            ASSERT_EQ(x_.MoveTo(r.left + 40, r.bottom - 10, std::string("key ") + road.key), 0);
        }
        std::string menu = WaitWindow("#32768");
        ASSERT_FALSE(menu.empty()) << "no window menu";
        RECT m = Rect(menu);
        ASSERT_TRUE(Drawn({m.left + 4, m.top + 3, m.right - 4, m.bottom - 3}, 10));
        // The platform's items in the user-interface language, then the program's own.
        std::vector<std::string> items;
        ASSERT_TRUE(driver_->Command("popupitems", &items));
        std::map<UINT, std::string> text;
        for (auto& l : items) text[static_cast<UINT>(std::stoul(l.substr(0, l.find('\t'))))] = d::Unescape(l.substr(l.rfind('\t') + 1));
        EXPECT_EQ(text[SC_MINIMIZE], "Mi&nimieren");
        EXPECT_EQ(text[SC_MOVE], "&Verschieben");
        EXPECT_EQ(text[0x0010].rfind("Inf&o", 0), 0u) << text[0x0010];
        if (!road.key) {
            // Its last item is the program's own.
            ASSERT_EQ(x_.Click(m.left + 30, m.bottom - 8), 0);
        } else {
            ASSERT_EQ(x_.Key("o"), 0);
        }
        EXPECT_EQ(Finish(), 16);
        wm.reset();
    }
}
