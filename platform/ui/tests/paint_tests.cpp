// The paint cycle: invalid parts become one WM_PAINT when the loop is idle,
// BeginPaint erases through WM_ERASEBKGND, UpdateWindow and RedrawWindow
// paint at once, controls take their colours from the parent and owner-drawn
// ones are drawn by it, and the driver returns what was drawn.
#include <gtest/gtest.h>
#include <winuser.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ui_test_util.h"
#include "winlayer/driver.h"
#include "winlayer/gdi.h"

namespace d = winlayer::driver;
namespace gdi = winlayer::gdi;
using uitest::UiThread;

namespace {

std::mutex g_logLock;
std::vector<std::string> g_log;

std::vector<std::string> TakeLog() {
    std::lock_guard<std::mutex> g(g_logLock);
    return std::exchange(g_log, {});
}

void Log(const std::string& s) {
    std::lock_guard<std::mutex> g(g_logLock);
    g_log.push_back(s);
}

std::string Name(HWND h) {
    char b[64] = "";
    GetWindowTextA(h, b, sizeof b);
    return b;
}

// Logs erases and paints; a window whose user data is 1 ignores WM_PAINT.
LRESULT CALLBACK LoggingProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_ERASEBKGND) Log(Name(h) + " erase");
    if (msg == WM_PAINT) {
        if (GetWindowLongPtrA(h, GWLP_USERDATA) == 1) {
            Log(Name(h) + " paint ignored");
            return 0;
        }
        PAINTSTRUCT ps;
        BeginPaint(h, &ps);
        RECT& r = ps.rcPaint;
        Log(Name(h) + " paint " + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
            "," + std::to_string(r.bottom) + (ps.fErase ? " unerased" : ""));
        EndPaint(h, &ps);
        return 0;
    }
    return DefWindowProcA(h, msg, wp, lp);
}

void RegisterLoggingClass() {
    static bool done = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = LoggingProc;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = "PaintLog";
        return RegisterClassA(&wc) != 0;
    }();
    (void)done;
}

HWND MakeWindow(const char* name, DWORD style, HWND parent, RECT r) {
    RegisterLoggingClass();
    return CreateWindowExA(0, "PaintLog", name, style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent,
                           nullptr, nullptr, nullptr);
}

using Log_ = std::vector<std::string>;

// A dialog of the test resources, shown on the thread.
HWND ShowDialog(UiThread& ui, int id) {
    return ui.Call([id] {
        HWND h = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(id), nullptr, uitest::LoggingDialogProc, 0);
        ShowWindow(h, SW_SHOW);
        return h;
    });
}

}  // namespace

TEST(PaintCycle, InvalidPartsBecomeOnePaintWhenTheLoopIsIdle) {
    UiThread ui;
    HWND top = ui.Call([] { return MakeWindow("top", WS_OVERLAPPED | WS_VISIBLE, nullptr, {0, 0, 100, 80}); });
    ASSERT_TRUE(d::WaitIdle(top));
    EXPECT_EQ(TakeLog(), (Log_{"top erase", "top paint 0,0,100,80"}));

    // Two invalidations, nothing painted until the loop has nothing else to do.
    Log_ during = ui.Call([&] {
        RECT a{0, 0, 10, 10}, b{20, 20, 30, 30};
        InvalidateRect(top, &a, FALSE);
        InvalidateRect(top, &b, TRUE);
        RECT u{};
        EXPECT_TRUE(GetUpdateRect(top, &u, FALSE));
        EXPECT_EQ(u.right, 30);
        return TakeLog();
    });
    EXPECT_TRUE(during.empty());
    ASSERT_TRUE(d::WaitIdle(top));
    EXPECT_EQ(TakeLog(), (Log_{"top erase", "top paint 0,0,30,30"}));

    // Without erasing, BeginPaint sends no WM_ERASEBKGND; what lies outside
    // the client area is no part of the paint.
    ui.Call([&] {
        RECT r{90, 70, 200, 200};
        InvalidateRect(top, &r, FALSE);
    });
    ASSERT_TRUE(d::WaitIdle(top));
    EXPECT_EQ(TakeLog(), (Log_{"top paint 90,70,100,80"}));

    // Validated before the loop came to it: no paint.
    ui.Call([&] {
        InvalidateRect(top, nullptr, TRUE);
        ValidateRect(top, nullptr);
    });
    ASSERT_TRUE(d::WaitIdle(top));
    EXPECT_TRUE(TakeLog().empty());

    // UpdateWindow paints before it returns; a window with nothing invalid is not painted.
    Log_ now = ui.Call([&] {
        UpdateWindow(top);
        InvalidateRect(top, nullptr, FALSE);
        UpdateWindow(top);
        return TakeLog();
    });
    EXPECT_EQ(now, (Log_{"top paint 0,0,100,80"}));

    // A hidden window is painted when it is shown again.
    ui.Call([&] {
        ShowWindow(top, SW_HIDE);
        InvalidateRect(top, nullptr, TRUE);
    });
    ASSERT_TRUE(d::WaitIdle(top));
    EXPECT_TRUE(TakeLog().empty());
    ui.Call([&] { ShowWindow(top, SW_SHOW); });
    ASSERT_TRUE(d::WaitIdle(top));
    EXPECT_EQ(TakeLog(), (Log_{"top erase", "top paint 0,0,100,80"}));

    // A procedure that never calls BeginPaint gets one WM_PAINT, not a stream.
    ui.Call([&] {
        SetWindowLongPtrA(top, GWLP_USERDATA, 1);
        InvalidateRect(top, nullptr, TRUE);
    });
    ASSERT_TRUE(d::WaitIdle(top));
    EXPECT_EQ(TakeLog(), (Log_{"top paint ignored"}));
    ui.Call([&] { DestroyWindow(top); });
}

TEST(PaintCycle, ChildrenArePaintedAfterTheirParentWhereTheInvalidPartReachesThem) {
    struct Case {
        const char* name;
        DWORD parentStyle;
        RECT rect;  // invalidated in the parent; empty: everything
        UINT flags;
        Log_ painted;
    } cases[] = {
        {"the whole parent reaches the child", 0, {}, RDW_INVALIDATE | RDW_ERASE, {"parent erase", "parent paint 0,0,200,100", "child erase", "child paint 0,0,50,50"}},
        {"a part beside the child leaves it alone", 0, {150, 0, 200, 20}, RDW_INVALIDATE, {"parent paint 150,0,200,20"}},
        {"a part over the child is the child's part", 0, {0, 0, 20, 20}, RDW_INVALIDATE, {"parent paint 0,0,20,20", "child paint 0,0,10,10"}},
        {"clipped children are left alone", WS_CLIPCHILDREN, {}, RDW_INVALIDATE, {"parent paint 0,0,200,100"}},
        {"unless all children are asked for", WS_CLIPCHILDREN, {}, RDW_INVALIDATE | RDW_ALLCHILDREN, {"parent paint 0,0,200,100", "child paint 0,0,50,50"}},
        {"no children", 0, {}, RDW_INVALIDATE | RDW_NOCHILDREN, {"parent paint 0,0,200,100"}},
    };
    UiThread ui;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HWND parent = ui.Call([&] {
            HWND p = MakeWindow("parent", WS_OVERLAPPED | WS_VISIBLE | c.parentStyle, nullptr, {0, 0, 200, 100});
            MakeWindow("child", WS_CHILD | WS_VISIBLE, p, {10, 10, 60, 60});
            return p;
        });
        ASSERT_TRUE(d::WaitIdle(parent));
        TakeLog();
        // Painted at once with RDW_UPDATENOW, and the same through the loop.
        for (bool now : {true, false}) {
            Log_ got = ui.Call([&] {
                RedrawWindow(parent, IsRectEmpty(&c.rect) ? nullptr : &c.rect, nullptr, c.flags | (now ? RDW_UPDATENOW : 0));
                return TakeLog();
            });
            if (!now) {
                EXPECT_TRUE(got.empty());
                ASSERT_TRUE(d::WaitIdle(parent));
                got = TakeLog();
            }
            EXPECT_EQ(got, c.painted) << (now ? "at once" : "through the loop");
        }
        ui.Call([&] { DestroyWindow(parent); });
    }
}

namespace {

struct Drawn {
    UINT type, id, state;
    RECT rect;
};
std::vector<Drawn> g_drawn;
HBRUSH g_yellow;

// Colours the label, draws the owner-drawn controls and logs what it was asked.
INT_PTR CALLBACK DrawingDialogProc(HWND, UINT msg, WPARAM, LPARAM lp) {
    switch (msg) {
        case WM_INITDIALOG: return TRUE;
        case WM_DRAWITEM: {
            auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
            g_drawn.push_back({di->CtlType, di->CtlID, di->itemState, di->rcItem});
            FillRect(di->hDC, &di->rcItem, g_yellow);
            DrawTextA(di->hDC, di->CtlType == ODT_BUTTON ? "drawn button" : "drawn static", -1, &di->rcItem, DT_CENTER);
            return TRUE;
        }
    }
    return FALSE;
}

INT_PTR CALLBACK ColouringDialogProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CTLCOLORSTATIC && GetDlgCtrlID(reinterpret_cast<HWND>(lp)) == IDC_LABEL) {
        SetTextColor(reinterpret_cast<HDC>(wp), RGB(200, 0, 0));
        SetBkColor(reinterpret_cast<HDC>(wp), RGB(255, 255, 0));
        return reinterpret_cast<INT_PTR>(g_yellow);
    }
    return DrawingDialogProc(dlg, msg, wp, lp);
}

const gdi::DrawOp* FindOp(const std::vector<gdi::DrawOp>& ops, HWND hwnd, gdi::DrawOp::Kind kind, const std::string& text = "") {
    for (auto& op : ops)
        if (op.hwnd == hwnd && op.kind == kind && (text.empty() || op.text == text)) return &op;
    return nullptr;
}

}  // namespace

TEST(PaintCycle, ControlsTakeTheParentsColoursAndOwnerDrawnOnesAreDrawnByIt) {
    g_yellow = CreateSolidBrush(RGB(255, 255, 0));
    UiThread ui;
    HWND dlg = ui.Call([] {
        HWND h = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_DRAWN), nullptr, ColouringDialogProc, 0);
        ShowWindow(h, SW_SHOW);
        return h;
    });
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(d::WaitIdle(dlg));
    HWND button = GetDlgItem(dlg, IDC_DRAWNBUTTON), label = GetDlgItem(dlg, IDC_LABEL);
    HWND shown = GetDlgItem(dlg, IDC_DRAWNSTATIC);
    // Showing the dialog painted it and its controls.
    EXPECT_TRUE(FindOp(gdi::PaintedInto(button), button, gdi::DrawOp::Text, "drawn button"));
    g_drawn.clear();

    std::vector<gdi::DrawOp> ops = d::Paint(dlg);
    ASSERT_FALSE(ops.empty());
    // The dialog first: its background from WM_CTLCOLORDLG.
    EXPECT_EQ(ops[0].hwnd, dlg);
    EXPECT_EQ(ops[0].kind, gdi::DrawOp::Fill);
    EXPECT_EQ(ops[0].value, GetSysColor(COLOR_BTNFACE));
    // The label in the parent's colours, placed where the label is.
    const gdi::DrawOp* fill = FindOp(ops, label, gdi::DrawOp::Fill);
    const gdi::DrawOp* text = FindOp(ops, label, gdi::DrawOp::Text, "Farbig");
    ASSERT_TRUE(fill && text);
    EXPECT_EQ(fill->value, RGB(255, 255, 0));
    EXPECT_EQ(text->textColor, RGB(200, 0, 0));
    RECT lr;
    GetWindowRect(label, &lr);
    POINT lo{lr.left, lr.top};
    ScreenToClient(dlg, &lo);
    EXPECT_EQ(text->origin.x, lo.x);
    EXPECT_EQ(text->origin.y, lo.y);
    // The dialog's font reached the controls.
    EXPECT_EQ(text->face, "MS Sans Serif");
    EXPECT_EQ(text->height, 11);
    // The owner-drawn button and static: one WM_DRAWITEM each, over the whole control.
    ASSERT_EQ(g_drawn.size(), 2u);
    RECT br;
    GetClientRect(button, &br);
    EXPECT_EQ(g_drawn[0].type, static_cast<UINT>(ODT_BUTTON));
    EXPECT_EQ(g_drawn[0].id, static_cast<UINT>(IDC_DRAWNBUTTON));
    EXPECT_TRUE(EqualRect(&g_drawn[0].rect, &br));
    EXPECT_EQ(g_drawn[0].state, static_cast<UINT>(ODS_FOCUS));  // the first tab stop
    EXPECT_EQ(g_drawn[1].type, static_cast<UINT>(ODT_STATIC));
    EXPECT_TRUE(FindOp(ops, button, gdi::DrawOp::Text, "drawn button"));
    EXPECT_TRUE(FindOp(ops, shown, gdi::DrawOp::Text, "drawn static"));

    // Pressed, focused and disabled reach the owner as item states, painted by
    // the loop without being asked.
    struct Case {
        const char* name;
        std::function<void()> change;
        UINT state;
    } cases[] = {
        {"focus elsewhere", [&] { SetFocus(GetDlgItem(dlg, IDOK)); }, 0},
        {"focused", [&] { SetFocus(button); }, ODS_FOCUS},
        {"pressed", [&] { SendMessageA(button, BM_SETSTATE, TRUE, 0); }, ODS_FOCUS | ODS_SELECTED},
        {"disabled", [&] { SendMessageA(button, BM_SETSTATE, FALSE, 0); SetFocus(nullptr); EnableWindow(button, FALSE); }, ODS_DISABLED},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_drawn.clear();
        ui.Call(c.change);
        ASSERT_TRUE(d::WaitIdle(dlg));
        ASSERT_FALSE(g_drawn.empty());
        EXPECT_EQ(g_drawn.back().state, c.state);
    }
    ui.Call([&] { DestroyWindow(dlg); });
    DeleteObject(g_yellow);
}

TEST(PaintCycle, StandardControlsDrawTheirState) {
    UiThread ui;
    HWND dlg = ShowDialog(ui, IDD_MAIN);
    ASSERT_TRUE(dlg);
    auto frameState = [&](int id) -> int {
        HWND c = GetDlgItem(dlg, id);
        EXPECT_TRUE(d::WaitIdle(c));
        // What the loop painted on its own after the change.
        for (auto& op : gdi::PaintedInto(c))
            if (op.kind == gdi::DrawOp::FrameControl) return static_cast<int>(op.value & 0xFFFF);
        return -1;
    };
    EXPECT_EQ(frameState(IDC_CHECK), DFCS_BUTTONCHECK);
    ASSERT_TRUE(d::Click(dlg, IDC_CHECK));
    EXPECT_EQ(frameState(IDC_CHECK), DFCS_BUTTONCHECK | DFCS_CHECKED);
    ASSERT_TRUE(d::SetCheck(dlg, IDC_THREE, BST_INDETERMINATE));
    EXPECT_EQ(frameState(IDC_THREE), DFCS_BUTTON3STATE | DFCS_CHECKED);
    ui.Call([&] { EnableWindow(GetDlgItem(dlg, IDC_CHECK), FALSE); });
    EXPECT_EQ(frameState(IDC_CHECK), DFCS_BUTTONCHECK | DFCS_CHECKED | DFCS_INACTIVE);

    // Typed text, list items with the selection on the highlight, the
    // default button framed.
    ASSERT_TRUE(d::SetText(dlg, IDC_EDIT, "Hallo"));
    HWND list = GetDlgItem(dlg, IDC_LIST);
    ui.Call([&] {
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("beta"));
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("alpha"));
    });
    ASSERT_TRUE(d::Select(list, 1));
    std::vector<gdi::DrawOp> ops = d::Paint(dlg);
    HWND edit = GetDlgItem(dlg, IDC_EDIT);
    EXPECT_TRUE(FindOp(ops, edit, gdi::DrawOp::Text, "Hallo"));
    const gdi::DrawOp* beta = FindOp(ops, list, gdi::DrawOp::Text, "beta");
    const gdi::DrawOp* alpha = FindOp(ops, list, gdi::DrawOp::Text, "alpha");
    ASSERT_TRUE(beta && alpha);
    EXPECT_EQ(beta->textColor, GetSysColor(COLOR_HIGHLIGHTTEXT));
    EXPECT_EQ(alpha->textColor, GetSysColor(COLOR_WINDOWTEXT));
    EXPECT_LT(alpha->rect.top, beta->rect.top);
    HWND ok = GetDlgItem(dlg, IDOK);
    const gdi::DrawOp* frame = FindOp(ops, ok, gdi::DrawOp::Frame);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->value, 0u);
    EXPECT_FALSE(FindOp(ops, GetDlgItem(dlg, IDCANCEL), gdi::DrawOp::Frame));
    // A hidden control draws nothing.
    EXPECT_FALSE(FindOp(ops, GetDlgItem(dlg, IDC_HIDDEN), gdi::DrawOp::Fill));
    ui.Call([&] { DestroyWindow(dlg); });
}

// An etched frame only draws its lines: what lies inside it is the dialog's
// background, and the text and button that are its siblings inside it show.
TEST(PaintCycle, AFrameDrawsItsLinesAndLeavesTheDialogAndItsSiblingsInside) {
    UiThread ui;
    HWND dlg = ShowDialog(ui, IDD_FRAMED);
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(d::WaitIdle(dlg));
    HWND frame = nullptr;
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if ((GetWindowLongA(c, GWL_STYLE) & SS_TYPEMASK) == SS_ETCHEDFRAME) frame = c;
    ASSERT_TRUE(frame);
    d::Picture pic = d::PaintPicture(dlg);
    ASSERT_GT(pic.width, 0);
    auto rectIn = [&](HWND c) {
        RECT r;
        GetWindowRect(c, &r);
        MapWindowPoints(HWND_DESKTOP, dlg, reinterpret_cast<POINT*>(&r), 2);
        return r;
    };
    RECT f = rectIn(frame), text = rectIn(GetDlgItem(dlg, IDC_FRAMED_TEXT)), link = rectIn(GetDlgItem(dlg, IDC_FRAMED_LINK));
    COLORREF face = GetSysColor(COLOR_BTNFACE);
    // Inside the frame, between its lines and the children: the dialog's face colour.
    EXPECT_EQ(pic.At(f.left + 3, f.top + 3), face);
    EXPECT_EQ(pic.At(f.right - 3, f.bottom - 3), face);
    EXPECT_EQ(pic.At((f.left + f.right) / 2, link.bottom + 1), face);
    // The frame's lines are drawn, not its face.
    EXPECT_NE(pic.At(f.left, (f.top + f.bottom) / 2), face);
    // The text's letters are drawn in the text colour somewhere in its rectangle.
    auto inked = [&](const RECT& r) {
        int dark = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) {
                COLORREF c = pic.At(x, y);
                if (c != CLR_INVALID && GetRValue(c) + GetGValue(c) + GetBValue(c) < 200) ++dark;
            }
        return dark;
    };
    EXPECT_GT(inked(text), 10);
    EXPECT_GT(inked(link), 10);
    // Nothing dark in the frame but the children's drawing: it is not filled.
    EXPECT_EQ(inked(f), inked(text) + inked(link));
    ui.Call([&] { DestroyWindow(dlg); });
}
