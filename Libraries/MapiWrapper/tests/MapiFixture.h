// A profile with one store ("Mailbox") in the test's machine directory,
// logged on, with the wrapper of the session, the store and the inbox.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MapiPtr.h"
#include "winlayer/mapi.h"
#include "winlayer/msgbox.h"

class MapiTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
        winlayer::mapi::StoreLayout layout;
        layout.displayName = "Mailbox";
        // A profile of its own, so that a whole test program runs in one process.
        static int profiles = 0;
        profile = "Test" + std::to_string(++profiles);
        ASSERT_EQ(winlayer::mapi::CreateProfile(profile), S_OK);
        ASSERT_EQ(winlayer::mapi::AddStore(profile, layout, true), S_OK);
        IMAPISession* s = nullptr;
        ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_EXTENDED, &s), S_OK);
        session = std::make_unique<IMAPISessionPtr>(s);
        store.Attach(session->OpenDefaultStore());
        ASSERT_TRUE(store);
        inbox = store.GetReceiveFolder("");
        ASSERT_TRUE(inbox);
        winlayer::ClearMessageBoxes();
    }
    void TearDown() override {
        winlayer::mapi::ClearFailures();
        inbox = IMAPIFolderPtr();
        store = IMsgStorePtr();
        session.reset();
        MAPIUninitialize();
        winlayer::mapi::DeleteProfile(profile);
    }

    // A new, unsaved message in the inbox.
    IMessagePtr NewMessage(const char* subject = "subject") {
        IMessagePtr m(inbox.CreateMessage(nullptr, 0));
        m.SetStringProp(PR_SUBJECT, subject);
        return m;
    }
    // A saved message; its entry identifier.
    CBinary SavedMessage(const char* subject = "subject") {
        IMessagePtr m = NewMessage(subject);
        m.SaveChanges(KEEP_OPEN_READWRITE);
        return m.GetBinaryProp(PR_ENTRYID);
    }
    IMessagePtr Reopen(const CBinary& id) { return IMessagePtr(store.OpenEntry(id.AsSBinary())); }

    static std::vector<std::string> Calls() {
        std::vector<std::string> out;
        for (auto& c : winlayer::mapi::RecordedCalls()) out.push_back(c.method);
        return out;
    }

    std::string profile;
    std::unique_ptr<IMAPISessionPtr> session;
    IMsgStorePtr store;
    IMAPIFolderPtr inbox;
};

#define EXPECT_MAPI_THROW(stmt, wantCode, wantName)            \
    do {                                                       \
        try {                                                  \
            stmt;                                              \
            ADD_FAILURE() << "no CMAPIException from " #stmt;  \
        } catch (const CMAPIException& e) {                    \
            EXPECT_EQ(static_cast<HRESULT>(wantCode), e.code); \
            EXPECT_EQ(std::string(wantName), e.name);          \
        }                                                      \
    } while (0)
