// The main window with its training and re-filtering runs on a real store:
// the window runs on a thread of its own, as in the mail client, and the
// test drives it as a user would.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CoreFixture.h"
#include "DlgMain.h"
#include "DlgProgress.h"
#include "res/main_resource.h"
#include "winlayer/driver.h"
#include "winlayer/resources.h"

namespace {

namespace drv = winlayer::driver;

const char kJunkBody[] = "cheap pills casino winner lottery viagra offer";
const char kGoodBody[] = "meeting agenda project report minutes schedule review";

class MainWindowTest : public CoreTest {
public:
    void SetUp() override {
        CoreTest::SetUp();
        winlayer::SetUILanguage(1031);
        drv::Activate();
    }
    void TearDown() override {
        Close();
        CDlgMain::beforeMessage = nullptr;
        drv::Deactivate();
        CoreTest::TearDown();
    }

    // Opens the main window modally on its own thread; its window handle.
    HWND Open() {
        ui = std::thread([this] {
            CDlgMain window(core.get(), nullptr);
            result = window.DoModal();
        });
        HWND w = drv::WaitForDialog(IDD_MAIN);
        EXPECT_TRUE(w);
        return w;
    }
    void Close() {
        if (!ui.joinable()) return;
        // Escape: OK would save the settings of a core that may not be started.
        if (HWND w = drv::FindDialog(IDD_MAIN)) drv::PressKey(w, VK_ESCAPE);
        ui.join();
    }
    // Clicks a button that starts a run and waits until the run's progress
    // dialog has closed again.
    void RunFrom(HWND dialog, int button) {
        ASSERT_TRUE(drv::Click(dialog, button));
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_PROGRESS); }, 30000));
    }
    void Train(bool all = false) {
        HWND w = drv::FindDialog(IDD_MAIN);
        ASSERT_TRUE(drv::Click(w, IDC_BUTTON_TRAIN));
        HWND t = drv::WaitForDialog(IDD_TRAIN);
        ASSERT_TRUE(t);
        RunFrom(t, all ? IDC_BUTTON_TRAINALL : IDOK);
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }));
    }
    void DeliverTo(IMAPIFolderPtr& folder, const std::vector<Mail>& mails) {
        CBinary id = folder.GetBinaryProp(PR_ENTRYID);
        ASSERT_EQ(winlayer::mapi::DeliverMessages(store.Get(), id.cb, reinterpret_cast<LPENTRYID>(id.lpb),
                                                  mails.size(),
                                                  [&](size_t i, IMessage* m) { return Fill(m, mails[i]); }),
                  S_OK);
        ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    }
    static std::vector<Mail> Mails(const char* prefix, const char* body, int n) {
        std::vector<Mail> out;
        for (int i = 0; i < n; ++i) out.push_back({std::string(prefix) + std::to_string(i), body});
        return out;
    }
    // Messages of the folder carrying the trained marker.
    static int Marked(IMAPIFolderPtr& folder) {
        ULONG tag = folder.GetIDFromName(&PS_PUBLIC_STRINGS, u"ZelIsTrained", PT_LONG, MAPI_CREATE);
        IMAPITablePtr table(folder._rawContentsTable());
        CRowSet rows(QueryAllRows(table.Get(), 1, tag));
        int n = 0;
        for (ULONG i = 0; i < rows.Count(); ++i) {
            CPropValue v = rows.GetProp(i, 0);
            n += v.Type() == PT_LONG && v.GetLong() == 1;
        }
        return n;
    }

    std::thread ui;
    INT_PTR result = 0;
};

TEST_F(MainWindowTest, ShowsSettingsAndCountersAndStoresTheCheckBoxes) {
    CFilterCore& c = StartCore();
    c.UseBayes = true;
    c.Notify = 0;
    TrainPair();
    HWND w = Open();
    EXPECT_EQ(drv::Read(w, IDC_CHECK_BAYES).check, BST_CHECKED);
    EXPECT_EQ(drv::Read(w, IDC_CHECK_BLACKLIST).check, BST_UNCHECKED);
    // Mail count first, then the words the collection left.
    EXPECT_EQ(drv::Text(w, IDC_STATIC_HAMCOUNT).rfind("10 W\xF6rter ", 0), 0u) << drv::Text(w, IDC_STATIC_HAMCOUNT);
    EXPECT_EQ(drv::Text(w, IDC_STATIC_JUNKCOUNT).rfind("10 W\xF6rter: ", 0), 0u);

    // Count: every key of the saved index, the mail count's key included.
    ASSERT_TRUE(c.Save());
    ASSERT_TRUE(drv::Click(w, IDC_BUTTON_COUNT));
    EXPECT_EQ(drv::Text(w, IDC_STATIC_JUNKCOUNT), "10 W\xF6rter: 8");
    EXPECT_EQ(drv::Text(w, IDC_STATIC_HAMCOUNT), "10 W\xF6rter 8");

    // The filter stages are stored at each click; twice ends where it began.
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_BLACKLIST));
    EXPECT_TRUE(c.UseBlacklist);
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(GetValue("UseBlacklist", &type, &data));
    EXPECT_EQ(data[0], 1);
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_BAYES));
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_BAYES));
    EXPECT_TRUE(c.UseBayes);

    // Notify only through OK; Escape keeps it.
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_NOTIFY));
    ASSERT_TRUE(drv::PressKey(w, VK_ESCAPE));
    ui.join();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(c.Notify, 0);
    w = Open();
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_NOTIFY));
    ASSERT_TRUE(drv::Click(w, IDOK));
    ui.join();
    EXPECT_EQ(c.Notify, 1);
}

TEST_F(MainWindowTest, TrainsInboxAndJunkFolderAndSkipsTrainedMessagesUntilTrainAll) {
    CFilterCore& c = StartCore();
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 5));
    DeliverTo(c.junkFolder, Mails("junk ", kJunkBody, 4));
    Open();
    Train();
    // Without a server each message counts twice: the front end and the
    // direct collection.
    EXPECT_EQ(c.hamDatabase.numMails, 10);
    EXPECT_EQ(c.junkDatabase.numMails, 8);
    EXPECT_EQ(Marked(c.inbox), 5);
    EXPECT_EQ(Marked(c.junkFolder), 4);
    // Saved: a fresh database reads the same counts.
    {
        CWordDatabase db;
        db.Open(c.junkPath);
        EXPECT_EQ(db.numMails, 8);
        int32_t n = 0;
        EXPECT_EQ(LookUpKey("casino", &n, &db.index), 1);
        EXPECT_EQ(n, 8);
    }
    EXPECT_EQ(drv::Text(drv::FindDialog(IDD_MAIN), IDC_STATIC_JUNKCOUNT).rfind("8 W\xF6rter: ", 0), 0u);

    Train();  // nothing new
    EXPECT_EQ(c.hamDatabase.numMails, 10);
    EXPECT_EQ(c.junkDatabase.numMails, 8);

    Train(true);  // everything again
    EXPECT_EQ(c.hamDatabase.numMails, 20);
    EXPECT_EQ(c.junkDatabase.numMails, 16);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(MainWindowTest, EscapeCancelsTheRunWhereItStandsAndKeepsWhatWasLearnt) {
    CFilterCore& c = StartCore();
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 6));
    DeliverTo(c.junkFolder, Mails("junk ", kJunkBody, 3));
    // The worker waits before the third message until the cancel landed.
    static std::atomic<bool> held;
    held = false;
    CDlgMain::beforeMessage = [](CDlgMain* window, int index) {
        if (index != 2) return;
        held = true;
        for (int i = 0; i < 1000 && !window->abort; ++i) Sleep(10);
    };
    Open();
    HWND main = drv::FindDialog(IDD_MAIN);
    ASSERT_TRUE(drv::Click(main, IDC_BUTTON_TRAIN));
    HWND t = drv::WaitForDialog(IDD_TRAIN);
    ASSERT_TRUE(drv::Click(t, IDOK));
    HWND p = drv::WaitForDialog(IDD_PROGRESS);
    ASSERT_TRUE(p);
    ASSERT_TRUE(drv::RunUntil([] { return held.load(); }));
    EXPECT_EQ(drv::Text(p, IDC_PROGRESS_TEXT), "Message 2 von 6");
    EXPECT_EQ(drv::Describe(p).text, "Spindrel - Training filter - Posteingang");
    ASSERT_TRUE(drv::PressKey(p, VK_ESCAPE));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_PROGRESS); }, 10000));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }));
    CDlgMain::beforeMessage = nullptr;
    // Two good mails learnt and saved, the junk folder never started.
    EXPECT_EQ(c.hamDatabase.numMails, 4);
    EXPECT_EQ(c.junkDatabase.numMails, 0);
    EXPECT_EQ(Marked(c.inbox), 2);
    CWordDatabase db;
    db.Open(c.mailPath);
    EXPECT_EQ(db.numMails, 4);
}

TEST_F(MainWindowTest, SortMailsMovesJunkAndLogsEscapedSubjects) {
    CFilterCore& c = StartCore();
    TrainPair();
    c.CreateLog = true;
    DeliverTo(c.inbox, {{"cheap\r\noffer", kJunkBody}, {"minutes", kGoodBody}});
    HWND w = Open();
    RunFrom(w, IDC_BUTTON_SORT);
    EXPECT_EQ(Subjects(c.inbox), std::vector<std::string>{"minutes"});
    EXPECT_EQ(Subjects(c.junkFolder), std::vector<std::string>{"cheap\r\noffer"});
    std::string log = LogText();
    EXPECT_NE(log.find("Msg= 0/2 cheap\\r\\noffer\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Msg= 1/2 minutes\n"), std::string::npos);
    EXPECT_NE(log.find(std::string(56, '-') + "\n"), std::string::npos);
}

TEST_F(MainWindowTest, RunsNeedWhatTheStartUpOpened) {
    NewCore();  // never started: no store, no inbox, no junk folder
    HWND w = Open();
    for (int button : {IDC_BUTTON_SORT, IDC_BUTTON_TRAIN}) {
        ASSERT_TRUE(drv::Click(w, button));
        if (button == IDC_BUTTON_TRAIN) ASSERT_TRUE(drv::Click(drv::WaitForDialog(IDD_TRAIN), IDOK));
        drv::MessageBoxInfo box = drv::WaitForMessageBox();
        ASSERT_TRUE(box.hwnd);
        EXPECT_NE(box.text.find("not possible"), std::string::npos);
        EXPECT_FALSE(drv::FindDialog(IDD_PROGRESS));
        ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
        if (button == IDC_BUTTON_TRAIN) ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }));
    }
}

TEST_F(MainWindowTest, ProgressDialogShowsCounterRangeAndDetail) {
    StartCore();
    std::atomic<bool> done{false};
    CDlgMain owner(core.get(), nullptr);
    owner.busy = true;
    CDlgProgress* dialog = nullptr;
    std::thread t([&] {
        CDlgProgress d(nullptr);
        d.owner = &owner;
        d.captionText = "Spindrel - Training filter";
        dialog = &d;
        d.DoModal();
        done = true;
    });
    HWND p = drv::WaitForDialog(IDD_PROGRESS);
    ASSERT_TRUE(p);
    struct Case {
        int total, steps;
        const char* text;
    };
    for (const Case& k : {Case{10, 3, "Message 3 von 10"}, Case{100000, 70000, "Message 70000 von 100000"}}) {
        dialog->SetRange(k.total);
        for (int i = 0; i < k.steps; ++i) dialog->Step();
        drv::ControlState bar = drv::Read(p, IDC_PROGRESS_BAR);
        EXPECT_EQ(drv::Text(p, IDC_PROGRESS_TEXT), k.text);
        EXPECT_EQ(bar.progressHigh, k.total);
        EXPECT_EQ(bar.progressPos, k.steps);
    }
    dialog->SetDetail("Posteingang");
    EXPECT_EQ(drv::Describe(p).text, "Spindrel - Training filter - Posteingang");
    // The close box asks the worker to stop; the dialog waits for it.
    ASSERT_TRUE(drv::Close(p));
    EXPECT_TRUE(owner.abort);
    EXPECT_TRUE(drv::FindDialog(IDD_PROGRESS));
    EXPECT_FALSE(done);
    owner.busy = false;
    ASSERT_TRUE(drv::RunUntil([&] { return done.load(); }, 5000));
    t.join();
}

}  // namespace
