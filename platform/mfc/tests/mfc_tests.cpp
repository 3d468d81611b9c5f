// The class library: strings, collections, run-time classes, and dialogs
// with message maps, data exchange, reflection and threads, operated
// through the window system's driver.
#include <afxcmn.h>
#include <afxwin.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "winlayer/driver.h"
#include "winlayer/gdi.h"
#include "winlayer/msgbox.h"
#include "winlayer/resources.h"

namespace d = winlayer::driver;

namespace {
constexpr int IDD_TEST = 200, IDC_CHECK = 201, IDC_EDIT = 202, IDC_HINT = 203, IDC_COMBO = 204, IDC_TREE = 205,
              IDC_PROGRESS = 206, IDC_OPEN = 207, IDC_COUNTER = 208;

class CTestApp : public CWinApp {
public:
    CString seenCommandLine;
    BOOL InitInstance() override {
        seenCommandLine = m_lpCmdLine;
        return FALSE;  // the program ends without a loop
    }
};
CTestApp theApp;
}  // namespace

TEST(CStringTest, EditingAndSearching) {
    CString s("  Hallo Welt  ");
    s.Trim();
    EXPECT_STREQ(s, "Hallo Welt");
    EXPECT_EQ(s.Find('o'), 4);
    EXPECT_EQ(s.Find("Welt"), 6);
    EXPECT_EQ(s.Find('x'), -1);
    EXPECT_EQ(s.Find('l', 4), 8);
    EXPECT_EQ(s.ReverseFind('l'), 8);
    EXPECT_STREQ(s.Left(5), "Hallo");
    EXPECT_STREQ(s.Right(4), "Welt");
    EXPECT_STREQ(s.Mid(6), "Welt");
    EXPECT_STREQ(s.Mid(20), "");
    EXPECT_STREQ(s.Left(-3), "");
    CString u("\xC4RGER \xDC" "ber");  // Windows-1252 umlauts
    u.MakeLower();
    EXPECT_STREQ(u, "\xE4rger \xFC" "ber");
    u.MakeUpper();
    EXPECT_STREQ(u, "\xC4RGER \xDC" "BER");
    CString f;
    f.Format("%d Wörter: %d", 3, 1200);
    EXPECT_STREQ(f, "3 Wörter: 1200");
    f.Format("%2d%%", 5);
    EXPECT_STREQ(f, " 5%");
    CString big;
    big.Format("%s", std::string(5000, 'x').c_str());
    EXPECT_EQ(big.GetLength(), 5000);
    CString r("a-b-c");
    EXPECT_EQ(r.Replace("-", "--"), 2);
    EXPECT_STREQ(r, "a--b--c");
    EXPECT_EQ(r.Remove('-'), 4);
    EXPECT_STREQ(r + "d" + 'e', "abcde");
    EXPECT_TRUE(CString("abc") == "abc");
    EXPECT_EQ(CString("ABC").CompareNoCase("abc"), 0);
    CString b;
    strcpy(b.GetBuffer(10), "12345");
    b.ReleaseBuffer();
    EXPECT_EQ(b.GetLength(), 5);
    CString self("xy");
    self += self;
    EXPECT_STREQ(self, "xyxy");
}

TEST(CStringTest, LoadStringFollowsTheUiLanguage) {
    CString s;
    winlayer::SetUILanguage(1031);
    EXPECT_TRUE(s.LoadString(1));
    EXPECT_STREQ(s, "L\xF6schen");
    winlayer::SetUILanguage(1033);
    EXPECT_TRUE(s.LoadString(1));
    EXPECT_STREQ(s, "Delete");
    EXPECT_FALSE(s.LoadString(77));
    EXPECT_TRUE(s.IsEmpty());
}

namespace {
class CRule : public CObject {
public:
    DECLARE_DYNAMIC(CRule)
    int n = 0;
};
IMPLEMENT_DYNAMIC(CRule, CObject)
class CRuleList : public CTypedPtrArray<CPtrArray, CRule*> {};
}  // namespace

TEST(Collections, ArraysAndRunTimeClasses) {
    CStringArray a;
    a.Add("eins");
    a.Add(CString("drei"));
    a.InsertAt(1, "zwei");
    ASSERT_EQ(a.GetSize(), 3);
    EXPECT_STREQ(a[1], "zwei");
    a.RemoveAt(0);
    EXPECT_STREQ(a.GetAt(0), "zwei");
    a.SetAtGrow(4, "fünf");
    EXPECT_EQ(a.GetSize(), 5);
    EXPECT_TRUE(a[3].IsEmpty());
    CRuleList rules;
    rules.Add(new CRule);
    rules[0]->n = 7;
    EXPECT_EQ(rules.GetAt(0)->n, 7);
    CObject* o = rules[0];
    EXPECT_TRUE(o->IsKindOf(RUNTIME_CLASS(CRule)));
    EXPECT_TRUE(o->IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_FALSE(o->IsKindOf(RUNTIME_CLASS(CWnd)));
    EXPECT_EQ(DYNAMIC_DOWNCAST(CRule, o), rules[0]);
    delete rules[0];
    rules.RemoveAll();
    CArray<int, int> ints;
    for (int i = 0; i < 100; ++i) ints.Add(i);
    EXPECT_EQ(ints.GetUpperBound(), 99);
}

TEST(App, OnePerModuleWithItsTitle) {
    EXPECT_EQ(AfxGetApp(), &theApp);
    EXPECT_STREQ(AfxGetAppName(), "Spindrel");
    winlayer::ScriptMessageBoxAnswers({IDOK});
    AfxMessageBox("Server unreachable");
    auto boxes = winlayer::MessageBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().caption, "Spindrel");
    EXPECT_TRUE(AfxEnableControlContainer());
    // The command line is the text after the program name.
    char prog[] = "korvane", opt[] = "-install", more[] = "x";
    char* argv[] = {prog, opt, more};
    AfxWinMain(3, argv);
    EXPECT_STREQ(theApp.seenCommandLine, "-install x");
    AfxWinMain(1, argv);
    EXPECT_STREQ(theApp.seenCommandLine, "");
}

namespace {

// A check box that reports hovering to its parent.
class CHoverButton : public CButton {
public:
    afx_msg void OnMouseMove(UINT flags, CPoint p) {
        GetParent()->SendMessage(WM_USER + 100, GetDlgCtrlID(), 0);
        CButton::OnMouseMove(flags, p);
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CHoverButton, CButton)
    ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

// An owner-drawn combo that draws its items itself (reflection).
class CItemsCombo : public CComboBox {
public:
    void DrawItem(LPDRAWITEMSTRUCT di) override {
        CDC* dc = CDC::FromHandle(di->hDC);
        CString t;
        t.Format("row %u", di->itemID);
        dc->DrawText(t, &di->rcItem, DT_SINGLELINE | DT_VCENTER);
    }
};

// A static that picks its own colours (reflected WM_CTLCOLOR).
class CColorLabel : public CStatic {
public:
    CBrush brush{RGB(1, 2, 3)};
    afx_msg HBRUSH CtlColor(CDC* dc, UINT) {
        dc->SetTextColor(RGB(9, 9, 9));
        return brush;
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CColorLabel, CStatic)
    ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

class CTestDialog : public CDialog {
public:
    CTestDialog(CWnd* parent = nullptr) : CDialog(IDD_TEST, parent) {}
    int check = 0;
    CString text;
    int opened = 0;
    int hovered = 0;
    int hintMoves = 0;
    int expanding = 0;
    int ticks = 0;
    std::atomic<bool> busy{false};
    CHoverButton checkBox;
    CItemsCombo combo;
    CColorLabel hint;
    CTreeCtrl tree;
    CProgressCtrl progress;

    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_CHECK, checkBox);
        DDX_Control(dx, IDC_COMBO, combo);
        DDX_Control(dx, IDC_HINT, hint);
        DDX_Control(dx, IDC_TREE, tree);
        DDX_Control(dx, IDC_PROGRESS, progress);
        DDX_Check(dx, IDC_CHECK, check);
        DDX_Text(dx, IDC_EDIT, text);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        combo.AddString("");
        combo.AddString("");
        HTREEITEM root = tree.InsertItem(TVIF_TEXT | TVIF_CHILDREN, "Store", 0, 0, 0, 0, 0, TVI_ROOT, TVI_LAST);
        TVITEMA it{};
        it.mask = TVIF_HANDLE | TVIF_CHILDREN;
        it.hItem = root;
        it.cChildren = 1;
        tree.SetItem(&it);
        SetTimer(0, 1000, nullptr);
        return TRUE;
    }
    BOOL PreTranslateMessage(MSG* msg) override {
        if (msg->message == WM_MOUSEMOVE && ::GetDlgCtrlID(msg->hwnd) == IDC_EDIT) ++hintMoves;
        return CDialog::PreTranslateMessage(msg);
    }
    afx_msg void OnButtonOpen() { ++opened; }
    afx_msg LRESULT OnHover(WPARAM id, LPARAM) {
        hovered = static_cast<int>(id);
        return 0;
    }
    afx_msg void OnItemExpandingTree(NMHDR*, LRESULT* result) {
        ++expanding;
        *result = 0;
    }
    int tcards = 0;
    afx_msg void OnTCard(UINT, DWORD) { ++tcards; }
    afx_msg void OnTimer(UINT) {  // the older signature
        ++ticks;
        if (!busy) OnOK();
    }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CTestDialog, CDialog)
    ON_BN_CLICKED(IDC_OPEN, OnButtonOpen)
    ON_MESSAGE(WM_USER + 100, OnHover)
    ON_NOTIFY(TVN_ITEMEXPANDING, IDC_TREE, OnItemExpandingTree)
    ON_WM_TIMER()
    ON_WM_TCARD()
END_MESSAGE_MAP()

// Runs DoModal on a thread of its own.
struct ModalRun {
    CTestDialog dlg;
    std::atomic<INT_PTR> result{0};
    std::thread thread;
    HWND hwnd = nullptr;
    explicit ModalRun(bool busy = true) {
        d::UseManualClock();
        dlg.busy = busy;
        thread = std::thread([this] { result = dlg.DoModal(); });
        hwnd = d::WaitForDialog(IDD_TEST);
    }
    bool Wait() { return d::RunUntil([this] { return result != 0; }); }
    ~ModalRun() {
        if (result == 0 && hwnd) d::Close(hwnd);
        thread.join();
    }
};

}  // namespace

TEST(Dialog, DataExchangeMovesValuesBothWaysAndOkEndsTheDialog) {
    ModalRun run;
    ASSERT_TRUE(run.hwnd);
    EXPECT_EQ(run.dlg.m_hWnd, run.hwnd);
    EXPECT_EQ(CWnd::FromHandlePermanent(run.hwnd), &run.dlg);
    d::Click(run.hwnd, IDC_CHECK);
    d::SetText(run.hwnd, IDC_EDIT, "Posteingang");
    d::Click(run.hwnd, IDC_OPEN);
    EXPECT_EQ(run.dlg.opened, 1);
    d::Click(run.hwnd, IDOK);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(run.dlg.check, 1);
    EXPECT_STREQ(run.dlg.text, "Posteingang");
    EXPECT_EQ(run.dlg.m_hWnd, nullptr);
}

TEST(Dialog, EscapeAndTheCloseBoxCancelWithoutTakingValues) {
    for (bool closeBox : {false, true}) {
        ModalRun run;
        ASSERT_TRUE(run.hwnd);
        d::Click(run.hwnd, IDC_CHECK);
        if (closeBox) d::Close(run.hwnd);
        else d::PressKey(GetDlgItem(run.hwnd, IDC_EDIT), VK_ESCAPE);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.result, IDCANCEL);
        EXPECT_EQ(run.dlg.check, 0);
    }
}

TEST(Dialog, PreTranslateMessageSeesMouseMovesAndControlsReportHovering) {
    ModalRun run;
    ASSERT_TRUE(run.hwnd);
    d::MouseMove(GetDlgItem(run.hwnd, IDC_EDIT));
    EXPECT_EQ(run.dlg.hintMoves, 1);
    d::MouseMove(GetDlgItem(run.hwnd, IDC_CHECK));
    EXPECT_EQ(run.dlg.hovered, IDC_CHECK);
}

TEST(Dialog, OwnerDrawingColoursAndNotificationsReachTheirObjects) {
    ModalRun run;
    ASSERT_TRUE(run.hwnd);
    EXPECT_EQ(d::DrawnItems(GetDlgItem(run.hwnd, IDC_COMBO)), (std::vector<std::string>{"row 0", "row 1"}));
    HBRUSH brush = nullptr;
    COLORREF text = 0;
    d::Post(run.hwnd, [&] {
        HDC dc = winlayer::gdi::CreateRecordingDC(run.hwnd);
        brush = reinterpret_cast<HBRUSH>(
            SendMessageA(run.hwnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(GetDlgItem(run.hwnd, IDC_HINT))));
        text = GetTextColor(dc);
        DeleteDC(dc);
    });
    EXPECT_EQ(winlayer::gdi::BrushColor(brush), RGB(1, 2, 3));
    EXPECT_EQ(text, RGB(9, 9, 9));
    auto items = d::TreeItems(GetDlgItem(run.hwnd, IDC_TREE));
    ASSERT_EQ(items.size(), 1u);
    d::ExpandTreeItem(GetDlgItem(run.hwnd, IDC_TREE), items[0].item);
    EXPECT_EQ(run.dlg.expanding, 1);
    // Temporary objects have the control's class; WM_TCARD reaches its handler.
    EXPECT_TRUE(run.dlg.GetDlgItem(IDC_CHECK)->IsKindOf(RUNTIME_CLASS(CButton)));
    d::Post(run.hwnd, [&] {
        CWnd* edit = run.dlg.GetDlgItem(IDC_EDIT);
        EXPECT_TRUE(edit->IsKindOf(RUNTIME_CLASS(CEdit)));
        static_cast<CEdit*>(edit)->SetReadOnly(TRUE);
        run.dlg.SendMessage(WM_TCARD, 1, 2);
    });
    EXPECT_TRUE(d::Read(run.hwnd, IDC_EDIT).readOnly);
    EXPECT_EQ(run.dlg.tcards, 1);
}

namespace {
UINT Worker(LPVOID p) {
    auto* dlg = static_cast<CTestDialog*>(p);
    dlg->progress.SendMessage(PBM_SETRANGE, 0, MAKELPARAM(0, 10));
    dlg->progress.SetStep(1);
    for (int i = 1; i <= 3; ++i) {
        CString s;
        s.Format("Message %d von %d", i, 10);
        dlg->SetDlgItemText(IDC_COUNTER, s);
        dlg->progress.StepIt();
    }
    dlg->busy = false;
    return 0;
}
}  // namespace

TEST(Dialog, AWorkerUpdatesTheModalDialogAndItsTimerClosesIt) {
    ModalRun run(true);
    ASSERT_TRUE(run.hwnd);
    CWinThread* t = AfxBeginThread(Worker, &run.dlg);
    ASSERT_TRUE(t);
    ASSERT_TRUE(d::RunUntil([&] { return !run.dlg.busy; }));
    EXPECT_EQ(d::Text(run.hwnd, IDC_COUNTER), "Message 3 von 10");
    d::ControlState bar = d::Read(run.hwnd, IDC_PROGRESS);
    EXPECT_EQ(bar.progressPos, 3);
    EXPECT_EQ(bar.progressHigh, 10);
    EXPECT_EQ(run.result, 0);
    d::AdvanceClock(1000);
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(run.dlg.ticks, 1);
}

TEST(Dialog, ModelessDialogOkOnlyHides) {
    CTestDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_TEST));
    EXPECT_FALSE(dlg.IsWindowVisible());
    dlg.ShowWindow(SW_SHOW);
    d::Click(dlg.m_hWnd, IDOK);
    EXPECT_TRUE(IsWindow(dlg.m_hWnd));
    EXPECT_FALSE(dlg.IsWindowVisible());
    HWND h = dlg.m_hWnd;
    dlg.DestroyWindow();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(Dialog, NestedModalDialogIsOwnedByTheOuterOne) {
    ModalRun run;
    ASSERT_TRUE(run.hwnd);
    std::atomic<INT_PTR> inner{0};
    d::Post(run.hwnd, [&] {
        CTestDialog nested(&run.dlg);
        nested.busy = true;
        inner = nested.DoModal();
    });
    d::Query q;
    q.resourceId = IDD_TEST;
    ASSERT_TRUE(d::RunUntil([&] { return d::Windows(q).size() == 2; }));
    HWND second = nullptr;
    for (auto& w : d::Windows(q))
        if (w.hwnd != run.hwnd) second = w.hwnd;
    EXPECT_EQ(d::Describe(second).owner, run.hwnd);
    EXPECT_FALSE(IsWindowEnabled(run.hwnd));
    d::Click(second, IDCANCEL);
    ASSERT_TRUE(d::RunUntil([&] { return inner == IDCANCEL; }));
    EXPECT_TRUE(IsWindowEnabled(run.hwnd));
}

namespace {
// OK ends the dialog and then runs a loop of its own (a message box, or a
// pump that takes every waiting message), which takes the wake-up message
// that EndDialog posted.
class CEndThenLoopDialog : public CDialog {
public:
    explicit CEndThenLoopDialog(bool box) : CDialog(IDD_TEST), messageBox(box) {}
    void OnOK() override {
        EndDialog(IDOK);
        if (messageBox) {
            ::MessageBoxA(nullptr, "Saved", "Test", MB_OK);
            return;
        }
        MSG m;
        while (::PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&m);
    }
    bool messageBox;
};
}  // namespace

TEST(Dialog, DoModalReturnsWhateverLoopRanAfterEndDialog) {
    for (bool messageBox : {true, false}) {
        SCOPED_TRACE(messageBox ? "message box" : "message pump");
        CEndThenLoopDialog dlg(messageBox);
        std::atomic<INT_PTR> result{0};
        std::thread t([&] { result = dlg.DoModal(); });
        HWND h = d::WaitForDialog(IDD_TEST);
        ASSERT_TRUE(h);
        ASSERT_TRUE(d::Post(h, [&] { d::Click(h, IDOK); }));
        if (messageBox) {
            d::MessageBoxInfo box = d::WaitForMessageBox();
            ASSERT_TRUE(box.hwnd);
            EXPECT_EQ(box.text, "Saved");
            d::AnswerMessageBox(box.hwnd, IDOK);
        }
        EXPECT_TRUE(d::RunUntil([&] { return result != 0; }));
        if (result == 0) PostMessageA(h, WM_NULL, 0, 0);  // a second wake-up, so the thread ends
        t.join();
        EXPECT_EQ(result, IDOK);
    }
}
