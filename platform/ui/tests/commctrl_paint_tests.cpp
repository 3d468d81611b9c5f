// The common controls draw what they hold (tree rows with buttons and check
// boxes, the progress bar's filled part, list view columns and rows) and the
// mouse and keys act where they drew it.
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
namespace gdi = winlayer::gdi;

namespace {

HWND MakeParent() {
    HWND p = CreateWindowExA(0, "Static", "parent", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
    return p;
}

const gdi::DrawOp* TextOp(const std::vector<gdi::DrawOp>& ops, const std::string& text) {
    for (auto& op : ops)
        if (op.kind == gdi::DrawOp::Text && op.text == text) return &op;
    return nullptr;
}

std::vector<UINT> CheckStates(const std::vector<gdi::DrawOp>& ops) {
    std::vector<UINT> out;
    for (auto& op : ops)
        if (op.kind == gdi::DrawOp::FrameControl && (op.value >> 16) == DFC_BUTTON) out.push_back(op.value & DFCS_CHECKED);
    return out;
}

LPARAM At(const RECT& r) { return MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2); }

HTREEITEM Insert(HWND tree, HTREEITEM parent, const char* text, int children = 0) {
    TVINSERTSTRUCTA is{};
    is.hParent = parent;
    is.hInsertAfter = TVI_LAST;
    is.item.mask = TVIF_TEXT | TVIF_CHILDREN;
    is.item.pszText = const_cast<char*>(text);
    is.item.cChildren = children;
    return TreeView_InsertItem(tree, &is);
}

struct Tree : ::testing::Test {
    HWND parent = nullptr, tree = nullptr;
    HTREEITEM store = nullptr, inbox = nullptr, junk = nullptr;
    void SetUp() override {
        parent = MakeParent();
        tree = CreateWindowExA(0, WC_TREEVIEWA, "",
                               WS_CHILD | WS_VISIBLE | WS_BORDER | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT |
                                   TVS_CHECKBOXES,
                               10, 10, 200, 120, parent, reinterpret_cast<HMENU>(7), nullptr, nullptr);
        store = Insert(tree, TVI_ROOT, "Postfach", 1);
        inbox = Insert(tree, store, "Posteingang");
        junk = Insert(tree, store, "Junk");
    }
    void TearDown() override { DestroyWindow(parent); }
    RECT Label(HTREEITEM item) {
        RECT r{};
        *reinterpret_cast<HTREEITEM*>(&r) = item;
        EXPECT_TRUE(SendMessageA(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r)));
        return r;
    }
};

}  // namespace

TEST_F(Tree, RowsAreDrawnWhereHitTestingFindsThem) {
    // Collapsed: one row with a button and an unchecked box.
    auto ops = d::Paint(tree);
    EXPECT_TRUE(TextOp(ops, "Postfach"));
    EXPECT_FALSE(TextOp(ops, "Posteingang"));
    EXPECT_EQ(CheckStates(ops), (std::vector<UINT>{0}));

    // A click left of the box opens the branch; the children are drawn indented below.
    RECT label = Label(store);
    SendMessageA(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(label.left - 16 - 10, (label.top + label.bottom) / 2));
    EXPECT_TRUE(TreeView_GetItemState(tree, store, TVIS_EXPANDED) & TVIS_EXPANDED);
    ops = d::Paint(tree);
    const gdi::DrawOp* top = TextOp(ops, "Postfach");
    const gdi::DrawOp* in = TextOp(ops, "Posteingang");
    const gdi::DrawOp* last = TextOp(ops, "Junk");
    ASSERT_TRUE(top && in && last);
    EXPECT_LT(top->rect.top, in->rect.top);
    EXPECT_LT(in->rect.top, last->rect.top);
    EXPECT_GT(in->rect.left, top->rect.left);
    EXPECT_EQ(in->rect.left, last->rect.left);

    // The drawn label of a row is where a hit test finds that row's label.
    TVHITTESTINFO ht{};
    ht.pt = {(in->rect.left + in->rect.right) / 2, (in->rect.top + in->rect.bottom) / 2};
    EXPECT_EQ(TreeView_HitTest(tree, &ht), inbox);
    EXPECT_EQ(ht.flags, static_cast<UINT>(TVHT_ONITEMLABEL));

    // A click on the label selects it (drawn on the highlight when focused),
    // a click on its box checks it (drawn checked).
    SendMessageA(tree, WM_LBUTTONDOWN, MK_LBUTTON, At(Label(junk)));
    EXPECT_EQ(TreeView_GetSelection(tree), junk);
    EXPECT_EQ(GetFocus(), tree);
    ops = d::Paint(tree);
    EXPECT_EQ(TextOp(ops, "Junk")->textColor, GetSysColor(COLOR_HIGHLIGHTTEXT));
    EXPECT_EQ(TextOp(ops, "Posteingang")->textColor, GetSysColor(COLOR_WINDOWTEXT));
    RECT box = Label(inbox);
    SendMessageA(tree, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(box.left - 8, (box.top + box.bottom) / 2));
    EXPECT_EQ(TreeView_GetCheckState(tree, inbox), 1u);
    EXPECT_EQ(CheckStates(d::Paint(tree)), (std::vector<UINT>{0, DFCS_CHECKED, 0}));
}

TEST_F(Tree, KeysMoveTheSelectionAndOpenAndCloseBranches) {
    SetFocus(tree);
    struct Step {
        WPARAM key;
        HTREEITEM selected;
        bool expanded;
    } steps[] = {
        {VK_RIGHT, store, false},  // nothing selected: the first item
        {VK_RIGHT, store, true},   // opens the branch
        {VK_RIGHT, inbox, true},   // then steps to its first child
        {VK_DOWN, junk, true},
        {VK_DOWN, junk, true},     // stays on the last row
        {VK_LEFT, store, true},    // to the parent
        {VK_LEFT, store, false},   // closes it
        {VK_DOWN, store, false},   // the children are hidden now
        {VK_ADD, store, true},     // the numpad's + opens,
        {VK_SUBTRACT, store, false},  // - closes,
        {VK_MULTIPLY, store, true},   // * opens all below
    };
    for (auto& s : steps) {
        SendMessageA(tree, WM_KEYDOWN, s.key, 0);
        EXPECT_EQ(TreeView_GetSelection(tree), s.selected) << "key " << s.key;
        EXPECT_EQ((TreeView_GetItemState(tree, store, TVIS_EXPANDED) & TVIS_EXPANDED) != 0, s.expanded) << "key " << s.key;
    }
}

TEST_F(Tree, ALongTreeScrollsToKeepTheSelectionInView) {
    std::vector<HTREEITEM> many;
    for (int i = 0; i < 30; ++i) many.push_back(Insert(tree, TVI_ROOT, ("Ordner " + std::to_string(i)).c_str()));
    SetFocus(tree);
    TreeView_SelectItem(tree, many.back());
    TreeView_EnsureVisible(tree, many.back());
    auto ops = d::Paint(tree);
    RECT client;
    GetClientRect(tree, &client);
    const gdi::DrawOp* lastRow = TextOp(ops, "Ordner 29");
    ASSERT_TRUE(lastRow) << "the selected row was not scrolled into view";
    EXPECT_LE(lastRow->rect.bottom, client.bottom);
    EXPECT_FALSE(TextOp(ops, "Postfach"));
    // Home scrolls back to the first row.
    SendMessageA(tree, WM_KEYDOWN, VK_HOME, 0);
    EXPECT_EQ(TreeView_GetSelection(tree), store);
    ops = d::Paint(tree);
    EXPECT_TRUE(TextOp(ops, "Postfach"));
    EXPECT_FALSE(TextOp(ops, "Ordner 29"));
}

TEST(ProgressBarPaint, TheFilledPartFollowsThePosition) {
    HWND parent = MakeParent();
    HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 0, 202, 14, parent, nullptr,
                               nullptr, nullptr);
    auto filled = [&] {
        int width = 0;
        for (auto& op : d::Paint(bar))
            if (op.kind == gdi::DrawOp::Fill && op.value == GetSysColor(COLOR_HIGHLIGHT)) width += op.rect.right - op.rect.left;
        return width;
    };
    struct Case {
        int low, high, pos;
        int minWidth, maxWidth;
    } cases[] = {
        {0, 100, 0, 0, 0},
        {0, 100, 50, 70, 99},     // about half of the 198 inner pixels, less the gaps between blocks
        {0, 100, 100, 140, 198},
        {0, 70000, 35000, 70, 99},  // a 32-bit range
        {10, 10, 10, 0, 0},       // an empty range draws nothing
    };
    for (auto& c : cases) {
        SendMessageA(bar, PBM_SETRANGE32, c.low, c.high);
        SendMessageA(bar, PBM_SETPOS, c.pos, 0);
        int w = filled();
        EXPECT_GE(w, c.minWidth) << c.pos << " of " << c.high;
        EXPECT_LE(w, c.maxWidth) << c.pos << " of " << c.high;
    }
    // The picture: filled as far as the position, by PBM_SETRANGE, PBM_SETSTEP and PBM_STEPIT.
    SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 43));
    SendMessageA(bar, PBM_SETSTEP, 1, 0);
    SendMessageA(bar, PBM_SETPOS, 0, 0);
    for (int i = 0; i < 43; ++i) SendMessageA(bar, PBM_STEPIT, 0, 0);
    EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 43);
    d::Picture picture = d::PaintPicture(bar);
    int lit = 0;
    for (int x = 0; x < picture.width; ++x) lit += picture.At(x, 7) == GetSysColor(COLOR_HIGHLIGHT);
    EXPECT_GE(lit, 140) << "of " << picture.width;
    d::Picture whole = d::PaintPicture(parent);
    int litInParent = 0;
    for (int x = 0; x < 202; ++x) litInParent += whole.At(x, 7) == GetSysColor(COLOR_HIGHLIGHT);
    EXPECT_GE(litInParent, 140) << "in the parent's picture";
    // A colour of its own.
    SendMessageA(bar, PBM_SETRANGE32, 0, 100);
    SendMessageA(bar, PBM_SETPOS, 50, 0);
    EXPECT_EQ(SendMessageA(bar, PBM_SETBARCOLOR, 0, RGB(0, 128, 0)), static_cast<LRESULT>(CLR_DEFAULT));
    bool green = false;
    for (auto& op : d::Paint(bar)) green |= op.kind == gdi::DrawOp::Fill && op.value == RGB(0, 128, 0);
    EXPECT_TRUE(green);
    DestroyWindow(parent);
}

namespace {
std::vector<NMLISTVIEW> g_changes;   // LVN_ITEMCHANGED
std::vector<NMLISTVIEW> g_changing;  // LVN_ITEMCHANGING
bool g_refuseChanges = false;
LRESULT CALLBACK ListParent(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == LVN_ITEMCHANGED)
        g_changes.push_back(*reinterpret_cast<NMLISTVIEW*>(lp));
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR*>(lp)->code == LVN_ITEMCHANGING) {
        g_changing.push_back(*reinterpret_cast<NMLISTVIEW*>(lp));
        return g_refuseChanges;
    }
    return DefWindowProcA(h, msg, wp, lp);
}
HWND MakeListParent() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = ListParent;
    wc.lpszClassName = "ListParent";
    RegisterClassA(&wc);
    return CreateWindowExA(0, "ListParent", "", WS_POPUP | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr, nullptr, nullptr);
}
}  // namespace

// A list with the focus marks its caret item before anything is selected:
// the first, or the last one selected; an empty list box where its first
// item would be.
TEST(ListFocusMark, IsDrawnFromTheStart) {
    HWND parent = MakeParent();
    auto mark = [](HWND list) {
        RECT r{};
        for (auto& op : d::Paint(list))
            if (op.kind == gdi::DrawOp::Focus) r = op.rect;
        return r;
    };
    HWND box = CreateWindowExA(0, "ListBox", "", WS_CHILD | WS_VISIBLE | WS_BORDER | LBS_NOTIFY, 10, 10, 200, 120, parent,
                               nullptr, nullptr, nullptr);
    SetFocus(box);
    RECT empty = mark(box);
    EXPECT_FALSE(IsRectEmpty(&empty)) << "an empty list box";
    for (const char* s : {"Eins", "Zwei", "Drei"}) SendMessageA(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    RECT first = mark(box);
    EXPECT_FALSE(IsRectEmpty(&first));
    EXPECT_EQ(first.top, TextOp(d::Paint(box), "Eins")->rect.top);
    SendMessageA(box, LB_SETCURSEL, 2, 0);
    SendMessageA(box, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    EXPECT_EQ(SendMessageA(box, LB_GETCARETINDEX, 0, 0), 2);
    EXPECT_EQ(mark(box).top, TextOp(d::Paint(box), "Drei")->rect.top);
    SetFocus(parent);
    RECT none = mark(box);
    EXPECT_TRUE(IsRectEmpty(&none)) << "without the focus";

    HWND view = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE | WS_BORDER | LVS_REPORT, 10, 140, 200, 120, parent,
                                nullptr, nullptr, nullptr);
    LVCOLUMNA col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    col.cx = 150;
    col.pszText = const_cast<char*>("Betreff");
    SendMessageA(view, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&col));
    for (int i = 0; i < 2; ++i) {
        LVITEMA it{};
        it.mask = LVIF_TEXT;
        it.iItem = i;
        it.pszText = const_cast<char*>(i ? "Zwei" : "Eins");
        SendMessageA(view, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
    }
    SetFocus(view);
    EXPECT_EQ(mark(view).top, TextOp(d::Paint(view), "Eins")->rect.top) << "a list view";
    DestroyWindow(parent);
}

TEST(ListViewPaint, ReportColumnsRowsAndClicks) {
    HWND parent = MakeListParent();
    HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE | WS_BORDER | LVS_REPORT, 0, 0, 300, 200, parent,
                                nullptr, nullptr, nullptr);
    SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT,
                 LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    const char* heads[] = {"Absender", "Betreff"};
    for (int c = 0; c < 2; ++c) {
        LVCOLUMNA col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH;
        col.pszText = const_cast<char*>(heads[c]);
        col.cx = 120;
        EXPECT_EQ(SendMessageA(list, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&col)), c);
    }
    const char* rows[][2] = {{"anna@example.org", "Hallo"}, {"bob@example.org", "Angebot"}};
    for (int i = 0; i < 2; ++i) {
        LVITEMA it{};
        it.mask = LVIF_TEXT;
        it.iItem = i;
        it.pszText = const_cast<char*>(rows[i][0]);
        SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
        it.iSubItem = 1;
        it.pszText = const_cast<char*>(rows[i][1]);
        SendMessageA(list, LVM_SETITEMTEXTA, i, reinterpret_cast<LPARAM>(&it));
    }
    auto ops = d::Paint(list);
    const gdi::DrawOp *h0 = TextOp(ops, "Absender"), *h1 = TextOp(ops, "Betreff");
    const gdi::DrawOp *a = TextOp(ops, "anna@example.org"), *s = TextOp(ops, "Hallo"), *b = TextOp(ops, "bob@example.org");
    ASSERT_TRUE(h0 && h1 && a && s && b);
    // Headers above the rows, sub-items in their column, rows in order.
    EXPECT_LE(h0->rect.bottom, a->rect.top);
    EXPECT_GE(s->rect.left, h1->rect.left - 4);
    EXPECT_EQ(a->rect.top, s->rect.top);
    EXPECT_LT(a->rect.top, b->rect.top);

    // A click on the second row selects it and tells the parent; a click in
    // its box checks it.
    g_changes.clear();
    SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(150, (b->rect.top + b->rect.bottom) / 2));
    EXPECT_EQ(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
    ASSERT_FALSE(g_changes.empty());
    EXPECT_EQ(g_changes.back().iItem, 1);
    EXPECT_TRUE(g_changes.back().uNewState & LVIS_SELECTED);
    EXPECT_EQ(TextOp(d::Paint(list), "Angebot")->textColor, GetSysColor(COLOR_HIGHLIGHTTEXT));
    SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(b->rect.left - 8, (b->rect.top + b->rect.bottom) / 2));
    EXPECT_EQ(SendMessageA(list, LVM_GETITEMSTATE, 1, LVIS_STATEIMAGEMASK), static_cast<LRESULT>(INDEXTOSTATEIMAGEMASK(2)));
    EXPECT_EQ(CheckStates(d::Paint(list)), (std::vector<UINT>{0, DFCS_CHECKED}));
    // Up moves the selection back to the first row.
    SendMessageA(list, WM_KEYDOWN, VK_UP, 0);
    EXPECT_EQ(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
    DestroyWindow(parent);
}

// A program's state changes are told to the parent as a click's are: before
// (the parent may refuse) and after, with the old and the new state.
TEST(ListViewState, SetItemStateTellsTheParentBeforeAndAfter) {
    HWND parent = MakeListParent();
    HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 300, 200, parent, nullptr,
                                nullptr, nullptr);
    SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
    for (int i = 0; i < 3; ++i) {
        LVITEMA it{};
        it.mask = LVIF_TEXT | LVIF_PARAM | LVIF_STATE;
        it.iItem = i;
        it.pszText = const_cast<char*>("x");
        it.lParam = 100 + i;
        it.state = INDEXTOSTATEIMAGEMASK(1);
        it.stateMask = LVIS_STATEIMAGEMASK;
        SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
    }
    g_changes.clear();
    g_changing.clear();
    EXPECT_TRUE(ListView_SetCheckState(list, 1, TRUE));
    ASSERT_EQ(g_changing.size(), 1u);
    ASSERT_EQ(g_changes.size(), 1u);
    for (const NMLISTVIEW* nm : {&g_changing[0], &g_changes[0]}) {
        EXPECT_EQ(nm->iItem, 1);
        EXPECT_EQ(nm->uChanged, static_cast<UINT>(LVIF_STATE));
        EXPECT_EQ(nm->uOldState, INDEXTOSTATEIMAGEMASK(1));
        EXPECT_EQ(nm->uNewState, INDEXTOSTATEIMAGEMASK(2));
        EXPECT_EQ(nm->lParam, 101);
    }
    EXPECT_EQ(ListView_GetCheckState(list, 1), 1u);

    // Setting what is already set tells nothing.
    g_changes.clear();
    EXPECT_TRUE(ListView_SetCheckState(list, 1, TRUE));
    EXPECT_TRUE(g_changes.empty());

    // A refusal keeps the state and is not followed by a change.
    g_refuseChanges = true;
    EXPECT_FALSE(ListView_SetItemState(list, 0, LVIS_SELECTED, LVIS_SELECTED));
    g_refuseChanges = false;
    EXPECT_EQ(ListView_GetItemState(list, 0, LVIS_SELECTED), 0u);
    EXPECT_TRUE(g_changes.empty());

    // Item -1: each item that changes, told one by one; LVM_SETITEM too.
    EXPECT_TRUE(ListView_SetItemState(list, -1, LVIS_SELECTED, LVIS_SELECTED));
    ASSERT_EQ(g_changes.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g_changes[i].iItem, i);
    g_changes.clear();
    LVITEMA it{};
    it.mask = LVIF_STATE;
    it.iItem = 2;
    it.stateMask = LVIS_SELECTED;
    EXPECT_TRUE(SendMessageA(list, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&it)));
    ASSERT_EQ(g_changes.size(), 1u);
    EXPECT_EQ(g_changes[0].uOldState & LVIS_SELECTED, static_cast<UINT>(LVIS_SELECTED));
    EXPECT_EQ(g_changes[0].uNewState & LVIS_SELECTED, 0u);
    // An item that does not exist.
    EXPECT_FALSE(ListView_SetItemState(list, 7, LVIS_SELECTED, LVIS_SELECTED));
    DestroyWindow(parent);
}
