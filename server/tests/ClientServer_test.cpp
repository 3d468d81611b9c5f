// The extension's client against a server that serves the operations on
// loopback, and bad peers against that server.
#include <gtest/gtest.h>

#include <thread>

#include "FilterServerClient.h"
#include "TestServerProcess.h"
#include "WordListText.h"
#include "WordDatabase.h"
#include "winlayer/rpcpeer.h"
#include "winlayer/testing.h"

using namespace winlayer::test;

namespace {

constexpr const char* kInterface = "dc2bcdfc-4ca4-4d81-b3d9-a0c11ebfeb80";

class ClientServer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestServerProcess>(KORVANE_TEST_SERVER, MakeTempDir("server"),
                                                      MachineDir());
    }
    std::unique_ptr<TestServerProcess> server_;
};

TEST_F(ClientServer, ScoresAndLearnsThroughTheServer) {
    // No colon: endpoint "20001", which the machine directory maps to the server's port.
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    double p = -1;
    EXPECT_EQ(ClassifyOnServer(L("money|2;").c_str(), "subject", 15, &p), 0);
    EXPECT_DOUBLE_EQ(p, 0.5);
    EXPECT_EQ(LearnOnServer(1, L("money|2;free|1;").c_str(), "junk"), 0);
    EXPECT_EQ(server_->Ask("count junk money"), "2");
    EXPECT_EQ(server_->Ask("mails junk"), "1");
    EXPECT_EQ(ClassifyOnServer(L("money|2;").c_str(), "subject", 15, &p), 0);
    EXPECT_GT(p, 0.5);
    EXPECT_EQ(AddLogLine(reinterpret_cast<unsigned char*>(const_cast<char*>("PC1"))), 0);

    // A word list of many fragments.
    WordCountMap words;
    for (int i = 0; i < 200000; i++) words["w" + std::to_string(i)] = 1 + i % 5;
    std::string list;
    AppendWordList(words, list);
    EXPECT_EQ(LearnOnServer(0, list.c_str(), "big"), 0);
    EXPECT_EQ(server_->Ask("count good w199999"), "5");
    EXPECT_EQ(ClassifyOnServer(list.c_str(), "big", 200, &p), 0);
    EXPECT_LT(p, 0.5);
}

TEST_F(ClientServer, AStoppedServerGivesAStatusAndLeavesTheProbability) {
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    double p = -1;
    EXPECT_EQ(ClassifyOnServer(L("a|1;").c_str(), "s", 15, &p), 0);
    server_->Stop();
    p = 0.25;
    RPC_STATUS status = ClassifyOnServer(L("a|1;").c_str(), "s", 15, &p);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(status == RPC_S_SERVER_UNAVAILABLE || status == RPC_S_CALL_FAILED) << status;
    EXPECT_DOUBLE_EQ(p, 0.25);
    EXPECT_EQ(LearnOnServer(1, L("a|1;").c_str(), "s"), RPC_S_SERVER_UNAVAILABLE);
}

TEST(ClientServerStartup, TheServerRemovesTheReservedJunkWordWhenItOpens) {
    TestServerProcess server(KORVANE_TEST_SERVER, MakeTempDir("startup"), MachineDir(),
                             [](const std::string& dir) {
                                 CWordDatabase junk;
                                 junk.Open((dir + "/srvjunk.dat").c_str());
                                 junk.LearnWord(junk.mailWords, "rivadevov");
                                 junk.LearnWord(junk.mailWords, "kept");
                                 junk.Save();
                             });
    EXPECT_EQ(server.Ask("count junk rivadevov"), "0");
    EXPECT_EQ(server.Ask("count junk kept"), "1");
}

TEST_F(ClientServer, BadPeersGetAnAnswerOrAClosedConnectionAndTheServerGoesOn) {
    auto bound = [&] {
        auto p = std::make_unique<RawPeer>(server_->Port());
        EXPECT_TRUE(p->Send(BindPdu(11, 1, {{0, kInterface, 1, 0, {kNdr}}})));
        Bytes ack = p->Receive();
        EXPECT_EQ(ack.size() > 2 ? ack[2] : 0, 12);
        return p;
    };
    auto request = [](const std::vector<std::string>& strings, int maxDelta = 0,
                      int actualDelta = 0) {
        Bytes stub;
        for (size_t i = 0; i < strings.size(); i++)
            PutString(stub, strings[i], false, i == 3 ? maxDelta : 0, i == 3 ? actualDelta : 0);
        while (stub.size() % 4) stub.push_back(0);
        Put32(stub, 15);
        return stub;
    };
    Bytes good = RequestPdu(2, 0, 1, request({"", "PC", "s", L("w|1;")}));
    Bytes truncated = good;
    truncated.resize(30);
    Bytes wrongLength = good;
    wrongLength[8] = uint8_t(good.size() + 40);  // longer than what follows, then silence
    Bytes shortLength = good;
    shortLength[8] = 28;  // cuts the stub data
    Bytes hugeHint = RequestPdu(2, 0, 1, request({"", "PC", "s", L("w|1;")}), 3, false, 0x7FFFFFFF);
    Bytes unknownOp = RequestPdu(2, 0, 3, request({"", "PC", "s", ""}));
    Bytes counts = RequestPdu(2, 0, 1, request({"", "PC", "s", L("w|1;")}, 0, 3));
    Bytes withoutLong = request({"", "PC", "s", "w"});
    withoutLong.resize(withoutLong.size() - 4);
    Bytes noLong = RequestPdu(2, 0, 1, withoutLong);
    struct Case {
        const char* name;
        Bytes pdu;
        uint32_t fault;  // 0: closed, 1: a response
    } cases[] = {
        {"truncated PDU", truncated, 0},
        {"fragment length beyond the data", wrongLength, 0},
        {"fragment length that cuts the stub", shortLength, RPC_X_BAD_STUB_DATA},
        {"huge alloc hint", hugeHint, 1},
        {"unknown opnum", unknownOp, 0x1c010002},
        {"string counts that disagree", counts, RPC_X_BAD_STUB_DATA},
        {"long missing", noLong, RPC_X_BAD_STUB_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = bound();
        ASSERT_TRUE(p->Send(c.pdu));
        Bytes answer = p->Receive(c.fault == 0 ? 1000 : 5000);
        if (c.fault == 0) {
            EXPECT_TRUE(answer.empty() || answer[2] == 3);
        } else if (c.fault == 1) {
            ASSERT_EQ(answer.size(), 24u + 12u);
            EXPECT_EQ(answer[2], 2);
        } else {
            ASSERT_EQ(answer.size(), 32u);
            EXPECT_EQ(answer[2], 3);
            EXPECT_EQ(Get32(answer, 24), c.fault);
        }
    }

    // Many connections at once, each binding and scoring.
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 64; i++)
        threads.emplace_back([&] {
            RawPeer p(server_->Port());
            if (!p.Send(BindPdu(11, 1, {{0, kInterface, 1, 0, {kNdr}}}))) return;
            if (p.Receive().size() < 24) return;
            if (!p.Send(good)) return;
            Bytes r = p.Receive();
            if (r.size() == 36 && r[2] == 2) answered++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 64);

    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    double p = -1;
    EXPECT_EQ(ClassifyOnServer(L("w|1;").c_str(), "s", 15, &p), 0);
    EXPECT_DOUBLE_EQ(p, 0.5);
}

}  // namespace
