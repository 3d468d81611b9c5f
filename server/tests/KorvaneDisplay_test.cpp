// Korvane's windows on a real (virtual) X display: what a person sees, and a
// real click and real typing through the X server reaching the registry.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "FilterServerClient.h"
#include "KorvaneProcess.h"
#include "WordListText.h"
#include "winlayer/driver.h"
#include "winlayer/display_test.h"
#include "winsvc.h"

using namespace winlayer::test;

namespace {

bool WaitFor(const std::function<bool()>& cond) {
    return WaitUntil(cond, 10000);
}

// korvane on the test's display, serving the driver.
class KorvaneOnDisplay : public DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MapServerEndpoint();
        setenv("WINLAYER_DRIVER", "1", 1);
        server_ = std::make_unique<KorvaneProcess>(InstallKorvane(), std::vector<std::string>{});
        ASSERT_TRUE(server_->WaitListening());
        ASSERT_TRUE(driver_.Connect(MachineDir() + "/winlayer-driver.sock")) << driver_.error;
    }
    void TearDown() override {
        if (server_ && server_->Running()) {
            server_->Signal(SIGTERM);
            server_->Wait();
        }
        DisplayTest::TearDown();
    }
    // The items of a window's menu bar ("menubar <hwnd>") or of the open menu
    // ("popupitems"): text and rectangle on the screen.
    std::vector<std::pair<std::string, RECT>> Items(const std::string& command) {
        std::vector<std::pair<std::string, RECT>> items;
        for (auto& l : Lines(command)) {
            std::istringstream in(l);
            std::string id, text;
            RECT r{};
            in >> id >> r.left >> r.top >> r.right >> r.bottom;
            std::getline(in >> std::ws, text);
            items.emplace_back(winlayer::driver::Unescape(text), r);
        }
        return items;
    }

    std::unique_ptr<KorvaneProcess> server_;
};

}  // namespace

TEST_F(KorvaneOnDisplay, SettingsDialogIsDrawnAndARealClickAndTypingChangeTheRegistry) {
    One("waitdialog 102 5000");
    Lines("traymenu " + Tray() + " 32772");
    std::string settings = One("waitdialog 130 5000");
    std::string check = One("control " + settings + " 1005"), port = One("control " + settings + " 1001");
    std::string label = One("control " + settings + " 1004");
    RECT dlg = Rect(settings), box = Rect(check), edit = Rect(port), learn = Rect(label);
    // The dialog is on the screen where the model has it, in the dialog face.
    ASSERT_TRUE(WaitFor([&] {
        Screenshot s = x_.Shot();
        return s.At(dlg.left + 3, dlg.bottom - 3) == kFace && s.At(box.left + 6, (box.top + box.bottom) / 2) == 0xFFFFFF;
    })) << "the dialog was not drawn";
    Screenshot before = x_.Shot();
    // An unchecked box is white inside; the check box's text is drawn beside it, inside the control.
    EXPECT_EQ(CheckMarkDark(before, box), 0);
    EXPECT_GT(before.Dark(box.left + 17, box.top, box.right, box.bottom), 20);
    EXPECT_EQ(before.Dark(learn.right, learn.top, learn.right + 4, learn.bottom), 0) << "text beyond its control";

    // A real click on the box checks it, and it is drawn checked.
    ASSERT_EQ(x_.Click(box.left + 6, (box.top + box.bottom) / 2), 0);
    ASSERT_TRUE(WaitFor([&] { return Read(check, "check") == "1"; }));
    ASSERT_TRUE(WaitFor([&] { return CheckMarkDark(x_.Shot(), box) > 5; }))
        << "the box was not drawn checked";

    // Real typing into the port field: click at its end, erase, type.
    ASSERT_EQ(x_.Click(edit.right - 3, (edit.top + edit.bottom) / 2), 0);
    ASSERT_EQ(x_.Key("BackSpace BackSpace BackSpace BackSpace BackSpace"), 0);
    ASSERT_EQ(x_.Type("4711"), 0);
    ASSERT_TRUE(WaitFor([&] { return Read(port, "text") == "4711"; })) << Read(port, "text");
    // Return is the default button: the dialog closes and saves.
    ASSERT_EQ(x_.Key("Return"), 0);
    ASSERT_TRUE(WaitFor([&] { return !driver_.Command("dialog\t130"); }));

    HKEY key;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Dunmorrow\\Korvane", &key), 0);
    DWORD value = 0, size = 4, type = 0;
    RegQueryValueExA(key, "Port", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    EXPECT_EQ(value, 4711u);
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", &key), 0);
    char run[600] = "";
    size = sizeof run;
    EXPECT_EQ(RegQueryValueExA(key, "Korvane", nullptr, &type, reinterpret_cast<BYTE*>(run), &size), 0);
    RegCloseKey(key);
}

TEST_F(KorvaneOnDisplay, TheGermanTextsOfTheWindowsReadBackFromTheScreen) {
    if (!HaveGermanOcr()) GTEST_SKIP() << "tesseract with German data missing (scripts/setup installs it)";
    std::string activity = One("waitdialog 102 5000");
    Lines("traymenu " + Tray() + " 32773");  // "Anzeigen"
    RECT a = Rect(activity);
    ASSERT_TRUE(DrawnAt(a)) << "the activity window was not drawn";
    // The labels, umlauts in the right code page included, in the client area below the menu bar.
    auto bar = Items("menubar " + activity);
    ASSERT_FALSE(bar.empty());
    a.top = bar.back().second.bottom;
    std::string read = ReadBack(x_.Shot(), a);
    for (const char* want : {"Aktivitäten", "Läuft als Programm", "Datenbank"})
        EXPECT_NE(read.find(want), std::string::npos) << want << " not in: " << read;

    Lines("menu " + activity + " 32772");  // "Einstellungen"
    std::string settings = One("waitdialog 130 5000");
    RECT d = Rect(settings);
    ASSERT_TRUE(DrawnAt(d)) << "the dialog was not drawn";
    read = ReadBack(x_.Shot(), d);
    for (const char* want : {"Netzwerk", "Programmstart", "Mit Windows starten", "Lerndatei anlegen", "Dienste"})
        EXPECT_NE(read.find(want), std::string::npos) << want << " not in: " << read;
}

TEST_F(KorvaneOnDisplay, TheActivityWindowsCopyIsOnTheDisplaysClipboard) {
    if (!HaveProgram("xclip")) GTEST_SKIP() << "xclip missing";
    std::string activity = One("waitdialog 102 5000");
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    ASSERT_EQ(AddLogLine(reinterpret_cast<unsigned char*>(const_cast<char*>("PC1 gestartet"))), 0);
    double p = -1;
    ASSERT_EQ(ClassifyOnServer(L("free|1;money|2;").c_str(), "Angebot", 15, &p), 0);
    Lines("menu " + activity + " 32778");  // "Kopieren"
    // The display's programs paste the same lines, with LF line ends.
    std::string copied = winlayer::driver::Unescape(One("clipboard")), expected;
    for (char c : copied)
        if (c != '\r') expected += c;
    ASSERT_EQ(expected.rfind("PC1 gestartet\nMsg 'Angebot'", 0), 0u) << expected;
    std::string pasted;
    EXPECT_TRUE(WaitFor([&] {
        pasted = x_.Read("xclip -o -selection clipboard", 5).out;
        return !pasted.empty();
    })) << "nothing on the display's clipboard";
    EXPECT_EQ(pasted, expected);
}

TEST_F(KorvaneOnDisplay, ARealClickOnTheMenuBarOpensItsMenuAndAClickOnAnItemRunsIt) {
    std::string activity = One("waitdialog 102 5000");
    Lines("traymenu " + Tray() + " 32773");  // "Anzeigen"
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    ASSERT_EQ(AddLogLine(reinterpret_cast<unsigned char*>(const_cast<char*>("PC1 gestartet"))), 0);
    RECT a = Rect(activity);
    auto bar = Items("menubar " + activity);
    ASSERT_EQ(bar.size(), 3u);
    EXPECT_EQ(bar[0].first, "Datei");
    EXPECT_EQ(bar[1].first, "Bearbeiten");
    EXPECT_EQ(bar[2].first, "Einstellungen");
    // One row at the top of the window; every item's text drawn inside its item.
    const RECT& edit = bar[1].second;
    ASSERT_TRUE(WaitFor([&] { return x_.Shot().Dark(edit.left, edit.top, edit.right, edit.bottom) > 20; }))
        << "the menu bar was not drawn";
    Screenshot shot = x_.Shot();
    for (auto& [text, r] : bar) {
        EXPECT_EQ(r.top, a.top) << text;
        EXPECT_LE(r.right, a.right) << text;
        EXPECT_GT(shot.Dark(r.left, r.top, r.right, r.bottom), 20) << text;
        EXPECT_EQ(shot.Dark(r.right - 3, r.top, r.right, r.bottom), 0) << text << " is clipped";
    }
    if (HaveGermanOcr()) {
        RECT strip{a.left, a.top, a.right, bar.back().second.bottom};
        std::string read = ReadBack(shot, strip, 7);
        EXPECT_NE(read.find("Datei Bearbeiten Einstellungen"), std::string::npos) << read;
    }

    // A click on "Bearbeiten" opens its menu below it.
    auto centre = [](const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
    auto shownMenu = [&](const char* first, size_t count) {
        std::vector<std::pair<std::string, RECT>> menu;
        bool open = WaitFor([&] {
            if (!Driver().Command("popup")) return false;
            menu = Items("popupitems");
            return menu.size() == count && menu[0].first == first && menu[0].second.bottom > 0;
        });
        return open ? menu : std::vector<std::pair<std::string, RECT>>{};
    };
    POINT b = centre(edit);
    ASSERT_EQ(x_.Click(b.x, b.y), 0);
    auto menu = shownMenu("Kopieren", 2);
    ASSERT_FALSE(menu.empty()) << "the menu did not open";
    EXPECT_GE(menu[0].second.top, edit.bottom);
    EXPECT_LE(std::abs(menu[0].second.left - edit.left), 4);

    // Moving along the bar switches menus; back on "Bearbeiten", a click on "Kopieren" copies.
    POINT e = centre(bar[2].second);
    ASSERT_EQ(x_.MoveTo(e.x, e.y), 0);
    ASSERT_FALSE(shownMenu("Optionen", 1).empty()) << "moving along the bar did not switch menus";
    ASSERT_EQ(x_.MoveTo(b.x, b.y), 0);
    menu = shownMenu("Kopieren", 2);
    ASSERT_FALSE(menu.empty());
    POINT k = centre(menu[0].second);
    ASSERT_EQ(x_.Click(k.x, k.y), 0);
    ASSERT_TRUE(WaitFor([&] { return winlayer::driver::Unescape(One("clipboard")).rfind("PC1 gestartet", 0) == 0; }))
        << "the command did not run";
    EXPECT_FALSE(Driver().Command("popup")) << "the menu stayed open";
}
