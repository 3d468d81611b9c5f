// The extension objects as the mail client sees them: version and context
// handling, the menu command and its texts, reference counts, and the
// registration value.
#include <shlobj.h>

#include <cstring>
#include <filesystem>

#include "CoreFixture.h"
#include "DlgMain.h"
#include "ExchExtension.h"
#include "winlayer/driver.h"

#include <thread>

namespace {

// The mail client's side of one context.
class FakeCallback : public IExchExtCallback {
public:
    explicit FakeCallback(ULONG version, IMAPISession* s = nullptr)
        : version_(version), session_(s) {
        tools = CreateMenu();
    }
    ~FakeCallback() { DestroyMenu(tools); }
    STDMETHOD(QueryInterface)(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(GetVersion)(ULONG* v, ULONG) override {
        *v = version_;
        return S_OK;
    }
    STDMETHOD(GetWindow)(HWND* w) override {
        *w = nullptr;
        return S_OK;
    }
    STDMETHOD(GetMenu)(HMENU* m) override {
        *m = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(GetToolbar)(ULONG, HWND*) override { return E_NOTIMPL; }
    STDMETHOD(GetSession)(LPMAPISESSION* s, LPADRBOOK* ab) override {
        ++sessionCalls;
        if (session_) session_->AddRef();
        *s = session_;
        if (ab) *ab = nullptr;
        return session_ ? S_OK : E_FAIL;
    }
    STDMETHOD(GetObject)(LPMDB*, LPMAPIPROP*) override { return E_NOTIMPL; }
    STDMETHOD(GetSelectionCount)(ULONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetSelectionItem)
    (ULONG, ULONG*, LPENTRYID*, ULONG*, LPTSTR, ULONG, ULONG*, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHOD(GetMenuPos)(ULONG cmd, HMENU* m, ULONG*, ULONG*, ULONG) override {
        *m = cmd == 134 ? tools : nullptr;
        return cmd == 134 ? S_OK : E_FAIL;
    }
    STDMETHOD(GetSharedExtsDir)(LPTSTR, ULONG, ULONG) override { return E_NOTIMPL; }
    STDMETHOD(GetRecipients)(LPADRLIST*) override { return E_NOTIMPL; }
    STDMETHOD(SetRecipients)(LPADRLIST) override { return E_NOTIMPL; }
    STDMETHOD(GetNewMessageSite)
    (ULONG, LPMAPIFOLDER, LPPERSISTMESSAGE, LPMESSAGE*, LPMAPIMESSAGESITE*, LPMAPIVIEWCONTEXT*,
     ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHOD(RegisterModeless)(LPMAPIVIEWADVISESINK, HWND) override { return E_NOTIMPL; }
    STDMETHOD(ChooseFolder)(LPMAPIFOLDER*) override { return E_NOTIMPL; }

    HMENU tools;
    int sessionCalls = 0;

private:
    ULONG version_;
    IMAPISession* session_;
};

using ExtensionTest = CoreTest;

TEST_F(ExtensionTest, OnlyTheRightGenerationIsAcceptedAndOnlyInItsContexts) {
    struct Case {
        ULONG version;
        ULONG context;
        HRESULT result;
    } cases[] = {
        {0x000D0000, EECONTEXT_VIEWER, S_OK},
        {0x000DFFFF, EECONTEXT_SEARCHVIEWER, S_OK},
        {0x000D1234, EECONTEXT_PROPERTYSHEETS, S_OK},
        {0x000D0000, EECONTEXT_REMOTEVIEWER, S_FALSE},
        {0x000D0000, EECONTEXT_TASK, S_FALSE},
        {0x000D0000, EECONTEXT_READNOTEMESSAGE, S_FALSE},
        {0x000C0000, EECONTEXT_VIEWER, S_FALSE},
        {0x000E0000, EECONTEXT_VIEWER, S_FALSE},
        {0x000C0000, EECONTEXT_SESSION, S_FALSE},
    };
    for (const auto& t : cases) {
        CFilterCore& c = NewCore();
        FakeCallback cb(t.version, session);
        auto* ext = new CExchExtension(&c);
        EXPECT_EQ(ext->Install(&cb, t.context, 0), t.result)
            << std::hex << t.version << " " << t.context;
        EXPECT_EQ(cb.sessionCalls, 0);
        EXPECT_EQ(ext->Release(), 0u);
    }
}

TEST_F(ExtensionTest, TheSessionContextStartsTheFilterAndItsReleaseEndsIt) {
    CFilterCore& c = NewCore();
    c.session->Release();
    c.session = nullptr;
    FakeCallback cb(0x000D0000, session);
    auto* ext = new CExchExtension(&c);
    EXPECT_EQ(ext->Install(&cb, EECONTEXT_SESSION, 0), S_OK);
    EXPECT_EQ(c.session, session);
    EXPECT_NE(c.adviseConnection, 0u);
    EXPECT_TRUE(c.junkFolder);
    ext->Release();
    EXPECT_EQ(c.adviseConnection, 0u);
    EXPECT_FALSE(c.store);
    EXPECT_EQ(c.session, nullptr);
}

TEST_F(ExtensionTest, TheMenuItemGoesIntoTheToolsMenuOfTheViewers) {
    for (ULONG context : {EECONTEXT_VIEWER, EECONTEXT_SEARCHVIEWER, EECONTEXT_PROPERTYSHEETS}) {
        CFilterCore& c = NewCore();
        FakeCallback cb(0x000D0000);
        auto* ext = new CExchExtension(&c);
        ASSERT_EQ(ext->Install(&cb, context, 0), S_OK);
        IExchExtCommands* cmds = nullptr;
        ASSERT_EQ(ext->QueryInterface(IID_IExchExtCommands, reinterpret_cast<void**>(&cmds)), S_OK);
        UINT base = 1000;
        EXPECT_EQ(cmds->InstallCommands(&cb, nullptr, nullptr, &base, nullptr, 0, 0), S_FALSE);
        bool viewer = context != EECONTEXT_PROPERTYSHEETS;
        if (viewer) {
            EXPECT_EQ(base, 1002u);
            ASSERT_EQ(GetMenuItemCount(cb.tools), 2);
            EXPECT_EQ(GetMenuItemID(cb.tools, 0), 1000u);
            EXPECT_EQ(GetMenuItemID(cb.tools, 1), 1001u);
            char text[64] = {0};
            GetMenuStringA(cb.tools, 1001, text, sizeof text, MF_BYCOMMAND);
            EXPECT_STREQ(text, "Spindrel");
        } else {
            EXPECT_EQ(base, 1000u);
            EXPECT_EQ(GetMenuItemCount(cb.tools), 0);
        }
        UINT own = viewer ? 1001 : 0;
        int opened = CDlgMain::opened;
        // The main window runs modally until it is closed.
        std::thread user([] {
            if (HWND w = winlayer::driver::WaitForDialog(4027)) winlayer::driver::PressKey(w, VK_ESCAPE);
        });
        EXPECT_EQ(cmds->DoCommand(&cb, own), S_OK);
        user.join();
        winlayer::driver::Deactivate();
        EXPECT_EQ(CDlgMain::opened - opened, 1);
        EXPECT_EQ(cmds->DoCommand(&cb, 999), S_FALSE);
        EXPECT_EQ(cmds->Help(&cb, own), S_OK);
        EXPECT_EQ(cmds->Help(&cb, 999), S_FALSE);

        char buf[64];
        strcpy(buf, "untouched");
        EXPECT_EQ(cmds->QueryHelpText(own, EECQHT_STATUS, buf, sizeof buf), S_OK);
        EXPECT_STREQ(buf, "Synchronizes the folders");
        EXPECT_EQ(cmds->QueryHelpText(own, EECQHT_TOOLTIP, buf, 4), S_OK);
        EXPECT_STREQ(buf, "Tam");
        strcpy(buf, "untouched");
        EXPECT_EQ(cmds->QueryHelpText(own, 3, buf, sizeof buf), S_OK);
        EXPECT_STREQ(buf, "untouched");
        EXPECT_EQ(cmds->QueryHelpText(999, EECQHT_STATUS, buf, sizeof buf), S_FALSE);

        TBBUTTON button{};
        EXPECT_EQ(cmds->QueryButtonInfo(EETBID_STANDARD, 1, &button, buf, sizeof buf, 0), S_FALSE);
        EXPECT_EQ(cmds->QueryButtonInfo(EETBID_STANDARD, 0, &button, buf, sizeof buf, 0), S_OK);
        EXPECT_EQ(button.idCommand, int(own));
        EXPECT_EQ(button.fsState, TBSTATE_ENABLED);
        EXPECT_EQ(button.fsStyle, TBSTYLE_BUTTON);
        EXPECT_EQ(button.iString, -1);
        EXPECT_STREQ(buf, "Tamsurin");
        EXPECT_EQ(cmds->ResetToolbar(EETBID_STANDARD, 0), S_OK);
        cmds->Release();
        ext->Release();
    }
}

TEST_F(ExtensionTest, SubObjectsKeepTheirOwnerAliveAndOnlyTheCommandsAreHandedOut) {
    CFilterCore& c = NewCore();
    auto* ext = new CExchExtension(&c);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(ext->QueryInterface(IID_IExchExtSessionEvents, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    IUnknown* self = nullptr;
    ASSERT_EQ(ext->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)), S_OK);
    EXPECT_EQ(self, static_cast<IUnknown*>(ext));
    EXPECT_EQ(self->Release(), 1u);
    IExchExtCommands* cmds = nullptr;
    ASSERT_EQ(ext->QueryInterface(IID_IExchExtCommands, reinterpret_cast<void**>(&cmds)), S_OK);
    EXPECT_EQ(ext->refCount, 2);
    IUnknown* again = nullptr;
    ASSERT_EQ(cmds->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, static_cast<IUnknown*>(cmds));
    again->Release();
    // The client lets go of the extension first; its commands still work.
    EXPECT_EQ(ext->Release(), 1u);
    EXPECT_EQ(cmds->ResetToolbar(EETBID_STANDARD, 0), S_OK);
    EXPECT_EQ(cmds->Release(), 0u);  // the owner goes with it
}

TEST_F(ExtensionTest, RegistrationWritesTheValueAndClearsTheClientsCache) {
    char appData[512] = {0};
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, appData, CSIDL_LOCAL_APPDATA, TRUE));
    std::string cacheDir = std::string(appData) + "/Microsoft/Outlook";
    std::filesystem::create_directories(cacheDir);
    winlayer::test::WriteAll(cacheDir + "/extend.dat", "cache");

    // The extensions key does not exist yet: it is created.
    ASSERT_EQ(RegisterExtension("/opt/spindrel/libVantrel.so"), S_OK);
    EXPECT_FALSE(std::filesystem::exists(cacheDir + "/extend.dat"));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, SPINDREL_EXTENSIONS_KEY, &key), ERROR_SUCCESS);
    char text[600] = {0};
    DWORD size = sizeof text, type = 0;
    ASSERT_EQ(
        RegQueryValueExA(key, "Spindrel", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_STREQ(text, "4.0;/opt/spindrel/libVantrel.so;1;11010000000101");
    EXPECT_EQ(size, strlen(text) + 1);

    ASSERT_EQ(UnregisterExtension(), S_OK);
    size = sizeof text;
    EXPECT_NE(
        RegQueryValueExA(key, "Spindrel", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
        ERROR_SUCCESS);
    RegCloseKey(key);
    // Nothing to remove is no failure.
    EXPECT_EQ(UnregisterExtension(), S_OK);
}

}  // namespace
