#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "MailData.h"
#include "Tools.h"
#include "winlayer/testing.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

TEST(MimeCompose, HeaderBlockInOrder) {
    CMimeMessage m;
    m.senderName = "Ann";
    m.senderAddress = "ann@x";
    m.addresses.push_back({0, "Bob", "bob@x"});
    m.addresses.push_back({1, "", "cc@x"});
    m.subject =
        "Gr\xFC\xDF"
        "e";
    m.headers.push_back({"x-extra", "1"});
    std::vector<std::string> lines = Lines(m.WriteHeaders());
    ASSERT_EQ(12u, lines.size());
    EXPECT_EQ("From: \"Ann\" <ann@x>", lines[0]);
    EXPECT_EQ("To:\"Bob\" <bob@x>,", lines[1]);
    EXPECT_EQ("\t<cc@x>", lines[2]);
    EXPECT_EQ("Subject: =?iso-8859-1?Q?Gr=FC=DFe?=", lines[3]);
    EXPECT_EQ(0u, lines[4].find("Date: "));
    EXPECT_EQ(" GMT", lines[4].substr(lines[4].size() - 4));
    EXPECT_EQ("Mime-Version: 1.0", lines[5]);
    EXPECT_EQ("X-Priority: 3 (Normal)", lines[6]);
    EXPECT_EQ("X-MS-Mail-Priority: Normal", lines[7]);
    EXPECT_EQ("X-Mailer: Rivadevov", lines[8]);
    EXPECT_EQ("Importance: Normal", lines[9]);
    EXPECT_EQ("x-extra: 1", lines[10]);
    EXPECT_EQ("", lines[11]);
}

TEST(MimeCompose, ValuesCannotAddHeaderLines) {
    CMimeMessage m;
    m.senderAddress = "a@x\r\nBcc: victim@y";
    m.subject = "hi\r\nBcc: victim@y";
    m.headers.push_back({"x-a", "v\nBcc: victim@y"});
    std::string text = m.WriteHeaders();
    for (const std::string& line : Lines(text)) EXPECT_NE(0u, line.find("Bcc:")) << line;
    EXPECT_NE(std::string::npos, text.find("Subject: hiBcc: victim@y\r\n"));
}

TEST(MimeCompose, ContentTypeLineByRoot) {
    std::string text = "Content-Type: text/html\r\n\r\n<b>x</b>";
    CMimeMessage html;
    html.Parse(&text[0], false);
    EXPECT_NE(std::string::npos,
              std::string(html.WriteHeaders()).find("Content-Type: text/plain\r\n"));
    CMimeMessage none;
    EXPECT_EQ(std::string::npos, std::string(none.WriteHeaders()).find("Content-Type"));
}

TEST(MimeCompose, PartHeaderText) {
    CMimePart p;
    p.type = "text";
    p.subtype = "plain";
    p.charset = "iso-8859-1";
    p.transferEncoding = "quoted-printable";
    EXPECT_EQ(
        "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n",
        p.GetHeaderText(true));
    p.disposition = "attachment";
    p.name = "f.txt";
    p.filename = "other";
    EXPECT_NE(std::string::npos, p.GetHeaderText(true).find(
                                     "Content-Disposition: attachment; filename=\"f.txt\"\r\n"));
    EXPECT_EQ("", p.GetHeaderText(false));
    p.boundary = "bb";
    EXPECT_EQ("--bb\r\n", p.GetHeaderText(false));
    CMultiPart multi;
    EXPECT_EQ("", multi.GetHeaderText(true));
}

TEST(MimeCompose, WritesParsedTreeBackReadably) {
    std::string text =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\nContent-Type: "
        "text/html\r\n\r\ny\r\n--b--\r\n";
    CMimeMessage m;
    m.Parse(&text[0], false);
    std::string written = m.Write();
    CMimeMessage again;
    again.Parse(&written[0], false);
    ASSERT_NE(nullptr, again.rootPart);
    ASSERT_EQ(2u, again.rootPart->children.size());
    EXPECT_EQ("plain", again.rootPart->children[0]->subtype);
    EXPECT_EQ(0, strncmp("x\r\n", again.rootPart->children[0]->body.GetText(), 3));
    EXPECT_EQ("html", again.rootPart->children[1]->subtype);
    EXPECT_EQ(0, strncmp("y\r\n", again.rootPart->children[1]->body.GetText(), 3));
}

// Writing and reading back keeps the tree's shape, however often it is done:
// nested multiparts, alternative and related parts alike.
TEST(MimeCompose, WriteAndReparseKeepsTheTree) {
    std::string text =
        "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
        "preamble\r\n--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
        "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
        "--a\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
        "--r\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--r--\r\n--a--\r\n"
        "--m\r\nContent-Type: application/zip\r\n\r\nZIP\r\n--m--\r\n";
    auto shape = [](const CMimePart* part, auto& self) -> std::string {
        std::string s = part->type + "/" + part->subtype;
        if (part->children.empty()) return s;
        s += "(";
        for (const CMimePart* child : part->children) s += self(child, self) + " ";
        return s + ")";
    };
    const std::string want =
        "multipart/mixed(multipart/alternative(text/plain multipart/related(text/html ) ) "
        "application/zip )";
    for (int round = 0; round < 3; ++round) {
        CMimeMessage m;
        m.Parse(&text[0], false);
        ASSERT_NE(nullptr, m.rootPart);
        EXPECT_EQ(want, shape(m.rootPart, shape)) << "round " << round;
        text = m.Write();
    }
}

TEST(MimeCompose, MultipartWithoutBoundaryWritesNoDelimiterLines) {
    for (bool mixed : {false, true}) {
        std::unique_ptr<CMultiPart> multi(mixed ? new CMixedPart : new CMultiPart);
        auto child = std::make_unique<CMimePart>();
        child->type = "text";
        child->subtype = "plain";
        child->body.Add("body");
        multi->AddChild(std::move(child));
        CDataString out;
        multi->Write(&out, "", true);
        EXPECT_STREQ("Content-Type: text/plain\r\n\r\nbody", out.GetText()) << mixed;
    }
}

TEST(MimeCompose, FindsTextAndHtmlParts) {
    std::string text =
        "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
        "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
        "--a\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
        "--a\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--a--\r\n"
        "--m\r\nContent-Type: application/zip; name=\"z.zip\"\r\n\r\nZIP\r\n--m--\r\n";
    CMimeMessage m;
    m.Parse(&text[0], false);
    m.FindTextParts();
    ASSERT_NE(nullptr, m.GetPlainText());
    EXPECT_STREQ("plain\r\n", m.GetPlainText());
    EXPECT_STREQ("<p>html</p>\r\n", m.GetHtmlText());
    bool zip = false;
    for (CMimePart* p : m.attachments) zip |= p->name == "z.zip";
    EXPECT_TRUE(zip);
}

TEST(MimeCompose, SavePartsStaysInsideItsDirectory) {
    std::string dir = winlayer::test::MakeTempDir("save");
    std::string outside = winlayer::test::MachineDir();
    CMimeMessage m;
    m.SetPlainText("plain");
    CMimePart loose;
    EXPECT_FALSE(m.AddRelatedPart(&loose));  // no HTML part yet: not taken
    CMimePart a, b, c, d, e;
    a.name = "..\\evil:name";
    a.body.SetData(3, "AAA");
    c.name = "..";
    d.name = "../../up";
    e.location = "http://host/pic.gif";
    for (CMimePart* p : {&a, &b, &c, &d, &e}) m.AddAttachment(p);
    m.SaveParts("mail", dir.c_str());
    EXPECT_EQ("plain", winlayer::test::ReadAll(dir + "/mail.txt"));
    EXPECT_EQ("AAA", winlayer::test::ReadAll(dir + "/.._evil_name"));
    EXPECT_EQ("", winlayer::test::ReadAll(dir + "/attach0"));
    EXPECT_EQ("", winlayer::test::ReadAll(dir + "/attach1"));  // ".." refused as a name
    EXPECT_EQ("", winlayer::test::ReadAll(dir + "/.._.._up"));
    EXPECT_EQ("", winlayer::test::ReadAll(dir + "/http___host_pic.gif"));
    EXPECT_FALSE(FileExists((outside + "/up").c_str()));
}

TEST(MimeCompose, RelatedPartsBelongToTheMessage) {
    CMimeMessage m;
    m.SetHtmlText("<img src=cid:x>");
    CMimePart* pic = new CMimePart;
    EXPECT_TRUE(m.AddRelatedPart(pic));
    ASSERT_EQ(1u, m.htmlPart->related.size());
    m.DeleteAllParts();
    EXPECT_EQ(nullptr, m.htmlPart);
    EXPECT_TRUE(m.parts.empty());
}

TEST(MimeCompose, AttachmentsHandedToAPartAreNotOwnedTwice) {
    std::string text =
        "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
        "--m\r\nContent-Type: application/x; name=a\r\n\r\nA\r\n--m--\r\n";
    CMimeMessage m;
    m.Parse(&text[0], false);
    m.FindTextParts();
    ASSERT_FALSE(m.attachments.empty());
    m.AddAttachmentsTo(m.rootPart);        // children of the root already: pointers only
    m.AddAttachmentsTo(m.attachments[0]);  // never a child of itself
    EXPECT_TRUE(m.attachments[0]->children.empty());
}

}  // namespace
