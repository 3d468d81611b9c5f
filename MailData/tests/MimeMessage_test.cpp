#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "MailData.h"

// Allocation failures on demand: the n-th operator new from now throws.
namespace {
long g_allocationsBeforeFailure = -1;
}  // namespace

void* operator new(size_t size) {
    if (g_allocationsBeforeFailure >= 0 && g_allocationsBeforeFailure-- == 0)
        throw std::bad_alloc();
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

// Parses a copy and checks that the text is unchanged afterwards.
struct Parsed {
    std::string text;
    CMimeMessage message;
    Parsed(const std::string& t, bool headersOnly) : text(t) {
        message.Parse(&text[0], headersOnly);
        EXPECT_EQ(t, text) << "the text must be restored";
    }
};

std::vector<std::pair<std::string, std::string>> Fields(const CMimeMessage& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const CMimeHeaderField& f : m.headers) out.emplace_back(f.name, f.value);
    return out;
}

typedef std::vector<std::pair<std::string, std::string>> FieldList;

TEST(MimeMessage, UnfoldsHeaderFields) {
    struct Case {
        const char* text;
        FieldList fields;
    } cases[] = {
        {"Subject: Hello\r\n World\r\n\r\nbody", {{"subject", "Hello World"}}},
        {"Subject: a\r\n \t  b\r\n\r\n", {{"subject", "a b"}}},
        {"X-Spam-Flag:   yes  \r\n\r\n", {{"x-spam-flag", "yes  "}}},
        {"subject : x\r\n\r\n", {{"subject ", "x"}}},
        {"Empty:\r\n\r\n", {{"empty", ""}}},
        {"To: alpha\r\nbeta\r\n\r\n", {{"to", "alpha beta"}}},
        {" dropped\r\nA: 1\r\n\r\n", {{"a", "1"}}},
        {" b:x\r\nA: 1\r\n\r\n", {{" b", "x"}, {"a", "1"}}},
        {"Received: one\r\nReceived: two\r\n\r\n", {{"received", "one"}, {"received", "two"}}},
        {"A: 1\nB: 2\n\nC: 3\n", {{"a", "1"}, {"b", "2"}}},
        {"A: 1\rB: 2\r\rC: 3\r", {{"a", "1"}, {"b", "2"}}},
        {"A: 1\r\nB: 2", {{"a", "1"}, {"b", "2"}}},
        {"", {}},
        {"no colon at all\r\n\r\n", {}},
    };
    for (const Case& c : cases) {
        Parsed p(c.text, true);
        EXPECT_EQ(c.fields, Fields(p.message)) << c.text;
        EXPECT_EQ(nullptr, p.message.rootPart);
    }
}

TEST(MimeMessage, BodyStartAndTypedFields) {
    Parsed p(
        "Subject: =?iso-8859-1?Q?Gr=FC=DFe?=\r\n"
        "From: \"Ann Example\" <ann@example.org>\r\n"
        "To: a@example.org, b@example.org\r\n"
        "Cc: \"Bob\" <bob@example.org>, <c@example.org>, d@example.org\r\n"
        "Message-ID: <id@host>\r\n"
        "MIME-Version: 1.0\r\n"
        "X-FolderClass: IPF.Note\r\n"
        "\r\nthe body",
        true);
    const CMimeMessage& m = p.message;
    EXPECT_STREQ("the body", m.bodyStart);
    EXPECT_EQ(
        "Gr\xFC\xDF"
        "e",
        m.subject);
    EXPECT_EQ("Ann Example", m.senderName);
    EXPECT_EQ("ann@example.org", m.senderAddress);
    EXPECT_EQ("id@host", m.messageId);
    EXPECT_EQ("1.0", m.mimeVersion);
    EXPECT_EQ("IPF.Note", m.folderClass);
    ASSERT_EQ(4u, m.addresses.size());
    EXPECT_EQ("a@example.org", m.addresses[0].address);
    EXPECT_EQ("b@example.org", m.addresses[1].address);
    EXPECT_EQ(0, m.addresses[1].kind);
    EXPECT_EQ("Bob", m.addresses[2].name);
    EXPECT_EQ(1, m.addresses[2].kind);
    EXPECT_EQ("c@example.org", m.addresses[3].address);
    EXPECT_EQ("text", m.contentType);
    EXPECT_EQ("plain", m.contentSubtype);
}

TEST(MimeMessage, SenderForms) {
    struct Case {
        const char* from;
        const char* name;
        const char* address;
    } cases[] = {
        {"From: \"N\" <a@b>\r\n\r\n", "N", "a@b"},
        {"From: a@b\r\n\r\n", "a@b", "a@b"},
        {"From: Name <a@b>\r\n\r\n", "", "a@b"},
    };
    for (const Case& c : cases) {
        Parsed p(c.from, true);
        EXPECT_EQ(c.name, p.message.senderName);
        EXPECT_EQ(c.address, p.message.senderAddress);
    }
}

TEST(MimeMessage, DateFromDateFieldOrLastResortReceived) {
    Parsed p("Received: by a\r\nReceived: by b; Mon, 14 Dec 2026 13:05:09 +0100\r\n\r\n", true);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&p.message.date, &st));
    EXPECT_EQ(12, st.wHour);
    Parsed none("Subject: x\r\n\r\n", true);
    EXPECT_EQ(0u, none.message.date.dwHighDateTime);
}

TEST(MimeMessage, HeadersOnlyContentTypeAndNoRoot) {
    Parsed p("Content-Type: multipart/mixed; boundary=\"xx\"\r\n\r\n--xx\r\n", true);
    EXPECT_EQ("multipart", p.message.contentType);
    EXPECT_EQ("mixed", p.message.contentSubtype);
    EXPECT_EQ(nullptr, p.message.rootPart);
    EXPECT_EQ("multipart/mixed; boundary=\"xx\"", p.message.GetHeaderValue("content-type"));
    EXPECT_EQ("", p.message.GetHeaderValue("Content-Type"));
}

TEST(MimeMessage, AddressLists) {
    CMimeMessage m;
    m.ParseAddressList("a@x, b@y", 0);
    m.ParseAddressList("\"Q\" <q@x>", 1);
    m.ParseAddressList("<r@x>, bare@y", 0);
    ASSERT_EQ(4u, m.addresses.size());
    EXPECT_EQ("", m.addresses[0].name);
    EXPECT_EQ("b@y", m.addresses[1].address);
    EXPECT_EQ("Q", m.addresses[2].name);
    EXPECT_EQ("q@x", m.addresses[2].address);
    EXPECT_EQ("r@x", m.addresses[3].address);
    // Unclosed quotes and brackets end at the end of the value.
    CMimeMessage u;
    u.ParseAddressList("\"open <x", 0);
    u.ParseAddressList(std::string(1000, '<').c_str(), 0);
    EXPECT_EQ(2u, u.addresses.size());
}

TEST(MimeMessage, FullParseBuildsTreeAndRestoresText) {
    Parsed p(
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nA: 1\r\n\r\nx\r\n--b\r\nB: 2\r\n\r\ny\r\n--b--\r\n",
        false);
    CMimePart* root = p.message.rootPart;
    ASSERT_NE(nullptr, root);
    EXPECT_NE(nullptr, dynamic_cast<CMixedPart*>(root));
    ASSERT_EQ(2u, root->children.size());
    EXPECT_STREQ("x\r\n", root->children[0]->body.GetText());
    EXPECT_STREQ("y\r\n", root->children[1]->body.GetText());
    EXPECT_EQ(3, root->children[0]->BodySize());  // the text's length, without its NUL
    ASSERT_EQ(2u, root->children[1]->headers.size());
    EXPECT_EQ("", root->children[1]->headers[0].name);
    EXPECT_EQ("b", root->children[1]->headers[1].name);
}

TEST(MimeMessage, BadInputIsParsedAsFarAsItGoes) {
    const char* cases[] = {
        "Subject: trunc",
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
        "text/plain\r\n\r\nnever closed",
        "Content-Type: multipart/mixed; boundary=\"\r\n\r\n--\r\n--\r\n",
        "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nbody",
        "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\nU3ViamVjdDogaQ0KDQpi",
        "Subject: =?iso-8859-1?Q?unterminated\r\n\r\n",
        "\xff\xfe\x00garbage",
        "Content-Type: text/plain\r",
        "Content-Type: multipart/alternative; boundary=z\r\n\r\n--z\r\nContent-Type: text/html\r",
    };
    for (const char* c : cases) {
        Parsed p(c, false);
        Parsed h(c, true);
    }
    Parsed p("Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nbody", false);
    auto* part = dynamic_cast<CMessagePart*>(p.message.rootPart);
    ASSERT_NE(nullptr, part);
    EXPECT_EQ("inner", part->message->subject);
    EXPECT_STREQ("body", part->message->bodyStart);
}

TEST(MimeMessage, NestingIsBounded) {
    // Every level opens another multipart; far deeper than the bound.
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
                std::to_string(i) + "\r\n";
    Parsed p(text, false);
    int depth = 0;
    for (CMimePart* part = p.message.rootPart; part && !part->children.empty();
         part = part->children.back())
        ++depth;
    EXPECT_LE(depth, kMaxMimeNesting + 1);
    std::string embedded;
    for (int i = 0; i < 2000; ++i) embedded += "Content-Type: message/rfc822\r\n\r\n";
    Parsed q(embedded, false);
}

TEST(MimeMessage, LfOnlyChildHeaderEndsAtBlankLine) {
    Parsed p(
        "Content-Type: multipart/alternative; boundary=b\n\n"
        "--b\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nhi=3D\n"
        "--b\nContent-Type: text/html\n\n<b>x</b>\n--b--\n",
        false);
    CMimePart* root = p.message.rootPart;
    ASSERT_NE(nullptr, root);
    ASSERT_EQ(2u, root->children.size());
    EXPECT_EQ("plain", root->children[0]->subtype);
    EXPECT_EQ("quoted-printable", root->children[0]->transferEncoding);
    EXPECT_STREQ("hi=\n", root->children[0]->body.GetText());
    EXPECT_EQ("html", root->children[1]->subtype);
    EXPECT_STREQ("<b>x</b>\n", root->children[1]->body.GetText());
}

}  // namespace

namespace {

TEST(MimeMessage, ChildWithoutHeaderFieldsKeepsItsWholeBody) {
    for (const char* eol : {"\r\n", "\n"}) {
        std::string e = eol;
        Parsed p("Content-Type: multipart/mixed; boundary=b" + e + e + "--b" + e + e +
                     "first line" + e + "second" + e + "--b--" + e,
                 false);
        CMimePart* root = p.message.rootPart;
        ASSERT_NE(nullptr, root);
        ASSERT_EQ(1u, root->children.size()) << "line end " << e.size();
        EXPECT_EQ("", root->children[0]->type);
        EXPECT_EQ("first line" + e + "second" + e, root->children[0]->body.GetText());
    }
}

TEST(MimeMessage, OnlyAMultipartBodySkipsToItsFirstBoundary) {
    struct Case {
        const char* text;
        const char* body;  // of the root part
    } cases[] = {
        {"Subject: s\r\n\r\n-- \r\nsignature\r\n", "-- \r\nsignature\r\n"},
        {"\r\n--b\r\nnot a boundary", "--b\r\nnot a boundary"},
    };
    for (const Case& c : cases) {
        Parsed p(c.text, false);
        ASSERT_NE(nullptr, p.message.rootPart);
        EXPECT_STREQ(c.body, p.message.rootPart->body.GetText()) << c.text;
    }
}

// The preamble before the first boundary is no child, at the top and nested.
TEST(MimeMessage, PreambleIsNoChild) {
    Parsed p(
        "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
        "This is a message in MIME format.\r\n"
        "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
        "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n--a--\r\n"
        "--m\r\nContent-Type: text/html\r\n\r\nhtml\r\n--m--\r\n",
        false);
    CMimePart* root = p.message.rootPart;
    ASSERT_NE(nullptr, root);
    ASSERT_EQ(2u, root->children.size());
    EXPECT_EQ("alternative", root->children[0]->subtype);
    ASSERT_EQ(1u, root->children[0]->children.size());
    EXPECT_STREQ("plain\r\n", root->children[0]->children[0]->body.GetText());
    EXPECT_EQ("html", root->children[1]->subtype);
}

// However far the parse gets before memory runs out, the caller's text is
// as it was and nothing is lost or freed twice.
TEST(MimeMessage, AllocationFailureLeavesTheTextAsGiven) {
    const std::string text =
        "Subject: =?iso-8859-1?Q?Gr=FC=DFe?=\r\nTo: \"A\" <a@x>, b@y\r\n"
        "Received: from x; Mon, 14 Dec 2026 13:05:09 +0100\r\n"
        "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
        "--m\r\nContent-Type: text/plain; name*=iso-8859-1''a%20b\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nSGFsbG8=\r\n"
        "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nbody\r\n--m--\r\n";
    bool failed = true;
    for (long n = 0; failed && n < 100000; ++n) {
        std::string copy = text;
        CMimeMessage m;
        g_allocationsBeforeFailure = n;
        m.Parse(&copy[0], false);
        failed = g_allocationsBeforeFailure < 0;
        g_allocationsBeforeFailure = -1;
        ASSERT_EQ(text, copy) << "failing allocation " << n;
    }
    EXPECT_FALSE(failed);
}

TEST(MimeMessage, ParsingAgainReplacesTheTree) {
    CMimeMessage m;
    std::string first =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n";
    m.Parse(&first[0], false);
    ASSERT_NE(nullptr, m.rootPart);
    ASSERT_EQ(2u, m.rootPart->children.size());
    std::string second = "Content-Type: text/plain\r\n\r\nonly";
    m.Parse(&second[0], false);
    ASSERT_NE(nullptr, m.rootPart);
    EXPECT_TRUE(m.rootPart->children.empty());
    EXPECT_STREQ("only", m.rootPart->body.GetText());
    m.Parse(&second[0], true);
    EXPECT_EQ(nullptr, m.rootPart);  // the leak checker sees the old trees freed
}

}  // namespace
