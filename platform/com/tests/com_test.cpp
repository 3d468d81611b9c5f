/*
 * Checks the COM layer through its public calls: BSTR layout, VariantChangeType in both
 * directions, variant copy ownership, variant-time round trips, GUID text, the memory stream,
 * class registration by ProgID and the comdef holders. Var wraps a VARIANT so each test clears
 * what it creates, and Text decodes a BSTR result by its stored length. Thing and ThingFactory
 * form a minimal IDispatch server, and g_live counts live Thing objects so the factory test can
 * show that the last Release deletes the created object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "objbase.h"
#include "winlayer/com.h"

namespace {

// The temporary string lives until the end of the full expression, so passing W(...).c_str()
// straight into a call is valid.
std::u16string W(const char* s) {
    return winlayer::com::Utf8ToUtf16(s);
}

// Clears the VARIANT on scope exit, so each BSTR or interface a test leaves in one is freed or
// released.
struct Var {
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
};

// Decodes by the stored length, so a string with embedded zeros still compares in full.
std::string Text(const VARIANT& v) {
    EXPECT_EQ(v.vt, VT_BSTR);
    return winlayer::com::Utf16ToUtf8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
}

// The literal holds four characters with a zero in the middle. The length comes from the prefix,
// not a scan, and the terminator is written just past index 3.
TEST(Bstr, LengthPrefixAndEmbeddedNul) {
    const char16_t text[] = u"ab\0c";
    BSTR b = SysAllocStringLen(text, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 4u);
    EXPECT_EQ(SysStringByteLen(b), 8u);
    EXPECT_EQ(b[4], 0);
    SysFreeString(b);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(Variant, ChangeTypeToText) {
    struct Case {
        VARTYPE vt;
        double value;
        const char* text;
    } cases[] = {
        {VT_I4, -5, "-5"},
        {VT_I2, 12, "12"},
        {VT_R8, 0.5, "0.5"},
        {VT_R8, 1e20, "1E+20"},
        {VT_BOOL, 1, "-1"},
        {VT_BOOL, 0, "0"},
        {VT_CY, 1.5, "1.5"},
        {VT_DATE, 2.5, "1900-01-01 12:00:00"},
        {VT_DATE, 2.0, "1900-01-01"},
    };
    // src and dst are declared inside the loop, so every case starts from empty variants.
    for (const auto& c : cases) {
        Var src, dst;
        src.v.vt = c.vt;
        switch (c.vt) {
            case VT_I4:
                src.v.lVal = static_cast<LONG>(c.value);
                break;
            case VT_I2:
                src.v.iVal = static_cast<SHORT>(c.value);
                break;
            case VT_R8:
                src.v.dblVal = c.value;
                break;
            case VT_BOOL:
                src.v.boolVal = c.value ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            case VT_CY:
                // CY holds ten-thousandths, so 1.5 is stored as 15000 and is expected to print as
                // "1.5".
                src.v.cyVal.int64 = static_cast<LONGLONG>(c.value * 10000);
                break;
            case VT_DATE:
                src.v.date = c.value;
                break;
        }
        ASSERT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_BSTR), S_OK) << c.text;
        EXPECT_EQ(Text(dst.v), c.text);
    }
}

// One dst is reused for every conversion; each successful call clears its previous value before
// storing the new one, so nothing leaks.
TEST(Variant, TextToNumbersAndErrors) {
    Var src, dst;
    src.v.vt = VT_BSTR;
    src.v.bstrVal = SysAllocString(W(" 42 ").c_str());
    ASSERT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_I4), S_OK);
    EXPECT_EQ(dst.v.lVal, 42);
    ASSERT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_R8), S_OK);
    EXPECT_EQ(dst.v.dblVal, 42.0);
    // Replaces the BSTR in src in place and frees the old one.
    SysReAllocString(&src.v.bstrVal, W("abc").c_str());
    EXPECT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_I4), DISP_E_TYPEMISMATCH);
    SysReAllocString(&src.v.bstrVal, W("99999999999").c_str());
    // The text fits in 64 bits, so the overflow comes from the VT_I4 range check, not from
    // parsing.
    EXPECT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_I4), DISP_E_OVERFLOW);
    SysReAllocString(&src.v.bstrVal, W("2026-12-15 19:30:10").c_str());
    ASSERT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_DATE), S_OK);
    SYSTEMTIME st;
    ASSERT_TRUE(VariantTimeToSystemTime(dst.v.date, &st));
    EXPECT_EQ(st.wYear, 2026);
    EXPECT_EQ(st.wMonth, 12);
    EXPECT_EQ(st.wDay, 15);
    EXPECT_EQ(st.wHour, 19);
    EXPECT_EQ(st.wSecond, 10);
    SysReAllocString(&src.v.bstrVal, W("true").c_str());
    ASSERT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_BOOL), S_OK);
    EXPECT_EQ(dst.v.boolVal, VARIANT_TRUE);
}

// The expected results follow ties-to-even rounding, not rounding half away from zero.
TEST(Variant, RealToIntegerRoundsHalfToEven) {
    Var src, dst;
    src.v.vt = VT_R8;
    for (auto [in, out] : {std::pair{2.5, 2}, {3.5, 4}, {-2.5, -2}, {2.4, 2}}) {
        src.v.dblVal = in;
        ASSERT_EQ(VariantChangeType(&dst.v, &src.v, 0, VT_I4), S_OK);
        EXPECT_EQ(dst.v.lVal, out) << in;
    }
}

// Different pointers show a real duplicate. Both Var destructors free their own string, and that
// works only because the buffers are separate.
TEST(Variant, CopyDuplicatesStringAndClearFrees) {
    Var a, b;
    a.v.vt = VT_BSTR;
    a.v.bstrVal = SysAllocString(W("x").c_str());
    ASSERT_EQ(VariantCopy(&b.v, &a.v), S_OK);
    EXPECT_NE(a.v.bstrVal, b.v.bstrVal);
    EXPECT_EQ(Text(b.v), "x");
}

// The years 1601 and 1899 fall before day 0 (1899-12-30), so they run through the negative
// encoding where the time fraction is subtracted.
TEST(VariantTime, RoundTripsDatesBeforeAndAfterEpoch) {
    for (WORD year : {1601, 1899, 1900, 2000, 2038, 9999}) {
        // The fields are in order year, month, day of week, day, hour, minute, second,
        // milliseconds; the day of week is never read.
        SYSTEMTIME st{year, 3, 0, 7, 6, 5, 4, 0};
        double d;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
        SYSTEMTIME back;
        ASSERT_TRUE(VariantTimeToSystemTime(d, &back));
        EXPECT_EQ(back.wYear, year);
        EXPECT_EQ(back.wMonth, 3);
        EXPECT_EQ(back.wDay, 7);
        EXPECT_EQ(back.wHour, 6);
        EXPECT_EQ(back.wMinute, 5);
        EXPECT_EQ(back.wSecond, 4);
    }
}

// The buffer size of 39 includes the terminator. A last group one digit short must be rejected
// with CO_E_CLASSSTRING.
TEST(Guid, TextRoundTrip) {
    GUID g;
    ASSERT_EQ(CLSIDFromString(W("{00020329-0000-0000-C000-000000000046}").c_str(), &g), S_OK);
    EXPECT_EQ(g.Data1, 0x00020329u);
    EXPECT_EQ(g.Data4[0], 0xC0);
    OLECHAR buf[39];
    ASSERT_EQ(StringFromGUID2(g, buf, 39), 39);
    EXPECT_EQ(winlayer::com::Utf16ToUtf8(buf), "{00020329-0000-0000-C000-000000000046}");
    EXPECT_EQ(CLSIDFromString(W("{00020329-0000-0000-C000-00000000004}").c_str(), &g),
              CO_E_CLASSSTRING);
}

// The stream is created over "abc", is writable, and hands its whole contents to the lambda on
// commit. The test expects a read past the end to return S_OK with 0 bytes, and a stream changed
// after Commit to commit again on its last Release.
TEST(Stream, ReadWriteSeekStatCommit) {
    std::string committed;
    IStream* s = nullptr;
    ASSERT_EQ(winlayer::com::CreateMemoryStream(
                  "abc", true,
                  [&](const std::string& d) {
                      committed = d;
                      return S_OK;
                  },
                  &s),
              S_OK);
    LARGE_INTEGER zero{};
    ULARGE_INTEGER pos;
    ASSERT_EQ(s->Seek(zero, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 3u);
    ULONG n = 0;
    ASSERT_EQ(s->Write("de", 2, &n), S_OK);
    EXPECT_EQ(n, 2u);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 5u);
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buf[8] = {};
    ASSERT_EQ(s->Read(buf, 8, &n), S_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buf), "abcde");
    ASSERT_EQ(s->Read(buf, 8, &n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(s->Commit(0), S_OK);
    EXPECT_EQ(committed, "abcde");
    ULARGE_INTEGER size;
    size.QuadPart = 1;
    ASSERT_EQ(s->SetSize(size), S_OK);
    IStream* q = nullptr;
    // QueryInterface adds a reference, so releasing q leaves the count at 1, the reference held by
    // s.
    ASSERT_EQ(s->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&q)), S_OK);
    EXPECT_EQ(q->Release(), 1u);
    s->Release();  // changed after the commit: committed on release
    EXPECT_EQ(committed, "a");
}

// Even on failure, Write is expected to set the byte count to 0, which is why n starts at 7.
TEST(Stream, ReadOnlyRejectsWrites) {
    IStream* s = nullptr;
    ASSERT_EQ(winlayer::com::CreateMemoryStream("abc", false, nullptr, &s), S_OK);
    ULONG n = 7;
    EXPECT_EQ(s->Write("x", 1, &n), STG_E_ACCESSDENIED);
    EXPECT_EQ(n, 0u);
    s->Release();
}

// A tiny automation object for the factory table.
DEFINE_GUID(CLSID_Thing, 0x12345678, 0x1111, 0x2222, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44,
            0x44);
// Counts live Thing objects so the factory test can check that the last Release deletes one.
std::atomic<int> g_live{0};

// Starts with one reference, owned by whoever created it. It answers only IUnknown and IDispatch,
// which lets CoCreateInstanceEx report a partial success.
class Thing final : public IDispatch {
public:
    Thing() { ++g_live; }
    ~Thing() { --g_live; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs;
        if (!n) delete this;
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* c) override { return *c = 0, S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Looks only at the first name: "Answer" maps to DISPID 7, and anything else is
    // DISP_E_UNKNOWNNAME.
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        *ids = std::u16string(names[0]) == u"Answer" ? 7 : DISPID_UNKNOWN;
        return *ids == 7 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    // Writes VT_I4 42 into result without clearing it first, so the caller must pass an empty
    // VARIANT.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                        UINT*) override {
        if (id != 7) return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_I4;
        result->lVal = 42;
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
};

// Lives on the stack, so Release never deletes it. refs starts at 1, so reading 1 at the end shows
// that registration and revocation balanced their references.
class ThingFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // QueryInterface adds the caller's reference and Release drops the one from construction. On
    // success the caller holds the only reference; on failure the object is deleted at once. The
    // outer pointer is ignored.
    STDMETHODIMP CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        auto* t = new Thing;
        HRESULT hr = t->QueryInterface(riid, ppv);
        t->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    std::atomic<ULONG> refs{1};
};

// The ProgID is unknown before registration and afterwards is found in a different letter case.
// One of the two requested interfaces is missing, hence CO_S_NOTALLINTERFACES. Once the object is
// released and the class revoked, creation fails and the factory's count is back to 1.
TEST(Factory, ProgIdCreatesRegisteredObject) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(W("Thing.Application").c_str(), &clsid), CO_E_CLASSSTRING);
    ThingFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie),
              S_OK);
    winlayer::com::RegisterProgID("Thing.Application", CLSID_Thing);
    ASSERT_EQ(CLSIDFromProgID(W("thing.application").c_str(), &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_Thing);
    MULTI_QI qi[2] = {{&IID_IDispatch, nullptr, S_OK}, {&IID_IStream, nullptr, S_OK}};
    ASSERT_EQ(CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 2, qi),
              CO_S_NOTALLINTERFACES);
    ASSERT_EQ(qi[0].hr, S_OK);
    EXPECT_EQ(qi[1].hr, E_NOINTERFACE);
    auto* disp = static_cast<IDispatch*>(qi[0].pItf);
    OLECHAR name[] = u"Answer";
    LPOLESTR names[] = {name};
    DISPID id;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    Var result;
    DISPPARAMS none{};
    ASSERT_EQ(disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result.v, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.v.lVal, 42);
    // The only reference to the object is the one in disp, so releasing it must bring the count to
    // 0.
    EXPECT_EQ(g_live.load(), 1);
    disp->Release();
    EXPECT_EQ(g_live.load(), 0);
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    // Reuses qi with a count of 1 after revocation, and only the return code is checked.
    EXPECT_EQ(CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, qi),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(factory.refs.load(), 1u);
}

}  // namespace

#include "comdef.h"

namespace {

TEST(ComSupport, BstrAndVariantHoldersConvertAndThrow) {
    // The test expects each narrow byte to become one UTF-16 unit, and the narrow view to give
    // back the same bytes.
    _bstr_t b("Gr\xFC\xDF");
    EXPECT_EQ(b.length(), 4u);
    EXPECT_EQ(std::u16string(static_cast<const WCHAR*>(b)), u"Gr\u00fc\u00df");
    EXPECT_STREQ(static_cast<const char*>(b), "Gr\xFC\xDF");
    // c starts as a copy of b, so appending to c must leave b unchanged, as the next check shows.
    _bstr_t c = b;
    c += _bstr_t("!");
    EXPECT_STREQ(static_cast<const char*>(c), "Gr\xFC\xDF!");
    EXPECT_STREQ(static_cast<const char*>(b), "Gr\xFC\xDF");
    _variant_t v(42);
    EXPECT_STREQ(static_cast<const char*>(static_cast<_bstr_t>(v)), "42");
    _variant_t text("nope");
    try {
        // Text that is not numeric fails the VT_I4 conversion, and the holder is expected to throw
        // that result as _com_error.
        LONG l = text;
        (void)l;
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), DISP_E_TYPEMISMATCH);
    }
}

}  // namespace
