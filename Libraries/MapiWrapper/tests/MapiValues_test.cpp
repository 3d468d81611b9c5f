#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "MAPIException.h"
#include "MapiTools.h"
#include "MapiValues.h"
#include "winlayer/mapi.h"

namespace {

TEST(CBinary, HexRoundTripAndLowerCaseDigits) {
    const BYTE bytes[] = {0x00, 0x1F, 0xA0, 0xFF};
    CBinary b;
    b.Assign(bytes, 4);
    EXPECT_EQ("001FA0FF", b.ToHex());
    CBinary back;
    back.FromHex("001FA0FF");
    EXPECT_TRUE(back == b);
    struct Case {
        const char* text;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"001", {0x00}}, {"ff", {0xFF}},  // lower-case digits read as their values
        {"Ff", {0xFF}},  {"fF", {0xFF}}, {"a0b1", {0xA0, 0xB1}}, {"", {}},
    };
    for (const Case& c : cases) {
        CBinary h;
        h.FromHex(c.text);
        EXPECT_EQ(c.bytes, std::vector<BYTE>(h.lpb, h.lpb + h.cb)) << c.text;
    }
}

TEST(CBinary, EqualityOfEmptyValuesAndCopies) {
    CBinary a, b;
    EXPECT_TRUE(a == b);
    CBinary copy(a);  // holds a block of spare bytes
    EXPECT_NE(nullptr, copy.lpb);
    EXPECT_FALSE(a == copy);
    CBinary x, y;
    x.FromHex("0102");
    y.FromHex("0103");
    EXPECT_FALSE(x == y);
    y.FromHex("0102");
    EXPECT_TRUE(x == y);
}

CPropValue Owned(const SPropValue& v) {
    CPropValue p;
    EXPECT_EQ(S_OK, p.Assign(&v));
    return p;
}

TEST(CPropValue, TextAndNumberForms) {
    LONG longs[] = {1, 2, 3};
    char a[] = "a", bb[] = "b";
    char* strings[] = {a, bb};
    BYTE bytes[] = {0xAB, 0x01};
    SPropValue v{};
    struct Case {
        ULONG tag;
        std::function<void(SPropValue&)> fill;
        std::string text;
        LONG number, longValue;
    } cases[] = {
        {PROP_TAG(PT_MV_LONG, 0x8000),
         [&](SPropValue& p) {
             p.Value.MVl = {3, longs};
         },
         "1; 2; 3", 0, 0},
        {PROP_TAG(PT_MV_STRING8, 0x8001),
         [&](SPropValue& p) {
             p.Value.MVszA = {2, strings};
         },
         "a;b", 0, 0},
        {PROP_TAG(PT_ERROR, 0x8002), [](SPropValue& p) { p.Value.err = MAPI_E_NOT_FOUND; }, "NULL",
         0, 0},
        {PROP_TAG(PT_LONG, 0x8003), [](SPropValue& p) { p.Value.l = -5; }, "-5", -5, -5},
        {PROP_TAG(PT_BOOLEAN, 0x8004), [](SPropValue& p) { p.Value.b = 1; }, "-1", 0, 1},
        {PROP_TAG(PT_BINARY, 0x8005),
         [&](SPropValue& p) {
             p.Value.bin = {2, bytes};
         },
         "AB01", 0, 0},
        {PROP_TAG(PT_STRING8, 0x8006), [&](SPropValue& p) { p.Value.lpszA = a; }, "a", 0, 0},
        {PROP_TAG(PT_DOUBLE, 0x8007), [](SPropValue& p) { p.Value.dbl = -2.75; }, "-2.75", -2, -2},
    };
    for (const Case& c : cases) {
        v = SPropValue{};
        v.ulPropTag = c.tag;
        c.fill(v);
        CPropValue p = Owned(v);
        EXPECT_EQ(c.text, p.GetString()) << std::hex << c.tag;
        EXPECT_EQ(c.number, p.GetNumber()) << std::hex << c.tag;
        EXPECT_EQ(c.longValue, p.GetLong()) << std::hex << c.tag;
    }
    EXPECT_EQ("", CPropValue().GetString());
}

TEST(CopyPropValue, DeepCopiesByType) {
    void* root = nullptr;
    ASSERT_EQ(S_OK, MAPIAllocateBuffer(sizeof(SPropValue), &root));
    SPropValue* dest = static_cast<SPropValue*>(root);

    WCHAR wide[] = u"abc";
    SPropValue w{};
    w.ulPropTag = PROP_TAG(PT_UNICODE, 0x8000);
    w.Value.lpszW = wide;
    ASSERT_EQ(S_OK, CopyPropValue(dest, &w, nullptr));
    EXPECT_NE(wide, dest->Value.lpszW);
    EXPECT_EQ(0, std::memcmp(wide, dest->Value.lpszW, 8));

    BYTE five[] = {1, 2, 3, 4, 5};
    SBinary bins[] = {{0, nullptr}, {5, five}};
    SPropValue mv{};
    mv.ulPropTag = PROP_TAG(PT_MV_BINARY, 0x8001);
    mv.Value.MVbin = {2, bins};
    ASSERT_EQ(S_OK, CopyPropValue(dest, &mv, nullptr));
    ASSERT_EQ(2u, dest->Value.MVbin.cValues);
    EXPECT_NE(bins, dest->Value.MVbin.lpbin);
    EXPECT_EQ(0u, dest->Value.MVbin.lpbin[0].cb);
    EXPECT_EQ(5u, dest->Value.MVbin.lpbin[1].cb);
    EXPECT_NE(five, dest->Value.MVbin.lpbin[1].lpb);
    EXPECT_EQ(0, std::memcmp(five, dest->Value.MVbin.lpbin[1].lpb, 5));

    size_t live = winlayer::mapi::LiveBuffers();
    SPropValue l{};
    l.ulPropTag = PR_IMPORTANCE;
    l.Value.l = 7;
    ASSERT_EQ(S_OK, CopyPropValue(dest, &l, nullptr));
    EXPECT_EQ(7, dest->Value.l);
    EXPECT_EQ(live, winlayer::mapi::LiveBuffers());
    MAPIFreeBuffer(root);
}

TEST(CompareBinary, CountsThenUnsignedBytes) {
    BYTE a[] = {1, 2, 3}, b[] = {1, 2, 3, 4}, c[] = {0x80}, d[] = {0x7F};
    EXPECT_EQ(-1, CompareBinary({3, a}, {4, b}));
    EXPECT_EQ(1, CompareBinary({1, c}, {1, d}));
    EXPECT_EQ(-1, CompareBinary({1, d}, {1, c}));
    EXPECT_EQ(0, CompareBinary({0, nullptr}, {0, nullptr}));
}

// Rows of one or two columns built in MAPI memory.
SRowSet* MakeRows(const std::vector<std::vector<SPropValue>>& cells) {
    void* block = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(cells.size() ? cells.size() : 1)), &block);
    auto* rows = static_cast<SRowSet*>(block);
    rows->cRows = static_cast<ULONG>(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        void* values = nullptr;
        MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (cells[i].size() + 1)), &values);
        auto* v = static_cast<SPropValue*>(values);
        for (size_t k = 0; k < cells[i].size(); ++k) CopyPropValue(&v[k], &cells[i][k], v);
        rows->aRow[i].cValues = static_cast<ULONG>(cells[i].size());
        rows->aRow[i].lpProps = v;
    }
    return rows;
}

SPropValue Text(const char* s) {
    SPropValue v{};
    v.ulPropTag = PR_SUBJECT;
    v.Value.lpszA = const_cast<char*>(s);
    return v;
}

TEST(CRowSet, BoundsAndIndexedLookups) {
    BYTE key[] = {0xDE, 0xAD};
    SPropValue bin{};
    bin.ulPropTag = PR_ENTRYID;
    bin.Value.bin = {2, key};
    CRowSet rows(MakeRows({{Text("x"), bin},
                           {Text("y")},  // a row too short for column 1
                           {Text("dup")},
                           {Text("dup")},
                           {Text("dup")}}));
    EXPECT_EQ(nullptr, rows.GetProp(5, 0).value);  // row equal to the count
    EXPECT_EQ(nullptr, rows.GetProp(1, 1).value);  // column beyond the row
    EXPECT_EQ(nullptr, rows.FindProp(9, PR_SUBJECT).value);
    EXPECT_EQ(2, rows.FindIndexed(0, "dup"));
    EXPECT_EQ(-1, rows.FindIndexed(0, "none"));
    EXPECT_EQ(-1, rows.FindIndexed(7, "x"));  // no such column
    LONG* list = nullptr;
    EXPECT_EQ(3, rows.FindAllIndexed(0, "dup", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3, list[0]);
    EXPECT_EQ(2, list[1]);
    EXPECT_EQ(3, list[2]);
    EXPECT_EQ(4, list[3]);
    MAPIFreeBuffer(list);
    EXPECT_EQ(0, rows.FindIndexedBinary(1, {2, key}));
    EXPECT_EQ(0, rows.FindBinary(1, {2, key}));
    EXPECT_EQ(2, rows.FindString(0, "dup"));

    CRowSet empty;
    EXPECT_EQ(-1, empty.FindAllIndexed(0, "x", &list));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(-1, empty.FindIndexed(0, "x"));
}

TEST(CSortOrderSet, GrowsAndKeepsKeys) {
    CSortOrderSet s;
    s.SetSize(1);
    s.set->aSort[0] = {PR_SUBJECT, TABLE_SORT_DESCEND};
    s.SetSize(3);
    EXPECT_EQ(3u, s.set->cSorts);
    EXPECT_EQ(PR_SUBJECT, s.set->aSort[0].ulPropTag);
    EXPECT_EQ(0u, s.set->aSort[1].ulPropTag);
}

}  // namespace

namespace {

TEST(CPropValue, NumbersBeyondThe32BitRangeSaturate) {
    struct Case {
        double value;
        LONG want;
    } cases[] = {{1e12, 2147483647}, {-1e12, -2147483647 - 1}, {-7.9, -7},
                 {2147483647.5, 2147483647}, {0.0 / 0.0, 0}};
    for (const Case& c : cases) {
        SPropValue v{};
        v.ulPropTag = PROP_TAG(PT_DOUBLE, 0x6700);
        v.Value.dbl = c.value;
        EXPECT_EQ(c.want, CPropValue(&v, false).GetLong()) << c.value;
        v.ulPropTag = PROP_TAG(PT_R4, 0x6700);
        v.Value.flt = static_cast<float>(c.value);
        if (c.value == c.value && c.value > -1e9 && c.value < 1e9)
            EXPECT_EQ(c.want, CPropValue(&v, false).GetLong()) << c.value;
    }
}

// The failure paths of the value holders leave nothing half made.
TEST(CPropValue, FailurePathsLeaveSoundValues) {
    ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
    size_t live = winlayer::mapi::LiveBuffers();
    {
        // A cell of another structure has no block to chain a text to.
        SPropValue cell{};
        cell.ulPropTag = PR_SUBJECT;
        cell.Value.lpszA = const_cast<char*>("cell");
        CPropValue borrowed(&cell, false);
        EXPECT_THROW(borrowed.SetString("new"), CMAPIException);
        EXPECT_STREQ("cell", cell.Value.lpszA);

        // A failed copy leaves the holder empty.
        CPropValue held;
        winlayer::mapi::InjectFailure("MAPIAllocateMore", MAPI_E_NOT_ENOUGH_MEMORY);
        EXPECT_THROW(held.Assign(&cell), CMAPIException);
        winlayer::mapi::ClearFailures();
        EXPECT_EQ(nullptr, held.value);

        // A copy of an empty array points at nothing of the source's.
        LONG none[1] = {7};
        SPropValue empty{};
        empty.ulPropTag = PROP_TAG(PT_MV_LONG, 0x6701);
        empty.Value.MVl.cValues = 0;
        empty.Value.MVl.lpl = none;
        ASSERT_EQ(S_OK, held.Assign(&empty));
        EXPECT_EQ(0u, held.value->Value.MVl.cValues);
        EXPECT_EQ(nullptr, held.value->Value.MVl.lpl);

        // A value given as its own parent is replaced and freed.
        SPropValue* own = nullptr;
        ASSERT_EQ(S_OK, MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&own)));
        own->ulPropTag = PR_SUBJECT_W;
        own->Value.lpszW = nullptr;
        ReplaceWithWideString(&own, u"wide", own);
        EXPECT_EQ(std::u16string(u"wide"), own->Value.lpszW);
        MAPIFreeBuffer(own);
    }
    EXPECT_EQ(live, winlayer::mapi::LiveBuffers());
    MAPIUninitialize();
}

}  // namespace
