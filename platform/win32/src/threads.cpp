// Threads, events, critical sections and interlocked operations.
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "kernel.h"

using namespace winlayer::detail;

namespace {

struct ThreadObject : Signal {
    std::mutex startMutex;
    std::condition_variable startCv;
    bool suspended = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD id = 0;
};

}  // namespace

DWORD GetCurrentThreadId() {
    thread_local DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
    return id;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
    auto t = std::make_shared<ThreadObject>();
    t->suspended = (flags & CREATE_SUSPENDED) != 0;
    std::mutex idMutex;
    std::condition_variable idCv;
    bool haveId = false;
    try {
        std::thread([t, start, param, &idMutex, &idCv, &haveId] {
            {
                // Notified under the lock: the creator's stack frame lives until we release it.
                std::lock_guard<std::mutex> lock(idMutex);
                t->id = GetCurrentThreadId();
                haveId = true;
                idCv.notify_one();
            }
            {
                std::unique_lock<std::mutex> lock(t->startMutex);
                t->startCv.wait(lock, [&] { return !t->suspended; });
            }
            DWORD code = start(param);
            {
                std::lock_guard<std::mutex> lock(t->m);
                t->exitCode = code;
            }
            t->Set();
        }).detach();
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(idMutex);
    idCv.wait(lock, [&] { return haveId; });
    if (threadId) *threadId = t->id;
    return NewHandle(std::move(t));
}

DWORD ResumeThread(HANDLE thread) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    DWORD previous;
    {
        std::lock_guard<std::mutex> lock(t->startMutex);
        previous = t->suspended ? 1 : 0;
        t->suspended = false;
    }
    t->startCv.notify_all();
    return previous;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD code) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t || !code) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(t->m);
    *code = t->exitCode;
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
    auto e = std::make_shared<Signal>();
    e->manual = manualReset != FALSE;
    e->signalled = initialState != FALSE;
    return NewHandle(std::move(e));
}

BOOL SetEvent(HANDLE event) {
    auto e = LookupHandleAs<Signal>(event);
    if (!e || std::dynamic_pointer_cast<ThreadObject>(e)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto e = LookupHandleAs<Signal>(event);
    if (!e || std::dynamic_pointer_cast<ThreadObject>(e)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    auto obj = LookupHandle(h);
    if (!obj || !obj->Waitable()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return obj->Wait(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void Sleep(DWORD ms) {
    if (ms == 0) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new std::recursive_mutex; }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<std::recursive_mutex*>(cs->impl);
    cs->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    static_cast<std::recursive_mutex*>(cs->impl)->lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    return static_cast<std::recursive_mutex*>(cs->impl)->try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    static_cast<std::recursive_mutex*>(cs->impl)->unlock();
}

LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* p, LONG value) {
    return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
LONG InterlockedExchangeAdd(LONG volatile* p, LONG value) {
    return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}
