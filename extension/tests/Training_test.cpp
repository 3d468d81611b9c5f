// Training and re-filtering with the real library in the stand-in mail
// client: what a crash leaves, damaged word files, mail without a sender,
// and message boxes while the store is in use.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "ClientTesting.h"
#include "IndexFile.h"
#include "MAPIException.h"
#include "MapiValues.h"
#include "VantrelFixture.h"
#include "winlayer/driver.h"

namespace vantreltest {
namespace {

namespace drv = winlayer::driver;

constexpr int kMainDialog = 4027, kTrainDialog = 4033, kProgressDialog = 4031;
constexpr int kTrainButton = 4029, kProgressBar = 4067;

// ---- a training run killed, in a child client ----

class TrainingCrashTest : public VantrelTest {
public:
    void TearDown() override {
        child.reset();
        VantrelTest::TearDown();
    }
    std::string One(const std::string& command) {
        std::vector<std::string> lines;
        if (!child->Driver().Command(command, &lines) || lines.empty()) return "";
        return lines[0];
    }
    // The inbox's messages and marks, and the good-mail database's count,
    // read while no client runs.
    Marks InboxMarks() {
        mailclient::ClientOptions readOnly;
        readOnly.loadExtensions = false;
        readOnly.serveAutomation = false;
        client = std::make_unique<mailclient::CMailClient>(readOnly);
        EXPECT_EQ(client->Start(), S_OK);
        Marks m = CountMarks(OpenFolder(""));
        client.reset();
        return m;
    }
    // Starts the child, opens the main window and starts training; then
    // kills the child once the progress bar stands at killAt or beyond
    // (never: the run ends by itself). False when the run ended first.
    bool TrainAndKill(int killAt) {
        child = std::make_unique<mailclient::testing::ChildClient>(MAILCLIENT_PROGRAM);
        {
            // Under the leak checker the child reports what the unloaded
            // extension left and ends with a status, not by an abort, so
            // that an ended run is told from a hung one.
            const char* asan = getenv("ASAN_OPTIONS");
            std::string saved = asan ? asan : "";
            if (asan) setenv("ASAN_OPTIONS", (saved + ":abort_on_error=0").c_str(), 1);
            EXPECT_TRUE(child->Start()) << child->Output();
            if (asan) setenv("ASAN_OPTIONS", saved.c_str(), 1);
        }
        // The menu item is there once the extension is installed.
        bool chosen = false;
        for (int i = 0; i < 200 && !chosen; ++i) {
            chosen = child->ChooseMenu(mailclient::kFirstExtensionCommand + 1);
            if (!chosen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(chosen) << child->Output();
        std::string main = One("waitdialog\t" + std::to_string(kMainDialog) + "\t20000");
        EXPECT_FALSE(main.empty()) << child->Output();
        EXPECT_TRUE(child->Driver().Command("click\t" + One("control\t" + main + "\t" + std::to_string(kTrainButton))));
        std::string train = One("waitdialog\t" + std::to_string(kTrainDialog) + "\t20000");
        EXPECT_FALSE(train.empty());
        EXPECT_TRUE(child->Driver().Command("click\t" + One("control\t" + train + "\t" + std::to_string(IDOK))));
        std::string progress = One("waitdialog\t" + std::to_string(kProgressDialog) + "\t20000");
        EXPECT_FALSE(progress.empty());
        std::string bar = One("control\t" + progress + "\t" + std::to_string(kProgressBar));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::string> lines;
            if (!child->Driver().Command("read\t" + bar, &lines)) break;  // the dialog is gone
            int pos = -1;
            for (const std::string& l : lines)
                if (l.rfind("progress=", 0) == 0) pos = std::stoi(l.substr(l.rfind(',') + 1));
            if (killAt >= 0 && pos >= killAt) {
                child->Kill();
                child.reset();
                return true;
            }
        }
        // The main window closed, the client ends as a user ends it. The
        // click waits until the main window takes clicks again after the
        // progress dialog.
        bool closed = false;
        for (int i = 0; i < 200 && !closed; ++i) {
            closed = child->Driver().Command("click\t" + One("control\t" + main + "\t" + std::to_string(IDOK)));
            if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(closed);
        // Its exit code is not looked at: under the leak checker the dialogs'
        // window objects make it nonzero.
        EXPECT_NE(child->Stop(), -1) << child->Output();
        child.reset();
        return false;
    }

    std::unique_ptr<mailclient::testing::ChildClient> child;
};

TEST_F(TrainingCrashTest, AClientKilledDuringTrainingLeavesNoMessageMarkedWhoseWordsAreNotSaved) {
    Register();
    SetSetting("UseAutosort", 0);
    SetSetting("Notify", 0);
    constexpr int kMails = 500, kGroup = 64;
    {
        // Delivered by a client without the extension, so the mail simply stays.
        mailclient::ClientOptions plain;
        plain.loadExtensions = false;
        plain.serveAutomation = false;
        mailclient::CMailClient deliverer(plain);
        ASSERT_EQ(deliverer.Start(), S_OK);
        std::vector<std::string> mails;
        for (int i = 0; i < kMails; ++i) mails.push_back(GoodMail("Minutes " + std::to_string(i)));
        ASSERT_EQ(deliverer.Deliver(mails), S_OK);
        deliverer.Stop();
    }
    const std::string mailDat = extDir + "/mail.dat";
    // Each learnt message counts twice: the front end and the direct collection.
    int kills = 0;
    for (int killAt : {100, 250, 400}) {
        SCOPED_TRACE(killAt);
        kills += TrainAndKill(killAt);
        Marks m = InboxMarks();
        ASSERT_EQ(m.messages, static_cast<size_t>(kMails));
        EXPECT_GE(StoredMails(mailDat), 2 * static_cast<int32_t>(m.marked)) << m.marked << " marked";
    }
    ASSERT_GT(kills, 0) << "every run ended before it could be killed";
    // A run to the end: every message marked, none lost, at most one group a
    // crash learnt twice.
    EXPECT_FALSE(TrainAndKill(-1));
    Marks m = InboxMarks();
    EXPECT_EQ(m.marked, static_cast<size_t>(kMails));
    int32_t stored = StoredMails(mailDat);
    EXPECT_GE(stored, 2 * kMails);
    EXPECT_LE(stored, 2 * (kMails + kills * kGroup));
}

// ---- in the client's own process ----

class TrainingClientTest : public VantrelTest {
public:
    void TearDown() override {
        VantrelTest::TearDown();
        drv::Deactivate();
    }
    // "Train filter", then OK in the training dialog; returns once the
    // progress dialog has opened.
    void StartTraining(HWND main) {
        ASSERT_TRUE(drv::Click(main, kTrainButton));
        HWND t = drv::WaitForDialog(kTrainDialog);
        ASSERT_TRUE(t);
        ASSERT_TRUE(drv::Click(t, IDOK));
    }
    static void WaitClosed(int dialog) {
        ASSERT_TRUE(drv::RunUntil([dialog] { return !drv::FindDialog(dialog); }, 60000));
    }
    // A word file with many words, so that it has blocks below its root.
    void WriteBigWordFile(const std::string& path) {
        CWordDatabase db;
        db.Open(path.c_str());
        WordCountMap map;
        for (int i = 0; i < 600; ++i) db.LearnWord(map, ("word" + std::to_string(i * 7919)).c_str());
        db.CountMail();
        ASSERT_EQ(db.Save(), 1);
    }
};

// A word file that is damaged or cannot be opened is named once, at start-up,
// by its whole path; training leaves it as it is, without a crash box or a
// box about saving, and trains the other file.
TEST_F(TrainingClientTest, AWordFileThatIsNotSoundIsNamedOnceNeverWrittenAndTheOtherIsTrained) {
    struct Case {
        const char* name;
        bool junkFile;  // the junk file is spoilt, else the good-mail file
        std::function<void(const std::string&)> spoil;
        const char* says;
        const char* logged;
    } cases[] = {
        {"40 bytes flipped in a block", true,
         [](const std::string& path) {
             std::string bytes = winlayer::test::ReadAll(path);
             for (size_t i = 0; i < 40; ++i)
                 bytes[1032 + 1024 + 40 + i] = static_cast<char>(~bytes[1032 + 1024 + 40 + i]);
             winlayer::test::WriteAll(path, bytes);
         },
         "is damaged", "Word file damaged: "},
        {"cut short", true,
         [](const std::string& path) {
             std::string bytes = winlayer::test::ReadAll(path);
             bytes.resize(1032 + 1024 + 300);
             winlayer::test::WriteAll(path, bytes);
         },
         "is damaged", "Word file damaged: "},
        {"a folder in the good-mail file's place", false,
         [](const std::string& path) {
             std::remove(path.c_str());
             std::filesystem::create_directory(path);
         },
         "cannot be opened (a folder lies there)", "Word file cannot be opened: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Register();
        SetSetting("UseAutosort", 0);
        SetSetting("CreateLog", 1);
        const std::string junkDat = extDir + "/junk.dat", mailDat = extDir + "/mail.dat";
        const std::string& spoilt = c.junkFile ? junkDat : mailDat;
        const std::string& sound = c.junkFile ? mailDat : junkDat;
        WriteBigWordFile(spoilt);
        ASSERT_GT(winlayer::test::ReadAll(spoilt).size(), 1032u + 2 * 1024u);
        c.spoil(spoilt);
        const std::string before = winlayer::test::ReadAll(spoilt);
        // Told at start-up (the box is answered by itself: no driver yet).
        StartClient();
        auto boxes = winlayer::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.rfind("The word file " + spoilt + " " + c.says, 0), 0u)
            << boxes[0].text;
        drv::Activate();
        Deliver({GoodMail("Project meeting"), GoodMail("Minutes")});
        // Junk to train: into the junk folder by hand.
        {
            IMAPIFolderPtr junk = OpenFolder("Posteingang - Junk");
            IMessagePtr m(junk.CreateMessage(nullptr, 0));
            m.SetStringProp(PR_SUBJECT, "Win big");
            m.SetBodyText("cheap pills casino winner lottery viagra offer");
            m.SaveChanges(0);
        }
        HWND w = OpenFromMenu();
        ASSERT_TRUE(w);
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            StartTraining(w);
            WaitClosed(kProgressDialog);
            WaitClosed(kTrainDialog);
        }
        // Told once: no further box.
        EXPECT_EQ(winlayer::MessageBoxes().size(), 1u);
        ASSERT_TRUE(drv::Click(w, IDOK));
        WaitClosed(kMainDialog);
        Marks junkMarks = CountMarks(OpenFolder("Posteingang - Junk"));
        Marks goodMarks = CountMarks(OpenFolder(""));
        client.reset();
        // The spoilt file is as it was; the other kind was trained and
        // marked (each message counts twice), the spoilt kind not marked.
        EXPECT_EQ(winlayer::test::ReadAll(spoilt), before);
        EXPECT_EQ(StoredMails(sound), c.junkFile ? 4 : 2);
        EXPECT_EQ(goodMarks.marked, c.junkFile ? 2u : 0u);
        EXPECT_EQ(junkMarks.marked, c.junkFile ? 0u : 1u);
        std::string log = LogText();
        EXPECT_NE(log.find(c.logged + spoilt), std::string::npos) << log;
        TearDown();
        std::filesystem::remove_all(spoilt);
    }
}

TEST_F(TrainingClientTest, ReFilteringScoresMovesAndLogsJunkWithoutASender) {
    Register();
    TrainLocal();
    SetSetting("UseAutosort", 0);
    StartClient();
    // Mail that lies in the inbox before the filter is on; two of them have
    // no sender at all.
    auto anonymous = [](const std::string& subject) {
        return "To: rcpt@example.com\nSubject: " + subject +
               "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\ncheap pills casino winner lottery viagra offer\n";
    };
    Deliver({anonymous("Nobody sent this"), anonymous("Nor this"), JunkMail("Win big"),
             GoodMail("Project meeting")});
    client.reset();
    FilterSettings();
    SetSetting("CheckInbox", 1);
    StartClient();
    EXPECT_EQ(Subjects(), std::vector<std::string>{"Project meeting"});
    std::vector<std::string> junk = Subjects("Posteingang - Junk");
    std::sort(junk.begin(), junk.end());
    EXPECT_EQ(junk, (std::vector<std::string>{"Nobody sent this", "Nor this", "Win big"}));
    std::string log = LogText();
    for (const char* subject : {"Nobody sent this", "Nor this"}) {
        size_t at = log.find(std::string(" ") + subject + "\n");
        ASSERT_NE(at, std::string::npos) << subject << " not logged:\n" << log;
        EXPECT_NE(log.find("total probability", at), std::string::npos) << log;
    }
}

TEST_F(TrainingClientTest, AFailedMoveIntoASortFolderIsShownWithoutHoldingTheStore) {
    Register();
    SetSetting("UseAutosort", 1);
    SetSetting("UseBayes", 0);
    StartClient();
    std::string friends;
    {
        client->Store()->AddRef();
        IMsgStorePtr store(client->Store());
        IMAPIFolderPtr root = store._getIPMRoot();
        IMAPIFolderPtr folder(root.CreateFolder(FOLDER_GENERIC, "Friends", "", OPEN_IF_EXISTS));
        IMessagePtr m(folder.CreateMessage(nullptr, 0));
        m.SetStringProp(PR_SUBJECT, "from ann");
        m.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "ann@example.org");
        m.SaveChanges(0);
        friends = folder.GetBinaryProp(PR_ENTRYID).ToHex();
    }
    client.reset();
    SetSetting("SortFolders", friends);
    drv::Activate();
    StartClient();
    winlayer::mapi::InjectFailure("IMAPIFolder::CopyMessages", MAPI_E_NO_ACCESS);
    ASSERT_EQ(client->Deliver({Mail("Hello again", "hi", "Ann <ann@example.org>")}), S_OK);
    drv::MessageBoxInfo box = drv::WaitForMessageBox(20000);
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ(box.text, "Failed to move Message Hello again\n");
    // While the box is open, the client can still use its store.
    auto used = std::async(std::launch::async, [&] {
        IMessagePtr m(OpenFolder("").CreateMessage(nullptr, 0));
        m.SetStringProp(PR_SUBJECT, "written meanwhile");
        m.SaveChanges(0);
        return true;
    });
    bool inTime = used.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the store waited for the message box";
    ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
    EXPECT_TRUE(used.get());
    ASSERT_TRUE(client->WaitForNotifications());
    winlayer::mapi::ClearFailures();
    std::vector<std::string> inbox = Subjects();
    std::sort(inbox.begin(), inbox.end());
    EXPECT_EQ(inbox, (std::vector<std::string>{"Hello again", "written meanwhile"}));
}

}  // namespace
}  // namespace vantreltest
