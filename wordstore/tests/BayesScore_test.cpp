#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "WordDatabase.h"
#include "winlayer/testing.h"

namespace {

class BayesScoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string dir = winlayer::test::MachineDir();
        good_.Open((dir + "/mail.dat").c_str());
        junk_.Open((dir + "/junk.dat").c_str());
        good_.numMails = 10;
        junk_.numMails = 10;
    }
    void Store(CWordDatabase& db, const char* word, int32_t count) {
        ASSERT_EQ(1, db.SetCounter(word, count));
    }
    double Score(CWordDatabase& words) {
        return words.GetSpamProbability(&good_, &junk_, details_);
    }

    CWordDatabase good_, junk_;
    DetailLines details_;
};

TEST_F(BayesScoreTest, WordProbabilityFromTheTwoCounts) {
    Store(good_, "meeting", 5);
    Store(junk_, "viagra", 5);
    Store(good_, "both", 1);
    Store(junk_, "both", 1);
    Store(good_, "zero", 0);
    Store(junk_, "zero", 0);
    Store(good_, "often", 1000);
    Store(junk_, "often", 1);
    CWordDatabase w;
    EXPECT_DOUBLE_EQ(0.9, w.WordProbability("viagra", &good_, &junk_));
    EXPECT_DOUBLE_EQ(0.2, w.WordProbability("meeting", &good_, &junk_));
    EXPECT_DOUBLE_EQ(0.5, w.WordProbability("nowhere", &good_, &junk_));
    EXPECT_DOUBLE_EQ(1.0 / 3.0, w.WordProbability("both", &good_, &junk_));
    EXPECT_DOUBLE_EQ(0.4, w.WordProbability("zero", &good_, &junk_));
    EXPECT_NEAR(0.1 / 1.1, w.WordProbability("often", &good_, &junk_), 1e-12);
    // Looked up byte for byte.
    EXPECT_DOUBLE_EQ(0.5, w.WordProbability("Viagra", &good_, &junk_));
    // Ratios are capped at 1, and a mail count of 0 or less counts as 1.
    good_.numMails = 0;
    junk_.numMails = -4;
    EXPECT_DOUBLE_EQ(0.5, w.WordProbability("both", &good_, &junk_));
}

TEST_F(BayesScoreTest, WordWeightLowerCasesAndWeighsCapitals) {
    struct Case {
        const char* in;
        const char* out;
        int weight;
    } cases[] = {{"MONEY", "money", 2},
                 {"Money", "money", 1},
                 {"", "", 2},
                 {"A1", "a1", 1},
                 {"\xc4Z", "\xc4z", 1}};
    for (const Case& c : cases) {
        std::string w = c.in;
        EXPECT_EQ(c.weight, WordWeight(w)) << c.in;
        EXPECT_EQ(c.out, w);
    }
}

TEST_F(BayesScoreTest, CapitalWordsWeighDouble) {
    Store(junk_, "money", 3);
    CWordDatabase once, twice;
    once.wordsUsed = twice.wordsUsed = 10;
    once.mailWords["MONEY"] = 1;
    twice.mailWords["MONEY"] = 2;
    EXPECT_DOUBLE_EQ(0.9, Score(once));
    ASSERT_EQ(2u, details_.size());
    EXPECT_EQ("0.900000 0.900000 - money", details_[1]);
    details_.clear();
    double p = 1.8 * 1.8 / (1.8 * 1.8 + 0.8 * 0.8);
    EXPECT_NEAR(0.835, p, 0.001);
    EXPECT_DOUBLE_EQ(std::min(p, 0.9), Score(twice));
    EXPECT_EQ("0.835052 0.835052 - money", details_[1]);
}

TEST_F(BayesScoreTest, TableKeepsTheMostTellingWords) {
    Store(junk_, "spam", 1);
    Store(good_, "mild", 1);
    Store(junk_, "mild", 1);
    good_.numMails = 10;
    junk_.numMails = 12;  // mild: rj = 1/12, rh = 0.2: p about 0.294
    CWordDatabase w;
    w.wordsUsed = 1;
    w.mailWords["mild"] = 1;
    w.mailWords["spam"] = 1;
    EXPECT_DOUBLE_EQ(0.9, Score(w));
    ASSERT_EQ(2u, details_.size());
    EXPECT_EQ("word    total", details_[0]);
    EXPECT_EQ("0.900000 0.900000 - spam", details_[1]);

    // With room for all, every word enters in map order.
    details_.clear();
    w.wordsUsed = 30;
    w.mailWords["zzz"] = 1;
    double p = Score(w);
    ASSERT_EQ(4u, details_.size());
    EXPECT_NE(std::string::npos, details_[1].find(" - mild"));
    EXPECT_NE(std::string::npos, details_[2].find(" - spam"));
    EXPECT_NE(std::string::npos, details_[3].find(" - zzz"));
    // Scoring again gives the same result and the same lines.
    DetailLines first = details_;
    details_.clear();
    EXPECT_DOUBLE_EQ(p, Score(w));
    EXPECT_EQ(first, details_);
}

TEST_F(BayesScoreTest, ClampsAreForTheProductOnly) {
    junk_.numMails = 100;
    Store(good_, "aaa", 100);
    Store(junk_, "aaa", 5);  // about 0.048
    Store(good_, "bbb", 100);
    Store(junk_, "bbb", 1);  // about 0.0099: both are 0.1 in the product
    CWordDatabase w;
    w.wordsUsed = 1;
    w.mailWords["aaa"] = 1;
    w.mailWords["bbb"] = 1;
    EXPECT_DOUBLE_EQ(0.1, Score(w));
    ASSERT_EQ(2u, details_.size());
    EXPECT_EQ("0.100000 0.100000 - bbb", details_[1]);
}

TEST_F(BayesScoreTest, EmptyTableScoresNeutral) {
    CWordDatabase w;
    w.wordsUsed = 0;
    w.mailWords["word"] = 1;
    EXPECT_DOUBLE_EQ(0.5, Score(w));
    ASSERT_EQ(1u, details_.size());
    EXPECT_EQ("word    total", details_[0]);
    CWordDatabase none;
    none.wordsUsed = 20;
    EXPECT_DOUBLE_EQ(0.5, Score(none));
}

TEST_F(BayesScoreTest, ExtremeInputsNeverGiveNaN) {
    Store(junk_, "money", INT_MAX);
    Store(good_, "hello", INT_MAX);
    Store(good_, "odd", -5);
    Store(junk_, "odd", 3);
    Store(good_, "even", 1);
    Store(junk_, "even", 1);
    good_.numMails = 10;
    junk_.numMails = 20;  // even: rj = 0.05, rh = 0.2: p = 0.2
    struct Case {
        const char* word;
        int32_t count;
        double expected;
    } cases[] = {
        {"MONEY", INT_MAX, 0.9},   {"money", INT_MAX, 0.9}, {"hello", INT_MAX, 0.1},
        {"neutral", INT_MAX, 0.5}, {"even", 1000, 0.1},     {"odd", 7, 0.9},
    };
    for (const Case& c : cases) {
        CWordDatabase w;
        w.wordsUsed = 5;
        w.mailWords[c.word] = c.count;
        double p = Score(w);
        EXPECT_FALSE(std::isnan(p)) << c.word;
        EXPECT_DOUBLE_EQ(c.expected, p) << c.word;
    }
    // wordsUsed outside 0..200 is held within it.
    CWordDatabase many;
    many.wordsUsed = 100000;
    for (int i = 0; i < 500; i++) many.mailWords["w" + std::to_string(i)] = 1;
    details_.clear();
    EXPECT_DOUBLE_EQ(0.5, Score(many));
    EXPECT_EQ(201u, details_.size());
    CWordDatabase negative;
    negative.wordsUsed = -3;
    negative.mailWords["money"] = 1;
    EXPECT_DOUBLE_EQ(0.5, Score(negative));
}

TEST_F(BayesScoreTest, ScoringChangesNeitherDatabase) {
    Store(junk_, "spam", 2);
    ASSERT_EQ(1, good_.Save());
    ASSERT_EQ(1, junk_.Save());
    std::string dir = winlayer::test::MachineDir();
    std::string goodBytes = winlayer::test::ReadAll(dir + "/mail.dat");
    std::string junkBytes = winlayer::test::ReadAll(dir + "/junk.dat");
    CWordDatabase w;
    w.wordsUsed = 10;
    w.mailWords["spam"] = 3;
    w.mailWords["other"] = 1;
    Score(w);
    EXPECT_EQ(1, good_.Save());
    EXPECT_EQ(1, junk_.Save());
    EXPECT_EQ(goodBytes, winlayer::test::ReadAll(dir + "/mail.dat"));
    EXPECT_EQ(junkBytes, winlayer::test::ReadAll(dir + "/junk.dat"));
    EXPECT_EQ(2u, w.mailWords.size());
}

// A split WordList text scores as the word map of the same words does, over
// more words than one run of look-ups and with the table full.
TEST_F(BayesScoreTest, AWordListScoresAsTheMapOfItsWords) {
    CWordDatabase map;
    std::string text;
    for (int i = 0; i < 10000; i++) {
        std::string word = (i % 7 ? "w" : "W") + std::to_string(i);
        int32_t count = 1 + i % 4;
        if (i % 3 == 0) Store(good_, ("w" + std::to_string(i)).c_str(), i % 11);
        if (i % 5 == 0) Store(junk_, ("w" + std::to_string(i)).c_str(), i % 13);
        map.mailWords[word] = count;
        text += word + "\x01" + std::to_string(count) + "\x02";
    }
    CWordListEntries entries;
    entries.Parse(text.data());
    ASSERT_EQ(entries.size(), map.mailWords.size());
    for (int32_t used : {0, 15, 200}) {
        SCOPED_TRACE(used);
        map.wordsUsed = used;
        CWordDatabase list;
        list.wordsUsed = used;
        DetailLines fromList;
        EXPECT_DOUBLE_EQ(list.GetSpamProbability(entries, &good_, &junk_, fromList), Score(map));
        EXPECT_EQ(fromList, details_);
        details_.clear();
    }
}

}  // namespace
