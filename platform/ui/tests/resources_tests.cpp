// Compiled resources in both languages, and menus, tray icons and the
// socket driver.
#include <gtest/gtest.h>
#include <shellapi.h>
#include <winuser.h>

#include <atomic>
#include <cstring>
#include <string>

#include "ui_test_util.h"
#include "winlayer/driver.h"
#include "winlayer/resources.h"
#include "winlayer/testing.h"

namespace d = winlayer::driver;
using uitest::UiThread;

namespace {
std::string String(UINT id) {
    char buf[256];
    int n = LoadStringA(nullptr, id, buf, sizeof buf);
    return std::string(buf, n);
}
std::string Resource(LPCSTR type, UINT id) {
    HRSRC r = FindResourceA(nullptr, MAKEINTRESOURCEA(id), type);
    if (!r) return "<none>";
    HGLOBAL g = LoadResource(nullptr, r);
    return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(nullptr, r));
}
}  // namespace

TEST(Resources, StringsAndTextsFollowTheUiLanguageWithFallback) {
    struct Case {
        WORD lang;
        const char* hello;
        const char* help;
    } cases[] = {
        {1031, "Gr\xFC\xDF" "e, Welt", "[A]\r\n\r\n\xC4rger \xFC" "ber \xD6l.\r\n[B]\r\nzwei"},
        {1033, "Hello, world", "[A]\r\n\r\nTrouble with oil.\r\n"},
        {2055, "Gr\xFC\xDF" "e, Welt", nullptr},  // Swiss German takes German
        {1036, "Hello, world", nullptr},          // French takes English
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.lang);
        winlayer::SetUILanguage(c.lang);
        EXPECT_EQ(GetUserDefaultUILanguage(), c.lang);
        EXPECT_EQ(String(1), c.hello);
        if (c.help) {
            EXPECT_EQ(Resource("TEXT", 104), c.help);
        }
        // A string only the German table has is found in every language.
        EXPECT_EQ(String(2), "Nur deutsch");
    }
    EXPECT_EQ(String(999), "");
    char small[4];
    winlayer::SetUILanguage(1033);
    EXPECT_EQ(LoadStringA(nullptr, 1, small, sizeof small), 3);
    EXPECT_STREQ(small, "Hel");
    EXPECT_TRUE(FindResourceExA(nullptr, "TEXT", MAKEINTRESOURCEA(104), 1031));
    EXPECT_FALSE(FindResourceA(nullptr, MAKEINTRESOURCEA(104), "OTHER"));
    EXPECT_TRUE(FindResourceA(nullptr, "#104", "text"));  // names are case-blind, "#n" is a number
}

TEST(Resources, TheLanguageComesFromTheEnvironmentWhenNotSet) {
    winlayer::SetUILanguage(0);  // earlier tests of this process set it
    setenv("WINLAYER_UILANG", "1031", 1);
    EXPECT_EQ(GetUserDefaultUILanguage(), 1031);
    setenv("WINLAYER_UILANG", "1033", 1);
    EXPECT_EQ(String(1), "Hello, world");
    unsetenv("WINLAYER_UILANG");
}

TEST(Resources, DialogCaptionsPerLanguage) {
    for (auto [lang, caption] : {std::pair<WORD, const char*>{1031, "Klein"}, {1033, "Small"}}) {
        winlayer::SetUILanguage(lang);
        HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_SMALL), nullptr, uitest::LoggingDialogProc, 0);
        ASSERT_TRUE(dlg);
        EXPECT_EQ(d::Describe(dlg).text, caption);
        EXPECT_EQ(d::Describe(dlg).resourceId, IDD_SMALL);
        DestroyWindow(dlg);
    }
}

TEST(Menus, ResourceMenusSubMenusAppendAndTheSystemMenu) {
    HMENU m = LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_MENU));
    ASSERT_TRUE(m);
    EXPECT_EQ(GetMenuItemCount(m), 1);
    HMENU file = GetSubMenu(m, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(GetMenuItemCount(file), 3);
    EXPECT_EQ(GetMenuItemID(file, 0), static_cast<UINT>(ID_EXIT));
    char buf[32];
    GetMenuStringA(m, ID_EXIT, buf, sizeof buf, MF_BYCOMMAND);
    EXPECT_STREQ(buf, "&Beenden");
    EXPECT_TRUE(GetMenuState(file, 1, MF_BYPOSITION) & MF_SEPARATOR);
    EXPECT_TRUE(GetMenuState(m, ID_GRAY, MF_BYCOMMAND) & MF_GRAYED);
    AppendMenuA(file, MF_STRING, 40000, "Neu");
    EXPECT_EQ(GetMenuItemID(file, 3), 40000u);
    HWND w = CreateWindowExA(0, "Static", "w", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, m, nullptr, nullptr);
    EXPECT_EQ(GetMenu(w), m);
    HMENU sys = GetSystemMenu(w, FALSE);
    EXPECT_EQ(GetSystemMenu(w, FALSE), sys);
    int before = GetMenuItemCount(sys);
    AppendMenuA(sys, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(sys, MF_STRING, 0x0010, "Info");
    EXPECT_EQ(GetMenuItemCount(sys), before + 2);
    EXPECT_FALSE(d::ChooseMenu(w, ID_GRAY));  // grayed items cannot be chosen
    DestroyWindow(w);
    DestroyMenu(m);
    EXPECT_FALSE(IsMenu(file));
}

namespace {
std::atomic<UINT> g_command{0};
std::atomic<HWND> g_trayWindow{nullptr};
HMENU g_trayMenu;
LRESULT CALLBACK TrayWindow(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_USER + 1 && lp == WM_RBUTTONUP) {
        SetForegroundWindow(h);
        POINT p;
        GetCursorPos(&p);
        TrackPopupMenu(GetSubMenu(g_trayMenu, 0), TPM_RIGHTALIGN | TPM_BOTTOMALIGN, p.x, p.y, 0, h, nullptr);
        return 0;
    }
    if (msg == WM_COMMAND) g_command = LOWORD(wp);
    return DefWindowProcA(h, msg, wp, lp);
}
}  // namespace

TEST(Tray, IconsAddModifyDeleteAndTheirMenuChoosesACommand) {
    d::Activate();
    UiThread ui;
    WNDCLASSA wc{};
    wc.lpfnWndProc = TrayWindow;
    wc.lpszClassName = "TrayOwner";
    RegisterClassA(&wc);
    HWND w = ui.Call([] {
        g_trayMenu = LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_MENU));
        HWND h = CreateWindowExA(0, "TrayOwner", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        NOTIFYICONDATAA nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = h;
        nid.uID = 1;
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = WM_USER + 1;
        nid.hIcon = LoadIconA(nullptr, MAKEINTRESOURCEA(IDI_APP));
        strcpy(nid.szTip, "Dravelin Server");
        Shell_NotifyIconA(NIM_ADD, &nid);
        EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &nid));  // exists already
        return h;
    });
    auto icons = d::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, "Dravelin Server");
    EXPECT_NE(icons[0].icon, nullptr);
    EXPECT_TRUE(d::ChooseTrayMenuItem(icons[0], ID_EXIT));
    EXPECT_EQ(g_command, static_cast<UINT>(ID_EXIT));
    // A dismissed popup sends nothing.
    g_command = 0;
    EXPECT_TRUE(d::TrayEvent(icons[0], WM_RBUTTONUP));
    ASSERT_TRUE(d::WaitForPopup().open);
    EXPECT_EQ(d::CurrentPopup().items.size(), 3u);
    EXPECT_TRUE(d::DismissPopup());
    EXPECT_EQ(g_command, 0u);
    ui.Call([w] {
        NOTIFYICONDATAA nid{};
        nid.hWnd = w;
        nid.uID = 1;
        nid.uFlags = NIF_TIP;
        strcpy(nid.szTip, "neu");
        EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &nid));
        EXPECT_EQ(d::TrayIcons()[0].tip, "neu");
        EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &nid));
        EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &nid));
        DestroyWindow(w);
    });
    EXPECT_TRUE(d::TrayIcons().empty());
}

TEST(Clipboard, HoldsTextUntilEmptied) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, 6);
    memcpy(GlobalLock(mem), "Hallo", 6);
    GlobalUnlock(mem);
    EXPECT_TRUE(SetClipboardData(CF_TEXT, mem));
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_STREQ(static_cast<const char*>(GlobalLock(GetClipboardData(CF_TEXT))), "Hallo");
    CloseClipboard();
    EXPECT_EQ(d::ClipboardText(), "Hallo");
}

TEST(DriverSocket, OperatesADialogFromOutside) {
    std::string path = winlayer::test::MachineDir() + "/drv.sock";
    ASSERT_TRUE(d::Serve(path));
    EXPECT_EQ(d::SocketPath(), path);
    UiThread ui;
    uitest::DialogLog log;
    std::atomic<INT_PTR> result{0};
    ui.Async([&] {
        result = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, uitest::LoggingDialogProc,
                                 reinterpret_cast<LPARAM>(&log));
    });
    d::RemoteDriver r;
    ASSERT_TRUE(r.Connect(path));
    std::vector<std::string> lines;
    ASSERT_TRUE(r.Command("waitdialog\t100\t5000", &lines));
    ASSERT_EQ(lines.size(), 1u);
    std::string dlg = lines[0];
    ASSERT_TRUE(r.Command("control\t" + dlg + "\t1002", &lines));
    std::string check = lines[0];
    ASSERT_TRUE(r.Command("click\t" + check));
    ASSERT_TRUE(r.Command("read\t" + check, &lines));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "check=1"), lines.end());
    // What the check box draws: its box checked, its text beside it, placed
    // in the dialog's client area.
    ASSERT_TRUE(r.Command("paint\t" + check, &lines));
    bool box = false, text = false;
    for (auto& l : lines) {
        box |= l.find("\tframecontrol\t0\t") != std::string::npos && l.find("\t40400\t") != std::string::npos;
        text |= l.find("\ttext\t") != std::string::npos && l.find("\tPr\xFC" "fen") != std::string::npos;
    }
    EXPECT_TRUE(box);
    EXPECT_TRUE(text);
    EXPECT_FALSE(r.Command("paint\t0"));
    EXPECT_FALSE(r.Command("frobnicate"));
    EXPECT_EQ(r.error, "unknown command");
    ASSERT_TRUE(r.Command("control\t" + dlg + "\t1004", &lines));
    ASSERT_TRUE(r.Command("type\t" + lines[0] + "\tzwei\\tdrei"));
    EXPECT_EQ(d::Text(reinterpret_cast<HWND>(strtoull(dlg.c_str(), nullptr, 16)), IDC_EDIT), "zwei\tdrei");
    ASSERT_TRUE(r.Command("control\t" + dlg + "\t1"));
    ASSERT_TRUE(r.Command("windows\t#32770", &lines));
    EXPECT_EQ(lines.size(), 1u);
    ASSERT_TRUE(r.Command("control\t" + dlg + "\t1", &lines));
    ASSERT_TRUE(r.Command("click\t" + lines[0]));
    ASSERT_TRUE(d::RunUntil([&] { return result == IDOK; }));
}

#include <shlobj.h>

#include "winlayer/shell.h"

TEST(Shell, RequestsAreRecordedNotRunAndSpecialFoldersLieInTheMachineDirectory) {
    EXPECT_GT(reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "open", "services.msc", "", "", SW_SHOW)), 32u);
    EXPECT_LE(reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "open", "", nullptr, nullptr, SW_SHOW)), 32u);
    auto r = winlayer::ShellRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].verb, "open");
    EXPECT_EQ(r[0].file, "services.msc");
    char path[MAX_PATH];
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_LOCAL_APPDATA, TRUE));
    EXPECT_EQ(std::string(path).rfind(winlayer::test::MachineDir(), 0), 0u);
    EXPECT_EQ(GetFileAttributesA(path) & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, 0x77, FALSE));
}

#include <sys/wait.h>

TEST(ResourceCompiler, RejectsWhatItCannotCompileWithAReason) {
    struct Case {
        const char* name;
        const char* script;
        const char* reason;
    } cases[] = {
        {"undefined symbol", "1 DIALOG 0,0,10,10\nBEGIN\n PUSHBUTTON \"x\",IDC_NOWHERE,0,0,1,1\nEND\n", "undefined symbol IDC_NOWHERE"},
        {"missing file", "1 ICON \"nowhere.ico\"\n", "cannot read"},
        {"no Windows-1252 form", "STRINGTABLE\nBEGIN\n 1 \"\xE2\x82\xAC \xE2\x98\x83\"\nEND\n", "no Windows-1252 form"},
        {"duplicate", "STRINGTABLE\nBEGIN\n 1 \"a\"\n 1 \"b\"\nEND\n", "duplicate resource"},
        {"unterminated", "#ifdef X\n", "#if without #endif"},
    };
    std::string dir = winlayer::test::MakeTempDir("rc");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        winlayer::test::WriteAll(dir + "/bad.rc", c.script);
        std::string cmd = std::string(WINLAYER_RC_PATH) + " -o " + dir + "/out.cpp " + dir + "/bad.rc 2>" + dir + "/err.txt";
        int rc = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
        EXPECT_NE(winlayer::test::ReadAll(dir + "/err.txt").find(c.reason), std::string::npos)
            << winlayer::test::ReadAll(dir + "/err.txt");
    }
    // The Euro sign alone has a Windows-1252 form (0x80).
    winlayer::test::WriteAll(dir + "/good.rc", "STRINGTABLE\nBEGIN\n 1 \"\xE2\x82\xAC\"\nEND\n");
    std::string cmd = std::string(WINLAYER_RC_PATH) + " -o " + dir + "/out.cpp " + dir + "/good.rc";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_NE(winlayer::test::ReadAll(dir + "/out.cpp").find(" 128,"), std::string::npos);
}

#include <signal.h>
#include <unistd.h>

// Runs only as the child of the next test: a program whose driver socket
// is asked for by WINLAYER_DRIVER.
TEST(DriverSocketChild, ShowsADialogUntilDriven) {
    if (!getenv("WINLAYER_TEST_SOCKET_CHILD")) GTEST_SKIP() << "runs as a child process only";
    uitest::DialogLog log;
    INT_PTR r = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_SMALL), nullptr, uitest::LoggingDialogProc,
                                reinterpret_cast<LPARAM>(&log));
    _exit(r == IDOK ? 0 : 3);
}

TEST(DriverSocket, AProgramServesItsDriverWhenTheEnvironmentAsks) {
    // The child makes a machine directory of its own: the socket path is absolute.
    std::string sock = winlayer::test::MachineDir() + "/child.sock";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("WINLAYER_DRIVER", sock.c_str(), 1);
        setenv("WINLAYER_TEST_SOCKET_CHILD", "1", 1);
        execl("/proc/self/exe", "platform_ui_tests", "--gtest_filter=DriverSocketChild.ShowsADialogUntilDriven",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    d::RemoteDriver r;
    ASSERT_TRUE(r.Connect(sock, 10000));
    std::vector<std::string> lines;
    ASSERT_TRUE(r.Command("waitdialog\t101\t10000", &lines));
    ASSERT_TRUE(r.Command("control\t" + lines[0] + "\t1", &lines));
    // The child may end before it answers the click.
    r.Command("click\t" + lines[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

#include <sys/socket.h>
#include <sys/un.h>

// A driver socket belongs to the live process that serves it: another
// process that asks for the same path serves nothing and takes nothing away;
// one left behind by a process that ended is taken over.
TEST(DriverSocket, ASocketServedByALiveProcessIsNeverTakenAway) {
    std::string dir = winlayer::test::MachineDir();
    std::string path = dir + "/owned.sock";
    ASSERT_TRUE(d::Serve(path));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(d::Serve(path) ? 1 : 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second server was let in";
    d::RemoteDriver r;
    ASSERT_TRUE(r.Connect(path, 2000));
    EXPECT_TRUE(r.Command("tray"));

    // The driver client serves nothing, whatever the environment asks.
    std::string unwanted = dir + "/client.sock";
    std::string cmd = "WINLAYER_DRIVER='" + unwanted + "' '" + WINLAYER_DRIVE_PATH + "' '" + path +
                      "' tray >/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_NE(access(unwanted.c_str(), F_OK), 0);
    EXPECT_TRUE(r.Command("tray"));

    // A socket file whose server is gone is served again.
    std::string stale = dir + "/stale.sock";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, stale.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
    ASSERT_TRUE(d::Serve(stale));
    d::RemoteDriver again;
    EXPECT_TRUE(again.Connect(stale, 2000));
}
