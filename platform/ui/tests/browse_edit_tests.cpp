// The edit control's caret moves and word-break procedure, and the shell's
// folder choice operated through the driver.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <winuser.h>

#include <filesystem>
#include <future>
#include <string>

#include "ui_test_util.h"
#include "winlayer/driver.h"
#include "winlayer/shell.h"
#include "winlayer/testing.h"

namespace d = winlayer::driver;

namespace {

// Returns the caret offset only when the selection is empty (EM_GETSEL gives start and end as
// equal); any real selection yields 0xFFFFFFFF, so it can never match an expected caret.
DWORD Caret(HWND edit) {
    DWORD a = 0, b = 0;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    return a == b ? a : 0xFFFFFFFF;
}

using uitest::DashBreaks;

// Presses keys on a window of this thread and handles what they posted.
bool Press(HWND hwnd, const std::vector<int>& keys) {
    // The driver only puts the keys in; draining this thread's queue makes the edit handle
    // everything they posted, including characters from TranslateMessage, before the caller reads
    // the caret.
    if (!d::PressKeys(hwnd, keys)) return false;
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    return true;
}

// A multiline edit inside a plain popup parent; TearDown destroys only the parent, which takes the
// child edit with it.
struct Edit : ::testing::Test {
    HWND parent = nullptr, edit = nullptr;
    void SetUp() override {
        parent = CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
        edit = CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 0, 90, 40, parent, nullptr,
                               nullptr, nullptr);
        ASSERT_TRUE(edit);
    }
    void TearDown() override { DestroyWindow(parent); }
    // Caret after each key (a chord when ctrl) from position start.
    std::vector<DWORD> Walk(const char* text, DWORD start, std::vector<std::vector<int>> keys) {
        SetWindowTextA(edit, text);
        // Equal start and end put the caret at start with nothing selected, so each walk begins
        // from a known empty selection.
        SendMessageA(edit, EM_SETSEL, start, start);
        std::vector<DWORD> at;
        for (auto& k : keys) {
            EXPECT_TRUE(Press(edit, k));
            at.push_back(Caret(edit));
        }
        return at;
    }
};

const std::vector<int> kLeft{VK_LEFT}, kRight{VK_RIGHT};
const std::vector<int> kWordLeft{VK_CONTROL, VK_LEFT}, kWordRight{VK_CONTROL, VK_RIGHT};

TEST_F(Edit, ArrowsStepCharactersAndALineEndAsOne) {
    // In "ab\r\nc" the offsets are a0 b1 CR2 LF3 c4 end5: Right goes 1, 2, then jumps 2 to 4 over
    // the line end, then 5 and stays at the end; Left mirrors it 4, 2, 1, 0, 0.
    EXPECT_EQ((std::vector<DWORD>{1, 2, 4, 5, 5}), Walk("ab\r\nc", 0, {kRight, kRight, kRight, kRight, kRight}));
    EXPECT_EQ((std::vector<DWORD>{4, 2, 1, 0, 0}), Walk("ab\r\nc", 5, {kLeft, kLeft, kLeft, kLeft, kLeft}));
    // Without Shift an arrow lands on the selection's side; with it the selection grows.
    SetWindowTextA(edit, "abcdef");
    // Selects "bcd" (1 to 4), so plain Left must collapse to the left edge at 1 rather than step
    // from the caret.
    SendMessageA(edit, EM_SETSEL, 1, 4);
    Press(edit, kLeft);
    EXPECT_EQ(1u, Caret(edit));
    EXPECT_TRUE(Press(edit, {VK_SHIFT, VK_RIGHT}));
    // Shift+Right grows the selection to 1..2; Ctrl adds a word step, and "abcdef" has no blank,
    // so the end reaches 6.
    EXPECT_TRUE(Press(edit, {VK_SHIFT, VK_CONTROL, VK_RIGHT}));
    DWORD a = 0, b = 0;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
    EXPECT_EQ(1u, a);
    EXPECT_EQ(6u, b);
    // The high bit of GetKeyState is set while a key is down, so zero shows the chord released
    // Ctrl.
    EXPECT_EQ(0, GetKeyState(VK_CONTROL) & 0x8000) << "keys are let go after the chord";
}

TEST_F(Edit, CtrlArrowsMoveByWordsAtBlanksOrThroughTheProcedure) {
    // Offsets in "one two-x  end": blank at 3, "two-x" at 4..8, blanks at 9 and 10, "end" at
    // 11..13, end at 14. Without a procedure the dash is no break, so words start at 4 and 11,
    // then the text end.
    EXPECT_EQ((std::vector<DWORD>{4, 11, 14, 14}), Walk("one two-x  end", 0, {kWordRight, kWordRight, kWordRight, kWordRight}));
    EXPECT_EQ((std::vector<DWORD>{11, 4, 0, 0}), Walk("one two-x  end", 14, {kWordLeft, kWordLeft, kWordLeft, kWordLeft}));
    // A fresh edit reports no word-break procedure (0).
    EXPECT_EQ(0, SendMessageA(edit, EM_GETWORDBREAKPROC, 0, 0));
    SendMessageA(edit, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&DashBreaks));
    EXPECT_EQ(reinterpret_cast<LRESULT>(&DashBreaks), SendMessageA(edit, EM_GETWORDBREAKPROC, 0, 0));
    // With DashBreaks installed the stops become 8 and 14 going right and 8 and 0 going left, so 4
    // and 11 are no longer stops.
    EXPECT_EQ((std::vector<DWORD>{8, 14}), Walk("one two-x  end", 0, {kWordRight, kWordRight}));
    EXPECT_EQ((std::vector<DWORD>{8, 0}), Walk("one two-x  end", 14, {kWordLeft, kWordLeft}));
}

// ---- the folder choice ----

struct FolderChoice : ::testing::Test {
    // The dialog runs modally on this thread while the test thread drives it through the driver.
    uitest::UiThread ui;
    std::string base;
    void SetUp() override {
        base = winlayer::test::MakeTempDir("browse");
        std::filesystem::create_directories(base + "/alpha/inner");
        std::filesystem::create_directories(base + "/beta");
        std::filesystem::create_directories(base + "/.hidden");
        d::Activate();
    }
    // Every item list the tests get from the shell is freed through the shell allocator, so any
    // one left over shows as a nonzero count.
    void TearDown() override { EXPECT_EQ(0u, winlayer::ShellAllocations()); }

    // Starts the dialog on the ui thread; the future has the chosen path
    // ("" when cancelled or when the folder has no path) and display name.
    std::future<std::pair<std::string, std::string>> Start(UINT flags, LPCITEMIDLIST root = nullptr,
                                                            BFFCALLBACK cb = nullptr, LPARAM data = 0) {
        // Shared so the lambda handed to Async can hold the promise; the future is ready only once
        // the dialog has returned.
        auto p = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
        auto f = p->get_future();
        ui.Async([p, flags, root, cb, data] {
            // When the dialog returns no list, name is reported as "" instead of this buffer.
            char name[MAX_PATH] = "unset";
            BROWSEINFOA bi{};
            bi.pidlRoot = root;
            bi.pszDisplayName = name;
            bi.lpszTitle = "Pick one";
            bi.ulFlags = flags;
            bi.lpfn = cb;
            bi.lParam = data;
            LPITEMIDLIST list = SHBrowseForFolderA(&bi);
            char path[MAX_PATH] = "x";
            std::string chosen;
            // The path lookup fails for an item with no file-system path, leaving chosen empty
            // even though a folder was picked.
            if (list && SHGetPathFromIDListA(list, path)) chosen = path;
            if (list) {
                LPMALLOC m = nullptr;
                SHGetMalloc(&m);
                m->Free(list);
            }
            p->set_value({chosen, list ? name : ""});
        });
        return f;
    }
    HWND Dialog() { return d::WaitFor({.caption = "Browse for Folder", .topLevelOnly = true}); }
    // Opens the tree from "/" along an absolute path and selects its last folder.
    bool Navigate(HWND dlg, const std::string& path) {
        std::vector<std::string> labels{"/"};
        // An absolute path "/a/b" gives the labels {"/", "a", "b"}, one tree level each, starting
        // at the root entry.
        for (const auto& part : std::filesystem::path(path).relative_path()) labels.push_back(part.string());
        return d::OpenTreePath(d::Control(dlg, 0x3741), labels);
    }
};

TEST_F(FolderChoice, ChoosingAFolderGivesItsPathAndName) {
    auto f = Start(BIF_RETURNONLYFSDIRS);
    HWND dlg = Dialog();
    ASSERT_TRUE(dlg);
    EXPECT_EQ("Pick one", d::Text(dlg, 0x3742));
    ASSERT_TRUE(Navigate(dlg, base + "/alpha"));
    HWND tree = d::Control(dlg, 0x3741);
    bool hiddenShown = false, betaShown = false;
    // Siblings of the selected folder are listed: beta must show, while the dot-folder must not.
    for (auto& it : d::TreeItems(tree)) {
        hiddenShown |= it.text == ".hidden";
        betaShown |= it.text == "beta";
    }
    EXPECT_FALSE(hiddenShown);
    EXPECT_TRUE(betaShown);
    ASSERT_TRUE(d::Click(dlg, IDOK));
    auto [path, name] = f.get();
    EXPECT_EQ(base + "/alpha", path);
    EXPECT_EQ("alpha", name);
}

TEST_F(FolderChoice, CancelGivesNothing) {
    auto f = Start(0);
    HWND dlg = Dialog();
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(Navigate(dlg, base + "/beta"));
    ASSERT_TRUE(d::Click(dlg, IDCANCEL));
    EXPECT_EQ("", f.get().first);
}

TEST_F(FolderChoice, AFolderThatVanishedHasNoPath) {
    auto f = Start(0);
    HWND dlg = Dialog();
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(Navigate(dlg, base + "/alpha/inner"));
    // The folder is removed after it is selected and before OK, so the dialog returns an item
    // whose path no longer exists.
    std::filesystem::remove(base + "/alpha/inner");
    ASSERT_TRUE(d::Click(dlg, IDOK));
    auto [path, name] = f.get();
    EXPECT_EQ("", path);
    EXPECT_EQ("inner", name);  // it was chosen; only its path is gone
}

TEST_F(FolderChoice, TypedPathsRootsAndTheCallback) {
    // A typed name is taken below the selected folder.
    auto f = Start(BIF_EDITBOX);
    HWND dlg = Dialog();
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(Navigate(dlg, base));
    // The edit box starts with the selected folder's last name component.
    EXPECT_EQ(std::filesystem::path(base).filename().string(), d::Text(dlg, 0x3744));
    ASSERT_TRUE(d::SetText(dlg, 0x3744, "beta"));
    ASSERT_TRUE(d::Click(dlg, IDOK));
    EXPECT_EQ(base + "/beta", f.get().first);

    // From a root, with the callback choosing the start.
    struct Seen {
        std::string base;
        int initialized = 0;
        std::string lastSelected;
    } seen{base};
    // A lambda with no captures converts to the plain function pointer BFFCALLBACK; its state
    // comes through data as a Seen pointer.
    BFFCALLBACK cb = [](HWND hwnd, UINT msg, LPARAM lp, LPARAM data) -> int {
        auto* s = reinterpret_cast<Seen*>(data);
        if (msg == BFFM_INITIALIZED) {
            ++s->initialized;
            std::string start = s->base + "/alpha/inner";
            // With TRUE the lParam is a path string; start stays alive because SendMessageA
            // returns only after the dialog has handled it.
            SendMessageA(hwnd, BFFM_SETSELECTIONA, TRUE, reinterpret_cast<LPARAM>(start.c_str()));
        }
        if (msg == BFFM_SELCHANGED) {
            char path[MAX_PATH];
            if (SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(lp), path)) s->lastSelected = path;
        }
        return 0;
    };
    // The root's item list as the shell builds them: one item per component.
    LPMALLOC m = nullptr;
    ASSERT_EQ(S_OK, SHGetMalloc(&m));
    std::string rootPath = base + "/alpha";
    size_t size = 2;
    // Each component takes a 2-byte count (itself included) plus its bytes, and 2 zero bytes end
    // the list; for "/a/bc" that is 3 + 4 + 2 = 9 bytes.
    for (const auto& p : std::filesystem::path(rootPath).relative_path()) size += 2 + p.string().size();
    // Allocated through the shell allocator so the Free at the end balances the ShellAllocations
    // count.
    auto* bytes = static_cast<BYTE*>(m->Alloc(size));
    BYTE* at = bytes;
    for (const auto& p : std::filesystem::path(rootPath).relative_path()) {
        USHORT cb2 = static_cast<USHORT>(2 + p.string().size());
        memcpy(at, &cb2, 2);
        memcpy(at + 2, p.string().data(), p.string().size());
        at += cb2;
    }
    memset(at, 0, 2);
    auto root = reinterpret_cast<LPITEMIDLIST>(bytes);
    char check[MAX_PATH];
    // Turning the hand-built list back into a path proves it matches the shell's layout before it
    // is used as the dialog root.
    ASSERT_TRUE(SHGetPathFromIDListA(root, check));
    EXPECT_EQ(rootPath, check);

    auto g = Start(0, root, cb, reinterpret_cast<LPARAM>(&seen));
    HWND dlg3 = Dialog();
    ASSERT_TRUE(dlg3);
    auto items = d::TreeItems(d::Control(dlg3, 0x3741));
    ASSERT_FALSE(items.empty());
    EXPECT_EQ("alpha", items[0].text);  // the root is the tree's top
    ASSERT_TRUE(d::Click(dlg3, IDOK));
    // The callback's start selection stays chosen, so OK returns it, and the callback saw that
    // same path as the last selection change.
    EXPECT_EQ(base + "/alpha/inner", g.get().first);
    EXPECT_EQ(1, seen.initialized);
    EXPECT_EQ(base + "/alpha/inner", seen.lastSelected);
    // Freed only after g.get(), once the dialog that used it as its root has closed.
    m->Free(root);
}

}  // namespace
