// CDNSRequest and CDNSApi: encoding, reply parsing, and queries against
// dnsmasq and a responder of the test's own on loopback.
#include <gtest/gtest.h>
#include <winlayer/dns.h>
#include <winlayer/dns_test_server.h>
#include <winlayer/modules.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DNSClient.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

const std::string kZone =
    "local=/example.test/\n"
    "mx-host=mail.example.test,mx1.example.test,10\n"
    "mx-host=mail.example.test,mx2.example.test,20\n";

TEST(DNSRequest, HeaderAndQuestionBytes) {
    BYTE header[12];
    CDNSRequest::BuildHeader(header, 1, 0, true, 1, 0, 0, 0);
    EXPECT_EQ(Bytes(header, header + 12), (Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    CDNSRequest::BuildHeader(header, 0xBEEF, 2, false, 0, 3, 4, 5);
    EXPECT_EQ(Bytes(header, header + 12), (Bytes{0xBE, 0xEF, 0x10, 0, 0, 0, 0, 3, 0, 4, 0, 5}));

    BYTE q[CDNSRequest::kQuestionSize];
    const Bytes expected = Of(std::string("\4mail\7example\3com\0\0\x0F\0\1", 22));
    for (const char* name : {"mail.example.com", "mail.example.com."}) {
        ASSERT_EQ(CDNSRequest::EncodeQuestion(q, name, 15, 1), 22) << name;
        EXPECT_EQ(Bytes(q, q + 22), expected) << name;
    }
}

TEST(DNSRequest, NamesThatDoNotFitAreRefused) {
    std::string longest;  // 253 characters: 255 bytes on the wire
    while (longest.size() < 240) longest += std::string(59, 'x') + ".";
    longest += std::string(253 - longest.size(), 'y');
    BYTE q[CDNSRequest::kQuestionSize + 16];
    memset(q, 0xAA, sizeof q);
    EXPECT_EQ(CDNSRequest::EncodeQuestion(q, longest.c_str(), 15, 1), 259);
    for (const std::string& name : {std::string(), std::string("."), std::string("a..b"), std::string(".a"),
                                    std::string(64, 'l') + ".test", longest + "z", std::string(600, 'a')}) {
        EXPECT_EQ(CDNSRequest::EncodeQuestion(q, name.c_str(), 15, 1), 0) << name.size();
    }
    // The capacity bounds what is written.
    EXPECT_EQ(CDNSRequest::EncodeQuestion(q, "mail.example.com", 15, 1, 21), 0);
    EXPECT_EQ(q[CDNSRequest::kQuestionSize], 0xAA);
    CDNSRequest r;
    EXPECT_EQ(r.MXLookup(std::string(64, 'l').c_str()), 0);
}

// A reply to an MX question for mail.example.test: header with id 7, the
// question at 12, then the given answers.
Bytes Reply(int answers, const std::string& records) {
    std::string r("\0\7\x81\x80\0\1\0", 7);
    r += static_cast<char>(answers);
    r += std::string("\0\0\0\0", 4);
    r += std::string("\4mail\7example\4test\0\0\x0F\0\1", 23);
    return Of(r + records);
}

// An MX record for the question's name: preference, then "mxN" and a
// pointer to "example.test" in the question.
std::string MxRecord(int preference, char n) {
    std::string data("\0", 1);
    data += static_cast<char>(preference);
    data += std::string("\3mx") + n + "\xC0\x11";
    std::string r("\xC0\x0C\0\x0F\0\1\0\0\1\0\0", 11);
    r += static_cast<char>(data.size());
    return r + data;
}

TEST(DNSRequest, ReplyWithCompressedNamesGivesTheAnswers) {
    std::string a("\xC0\x0C\0\1\0\1\0\0\0\x3C\0\4\x7F\0\0\2", 16);
    std::string ptr("\xC0\x0C\0\x0C\0\1\0\0\0\x3C\0\2\xC0\x11", 14);
    Bytes reply = Reply(4, MxRecord(10, '1') + a + MxRecord(20, '2') + ptr);
    CDNSRequest r;
    r.Received(reply.data(), static_cast<int>(reply.size()));
    EXPECT_EQ(r.replyId, 7);
    EXPECT_TRUE(r.responseFlag);
    EXPECT_TRUE(r.ra);
    EXPECT_EQ(r.questionName, "mail.example.test");
    EXPECT_EQ(r.questionType, 15);
    ASSERT_EQ(r.answers.size(), 4u);
    EXPECT_EQ(r.answers[0].exchange, "mx1.example.test");
    EXPECT_EQ(r.answers[0].preference, 10);
    EXPECT_EQ(r.answers[0].index, 0);
    EXPECT_EQ(r.answers[0].ttl, 0x100);
    EXPECT_EQ(r.answers[1].index, 0);
    const BYTE* addr = reinterpret_cast<const BYTE*>(&r.answers[1].address);
    EXPECT_EQ(Bytes(addr, addr + 4), (Bytes{127, 0, 0, 2}));
    EXPECT_EQ(r.answers[2].exchange, "mx2.example.test");
    EXPECT_EQ(r.answers[2].index, 1);
    EXPECT_EQ(r.answers[3].host, "example.test");
    EXPECT_EQ(r.mxCount, 2);
    EXPECT_EQ(r.aCount, 1);
    EXPECT_EQ(r.ptrCount, 1);
}

TEST(DNSRequest, ReadersStayInsideTheReply) {
    struct Case {
        const char* what;
        Bytes reply;
    } cases[] = {
        {"label of 64", Reply(1, std::string("\x40") + std::string(64, 'a') + std::string("\0\0\1\0\1\0\0\0\1\0\4\1\2\3\4", 15))},
        {"label of 191", Reply(1, std::string("\xBF") + std::string(191, 'a') + std::string("\0\0\1\0\1\0\0\0\1\0\4\1\2\3\4", 15))},
        {"pointer to itself", Reply(1, std::string("\xC0\x23\0\1\0\1\0\0\0\1\0\4\1\2\3\4", 16))},
        {"pointer outside", Reply(1, std::string("\xFF\xFF\0\1\0\1\0\0\0\1\0\4\1\2\3\4", 16))},
        {"A record of 3 bytes", Reply(1, std::string("\xC0\x0C\0\1\0\1\0\0\0\1\0\3\1\2\3", 15))},
        {"data past the end", Reply(1, std::string("\xC0\x0C\0\1\0\1\0\0\0\1\0\4\1\2", 14))},
        {"more answers than sent", Reply(2, MxRecord(10, '1'))},
        {"MX name past its data", Reply(1, std::string("\xC0\x0C\0\x0F\0\1\0\0\0\1\0\3\0\1\3mx1\xC0\x11", 20))},
        {"name without end", Of(std::string("\0\7\x81\x80\0\1\0\0\0\0\0\0\4mail", 17))},
    };
    for (const auto& c : cases) {
        CDNSRequest r;
        r.Received(c.reply.data(), static_cast<int>(c.reply.size()));
        EXPECT_TRUE(r.answers.empty()) << c.what;
        EXPECT_EQ(r.mxCount + r.aCount + r.ptrCount, 0) << c.what;
    }
    // A label followed by a pointer: joined with one '.'.
    CDNSRequest r;
    Bytes reply = Reply(0, "\3www\xC0\x11");
    r.replySize = static_cast<int>(reply.size());
    std::string name;
    EXPECT_EQ(r.ReadName(reply.data(), 35, name), 41);
    EXPECT_EQ(name, "www.example.test");
}

TEST(DNSRequest, AsksTheConfiguredServerAndTakesOnlyItsReply) {
    auto& server = winlayer::test::SharedDnsmasq(kZone);
    ASSERT_TRUE(server.Running()) << server.Log();
    CDNSRequest r;
    EXPECT_EQ(r.serverHost, "127.0.0.1");
    EXPECT_EQ(r.serverPort, server.Port());
    uint16_t id = r.MXLookup("mail.example.test");
    ASSERT_NE(id, 0);
    EXPECT_EQ(r.replyId, id);
    std::vector<std::string> exchanges;
    for (const auto& a : r.answers) exchanges.push_back(std::to_string(a.preference) + " " + a.exchange);
    std::sort(exchanges.begin(), exchanges.end());
    EXPECT_EQ(exchanges, (std::vector<std::string>{"10 mx1.example.test", "20 mx2.example.test"}));
    EXPECT_EQ(r.sock.m_hSocket, INVALID_SOCKET);

    // A reply with another id is no reply: the lookup fails when the wait ends.
    winlayer::test::UdpResponder wrongId([](const std::string& q) {
        std::string reply = q;
        reply[1] = static_cast<char>(reply[1] ^ 1);
        reply[2] = static_cast<char>(0x81);
        return reply;
    });
    winlayer::test::UseDnsServer(wrongId.Port());
    CDNSRequest other;
    EXPECT_EQ(other.MXLookup("mail.example.test"), 0);
    EXPECT_EQ(wrongId.Queries(), 1);
    EXPECT_TRUE(other.answers.empty());
}

TEST(DNSRequest, AQueryLengthOutsideHeaderAndQuestionIsRefusedUnsent) {
    winlayer::test::UdpResponder responder([](const std::string& q) { return q; });
    winlayer::test::UseDnsServer(responder.Port());
    // 0 is the length of a fresh request.
    for (int length : {0, 11, 12 + CDNSRequest::kQuestionSize + 1, 65535}) {
        SCOPED_TRACE(length);
        CDNSRequest r;
        r.queryLength = static_cast<uint16_t>(length);
        EXPECT_FALSE(r.SendQuery());
        EXPECT_EQ(r.sock.m_hSocket, INVALID_SOCKET);
    }
    EXPECT_EQ(responder.Queries(), 0);
}

TEST(DNSRequest, SocketNotificationPassesTheReplyToItsRequest) {
    CDNSRequest owner;
    CDNSSocket receiver(&owner);
    ASSERT_TRUE(receiver.Create(0, SOCK_DGRAM, 0, "127.0.0.1"));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(receiver.GetSockName(address, port));
    CAsyncSocket sender;
    ASSERT_TRUE(sender.Create(0, SOCK_DGRAM, 0, "127.0.0.1"));
    ASSERT_TRUE(sender.Connect("127.0.0.1", port));
    Bytes reply = Reply(1, MxRecord(5, '9'));
    ASSERT_EQ(sender.Send(reply.data(), static_cast<int>(reply.size())), static_cast<int>(reply.size()));
    receiver.OnReceive(0);
    ASSERT_EQ(owner.answers.size(), 1u);
    EXPECT_EQ(owner.answers[0].exchange, "mx9.example.test");
    EXPECT_EQ(owner.logText, "");  // as text the reply ends at the id's zero byte
    EXPECT_EQ(CloseSocketHandle(receiver), 0);
    EXPECT_EQ(receiver.m_hSocket, INVALID_SOCKET);
}

TEST(DNSApi, LoadsTheSystemQueryAndFindsMailExchanges) {
    auto& server = winlayer::test::SharedDnsmasq(kZone);
    ASSERT_TRUE(server.Running()) << server.Log();
    CDNSApi api;
    ASSERT_TRUE(api.Load());
    EXPECT_EQ(api.MXLookup("mail.example.test"), 3);
    std::sort(api.hosts.begin(), api.hosts.begin() + 2);
    EXPECT_EQ(api.hosts, (std::vector<std::string>{"mx1.example.test", "mx2.example.test", "mail.example.test"}));
    EXPECT_EQ(api.MXLookup("none.example.test"), 1);

    winlayer::RemoveModuleEntry("DNSAPI.DLL", "DnsQuery_A");
    CDNSApi noEntry;
    EXPECT_FALSE(noEntry.Load());
    winlayer::RemoveModule("DNSAPI.DLL");
    CDNSApi noLibrary;
    EXPECT_FALSE(noLibrary.Load());
    winlayer::RegisterDnsApiModule();
    EXPECT_TRUE(CDNSApi().Load());
}

}  // namespace
