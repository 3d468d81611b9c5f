#include <gtest/gtest.h>

#include <string>

#include "MimeMessage.h"
#include "WordDatabase.h"
#include "winlayer/testing.h"

namespace {

using winlayer::test::MakeTempDir;
using winlayer::test::ReadAll;
using winlayer::test::WriteAll;

std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

TEST(WordLists, ReleaseDestroysOnlyWhatWasMadeOnTheHeap) {
    CWordDatabase* heap = CWordDatabase::New();
    heap->refCount = 2;
    EXPECT_EQ(2, heap->Release());
    EXPECT_EQ(1, heap->refCount);
    EXPECT_EQ(1, heap->Release());  // destroyed now (the sanitizer build sees a leak otherwise)

    CWordDatabase member;
    member.refCount = 1;
    EXPECT_EQ(1, member.Release());
    EXPECT_EQ(0, member.refCount);  // still alive: it lives in its owner
}

TEST(WordLists, ExtractUrlsGeneralisesHostsWithTwoDotsOrMore) {
    struct {
        const char* url;
        const char* kept;
    } cases[] = {
        {"http://www.a.b.com/x", "http://www.a.b.com/x"},
        {"http://example.com/p", "http://example.com/p"},
        {"http://host", "http://host"},
        {"http://a.b.c/path?q", "http://*.b.c/path?q"},
        {"http://x.y.z", "http://*.y.z"},
        {"http://", "http://"},
    };
    for (const auto& c : cases) {
        CWordDatabase db;
        db.ExtractUrls(db.urlList, c.url);
        ASSERT_EQ(1u, db.urlList.size()) << c.url;
        EXPECT_EQ(c.kept, db.urlList.begin()->first) << c.url;
    }
    CWordDatabase db;
    db.ExtractUrls(db.urlList, "http://www.averyverylonghost.com/");  // over 20 bytes
    EXPECT_TRUE(db.urlList.empty());
}

TEST(WordLists, FindUrlsCollectsUrlsAndTheirBases) {
    CWordDatabase db;
    db.FindUrls("see http://a.bc.de:80/p?x=1 and \"http://q.io/\" http:// http://z.io");
    EXPECT_EQ((WordCountMap{{"http://*.bc.de:80/p", 1}, {"http://q.io/", 1}, {"http://z.io", 1}}),
              db.urlList);
    EXPECT_EQ((WordCountMap{{"http://*.bc.de", 1}, {"http://q.io", 1}}), db.baseUrlList);
}

TEST(WordLists, BinaryWordListHasTheDocumentedBytesAndReadsBack) {
    std::string dir = MakeTempDir("wl");
    std::string path = dir + "/words.bin";
    CWordDatabase db;
    db.mailWords = {{"a", 1}, {"bb", 2}};
    db.numMails = 5;
    ASSERT_TRUE(db.WriteWordListFile(path.c_str()));
    EXPECT_EQ(Bytes({0, 0, 0, 1, 5, 0, 0, 0, 2, 0, 0, 0, 2, 'b', 'b', 0, 0xFF, 0xFF, 0xFF, 0xFF}),
              ReadAll(path));

    CWordDatabase back;
    back.numMails = 1;
    back.mailWords = {{"bb", 3}};
    back.ReadWordListFile(path.c_str());
    EXPECT_EQ(6, back.numMails);
    EXPECT_EQ((WordCountMap{{"bb", 5}}), back.mailWords);
    EXPECT_EQ(2, back.distinctWords);  // the count of bb and the final -1
    EXPECT_EQ(path, back.learnFilePath);

    // Cut inside a word, or without the final -1: reading stays inside the file.
    std::string whole = ReadAll(path);
    for (size_t cut : {2u, 9u, 13u, 14u, 16u}) {
        WriteAll(path, whole.substr(0, cut));
        CWordDatabase part;
        part.ReadWordListFile(path.c_str());
        EXPECT_LE(part.mailWords.size(), 1u) << cut;
    }
    WriteAll(path, whole.substr(0, 16));
    CWordDatabase complete;
    complete.ReadWordListFile(path.c_str());
    EXPECT_EQ((WordCountMap{{"bb", 2}}), complete.mailWords);
}

TEST(WordLists, LearnAndWordFilesRoundTrip) {
    std::string dir = MakeTempDir("lf");
    CWordDatabase db;
    db.learnFilePath = dir + "/learn.csv";
    db.wordFilePath = dir + "/words.csv";
    db.subjectList = {{"cheap*", 2}};
    db.addressList = {{"x@y.z", 1}};
    db.urlList = {{"http://u.v", 1}};
    db.baseUrlList = {{"http://b.c", 3}};
    db.mailWords = {{"few", 3}, {"many", 4}};
    db.numMails = 12;
    db.WriteLearnFile();
    EXPECT_EQ("subject;cheap*;2\nemail;x@y.z;1\nurl;http://u.v;1\nbaseurl;http://b.c;3\n",
              ReadAll(db.learnFilePath));
    EXPECT_EQ("numMails=12\nwords;many;4\n", ReadAll(db.wordFilePath));

    CWordDatabase back;
    back.ReadLearnFile(db.learnFilePath.c_str());
    back.ReadLearnFile(db.wordFilePath.c_str());
    EXPECT_EQ((WordCountMap{{"cheap*", 1}}), back.subjectList);  // counted once
    EXPECT_EQ((WordCountMap{{"x@y.z", 1}}), back.addressList);
    EXPECT_EQ((WordCountMap{{"http://u.v", 1}}), back.urlList);
    EXPECT_EQ((WordCountMap{{"http://b.c", 1}}), back.baseUrlList);
    EXPECT_EQ((WordCountMap{{"many", 4}}), back.mailWords);
    EXPECT_EQ(12, back.numMails);

    // A last line without line feed keeps its last character; CR LF ends
    // a line as LF does; a known word keeps its count; unknown kinds and
    // missing files change nothing.
    std::string path = dir + "/other.csv";
    WriteAll(path, "words;many;9\r\nodd;thing\nwords;last;7");
    back.ReadLearnFile(path.c_str());
    EXPECT_EQ((WordCountMap{{"last", 7}, {"many", 4}}), back.mailWords);
    back.ReadLearnFile((dir + "/missing.csv").c_str());
    EXPECT_EQ(2u, back.mailWords.size());
}

CMimeMessage* Parse(std::string& text) {
    auto* m = new CMimeMessage();
    m->Parse(text.data(), false);
    return m;
}

TEST(WordLists, BlacklistsTestSubjectSenderAndUrls) {
    std::string text =
        "From: Spam <spam@bad.example>\r\nSubject: cheap pills\r\n"
        "Content-Type: text/plain\r\n\r\nbuy at http://shop.bad.example/now\r\n";
    std::unique_ptr<CMimeMessage> m(Parse(text));
    struct {
        const char* what;
        WordCountMap CWordDatabase::*list;
        const char* entry;
        const char* reason;
    } cases[] = {
        {"subject", &CWordDatabase::subjectList, "cheap*", "Subject in blacklist"},
        {"sender", &CWordDatabase::addressList, "spam@", "Email spam@ in blacklist"},
        {"url", &CWordDatabase::urlList, "bad.example/n", "Blacklist: Body contains *bad.example/n*"},
        {"base url", &CWordDatabase::baseUrlList, "http://shop", "Blacklist: Body contains *http://shop*"},
    };
    for (const auto& c : cases) {
        CWordDatabase db;
        (db.*c.list)[c.entry] = 1;
        std::string reason;
        EXPECT_TRUE(db.CheckBlacklists(*m, reason)) << c.what;
        EXPECT_EQ(c.reason, reason) << c.what;
    }
    CWordDatabase none;
    none.subjectList["expensive"] = 1;
    std::string reason;
    EXPECT_FALSE(none.CheckBlacklists(*m, reason));

    // Reply-To replaces the From address.
    std::string replied = "From: a@b.c\r\nReply-To: R <r@s.t>\r\nSubject: s\r\n\r\nx\r\n";
    std::unique_ptr<CMimeMessage> r(Parse(replied));
    CWordDatabase db;
    db.addressList["r@s.t"] = 1;
    EXPECT_TRUE(db.CheckBlacklists(*r, reason));
}

TEST(WordLists, WordProbabilityFromMapsAndTheProbabilityTable) {
    CWordDatabase good, junk;
    good.numMails = 10;
    junk.numMails = 10;
    good.mailWords = {{"ham", 5}, {"both", 1}, {"rare", 0}, {"even", 10}};
    junk.mailWords = {{"spam", 5}, {"both", 8}, {"rare", 0}, {"even", 1}};
    struct {
        const char* word;
        double p;
    } cases[] = {{"none", 0.4}, {"spam", 0.9}, {"ham", 0.1}, {"rare", 0.1},
                 {"both", 0.8 / (0.8 + 0.2)}, {"even", 0.2}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(c.p, WordProbabilityFromMaps(c.word, &good, &junk)) << c.word;

    std::string path = MakeTempDir("bayes") + "/bayesian.csv";
    junk.DumpProbabilities(&good, path.c_str());
    // rare: 2c + n below 5 gets no probability from the junk side, then 0.1
    // as a good-mail word; both: 0.8 / (0.8 + 0.1).
    EXPECT_EQ("both;0.888889\neven;0.100000\nham;0.100000\nrare;0.100000\nspam;0.900000\n",
              ReadAll(path));
}

TEST(WordLists, BuildBlacklistFilesLearnsTheMailsOfTheFolder) {
    std::string top = MakeTempDir("bl");
    std::string folder = top + "/mails";
    std::string mails = folder + "/Incomming/spam";
    ASSERT_EQ(0, system(("mkdir -p '" + mails + "'").c_str()));
    WriteAll(mails + "/1.eml",
             "From: x@y.z\r\nSubject: Win now\r\nContent-Type: text/plain\r\n\r\n"
             "winner winner see http://a.b.c/d\r\n");
    WriteAll(mails + "/2.MIME", "From: q@y.z\r\nSubject: Hello\r\n\r\nwinner\r\n");
    WriteAll(mails + "/notes.txt", "From: n@y.z\r\n\r\nnotamail\r\n");

    CWordDatabase db;
    db.BuildBlacklistFiles("spam", folder.c_str(), false);
    EXPECT_EQ(2, db.numMails);
    EXPECT_EQ(3, db.mailWords["winner"]);
    EXPECT_EQ(0u, db.mailWords.count("notamail"));
    EXPECT_EQ(1, db.mailWords["subject*win"]);
    EXPECT_EQ(top + "/bl_spam.csv", db.learnFilePath);
    EXPECT_EQ(
        "subject;Hello;1\nsubject;Win now;1\nemail;q@y.z;1\nemail;x@y.z;1\n"
        "url;http://*.b.c/d;1\nbaseurl;http://*.b.c;1\n",
        ReadAll(db.learnFilePath));
    EXPECT_EQ("numMails=2\n", ReadAll(top + "/bl_spam_words.csv"));

    CWordDatabase index;
    index.Open((top + "/bl_spam.idx").c_str());
    EXPECT_EQ(2, index.numMails);
    int32_t count = 0;
    EXPECT_EQ(1, LookUpKey("winner", &count, &index.index));
    EXPECT_EQ(3, count);

    CWordDatabase limited;
    limited.mailLimit = 1;
    limited.BuildBlacklistFiles("spam", folder.c_str(), true);
    EXPECT_EQ(1, limited.numMails);
    EXPECT_TRUE(limited.subjectList.empty());
}

TEST(WordLists, ClassifyTextScoresAParsedMessage) {
    CWordDatabase good, junk;
    good.numMails = junk.numMails = 0;
    std::string text = "Subject: x\r\n\r\nhello there\r\n";
    std::unique_ptr<CMimeMessage> m(Parse(text));
    CWordDatabase words;
    words.wordsUsed = 15;
    DetailLines details;
    double p = words.ClassifyText(*m, &good, &junk, details);
    EXPECT_EQ(1u, words.mailWords.count("hello"));
    EXPECT_TRUE(words.subjectList.empty());
    char line[64];
    snprintf(line, sizeof line, "total probability: %f", p);
    EXPECT_EQ(line, details.back());
}

}  // namespace
