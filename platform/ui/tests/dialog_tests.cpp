// The dialog manager: modal and modeless dialogs, their keys and owners,
// sends served inside a modal loop, and message boxes on any thread.
#include <gtest/gtest.h>
#include <winuser.h>

#include <atomic>
#include <thread>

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
