// The activity window, its tray icon and the settings dialog of a running
// korvane, operated through its driver socket after real RPC calls.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "FilterServerClient.h"
#include "KorvaneProcess.h"
#include "WordListText.h"
#include "winlayer/driver.h"
#include "winlayer/testing.h"
#include "winsvc.h"

using namespace winlayer::test;
using winlayer::driver::RemoteDriver;

namespace {

class KorvaneWindow : public ::testing::Test {
protected:
    void SetUp() override {
        MapServerEndpoint();
        setenv("WINLAYER_DRIVER", "1", 1);
        setenv("WINLAYER_CLOCK", "manual", 1);
        server_ = std::make_unique<KorvaneProcess>(InstallKorvane(), std::vector<std::string>{});
        ASSERT_TRUE(server_->WaitListening());
        ASSERT_TRUE(driver_.Connect(MachineDir() + "/winlayer-driver.sock")) << driver_.error;
        dialog_ = One("waitdialog 102 5000");
        list_ = One("control " + dialog_ + " 1000");
        ASSERT_EQ(InitClient("127.0.0.1"), 0);
    }
    void TearDown() override {
        if (server_->Running()) {
            server_->Signal(SIGTERM);
            EXPECT_EQ(server_->Wait(), 0);
        }
    }
    // A driver command written with blanks between its fields.
    bool Command(std::string command, std::vector<std::string>* lines = nullptr) {
        for (char& c : command) c = c == ' ' ? '\t' : c;
        return driver_.Command(command, lines);
    }
    std::vector<std::string> Lines(const std::string& command) {
        std::vector<std::string> lines;
        EXPECT_TRUE(Command(command, &lines)) << command << ": " << driver_.error;
        return lines;
    }
    std::string One(const std::string& command) {
        auto lines = Lines(command);
        return lines.empty() ? "" : lines[0];
    }
    // "key=value" lines of read: the values of key.
    std::vector<std::string> Field(const std::string& hwnd, const std::string& key) {
        std::vector<std::string> values;
        for (const auto& line : Lines("read " + hwnd))
            if (line.rfind(key + "=", 0) == 0)
                values.push_back(winlayer::driver::Unescape(line.substr(key.size() + 1)));
        return values;
    }
    std::string Text(const std::string& dialog, int id) {
        auto v = Field(One("control " + dialog + " " + std::to_string(id)), "text");
        return v.empty() ? "" : v[0];
    }
    // The tray icon's window and id.
    std::string Tray() {
        auto icons = Lines("tray");
        if (icons.size() != 1) return "";
        auto tab = icons[0].find('\t');
        return icons[0].substr(0, tab) + " 1";
    }

    std::unique_ptr<KorvaneProcess> server_;
    RemoteDriver driver_;
    std::string dialog_, list_;
};

TEST_F(KorvaneWindow, LinesCopyClearAndDetailsAfterRealCalls) {
    EXPECT_EQ(Field(dialog_, "visible"), std::vector<std::string>{"0"});
    EXPECT_EQ(Text(dialog_, 1012), "(L\xE4uft als Programm)");
    EXPECT_EQ(AddLogLine(reinterpret_cast<unsigned char*>(const_cast<char*>("PC1 started"))), 0);
    double p = -1;
    ASSERT_EQ(ClassifyOnServer(L("free|1;money|2;").c_str(), "Offer", 15, &p), 0);
    ASSERT_EQ(LearnOnServer(1, L("money|2;").c_str(), "junk"), 0);  // no line
    EXPECT_EQ(Field(list_, "item"),
              (std::vector<std::string>{"PC1 started", "Msg 'Offer' prop=0.500000"}));

    // The counter: the sum first, then good mail and junk.
    Lines("advance 1000");
    EXPECT_TRUE(WaitUntil([this] { return Text(dialog_, 1014) == "Datenbank: 1 (0 Ham, 1 Spam)"; }))
        << Text(dialog_, 1014);

    // Copy: each line, then its details indented by a TAB.
    Lines("menu " + dialog_ + " 32778");
    std::string copied = winlayer::driver::Unescape(One("clipboard"));
    ASSERT_EQ(copied.rfind("PC1 started\r\nMsg 'Offer' prop=0.500000\r\n\tword", 0), 0u) << copied;
    EXPECT_NE(copied.find("\r\n\tMsg 'Offer' prop=0.500000\r\n"), std::string::npos) << copied;
    EXPECT_EQ(copied.substr(copied.size() - 2), "\r\n");

    // A line without details opens nothing; a scoring line its details.
    Lines("dblclick " + list_ + " 0");
    std::vector<std::string> none;
    EXPECT_FALSE(Command("dialog 134", &none));
    Lines("dblclick " + list_ + " 1");
    std::string details = One("waitdialog 134 5000");
    auto detailLines = Field(One("control " + details + " 1000"), "item");
    ASSERT_GE(detailLines.size(), 2u);
    EXPECT_TRUE(std::is_sorted(detailLines.begin(), detailLines.end()));
    EXPECT_NE(std::find(detailLines.begin(), detailLines.end(), "Msg 'Offer' prop=0.500000"),
              detailLines.end());
    Lines("close " + details);

    // Clear frees the lines; a double-click on the empty list does nothing.
    Lines("menu " + dialog_ + " 32779");
    EXPECT_TRUE(Field(list_, "item").empty());
    Command("dblclick " + list_ + " 0");
    EXPECT_FALSE(Command("dialog 134", &none));
    EXPECT_TRUE(server_->Running());
}

TEST_F(KorvaneWindow, TheListKeepsTheNewestLinesEachCutToItsLimit) {
    std::string longLine(3000, 'x');
    ASSERT_EQ(AddLogLine(reinterpret_cast<unsigned char*>(longLine.data())), 0);
    double p;
    ASSERT_EQ(ClassifyOnServer(L("a|1;").c_str(), "first score", 15, &p), 0);
    for (int i = 0; i < 5000; i++) {
        std::string line = "line " + std::to_string(i);
        ASSERT_EQ(AddLogLine(reinterpret_cast<unsigned char*>(line.data())), 0);
        if (i == 0) {
            auto items = Field(list_, "item");
            ASSERT_EQ(items.size(), 3u);
            EXPECT_EQ(items[0], std::string(1024, 'x'));
        }
    }
    auto items = Field(list_, "item");
    ASSERT_EQ(items.size(), 5000u);
    EXPECT_EQ(items.front(), "line 0");
    EXPECT_EQ(items.back(), "line 4999");
}

TEST_F(KorvaneWindow, TrayMenuShowsTheWindowAndExitEndsTheProgram) {
    auto icons = Lines("tray");
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_NE(icons[0].find("\t1\t1025\tDravelin Server"), std::string::npos) << icons[0];
    Lines("traymenu " + Tray() + " 32773");
    EXPECT_EQ(Field(dialog_, "visible"), std::vector<std::string>{"1"});
    // Minimising hides it again.
    Lines("sysmenu " + dialog_ + " 61472");
    EXPECT_EQ(Field(dialog_, "visible"), std::vector<std::string>{"0"});
    // The system menu's about item opens the about box.
    Lines("sysmenu " + dialog_ + " 16");
    std::string about = One("waitdialog 100 5000");
    EXPECT_EQ(Field(about, "text"), std::vector<std::string>{"Info \xFC"
                                                             "ber Korvane"});
    Lines("close " + about);
    Command("traymenu " + Tray() + " 32775");
    EXPECT_EQ(server_->Wait(), 0);
    EXPECT_FALSE(ServerListening());
}

TEST_F(KorvaneWindow, SettingsDialogEditsTheRegistryAndTheRunValue) {
    Command("traymenu " + Tray() + " 32772");
    std::string settings = One("waitdialog 130 5000");
    EXPECT_EQ(Text(settings, 1001), "20001");
    Lines("settext " + settings + " 1001 4711");
    Lines("check " + settings + " 1005 1");
    Lines("check " + settings + " 1004 1");
    Lines("click " + One("control " + settings + " 1"));

    HKEY key;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Dunmorrow\\Korvane", &key), 0);
    DWORD port = 0, learn = 0, size = 4, type = 0;
    RegQueryValueExA(key, "Port", nullptr, &type, reinterpret_cast<BYTE*>(&port), &size);
    size = 4;
    RegQueryValueExA(key, "Learnfile", nullptr, &type, reinterpret_cast<BYTE*>(&learn), &size);
    RegCloseKey(key);
    EXPECT_EQ(port, 4711u);
    EXPECT_EQ(learn, 1u);
    ASSERT_EQ(
        RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", &key),
        0);
    char value[600] = "";
    size = sizeof value;
    EXPECT_EQ(
        RegQueryValueExA(key, "Korvane", nullptr, &type, reinterpret_cast<BYTE*>(value), &size), 0);
    RegCloseKey(key);
    EXPECT_EQ(std::string(value), "\"" + MachineDir() + "/korvane/korvane\"");

    // Opened again it shows what was saved; Cancel changes nothing. The
    // endpoint stays "20001".
    Command("traymenu " + Tray() + " 32772");
    settings = One("waitdialog 130 5000");
    EXPECT_EQ(Text(settings, 1001), "4711");
    EXPECT_EQ(Field(One("control " + settings + " 1005"), "check"), std::vector<std::string>{"1"});
    Lines("settext " + settings + " 1001 99");
    Lines("click " + One("control " + settings + " 2"));
    {
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Dunmorrow\\Korvane", &key), 0);
        size = 4;
        RegQueryValueExA(key, "Port", nullptr, &type, reinterpret_cast<BYTE*>(&port), &size);
        RegCloseKey(key);
        EXPECT_EQ(port, 4711u);
    }
    EXPECT_TRUE(ServerListening());
}

// "Dienste" opens the services console through the shell, looked up by name.
TEST_F(KorvaneWindow, TheServicesButtonOpensTheServicesConsole) {
    Command("traymenu " + Tray() + " 32772");
    std::string settings = One("waitdialog 130 5000");
    Lines("click " + One("control " + settings + " 1013"));
    auto requests = Lines("shell");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "open\tservices.msc\t\t\t" + std::to_string(SW_SHOW));
    Lines("click " + One("control " + settings + " 2"));
}

// A second korvane, refused, leaves the first one's driver socket alone.
TEST_F(KorvaneWindow, ARefusedSecondInstanceLeavesTheDriverSocket) {
    KorvaneProcess second(MachineDir() + "/korvane/korvane", {});
    EXPECT_EQ(second.Wait(), 1);
    RemoteDriver fresh;
    ASSERT_TRUE(fresh.Connect(MachineDir() + "/winlayer-driver.sock", 2000)) << fresh.error;
    std::vector<std::string> lines;
    EXPECT_TRUE(fresh.Command("tray", &lines)) << fresh.error;
    EXPECT_EQ(lines.size(), 1u);
}

TEST(KorvaneServiceWindow, ClosingTheServicesWindowLeavesTheServiceRunning) {
    MapServerEndpoint();
    setenv("WINLAYER_DRIVER", "1", 1);
    std::string korvane = InstallKorvane();
    ASSERT_EQ(KorvaneProcess(korvane, {"-install"}).Wait(), 0);
    ASSERT_EQ(Scctl("start Korvane").status, 0);
    ASSERT_TRUE(WaitUntil(ServerListening, 10000));
    RemoteDriver driver;
    ASSERT_TRUE(driver.Connect(MachineDir() + "/winlayer-driver.sock")) << driver.error;
    std::vector<std::string> lines;
    ASSERT_TRUE(driver.Command("waitdialog\t102\t5000", &lines)) << driver.error;
    std::string dialog = lines.at(0);
    ASSERT_TRUE(driver.Command("control\t" + dialog + "\t1012", &lines));
    std::string mode = lines.at(0);
    ASSERT_TRUE(driver.Command("read\t" + mode, &lines));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "text=(L\xE4uft als Dienst)"), lines.end());

    // "Beenden" ends the window's loop, not the service.
    driver.Command("menu\t" + dialog + "\t32771", &lines);
    EXPECT_TRUE(WaitUntil([&] { return !driver.Command("dialog\t102", &lines); }));
    EXPECT_NE(Scctl("query Korvane").out.find("RUNNING"), std::string::npos);
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    double p = -1;
    EXPECT_EQ(ClassifyOnServer(L("a|1;").c_str(), "s", 15, &p), 0);

    ScctlResult r = Scctl("stop Korvane");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadAll(MachineDir() + "/Windows/system32/korvane.log"),
              "Error ServiceCtrlHandler(): Leaving Service\nError Exiting ServiceMain()\n");
    EXPECT_EQ(KorvaneProcess(korvane, {"-deinstall"}).Wait(), 0);
}

}  // namespace
