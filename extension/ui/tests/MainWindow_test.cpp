// The main window with its training and re-filtering runs on a real store:
// the window runs on a thread of its own, as in the mail client, and the
// test drives it as a user would.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "CoreFixture.h"
#include "DlgMain.h"
#include "DlgProgress.h"
#include "MAPIException.h"
#include "res/main_resource.h"
#include "res/settings_resource.h"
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
        // Every test starts in German (1031), so the expected texts below are the German ones
        // unless a test switches the language itself.
        winlayer::SetUILanguage(1031);
        drv::Activate();
    }
    void TearDown() override {
        // The window thread is joined before the static hooks are cleared, so a worker still
        // running never sees a hook vanish mid-run.
        Close();
        CDlgMain::beforeMessage = nullptr;
        CDlgMain::beforeLearn = nullptr;
        drv::Deactivate();
        // The language is set back because some tests switch it, and the next test must start from
        // the same language.
        winlayer::SetUILanguage(1031);
        CoreTest::TearDown();
    }

    // Opens the main window modally on its own thread; its window handle.
    // onThread runs first on that thread.
    HWND Open(std::function<void()> onThread = nullptr) {
        // The thread captures this, so result and ui belong to the fixture. result is written on
        // the window thread and may only be read after ui.join().
        ui = std::thread([this, onThread] {
            if (onThread) onThread();
            CDlgMain window(core.get(), nullptr);
            result = window.DoModal();
        });
        // Open returns only once the main dialog exists, so callers can click at once. A null
        // handle fails the expectation but is still returned.
        HWND w = drv::WaitForDialog(IDD_MAIN);
        EXPECT_TRUE(w);
        return w;
    }
    void Close() {
        // Without a running window thread there is nothing to close, so TearDown can call Close
        // after a test that already joined it.
        if (!ui.joinable()) return;
        // Escape: OK would save the settings of a core that may not be started.
        if (HWND w = drv::FindDialog(IDD_MAIN)) drv::PressKey(w, VK_ESCAPE);
        // join blocks until DoModal returns on the window thread, so the dialog must actually end
        // after the key press.
        ui.join();
    }
    // Clicks a button that starts a run and waits until the run's progress
    // dialog has closed again.
    void RunFrom(HWND dialog, int button) {
        // ASSERT inside a void helper only ends the helper. The calling test goes on, and later
        // checks then fail on their own.
        ASSERT_TRUE(drv::Click(dialog, button));
        // The run counts as finished when no progress dialog is left. The wait is capped at 30 s
        // so a hung worker fails the test instead of blocking it.
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_PROGRESS); }, 30000));
    }
    // "Sort mails" and "Train filter" on the window each show a message box
    // with the text, and no further progress dialog opens.
    static void ExpectRunsRefused(HWND w, const char* text, size_t progressDialogs) {
        // Both run buttons are tried in turn, sort first. For training, the training dialog opens
        // first and its OK is what leads to the refusal box.
        for (int button : {IDC_BUTTON_SORT, IDC_BUTTON_TRAIN}) {
            SCOPED_TRACE(button);
            ASSERT_TRUE(drv::Click(w, button));
            if (button == IDC_BUTTON_TRAIN)
                ASSERT_TRUE(drv::Click(drv::WaitForDialog(IDD_TRAIN), IDOK));
            drv::MessageBoxInfo box = drv::WaitForMessageBox();
            ASSERT_TRUE(box.hwnd);
            EXPECT_NE(box.text.find(text), std::string::npos) << box.text;
            // The progress windows are counted while the box is still up. This shows that the
            // refused run opened none beyond the progressDialogs already running.
            drv::Query progress;
            progress.resourceId = IDD_PROGRESS;
            EXPECT_EQ(drv::Windows(progress).size(), progressDialogs);
            // After the box is answered, the training dialog closes too; the loop waits for that
            // so the next button finds the main window free.
            ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
            if (button == IDC_BUTTON_TRAIN)
                ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }));
        }
    }
    void Train(bool all = false, bool withSubfolders = false) {
        // Train works on whichever main dialog is open, so it needs an earlier Open.
        HWND w = drv::FindDialog(IDD_MAIN);
        ASSERT_TRUE(drv::Click(w, IDC_BUTTON_TRAIN));
        HWND t = drv::WaitForDialog(IDD_TRAIN);
        ASSERT_TRUE(t);
        // The subfolder box is only set when asked, so by default the dialog keeps its own
        // setting.
        if (withSubfolders) ASSERT_TRUE(drv::SetCheck(t, IDC_CHECK_SUBFOLDERS, BST_CHECKED));
        // TRAINALL learns marked messages again, while IDOK passes over messages that already
        // carry the trained marker.
        RunFrom(t, all ? IDC_BUTTON_TRAINALL : IDOK);
        // The training dialog closes only after its run. Waiting for that keeps the next Train
        // from clicking a window that is still busy.
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }));
    }
    void DeliverTo(IMAPIFolderPtr& folder, const std::vector<Mail>& mails) {
        // Delivery addresses the folder by its entry identifier, not by the folder object.
        CBinary id = folder.GetBinaryProp(PR_ENTRYID);
        // Fill is called once per mail with its index, so mails[i] goes into the i-th delivered
        // message.
        ASSERT_EQ(winlayer::mapi::DeliverMessages(
                      store.Get(), id.cb, reinterpret_cast<LPENTRYID>(id.lpb), mails.size(),
                      [&](size_t i, IMessage* m) { return Fill(m, mails[i]); }),
                  S_OK);
        // Waiting for store notifications lets whatever reacts to the delivery finish before the
        // test reads counts or folders.
        ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    }
    // A folder below parent, with n good mails.
    IMAPIFolderPtr MakeFolder(IMAPIFolderPtr parent, const char* name, int n) {
        // The folder is created below parent with the given name.
        IMAPIFolderPtr folder(parent.CreateFolder(FOLDER_GENERIC, name, nullptr, 0));
        // With n of zero or less nothing is delivered, so the folder stays empty; tests then fill
        // it with DeliverTo when it needs junk mail instead.
        if (n > 0) DeliverTo(folder, Mails(name, kGoodBody, n));
        return folder;
    }
    // A multi-valued binary of the folders' entry identifiers, in MAPI
    // memory; an empty name stands for an identifier that opens nothing.
    static SPropValue* FolderIds(const std::vector<IMAPIFolderPtr*>& folders) {
        SPropValue* v = nullptr;
        // Every later block is hung onto v with MAPIAllocateMore, so one MAPIFreeBuffer(v) frees
        // the array and every copied identifier.
        EXPECT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&v)), S_OK);
        // Zeroing leaves no stray bytes in the fields the code below does not set.
        memset(v, 0, sizeof *v);
        v->ulPropTag = PROP_TAG(PT_MV_BINARY, 0x6800);
        // An empty list gives zero values and a zero-sized array.
        v->Value.MVbin.cValues = static_cast<ULONG>(folders.size());
        MAPIAllocateMore(static_cast<ULONG>(sizeof(SBinary) * folders.size()), v,
                         reinterpret_cast<void**>(&v->Value.MVbin.lpbin));
        for (size_t i = 0; i < folders.size(); ++i) {
            // The placeholder bytes are static and only pointed at, never allocated, so freeing v
            // does not touch them.
            static const BYTE bogus[] = {1, 2, 3, 4};
            SBinary& b = v->Value.MVbin.lpbin[i];
            // A null pointer in the list stands for an identifier that opens nothing. For example,
            // {&a, nullptr, &b} yields three values, the middle one the placeholder.
            if (!folders[i]) {
                b = {sizeof bogus, const_cast<BYTE*>(bogus)};
                continue;
            }
            CBinary id = folders[i]->GetBinaryProp(PR_ENTRYID);
            b.cb = id.cb;
            // The identifier is copied into memory hung onto v, because the CBinary holding it
            // goes out of scope at the end of the iteration.
            MAPIAllocateMore(id.cb, v, reinterpret_cast<void**>(&b.lpb));
            memcpy(b.lpb, id.lpb, id.cb);
        }
        return v;
    }
    static std::vector<Mail> Mails(const char* prefix, const char* body, int n) {
        std::vector<Mail> out;
        // Subjects are prefix plus index: Mails("good ", body, 3) gives "good 0", "good 1" and
        // "good 2". One test throws on "good 1", the second mail.
        for (int i = 0; i < n; ++i) out.push_back({std::string(prefix) + std::to_string(i), body});
        return out;
    }
    // Messages of the folder carrying the trained marker.
    static int Marked(IMAPIFolderPtr& folder) {
        // MAPI_CREATE makes sure the named property has a tag even in a folder where nothing has
        // been marked yet, so the query below always has a column.
        ULONG tag = folder.GetIDFromName(&PS_PUBLIC_STRINGS, u"ZelIsTrained", PT_LONG, MAPI_CREATE);
        IMAPITablePtr table(folder._rawContentsTable());
        // One column, the marker, is fetched for every row of the contents table.
        CRowSet rows(QueryAllRows(table.Get(), 1, tag));
        int n = 0;
        for (ULONG i = 0; i < rows.Count(); ++i) {
            CPropValue v = rows.GetProp(i, 0);
            // Only a PT_LONG value of exactly 1 counts. Rows lacking the marker carry no PT_LONG
            // value and add nothing.
            n += v.Type() == PT_LONG && v.GetLong() == 1;
        }
        return n;
    }

    // The window thread; it is joinable from Open until a test or Close joins it.
    std::thread ui;
    // The return value of DoModal, e.g. IDCANCEL after Escape.
    INT_PTR result = 0;
};

TEST_F(MainWindowTest, ShowsSettingsAndCountersAndStoresTheCheckBoxes) {
    CFilterCore& c = StartCore();
    c.UseBayes = true;
    c.Notify = 0;
    // TrainPair fills both word databases before the window opens, so the counters show trained
    // figures.
    TrainPair();
    HWND w = Open();
    EXPECT_EQ(drv::Read(w, IDC_CHECK_BAYES).check, BST_CHECKED);
    EXPECT_EQ(drv::Read(w, IDC_CHECK_BLACKLIST).check, BST_UNCHECKED);
    // Mail count first, then the words the collection left.
    EXPECT_EQ(drv::Text(w, IDC_STATIC_HAMCOUNT).rfind("10 W\xF6rter ", 0), 0u)
        << drv::Text(w, IDC_STATIC_HAMCOUNT);
    // The junk counter differs from the good one only by the colon after the word.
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
    // The first byte of the stored value is 1, i.e. blacklist on.
    EXPECT_EQ(data[0], 1);
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_BAYES));
    // Two clicks toggle the box back, so UseBayes ends true as set at the start.
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_BAYES));
    EXPECT_TRUE(c.UseBayes);

    // Notify only through OK; Escape keeps it.
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_NOTIFY));
    ASSERT_TRUE(drv::PressKey(w, VK_ESCAPE));
    // The thread is joined before result is read, since DoModal writes it on that thread.
    ui.join();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(c.Notify, 0);
    // A second window on the same core shows that the first window's Escape left Notify at 0.
    w = Open();
    ASSERT_TRUE(drv::Click(w, IDC_CHECK_NOTIFY));
    ASSERT_TRUE(drv::Click(w, IDOK));
    ui.join();
    EXPECT_EQ(c.Notify, 1);
}

TEST_F(MainWindowTest, TrainsInboxAndJunkFolderAndSkipsTrainedMessagesUntilTrainAll) {
    CFilterCore& c = StartCore();
    // Five good mails go to the inbox and four junk mails to the junk folder. At two counts per
    // message this gives the 10 and 8 checked below.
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
        // The word appears in every junk body, so its count equals the number of junk mail counts,
        // 8.
        EXPECT_EQ(LookUpKey("casino", &n, &db.index), 1);
        EXPECT_EQ(n, 8);
    }
    EXPECT_EQ(drv::Text(drv::FindDialog(IDD_MAIN), IDC_STATIC_JUNKCOUNT).rfind("8 W\xF6rter: ", 0),
              0u);

    // Every message is marked after the first run, so a plain run adds nothing.
    Train();  // nothing new
    EXPECT_EQ(c.hamDatabase.numMails, 10);
    EXPECT_EQ(c.junkDatabase.numMails, 8);

    // Train all learns every message once more: 10 + 10 and 8 + 8.
    Train(true);  // everything again
    EXPECT_EQ(c.hamDatabase.numMails, 20);
    EXPECT_EQ(c.junkDatabase.numMails, 16);
    // No message box was raised by any of the three runs.
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

// A word file deleted (as the box on a damaged one advises) is made anew at
// the next start; the next "Train filter" learns every mail of its kind
// again, marked or not, and the other kind's marked mail is not learnt a
// second time. A relearning run broken off goes on where it stopped.
TEST_F(MainWindowTest, AWordFileMadeAnewLearnsItsKindAgainAndOnlyItsKind) {
    // A pointer is used because the core is started anew later and the reference has to move to
    // the new one.
    CFilterCore* c = &StartCore();
    DeliverTo(c->inbox, Mails("good ", kGoodBody, 3));
    DeliverTo(c->junkFolder, Mails("junk ", kJunkBody, 5));
    // Training folders of both kinds, kept in the settings message.
    IMAPIFolderPtr root = store._getIPMRoot();
    // Ham: inbox 3 + "Gut" 1 = 4 mails, 8 counts. Junk: junk folder 5 + "Werbung" 2 = 7 mails, 14
    // counts.
    IMAPIFolderPtr good = MakeFolder(root, "Gut", 1);
    IMAPIFolderPtr spam = MakeFolder(root, "Werbung", 0);
    DeliverTo(spam, Mails("more junk ", kJunkBody, 2));
    {
        // The training folder lists are set while holding the settings lock.
        CSettingsLock guard(*c);
        c->hamFolders = FolderIds({&good});
        c->spamFolders = FolderIds({&spam});
    }
    Open();
    Train();
    EXPECT_EQ(c->hamDatabase.numMails, 8);
    EXPECT_EQ(c->junkDatabase.numMails, 14);
    Close();
    // The path is copied before the core is destroyed, because it belongs to the core.
    const std::string junkDat = static_cast<const char*>(c->junkPath);
    core->Shutdown();
    core.reset();
    ASSERT_TRUE(std::filesystem::remove(junkDat));

    c = &StartCore();
    // Starting without the junk word file raises no box, and the junk database begins empty.
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
    ASSERT_EQ(c->junkDatabase.numMails, 0);
    // The junk folder now holds 5 marked and 2 unmarked mails, 7 in all.
    DeliverTo(c->junkFolder, Mails("new junk ", kJunkBody, 2));
    // Broken off at the fourth mail of the junk folder (the inbox has three).
    static std::atomic<bool> held;
    held = false;
    // The hook fires once only, because held stays set. It then waits up to 1000 × 10 ms for the
    // cancel.
    CDlgMain::beforeMessage = [](CDlgMain* window, int index) {
        if (index != 3 || held) return;
        held = true;
        for (int i = 0; i < 1000 && !window->abort; ++i) Sleep(10);
    };
    Open();
    HWND main = drv::FindDialog(IDD_MAIN);
    ASSERT_TRUE(drv::Click(main, IDC_BUTTON_TRAIN));
    ASSERT_TRUE(drv::Click(drv::WaitForDialog(IDD_TRAIN), IDOK));
    HWND p = drv::WaitForDialog(IDD_PROGRESS);
    ASSERT_TRUE(p);
    ASSERT_TRUE(drv::RunUntil([] { return held.load(); }));
    // Escape is pressed only once the worker is held, so the cut falls before the fourth junk
    // mail.
    ASSERT_TRUE(drv::PressKey(p, VK_ESCAPE));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_PROGRESS); }, 10000));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }));
    CDlgMain::beforeMessage = nullptr;
    // Three junk mails learnt at two counts each give 6, and exactly those three are marked.
    EXPECT_EQ(c->junkDatabase.numMails, 6);
    EXPECT_EQ(Marked(c->junkFolder), 3);

    // The next run learns the other four and the junk training folder,
    // however they were marked before.
    Train();
    // The remaining 4 of the 7 junk-folder mails add 8 and "Werbung" adds 4: 6 + 8 + 4 = 18. Ham
    // stays at 8.
    EXPECT_EQ(c->junkDatabase.numMails, 18);
    EXPECT_EQ(c->hamDatabase.numMails, 8);
    EXPECT_EQ(Marked(c->junkFolder), 7);
    EXPECT_EQ(Marked(spam), 2);
    EXPECT_EQ(Marked(c->inbox), 3);
    EXPECT_EQ(Marked(good), 1);
    int32_t casino = 0;
    {
        // The index is read under the database lock because the worker writes it.
        CDatabaseLock guard(&c->junkDatabase.lock);
        EXPECT_EQ(LookUpKey("casino", &casino, &c->junkDatabase.index), 1);
    }
    // 18 matches the mail count, since the word is in every junk body.
    EXPECT_EQ(casino, 18);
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
        // Unlike the earlier hook this one holds at every third message, but the cancel ends the
        // run at the first.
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
    // The dialog is checked only once the worker sits before the third message, so the counter is
    // at 2 of 6.
    ASSERT_TRUE(drv::RunUntil([] { return held.load(); }));
    EXPECT_TRUE(drv::RunUntil([p] {
        return drv::Text(p, IDC_PROGRESS_TEXT) == "Message 2 von 6" &&
               drv::Describe(p).text == "Spindrel - Training filter - Posteingang";
    })) << drv::Text(p, IDC_PROGRESS_TEXT)
        << " | " << drv::Describe(p).text;
    ASSERT_TRUE(drv::PressKey(p, VK_ESCAPE));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_PROGRESS); }, 10000));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }));
    CDlgMain::beforeMessage = nullptr;
    // Two good mails learnt and saved, the junk folder never started.
    EXPECT_EQ(c.hamDatabase.numMails, 4);
    EXPECT_EQ(c.junkDatabase.numMails, 0);
    EXPECT_EQ(Marked(c.inbox), 2);
    CWordDatabase db;
    // Reopening the saved file shows the partial run was written out.
    db.Open(c.mailPath);
    EXPECT_EQ(db.numMails, 4);
}

TEST_F(MainWindowTest, SortMailsMovesJunkAndLogsEscapedSubjects) {
    CFilterCore& c = StartCore();
    TrainPair();
    c.CreateLog = true;
    // The subject holds a CR LF pair, which the log must show escaped.
    DeliverTo(c.inbox, {{"cheap\r\noffer", kJunkBody}, {"minutes", kGoodBody}});
    HWND w = Open();
    RunFrom(w, IDC_BUTTON_SORT);
    EXPECT_EQ(Subjects(c.inbox), std::vector<std::string>{"minutes"});
    EXPECT_EQ(Subjects(c.junkFolder), std::vector<std::string>{"cheap\r\noffer"});
    std::string log = LogText();
    // The log line gives index/total then the subject, with the line break written as backslash-r
    // backslash-n.
    EXPECT_NE(log.find("Msg= 0/2 cheap\\r\\noffer\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Msg= 1/2 minutes\n"), std::string::npos);
    // A line of 56 dashes.
    EXPECT_NE(log.find(std::string(56, '-') + "\n"), std::string::npos);
}

// The start-up run passes over trained messages and "Sort mails" visits
// them; a message that a sort folder takes is neither scored nor logged;
// without CreateLog no log file is made.
TEST_F(MainWindowTest, StartUpRunSkipsTrainedMailAndSortFoldersComeFirst) {
    CFilterCore& c = StartCore();
    TrainPair();
    IMAPIFolderPtr friends = MakeFolder(store._getIPMRoot(), "Freunde", 0);
    // The third field of this mail is compared later with one that differs only in letter case.
    DeliverTo(friends, {{"hello", kGoodBody, "friend@example.org"}});
    c.sortFolders.SetFolders({friends});
    c.UseAutosort = true;
    c.CreateLog = false;
    // Two junk mails are delivered; one is marked below as trained.
    DeliverTo(c.inbox, {{"trained offer", kJunkBody}, {"fresh offer", kJunkBody}});
    {
        // Marked as trained, as a training run leaves it.
        IMAPITablePtr table(c.inbox._rawContentsTable());
        // Column 0 is the entry identifier, column 1 the subject.
        CRowSet rows(QueryAllRows(table.Get(), 2, PR_ENTRYID, PR_SUBJECT));
        for (ULONG i = 0; i < rows.Count(); ++i) {
            // Only the message with this subject is marked; the other stays unmarked.
            if (rows.GetProp(i, 1).GetString() != "trained offer") continue;
            const SBinary& id = rows.GetProp(i, 0).value->Value.bin;
            IMessage* raw = nullptr;
            ULONG type = 0;
            ASSERT_EQ(
                c.inbox->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), &IID_IMessage,
                                   MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&raw)),
                S_OK);
            IMessagePtr m(raw);
            SPropValue v{};
            v.ulPropTag =
                m.GetIDFromName(&PS_PUBLIC_STRINGS, u"ZelIsTrained", PT_LONG, MAPI_CREATE);
            v.Value.l = 1;
            ASSERT_EQ(HrSetOneProp(m.Get(), &v), S_OK);
            // SaveChanges writes the marker to the store so the start-up run sees it.
            ASSERT_EQ(m->SaveChanges(0), S_OK);
        }
    }
    // The start-up run goes on its own thread, and the test waits for it to finish.
    std::thread startUp([&] { RunStartupInboxCheck(c); });
    startUp.join();
    // The marked junk mail stays in the inbox while the unmarked one is moved.
    EXPECT_EQ(Subjects(c.inbox), std::vector<std::string>{"trained offer"});
    EXPECT_EQ(Subjects(c.junkFolder), std::vector<std::string>{"fresh offer"});
    EXPECT_FALSE(std::filesystem::exists(dataDir + "/Spindrel.log"));

    // Delivered while sorting is off, so that the new-mail pipeline leaves it.
    c.UseAutosort = false;
    DeliverTo(c.inbox, {{"from a friend", kJunkBody, "Friend@Example.org"}});
    c.UseAutosort = true;
    c.CreateLog = true;
    HWND w = Open();
    RunFrom(w, IDC_BUTTON_SORT);
    // The sort run empties the inbox: the friend's mail goes to the sort folder and the marked
    // junk mail to the junk folder.
    EXPECT_TRUE(Subjects(c.inbox).empty());
    EXPECT_EQ(Subjects(friends), (std::vector<std::string>{"hello", "from a friend"}));
    EXPECT_EQ(Subjects(c.junkFolder).size(), 2u);
    const std::string log = LogText();
    EXPECT_NE(log.find("trained offer"), std::string::npos) << log;
    // The mail taken by the sort folder does not appear in the log.
    EXPECT_EQ(log.find("from a friend"), std::string::npos) << log;
}

TEST_F(MainWindowTest, RunsNeedWhatTheStartUpOpened) {
    // Without a started core the runs have no store and no folders, and must be refused.
    NewCore();  // never started: no store, no inbox, no junk folder
    HWND w = Open();
    // Zero: no progress dialog may appear for a refused run.
    ExpectRunsRefused(w, "not possible", 0);
}

TEST_F(MainWindowTest, ProgressDialogShowsCounterRangeAndDetailInBothLanguages) {
    StartCore();
    struct Language {
        WORD id;
        const char *cancel, *few, *many;
    };
    for (const Language& l :
         {Language{1031, "Abbruch", "Message 3 von 10", "Message 70000 von 100000"},
          Language{1033, "Cancel", "Message 3 from 10", "Message 70000 from 100000"}}) {
        SCOPED_TRACE(l.id);
        winlayer::SetUILanguage(l.id);
        std::atomic<bool> done{false};
        // The owner window is never shown. busy set to true keeps the progress dialog from closing
        // on a cancel, as with a worker still going.
        CDlgMain owner(core.get(), nullptr);
        owner.busy = true;
        // The dialog lives on its own thread, so the test reaches it through this atomic pointer,
        // set before DoModal.
        std::atomic<CDlgProgress*> dialog{nullptr};
        std::thread t([&] {
            CDlgProgress d(nullptr);
            d.owner = &owner;
            d.captionText = "Spindrel - Training filter";
            dialog = &d;
            d.DoModal();
            done = true;
        });
        // The dialog is waited for before use; the pointer is set before DoModal, so it is valid
        // by the time the window exists.
        HWND p = drv::WaitForDialog(IDD_PROGRESS);
        ASSERT_TRUE(p);
        EXPECT_EQ(drv::Text(p, IDC_PROGRESS_CANCEL), l.cancel);
        struct Case {
            int total, steps;
            const char* text;
        };
        // Ranges above 16 bits are shown right.
        for (const Case& k : {Case{10, 3, l.few}, Case{100000, 70000, l.many}}) {
            dialog.load()->SetRange(k.total);
            // Each Step moves the counter by one: 3 steps on a range of 10 read "3 of 10" in the
            // language's words.
            for (int i = 0; i < k.steps; ++i) dialog.load()->Step();
            EXPECT_TRUE(drv::RunUntil([&] {
                drv::ControlState bar = drv::Read(p, IDC_PROGRESS_BAR);
                return drv::Text(p, IDC_PROGRESS_TEXT) == k.text && bar.progressHigh == k.total &&
                       bar.progressPos == k.steps;
            })) << drv::Text(p, IDC_PROGRESS_TEXT);
        }
        // A folder trained to its end, then one without messages: the bar
        // still shows the end under the counter line that says so.
        dialog.load()->SetRange(10);
        for (int i = 0; i < 10; ++i) dialog.load()->Step();
        EXPECT_TRUE(drv::RunUntil([&] {
            // After 10 of 10 the counter line starts with "Message 10 ".
            return drv::Read(p, IDC_PROGRESS_BAR).progressPos == 10 && drv::Text(p, IDC_PROGRESS_TEXT).rfind("Message 10 ", 0) == 0;
        }));
        std::string line = drv::Text(p, IDC_PROGRESS_TEXT);
        // A zero range stands for a folder without messages. The bar stays at 10 of 10 and the
        // counter line is left as it was.
        dialog.load()->SetRange(0);
        // The detail is appended to the caption after a dash.
        dialog.load()->SetDetail("Posteingang");
        EXPECT_TRUE(drv::RunUntil(
            [p] { return drv::Describe(p).text == "Spindrel - Training filter - Posteingang"; }));
        drv::ControlState bar = drv::Read(p, IDC_PROGRESS_BAR);
        EXPECT_EQ(bar.progressHigh, 10);
        EXPECT_EQ(bar.progressPos, 10);
        EXPECT_EQ(drv::Text(p, IDC_PROGRESS_TEXT), line);
        // The close box and Escape ask the worker to stop; the dialog waits
        // for it.
        ASSERT_TRUE(drv::Close(p));
        EXPECT_TRUE(owner.abort);
        owner.abort = false;
        ASSERT_TRUE(drv::PressKey(p, VK_ESCAPE));
        EXPECT_TRUE(owner.abort);
        // While busy is set, the dialog stays open after the cancel and DoModal has not returned.
        EXPECT_TRUE(drv::FindDialog(IDD_PROGRESS));
        EXPECT_FALSE(done);
        // Clearing busy lets the dialog close; it must do so within 5 s.
        owner.busy = false;
        ASSERT_TRUE(drv::RunUntil([&] { return done.load(); }, 5000));
        t.join();
    }
}

TEST_F(MainWindowTest, MainAndTrainingDialogsSpeakTheUsersLanguage) {
    StartCore();
    struct Language {
        WORD id;
        std::vector<std::pair<int, std::string>> main;
        std::string hamCounter, junkCounter, trainCaption;
        std::vector<std::string> train;
    };
    const Language languages[] = {
        {1031,
         {{IDC_BUTTON_TRAIN, "Filter Trainieren"},
          {IDC_BUTTON_SORT, "Mails sortieren"},
          {IDC_BUTTON_SETTINGS, "Einstellungen"},
          {IDC_BUTTON_COUNT, "Z\xE4hlen"},
          {IDC_STATIC_DATABASE, "Datenbank"},
          {IDC_CHECK_NOTIFY, "Benachrichtigung bei eingehender E-Mail"}},
         "0 W\xF6rter 0",
         "0 W\xF6rter: 0",
         "Filter Trainieren",
         {"Trainieren", "Alles Trainieren", "Abbruch", "Mit Unterordnern",
          "Durch das Trainieren des Filters wird eine Wortliste aus Ihren E-Mails und Junk-E-Mails "
          "gebildet. ",
          "Sie k\xF6nnen jederzeit mit den Grunddaten der Installation neu anfangen und den Filter "
          "komplett neu "
          "trainieren. Klicken Sie dazu nach einer Neuinstallation auf Alles Trainieren."}},
        {1033,
         {{IDC_BUTTON_TRAIN, "Train filter"},
          {IDC_BUTTON_SORT, "Sort mails"},
          {IDC_BUTTON_SETTINGS, "Settings"},
          {IDC_BUTTON_COUNT, "Count"},
          {IDC_STATIC_DATABASE, "Database"},
          {IDC_CHECK_NOTIFY, "Dialog on mail arrival"}},
         "0 Words 0",
         "0 Words: 0",
         "Train filter",
         {"Trainieren", "Train all", "Cancel", "with sub folders",
          "Training the filter builds a word list from your normal email and your junk email. ",
          "The more words Spindrel knows in its dictionary, the more precise it works.",
          "Before training, you should move all junk mails from your inbox into the junk folder",
          "You can at any time re-install the software and train again."}},
    };
    // Each language gets its own window, opened after the language is set and closed at the end of
    // the round.
    for (const Language& l : languages) {
        SCOPED_TRACE(l.id);
        winlayer::SetUILanguage(l.id);
        HWND w = Open();
        ASSERT_TRUE(w);
        EXPECT_EQ(drv::Describe(w).text, "Spindrel");
        // Each main control's text must match exactly.
        for (const auto& [id, text] : l.main) EXPECT_EQ(drv::Text(w, id), text) << id;
        EXPECT_EQ(drv::Text(w, IDC_STATIC_HAMCOUNT), l.hamCounter);
        EXPECT_EQ(drv::Text(w, IDC_STATIC_JUNKCOUNT), l.junkCounter);
        ASSERT_TRUE(drv::Click(w, IDC_BUTTON_TRAIN));
        HWND t = drv::WaitForDialog(IDD_TRAIN);
        ASSERT_TRUE(t);
        EXPECT_EQ(drv::Describe(t).text, l.trainCaption);
        drv::Query children;
        children.parent = t;
        std::vector<std::string> texts;
        // The training dialog's texts are gathered from all its child windows.
        for (const drv::WindowInfo& c : drv::Windows(children)) texts.push_back(c.text);
        for (const std::string& text : l.train)
            EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
        // Cancel closes the training dialog without a run.
        ASSERT_TRUE(drv::Click(t, IDCANCEL));
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }));
        Close();
    }
}

TEST_F(MainWindowTest, AMessageWhoseLearningFailedIsTrainedAgainNextTime) {
    CFilterCore& c = StartCore();
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 3));
    // Learning throws for the second of three mails, so that one is neither counted nor marked.
    CDlgMain::beforeLearn = [](CDlgMain*, IMessagePtr& message) {
        if (message.GetSubject() == "good 1") throw CMAPIException(MAPI_E_CALL_FAILED, "learn");
    };
    Open();
    Train();
    // Two mails learnt give 4 counts and 2 marks.
    EXPECT_EQ(c.hamDatabase.numMails, 4);
    EXPECT_EQ(Marked(c.inbox), 2);
    CDlgMain::beforeLearn = nullptr;
    Train();
    // The second run learns only the unmarked mail: 4 + 2 = 6, and then all three are marked.
    EXPECT_EQ(c.hamDatabase.numMails, 6);
    EXPECT_EQ(Marked(c.inbox), 3);
}

// A failed server call shows the front end's message box once and the mail
// is learnt locally; the store stays free for others while the box is open.
TEST_F(MainWindowTest, AFailedServerCallDuringTrainingIsShownAndTheMailLearntLocally) {
    // A server setting that cannot be reached, so each server call fails.
    SetText("Server", "127.0.0.1:1");
    CFilterCore& c = StartCore();
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 3));
    HWND main = Open();
    ASSERT_TRUE(drv::Click(main, IDC_BUTTON_TRAIN));
    ASSERT_TRUE(drv::Click(drv::WaitForDialog(IDD_TRAIN), IDOK));
    drv::MessageBoxInfo box = drv::WaitForMessageBox();
    ASSERT_TRUE(box.hwnd);
    EXPECT_EQ(box.text, "Tessaly returned RPC_S_SERVER_UNAVAILABLE");
    // Reading the inbox from another thread while the box is up must finish within 10 s, proving
    // the store is not held.
    auto reader = std::async(std::launch::async, [this] { return Subjects(core->inbox).size(); });
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
    EXPECT_EQ(reader.get(), 3u);
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }, 30000));
    // Only one box appears for the whole run, though three mails were trained.
    EXPECT_EQ(winlayer::MessageBoxes().size(), 1u);
    // All three mails are still learnt, 6 counts.
    EXPECT_EQ(c.hamDatabase.numMails, 6);
    EXPECT_EQ(Marked(c.inbox), 3);
}

TEST_F(MainWindowTest, TrainingRemovesTheReservedJunkKeyAlsoAfterGoodMail) {
    CFilterCore& c = StartCore();
    // Trains the key into the junk database first, so the good mail's run has something to remove.
    CoreTest::Train(1, {"rivadevov cheap pills"});
    int32_t n = 0;
    ASSERT_EQ(LookUpKey("rivadevov", &n, &c.junkDatabase.index), 1);
    DeliverTo(c.inbox, {{"good", "rivadevov meeting agenda"}});
    Open();
    Train();
    // After training good mail the key is gone from the junk index in memory and present in the
    // good index.
    EXPECT_NE(LookUpKey("rivadevov", &n, &c.junkDatabase.index), 1);
    EXPECT_EQ(LookUpKey("rivadevov", &n, &c.hamDatabase.index), 1);
    CWordDatabase saved;
    saved.Open(c.junkPath);
    // The saved junk file lacks the key as well.
    EXPECT_NE(LookUpKey("rivadevov", &n, &saved.index), 1);
}

TEST_F(MainWindowTest, SubfoldersAreTrainedOnlyWhenAsked) {
    CFilterCore& c = StartCore();
    // The inbox's two mails, "Archiv" (one) with "Alt" (one) below it, and
    // "Leer" without subfolders.
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 2));
    // Inbox 2 mails, "Archiv" 1, "Alt" 1 below it, and "Leer" empty.
    IMAPIFolderPtr archive = MakeFolder(c.inbox, "Archiv", 1);
    MakeFolder(archive, "Alt", 1);
    MakeFolder(c.inbox, "Leer", 0);
    Open();
    struct Case {
        bool subfolders;
        int hamMails;  // after the run, everything trained each time
    };
    // Train all without subfolders: inbox 2 mails give 4. With them: inbox 2 + "Archiv" 1 + "Alt"
    // 1 = 4 mails, 8 counts, so 4 + 8 = 12.
    for (const Case& k : {Case{false, 4}, Case{true, 4 + 8}}) {
        SCOPED_TRACE(k.subfolders);
        Train(true, k.subfolders);
        EXPECT_EQ(c.hamDatabase.numMails, k.hamMails);
    }
    // "Archiv" got its mark only in the run with subfolders.
    EXPECT_EQ(Marked(archive), 1);
    EXPECT_EQ(c.junkDatabase.numMails, 0);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(MainWindowTest, ExtraTrainingFoldersAreLearntByTheirKind) {
    CFilterCore& c = StartCore();
    IMAPIFolderPtr root = store._getIPMRoot();
    IMAPIFolderPtr good = MakeFolder(root, "Gut", 2);
    IMAPIFolderPtr spam1 = MakeFolder(root, "Werbung", 0),
                   spam2 = MakeFolder(root, "Mehr Werbung", 0);
    DeliverTo(spam1, Mails("junk ", kJunkBody, 1));
    DeliverTo(spam2, Mails("junk ", kJunkBody, 2));
    {
        CSettingsLock guard(c);
        // More junk folders than good ones; an identifier that opens nothing
        // is passed over.
        c.hamFolders = FolderIds({&good});
        // Ham: "Gut" 2 mails give 4. Junk: 1 + 2 mails give 6. The middle entry opens nothing and
        // raises no box.
        c.spamFolders = FolderIds({&spam1, nullptr, &spam2});
    }
    Open();
    Train();
    EXPECT_EQ(c.hamDatabase.numMails, 4);
    EXPECT_EQ(c.junkDatabase.numMails, 6);
    EXPECT_EQ(Marked(spam2), 2);
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(MainWindowTest, AFolderDeletedWhileTheRunGoesIsReportedAndSkipped) {
    CFilterCore& c = StartCore();
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 2));
    DeliverTo(c.junkFolder, Mails("junk ", kJunkBody, 2));
    // Statics so the capture-less hook can reach the folder and its identifier.
    static IMAPIFolderPtr* doomedParent;
    static CBinary doomedId;
    IMAPIFolderPtr archive = MakeFolder(c.inbox, "Archiv", 2);
    doomedParent = &c.inbox;
    doomedId = archive.GetBinaryProp(PR_ENTRYID);
    // The test drops its own folder object before the deletion.
    archive = IMAPIFolderPtr();
    // The folder list is made; then, at the inbox's first message, the
    // subfolder goes away.
    CDlgMain::beforeMessage = [](CDlgMain*, int index) {
        // The hook runs once, since the parent pointer is cleared after use. It deletes the
        // subfolder with its contents before the inbox's first message.
        if (index != 0 || !doomedParent) return;
        (*doomedParent)
            ->DeleteFolder(doomedId.cb, reinterpret_cast<LPENTRYID>(doomedId.lpb), 0, nullptr,
                           DEL_MESSAGES | DEL_FOLDERS);
        doomedParent = nullptr;
    };
    Open();
    HWND main = drv::FindDialog(IDD_MAIN);
    ASSERT_TRUE(drv::Click(main, IDC_BUTTON_TRAIN));
    HWND t = drv::WaitForDialog(IDD_TRAIN);
    ASSERT_TRUE(drv::SetCheck(t, IDC_CHECK_SUBFOLDERS, BST_CHECKED));
    ASSERT_TRUE(drv::Click(t, IDOK));
    drv::MessageBoxInfo box = drv::WaitForMessageBox();
    ASSERT_TRUE(box.hwnd);
    // The deleted folder is reported once by name, under the window caption.
    EXPECT_EQ(box.text, "Crash training folder Archiv");
    EXPECT_EQ(box.caption, "Spindrel");
    ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, IDOK));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_TRAIN); }, 30000));
    // The inbox and the junk folder are trained all the same.
    EXPECT_EQ(c.hamDatabase.numMails, 4);
    EXPECT_EQ(c.junkDatabase.numMails, 4);
    // The worker's message box gave its owner back.
    EXPECT_TRUE(drv::RunUntil([main] { return drv::Describe(main).enabled; }));
}

TEST_F(MainWindowTest, ChosenSortFoldersReplaceTheListAndOnesThatDoNotOpenAreCounted) {
    CFilterCore& c = StartCore();
    IMAPIFolderPtr root = store._getIPMRoot();
    IMAPIFolderPtr a = MakeFolder(root, "Freunde", 0), b = MakeFolder(root, "Verein", 0);
    struct Case {
        // The failed count is the number of chosen identifiers that did not open.
        std::vector<IMAPIFolderPtr*> chosen;  // null: an identifier that opens nothing
        int failed;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{&a, nullptr, &b}, 1, {"Freunde", "Verein"}},
        {{&b}, 0, {"Verein"}},
        {{}, 0, {}},  // no folder chosen: no sort folders
    };
    for (const Case& k : cases) {
        // The choice is freed by the test after the call.
        SPropValue* chosen = FolderIds(k.chosen);
        // For {&a, nullptr, &b} one entry fails and the two good ones stay in order.
        EXPECT_EQ(ApplySortFolderChoice(c, chosen), k.failed);
        MAPIFreeBuffer(chosen);
        std::vector<std::string> names;
        for (IMAPIFolderPtr& f : c.sortFolders.GetFolders())
            names.push_back(f.GetStringPropOrEmpty(PR_DISPLAY_NAME));
        EXPECT_EQ(names, k.names);
    }
}

TEST_F(MainWindowTest, SettingsButtonOpensTheSettingsDialogOverTheWindow) {
    StartCore();
    HWND w = Open();
    ASSERT_TRUE(drv::Click(w, IDC_BUTTON_SETTINGS));
    HWND settings = drv::WaitForDialog(IDD_SETTINGS);
    ASSERT_TRUE(settings);
    // The main window is disabled while the settings dialog is open over it.
    EXPECT_FALSE(drv::Describe(w).enabled);
    ASSERT_TRUE(drv::PressKey(settings, VK_ESCAPE));
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_SETTINGS); }));
    // It is enabled again once the settings dialog has closed.
    EXPECT_TRUE(drv::RunUntil([w] { return drv::Describe(w).enabled; }));
}

TEST_F(MainWindowTest, NoRunStartsWhileAnotherRunOfTheProcessIsBusy) {
    CFilterCore& c = StartCore();
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 2));
    static std::atomic<bool> held, release;
    held = release = false;
    // This hook holds at every message until release, so the first run stays busy for up to 10 s
    // per message.
    CDlgMain::beforeMessage = [](CDlgMain*, int) {
        held = true;
        for (int i = 0; i < 1000 && !release; ++i) Sleep(10);
    };
    HWND first = Open();
    ASSERT_TRUE(drv::Click(first, IDC_BUTTON_SORT));
    ASSERT_TRUE(drv::RunUntil([] { return held.load(); }));
    // A second main window, as the start-up run has its own.
    std::thread other([&] {
        CDlgMain window(&c, nullptr);
        window.DoModal();
    });
    drv::Query q;
    q.resourceId = IDD_MAIN;
    // Wait until both main windows exist, then take the one that is not the first.
    ASSERT_TRUE(drv::RunUntil([&] { return drv::Windows(q).size() == 2; }));
    HWND second = nullptr;
    for (const drv::WindowInfo& info : drv::Windows(q))
        if (info.hwnd != first) second = info.hwnd;
    // One progress dialog: the first run's, while no new one opens.
    ExpectRunsRefused(second, "already training or sorting", 1);
    ASSERT_TRUE(drv::PressKey(second, VK_ESCAPE));
    other.join();
    // Release only after the second window is joined, so the refusal was checked while the first
    // run was held.
    release = true;
    ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_PROGRESS); }, 30000));
    // The first run went on to its end.
    EXPECT_EQ(Marked(c.inbox), 0);
    EXPECT_EQ(Subjects(c.inbox).size(), 2u);
}

TEST_F(MainWindowTest, RetrainCommandAsksAndThenTrainsEverythingAgain) {
    CFilterCore& c = StartCore();
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 2));
    HWND w = Open();
    Train();
    // Two mails give 4 counts.
    ASSERT_EQ(c.hamDatabase.numMails, 4);
    struct Case {
        int answer, hamMails;
    };
    for (const Case& k : {Case{IDNO, 4}, Case{IDYES, 8}}) {
        // The command is posted, not clicked, as it comes from a menu-like command and not a
        // button.
        ASSERT_TRUE(PostMessageA(w, WM_COMMAND, ID_RETRAIN_ALL, 0));
        drv::MessageBoxInfo box = drv::WaitForMessageBox();
        ASSERT_TRUE(box.hwnd);
        EXPECT_EQ(box.text,
                  "Trainieren Sie nur nochmals, wenn die Datenbank neu angelegt wurde, ansonsten "
                  "kann der Filter "
                  "ungenauer werden.");
        EXPECT_EQ(box.caption, "Spindrel");
        ASSERT_TRUE(drv::AnswerMessageBox(box.hwnd, k.answer));
        // After a yes the progress dialog is awaited first, so the next check cannot pass before
        // the run has begun.
        if (k.answer == IDYES) ASSERT_TRUE(drv::WaitForDialog(IDD_PROGRESS, 5000));
        ASSERT_TRUE(drv::RunUntil([] { return !drv::FindDialog(IDD_PROGRESS); }, 30000));
        // The main window is idle again before the count is read.
        ASSERT_TRUE(drv::WaitIdle(w));
        // No keeps 4; yes learns both mails again, 4 + 4 = 8.
        EXPECT_EQ(c.hamDatabase.numMails, k.hamMails);
    }
}

// The window's thread may need the store while a worker works on it: the
// worker never waits for that thread while it holds the store.
TEST_F(MainWindowTest, TheWindowThreadMayUseTheStoreWhileAWorkerRuns) {
    CFilterCore& c = StartCore();
    TrainPair();
    DeliverTo(c.inbox, Mails("good ", kGoodBody, 4));
    // Statics so the capture-less window procedure and hook can reach them.
    static std::atomic<bool> asked, answered;
    static IMsgStore* theStore;
    static CBinary inboxId;
    static HWND helper;
    asked = answered = false;
    theStore = store.Get();
    inboxId = c.inbox.GetBinaryProp(PR_ENTRYID);
    helper = nullptr;
    // The helper window is created on the window thread before the dialog, so the dialog's message
    // loop on that thread serves its messages.
    HWND w = Open([] {
        WNDCLASSA wc{};
        wc.lpszClassName = "StoreReader";
        wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
            // Only WM_APP reads the store; every other message gets the default handling.
            if (msg != WM_APP) return DefWindowProcA(hwnd, msg, wp, lp);
            asked = true;
            IUnknown* folder = nullptr;
            ULONG type = 0;
            // Opening the inbox needs the store from the window thread while the worker is in the
            // middle of its run.
            if (theStore->OpenEntry(inboxId.cb, reinterpret_cast<LPENTRYID>(inboxId.lpb), nullptr,
                                    0, &type, &folder) == S_OK)
                folder->Release();
            answered = true;
            return 0;
        };
        RegisterClassA(&wc);
        helper = CreateWindowExA(0, "StoreReader", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
    });
    ASSERT_TRUE(helper);
    // Before its second message the worker, holding the store, gets the
    // window thread to read from the store.
    CDlgMain::beforeMessage = [](CDlgMain*, int index) {
        // Before the second message the worker posts to the helper, then waits up to 10 s until
        // the request has been taken up.
        if (index != 1) return;
        PostMessageA(helper, WM_APP, 0, 0);
        for (int i = 0; i < 1000 && !asked; ++i) Sleep(10);
    };
    RunFrom(w, IDC_BUTTON_SORT);
    // The store read on the window thread finished, so the worker did not keep it waiting.
    EXPECT_TRUE(answered);
    // TrainPair makes the good mails look good, so all four stay in the inbox.
    EXPECT_EQ(Subjects(c.inbox).size(), 4u);
    // The helper window is closed at the end through its default handling.
    SendMessageA(helper, WM_CLOSE, 0, 0);
}

}  // namespace
