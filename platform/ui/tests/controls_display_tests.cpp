// The standard and common controls on a real (virtual) X display under a
// window manager, driven by the pointer and the keys as a person drives them:
// scroll bars, the keyboard of menus and trees, the focus mark of lists, the
// dropped list of a combo box and the progress bar. Each case runs its
// windows in a child process of its own (a process decides once whether it
// has a display).
#include <commctrl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winuser.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "winlayer/display_test.h"
#include "winlayer/driver.h"
#include "winlayer/testing.h"

namespace d = winlayer::driver;
using winlayer::test::WaitUntil;

namespace {

constexpr const char* kScenario = "WINLAYER_TEST_CONTROLS_CHILD";

// ---- the child's side ----

enum : UINT { kOpen = 101, kQuit = 102, kRules = 201, kOptions = 202 };
constexpr int kEdit = 3, kTree = 4, kList = 5, kCombo = 6, kBar = 7, kHalfBar = 8, kCounter = 9;
constexpr UINT_PTR kStepTimer = 1;

// Ends with the command's id (the menus' items).
LRESULT CALLBACK CommandOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && lp == 0 && LOWORD(wp) >= kOpen) {
        PostQuitMessage(LOWORD(wp) % 256);
        return 0;
    }
    return DefWindowProcA(h, msg, wp, lp);
}

// The folder browser's filling: a branch's folders come when it first opens.
LRESULT CALLBACK TreeOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == TVN_ITEMEXPANDINGA) {
        auto* nm = reinterpret_cast<NMTREEVIEWA*>(lp);
        HWND tree = nm->hdr.hwndFrom;
        HTREEITEM item = nm->itemNew.hItem;
        if (TreeView_GetChild(tree, item)) return FALSE;
        char text[64] = "";
        TVITEMA it{};
        it.mask = TVIF_TEXT;
        it.hItem = item;
        it.pszText = text;
        it.cchTextMax = sizeof text;
        TreeView_GetItem(tree, &it);
        auto add = [&](const char* name, int children) {
            TVINSERTSTRUCTA is{};
            is.hParent = item;
            is.hInsertAfter = TVI_LAST;
            is.item.mask = TVIF_TEXT | TVIF_CHILDREN;
            is.item.pszText = const_cast<char*>(name);
            is.item.cChildren = children;
            TreeView_InsertItem(tree, &is);
        };
        if (strcmp(text, "Postfach") == 0) {
            add("Posteingang", 1);
            add("Gesendete Objekte", 0);
        } else if (strcmp(text, "Posteingang") == 0) {
            add("Rechnungen", 0);
            add("Reisen", 0);
        }
        return FALSE;
    }
    return CommandOwner(h, msg, wp, lp);
}

// The training run's progress window: a range of 43 stepped once a timer
// tick, its counter line beside it; a second bar set to a position.
LRESULT CALLBACK ProgressOwner(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    static int count = 0;
    if (msg == WM_TIMER && wp == kStepTimer) {
        HWND bar = GetDlgItem(h, kBar);
        if (count == 0) {
            SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 43));
            SendMessageA(bar, PBM_SETSTEP, 1, 0);
            SendMessageA(bar, PBM_SETPOS, 0, 0);
        }
        ++count;
        SendMessageA(bar, PBM_STEPIT, 0, 0);
        char line[64];
        snprintf(line, sizeof line, "Message %d von 43", count);
        SetDlgItemTextA(h, kCounter, line);
        if (count == 43) KillTimer(h, kStepTimer);
        return 0;
    }
    return CommandOwner(h, msg, wp, lp);
}

HWND Window(const char* cls, WNDPROC proc, const char* caption, int cx, int cy, HMENU menu = nullptr) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = cls;
    RegisterClassA(&wc);
    HWND h = CreateWindowExA(0, cls, caption, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, 100, 100, cx, cy, nullptr, menu,
                             nullptr, nullptr);
    return h;
}

HWND Child(HWND owner, const char* cls, const char* text, DWORD style, int id, int x, int y, int cx, int cy,
           DWORD ex = 0) {
    return CreateWindowExA(ex, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, cx, cy, owner,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
}

int RunLoop() {
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return static_cast<int>(m.wParam);
}

// Shows the window with the focus in the control.
int Show(HWND owner, HWND focus) {
    ShowWindow(owner, SW_SHOW);
    if (focus) SetFocus(focus);
    return RunLoop();
}

int RunScenario(const std::string& name) {
    if (name == "edit") {
        // The rules editor's multi-line edit: long lines, more than it shows.
        HWND owner = Window("EditOwner", CommandOwner, "Regeln", 420, 260);
        std::string text;
        for (int i = 1; i <= 40; ++i)
            text += "Zeile " + std::to_string(i) + ": Betreff enthaelt Gewinnspiel und Absender endet auf example.com\r\n";
        HWND edit = Child(owner, "Edit", text.c_str(),
                          ES_MULTILINE | ES_AUTOHSCROLL | ES_AUTOVSCROLL | WS_HSCROLL | WS_VSCROLL | WS_BORDER, kEdit, 10,
                          10, 380, 180);
        return Show(owner, edit);
    }
    if (name == "menu") {
        HMENU bar = CreateMenu(), file = CreatePopupMenu(), extras = CreatePopupMenu();
        AppendMenuA(file, MF_STRING, kOpen, "\xd6&ffnen");
        AppendMenuA(file, MF_STRING, kQuit, "&Beenden");
        AppendMenuA(extras, MF_STRING, kRules, "&Regeln");
        AppendMenuA(extras, MF_STRING, kOptions, "&Optionen");
        AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&Datei");
        AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(extras), "E&xtras");
        HWND owner = Window("MenuOwner", CommandOwner, "Hauptfenster", 360, 220, bar);
        return Show(owner, nullptr);
    }
    if (name == "tree") {
        HWND owner = Window("TreeOwner", TreeOwner, "Ordner", 320, 320);
        HWND tree = Child(owner, WC_TREEVIEWA, "",
                          TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_CHECKBOXES | WS_BORDER | WS_TABSTOP, kTree,
                          10, 10, 280, 250);
        TVINSERTSTRUCTA is{};
        is.hParent = TVI_ROOT;
        is.hInsertAfter = TVI_LAST;
        is.item.mask = TVIF_TEXT | TVIF_CHILDREN;
        is.item.pszText = const_cast<char*>("Postfach");
        is.item.cChildren = 1;
        TreeView_InsertItem(tree, &is);
        return Show(owner, tree);
    }
    if (name == "listbox" || name == "emptylist") {
        HWND owner = Window("ListOwner", CommandOwner, "Liste", 320, 240);
        HWND list = Child(owner, "ListBox", "", LBS_NOTIFY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, kList, 10, 10, 280, 160);
        if (name == "listbox")
            for (const char* s : {"Eins", "Zwei", "Drei"}) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        return Show(owner, list);
    }
    if (name == "listview") {
        HWND owner = Window("ListOwner", CommandOwner, "Liste", 320, 240);
        HWND list = Child(owner, WC_LISTVIEWA, "", LVS_REPORT | WS_BORDER | WS_TABSTOP, kList, 10, 10, 280, 160);
        LVCOLUMNA col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH;
        col.cx = 200;
        col.pszText = const_cast<char*>("Betreff");
        SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&col));
        int row = 0;
        for (const char* s : {"Eins", "Zwei", "Drei"}) {
            LVITEMA it{};
            it.mask = LVIF_TEXT;
            it.iItem = row++;
            it.pszText = const_cast<char*>(s);
            SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
        }
        return Show(owner, list);
    }
    if (name == "combo") {
        HWND owner = Window("ComboOwner", CommandOwner, "Auswahl", 320, 240);
        HWND combo = Child(owner, "ComboBox", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, kCombo, 20, 20, 200, 140);
        for (int i = 1; i <= 20; ++i)
            SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Eintrag " + std::to_string(100 + i)).c_str()));
        SendMessageA(combo, CB_SETCURSEL, 0, 0);
        return Show(owner, combo);
    }
    if (name == "progress") {
        HWND owner = Window("ProgressOwner", ProgressOwner, "Training", 360, 160);
        Child(owner, "Static", "", SS_LEFT, kCounter, 10, 10, 320, 20);
        Child(owner, PROGRESS_CLASSA, "", WS_BORDER, kBar, 10, 40, 320, 20);
        HWND half = Child(owner, PROGRESS_CLASSA, "", WS_BORDER, kHalfBar, 10, 80, 320, 20);
        SendMessageA(half, PBM_SETRANGE32, 0, 70000);
        SendMessageA(half, PBM_SETPOS, 35000, 0);
        SetTimer(owner, kStepTimer, 30, nullptr);
        return Show(owner, nullptr);
    }
    return 99;
}

// ---- the test's side ----

class ControlsOnDisplay : public winlayer::test::DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!winlayer::test::HaveProgram("openbox")) GTEST_SKIP() << "openbox missing (scripts/setup installs it)";
        wm_ = winlayer::test::StartWindowManager(x_);
        ASSERT_TRUE(wm_) << "openbox did not start";
    }
    void TearDown() override {
        Reap();
        wm_.reset();
        DisplayTest::TearDown();
    }
    d::RemoteDriver& Driver() override { return *child_; }

    // Starts the child with its windows on the display and connects to its
    // driver; use as ASSERT_TRUE(Start(...)).
    [[nodiscard]] ::testing::AssertionResult Start(const std::string& scenario) {
        Reap();
        std::string sock = winlayer::test::MachineDir() + "/" + scenario + ".sock";
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            setenv("WINLAYER_DRIVER", sock.c_str(), 1);
            setenv(kScenario, scenario.c_str(), 1);
            execl("/proc/self/exe", "platform_ui_tests", "--gtest_filter=ControlsDisplayChild.RunsTheScenarioItIsGiven",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
        child_ = std::make_unique<d::RemoteDriver>();
        for (int waited = 0;; waited += 200) {
            if (child_->Connect(sock, 200)) return ::testing::AssertionSuccess();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return ::testing::AssertionFailure() << "the child \"" << scenario << "\" ended (status " << status << ")";
            }
            if (waited >= 20000) return ::testing::AssertionFailure() << "cannot connect to " << sock << ": " << child_->error;
        }
    }
    // The child's exit status, or -1 when it did not end within the bound.
    int Finish(int timeoutMs = 10000) {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }
    void Reap() {
        child_ = std::make_unique<d::RemoteDriver>();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // A control of the window, once it is there.
    std::string Control(const std::string& owner, int id) {
        std::string found;
        WaitUntil([&] { return !(found = One("control " + owner + " " + std::to_string(id))).empty(); }, 10000);
        return found;
    }
    // The window of the class shown, drawn and active (the keys go to it).
    std::string ActiveWindow(const std::string& cls, const std::string& title) {
        std::string owner = WaitWindow(cls);
        if (owner.empty()) return "";
        RECT r = Rect(owner);
        if (!DrawnAt(r)) return "";
        std::string id;
        if (!WaitUntil([&] { return !(id = OnDisplay("xdotool search --name '^" + title + "$'")).empty(); }, 10000))
            return "";
        id = id.substr(0, id.find('\n'));
        bool clicked = false;
        bool active = WaitUntil(
            [&] {
                std::string now = OnDisplay("xdotool getactivewindow");
                if (now.substr(0, now.find('\n')) == id) return true;
                // The window manager gives a new window the focus; else a click on its caption does.
                if (!clicked) {
                    clicked = true;
                    x_.Click((r.left + r.right) / 2, r.top - 8);
                }
                return false;
            },
            10000);
        return active ? owner : "";
    }
    std::string OnDisplay(const std::string& command) { return winlayer::test::OnDisplay(x_, command); }

    // What a window painted, with the text colours ("paint"), rectangles on the screen.
    struct Op {
        std::string kind, text;
        RECT r{};
        unsigned long long value = 0;
        COLORREF ink = 0;
    };
    std::vector<Op> Ops(const std::string& hwnd) {
        RECT at = Rect(hwnd);
        std::vector<Op> ops;
        for (const std::string& l : Lines("paint " + hwnd)) {
            std::vector<std::string> f;
            std::istringstream in(l);
            for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
            if (f.size() < 8) continue;
            Op op;
            op.kind = f[1];
            op.r = {at.left + std::stoi(f[2]), at.top + std::stoi(f[3]), at.left + std::stoi(f[4]), at.top + std::stoi(f[5])};
            op.value = std::stoull(f[6], nullptr, 16);
            op.ink = static_cast<COLORREF>(std::stoul(f[7], nullptr, 16));
            if (f.size() > 9) op.text = d::Unescape(f[9]);
            ops.push_back(op);
        }
        return ops;
    }
    // The text drawn highlighted (a tree's or list's selected item), "" for none.
    std::string Highlighted(const std::string& hwnd) {
        for (const Op& op : Ops(hwnd))
            if (op.kind == "text" && op.ink == GetSysColor(COLOR_HIGHLIGHTTEXT) && !op.text.empty()) return op.text;
        return "";
    }
    // The tree's items: text -> expanded.
    std::map<std::string, bool> TreeOf(const std::string& tree) {
        std::map<std::string, bool> out;
        for (const std::string& l : Lines("tree " + tree)) {
            std::vector<std::string> f;
            std::istringstream in(l);
            for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
            if (f.size() >= 6) out[f[5]] = f[3] == "1";
        }
        return out;
    }

    std::unique_ptr<winlayer::test::DisplayProgram> wm_;
    std::unique_ptr<d::RemoteDriver> child_ = std::make_unique<d::RemoteDriver>();
    pid_t pid_ = -1;
};

}  // namespace

// Runs only as the child of the tests below.
TEST(ControlsDisplayChild, RunsTheScenarioItIsGiven) {
    const char* s = getenv(kScenario);
    if (!s) GTEST_SKIP() << "runs as a child process only";
    _exit(RunScenario(s));
}

namespace {
POINT Mid(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }
}  // namespace

// Letting go of a dragged horizontal thumb leaves the rows where they were:
// the release's last position goes to the horizontal bar, as the drag's did.
TEST_F(ControlsOnDisplay, AHorizontalThumbLetGoScrollsOnlySideways) {
    ASSERT_TRUE(Start("edit"));
    std::string owner = ActiveWindow("EditOwner", "Regeln");
    ASSERT_FALSE(owner.empty()) << "the window did not come up active";
    std::string edit = Control(owner, kEdit);
    ASSERT_FALSE(edit.empty());
    // The horizontal bar's thumb; the top row's text and where it begins.
    struct View {
        RECT thumb{};
        std::string top;
        int left = 0;
    };
    auto view = [&] {
        View v;
        RECT leftArrow{};
        int topY = INT_MAX;
        auto ops = Ops(edit);
        for (const Op& op : ops)
            if (op.kind == "framecontrol" && (op.value >> 16) == DFC_SCROLL && (op.value & 0xFF) == DFCS_SCROLLLEFT) leftArrow = op.r;
        for (const Op& op : ops) {
            if (op.kind == "edge" && op.value == ((EDGE_RAISED << 16) | BF_RECT | BF_MIDDLE) && op.r.top == leftArrow.top &&
                !IsRectEmpty(&leftArrow))
                v.thumb = op.r;
            if (op.kind == "text" && op.text.rfind("Zeile ", 0) == 0 && op.r.top < topY) {
                topY = op.r.top;
                v.top = op.text.substr(0, op.text.find(':'));
                v.left = op.r.left;
            }
        }
        return v;
    };
    View before;
    ASSERT_TRUE(WaitUntil([&] { return (before = view()).top == "Zeile 1" && !IsRectEmpty(&before.thumb); }, 10000))
        << "no horizontal bar, or the text does not begin at its first line";
    POINT p = Mid(before.thumb);
    ASSERT_EQ(x_.MoveTo(p.x, p.y, "mousedown 1"), 0);
    // The thumb follows the pointer once the press is taken.
    ASSERT_TRUE(WaitUntil(
        [&] {
            x_.MoveTo(p.x + 60, p.y);
            return view().thumb.left > before.thumb.left;
        },
        10000))
        << "the thumb did not follow the drag";
    ASSERT_EQ(x_.Run("xdotool mouseup 1"), 0);
    // Then one row down by the vertical bar's arrow: the second line at the
    // top, the text still shifted left.
    RECT down = ScrollViewOf(edit).down;
    ASSERT_FALSE(IsRectEmpty(&down));
    ASSERT_EQ(x_.Click(Mid(down).x, Mid(down).y), 0);
    View after;
    EXPECT_TRUE(WaitUntil([&] { return (after = view()).top == "Zeile 2"; }, 10000))
        << "the top row is " << after.top << " after the drag and one row down";
    EXPECT_LT(after.left, before.left) << "the text did not stay shifted";
    EXPECT_GT(after.thumb.left, before.thumb.left);
}

// A menu opened from the keyboard highlights its first item, so that Return
// chooses it; Down goes on from there.
TEST_F(ControlsOnDisplay, AMenuOpenedByAKeyHighlightsItsFirstItem) {
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        const char* highlighted;
        int exit;
    } cases[] = {
        {"Alt+X opens Extras", {"alt+x"}, "&Regeln", kRules},
        {"F10 selects the bar, Return opens its first menu", {"F10", "Return"}, "\xd6&ffnen", kOpen},
        {"F10, Right and Down open Extras", {"F10", "Right", "Down"}, "&Regeln", kRules},
        {"Right in an open menu opens the next one", {"alt+d", "Right"}, "&Regeln", kRules},
        {"Down goes on from the first item", {"alt+x", "Down"}, "&Optionen", kOptions},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Start("menu"));
        ASSERT_FALSE(ActiveWindow("MenuOwner", "Hauptfenster").empty()) << "the window did not come up active";
        for (const std::string& key : c.keys) ASSERT_EQ(x_.Key(key), 0);
        std::string shown;
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::string menu = WaitWindow("#32768");
                return !menu.empty() && (shown = Highlighted(menu)) == c.highlighted;
            },
            10000))
            << "highlighted: \"" << shown << "\"";
        ASSERT_EQ(x_.Key("Return"), 0);
        EXPECT_EQ(Finish(), c.exit);
    }
}

// The tree's keys: Right and Left open and close a branch and step to its
// first child and its parent; the numpad's + and - open and close, * opens
// all below. Without a selection the first key selects the first item.
TEST_F(ControlsOnDisplay, TheTreesKeysSelectOpenAndCloseItsBranches) {
    ASSERT_TRUE(Start("tree"));
    std::string owner = ActiveWindow("TreeOwner", "Ordner");
    ASSERT_FALSE(owner.empty()) << "the window did not come up active";
    std::string tree = Control(owner, kTree);
    ASSERT_FALSE(tree.empty());
    ASSERT_TRUE(WaitUntil([&] { return ScrollViewOf(tree).Shows("Postfach"); }, 10000));
    EXPECT_EQ(Highlighted(tree), "");
    struct Step {
        const char* key;
        const char* selected;
        std::vector<std::pair<std::string, bool>> expanded;
    } steps[] = {
        {"Right", "Postfach", {{"Postfach", false}}},
        {"Right", "Postfach", {{"Postfach", true}}},
        {"Right", "Posteingang", {{"Posteingang", false}}},
        {"KP_Add", "Posteingang", {{"Posteingang", true}}},
        {"KP_Subtract", "Posteingang", {{"Posteingang", false}}},
        {"Left", "Postfach", {{"Postfach", true}}},
        {"Left", "Postfach", {{"Postfach", false}}},
        {"KP_Multiply", "Postfach", {{"Postfach", true}, {"Posteingang", true}}},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.key);
        ASSERT_EQ(x_.Key(s.key), 0);
        std::string selected;
        std::map<std::string, bool> items;
        ASSERT_TRUE(WaitUntil(
            [&] {
                selected = Highlighted(tree);
                items = TreeOf(tree);
                for (auto& [text, open] : s.expanded)
                    if (!items.count(text) || items[text] != open) return false;
                return selected == s.selected;
            },
            10000))
            << "selected: \"" << selected << "\", Postfach " << (items["Postfach"] ? "open" : "closed") << ", Posteingang "
            << (items["Posteingang"] ? "open" : "closed");
    }
    // The branch * opened is on the screen.
    EXPECT_TRUE(WaitUntil([&] { return ScrollViewOf(tree).Shows("Rechnungen"); }, 10000));
}

// A list with the focus marks its first item (or where it would be) before
// anything is selected, in the model's picture and on the screen.
TEST_F(ControlsOnDisplay, AListWithTheFocusShowsItsFocusMarkFromTheStart) {
    for (const char* scenario : {"listbox", "listview", "emptylist"}) {
        SCOPED_TRACE(scenario);
        ASSERT_TRUE(Start(scenario));
        std::string owner = ActiveWindow("ListOwner", "Liste");
        ASSERT_FALSE(owner.empty()) << "the window did not come up active";
        std::string list = Control(owner, kList);
        RECT lr = Rect(list), mark{};
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const Op& op : Ops(list))
                    if (op.kind == "focus") mark = op.r;
                return !IsRectEmpty(&mark);
            },
            10000))
            << "no focus mark drawn";
        EXPECT_LT(mark.top - lr.top, 40) << "the mark is not on the first row";
        EXPECT_EQ(Highlighted(list), "") << "an item was selected";
        // The dotted line along the mark's top (drawn grey on the list's white).
        int dots = 0;
        EXPECT_TRUE(WaitUntil(
            [&] { return (dots = x_.Shot().Dark(mark.left, mark.top, mark.right, mark.top + 1, 500)) >= (mark.right - mark.left) / 2; },
            10000))
            << dots << " grey pixels along the mark's top";
    }
}

// While the pointer is over the dropped list's scroll bar the highlight
// stays where it was: the keys go on from there.
TEST_F(ControlsOnDisplay, TheDroppedListsHighlightStaysWhileThePointerIsOnItsBar) {
    ASSERT_TRUE(Start("combo"));
    std::string owner = ActiveWindow("ComboOwner", "Auswahl");
    ASSERT_FALSE(owner.empty()) << "the window did not come up active";
    std::string combo = Control(owner, kCombo);
    RECT cr = Rect(combo);
    ASSERT_EQ(x_.Click(cr.right - 8, cr.top + 8), 0);
    std::string list = WaitWindow("ComboLBox");
    ASSERT_FALSE(list.empty()) << "the list did not drop";
    ASSERT_TRUE(WaitUntil([&] { return Highlighted(list) == "Eintrag 101"; }, 10000));
    RECT lr = Rect(list), first{};
    for (const Op& op : Ops(list))
        if (op.kind == "text" && op.text == "Eintrag 101") first = op.r;
    int itemH = first.bottom - first.top, sb = GetSystemMetrics(SM_CXVSCROLL);
    ASSERT_GT(itemH, 0);
    // The list on the screen (the pointer's moves reach it), its first item highlighted.
    COLORREF hi = GetSysColor(COLOR_HIGHLIGHT);
    uint32_t rgb = (GetRValue(hi) << 16) | (GetGValue(hi) << 8) | GetBValue(hi);
    ASSERT_TRUE(WaitUntil([&] { return x_.Shot().At(first.left + 2, first.top + 2) == rgb; }, 10000)) << "the list is not shown";
    // Over the bar beside the fourth item, then the sixth.
    for (int row : {3, 5}) ASSERT_EQ(x_.MoveTo(lr.right - 1 - sb / 2, first.top + row * itemH + itemH / 2), 0);
    ASSERT_EQ(x_.Key("Down"), 0);
    std::string shown;
    EXPECT_TRUE(WaitUntil([&] { return (shown = Highlighted(list)) == "Eintrag 102"; }, 10000)) << "highlighted: " << shown;
    ASSERT_EQ(x_.Key("Return"), 0);
    EXPECT_TRUE(WaitUntil([&] { return Read(combo, "selection") == "1"; }, 10000)) << Read(combo, "selection");
}

// A combo box with the focus answers the keys on a display: with its list
// closed the navigation keys and a letter choose an item as the mouse does;
// F4 and Alt+Down open the list, whose keys move its highlight; F4 and Alt+Up
// close it with the highlighted item chosen, Escape without a choice.
TEST_F(ControlsOnDisplay, AComboBoxAnswersTheKeysWithItsListClosedAndOpen) {
    ASSERT_TRUE(Start("combo"));
    std::string owner = ActiveWindow("ComboOwner", "Auswahl");
    ASSERT_FALSE(owner.empty()) << "the window did not come up active";
    std::string combo = Control(owner, kCombo);
    ASSERT_FALSE(combo.empty());
    auto listShown = [&] {
        for (const std::string& l : Lines("windows\tComboLBox")) {
            std::istringstream f(l);
            std::string h, c, id, res, visible;
            f >> h >> c >> id >> res >> visible;
            if (visible == "1") return true;
        }
        return false;
    };
    struct Step {
        const char* key;
        const char* selection;
        bool open;
    } steps[] = {
        {"Down", "1", false},      {"End", "19", false},  {"Home", "0", false},      {"e", "1", false},
        {"F4", "1", true},         {"Down", "1", true},   {"F4", "2", false},        {"alt+Down", "2", true},
        {"Down", "2", true},       {"alt+Up", "3", false}, {"alt+Down", "3", true},  {"Down", "3", true},
        {"Escape", "3", false},    {"Up", "2", false},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(++n) + ": " + step.key);
        ASSERT_EQ(x_.Key(step.key), 0);
        // The list shows or goes first; the selection is the model's.
        EXPECT_TRUE(WaitUntil([&] { return listShown() == step.open; }, 10000)) << (step.open ? "the list did not open" : "the list stayed open");
        if (step.open) EXPECT_FALSE(WaitWindow("ComboLBox").empty());
        EXPECT_TRUE(WaitUntil([&] { return Read(combo, "selection") == step.selection; }, 10000))
            << "selection " << Read(combo, "selection");
    }
}

// The progress bar is filled as far as its position: stepped to the end of
// its 16-bit range, and set half way in a 32-bit one; in the model's
// picture and on the screen.
TEST_F(ControlsOnDisplay, AProgressBarShowsItsPosition) {
    ASSERT_TRUE(Start("progress"));
    std::string owner = WaitWindow("ProgressOwner");
    ASSERT_FALSE(owner.empty());
    std::string counter = Control(owner, kCounter), bar = Control(owner, kBar), half = Control(owner, kHalfBar);
    ASSERT_TRUE(WaitUntil([&] { return Read(counter, "text") == "Message 43 von 43"; }, 20000)) << Read(counter, "text");
    EXPECT_EQ(Read(bar, "progress"), "0,43,43");
    COLORREF ink = GetSysColor(COLOR_HIGHLIGHT);
    auto drawn = [&](const std::string& hwnd) {
        int w = 0;
        for (const Op& op : Ops(hwnd))
            if (op.kind == "fill" && op.value == ink) w += op.r.right - op.r.left;
        return w;
    };
    // The screen: pixels of the bar's colour along its middle row.
    uint32_t rgb = (GetRValue(ink) << 16) | (GetGValue(ink) << 8) | GetBValue(ink);
    auto shown = [&](const RECT& r) {
        winlayer::test::Screenshot s = x_.Shot();
        int n = 0;
        for (int x = r.left; x < r.right; ++x) n += s.At(x, (r.top + r.bottom) / 2) == rgb;
        return n;
    };
    RECT full = Rect(bar), part = Rect(half);
    int width = full.right - full.left;
    EXPECT_GE(drawn(bar), width * 7 / 10);
    EXPECT_GE(drawn(half), width * 3 / 10);
    EXPECT_LE(drawn(half), width * 6 / 10);
    int n = 0;
    EXPECT_TRUE(WaitUntil([&] { return (n = shown(full)) >= width * 7 / 10; }, 10000)) << n << " of " << width << " pixels filled";
    EXPECT_TRUE(WaitUntil([&] { n = shown(part); return n >= width * 3 / 10 && n <= width * 6 / 10; }, 10000))
        << n << " of " << width << " pixels filled half way";
}
