// Store notifications: advise sinks and the notification thread.
#include "db.h"

#include <winuser.h>

#include <cstring>

namespace winlayer::mapi::detail {

namespace {
// Posted to the notification thread's queue: run the queued work.
constexpr UINT kRunQueued = WM_APP + 0x4D41;
}  // namespace

void Notifier::Stop() {
    DWORD loop;
    {
        std::lock_guard<std::mutex> lock(queueMu_);
        stop_ = true;
        loop = loopThreadId_;
    }
    if (loop) PostThreadMessageA(loop, kRunQueued, 0, 0);
    if (thread_.joinable()) {
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();  // the thread holds its own reference and ends after this batch
        } else {
            thread_.join();
        }
    }
    std::vector<Advice> advices;
    {
        std::lock_guard<std::mutex> lock(adviseMu_);
        advices.swap(advices_);
    }
    for (auto& a : advices) a.sink->Release();
}

Notifier::~Notifier() {
    for (auto& a : advices_) a.sink->Release();
}

// ---- notifications ----

ULONG_PTR Notifier::Advise(int64_t filter, ULONG mask, IMAPIAdviseSink* sink) {
    sink->AddRef();
    std::lock_guard<std::mutex> lock(adviseMu_);
    ULONG_PTR c = nextConnection_++;
    advices_.push_back({c, filter, mask, sink});
    {
        std::unique_lock<std::mutex> q(queueMu_);
        if (!thread_.joinable() && !stop_) {  // after StopNotifications, nothing is delivered
            thread_ = std::thread([self = shared_from_this()] { self->Loop(); });
            threadId_ = thread_.get_id();
            // Work may be posted once the thread has its message queue.
            queueCv_.wait(q, [this] { return loopThreadId_ != 0; });
        }
    }
    return c;
}

HRESULT Notifier::Unadvise(ULONG_PTR connection) {
    IMAPIAdviseSink* sink = nullptr;
    {
        std::unique_lock<std::mutex> lock(adviseMu_);
        for (auto it = advices_.begin(); it != advices_.end(); ++it) {
            if (it->connection == connection) {
                sink = it->sink;
                advices_.erase(it);
                break;
            }
        }
        if (!sink) return MAPI_E_NOT_FOUND;
        // A sink may be in its callback right now: wait for it, unless this
        // is the callback itself.
        if (std::this_thread::get_id() != threadId_)
            adviseCv_.wait(lock, [this] { return dispatching_ == 0; });
    }
    sink->Release();
    return S_OK;
}

void Notifier::Raise(std::vector<Event> batch) {
    {
        std::lock_guard<std::mutex> lock(adviseMu_);
        if (advices_.empty()) return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMu_);
        if (stop_) return;
    }
    NotificationQueued();
    PostToNotificationThread([self = shared_from_this(), batch = std::move(batch)] {
        self->Deliver(batch);
        NotificationDone();
    });
}

void Notifier::PostToNotificationThread(std::function<void()> work) {
    DWORD loop;
    {
        std::lock_guard<std::mutex> lock(queueMu_);
        queue_.push_back(std::move(work));
        loop = loopThreadId_;
    }
    if (loop) PostThreadMessageA(loop, kRunQueued, 0, 0);
}

// The notification thread runs a message loop: queued notifications arrive
// as messages, and windows created on this thread (a new-mail window) are
// served between them.
void Notifier::Loop() {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates this thread's queue
    {
        std::lock_guard<std::mutex> lock(queueMu_);
        loopThreadId_ = GetCurrentThreadId();
    }
    queueCv_.notify_all();
    // A modal loop on this thread (a message box of the new-mail window)
    // takes the posted kRunQueued itself and drops it: what was queued or
    // asked meanwhile is looked at after every message.
    auto waiting = [this] {
        std::lock_guard<std::mutex> lock(queueMu_);
        return stop_ || !queue_.empty();
    };
    for (;;) {
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got < 0) break;
        if (got == 0 || (msg.hwnd == nullptr && msg.message == kRunQueued)) {
            if (!RunQueued()) break;
            continue;
        }
        // A dialog made on this thread (the new-mail window) gets its keys
        // as in a dialog's own loop: Return, Escape, Tab.
        HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
        char cls[16] = {};
        if (!(root && GetClassNameA(root, cls, sizeof cls) > 0 && strcmp(cls, "#32770") == 0 &&
              IsDialogMessageA(root, &msg))) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (waiting() && !RunQueued()) break;
    }
}

bool Notifier::RunQueued() {
    std::unique_lock<std::mutex> lock(queueMu_);
    for (;;) {
        if (stop_) {
            while (!queue_.empty()) {
                queue_.pop_front();
                NotificationDone();
            }
            return false;
        }
        if (queue_.empty()) return true;
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
}

void Notifier::Deliver(const std::vector<Event>& batch) {
    std::vector<Advice> targets;
    {
        std::lock_guard<std::mutex> lock(adviseMu_);
        for (auto& a : advices_) {
            a.sink->AddRef();
            targets.push_back(a);
        }
        ++dispatching_;
    }
    for (auto& a : targets) {
        std::vector<std::vector<BYTE>> buffers;
        std::vector<NOTIFICATION> notifs;
        buffers.reserve(batch.size() * 3);
        for (const auto& e : batch) {
            if (!(e.type & a.mask)) continue;
            if (a.filter >= 0 && e.obj != a.filter && e.parent != a.filter &&
                e.oldParent != a.filter)
                continue;
            auto keep = [&](const std::vector<BYTE>& b, ULONG& cb) -> LPENTRYID {
                buffers.push_back(b);
                cb = static_cast<ULONG>(buffers.back().size());
                return cb ? reinterpret_cast<LPENTRYID>(buffers.back().data()) : nullptr;
            };
            NOTIFICATION n;
            std::memset(&n, 0, sizeof n);
            n.ulEventType = e.type;
            if (e.type == fnevNewMail) {
                auto& m = n.info.newmail;
                m.lpEntryID = keep(e.eid.empty() ? MakeEntryId(uid_, e.obj) : e.eid, m.cbEntryID);
                m.lpParentID = keep(e.parentEid.empty() ? MakeEntryId(uid_, e.parent) : e.parentEid,
                                    m.cbParentID);
                m.lpszMessageClass = const_cast<LPTSTR>(e.msgClass.c_str());
                m.ulMessageFlags = e.msgFlags;
            } else {
                auto& o = n.info.obj;
                o.lpEntryID = keep(MakeEntryId(uid_, e.obj), o.cbEntryID);
                o.ulObjType = e.objType;
                o.lpParentID = keep(MakeEntryId(uid_, e.parent), o.cbParentID);
                if (e.oldParent >= 0) {
                    o.lpOldID = keep(MakeEntryId(uid_, e.obj), o.cbOldID);
                    o.lpOldParentID = keep(MakeEntryId(uid_, e.oldParent), o.cbOldParentID);
                }
            }
            notifs.push_back(n);
        }
        if (!notifs.empty()) a.sink->OnNotify(static_cast<ULONG>(notifs.size()), notifs.data());
    }
    {
        std::lock_guard<std::mutex> lock(adviseMu_);
        --dispatching_;
    }
    adviseCv_.notify_all();
    for (auto& a : targets) a.sink->Release();
}

}  // namespace winlayer::mapi::detail
