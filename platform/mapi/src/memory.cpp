// MAPI memory: roots from MAPIAllocateBuffer, children chained with
// MAPIAllocateMore. Every live block is registered, so a free of a child, a
// second free or a foreign pointer is recognised without touching it.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal.h"

namespace {

struct Header {
    Header* root;       // self for a root
    Header* nextChild;  // the root's chain of children
    size_t size;
    size_t pad;  // keeps the user block 16-byte aligned
};
static_assert(sizeof(Header) % 16 == 0, "alignment");

struct Registry {
    std::mutex mu;
    std::map<uintptr_t, Header*> blocks;  // user address -> header, roots and children
    size_t roots = 0;
    unsigned badFrees = 0;
};
Registry& R() {
    static Registry* r = new Registry;
    return *r;
}

char* UserOf(Header* h) {
    return reinterpret_cast<char*>(h) + sizeof(Header);
}

// The block that contains p (p may point into its middle), or null.
void BadFree(const void* p, const char* why) {
    ++R().badFrees;
#ifndef NDEBUG
    std::fprintf(stderr, "MAPIFreeBuffer(%p): %s\n", p, why);
    std::abort();
#else
    (void)p;
    (void)why;
#endif
}

}  // namespace

SCODE MAPIAllocateBuffer(ULONG cbSize, LPVOID* lppBuffer) {
    if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    HRESULT hr = winlayer::mapi::detail::Seam(nullptr, "MAPIAllocateBuffer");
    if (FAILED(hr)) return hr;
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + cbSize));
    if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
    h->root = h;
    h->nextChild = nullptr;
    h->size = cbSize;
    std::lock_guard<std::mutex> lock(R().mu);
    R().blocks[reinterpret_cast<uintptr_t>(UserOf(h))] = h;
    ++R().roots;
    *lppBuffer = UserOf(h);
    return S_OK;
}

SCODE MAPIAllocateMore(ULONG cbSize, LPVOID lpObject, LPVOID* lppBuffer) {
    if (!lppBuffer) return MAPI_E_INVALID_PARAMETER;
    *lppBuffer = nullptr;
    if (!lpObject) return MAPIAllocateBuffer(cbSize, lppBuffer);
    HRESULT hr = winlayer::mapi::detail::Seam(nullptr, "MAPIAllocateMore");
    if (FAILED(hr)) return hr;
    auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + cbSize));
    if (!h) return MAPI_E_NOT_ENOUGH_MEMORY;
    std::lock_guard<std::mutex> lock(R().mu);
    // As on a real MAPI, the parent must be the start of a root block from
    // MAPIAllocateBuffer, not a child nor a place inside a block.
    auto found = R().blocks.find(reinterpret_cast<uintptr_t>(lpObject));
    if (found == R().blocks.end() || found->second->root != found->second) {
        std::free(h);
        return MAPI_E_INVALID_PARAMETER;
    }
    Header* root = found->second;
    h->root = root;
    h->size = cbSize;
    h->nextChild = root->nextChild;
    root->nextChild = h;
    R().blocks[reinterpret_cast<uintptr_t>(UserOf(h))] = h;
    *lppBuffer = UserOf(h);
    return S_OK;
}

ULONG MAPIFreeBuffer(LPVOID lpBuffer) {
    if (!lpBuffer) return 0;
    Header* h;
    {
        std::lock_guard<std::mutex> lock(R().mu);
        auto it = R().blocks.find(reinterpret_cast<uintptr_t>(lpBuffer));
        if (it == R().blocks.end()) {
            BadFree(lpBuffer, "not a live MAPI buffer");
            return 0;
        }
        h = it->second;
        if (h->root != h) {
            BadFree(lpBuffer, "a block chained to another buffer");
            return 0;
        }
        for (Header* c = h->nextChild; c; c = c->nextChild)
            R().blocks.erase(reinterpret_cast<uintptr_t>(UserOf(c)));
        R().blocks.erase(it);
        --R().roots;
    }
    Header* c = h->nextChild;
    while (c) {
        Header* next = c->nextChild;
        std::free(c);
        c = next;
    }
    std::free(h);
    return 0;
}

namespace winlayer::mapi {
unsigned BadFreeCount() {
    std::lock_guard<std::mutex> lock(R().mu);
    return R().badFrees;
}
size_t LiveBuffers() {
    std::lock_guard<std::mutex> lock(R().mu);
    return R().roots;
}
}  // namespace winlayer::mapi
