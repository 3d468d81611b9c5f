/*
 * Tests the tokenizer's free functions: which bytes count as word delimiters, how NextWord splits
 * text and lower-cases it, how long runs are cut after 258 characters, RTF-to-text conversion with
 * hex escapes, Received-field tokens and HTML tag stripping. NextWord and NextReceivedToken both
 * advance a caller-held cursor and set it to null once the text is used up, so every test drains
 * the cursor until it is null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tokenizer.h"

namespace {

// Collects every word NextWord returns, empty ones included, until the cursor becomes null.
std::vector<std::string> Words(const char* text, bool lowerCase) {
    std::vector<std::string> words;
    const char* cursor = text;
    while (cursor) words.push_back(NextWord(&cursor, lowerCase));
    return words;
}

TEST(Tokenizer, DelimiterClasses) {
    for (const char* p = "<>+&-({[%$)]}:=#,.?'*_\"/@; \t\r\n"; *p; ++p)
        EXPECT_TRUE(IsWordDelimiter(static_cast<unsigned char>(*p))) << *p;
    for (const char* p = "!\\^`|~azAZ09\x7f"; *p; ++p)
        EXPECT_FALSE(IsWordDelimiter(static_cast<unsigned char>(*p))) << *p;
    EXPECT_TRUE(IsWordDelimiter(0x01));
    EXPECT_TRUE(IsWordDelimiter(0x80));
    EXPECT_TRUE(IsWordDelimiter(0xFF));
}

TEST(Tokenizer, NextWordSplitsAndLowerCases) {
    // "off." ends in a delimiter, so one last empty word comes out before the cursor goes null.
    EXPECT_EQ((std::vector<std::string>{"buy", "now!!!", "at", "cheap", "pills", "", "off", ""}),
              Words("Buy NOW!!! at cheap-pills, 100% off.", true));
    EXPECT_EQ("NOW!!!", Words("Buy NOW!!!", false)[1]);
    EXPECT_EQ((std::vector<std::string>{"can", "t"}), Words("can't", false));
}

TEST(Tokenizer, NextWordEndsWithNullCursor) {
    const char* cursor = "";
    EXPECT_EQ("", NextWord(&cursor, false));
    EXPECT_EQ(nullptr, cursor);
    cursor = "  ;;  ";
    EXPECT_EQ("", NextWord(&cursor, false));
    EXPECT_EQ(nullptr, cursor);
    EXPECT_EQ("", NextWord(&cursor, false));  // a null cursor stays null
    cursor = "word";
    EXPECT_EQ("word", NextWord(&cursor, false));
    EXPECT_EQ(nullptr, cursor);
}

TEST(Tokenizer, LongRunsAreCutAfter258Characters) {
    std::string run(600, 'a');
    std::vector<std::string> words = Words(run.c_str(), false);
    ASSERT_EQ(3u, words.size());
    EXPECT_EQ(258u, words[0].size());
    EXPECT_EQ(258u, words[1].size());
    // Each cut drops the character after it: 258 + 1 + 258 + 1 + 82 = 600.
    EXPECT_EQ(82u, words[2].size());
}

TEST(Tokenizer, WordCutAtTheVeryEndNeverConsumesTheNul) {
    // Exactly 258 characters, then the end: the cut must not step over the NUL.
    std::string text(258, 'b');
    const char* cursor = text.c_str();
    EXPECT_EQ(258u, NextWord(&cursor, false).size());
    EXPECT_EQ(nullptr, cursor);
    text += 'c';  // one more: lost, and then the text ends
    cursor = text.c_str();
    EXPECT_EQ(258u, NextWord(&cursor, false).size());
    ASSERT_NE(nullptr, cursor);
    // The 'c' at index 258 is dropped, leaving the cursor on the NUL; the next call returns "" and
    // nulls it.
    EXPECT_EQ(text.c_str() + 259, cursor);
    EXPECT_EQ("", NextWord(&cursor, false));
    EXPECT_EQ(nullptr, cursor);
}

TEST(Tokenizer, RtfToText) {
    struct Case {
        const char* rtf;
        const char* text;
    } cases[] = {
        {"{\\rtf1\\ansi Gr\\'fc\\'dfe\\par}",
         "Gr\xfc\xdf"
         "e"},
        {"ab\\", "ab"},   // a final backslash
        {"ab\\'", "ab"},  // cut inside \'hh
        {"ab\\'4", "ab"},
        {"ab\\'41", "abA"},
        {"a\\'00b", "ab"},              // a zero byte is not written
        {"x\\b bold\\b0 y", "xboldy"},  // the blank after a control word goes too
        {"{}", ""},
    };
    for (const Case& c : cases) {
        // The buffer fits the RTF plus a NUL and is filled with '#', so a missing terminator shows
        // up in EXPECT_STREQ.
        std::string out(strlen(c.rtf) + 1, '#');
        RtfToText(c.rtf, &out[0]);
        EXPECT_STREQ(c.text, out.c_str()) << c.rtf;
    }
    EXPECT_EQ(10, HexDigitValue('a'));
    EXPECT_EQ(15, HexDigitValue('F'));
    EXPECT_EQ(9, HexDigitValue('9'));
    // No range check is done: a letter maps to its upper-case code minus 55, so 'g' gives 16.
    EXPECT_EQ('G' - 55, HexDigitValue('g'));
}

TEST(Tokenizer, NextReceivedToken) {
    const char* cursor = "from gw (gw [192.0.2.7]) by hub;\r\n Mon, 1 Jan";
    std::vector<std::string> tokens;
    while (cursor) tokens.push_back(NextReceivedToken(&cursor));
    // A bracketed group stays one token, blanks included; ';' is a token of its own; the line
    // break and fold blank are skipped.
    EXPECT_EQ((std::vector<std::string>{"from", "gw", "(gw [192.0.2.7])", "by", "hub", ";", "Mon,",
                                        "1", "Jan"}),
              tokens);
    cursor = "a(b; c";  // a group the end cuts short ends the token
    EXPECT_EQ("a(b; c", NextReceivedToken(&cursor));
    EXPECT_EQ(nullptr, cursor);
    std::string longToken(300, 'x');
    cursor = longToken.c_str();
    EXPECT_EQ(258u, NextReceivedToken(&cursor).size());
    // As in NextWord, the character after the 258-character cut is skipped, so the cursor lands at
    // 259.
    EXPECT_EQ(longToken.c_str() + 259, cursor);
}

TEST(Tokenizer, StripHtmlTags) {
    EXPECT_EQ("hello world", StripHtmlTags("<P>Hello <b>World</b>"));
    // Text after an unclosed '<' is dropped, and what is left is lower-cased.
    EXPECT_EQ("a", StripHtmlTags("A<unclosed tag"));
}

}  // namespace
