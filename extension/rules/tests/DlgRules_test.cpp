// The rules editor, run modally on a thread of its own and operated
// through the driver.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "DlgRules.h"
#include "MAPIException.h"
#include "mapicode.h"
#include "res/rules_resource.h"
#include "winlayer/dialogs.h"
#include "winlayer/driver.h"
#include "winlayer/resources.h"
#include "winlayer/testing.h"

namespace d = winlayer::driver;

namespace {

class RulesEditor {
public:
    RulesEditor(const std::string& path, std::function<void()> reload) {
        modal = std::thread([this, path, reload] {
            thread = GetCurrentThreadId();
            CDlgRules dlg(path.c_str(), reload);
            result = dlg.DoModal();
        });
        // This editor's dialog, not one an earlier test has left behind.
        d::RunUntil([&] {
            for (const d::WindowInfo& w : d::Windows({.resourceId = IDD_RULES, .visibleOnly = true}))
                if (w.thread == thread) dialog = w.hwnd;
            return dialog != nullptr;
        });
    }
    ~RulesEditor() {
        if (modal.joinable()) modal.join();
    }
    INT_PTR Finish() {
        EXPECT_TRUE(d::RunUntil([&] { return result != 0; }));
        modal.join();
        return result;
    }
    HWND dialog = nullptr;
    std::atomic<INT_PTR> result{0};
    std::atomic<DWORD> thread{0};
    std::thread modal;
};

TEST(RulesEditor, ShowsTheFileAndOkWritesItAndReloads) {
    std::string path = winlayer::test::MakeTempDir("editor") + "/rules.inf";
    // Written by another program: no terminating zero byte; the last
    // character is kept.
    winlayer::test::WriteAll(path, "[r]\r\nsubject=x");
    std::atomic<int> reloads{0};
    std::atomic<bool> endedBeforeReload{false};
    HWND shown = nullptr;
    winlayer::SetUILanguage(1033);
    RulesEditor editor(path, [&] {
        ++reloads;
        endedBeforeReload = winlayer::DialogEnded(shown, nullptr);
    });
    shown = editor.dialog;
    ASSERT_NE(nullptr, editor.dialog);
    EXPECT_EQ("Modify rules", d::Describe(editor.dialog).text);
    EXPECT_EQ("[r]\r\nsubject=x", d::Text(editor.dialog, IDC_RULES_TEXT));

    d::SetText(editor.dialog, IDC_RULES_TEXT, "[blacklist]\r\nzen.example\r\n");
    d::Click(editor.dialog, IDOK);
    EXPECT_EQ(IDOK, editor.Finish());
    EXPECT_EQ(1, reloads);
    EXPECT_TRUE(endedBeforeReload);
    EXPECT_EQ(std::string("[blacklist]\r\nzen.example\r\n\0", 27), winlayer::test::ReadAll(path));
    winlayer::SetUILanguage(0);
}

TEST(RulesEditor, CancelChangesNothing) {
    std::string path = winlayer::test::MakeTempDir("cancel") + "/rules.inf";
    winlayer::test::WriteAll(path, "[r]\n");
    bool reloaded = false;
    winlayer::SetUILanguage(1031);
    RulesEditor editor(path, [&] { reloaded = true; });
    EXPECT_EQ("Regeln \xE4ndern", d::Describe(editor.dialog).text);
    d::SetText(editor.dialog, IDC_RULES_TEXT, "changed");
    d::Click(editor.dialog, IDCANCEL);
    EXPECT_EQ(IDCANCEL, editor.Finish());
    EXPECT_FALSE(reloaded);
    EXPECT_EQ("[r]\n", winlayer::test::ReadAll(path));
    winlayer::SetUILanguage(0);
}

TEST(RulesEditor, AFileThatCannotBeWrittenKeepsTheEditorOpen) {
    std::string dir = winlayer::test::MakeTempDir("nowrite");
    std::string path = dir + "/missing/rules.inf";
    bool reloaded = false;
    RulesEditor editor(path, [&] { reloaded = true; });
    EXPECT_EQ("", d::Text(editor.dialog, IDC_RULES_TEXT));
    d::SetText(editor.dialog, IDC_RULES_TEXT, "[kept]");
    ASSERT_TRUE(d::Post(editor.dialog, [&] { d::Click(editor.dialog, IDOK); }));
    d::MessageBoxInfo box = d::WaitForMessageBox();
    ASSERT_NE(nullptr, box.hwnd);
    EXPECT_EQ("Can not write rules file " + path, box.text);
    d::AnswerMessageBox(box.hwnd, IDOK);
    ASSERT_TRUE(d::WaitIdle(editor.dialog));
    EXPECT_TRUE(d::Describe(editor.dialog).visible);
    EXPECT_EQ("[kept]", d::Text(editor.dialog, IDC_RULES_TEXT));
    EXPECT_FALSE(reloaded);
    d::Click(editor.dialog, IDCANCEL);
    EXPECT_EQ(IDCANCEL, editor.Finish());
}

TEST(RulesEditor, AFailingReloadIsShownAndTheDialogEnds) {
    std::string path = winlayer::test::MakeTempDir("reload") + "/rules.inf";
    RulesEditor editor(path, [] { throw CMAPIException(MAPI_E_NO_ACCESS, "IMAPIFolderPtr::CreateFolder"); });
    d::SetText(editor.dialog, IDC_RULES_TEXT, "[r]");
    ASSERT_TRUE(d::Post(editor.dialog, [&] { d::Click(editor.dialog, IDOK); }));
    d::MessageBoxInfo box = d::WaitForMessageBox();
    ASSERT_NE(nullptr, box.hwnd);
    EXPECT_NE(std::string::npos, box.caption.find("Can not reload rules"));
    d::AnswerMessageBox(box.hwnd, IDOK);
    EXPECT_EQ(IDOK, editor.Finish());
    EXPECT_EQ(std::string("[r]\0", 4), winlayer::test::ReadAll(path));
}

}  // namespace
