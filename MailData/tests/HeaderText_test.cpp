#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "HeaderText.h"

namespace {

std::string QpDecode(std::string s) {
    QuotedPrintableDecode(&s[0]);
    return s.c_str();
}
std::string PctDecode(std::string s) {
    PercentDecode(&s[0]);
    return s.c_str();
}
std::string QpEncode(const char* s, bool header) {
    char* out = nullptr;
    QuotedPrintableEncode(s, &out, header);
    std::string r = out;
    free(out);
    return r;
}
std::string Decoded(std::string s) {
    DecodeHeaderText(s);
    return s;
}

TEST(HeaderText, QuotedPrintableAndPercentDecoding) {
    EXPECT_EQ("a=b", QpDecode("a=3Db"));
    EXPECT_EQ("ab", QpDecode("a=\r\nb"));
    EXPECT_EQ("a zb", QpDecode("a=zb"));
    EXPECT_EQ("a ", QpDecode("a="));
    EXPECT_EQ("a \nb", QpDecode("a=\nb"));
    EXPECT_EQ("a b", PctDecode("a%20b"));
    EXPECT_EQ("a 2", PctDecode("a%2"));
    EXPECT_EQ("a ", PctDecode("a%"));
}

TEST(HeaderText, QuotedPrintableEncoding) {
    EXPECT_EQ("a=3Db", QpEncode("a=b", false));
    EXPECT_EQ("a b", QpEncode("a b", false));
    EXPECT_EQ("a=20b", QpEncode("a b", true));
    EXPECT_EQ("a=20\r\n", QpEncode("a \r\n", false));
    EXPECT_EQ("a=20\r\n", QpEncode("a \r\n", true));
    EXPECT_EQ("=E4", QpEncode("\xE4", false));
    EXPECT_EQ("=FF=80", QpEncode("\xFF\x80", false));
    // Every byte escaped: three characters each, well past the first block.
    std::string high(3000, '\xE4');
    std::string expect;
    for (int i = 0; i < 3000; ++i) expect += "=E4";
    EXPECT_EQ(expect, QpEncode(high.c_str(), false));
}

TEST(HeaderText, EncodedWords) {
    EXPECT_EQ(
        "Gr\xFC\xDF"
        "e ausBonn",
        Decoded("=?iso-8859-1?Q?Gr=FC=DFe_aus?= =?iso-8859-1?Q?Bonn?="));
    EXPECT_EQ("Hallo Welt", Decoded("=?utf-8?B?SGFsbG8=?= Welt"));
    EXPECT_EQ(" tail", Decoded("=?iso-8859-1?Z?abc?= tail"));
    EXPECT_EQ("a  b", Decoded("a =? b"));
    EXPECT_EQ("plain text", Decoded("plain text"));
    // Q words keep eating the blanks after them, also before plain text.
    EXPECT_EQ("xy", Decoded("=?a?q?x?=   y"));
}

TEST(HeaderText, BrokenEncodedWordsStayInsideTheText) {
    const char* cases[] = {"=?",       "=?a",       "=?a?",       "=?a?Q",
                           "=?a?Q?",   "=?a?Q?abc", "=?a?Q?abc?", "=?a?B?QUJD?x",
                           "x=?a?b?=", "=?=?=?",    "=?a?Q?=?="};
    for (const char* c : cases) {
        std::string s = Decoded(c);
        EXPECT_LE(s.size(), strlen(c)) << c;
    }
    EXPECT_EQ("abc", Decoded("=?a?Q?abc"));  // cut off: read as plain text
}

TEST(HeaderText, EncodingOfHeaderText) {
    EXPECT_EQ("plain", EncodeHeaderText("plain"));
    EXPECT_EQ("=?iso-8859-1?Q?Gr=FC=DFe=20aus?=", EncodeHeaderText("Gr\xFC\xDF"
                                                                   "e aus"));
    EXPECT_EQ("a=E4", EncodeIfNonAscii("a\xE4"));
    EXPECT_EQ("a b", EncodeIfNonAscii("a b"));
}

TEST(HeaderText, PlainTextOfAnyLengthComesBackWhole) {
    for (size_t n : {9997u, 9998u, 9999u, 10000u, 12000u}) {
        std::string text(n, 'x');
        EXPECT_EQ(n, Decoded(text).size()) << n;
        EXPECT_EQ(text + "ab", Decoded(text + "=?a?Q?ab?=")) << n;
    }
}

// An encoded subject reads back as it was written, whatever it holds.
TEST(HeaderText, EncodedSubjectsReadBackUnchanged) {
    const char* cases[] = {
        "Gr\xFC\xDF"
        "e a_b?=c",
        "\xE4?=", "\xFC_ _", "=?x?Q?y?= \xE9", "a=3Db \xF6", "tab\there \xC4", "\xFF",
    };
    for (const char* c : cases) {
        std::string encoded = EncodeHeaderText(c);
        EXPECT_EQ(0u, encoded.find("=?iso-8859-1?Q?")) << c;
        EXPECT_EQ(std::string::npos, encoded.find_first_of(" _\t", 15)) << encoded;
        EXPECT_EQ(c, Decoded(encoded)) << encoded;
    }
}

TEST(HeaderText, Base64AndExtendedParameters) {
    EXPECT_EQ("A", Base64Decode("QQ=="));
    EXPECT_EQ("AB", Base64Decode("QUI="));
    EXPECT_EQ("ABC", Base64Decode("QU\r\nJD"));
    EXPECT_EQ("", Base64Decode("Q"));
    std::string v = "iso-8859-1''%41b";
    EXPECT_EQ("Ab", DecodeExtendedParam(&v[0]));
    std::string cut = "x%4";
    EXPECT_EQ(2u, DecodeExtendedParam(&cut[0]).size());
    std::string end = "x%";
    EXPECT_EQ("x", DecodeExtendedParam(&end[0]));  // stops at the end of the value
    EXPECT_EQ(15, HexValue('f'));
    EXPECT_EQ(0, HexValue('g'));
    EXPECT_FALSE(IsHexChar(0));
}

SYSTEMTIME Parsed(const char* text, bool* ok) {
    FILETIME ft = {0xDEAD, 0};
    ParseMailDate(text, &ft);
    *ok = !(ft.dwLowDateTime == 0xDEAD && ft.dwHighDateTime == 0);
    SYSTEMTIME st = {};
    if (*ok) FileTimeToSystemTime(&ft, &st);
    return st;
}

TEST(HeaderText, MailDates) {
    struct Case {
        const char* text;
        bool valid;
        int year, month, day, hour, minute, second;
    } cases[] = {
        {"Mon, 14 Dec 2026 13:05:09 +0100", true, 2026, 12, 14, 12, 5, 0},
        {"14 Dec 2026 13:05:09 -0500", true, 2026, 12, 14, 13, 5, 9},
        {"14 Dec 2026 13:05:09 GMT", true, 2026, 12, 14, 13, 5, 9},
        {"14 Dec 2026 13:05:09 +0000", true, 2026, 12, 14, 13, 5, 0},
        {"Thu, 1 Jan 2026 00:30:00 +0100", true, 2025, 12, 31, 23, 30, 0},
        {"1 mar 2024 1:2:3", true, 2024, 3, 1, 1, 2, 3},
        {"14 December 2026 13:05:09", false},
        {"14 Dec 26 13:05:09", false},
        {"14 Dec 26 13:05:09 +0100", false},
        {"0 Dec 2026 13:05:09", false},
        {"31 Feb 2026 10:00:00 +0100", false},
        {"", false},
        {"Mon,", false},
        // Fewer than four characters after '+': the zone is not applied.
        {"14 Dec 2026 13:05:09 +1", true, 2026, 12, 14, 13, 5, 9},
        {"14 Dec 2026 13:05:09 +", true, 2026, 12, 14, 13, 5, 9},
        {"99999999999 Dec 2026 1:1:1", false},
    };
    for (const Case& c : cases) {
        bool ok = false;
        SYSTEMTIME st = Parsed(c.text, &ok);
        EXPECT_EQ(c.valid, ok) << c.text;
        if (!ok || !c.valid) continue;
        EXPECT_EQ(c.year, st.wYear) << c.text;
        EXPECT_EQ(c.month, st.wMonth) << c.text;
        EXPECT_EQ(c.day, st.wDay) << c.text;
        EXPECT_EQ(c.hour, st.wHour) << c.text;
        EXPECT_EQ(c.minute, st.wMinute) << c.text;
        EXPECT_EQ(c.second, st.wSecond) << c.text;
    }
}

TEST(HeaderText, FormatsDatesWithBlankPadding) {
    SYSTEMTIME st = {};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 14;
    st.wHour = 13;
    st.wMinute = 5;
    st.wSecond = 9;
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ("Mon, 14 Dec 2026 13: 5: 9 GMT", FormatMailDate(&ft));
    st.wDay = 4;
    st.wHour = 9;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    EXPECT_EQ("Fri,  4 Dec 2026  9: 5: 9 GMT", FormatMailDate(&ft));
}

}  // namespace
