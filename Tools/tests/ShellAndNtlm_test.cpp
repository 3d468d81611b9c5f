// The folder choice, the '~' word breaks, the NTLM check and the property
// identifiers.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "../../platform/ui/tests/ui_test_util.h"
#include "Tools.h"
#include "winlayer/driver.h"
#include "winlayer/modules.h"
#include "winlayer/msgbox.h"
#include "winlayer/shell.h"
#include "winlayer/sspi.h"
#include "winlayer/system.h"
#include "winlayer/testing.h"

namespace d = winlayer::driver;

namespace {

TEST(TildeWordBreak, DelimitersAndWalksBothWays) {
    struct Case {
        const char* text;
        int position;
        int code;
        int result;
    } cases[] = {
        {"a~ b", 1, WB_ISDELIMITER, 1},
        {"a~ b", 2, WB_ISDELIMITER, 0},  // a blank is no delimiter
        {"a~ b", 4, WB_ISDELIMITER, 0},  // the end of the text
        {"ab~~cd", 0, WB_RIGHT, 4},      // past the whole run of '~'
        {"ab~~cd", 2, WB_RIGHT, 4},
        {"ab~~cd", 4, WB_RIGHT, 6},      // no further '~': the length
        {"ab~~cd", 6, WB_RIGHT, 6},
        {"ab~", 0, WB_RIGHT, 3},
        {"ab~~cd", 6, WB_LEFT, 4},
        {"ab~~cd", 4, WB_LEFT, 0},       // back over the run, then the word
        {"ab~~cd", 5, WB_LEFT, 4},
        {"~x", 2, WB_LEFT, 1},
        {"~x", 1, WB_LEFT, 0},           // stops at the start
        {"~~~", 3, WB_LEFT, 0},
        {"x", 0, WB_LEFT, 0},
        {"ab\ncd", 5, WB_LEFT, 3},       // a line feed ends a word
        {"ab\ncd", 3, WB_LEFT, 0},
        {"ab\r\ncd", 4, WB_LEFT, 2},     // a carriage return stops the walk on it
        {"ab\r\ncd", 6, WB_LEFT, 4},
        {"ab\rcd", 5, WB_LEFT, 2},
        {"ab", 1, 7, 0},                 // other codes
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(c.result, TildeWordBreakProc(text.data(), c.position, static_cast<int>(text.size()), c.code))
            << "'" << c.text << "' at " << c.position << " code " << c.code;
    }
}

TEST(TildeWordBreak, EditMovesByWordsWithIt) {
    HWND parent = CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    HWND edit = CreateWindowExA(0, "Edit", "", WS_CHILD | WS_VISIBLE, 0, 0, 90, 20, parent, nullptr, nullptr, nullptr);
    ASSERT_TRUE(edit);
    SetTildeWordBreak(edit);
    SetWindowTextA(edit, "one two~three~~four");
    auto press = [&](int vk) {
        d::PressKeys(edit, {VK_CONTROL, vk});
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        DWORD a = 0, b = 0;
        SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
        return b;
    };
    EXPECT_EQ(8u, press(VK_RIGHT));  // a blank does not break a word here
    EXPECT_EQ(15u, press(VK_RIGHT));
    EXPECT_EQ(19u, press(VK_RIGHT));
    EXPECT_EQ(15u, press(VK_LEFT));
    EXPECT_EQ(8u, press(VK_LEFT));
    EXPECT_EQ(0u, press(VK_LEFT));
    EXPECT_EQ(0u, press(VK_LEFT));
    DestroyWindow(parent);
}

TEST(PropNameToIdentifier, NamesBecomeIdentifiers) {
    struct Case {
        const char* name;
        const char* identifier;
    } cases[] = {
        {"PR_SENDER_NAME", "SenderName"}, {"PR_BODY", "Body"}, {"PR_BODY_", "Body"}, {"PR_", ""},
        {"PR", ""}, {"", ""}, {"PR_ENTRYID", "Entryid"}, {"PR_a_b", "AB"}, {"XYz", "z"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.identifier, PropNameToIdentifier(c.name)) << c.name;
    EXPECT_EQ("", PropNameToIdentifier(nullptr));
}

// ---- the NTLM check ----

class NtlmLogonTest : public ::testing::Test {
protected:
    void SetUp() override {
        winlayer::SetComputerNameOverride("SPINHOST", false);
        remove(winlayer::sspi::AccountsPath().c_str());
        ASSERT_TRUE(winlayer::sspi::SetAccount("anna", "r1ght-Pass"));
        HMODULE m = LoadLibraryA("secur32.dll");
        ASSERT_TRUE(m);
        for (const char* name : kEntries) saved_[name] = GetProcAddress(m, name);
        FreeLibrary(m);
    }
    void TearDown() override {
        winlayer::RemoveModule("secur32.dll");
        winlayer::RegisterModule("secur32.dll", saved_);
        winlayer::ResetComputerNameOverride();
        s_alterToken = nullptr;
        s_stepOfAlter = 0;
    }
    // Nothing of a check may stay behind.
    static void ExpectNothingLeft() {
        auto live = winlayer::sspi::Live();
        EXPECT_EQ(0, live.credentials);
        EXPECT_EQ(0, live.contexts);
        EXPECT_EQ(0, live.buffers);
        EXPECT_EQ(0, winlayer::ModuleLoadCount("secur32.dll"));
        EXPECT_EQ(nullptr, g_securityApis.AcceptSecurityContext);
        EXPECT_EQ(nullptr, g_securityApis.InitializeSecurityContextA);
    }
    static constexpr const char* kEntries[] = {"AcceptSecurityContext",      "AcquireCredentialsHandleA",
                                               "CompleteAuthToken",          "DeleteSecurityContext",
                                               "FreeContextBuffer",          "FreeCredentialsHandle",
                                               "InitializeSecurityContextA", "QuerySecurityPackageInfoA"};
    std::map<std::string, FARPROC> saved_;

    // Wrappers of the package's steps that change a token on its way.
    static inline void (*s_alterToken)(SecBuffer*) = nullptr;
    static inline int s_stepOfAlter = 0;  // 1: the NEGOTIATE, 2: the AUTHENTICATE, ...
    static inline int s_steps = 0;
    static SECURITY_STATUS SEC_ENTRY AlteringInitialize(PCredHandle c, PCtxtHandle x, SEC_CHAR* t, ULONG r, ULONG r1,
                                                        ULONG dr, PSecBufferDesc in, ULONG r2, PCtxtHandle nx,
                                                        PSecBufferDesc out, PULONG attr, PTimeStamp exp) {
        SECURITY_STATUS s = InitializeSecurityContextA(c, x, t, r, r1, dr, in, r2, nx, out, attr, exp);
        if (++s_steps == s_stepOfAlter && s_alterToken) s_alterToken(&out->pBuffers[0]);
        return s;
    }
    static SECURITY_STATUS SEC_ENTRY AlteringAccept(PCredHandle c, PCtxtHandle x, PSecBufferDesc in, ULONG r,
                                                    ULONG dr, PCtxtHandle nx, PSecBufferDesc out, PULONG attr,
                                                    PTimeStamp exp) {
        SECURITY_STATUS s = AcceptSecurityContext(c, x, in, r, dr, nx, out, attr, exp);
        if (++s_steps == s_stepOfAlter && s_alterToken) s_alterToken(&out->pBuffers[0]);
        return s;
    }
};

TEST_F(NtlmLogonTest, RightPasswordOnlyAndNothingStaysLoaded) {
    struct Case {
        const char* domain;
        const char* user;
        const char* password;
        bool logon;
    } cases[] = {
        {"SPINHOST", "anna", "r1ght-Pass", true},
        {"spinhost", "ANNA", "r1ght-Pass", true},
        {".", "anna", "r1ght-Pass", true},
        {"", "anna", "r1ght-Pass", true},
        {"SPINHOST", "anna", "wrong-Pass", false},
        {"SPINHOST", "anna", "", false},
        {"SPINHOST", "nobody", "r1ght-Pass", false},
        {"ELSEWHERE", "anna", "r1ght-Pass", false},
        {"SPINHOST", "", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.logon, NtlmLogon(c.domain, c.user, c.password)) << c.user << "@" << c.domain;
        ExpectNothingLeft();
    }
}

TEST_F(NtlmLogonTest, TokensCutOrChangedInTheExchangeAreNoLogon) {
    winlayer::RegisterModuleEntry("secur32.dll", "InitializeSecurityContextA", winlayer::AsFarProc(&AlteringInitialize));
    winlayer::RegisterModuleEntry("secur32.dll", "AcceptSecurityContext", winlayer::AsFarProc(&AlteringAccept));
    // Steps in order: client NEGOTIATE (1), server CHALLENGE (2), client AUTHENTICATE (3).
    struct Case {
        const char* what;
        int step;
        void (*alter)(SecBuffer*);
    } cases[] = {
        {"cut CHALLENGE", 2, [](SecBuffer* b) { b->cbBuffer -= 12; }},
        {"changed server challenge", 2, [](SecBuffer* b) { static_cast<BYTE*>(b->pvBuffer)[25] ^= 0x40; }},
        {"cut AUTHENTICATE", 3, [](SecBuffer* b) { b->cbBuffer = 50; }},
        {"changed AUTHENTICATE", 3, [](SecBuffer* b) { static_cast<BYTE*>(b->pvBuffer)[b->cbBuffer - 30] ^= 1; }},
    };
    for (const Case& c : cases) {
        s_steps = 0;
        s_stepOfAlter = c.step;
        s_alterToken = c.alter;
        EXPECT_FALSE(NtlmLogon("SPINHOST", "anna", "r1ght-Pass")) << c.what;
        ExpectNothingLeft();
    }
    s_alterToken = nullptr;  // and untouched the wrappers pass
    s_steps = 0;
    EXPECT_TRUE(NtlmLogon("SPINHOST", "anna", "r1ght-Pass"));
}

SECURITY_STATUS SEC_ENTRY NeverFinished(PCredHandle c, PCtxtHandle x, PSecBufferDesc in, ULONG r, ULONG dr,
                                        PCtxtHandle nx, PSecBufferDesc out, PULONG attr, PTimeStamp exp) {
    SECURITY_STATUS s = AcceptSecurityContext(c, x, in, r, dr, nx, out, attr, exp);
    return s == SEC_E_OK ? SEC_I_CONTINUE_NEEDED : s;  // a package that wants one more step
}

TEST_F(NtlmLogonTest, AnUnfinishedExchangeIsNoLogon) {
    winlayer::RegisterModuleEntry("secur32.dll", "AcceptSecurityContext", winlayer::AsFarProc(&NeverFinished));
    EXPECT_FALSE(NtlmLogon("SPINHOST", "anna", "r1ght-Pass"));
    ExpectNothingLeft();
}

TEST_F(NtlmLogonTest, WithoutTheLibraryOrAnEntryPointThereIsNoLogon) {
    winlayer::RemoveModule("secur32.dll");
    EXPECT_EQ(nullptr, LoadSecurityLibrary());
    EXPECT_FALSE(NtlmLogon("SPINHOST", "anna", "r1ght-Pass"));
    ExpectNothingLeft();

    winlayer::RegisterModule("secur32.dll", saved_);
    winlayer::RemoveModuleEntry("secur32.dll", "FreeContextBuffer");
    EXPECT_EQ(nullptr, LoadSecurityLibrary());
    ExpectNothingLeft();

    // CompleteAuthToken alone may be missing.
    winlayer::RegisterModule("secur32.dll", saved_);
    winlayer::RemoveModuleEntry("secur32.dll", "CompleteAuthToken");
    HMODULE m = LoadSecurityLibrary();
    EXPECT_NE(nullptr, m);
    EXPECT_EQ(nullptr, g_securityApis.CompleteAuthToken);
    FreeSecurityLibrary(m);
    EXPECT_TRUE(NtlmLogon("SPINHOST", "anna", "r1ght-Pass"));
    ExpectNothingLeft();
}

size_t g_freed = 0, g_freedDirty = 0;
void CountFree(const void* block, size_t size) {
    ++g_freed;
    auto* p = static_cast<const BYTE*>(block);
    for (size_t i = 0; i < size; ++i)
        if (p[i]) {
            ++g_freedDirty;
            return;
        }
}

TEST_F(NtlmLogonTest, PasswordAndTokenBuffersAreZeroedBeforeTheyAreFreed) {
    for (const char* password : {"r1ght-Pass", "wrong-Pass"}) {
        g_freed = g_freedDirty = 0;
        winlayer::SetHeapFreeHook(&CountFree);
        NtlmLogon("SPINHOST", "anna", password);
        winlayer::SetHeapFreeHook(nullptr);
        EXPECT_EQ(3u, g_freed) << "identity texts and two token buffers";
        EXPECT_EQ(0u, g_freedDirty) << password;
    }
}

// ---- the folder choice ----

struct BrowseForFolderTest : ::testing::Test {
    uitest::UiThread ui;
    std::string base;
    void SetUp() override {
        base = winlayer::test::MakeTempDir("choose");
        std::filesystem::create_directories(base + "/mail/archive");
        d::Activate();
    }
    void TearDown() override { EXPECT_EQ(0u, winlayer::ShellAllocations()); }
    std::future<std::string> Start() {
        auto p = std::make_shared<std::promise<std::string>>();
        auto f = p->get_future();
        ui.Async([p] { p->set_value(BrowseForFolder(nullptr, "Ordner w\xe4hlen", BIF_RETURNONLYFSDIRS)); });
        return f;
    }
    HWND Choose(const std::string& path) {
        HWND dlg = d::WaitFor({.caption = "Browse for Folder", .topLevelOnly = true});
        if (!dlg) return nullptr;
        std::vector<std::string> labels{"/"};
        for (const auto& part : std::filesystem::path(path).relative_path()) labels.push_back(part.string());
        return d::OpenTreePath(d::Control(dlg, 0x3741), labels) ? dlg : nullptr;
    }
};

TEST_F(BrowseForFolderTest, ChosenFolderIsThePath) {
    auto f = Start();
    HWND dlg = Choose(base + "/mail/archive");
    ASSERT_TRUE(dlg);
    EXPECT_EQ("Ordner w\xe4hlen", d::Text(dlg, 0x3742));
    ASSERT_TRUE(d::Click(dlg, IDOK));
    EXPECT_EQ(base + "/mail/archive", f.get());
    EXPECT_TRUE(d::OpenMessageBoxes().empty());
}

TEST_F(BrowseForFolderTest, CancelGivesTheEmptyText) {
    auto f = Start();
    HWND dlg = Choose(base + "/mail");
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(d::Click(dlg, IDCANCEL));
    EXPECT_EQ("", f.get());
    EXPECT_TRUE(d::OpenMessageBoxes().empty());
}

TEST_F(BrowseForFolderTest, AFolderThatVanishedIsReported) {
    auto f = Start();
    HWND dlg = Choose(base + "/mail/archive");
    ASSERT_TRUE(dlg);
    std::filesystem::remove(base + "/mail/archive");
    ASSERT_TRUE(d::Click(dlg, IDOK));
    d::MessageBoxInfo box = d::WaitForMessageBox();
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ("Failed to open directory", box.text);
    ASSERT_TRUE(d::AnswerMessageBox(box.hwnd, IDOK));
    EXPECT_EQ("", f.get());
    auto shown = winlayer::MessageBoxes();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(static_cast<UINT>(MB_ICONHAND), shown.back().type & 0xF0);
}

}  // namespace
