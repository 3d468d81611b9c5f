// Stream and buffer serialisation, raw properties, conversions.
#include <cstring>

#include "ComHold.h"
#include "MapiFixture.h"
#include "MapiTools.h"
#include "winlayer/com.h"

namespace {

IStream* MemoryStream(const std::string& data) {
    IStream* s = nullptr;
    winlayer::com::CreateMemoryStream(data, true, nullptr, &s);
    return s;
}

void Rewind(IStream* s) {
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
}

TEST(StreamFunctions, RoundTripAndCountsBoundedByTheBytesLeft) {
    ComHold<IStream> s(MemoryStream(""));
    BYTE bytes[] = {1, 2, 3};
    ASSERT_EQ(S_OK, StreamWriteLong(s.get(), -7));
    ASSERT_EQ(S_OK, StreamWriteBinary(s.get(), {3, bytes}));
    ASSERT_EQ(S_OK, StreamWriteString(s.get(), "text"));
    Rewind(s.get());
    LONG l = 0;
    EXPECT_EQ(S_OK, StreamReadLong(s.get(), &l));
    EXPECT_EQ(-7, l);
    SBinary b{};
    EXPECT_EQ(S_OK, StreamReadBinary(s.get(), &b, nullptr));
    EXPECT_EQ(3u, b.cb);
    EXPECT_EQ(0, std::memcmp(bytes, b.lpb, 3));
    MAPIFreeBuffer(b.lpb);
    std::string text;
    EXPECT_EQ(S_OK, StreamReadString(s.get(), &text));
    EXPECT_EQ("text", text);

    // Counts larger than the data are refused, not read past.
    const char huge[] = {'\xff', '\xff', '\xff', '\x7f', 'a', 'b'};
    for (auto read : {+[](IStream* st) {
                          SBinary x{};
                          return StreamReadBinary(st, &x, nullptr);
                      },
                      +[](IStream* st) {
                          std::string t;
                          return StreamReadString(st, &t);
                      }}) {
        ComHold<IStream> bad(MemoryStream(std::string(huge, sizeof huge)));
        EXPECT_TRUE(FAILED(read(bad.get())));
    }
    ComHold<IStream> shortLong(MemoryStream("ab"));
    EXPECT_TRUE(FAILED(StreamReadLong(shortLong.get(), &l)));
}

TEST(BufferFunctions, GrowByStepsAndReadBackWithinBounds) {
    CGrowBuffer buffer(4);
    BufferAppendInt(buffer, 1);
    EXPECT_EQ(4, buffer.capacity);
    BufferAppendInt(buffer, 2);  // exactly full: one more step
    EXPECT_EQ(8, buffer.capacity);
    BufferAppendString(buffer, "abc");
    BufferAppendShortString(buffer, "");
    EXPECT_EQ(-1, BufferAppendShortString(buffer, std::string(256, 'x').c_str()));
    const char* cursor = buffer.begin;
    const char* end = buffer.pos;
    LONG v = 0;
    std::string s;
    EXPECT_TRUE(BufferReadInt(cursor, end, &v));
    EXPECT_EQ(1, v);
    EXPECT_TRUE(BufferReadInt(cursor, end, &v));
    EXPECT_TRUE(BufferReadString(cursor, end, &s));
    EXPECT_EQ("abc", s);
    const char* before = cursor;
    EXPECT_TRUE(BufferReadShortString(cursor, end, &s));
    EXPECT_EQ("", s);
    EXPECT_EQ(2, cursor - before);
    EXPECT_EQ(end, cursor);
    EXPECT_FALSE(BufferReadInt(cursor, end, &v));
    // A length beyond the end is refused and the cursor stays.
    const char bad[] = {'\x10', 0, 0, 0, 'a', 0};
    const char* c = bad;
    EXPECT_FALSE(BufferReadString(c, bad + sizeof bad, &s));
    EXPECT_EQ(bad, c);
    const char badShort[] = {'\x09', 'a', 0};
    c = badShort;
    EXPECT_FALSE(BufferReadShortString(c, badShort + sizeof badShort, &s));
}

TEST(Conversions, HexGuidsAndLists) {
    const char* text = "aAfF09";
    const char* p = text;
    EXPECT_EQ(10, ReadHexDigit(p));
    EXPECT_EQ(10, ReadHexDigit(p));
    EXPECT_EQ(0xFF, ReadHexByte(p));
    EXPECT_EQ("00020329-0000-0000-C000-000000000046", GuidToText(PS_PUBLIC_STRINGS));
    GUID g{};
    ASSERT_TRUE(GuidFromText("00020329-0000-0000-C000-000000000046", &g));
    EXPECT_TRUE(g == PS_PUBLIC_STRINGS);
    EXPECT_FALSE(GuidFromText("0002", &g));
    g = GUID{};
    ASSERT_TRUE(GuidFromHex("2903020000000000C000000000000046", &g));
    EXPECT_TRUE(g == PS_PUBLIC_STRINGS);
    EXPECT_FALSE(GuidFromHex("2903", &g));
    std::vector<std::string> pieces;
    SplitList("1;;2;3", pieces);
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), pieces);
    pieces.clear();
    SplitList(";;", pieces);
    EXPECT_EQ((std::vector<std::string>{";;"}), pieces);
    BYTE known[16] = {0x54, 0x94, 0xA1, 0xC0, 0x29, 0x7F, 0x10, 0x1B,
                      0xA5, 0x87, 0x08, 0x00, 0x2B, 0x2A, 0x25, 0x17};
    EXPECT_EQ(2, GetStoreKindFromUID({16, known}));
    EXPECT_EQ(1, GetStoreKindFromUID({15, known}));
}

// A value of tag filled from the VARIANT; released by the test.
CPropValue FromVariant(VARIANT v, ULONG tag) {
    CPropValue p;
    p.Allocate(tag);
    p.SetVariant(v);
    return p;
}

VARIANT Bstr(const char* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = _bstr_t(text).copy();
    return v;
}

TEST(Conversions, VariantToPropValueByTagType) {
    CPropValue mv = FromVariant(Bstr("1;;2;3"), PROP_TAG(PT_MV_LONG, 0x8000));
    ASSERT_EQ(static_cast<ULONG>(PT_MV_LONG), mv.Type());
    ASSERT_EQ(3u, mv.value->Value.MVl.cValues);
    EXPECT_EQ(3, mv.value->Value.MVl.lpl[2]);
    VARIANT empty;
    VariantInit(&empty);
    CPropValue time = FromVariant(empty, PROP_TAG(PT_SYSTIME, 0x8001));
    EXPECT_EQ(PROP_TAG(PT_ERROR, 0x8001), time.value->ulPropTag);
    CPropValue text = FromVariant(Bstr("abc"), PROP_TAG(PT_STRING8, 0x8002));
    EXPECT_STREQ("abc", text.value->Value.lpszA);
    CPropValue bin = FromVariant(Bstr("00ff"), PROP_TAG(PT_BINARY, 0x8003));
    ASSERT_EQ(2u, bin.value->Value.bin.cb);
    EXPECT_EQ(0xFF, bin.value->Value.bin.lpb[1]);
    VARIANT b;
    VariantInit(&b);
    b.vt = VT_BOOL;
    b.boolVal = VARIANT_TRUE;
    EXPECT_EQ(255, FromVariant(b, PROP_TAG(PT_BOOLEAN, 0x8004)).value->Value.b);
    // A number never lands in a pointer field.
    VARIANT n;
    VariantInit(&n);
    n.vt = VT_I4;
    n.lVal = 42;
    CPropValue asText = FromVariant(n, PROP_TAG(PT_STRING8, 0x8005));
    EXPECT_STREQ("42", asText.value->Value.lpszA);
    CPropValue asBinary = FromVariant(n, PROP_TAG(PT_BINARY, 0x8006));
    EXPECT_EQ(static_cast<ULONG>(PT_ERROR), asBinary.Type());
    CPropValue asDouble = FromVariant(n, PROP_TAG(PT_DOUBLE, 0x8007));
    EXPECT_DOUBLE_EQ(42.0, asDouble.value->Value.dbl);
    CPropValue mvBin = FromVariant(Bstr("0102;FF"), PROP_TAG(PT_MV_BINARY, 0x8008));
    ASSERT_EQ(2u, mvBin.value->Value.MVbin.cValues);
    EXPECT_EQ(1u, mvBin.value->Value.MVbin.lpbin[1].cb);
}

TEST_F(MapiTest, RawPropertyFunctions) {
    IMessagePtr m = NewMessage("raw");
    IMAPIProp* p = m.Get();
    EXPECT_EQ(5, GetRawLongPropDefault(p, PR_IMPORTANCE, 5));
    EXPECT_MAPI_THROW(GetRawLongProp(p, PR_IMPORTANCE), MAPI_E_NOT_FOUND,
                      "CGenMapiPropPtr::GetLongProp");
    SetRawLongProp(p, PR_IMPORTANCE, 2);
    EXPECT_EQ(2, GetRawLongProp(p, PR_IMPORTANCE));
    EXPECT_EQ("raw", GetRawStringProp(p, PR_SUBJECT));
    EXPECT_EQ("", GetRawStringPropOrEmpty(p, PR_BODY));
    EXPECT_MAPI_THROW(GetRawStringProp(p, PR_BODY), MAPI_E_NOT_FOUND, "");
    VARIANT v = HrGetProp(p, PR_IMPORTANCE);
    EXPECT_EQ(VT_BSTR, v.vt);
    EXPECT_EQ(std::string("2"), static_cast<const char*>(_bstr_t(v.bstrVal, false)));
    VARIANT none = HrGetProp(p, PR_BODY);
    EXPECT_EQ(VT_EMPTY, none.vt);
    EXPECT_EQ(S_OK, HrSetProp(p, PR_PRIORITY, Bstr("7")));
    EXPECT_EQ(7, GetRawLongProp(p, PR_PRIORITY));
    SBinary dest{};
    EXPECT_EQ(MAPI_E_NOT_FOUND, GetRawBinaryPropMapi(p, PR_RTF_COMPRESSED, &dest));
    EXPECT_EQ(nullptr, dest.lpb);
    SetFolderHomePage(m, 1, 2, "");
    CBinary page = m.GetBinaryProp(PR_FOLDER_WEBVIEWINFO);
    EXPECT_EQ(50u, page.cb);
    EXPECT_EQ(2, page.lpb[40]);
    EXPECT_EQ(0, GetStoreKind(p));
}

}  // namespace
