// Store notifications: advise sinks and the notification thread.
#include "db.h"

namespace winlayer::mapi::detail {

void Notifier::Stop() {
    {
        std::lock_guard<std::mutex> lock(queueMu_);
        stop_ = true;
    }
    queueCv_.notify_all();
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
        std::lock_guard<std::mutex> q(queueMu_);
        if (!thread_.joinable()) {
            thread_ = std::thread([self = shared_from_this()] { self->Loop(); });
            threadId_ = thread_.get_id();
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
    NotificationQueued();
    PostToNotificationThread([self = shared_from_this(), batch = std::move(batch)] {
        self->Deliver(batch);
        NotificationDone();
    });
}

void Notifier::PostToNotificationThread(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(queueMu_);
        queue_.push_back(std::move(work));
    }
    queueCv_.notify_one();
}

void Notifier::Loop() {
    std::unique_lock<std::mutex> lock(queueMu_);
    for (;;) {
        queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        lock.lock();
        if (stop_) {
            while (!queue_.empty()) {
                queue_.pop_front();
                NotificationDone();
            }
            return;
        }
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
