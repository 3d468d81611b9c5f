#include <cmath>
#include <functional>

#include <sys/stat.h>

#include "fixture.h"
#include "winlayer/machine.h"

using namespace mapitest;

namespace {

// One value of every stored property type, written, saved, closed, reopened.
TEST_F(StoreTest, EveryPropertyTypeSurvivesSaveCloseAndReopen) {
    static short shorts[] = {-2, 7};
    static LONG longs[] = {-1, 0, 0x7FFFFFFF};
    static float floats[] = {1.5f};
    static double doubles[] = {2.25, -0.5};
    static CURRENCY curs[] = {{}};
    static double apptimes[] = {45000.25};
    static FILETIME times[] = {{1, 2}, {3, 4}};
    static LARGE_INTEGER bigs[] = {{}};
    static char a1[] = "eins", a2[] = "";
    static LPSTR strs[] = {a1, a2};
    static WCHAR w1[] = u"zwei\u00e4";
    static LPWSTR wstrs[] = {w1};
    static BYTE b1[] = {0, 1, 2}, b2[] = {0xFF};
    static SBinary bins[] = {{3, b1}, {0, nullptr}, {1, b2}};
    static GUID guids[] = {PS_PUBLIC_STRINGS, PS_MAPI};
    curs[0].int64 = 123456789;
    bigs[0].QuadPart = -42;
    static GUID guid = PSETID_Common;
    static WCHAR wide[] = u"Gr\u00fc\u00dfe \u20ac";
    static char text[] = "line1\r\nline2";

    std::vector<SPropValue> values;
    auto add = [&](ULONG type, ULONG id, auto fill) {
        SPropValue v{};
        v.ulPropTag = PROP_TAG(type, id);
        fill(v.Value);
        values.push_back(v);
    };
    add(PT_I2, 0x6700, [](auto& x) { x.i = -12345; });
    add(PT_LONG, 0x6701, [](auto& x) { x.l = -7; });
    add(PT_R4, 0x6702, [](auto& x) { x.flt = 3.5f; });
    add(PT_DOUBLE, 0x6703, [](auto& x) { x.dbl = M_PI; });
    add(PT_CURRENCY, 0x6704, [](auto& x) { x.cur.int64 = 99990000; });
    add(PT_APPTIME, 0x6705, [](auto& x) { x.at = 40000.5; });
    add(PT_BOOLEAN, 0x6706, [](auto& x) { x.b = 1; });
    add(PT_I8, 0x6707, [](auto& x) { x.li.QuadPart = 0x123456789ALL; });
    add(PT_STRING8, 0x6708, [](auto& x) { x.lpszA = text; });
    add(PT_UNICODE, 0x6709, [](auto& x) { x.lpszW = wide; });
    add(PT_SYSTIME, 0x670A, [](auto& x) { x.ft = {0x89ABCDEF, 0x01D00000}; });
    add(PT_CLSID, 0x670B, [](auto& x) { x.lpguid = &guid; });
    add(PT_BINARY, 0x670C, [](auto& x) { x.bin = {3, b1}; });
    add(PT_MV_I2, 0x670D, [](auto& x) { x.MVi = {2, shorts}; });
    add(PT_MV_LONG, 0x670E, [](auto& x) { x.MVl = {3, longs}; });
    add(PT_MV_R4, 0x670F, [](auto& x) { x.MVflt = {1, floats}; });
    add(PT_MV_DOUBLE, 0x6710, [](auto& x) { x.MVdbl = {2, doubles}; });
    add(PT_MV_CURRENCY, 0x6711, [](auto& x) { x.MVcur = {1, curs}; });
    add(PT_MV_APPTIME, 0x6712, [](auto& x) { x.MVat = {1, apptimes}; });
    add(PT_MV_SYSTIME, 0x6713, [](auto& x) { x.MVft = {2, times}; });
    add(PT_MV_STRING8, 0x6714, [](auto& x) { x.MVszA = {2, strs}; });
    add(PT_MV_UNICODE, 0x6715, [](auto& x) { x.MVszW = {1, wstrs}; });
    add(PT_MV_BINARY, 0x6716, [](auto& x) { x.MVbin = {3, bins}; });
    add(PT_MV_CLSID, 0x6717, [](auto& x) { x.MVguid = {2, guids}; });
    add(PT_MV_I8, 0x6718, [](auto& x) { x.MVli = {1, bigs}; });

    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(m->SetProps(static_cast<ULONG>(values.size()), values.data(), &problems), S_OK);
    EXPECT_EQ(problems, nullptr);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    Bytes id = BinProp(m, PR_ENTRYID);
    m->Release();
    Reopen();

    auto* back = Open<IMessage>(id);
    ASSERT_NE(back, nullptr);
    std::vector<ULONG> tags;
    for (auto& v : values) tags.push_back(v.ulPropTag);
    LPSPropTagArray ta = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size())),
                       reinterpret_cast<void**>(&ta));
    ta->cValues = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), ta->aulPropTag);
    ULONG n = 0;
    LPSPropValue got = nullptr;
    ASSERT_EQ(back->GetProps(ta, 0, &n, &got), S_OK);
    ASSERT_EQ(n, values.size());
    for (ULONG i = 0; i < n; ++i) {
        EXPECT_EQ(got[i].ulPropTag, values[i].ulPropTag) << std::hex << values[i].ulPropTag;
        EXPECT_EQ(LPropCompareProp(&got[i], &values[i]), 0) << std::hex << values[i].ulPropTag;
    }
    // Multi-valued contents in detail.
    EXPECT_STREQ(got[20].Value.MVszA.lppszA[0], "eins");
    EXPECT_STREQ(got[20].Value.MVszA.lppszA[1], "");
    EXPECT_EQ(got[22].Value.MVbin.lpbin[1].cb, 0u);
    EXPECT_EQ(got[22].Value.MVbin.lpbin[2].lpb[0], 0xFF);
    EXPECT_EQ(got[14].Value.MVl.lpl[2], 0x7FFFFFFF);
    EXPECT_TRUE(got[11].Value.lpguid && *got[11].Value.lpguid == PSETID_Common);
    EXPECT_EQ(std::u16string(got[21].Value.MVszW.lppszW[0]), u"zwei\u00e4");
    MAPIFreeBuffer(got);
    MAPIFreeBuffer(ta);
    back->Release();
}

TEST_F(StoreTest, StringsConvertBetweenAnsiAndUnicode) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SetString(m, PR_SUBJECT, "Gr\xFC\xDF\x80");
    LPSPropValue v = nullptr;
    ASSERT_EQ(HrGetOneProp(m, PR_SUBJECT_W, &v), S_OK);
    EXPECT_EQ(std::u16string(v->Value.lpszW), u"Gr\u00fc\u00df\u20ac");
    MAPIFreeBuffer(v);
    SizedSPropTagArray(1, one) = {1, {PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_SUBJECT))}};
    ULONG n;
    ASSERT_EQ(m->GetProps(reinterpret_cast<LPSPropTagArray>(&one), MAPI_UNICODE, &n, &v), S_OK);
    EXPECT_EQ(PROP_TYPE(v->ulPropTag), PT_UNICODE);
    MAPIFreeBuffer(v);
    // A missing property comes back as PT_ERROR with MAPI_W_ERRORS_RETURNED.
    SizedSPropTagArray(2, two) = {2, {PR_SUBJECT, PR_BODY}};
    ASSERT_EQ(m->GetProps(reinterpret_cast<LPSPropTagArray>(&two), 0, &n, &v),
              MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(v[1].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_BODY)));
    EXPECT_EQ(v[1].Value.err, MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(v);
    EXPECT_EQ(HrGetOneProp(m, PR_BODY, &v), MAPI_E_NOT_FOUND);
    EXPECT_EQ(v, nullptr);
    m->Release();
}

TEST_F(StoreTest, NamedPropertiesGetIdsFromAndSurviveReopen) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    WCHAR spam[] = u"Spam", other[] = u"Other";
    MAPINAMEID n1{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    n1.Kind.lpwstrName = spam;
    MAPINAMEID n2{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    n2.Kind.lpwstrName = other;
    LPMAPINAMEID names[] = {&n1, &n2};
    LPSPropTagArray tags = nullptr;
    // Unknown names without MAPI_CREATE: PT_ERROR entries and a warning.
    ASSERT_EQ(m->GetIDsFromNames(2, names, 0, &tags), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(PROP_TYPE(tags->aulPropTag[0]), PT_ERROR);
    MAPIFreeBuffer(tags);
    ASSERT_EQ(m->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    ULONG spamTag = tags->aulPropTag[0];
    MAPIFreeBuffer(tags);
    EXPECT_EQ(PROP_TYPE(spamTag), PT_UNSPECIFIED);
    EXPECT_EQ(PROP_ID(spamTag), 0x8000u);
    ASSERT_EQ(m->GetIDsFromNames(2, names, MAPI_CREATE, &tags), S_OK);
    EXPECT_EQ(tags->aulPropTag[0], spamTag);
    EXPECT_EQ(PROP_ID(tags->aulPropTag[1]), 0x8001u);
    MAPIFreeBuffer(tags);
    SPropValue v{};
    v.ulPropTag = CHANGE_PROP_TYPE(spamTag, PT_DOUBLE);
    v.Value.dbl = 0.75;
    ASSERT_EQ(HrSetOneProp(m, &v), S_OK);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    Bytes id = BinProp(m, PR_ENTRYID);
    m->Release();
    Reopen();

    // The store (not the message) knows the name.
    ASSERT_EQ(store->GetIDsFromNames(1, names, 0, &tags), S_OK);
    EXPECT_EQ(tags->aulPropTag[0], spamTag);
    MAPIFreeBuffer(tags);
    auto* back = Open<IMessage>(id);
    LPSPropValue got = nullptr;
    ASSERT_EQ(HrGetOneProp(back, CHANGE_PROP_TYPE(spamTag, PT_DOUBLE), &got), S_OK);
    EXPECT_EQ(got->Value.dbl, 0.75);
    MAPIFreeBuffer(got);
    SizedSPropTagArray(1, q) = {1, {spamTag}};
    LPSPropTagArray qp = reinterpret_cast<LPSPropTagArray>(&q);
    ULONG count = 0;
    LPMAPINAMEID* out = nullptr;
    ASSERT_EQ(back->GetNamesFromIDs(&qp, nullptr, 0, &count, &out), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(out[0]->ulKind, static_cast<ULONG>(MNID_STRING));
    EXPECT_EQ(std::u16string(out[0]->Kind.lpwstrName), u"Spam");
    MAPIFreeBuffer(out);
    back->Release();
}

TEST_F(StoreTest, PropertyStreamsReadWriteAndCreate) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    LPSTREAM s = nullptr;
    EXPECT_EQ(m->OpenProperty(PR_BODY, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(&s)),
              MAPI_E_NOT_FOUND);
    ASSERT_EQ(m->OpenProperty(PR_BODY, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(&s)),
              S_OK);
    ULONG n = 0;
    ASSERT_EQ(s->Write("", 1, &n), S_OK);  // an empty text with its terminator
    ASSERT_EQ(s->Commit(0), S_OK);
    s->Release();
    EXPECT_EQ(StrProp(m, PR_BODY), "");
    ASSERT_EQ(m->OpenProperty(PR_BODY, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(&s)),
              S_OK);
    STATSTG st;
    ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 1u);
    s->Release();

    std::string big(70000, 'x');
    ASSERT_EQ(m->OpenProperty(PR_BODY, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(&s)),
              S_OK);
    ASSERT_EQ(s->Write(big.data(), static_cast<ULONG>(big.size()), &n), S_OK);
    s->Release();  // committed when released changed
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    Bytes id = BinProp(m, PR_ENTRYID);
    m->Release();
    auto* back = Open<IMessage>(id);
    // Too big for GetProps, as on a real store: it is read as a stream.
    LPSPropValue v = nullptr;
    EXPECT_EQ(HrGetOneProp(back, PR_BODY, &v), MAPI_E_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(back->OpenProperty(PR_BODY, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&s)),
              S_OK);
    std::string read(big.size() + 10, '\0');
    ASSERT_EQ(s->Read(read.data(), static_cast<ULONG>(read.size()), &n), S_OK);
    EXPECT_EQ(read.substr(0, n), big);
    // A read-only stream refuses writes.
    EXPECT_EQ(s->Write("y", 1, &n), STG_E_ACCESSDENIED);
    s->Release();
    back->Release();
}

// A read-only stream shares the stored bytes; whatever happens to the
// property or the message afterwards, it reads what it was opened on.
TEST_F(StoreTest, ReadOnlyStreamKeepsTheValueItWasOpenedOn) {
    auto readAll = [](IStream* s) {
        std::string text;
        char buffer[4096];
        ULONG n = 0;
        while (SUCCEEDED(s->Read(buffer, sizeof buffer, &n)) && n) text.append(buffer, n);
        return text;
    };
    const ULONG binTag = PROP_TAG(PT_BINARY, 0x6701);
    const std::string before(20000, 'a'), after(30000, 'b');
    struct Case {
        const char* name;
        ULONG tag;
        // Changes the property or lets the message go; true when a stream
        // opened afterwards reads the new value.
        std::function<bool(LPMESSAGE, ULONG)> change;
        bool releases = false;
    };
    auto set = [](LPMESSAGE m, ULONG tag, const std::string& value) {
        SPropValue v{};
        v.ulPropTag = tag;
        if (PROP_TYPE(tag) == PT_BINARY) {
            v.Value.bin.cb = static_cast<ULONG>(value.size());
            v.Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(value.data()));
        } else {
            v.Value.lpszA = const_cast<char*>(value.c_str());
        }
        EXPECT_EQ(HrSetOneProp(m, &v), S_OK);
    };
    auto put = [&](LPMESSAGE m, ULONG tag) {
        set(m, tag, after);
        return true;
    };
    auto streamed = [&](LPMESSAGE m, ULONG tag) {
        LPSTREAM w = nullptr;
        EXPECT_EQ(m->OpenProperty(tag, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                                  reinterpret_cast<LPUNKNOWN*>(&w)),
                  S_OK);
        ULONG n = 0;
        EXPECT_EQ(w->SetSize(ULARGE_INTEGER{}), S_OK);
        EXPECT_EQ(w->Write(after.data(), static_cast<ULONG>(after.size()), &n), S_OK);
        EXPECT_EQ(w->Commit(0), S_OK);
        w->Release();
        return true;
    };
    auto deleted = [](LPMESSAGE m, ULONG tag) {
        SizedSPropTagArray(1, tags) = {1, {tag}};
        EXPECT_EQ(m->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), S_OK);
        return false;
    };
    auto released = [](LPMESSAGE m, ULONG) {
        m->Release();
        return false;
    };
    const Case cases[] = {
        {"SetProps", PR_TRANSPORT_MESSAGE_HEADERS, put},
        {"SetProps", binTag, put},
        {"a stream's commit", PR_TRANSPORT_MESSAGE_HEADERS, streamed},
        {"a stream's commit", binTag, streamed},
        {"DeleteProps", binTag, deleted},
        {"release", PR_TRANSPORT_MESSAGE_HEADERS, released, true},
        {"release", binTag, released, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (PROP_TYPE(c.tag) == PT_BINARY ? " binary" : " text"));
        LPMESSAGE m = nullptr;
        ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
        set(m, c.tag, before);
        LPSTREAM s = nullptr;
        ASSERT_EQ(m->OpenProperty(c.tag, &IID_IStream, STGM_READ, 0,
                                  reinterpret_cast<LPUNKNOWN*>(&s)),
                  S_OK);
        char first[100];
        ULONG n = 0;
        ASSERT_EQ(s->Read(first, sizeof first, &n), S_OK);
        bool open = c.change(m, c.tag);
        EXPECT_EQ(std::string(first, n) + readAll(s), before);
        LPSTREAM clone = nullptr;
        ASSERT_EQ(s->Clone(&clone), S_OK);
        STATSTG st{};
        ASSERT_EQ(clone->Stat(&st, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(st.cbSize.QuadPart, before.size());
        EXPECT_EQ(clone->Write("x", 1, &n), STG_E_ACCESSDENIED);
        EXPECT_EQ(clone->SetSize(ULARGE_INTEGER{}), STG_E_ACCESSDENIED);
        clone->Release();
        s->Release();
        if (!open) {
            if (!c.releases) m->Release();
            continue;
        }
        // A stream opened now reads the new value.
        ASSERT_EQ(m->OpenProperty(c.tag, &IID_IStream, STGM_READ, 0,
                                  reinterpret_cast<LPUNKNOWN*>(&s)),
                  S_OK);
        EXPECT_EQ(readAll(s), after);
        s->Release();
        m->Release();
    }
}

// GetProps hands out strings and binary values up to the machine's limit
// (default 8 KB); a bigger one is a PT_ERROR cell of MAPI_E_NOT_ENOUGH_MEMORY.
TEST_F(StoreTest, BigValuesAreRefusedByGetPropsAboveTheMachinesLimit) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    const std::string subject(8191, 's'), text(8192, 'b');
    SetString(m, PR_SUBJECT, subject.c_str());  // 8,192 bytes with its terminator
    SetString(m, PR_BODY, text.c_str());
    SizedSPropTagArray(2, tags) = {2, {PR_SUBJECT, PR_BODY}};
    auto read = [&](ULONG* types, SCODE* body) {
        ULONG count = 0;
        LPSPropValue vals = nullptr;
        m->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &vals);
        ASSERT_EQ(count, 2u);
        types[0] = PROP_TYPE(vals[0].ulPropTag);
        types[1] = PROP_TYPE(vals[1].ulPropTag);
        *body = vals[1].Value.err;
        MAPIFreeBuffer(vals);
    };
    ULONG types[2];
    SCODE body = 0;
    read(types, &body);
    EXPECT_EQ(types[0], static_cast<ULONG>(PT_STRING8));
    EXPECT_EQ(types[1], static_cast<ULONG>(PT_ERROR));
    EXPECT_EQ(body, MAPI_E_NOT_ENOUGH_MEMORY);
    ASSERT_TRUE(winlayer::WriteFileAtomically(winlayer::MachinePath("mapi/getprops-limit"), "100000"));
    read(types, &body);
    EXPECT_EQ(types[1], static_cast<ULONG>(PT_STRING8));
    ASSERT_TRUE(winlayer::WriteFileAtomically(winlayer::MachinePath("mapi/getprops-limit"), "100"));
    read(types, &body);
    EXPECT_EQ(types[0], static_cast<ULONG>(PT_ERROR));
    m->Release();
}

TEST_F(StoreTest, HtmlBodyReadsAsTextOrAsBinary) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SetString(m, PR_BODY_HTML, "<html>x</html>");
    LPSPropValue v = nullptr;
    ASSERT_EQ(HrGetOneProp(m, PR_HTML, &v), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb),
              "<html>x</html>");
    MAPIFreeBuffer(v);
    m->Release();
}

TEST(MapiMemory, RootFreesChildrenAndBadFreesAreCaught) {
    size_t before = winlayer::mapi::LiveBuffers();
    void* root = nullptr;
    ASSERT_EQ(MAPIAllocateBuffer(16, &root), S_OK);
    void* child = nullptr;
    ASSERT_EQ(MAPIAllocateMore(32, root, &child), S_OK);
    // Only a root block can be a parent.
    void* grandchild = nullptr;
    EXPECT_EQ(MAPIAllocateMore(8, static_cast<char*>(child) + 4, &grandchild),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(MAPIAllocateMore(8, child, &grandchild), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(MAPIAllocateMore(8, static_cast<char*>(root) + 4, &grandchild),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(nullptr, grandchild);
    EXPECT_EQ(winlayer::mapi::LiveBuffers(), before + 1);
#ifdef NDEBUG
    unsigned bad = winlayer::mapi::BadFreeCount();
    MAPIFreeBuffer(child);  // a child is not a root
    EXPECT_EQ(winlayer::mapi::BadFreeCount(), bad + 1);
    MAPIFreeBuffer(root);
    MAPIFreeBuffer(root);  // freed twice
    int local = 0;
    MAPIFreeBuffer(&local);  // not MAPI memory
    EXPECT_EQ(winlayer::mapi::BadFreeCount(), bad + 3);
#else
    EXPECT_DEATH(MAPIFreeBuffer(child), "chained");
    MAPIFreeBuffer(root);
    EXPECT_DEATH(MAPIFreeBuffer(root), "not a live");
#endif
    EXPECT_EQ(winlayer::mapi::LiveBuffers(), before);
    EXPECT_EQ(MAPIAllocateMore(4, &before, &child), MAPI_E_INVALID_PARAMETER);
}

}  // namespace

namespace {

// A store whose file has the read-only attribute keeps its objects read-only:
// an open for changing is refused, one with best access gives a read-only
// object, which refuses writable streams and saves.
TEST_F(StoreTest, AReadOnlyStoreRefusesModifyingOpens) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SetString(m, PR_SUBJECT, "kept");
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    Bytes id = BinProp(m, PR_ENTRYID);
    m->Release();
    ASSERT_EQ(chmod(storeFile.c_str(), 0444), 0);
    Reopen();
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, MAPI_MODIFY, &type,
                               &unk),
              MAPI_E_NO_ACCESS);
    EXPECT_EQ(unk, nullptr);
    ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, MAPI_BEST_ACCESS,
                               &type, &unk),
              S_OK);
    auto* back = reinterpret_cast<LPMESSAGE>(unk);
    EXPECT_EQ(StrProp(back, PR_SUBJECT), "kept");
    LPSTREAM s = nullptr;
    EXPECT_EQ(back->OpenProperty(PR_SUBJECT, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                                 reinterpret_cast<LPUNKNOWN*>(&s)),
              MAPI_E_NO_ACCESS);
    ASSERT_EQ(back->OpenProperty(PR_SUBJECT, &IID_IStream, STGM_READ, 0,
                                 reinterpret_cast<LPUNKNOWN*>(&s)),
              S_OK);
    s->Release();
    EXPECT_EQ(back->SaveChanges(0), MAPI_E_NO_ACCESS);
    back->Release();
    chmod(storeFile.c_str(), 0644);
}

}  // namespace
