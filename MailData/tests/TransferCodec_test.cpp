#include <gtest/gtest.h>

#include <string>

#include "MailData.h"

namespace {

void SetBody(CMimePart& p, const std::string& text) {
    p.body.SetData(static_cast<int>(text.size()), text.data());
}
std::string Body(const CMimePart& p) {
    return std::string(p.body.GetText(), static_cast<size_t>(p.BodySize()));
}

TEST(TransferCodec, RegistryHoldsQuotedPrintableThenBase64) {
    ASSERT_EQ(2u, TransferCodecs().size());
    EXPECT_NE(nullptr, dynamic_cast<CQuotedPrintableCodec*>(TransferCodecs()[0]));
    EXPECT_NE(nullptr, dynamic_cast<CBase64Codec*>(TransferCodecs()[1]));
}

TEST(TransferCodec, DecodesByTransferEncoding) {
    struct Case {
        const char* type;
        const char* encoding;
        const char* body;
        std::string decoded;
    } cases[] = {
        {"text", "Quoted-Printable", "a=3Db", "a=b"},
        {"multipart", "", "a=3Db", "a=b"},
        {"text", "", "a=3Db", "a=3Db"},
        {"text", "BASE64", "QUJD\r\nREVG\r\n", "ABCDEF"},
        {"text", "base64", "AAEC", std::string("\0\1\2", 3)},
        {"text", "7bit", "a=3Db", "a=3Db"},
    };
    for (const Case& c : cases) {
        CMimePart p;
        p.type = c.type;
        p.transferEncoding = c.encoding;
        SetBody(p, c.body);
        p.encoded = true;
        p.Decode();
        EXPECT_EQ(c.decoded, Body(p)) << c.encoding << " " << c.body;
        EXPECT_FALSE(p.encoded);
    }
}

TEST(TransferCodec, EncodesOnlyExactLowerCaseNames) {
    CMimePart upper;
    upper.transferEncoding = "Quoted-Printable";
    SetBody(upper, "a=b");
    upper.Encode();
    EXPECT_EQ("a=b", Body(upper));
    EXPECT_TRUE(upper.encoded);

    CMimePart lower;
    lower.transferEncoding = "quoted-printable";
    SetBody(lower, "a=b \xE4");
    lower.Encode();
    EXPECT_EQ("a=3Db =E4", Body(lower));
}

TEST(TransferCodec, Base64Encoding) {
    struct Case {
        std::string input;
        std::string output;
    } cases[] = {
        {"ABC", "QUJD\r\n\r\n"},
        {"AB", "QUI=\r\n\r\n"},
        {"A", "QQ==\r\n\r\n"},
        {"", "\r\n\r\n"},
        {std::string(57, 'x'), std::string(76, '?') + "\r\n\r\n\r\n"},
    };
    for (const Case& c : cases) {
        CMimePart p;
        p.transferEncoding = "base64";
        SetBody(p, c.input);
        p.Encode();
        std::string out = Body(p);
        if (c.input.size() == 57) {
            ASSERT_EQ(c.output.size(), out.size());
            EXPECT_EQ("\r\n\r\n\r\n", out.substr(76));
            EXPECT_EQ(c.input, Base64Decode(out.c_str()));
        } else {
            EXPECT_EQ(c.output, out);
        }
    }
    // Binary data with NUL bytes goes through whole.
    std::string binary("\0\xff\x10\0", 4);
    CMimePart b;
    b.transferEncoding = "base64";
    SetBody(b, binary);
    b.Encode();
    EXPECT_EQ(binary, Base64Decode(b.body.GetText()));
}

TEST(TransferCodec, EncodeGroupWritesLineBreakEvery76Characters) {
    char out[200];
    char* cursor = out;
    int lineCount = 0;
    const unsigned char bytes[3] = {'a', 'b', 'c'};
    for (int i = 0; i < 19; ++i) Base64EncodeGroup(bytes, &cursor, &lineCount, 3);
    EXPECT_EQ(78, cursor - out);
    EXPECT_EQ(0, lineCount);
    Base64EncodeGroup(bytes, &cursor, &lineCount, 0);
    EXPECT_EQ(78, cursor - out);
}

}  // namespace
