#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <winuser.h>

#include "fixture.h"

using namespace mapitest;

namespace {

struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<ULONG>> batches;  // event types per OnNotify
    std::vector<Bytes> newMail;
    std::vector<std::string> classes;
    std::thread::id thread;
    size_t events = 0;
};

LONG OnNotify(LPVOID ctx, ULONG n, LPNOTIFICATION notifs) {
    auto* r = static_cast<Received*>(ctx);
    std::lock_guard<std::mutex> lock(r->mu);
    r->thread = std::this_thread::get_id();
    std::vector<ULONG> types;
    for (ULONG i = 0; i < n; ++i) {
        types.push_back(notifs[i].ulEventType);
        if (notifs[i].ulEventType == fnevNewMail) {
            auto& m = notifs[i].info.newmail;
            r->newMail.emplace_back(reinterpret_cast<BYTE*>(m.lpEntryID),
                                    reinterpret_cast<BYTE*>(m.lpEntryID) + m.cbEntryID);
            r->classes.push_back(m.lpszMessageClass ? m.lpszMessageClass : "");
        }
    }
    r->events += n;
    r->batches.push_back(types);
    r->cv.notify_all();
    return 0;
}

class NotifyTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(HrAllocAdviseSink(OnNotify, &got, &sink), S_OK);
    }
    void TearDown() override {
        if (connection) {
            EXPECT_EQ(store->Unadvise(connection), S_OK);
        }
        if (sink) sink->Release();
        StoreTest::TearDown();
    }
    void Advise(ULONG mask) { ASSERT_EQ(store->Advise(0, nullptr, mask, sink, &connection), S_OK); }
    Received got;
    LPMAPIADVISESINK sink = nullptr;
    ULONG_PTR connection = 0;
};

TEST_F(NotifyTest, DeliveryRaisesNewMailInOneBatchOnTheNotificationThread) {
    Advise(fnevNewMail);
    Bytes inboxId = BinProp(inbox, PR_ENTRYID);
    std::vector<Bytes> ids;
    ASSERT_EQ(winlayer::mapi::DeliverMessages(
                  store, static_cast<ULONG>(inboxId.size()), Eid(inboxId), 3,
                  [](size_t i, IMessage* m) {
                      std::string subject = "mail " + std::to_string(i);
                      SPropValue v{};
                      v.ulPropTag = PR_SUBJECT;
                      v.Value.lpszA = subject.data();
                      return HrSetOneProp(m, &v);
                  },
                  &ids),
              S_OK);
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    std::lock_guard<std::mutex> lock(got.mu);
    ASSERT_EQ(got.batches.size(), 1u);
    EXPECT_EQ(got.batches[0], (std::vector<ULONG>{fnevNewMail, fnevNewMail, fnevNewMail}));
    EXPECT_EQ(got.newMail, ids);
    EXPECT_EQ(got.classes[0], "IPM.Note");
    EXPECT_NE(got.thread, std::this_thread::get_id());
    // The notified entry opens through the inbox, unread and delivered.
    ULONG type;
    LPUNKNOWN unk = nullptr;
    ASSERT_EQ(inbox->OpenEntry(static_cast<ULONG>(ids[1].size()), Eid(ids[1]), nullptr,
                               MAPI_BEST_ACCESS, &type, &unk),
              S_OK);
    auto* m = static_cast<IMessage*>(static_cast<void*>(unk));
    EXPECT_EQ(type, MAPI_MESSAGE);
    EXPECT_EQ(StrProp(m, PR_SUBJECT), "mail 1");
    EXPECT_EQ(LongProp(m, PR_MESSAGE_FLAGS) & MSGFLAG_READ, 0);
    LPSPropValue t = nullptr;
    EXPECT_EQ(HrGetOneProp(m, PR_MESSAGE_DELIVERY_TIME, &t), S_OK);
    MAPIFreeBuffer(t);
    m->Release();
}

TEST_F(NotifyTest, ABatchThatFailsHalfwayKeepsNothingAndRaisesNothing) {
    Advise(fnevNewMail | fnevObjectCreated);
    Bytes inboxId = BinProp(inbox, PR_ENTRYID);
    auto deliver = [&](size_t n) {
        return winlayer::mapi::DeliverMessages(
            store, static_cast<ULONG>(inboxId.size()), Eid(inboxId), n, [](size_t i, IMessage* m) {
                std::string subject = "mail " + std::to_string(i);
                SPropValue v{};
                v.ulPropTag = PR_SUBJECT;
                v.Value.lpszA = subject.data();
                return HrSetOneProp(m, &v);
            });
    };
    // The third save of the batch fails: the two saved before go too.
    winlayer::mapi::InjectFailure("IMAPIProp::SaveChanges", MAPI_E_DISK_ERROR, 0, 1, 2);
    EXPECT_EQ(deliver(5), MAPI_E_DISK_ERROR);
    winlayer::mapi::ClearFailures();
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 0);
    {
        std::lock_guard<std::mutex> lock(got.mu);
        EXPECT_TRUE(got.batches.empty());
    }
    // The store is sound, and the next batch goes through whole.
    ASSERT_EQ(deliver(2), S_OK);
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 2);
    std::vector<std::string> problems;
    EXPECT_EQ(winlayer::mapi::CheckStoreFile(storeFile, &problems), S_OK);
    EXPECT_TRUE(problems.empty()) << problems[0];
    std::lock_guard<std::mutex> lock(got.mu);
    ASSERT_EQ(got.batches.size(), 2u);  // the saves' events once committed, then the new mail
    EXPECT_EQ(got.batches[0], (std::vector<ULONG>{fnevObjectCreated, fnevObjectCreated}));
    EXPECT_EQ(got.batches[1], (std::vector<ULONG>{fnevNewMail, fnevNewMail}));
}

TEST_F(NotifyTest, NothingIsDeliveredAfterNotificationsStop) {
    Advise(fnevObjectCreated);
    winlayer::mapi::StopNotifications(store);
    AddMessage(inbox, "after the stop");
    EXPECT_TRUE(winlayer::mapi::WaitForNotifications(2000));
    std::lock_guard<std::mutex> lock(got.mu);
    EXPECT_TRUE(got.batches.empty());
    EXPECT_EQ(store->Unadvise(connection), MAPI_E_NOT_FOUND);  // the stop released the sink
    connection = 0;
}

TEST_F(NotifyTest, ObjectEventsFollowTheMask) {
    Advise(fnevObjectCreated | fnevObjectDeleted | fnevObjectMoved);
    Bytes id = AddMessage(inbox, "x");
    LPMAPIFOLDER other = nullptr;
    ASSERT_EQ(inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Other"), nullptr, nullptr, 0,
                                  &other),
              S_OK);
    SBinary bin{static_cast<ULONG>(id.size()), id.data()};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(inbox->CopyMessages(&list, nullptr, other, 0, nullptr, MESSAGE_MOVE), S_OK);
    ASSERT_EQ(other->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    other->Release();
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    std::lock_guard<std::mutex> lock(got.mu);
    std::vector<ULONG> all;
    for (auto& b : got.batches) all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(all, (std::vector<ULONG>{fnevObjectCreated, fnevObjectCreated, fnevObjectMoved,
                                       fnevObjectDeleted}));
}

TEST_F(NotifyTest, NoEventsAfterUnadvise) {
    Advise(fnevObjectCreated);
    ASSERT_EQ(store->Unadvise(connection), S_OK);
    connection = 0;
    AddMessage(inbox, "x");
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    EXPECT_EQ(got.events, 0u);
    EXPECT_EQ(store->Unadvise(12345), MAPI_E_NOT_FOUND);
}

// A sink that unadvises itself from inside its callback must not deadlock.
struct SelfRemoving {
    IMsgStore* store;
    ULONG_PTR connection = 0;
    std::atomic<int> calls{0};
};
LONG RemoveSelf(LPVOID ctx, ULONG, LPNOTIFICATION) {
    auto* s = static_cast<SelfRemoving*>(ctx);
    if (s->calls++ == 0) s->store->Unadvise(s->connection);
    return 0;
}

TEST_F(StoreTest, SinkMayUnadviseFromItsCallback) {
    SelfRemoving state{store};
    LPMAPIADVISESINK sink = nullptr;
    ASSERT_EQ(HrAllocAdviseSink(RemoveSelf, &state, &sink), S_OK);
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, sink, &state.connection), S_OK);
    sink->Release();
    AddMessage(inbox, "a");
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    AddMessage(inbox, "b");
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    EXPECT_EQ(state.calls.load(), 1);
}

}  // namespace

namespace {

// The last reference to a store may go inside a sink's callback.
struct LastReference {
    IMsgStore* store = nullptr;
    IMAPIFolder* folder = nullptr;
    std::atomic<int> calls{0};
};
LONG DropEverything(LPVOID ctx, ULONG, LPNOTIFICATION) {
    auto* s = static_cast<LastReference*>(ctx);
    if (s->calls++ == 0) {
        s->folder->Release();
        s->store->Release();
    }
    return 0;
}

TEST_F(StoreTest, StoreReleasedInsideItsCallback) {
    Bytes inboxId = BinProp(inbox, PR_ENTRYID);
    LastReference state;
    ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(storeId.size()), Eid(storeId), nullptr,
                                    MAPI_BEST_ACCESS, &state.store),
              S_OK);
    ULONG type;
    ASSERT_EQ(state.store->OpenEntry(static_cast<ULONG>(inboxId.size()), Eid(inboxId), nullptr,
                                     MAPI_BEST_ACCESS, &type,
                                     reinterpret_cast<LPUNKNOWN*>(&state.folder)),
              S_OK);
    LPMAPIADVISESINK sink = nullptr;
    ASSERT_EQ(HrAllocAdviseSink(DropEverything, &state, &sink), S_OK);
    ULONG_PTR connection;
    ASSERT_EQ(state.store->Advise(0, nullptr, fnevNewMail, sink, &connection), S_OK);
    sink->Release();
    Close();  // the callback's references are the last ones
    ASSERT_EQ(
        winlayer::mapi::DeliverMessages(state.store, static_cast<ULONG>(inboxId.size()),
                                        Eid(inboxId), 1, [](size_t, IMessage*) { return S_OK; }),
        S_OK);
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    EXPECT_EQ(state.calls.load(), 1);
    Logon();
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 1);
}


// A window that a sink creates on the notification thread is served there,
// between notifications.
struct WindowProbe {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id sinkThread, windowThread;
    HWND hwnd = nullptr;
    bool served = false;
};
WindowProbe* g_probe = nullptr;

LRESULT CALLBACK ProbeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_USER + 7) {
        std::lock_guard<std::mutex> lock(g_probe->mu);
        g_probe->windowThread = std::this_thread::get_id();
        g_probe->served = true;
        g_probe->cv.notify_all();
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

LONG CreateProbeWindow(LPVOID ctx, ULONG, LPNOTIFICATION) {
    auto* p = static_cast<WindowProbe*>(ctx);
    std::lock_guard<std::mutex> lock(p->mu);
    if (p->hwnd) return 0;
    p->sinkThread = std::this_thread::get_id();
    WNDCLASSA wc{};
    wc.lpfnWndProc = ProbeProc;
    wc.lpszClassName = "NotifyProbe";
    RegisterClassA(&wc);
    p->hwnd = CreateWindowExA(0, "NotifyProbe", "probe", 0, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
    PostMessageA(p->hwnd, WM_USER + 7, 0, 0);
    return 0;
}

TEST_F(StoreTest, WindowsCreatedOnTheNotificationThreadAreServedThere) {
    WindowProbe probe;
    g_probe = &probe;
    LPMAPIADVISESINK probeSink = nullptr;
    ASSERT_EQ(HrAllocAdviseSink(CreateProbeWindow, &probe, &probeSink), S_OK);
    ULONG_PTR conn = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, probeSink, &conn), S_OK);
    AddMessage(inbox, "wake the sink");
    ASSERT_TRUE(winlayer::mapi::WaitForNotifications());
    {
        std::unique_lock<std::mutex> lock(probe.mu);
        ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(10), [&] { return probe.served; }));
        EXPECT_NE(probe.hwnd, nullptr);
        EXPECT_EQ(probe.windowThread, probe.sinkThread);
        EXPECT_NE(probe.windowThread, std::this_thread::get_id());
    }
    EXPECT_EQ(store->Unadvise(conn), S_OK);
    probeSink->Release();
    g_probe = nullptr;
}

}  // namespace
