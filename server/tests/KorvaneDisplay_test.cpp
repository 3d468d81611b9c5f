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
    // The labels, umlauts in the right code page included.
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
