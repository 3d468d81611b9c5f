// The new-mail road from the store's notice to the message's place and the
// log block, with trained local databases.
#include <mapiutil.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "CoreFixture.h"
#include "DlgNewMail.h"
#include "ErrorNames.h"

namespace {

const char kJunkBody[] = "cheap pills casino winner lottery viagra offer";
const char kGoodBody[] = "meeting agenda project report minutes schedule review";

class PipelineTest : public CoreTest {
public:
    // A started core with a trained pair and the Bayes filter on.
    CFilterCore& Filter() {
        CFilterCore& c = StartCore();
        TrainPair();
        c.UseAutosort = true;
        c.UseBayes = true;
        c.CreateLog = true;
        return c;
    }
    // Deletes every message of the folder.
    static void Empty(IMAPIFolderPtr& folder) {
        IMAPITablePtr table(folder._rawContentsTable());
        CRowSet rows(QueryAllRows(table.Get(), 1, PR_ENTRYID));
        for (ULONG i = 0; i < rows.Count(); ++i) {
            CBinary id;
            id.FromProp(rows.GetProp(i, 0));
            folder.DeleteMessage(id.AsSBinary());
        }
    }
    // The "Spam" score stored on the first message of the folder, or -1.
    double StoredScore(IMAPIFolderPtr& folder) {
        IMAPITablePtr table(folder._rawContentsTable());
        CRowSet rows(QueryAllRows(table.Get(), 1, PR_ENTRYID));
        if (rows.Count() == 0) return -1;
        CBinary id;
        id.FromProp(rows.GetProp(0, 0));
        IMessagePtr m(reinterpret_cast<IMessage*>(store.OpenEntry(id.AsSBinary()).Detach()));
        return ScoreOf(m);
    }
};

TEST_F(PipelineTest, JunkIsTaggedAndMovedGoodMailStaysAndBothAreLogged) {
    CFilterCore& c = Filter();
    c.markSubject = true;
    Deliver({{"Win now", kJunkBody}, {"Agenda", kGoodBody}});
    EXPECT_EQ(Subjects(inbox), std::vector<std::string>{"Agenda"});
    EXPECT_EQ(Subjects(c.junkFolder), std::vector<std::string>{"[spam] Win now"});
    EXPECT_GT(StoredScore(c.junkFolder), 0.9);
    EXPECT_LT(StoredScore(inbox), 0.9);
    std::string log = LogText();
    EXPECT_EQ(log.rfind(std::string(51, '-') + "\nMessage: Win now\n", 0), 0u) << log;
    EXPECT_NE(log.find("total probability: "), std::string::npos);
    EXPECT_NE(log.find("\nMessage: Agenda\n"), std::string::npos);
}

TEST_F(PipelineTest, SettingsDecideWhatHappensToJunk) {
    struct Case {
        const char* name;
        bool autosort, bayes, blacklist;
        double threshold;  // < 0: the junk mail's own score (equal is not junk)
        bool moved;
        bool scored;
        bool logged;
    } cases[] = {
        {"threshold below the score", true, true, false, 0.9, true, true, true},
        {"threshold equal to the score", true, true, false, -1, false, true, true},
        {"threshold 1.0", true, true, true, 1.0, false, true, true},
        {"Bayes and blacklists off", true, false, false, 0.9, false, false, true},
        {"automatic filtering off", false, true, true, 0.9, false, false, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        CFilterCore& c = Filter();
        double threshold = t.threshold;
        if (threshold < 0) {
            IMessagePtr probe(inbox.CreateMessage(nullptr, 0));
            probe.SetStringProp(PR_SUBJECT, "probe");
            probe.SetStringProp(PR_BODY, kJunkBody);
            CStringArray reasons;
            threshold = c.ClassifyMessage(probe, reasons);
            CBinary id = probe.GetBinaryProp(PR_ENTRYID);
            probe.Release();
            inbox.DeleteMessage(id.AsSBinary());
        }
        c.UseAutosort = t.autosort;
        c.UseBayes = t.bayes;
        c.UseBlacklist = t.blacklist;
        c.SpamPropability = threshold;
        Deliver({{"junk", kJunkBody}});
        EXPECT_EQ(Subjects(c.junkFolder).size(), t.moved ? 1u : 0u);
        EXPECT_EQ(Subjects(inbox).size(), t.moved ? 0u : 1u);
        IMAPIFolderPtr where = t.moved ? c.junkFolder : inbox;
        EXPECT_EQ(StoredScore(where) >= 0, t.scored);
        EXPECT_EQ(LogText().find("Message: junk\n") != std::string::npos, t.logged);
        // Clean up for the next case.
        for (IMAPIFolderPtr* f : {&inbox, &c.junkFolder}) Empty(*f);
        std::remove((dataDir + "/Spindrel.log").c_str());
    }
}

// A word file that is damaged or cannot be opened is named once, at start-up,
// in a box and the log; while it is so, no mail is scored or moved by its
// counts (the junk database's counts alone would take good mail for junk).
TEST_F(PipelineTest, AWordFileThatIsNotSoundIsNamedOnceAndItsCountsMoveNoMail) {
    auto garbage = [](const std::string& p) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << "garbage";
    };
    auto folder = [](const std::string& p) {
        std::filesystem::remove(p);
        std::filesystem::create_directory(p);
    };
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const std::string&)> spoil;
        const char* says;
    } cases[] = {
        {"good-mail file damaged", "mail.dat", garbage, "is damaged"},
        {"junk file damaged", "junk.dat", garbage, "is damaged"},
        {"good-mail file a folder", "mail.dat", folder, "cannot be opened (a folder lies there)"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::filesystem::remove_all(dataDir);
        std::filesystem::create_directories(dataDir);
        StartCore();
        TrainPair();
        ASSERT_TRUE(core->Save());
        core->Shutdown();
        core.reset();
        const std::string path = dataDir + "/" + t.file;
        t.spoil(path);
        SetDword("CreateLog", 1);
        SetDword("UseAutosort", 1);
        SetDword("UseBayes", 1);
        SetText("SpamPropability", "0.850000");
        winlayer::ClearMessageBoxes();
        CFilterCore& c = StartCore();
        auto boxes = winlayer::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find("The word file " + path + " " + t.says), std::string::npos)
            << boxes[0].text;
        Deliver({{"junk", kJunkBody}, {"good", kGoodBody}});
        Deliver({{"more junk", kJunkBody}});
        EXPECT_TRUE(Subjects(c.junkFolder).empty());
        EXPECT_EQ(Subjects(inbox).size(), 3u);
        EXPECT_LT(StoredScore(inbox), 0);
        EXPECT_EQ(winlayer::MessageBoxes().size(), 1u);
        std::string log = LogText();
        EXPECT_NE(log.find("Word file "), std::string::npos) << log;
        EXPECT_NE(log.find("Not scored: the word file " + path), std::string::npos) << log;
        core->Shutdown();
        core.reset();
        Empty(inbox);
    }
}

// The start-up box and the log line of a damaged file say what to do: put
// back a copy or delete it, what a delete costs and what learns the file's
// kind again. While a filter server scores, the box does not claim that no
// mail is filed by the word statistics.
TEST_F(PipelineTest, TheDamagedFileNoticeSaysWhatRepairsIt) {
    struct Case {
        const char* file;
        const char* server;
        const char* relearns;
    } cases[] = {
        {"junk.dat", "", "every mail of the junk folder and the junk training folders again"},
        {"mail.dat", "", "every mail of the inbox and the good-mail training folders again"},
        // While the server learns, the file made anew does not relearn.
        {"junk.dat", "127.0.0.1",
         "While the filter server Korvane learns the mail, training does not learn those mails "
         "into it again (Korvane holds them already and would count them twice)"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.file) + " server '" + t.server + "'");
        std::filesystem::remove_all(dataDir);
        std::filesystem::create_directories(dataDir);
        const std::string path = dataDir + "/" + t.file;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "garbage";
        SetDword("CreateLog", 1);
        SetText("Server", t.server);
        winlayer::ClearMessageBoxes();
        StartCore();
        auto boxes = winlayer::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        const std::string& box = boxes[0].text;
        for (const std::string& says :
             {"The word file " + path + " is damaged.",
              std::string("put back a copy of the file or delete it"),
              std::string("made anew, empty, at the next start"), std::string(" is then lost "),
              std::string("\"Train filter\" (\"Filter Trainieren\") and then \"Trainieren\" "
                          "(not \"Train all\", \"Alles Trainieren\")"),
              std::string(t.relearns)})
            EXPECT_NE(box.find(says), std::string::npos) << says << "\n" << box;
        bool serverSet = *t.server != 0;
        EXPECT_EQ(box.find("Korvane's own srvjunk.dat, when deleted, is made anew at Korvane's "
                           "next start without Spindrel knowing") == std::string::npos,
                  !serverSet || std::string(t.file) != "junk.dat")
            << box;
        EXPECT_EQ(
            box.find(
                "Until the file is put right, Spindrel files no mail by its word statistics") ==
                std::string::npos,
            serverSet)
            << box;
        EXPECT_EQ(
            box.find("While the filter server Korvane scores the mail, this changes no verdict") ==
                std::string::npos,
            !serverSet)
            << box;
        // The log line: the file, then what the box says to do.
        std::string log = LogText();
        const std::string line =
            "Word file damaged: " + path + ". Close the mail client, then put back a copy";
        size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(t.relearns), std::string::npos)
            << log;
        core->Shutdown();
        core.reset();
    }
    SetText("Server", "");
}

TEST_F(PipelineTest, WithoutAutomaticFilteringEveryMailIsAnnouncedAndNothingIsScored) {
    CFilterCore& c = Filter();
    c.UseAutosort = false;
    c.Notify = 1;
    int before = theNewMailDialog.announced;
    Deliver({{"one", kJunkBody}, {"two", kGoodBody}});
    EXPECT_EQ(theNewMailDialog.announced - before, 2);
    EXPECT_EQ(Subjects(inbox).size(), 2u);
    EXPECT_LT(StoredScore(inbox), 0);
    c.Notify = 0;
    Deliver({{"three", kGoodBody}});
    EXPECT_EQ(theNewMailDialog.announced - before, 2);
}

TEST_F(PipelineTest, AFailingMessageOfABatchDoesNotStopTheOthers) {
    CFilterCore& c = Filter();
    c.UseAutosort = false;
    c.Notify = 1;
    int before = theNewMailDialog.announced;
    // The second message's save in the pipeline fails (delivery saves each
    // message once before the notices go out).
    winlayer::mapi::InjectFailure("IMessage::SaveChanges", MAPI_E_DISK_ERROR, 0, 1, 3 + 1);
    Deliver({{"first", kGoodBody}, {"second", kGoodBody}, {"third", kGoodBody}});
    winlayer::mapi::ClearFailures();
    EXPECT_EQ(theNewMailDialog.announced - before, 2);
    std::string log = LogText();
    EXPECT_NE(log.find("Message: first\n"), std::string::npos);
    EXPECT_NE(log.find("Message: third\n"), std::string::npos);
    EXPECT_NE(log.find("Filtering stopped: MAPI error MAPI_E_DISK_ERROR"), std::string::npos)
        << log;
}

TEST_F(PipelineTest, AFailedCopyLeavesTheMessageInTheInboxAndSaysSo) {
    struct Case {
        const char* method;
        int skip;  // calls to let through first
    } cases[] = {
        {"IMAPIFolder::CreateMessage", 0},
        {"IMessage::CopyProps", 0},
        // Delivery saves first, then the score's save, then the copy's.
        {"IMessage::SaveChanges", 2},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.method);
        CFilterCore& c = Filter();
        winlayer::mapi::InjectFailure(t.method, MAPI_E_NO_ACCESS, 0, 1, t.skip);
        Deliver({{"junk", kJunkBody}});
        winlayer::mapi::ClearFailures();
        EXPECT_EQ(Subjects(inbox), std::vector<std::string>{"junk"});
        EXPECT_TRUE(Subjects(c.junkFolder).empty());
        EXPECT_NE(LogText().find(std::string("Not moved to the junk folder: ") +
                                 GetErrorName(MAPI_E_NO_ACCESS)),
                  std::string::npos)
            << LogText();
        IMAPITablePtr table(inbox._rawContentsTable());
        CRowSet rows(QueryAllRows(table.Get(), 1, PR_ENTRYID));
        CBinary id;
        id.FromProp(rows.GetProp(0, 0));
        inbox.DeleteMessage(id.AsSBinary());
        std::remove((dataDir + "/Spindrel.log").c_str());
    }
}

// A junk copy whose original cannot be removed from the inbox (a client that
// announces mail of another folder, a delete that fails) is removed again,
// and the log says so: the mail is left in one folder only.
TEST_F(PipelineTest, AJunkCopyWhoseOriginalStaysIsRemovedAgain) {
    const std::string noAccess = GetErrorName(MAPI_E_NO_ACCESS);
    struct Case {
        const char* name;
        const char* folder;  // where the mail is delivered and announced; "" the inbox
        int failures;        // deletes that fail
        std::string line;
    } cases[] = {
        {"announced in another folder", "Archiv", 0,
         std::string("not removed from its folder (") + GetErrorName(MAPI_E_NOT_FOUND) +
             "); the copy was removed again"},
        {"the inbox's delete fails", "", 1,
         "not removed from its folder (" + noAccess + "); the copy was removed again"},
        {"both deletes fail", "", 2,
         "not removed from its folder (" + noAccess + "); the copy could not be removed either (" +
             noAccess + ")"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        CFilterCore& c = Filter();
        IMAPIFolderPtr target = inbox;
        if (*t.folder) {
            IMAPIFolderPtr root = store._getIPMRoot();
            target.Attach(root.CreateFolder(FOLDER_GENERIC, t.folder, "", OPEN_IF_EXISTS));
        }
        if (t.failures)
            winlayer::mapi::InjectFailure("IMAPIFolder::DeleteMessages", MAPI_E_NO_ACCESS, 0,
                                          t.failures);
        CBinary id = target.GetBinaryProp(PR_ENTRYID);
        Mail junk{"junk", kJunkBody};
        std::vector<std::vector<BYTE>> delivered;
        ASSERT_EQ(
            winlayer::mapi::DeliverMessages(store.Get(), id.cb, reinterpret_cast<LPENTRYID>(id.lpb),
                                            1, [&](size_t, IMessage* m) { return Fill(m, junk); },
                                            &delivered),
            S_OK);
        if (*t.folder) {
            // The store announces only its receive folder's mail; a client announces this.
            NOTIFICATION n{};
            n.ulEventType = fnevNewMail;
            n.info.newmail.cbEntryID = static_cast<ULONG>(delivered[0].size());
            n.info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(delivered[0].data());
            n.info.newmail.cbParentID = id.cb;
            n.info.newmail.lpParentID = reinterpret_cast<LPENTRYID>(id.lpb);
            n.info.newmail.lpszMessageClass = const_cast<char*>("IPM.Note");
            ASSERT_EQ(store.Get()->NotifyNewMail(&n), S_OK);
        }
        ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
        winlayer::mapi::ClearFailures();
        EXPECT_EQ(Subjects(target), std::vector<std::string>{"junk"});
        EXPECT_EQ(Subjects(c.junkFolder).size(), t.failures == 2 ? 1u : 0u);
        std::string log = LogText();
        EXPECT_NE(log.find("Not moved to the junk folder: " + t.line), std::string::npos) << log;
        for (IMAPIFolderPtr* f : {&target, &c.junkFolder}) Empty(*f);
        std::remove((dataDir + "/Spindrel.log").c_str());
    }
}

TEST_F(PipelineTest, AMessageWithoutASenderIsScoredAndFiltered) {
    CFilterCore& c = Filter();
    Mail m{"nobody", kJunkBody};
    m.sender.clear();
    Deliver({m});
    EXPECT_EQ(Subjects(c.junkFolder), std::vector<std::string>{"nobody"});
}

TEST_F(PipelineTest, TextsFromMailAreWrittenToTheLogAsTextOnOneLine) {
    CFilterCore& c = Filter();
    c.UseBayes = false;
    Deliver({{"line\r\nMessage: forged %s%n%x", kGoodBody}});
    EXPECT_EQ(LogText(), std::string(51, '-') + "\nMessage: line\\r\\nMessage: forged %s%n%x\n");
}

TEST_F(PipelineTest, ANoticeOfAnotherKindIsIgnored) {
    CFilterCore& c = Filter();
    NOTIFICATION n[2] = {};
    n[0].ulEventType = fnevObjectCreated;
    n[1].ulEventType = fnevNewMail;  // an entry that does not open
    BYTE bogus[4] = {1, 2, 3, 4};
    n[1].info.newmail.cbEntryID = sizeof bogus;
    n[1].info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(bogus);
    EXPECT_EQ(CFilterCore::OnNewMail(&c, 2, n), 0);
    EXPECT_EQ(LogText(), "");
}

}  // namespace
