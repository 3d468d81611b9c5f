// Korvane's windows on a real (virtual) X display: what a person sees, and a
// real click and real typing through the X server reaching the registry.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "FilterServerClient.h"
#include "KorvaneProcess.h"
#include "WordListText.h"
#include "winlayer/driver.h"
#include "winlayer/testing.h"
#include "winlayer/xvfb.h"
#include "winsvc.h"

using namespace winlayer::test;
using winlayer::driver::RemoteDriver;

namespace {

bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

class KorvaneOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("Xvfb") || !HaveProgram("xdotool") || !HaveProgram("xwd"))
            GTEST_SKIP() << "Xvfb, xdotool or xwd missing (scripts/setup installs them)";
        ASSERT_TRUE(x_.Start(MachineDir()));
        MapServerEndpoint();
        if (const char* d = getenv("DISPLAY")) display_ = d;
        setenv("DISPLAY", x_.Name().c_str(), 1);
        setenv("WINLAYER_DISPLAY", "on", 1);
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
        setenv("WINLAYER_DISPLAY", "off", 1);
        if (display_.empty()) unsetenv("DISPLAY");
        else setenv("DISPLAY", display_.c_str(), 1);
        x_.Stop();
    }
    std::vector<std::string> Lines(std::string command) {
        for (char& c : command) c = c == ' ' ? '\t' : c;
        std::vector<std::string> lines;
        EXPECT_TRUE(driver_.Command(command, &lines)) << command << ": " << driver_.error;
        return lines;
    }
    std::string One(const std::string& command) {
        auto l = Lines(command);
        return l.empty() ? "" : l[0];
    }
    RECT Rect(const std::string& hwnd) {
        RECT r{};
        std::istringstream(One("rect " + hwnd)) >> r.left >> r.top >> r.right >> r.bottom;
        return r;
    }
    std::string Read(const std::string& hwnd, const std::string& key) {
        std::vector<std::string> lines;
        std::string c = "read\t" + hwnd;
        if (!driver_.Command(c, &lines)) return "";
        for (auto& l : lines)
            if (l.rfind(key + "=", 0) == 0) return winlayer::driver::Unescape(l.substr(key.size() + 1));
        return "";
    }
    std::string Tray() {
        auto icons = Lines("tray");
        return icons.empty() ? "" : icons[0].substr(0, icons[0].find('\t')) + " 1";
    }

    VirtualDisplay x_;
    std::string display_;
    std::unique_ptr<KorvaneProcess> server_;
    RemoteDriver driver_;
};

// The dialog face colour of the window system.
constexpr uint32_t kFace = 0xF0F0F0;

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
    int boxTop = (box.top + box.bottom) / 2 - 6;
    // An unchecked box is white inside; the check box's text is drawn beside it, inside the control.
    EXPECT_EQ(before.Dark(box.left + 2, boxTop + 2, box.left + 11, boxTop + 11), 0);
    EXPECT_GT(before.Dark(box.left + 17, box.top, box.right, box.bottom), 20);
    EXPECT_EQ(before.Dark(learn.right, learn.top, learn.right + 4, learn.bottom), 0) << "text beyond its control";

    // A real click on the box checks it, and it is drawn checked.
    ASSERT_EQ(x_.Click(box.left + 6, (box.top + box.bottom) / 2), 0);
    ASSERT_TRUE(WaitFor([&] { return Read(check, "check") == "1"; }));
    ASSERT_TRUE(WaitFor([&] { return x_.Shot().Dark(box.left + 2, boxTop + 2, box.left + 11, boxTop + 11) > 5; }))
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

namespace {

// The screen's part r, enlarged three times, as a grey PGM file for OCR.
void WriteGrey(const Screenshot& s, const RECT& r, const std::string& path) {
    const int k = 3;
    int w = (r.right - r.left) * k, h = (r.bottom - r.top) * k;
    std::string out = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t p = s.At(r.left + x / k, r.top + y / k);
            out += static_cast<char>(((p >> 16) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3);
        }
    WriteAll(path, out);
}

// What tesseract reads in the German texts of a part of the screen, spaces squeezed.
std::string ReadBack(const Screenshot& s, const RECT& r) {
    std::string file = MachineDir() + "/ocr.pgm";
    WriteGrey(s, r, file);
    auto res = RunCommand("tesseract '" + file + "' stdout -l deu --psm 6 2>/dev/null");
    std::string text;
    for (char c : res.out) {
        char t = c == '\n' ? ' ' : c;
        if (t != ' ' || (!text.empty() && text.back() != ' ')) text += t;
    }
    return text;
}

bool HaveGermanOcr() {
    return HaveProgram("tesseract") && RunCommand("tesseract --list-langs 2>&1").out.find("deu") != std::string::npos;
}

}  // namespace

TEST_F(KorvaneOnDisplay, TheGermanTextsOfTheWindowsReadBackFromTheScreen) {
    if (!HaveGermanOcr()) GTEST_SKIP() << "tesseract with German data missing (scripts/setup installs it)";
    std::string activity = One("waitdialog 102 5000");
    Lines("traymenu " + Tray() + " 32773");  // "Anzeigen"
    RECT a = Rect(activity);
    ASSERT_TRUE(WaitFor([&] { return x_.Shot().At(a.left + 3, a.bottom - 3) == kFace; })) << "the activity window was not drawn";
    // The labels, umlauts in the right code page included.
    std::string read = ReadBack(x_.Shot(), a);
    for (const char* want : {"Aktivitäten", "Läuft als Programm", "Datenbank"})
        EXPECT_NE(read.find(want), std::string::npos) << want << " not in: " << read;

    Lines("menu " + activity + " 32772");  // "Einstellungen"
    std::string settings = One("waitdialog 130 5000");
    RECT d = Rect(settings);
    ASSERT_TRUE(WaitFor([&] { return x_.Shot().At(d.left + 3, d.bottom - 3) == kFace; })) << "the dialog was not drawn";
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
        pasted = RunCommand("DISPLAY=" + x_.Name() + " xclip -o -selection clipboard 2>/dev/null").out;
        return !pasted.empty();
    })) << "nothing on the display's clipboard";
    EXPECT_EQ(pasted, expected);
}
