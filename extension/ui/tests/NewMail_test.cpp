// The new-mail window on a real store: the filter announces mail on the
// store's notification thread, the window lives there, and the test drives
// it as a user would.
#include <mapiutil.h>
#include <mmsystem.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "CoreFixture.h"
#include "DlgNewMail.h"
#include "res/newmail_resource.h"
#include "winlayer/driver.h"
#include "winlayer/resources.h"
#include "winlayer/shell.h"

namespace {

namespace drv = winlayer::driver;

struct Announced {
    std::string subject;
    std::string sender = "Anna Absender";
    std::string to = "Bert Empfang";
    std::string body = "Hallo";
    std::optional<double> score;
};

class NewMailTest : public CoreTest {
public:
    void SetUp() override {
        CoreTest::SetUp();
        winlayer::SetUILanguage(1031);
        drv::Activate();
        winlayer::ClearSoundRequests();
        winlayer::ClearShellRequests();
        CFilterCore& c = StartCore();
        c.UseAutosort = false;
        c.Notify = 1;
    }
    void TearDown() override {
        // Nothing may stay open on the notification thread.
        for (auto& box : drv::OpenMessageBoxes()) drv::AnswerMessageBox(box.hwnd, IDOK);
        drv::UseManualClock(false);
        drv::Deactivate();
        CoreTest::TearDown();
    }

    // Delivers the mails in one batch; the new-mail window once it shows.
    HWND Announce(const std::vector<Announced>& mails) {
        CBinary id = inbox.GetBinaryProp(PR_ENTRYID);
        HRESULT hr = winlayer::mapi::DeliverMessages(
            store.Get(), id.cb, reinterpret_cast<LPENTRYID>(id.lpb), mails.size(),
            [&](size_t i, IMessage* m) { return FillAnnounced(m, mails[i]); });
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(winlayer::mapi::WaitForNotifications());
        drv::Query q;
        q.resourceId = IDD_NEWMAIL;
        q.visibleOnly = true;
        HWND w = drv::WaitFor(q, 5000);
        EXPECT_TRUE(w);
        return w;
    }
    static HRESULT FillAnnounced(IMessage* m, const Announced& mail) {
        SPropValue v[5] = {};
        v[0].ulPropTag = PR_SUBJECT_A;
        v[0].Value.lpszA = const_cast<char*>(mail.subject.c_str());
        v[1].ulPropTag = PR_SENDER_NAME_A;
        v[1].Value.lpszA = const_cast<char*>(mail.sender.c_str());
        v[2].ulPropTag = PR_DISPLAY_TO_A;
        v[2].Value.lpszA = const_cast<char*>(mail.to.c_str());
        v[3].ulPropTag = PR_BODY_A;
        v[3].Value.lpszA = const_cast<char*>(mail.body.c_str());
        ULONG n = 4;
        if (mail.score) {
            v[4].ulPropTag =
                CGenMapiPropPtr::GetIDFromName(m, &PS_PUBLIC_STRINGS, u"Spam", PT_DOUBLE, MAPI_CREATE);
            v[4].Value.dbl = *mail.score;
            ++n;
        }
        HRESULT hr = m->SetProps(n, v, nullptr);
        if (FAILED(hr)) return hr;
        // The To line is the store's, from the recipients.
        LPADRLIST list = nullptr;
        if (FAILED(hr = MAPIAllocateBuffer(CbNewADRLIST(1), reinterpret_cast<void**>(&list)))) return hr;
        SPropValue* r = nullptr;
        MAPIAllocateMore(3 * sizeof(SPropValue), list, reinterpret_cast<void**>(&r));
        r[0].ulPropTag = PR_DISPLAY_NAME;
        r[0].Value.lpszA = const_cast<char*>(mail.to.c_str());
        r[1].ulPropTag = PR_RECIPIENT_TYPE;
        r[1].Value.l = MAPI_TO;
        r[2].ulPropTag = PR_EMAIL_ADDRESS;
        r[2].Value.lpszA = const_cast<char*>("bert@example.org");
        list->cEntries = 1;
        list->aEntries[0].cValues = 3;
        list->aEntries[0].rgPropVals = r;
        hr = m->ModifyRecipients(MODRECIP_ADD, list);
        MAPIFreeBuffer(list);
        return hr;
    }
    // What the mail list draws for each item: "sender|subject".
    static std::vector<std::string> ListItems(HWND w) {
        return drv::DrawnItems(drv::Control(w, IDC_NEWMAIL_MAILS));
    }
    static bool Enabled(HWND w, int id) { return drv::Read(w, id).enabled; }
    // Clicks Delete and answers the question; the box that follows, if any.
    static drv::MessageBoxInfo Delete(HWND w, int answer) {
        EXPECT_TRUE(drv::Click(w, IDC_NEWMAIL_DELETE));
        drv::MessageBoxInfo ask = drv::WaitForMessageBox(5000);
        EXPECT_EQ(ask.caption, "Brellow");
        EXPECT_EQ(ask.text, "Das L\xF6schen dieser Nachricht ist endg\xFCltig, sie wird nicht in den Ordner "
                            "Gel\xF6scht Objekte kopiert!");
        EXPECT_TRUE(drv::AnswerMessageBox(ask.hwnd, answer));
        EXPECT_TRUE(drv::WaitIdle(w));
        auto boxes = drv::OpenMessageBoxes();
        return boxes.empty() ? drv::MessageBoxInfo{} : boxes[0];
    }
};

TEST_F(NewMailTest, FirstMailPlaysTheSoundAndIsShownFurtherMailsOnlyJoinTheList) {
    std::filesystem::create_directories(winlayer::test::MachineDir() + "/Windows/Media");
    winlayer::test::WriteAll(winlayer::test::MachineDir() + "/Windows/Media/Reminder.wav", "RIFF");
    HWND w = Announce({{"Erste", "Anna Absender", "Bert Empfang", "Der erste Text", 0.93}});
    EXPECT_EQ(drv::Describe(w).text, "Neue Nachricht");
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SUBJECT), "Erste");
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SENDER), "Anna Absender");
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_TO), "Bert Empfang");
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_CC), "");
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_BODY), "Der erste Text");
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SPAM), "93%");
    EXPECT_FALSE(Enabled(w, IDC_NEWMAIL_PREV));
    EXPECT_FALSE(Enabled(w, IDC_NEWMAIL_NEXT));
    EXPECT_EQ(drv::Read(w, IDC_NEWMAIL_MAILS).selection, 0);
    auto sounds = winlayer::SoundRequests();
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].sound, "Reminder.wav");
    EXPECT_EQ(sounds[0].path, winlayer::test::MachineDir() + "/Windows/Media/Reminder.wav");
    EXPECT_EQ(sounds[0].flags, static_cast<UINT>(SND_ASYNC));

    // While the window is open: no sound, a new item, the shown mail stays.
    Announce({{"Zweite"}, {"Dritte"}});
    EXPECT_EQ(winlayer::SoundRequests().size(), 1u);
    EXPECT_EQ(ListItems(w), (std::vector<std::string>{"Anna Absender|Erste", "Anna Absender|Zweite",
                                                      "Anna Absender|Dritte"}));
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SUBJECT), "Erste");
    EXPECT_FALSE(Enabled(w, IDC_NEWMAIL_NEXT));

    // Stepping: the combo's first item, Next, Next (the last), Prev.
    ASSERT_TRUE(drv::Select(drv::Control(w, IDC_NEWMAIL_MAILS), 0));
    EXPECT_TRUE(Enabled(w, IDC_NEWMAIL_NEXT));
    ASSERT_TRUE(drv::Click(w, IDC_NEWMAIL_NEXT));
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SUBJECT), "Zweite");
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SPAM), " 0%");
    EXPECT_TRUE(Enabled(w, IDC_NEWMAIL_PREV));
    ASSERT_TRUE(drv::Click(w, IDC_NEWMAIL_NEXT));
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SUBJECT), "Dritte");
    EXPECT_FALSE(Enabled(w, IDC_NEWMAIL_NEXT));
    ASSERT_TRUE(drv::Click(w, IDC_NEWMAIL_PREV));
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SUBJECT), "Zweite");

    // OK empties the list and hides the window; the next mail comes back
    // with the sound.
    ASSERT_TRUE(drv::Click(w, IDOK));
    EXPECT_FALSE(drv::Describe(w).visible);
    EXPECT_TRUE(drv::Read(w, IDC_NEWMAIL_MAILS).items.empty());
    Announce({{"Vierte"}});
    EXPECT_EQ(winlayer::SoundRequests().size(), 2u);
    EXPECT_EQ(ListItems(w), std::vector<std::string>{"Anna Absender|Vierte"});
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SUBJECT), "Vierte");

    // The close box does the same.
    ASSERT_TRUE(drv::Close(w));
    EXPECT_FALSE(drv::Describe(w).visible);
    EXPECT_TRUE(drv::Read(w, IDC_NEWMAIL_MAILS).items.empty());
}

// Keys typed into the window reach it as in a dialog, though it lives on the
// notification thread: Escape acts as the close box.
TEST_F(NewMailTest, EscapeTypedIntoTheWindowActsAsTheCloseBox) {
    HWND w = Announce({{"Erste"}, {"Zweite"}});
    ASSERT_TRUE(drv::PressKey(drv::Control(w, IDC_NEWMAIL_NEXT), VK_ESCAPE));
    ASSERT_TRUE(drv::WaitIdle(w));
    EXPECT_FALSE(drv::Describe(w).visible);
    EXPECT_TRUE(drv::Read(w, IDC_NEWMAIL_MAILS).items.empty());
}

TEST_F(NewMailTest, TheSpamPercentIsCutToAWholeNumberAndKeptWithinTheScale) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> score;
        const char* shown;
    } cases[] = {
        {0.93, "93%"}, {0.05, " 5%"}, {std::nullopt, " 0%"}, {0.0, " 0%"},  {1.0, "100%"},
        {1.7, "100%"}, {-0.2, " 0%"}, {nan, " 0%"},          {-HUGE_VAL, " 0%"}, {HUGE_VAL, "100%"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.shown);
        HWND w = Announce({{"Bewertet", "Anna", "Bert", "Text", t.score}});
        ASSERT_TRUE(w);
        EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SPAM), t.shown);
        ASSERT_TRUE(drv::Click(w, IDOK));
    }
    EXPECT_EQ(CDlgNewMail::SpamPercent(0.999), 99);
}

TEST_F(NewMailTest, DeleteAsksRemovesForGoodAndMarksTheRecord) {
    HWND w = Announce({{"Weg damit"}, {"Bleibt"}});
    // No: nothing changes.
    EXPECT_EQ(Delete(w, IDNO).hwnd, nullptr);
    EXPECT_EQ(Subjects(inbox), (std::vector<std::string>{"Weg damit", "Bleibt"}));
    // Yes: the message is gone (not in the deleted items) and the record
    // stays with the deleted marker.
    EXPECT_EQ(Delete(w, IDYES).hwnd, nullptr);
    EXPECT_EQ(Subjects(inbox), std::vector<std::string>{"Bleibt"});
    IMAPIFolderPtr deleted = store.OpenDeletedItems();
    EXPECT_TRUE(Subjects(deleted).empty());
    EXPECT_EQ(ListItems(w), (std::vector<std::string>{"Anna Absender|Gel\xF6scht", "Anna Absender|Bleibt"}));
    // A second delete of the same mail: the fatal-error box.
    drv::MessageBoxInfo fatal = Delete(w, IDYES);
    EXPECT_EQ(fatal.text, "Fatal error in CDlgNewMail::OnButtonDelete");
    EXPECT_EQ(fatal.caption, "Spindrel");
    ASSERT_TRUE(drv::AnswerMessageBox(fatal.hwnd, IDOK));
    EXPECT_EQ(Subjects(inbox), std::vector<std::string>{"Bleibt"});
}

TEST_F(NewMailTest, AFailedDeleteKeepsTheRecordAndTheMessage) {
    HWND w = Announce({{"Hartn\xE4" "ckig"}});
    winlayer::mapi::InjectFailure("IMAPIFolder::DeleteMessages", MAPI_E_NO_ACCESS);
    EXPECT_EQ(Delete(w, IDYES).hwnd, nullptr);
    EXPECT_EQ(Subjects(inbox).size(), 1u);
    EXPECT_EQ(ListItems(w), std::vector<std::string>{"Anna Absender|Hartn\xE4" "ckig"});
    // The message is still open: once the store lets it go, it goes.
    winlayer::mapi::ClearFailures();
    EXPECT_EQ(Delete(w, IDYES).hwnd, nullptr);
    EXPECT_TRUE(Subjects(inbox).empty());
    EXPECT_EQ(ListItems(w), std::vector<std::string>{"Anna Absender|Gel\xF6scht"});
}

TEST_F(NewMailTest, AfterClearingNothingPointsAtTheOldRecords) {
    HWND w = Announce({{"Gesehen"}});
    ASSERT_TRUE(drv::Click(w, IDOK));
    // Commands that reach the hidden window find no mail: nothing is
    // deleted, opened or stepped to.
    ASSERT_TRUE(drv::Post(w, [w] { SendMessageA(w, WM_COMMAND, MAKEWPARAM(IDC_NEWMAIL_DELETE, BN_CLICKED), 0); }));
    drv::MessageBoxInfo ask = drv::WaitForMessageBox(5000);
    ASSERT_TRUE(drv::AnswerMessageBox(ask.hwnd, IDYES));
    ASSERT_TRUE(drv::WaitIdle(w));
    for (auto& box : drv::OpenMessageBoxes()) drv::AnswerMessageBox(box.hwnd, IDOK);
    for (int id : {IDC_NEWMAIL_OPEN, IDC_NEWMAIL_NEXT, IDC_NEWMAIL_PREV})
        ASSERT_TRUE(drv::Post(w, [w, id] { SendMessageA(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }));
    EXPECT_EQ(Subjects(inbox), std::vector<std::string>{"Gesehen"});
    Announce({{"Neu"}});
    EXPECT_EQ(ListItems(w), std::vector<std::string>{"Anna Absender|Neu"});
}

TEST_F(NewMailTest, ALabelStandsBeforeTheSenderAndTheWebAddressOpens) {
    HWND w = Announce({{"Ohne"}});
    // A caller on another thread: the window takes the mail on its own.
    IMAPITablePtr table(inbox._rawContentsTable());
    CRowSet rows(QueryAllRows(table.Get(), 1, PR_ENTRYID));
    ASSERT_EQ(rows.Count(), 1u);
    IMessagePtr m(reinterpret_cast<IMessage*>(store.OpenEntry(rows.GetProp(0, 0).value->Value.bin).Detach()));
    theNewMailDialog.AddMail(m, "Regel");
    EXPECT_EQ(ListItems(w), (std::vector<std::string>{"Anna Absender|Ohne", "(Regel) Anna Absender|Ohne"}));

    ASSERT_TRUE(drv::Click(w, IDC_NEWMAIL_HOMEPAGE));
    auto opened = winlayer::ShellRequests();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].verb, "open");
    EXPECT_EQ(opened[0].file, drv::Text(w, IDC_NEWMAIL_HOMEPAGE));
    EXPECT_EQ(opened[0].show, SW_SHOW);
}

TEST_F(NewMailTest, WithoutNotifyNothingIsAnnounced) {
    core->Notify = 0;
    Deliver({{"Still", "Text"}});
    drv::Query q;
    q.resourceId = IDD_NEWMAIL;
    q.visibleOnly = true;
    EXPECT_FALSE(drv::Find(q));
    EXPECT_TRUE(winlayer::SoundRequests().empty());
}

TEST_F(NewMailTest, TheTrayIconBlinksWhileTheWindowIsShownAndItsMenuChoosesAMail) {
    drv::UseManualClock(true);
    HWND w = Announce({{"Eins"}, {"Zwei"}});
    auto ours = [w] {
        std::vector<drv::TrayIcon> out;
        for (const auto& i : drv::TrayIcons())
            if (i.hwnd == w) out.push_back(i);
        return out;
    };
    drv::AdvanceClock(CDlgNewMail::kBlinkMs);
    ASSERT_TRUE(drv::RunUntil([&] { return ours().size() == 1; }));
    drv::TrayIcon icon = ours()[0];
    EXPECT_EQ(icon.tip, "Spindrel 1.3");
    EXPECT_EQ(icon.callbackMessage, CDlgNewMail::kTrayCallback);
    HICON first = icon.icon;
    EXPECT_TRUE(first);
    // The phases after the first: the first icon again, then the second.
    for (int tick = 0; tick < 2; ++tick) {
        drv::AdvanceClock(CDlgNewMail::kBlinkMs);
        ASSERT_TRUE(drv::WaitIdle(w));
    }
    ASSERT_EQ(ours().size(), 1u);
    EXPECT_NE(ours()[0].icon, first);

    ASSERT_TRUE(drv::TrayEvent(icon, WM_RBUTTONUP));
    drv::Popup menu = drv::WaitForPopup(5000);
    ASSERT_TRUE(menu.open);
    ASSERT_EQ(menu.items.size(), 2u);
    EXPECT_EQ(menu.items[1].text, "Anna Absender Zwei");
    ASSERT_TRUE(drv::ChoosePopupItem(menu.items[1].id));
    ASSERT_TRUE(drv::WaitIdle(w));
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SUBJECT), "Zwei");

    // Hidden, the icon goes.
    ASSERT_TRUE(drv::Click(w, IDOK));
    EXPECT_TRUE(ours().empty());
}

TEST_F(NewMailTest, AnAdviseSinkOfItsOwnAnnouncesAndTheOpenMessageReadsBack) {
    core->Notify = 0;
    CNewMailSink* sink = new CNewMailSink(store.Get());
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevNewMail, sink, &connection), S_OK);
    sink->Release();
    std::string body(5000, 'x');
    HWND w = Announce({{"Durch die Senke", "Anna", "Bert", body}});
    EXPECT_EQ(drv::Text(w, IDC_NEWMAIL_SUBJECT), "Durch die Senke");
    // The open message, read through a stream in pieces and as a property.
    EXPECT_EQ(std::string(theNewMailDialog.GetBody()), body);
    EXPECT_EQ(std::string(theNewMailDialog.GetMessageText(PR_SUBJECT_A)), "Durch die Senke");
    EXPECT_EQ(std::string(theNewMailDialog.GetMessageText(PROP_TAG(PT_STRING8, 0x6F01))), "");
    EXPECT_EQ(store->Unadvise(connection), S_OK);
}

}  // namespace
