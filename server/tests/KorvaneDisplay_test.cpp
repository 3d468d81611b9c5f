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

TEST_F(KorvaneOnDisplay, TheActivityListAndTheDetailsScrollByTheBarTheWheelAndTheKeys) {
    std::string activity = One("waitdialog 102 5000");
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    for (int i = 1; i <= 20; ++i) {
        std::string line = "Zeile " + std::to_string(i);
        ASSERT_EQ(AddLogLine(reinterpret_cast<unsigned char*>(line.data())), 0);
    }
    std::string words;
    for (int i = 0; i < 40; ++i) words += "wort" + std::to_string(i) + "|1;";
    double p = -1;
    ASSERT_EQ(ClassifyOnServer(L(words).c_str(), "Angebot", 40, &p), 0);  // line 21, with its details
    Lines("traymenu " + Tray() + " 32773");  // "Anzeigen"
    ASSERT_TRUE(DrawnAt(Rect(activity))) << "the activity window was not drawn";
    std::string list = One("control " + activity + " 1000");
    RECT screen = Rect(list);
    auto bar = [&](const std::string& hwnd) { return ScrollViewOf(hwnd); };
    auto mid = [](const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
    // A text the model drew is on the screen where it drew it.
    auto onScreen = [&](const ScrollView& v, const std::string& t) {
        const PaintedOp* op = v.Find(t);
        return op && WaitFor([&] { return x_.Shot().Dark(op->r.left, op->r.top, op->r.right, op->r.bottom) > 10; });
    };
    ScrollView b = bar(list);
    ASSERT_FALSE(IsRectEmpty(&b.down)) << "no scroll bar";
    EXPECT_TRUE(b.Shows("Zeile 1"));
    EXPECT_FALSE(b.Shows("Msg 'Angebot'*"));
    EXPECT_EQ(b.thumb.top, b.up.bottom) << "the first lines show, the thumb is not at the top";
    // Two real clicks on the down arrow scroll two lines and open nothing.
    POINT down = mid(b.down);
    ASSERT_EQ(x_.MoveTo(down.x, down.y, "click --repeat 2 --delay 100 1"), 0);
    ASSERT_TRUE(WaitFor([&] { return !bar(list).Shows("Zeile 2") && bar(list).Shows("Zeile 3"); })) << "the list did not scroll";
    EXPECT_EQ(Read(list, "selection"), "-1") << "a click on the arrow selected a line";
    EXPECT_FALSE(Driver().Command("dialog\t134")) << "a click on the arrow opened the details";
    // The wheel scrolls to the end, the last line whole; the thumb shows it.
    ASSERT_EQ(x_.MoveTo((screen.left + screen.right) / 2, (screen.top + screen.bottom) / 2, "click --repeat 8 --delay 50 5"), 0);
    ASSERT_TRUE(WaitFor([&] { return bar(list).Shows("Msg 'Angebot'*"); })) << "the wheel did not scroll to the end";
    b = bar(list);
    EXPECT_EQ(b.thumb.bottom, b.down.top);
    EXPECT_TRUE(onScreen(b, "Msg 'Angebot'*")) << "the last line is not on the screen";
    // A click on a line selects it; Home shows the first, End the last again.
    ASSERT_EQ(x_.Click(screen.left + 20, b.up.top + 5), 0);
    ASSERT_TRUE(WaitFor([&] { return Read(list, "selection") != "-1"; })) << "the click did not select";
    ASSERT_EQ(x_.Key("Home"), 0);
    ASSERT_TRUE(WaitFor([&] { return Read(list, "selection") == "0" && bar(list).Shows("Zeile 1"); }));
    ASSERT_EQ(x_.Key("End"), 0);
    ASSERT_TRUE(WaitFor([&] { return Read(list, "selection") == "20" && bar(list).Shows("Msg 'Angebot'*"); }));
    ASSERT_EQ(x_.Key("Up Page_Up Down"), 0);
    EXPECT_TRUE(WaitFor([&] { return Read(list, "selection") != "20"; })) << "the arrow keys did not move the selection";

    // The last line's details: more lines than the list shows, reached with End.
    ASSERT_EQ(x_.Key("End"), 0);
    ASSERT_TRUE(WaitFor([&] { return Read(list, "selection") == "20"; }));
    b = bar(list);
    POINT last = mid(b.texts.back().r);
    ASSERT_EQ(x_.MoveTo(last.x, last.y, "click --repeat 2 --delay 80 1"), 0);
    std::string details = One("waitdialog 134 10000");
    ASSERT_FALSE(details.empty()) << "a double click on the line did not open its details";
    std::string lines = One("control " + details + " 1000");
    ASSERT_TRUE(DrawnAt(Rect(details)));
    ScrollView d = bar(lines);
    ASSERT_FALSE(IsRectEmpty(&d.thumb)) << "the details fit: no thumb";
    std::string lastDetail = d.texts.front().text;
    ASSERT_EQ(x_.Click(d.texts.front().r.left + 10, mid(d.texts.front().r).y), 0);
    ASSERT_EQ(x_.Key("End"), 0);
    ASSERT_TRUE(WaitFor([&] { d = bar(lines); return d.thumb.bottom == d.down.top; })) << "End did not scroll the details";
    EXPECT_FALSE(d.Shows(lastDetail));
    POINT thumb = mid(d.thumb);
    // The thumb dragged up shows the first lines again.
    // (as a hand does it: the press is taken before the pointer moves on).
    ASSERT_EQ(x_.MoveTo(thumb.x, thumb.y, "mousedown 1 sleep 0.3 mousemove " + std::to_string(thumb.x) + " " +
                                               std::to_string(d.up.top - 30) + " sleep 0.3 mouseup 1"),
              0);
    EXPECT_TRUE(WaitFor([&] { d = bar(lines); return d.thumb.top == d.up.bottom && d.Shows(lastDetail); }))
        << "the thumb drag did not scroll";
}

TEST_F(KorvaneOnDisplay, DeleteAndTheOtherKeysThatTypeNothingPutNoCharacterIntoAnEdit) {
    One("waitdialog 102 5000");
    Lines("traymenu " + Tray() + " 32772");
    std::string settings = One("waitdialog 130 5000");
    std::string port = One("control " + settings + " 1001");
    RECT edit = Rect(port);
    ASSERT_TRUE(DrawnAt(Rect(settings)));
    std::string before = Read(port, "text");
    ASSERT_GE(before.size(), 3u);
    // The caret at the start of the field: each Delete takes the character after it.
    ASSERT_EQ(x_.Click(edit.left + 2, (edit.top + edit.bottom) / 2), 0);
    ASSERT_EQ(x_.Key("Home Delete KP_Delete Insert End Left Right Up Down Prior Next F2 F3 Pause Home"), 0);
    ASSERT_EQ(x_.Type("7"), 0);
    std::string after;
    EXPECT_TRUE(WaitFor([&] { return (after = Read(port, "text")) == "7" + before.substr(2); })) << after;
    for (char c : after) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << "a control character was typed";
}

// Under a window manager that takes Alt+Space and the title bar, the keys of
// a shortcut menu (Shift+F10, the Menu key) open the activity window's window
// menu, whose letter "o" opens the about box.
TEST_F(KorvaneOnDisplay, TheAboutItemIsReachedByTheKeysUnderAWindowManager) {
    if (!HaveProgram("openbox")) GTEST_SKIP() << "openbox missing (scripts/setup installs it)";
    auto wm = StartWindowManager(x_);
    ASSERT_TRUE(wm) << "openbox did not start";
    std::string activity = One("waitdialog 102 5000");
    for (const char* key : {"shift+F10", "Menu"}) {
        SCOPED_TRACE(key);
        Lines("traymenu " + Tray() + " 32773");  // "Anzeigen"
        RECT a = Rect(activity);
        ASSERT_TRUE(DrawnAt(a)) << "the activity window was not drawn";
        // The keys go to the window the window manager made active; a click on its label makes it so.
        std::string id = OnDisplay(x_, "xdotool search --onlyvisible --name '^Korvane 1.1$'");
        id = id.substr(0, id.find('\n'));
        ASSERT_FALSE(id.empty());
        bool clicked = false;
        ASSERT_TRUE(WaitFor([&] {
            std::string now = OnDisplay(x_, "xdotool getactivewindow");
            if (now.substr(0, now.find('\n')) == id) return true;
            if (!clicked) clicked = x_.Click(a.left + 20, a.bottom - 10) == 0;
            return false;
        })) << "the activity window did not become active";
        ASSERT_EQ(x_.Key(key), 0);
        std::vector<std::pair<std::string, RECT>> menu;
        ASSERT_TRUE(WaitFor([&] { return Driver().Command("popup") && !(menu = Items("popupitems")).empty(); }))
            << "no window menu";
        EXPECT_EQ(menu.back().first, "Inf&o \xfc" "ber Korvane...");
        ASSERT_EQ(x_.Key("o"), 0);
        std::string about = One("waitdialog 100 5000");
        ASSERT_FALSE(about.empty()) << "the about box did not open";
        Lines("click " + One("control " + about + " 1"));  // OK
        ASSERT_TRUE(WaitFor([&] { return !Driver().Command("dialog\t100"); })) << "the about box stayed";
    }
}
