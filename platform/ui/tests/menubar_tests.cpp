// A window's menu bar: its strip above the client area, how it is drawn, and
// the menu loop that the keyboard drives through the driver's keys.
#include <gtest/gtest.h>
#include <winuser.h>

#include <mutex>
#include <set>
#include <vector>

#include "ui_test_util.h"
#include "winlayer/driver.h"

namespace d = winlayer::driver;
using uitest::UiThread;

namespace {

enum : UINT { ID_OPEN = 40001, ID_SAVE, ID_COPY, ID_PASTE, ID_OPTIONS, ID_GRAYED };

// "&Datei" (Öffnen, Speichern), "&Bearbeiten" (Kopieren, Einfügen), "&Extras" (Optionen).
HMENU MakeBar() {
    HMENU bar = CreateMenu(), file = CreatePopupMenu(), edit = CreatePopupMenu(), extras = CreatePopupMenu();
    AppendMenuA(file, MF_STRING, ID_OPEN, "Ö&ffnen");
    AppendMenuA(file, MF_STRING | MF_CHECKED, ID_SAVE, "&Speichern");
    AppendMenuA(file, MF_STRING | MF_GRAYED, ID_GRAYED, "&Grau");
    SetMenuDefaultItem(file, ID_OPEN, FALSE);
    AppendMenuA(edit, MF_STRING, ID_COPY, "&Kopieren");
    AppendMenuA(edit, MF_STRING, ID_PASTE, "&Einfügen");
    AppendMenuA(extras, MF_STRING, ID_OPTIONS, "&Optionen");
    AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&Datei");
    AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(edit), "&Bearbeiten");
    AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(extras), "&Extras");
    return bar;
}

// What the window's procedure saw of the menu loop, in order.
struct Seen {
    UINT msg;
    WPARAM wp;
    LPARAM lp;
};
std::mutex g_seenLock;
std::vector<Seen> g_seen;

LRESULT CALLBACK Recording(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    static const std::set<UINT> kept{WM_ENTERMENULOOP, WM_INITMENU,     WM_INITMENUPOPUP, WM_MENUSELECT,
                                     WM_EXITMENULOOP,  WM_COMMAND,      WM_NCPAINT,       WM_PAINT};
    if (kept.count(msg)) {
        std::lock_guard<std::mutex> g(g_seenLock);
        g_seen.push_back({msg, wp, lp});
    }
    return DefWindowProcA(h, msg, wp, lp);
}

std::vector<Seen> TakeSeen() {
    std::lock_guard<std::mutex> g(g_seenLock);
    return std::exchange(g_seen, {});
}

class MenuBarWindow : public ::testing::Test {
protected:
    void SetUp() override {
        static bool registered = [] {
            WNDCLASSA wc{};
            wc.lpfnWndProc = Recording;
            wc.lpszClassName = "MenuBarTest";
            return RegisterClassA(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        bar_ = MakeBar();
        window_ = ui_.Call([&] {
            HWND w = CreateWindowExA(0, "MenuBarTest", "Menüs", WS_OVERLAPPEDWINDOW, 100, 50, 400, 300, nullptr, bar_,
                                     nullptr, nullptr);
            ShowWindow(w, SW_SHOW);
            return w;
        });
        ASSERT_TRUE(d::WaitIdle(window_));
        TakeSeen();
    }
    void TearDown() override {
        d::DismissPopup();
        ui_.Call([&] { DestroyWindow(window_); });
    }
    // The bar's item drawn selected (filled in the highlight colour), -1 for none.
    int Selected() {
        auto items = d::MenuBarItems(window_);
        RECT wr;
        GetWindowRect(window_, &wr);
        for (const auto& op : d::PaintMenuBar(window_))
            for (size_t i = 0; i < items.size(); ++i) {
                RECT r = items[i].rect;
                OffsetRect(&r, -wr.left, -wr.top);
                if (op.kind == winlayer::gdi::DrawOp::Fill && op.value == GetSysColor(COLOR_HIGHLIGHT) && EqualRect(&op.rect, &r))
                    return static_cast<int>(i);
            }
        return -1;
    }
    HMENU OpenMenu() {
        d::Popup p = d::CurrentPopup();
        return p.open ? p.menu : nullptr;
    }

    UiThread ui_;
    HMENU bar_ = nullptr;
    HWND window_ = nullptr;
};

}  // namespace

TEST_F(MenuBarWindow, TheBarIsAStripAboveTheClientAreaThatWrapsToTheWidth) {
    const int row = GetSystemMetrics(SM_CYMENU);
    struct Case {
        int width;
        int rows;
    } cases[] = {{400, 1}, {120, 2}, {20, 3}};  // so narrow that each item has a row of its own
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        ui_.Call([&] { MoveWindow(window_, 100, 50, c.width, 300, TRUE); });
        RECT wr, cr;
        GetWindowRect(window_, &wr);
        GetClientRect(window_, &cr);
        EXPECT_EQ(wr.bottom - wr.top, 300);
        EXPECT_EQ(cr.bottom, 300 - c.rows * row);
        EXPECT_EQ(cr.right, c.width);
        POINT origin{0, 0};
        ClientToScreen(window_, &origin);
        EXPECT_EQ(origin.y, 50 + c.rows * row);
        POINT back = origin;
        ScreenToClient(window_, &back);
        EXPECT_EQ(back.y, 0);
        auto items = d::MenuBarItems(window_);
        ASSERT_EQ(items.size(), 3u);
        std::set<LONG> tops;
        for (auto& i : items) {
            tops.insert(i.rect.top);
            EXPECT_GE(i.rect.top, 50);
            EXPECT_LE(i.rect.bottom, origin.y);
            // An item only overruns the width when it has its row to itself.
            if (i.rect.right > 100 + c.width) EXPECT_EQ(i.rect.left, 100);
        }
        EXPECT_EQ(static_cast<int>(tops.size()), c.rows);
    }
    // One row is what AdjustWindowRect adds for a menu.
    RECT client{0, 0, 200, 100};
    AdjustWindowRect(&client, WS_OVERLAPPEDWINDOW, TRUE);
    EXPECT_EQ(client.bottom - client.top, 100 + row);

    // Items added later take their place when the bar is drawn again; no menu, no strip.
    ui_.Call([&] { MoveWindow(window_, 100, 50, 400, 300, TRUE); });
    for (int i = 0; i < 8; ++i) AppendMenuA(bar_, MF_STRING, 41000 + i, "Weiteres");
    RECT cr;
    GetClientRect(window_, &cr);
    EXPECT_EQ(cr.bottom, 300 - row);
    ui_.Call([&] { DrawMenuBar(window_); });
    GetClientRect(window_, &cr);
    EXPECT_GT(300 - cr.bottom, row);
    ui_.Call([&] { SetMenu(window_, nullptr); });
    GetClientRect(window_, &cr);
    EXPECT_EQ(cr.bottom, 300);
    ui_.Call([&] { SetMenu(window_, bar_); });
}

TEST(MenuBarDialog, ATemplatesMenuLiesAboveTheClientAreaTheTemplateGives) {
    UiThread ui;
    HWND dlg = ui.Call([] { return CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_MENUBAR), nullptr, nullptr, 0); });
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(GetMenu(dlg));
    RECT units{0, 0, 160, 60}, cr, wr, label;
    MapDialogRect(dlg, &units);
    GetClientRect(dlg, &cr);
    GetWindowRect(dlg, &wr);
    GetWindowRect(GetDlgItem(dlg, IDC_LABEL), &label);
    EXPECT_EQ(cr.right, units.right);
    EXPECT_EQ(cr.bottom, units.bottom);
    EXPECT_EQ(wr.bottom - wr.top, units.bottom + GetSystemMetrics(SM_CYMENU));
    EXPECT_EQ(label.top, wr.top + GetSystemMetrics(SM_CYMENU));
    ui.Call([&] { DestroyWindow(dlg); });
}

TEST_F(MenuBarWindow, IsDrawnBeforeTheClientAreaWithItsItemsAndStates) {
    ui_.Call([&] {
        EnableMenuItem(bar_, 2, MF_BYPOSITION | MF_GRAYED);
        DrawMenuBar(window_);
        InvalidateRect(window_, nullptr, TRUE);
    });
    ASSERT_TRUE(d::WaitIdle(window_));
    auto seen = TakeSeen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].msg, static_cast<UINT>(WM_NCPAINT));
    EXPECT_EQ(seen[1].msg, static_cast<UINT>(WM_PAINT));

    std::vector<std::string> texts;
    COLORREF grayed = 0;
    for (const auto& op : d::PaintMenuBar(window_))
        if (op.kind == winlayer::gdi::DrawOp::Text) {
            texts.push_back(op.text);
            if (op.text == "&Extras") grayed = op.textColor;
        }
    EXPECT_EQ(texts, (std::vector<std::string>{"&Datei", "&Bearbeiten", "&Extras"}));
    EXPECT_EQ(grayed, GetSysColor(COLOR_GRAYTEXT));

    // The drop-down: the checked item has its mark, the default item is bold, the grayed one gray.
    ASSERT_TRUE(d::PressKeys(window_, {VK_MENU, 'D'}));
    ASSERT_EQ(OpenMenu(), GetSubMenu(bar_, 0));
    HWND dropDown = d::Find({"#32768"});
    ASSERT_TRUE(dropDown);
    bool mark = false;
    int openWeight = 0, saveWeight = 0;
    COLORREF grayText = 0;
    for (const auto& op : d::Paint(dropDown)) {
        if (op.kind == winlayer::gdi::DrawOp::FrameControl && (op.value & 0xFFFF) == DFCS_MENUCHECK) mark = true;
        if (op.kind != winlayer::gdi::DrawOp::Text) continue;
        if (op.text == "Ö&ffnen") openWeight = op.weight;
        if (op.text == "&Speichern") saveWeight = op.weight;
        if (op.text == "&Grau") grayText = op.textColor;
    }
    EXPECT_TRUE(mark);
    EXPECT_EQ(openWeight, FW_BOLD);
    EXPECT_EQ(saveWeight, FW_NORMAL);
    EXPECT_EQ(grayText, GetSysColor(COLOR_GRAYTEXT));
    // Return on the grayed item chooses nothing (the first item is highlighted at the start).
    for (int vk : {VK_DOWN, VK_DOWN, VK_RETURN}) ASSERT_TRUE(d::PressKey(window_, vk));
    EXPECT_EQ(OpenMenu(), GetSubMenu(bar_, 0));
}

TEST_F(MenuBarWindow, AltAndALetterOpensThatMenuAndReturnChoosesWithTheMessagesInOrder) {
    ASSERT_TRUE(d::PressKeys(window_, {VK_MENU, 'B'}));
    HMENU edit = GetSubMenu(bar_, 1);
    ASSERT_EQ(OpenMenu(), edit);
    // Opened by a key: its first item is highlighted, Down goes on to the second.
    ASSERT_TRUE(d::PressKey(window_, VK_DOWN));
    ASSERT_TRUE(d::PressKey(window_, VK_RETURN));
    EXPECT_FALSE(OpenMenu());
    std::vector<Seen> seen;
    for (auto& s : TakeSeen())
        if (s.msg != WM_PAINT && s.msg != WM_NCPAINT) seen.push_back(s);
    auto menuSelect = [](WPARAM item, HMENU menu) { return Seen{WM_MENUSELECT, item, reinterpret_cast<LPARAM>(menu)}; };
    std::vector<Seen> want{{WM_ENTERMENULOOP, 0, 0},
                           {WM_INITMENU, reinterpret_cast<WPARAM>(bar_), 0},
                           menuSelect(1, bar_),
                           {WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(edit), 1},
                           menuSelect(ID_COPY, edit),
                           menuSelect(ID_PASTE, edit),
                           {WM_MENUSELECT, 0xFFFF0000u, 0},
                           {WM_EXITMENULOOP, 0, 0},
                           {WM_COMMAND, ID_PASTE, 0}};
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].msg, want[i].msg);
        EXPECT_EQ(seen[i].lp, want[i].lp);
        // WM_MENUSELECT: the item in the low word, its state in the high word.
        EXPECT_EQ(want[i].msg == WM_MENUSELECT && want[i].wp != 0xFFFF0000u ? LOWORD(seen[i].wp) : seen[i].wp, want[i].wp);
    }
}

TEST_F(MenuBarWindow, F10SelectsTheBarArrowsMoveAndSwitchMenusAndEscapeLeaves) {
    ASSERT_TRUE(d::PressKey(window_, VK_F10));
    EXPECT_EQ(Selected(), 0);
    EXPECT_FALSE(OpenMenu());
    ASSERT_TRUE(d::PressKey(window_, VK_RIGHT));
    EXPECT_EQ(Selected(), 1);
    ASSERT_TRUE(d::PressKey(window_, VK_DOWN));
    EXPECT_EQ(OpenMenu(), GetSubMenu(bar_, 1));
    // In an open menu Right and Left go on to the neighbouring menus, round the bar.
    ASSERT_TRUE(d::PressKey(window_, VK_RIGHT));
    EXPECT_EQ(OpenMenu(), GetSubMenu(bar_, 2));
    ASSERT_TRUE(d::PressKey(window_, VK_RIGHT));
    EXPECT_EQ(OpenMenu(), GetSubMenu(bar_, 0));
    ASSERT_TRUE(d::PressKey(window_, VK_LEFT));
    EXPECT_EQ(OpenMenu(), GetSubMenu(bar_, 2));
    // Escape closes the menu and leaves the bar selected; a second one leaves the bar.
    ASSERT_TRUE(d::PressKey(window_, VK_ESCAPE));
    EXPECT_FALSE(OpenMenu());
    EXPECT_EQ(Selected(), 2);
    ASSERT_TRUE(d::PressKey(window_, VK_ESCAPE));
    EXPECT_EQ(Selected(), -1);
    auto seen = TakeSeen();
    ASSERT_FALSE(seen.empty());
    for (auto& s : seen) EXPECT_NE(s.msg, static_cast<UINT>(WM_COMMAND));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.msg == WM_EXITMENULOOP; }), 1);

    // Alt alone selects the bar too, and Alt again leaves it; its letter opens a menu.
    ASSERT_TRUE(d::PressKey(window_, VK_MENU));
    EXPECT_EQ(Selected(), 0);
    ASSERT_TRUE(d::PressKey(window_, VK_MENU));
    EXPECT_EQ(Selected(), -1);
    ASSERT_TRUE(d::PressKey(window_, VK_MENU));
    ASSERT_TRUE(d::Type(window_, "e"));
    EXPECT_EQ(OpenMenu(), GetSubMenu(bar_, 2));
    ASSERT_TRUE(d::PressKey(window_, VK_RETURN));  // its first item is highlighted
    EXPECT_FALSE(OpenMenu());
    seen = TakeSeen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().msg, static_cast<UINT>(WM_COMMAND));
    EXPECT_EQ(seen.back().wp, static_cast<WPARAM>(ID_OPTIONS));
}
