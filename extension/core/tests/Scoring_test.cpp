// Scoring and learning through the filter server while it is usable, and
// the switch to the local databases when a call fails.
#include <cmath>
#include <cstring>

#include "CoreFixture.h"
#include "ScriptedServer.h"

namespace {

using winlayer::test::Bytes;
using winlayer::test::ScriptedServer;

using ScoringTest = CoreTest;

IMessagePtr Message(IMAPIFolderPtr& folder, const char* body) {
    IMessagePtr m(folder.CreateMessage(nullptr, 0));
    m.SetStringProp(PR_SUBJECT, "subject");
    m.SetStringProp(PR_BODY, body);
    m.SaveChanges(KEEP_OPEN_READWRITE);
    return m;
}

bool HasSpamProperty(IMessagePtr& m) {
    return CoreTest::ScoreOf(m) >= 0;
}

// A reply of GetSpamProps: the probability (little-endian double), result 0.
Bytes ProbabilityReply(double p) {
    Bytes b(8);
    std::memcpy(b.data(), &p, 8);
    b.insert(b.end(), {0, 0, 0, 0});
    return b;
}

TEST_F(ScoringTest, AServerAnswerIsTheScoreAndLeavesNoLocalTraces) {
    ScriptedServer server(ProbabilityReply(0.75), false);
    SetText("Server", "127.0.0.1");
    CFilterCore& c = StartCore();
    IMessagePtr m = Message(inbox, "hello there");
    CStringArray reasons;
    EXPECT_DOUBLE_EQ(c.ClassifyMessage(m, reasons), 0.75);
    EXPECT_EQ(c.serverUsable.load(), 1);
    EXPECT_EQ(reasons.GetSize(), 0);
    EXPECT_FALSE(HasSpamProperty(m));
}

TEST_F(ScoringTest, AnAnswerThatIsNoProbabilityCountsAsAFailedCall) {
    for (double bad : {std::nan(""), 1.5, -0.25, HUGE_VAL}) {
        SCOPED_TRACE(bad);
        ScriptedServer server(ProbabilityReply(bad), false);
        SetText("Server", "127.0.0.1");
        CFilterCore& c = StartCore();
        IMessagePtr m = Message(inbox, "hello there");
        CStringArray reasons;
        double p = c.ClassifyMessage(m, reasons);
        EXPECT_GE(p, 0.0);
        EXPECT_LE(p, 1.0);
        EXPECT_EQ(c.serverUsable.load(), 0);
        EXPECT_TRUE(HasSpamProperty(m));
        EXPECT_GT(reasons.GetSize(), 0);
    }
}

TEST_F(ScoringTest, AnUnreachableServerIsAskedOnceThenLocalScoringTakesOver) {
    SetText("Server", "127.0.0.1:1");
    CFilterCore& c = StartCore();
    EXPECT_EQ(c.serverUsable.load(), 1);
    for (int i = 0; i < 2; ++i) {
        IMessagePtr m = Message(inbox, "hello there");
        CStringArray reasons;
        c.ClassifyMessage(m, reasons);
        EXPECT_EQ(c.serverUsable.load(), 0);
        EXPECT_TRUE(HasSpamProperty(m));
    }
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

TEST_F(ScoringTest, AFailedTrainingCallIsShownOnceAndTheMailIsLearntLocally) {
    SetText("Server", "127.0.0.1:1");
    CFilterCore& c = StartCore();
    int32_t before = c.junkDatabase.numMails;
    for (int i = 0; i < 2; ++i) {
        IMessagePtr m = Message(inbox, "Lottery WINNER");
        c.LearnMessage(1, m);
    }
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Spindrel");
    EXPECT_EQ(boxes[0].text, "Tessaly returned RPC_S_SERVER_UNAVAILABLE");
    EXPECT_EQ(c.junkDatabase.numMails, before + 2);
    // Learnt in lower case, as scoring looks words up.
    int32_t count = 0;
    EXPECT_EQ(LookUpKey("winner", &count, &c.junkDatabase.index), 1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(LookUpKey("WINNER", &count, &c.junkDatabase.index), 0);
}

TEST_F(ScoringTest, LearningGoesToTheDatabaseOfItsKind) {
    CFilterCore& c = StartCore();
    int32_t ham = c.hamDatabase.numMails, junk = c.junkDatabase.numMails;
    IMessagePtr m = Message(inbox, "agenda");
    c.LearnMessage(0, m);
    EXPECT_EQ(c.hamDatabase.numMails, ham + 1);
    EXPECT_EQ(c.junkDatabase.numMails, junk);
    int32_t count = 0;
    EXPECT_EQ(LookUpKey("agenda", &count, &c.hamDatabase.index), 1);
}

}  // namespace
