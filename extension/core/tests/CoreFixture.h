// A mail profile with one default store in the test's machine directory and
// a filter core whose library path (and so its data files and log) lies in
// a folder of its own. Helpers deliver mail as the transport does and read
// back where it went.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FilterCore.h"
#include "MapiPtr.h"
#include "winlayer/mapi.h"
#include "winlayer/msgbox.h"
#include "winlayer/testing.h"

struct Mail {
    std::string subject;
    std::string body;
    std::string sender = "someone@example.org";
    std::string headers;
};

class CoreTest : public ::testing::Test {
public:
    void SetUp() override {
        winlayer::test::EnterFreshMachineDir();
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        winlayer::mapi::StoreLayout layout;
        layout.displayName = "Persönliche Ordner";
        layout.inbox = "Posteingang";
        ASSERT_EQ(winlayer::mapi::CreateProfile("Test"), S_OK);
        ASSERT_EQ(winlayer::mapi::AddStore("Test", layout, true), S_OK);
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &session),
                  S_OK);
        IMAPISessionPtr wrap(session);
        session->AddRef();
        store.Attach(wrap.OpenDefaultStore());
        ASSERT_TRUE(store);
        inbox = store.GetReceiveFolder("");
        dataDir = winlayer::test::MakeTempDir("extension");
        winlayer::ClearMessageBoxes();
    }
    void TearDown() override {
        winlayer::mapi::ClearFailures();
        if (core) {
            core->Shutdown();
            core.reset();
        }
        inbox = IMAPIFolderPtr();
        store = IMsgStorePtr();
        if (session) session->Release();
        session = nullptr;
        MAPIUninitialize();
    }

    // A fresh core on the test's session, not started.
    CFilterCore& NewCore() {
        if (core) core->Shutdown();
        core = std::make_unique<CFilterCore>();
        core->libraryPath = (dataDir + "/libVantrel.so").c_str();
        session->AddRef();
        core->session = session;
        return *core;
    }
    CFilterCore& StartCore() {
        CFilterCore& c = NewCore();
        c.Init();
        return c;
    }

    // Delivers the mails in one batch and waits until every notice is handled.
    void Deliver(const std::vector<Mail>& mails) {
        DeliverOnly(mails);
        ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    }
    // Delivers without waiting for the notices.
    void DeliverOnly(const std::vector<Mail>& mails) {
        CBinary id = inbox.GetBinaryProp(PR_ENTRYID);
        ASSERT_EQ(winlayer::mapi::DeliverMessages(
                      store.Get(), id.cb, reinterpret_cast<LPENTRYID>(id.lpb), mails.size(),
                      [&](size_t i, IMessage* m) { return Fill(m, mails[i]); }),
                  S_OK);
    }
    static HRESULT Fill(IMessage* m, const Mail& mail) {
        std::vector<SPropValue> v;
        auto add = [&](ULONG tag, const std::string& text) {
            SPropValue x{};
            x.ulPropTag = tag;
            x.Value.lpszA = const_cast<char*>(text.c_str());
            v.push_back(x);
        };
        static const std::string note = "IPM.Note";
        add(PR_MESSAGE_CLASS, note);
        add(PR_SUBJECT, mail.subject);
        if (!mail.body.empty()) add(PR_BODY, mail.body);
        if (!mail.sender.empty()) add(PR_SENDER_EMAIL_ADDRESS, mail.sender);
        if (!mail.headers.empty()) add(PR_TRANSPORT_MESSAGE_HEADERS, mail.headers);
        return m->SetProps(static_cast<ULONG>(v.size()), v.data(), nullptr);
    }

    // Subjects of the messages of a folder, in table order.
    static std::vector<std::string> Subjects(IMAPIFolderPtr& folder) {
        std::vector<std::string> out;
        IMAPITablePtr table(folder._rawContentsTable());
        CRowSet rows(QueryAllRows(table.Get(), 1, PR_SUBJECT));
        for (ULONG i = 0; i < rows.Count(); ++i) out.push_back(rows.GetProp(i, 0).GetString());
        return out;
    }
    IMAPIFolderPtr Subfolder(const char* name) {
        IMAPIFolderPtr root = store._getIPMRoot();
        return IMAPIFolderPtr(reinterpret_cast<IMAPIFolder*>(root.FindSubfolder(name).Detach()));
    }
    size_t SubfolderCount(const char* name) {
        IMAPIFolderPtr root = store._getIPMRoot();
        IMAPITablePtr table(root._rawHierrarchyTable());
        CRowSet rows(QueryAllRows(table.Get(), 1, PR_DISPLAY_NAME));
        size_t n = 0;
        for (ULONG i = 0; i < rows.Count(); ++i) n += rows.GetProp(i, 0).GetString() == name;
        return n;
    }

    // Trains the core's local databases with saved messages of these bodies.
    void Train(int kind, const std::vector<std::string>& bodies) {
        for (const auto& body : bodies) {
            IMessagePtr m(inbox.CreateMessage(nullptr, 0));
            m.SetStringProp(PR_SUBJECT, "training");
            m.SetStringProp(PR_BODY, body.c_str());
            m.SaveChanges(KEEP_OPEN_READWRITE);
            core->LearnMessage(kind, m);
            CBinary id = m.GetBinaryProp(PR_ENTRYID);
            inbox.DeleteMessage(id.AsSBinary());
        }
    }
    // A trained pair: junk words and good-mail words, ten mails each.
    void TrainPair() {
        std::vector<std::string> junk(10, "cheap pills casino winner lottery viagra offer"),
            good(10, "meeting agenda project report minutes schedule review");
        Train(1, junk);
        Train(0, good);
    }

    // The message's "Spam" score, or -1 when it has none.
    static double ScoreOf(IMessagePtr& m) {
        ULONG tag = m.GetIDFromName(&PS_PUBLIC_STRINGS, u"Spam", PT_DOUBLE, MAPI_CREATE);
        SPropValue* v = nullptr;
        double p = -1;
        if (SUCCEEDED(HrGetOneProp(m.Get(), tag, &v)) && v && PROP_TYPE(v->ulPropTag) == PT_DOUBLE)
            p = v->Value.dbl;
        if (v) MAPIFreeBuffer(v);
        return p;
    }

    std::string LogText() { return winlayer::test::ReadAll(dataDir + "/Spindrel.log"); }

    // Settings key helpers.
    static void SetValue(const char* name, DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void SetText(const char* name, const std::string& text) {
        SetValue(name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
    }
    static void SetDword(const char* name, DWORD v) { SetValue(name, REG_DWORD, &v, sizeof v); }
    // The stored value: its type and bytes; false when missing.
    static bool GetValue(const char* name, DWORD* type, std::string* data) {
        HKEY key = nullptr;
        if (RegOpenKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key) != ERROR_SUCCESS)
            return false;
        char buf[1024];
        DWORD size = sizeof buf;
        LONG r = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(key);
        if (r != ERROR_SUCCESS) return false;
        data->assign(buf, size);
        return true;
    }

    IMAPISession* session = nullptr;
    IMsgStorePtr store;
    IMAPIFolderPtr inbox;
    std::string dataDir;
    std::unique_ptr<CFilterCore> core;
};
