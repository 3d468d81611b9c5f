#include <gtest/gtest.h>

#include <string>

#include "MailData.h"

namespace {

TEST(MimePart, FactoryChoosesClassByType) {
    struct Case {
        const char* type;
        const char* subtype;
        const char* kind;
    } cases[] = {
        {"Multipart", "Related", "multi"},
        {"multipart", "alternative", "multi"},
        {"multipart", "signed", "mixed"},
        {"multipart", "appledouble", "mixed"},
        {"message", "rfc822", "message"},
        {"message", "partial", "part"},
        {"", "", "part"},
        {"text", "plain", "part"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CMimePart> p(CreateMimePart(c.type, c.subtype));
        std::string kind = dynamic_cast<CMessagePart*>(p.get()) ? "message"
                           : dynamic_cast<CMixedPart*>(p.get()) ? "mixed"
                           : dynamic_cast<CMultiPart*>(p.get()) ? "multi"
                                                                : "part";
        EXPECT_EQ(c.kind, kind) << c.type << "/" << c.subtype;
    }
}

TEST(MimePart, ContentTypeItems) {
    std::string text = "Content-Type: text/HTML; charset=\"iso-8859-1\"; name*=iso-8859-1''a%20b";
    CMimePart p;
    char* cursor = &text[0];
    p.ParseContentType(&cursor, true);
    EXPECT_EQ("text", p.type);
    EXPECT_EQ("html", p.subtype);
    EXPECT_EQ("iso-8859-1", p.charset);
    EXPECT_EQ("a b", p.name);
    ASSERT_EQ(3u, p.headers.size());
    EXPECT_EQ("content-type", p.headers[0].name);
    EXPECT_EQ("charset", p.headers[1].name);
    EXPECT_EQ("name", p.headers[2].name);
    EXPECT_EQ(0, *cursor);

    CMimePart q;
    std::string again = text;
    cursor = &again[0];
    q.ParseContentType(&cursor, false);
    ASSERT_EQ(4u, q.headers.size());
    EXPECT_EQ("", q.headers[0].name);
    EXPECT_EQ("", q.headers[0].value);
}

TEST(MimePart, ValuesKeepLaterColonsAndEquals) {
    struct Case {
        const char* text;
        const char* boundary;
    } cases[] = {
        {"boundary=\"a;b=c\"", "a;b=c"},
        {"boundary==_NextPart_=001", "=_NextPart_=001"},
        {"boundary=x:y=z", "x:y=z"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        CMimePart p;
        char* cursor = &text[0];
        p.ParseContentType(&cursor, true);
        EXPECT_EQ(c.boundary, p.boundary) << c.text;
    }
    std::string related = "multipart/related; type=\"text/html\"";
    CMimePart r;
    char* cursor = &related[0];
    r.ParseContentType(&cursor, true);
    EXPECT_EQ("text", r.relatedType);
    EXPECT_EQ("html", r.relatedSubtype);
}

TEST(MimePart, ChildHeaderBlockEndsAtBlankLine) {
    struct Case {
        const char* text;
        const char* body;
    } cases[] = {
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD", "QUJD"},
        {"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nQUJD", "QUJD"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n \t\r\nQUJD", "QUJD"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        CMimePart p;
        char* cursor = &text[0];
        p.ParseContentType(&cursor, false);
        EXPECT_EQ("text", p.type) << c.text;
        EXPECT_EQ("plain", p.subtype);
        EXPECT_EQ("base64", p.transferEncoding);
        EXPECT_STREQ(c.body, cursor);
    }
    // A header block without fields: the whole text after the blank line is body.
    std::string empty = "\r\nbody line\r\n";
    CMimePart e;
    char* cursor = &empty[0];
    e.ParseContentType(&cursor, false);
    EXPECT_EQ("", e.type);
    EXPECT_STREQ("body line\r\n", cursor);
}

TEST(MimePart, FinalCarriageReturnEndsTheBlock) {
    std::string text = "Content-Type: text/plain\r";
    CMimePart p;
    char* cursor = &text[0];
    p.ParseContentType(&cursor, false);
    EXPECT_EQ("plain", p.subtype);
    EXPECT_EQ(text.c_str() + text.size(), cursor);
    EXPECT_TRUE(IsBlankLine(" \t\r"));
    EXPECT_TRUE(IsBlankLine("\r\nx"));
    EXPECT_FALSE(IsBlankLine(" x\n"));
}

TEST(MimePart, MultipartWithoutCloseLine) {
    std::string text =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b\r\n\r\nlost";
    CMimeMessage m;
    m.Parse(&text[0], false);
    ASSERT_NE(nullptr, m.rootPart);
    EXPECT_EQ(2u, m.rootPart->children.size());
}

TEST(MimePart, ReadsHeaderLineByLine) {
    std::string text =
        "Content-Type: text/plain;\r\n charset=x\r\nContent-Description: a%20b\r\n"
        "Content-ID: <cid@x>\r\n\r\nbody";
    CMimeMessage owner;
    CMimePart p;
    char* cursor = &text[0];
    p.ParseHeader(&owner, &cursor);
    owner.RestoreCut();
    EXPECT_EQ("plain", p.subtype);
    EXPECT_EQ("x", p.charset);
    EXPECT_EQ("a b", p.description);
    EXPECT_EQ("cid@x", p.contentId);
    EXPECT_STREQ("body", cursor);
}

}  // namespace
