// Word collection and scoring over messages in a real store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MapiPtr.h"
#include "Tokenizer.h"
#include "WordCollector.h"
#include "WordDatabase.h"
#include "winlayer/mapi.h"
#include "winlayer/testing.h"

namespace {

// The fixture gives each test a profile with one store, a logged-on session, its inbox and two
// trained databases. The good database has "meeting", "Agenda" and "lunch" at count 6, and the
// junk database has "viagra", "cheap", "winner" and "subject*winner" at count 6, both over ten
// mails.
class StoredMessageTest : public ::testing::Test {
protected:
    // Each ASSERT_EQ ends SetUp at the first failing step, so later steps only run on an
    // initialised subsystem with a profile and a store. storeFile receives the store's path, which
    // a test can later chmod.
    void SetUp() override {
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        ASSERT_EQ(winlayer::mapi::CreateProfile("Test"), S_OK);
        ASSERT_EQ(
            winlayer::mapi::AddStore("Test", winlayer::mapi::StoreLayout(), true, &storeFile),
            S_OK);
        IMAPISession* s = nullptr;
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &s), S_OK);
        session = std::make_unique<IMAPISessionPtr>(s);
        inbox.Attach(session->OpenInbox());
        std::string dir = winlayer::test::MachineDir();
        good.Open((dir + "/mail.dat").c_str());
        junk.Open((dir + "/junk.dat").c_str());
        // Setting numMails after Open overrides whatever Open loaded, so every score depends only
        // on the counters set below and the ten-mail totals.
        good.numMails = 10;
        junk.numMails = 10;
        for (const char* w : {"meeting", "Agenda", "lunch"}) good.SetCounter(w, 6);
        for (const char* w : {"viagra", "cheap", "winner", "subject*winner"}) junk.SetCounter(w, 6);
    }
    // Injected failures are cleared so they cannot reach the next test. The inbox is released
    // before the session, and the session before MAPIUninitialize.
    void TearDown() override {
        winlayer::mapi::ClearFailures();
        inbox = IMAPIFolderPtr();
        session.reset();
        MAPIUninitialize();
    }

    // A null member means the matching property is left unset on the stored message.
    struct Texts {
        const char* headers = nullptr;
        const char* body = nullptr;
        const char* html = nullptr;
        const char* rtf = nullptr;
    };
    // Every message gets the subject "stored" plus only the non-null texts. Saving with
    // KEEP_OPEN_READWRITE keeps the returned object usable, both for reading and for writing a
    // score onto it.
    IMessagePtr Store(const Texts& t) {
        IMessagePtr m(inbox.CreateMessage(nullptr, 0));
        m.SetStringProp(PR_SUBJECT, "stored");
        if (t.headers) m.SetStringProp(PR_TRANSPORT_MESSAGE_HEADERS, t.headers);
        if (t.body) m.SetBodyText(t.body);
        if (t.html) m.SetStringProp(PR_BODY_HTML, t.html);
        if (t.rtf) m.SetRTFText(t.rtf, false);
        m.SaveChanges(KEEP_OPEN_READWRITE);
        return m;
    }
    // The reference score collects the same texts from plain strings instead of a stored message,
    // with the same wordsUsed of 15, so a classification of the stored message should match it
    // exactly.
    double Reference(const char* headers, const char* body, const char* html) {
        CWordDatabase words;
        words.wordsUsed = 15;
        CollectDatabaseWords(words, headers, body, html, 0, false, false);
        DetailLines details;
        return words.GetSpamProbability(&good, &junk, details);
    }
    // MAPI_CREATE makes the "Spam" name map to a tag even if nothing was ever written. A missing
    // value yields -1, which cannot equal a probability.
    double StoredScore(IMessagePtr& m) {
        ULONG tag = m.GetIDFromName(&PS_PUBLIC_STRINGS, u"Spam", PT_DOUBLE, MAPI_CREATE);
        SPropValue* v = nullptr;
        EXPECT_EQ(S_OK, m.GetOneProp(tag, &v));
        double p = v ? v->Value.dbl : -1;
        MAPIFreeBuffer(v);
        return p;
    }

    std::unique_ptr<IMAPISessionPtr> session;
    IMAPIFolderPtr inbox;
    CWordDatabase good, junk;
    std::string storeFile;
};

const char* kHeaders =
    "Subject: winner\r\nX-Mailer: bulk\r\nReceived: from relay (r [192.0.2.1]) by mx\r\n\r\n";

TEST_F(StoredMessageTest, ClassifyStoresTheSameScoreAsTheTextCollector) {
    const char* rtf = "{\\rtf1\\ansi cheap viagra\\par meeting}";
    struct Case {
        const char* name;
        Texts texts;
    } cases[] = {
        {"plain", {kHeaders, "cheap viagra for the winner", nullptr, nullptr}},
        {"html only", {nullptr, nullptr, "<p>meeting Agenda lunch</p>", nullptr}},
        {"rtf only", {kHeaders, nullptr, nullptr, rtf}},
    };
    for (const Case& c : cases) {
        IMessagePtr m = Store(c.texts);
        CWordDatabase words;
        words.wordsUsed = 15;
        DetailLines details;
        double p = words.ClassifyMessage(m, &good, &junk, details);
        std::string body = m.GetBodyText();  // synchronised from the RTF where there was none
        // For the RTF case the text converted from the RTF is passed as the reference's html. Its
        // buffer is sized to the RTF source plus a terminator.
        std::string html = c.texts.html ? c.texts.html : "";
        if (c.texts.rtf) {
            std::vector<char> text(std::strlen(rtf) + 1);
            RtfToText(rtf, text.data());
            html = text.data();
            EXPECT_NE("", body) << c.name;
        }
        EXPECT_DOUBLE_EQ(Reference(c.texts.headers, body.c_str(), html.c_str()), p) << c.name;
        // Classifying counts the message once, so numMails ends one above a freshly constructed
        // database's default.
        EXPECT_EQ(1, words.numMails - CWordDatabase().numMails) << c.name;
        ASSERT_FALSE(details.empty());
        char line[64];
        // The last detail line must match printf's %f form exactly, e.g. a score of 0.5 gives
        // "total probability: 0.500000".
        std::snprintf(line, sizeof line, "total probability: %f", p);
        EXPECT_EQ(line, details.back()) << c.name;
        // Reopening by entry ID checks the score saved in the store, not just the in-memory
        // message object.
        IMessagePtr reread(inbox.OpenEntryv(m.GetBinaryProp(PR_ENTRYID).AsSBinary()));
        EXPECT_DOUBLE_EQ(p, StoredScore(reread)) << c.name;
    }
}

// Scoring takes the words sorted from the collection instead of a word map:
// the same words with the same counts in the same order, the same score.
TEST_F(StoredMessageTest, SortedWordsAreTheWordMapsWordsAndScoreAlike) {
    // 3000 words cycle through 1000 distinct ones, so each sorted word must carry a count of 3.
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "Word" + std::to_string(i % 1000) + " ";
    // The cases are mixed case with repeats, a long header word with a large body, and a message
    // with no texts at all.
    Texts cases[] = {
        {kHeaders, "Cheap viagra for the WINNER cheap", "<p>meeting Agenda lunch</p>", nullptr},
        {"Subject: averyveryverylongword x\r\n\r\n", many.c_str(), nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    for (const Texts& t : cases) {
        IMessagePtr m = Store(t);
        CWordDatabase map;
        map.wordsUsed = 15;
        map.CollectMessageWords(m, 0, false, false);
        DetailLines fromMap, fromSorted;
        double want = map.GetSpamProbability(&good, &junk, fromMap);
        WordCountMap sorted;
        int calls = 0;
        double got = -1;
        // The callback must run exactly once. Its words must be strictly ascending, and scoring
        // them must give the map's score and the same detail lines.
        CWordDatabase::CollectSortedWords(m, false, [&](const CWordTally::SortedWords& words) {
            ++calls;
            for (const auto& w : words) {
                // Comparing strictly with the previous key also rejects a repeated word.
                EXPECT_TRUE(sorted.empty() || sorted.rbegin()->first < std::string(w.key, w.len));
                sorted.emplace(std::string(w.key, w.len), w.count);
            }
            CWordDatabase scorer;
            scorer.wordsUsed = 15;
            got = scorer.GetSpamProbability(words, &good, &junk, fromSorted);
        });
        EXPECT_EQ(1, calls);
        EXPECT_EQ(map.mailWords, sorted);
        EXPECT_DOUBLE_EQ(want, got);
        EXPECT_EQ(fromMap, fromSorted);
    }
}

TEST_F(StoredMessageTest, CollectionReadsHeadersBodyAndHtmlWithItsFlags) {
    IMessagePtr m = Store({kHeaders, "Cheap Meeting", "<b>Lunch</b>", nullptr});
    CWordDatabase words;
    words.CollectMessageWords(m, 0, false, true);
    // Subject and Received headers give lowercased words prefixed with the header name, while the
    // X-Mailer header gives none.
    for (const char* key : {"cheap", "meeting", "lunch", "subject*winner", "received*relay"})
        EXPECT_EQ(1u, words.mailWords.count(key)) << key;
    EXPECT_EQ(0u, words.mailWords.count("x-mailer*bulk"));

    // Learning goes into the trained database's index.
    int32_t before = good.numMails;
    // Learning adds one mail to good and raises "lunch" from 6 to 7 there, with none in junk, so
    // its probability falls below 0.5.
    good.CollectMessageWords(m, 0, true, true);
    EXPECT_EQ(before + 1, good.numMails);
    CWordDatabase probe;
    EXPECT_LT(probe.WordProbability("lunch", &good, &junk), 0.5);

    // A message that never passed a transport gives body words only.
    IMessagePtr local = Store({nullptr, "Only Body", nullptr, nullptr});
    CWordDatabase localWords;
    localWords.CollectMessageWords(local, 0, false, false);
    // With these flags the body words keep their case, and a message without transport headers
    // gives no header words.
    EXPECT_EQ((WordCountMap{{"Only", 1}, {"Body", 1}}), localWords.mailWords);
}

// On a store whose GetProps refuses big values, as real stores do, the
// texts come through streams.
TEST_F(StoredMessageTest, BigHeadersBodyAndHtmlAreReadWhole) {
    // The 9000-character padding makes each text too large for GetProps, which the ASSERT confirms
    // for the headers.
    std::string padding(9000, 'x');
    std::string headers = "X-Padding: " + padding + "\r\n" + kHeaders;
    std::string body = padding + " Cheap Meeting";
    std::string html = "<p>" + padding + "</p><b>Lunch</b>";
    IMessagePtr m = Store({headers.c_str(), body.c_str(), html.c_str(), nullptr});
    SPropValue* v = nullptr;
    ASSERT_EQ(MAPI_E_NOT_ENOUGH_MEMORY, HrGetOneProp(m.Get(), PR_TRANSPORT_MESSAGE_HEADERS, &v));
    CWordDatabase words;
    words.CollectMessageWords(m, 0, false, true);
    for (const char* key : {"cheap", "meeting", "lunch", "subject*winner"})
        EXPECT_EQ(1u, words.mailWords.count(key)) << key;

    // The same from a store that keeps its messages read-only.
    CBinary id = m.GetBinaryProp(PR_ENTRYID);
    // Message, inbox and session are released so the store file can be made read-only and then
    // opened through a fresh logon.
    m = IMessagePtr();
    inbox = IMAPIFolderPtr();
    session.reset();
    ASSERT_EQ(chmod(storeFile.c_str(), 0444), 0);
    IMAPISession* s = nullptr;
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &s), S_OK);
    session = std::make_unique<IMAPISessionPtr>(s);
    IMessagePtr readOnly(session->OpenStoreEntry(nullptr, id.AsSBinary(), MAPI_BEST_ACCESS));
    CWordDatabase again;
    again.CollectMessageWords(readOnly, 0, false, true);
    // Permissions are restored before the comparison, so a failing expectation does not leave the
    // file read-only.
    chmod(storeFile.c_str(), 0644);
    EXPECT_EQ(words.mailWords, again.mailWords);
}

TEST_F(StoredMessageTest, UnreadableRtfLeavesTheHtmlEmpty) {
    IMessagePtr m = Store({nullptr, "plain words", nullptr, "{\\rtf1 rtfword}"});
    // With RTF decompression failing, collection still succeeds from the plain body and simply
    // gets no RTF words.
    winlayer::mapi::InjectFailure("WrapCompressedRTFStream", MAPI_E_CORRUPT_DATA);
    CWordDatabase words;
    words.CollectMessageWords(m, 0, false, false);
    EXPECT_EQ(1u, words.mailWords.count("plain"));
    EXPECT_EQ(0u, words.mailWords.count("rtfword"));
}

TEST_F(StoredMessageTest, ClassifyRaisesWhenTheScoreNameCannotBeMapped) {
    IMessagePtr m = Store({nullptr, "cheap", nullptr, nullptr});
    // When the score's name cannot be mapped, ClassifyMessage throws, and no detail line reports a
    // total for a score that was never stored.
    winlayer::mapi::InjectFailure("IMessage::GetIDsFromNames", MAPI_E_NO_ACCESS);
    CWordDatabase words;
    words.wordsUsed = 15;
    DetailLines details;
    EXPECT_THROW(words.ClassifyMessage(m, &good, &junk, details), CMAPIException);
    for (const std::string& line : details)
        EXPECT_EQ(std::string::npos, line.find("total probability"));
}

}  // namespace
