// The client of the filter server: binding, the wire layout of its calls
// (seen by a scripted server), the WordList text and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FilterServerClient.h"
#include "ScriptedServer.h"
#include "WordDatabase.h"
#include "winlayer/rpcpeer.h"
#include "winlayer/system.h"
#include "winlayer/testing.h"

using namespace winlayer::test;

namespace {

std::string BindingText() {
    RPC_CSTR text = nullptr;
    if (RpcBindingToStringBindingA(hFilterServerRpcBinding, &text) != RPC_S_OK) return "";
    std::string s = reinterpret_cast<char*>(text);
    RpcStringFreeA(&text);
    return s;
}

unsigned char* U(const char* s) {
    return reinterpret_cast<unsigned char*>(const_cast<char*>(s));
}

TEST(FilterServerClient, InitClientSplitsHostAndEndpointAtTheLastColon) {
    struct Case {
        const char* server;
        const char* binding;
    } cases[] = {
        {"srv", "ncacn_ip_tcp:srv[20001]"},
        {"srv:3000", "ncacn_ip_tcp:srv[3000]"},
        {"srv:", "ncacn_ip_tcp:srv"},
        {"a:b:3000", "ncacn_ip_tcp:a:b[3000]"},
        // An endpoint that cannot be bound: the host with "20001".
        {"srv:port", "ncacn_ip_tcp:srv[20001]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InitClient(c.server), 0) << c.server;
        EXPECT_EQ(BindingText(), c.binding) << c.server;
        unsigned level = 0;
        EXPECT_EQ(RpcMgmtInqComTimeout(hFilterServerRpcBinding, &level), RPC_S_OK);
        EXPECT_EQ(level, unsigned(RPC_C_BINDING_MAX_TIMEOUT));
    }
    // A server text no binding can be made from leaves no binding.
    EXPECT_EQ(InitClient("srv[1]:2"), RPC_S_INVALID_STRING_BINDING);
    EXPECT_EQ(hFilterServerRpcBinding, nullptr);
    double p = 0.25;
    EXPECT_EQ(ClassifyOnServer("", "", 15, &p), RPC_S_INVALID_BINDING);
    EXPECT_DOUBLE_EQ(p, 0.25);
}

TEST(FilterServerClient, WordListTextFollowsTheMapOrder) {
    CWordDatabase words;
    words.mailWords = {{"money", 11}, {"free", 2}};
    std::string out;
    BuildWordList(words, out);
    EXPECT_EQ(out, std::string("free\x01"
                               "2\x02money\x01"
                               "11\x02"));
    CWordDatabase empty;
    std::string none;
    BuildWordList(empty, none);
    EXPECT_EQ(none, "");
}

TEST(FilterServerClient, RequestLayoutMatchesTheWireExamples) {
    uint8_t buf[64];
    NdrWriter w(buf, sizeof buf);
    ASSERT_EQ(AddLogLineRequestSize("PC1"), 16u);
    MarshalAddLogLineRequest(w, "PC1");
    EXPECT_EQ(Bytes(buf, buf + w.Size()),
              (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'P', 'C', '1', 0}));

    WordListRequest req{const_cast<char*>(""), const_cast<char*>("PC"), const_cast<char*>("ab"),
                        const_cast<char*>(""), 15};
    Bytes expected;
    PutString(expected, "");
    PutString(expected, "PC");
    PutString(expected, "ab");
    PutString(expected, "");  // an empty word list: counts 1, one NUL
    while (expected.size() % 4) expected.push_back(0);
    Put32(expected, 15);
    ASSERT_EQ(WordListRequestSize(req), expected.size());
    Bytes out(expected.size());
    NdrWriter w2(out.data(), out.size());
    MarshalWordListRequest(w2, req);
    EXPECT_FALSE(w2.Overflow());
    EXPECT_EQ(out, expected);

    // Reading it back takes the strings in place.
    NdrReader r(out.data(), out.size(), NDR_LOCAL_DATA_REPRESENTATION);
    WordListRequest back{};
    ASSERT_TRUE(UnmarshalWordListRequest(r, back));
    EXPECT_STREQ(back.clientName, "PC");
    EXPECT_STREQ(back.subject, "ab");
    EXPECT_STREQ(back.wordList, "");
    EXPECT_EQ(back.number, 15);
}

TEST(FilterServerClient, CallsSendTheLayoutAndReadRepliesInEitherByteOrder) {
    // probability 0.75 then result 0, big-endian.
    Bytes reply = {0x3f, 0xe8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ScriptedServer server(reply, true);
    winlayer::SetComputerNameOverride("PC1", false);
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    double p = 0;
    ASSERT_EQ(ClassifyOnServer("free\x01"
                               "2\x02",
                               "Hi", 30, &p),
              0);
    EXPECT_DOUBLE_EQ(p, 0.75);
    Bytes expected;
    PutString(expected, "");
    PutString(expected, "PC1");
    PutString(expected, "Hi");
    PutString(expected,
              "free\x01"
              "2\x02");
    while (expected.size() % 4) expected.push_back(0);
    Put32(expected, 30);
    EXPECT_EQ(server.Request(), expected);
}

TEST(FilterServerClient, AnUnreadableComputerNameIsSentEmpty) {
    Bytes reply = {0, 0, 0, 0};
    ScriptedServer server(reply, false);
    winlayer::SetComputerNameOverride("", true);
    ASSERT_EQ(InitClient("127.0.0.1"), 0);
    ASSERT_EQ(LearnOnServer(1,
                            "a\x01"
                            "1\x02",
                            "s"),
              0);
    Bytes expected;
    PutString(expected, "");
    PutString(expected, "");
    PutString(expected, "s");
    PutString(expected,
              "a\x01"
              "1\x02");
    while (expected.size() % 4) expected.push_back(0);
    Put32(expected, 1);
    EXPECT_EQ(server.Request(), expected);
    winlayer::ResetComputerNameOverride();
}

TEST(FilterServerClient, NullArgumentsRaiseBeforeAnythingIsSent) {
    ASSERT_EQ(InitClient("127.0.0.1:1"), 0);  // nothing listens there
    double p = 0.5;
    EXPECT_EQ(ClassifyOnServer(nullptr, "s", 15, &p), RPC_X_NULL_REF_POINTER);
    EXPECT_EQ(LearnOnServer(1, "w", nullptr), RPC_X_NULL_REF_POINTER);
    RPC_STATUS code = 0;
    RpcTryExcept {
        GetSpamProps(U(""), U(""), U(""), U(""), 15, nullptr);
    }
    RpcExcept(1) {
        code = RpcExceptionCode();
    }
    RpcEndExcept;
    EXPECT_EQ(code, RPC_X_NULL_REF_POINTER);
    // With all arguments the call reaches for the server, which is not there.
    EXPECT_EQ(ClassifyOnServer("w", "s", 15, &p), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_DOUBLE_EQ(p, 0.5);
}

// The connection test's call gives up on a server that never answers after
// its own time-out, on a binding of its own: the process-wide binding stays
// as it was, with the longest time-out.
TEST(FilterServerClient, TheConnectionTestGivesUpOnASilentServerAndLeavesTheBindingAlone) {
    ASSERT_EQ(InitClient("127.0.0.1:1"), 0);
    const std::string filters = BindingText();
    ASSERT_NE(filters, "");
    for (auto kind : {SilentServer::kConnectsNeverAnswers, SilentServer::kNeverConnects}) {
        SCOPED_TRACE(kind);
        SilentServer silent(kind);
        ASSERT_GT(silent.port, 0);
        EXPECT_EQ(
            TestServerConnection(("127.0.0.1:" + std::to_string(silent.port)).c_str(), "PC1", 200),
            RPC_S_CALL_CANCELLED);
        EXPECT_EQ(BindingText(), filters);
        unsigned level = 0;
        EXPECT_EQ(RpcMgmtInqComTimeout(hFilterServerRpcBinding, &level), RPC_S_OK);
        EXPECT_EQ(level, unsigned(RPC_C_BINDING_MAX_TIMEOUT));
    }
    Bytes reply = {0, 0, 0, 0};
    ScriptedServer server(reply, false);
    EXPECT_EQ(TestServerConnection("127.0.0.1", "PC1", 5000), 0);
    Bytes expected;
    PutString(expected, "PC1");
    EXPECT_EQ(server.Request(), expected);
    EXPECT_EQ(BindingText(), filters);
    // Without a binding of the filter's the test binds all the same.
    ReplaceFilterServerBinding(nullptr);
    EXPECT_EQ(TestServerConnection("127.0.0.1:1", "PC1", 5000), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(hFilterServerRpcBinding, nullptr);
}

}  // namespace
