// The process heap: one heap, over the C allocator, with the block size kept
// in front of each block so HeapSize and HeapReAlloc can answer.
#include <cstddef>
#include <cstdlib>
#include <atomic>
#include <cstring>

#include "windows.h"
#include "winlayer/system.h"

namespace {
struct HeapBlock {
    SIZE_T size;
    alignas(std::max_align_t) unsigned char data[1];
};
int g_processHeap;  // its address is the heap's handle
std::atomic<void (*)(const void*, size_t)> g_freeHook{nullptr};

bool IsProcessHeap(HANDLE heap) { return heap == static_cast<HANDLE>(&g_processHeap); }
HeapBlock* BlockOf(LPCVOID mem) {
    return reinterpret_cast<HeapBlock*>(static_cast<unsigned char*>(const_cast<LPVOID>(mem)) -
                                        offsetof(HeapBlock, data));
}
}  // namespace

HANDLE GetProcessHeap() { return static_cast<HANDLE>(&g_processHeap); }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (!IsProcessHeap(heap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    size_t total = offsetof(HeapBlock, data) + (bytes ? bytes : 1);
    if (total < bytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* b = static_cast<HeapBlock*>((flags & HEAP_ZERO_MEMORY) ? calloc(1, total) : malloc(total));
    if (!b) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->size = bytes;
    return b->data;
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes) {
    if (!IsProcessHeap(heap) || !mem) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HeapBlock* old = BlockOf(mem);
    LPVOID fresh = HeapAlloc(heap, flags, bytes);
    if (!fresh) return nullptr;
    memcpy(fresh, old->data, old->size < bytes ? old->size : bytes);
    free(old);
    return fresh;
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID mem) {
    if (!IsProcessHeap(heap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!mem) return TRUE;
    HeapBlock* b = BlockOf(mem);
    if (auto hook = g_freeHook.load()) hook(b->data, b->size);
    free(b);
    return TRUE;
}

SIZE_T HeapSize(HANDLE heap, DWORD, LPCVOID mem) {
    if (!IsProcessHeap(heap) || !mem) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<SIZE_T>(-1);
    }
    return BlockOf(mem)->size;
}

PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt) {
    if (ptr && cnt) explicit_bzero(ptr, cnt);
    return ptr;
}

namespace winlayer {
void SetHeapFreeHook(void (*hook)(const void* block, size_t size)) { g_freeHook = hook; }
}  // namespace winlayer
