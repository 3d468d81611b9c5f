/*
 * Tests how the client reads extension registrations and drives a test extension through its life:
 * parsing the registry value, installing one object per marked context, declining by build
 * version, routing menu commands and help text, and the order of shutdown. The ClientTest fixture
 * clears the registrations, the call log and the extension's config before each test. A test
 * registers the test library, may write that config, and starts a client. It then checks the calls
 * the extension wrote to its log, one per line and in order.
 */
#include <winlayer/driver.h>

#include "fixture.h"

namespace {

using clienttest::ClientTest;
using clienttest::Contains;
using clienttest::IndexOf;

// The cases fix the value's layout: version "4.0", a non-empty library path, an ordinal or an
// entry name, then a string of flags whose character at position i marks context i. For example,
// "11010000000101" has a '1' at positions 1, 2, 4, 12 and 14. An empty ordinal field means ordinal
// 1. With an entry name the ordinal is 0 and a trailing fifth field is ignored. A character other
// than '1' leaves its context unmarked. An empty path, version 3.0, ordinal 0, ordinal 70000 or a
// missing flags field is refused.
TEST(ExtensionValue, ParsesThePublishedFormat) {
    struct Case {
        const char* value;
        bool ok;
        WORD ordinal;
        const char* entryName;
        std::vector<ULONG> contexts;
    };
    const Case cases[] = {
        {"4.0;/opt/x/libVantrel.so;1;11010000000101", true, 1, "", {1, 2, 4, 12, 14}},
        {"4.0;/opt/x/lib.so;;1", true, 1, "", {1}},
        {"4.0;/opt/x/lib.so;ExchEntryPoint;01;1111", true, 0, "ExchEntryPoint", {2}},
        {"4.0;/opt/x/lib.so;7;111111111111111111",
         true,
         7,
         "",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"4.0;/opt/x/lib.so;1;1x1", true, 1, "", {1, 3}},
        {"4.0;;1;1", false, 0, "", {}},
        {"3.0;/opt/x/lib.so;1;1", false, 0, "", {}},
        {"4.0;/opt/x/lib.so;0;1", false, 0, "", {}},
        {"4.0;/opt/x/lib.so;70000;1", false, 0, "", {}},
        {"4.0;/opt/x/lib.so;1", false, 0, "", {}},
        {"", false, 0, "", {}},
    };
    for (const auto& c : cases) {
        mailclient::ExtensionEntry e;
        std::string why;
        // why holds the parser's reason, printed when the result differs from the expected one.
        ASSERT_EQ(c.ok, mailclient::ParseExtensionValue("X", c.value, &e, &why))
            << c.value << ": " << why;
        if (!c.ok) continue;
        EXPECT_EQ(c.ordinal, e.ordinal) << c.value;
        EXPECT_EQ(c.entryName, e.entryName) << c.value;
        std::vector<ULONG> contexts;
        // contexts is indexed from 1, so this collects the marked context numbers 1..kContextCount
        // in rising order, to compare with the expected list.
        for (ULONG i = 1; i <= mailclient::kContextCount; ++i)
            if (e.contexts[i]) contexts.push_back(i);
        EXPECT_EQ(c.contexts, contexts) << c.value;
    }
}

// The default flags mark contexts 1, 2, 4, 12 and 14, so the entry point runs five times. The
// config line "decline 4" makes the install for context 4 return S_FALSE, so 4 is reported as
// declined and released at once, while the other four stay installed.
TEST_F(ClientTest, InstallsEachMarkedContextAndReleasesThemBeforeLogoffAndUnload) {
    RegisterTestExtension();
    Configure("decline 4\n");
    StartClient();
    auto state = client->Extensions();
    ASSERT_EQ(1u, state.size());
    EXPECT_TRUE(state[0].loaded);
    EXPECT_EQ((std::vector<ULONG>{1, 2, 12, 14}), state[0].installed);
    EXPECT_EQ((std::vector<ULONG>{4}), state[0].declined);
    // The viewer's commands: separator 1000, item 1001, base left at 1002.
    EXPECT_EQ((std::vector<UINT>{1000, 1001}), state[0].commands);
    auto calls = Calls();
    EXPECT_EQ(5, std::count(calls.begin(), calls.end(), "entry"));
    EXPECT_TRUE(Contains(calls, "install 1 version=000D0FA0 -> S_OK"));
    EXPECT_TRUE(Contains(calls, "install 4 version=000D0FA0 -> S_FALSE"));
    EXPECT_TRUE(Contains(calls, "release 4"));  // the declined object went at once
    EXPECT_TRUE(Contains(calls, "commands base=1000"));
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "commands base=1000"));  // viewer only
    // The extension found "Extras" by command 134, which the client answers
    // with that menu; it holds the extension's items and nothing of the
    // client's that would do nothing, and it does not begin with the
    // separator the extension put before its item.
    HMENU bar = GetMenu(client->MainWindow());
    auto menus = winlayer::driver::MenuItems(bar);
    ASSERT_EQ(3u, menus.size());
    EXPECT_EQ("E&xtras", menus[2].text);
    auto items = winlayer::driver::MenuItems(GetSubMenu(bar, 2));
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(1001u, items[0].id);
    EXPECT_EQ("Testerweiterung", items[0].text);

    // Only the calls logged during Stop are compared, taken from the log's length before it.
    size_t before = Calls().size();
    client->Stop();
    calls = Calls();
    std::vector<std::string> shutdown(calls.begin() + static_cast<long>(before), calls.end());
    // Notifications were stopped first (the advise is gone), the session's
    // object goes last while the session still works, then the library.
    EXPECT_EQ((std::vector<std::string>{"release 14", "release 12", "release 2", "release 1",
                                        "unadvise not found", "session alive", "unload"}),
              shutdown);
}

// The flags "11" mark contexts 1 and 2, so an accepted build installs two objects. The cases take
// both ends of 000D0000..000DFFFF, which install, and the builds just outside that range, which
// install nothing.
TEST_F(ClientTest, BuildVersionOfAnotherGenerationIsDeclinedEverywhere) {
    RegisterTestExtension("11");
    struct Case {
        ULONG build;
        bool installed;
    };
    for (Case c : {Case{0x000D0000, true}, Case{0x000DFFFF, true}, Case{0x000C1234, false},
                   Case{0x000E0000, false}}) {
        // The log is cleared each round so that the "unload" check sees only this run.
        std::remove(LogPath().c_str());
        options.buildVersion = c.build;
        StartClient();
        auto state = client->Extensions();
        // state[0] is read even when nothing was installed, because the registration itself stays
        // listed.
        EXPECT_EQ(c.installed ? 2u : 0u, state[0].installed.size()) << std::hex << c.build;
        // A library that no context keeps is unloaded at once.
        EXPECT_EQ(!c.installed, Contains(Calls(), "unload")) << std::hex << c.build;
        client->Stop();
    }
    // The machine directory may set the build number.
    options.buildVersion = 0;
    ASSERT_EQ(ERROR_SUCCESS, mailclient::SetBuildVersion(0x000C0001));
    std::remove(LogPath().c_str());
    StartClient();
    EXPECT_EQ(0x000C0001u, client->BuildVersion());
    EXPECT_TRUE(Contains(Calls(), "install 1 version=000C0001 -> S_FALSE"));
    client->Stop();
    // The machine directory is shared by the process's tests and the fixture does not reset the
    // build, so the default is written back here.
    ASSERT_EQ(ERROR_SUCCESS, mailclient::SetBuildVersion(mailclient::kDefaultBuildVersion));
}

// Command 1001 is the item the extension added to the Extras menu. Choosing it reaches the
// extension together with a window.
TEST_F(ClientTest, MenuCommandAndStatusTextReachTheExtension) {
    RegisterTestExtension();
    StartClient();
    HWND main = client->MainWindow();
    ASSERT_TRUE(winlayer::driver::ChooseMenu(main, 1001));
    EXPECT_TRUE(Contains(Calls(), "command 1001 window=yes"));
    // Choosing the item shows its help text in the status bar.
    SendMessageA(main, WM_MENUSELECT, MAKEWPARAM(1001, MF_STRING),
                 reinterpret_cast<LPARAM>(GetMenu(main)));
    EXPECT_EQ("Testet die Erweiterung", winlayer::driver::Text(main, mailclient::kStatusBarId));
    EXPECT_TRUE(Contains(Calls(), "helptext 1001 kind=1"));
    // Selecting the client's own Tools command clears the status bar, so the extension's text does
    // not linger.
    SendMessageA(main, WM_MENUSELECT, MAKEWPARAM(mailclient::kToolsCommand, MF_STRING), 0);
    EXPECT_EQ("", winlayer::driver::Text(main, mailclient::kStatusBarId));
}

// Each bad registration gets a stderr line naming it, and the client still starts. Four
// registrations give three entries in Extensions(), of which only the test extension is loaded.
TEST_F(ClientTest, BrokenRegistrationsAreReportedAndTheOthersLoad) {
    ASSERT_EQ(ERROR_SUCCESS, mailclient::RegisterExtension(
                                 "Missing", mailclient::ExtensionValue("/nonexistent/libx.so")));
    ASSERT_EQ(ERROR_SUCCESS, mailclient::RegisterExtension(
                                 "NoEntry", mailclient::ExtensionValue(NOENTRY_LIBRARY)));
    ASSERT_EQ(ERROR_SUCCESS, mailclient::RegisterExtension("Garbled", "not a value"));
    RegisterTestExtension();
    ::testing::internal::CaptureStderr();
    StartClient();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("extension \"Missing\": cannot load /nonexistent/libx.so"))
        << err;
    EXPECT_NE(std::string::npos,
              err.find("extension \"NoEntry\": " NOENTRY_LIBRARY " has no entry point #1"))
        << err;
    EXPECT_NE(std::string::npos, err.find("extension \"Garbled\"")) << err;
    auto state = client->Extensions();
    ASSERT_EQ(3u, state.size());
    int loaded = 0;
    for (const auto& s : state) loaded += s.loaded;
    EXPECT_EQ(1, loaded);
    EXPECT_TRUE(Contains(Calls(), "install 1 version=000D0FA0 -> S_OK"));
}

}  // namespace
