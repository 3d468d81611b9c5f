// DnsQuery_A against dnsmasq and against a responder of the test's own.
#include <gtest/gtest.h>
#include <windns.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "winlayer/dns.h"
#include "winlayer/dns_test_server.h"
#include "winlayer/modules.h"

using winlayer::test::Dnsmasq;
using winlayer::test::UdpResponder;
using winlayer::test::UseDnsServer;

namespace {

const std::string kZone =
    "local=/bl.test/\n"
    "local=/example.test/\n"
    "host-record=2.0.2.192.bl.test,127.0.0.2\n"
    "txt-record=2.0.2.192.bl.test,\"Listed: see http://bl.test/\"\n"
    "mx-host=mail.example.test,mx1.example.test,10\n"
    "mx-host=mail.example.test,mx2.example.test,20\n"
    "txt-record=big.example.test,\"" + std::string(250, 'a') + "\",\"" + std::string(250, 'b') + "\",\"" +
    std::string(250, 'c') + "\"\n";

struct Records {
    PDNS_RECORD list = nullptr;
    ~Records() { DnsRecordListFree(list, DnsFreeRecordList); }
};

DNS_STATUS Query(const char* name, WORD type, Records& r, DWORD options = 0) {
    return DnsQuery_A(name, type, options, nullptr, &r.list, nullptr);
}

std::string Dotted(IP4_ADDRESS a) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

class DnsmasqTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Running()) << server.Log(); }
    Dnsmasq& server = winlayer::test::SharedDnsmasq(kZone);
};

TEST_F(DnsmasqTest, AnswersAddressTextAndMailExchangeRecords) {
    Records a;
    ASSERT_EQ(Query("2.0.2.192.bl.test", DNS_TYPE_A, a), ERROR_SUCCESS);
    ASSERT_NE(a.list, nullptr);
    EXPECT_EQ(a.list->wType, DNS_TYPE_A);
    EXPECT_STREQ(a.list->pName, "2.0.2.192.bl.test");
    EXPECT_EQ(Dotted(a.list->Data.A.IpAddress), "127.0.0.2");
    EXPECT_EQ(a.list->pNext, nullptr);

    Records txt;
    ASSERT_EQ(Query("2.0.2.192.bl.test", DNS_TYPE_TEXT, txt), ERROR_SUCCESS);
    ASSERT_EQ(txt.list->Data.TXT.dwStringCount, 1u);
    EXPECT_STREQ(txt.list->Data.TXT.pStringArray[0], "Listed: see http://bl.test/");

    Records mx;
    ASSERT_EQ(Query("mail.example.test", DNS_TYPE_MX, mx), ERROR_SUCCESS);
    std::vector<std::string> exchanges;
    for (PDNS_RECORD r = mx.list; r; r = r->pNext)
        if (r->wType == DNS_TYPE_MX)
            exchanges.push_back(std::to_string(r->Data.MX.wPreference) + " " + r->Data.MX.pNameExchange);
    std::sort(exchanges.begin(), exchanges.end());
    EXPECT_EQ(exchanges, (std::vector<std::string>{"10 mx1.example.test", "20 mx2.example.test"}));
}

TEST_F(DnsmasqTest, MissingNameAndMissingTypeHaveTheirOwnCodes) {
    Records none, notype;
    EXPECT_EQ(Query("9.9.9.9.bl.test", DNS_TYPE_A, none), DNS_ERROR_RCODE_NAME_ERROR);
    EXPECT_EQ(none.list, nullptr);
    EXPECT_EQ(Query("2.0.2.192.bl.test", DNS_TYPE_MX, notype), DNS_INFO_NO_RECORDS);
    EXPECT_EQ(notype.list, nullptr);
}

TEST_F(DnsmasqTest, TruncatedReplyIsAskedAgainOverTcp) {
    Records big;
    ASSERT_EQ(Query("big.example.test", DNS_TYPE_TEXT, big), ERROR_SUCCESS) << server.Log();
    ASSERT_EQ(big.list->Data.TXT.dwStringCount, 3u);
    EXPECT_EQ(std::string(big.list->Data.TXT.pStringArray[2]), std::string(250, 'c'));
    // Asked twice: over UDP, which came back truncated, then over TCP.
    std::string log = server.Log();
    size_t asked = 0;
    for (size_t at = 0; (at = log.find("query[TXT] big.example.test", at)) != std::string::npos; ++at) ++asked;
    EXPECT_EQ(asked, 2u) << log;

    Records tcp;
    ASSERT_EQ(Query("2.0.2.192.bl.test", DNS_TYPE_A, tcp, DNS_QUERY_USE_TCP_ONLY), ERROR_SUCCESS);
    EXPECT_EQ(Dotted(tcp.list->Data.A.IpAddress), "127.0.0.2");
}

TEST_F(DnsmasqTest, WithoutTheModuleTheLoaderFindsNothingUntilItIsRegisteredAgain) {
    winlayer::RemoveModule("DNSAPI.DLL");
    EXPECT_EQ(LoadLibraryA("DNSAPI.DLL"), nullptr);
    winlayer::RegisterDnsApiModule();
    HMODULE m = LoadLibraryA("dnsapi.dll");
    ASSERT_NE(m, nullptr);
    auto query = reinterpret_cast<PFN_DnsQuery_A>(GetProcAddress(m, "DnsQuery_A"));
    ASSERT_NE(query, nullptr);
    Records a;
    EXPECT_EQ(query("2.0.2.192.bl.test", DNS_TYPE_A, 0, nullptr, &a.list, nullptr), ERROR_SUCCESS);
}

TEST(DnsQuery, NamesThatCannotBeSentAreRefusedWithoutAPacket) {
    UdpResponder silent([](const std::string&) { return std::string(); });
    UseDnsServer(silent.Port(), 200);
    for (const std::string& name : {std::string(""), std::string("a..b"), std::string(64, 'x') + ".test",
                                    std::string(".test"), [] {
                                        std::string n;
                                        for (int i = 0; i < 5; ++i) n += std::string(60, 'l') + ".";
                                        return n + "test";
                                    }()}) {
        Records r;
        EXPECT_EQ(Query(name.c_str(), DNS_TYPE_A, r), ERROR_INVALID_NAME) << name;
    }
    PDNS_RECORD list;
    EXPECT_EQ(DnsQuery_A(nullptr, DNS_TYPE_A, 0, nullptr, &list, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DnsQuery_A("a.test", DNS_TYPE_A, 0, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(silent.Queries(), 0);
}

// A reply to query q: its id and question, the flags given, then the
// answer section bytes with count answers.
std::string Reply(const std::string& q, unsigned flags, int count, const std::string& answers) {
    std::string r = q;
    r[2] = static_cast<char>(flags >> 8);
    r[3] = static_cast<char>(flags);
    r[6] = 0;
    r[7] = static_cast<char>(count);
    return r + answers;
}

// An A record for the question's name (a pointer to offset 12).
std::string ARecord(const std::string& data) {
    std::string r("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C", 10);
    r += static_cast<char>(data.size() >> 8);
    r += static_cast<char>(data.size());
    return r + data;
}

TEST(DnsQuery, SilentServerTimesOutAndServerFailureIsReported) {
    UdpResponder silent([](const std::string&) { return std::string(); });
    UseDnsServer(silent.Port(), 200, 2);
    Records r;
    EXPECT_EQ(Query("slow.test", DNS_TYPE_A, r), ERROR_TIMEOUT);
    EXPECT_EQ(silent.Queries(), 2);  // one per attempt

    UdpResponder failing([](const std::string& q) { return Reply(q, 0x8182, 0, ""); });
    UseDnsServer(failing.Port(), 200);
    EXPECT_EQ(Query("fail.test", DNS_TYPE_A, r), DNS_ERROR_RCODE_SERVER_FAILURE);
}

TEST(DnsQuery, RepliesThatDoNotAnswerTheQueryArePassedOver) {
    struct Case {
        const char* what;
        std::function<std::string(std::string)> reply;
    } cases[] = {
        {"other id", [](std::string q) { q[1] = static_cast<char>(q[1] ^ 1); return Reply(q, 0x8180, 1, ARecord("\x7f\0\0\2")); }},
        {"no response flag", [](std::string q) { return Reply(q, 0x0180, 1, ARecord(std::string("\x7f\0\0\2", 4))); }},
        {"other name", [](std::string q) { q[13] = 'X'; return Reply(q, 0x8180, 1, ARecord(std::string("\x7f\0\0\2", 4))); }},
        {"other type", [](std::string q) { q[q.size() - 3] = 16; return Reply(q, 0x8180, 0, ""); }},
        {"short", [](std::string q) { return q.substr(0, 11); }},
        {"garbage", [](std::string) { return std::string(300, '\xC0'); }},
    };
    for (const auto& c : cases) {
        UdpResponder bad([&](const std::string& q) { return c.reply(q); });
        UseDnsServer(bad.Port(), 200);
        Records r;
        EXPECT_EQ(Query("host.test", DNS_TYPE_A, r), ERROR_TIMEOUT) << c.what;
        EXPECT_EQ(r.list, nullptr);
    }
}

TEST(DnsQuery, MalformedAnswersAreBadPackets) {
    struct Case {
        const char* what;
        std::string answers;
        int count;
    } cases[] = {
        {"A record of 3 bytes", ARecord(std::string("\x7f\0\0", 3)), 1},
        {"data past the end", ARecord(std::string("\x7f\0\0\2", 4)).substr(0, 12), 1},
        {"more answers than sent", ARecord(std::string("\x7f\0\0\2", 4)), 2},
        {"pointer to itself", std::string("\xC0\x23\x00\x01\x00\x01\0\0\0\1\0\4\x7f\0\0\2", 16), 1},
        {"pointer forward", std::string("\xC0\x40\x00\x01\x00\x01\0\0\0\1\0\4\x7f\0\0\2", 16), 1},
        {"label length 64", std::string("\x40") + std::string(64, 'a') + std::string("\0\0\1\0\1\0\0\0\1\0\4\x7f\0\0\2", 15), 1},
        {"TXT string past its data", std::string("\xC0\x0C\x00\x10\x00\x01\0\0\0\1\0\3\x05" "ab", 15), 1},
    };
    for (const auto& c : cases) {
        UdpResponder bad([&](const std::string& q) { return Reply(q, 0x8180, c.count, c.answers); });
        UseDnsServer(bad.Port(), 200);
        Records r;
        EXPECT_EQ(Query("host.test", DNS_TYPE_A, r), DNS_ERROR_BAD_PACKET) << c.what;
        EXPECT_EQ(r.list, nullptr);
    }
    // A well-formed answer from the same responder shape is taken.
    UdpResponder good([](const std::string& q) { return Reply(q, 0x8180, 1, ARecord(std::string("\x7f\0\0\4", 4))); });
    UseDnsServer(good.Port(), 200);
    Records r;
    ASSERT_EQ(Query("host.test", DNS_TYPE_A, r), ERROR_SUCCESS);
    EXPECT_EQ(Dotted(r.list->Data.A.IpAddress), "127.0.0.4");
    EXPECT_STREQ(r.list->pName, "host.test");
}

TEST(DnsQuery, EveryQueryHasAFreshNonZeroId) {
    std::vector<int> ids;
    UdpResponder record([&](const std::string& q) {
        ids.push_back((static_cast<unsigned char>(q[0]) << 8) | static_cast<unsigned char>(q[1]));
        return Reply(q, 0x8183, 0, "");
    });
    UseDnsServer(record.Port(), 500);
    for (int i = 0; i < 8; ++i) {
        Records r;
        EXPECT_EQ(Query("x.test", DNS_TYPE_A, r), DNS_ERROR_RCODE_NAME_ERROR);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());  // 8 of 65535: a repeat is a fault
    EXPECT_NE(ids.front(), 0);
}

TEST(DnsSettings, ResolvConfLinesGiveServersPortsAndTimeouts) {
    winlayer::DnsSettings s = winlayer::ParseResolvConf(
        "# comment\nnameserver 192.0.2.53\nnameserver 127.0.0.1:5353 ; note\nnameserver [::1]:5300\n"
        "nameserver ::1\nnameserver not-an-address\nnameserver 127.0.0.1:0\nsearch example.test\n"
        "options ndots:1 timeout:3 attempts:4\n");
    ASSERT_EQ(s.servers.size(), 4u);
    EXPECT_EQ(s.servers[0].address, "192.0.2.53");
    EXPECT_EQ(s.servers[0].port, 53);
    EXPECT_EQ(s.servers[1].address, "127.0.0.1");
    EXPECT_EQ(s.servers[1].port, 5353);
    EXPECT_EQ(s.servers[2].address, "::1");
    EXPECT_EQ(s.servers[2].port, 5300);
    EXPECT_EQ(s.servers[3].port, 53);
    EXPECT_EQ(s.timeoutMs, 3000);
    EXPECT_EQ(s.attempts, 4);
    EXPECT_EQ(winlayer::ParseResolvConf("options timeout-ms:150").timeoutMs, 150);
}

}  // namespace
