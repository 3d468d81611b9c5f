// The dialog manager: modal and modeless dialogs, their keys and owners,
// sends served inside a modal loop, and message boxes on any thread.
#include <gtest/gtest.h>
#include <winuser.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ui_test_util.h"
#include "winlayer/driver.h"
#include "winlayer/msgbox.h"
#include "winlayer/resources.h"

namespace d = winlayer::driver;
using uitest::DialogLog;
using uitest::LoggingDialogProc;
using uitest::UiThread;

namespace {
INT_PTR RunModal(int id, HWND parent, DialogLog* log) {
    return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(id), parent, LoggingDialogProc, reinterpret_cast<LPARAM>(log));
}
}  // namespace

TEST(Dialogs, ModalDialogEndsWithTheButtonsAndTheKeys) {
    winlayer::SetUILanguage(1031);
    struct Case {
        const char* name;
        std::function<bool(HWND)> act;
        INT_PTR result;
    } cases[] = {
        {"OK button", [](HWND dlg) { return d::Click(dlg, IDOK); }, IDOK},
        {"Enter is the default button", [](HWND dlg) { return d::PressKey(GetDlgItem(dlg, IDC_EDIT), VK_RETURN); }, IDOK},
        {"Escape is Cancel", [](HWND dlg) { return d::PressKey(GetDlgItem(dlg, IDC_EDIT), VK_ESCAPE); }, IDCANCEL},
        {"close box is Cancel", [](HWND dlg) { return d::Close(dlg); }, IDCANCEL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiThread ui;
        DialogLog log;
        std::atomic<INT_PTR> result{0};
        ui.Async([&] { result = RunModal(IDD_MAIN, nullptr, &log); });
        HWND dlg = d::WaitForDialog(IDD_MAIN);
        ASSERT_TRUE(dlg);
        EXPECT_EQ(d::Describe(dlg).text, "Hauptfenster");
        EXPECT_TRUE(d::Describe(dlg).modal);
        EXPECT_TRUE(c.act(dlg));
        ASSERT_TRUE(d::RunUntil([&] { return result != 0; }));
        EXPECT_EQ(result, c.result);
        EXPECT_FALSE(IsWindow(dlg));
    }
}

TEST(Dialogs, TheOwnerIsDisabledWhileModalsNestAndAParentlessOneIsOwnedByTheActiveWindow) {
    UiThread ui;
    DialogLog outer, inner;
    std::atomic<INT_PTR> outerResult{0};
    ui.Async([&] { outerResult = RunModal(IDD_MAIN, nullptr, &outer); });
    HWND a = d::WaitForDialog(IDD_MAIN);
    ASSERT_TRUE(a);
    // Inner modal with no parent, opened from a handler of the outer one.
    std::atomic<INT_PTR> innerResult{0};
    d::Post(a, [&] { innerResult = RunModal(IDD_SMALL, nullptr, &inner); });
    HWND b = d::WaitForDialog(IDD_SMALL);
    ASSERT_TRUE(b);
    EXPECT_EQ(d::Describe(b).owner, a);
    EXPECT_FALSE(IsWindowEnabled(a));
    // The disabled outer dialog ignores its buttons.
    d::Click(a, IDOK);
    EXPECT_EQ(outerResult, 0);
    EXPECT_TRUE(d::Click(b, IDCANCEL));
    ASSERT_TRUE(d::RunUntil([&] { return innerResult == IDCANCEL; }));
    EXPECT_TRUE(IsWindowEnabled(a));
    EXPECT_TRUE(d::Click(a, IDOK));
    ASSERT_TRUE(d::RunUntil([&] { return outerResult == IDOK; }));
}

TEST(Dialogs, ASendFromAWorkerIsServedInsideTheModalLoop) {
    UiThread ui;
    DialogLog log;
    std::atomic<INT_PTR> result{0};
    ui.Async([&] { result = RunModal(IDD_MAIN, nullptr, &log); });
    HWND dlg = d::WaitForDialog(IDD_MAIN);
    ASSERT_TRUE(dlg);
    std::thread worker([&] {
        SendMessageA(GetDlgItem(dlg, IDC_LABEL), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Message 3 von 10"));
        SendMessageA(GetDlgItem(dlg, IDC_PROGRESS), 0x0400 + 1, 0, MAKELPARAM(0, 10));
    });
    worker.join();
    EXPECT_EQ(d::Text(dlg, IDC_LABEL), "Message 3 von 10");
    EXPECT_EQ(d::Read(dlg, IDC_PROGRESS).progressHigh, 10);
    d::Click(dlg, IDCANCEL);
    ASSERT_TRUE(d::RunUntil([&] { return result == IDCANCEL; }));
}

namespace {
// Takes every message waiting on the thread, as a handler's own loop does.
void PumpMessages() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// Ends on OK, then runs a loop of its own (lParam: true for a message box,
// false for a message pump), which takes the wake-up message that
// EndDialog posted.
INT_PTR CALLBACK EndThenLoopProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrA(dlg, DWLP_USER, lp);
        return TRUE;
    }
    if (msg == WM_COMMAND && LOWORD(wp) == IDOK) {
        EndDialog(dlg, IDOK);
        if (GetWindowLongPtrA(dlg, DWLP_USER)) MessageBoxA(nullptr, "Saved", "Test", MB_OK);
        else PumpMessages();
        return TRUE;
    }
    return FALSE;
}
}  // namespace

TEST(Dialogs, AModalLoopEndsWhateverLoopRanAfterEndDialog) {
    for (bool messageBox : {true, false}) {
        SCOPED_TRACE(messageBox ? "message box" : "message pump");
        UiThread ui;
        std::atomic<INT_PTR> result{0};
        ui.Async([&] {
            result = DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_MAIN), nullptr, EndThenLoopProc, messageBox);
        });
        HWND dlg = d::WaitForDialog(IDD_MAIN);
        ASSERT_TRUE(dlg);
        ASSERT_TRUE(d::Post(dlg, [&] { d::Click(dlg, IDOK); }));
        if (messageBox) {
            d::MessageBoxInfo box = d::WaitForMessageBox();
            ASSERT_TRUE(box.hwnd);
            EXPECT_EQ(box.text, "Saved");
            d::AnswerMessageBox(box.hwnd, IDOK);
        }
        EXPECT_TRUE(d::RunUntil([&] { return result != 0; }));
        if (result == 0) PostMessageA(dlg, WM_NULL, 0, 0);  // a second wake-up, so the thread ends
        ASSERT_TRUE(d::RunUntil([&] { return result != 0; }));
        EXPECT_EQ(result, IDOK);
        EXPECT_FALSE(IsWindow(dlg));
    }
}

TEST(Dialogs, ModelessDialogHidesOnEndDialogAndStaysAlive) {
    DialogLog log;
    HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_SMALL), nullptr, LoggingDialogProc,
                                  reinterpret_cast<LPARAM>(&log));
    ASSERT_TRUE(dlg);
    EXPECT_FALSE(IsWindowVisible(dlg));  // the template is not visible
    ShowWindow(dlg, SW_SHOW);
    EXPECT_TRUE(d::Click(dlg, IDOK));
    EXPECT_EQ(log.lastCommand, IDOK);
    EXPECT_TRUE(IsWindow(dlg));
    EXPECT_FALSE(IsWindowVisible(dlg));
    // A dialog message handled by IsDialogMessage: Escape.
    ShowWindow(dlg, SW_SHOW);
    MSG m{GetDlgItem(dlg, IDOK), WM_KEYDOWN, VK_ESCAPE, 0, 0, {}};
    EXPECT_TRUE(IsDialogMessageA(dlg, &m));
    EXPECT_EQ(log.lastCommand, IDCANCEL);
    DestroyWindow(dlg);
}

TEST(Dialogs, AMissingTemplateFails) {
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(4242), nullptr, LoggingDialogProc, 0), -1);
    EXPECT_EQ(CreateDialogParamA(nullptr, MAKEINTRESOURCEA(4242), nullptr, LoggingDialogProc, 0), nullptr);
}

TEST(MessageBoxes, AWorkerShowsAModalBoxOwnedByAWindowOfAnotherThread) {
    d::Activate();
    UiThread ui;
    DialogLog log;
    std::atomic<INT_PTR> result{0};
    ui.Async([&] { result = RunModal(IDD_MAIN, nullptr, &log); });
    HWND dlg = d::WaitForDialog(IDD_MAIN);
    ASSERT_TRUE(dlg);
    std::atomic<int> answer{0};
    std::thread worker([&] { answer = MessageBoxA(dlg, "Crash training folder Posteingang", "Spindrel", MB_YESNO); });
    d::MessageBoxInfo box = d::WaitForMessageBox();
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ(box.text, "Crash training folder Posteingang");
    EXPECT_EQ(box.caption, "Spindrel");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_YESNO));
    EXPECT_EQ(box.owner, dlg);
    EXPECT_EQ(box.thread, d::Describe(box.hwnd).thread);
    // The owner stays usable for sends meanwhile, but is disabled.
    EXPECT_TRUE(d::RunUntil([&] { return !IsWindowEnabled(dlg); }));
    EXPECT_TRUE(d::AnswerMessageBox(box.hwnd, IDNO));
    worker.join();
    EXPECT_EQ(answer, IDNO);
    EXPECT_TRUE(d::RunUntil([&] { return IsWindowEnabled(dlg) != 0; }));
    auto shown = winlayer::MessageBoxes();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().answer, IDNO);
    d::Click(dlg, IDOK);
    ASSERT_TRUE(d::RunUntil([&] { return result == IDOK; }));
}

TEST(MessageBoxes, ScriptedAnswersComeFirstAndEscapeAnswersAnOkBox) {
    d::Activate();
    winlayer::ScriptMessageBoxAnswers({IDCANCEL});
    EXPECT_EQ(MessageBoxA(nullptr, "a", "b", MB_OKCANCEL), IDCANCEL);
    std::atomic<int> answer{0};
    std::thread t([&] { answer = MessageBoxA(nullptr, "Server unreachable", nullptr, MB_OK); });
    d::MessageBoxInfo box = d::WaitForMessageBox();
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ(box.caption, "Error");
    d::PressKey(GetDlgItem(box.hwnd, IDOK), VK_ESCAPE);
    t.join();
    EXPECT_EQ(answer, IDOK);
}

// A program that stops ends its boxes, on whichever thread they wait, with
// the answer that changes nothing; boxes shown meanwhile answer at once
// (also without a driver, where the default button would answer); once the
// stop is over, boxes wait again.
TEST(MessageBoxes, AStopEndsEveryBoxWithTheAnswerThatChangesNothing) {
    struct Case {
        UINT type;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL, IDCANCEL},
        {MB_YESNO, IDNO},
        {MB_YESNOCANCEL | MB_DEFBUTTON1, IDCANCEL},
        {MB_RETRYCANCEL, IDCANCEL},
        {MB_ABORTRETRYIGNORE, IDABORT},
    };
    d::Activate();
    std::vector<std::atomic<int>> answers(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] { answers[i] = MessageBoxA(nullptr, "Wirklich?", "Test", cases[i].type); });
    ASSERT_TRUE(d::RunUntil([&] { return d::OpenMessageBoxes().size() == std::size(cases); }));
    winlayer::BeginEndingMessageBoxes();
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].type;
    EXPECT_EQ(MessageBoxA(nullptr, "Danach", "Test", MB_YESNO), IDNO);
    d::Deactivate();
    EXPECT_EQ(MessageBoxA(nullptr, "Ohne Treiber", "Test", MB_YESNO), IDNO);
    winlayer::EndEndingMessageBoxes();
    EXPECT_EQ(MessageBoxA(nullptr, "Ohne Treiber", "Test", MB_YESNO), IDYES);
    d::Activate();
    std::atomic<int> answer{0};
    std::thread t([&] { answer = MessageBoxA(nullptr, "Wieder", "Test", MB_YESNO); });
    d::MessageBoxInfo box = d::WaitForMessageBox();
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(d::AnswerMessageBox(box.hwnd, IDYES));
    t.join();
    EXPECT_EQ(answer, IDYES);
}

namespace {
HWND PlainOwner(int x, int y, int cx, int cy, bool visible) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "PlacingOwner";
    RegisterClassA(&wc);
    return CreateWindowExA(0, "PlacingOwner", "Besitzer", WS_POPUP | WS_CAPTION | (visible ? WS_VISIBLE : 0), x, y, cx,
                           cy, nullptr, nullptr, nullptr, nullptr);
}
}  // namespace

// A template's position lies in its owner's client area unless DS_ABSALIGN
// says the screen; DS_CENTER centres the dialog on its owner (on the screen
// without one); no dialog opens off the screen (1280 x 1024 headless).
TEST(Dialogs, ADialogOpensAtItsOwnerAndOnTheScreen) {
    // A template without a font: 100 x 50 units are 150 x 81 pixels, (10, 20) are (15, 32).
    struct Case {
        const char* name;
        int dialog;
        RECT owner;  // empty: none
        bool ownerShown;
        bool childAsParent;
        POINT at;
    } cases[] = {
        {"in the owner's client area", IDD_PLACED, {300, 200, 700, 500}, true, false, {315, 232}},
        {"a child named as parent", IDD_PLACED, {300, 200, 700, 500}, true, true, {315, 232}},
        {"at the owner also when it is hidden", IDD_PLACED, {300, 200, 700, 500}, false, false, {315, 232}},
        {"without an owner on the screen", IDD_PLACED, {}, true, false, {15, 32}},
        {"DS_ABSALIGN on the screen", IDD_ABSOLUTE, {300, 200, 700, 500}, true, false, {15, 32}},
        {"DS_CENTER on the owner", IDD_CENTRED, {300, 200, 700, 500}, true, false, {425, 309}},
        {"DS_CENTER without an owner on the screen", IDD_CENTRED, {}, true, false, {565, 471}},
        {"DS_CENTER on a hidden owner on the screen", IDD_CENTRED, {300, 200, 700, 500}, false, false, {565, 471}},
        {"kept inside the right and bottom edges", IDD_PLACED, {1200, 1000, 1400, 1200}, true, false, {1130, 943}},
        {"kept inside the left and top edges", IDD_CENTRED, {-500, -400, -300, -300}, true, false, {0, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        HWND owner = nullptr, parent = nullptr;
        if (c.owner.right > c.owner.left) {
            owner = PlainOwner(c.owner.left, c.owner.top, c.owner.right - c.owner.left, c.owner.bottom - c.owner.top,
                               c.ownerShown);
            parent = owner;
            if (c.childAsParent)
                parent = CreateWindowExA(0, "Button", "x", WS_CHILD | WS_VISIBLE, 50, 60, 40, 20, owner, nullptr, nullptr,
                                         nullptr);
        }
        HWND dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(c.dialog), parent, LoggingDialogProc, 0);
        ASSERT_TRUE(dlg);
        RECT r;
        GetWindowRect(dlg, &r);
        EXPECT_EQ(r.left, c.at.x);
        EXPECT_EQ(r.top, c.at.y);
        EXPECT_EQ(r.right - r.left, 150);
        DestroyWindow(dlg);
        if (owner) DestroyWindow(owner);
    }
}

// The modal road places as the modeless one: at the owner's client area,
// below its menu bar.
TEST(Dialogs, AModalDialogOpensInItsOwnersClientArea) {
    UiThread ui;
    HWND owner = ui.Call([] {
        HWND o = PlainOwner(200, 100, 500, 400, true);
        SetMenu(o, LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_MENU)));
        return o;
    });
    POINT client{0, 0};
    ClientToScreen(owner, &client);
    EXPECT_GT(client.y, 100) << "the menu bar lies above the client area";
    DialogLog log;
    std::atomic<INT_PTR> result{0};
    ui.Async([&] { result = RunModal(IDD_PLACED, owner, &log); });
    HWND dlg = d::WaitForDialog(IDD_PLACED);
    ASSERT_TRUE(dlg);
    RECT r;
    GetWindowRect(dlg, &r);
    EXPECT_EQ(r.left, client.x + 15);
    EXPECT_EQ(r.top, client.y + 32);
    d::Click(dlg, IDOK);
    ASSERT_TRUE(d::RunUntil([&] { return result == IDOK; }));
    ui.Call([owner] { DestroyWindow(owner); });
}

namespace {
// A modeless dialog of the test thread whose keys go through IsDialogMessage.
struct LetterDialog {
    DialogLog log;
    HWND dlg = nullptr;
    LetterDialog() {
        log.endOnCommand = false;
        dlg = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_LETTERS), nullptr, LoggingDialogProc,
                                 reinterpret_cast<LPARAM>(&log));
        ShowWindow(dlg, SW_SHOW);
    }
    ~LetterDialog() { DestroyWindow(dlg); }
    void Pump() {
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
            if (!IsDialogMessageA(dlg, &m)) DispatchMessageA(&m);
    }
    HWND Item(int id) { return GetDlgItem(dlg, id); }
};
}  // namespace

// A letter with Alt, or alone where the focus takes no characters, chooses
// the control whose text underlines it: a push button is pressed, a check
// box takes the focus and is clicked, a label hands the focus on to its
// edit; in an edit the plain letter is typed.
TEST(Dialogs, LettersChooseTheControlWhoseTextUnderlinesThem) {
    struct Case {
        const char* name;
        int focus;
        std::vector<int> altKeys;  // else the text typed
        const char* typed;
        int command;  // the last WM_COMMAND (an edit's notifications too), 0: none
        int focusAfter;
        int check;
        const char* editText;
    } cases[] = {
        {"a letter on a button presses the push button", IDOK, {}, "\xf6", IDC_OPEN, IDOK, BST_UNCHECKED, "alt"},
        {"an upper-case letter too", IDOK, {}, "\xd6", IDC_OPEN, IDOK, BST_UNCHECKED, "alt"},
        {"a check box takes the focus and its click", IDOK, {}, "p", IDC_CHECK, IDC_CHECK, BST_CHECKED, "alt"},
        {"a label gives the focus to its edit", IDOK, {}, "n", IDC_EDIT, IDC_EDIT, BST_UNCHECKED, "alt"},
        {"a disabled button's letter does nothing", IDOK, {}, "w", 0, IDOK, BST_UNCHECKED, "alt"},
        {"a letter no text underlines does nothing", IDOK, {}, "x", 0, IDOK, BST_UNCHECKED, "alt"},
        {"in an edit the letter is typed", IDC_EDIT, {}, "p", IDC_EDIT, IDC_EDIT, BST_UNCHECKED, "altp"},
        {"in an edit Alt and the letter choose", IDC_EDIT, {VK_MENU, 'P'}, "", IDC_CHECK, IDC_CHECK, BST_CHECKED, "alt"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LetterDialog l;
        ASSERT_TRUE(l.dlg);
        SetWindowTextA(l.Item(IDC_EDIT), "alt");
        SendMessageA(l.Item(IDC_EDIT), EM_SETSEL, 3, 3);
        SetFocus(l.Item(c.focus));
        l.log.lastCommand = 0;
        if (c.altKeys.empty()) {
            // Typed where the focus is, as the keyboard gives it.
            for (const char* p = c.typed; *p; ++p)
                PostMessageA(GetFocus(), WM_CHAR, static_cast<unsigned char>(*p), 0);
        } else {
            ASSERT_TRUE(d::PressKeys(GetFocus(), c.altKeys));
        }
        l.Pump();
        EXPECT_EQ(l.log.lastCommand, c.command);
        EXPECT_EQ(GetFocus(), l.Item(c.focusAfter));
        EXPECT_EQ(IsDlgButtonChecked(l.dlg, IDC_CHECK), static_cast<UINT>(c.check));
        EXPECT_EQ(d::Text(l.dlg, IDC_EDIT), c.editText);
        if (std::string(c.typed) == "n") {
            DWORD from = 0, to = 0;
            SendMessageA(l.Item(IDC_EDIT), EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
            EXPECT_EQ(from, 0u);
            EXPECT_EQ(to, 3u) << "the edit's text is selected";
        }
    }
}

// "n" answers No in a Ja/Nein box, Alt+J Ja where No is the default, as in
// the English box "y" and "n".
TEST(MessageBoxes, LettersAnswerTheButtonTheyUnderline) {
    d::Activate();
    struct Case {
        LANGID language;
        UINT type;
        std::vector<int> keys;  // with Alt
        char typed;
        int answer;
    } cases[] = {
        {1031, MB_YESNO, {}, 'n', IDNO},
        {1031, MB_YESNO | MB_DEFBUTTON2, {VK_MENU, 'J'}, 0, IDYES},
        {1031, MB_YESNOCANCEL | MB_DEFBUTTON3, {}, 'J', IDYES},
        {1033, MB_YESNO | MB_DEFBUTTON2, {}, 'y', IDYES},
        {1033, MB_ABORTRETRYIGNORE, {}, 'i', IDIGNORE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.language) + " " + std::to_string(c.type) + " " + (c.typed ? std::string(1, c.typed) : "Alt"));
        winlayer::SetUILanguage(c.language);
        std::atomic<int> answer{0};
        std::thread t([&] { answer = MessageBoxA(nullptr, "Weiter?", "Frage", c.type); });
        d::MessageBoxInfo box = d::WaitForMessageBox();
        ASSERT_TRUE(box.hwnd);
        HWND focus = nullptr;
        ASSERT_TRUE(d::Post(box.hwnd, [&] { focus = GetFocus(); }));
        ASSERT_TRUE(focus);
        if (c.typed) ASSERT_TRUE(d::Post(box.hwnd, [&] { PostMessageA(focus, WM_CHAR, static_cast<unsigned char>(c.typed), 0); }));
        else ASSERT_TRUE(d::PressKeys(focus, c.keys));
        EXPECT_TRUE(d::RunUntil([&] { return answer != 0; })) << "the letter answered nothing";
        if (answer == 0) d::AnswerMessageBox(box.hwnd, IDCANCEL);
        t.join();
        EXPECT_EQ(answer, c.answer);
    }
    winlayer::SetUILanguage(1031);
}

namespace {
// Whether the last paint of a button drew the default button's black frame.
bool FramedAsDefault(HWND dlg, HWND button) {
    for (const auto& op : d::Paint(dlg))
        if (op.hwnd == button && op.kind == winlayer::gdi::DrawOp::Frame && op.value == 0) return true;
    return false;
}
}  // namespace

// The focused push button takes the default button's frame; where the focus
// is on no push button, the default button has it again.
TEST(Dialogs, TheFocusedPushButtonShowsItIsTheOneReturnPresses) {
    LetterDialog l;
    ASSERT_TRUE(l.dlg);
    HWND ok = l.Item(IDOK), open = l.Item(IDC_OPEN), cancel = l.Item(IDCANCEL);
    struct Step {
        int focus;
        HWND framed;
    } steps[] = {{IDC_EDIT, ok}, {IDC_OPEN, open}, {IDCANCEL, cancel}, {IDC_CHECK, ok}, {IDOK, ok}};
    for (auto& s : steps) {
        SCOPED_TRACE(s.focus);
        SetFocus(l.Item(s.focus));
        l.Pump();
        for (HWND b : {ok, open, cancel}) EXPECT_EQ(FramedAsDefault(l.dlg, b), b == s.framed) << GetDlgCtrlID(b);
    }
}

// A box is wide enough for its caption in the title bar's bold font beside
// the frame's buttons (three squares of the bar's height), also where its
// text is shorter.
TEST(MessageBoxes, ABoxIsWideEnoughForItsCaption) {
    d::Activate();
    std::thread t([] { MessageBoxA(nullptr, "Server unreachable", "Spindrel Server", MB_OK); });
    d::MessageBoxInfo box = d::WaitForMessageBox();
    ASSERT_TRUE(box.hwnd);
    RECT r;
    GetWindowRect(box.hwnd, &r);
    LOGFONTA lf{};
    lf.lfHeight = -12;
    lf.lfWeight = FW_BOLD;
    strcpy(lf.lfFaceName, "MS Sans Serif");
    HFONT bold = CreateFontIndirectA(&lf);
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bold);
    SIZE caption{};
    GetTextExtentPoint32A(dc, "Spindrel Server", 15, &caption);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    DeleteObject(bold);
    EXPECT_GE(r.right - r.left, caption.cx + 3 * GetSystemMetrics(SM_CYCAPTION));
    d::AnswerMessageBox(box.hwnd, IDOK);
    t.join();
}
