// Write batches: the saves of one batch commit together.
#include <thread>

#include "fixture.h"

namespace {

using mapitest::StoreTest;

TEST_F(StoreTest, ABatchCommitsItsSavesTogetherAndAFailedSaveAlone) {
    // The second save fails on its own; the first and third are kept.
    winlayer::mapi::InjectFailure("IMessage::SaveChanges", MAPI_E_DISK_ERROR, 0, 1, 1);
    std::thread other;
    HRESULT hr = winlayer::mapi::RunStoreBatch(store, [&] {
        for (const char* subject : {"one", "two", "three"}) {
            LPMESSAGE m = nullptr;
            ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
            SetString(m, PR_SUBJECT, subject);
            m->SaveChanges(0);
            m->Release();
        }
        // Another thread waits for the store until the batch ends.
        other = std::thread([&] { AddMessage(inbox, "after"); });
    });
    EXPECT_EQ(hr, S_OK);
    other.join();
    winlayer::mapi::ClearFailures();
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(inbox->GetContentsTable(0, &table), S_OK);
    EXPECT_EQ(Subjects(table), (std::vector<std::string>{"one", "three", "after"}));
    table->Release();
}

TEST_F(StoreTest, ABatchOfAnObjectOutsideTheStoreIsRefused) {
    EXPECT_EQ(winlayer::mapi::RunStoreBatch(nullptr, [] {}), MAPI_E_INVALID_PARAMETER);
}

}  // namespace
