// The extension's windows on a real (virtual) X display, in the stand-in mail
// client run as a program of its own: what a person sees of each dialog (the
// German texts read back from the screen inside their controls, boxes drawn
// checked), and real clicks, typing and keys through the X server.
#include <fstream>
#include <sstream>

#include "VantrelFixture.h"
#include "ClientTesting.h"
#include "LoopbackPort.h"
#include "winlayer/display_test.h"

namespace vantreltest {
namespace {

using namespace winlayer::test;

constexpr int kMainDialog = 4027, kSettingsDialog = 4032;

// A control of a dialog and the German text a person reads in it (parts
// separated by '|', blanks not compared).
struct Shown {
    int id;
    const char* text;
    bool framed = false;  // a push button or an edit: read within its frame
};

std::string WithoutBlanks(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

class VantrelOnDisplay : public DisplayTest {
protected:
    void SetUp() override {
        DisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!HaveGermanOcr())
            GTEST_SKIP() << "tesseract with German data missing (scripts/setup installs it)";
        setenv("WINLAYER_UILANG", "1031", 1);
        wm_ = StartWindowManager(x_);
        ASSERT_TRUE(wm_) << "the window manager did not start";
        extDir_ = MakeTempDir("vantrel");
        ASSERT_EQ(RunRegsvr32({"/s", CopyInto(VANTREL_LIBRARY, extDir_)}), 0);
    }
    void TearDown() override {
        client_.reset();
        tray_.reset();
        wm_.reset();
        unsetenv("WINLAYER_UILANG");
        DisplayTest::TearDown();
    }
    winlayer::driver::RemoteDriver& Driver() override { return client_->Driver(); }

    void StartClient() {
        client_ = std::make_unique<mailclient::testing::ChildClient>(MAILCLIENT_PROGRAM);
        ASSERT_TRUE(client_->Start()) << client_->Output();
    }
    // The main window from the client's menu (there once the extension is
    // installed), drawn.
    std::string OpenMainWindow() {
        EXPECT_TRUE(WaitUntil(
            [&] { return client_->ChooseMenu(mailclient::kFirstExtensionCommand + 1); }, 10000));
        return Drawn(kMainDialog);
    }
    // A dialog of the template, once it is on the screen; "" when it is not.
    std::string Drawn(int resourceId) {
        std::string dialog = One("waitdialog " + std::to_string(resourceId) + " 10000");
        if (dialog.empty() || !DrawnAt(Rect(dialog))) return "";
        return dialog;
    }
    std::string Control(const std::string& dialog, int id) {
        return One("control " + dialog + " " + std::to_string(id));
    }
    // A real click in the middle of a control.
    void ClickOn(const std::string& control) {
        RECT r = Rect(control);
        ASSERT_EQ(x_.Click((r.left + r.right) / 2, (r.top + r.bottom) / 2), 0);
    }
    // A real click on the button that opens a dialog of the template, again
    // should the click have come while the window it lies in was still
    // disabled or covered by one just closed; the dialog, once drawn.
    std::string OpenWith(const std::string& button, int resourceId) {
        for (int i = 0; i < 3; ++i) {
            ClickOn(button);
            if (WaitUntil([&] { return Driver().Command("dialog\t" + std::to_string(resourceId)); }, 5000))
                return Drawn(resourceId);
        }
        return "";
    }

    // Each control lies inside its dialog, and its text reads back from the
    // screen inside the control's own rectangle (so it is drawn where the
    // model has it, whole, umlauts in the right code page).
    void ExpectShown(const std::string& dialog, const std::vector<Shown>& controls) {
        RECT d = Rect(dialog);
        Screenshot shot = x_.Shot();
        for (const Shown& c : controls) {
            SCOPED_TRACE(c.text);
            RECT r = Rect(Control(dialog, c.id));
            EXPECT_TRUE(r.left >= d.left && r.top >= d.top && r.right <= d.right &&
                        r.bottom <= d.bottom && r.right > r.left)
                << "outside its dialog: " << r.left << "," << r.top << "," << r.right << ","
                << r.bottom;
            // Within a push button's border; one line unless the text wraps.
            int in = c.framed ? 4 : 0;
            RECT inner{r.left + in, r.top + in, r.right - in, r.bottom - in};
            std::string read = WithoutBlanks(ReadBack(shot, inner, r.bottom - r.top > 30 ? 6 : 7));
            std::istringstream parts(c.text);
            for (std::string part; std::getline(parts, part, '|');)
                EXPECT_NE(read.find(WithoutBlanks(part)), std::string::npos)
                    << part << " not in: " << read;
        }
    }

    // Mails as files of the machine directory; their paths.
    std::vector<std::string> MailFiles(const std::vector<std::string>& mails) {
        std::vector<std::string> files;
        for (const std::string& m : mails) {
            files.push_back(MachineDir() + "/mail" + std::to_string(files.size()) + ".eml");
            WriteAll(files.back(), m);
        }
        return files;
    }
    void Deliver(const std::vector<std::string>& mails) {
        auto r = client_->Deliver(MailFiles(mails));
        ASSERT_EQ(r.exitCode, 0) << r.output << client_->Output();
    }
    // The first open message box as "hwnd", waited for; "" when none came.
    std::string WaitBox(std::string* text = nullptr) {
        std::vector<std::string> boxes;
        if (!WaitUntil([&] { return Driver().Command("boxes", &boxes) && !boxes.empty(); }, 20000))
            return "";
        if (text) *text = winlayer::driver::Unescape(boxes[0]);
        return boxes[0].substr(0, boxes[0].find('\t'));
    }
    // Answers the message box with Return typed on the keyboard (the pointer
    // on the box, so that it has the focus with or without a window manager).
    void AnswerWithReturn(const std::string& box) {
        RECT b = Rect(box);
        ASSERT_TRUE(DrawnAt(b)) << "the message box was not drawn";
        ASSERT_EQ(x_.MoveTo(b.left + 5, b.top + 5, "key Return"), 0);
        std::vector<std::string> boxes;
        ASSERT_TRUE(
            WaitUntil([&] { return Driver().Command("boxes", &boxes) && boxes.empty(); }, 10000))
            << "the box stayed open";
    }
    // The dialog gone and, when named, its owner enabled again (where the
    // next click goes).
    bool Closed(int resourceId, const std::string& owner = "") {
        return WaitUntil(
            [&] {
                return !Driver().Command("dialog\t" + std::to_string(resourceId)) &&
                       (owner.empty() || Read(owner, "enabled") == "1");
            },
            20000);
    }

    std::unique_ptr<DisplayProgram> wm_, tray_;
    std::unique_ptr<mailclient::testing::ChildClient> client_;
    std::string extDir_;
};

TEST_F(VantrelOnDisplay, TheMainWindowAndTheSettingsDialogAreDrawnAndTakeRealClicksTypingAndKeys) {
    StartClient();
    std::string main = OpenMainWindow();
    ASSERT_FALSE(main.empty()) << "the main window was not drawn";
    ExpectShown(main, {
                          {4065, "Datenbank"},
                          {4066, "0 Wörter: 0"},
                          {4087, "Zählen", true},
                          {4070, "Bayes-Filter"},
                          {4071, "Blacklist und Heuristik"},
                          {4074, "Automatisches Sortieren von E-Mails"},
                          {4019, "Benachrichtigung bei eingehender E-Mail"},
                          {4029, "Filter Trainieren", true},
                          {4030, "Mails sortieren", true},
                          {4075, "Einstellungen", true},
                      });

    // A real click on "Einstellungen" opens the settings dialog.
    std::string settings = OpenWith(Control(main, 4075), kSettingsDialog);
    ASSERT_FALSE(settings.empty()) << "the settings dialog was not drawn";
    ExpectShown(settings, {
                              {4070, "E-Mails kennzeichnen"},
                              {4074, "Log-Datei erstellen"},
                              {4054, "Posteingang beim Start untersuchen"},
                              {4077, "HTML in den Anhang verschieben"},
                              {4052, "Nur HTML mit nachladbaren Bildern"},
                              {4053, "Wenn HTML script enthält"},
                              {4090, "Verbinden", true},
                              {4081, "Filter bearbeiten", true},
                              {4092, "E-Mail-Ordner", true},
                              {4030, "Junk-Ordner", true},
                              {IDCANCEL, "Abbruch", true},
                          });

    // The pointer resting on the threshold box shows its hint in the hint field.
    std::string threshold = Control(settings, 4072), hint = Control(settings, 4079);
    RECT t = Rect(threshold);
    ASSERT_EQ(x_.MoveTo(t.left + 5, t.top + 4), 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return Read(hint, "text").find("Prozentzahl") != std::string::npos; }, 10000))
        << Read(hint, "text");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadBack(x_.Shot(), Rect(hint)).find("Wahrscheinlichkeit") != std::string::npos;
        },
        10000))
        << "the hint was not drawn in its field";

    // A real click on "Log-Datei erstellen" checks it, and it is drawn checked.
    std::string log = Control(settings, 4074);
    RECT box = Rect(log);
    EXPECT_EQ(CheckMarkDark(x_.Shot(), box), 0);
    ASSERT_EQ(x_.Click(box.left + 6, (box.top + box.bottom) / 2), 0);
    ASSERT_TRUE(WaitUntil([&] { return Read(log, "check") == "1"; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return CheckMarkDark(x_.Shot(), box) > 5; }, 10000))
        << "the box was not drawn checked";

    // Real typing into the threshold box: click at its end, erase, type.
    ASSERT_EQ(x_.Click(t.right - 3, (t.top + t.bottom) / 2), 0);
    ASSERT_EQ(x_.Key("BackSpace BackSpace BackSpace"), 0);
    ASSERT_EQ(x_.Type("95"), 0);
    ASSERT_TRUE(WaitUntil([&] { return Read(threshold, "text") == "95"; }, 10000))
        << Read(threshold, "text");

    // The connection test with no server answers with a message box of the
    // extension, which the keyboard answers.
    ClickOn(Control(settings, 4090));
    std::string text, unreachable = WaitBox(&text);
    ASSERT_FALSE(unreachable.empty()) << "no message box";
    EXPECT_NE(text.find("Server unreachable"), std::string::npos) << text;
    AnswerWithReturn(unreachable);
    ASSERT_TRUE(WaitUntil([&] { return Read(settings, "enabled") == "1"; }, 10000));

    // Return in the dialog is its default button: OK saves what was typed and clicked.
    ASSERT_EQ(x_.MoveTo(t.left + 5, t.top + 4, "click 1 key Return"), 0);
    ASSERT_TRUE(Closed(kSettingsDialog)) << "the settings dialog stayed open";
    EXPECT_EQ(Stored("SpamPropability"), "0.950000");
    EXPECT_EQ(Stored("CreateLog"), "1");
}

TEST_F(VantrelOnDisplay, TheNewMailWindowShowsTwoMailsAndItsDockedTrayIconsMenuChoosesOne) {
    if (!HaveProgram("trayer") || !HaveProgram("xwininfo")) GTEST_SKIP() << "trayer missing";
    tray_ = StartTray(x_);
    ASSERT_TRUE(tray_) << "the tray did not start";
    VantrelTest::SetSetting("Notify", 1);
    StartClient();
    Deliver({Mail("Projekttreffen am Dienstag", "Hallo, das Treffen ist um 10 Uhr.",
                  "=?utf-8?q?Anna_M=C3=BCller?= <anna@example.com>"),
             Mail("Protokoll", "Anbei das Protokoll.", "Bernd Schulz <bernd@example.com>")});
    std::string w = Drawn(4017);
    ASSERT_FALSE(w.empty()) << "the new-mail window was not drawn";
    // The first mail on display; the list holds both.
    ExpectShown(w, {
                       {4035, "Anna Müller"},
                       {4039, "Projekttreffen am Dienstag"},
                       {4049, "Hallo, das Treffen ist um 10 Uhr.", true},
                       {4042, "Öffnen", true},
                       {4021, "Löschen", true},
                   });

    // The etched frame round the web address is hollow: the dialog face
    // shows between it and the button inside.
    RECT web = Rect(Control(w, 4028));
    EXPECT_EQ(x_.Shot().At(web.left - 3, (web.top + web.bottom) / 2), kFace) << "the frame is drawn filled";

    // The owner-drawn list's field shows the mail on display.
    RECT field = Rect(Control(w, 4059));
    field.bottom = field.top + 22;
    EXPECT_NE(WithoutBlanks(ReadBack(x_.Shot(), field, 7)).find("AnnaMüllerProjekttreffen"),
              std::string::npos);

    // The tray icon is docked in the tray; its menu lists the mails, and
    // the keyboard chooses the second, which the window then shows.
    std::string icon = TrayWindow(x_);
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(WaitUntil([&] { return ParentOf(x_, icon) != RootOf(x_); }, 10000)) << "not docked";
    ASSERT_EQ(x_.Run("xdotool mousemove --window " + icon + " 8 8 click 3"), 0);
    std::string menu;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const std::string& l : Lines("windows #32768"))
                if (l.find("\t1\t") != std::string::npos) menu = l.substr(0, l.find('\t'));
            return !menu.empty();
        },
        10000))
        << "the tray menu did not open";
    RECT m = Rect(menu);
    EXPECT_TRUE(m.left >= 0 && m.top >= 0 && m.right <= x_.Shot().width &&
                m.bottom <= x_.Shot().height)
        << "the menu lies off the screen";
    std::string read;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return (read = ReadBack(x_.Shot(), m)).find("Bernd Schulz Protokoll") !=
                   std::string::npos;
        },
        10000))
        << read;
    EXPECT_NE(read.find("Anna Müller Projekttreffen"), std::string::npos) << read;
    ASSERT_EQ(x_.Key("Down Down Return"), 0);
    std::string subject = Control(w, 4039);
    ASSERT_TRUE(WaitUntil([&] { return Read(subject, "text") == "Protokoll"; }, 10000))
        << Read(subject, "text");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadBack(x_.Shot(), Rect(subject), 7).find("Protokoll") != std::string::npos;
        },
        10000))
        << "the second mail was not drawn";

    // A real click on "Löschen" reaches the button below the list, and the
    // keyboard answers its question: the mail on display is deleted.
    ClickOn(Control(w, 4021));
    std::string text, question = WaitBox(&text);
    ASSERT_FALSE(question.empty()) << "the click did not reach the button";
    EXPECT_NE(text.find("Brellow"), std::string::npos) << text;
    AnswerWithReturn(question);
    // The answer is taken on the window's thread: the inbox is listed until
    // the delete has been made (bounded).
    mailclient::testing::ProgramResult listed;
    EXPECT_TRUE(WaitUntil(
        [&] {
            listed = mailclient::testing::RunProgram(MAILCLIENT_PROGRAM, {"list", "Posteingang"});
            return listed.output.find("Protokoll") == std::string::npos;
        },
        10000))
        << listed.output;
    EXPECT_NE(listed.output.find("Projekttreffen"), std::string::npos) << listed.output;
}

TEST_F(VantrelOnDisplay, TheFolderBrowserShowsTheStoreCheckedAndTheRulesEditorItsFile) {
    WriteAll(extDir_ + "/rules.inf",
             "[Newsletter]\r\nfrom=news@\r\n[Angebote]\r\nsubject=*Gewinnspiel*\r\n");
    StartClient();
    std::string main = OpenMainWindow();
    ASSERT_FALSE(main.empty()) << "the main window was not drawn";
    std::string browser = OpenWith(Control(main, 4091), 4064), tree = Control(browser, 4009);
    ASSERT_FALSE(browser.empty()) << "the folder browser was not drawn";
    auto items = [&] {
        std::vector<std::vector<std::string>> out;
        for (const std::string& l : Lines("tree " + tree)) {
            std::vector<std::string> f;
            std::istringstream in(l);
            for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
            out.push_back(f);
        }
        return out;
    };
    auto store = items();
    ASSERT_EQ(store.size(), 1u);
    ASSERT_TRUE(Driver().Command("expand\t" + tree + "\t" + store[0][0]));
    std::string sent;
    for (auto& f : items())
        if (f.back() == "Gesendete Objekte") sent = f[0];
    ASSERT_FALSE(sent.empty());
    RECT t = Rect(tree);
    Screenshot before;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ReadBack(before = x_.Shot(), t).find("Gesendete Objekte") != std::string::npos;
        },
        10000))
        << "the store was not drawn expanded";
    std::string read = ReadBack(before, t);
    for (const char* want :
         {"Persönliche Ordner", "Posteingang", "Gelöschte Objekte", "Posteingang - Junk"})
        EXPECT_NE(read.find(want), std::string::npos) << want << " not in: " << read;

    // Checking a folder changes only the pixels of its box, which turns darker.
    ASSERT_TRUE(Driver().Command("treeclick\t" + tree + "\t" + sent + "\tcheck"));
    RECT changed{};
    int darker = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Screenshot after = x_.Shot();
            changed = {t.right, t.bottom, t.left, t.top};
            for (int y = t.top; y < t.bottom; ++y)
                for (int x = t.left; x < t.right; ++x)
                    if (after.At(x, y) != before.At(x, y)) {
                        changed = {std::min<LONG>(changed.left, x), std::min<LONG>(changed.top, y),
                                   std::max<LONG>(changed.right, x + 1),
                                   std::max<LONG>(changed.bottom, y + 1)};
                    }
            darker = after.Dark(changed.left, changed.top, changed.right, changed.bottom) -
                     before.Dark(changed.left, changed.top, changed.right, changed.bottom);
            return changed.right > changed.left;
        },
        10000))
        << "nothing changed on the screen";
    EXPECT_LE(changed.right - changed.left, 16);
    EXPECT_LE(changed.bottom - changed.top, 16);
    EXPECT_GT(darker, 5) << "the box was not drawn checked";
    ASSERT_EQ(x_.Key("Escape"), 0);
    ASSERT_TRUE(Closed(4064, main));

    // The rules editor, from the settings dialog, shows the rules file.
    std::string settings = OpenWith(Control(main, 4075), kSettingsDialog);
    ASSERT_FALSE(settings.empty());
    std::string rules = OpenWith(Control(settings, 4081), 4036);
    ASSERT_FALSE(rules.empty()) << "the rules editor was not drawn";
    ExpectShown(rules, {{4057, "[Newsletter]|from=news@|[Angebote]|subject=*Gewinnspiel*", true},
                        {IDCANCEL, "Abbrechen", true}});
    ASSERT_EQ(x_.Key("Escape"), 0);
    ASSERT_TRUE(Closed(4036));
}

TEST_F(VantrelOnDisplay, TheTrainingDialogAndItsProgressAreDrawnWhileABoxHoldsTheRun) {
    // A server that does not answer: learning through it fails with a
    // message box, which holds the training run (and its progress dialog).
    std::ofstream(MachineDir() + "/endpoints") << "20001 " << FreeLoopbackPort() << "\n";
    VantrelTest::SetSetting("Server", "127.0.0.1");
    StartClient();
    Deliver({GoodMail("Projekttreffen"), GoodMail("Protokoll")});
    std::string main = OpenMainWindow();
    ASSERT_FALSE(main.empty()) << "the main window was not drawn";
    std::string train = OpenWith(Control(main, 4029), 4033);
    ASSERT_FALSE(train.empty()) << "the training dialog was not drawn";
    ExpectShown(train, {
                           {4070, "Unterordnern"},  // the focus frame runs round it
                           {IDOK, "Trainieren", true},
                           {4082, "Alles Trainieren", true},
                           {IDCANCEL, "Abbruch", true},
                       });
    std::string read = ReadBack(x_.Shot(), Rect(train));
    for (const char* want : {"Wortliste", "Je mehr Wörter", "enthält", "Sie können jederzeit"})
        EXPECT_NE(read.find(want), std::string::npos) << want << " not in: " << read;

    ClickOn(Control(train, IDOK));
    std::string text, box = WaitBox(&text);
    ASSERT_FALSE(box.empty()) << "no message box";
    EXPECT_NE(text.find("Tessaly returned"), std::string::npos) << text;
    std::string progress = One("waitdialog 4031 10000");
    ASSERT_FALSE(progress.empty());
    // Moved aside by the window manager, from under the box, as a person would.
    std::string moved;
    ASSERT_TRUE(WaitUntil(
        [&] { return !(moved = OnDisplay(x_, "xdotool search --name 'Training filter'")).empty(); },
        10000));
    ASSERT_EQ(x_.Run("xdotool windowmove " + moved.substr(0, moved.find('\n')) + " 500 300"), 0);
    ASSERT_TRUE(WaitUntil([&] { return Rect(progress).left >= 500; }, 10000))
        << "the progress dialog did not move";
    ASSERT_TRUE(DrawnAt(Rect(progress))) << "the progress dialog was not drawn";
    std::string counter = Control(progress, 4068), bar = Control(progress, 4067);
    ASSERT_TRUE(WaitUntil([&] { return Read(counter, "text") == "Message 1 von 2"; }, 10000))
        << Read(counter, "text");
    ExpectShown(progress, {{4068, "Message 1 von 2"}, {4028, "Abbruch", true}});
    // The bar stands at half its length: its left half filled, its right half not.
    RECT b = Rect(bar);
    int mid = (b.top + b.bottom) / 2, half = (b.right - b.left) / 2;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return x_.Shot().At(b.left + half / 2, mid) != x_.Shot().At(b.right - half / 2, mid);
        },
        10000))
        << "the bar was not drawn at its position";

    AnswerWithReturn(box);
    EXPECT_TRUE(Closed(4031)) << "the training did not end";
    EXPECT_TRUE(Closed(4033));
}

TEST_F(VantrelOnDisplay, TheNewMailWindowsBodyWrapsItsParagraphsAndScrollsByItsBarTheWheelAndTheKeys) {
    VantrelTest::SetSetting("Notify", 1);
    StartClient();
    std::string text =
        "Dieser erste Absatz ist so lang, dass er im Fenster nicht auf eine einzige Zeile passt und "
        "deshalb an den Wortgrenzen umbrochen wird, bis hin zum Schlusswort.";
    for (int i = 2; i <= 40; ++i) text += "\nZeile " + std::to_string(i);
    Deliver({Mail("Lange Nachricht", text, "Anna <anna@example.com>")});
    std::string w = Drawn(4017);
    ASSERT_FALSE(w.empty()) << "the new-mail window was not drawn";
    std::string body = Control(w, 4049);
    RECT edit = Rect(body);
    ScrollView v;
    ASSERT_TRUE(WaitUntil([&] { return (v = ScrollViewOf(body)).Shows("Zeile 2"); }, 10000));
    // The paragraph wraps: its rows come before line 2, the last ends with its last word,
    // which a person reads inside the edit.
    size_t rows = 0;
    while (rows < v.texts.size() && v.texts[rows].text != "Zeile 2") ++rows;
    EXPECT_GE(rows, 2u) << "the paragraph was not wrapped";
    ASSERT_GT(rows, 0u);
    EXPECT_NE(v.texts[rows - 1].text.find("Schlusswort."), std::string::npos) << v.texts[rows - 1].text;
    EXPECT_NE(WithoutBlanks(ReadBack(x_.Shot(), edit)).find("Schlusswort"), std::string::npos)
        << "the paragraph's end is not on the screen";
    // The scroll bar: its thumb at the top while the first lines show.
    ASSERT_FALSE(IsRectEmpty(&v.down)) << "no scroll bar drawn";
    EXPECT_EQ(v.thumb.top, v.up.bottom);
    auto mid = [](const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; };
    POINT down = mid(v.down);
    ASSERT_EQ(x_.Click(down.x, down.y), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ScrollViewOf(body).Shows("Dieser erste*"); }, 10000))
        << "a click on the arrow did not scroll";
    // The wheel to the end: the last line on the screen, the thumb at the bottom.
    ASSERT_EQ(x_.MoveTo(mid(edit).x, mid(edit).y, "click --repeat 16 --delay 30 5"), 0);
    ASSERT_TRUE(WaitUntil([&] { return (v = ScrollViewOf(body)).Shows("Zeile 40"); }, 10000))
        << "the wheel did not reach the last line";
    EXPECT_EQ(v.thumb.bottom, v.down.top);
    const PaintedOp* last = v.Find("Zeile 40");
    ASSERT_TRUE(last);
    EXPECT_TRUE(WaitUntil([&] { return x_.Shot().Dark(last->r.left, last->r.top, last->r.right, last->r.bottom) > 10; }, 10000))
        << "the last line is not on the screen";
    // The keys: a click in the text, then Ctrl+Home, Page Down and Ctrl+End.
    ASSERT_EQ(x_.Click(edit.left + 20, last->r.top + 3), 0);
    ASSERT_EQ(x_.Key("ctrl+Home"), 0);
    ASSERT_TRUE(WaitUntil([&] { return ScrollViewOf(body).Shows("Dieser erste*"); }, 10000)) << "Ctrl+Home";
    ASSERT_EQ(x_.Key("Next"), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ScrollViewOf(body).Shows("Dieser erste*"); }, 10000)) << "Page Down";
    ASSERT_EQ(x_.Key("ctrl+End"), 0);
    ASSERT_TRUE(WaitUntil([&] { return ScrollViewOf(body).Shows("Zeile 40"); }, 10000)) << "Ctrl+End";
    // The thumb dragged to the top shows the first lines (the press taken before the pointer moves).
    v = ScrollViewOf(body);
    POINT thumb = mid(v.thumb);
    ASSERT_EQ(x_.MoveTo(thumb.x, thumb.y, "mousedown 1 sleep 0.3 mousemove " + std::to_string(thumb.x) + " " +
                                               std::to_string(v.up.top - 40) + " sleep 0.3 mouseup 1"),
              0);
    EXPECT_TRUE(WaitUntil([&] { return ScrollViewOf(body).Shows("Dieser erste*"); }, 10000)) << "the thumb drag";
}

}  // namespace
}  // namespace vantreltest
