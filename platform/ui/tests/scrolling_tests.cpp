// Long texts and long lists as a person reads them: a multi-line edit wraps
// its lines at word breaks and scrolls by its bar, the keys and the wheel;
// list boxes, list views and tree views scroll by their bars' parts, the
// wheel and the navigation keys; no key types a control character.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <winuser.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui_test_util.h"
#include "winlayer/driver.h"
#include "winlayer/gdi.h"

namespace d = winlayer::driver;
using winlayer::gdi::DrawOp;

namespace {

void Pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

bool Press(HWND hwnd, const std::vector<int>& keys) {
    if (!d::PressKeys(hwnd, keys)) return false;
    Pump();
    return true;
}

void Mouse(HWND hwnd, UINT msg, POINT p) {
    SendMessageA(hwnd, msg, msg == WM_LBUTTONUP ? 0 : MK_LBUTTON, MAKELPARAM(p.x, p.y));
}

void Click(HWND hwnd, POINT p) {
    Mouse(hwnd, WM_LBUTTONDOWN, p);
    Mouse(hwnd, WM_LBUTTONUP, p);
}

// A press on from, moved to to, let go there.
void Drag(HWND hwnd, POINT from, POINT to) {
    Mouse(hwnd, WM_LBUTTONDOWN, from);
    Mouse(hwnd, WM_MOUSEMOVE, {(from.x + to.x) / 2, (from.y + to.y) / 2});
    Mouse(hwnd, WM_MOUSEMOVE, to);
    Mouse(hwnd, WM_LBUTTONUP, to);
}

void Wheel(HWND hwnd, int notchesDown) {
    SendMessageA(hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA * notchesDown)), 0);
}

POINT Middle(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// What a control drew: its texts and its scroll bar (the arrows and the thumb).
struct Drawn {
    std::vector<std::string> texts;
    RECT up{}, down{}, thumb{};
    bool Has(const std::string& t) const { return std::find(texts.begin(), texts.end(), t) != texts.end(); }
    bool HasBar() const { return !IsRectEmpty(&up) && !IsRectEmpty(&down); }
};

Drawn PaintOf(HWND hwnd) {
    Drawn out;
    for (const DrawOp& op : d::Paint(hwnd)) {
        if (op.kind == DrawOp::Text && !op.text.empty()) out.texts.push_back(op.text);
        if (op.kind == DrawOp::FrameControl && (op.value >> 16) == DFC_SCROLL) {
            if ((op.value & 0xFF) == DFCS_SCROLLUP) out.up = op.rect;
            if ((op.value & 0xFF) == DFCS_SCROLLDOWN) out.down = op.rect;
        }
    }
    // The thumb: the raised box between the arrows.
    for (const DrawOp& op : d::Paint(hwnd))
        if (op.kind == DrawOp::Edge && op.value == ((EDGE_RAISED << 16) | BF_RECT | BF_MIDDLE) && out.HasBar() &&
            op.rect.left == out.up.left && op.rect.top >= out.up.bottom)
            out.thumb = op.rect;
    return out;
}

DWORD SelStart(HWND e) {
    DWORD a = 0, b = 0;
    SendMessageA(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    return a;
}
DWORD SelEnd(HWND e) {
    DWORD a = 0, b = 0;
    SendMessageA(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    return b;
}

struct Window : ::testing::Test {
    HWND parent = nullptr;
    void SetUp() override {
        parent = CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(parent);
    }
    void TearDown() override {
        DestroyWindow(parent);
        d::Deactivate();
    }
    HWND Child(const char* cls, DWORD style, int cx, int cy, const char* text = "") {
        return CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, cx, cy, parent,
                               reinterpret_cast<HMENU>(7), nullptr, nullptr);
    }
};

// ---- wrapping ----

using uitest::DashBreaks;

std::string Joined(const std::vector<std::string>& rows) {
    std::string s;
    for (auto& r : rows) s += r;
    return s;
}

TEST_F(Window, AMultiLineEditWrapsALongLineAtWordBreaksToItsWidth) {
    const std::string words = "Sehr geehrte Damen und Herren, wir freuen uns Ihnen mitteilen zu koennen, dass Ihr Antrag angenommen wurde.";
    struct Case {
        const char* what;
        DWORD style;
        std::string text;
        bool useProc;
        char breaksAfter;  // each row but the last ends with it (0: one row)
    } cases[] = {
        {"at blanks", WS_BORDER, words, false, ' '},
        {"where the procedure breaks", WS_BORDER, "eins-zwei drei-vier fuenf-sechs sieben-acht neun-zehn elf-zwoelf", true, '-'},
        {"not with ES_AUTOHSCROLL", WS_BORDER | ES_AUTOHSCROLL, words, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND e = Child("Edit", ES_MULTILINE | ES_READONLY | c.style, 160, 200, c.text.c_str());
        if (c.useProc) SendMessageA(e, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&DashBreaks));
        Drawn p = PaintOf(e);
        EXPECT_EQ(Joined(p.texts), c.text) << "rows lost or repeated text";
        if (!c.breaksAfter) {
            EXPECT_EQ(p.texts.size(), 1u);
        } else {
            ASSERT_GT(p.texts.size(), 2u) << "the line did not wrap";
            HDC dc = GetDC(e);
            SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageA(e, WM_GETFONT, 0, 0)));
            for (size_t i = 0; i < p.texts.size(); ++i) {
                std::string row = p.texts[i];
                if (i + 1 < p.texts.size()) EXPECT_EQ(row.back(), c.breaksAfter) << row;
                while (!row.empty() && row.back() == ' ') row.pop_back();
                SIZE s{};
                GetTextExtentPoint32A(dc, row.c_str(), static_cast<int>(row.size()), &s);
                EXPECT_LE(s.cx, 160 - 8) << row << " is wider than the edit";
            }
            ReleaseDC(e, dc);
            // The edit's lines are its rows.
            ASSERT_EQ(SendMessageA(e, EM_GETLINECOUNT, 0, 0), static_cast<LRESULT>(p.texts.size()));
            LRESULT second = SendMessageA(e, EM_LINEINDEX, 1, 0);
            EXPECT_EQ(c.text.substr(static_cast<size_t>(second), p.texts[1].size()), p.texts[1]);
            EXPECT_EQ(SendMessageA(e, EM_LINEFROMCHAR, second, 0), 1);
            EXPECT_EQ(SendMessageA(e, EM_LINELENGTH, second, 0), static_cast<LRESULT>(p.texts[1].size()));
        }
        DestroyWindow(e);
    }
    // A word wider than the edit is cut where the width ends.
    HWND e = Child("Edit", ES_MULTILINE | WS_BORDER, 60, 200, std::string(40, 'W').c_str());
    Drawn p = PaintOf(e);
    EXPECT_GT(p.texts.size(), 1u);
    EXPECT_EQ(Joined(p.texts), std::string(40, 'W'));
}

// ---- the new-mail window's body: a read-only multi-line edit with a bar ----

struct MailBody : Window {
    HWND body = nullptr;
    std::string text;
    void SetUp() override {
        Window::SetUp();
        for (int i = 1; i <= 40; ++i) text += "Zeile " + std::to_string(i) + (i < 40 ? "\r\n" : "");
        body = Child("Edit", ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER, 300, 120, text.c_str());
        ASSERT_TRUE(body);
        SetFocus(body);
    }
    int First() { return static_cast<int>(SendMessageA(body, EM_GETFIRSTVISIBLELINE, 0, 0)); }
    int CaretLine() { return static_cast<int>(SendMessageA(body, EM_LINEFROMCHAR, SelEnd(body), 0)); }
    int Shown() { return static_cast<int>(PaintOf(body).texts.size()); }
};

TEST_F(MailBody, TheCaretKeysAndThePageKeysReachEveryLineAndShiftSelects) {
    Drawn p = PaintOf(body);
    ASSERT_TRUE(p.HasBar()) << "no scroll bar drawn";
    EXPECT_EQ(p.thumb.top, p.up.bottom) << "the first lines show: the thumb is at the top";
    int shown = static_cast<int>(p.texts.size());
    ASSERT_GT(shown, 3);
    ASSERT_LT(shown, 20);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Press(body, {VK_DOWN}));
    EXPECT_EQ(CaretLine(), 10);
    EXPECT_TRUE(PaintOf(body).Has("Zeile 11")) << "the caret's line is not shown";
    ASSERT_TRUE(Press(body, {VK_CONTROL, VK_END}));
    EXPECT_EQ(SelEnd(body), text.size());
    p = PaintOf(body);
    EXPECT_TRUE(p.Has("Zeile 40"));
    EXPECT_EQ(p.thumb.bottom, p.down.top) << "the last lines show: the thumb is at the bottom";
    ASSERT_TRUE(Press(body, {VK_CONTROL, VK_HOME}));
    EXPECT_EQ(SelEnd(body), 0u);
    EXPECT_EQ(First(), 0);
    ASSERT_TRUE(Press(body, {VK_NEXT}));
    EXPECT_EQ(First(), shown);
    EXPECT_EQ(CaretLine(), shown);
    ASSERT_TRUE(Press(body, {VK_PRIOR}));
    EXPECT_EQ(First(), 0);
    EXPECT_EQ(CaretLine(), 0);
    // Shift keeps the other end: two lines down, then to the end of that line.
    ASSERT_TRUE(Press(body, {VK_SHIFT, VK_DOWN}));
    ASSERT_TRUE(Press(body, {VK_SHIFT, VK_DOWN}));
    ASSERT_TRUE(Press(body, {VK_SHIFT, VK_END}));
    EXPECT_EQ(SelStart(body), 0u);
    EXPECT_EQ(SelEnd(body), text.find("\r\nZeile 4"));
    ASSERT_TRUE(Press(body, {VK_SHIFT, VK_HOME}));
    EXPECT_EQ(SelEnd(body), text.find("Zeile 3"));
    EXPECT_EQ(SelStart(body), 0u);
    ASSERT_TRUE(Press(body, {VK_UP}));
    EXPECT_EQ(CaretLine(), 1);
    EXPECT_EQ(SelStart(body), SelEnd(body));
}

TEST_F(MailBody, TheScrollBarsPartsAndTheWheelMoveTheViewNotTheCaret) {
    int shown = Shown();
    Drawn p = PaintOf(body);
    ASSERT_TRUE(p.HasBar());
    SendMessageA(body, EM_SETSEL, 5, 5);
    Click(body, Middle(p.down));
    EXPECT_EQ(First(), 1);
    Click(body, Middle(p.up));
    EXPECT_EQ(First(), 0);
    // The track below the thumb pages.
    p = PaintOf(body);
    Click(body, {Middle(p.down).x, p.down.top - 2});
    EXPECT_EQ(First(), shown);
    // The thumb dragged to the bottom shows the last lines.
    p = PaintOf(body);
    Drag(body, Middle(p.thumb), {Middle(p.thumb).x, p.down.bottom + 40});
    EXPECT_EQ(First(), 40 - shown);
    EXPECT_TRUE(PaintOf(body).Has("Zeile 40"));
    EXPECT_EQ(GetCapture(), nullptr) << "the bar let the mouse go";
    Wheel(body, -2);
    EXPECT_EQ(First(), 40 - shown - 6);
    Wheel(body, 1);
    EXPECT_EQ(First(), 40 - shown - 3);
    EXPECT_EQ(SelStart(body), 5u);
    EXPECT_EQ(SelEnd(body), 5u) << "the bar and the wheel moved the caret";
    // A click on the text puts the caret there.
    Click(body, {20, 8});
    EXPECT_EQ(CaretLine(), 40 - shown - 3);
}

TEST_F(MailBody, AnArrowHeldDownScrollsOnWhileThePointerIsOnIt) {
    d::UseManualClock();
    Drawn p = PaintOf(body);
    ASSERT_TRUE(p.HasBar());
    auto tick = [](DWORD ms) {
        d::AdvanceClock(ms);
        Pump();
    };
    Mouse(body, WM_LBUTTONDOWN, Middle(p.down));
    EXPECT_EQ(First(), 1);
    tick(399);
    EXPECT_EQ(First(), 1) << "no pause before the repeat";
    tick(1);
    EXPECT_EQ(First(), 2);
    tick(60);
    EXPECT_EQ(First(), 3);
    Mouse(body, WM_MOUSEMOVE, {Middle(p.down).x, p.down.top - 30});
    tick(60);
    EXPECT_EQ(First(), 3) << "it scrolled with the pointer off the arrow";
    Mouse(body, WM_MOUSEMOVE, Middle(p.down));
    tick(60);
    EXPECT_EQ(First(), 4);
    Mouse(body, WM_LBUTTONUP, Middle(p.down));
    tick(1000);
    EXPECT_EQ(First(), 4) << "it scrolled on once let go";
    d::UseManualClock(false);
}

// The rules editor's edit: typed lines keep the caret in view; the bar follows.
TEST_F(Window, AnEditThatDoesNotWrapScrollsToTheLinesTypedIntoIt) {
    HWND e = Child("Edit", ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_HSCROLL | WS_BORDER,
                   300, 120);
    std::string typed;
    for (int i = 1; i <= 30; ++i) typed += "[Regel " + std::to_string(i) + "]\r\n";
    ASSERT_TRUE(d::Type(e, typed + "from=ende@example.com"));
    Pump();
    Drawn p = PaintOf(e);
    EXPECT_TRUE(p.Has("from=ende@example.com")) << "the caret's line is not shown";
    EXPECT_GT(SendMessageA(e, EM_GETFIRSTVISIBLELINE, 0, 0), 20);
    EXPECT_EQ(p.thumb.bottom, p.down.top);
    ASSERT_TRUE(Press(e, {VK_CONTROL, VK_HOME}));
    EXPECT_TRUE(PaintOf(e).Has("[Regel 1]"));
    ASSERT_TRUE(Press(e, {VK_NEXT}));
    ASSERT_TRUE(Press(e, {VK_SHIFT, VK_END}));
    DWORD a = 0, b = 0;
    SendMessageA(e, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    EXPECT_LT(a, b);
    EXPECT_TRUE(PaintOf(e).Has("[Regel " + std::to_string(SendMessageA(e, EM_LINEFROMCHAR, b, 0) + 1) + "]"));
}

TEST_F(Window, ShiftWithHomeEndAndTheArrowsSelectsInASingleLineEdit) {
    HWND e = Child("Edit", WS_BORDER | ES_AUTOHSCROLL, 200, 24, "abcdef");
    SetFocus(e);
    SendMessageA(e, EM_SETSEL, 3, 3);
    ASSERT_TRUE(Press(e, {VK_SHIFT, VK_END}));
    EXPECT_EQ(SelStart(e), 3u);
    EXPECT_EQ(SelEnd(e), 6u);
    ASSERT_TRUE(Press(e, {VK_SHIFT, VK_HOME}));
    EXPECT_EQ(SelStart(e), 0u);
    EXPECT_EQ(SelEnd(e), 3u);
    ASSERT_TRUE(Press(e, {VK_SHIFT, VK_RIGHT}));
    EXPECT_EQ(SelStart(e), 1u);
    EXPECT_EQ(SelEnd(e), 3u);
    ASSERT_TRUE(Press(e, {VK_END}));
    EXPECT_EQ(SelStart(e), 6u);
    EXPECT_EQ(SelEnd(e), 6u);
}

// ---- control characters ----

bool HasControlCharacter(const std::string& t) {
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
            ++i;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

std::string TextOf(HWND h) {
    char t[256] = "";
    GetWindowTextA(h, t, sizeof t);
    return t;
}

TEST_F(Window, NoKeyAndNoTypedControlCharacterGetsIntoAnEdit) {
    HWND edits[] = {Child("Edit", WS_BORDER | ES_AUTOHSCROLL, 200, 24, "abc"),
                    Child("Edit", WS_BORDER | ES_MULTILINE | ES_WANTRETURN, 200, 80, "abc"),
                    Child("ComboBox", CBS_DROPDOWN, 200, 100, "")};
    SetWindowTextA(edits[2], "abc");
    for (HWND e : edits) {
        SCOPED_TRACE(e == edits[2] ? "combo box" : e == edits[1] ? "multi-line" : "single-line");
        // Delete at the start removes a character and types none.
        SendMessageA(e, EM_SETSEL, 0, 0);
        ASSERT_TRUE(Press(e, {VK_DELETE}));
        SendMessageA(e, WM_CHAR, 0x7F, 0);
        if (e != edits[2]) EXPECT_EQ(TextOf(e), "bc");
        for (int c = 1; c < 0x20; ++c)
            if (c != '\t' && c != 0x03 && c != 0x16 && c != 0x18) ASSERT_TRUE(d::Type(e, std::string(1, static_cast<char>(c))));
        ASSERT_TRUE(d::Type(e, "\x7f"));
        Pump();
        EXPECT_FALSE(HasControlCharacter(TextOf(e))) << TextOf(e);
        for (int vk = 1; vk < 0xFF; ++vk)
            if (vk != VK_SHIFT && vk != VK_CONTROL && vk != VK_MENU && vk != VK_F10) ASSERT_TRUE(Press(e, {vk}));
        EXPECT_FALSE(HasControlCharacter(TextOf(e))) << TextOf(e);
    }
    // Delete before a line end takes the whole CR LF.
    SetWindowTextA(edits[1], "a\r\nb");
    SendMessageA(edits[1], EM_SETSEL, 1, 1);
    ASSERT_TRUE(Press(edits[1], {VK_DELETE}));
    EXPECT_EQ(TextOf(edits[1]), "ab");
}

// ---- lists ----

// An edit with WS_HSCROLL (the rules editor's) draws a horizontal bar below
// its text, which ends at the vertical bar; its arrows, track and thumb move
// the text sideways, the caret keys bring it back to the caret.
TEST_F(Window, AnEditsHorizontalBarMovesItsTextSideways) {
    std::string longLine = "subject=*" + std::string(60, 'w') + "ende";
    std::string text = "[regel]\r\n" + longLine + "\r\nfrom=*";
    HWND e = Child("Edit", ES_MULTILINE | ES_AUTOHSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_HSCROLL | WS_BORDER, 200, 120,
                   text.c_str());
    ASSERT_TRUE(e);
    struct Bars {
        RECT left{}, right{}, down{}, thumb{};
        int lineLeft = 0;  // where the long line's text begins
    };
    auto bars = [&] {
        Bars b;
        auto ops = d::Paint(e);
        for (const DrawOp& op : ops) {
            if (op.kind == DrawOp::FrameControl && (op.value >> 16) == DFC_SCROLL) {
                if ((op.value & 0xFF) == DFCS_SCROLLLEFT) b.left = op.rect;
                if ((op.value & 0xFF) == DFCS_SCROLLRIGHT) b.right = op.rect;
                if ((op.value & 0xFF) == DFCS_SCROLLDOWN) b.down = op.rect;
            }
            if (op.kind == DrawOp::Text && op.text == longLine) b.lineLeft = op.rect.left;
        }
        for (const DrawOp& op : ops)
            if (op.kind == DrawOp::Edge && op.value == ((EDGE_RAISED << 16) | BF_RECT | BF_MIDDLE) && op.rect.top == b.left.top &&
                op.rect.left >= b.left.right)
                b.thumb = op.rect;
        return b;
    };
    Bars b = bars();
    ASSERT_FALSE(IsRectEmpty(&b.left)) << "no horizontal bar drawn";
    ASSERT_FALSE(IsRectEmpty(&b.right));
    EXPECT_EQ(b.left.top, b.right.top);
    EXPECT_LE(b.down.bottom, b.left.top) << "the vertical bar ends above the horizontal one";
    EXPECT_LE(b.right.right, b.down.left) << "the horizontal bar ends beside the vertical one";
    ASSERT_FALSE(IsRectEmpty(&b.thumb));
    EXPECT_EQ(b.thumb.left, b.left.right) << "the text's start shows: the thumb is at the left";
    int start = b.lineLeft;
    SendMessageA(e, EM_SETSEL, 3, 3);
    // The right arrow moves the text left; the caret stays.
    Click(e, Middle(b.right));
    b = bars();
    EXPECT_LT(b.lineLeft, start);
    EXPECT_GT(b.thumb.left, b.left.right);
    EXPECT_EQ(SelEnd(e), 3u);
    // The thumb dragged to the right end shows the line's end at the text's right edge.
    Drag(e, Middle(b.thumb), {Middle(b.thumb).x + 400, Middle(b.thumb).y});
    b = bars();
    EXPECT_EQ(b.thumb.right, b.right.left) << "the thumb at the right end";
    EXPECT_EQ(GetCapture(), nullptr);
    HDC dc = GetDC(e);
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    SIZE width{};
    GetTextExtentPoint32A(dc, longLine.c_str(), static_cast<int>(longLine.size()), &width);
    SelectObject(dc, old);
    ReleaseDC(e, dc);
    int lineRight = b.lineLeft + width.cx;
    EXPECT_LE(lineRight, b.down.left) << "the line's end is shown";
    EXPECT_GT(lineRight, b.down.left - 12);
    // The track left of the thumb pages back; SB_LEFT (SB_TOP) goes to the start.
    Click(e, {b.thumb.left - 2, Middle(b.thumb).y});
    EXPECT_GT(bars().lineLeft, b.lineLeft);
    SendMessageA(e, WM_HSCROLL, SB_TOP, 0);  // SB_LEFT
    EXPECT_EQ(bars().lineLeft, start);
    // The caret at the line's end brings the end into view, Home the start.
    SetFocus(e);
    SendMessageA(e, EM_SETSEL, 11, 11);
    ASSERT_TRUE(Press(e, {VK_END}));
    EXPECT_LT(bars().lineLeft + width.cx, b.down.left + 1);
    ASSERT_TRUE(Press(e, {VK_HOME}));
    EXPECT_EQ(bars().lineLeft, start);
}

// Letting go of the dragged horizontal thumb of a long text moves no rows.
TEST_F(Window, LettingGoOfTheHorizontalThumbLeavesTheRowsShown) {
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "zeile" + std::to_string(i) + "=" + std::string(60, 'w') + "\r\n";
    HWND e = Child("Edit", ES_MULTILINE | ES_AUTOHSCROLL | WS_VSCROLL | WS_HSCROLL | WS_BORDER, 200, 120, text.c_str());
    ASSERT_TRUE(e);
    RECT left{}, thumb{};
    int lineLeft = 0;
    auto ops = d::Paint(e);
    for (const DrawOp& op : ops)
        if (op.kind == DrawOp::FrameControl && (op.value >> 16) == DFC_SCROLL && (op.value & 0xFF) == DFCS_SCROLLLEFT) left = op.rect;
    for (const DrawOp& op : ops) {
        if (op.kind == DrawOp::Edge && op.value == ((EDGE_RAISED << 16) | BF_RECT | BF_MIDDLE) && op.rect.top == left.top) thumb = op.rect;
        if (op.kind == DrawOp::Text && op.text.rfind("zeile1=", 0) == 0) lineLeft = op.rect.left;
    }
    ASSERT_FALSE(IsRectEmpty(&thumb)) << "no horizontal thumb";
    Drag(e, Middle(thumb), {Middle(thumb).x + 50, Middle(thumb).y});
    EXPECT_EQ(SendMessageA(e, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    bool shifted = false;
    for (const DrawOp& op : d::Paint(e))
        if (op.kind == DrawOp::Text && op.text.rfind("zeile1=", 0) == 0) shifted = op.rect.left < lineLeft;
    EXPECT_TRUE(shifted) << "the first line is not shown moved left";
}

struct Notes {
    int selChanges = 0, doubleClicks = 0, clicks = 0;
};
Notes g_notes;

LRESULT CALLBACK ListParent(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COMMAND && HIWORD(wp) == LBN_SELCHANGE) ++g_notes.selChanges;
    if (msg == WM_COMMAND && HIWORD(wp) == LBN_DBLCLK) ++g_notes.doubleClicks;
    if (msg == WM_NOTIFY) {
        auto* hdr = reinterpret_cast<NMHDR*>(lp);
        if (hdr->code == NM_CLICK || hdr->code == NM_DBLCLK) ++g_notes.clicks;
    }
    return DefWindowProcA(h, msg, wp, lp);
}

struct Lists : ::testing::Test {
    HWND parent = nullptr;
    void SetUp() override {
        WNDCLASSA wc{};
        wc.lpfnWndProc = ListParent;
        wc.lpszClassName = "ScrollingListParent";
        RegisterClassA(&wc);
        parent = CreateWindowExA(0, "ScrollingListParent", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(parent);
        g_notes = {};
    }
    void TearDown() override {
        DestroyWindow(parent);
        d::Deactivate();
    }
    HWND Child(const char* cls, DWORD style) {
        return CreateWindowExA(0, cls, "", WS_CHILD | WS_VISIBLE | WS_BORDER | style, 0, 0, 250, 150, parent,
                               reinterpret_cast<HMENU>(9), nullptr, nullptr);
    }
};

TEST_F(Lists, AListBoxScrollsByItsBarTheWheelAndTheKeysAndShowsWhereItIs) {
    HWND list = Child("ListBox", LBS_NOTIFY | WS_VSCROLL);
    for (int i = 1; i <= 21; ++i) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(("Zeile " + std::to_string(i)).c_str()));
    auto top = [&] { return static_cast<int>(SendMessageA(list, LB_GETTOPINDEX, 0, 0)); };
    auto cur = [&] { return static_cast<int>(SendMessageA(list, LB_GETCURSEL, 0, 0)); };
    Drawn p = PaintOf(list);
    ASSERT_TRUE(p.HasBar());
    RECT client;
    GetClientRect(list, &client);
    int shown = static_cast<int>((client.bottom - 4) / SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));  // whole items inside the border
    ASSERT_LT(shown, 21);
    EXPECT_EQ(p.thumb.top, p.up.bottom) << "the first lines show: the thumb is at the top";
    // Two clicks on the down arrow (the second a double click) scroll; they select nothing.
    Click(list, Middle(p.down));
    Mouse(list, WM_LBUTTONDBLCLK, Middle(p.down));
    Mouse(list, WM_LBUTTONUP, Middle(p.down));
    EXPECT_EQ(top(), 2);
    EXPECT_EQ(cur(), -1);
    EXPECT_EQ(g_notes.selChanges + g_notes.doubleClicks, 0) << "a click on the arrow was a click on an item";
    // The thumb moved down with the view; the track above it pages back.
    p = PaintOf(list);
    EXPECT_GT(p.thumb.top, p.up.bottom);
    Click(list, {Middle(p.up).x, p.up.bottom + 1});
    EXPECT_EQ(top(), 0);
    // Dragging the thumb to the bottom shows the last lines, the last whole.
    p = PaintOf(list);
    Drag(list, Middle(p.thumb), {Middle(p.thumb).x, 400});
    EXPECT_EQ(top(), 21 - shown);
    p = PaintOf(list);
    EXPECT_TRUE(p.Has("Zeile 21"));
    EXPECT_EQ(p.thumb.bottom, p.down.top);
    Wheel(list, -1);
    EXPECT_EQ(top(), 21 - shown - 3);
    EXPECT_EQ(cur(), -1);
    // The keys move the selection and keep it in view.
    SetFocus(list);
    ASSERT_TRUE(Press(list, {VK_HOME}));
    EXPECT_EQ(cur(), 0);
    EXPECT_EQ(top(), 0);
    ASSERT_TRUE(Press(list, {VK_END}));
    EXPECT_EQ(cur(), 20);
    EXPECT_EQ(top(), 21 - shown);
    ASSERT_TRUE(Press(list, {VK_UP}));
    EXPECT_EQ(cur(), 19);
    ASSERT_TRUE(Press(list, {VK_PRIOR}));
    EXPECT_EQ(cur(), 19 - (shown - 1));
    ASSERT_TRUE(Press(list, {VK_DOWN}));
    EXPECT_EQ(cur(), 20 - (shown - 1));
    EXPECT_EQ(g_notes.selChanges, 5);
    // What the program scrolls to is shown: the top as far as the last page lets it, the selection.
    SendMessageA(list, LB_SETTOPINDEX, 20, 0);
    EXPECT_EQ(top(), 21 - shown);
    SendMessageA(list, LB_SETCURSEL, 0, 0);
    EXPECT_EQ(top(), 0);
    SendMessageA(list, LB_SETCURSEL, 20, 0);
    EXPECT_TRUE(PaintOf(list).Has("Zeile 21"));
}

TEST_F(Lists, ListAndTreeViewsScrollByTheirBarsThumbAndKeepWhatTheProgramScrollsTo) {
    HWND view = Child("SysListView32", LVS_REPORT | LVS_NOCOLUMNHEADER);
    LVCOLUMNA col{};
    col.mask = LVCF_WIDTH;
    col.cx = 200;
    SendMessageA(view, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&col));
    for (int i = 0; i < 30; ++i) {
        std::string t = "Zeile " + std::to_string(i + 1);
        LVITEMA it{};
        it.mask = LVIF_TEXT;
        it.iItem = i;
        it.pszText = t.data();
        SendMessageA(view, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
    }
    int perPage = static_cast<int>(SendMessageA(view, LVM_GETCOUNTPERPAGE, 0, 0));
    ASSERT_LT(perPage, 30);
    Drawn p = PaintOf(view);
    ASSERT_TRUE(p.HasBar());
    Drag(view, Middle(p.thumb), {Middle(p.thumb).x, 400});
    EXPECT_EQ(SendMessageA(view, LVM_GETTOPINDEX, 0, 0), 30 - perPage);
    Click(view, Middle(p.up));
    EXPECT_EQ(SendMessageA(view, LVM_GETTOPINDEX, 0, 0), 30 - perPage - 1);
    EXPECT_EQ(g_notes.clicks, 0) << "a click on the bar was a click on an item";
    EXPECT_EQ(SendMessageA(view, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), -1);
    SendMessageA(view, LVM_ENSUREVISIBLE, 0, FALSE);
    EXPECT_EQ(SendMessageA(view, LVM_GETTOPINDEX, 0, 0), 0);
    SendMessageA(view, LVM_ENSUREVISIBLE, 29, FALSE);
    EXPECT_TRUE(PaintOf(view).Has("Zeile 30"));

    DestroyWindow(view);
    HWND tree = Child("SysTreeView32", TVS_HASLINES);
    std::vector<HTREEITEM> items;
    for (int i = 0; i < 30; ++i) {
        std::string t = "Ordner " + std::to_string(i + 1);
        TVINSERTSTRUCTA ins{};
        ins.hParent = TVI_ROOT;
        ins.hInsertAfter = TVI_LAST;
        ins.item.mask = TVIF_TEXT;
        ins.item.pszText = t.data();
        items.push_back(reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins))));
    }
    int visible = static_cast<int>(SendMessageA(tree, TVM_GETVISIBLECOUNT, 0, 0));
    auto firstShown = [&] { return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_FIRSTVISIBLE, 0)); };
    p = PaintOf(tree);
    ASSERT_TRUE(p.HasBar());
    Drag(tree, Middle(p.thumb), {Middle(p.thumb).x, 400});
    EXPECT_EQ(firstShown(), items[30 - visible]);
    EXPECT_EQ(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0), 0) << "the drag selected an item";
    EXPECT_EQ(PaintOf(tree).thumb.bottom, PaintOf(tree).down.top);
    SetFocus(tree);
    ASSERT_TRUE(Press(tree, {VK_HOME}));
    EXPECT_EQ(firstShown(), items[0]);
    ASSERT_TRUE(Press(tree, {VK_END}));
    EXPECT_EQ(firstShown(), items[30 - visible]);
}

}  // namespace
