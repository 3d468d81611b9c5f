// Received fields and the DNS blacklist check, against dnsmasq on loopback.
#include <gtest/gtest.h>
#include <winlayer/dns.h>
#include <winlayer/dns_test_server.h>
#include <winlayer/modules.h>

#include <string>
#include <vector>

#include "DnsBlacklist.h"
#include "ReceivedHeader.h"

namespace {

using winlayer::test::Dnsmasq;
using winlayer::test::UseDnsServer;

const char* kZone =
    "local=/bl.test/\n"
    "host-record=2.2.0.192.bl.test,127.0.0.2\n"
    "txt-record=2.2.0.192.bl.test,\"Listed\\r\\nX-Injected: yes\"\n"
    "host-record=3.2.0.192.bl.test,10.1.2.3\n"
    "host-record=4.2.0.192.bl.test,127.0.0.4\n"
    "host-record=4.2.0.192.bl.test,127.0.0.10\n";

// A message of the given header lines (CR LF between them).
struct Message {
    explicit Message(const std::string& headers) : text(headers + "\r\n\r\nbody\r\n") {
        parsed.Parse(text.data(), true);
    }
    std::vector<std::string> XSpam() const {
        std::vector<std::string> out;
        for (const auto& f : parsed.headers)
            if (f.name == "X-Spam") out.push_back(f.value);
        return out;
    }
    std::string text;
    CMimeMessage parsed;
};

class BlacklistTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Running()) << server.Log(); }
    Dnsmasq& server = winlayer::test::SharedDnsmasq(kZone);
};

TEST_F(BlacklistTest, AddressOfTheCommonReceivedForms) {
    struct Case {
        const char* headers;
        const char* query;  // "" when no address is found
    } cases[] = {
        {"Received: from h (h [192.0.2.1]) by mx.example.net with ESMTP id 42; Mon, 1 Jan 2024 10:00:00 +0000",
         "1.2.0.192.bl.test"},
        {"Received: from mail.example.com (mail.example.com [192.0.2.1]) by mx", ""},
        {"Received: from host1 (host1 [10.0.0.1]) by mx", "1.0.0.10.bl.test"},
        {"Received: from [192.0.2.1] by mx.example.net", "1.2.0.192.bl.test"},
        {"Received: from h (unknown [192.0.2.1", "1.2.0.192.bl.test"},
        {"Received: from h (HELO h) ([192.0.2.5]) by mx", "5.2.0.192.bl.test"},
        {"Received: from h (h [IPv6:2001:db8::1]) by mx", ""},
        {"Received: from h (h [IPv6:::ffff:192.0.2.1]) by mx", ""},
        {"Received: from h (h [300.1.2.3]) (h [192.0.2.9]) by mx", "9.2.0.192.bl.test"},
        {"Received: from h (h [99999999999999999999.0.0.1]) by mx", ""},
        {"Received: by mx.example.net with SMTP id 1 for <a@example.net>; Mon, 1 Jan 2024", ""},
        {"Received: from a [192.0.2.1] by b\r\nReceived: from c [198.51.100.7] by d", "7.100.51.198.bl.test"},
        {"Received: from a [192.0.2.1] by b\r\nReceived: from c by d [198.51.100.7]", "1.2.0.192.bl.test"},
        {"Subject: no Received at all", ""},
    };
    for (const auto& c : cases) {
        Message m(c.headers);
        DetailLines reasons;
        EXPECT_FALSE(CheckDnsBlacklist(reasons, m.parsed, "bl.test", false)) << c.headers;
        if (!*c.query) {
            EXPECT_TRUE(reasons.empty()) << c.headers;
        } else {
            ASSERT_EQ(reasons.size(), 3u) << c.headers;
            EXPECT_EQ(reasons[1], c.query) << c.headers;
        }
    }
}

TEST_F(BlacklistTest, ListedAddressExplainsItselfAndMarksTheMessage) {
    Message m("Received: from x (x [192.0.2.2]) by mx\r\nReceived: from y by z; Mon, 1 Jan 2024");
    DetailLines reasons;
    ASSERT_TRUE(CheckDnsBlacklist(reasons, m.parsed, "bl.test", false));
    EXPECT_EQ(reasons, (DetailLines{"ip=192.0.2.2 Received = from x (x [192.0.2.2]) by mx",
                                    "2.2.0.192.bl.test", "from y by z; Mon, 1 Jan 2024",
                                    "Result: bl.test returned 127.0.0.2"}));
    EXPECT_EQ(m.XSpam(), (std::vector<std::string>{"bl.test returned 127.0.0.2"}));

    // Two A records: a line and a field each; with the TXT query its text,
    // on one line.
    Message two("Received: from x [192.0.2.4] by mx");
    reasons.clear();
    ASSERT_TRUE(CheckDnsBlacklist(reasons, two.parsed, "bl.test", false));
    EXPECT_EQ(two.XSpam().size(), 2u);
    EXPECT_EQ(reasons.size(), 5u);

    Message txt("Received: from x [192.0.2.2] by mx");
    reasons.clear();
    ASSERT_TRUE(CheckDnsBlacklist(reasons, txt.parsed, "bl.test", true));
    ASSERT_EQ(reasons.size(), 5u);
    EXPECT_EQ(reasons[4], "bl.test returned Listed  X-Injected: yes");
    EXPECT_EQ(txt.XSpam().back(), reasons[4]);
}

TEST_F(BlacklistTest, OnlyAnAnswerInTheLoopbackNetworkLists) {
    for (const char* address : {"192.0.2.3" /* 10.1.2.3 */, "192.0.2.77" /* no such name */}) {
        Message m(std::string("Received: from x [") + address + "] by mx");
        DetailLines reasons;
        EXPECT_FALSE(CheckDnsBlacklist(reasons, m.parsed, "bl.test", true)) << address;
        EXPECT_EQ(reasons.size(), 3u) << address;
        EXPECT_TRUE(m.XSpam().empty()) << address;
    }
}

TEST_F(BlacklistTest, HeaderTextCannotBreakAReasonLine) {
    Message m("Received: from x [192.0.2.2] by mx");
    m.parsed.headers[0].value = "from x\r\n[192.0.2.2] by mx\rEvil: 1";
    DetailLines reasons;
    ASSERT_TRUE(CheckDnsBlacklist(reasons, m.parsed, "bl.test", false));
    for (const auto& line : reasons) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

TEST(Blacklist, TimeOutAndMissingLibraryAreNotListed) {
    winlayer::test::UdpResponder silent([](const std::string&) { return std::string(); });
    UseDnsServer(silent.Port(), 200);
    Message m("Received: from x [192.0.2.2] by mx");
    DetailLines reasons;
    EXPECT_FALSE(CheckDnsBlacklist(reasons, m.parsed, "bl.test", false));
    EXPECT_EQ(reasons.size(), 3u);
    EXPECT_EQ(silent.Queries(), 1);

    winlayer::RemoveModule("DNSAPI.DLL");
    reasons.clear();
    EXPECT_FALSE(CheckDnsBlacklist(reasons, m.parsed, "bl.test", false));
    winlayer::RegisterDnsApiModule();
    EXPECT_TRUE(reasons.empty());
    EXPECT_EQ(silent.Queries(), 1);
    EXPECT_TRUE(m.XSpam().empty());
}

TEST(ReceivedHeader, ClausesOfOneField) {
    CReceivedHeader h;
    h.date = "kept";
    h.Parse("helo.example (h [192.0.2.1]) from x.example by mx.example.net via relay with ESMTP id "
            "ABC123 for <u@example.net> to ignored; Tue, 2 Jan 2024 10:00:00 +0000\r\n");
    EXPECT_EQ(h.from, (std::vector<std::string>{"helo.example", "(h [192.0.2.1])", "x.example"}));
    EXPECT_EQ(h.by, (std::vector<std::string>{"mx.example.net"}));
    EXPECT_EQ(h.via, "relay");
    EXPECT_EQ(h.with, (std::vector<std::string>{"ESMTP"}));
    EXPECT_EQ(h.id, "ABC123");
    EXPECT_EQ(h.forText, "<u@example.net>");
    EXPECT_EQ(h.date, " Tue, 2 Jan 2024 10:00:00 +0000");
    h.Parse("by only");
    EXPECT_TRUE(h.from.empty());
    EXPECT_EQ(h.date, " Tue, 2 Jan 2024 10:00:00 +0000");  // only a ';' replaces it
}

TEST(ReceivedHeader, DottedAddresses) {
    struct Case {
        const char* text;
        bool ok;
        int a, b, c, d;
    } cases[] = {
        {"192.0.2.1", true, 192, 0, 2, 1},
        {"unknown [192.0.2.1", true, 192, 0, 2, 1},
        {"host1 [10.0.0.1", true, 10, 0, 0, 1},
        {"[192.0.2.1] 5", true, 192, 0, 2, 1},
        {"a.b [192.0.2.1", false, 0, 0, 0, 0},
        {"192.0.2", false, 0, 0, 0, 0},
        {"192.0.2.1.5", false, 0, 0, 0, 0},
        {"256.0.0.1", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        int n[4];
        EXPECT_EQ(ParseDottedIp(c.text, n), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ((std::vector<int>{n[0], n[1], n[2], n[3]}), (std::vector<int>{c.a, c.b, c.c, c.d})) << c.text;
        }
    }
}

TEST(ReceivedHeader, LinesAndBracketGroups) {
    const char* cursor = "one\r\n\r\ntwo";
    EXPECT_EQ(ReadLine(&cursor), "one");
    EXPECT_STREQ(cursor, "two");
    EXPECT_EQ(ReadLine(&cursor), "two");
    EXPECT_EQ(cursor, nullptr);

    const char* group = "a [b) c]";
    EXPECT_EQ(ReadBracketGroup(&group), "a [b");
    EXPECT_STREQ(group, " c]");
    const char* open = "no end";
    EXPECT_EQ(ReadBracketGroup(&open), "no end");
    EXPECT_STREQ(open, "");
}

}  // namespace
