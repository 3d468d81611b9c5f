// Kernel objects behind HANDLE values: files, threads, events.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "windows.h"

namespace winlayer::detail {

struct KernelObject {
    virtual ~KernelObject() = default;
    // Waitable objects override; others cannot be waited on.
    virtual bool Waitable() const { return false; }
    // Waits up to ms (INFINITE: forever); true when signalled.
    virtual bool Wait(DWORD ms) { return false; }
};

// A manual- or auto-reset signal, the base of events and threads.
struct Signal : KernelObject {
    std::mutex m;
    std::condition_variable cv;
    bool manual = true;
    bool signalled = false;
    bool Waitable() const override { return true; }
    bool Wait(DWORD ms) override;
    void Set();
    void Reset();
};

HANDLE NewHandle(std::shared_ptr<KernelObject> obj);
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
    return std::dynamic_pointer_cast<T>(LookupHandle(h));
}
// Removes the handle; false when it was not a live handle.
bool ReleaseHandle(HANDLE h);

// Called by CloseHandle for file objects so sharing is re-evaluated.
void ForgetOpenFile(const KernelObject* file);

}  // namespace winlayer::detail
