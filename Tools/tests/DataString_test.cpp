#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <string>
#include <type_traits>

#include "DataString.h"

namespace {

// A block has one owner: the buffer cannot be copied.
static_assert(!std::is_copy_constructible_v<CDataString>);
static_assert(!std::is_copy_assignable_v<CDataString>);

TEST(DataString, AppendsIntoDefaultBlock) {
    CDataString s;
    s.Add("abc");
    EXPECT_EQ(3, s.length);
    EXPECT_EQ(10240, s.capacity);
    EXPECT_STREQ("abc", s.buffer);
    EXPECT_EQ(s.buffer + 3, s.writePos);
}

TEST(DataString, GrowsByStepPlusTextWhenReserveRunsOut) {
    CDataString s(16, 8);
    s.Add("0123456789");
    EXPECT_EQ(34, s.capacity);
    EXPECT_STREQ("0123456789", s.buffer);
}

TEST(DataString, FinishShrinksAndNextAddReopens) {
    CDataString s;
    s.Add("abc");
    char* block = s.Finish();
    EXPECT_EQ(nullptr, s.writePos);
    EXPECT_STREQ("abc", block);
    s.Add("");  // reopens, appends nothing
    EXPECT_NE(nullptr, s.writePos);
    EXPECT_STREQ("abc", s.buffer);
    s.Finish();
    s.Add("de");
    EXPECT_STREQ("abcde", s.buffer);
    EXPECT_EQ(5, s.length);
}

TEST(DataString, SetDataHoldsBytesWithTwoNuls) {
    CDataString s;
    s.Add("old text");
    const char bytes[3] = {'x', 0, 'y'};
    EXPECT_EQ(3, s.SetData(3, bytes));
    EXPECT_EQ(3, s.capacity);
    EXPECT_EQ(0, s.length);
    EXPECT_EQ(1, s.hasData);
    EXPECT_EQ(3, s.GetSize());
    EXPECT_EQ(0, memcmp(s.buffer, "x\0y\0\0", 5));
    // Text appended afterwards replaces the data.
    s.Add("t");
    EXPECT_STREQ("t", s.buffer);
    EXPECT_EQ(0, s.hasData);
}

TEST(DataString, FormatsLongTextWhole) {
    CDataString s(16, 16);
    std::string longText(5000, 'q');
    s.AddFormat("<%s>%d", longText.c_str(), 7);
    EXPECT_EQ(std::string("<") + longText + ">7", s.buffer);
    EXPECT_EQ(5003, s.length);
}

TEST(DataString, ManySmallAppendsKeepText) {
    CDataString s(1, 0);
    std::string expect;
    for (int i = 0; i < 2000; ++i) {
        s.AddFormat("%d,", i);
        expect += std::to_string(i) + ",";
    }
    EXPECT_EQ(expect, s.buffer);
    EXPECT_GE(s.capacity, s.length + 1);
}

TEST(DataString, FreedBufferStartsOverOnAdd) {
    CDataString s;
    s.Add("abc");
    s.FreeBuffer();
    EXPECT_EQ(nullptr, s.buffer);
    EXPECT_STREQ("", s.GetText());
    s.Add("x");
    EXPECT_STREQ("x", s.buffer);
}

}  // namespace

namespace {

// A finished block is exactly its text: writing into it again in place (as a
// decoder does) and appending more must grow it first.
TEST(DataString, FinishedBlockReportsItsRealSize) {
    CDataString s(16, 8);
    s.Add("abc");
    s.Finish();
    EXPECT_EQ(4, s.capacity);
    s.writePos = s.buffer + s.length;  // reopened in place
    std::string more(500, 'x');
    s.Add(more.c_str());
    EXPECT_EQ("abc" + more, s.GetText());
    EXPECT_GE(s.capacity, s.length + 1);
}

// A block that cannot grow leaves the buffer as it was.
TEST(DataString, GrowthFailureKeepsTheContents) {
    CDataString s(16, 8);
    s.Add("abc");
    char byte = 'x';
    EXPECT_THROW(s.Add(&byte, static_cast<size_t>(INT_MAX)), std::bad_alloc);
    EXPECT_STREQ("abc", s.GetText());
    EXPECT_EQ(3, s.length);
    s.Add("d");
    EXPECT_STREQ("abcd", s.GetText());
    s.Finish();
    EXPECT_THROW(s.Add(&byte, static_cast<size_t>(INT_MAX)), std::bad_alloc);
    EXPECT_STREQ("abcd", s.GetText());
    EXPECT_THROW(s.SetData(INT_MAX - 1, &byte), std::bad_alloc);
    EXPECT_STREQ("abcd", s.GetText());
    EXPECT_THROW(s.Grow(INT_MAX), std::bad_alloc);
    s.Add("e");
    EXPECT_STREQ("abcde", s.GetText());
}

}  // namespace
