// Per-thread message queues: posting, sending across threads, fetching,
// dispatching, timers and the clock they run on.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "display.h"
#include "menus.h"
#include "model.h"
#include "winlayer/driver.h"

namespace winlayer::ui {

namespace {

// The window of q's focus when it lies in top (a top-level window), else top.
HWND FocusWithinLocked(const ThreadQueue& q, HWND top) {
    // Climbs from the focus window through WS_CHILD parents to its top-level window; the focus
    // gets the key only when that is top, otherwise top gets it, as it does with no focus.
    WindowPtr f = FindLocked(q.focus);
    HWND focusTop = nullptr;
    for (WindowPtr w = f; w; w = (w->style & WS_CHILD) ? FindLocked(w->parent) : nullptr) focusTop = w->hwnd;
    return f && focusTop == top ? f->hwnd : top;
}

// The manual clock's state; the driver functions below change it under the lock.
bool g_manualClock = false;
uint64_t g_manualNow = 0;

uint64_t RealNow() {
    using namespace std::chrono;
    // Milliseconds from a steady clock: it never goes back, though its zero is arbitrary.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool FilterMatches(const MSG& m, HWND filter, UINT min, UINT max) {
    // A window filter matches the window and its descendants; a thread message with a null hwnd
    // matches no window filter, and min = max = 0 lets every message through.
    if (filter && m.hwnd != filter && !IsChild(filter, m.hwnd)) return false;
    if (min == 0 && max == 0) return true;
    return m.message >= min && m.message <= max;
}

// Serves one sent message or driver call with the lock held on entry and
// exit; the lock is released while the procedure runs.
bool ServeOneLocked(Guard& g, ThreadQueue& q) {
    // Sent messages are served before driver calls, one per call; callers loop until it returns
    // false.
    if (!q.sent.empty()) {
        auto s = q.sent.front();
        q.sent.pop_front();
        // Keeps InSendMessage true while the procedure runs.
        ++q.serving;
        g.unlock();
        LRESULT r = CallProc(s->hwnd, s->msg, s->wp, s->lp);
        g.lock();
        --q.serving;
        s->result = r;
        s->done = true;
        // The sender waits on its own queue's condition variable in SendInternal, so that is the
        // one woken.
        if (s->from) s->from->cv.notify_all();
        return true;
    }
    if (!q.calls.empty()) {
        auto c = q.calls.front();
        q.calls.pop_front();
        c->started = true;
        // The idle count before and after the call is recorded for whoever waits on it; other
        // threads may run the lock in between.
        c->idleAtStart = q.idleSeq;
        g.unlock();
        c->fn();
        g.lock();
        c->done = true;
        c->idleAfter = q.idleSeq;
        M().changed.notify_all();
        return true;
    }
    return false;
}
}  // namespace

// Message and timer times come from here; in manual mode time moves only through UseManualClock
// and AdvanceClock.
uint64_t ClockNow() { return g_manualClock ? g_manualNow : RealNow(); }

// Used after a clock change so every waiting thread recomputes which timers are due.
void WakeAllLocked() {
    for (auto& [id, q] : M().threads) q->cv.notify_all();
    M().changed.notify_all();
}

void WakeThreadLocked(DWORD thread) {
    auto it = M().threads.find(thread);
    if (it == M().threads.end()) return;
    // The empty message gives a waiting Fetch something to return; an unknown thread is ignored.
    it->second->posted.push_back(MSG{});
    it->second->cv.notify_all();
}

bool ServePending() {
    Guard g(Lock());
    auto q = CurrentQueueLocked();
    bool any = false;
    while (ServeOneLocked(g, *q)) any = true;
    return any;
}

bool Fetch(MSG* msg, HWND filter, UINT min, UINT max, bool remove, bool wait, const bool* stop) {
    Guard g(Lock());
    auto qp = CurrentQueueLocked();
    ThreadQueue& q = *qp;
    for (;;) {
        // Each round serves every sent message and driver call first, then looks, in order, at the
        // stop flag, posted messages, quit, paint and timers, and otherwise waits.
        while (ServeOneLocked(g, q)) {
        }
        if (stop && *stop) return false;
        for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
            // Key input is addressed when it is looked at, not when it was posted, so a focus
            // change in between sends it to the new focus; the stored message is updated even when
            // it is only peeked.
            if (it->keyTop) it->hwnd = FocusWithinLocked(q, it->keyTop);
            if (!FilterMatches(*it, filter, min, max)) continue;
            *msg = *it;
            // Key state is noted only for messages that are taken out of the queue.
            if (remove) {
                q.posted.erase(it);
                NoteKeyMessage(*msg);
            }
            // Kept for GetMessageTime, for peeked messages as well.
            q.last = *msg;
            return true;
        }
        // Quit is reported only when no posted message matches, so posted messages come out first;
        // a peek without removal leaves it set.
        if (q.quit) {
            *msg = MSG{};
            msg->message = WM_QUIT;
            msg->wParam = static_cast<WPARAM>(q.quitCode);
            if (remove) q.quit = false;
            return true;
        }
        if (NextPaintLocked(q, filter, min, max, remove, msg)) {
            q.last = *msg;
            return true;
        }
        uint64_t now = ClockNow();
        uint64_t next = UINT64_MAX;
        for (Timer& t : q.timers) {
            MSG m{};
            m.hwnd = t.hwnd;
            m.message = WM_TIMER;
            if (!FilterMatches(m, filter, min, max)) continue;
            if (t.due <= now) {
                m.wParam = t.id;
                m.lParam = reinterpret_cast<LPARAM>(t.proc);
                m.time = static_cast<DWORD>(now);
                // Removing reschedules from now, so missed intervals are not caught up: due 1000,
                // elapse 100, fetched at 1050 gives 1150. A peek without removal leaves the timer
                // due.
                if (remove) t.due = now + std::max<UINT>(t.elapse, 1);
                *msg = m;
                q.last = m;
                return true;
            }
            next = std::min(next, t.due);
        }
        if (!wait) return false;
        q.idle = true;
        ++q.idleSeq;
        M().changed.notify_all();
        // Under the manual clock time moves only when the driver advances it, which wakes every
        // queue, so there is no timeout; otherwise the wait ends at the earliest timer that
        // matches the filter.
        if (next == UINT64_MAX || g_manualClock) q.cv.wait(g);
        else q.cv.wait_for(g, std::chrono::milliseconds(next - now));
        q.idle = false;
    }
}

void RunModalLoop(HWND dlg, const bool* done, bool dialogMessages, bool (*take)(const MSG&)) {
    MSG m;
    while (!*done) {
        // done is also the stop flag, so Fetch returns false once it is set and the loop condition
        // ends it.
        if (!Fetch(&m, nullptr, 0, 0, true, true, done)) continue;
        if (m.message == WM_QUIT) {
            // The quit is posted again so the enclosing message loop sees it too.
            PostQuitMessage(static_cast<int>(m.wParam));
            break;
        }
        // take sees each message first and can consume it before dialog handling and dispatch.
        if (take && take(m)) continue;
        if (dialogMessages && dlg && IsDialogMessageA(dlg, &m)) continue;
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

}  // namespace winlayer::ui

using namespace winlayer::ui;

namespace winlayer::driver {
void UseManualClock(bool manual) {
    Guard g(Lock());
    // Switching on freezes time at the current real time, so it does not jump; switching off
    // returns to the real clock.
    if (manual && !g_manualClock) g_manualNow = RealNow();
    g_manualClock = manual;
    WakeAllLocked();
}
bool ManualClock() {
    Guard g(Lock());
    return g_manualClock;
}
void AdvanceClock(DWORD ms) {
    Guard g(Lock());
    if (!g_manualClock) {
        // Switching to manual starts from the current real time: at 5000, advancing by 250 gives
        // 5250, and a timer due at 5200 fires on its queue's next fetch.
        g_manualNow = RealNow();
        g_manualClock = true;
    }
    g_manualNow += ms;
    WakeAllLocked();
}
uint64_t ClockNow() {
    // The driver's own reading, taken under the lock.
    Guard g(Lock());
    return winlayer::ui::ClockNow();
}
}  // namespace winlayer::driver

namespace {
struct ClockFromEnvironment {
    ClockFromEnvironment() {
        // Runs during static initialisation: WINLAYER_CLOCK=manual starts the process with a
        // frozen clock.
        const char* c = getenv("WINLAYER_CLOCK");
        if (c && strcmp(c, "manual") == 0) winlayer::driver::UseManualClock(true);
    }
} g_clockFromEnvironment;
}  // namespace

// ---- posting ----

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Guard g(Lock());
    DWORD thread;
    // A null window posts a thread message to the caller's own queue.
    if (!hwnd) {
        thread = GetCurrentThreadId();
    } else {
        WindowPtr w = FindLocked(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        thread = w->thread;
    }
    auto q = QueueLocked(thread);
    // A dead queue refuses the post without setting an error code.
    if (q->dead) return FALSE;
    MSG m{hwnd, msg, wp, lp, static_cast<DWORD>(ClockNow()), {}};
    q->posted.push_back(m);
    q->cv.notify_all();
    return TRUE;
}

BOOL winlayer::ui::PostKeyInput(HWND top, UINT msg, WPARAM wp, LPARAM lp) {
    Guard g(Lock());
    WindowPtr w = FindLocked(top);
    if (!w) return FALSE;
    auto q = QueueLocked(w->thread);
    if (q->dead) return FALSE;
    // Stored with its top-level window, so Fetch addresses it to the focus within that window when
    // it is looked at.
    q->posted.emplace_back(MSG{top, msg, wp, lp, static_cast<DWORD>(ClockNow()), {}}, top);
    q->cv.notify_all();
    return TRUE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wp, LPARAM lp) {
    Guard g(Lock());
    auto it = M().threads.find(threadId);
    if (it == M().threads.end() || it->second->dead) {
        SetLastError(1444);  // ERROR_INVALID_THREAD_ID
        return FALSE;
    }
    MSG m{nullptr, msg, wp, lp, static_cast<DWORD>(ClockNow()), {}};
    it->second->posted.push_back(m);
    it->second->cv.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    Guard g(Lock());
    auto q = CurrentQueueLocked();
    // A flag rather than a queued message: a second call replaces the exit code, and Fetch reports
    // it only after posted messages.
    q->quit = true;
    q->quitCode = exitCode;
    q->cv.notify_all();
}

// ---- sending ----

namespace {
LRESULT SendInternal(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, DWORD timeoutMs, bool* ok) {
    *ok = false;
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    DWORD me = GetCurrentThreadId();
    // A send within one thread calls the procedure directly, outside the lock and without the
    // queue.
    if (w->thread == me) {
        g.unlock();
        *ok = true;
        return CallProc(hwnd, msg, wp, lp);
    }
    auto target = QueueLocked(w->thread);
    // A thread whose GetMessage loop returned WM_QUIT serves nothing until it fetches again.
    if (target->dead || target->loopEnded) {
        SetLastError(1460);  // ERROR_TIMEOUT: nobody serves that thread
        return 0;
    }
    auto mine = CurrentQueueLocked();
    auto s = std::make_shared<SentMessage>();
    s->hwnd = hwnd;
    s->msg = msg;
    s->wp = wp;
    s->lp = lp;
    s->from = mine.get();
    target->sent.push_back(s);
    target->cv.notify_all();
    M().changed.notify_all();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!s->done) {
        // While waiting, this thread serves what others send to it.
        if (ServeOneLocked(g, *mine)) continue;
        if (timeoutMs == INFINITE) {
            mine->cv.wait(g);
        } else if (mine->cv.wait_until(g, deadline) == std::cv_status::timeout && !s->done) {
            // On timeout the message is withdrawn if the target has not yet taken it.
            auto& v = target->sent;
            v.erase(std::remove(v.begin(), v.end(), s), v.end());
            SetLastError(1460);
            return 0;
        }
    }
    *ok = FindLocked(hwnd) != nullptr || s->result != 0;
    return s->result;
}
}  // namespace

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    bool ok;
    return SendInternal(hwnd, msg, wp, lp, INFINITE, &ok);
}

// The flags argument is ignored; the return is 1 on success and 0 on failure or timeout, with the
// result stored when asked for.
LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT, UINT timeout,
                            DWORD_PTR* result) {
    bool ok;
    LRESULT r = SendInternal(hwnd, msg, wp, lp, timeout, &ok);
    if (result) *result = static_cast<DWORD_PTR>(r);
    return ok ? 1 : 0;
}

BOOL SendNotifyMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WindowPtr w = Find(hwnd);
    if (!w) return FALSE;
    // On its own thread the procedure runs at once; to another thread the message is posted and
    // not waited for.
    if (w->thread == GetCurrentThreadId()) {
        CallProc(hwnd, msg, wp, lp);
        return TRUE;
    }
    return PostMessageA(hwnd, msg, wp, lp);
}

BOOL InSendMessage() {
    Guard g(Lock());
    // Counts only sends served from another thread; direct calls within a thread do not raise it.
    return CurrentQueueLocked()->serving > 0;
}

// No early reply is supported: a sender always waits for the procedure to return.
BOOL ReplyMessage(LRESULT) { return FALSE; }

// ---- fetching and dispatching ----

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max) {
    if (!msg) return -1;
    {
        Guard g(Lock());
        // Fetching again reopens the thread to sends after an earlier WM_QUIT.
        CurrentQueueLocked()->loopEnded = false;
    }
    // Waits without a stop flag, so it returns only with a message.
    Fetch(msg, hwnd, min, max, true, true);
    if (msg->message != WM_QUIT) return TRUE;
    // The loop ends: senders waiting on this thread are answered with 0, and
    // later sends fail at once until the thread fetches again.
    Guard g(Lock());
    auto q = CurrentQueueLocked();
    q->loopEnded = true;
    for (auto& s : q->sent) {
        s->done = true;
        if (s->from) s->from->cv.notify_all();
    }
    q->sent.clear();
    M().changed.notify_all();
    return FALSE;
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) {
    if (!msg) return FALSE;
    {
        Guard g(Lock());
        // PM_REMOVE is the only option bit read.
        CurrentQueueLocked()->loopEnded = false;
    }
    return Fetch(msg, hwnd, min, max, (remove & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL WaitMessage() {
    Guard g(Lock());
    auto q = CurrentQueueLocked();
    // Polls every 50 ms until any input, pending paint or due timer; it returns TRUE in every
    // case.
    while (q->posted.empty() && q->sent.empty() && q->calls.empty() && !q->quit && !PaintPendingLocked(*q)) {
        bool due = false;
        uint64_t now = ClockNow();
        for (auto& t : q->timers) due |= t.due <= now;
        if (due) break;
        q->idle = true;
        ++q->idleSeq;
        M().changed.notify_all();
        q->cv.wait_for(g, std::chrono::milliseconds(50));
        q->idle = false;
    }
    return TRUE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL, DWORD ms, DWORD) {
    // Handles are checked without waiting before each round, so a signalled handle wins over queue
    // input; queue input returns WAIT_OBJECT_0 + count, due timers do not count, and each round
    // waits 10 ms, so even ms 0 waits one round before timing out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms == INFINITE ? 0 : ms);
    for (;;) {
        for (DWORD i = 0; i < count; ++i)
            if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
        {
            Guard g(Lock());
            auto q = CurrentQueueLocked();
            if (!q->posted.empty() || !q->sent.empty() || !q->calls.empty() || q->quit || PaintPendingLocked(*q))
                return WAIT_OBJECT_0 + count;
            q->idle = true;
            ++q->idleSeq;
            M().changed.notify_all();
            q->cv.wait_for(g, std::chrono::milliseconds(10));
            q->idle = false;
        }
        if (ms != INFINITE && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
    }
}

DWORD GetQueueStatus(UINT) {
    Guard g(Lock());
    auto q = CurrentQueueLocked();
    DWORD s = 0;
    // The mask argument is ignored; the same bits go in the high and low words, and timers and
    // quit are not reported.
    if (!q->posted.empty()) s |= QS_POSTMESSAGE;
    if (!q->sent.empty()) s |= QS_SENDMESSAGE;
    if (PaintPendingLocked(*q)) s |= QS_PAINT;
    return s | (s << 16);
}

DWORD GetMessageTime() {
    Guard g(Lock());
    // The time of the last message fetched, peeked ones included.
    return CurrentQueueLocked()->last.time;
}

DWORD GetMessagePos() {
    POINT p;
    // The cursor position now rather than when the message was posted; MAKELONG packs x in the low
    // word and y in the high.
    GetCursorPos(&p);
    return static_cast<DWORD>(MAKELONG(p.x, p.y));
}

BOOL TranslateMessage(const MSG* msg) {
    // Keys reach the controls as WM_KEYDOWN; characters are posted by the
    // driver as WM_CHAR, so there is nothing to translate.
    return msg && msg->message == WM_KEYDOWN;
}

LRESULT DispatchMessageA(const MSG* msg) {
    if (!msg) return 0;
    // A timer message with a procedure calls it directly with the message time, without going
    // through the window; thread messages with no window are dropped.
    if (msg->message == WM_TIMER && msg->lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
        proc(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    if (!msg->hwnd) return 0;
    LRESULT r = CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
    // Paint bookkeeping follows each dispatched WM_PAINT.
    if (msg->message == WM_PAINT) PaintDispatched(msg->hwnd);
    return r;
}

UINT RegisterWindowMessageA(LPCSTR name) {
    static std::map<std::string, UINT>* names = new std::map<std::string, UINT>;
    if (!name) return 0;
    Guard g(Lock());
    // Names match regardless of case; ids are handed out in order of first registration, so the
    // first name gets 0xC000 and the second 0xC001, and a repeated name returns its earlier id.
    auto it = names->find(Upper(name));
    if (it != names->end()) return it->second;
    UINT id = 0xC000 + static_cast<UINT>(names->size());
    (*names)[Upper(name)] = id;
    return id;
}

// ---- timers ----

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    Guard g(Lock());
    DWORD thread = GetCurrentThreadId();
    if (hwnd) {
        WindowPtr w = FindLocked(hwnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        thread = w->thread;
    }
    // A window timer belongs to the window's thread queue, not the caller's.
    auto q = QueueLocked(thread);
    if (!hwnd) {
        // A thread timer gets an identifier of its own unless it names one.
        static UINT_PTR next = 0x7000;
        // Only an id of 0 is replaced, by a counter shared by every thread under the lock: the
        // first such timer gets 0x7001, the next 0x7002.
        if (!id || std::none_of(q->timers.begin(), q->timers.end(),
                                [&](const Timer& t) { return !t.hwnd && t.id == id; }))
            id = id ? id : ++next;
    }
    // At least 1 ms ahead, so an elapse of 0 fires at most once per millisecond.
    uint64_t due = ClockNow() + std::max<UINT>(elapse, 1);
    for (Timer& t : q->timers) {
        // Setting an existing window and id pair restarts it with the new period and procedure
        // instead of adding a second timer.
        if (t.hwnd == hwnd && t.id == id) {
            t.elapse = elapse;
            t.proc = proc;
            t.due = due;
            q->cv.notify_all();
            // A window timer with id 0 reports 1 so the result is non-zero, though it stays stored
            // under 0; KillTimer must be given 0.
            return hwnd && id == 0 ? 1 : id;
        }
    }
    q->timers.push_back({hwnd, id, elapse, proc, due});
    q->cv.notify_all();
    return hwnd && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
    Guard g(Lock());
    DWORD thread = GetCurrentThreadId();
    if (hwnd) {
        WindowPtr w = FindLocked(hwnd);
        if (!w) return FALSE;
        thread = w->thread;
    }
    auto q = QueueLocked(thread);
    auto& t = q->timers;
    // The pair must match exactly as stored, in the queue of the window's thread.
    auto it = std::find_if(t.begin(), t.end(), [&](const Timer& x) { return x.hwnd == hwnd && x.id == id; });
    if (it == t.end()) return FALSE;
    t.erase(it);
    // A timer message already taken from the queue is not recalled.
    return TRUE;
}

// ---- default procedure ----

namespace {
// The window menu opened by a key, at the corner of hwnd's top-level window.
bool TrackWindowMenuByKey(HWND hwnd) {
    RECT r;
    // False when the window's rectangle is unavailable or the window menu does not open.
    return GetWindowRect(GetAncestor(hwnd, GA_ROOT), &r) && TrackWindowMenu(hwnd, {r.left, r.top}, true);
}
}  // namespace

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WindowPtr w = Find(hwnd);
    // Unknown windows, and any message not handled below, get 0.
    if (!w) return 0;
    switch (msg) {
        case WM_NCCREATE: return TRUE;
        case WM_SETTEXT: {
            Guard g(Lock());
            // A null text clears it; a child repaints, while a top-level window's title is
            // reported to the display.
            w->text = lp ? reinterpret_cast<LPCSTR>(lp) : "";
            if (w->style & WS_CHILD) InvalidateLocked(w, nullptr, true, 0);
            else display::ModelChanged();
            M().changed.notify_all();
            return TRUE;
        }
        case WM_SETFONT: {
            Guard g(Lock());
            w->font = reinterpret_cast<HFONT>(wp);
            // The low word of lParam asks for a repaint.
            if (LOWORD(lp)) InvalidateLocked(w, nullptr, true, 0);
            return 0;
        }
        case WM_GETFONT: {
            Guard g(Lock());
            return reinterpret_cast<LRESULT>(w->font);
        }
        case WM_GETTEXT: {
            if (!wp || !lp) return 0;
            Guard g(Lock());
            // wParam is the buffer size with the terminator: "Hello" into 4 bytes gives "Hel" and
            // returns 3.
            size_t n = std::min<size_t>(w->text.size(), wp - 1);
            memcpy(reinterpret_cast<char*>(lp), w->text.data(), n);
            reinterpret_cast<char*>(lp)[n] = 0;
            return static_cast<LRESULT>(n);
        }
        case WM_GETTEXTLENGTH: {
            Guard g(Lock());
            return static_cast<LRESULT>(w->text.size());
        }
        case WM_CLOSE: DestroyWindow(hwnd); return 0;
        case WM_SYSCOMMAND:
            // The low four bits of the command are masked off before matching.
            switch (wp & 0xFFF0) {
                case SC_CLOSE: SendMessageA(hwnd, WM_CLOSE, 0, 0); return 0;
                case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); return 0;
                case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); return 0;
                case SC_MAXIMIZE:
                    if (GetWindowLongA(hwnd, GWL_STYLE) & WS_MAXIMIZEBOX) ShowWindow(hwnd, SW_MAXIMIZE);
                    return 0;
                case SC_KEYMENU:
                    // Alt+Space: the window menu at the window's corner.
                    if (lp == ' ' && TrackWindowMenuByKey(hwnd)) return 0;
                    TrackMenuBar(hwnd, false, lp);
                    return 0;
                case SC_MOUSEMENU: TrackMenuBar(hwnd, true, lp); return 0;
            }
            return 0;
        // The menu bar: drawn as the window's non-client part, opened by a
        // click on it, by Alt or F10 alone and by Alt with an item's letter.
        case WM_NCPAINT: PaintMenuBar(hwnd); return 0;
        case WM_NCLBUTTONDOWN:
            // Only a press on the menu-bar area opens it.
            if (wp == HTMENU) SendMessageA(hwnd, WM_SYSCOMMAND, SC_MOUSEMENU, lp);
            return 0;
        case WM_NCRBUTTONUP: SendMessageA(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), lp); return 0;
        case WM_CONTEXTMENU: {
            // A child's goes on to its parent. From the keyboard (-1) a
            // top-level window shows its window menu at its corner; on the
            // menu bar (the top strip the program draws; the title bar is
            // the window manager's) at the point.
            if (w->style & WS_CHILD) {
                if (HWND parent = GetParent(hwnd)) SendMessageA(parent, WM_CONTEXTMENU, wp, lp);
                return 0;
            }
            // -1 in lParam marks a request from the keyboard; otherwise lParam holds screen
            // coordinates.
            if (static_cast<DWORD>(lp) == 0xFFFFFFFFu) {
                TrackWindowMenuByKey(hwnd);
                return 0;
            }
            POINT at{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
            if (OnMenuBarAt(hwnd, at)) TrackWindowMenu(hwnd, at, false);
            return 0;
        }
        // Shift+F10 and the Menu key ask for a shortcut menu; F10 alone opens the menu bar.
        case WM_SYSKEYDOWN:
            // The high bit of GetKeyState means Shift is held now.
            if (wp == VK_F10 && (GetKeyState(VK_SHIFT) & 0x8000))
                SendMessageA(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), -1);
            else if (wp == VK_F10)
                SendMessageA(GetAncestor(hwnd, GA_ROOT), WM_SYSCOMMAND, SC_KEYMENU, 0);
            return 0;
        case WM_KEYUP:
            if (wp == VK_APPS) SendMessageA(hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hwnd), -1);
            return 0;
        case WM_SYSKEYUP:
            // Alt pressed and released with no other key opens the menu bar of the top-level
            // window.
            if (wp == VK_MENU && AltPressedAlone()) SendMessageA(GetAncestor(hwnd, GA_ROOT), WM_SYSCOMMAND, SC_KEYMENU, 0);
            return 0;
        // Alt with a letter passes the letter on so the bar can open the matching item.
        case WM_SYSCHAR: SendMessageA(GetAncestor(hwnd, GA_ROOT), WM_SYSCOMMAND, SC_KEYMENU, wp); return 0;
        case WM_SETICON: {
            Guard g(Lock());
            // A non-zero wParam selects the big icon, zero the small; the previous handle is
            // returned.
            HICON old = wp ? w->iconBig : w->iconSmall;
            (wp ? w->iconBig : w->iconSmall) = reinterpret_cast<HICON>(lp);
            return reinterpret_cast<LRESULT>(old);
        }
        case WM_GETICON: {
            Guard g(Lock());
            return reinterpret_cast<LRESULT>(wp ? w->iconBig : w->iconSmall);
        }
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        {
            // Edit fields and list boxes get window colours, every other control the button face.
            bool field = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
            HDC dc = reinterpret_cast<HDC>(wp);
            SetTextColor(dc, GetSysColor(field ? COLOR_WINDOWTEXT : COLOR_BTNTEXT));
            SetBkColor(dc, GetSysColor(field ? COLOR_WINDOW : COLOR_BTNFACE));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(field ? COLOR_WINDOW : COLOR_BTNFACE));
        }
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
            StandardControlMouse(hwnd, msg, wp, lp);
            return 0;
        case WM_PAINT: {
            // When no standard control paints, BeginPaint and EndPaint still validate the window
            // so WM_PAINT is not generated again.
            if (PaintStandardControl(hwnd)) return 0;
            PAINTSTRUCT ps;
            BeginPaint(hwnd, &ps);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND: {
            // The class background; a dialog's comes from WM_CTLCOLORDLG.
            HBRUSH brush;
            // A dialog asks itself for its brush; a null brush leaves the background unerased and
            // returns 0.
            if (w->isDialog) {
                brush = reinterpret_cast<HBRUSH>(SendMessageA(hwnd, WM_CTLCOLORDLG, wp, reinterpret_cast<LPARAM>(hwnd)));
            } else {
                brush = reinterpret_cast<HBRUSH>(GetClassLongPtrA(hwnd, GCLP_HBRBACKGROUND));
            }
            if (!brush) return 0;
            RECT r;
            GetClientRect(hwnd, &r);
            FillRect(reinterpret_cast<HDC>(wp), &r, brush);
            return 1;
        }
        case WM_QUERYDRAGICON: return 0;
    }
    return 0;
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // A null procedure falls back to the default one.
    return proc ? proc(hwnd, msg, wp, lp) : DefWindowProcA(hwnd, msg, wp, lp);
}
