#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "kernel.h"
#include "winlayer/system.h"

namespace winlayer::detail {

namespace {
struct HandleTable {
    std::mutex m;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x1000;
};
HandleTable& Table() {
    static HandleTable* t = new HandleTable;  // outlives static destructors
    return *t;
}
}  // namespace

bool Signal::Wait(DWORD ms) {
    std::unique_lock<std::mutex> lock(m);
    auto ready = [this] { return signalled; };
    if (ms == INFINITE) {
        cv.wait(lock, ready);
    } else if (!cv.wait_for(lock, std::chrono::milliseconds(ms), ready)) {
        return false;
    }
    if (!manual) signalled = false;
    return true;
}

void Signal::Set() {
    std::lock_guard<std::mutex> lock(m);
    signalled = true;
    if (manual) {
        cv.notify_all();
    } else {
        cv.notify_one();
    }
}

void Signal::Reset() {
    std::lock_guard<std::mutex> lock(m);
    signalled = false;
}

HANDLE NewHandle(std::shared_ptr<KernelObject> obj) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.m);
    uintptr_t v = t.next;
    t.next += 4;
    t.objects.emplace(v, std::move(obj));
    return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    return it == t.objects.end() ? nullptr : it->second;
}

bool ReleaseHandle(HANDLE h) {
    std::shared_ptr<KernelObject> obj;
    {
        HandleTable& t = Table();
        std::lock_guard<std::mutex> lock(t.m);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.objects.end()) return false;
        obj = std::move(it->second);
        t.objects.erase(it);
    }
    ForgetOpenFile(obj.get());
    return true;
}

}  // namespace winlayer::detail

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

BOOL CloseHandle(HANDLE h) {
    if (!winlayer::detail::ReleaseHandle(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace winlayer {
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC: return ERROR_DISK_FULL;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EBUSY: return ERROR_BUSY;
        case EIO: return ERROR_GEN_FAILURE;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
        default: return ERROR_GEN_FAILURE;
    }
}
}  // namespace winlayer
