// The standard and common controls as the dialogs use them, read and
// operated through the driver.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <winuser.h>

#include <atomic>
#include <cstring>

#include "ui_test_util.h"
#include "winlayer/driver.h"
#include "winlayer/gdi.h"

namespace d = winlayer::driver;
using uitest::DialogLog;
using uitest::LoggingDialogProc;

namespace {

// A modeless main dialog on the test thread; the driver acts inline.
struct MainDialog : ::testing::Test {
    // The dialog procedure gets this log's address as its creation parameter, so the log lives in
    // the fixture and outlasts the dialog it serves.
    DialogLog log;
    HWND dlg = nullptr;
    void SetUp() override {
        // Set before the dialog exists because the log's address goes to the dialog procedure at
        // creation.
        log.endOnCommand = false;
        // A modeless dialog returns at once from creation, so each test drives and reads it on
        // this same thread without a modal loop.
        dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, LoggingDialogProc,
                                 reinterpret_cast<LPARAM>(&log));
        ASSERT_TRUE(dlg);
        // The dialog is shown so that visibility reads and pointer moves over its controls act on
        // a visible window.
        ShowWindow(dlg, SW_SHOW);
    }
    // Each test gets a fresh dialog, so checks, texts and selections never carry over between
    // tests.
    void TearDown() override { DestroyWindow(dlg); }
    HWND Item(int id) { return GetDlgItem(dlg, id); }
    // Delivers what the driver posted.
    void Pump() {
        MSG m;
        // Drains every message queued for this thread; IsDialogMessageA lets the dialog handle
        // keyboard navigation, such as Return pressing the default button.
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            if (!IsDialogMessageA(dlg, &m)) DispatchMessageA(&m);
    }
};

}  // namespace

TEST_F(MainDialog, TemplateStylesAndTextsArrive) {
    EXPECT_FALSE(d::Read(dlg, IDC_HIDDEN).visible);
    EXPECT_TRUE(d::Read(dlg, IDC_EDIT).visible);
    // The literal is split after the hex escape, since otherwise the escape would swallow the
    // following 'f', which is a hex digit.
    EXPECT_EQ(d::Text(dlg, IDC_OPEN), "\xD6" "ffnen");  // Windows-1252
    // The format specifiers stay literal: the template's text reaches the control unexpanded.
    EXPECT_EQ(d::Text(dlg, IDC_LABEL), "Message %d von %d");
    EXPECT_NE(d::Read(dlg, IDC_ICON).icon, nullptr);
    EXPECT_EQ(GetDlgCtrlID(Item(IDC_TREE)), IDC_TREE);
    // DM_GETDEFID puts a flag in the high word, so only the low word is compared with the button's
    // ID.
    EXPECT_EQ(SendMessageA(dlg, DM_GETDEFID, 0, 0) & 0xFFFF, IDOK);
}

TEST_F(MainDialog, CheckBoxesInTwoAndThreeStates) {
    EXPECT_EQ(d::Read(dlg, IDC_CHECK).check, BST_UNCHECKED);
    d::Click(dlg, IDC_CHECK);
    EXPECT_EQ(IsDlgButtonChecked(dlg, IDC_CHECK), BST_CHECKED);
    EXPECT_EQ(log.lastCommand, IDC_CHECK);
    // Each slot records the state before the click of the same index, so four samples cover one
    // full cycle of the three-state box and its return to the start.
    int seen[4];
    for (int& s : seen) {
        s = d::Read(dlg, IDC_THREE).check;
        d::Click(dlg, IDC_THREE);
    }
    EXPECT_EQ(seen[0], BST_UNCHECKED);
    EXPECT_EQ(seen[1], BST_CHECKED);
    EXPECT_EQ(seen[2], BST_INDETERMINATE);
    EXPECT_EQ(seen[3], BST_UNCHECKED);
    // SetCheck reports success for a three-state box given the indeterminate state.
    EXPECT_TRUE(d::SetCheck(dlg, IDC_THREE, BST_INDETERMINATE));
    // A two-state box takes "indeterminate" as checked; a disabled one ignores clicks.
    CheckDlgButton(dlg, IDC_CHECK, BST_INDETERMINATE);
    EXPECT_EQ(IsDlgButtonChecked(dlg, IDC_CHECK), BST_CHECKED);
    EnableWindow(Item(IDC_CHECK), FALSE);
    d::Click(dlg, IDC_CHECK);
    EXPECT_EQ(IsDlgButtonChecked(dlg, IDC_CHECK), BST_CHECKED);
}

TEST_F(MainDialog, EditsKeepCrLfHaveNoSmallLimitAndHonourReadOnly) {
    HWND multi = Item(IDC_MULTI);
    // 100000 characters is more than a 16-bit count can hold, so a truncating limit would show in
    // the length check below.
    std::string big(100000, 'x');
    SetWindowTextA(multi, ("a\r\nb\r\n" + big).c_str());
    // The 6 is "a\r\nb\r\n": each CR LF counts as two characters and is not folded into one.
    EXPECT_EQ(GetWindowTextLengthA(multi), static_cast<int>(6 + big.size()));
    // Lines begin after each CR LF; the long word wraps into rows of its own.
    EXPECT_EQ(SendMessageA(multi, EM_LINEINDEX, 1, 0), 3);
    EXPECT_EQ(SendMessageA(multi, EM_LINEINDEX, 2, 0), 6);
    EXPECT_GT(SendMessageA(multi, EM_GETLINECOUNT, 0, 0), 3);
    // Cleared first so the text read afterwards is exactly what was typed.
    SetWindowTextA(multi, "");
    d::Type(multi, "eins\r\nzwei");
    // The driver posts its keystrokes, so nothing reaches the edit until the queue is pumped.
    Pump();
    EXPECT_EQ(d::Text(dlg, IDC_MULTI), "eins\r\nzwei");
    EXPECT_EQ(log.lastCommand, IDC_MULTI);  // EN_CHANGE went to the dialog
    // Return in a single-line edit presses the default button instead.
    log.lastCommand = 0;
    // The trailing \r is the Return key, not text, so the edit keeps only "95".
    d::Type(Item(IDC_EDIT), "95\r");
    Pump();
    EXPECT_EQ(d::Text(dlg, IDC_EDIT), "95");
    EXPECT_EQ(log.lastCommand, IDOK);
    // After read-only is set, the typed "!" must be dropped, leaving the earlier text unchanged.
    SendMessageA(multi, EM_SETREADONLY, TRUE, 0);
    EXPECT_TRUE(d::Read(dlg, IDC_MULTI).readOnly);
    d::Type(multi, "!");
    Pump();
    EXPECT_EQ(d::Text(dlg, IDC_MULTI), "eins\r\nzwei");
    // Select all and copy to the clipboard.
    SendMessageA(multi, EM_SETSEL, 0, -1);
    SendMessageA(multi, WM_COPY, 0, 0);
    // The clipboard gets the CR LF pairs as they stand in the edit.
    EXPECT_EQ(d::ClipboardText(), "eins\r\nzwei");
}

TEST_F(MainDialog, ListBoxSortsKeepsItemDataAndNotifies) {
    HWND list = Item(IDC_LIST);
    for (const char* s : {"beta", "Alpha", "gamma"}) {
        // LB_ADDSTRING returns the index where the sorted list placed the string, so the data
        // below attaches to the same item even when the sort moves it.
        LRESULT i = SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
        SendMessageA(list, LB_SETITEMDATA, i, reinterpret_cast<LPARAM>(s));
    }
    d::ControlState s = d::Read(dlg, IDC_LIST);
    EXPECT_EQ(s.items, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // Index 1 after sorting is "beta", and its data is the pointer to the same static literal.
    EXPECT_STREQ(reinterpret_cast<const char*>(SendMessageA(list, LB_GETITEMDATA, 1, 0)), "beta");
    // Adding strings selects nothing; only the double click below does.
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), LB_ERR);
    // Index 7 is past the three items, so the query fails with LB_ERR.
    EXPECT_EQ(SendMessageA(list, LB_GETITEMDATA, 7, 0), LB_ERR);
    // Item 2 is "gamma"; the double click selects it and notifies the dialog.
    d::DoubleClick(list, 2);
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(log.lastCommand, IDC_LIST);
    char buf[16];
    // LB_GETTEXT returns the length without the terminator: 5 for "gamma".
    EXPECT_EQ(SendMessageA(list, LB_GETTEXT, 2, reinterpret_cast<LPARAM>(buf)), 5);
    EXPECT_STREQ(buf, "gamma");
    SendMessageA(list, LB_RESETCONTENT, 0, 0);
    EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 0);
}

namespace {
// Draws combo items as "item <n>" and remembers the measured height asked.
INT_PTR CALLBACK OwnerDrawProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_MEASUREITEM) {
        // Every combo item measures 20 pixels; the call count is kept in DWLP_USER, which starts
        // at zero for a new dialog.
        reinterpret_cast<MEASUREITEMSTRUCT*>(lp)->itemHeight = 20;
        SetWindowLongPtrA(dlg, DWLP_USER, GetWindowLongPtrA(dlg, DWLP_USER) + 1);
        return TRUE;
    }
    if (msg == WM_DRAWITEM) {
        auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
        char text[32];
        // "item " plus at most ten digits and " selected" fits the 32-byte buffer with its
        // terminator.
        snprintf(text, sizeof text, "item %u%s", di->itemID, (di->itemState & ODS_SELECTED) ? " selected" : "");
        FillRect(di->hDC, &di->rcItem, GetSysColorBrush((di->itemState & ODS_SELECTED) ? COLOR_HIGHLIGHT : COLOR_WINDOW));
        DrawTextA(di->hDC, text, -1, &di->rcItem, DT_SINGLELINE | DT_VCENTER);
        return TRUE;
    }
    // The caption is the only trace of CBN_SELCHANGE, read by the test through Describe.
    if (msg == WM_COMMAND && HIWORD(wp) == CBN_SELCHANGE) SetWindowTextA(dlg, "changed");
    // TRUE only for WM_INITDIALOG, so the dialog manager sets the default focus; messages not
    // handled above are left to the default handling.
    return msg == WM_INITDIALOG;
}
}  // namespace

// The driver reads a list's items or a tree's nodes on its own thread while
// the control's thread refills them (a sanitizer build sees reads of freed
// items otherwise).
TEST(ControlsReadFromAnotherThread, SeeWholeItemsWhileTheirThreadRefillsThem) {
    // The first text is much longer than the others, so a torn or truncated copy cannot match any
    // accepted string.
    static const char* const kTexts[] = {"eine ziemlich lange Zeile, die nicht in den Puffer passt", "zwei", "drei"};
    // Each case pairs a control class with a refill run on the control's thread and a read run on
    // the test thread; read returns a second count to compare with the texts.
    struct Case {
        const char* cls;
        void (*refill)(HWND);
        size_t (*read)(HWND, std::vector<std::string>*);
    } cases[] = {
        {"ListBox",
         [](HWND list) {
             // Every refill passes through empty and partly filled states, so reads may see fewer
             // than three items but never a broken one.
             SendMessageA(list, LB_RESETCONTENT, 0, 0);
             for (const char* t : kTexts) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
             SendMessageA(list, LB_SETCURSEL, 1, 0);
         },
         [](HWND list, std::vector<std::string>* texts) {
             d::ControlState s = d::Read(list);
             *texts = s.items;
             // Item data and texts come from one Read, so their counts must agree.
             return s.itemData.size();
         }},
        {"SysTreeView32",
         [](HWND tree) {
             SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
             // Each text is inserted under the one before, so the tree is a chain at depths 0, 1
             // and 2.
             HTREEITEM parent = TVI_ROOT;
             for (const char* t : kTexts) {
                 TVINSERTSTRUCTA is{};
                 is.hParent = parent;
                 is.hInsertAfter = TVI_LAST;
                 is.item.mask = TVIF_TEXT;
                 is.item.pszText = const_cast<char*>(t);
                 parent = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&is)));
             }
         },
         [](HWND tree, std::vector<std::string>* texts) {
             auto items = d::Read(tree).tree;
             for (auto& i : items) texts->push_back(i.text);
             return items.size();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.cls);
        uitest::UiThread ui;
        // The control is created on the UI thread so that thread owns it; Call returns the
        // lambda's result.
        HWND control = ui.Call([&] {
            return CreateWindowExA(0, c.cls, "", WS_VISIBLE | WS_VSCROLL, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
        });
        ASSERT_TRUE(control);
        // Atomic because the refill loop reads it on the other thread.
        std::atomic<bool> stop{false};
        // The refill loop runs until stop is set, so Async must return without waiting for it.
        ui.Async([&] {
            while (!stop) c.refill(control);
        });
        // 3000 reads give many chances to overlap a refill in progress.
        for (int i = 0; i < 3000; ++i) {
            std::vector<std::string> texts;
            size_t n = c.read(control, &texts);
            // A refill resets before adding, so three is the most any read can see.
            ASSERT_LE(texts.size(), 3u);
            ASSERT_EQ(texts.size(), n);
            for (const std::string& t : texts) ASSERT_TRUE(t == "zwei" || t == "drei" || t == kTexts[0]) << t;
        }
        // The loop is stopped first; DestroyWindow only works on the thread that created the
        // window, hence the call on the UI thread.
        stop = true;
        ui.Call([control] { DestroyWindow(control); });
    }
}

TEST(OwnerDrawnCombo, MeasuresOnceDrawsEachItemAndReportsSelection) {
    // The creation parameter is 0; OwnerDrawProc keeps its count in DWLP_USER instead.
    HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, OwnerDrawProc, 0);
    ASSERT_TRUE(dlg);
    // The dialog's combo is measured during creation, before any item is added.
    EXPECT_GE(GetWindowLongPtrA(dlg, DWLP_USER), 1);
    HWND combo = GetDlgItem(dlg, IDC_COMBO);
    EXPECT_EQ(SendMessageA(combo, CB_GETITEMHEIGHT, 0, 0), 20);
    // Without CBS_HASSTRINGS the "string" is item data.
    SendMessageA(combo, CB_ADDSTRING, 0, 11);
    SendMessageA(combo, CB_ADDSTRING, 0, 22);
    SendMessageA(combo, CB_SETCURSEL, 0, 0);
    // Item 1 was added with 22, which comes back as its data.
    EXPECT_EQ(SendMessageA(combo, CB_GETITEMDATA, 1, 0), 22);
    // Item 0 is drawn as selected because CB_SETCURSEL chose it above.
    EXPECT_EQ(d::DrawnItems(combo), (std::vector<std::string>{"item 0 selected", "item 1"}));
    // CB_SETCURSEL sends no CBN_SELCHANGE, so the caption can only say "changed" because of this
    // driver selection.
    d::Select(combo, 1);
    EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(d::Describe(dlg).text, "changed");
    while (SendMessageA(combo, CB_GETCOUNT, 0, 0) > 0) SendMessageA(combo, CB_DELETESTRING, 0, 0);
    EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    DestroyWindow(dlg);
}

namespace {
// Counters the tree dialog updates; veto is returned as the answer to each expansion request.
struct TreeLog {
    int clicks = 0;
    int expanding = 0;
    bool veto = false;
    HWND tree = nullptr;
};
// TreeProc receives no creation parameter, so the test must point this at its log before creating
// the dialog.
TreeLog* g_tree;
INT_PTR CALLBACK TreeProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    // Only WM_NOTIFY is handled; TRUE is returned just for WM_INITDIALOG.
    if (msg != WM_NOTIFY) return msg == WM_INITDIALOG;
    auto* h = reinterpret_cast<NMHDR*>(lp);
    if (h->code == NM_CLICK) ++g_tree->clicks;
    if (h->code == TVN_ITEMEXPANDINGA) {
        ++g_tree->expanding;
        auto* nm = reinterpret_cast<NMTREEVIEWA*>(lp);
        // Children are filled on the first expansion only.
        if (!TreeView_GetChild(h->hwndFrom, nm->itemNew.hItem)) {
            TVINSERTSTRUCTA is{};
            is.hParent = nm->itemNew.hItem;
            is.hInsertAfter = TVI_LAST;
            is.item.mask = TVIF_TEXT;
            is.item.pszText = const_cast<char*>("Posteingang");
            (void)TreeView_InsertItem(h->hwndFrom, &is);
        }
        // A dialog procedure answers WM_NOTIFY through DWLP_MSGRESULT; a nonzero answer to
        // TVN_ITEMEXPANDING stops the expansion.
        SetWindowLongPtrA(dlg, DWLP_MSGRESULT, g_tree->veto);
        return TRUE;
    }
    return FALSE;
}
}  // namespace

TEST(TreeView, CheckBoxesLazyChildrenAndClicks) {
    TreeLog log;
    g_tree = &log;
    HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, TreeProc, 0);
    HWND tree = GetDlgItem(dlg, IDC_TREE);
    // The check box style is added before any item is inserted, so every item gets a check box
    // state image.
    SetWindowLongA(tree, GWL_STYLE, GetWindowLongA(tree, GWL_STYLE) | TVS_CHECKBOXES);
    TVINSERTSTRUCTA is{};
    is.hParent = TVI_ROOT;
    is.hInsertAfter = TVI_LAST;
    is.item.mask = TVIF_TEXT | TVIF_CHILDREN | TVIF_PARAM;
    is.item.pszText = const_cast<char*>("Store");
    // cChildren of 1 gives "Store" an expand button although it has no children yet.
    is.item.cChildren = 1;
    is.item.lParam = 77;
    HTREEITEM store = TreeView_InsertItem(tree, &is);
    // The mask still holds TVIF_PARAM, so "Leer" is also inserted with lParam 77.
    is.item.pszText = const_cast<char*>("Leer");
    is.item.cChildren = 0;
    HTREEITEM empty = TreeView_InsertItem(tree, &is);
    auto items = d::TreeItems(tree);
    ASSERT_EQ(items.size(), 2u);
    // State image 1 is the unchecked box and 2 the checked one.
    EXPECT_EQ(items[0].stateImage, 1);  // new items are unchecked
    EXPECT_TRUE(items[0].hasButton);
    EXPECT_FALSE(items[1].hasButton);
    EXPECT_EQ(items[0].param, 77);
    // The expand button asks first; the children show after.
    EXPECT_TRUE(d::ExpandTreeItem(tree, store));
    EXPECT_EQ(log.expanding, 1);
    items = d::TreeItems(tree);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].text, "Posteingang");
    EXPECT_EQ(items[1].depth, 1);
    EXPECT_TRUE(items[0].expanded);
    d::ExpandTreeItem(tree, store);  // collapse
    // The child already exists, so TreeProc inserts nothing and the count stays 3.
    d::ExpandTreeItem(tree, store);  // expand again: filled once
    EXPECT_EQ(d::TreeItems(tree).size(), 3u);
    // "Leer" was inserted with cChildren 0, so there is no button to press.
    EXPECT_FALSE(d::ExpandTreeItem(tree, empty));  // no button
    // A click on the check box toggles it after NM_CLICK; Space toggles too.
    EXPECT_TRUE(d::ClickTreeItem(tree, store, true));
    EXPECT_EQ(log.clicks, 1);
    // TreeView_GetCheckState gives the state image index minus one, so 1 means checked.
    EXPECT_EQ(TreeView_GetCheckState(tree, store), 1u);
    d::PressSpaceOnTreeItem(tree, store);
    EXPECT_EQ(TreeView_GetCheckState(tree, store), 0u);
    // The click selected "Store", which is why Space acted on it.
    EXPECT_EQ(TreeView_GetSelection(tree), store);
    // Setting the state image 2 checks it, as programs do.
    TVITEMA it{};
    it.mask = TVIF_HANDLE | TVIF_STATE;
    it.hItem = empty;
    it.stateMask = TVIS_STATEIMAGEMASK;
    // Image index 2 is shifted into the state image bits of the item state.
    it.state = INDEXTOSTATEIMAGEMASK(2);
    EXPECT_TRUE(TreeView_SetItem(tree, &it));
    EXPECT_EQ(d::TreeItems(tree).back().stateImage, 2);
    // A vetoed expansion shows nothing.
    log.veto = true;
    // The mask drops TVIF_PARAM; pszText still points at "Leer", so this third root item is named
    // that too.
    is.hParent = TVI_ROOT;
    is.item.mask = TVIF_TEXT | TVIF_CHILDREN;
    is.item.cChildren = 1;
    HTREEITEM third = TreeView_InsertItem(tree, &is);
    // TreeProc still inserts a child before answering, but the veto keeps the item collapsed and
    // the driver reports false.
    EXPECT_FALSE(d::ExpandTreeItem(tree, third));
    TreeView_DeleteAllItems(tree);
    EXPECT_EQ(TreeView_GetCount(tree), 0u);
    DestroyWindow(dlg);
}

TEST(ProgressBar, SixteenBitRangeWrapsAndThirtyTwoBitDoesNot) {
    // A WS_CHILD window needs a parent, so a small Static window is created inline for it.
    HWND bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD, 0, 0, 10, 10,
                               CreateWindowExA(0, "Static", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
                               nullptr, nullptr, nullptr);
    SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 10));
    SendMessageA(bar, PBM_SETSTEP, 1, 0);
    SendMessageA(bar, PBM_SETPOS, 0, 0);
    // With range 0 to 10 and step 1, three steps move the position from 0 to 3.
    for (int i = 0; i < 3; ++i) SendMessageA(bar, PBM_STEPIT, 0, 0);
    d::ControlState s = d::Read(bar);
    EXPECT_EQ(s.progressPos, 3);
    EXPECT_EQ(s.progressHigh, 10);
    SendMessageA(bar, PBM_SETRANGE, 0, MAKELPARAM(0, 70000));  // 16 bits: wraps to 4464
    // With wParam FALSE, PBM_GETRANGE returns the upper limit.
    EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, FALSE, 0), 70000 & 0xFFFF);
    // PBM_SETRANGE32 takes the low limit in wParam and the high limit in lParam as full 32-bit
    // values.
    SendMessageA(bar, PBM_SETRANGE32, 0, 70000);
    EXPECT_EQ(SendMessageA(bar, PBM_GETRANGE, FALSE, 0), 70000);
    // A position above the range is clamped to the upper limit, 70000.
    SendMessageA(bar, PBM_SETPOS, 80000, 0);
    EXPECT_EQ(SendMessageA(bar, PBM_GETPOS, 0, 0), 70000);
}

namespace {
int g_hoverId;
LRESULT CALLBACK HoverEdit(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    // Records which control received the mouse move, then passes every message on unchanged.
    if (msg == WM_MOUSEMOVE) g_hoverId = GetDlgCtrlID(h);
    return CallWindowProcA(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(h, GWLP_USERDATA)), h, msg, wp, lp);
}
}  // namespace

TEST_F(MainDialog, MouseMovesGoToTheControlUnderThePointer) {
    HWND edit = Item(IDC_EDIT);
    // SetWindowLongPtrA returns the edit's previous procedure, which is stored in GWLP_USERDATA
    // for HoverEdit to forward to.
    SetWindowLongPtrA(edit, GWLP_USERDATA, SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(HoverEdit)));
    d::MouseMove(edit);
    // The move arrives as a posted message, so pumping delivers it to the subclassed edit.
    Pump();
    EXPECT_EQ(g_hoverId, IDC_EDIT);
    POINT p;
    GetCursorPos(&p);
    // The driver moved the real cursor, so the window under it is the edit.
    EXPECT_EQ(WindowFromPoint(p), edit);
}

TEST(MessageBoxes, WithoutADriverABoxTakesItsDefaultButtonAtOnce) {
    d::Deactivate();  // earlier tests of this process drove it
    // MB_DEFBUTTON2 makes the second button, No, the default, hence IDNO.
    EXPECT_EQ(MessageBoxA(nullptr, "x", "y", MB_YESNO | MB_DEFBUTTON2), IDNO);
}

namespace {
// What a dialog heard from its controls: the notification codes in order.
INT_PTR CALLBACK NotifiedProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    // Messages that come before WM_INITDIALOG find DWLP_USER still zero, so heard is null and
    // nothing is recorded.
    auto* heard = reinterpret_cast<std::vector<std::pair<int, int>>*>(GetWindowLongPtrA(dlg, DWLP_USER));
    if (msg == WM_INITDIALOG) SetWindowLongPtrA(dlg, DWLP_USER, lp);
    // Stores the control ID and the notification code of each WM_COMMAND.
    if (msg == WM_COMMAND && heard) heard->push_back({LOWORD(wp), HIWORD(wp)});
    return msg == WM_INITDIALOG;
}
}  // namespace

// A combo box answers the keys with its list closed as a choice with the
// mouse does (CBN_SELCHANGE); F4 and Alt+Down or Alt+Up open and close the
// list; a letter chooses the next item of a drop-down list that begins with
// it; an editable box shows the chosen item's text and keeps Home, End and
// the letters for its edit. Enter and Escape stay the dialog's OK and Cancel.
TEST(ComboBoxKeys, MoveTheSelectionOpenTheListAndChooseByLetter) {
    constexpr int kId = 300;
    const char* const kItems[] = {"Anna", "Bernd", "Berta", "Carl", "Dora", "Emil", "Frieda", "Gustav", "Hanna", "Ida"};
    // Negative values cannot collide with virtual-key codes, so they mark Alt chords in the key
    // lists.
    constexpr int kAltDown = -1, kAltUp = -2;
    struct Case {
        const char* name;
        DWORD type;
        int start;
        std::vector<int> keys;  // virtual keys; kAltDown/kAltUp with Alt held
        const char* typed;
        // cur is the expected selection and changes the expected number of CBN_SELCHANGE
        // notifications from the combo.
        int cur, changes;
        bool dropped;
        const char* text;  // the editable box's text, null: the item's
        // Zero means the keys pressed no dialog button.
        int command = 0;   // the dialog's button the keys pressed
    } cases[] = {
        {"Down", CBS_DROPDOWNLIST, 0, {VK_DOWN}, "", 1, 1, false, nullptr},
        {"Up", CBS_DROPDOWNLIST, 3, {VK_UP}, "", 2, 1, false, nullptr},
        {"Up at the top", CBS_DROPDOWNLIST, 0, {VK_UP}, "", 0, 0, false, nullptr},
        {"Down at the end", CBS_DROPDOWNLIST, 9, {VK_DOWN}, "", 9, 0, false, nullptr},
        {"Down without a selection", CBS_DROPDOWNLIST, -1, {VK_DOWN}, "", 0, 1, false, nullptr},
        {"Home", CBS_DROPDOWNLIST, 5, {VK_HOME}, "", 0, 1, false, nullptr},
        {"End", CBS_DROPDOWNLIST, 2, {VK_END}, "", 9, 1, false, nullptr},
        // The list shows four rows: a page is three.
        {"Page Down", CBS_DROPDOWNLIST, 0, {VK_NEXT}, "", 3, 1, false, nullptr},
        {"Page Up", CBS_DROPDOWNLIST, 5, {VK_PRIOR}, "", 2, 1, false, nullptr},
        {"Page Down near the end", CBS_DROPDOWNLIST, 8, {VK_NEXT}, "", 9, 1, false, nullptr},
        {"two Downs", CBS_DROPDOWNLIST, 0, {VK_DOWN, VK_DOWN}, "", 2, 2, false, nullptr},
        {"letter", CBS_DROPDOWNLIST, 0, {}, "b", 1, 1, false, nullptr},
        {"letter again", CBS_DROPDOWNLIST, 0, {}, "bb", 2, 2, false, nullptr},
        {"letter wraps", CBS_DROPDOWNLIST, 2, {}, "b", 1, 1, false, nullptr},
        {"upper-case letter", CBS_DROPDOWNLIST, 0, {}, "D", 4, 1, false, nullptr},
        {"letter of no item", CBS_DROPDOWNLIST, 2, {}, "z", 2, 0, false, nullptr},
        {"F4 opens", CBS_DROPDOWNLIST, 0, {VK_F4}, "", 0, 0, true, nullptr},
        {"F4 closes", CBS_DROPDOWNLIST, 0, {VK_F4, VK_F4}, "", 0, 0, false, nullptr},
        {"Alt+Down opens", CBS_DROPDOWNLIST, 0, {kAltDown}, "", 0, 0, true, nullptr},
        {"Alt+Up closes", CBS_DROPDOWNLIST, 0, {kAltDown, kAltUp}, "", 0, 0, false, nullptr},
        {"Down in the open list", CBS_DROPDOWNLIST, 0, {VK_F4, VK_DOWN}, "", 1, 1, true, nullptr},
        {"editable Down", CBS_DROPDOWN, 0, {VK_DOWN}, "", 1, 1, false, "Bernd"},
        {"editable Page Down", CBS_DROPDOWN, 0, {VK_NEXT}, "", 3, 1, false, "Carl"},
        {"editable Home", CBS_DROPDOWN, 5, {VK_HOME}, "", 5, 0, false, "Emil"},
        {"editable letter", CBS_DROPDOWN, 5, {}, "c", 5, 0, false, "Emilc"},
        {"editable F4", CBS_DROPDOWN, 0, {VK_F4}, "", 0, 0, true, "Anna"},
        {"Enter", CBS_DROPDOWNLIST, 1, {VK_RETURN}, "", 1, 0, false, nullptr, IDOK},
        {"Escape", CBS_DROPDOWNLIST, 1, {VK_ESCAPE}, "", 1, 0, false, nullptr, IDCANCEL},
        {"Escape in the open list", CBS_DROPDOWNLIST, 1, {VK_F4, VK_ESCAPE}, "", 1, 0, true, nullptr, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, int>> heard;
        HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, NotifiedProc,
                                      reinterpret_cast<LPARAM>(&heard));
        ASSERT_TRUE(dlg);
        // The selection field and four rows of the list below it.
        HWND combo = CreateWindowExA(0, "ComboBox", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | c.type, 10,
                                     10, 120, 22 + 4 * 16, dlg, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kId)),
                                     nullptr, nullptr);
        ASSERT_TRUE(combo);
        for (const char* t : kItems) SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
        // A start of -1 leaves the combo with no selection, as the "Down without a selection" case
        // needs.
        SendMessageA(combo, CB_SETCURSEL, c.start, 0);
        ShowWindow(dlg, SW_SHOW);
        for (int vk : c.keys) {
            bool alt = vk == kAltDown || vk == kAltUp;
            // An Alt case becomes VK_MENU followed by the arrow; any other key is sent alone.
            std::vector<int> keys = alt ? std::vector<int>{VK_MENU, vk == kAltDown ? VK_DOWN : VK_UP} : std::vector<int>{vk};
            ASSERT_TRUE(d::PressKeys(combo, keys));
        }
        // Cases with an empty typed string type nothing.
        if (*c.typed) {
            ASSERT_TRUE(d::Type(combo, c.typed));
        }
        MSG m;
        // IsDialogMessageA turns Enter and Escape into IDOK and IDCANCEL, which the command check
        // below expects.
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            if (!IsDialogMessageA(dlg, &m)) DispatchMessageA(&m);
        EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), c.cur);
        int changes = 0, command = 0;
        for (auto& [id, code] : heard) {
            changes += id == kId && code == CBN_SELCHANGE;
            // A BN_CLICKED from any other control is taken as the pressed dialog button; the last
            // one heard wins.
            if (id != kId && code == BN_CLICKED) command = id;
        }
        EXPECT_EQ(changes, c.changes);
        EXPECT_EQ(command, c.command);
        EXPECT_EQ(SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) != 0, c.dropped);
        // With no explicit text the expected text is the item at cur, or empty when nothing is
        // selected.
        std::string text = c.text ? c.text : c.cur >= 0 ? kItems[c.cur] : "";
        EXPECT_EQ(d::Describe(combo).text, text);
        // Destroying the dialog also destroys its combo, so each case starts with new windows.
        DestroyWindow(dlg);
    }
}
