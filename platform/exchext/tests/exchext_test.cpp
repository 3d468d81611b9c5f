#include <gtest/gtest.h>

#include <cstddef>

#include "exchext.h"

namespace {

// An extension as a library writes one: every method overrides its slot.
struct Extension : IExchExt, IExchExtCommands {
    ULONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IExchExt) {
            *out = static_cast<IExchExt*>(this);
        } else if (iid == IID_IExchExtCommands) {
            *out = static_cast<IExchExtCommands*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        ++refs;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP Install(LPEXCHEXTCALLBACK, ULONG context, ULONG) override {
        return context == EECONTEXT_SESSION ? S_OK : S_FALSE;
    }
    STDMETHODIMP InstallCommands(LPEXCHEXTCALLBACK, HWND, HMENU, UINT* base, LPTBENTRY, UINT,
                                 ULONG) override {
        *base += 2;
        return S_FALSE;
    }
    STDMETHODIMP_(VOID) InitMenu(LPEXCHEXTCALLBACK) override {}
    STDMETHODIMP DoCommand(LPEXCHEXTCALLBACK, UINT) override { return S_FALSE; }
    STDMETHODIMP Help(LPEXCHEXTCALLBACK, UINT) override { return S_FALSE; }
    STDMETHODIMP QueryHelpText(UINT, ULONG, LPTSTR, UINT) override { return S_FALSE; }
    STDMETHODIMP QueryButtonInfo(ULONG, UINT, LPTBBUTTON button, LPTSTR, UINT, ULONG) override {
        button->fsState = TBSTATE_ENABLED;
        button->fsStyle = TBSTYLE_BUTTON;
        button->iString = -1;
        return S_OK;
    }
    STDMETHODIMP ResetToolbar(ULONG, ULONG) override { return S_OK; }
};

TEST(ExtensionInterfaces, AnExtensionAnswersThroughItsInterfaces) {
    Extension ext;
    IExchExt* e = &ext;
    IExchExtCommands* commands = nullptr;
    ASSERT_EQ(S_OK, e->QueryInterface(IID_IExchExtCommands, reinterpret_cast<void**>(&commands)));
    UINT base = 1000;
    EXPECT_EQ(S_FALSE, commands->InstallCommands(nullptr, nullptr, nullptr, &base, nullptr, 0, 0));
    EXPECT_EQ(1002u, base);
    void* none = &ext;
    EXPECT_EQ(E_NOINTERFACE, e->QueryInterface(IID_IExchExtSessionEvents, &none));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(S_OK, e->Install(nullptr, EECONTEXT_SESSION, 0));
    EXPECT_EQ(S_FALSE, e->Install(nullptr, EECONTEXT_TASK, 0));
}

TEST(ExtensionInterfaces, ToolbarButtonHasTheWindowsLayout) {
    // dwData follows the padded state bytes at pointer alignment.
    EXPECT_EQ(2 * sizeof(int) + sizeof(void*), offsetof(TBBUTTON, dwData));
    EXPECT_EQ(2 * sizeof(int) + 3 * sizeof(void*), sizeof(TBBUTTON));
    EXPECT_EQ(0x000D0000u, EECBGV_BUILDVERSION_MAJOR & EECBGV_BUILDVERSION_MAJOR_MASK);
}

}  // namespace
