/*
 * Feeds raw message texts to ConvertMessage and checks the ConvertedMessage it returns: subject,
 * sender, recipients, CRLF plain body, HTML, RTF, attachments, the header block and the submit
 * time. One table, built by Cases, serves both a test of the conversion alone and a stored test
 * that delivers every raw text through a started client and reads properties back through MAPI.
 * Further tests push on the parser's bounds: long subjects decoded piece by piece, fields read up
 * to 1 MB, names and addresses cut at 64 KB, and recipients capped at 10000. The stored tests also
 * show that ShowMessage gives text as UTF-8 while 8-bit readers get the store's code page.
 */
#include <mapiutil.h>

#include <functional>

#include "Delivery.h"
#include "fixture.h"

namespace {

using mailclient::ConvertedMessage;
using mailclient::ConvertMessage;

// A minimal RTF document: the rtf case expects it at the start of m.rtf, and the stored test reads
// it back through PR_RTF_COMPRESSED.
const char kRtf[] = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\f0 Hallo RTF\\par}";

// A literal with its NULs.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
    // N counts the literal's terminating NUL, so N - 1 keeps every other byte, inner NULs
    // included, where a const char* constructor would stop at the first NUL: Bytes("a\0b") has N =
    // 4 and gives 3 bytes.
    return std::string(s, N - 1);
}

// name labels the SCOPED_TRACE, raw is the message text, and check asserts on the converted
// result.
struct Case {
    const char* name;
    std::string raw;
    std::function<void(const ConvertedMessage&)> check;
};

// The stored test picks cases by position (0 plain, 3 rtf, 4 nested), so the order of the first
// five cases must stay.
std::vector<Case> Cases() {
    return {
        {"plain",
         "From: \"Anna A.\" <anna@example.com>\nTo: Bob <bob@example.com>, carl@example.com\nCc: "
         "dora@example.com\n"
         "Subject: Hello\nDate: Tue, 15 Dec 2026 10:00:00 +0100\nMessage-ID: "
         "<m1@example.com>\n\nLine 1\nLine 2\n",
         [](const ConvertedMessage& m) {
             EXPECT_EQ("Hello", m.subject);
             EXPECT_EQ("Anna A.", m.senderName);
             EXPECT_EQ("anna@example.com", m.senderAddress);
             ASSERT_EQ(3u, m.recipients.size());
             EXPECT_EQ("Bob", m.recipients[0].name);
             EXPECT_EQ("carl@example.com", m.recipients[1].name);  // no name: the address
             // The Cc address comes after the two To addresses and is typed MAPI_CC.
             EXPECT_EQ(static_cast<ULONG>(MAPI_CC), m.recipients[2].type);
             // LF line ends become CRLF in the body.
             EXPECT_EQ("Line 1\r\nLine 2\r\n", m.body);
             EXPECT_FALSE(m.hasHtml);
             EXPECT_TRUE(m.hasSubmitTime);
             // Message-ID loses its angle brackets here; the stored PR_INTERNET_MESSAGE_ID keeps
             // them.
             EXPECT_EQ("m1@example.com", m.messageId);
             // headers holds the header block from the first field on, with CRLF line ends.
             EXPECT_EQ(0u, m.headers.find("From: \"Anna A.\" <anna@example.com>\r\nTo: "));
             // The last CRLF is the block's final two bytes, so neither the blank line nor the
             // body belongs to it.
             EXPECT_EQ(m.headers.size() - 2,
                       m.headers.rfind("\r\n"));  // ends with the last header line
             EXPECT_EQ(std::string::npos, m.headers.find("Line 1"));
         }},
        {"html only",
         "From: a@example.com\nSubject: Html\nContent-Type: text/html; "
         "charset=utf-8\n\n<p>Gr\xC3\xBC\xC3\x9F"
         "e</p>\n",
         [](const ConvertedMessage& m) {
             // An HTML-only message has no plain body, and the HTML is converted from UTF-8 into
             // the store's single-byte code page.
             EXPECT_FALSE(m.hasBody);
             EXPECT_EQ(
                 "<p>Gr\xFC\xDF"
                 "e</p>\n",
                 m.html);  // in the store's code page
         }},
        {"alternative",
         "From: a@example.com\nSubject: Alt\nMIME-Version: 1.0\nContent-Type: "
         "multipart/alternative; boundary=b\n\n"
         "--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
         "quoted-printable\n\nK=F6ln\n"
         "--b\nContent-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: "
         "base64\n\nPGI+S/ZsbjwvYj4=\n--b--\n",
         [](const ConvertedMessage& m) {
             // the line end before a boundary is the boundary's
             EXPECT_EQ("K\xC3\xB6ln", m.body);
             EXPECT_EQ("<b>K\xF6ln</b>", m.html);  // in the store's code page
             // The two alternative parts became body and html, so no attachment is left over.
             EXPECT_TRUE(m.attachments.empty());
         }},
        {"rtf",
         std::string("From: a@example.com\nSubject: Rtf\nContent-Type: text/rtf\n\n") + kRtf + "\n",
         [](const ConvertedMessage& m) {
             // The RTF part is kept raw in m.rtf and gives no plain body; the stored test shows
             // PR_BODY is then filled from the RTF's text.
             EXPECT_TRUE(m.hasRtf);
             EXPECT_EQ(0u, m.rtf.find(kRtf));
             EXPECT_FALSE(m.hasBody);
         }},
        {"nested",
         "From: a@example.com\nSubject: Nested\nContent-Type: multipart/mixed; boundary=o\n\n--o\n"
         "Content-Type: multipart/alternative; boundary=i\n\n--i\nContent-Type: "
         "text/plain\n\nplain\n--i\n"
         "Content-Type: multipart/related; boundary=r\n\n--r\nContent-Type: text/html\n\n<img "
         "src=cid:x>\n--r\n"
         "Content-Type: image/png\nContent-ID: <x>\nContent-Transfer-Encoding: "
         "base64\n\niVBORw0K\n--r--\n--i--\n"
         "--o\nContent-Type: application/pdf; name=report.pdf\nContent-Disposition: attachment; "
         "filename=report.pdf\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0=\n--o\nContent-Type: "
         "message/rfc822\n\nSubject: Inner\n\nbody\n--o--\n",
         [](const ConvertedMessage& m) {
             // Inside the alternative part, the plain part becomes body and the related part's
             // HTML becomes html, each without the line end before its boundary.
             EXPECT_EQ("plain", m.body);
             EXPECT_EQ("<img src=cid:x>", m.html);
             ASSERT_EQ(3u, m.attachments.size());
             // The related part's inline image is the first attachment: its Content-ID without
             // angle brackets, and its data is the base64 decoded into 6 bytes.
             EXPECT_EQ("image/png", m.attachments[0].mimeTag);
             EXPECT_EQ("x", m.attachments[0].contentId);
             EXPECT_EQ(std::string("\x89PNG\r\n", 6), m.attachments[0].data);
             // The attachment named by filename comes next, in part order.
             EXPECT_EQ("report.pdf", m.attachments[1].longName);
             EXPECT_EQ("%PDF-", m.attachments[1].data);
             // The message/rfc822 part becomes the third attachment, named by its Subject plus
             // .eml.
             EXPECT_EQ("message/rfc822", m.attachments[2].mimeTag);
             EXPECT_EQ("Inner.eml", m.attachments[2].longName);
         }},
        {"encoded names",
         "From: a@example.com\nSubject: Names\nContent-Type: multipart/mixed; boundary=o\n\n--o\n"
         "Content-Type: text/plain\nContent-Disposition: attachment; "
         "filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt\n\nx\n--o\n"
         "Content-Type: application/octet-stream; name=\"=?ISO-8859-1?Q?K=F6ln.bin?=\"\n"
         "Content-Disposition: attachment; filename=\"=?ISO-8859-1?Q?K=F6ln.bin?=\"\n\ny\n--o\n"
         "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
         "filename=\"../../etc/passwd\"\n\nz\n--o--\n",
         [](const ConvertedMessage& m) {
             // A percent-encoded filename* value and a quoted encoded word in filename both become
             // UTF-8 names.
             ASSERT_EQ(3u, m.attachments.size());
             EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e.txt", m.attachments[0].longName);
             EXPECT_EQ("K\xC3\xB6ln.bin", m.attachments[1].longName);
             EXPECT_EQ(std::string::npos,
                       m.attachments[2].longName.find('/'));  // a name, never a path
         }},
        {"latin1 subject", "From: a@example.com\nSubject: =?ISO-8859-1?Q?Gr=FC=DFe?=\n\nx\n",
         [](const ConvertedMessage& m) {
             // An ISO-8859-1 encoded word becomes UTF-8 in the subject.
             EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e", m.subject);
         }},
        {"utf-8 subject",
         "From: =?UTF-8?B?SsO2cmc=?= <j@example.com>\nSubject: =?UTF-8?B?4oKsIDEwMA==?=\n\nx\n",
         [](const ConvertedMessage& m) {
             // B-encoded words decode in the Subject field and in the From display name alike.
             EXPECT_EQ("\xE2\x82\xAC 100", m.subject);
             EXPECT_EQ("J\xC3\xB6rg", m.senderName);
         }},
        {"koi8-r subject", "From: a@example.com\nSubject: =?KOI8-R?B?8NLJ18XU?=\n\nx\n",
         [](const ConvertedMessage& m) {
             // A KOI8-R encoded word decodes into the UTF-8 bytes expected here.
             EXPECT_EQ("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", m.subject);
         }},
        {"raw 8-bit header",
         "From: a@example.com\nSubject: Caf\xC3\xA9\nContent-Type: text/plain; "
         "charset=windows-1252\n\nCaf\xE9\n",
         [](const ConvertedMessage& m) {
             // Raw 8-bit header bytes are read as UTF-8, while the body's bytes follow its
             // declared windows-1252 charset; both end up as the same bytes.
             EXPECT_EQ("Caf\xC3\xA9", m.subject);
             EXPECT_EQ("Caf\xC3\xA9\r\n", m.body);
         }},
        {"truncated",
         "From: a@example.com\nSubject: Cut\nContent-Type: multipart/mixed; boundary=o\n\n--o\n"
         "Content-Type: text/plain\n\nbeginning of the text\n--o\nContent-Type: application/pdf\n"
         "Content-Disposition: attachment; filename=a.pdf\nContent-Transfer-Encoding: "
         "base64\n\nJVBER",
         [](const ConvertedMessage& m) {
             // Input that stops inside a base64 part still converts: the subject and the finished
             // plain part survive, the latter without its line end before the boundary.
             EXPECT_EQ("Cut", m.subject);
             EXPECT_EQ("beginning of the text", m.body);
         }},
        // A NUL ends no text: it stands as U+FFFD (the header block, as
        // received, holds '?').
        {"nul in the subject and the body",
         Bytes("From: a@example.com\nSubject: nul\0inside\n\nbody\0rest\n"),
         [](const ConvertedMessage& m) {
             EXPECT_EQ("nul\xEF\xBF\xBDinside", m.subject);
             EXPECT_EQ("body\xEF\xBF\xBDrest\r\n", m.body);
             // The header block ends before the blank line, so no body bytes are in it.
             EXPECT_EQ("From: a@example.com\r\nSubject: nul?inside\r\n", m.headers);
         }},
        {"nul in a text of another charset",
         Bytes("From: a@example.com\nSubject: latin\nContent-Type: text/plain; "
               "charset=iso-8859-2\n\n\xA3\xF3\x64\xBC\0rest\n"),
         [](const ConvertedMessage& m) {
             // After the ISO-8859-2 bytes are decoded, the NUL is replaced as well and the rest of
             // the line follows.
             EXPECT_EQ("\xC5\x81\xC3\xB3\x64\xC5\xBA\xEF\xBF\xBDrest\r\n", m.body);
         }},
        // A subject too long for the parser is decoded as it would decode it.
        {"long subject",
         [] {
             // 4000 copies of two encoded words and a folded plain word make a subject far longer
             // than one header line.
             std::string raw = "From: a@example.com\nSubject: ";
             for (int i = 0; i < 4000; ++i)
                 raw += "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?UTF-8?Q?_aus?=\n K\xC3\xB6ln ";
             return raw + "\n\nText\n";
         }(),
         [](const ConvertedMessage& m) {
             // Within a unit the blank between the two encoded words goes, and the fold becomes
             // one blank; units join with single blanks, and the last unit's trailing blank is
             // dropped.
             std::string unit = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", want = unit;
             for (int i = 1; i < 4000; ++i) want += " " + unit;
             // EXPECT_TRUE on == keeps a failure short: only the size and the first 200 bytes are
             // printed, not the whole subject.
             EXPECT_TRUE(want == m.subject) << m.subject.size() << " " << m.subject.substr(0, 200);
             EXPECT_EQ("Text\r\n", m.body);
         }},
        {"short subject, the same decoding",
         "From: a@example.com\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= =?UTF-8?Q?_aus?=\n "
         "K\xC3\xB6ln \n\nText\n",
         [](const ConvertedMessage& m) {
             // The same text at normal length decodes to exactly one unit, the reference the long
             // case repeats.
             EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", m.subject);
         }},
        {"lines ending in CR alone",
         "From: a@example.com\rSubject: cr\r\rbody line\rsecond\r",
         [](const ConvertedMessage& m) {
             // A CR alone counts as a line end: the header block and the body both come out with
             // CRLF.
             EXPECT_EQ("cr", m.subject);
             EXPECT_EQ("From: a@example.com\r\nSubject: cr\r\n", m.headers);
             EXPECT_EQ("body line\r\nsecond\r\n", m.body);
         }},
        // Only so many addresses are read; commas in quotes, comments and
        // angle brackets separate none.
        {"more addresses than are kept",
         [] {
             std::string raw = "From: a@example.com\nSubject: many\nTo: ";
             for (int i = 0; i < 10005; ++i)
                 raw += "\"Doe, No. " + std::to_string(i) + "\" (a, b) <u" + std::to_string(i) +
                        "@example.com>,\n ";
             return raw + "last@example.com\n\nText\n";
         }(),
         [](const ConvertedMessage& m) {
             ASSERT_EQ(10000u, m.recipients.size());
             // The quoted comma and the (a, b) comment split nothing: the name is the quoted text
             // without its quotes, and the comment is not part of it.
             EXPECT_EQ("Doe, No. 9999", m.recipients.back().name);
             EXPECT_EQ("u9999@example.com", m.recipients.back().address);
         }},
        // A field read once counts as its last occurrence; the addresses
        // of every field of a name count.
        {"repeated fields",
         "From: First <f1@example.com>\nTo: t1@example.com\nSubject: one\nDate: Tue, 15 Dec "
         "2026 10:00:00 +0100\nMessage-ID: <id1@x>\nContent-Type: text/html\nCc: c1@example.com\n"
         "From: Second <f2@example.com>\nTo: t2@example.com, t3@example.com\nSubject: two\n"
         "Cc: c2@example.com\nDate: Wed, 16 Dec 2026 10:00:00 +0100\nMessage-ID: <id2@x>\n"
         "Content-Type: text/plain\n\nText\n",
         [](const ConvertedMessage& m) {
             EXPECT_EQ("two", m.subject);
             // The sender stays the name from the first From field.
             EXPECT_EQ("First", m.senderName);
             EXPECT_EQ("id2@x", m.messageId);
             EXPECT_EQ("Text\r\n", m.body);
             // The last Content-Type, text/plain, decides, so there is no HTML.
             EXPECT_FALSE(m.hasHtml);
             ULARGE_INTEGER t{};
             t.LowPart = m.submitTime.dwLowDateTime;
             t.HighPart = m.submitTime.dwHighDateTime;
             // The FILETIME's 100 ns ticks divided by 10^7 give seconds, less 11644473600 s
             // between the FILETIME and Unix epochs; the result matches the second Date field.
             EXPECT_EQ(1797411600ull, t.QuadPart / 10000000 - 11644473600ull);  // the 16th
             std::vector<std::string> to;
             for (const auto& r : m.recipients) to.push_back(r.address);
             // The addresses of both To fields come first, then those of both Cc fields, each in
             // header order.
             EXPECT_EQ((std::vector<std::string>{"t1@example.com", "t2@example.com", "t3@example.com",
                                                 "c1@example.com", "c2@example.com"}),
                       to);
         }},
        {"more address fields than are kept",
         [] {
             std::string raw = "From: a@example.com\nSubject: many\n";
             for (int i = 0; i < 10005; ++i) raw += "To: u" + std::to_string(i) + "@example.com\n";
             for (int i = 0; i < 20000; ++i) raw += "Subject: s" + std::to_string(i) + "\n";
             return raw + "Cc: c@example.com\n\nText\n";
         }(),
         [](const ConvertedMessage& m) {
             // Recipients stop at u9999 and the Cc after the cap is not kept, while the subject is
             // still the last of the 20000 Subject fields.
             ASSERT_EQ(10000u, m.recipients.size());
             EXPECT_EQ("u9999@example.com", m.recipients.back().address);
             EXPECT_EQ("s19999", m.subject);
         }},
        // As the parser reads a field name, blanks may stand before its colon.
        {"blanks before the colon",
         "From : a@example.com\nSubject\t: spaced\nMIME-Version: 1.0\nContent-Type : "
         "multipart/mixed; boundary=b\n\n--b\nContent-Type : text/html\n\n<p>x</p>\n--b--\n",
         [](const ConvertedMessage& m) {
             // Blanks before the colon still name the field, both in the top header and in a
             // part's header.
             EXPECT_EQ("spaced", m.subject);
             EXPECT_EQ("a@example.com", m.senderAddress);
             EXPECT_EQ("<p>x</p>", m.html);
         }},
        // A part's header block of many fields: its last Content-* fields
        // count, as the parser takes them.
        {"part headers of many fields",
         [] {
             std::string raw = "From: a@example.com\nSubject: parts\nMIME-Version: 1.0\n"
                               "Content-Type: multipart/mixed; boundary=b\n\n--b\n";
             for (int i = 0; i < 2000; ++i)
                 raw += "X-P-" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
             raw += "Content-Type: text/html; charset=utf-8\n\n<p>Gr\xC3\xBC\xC3\x9F" "e</p>\n--b\n";
             for (int i = 0; i < 500; ++i) raw += "Content-Type: text/plain\n";
             raw += "Content-Type: application/pdf; name=\"r.pdf\"\nX-After: 1\n"
                    "Content-Transfer-Encoding: base64\n\nJVBERi0=\n--b\n"
                    "Content-Disposition: inline\nContent-Type: multipart/alternative; boundary=c\n";
             for (int i = 0; i < 500; ++i) raw += "Content-Disposition: inline\n";
             return raw + "\n--c\nContent-Type: text/plain\n\ninner\n--c--\n--b--\n";
         }(),
         [](const ConvertedMessage& m) {
             // 2000 unrelated fields before the first part's Content-Type still leave it read, and
             // its UTF-8 HTML is converted to the store's code page.
             EXPECT_EQ("<p>Gr\xFC\xDF" "e</p>", m.html);
             // Of the 500 repeated Content-Type fields, the later application/pdf decides; X-After
             // between them does not stop the transfer encoding from being read, so the data is
             // decoded.
             ASSERT_EQ(1u, m.attachments.size());
             EXPECT_EQ("r.pdf", m.attachments[0].longName);
             EXPECT_EQ("%PDF-", m.attachments[0].data);
             // The last Content-Disposition, inline, leaves the multipart/alternative a container,
             // and its plain part becomes the body.
             EXPECT_EQ("inner", m.body);
         }},
        // An embedded message is kept as it came, with LF line ends as the
        // parser wrote it, and named by its last subject; messages inside it
        // stay inside it.
        {"embedded messages",
         [] {
             std::string raw = "From: a@example.com\nSubject: outer\nMIME-Version: 1.0\n"
                               "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                               "Content-Type: message/rfc822\n\n";
             // 2000 Subject fields in the first embedded message: the attachment takes its name
             // from the last one.
             for (int i = 0; i < 2000; ++i) raw += "Subject: line " + std::to_string(i) + "\n";
             // The second embedded message uses CRLF and holds another message; the third has a
             // comment before its type and an empty header block.
             raw += "Received: from x\n\tby y\n\nfirst body\n--b\n"
                    "Content-Type: message/rfc822\r\n\r\nSubject: =?ISO-8859-1?Q?K=F6ln?=\r\n"
                    "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n"
                    "Content-Type: message/rfc822\r\n\r\nSubject: innermost\r\n\r\ndeep\r\n--i--\r\n"
                    "--b\nContent-Type: (forwarded) message/rfc822\n\n\nno header\n--b--\n";
             return raw;
         }(),
         [](const ConvertedMessage& m) {
             EXPECT_FALSE(m.hasBody);
             ASSERT_EQ(3u, m.attachments.size());
             EXPECT_EQ("line 1999.eml", m.attachments[0].longName);
             EXPECT_EQ("message/rfc822", m.attachments[0].mimeTag);
             // The data starts with the embedded header block unchanged.
             EXPECT_EQ(0u, m.attachments[0].data.find("Subject: line 0\nSubject: line 1\n"));
             const std::string end = "Subject: line 1999\nReceived: from x\n\tby y\n\nfirst body";
             // It ends with the embedded body, without the line end before the next boundary.
             EXPECT_EQ(m.attachments[0].data.size() - end.size(), m.attachments[0].data.rfind(end));
             EXPECT_EQ("K\xC3\xB6ln.eml", m.attachments[1].longName);
             // CRLF becomes LF, and the innermost message stays in this data instead of becoming a
             // fourth attachment.
             EXPECT_EQ("Subject: =?ISO-8859-1?Q?K=F6ln?=\nContent-Type: multipart/mixed; "
                       "boundary=i\n\n--i\nContent-Type: message/rfc822\n\nSubject: innermost\n\n"
                       "deep\n--i--\n",
                       m.attachments[1].data);
             // With no Subject, the name falls back to Nachricht.eml.
             EXPECT_EQ("Nachricht.eml", m.attachments[2].longName);
             // The data is everything after the part's blank line: its first line is empty, so a
             // leading LF stays, and the line end before the boundary goes.
             EXPECT_EQ("\nno header", m.attachments[2].data);
         }},
        {"a message that is an embedded message",
         "From: a@example.com\nSubject: wrapper\nContent-Type: message/rfc822\n\n"
         "Subject: wrapped\nX-A: 1\n\nbody\n",
         [](const ConvertedMessage& m) {
             // A top-level message/rfc822 keeps the wrapper's subject and turns the whole body
             // into one attachment.
             EXPECT_EQ("wrapper", m.subject);
             ASSERT_EQ(1u, m.attachments.size());
             EXPECT_EQ("wrapped.eml", m.attachments[0].longName);
             // With no boundary after it, the body's final line end is kept.
             EXPECT_EQ("Subject: wrapped\nX-A: 1\n\nbody\n", m.attachments[0].data);
         }},
        {"garbage", std::string("\x00\xFF\xFE\x01\x02\nSubject\n\n\n\x80\x81", 14),
         [](const ConvertedMessage&) {}},
        {"headers only", "From: a@example.com\r\nSubject: No body",
         [](const ConvertedMessage& m) {
             // Without a blank line or body, the last field still ends with CRLF in the header
             // block.
             EXPECT_EQ("No body", m.subject);
             EXPECT_EQ("From: a@example.com\r\nSubject: No body\r\n", m.headers);
         }},
        {"boundary lookalikes",
         "From: a@example.com\nSubject: Look\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
         "preamble\r\n--b  \r\nContent-Type: text/plain\r\n\r\none\r\n--bb\r\ntwo\r\n--b\r\n"
         "Content-Type: text/html\r\n\r\n<p>three</p>\r\n--b--\r\nepilogue\r\n--b\r\n\r\nlost\r\n",
         [](const ConvertedMessage& m) {
             // --b followed by blanks is still a boundary, but --bb is not, so it stays inside the
             // plain body; the preamble, the epilogue and the part after the closing --b-- are
             // dropped.
             EXPECT_EQ("one\r\n--bb\r\ntwo", m.body);
             EXPECT_EQ("<p>three</p>", m.html);
             EXPECT_TRUE(m.attachments.empty());
         }},
        {"only other fields", "X-One: 1\nX-Two: 2\n\nText\n",
         [](const ConvertedMessage& m) {
             // With no known fields, every field goes into the header block and the body is still
             // read.
             EXPECT_EQ("X-One: 1\r\nX-Two: 2\r\n", m.headers);
             EXPECT_EQ("Text\r\n", m.body);
         }},
        {"many fields",
         [] {
             std::string raw = "From: a@example.com\nSubject: Viele\n";
             for (int i = 0; i < 20000; ++i) raw += "X-Filler: " + std::to_string(i) + "\n";
             return raw + "To: b@example.com\n\twith more\n\nText\n";
         }(),
         [](const ConvertedMessage& m) {
             // 20000 filler fields before a folded To field still give the subject and one
             // recipient, and the block holds the last filler right before To.
             EXPECT_EQ("Viele", m.subject);
             ASSERT_EQ(1u, m.recipients.size());
             EXPECT_EQ("b@example.com", m.recipients[0].address);
             EXPECT_NE(std::string::npos, m.headers.find("X-Filler: 19999\r\nTo: "));
             EXPECT_EQ("Text\r\n", m.body);
         }},
    };
}

TEST(Conversion, RealWorldMessagesBecomeStoreProperties) {
    for (const auto& c : Cases()) {
        // The trace names the case, so a failing expectation points to its row in the table.
        SCOPED_TRACE(c.name);
        c.check(ConvertMessage(c.raw));
    }
}

// A subject too long for the parser, made of one unit again and again, is
// the unit's decoding again and again, whatever pieces it is decoded in:
// encoded words whose blanks go, a character in two encoded words.
TEST(Conversion, LongSubjectsDecodeAsTheirUnitsDo) {
    // Each unit ends in a blank so that copies join. The gb2312 unit splits characters between
    // encoded words, which must be joined before they are converted.
    const char* units[] = {
        "=?utf-8?q?ab?= ",
        "=?utf-8?b?w7w=?= =?utf-8?b?ww==?= =?utf-8?b?vA==?= =?utf-8?q?x=5F_?=\n "
        "=?iso-8859-1?q?=FC?= ",
        "=?utf-8?q?Gr=C3=BC=C3=9Fe?= plain =?utf-8?q?x?= ",
        "=?utf-8?q?=C3=A4=C3=B6?= ",
        "=?utf-8?b?w6TDtsO8?= ",
        "=?iso-8859-1?q?=E4=F6?= ",
        "=?shift_jis?b?g2WDWINn?= =?koi8-r?b?8NLJ18XU?=\n =?utf-8?q?=E2=82=AC?= ",
        "=?gb2312?b?xOO6?= =?gb2312?q?=C4?= ",  // characters split between words
    };
    for (const char* unit : units) {
        SCOPED_TRACE(unit);
        auto subjectOf = [](const std::string& value) {
            return ConvertMessage("From: a@example.com\nSubject: " + value + "\n\nText\n").subject;
        };
        // one is the unit decoded alone, and want repeats it once for every copy in many: for
        // =?utf-8?q?ab?= one is ab, and two copies decode to abab, as the blank between adjacent
        // encoded words goes.
        std::string one = subjectOf(unit), many, want;
        // An empty one would make want empty whatever the converter did, so it must have text.
        ASSERT_FALSE(one.empty());
        // Copies are added until many exceeds 200000 bytes, beyond the parser's length for a
        // subject.
        while (many.size() < 200000) {
            many += unit;
            want += one;
        }
        std::string got = subjectOf(many);
        EXPECT_TRUE(want == got) << got.size() << " " << got.substr(0, 200);
    }
}

// The parser reads a field up to a bound (1 MB), and of a name or an
// address its first 64 KB; the header block is kept whole. A field cut
// where a folded line ends leaves the fields after it in the header block.
TEST(Conversion, AFieldIsReadUpToItsBound) {
    constexpr size_t kBound = 1u << 20, kText = 65536;
    // name has 4 * 65536 = 262144 bytes, so every case runs past the 64 KB cut.
    const std::string name(4 * kText, 'n');
    struct {
        std::string field;
        std::string name, address;
    } cases[] = {
        {"From: \"" + name + "\" <s@example.com>", std::string(kText, 'n'), "s@example.com"},
        {"From: " + name + "\n <s@example.com>", std::string(kText - 1, 'n'),  // and the blank
         "s@example.com"},
        {"From: (" + name + ") s@example.com", "s@example.com", "s@example.com"},
        {"From: <" + name + "@example.com>", std::string(kText, 'n'), std::string(kText, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field.substr(0, 10));
        ConvertedMessage m = ConvertMessage(c.field + "\nSubject: long name\n\nText\n");
        EXPECT_EQ("long name", m.subject);
        EXPECT_TRUE(c.name == m.senderName) << m.senderName.size();
        EXPECT_TRUE(c.address == m.senderAddress) << m.senderAddress.size();
        // The header block starts with the field's first line unchanged, so the long value is kept
        // whole there.
        EXPECT_EQ(0u, m.headers.find(c.field.substr(0, c.field.find('\n')))) << m.headers.size();
        EXPECT_EQ("Text\r\n", m.body);
    }

    // Addresses with names of 60,000 bytes, the bound just after a folded
    // line's end.
    constexpr size_t kUnit = 60100;
    // (1048576 - 1000) / 60100 gives 17 units of 60100 bytes.
    const size_t units = (kBound - 1000) / kUnit;
    const std::string domain = "@example.com,\n";
    // The first address pads To so the field is exactly kBound: 1048576 - 17 * 60100 - 4 - 14
    // leaves 26858 p's.
    std::string to = "To: " + std::string(kBound - units * kUnit - 4 - domain.size(), 'p') + domain;
    for (size_t i = 0; i < units; ++i) {
        std::string address = " <u" + std::to_string(i) + domain;
        address.replace(address.size() - 2, 1, ">,");
        to += " \"" + std::string(kUnit - 3 - address.size(), 'q') + "\"" + address;
    }
    ASSERT_EQ(kBound, to.size());
    ConvertedMessage m = ConvertMessage("From: a@example.com\n" + to +
                                        " last@example.com\nCc: c@example.com\nSubject: cut\n\nText\n");
    EXPECT_EQ("cut", m.subject);
    ASSERT_FALSE(m.recipients.empty());
    EXPECT_EQ("c@example.com", m.recipients.back().address);
    EXPECT_EQ(static_cast<ULONG>(MAPI_CC), m.recipients.back().type);
    EXPECT_EQ("Text\r\n", m.body);
}

// A suite of its own that keeps the fixture's StartClient, client and Inbox.
class StoredConversion : public clienttest::ClientTest {};

// Reads one property as bytes: binary values as their cb bytes, other values as 8-bit text up to
// the NUL; empty when HrGetOneProp does not return S_OK.
std::string StrProp(IMAPIProp* obj, ULONG tag) {
    LPSPropValue v = nullptr;
    std::string s;
    if (HrGetOneProp(obj, tag, &v) == S_OK) {
        s = PROP_TYPE(tag) == PT_BINARY
                ? std::string(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb)
                : v->Value.lpszA;
    }
    MAPIFreeBuffer(v);
    return s;
}

TEST_F(StoredConversion, EveryMessageOfTheTableIsDeliveredAndReadsBack) {
    StartClient();
    std::vector<std::string> raw;
    // The whole table goes into one Deliver call, so every case must be stored for report.messages
    // to match.
    for (const auto& c : Cases()) raw.push_back(c.raw);
    mailclient::DeliveryReport report;
    ASSERT_EQ(S_OK, client->Deliver(raw, &report));
    ASSERT_EQ(raw.size(), report.messages);
    auto open = [&](size_t i) {
        IUnknown* unk = nullptr;
        EXPECT_EQ(S_OK, mailclient::OpenById(client->Store(), report.entryIds[i], MAPI_BEST_ACCESS,
                                             &unk));
        return static_cast<IMessage*>(static_cast<void*>(unk));
    };
    IMessage* plain = open(0);
    EXPECT_EQ("Hello", StrProp(plain, PR_SUBJECT));
    EXPECT_EQ("SMTP", StrProp(plain, PR_SENDER_ADDRTYPE));
    EXPECT_EQ("anna@example.com", StrProp(plain, PR_SENT_REPRESENTING_EMAIL_ADDRESS));
    EXPECT_EQ(0u, StrProp(plain, PR_TRANSPORT_MESSAGE_HEADERS)
                      .find("From: \"Anna A.\" <anna@example.com>\r\n"));
    // The stored Message-ID keeps its angle brackets, unlike ConvertedMessage::messageId.
    EXPECT_EQ("<m1@example.com>", StrProp(plain, PR_INTERNET_MESSAGE_ID));
    LPSPropValue t = nullptr;
    EXPECT_EQ(S_OK, HrGetOneProp(plain, PR_CLIENT_SUBMIT_TIME, &t));
    MAPIFreeBuffer(t);
    // PR_DISPLAY_TO joins the To names with a semicolon and a blank; the Cc recipient is not in
    // it.
    EXPECT_EQ("Bob; carl@example.com", StrProp(plain, PR_DISPLAY_TO));
    plain->Release();

    IMessage* rtf = open(3);
    EXPECT_EQ(std::string::npos, StrProp(rtf, PR_BODY).find("\\rtf"));  // the text of the RTF
    EXPECT_NE(std::string::npos, StrProp(rtf, PR_BODY).find("Hallo RTF"));
    LPUNKNOWN unk = nullptr;
    ASSERT_EQ(S_OK, rtf->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, &unk));
    auto* compressed = static_cast<IStream*>(static_cast<void*>(unk));
    IStream* plainRtf = nullptr;
    // WrapCompressedRTFStream with no flags gives a stream that reads the uncompressed RTF.
    ASSERT_EQ(S_OK, WrapCompressedRTFStream(compressed, 0, &plainRtf));
    char buf[256] = {};
    ULONG read = 0;
    // At most 255 bytes are read, which leaves the buffer's last byte zero; kRtf is shorter than
    // that.
    plainRtf->Read(buf, sizeof buf - 1, &read);
    EXPECT_EQ(0u, std::string(buf, read).find(kRtf));
    plainRtf->Release();
    compressed->Release();
    rtf->Release();

    IMessage* nested = open(4);
    LPMAPITABLE atts = nullptr;
    ASSERT_EQ(S_OK, nested->GetAttachmentTable(0, &atts));
    // Columns are the name, the MIME tag and the attachment number; rows come in attachment order,
    // so row 1 is the PDF after the image.
    SizedSPropTagArray(3, cols) = {3, {PR_ATTACH_LONG_FILENAME, PR_ATTACH_MIME_TAG, PR_ATTACH_NUM}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(S_OK, HrQueryAllRows(atts, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr,
                                   0, &rows));
    ASSERT_EQ(3u, rows->cRows);
    EXPECT_STREQ("report.pdf", rows->aRow[1].lpProps[0].Value.lpszA);
    EXPECT_STREQ("application/pdf", rows->aRow[1].lpProps[1].Value.lpszA);
    LPATTACH pdf = nullptr;
    // The PR_ATTACH_NUM of that row opens the attachment so its data can be read.
    ASSERT_EQ(S_OK, nested->OpenAttach(static_cast<ULONG>(rows->aRow[1].lpProps[2].Value.l),
                                       nullptr, 0, &pdf));
    EXPECT_EQ("%PDF-", StrProp(pdf, PR_ATTACH_DATA_BIN));
    pdf->Release();
    FreeProws(rows);
    atts->Release();
    // The related part's HTML is stored as PR_HTML.
    EXPECT_EQ("<img src=cid:x>", StrProp(nested, PR_HTML));
    nested->Release();
}


// The plain body as the extension reads it: through a stream, 8-bit.
std::string BodyStream(IMessage* msg) {
    LPUNKNOWN unk = nullptr;
    if (msg->OpenProperty(PR_BODY, &IID_IStream, STGM_READWRITE, MAPI_MODIFY, &unk) != S_OK)
        return "(no body)";
    auto* stream = static_cast<IStream*>(static_cast<void*>(unk));
    std::string body;
    char buf[4096];
    for (ULONG n = 0; SUCCEEDED(stream->Read(buf, sizeof buf, &n)) && n > 0;) body.append(buf, n);
    stream->Release();
    return body;
}

TEST_F(StoredConversion, TextIsStoredWholeAndReadIn8BitInTheStoresCodePage) {
    StartClient();
    // The text mixes characters the store's code page has with ones it lacks, so the 8-bit reads
    // below must show the '?' in their place.
    const std::string check = "\xE2\x9C\x93", lodz = "\xC5\x81\xC3\xB3" "d\xC5\xBA";
    const std::string text = "Gr\xC3\xBC\xC3\x9F" "e " + check + " aus " + lodz + "\r\n" +
                             std::string(10000, 'y');  // beyond what GetProps hands out
    std::vector<std::string> raw = {
        "From: =?UTF-8?B?xYF1a2Fzeg==?= <l@example.com>\nTo: Zo\xC3\xAB " + check +
            " <z@example.com>\nSubject: " + check + " " + lodz +
            "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=o\n\n"
            "--o\nContent-Type: text/plain; charset=utf-8\n\n" + text +
            "\n--o\nContent-Type: text/plain\nContent-Disposition: attachment; "
            "filename*=UTF-8''%E2%9C%93.txt\n\nx\n--o--\n",
        Bytes("From: a@example.com\nSubject: nul\0inside\n\na\0b\n"),
    };
    mailclient::DeliveryReport report;
    ASSERT_EQ(S_OK, client->Deliver(raw, &report));
    // One entry id per raw text, in order.
    ASSERT_EQ(2u, report.entryIds.size());

    // Shown whole, as UTF-8.
    std::string shown;
    // ShowMessage gives the stored text whole as UTF-8, characters missing from the code page
    // included.
    ASSERT_EQ(S_OK, mailclient::ShowMessage(client->Store(), report.entryIds[0], &shown));
    for (const std::string& line :
         {"Subject: " + check + " " + lodz + "\n", std::string("From: \xC5\x81ukasz\n"),
          "To: Zo\xC3\xAB " + check + " <z@example.com>\n", "Attachment: " + check + ".txt (",
          "\n" + text + "\n"})
        EXPECT_NE(std::string::npos, shown.find(line)) << line.substr(0, 80) << "\n"
                                                      << shown.substr(0, 400);
    ASSERT_EQ(S_OK, mailclient::ShowMessage(client->Store(), report.entryIds[1], &shown));
    // The NUL shows as the replacement character in the shown subject and body.
    EXPECT_NE(std::string::npos, shown.find("Subject: nul\xEF\xBF\xBDinside\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("\na\xEF\xBF\xBD" "b\r\n")) << shown;

    // What 8-bit readers (the extension) get is the store's code page, as
    // before: '?' for what it lacks.
    IUnknown* unk = nullptr;
    ASSERT_EQ(S_OK, mailclient::OpenById(client->Store(), report.entryIds[0], MAPI_BEST_ACCESS,
                                         &unk));
    auto* msg = static_cast<IMessage*>(static_cast<void*>(unk));
    // The 8-bit subject has one ? byte for each character missing from the code page.
    EXPECT_EQ("? ?\xF3" "d?", StrProp(msg, PR_SUBJECT));
    EXPECT_EQ("?ukasz", StrProp(msg, PR_SENDER_NAME));
    // The body read through the stream equals ToStoreText of the text, so the 10000 y's beyond
    // GetProps are all there.
    EXPECT_TRUE(mailclient::ToStoreText(text) == BodyStream(msg))
        << BodyStream(msg).substr(0, 80);
    msg->Release();
    ASSERT_EQ(S_OK, mailclient::OpenById(client->Store(), report.entryIds[1], MAPI_BEST_ACCESS,
                                         &unk));
    msg = static_cast<IMessage*>(static_cast<void*>(unk));
    // An 8-bit reader gets ? where the NUL stood, in the subject, the body and the header block
    // alike.
    EXPECT_EQ("nul?inside", StrProp(msg, PR_SUBJECT));
    EXPECT_EQ("a?b\r\n", BodyStream(msg));
    EXPECT_NE(std::string::npos,
              StrProp(msg, PR_TRANSPORT_MESSAGE_HEADERS).find("Subject: nul?inside\r\n"));
    msg->Release();
    auto inbox = Inbox();
    ASSERT_EQ(2u, inbox.size());
    EXPECT_EQ("? ?\xF3" "d?", inbox[0].subject);  // table columns alike
}

}  // namespace
