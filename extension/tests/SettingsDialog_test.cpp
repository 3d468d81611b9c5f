// The settings dialog of the real library in the stand-in mail client,
// opened from the main window as a user opens it: what it shows of the
// registry settings, what OK and Cancel write back, values typed wrong, the
// hints, and the connection test against a real korvane on the test's own
// port and against servers that never answer; then the connection test while
// another thread scores on the server.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

// The MAPI headers first: the system headers of KorvaneProcess.h define
// names the COM headers use.
#include "VantrelFixture.h"
#include "DlgSettings.h"
#include "FilterServerClient.h"
#include "FolderBrowserDriver.h"
#include "KorvaneProcess.h"
#include "winlayer/driver.h"
#include "winlayer/resources.h"
#include "winlayer/rpcpeer.h"

namespace vantreltest {
namespace {

namespace drv = winlayer::driver;

constexpr int kMainDialog = 4027, kSettingsButton = 4075, kSettingsDialog = 4032;
constexpr int kServerBox = 4058, kInboxBox = 4054, kMarkBox = 4070, kHintField = 4079,
              kThresholdBox = 4072, kWordsBox = 4073, kJunkFolderBox = 4057, kLogBox = 4074,
              kHtmlBox = 4077, kConnectButton = 4090, kDumpButton = 4029, kHamFolders = 4092,
              kSpamFolders = 4030;
constexpr int kTrainButton = 4029, kTrainDialog = 4033;

class SettingsDialogTest : public VantrelTest {
public:
    void SetUp() override {
        VantrelTest::SetUp();
        winlayer::SetUILanguage(1031);
        drv::Activate();
    }
    void TearDown() override {
        if (HWND s = drv::FindDialog(kSettingsDialog)) drv::Click(s, IDCANCEL);
        if (HWND m = drv::FindDialog(kMainDialog)) drv::PressKey(m, VK_ESCAPE);
        VantrelTest::TearDown();
        server.reset();
        drv::Deactivate();
        winlayer::SetUILanguage(0);
    }
    void StartKorvane() {
        if (korvane.empty()) {
            MapServerEndpoint();
            korvane = InstallKorvane();
            ASSERT_FALSE(korvane.empty());
            std::string dir = korvane.substr(0, korvane.rfind('/'));
            TrainFile(dir + "/srvjunk.dat", kJunkWords, std::size(kJunkWords), 10);
            TrainFile(dir + "/srvmail.dat", kGoodWords, std::size(kGoodWords), 10);
        }
        server = std::make_unique<KorvaneProcess>(korvane, std::vector<std::string>{});
        ASSERT_TRUE(server->WaitListening());
    }
    void StopKorvane() {
        server->Signal(SIGKILL);
        ASSERT_EQ(server->Wait(), -1);
        ASSERT_FALSE(ServerListening());
    }

    // The settings dialog from the main window, which the mail client's menu opens.
    HWND OpenSettings() {
        HWND main = drv::FindDialog(kMainDialog);
        if (!main) {
            auto exts = client->Extensions();
            EXPECT_EQ(exts.size(), 1u);
            if (exts.size() != 1 || exts[0].commands.size() != 2) return nullptr;
            EXPECT_TRUE(drv::ChooseMenu(client->MainWindow(), exts[0].commands[1]));
            main = drv::WaitForDialog(kMainDialog);
        }
        EXPECT_TRUE(main);
        EXPECT_TRUE(drv::Click(main, kSettingsButton));
        return drv::WaitForDialog(kSettingsDialog);
    }
    static void Close(HWND settings, int button) {
        ASSERT_TRUE(drv::Click(settings, button));
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(kSettingsDialog); }));
    }
    // Clicks Connect and answers the message box it shows; the box's text.
    static std::string Connect(HWND settings) {
        EXPECT_TRUE(drv::Click(settings, kConnectButton));
        drv::MessageBoxInfo box = drv::WaitForMessageBox();
        EXPECT_EQ(box.caption, "Spindrel");
        EXPECT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
        return box.text;
    }

    // The entry identifiers that the hidden settings message holds under name.
    std::vector<std::string> StoredFolders(const char16_t* name) {
        std::vector<std::string> out;
        IMAPISession* raw = client->Session();
        raw->AddRef();
        IMAPISessionPtr session(raw);
        IMAPIFolderPtr inbox(session.OpenInbox());
        IMAPIPropPtr message =
            OpenAssociatedMessage(inbox, SPINDREL_SETTINGS_SUBJECT, SPINDREL_SETTINGS_CLASS, false);
        if (!message) return out;
        ULONG tag = message.GetIDFromName(&PS_PUBLIC_STRINGS, name, PT_MV_BINARY, MAPI_CREATE);
        SPropValue* v = nullptr;
        if (SUCCEEDED(HrGetOneProp(message.Get(), CHANGE_PROP_TYPE(tag, PT_MV_BINARY), &v)) && v)
            for (ULONG i = 0; i < v->Value.MVbin.cValues; ++i)
                out.emplace_back(reinterpret_cast<char*>(v->Value.MVbin.lpbin[i].lpb),
                                 v->Value.MVbin.lpbin[i].cb);
        if (v) MAPIFreeBuffer(v);
        return out;
    }
    std::string FolderId(const std::string& path) {
        mailclient::Bytes id;
        EXPECT_EQ(mailclient::FindFolder(client->Store(), path, &id), S_OK);
        return std::string(id.begin(), id.end());
    }
    // Saves a message with the body into a folder below the IPM subtree.
    void SaveInto(const std::string& path, const char* subject, const char* body) {
        mailclient::Bytes id;
        ASSERT_EQ(mailclient::FindFolder(client->Store(), path, &id), S_OK);
        IUnknown* unk = nullptr;
        ASSERT_EQ(mailclient::OpenById(client->Store(), id, MAPI_MODIFY, &unk), S_OK);
        IMAPIFolderPtr folder(reinterpret_cast<IMAPIFolder*>(unk));
        IMessagePtr m(folder.CreateMessage(nullptr, 0));
        m.SetStringProp(PR_SUBJECT, subject);
        m.SetStringProp(PR_BODY, body);
        m.SaveChanges(0);
    }
    std::string korvane;
    std::unique_ptr<KorvaneProcess> server;
};

TEST_F(SettingsDialogTest, ShowsTheRegistrySettingsAndOkWithoutChangesKeepsThem) {
    Register();
    SetSetting("SpamPropability", "0.290000");
    SetSetting("NumEvents", 40);
    SetSetting("NameSpamFolder", "Werbung");
    SetSetting("CreateLog", 1);
    SetSetting("RemoveHTML", 1);
    StartClient();
    HWND s = OpenSettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(drv::Describe(s).text, "Eisntellungen");
    EXPECT_EQ(drv::Text(s, kThresholdBox), "29");
    EXPECT_EQ(drv::Text(s, kWordsBox), "40");
    EXPECT_EQ(drv::Text(s, kJunkFolderBox), "Werbung");
    EXPECT_EQ(drv::Text(s, kServerBox), "");
    EXPECT_EQ(drv::Read(s, kLogBox).check, BST_CHECKED);
    EXPECT_EQ(drv::Read(s, kHtmlBox).check, BST_CHECKED);
    EXPECT_EQ(drv::Read(s, kInboxBox).check, BST_UNCHECKED);
    EXPECT_EQ(drv::Text(s, kHintField), "");
    EXPECT_FALSE(drv::Read(s, kDumpButton).visible);
    Close(s, IDOK);
    EXPECT_EQ(Stored("SpamPropability"), "0.290000");
    EXPECT_EQ(Stored("NumEvents"), "40");
    EXPECT_EQ(Stored("NameSpamFolder"), "Werbung");
    EXPECT_EQ(Stored("CreateLog"), "1");
    EXPECT_EQ(Stored("CheckInbox"), "0");
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(SettingsDialogTest, ControlsCarryTheirTextsInBothLanguages) {
    Register();
    StartClient();
    struct Case {
        int id;
        const char* german;
        const char* english;
    } cases[] = {
        {IDOK, "OK", "OK"},
        {IDCANCEL, "Abbruch", "Cancel"},
        {kLogBox, "Log-Datei erstellen", "Crate log file"},
        {kHtmlBox, "HTML in den Anhang verschieben", "Move HTML to attachment"},
        {4071, "Nur bei Junk und Viren-Emails", "Only if junk mail"},
        {4052, "Nur HTML mit nachladbaren Bildern",
         "Only if HTML contains pictures from web sites"},
        {4053, "Wenn HTML script enth\xE4lt", "Only if HTML contains script"},
        {kMarkBox, "E-Mails kennzeichnen", "Mark emails"},
        {kInboxBox, "Posteingang beim Start untersuchen", "Check inbox at startup"},
        {kConnectButton, "Verbinden", "Connect"},
        {4081, "Filter bearbeiten", "Modify filter"},
        {kHamFolders, "E-Mail-Ordner", "E-Mail-Ordner"},
        {kSpamFolders, "Junk-Ordner", "Junk-Ordner"},
        {kDumpButton, "Dump", "Dump"},
    };
    for (WORD language : {1031, 1033}) {
        SCOPED_TRACE(language);
        winlayer::SetUILanguage(language);
        HWND s = OpenSettings();
        ASSERT_TRUE(s);
        for (const auto& c : cases)
            EXPECT_EQ(drv::Text(s, c.id), language == 1031 ? c.german : c.english);
        // The labels and group boxes, by their texts.
        drv::Query children;
        children.parent = s;
        std::vector<std::string> texts;
        for (const auto& w : drv::Windows(children)) texts.push_back(w.text);
        auto has = [&](const char* text) {
            return std::find(texts.begin(), texts.end(), text) != texts.end();
        };
        const std::vector<const char*> labels =
            language == 1031
                ? std::vector<const char*>{"Ordnername f\xFCr Junk-Email",
                                           "Verschieben ab Wahrscheinlichkeit",
                                           "Anzahl W\xF6rter f\xFCr Wahrscheinlichkeitsberechnung",
                                           "Junk-Emails",
                                           "Sicherheit",
                                           "Hinweise",
                                           "Netzwerk"}
                : std::vector<const char*>{"Folder name for junk email",
                                           "move if probabilitry is bigger than",
                                           "Number of word for probability calculation",
                                           "Junk emails",
                                           "Security",
                                           "Hints"};
        for (const char* label : labels) EXPECT_TRUE(has(label)) << label;
        for (const char* label : {"%", "Spindrel Server", "Zu\xE4tzliche Ordner f\xFCr Training"})
            EXPECT_TRUE(has(label)) << label;
        EXPECT_EQ(has("Netzwerk"), language == 1031);
        // The edits are single lines with a border.
        for (int id : {kJunkFolderBox, kThresholdBox, kWordsBox, kServerBox}) {
            DWORD style = drv::Read(s, id).style;
            EXPECT_TRUE(style & WS_BORDER) << id;
            EXPECT_FALSE(style & ES_MULTILINE) << id;
        }
        Close(s, IDCANCEL);
    }
}

TEST_F(SettingsDialogTest, TypedValuesAreStoredAndShownAgainAsTheFilterUsesThem) {
    Register();
    StartClient();
    struct Case {
        int box;
        const char* typed;
        const char* name;    // the registry value
        const char* stored;  // what OK stores
        const char* shown;   // what the dialog shows when opened again
    } cases[] = {
        {kThresholdBox, "95", "SpamPropability", "0.950000", "95"},
        // A threshold whose per cent is no whole double still reads back as itself.
        {kThresholdBox, "57", "SpamPropability", "0.570000", "57"},
        {kThresholdBox, "12.5", "SpamPropability", "0.125000", "13"},
        {kThresholdBox, "12,5", "SpamPropability", "0.125000", "13"},
        {kThresholdBox, " 100 ", "SpamPropability", "1.000000", "100"},
        {kThresholdBox, "0", "SpamPropability", "0.000000", "0"},
        {kWordsBox, "0", "NumEvents", "0", "0"},
        {kWordsBox, "200", "NumEvents", "200", "200"},
        {kWordsBox, " 007", "NumEvents", "7", "7"},
        {kJunkFolderBox, "Spam", "NameSpamFolder", "Spam", "Spam"},
        {kServerBox, "127.0.0.1:20001", "Server", "127.0.0.1:20001", "127.0.0.1:20001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.typed);
        HWND s = OpenSettings();
        ASSERT_TRUE(s);
        ASSERT_TRUE(drv::SetText(s, c.box, c.typed));
        Close(s, IDOK);
        EXPECT_EQ(Stored(c.name), c.stored);
        s = OpenSettings();
        ASSERT_TRUE(s);
        EXPECT_EQ(drv::Text(s, c.box), c.shown);
        // OK without a change stores the same again.
        Close(s, IDOK);
        EXPECT_EQ(Stored(c.name), c.stored);
    }
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(SettingsDialogTest, ValuesThatAreNoNumberTheFilterTakesAreRefusedAndNothingIsStored) {
    Register();
    StartClient();
    const char* const kThresholdText =
        "Verschieben ab Wahrscheinlichkeit: Bitte geben Sie eine Zahl von 0 bis 100 ein.";
    const char* const kWordsText =
        "Anzahl W\xF6rter f\xFCr Wahrscheinlichkeitsberechnung: Bitte "
        "geben Sie eine ganze Zahl von 0 bis 200 ein.";
    struct Case {
        int box;
        const char* typed;
    } cases[] = {
        {kThresholdBox, "abc"}, {kThresholdBox, "1e3"},   {kThresholdBox, "101"},
        {kThresholdBox, "-5"},  {kThresholdBox, ""},      {kThresholdBox, "0x10"},
        {kThresholdBox, "inf"}, {kThresholdBox, "1.2.3"}, {kThresholdBox, "90 %"},
        {kWordsBox, "abc"},     {kWordsBox, "12abc"},     {kWordsBox, "201"},
        {kWordsBox, "-1"},      {kWordsBox, ""},          {kWordsBox, "99999999999"},
        {kWordsBox, "1.5"},
    };
    HWND s = OpenSettings();
    ASSERT_TRUE(s);
    // Another change waits for OK as well: nothing of it is stored either.
    ASSERT_TRUE(drv::SetText(s, kJunkFolderBox, "Anders"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_TRUE(drv::SetText(s, c.box, c.typed));
        ASSERT_TRUE(drv::Click(s, IDOK));
        drv::MessageBoxInfo box = drv::WaitForMessageBox();
        EXPECT_EQ(box.text, c.box == kThresholdBox ? kThresholdText : kWordsText);
        EXPECT_EQ(box.caption, "Spindrel");
        ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
        ASSERT_TRUE(drv::WaitIdle(s));
        EXPECT_EQ(drv::FindDialog(kSettingsDialog), s);
        EXPECT_EQ(drv::Text(s, c.box), c.typed);
        EXPECT_EQ(Stored("SpamPropability"), "");
        EXPECT_EQ(Stored("NumEvents"), "");
        EXPECT_EQ(Stored("NameSpamFolder"), "");
        // The box is put right again for the next case.
        ASSERT_TRUE(drv::SetText(s, c.box, c.box == kThresholdBox ? "90" : "15"));
    }
    EXPECT_EQ(winlayer::MessageBoxes().size(), std::size(cases));
    Close(s, IDCANCEL);

    // In English the box names the field as the dialog does; put right, OK stores.
    winlayer::SetUILanguage(1033);
    s = OpenSettings();
    ASSERT_TRUE(s);
    ASSERT_TRUE(drv::SetText(s, kWordsBox, "many"));
    ASSERT_TRUE(drv::Click(s, IDOK));
    drv::MessageBoxInfo box = drv::WaitForMessageBox();
    EXPECT_EQ(box.text,
              "Number of word for probability calculation: Please enter a whole number from 0 to "
              "200.");
    ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
    ASSERT_TRUE(drv::SetText(s, kWordsBox, "30"));
    Close(s, IDOK);
    EXPECT_EQ(Stored("NumEvents"), "30");
}

TEST_F(SettingsDialogTest, CancelWritesNothingBackAndOkReachesTheNextMessage) {
    Register();
    TrainLocal();
    FilterSettings();
    StartClient();
    HWND s = OpenSettings();
    ASSERT_TRUE(s);
    ASSERT_TRUE(drv::SetText(s, kThresholdBox, "10"));
    ASSERT_TRUE(drv::SetText(s, kJunkFolderBox, "Anders"));
    ASSERT_TRUE(drv::SetCheck(s, kMarkBox, BST_CHECKED));
    ASSERT_TRUE(drv::SetCheck(s, kInboxBox, BST_CHECKED));
    Close(s, IDCANCEL);
    EXPECT_EQ(Stored("SpamPropability"), "");
    EXPECT_EQ(Stored("NameSpamFolder"), "");
    s = OpenSettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(drv::Text(s, kThresholdBox), "90");
    EXPECT_EQ(drv::Text(s, kJunkFolderBox), "Posteingang - Junk");
    EXPECT_EQ(drv::Read(s, kMarkBox).check, BST_UNCHECKED);
    Deliver({JunkMail("before")});

    // Marking, switched on with OK, applies from the next message on.
    ASSERT_TRUE(drv::SetCheck(s, kMarkBox, BST_CHECKED));
    Close(s, IDOK);
    EXPECT_EQ(Stored("SpamPropability"), "0.900000");
    Deliver({JunkMail("after")});
    EXPECT_EQ(Subjects("Posteingang - Junk"), (std::vector<std::string>{"before", "[spam] after"}));
}

TEST_F(SettingsDialogTest, OkWithAFailedSaveSaysSoAndStillCloses) {
    Register();
    StartClient();
    HWND s = OpenSettings();
    ASSERT_TRUE(s);
    ASSERT_TRUE(drv::SetText(s, kWordsBox, "25"));
    winlayer::mapi::InjectFailure("IMessage::SaveChanges", MAPI_E_DISK_ERROR);
    ASSERT_TRUE(drv::Click(s, IDOK));
    drv::MessageBoxInfo box = drv::WaitForMessageBox();
    EXPECT_EQ(box.text, "MAPI_E_DISK_ERROR");
    ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(kSettingsDialog); }));
    winlayer::mapi::ClearFailures();
    // The registry part was written all the same.
    EXPECT_EQ(Stored("NumEvents"), "25");
    EXPECT_EQ(winlayer::MessageBoxes().size(), 1u);
}

TEST_F(SettingsDialogTest, TheHintFieldExplainsTheControlUnderTheMouse) {
    Register();
    StartClient();
    HWND s = OpenSettings();
    ASSERT_TRUE(s);
    auto hover = [&](int id) {
        EXPECT_TRUE(drv::MouseMove(drv::Control(s, id)));
        return drv::Text(s, kHintField);
    };
    EXPECT_EQ(hover(kThresholdBox).rfind("\r\nProzentzahl ab welcher Wahrscheinlichkeit", 0), 0u);
    EXPECT_EQ(hover(kServerBox).rfind("\r\n\r\nOrdner in welchem Virenverd", 0), 0u);
    // The inbox box has no hint: the field keeps the last one.
    std::string virus = drv::Text(s, kHintField);
    EXPECT_EQ(hover(kInboxBox), virus);
    EXPECT_EQ(hover(kLogBox), "\r\nAlle Aktionen in einer Datei protokollieren.\r\n\r\n");
    Close(s, IDCANCEL);

    // The English help text has no section for the server box: it empties the field.
    winlayer::SetUILanguage(1033);
    s = OpenSettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(drv::Describe(s).text, "Settings");
    EXPECT_EQ(
        hover(kThresholdBox).rfind("\r\nPorcentagem at which a message is classified as spam.", 0),
        0u);
    EXPECT_EQ(hover(kServerBox), "");
}

TEST_F(SettingsDialogTest, ConnectionTestSwitchesServerScoringBackOnThroughOkOnly) {
    Register();
    TrainLocal();
    FilterSettings();
    SetSetting("Server", "127.0.0.1");
    StartKorvane();
    StartClient();
    // The server goes away: the mail is scored locally from then on.
    StopKorvane();
    Deliver({JunkMail("local")});
    for (const auto& m : Messages("Posteingang - Junk")) EXPECT_TRUE(m.hasSpam) << m.subject;

    // The test fails while it is down and says so.
    HWND s = OpenSettings();
    ASSERT_TRUE(s);
    EXPECT_EQ(Connect(s), "Server unreachable");
    StartKorvane();
    Deliver({JunkMail("still local")});
    for (const auto& m : Messages("Posteingang - Junk")) EXPECT_TRUE(m.hasSpam) << m.subject;

    // Back again: the test succeeds, but the dialog is cancelled: scoring
    // stays as it was, and so does the server setting.
    ASSERT_TRUE(drv::SetText(s, kServerBox, "127.0.0.1:20001"));
    EXPECT_EQ(Connect(s), "Verbindung zum Server erfolgreich");
    Close(s, IDCANCEL);
    EXPECT_EQ(Stored("Server"), "127.0.0.1");
    Deliver({JunkMail("cancelled")});
    for (const auto& m : Messages("Posteingang - Junk")) EXPECT_TRUE(m.hasSpam) << m.subject;

    // Tested and confirmed: the next mail is scored on the server.
    s = OpenSettings();
    ASSERT_TRUE(s);
    ASSERT_TRUE(drv::SetText(s, kServerBox, "127.0.0.1:20001"));
    EXPECT_EQ(Connect(s), "Verbindung zum Server erfolgreich");
    Close(s, IDOK);
    EXPECT_EQ(Stored("Server"), "127.0.0.1:20001");
    Deliver({JunkMail("server")});
    auto junk = Messages("Posteingang - Junk");
    ASSERT_EQ(junk.size(), 4u);
    EXPECT_EQ(junk[3].subject, "server");
    EXPECT_FALSE(junk[3].hasSpam);
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, "Server unreachable");
}

// A server that never answers, whether it takes the connection or not: the
// test gives up after a few seconds and the dialog answers meanwhile.
TEST_F(SettingsDialogTest, TheConnectionTestGivesUpOnASilentServerAndTheDialogAnswersMeanwhile) {
    Register();
    StartClient();
    HWND s = OpenSettings();
    ASSERT_TRUE(s);
    for (auto kind : {winlayer::test::SilentServer::kConnectsNeverAnswers,
                      winlayer::test::SilentServer::kNeverConnects}) {
        SCOPED_TRACE(kind);
        winlayer::test::SilentServer silent(kind);
        ASSERT_GT(silent.port, 0);
        ASSERT_TRUE(drv::SetText(s, kServerBox, "127.0.0.1:" + std::to_string(silent.port)));
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(drv::Click(s, kConnectButton));
        // Hints and typing go on while the test waits.
        ASSERT_TRUE(drv::MouseMove(drv::Control(s, kLogBox)));
        EXPECT_EQ(drv::Text(s, kHintField),
                  "\r\nAlle Aktionen in einer Datei protokollieren.\r\n\r\n");
        ASSERT_TRUE(drv::MouseMove(drv::Control(s, kThresholdBox)));
        EXPECT_EQ(
            drv::Text(s, kHintField).rfind("\r\nProzentzahl ab welcher Wahrscheinlichkeit", 0), 0u);
        ASSERT_TRUE(drv::SetText(s, kJunkFolderBox, "Junk " + std::to_string(kind)));
        EXPECT_EQ(drv::Text(s, kJunkFolderBox), "Junk " + std::to_string(kind));
        drv::MessageBoxInfo box = drv::WaitForMessageBox(30000);
        ASSERT_TRUE(box.hwnd);
        EXPECT_EQ(box.text, "Server unreachable");
        EXPECT_EQ(box.caption, "Spindrel");
        ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(drv::Read(s, kConnectButton).enabled);
    }
    Close(s, IDOK);
    EXPECT_EQ(Stored("NameSpamFolder"), "Junk 1");
    EXPECT_EQ(winlayer::MessageBoxes().size(), 2u);
}

// OK or Cancel while the test waits for a server that never answers close
// the dialog at once; the test's result is never shown.
TEST_F(SettingsDialogTest, OkOrCancelDuringTheConnectionTestCloseTheDialogAtOnce) {
    Register();
    StartClient();
    auto silent = std::make_unique<winlayer::test::SilentServer>(
        winlayer::test::SilentServer::kConnectsNeverAnswers);
    ASSERT_GT(silent->port, 0);
    for (int button : {IDCANCEL, IDOK}) {
        SCOPED_TRACE(button);
        HWND s = OpenSettings();
        ASSERT_TRUE(s);
        ASSERT_TRUE(drv::SetText(s, kJunkFolderBox, "Junk " + std::to_string(button)));
        ASSERT_TRUE(drv::SetText(s, kServerBox, "127.0.0.1:" + std::to_string(silent->port)));
        ASSERT_TRUE(drv::Click(s, kConnectButton));
        ASSERT_FALSE(drv::Read(s, kConnectButton).enabled);
        // Closed before the test can end: a box would stop it here.
        Close(s, button);
        EXPECT_TRUE(drv::OpenMessageBoxes().empty());
    }
    EXPECT_EQ(Stored("NameSpamFolder"), "Junk 1");
    // The server goes (its waiting connections are reset, so the tests end);
    // the library waits for them when it goes, and none has said a word.
    silent.reset();
    if (HWND m = drv::FindDialog(kMainDialog)) drv::PressKey(m, VK_ESCAPE);
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(kMainDialog); }));
    client.reset();
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

// OK or Cancel while the test waits for a server that never answers, and a
// test answered but then cancelled: the filter goes on scoring on its own
// server, which the whole time answers a call that gives up after 5 s.
TEST_F(SettingsDialogTest, ATestOkOrCancelCutShortLeavesScoringWhereItWas) {
    StartKorvane();
    SetSetting("Server", "127.0.0.1");
    StartClient();
    CFilterCore core;
    core.libraryPath = (extDir + "/libVantrel.so").c_str();
    core.session = client->Session();
    core.session->AddRef();
    core.Init();
    ASSERT_EQ(core.serverUsable.load(), 1);
    auto filtersServerAnswers = [] {
        handle_t binding = nullptr;
        RPC_STATUS status = CopyFilterServerBinding(&binding);
        if (status == RPC_S_OK) status = RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, 5000);
        if (status == RPC_S_OK) {
            RpcTryExcept {
                AddLogLine(binding, reinterpret_cast<unsigned char*>(const_cast<char*>("probe")));
            }
            RpcExcept(1) {
                status = RpcExceptionCode();
            }
            RpcEndExcept;
        }
        if (binding) RpcBindingFree(&binding);
        return status;
    };
    auto silent = std::make_unique<winlayer::test::SilentServer>(
        winlayer::test::SilentServer::kConnectsNeverAnswers);
    ASSERT_GT(silent->port, 0);
    const std::string silentText = "127.0.0.1:" + std::to_string(silent->port);
    struct Case {
        const char* what;
        int button;
        bool answered;  // the test ends with its box before the button
    } cases[] = {{"cancel during the test", IDCANCEL, false},
                 {"ok during the test", IDOK, false},
                 {"cancel after an answered test", IDCANCEL, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread ui([&] { RunSettingsDialog(core, nullptr); });
        HWND s = drv::WaitForDialog(kSettingsDialog);
        ASSERT_TRUE(s);
        if (c.answered) {
            StopKorvane();
            ASSERT_TRUE(drv::SetText(s, kServerBox, "127.0.0.1"));
            EXPECT_EQ(Connect(s), "Server unreachable");
            StartKorvane();
        } else {
            ASSERT_TRUE(drv::SetText(s, kServerBox, silentText));
            ASSERT_TRUE(drv::Click(s, kConnectButton));
            ASSERT_FALSE(drv::Read(s, kConnectButton).enabled);
        }
        Close(s, c.button);
        ui.join();
        EXPECT_EQ(core.serverUsable.load(), 1);
        EXPECT_EQ(filtersServerAnswers(), RPC_S_OK);
        double p = -1;
        EXPECT_EQ(ClassifyOnServer("cheap\x01"
                                   "1\x02",
                                   "s", 15, &p),
                  0);
    }
    // OK stored the server typed in; it is bound at the next start.
    EXPECT_EQ(Stored("Server"), silentText);
    silent.reset();
    core.Shutdown();
}

TEST_F(SettingsDialogTest, TrainingFoldersChosenThereAreSavedAtOnceAndTrainedFrom) {
    Register();
    StartClient();
    SaveInto("Gesendete Objekte", "sent 1", "meeting agenda project report");
    SaveInto("Gesendete Objekte", "sent 2", "minutes schedule project report");
    HWND s = OpenSettings();
    ASSERT_TRUE(s);
    const std::string sent = FolderId("Gesendete Objekte");
    ToggleFolderInBrowser(s, kHamFolders, "Gesendete Objekte", 1, IDOK);
    EXPECT_EQ(StoredFolders(u"HamFolders"), std::vector<std::string>{sent});
    EXPECT_TRUE(StoredFolders(u"SpamFolders").empty());
    // Unchecked, but cancelled: the choice stands and shows checked again.
    ToggleFolderInBrowser(s, kHamFolders, "Gesendete Objekte", 2, IDCANCEL);
    EXPECT_EQ(StoredFolders(u"HamFolders"), std::vector<std::string>{sent});
    ToggleFolderInBrowser(s, kSpamFolders, "Gel\xF6schte Objekte", 1, IDOK);
    EXPECT_EQ(StoredFolders(u"SpamFolders"),
              std::vector<std::string>{FolderId("Gel\xF6schte Objekte")});
    // Saved at once: cancelling the settings dialog keeps the choice.
    Close(s, IDCANCEL);

    // Training reads the chosen folder (the inbox is empty).
    HWND main = drv::FindDialog(kMainDialog);
    ASSERT_TRUE(drv::Click(main, kTrainButton));
    HWND t = drv::WaitForDialog(kTrainDialog);
    ASSERT_TRUE(t);
    ASSERT_TRUE(drv::Click(t, IDOK));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(kTrainDialog); }, 30000));
    {
        CWordDatabase db;
        db.Open((extDir + "/mail.dat").c_str());
        EXPECT_GT(db.numMails, 0);
        int32_t count = 0;
        EXPECT_EQ(LookUpKey("agenda", &count, &db.index), 1);
    }

    // Unchecking every folder leaves no folder.
    s = OpenSettings();
    ASSERT_TRUE(s);
    ToggleFolderInBrowser(s, kHamFolders, "Gesendete Objekte", 2, IDOK);
    EXPECT_TRUE(StoredFolders(u"HamFolders").empty());
    Close(s, IDOK);
    EXPECT_TRUE(StoredFolders(u"HamFolders").empty());
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(SettingsDialogTest, TheConnectionTestNeverPullsTheBindingFromUnderAScoringCall) {
    StartKorvane();
    SetSetting("Server", "127.0.0.1");
    StartClient();
    CFilterCore core;
    core.libraryPath = (extDir + "/libVantrel.so").c_str();
    core.session = client->Session();
    core.session->AddRef();
    core.Init();
    ASSERT_EQ(core.serverUsable.load(), 1);

    // Scoring on the server, on a thread of its own, the whole time.
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0}, failures{0};
    std::thread scoring([&] {
        double p = 0;
        while (!stop) {
            if (ClassifyOnServer("cheap\x01"
                                 "1\x02",
                                 "s", 15, &p) != 0)
                ++failures;
            ++calls;
        }
    });
    std::thread ui([&] { RunSettingsDialog(core, nullptr); });
    HWND s = drv::WaitForDialog(kSettingsDialog);
    ASSERT_TRUE(s);
    ASSERT_TRUE(drv::SetText(s, kServerBox, "127.0.0.1"));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Connect(s), "Verbindung zum Server erfolgreich");
    // And the binding replaced as fast as it can be.
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(InitClient("127.0.0.1"), 0);
    stop = true;
    scoring.join();
    Close(s, IDCANCEL);
    ui.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(failures.load(), 0) << "of " << calls.load();
    EXPECT_EQ(core.serverUsable.load(), 1);
    core.Shutdown();
}

}  // namespace
}  // namespace vantreltest
