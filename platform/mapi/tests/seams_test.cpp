/*
 * Exercises the MAPI layer's test seams and its behaviour under load and crashes. Failures are
 * injected by method name, property tag, count and skip, and a recorder lists the calls made. Six
 * threads share one store, and a forked writer process is killed in the middle of its saves. The
 * crash test closes the fixture's session and uninitializes MAPI before forking, so the child logs
 * on afresh. The child reports each finished save through a pipe, and the parent then checks the
 * store file and reads every row back.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

using namespace mapitest;

namespace {

TEST_F(StoreTest, InjectedFailuresByMethodTagAndCount) {
    using winlayer::mapi::InjectFailure;
    LPMESSAGE m = nullptr;
    // Tag 0 is passed for a call that takes no tag, and count 1 fails only the next call, as the
    // retry below shows.
    InjectFailure("IMAPIFolder::CreateMessage", MAPI_E_NO_ACCESS, 0, 1);
    EXPECT_EQ(inbox->CreateMessage(nullptr, 0, &m), MAPI_E_NO_ACCESS);
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);  // only once
    SetString(m, PR_SUBJECT, "s");

    // A tag-specific GetProps failure reaches HrGetOneProp as its code.
    InjectFailure("IMAPIProp::GetProps", MAPI_E_CORRUPT_DATA, PR_SUBJECT);
    LPSPropValue v = nullptr;
    EXPECT_EQ(HrGetOneProp(m, PR_SUBJECT, &v), MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(LongProp(m, PR_MESSAGE_FLAGS), -999);  // other tags unaffected (missing before save)
    winlayer::mapi::ClearFailures();
    EXPECT_EQ(StrProp(m, PR_SUBJECT), "s");

    // A tag-specific SetProps failure is a problem entry.
    InjectFailure("IMessage::SetProps", MAPI_E_NOT_ENOUGH_DISK, PR_BODY);
    SPropValue body{};
    body.ulPropTag = PR_BODY;
    body.Value.lpszA = const_cast<char*>("b");
    EXPECT_EQ(HrSetOneProp(m, &body), MAPI_E_NOT_ENOUGH_DISK);
    // The failed entry leaves PR_BODY unset, so StrProp returns its missing marker.
    EXPECT_EQ(StrProp(m, PR_BODY), "<missing>");

    // skip lets the first calls through.
    InjectFailure("IMAPIProp::SaveChanges", MAPI_E_DISK_ERROR, 0, 1, 1);
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_DISK_ERROR);
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    m->Release();

    // A helper function such as HrQueryAllRows can be named as the target, not only an interface
    // method.
    InjectFailure("HrQueryAllRows", MAPI_E_TIMEOUT);
    LPMAPITABLE t = nullptr;
    ASSERT_EQ(inbox->GetContentsTable(0, &t), S_OK);
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(t, nullptr, nullptr, nullptr, 0, &rows), MAPI_E_TIMEOUT);
    t->Release();
}

// Recording starts empty. One LongProp call records the helper call with its tag, then the folder
// GetProps it makes. After StopRecording, further calls add nothing.
TEST_F(StoreTest, RecorderListsCallsAndShowsWhenNoneWereMade) {
    winlayer::mapi::StartRecording();
    EXPECT_TRUE(winlayer::mapi::RecordedCalls().empty());
    LongProp(inbox, PR_CONTENT_COUNT);
    auto calls = winlayer::mapi::StopRecording();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "HrGetOneProp");
    EXPECT_EQ(calls[0].tag, PR_CONTENT_COUNT);
    EXPECT_EQ(calls[1].method, "IMAPIFolder::GetProps");
    LongProp(inbox, PR_CONTENT_COUNT);
    EXPECT_TRUE(winlayer::mapi::RecordedCalls().empty());  // not recording
}

// Six threads each create, name and save 25 messages, reading the whole contents table after each
// save. No call may fail, and the inbox must end with 6 × 25 = 150 messages.
TEST_F(StoreTest, ManyThreadsUseOneStore) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                LPMESSAGE m = nullptr;
                if (FAILED(inbox->CreateMessage(nullptr, 0, &m))) {
                    ++failures;
                    continue;
                }
                std::string s = "t" + std::to_string(t) + "-" + std::to_string(i);
                SPropValue v{};
                v.ulPropTag = PR_SUBJECT;
                // s outlives SaveChanges, so the pointer stays valid for the whole save.
                v.Value.lpszA = s.data();
                if (FAILED(HrSetOneProp(m, &v)) || FAILED(m->SaveChanges(0))) ++failures;
                m->Release();
                LPMAPITABLE table = nullptr;
                if (SUCCEEDED(inbox->GetContentsTable(0, &table))) {
                    LPSRowSet rows = nullptr;
                    if (FAILED(HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows)))
                        ++failures;
                    FreeProws(rows);
                    table->Release();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 150);
}

// A writer process killed in the middle of its saves leaves every message
// either whole or absent, and every message it reported saved present.
TEST_F(StoreTest, KilledWriterLeavesTheStoreConsistent) {
    // The inbox id is read while still logged on, because the child opens the folder by it after
    // the fixture's session has been closed.
    Bytes inboxId = BinProp(inbox, PR_ENTRYID);
    // Waits for pending notifications before closing, so none are still in flight across the fork.
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    Close();
    MAPIUninitialize();
    // The child writes one byte per finished save, so the bytes the parent reads count saves the
    // store must still hold.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child saves numbered messages until it is killed, and each exit code marks the step that
    // failed. _exit skips the test framework's teardown and atexit handlers in the child.
    if (child == 0) {
        close(pipefd[0]);
        MAPIInitialize(nullptr);
        LPMAPISESSION s = nullptr;
        LPMDB st = nullptr;
        LPMAPIFOLDER f = nullptr;
        ULONG type;
        if (FAILED(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT, &s)) ||
            FAILED(s->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), Eid(storeId), nullptr,
                                   MAPI_BEST_ACCESS, &st)) ||
            FAILED(st->OpenEntry(static_cast<ULONG>(inboxId.size()), Eid(inboxId), nullptr,
                                 MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(&f))))
            _exit(3);
        // Each message carries a 20000-byte body, so a torn save would show as a wrong length in
        // the check at the end.
        std::string body(20000, 'b');
        for (int i = 0;; ++i) {
            LPMESSAGE m = nullptr;
            if (FAILED(f->CreateMessage(nullptr, 0, &m))) _exit(4);
            SPropValue v[3] = {};
            std::string subject = "n" + std::to_string(i);
            v[0].ulPropTag = PR_SUBJECT;
            v[0].Value.lpszA = subject.data();
            v[1].ulPropTag = PR_BODY;
            v[1].Value.lpszA = body.data();
            v[2].ulPropTag = PR_IMPORTANCE;
            // Importance holds i, so the reader can match each subject to its number.
            v[2].Value.l = i;
            if (FAILED(m->SetProps(3, v, nullptr)) || FAILED(m->SaveChanges(0))) _exit(5);
            m->Release();
            char c = 's';
            // The byte is written only after SaveChanges returns, so it marks a save the store
            // reported done.
            if (write(pipefd[1], &c, 1) != 1) _exit(6);
        }
    }
    close(pipefd[1]);
    int saved = 0;
    char c;
    while (saved < 20 && read(pipefd[0], &c, 1) == 1) ++saved;
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped, its write end is closed, so the drain loop below ends at end of
    // file.
    waitpid(child, &status, 0);
    while (read(pipefd[0], &c, 1) == 1) ++saved;  // reported before the kill
    close(pipefd[0]);
    // Fewer than 20 means the child stopped before being killed, through one of its exit codes.
    ASSERT_GE(saved, 20);
    std::vector<std::string> problems;
    ASSERT_EQ(winlayer::mapi::CheckStoreFile(storeFile, &problems), S_OK);
    EXPECT_TRUE(problems.empty()) << problems[0];

    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    Logon();
    LPMAPITABLE t = nullptr;
    ASSERT_EQ(inbox->GetContentsTable(0, &t), S_OK);
    SizedSPropTagArray(3, cols) = {3, {PR_SUBJECT, PR_BODY, PR_IMPORTANCE}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(
        HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
        S_OK);
    t->Release();
    // Rows may exceed the reported saves by one, because the save in flight at the kill may have
    // committed before its byte was written.
    EXPECT_GE(static_cast<int>(rows->cRows), saved);
    EXPECT_LE(static_cast<int>(rows->cRows), saved + 1);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        auto* p = rows->aRow[i].lpProps;
        ASSERT_EQ(p[0].ulPropTag, PR_SUBJECT);
        ASSERT_EQ(p[1].ulPropTag, PR_BODY);
        ASSERT_EQ(p[2].ulPropTag, PR_IMPORTANCE);
        // Every row must be whole: the subject must match its importance, and the body must be the
        // full 20000 bytes.
        EXPECT_EQ(std::string(p[0].Value.lpszA), "n" + std::to_string(p[2].Value.l));
        EXPECT_EQ(std::strlen(p[1].Value.lpszA), 20000u);
    }
    FreeProws(rows);
}

}  // namespace
