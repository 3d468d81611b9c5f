// A profile with one store in the test's machine directory, logged on.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapiutil.h"
#include "winlayer/mapi.h"

namespace mapitest {

using Bytes = std::vector<BYTE>;

inline Bytes ToBytes(const SBinary& b) {
    return Bytes(b.lpb, b.lpb + b.cb);
}

class StoreTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        winlayer::mapi::StoreLayout layout;
        layout.displayName = "Mailbox";
        // One profile per test, the default one, also when tests share a process.
        std::string profile = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(winlayer::mapi::CreateProfile(profile), S_OK);
        ASSERT_EQ(winlayer::mapi::AddStore(profile, layout, true, &storeFile), S_OK);
        Logon();
    }
    void TearDown() override {
        Close();
        winlayer::mapi::ClearFailures();
        MAPIUninitialize();
    }
    void Logon() {
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &session),
                  S_OK);
        LPMAPITABLE t = nullptr;
        ASSERT_EQ(session->GetMsgStoresTable(0, &t), S_OK);
        SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_RESOURCE_FLAGS}};
        LPSRowSet rows = nullptr;
        ASSERT_EQ(
            HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
            S_OK);
        t->Release();
        ASSERT_EQ(rows->cRows, 1u);
        storeId = ToBytes(rows->aRow[0].lpProps[0].Value.bin);
        EXPECT_TRUE(rows->aRow[0].lpProps[1].Value.l & STATUS_DEFAULT_STORE);
        FreeProws(rows);
        ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), Eid(storeId),
                                        nullptr, MAPI_BEST_ACCESS, &store),
                  S_OK);
        inbox = Open<IMAPIFolder>(ReceiveFolderId());
    }
    void Close() {
        if (inbox) inbox->Release();
        if (store) store->Release();
        if (session) session->Release();
        inbox = nullptr;
        store = nullptr;
        session = nullptr;
    }
    void Reopen() {
        ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
        Close();
        Logon();
    }

    static LPENTRYID Eid(const Bytes& b) {
        return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(b.data()));
    }

    Bytes ReceiveFolderId() {
        ULONG cb = 0;
        LPENTRYID eid = nullptr;
        EXPECT_EQ(store->GetReceiveFolder(const_cast<char*>(""), 0, &cb, &eid, nullptr), S_OK);
        Bytes b(reinterpret_cast<BYTE*>(eid), reinterpret_cast<BYTE*>(eid) + cb);
        MAPIFreeBuffer(eid);
        return b;
    }

    template <class T>
    T* Open(const Bytes& id, ULONG flags = MAPI_BEST_ACCESS, HRESULT want = S_OK) {
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        HRESULT hr =
            store->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, flags, &type, &unk);
        EXPECT_EQ(hr, want);
        return static_cast<T*>(static_cast<void*>(unk));
    }

    static Bytes BinProp(IMAPIProp* obj, ULONG tag) {
        LPSPropValue v = nullptr;
        EXPECT_EQ(HrGetOneProp(obj, tag, &v), S_OK);
        Bytes b = v ? ToBytes(v->Value.bin) : Bytes();
        MAPIFreeBuffer(v);
        return b;
    }
    static std::string StrProp(IMAPIProp* obj, ULONG tag) {
        LPSPropValue v = nullptr;
        if (FAILED(HrGetOneProp(obj, tag, &v))) return "<missing>";
        std::string s = v->Value.lpszA;
        MAPIFreeBuffer(v);
        return s;
    }
    static LONG LongProp(IMAPIProp* obj, ULONG tag) {
        LPSPropValue v = nullptr;
        if (FAILED(HrGetOneProp(obj, tag, &v))) return -999;
        LONG l = v->Value.l;
        MAPIFreeBuffer(v);
        return l;
    }
    static void SetString(IMAPIProp* obj, ULONG tag, const char* text) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = const_cast<char*>(text);
        ASSERT_EQ(HrSetOneProp(obj, &v), S_OK);
    }
    static void SetLong(IMAPIProp* obj, ULONG tag, LONG value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.l = value;
        ASSERT_EQ(HrSetOneProp(obj, &v), S_OK);
    }

    // A saved message in folder with the subject; returns its entry identifier.
    Bytes AddMessage(IMAPIFolder* folder, const char* subject, LONG importance = 1) {
        LPMESSAGE m = nullptr;
        EXPECT_EQ(folder->CreateMessage(nullptr, 0, &m), S_OK);
        SetString(m, PR_SUBJECT, subject);
        SetLong(m, PR_IMPORTANCE, importance);
        EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        Bytes id = BinProp(m, PR_ENTRYID);
        m->Release();
        return id;
    }

    std::vector<std::string> Subjects(IMAPITable* table) {
        std::vector<std::string> out;
        SizedSPropTagArray(1, cols) = {1, {PR_SUBJECT}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr,
                                 0, &rows),
                  S_OK);
        for (ULONG i = 0; rows && i < rows->cRows; ++i)
            out.push_back(PROP_TYPE(rows->aRow[i].lpProps[0].ulPropTag) == PT_STRING8
                              ? rows->aRow[i].lpProps[0].Value.lpszA
                              : "<none>");
        FreeProws(rows);
        return out;
    }

    std::string storeFile;
    Bytes storeId;
    LPMAPISESSION session = nullptr;
    LPMDB store = nullptr;
    LPMAPIFOLDER inbox = nullptr;
};

}  // namespace mapitest
