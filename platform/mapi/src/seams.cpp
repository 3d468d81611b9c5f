// Test seams: failure injection by method and property tag, and the call
// recorder.
#include <mutex>

#include "internal.h"

namespace winlayer::mapi {
namespace {

struct Injection {
    std::string method;
    HRESULT hr;
    ULONG tag;
    int count;
    int skip;
};

struct Seams {
    std::mutex mu;
    std::vector<Injection> injections;
    bool recording = false;
    std::vector<RecordedCall> calls;
};
Seams& S() {
    static Seams* s = new Seams;
    return *s;
}

// "IMAPIProp::X" matches X on every property object.
bool Matches(const std::string& pattern, const char* iface, const char* method) {
    std::string full = iface ? std::string(iface) + "::" + method : std::string(method);
    if (pattern == full) return true;
    if (iface && pattern == std::string("IMAPIProp::") + method) {
        std::string i = iface;
        return i == "IMessage" || i == "IMAPIFolder" || i == "IMsgStore" || i == "IAttach" ||
               i == "IAddrBook";
    }
    return false;
}

HRESULT Take(const char* iface, const char* method, ULONG tag, bool wholeCall) {
    for (auto it = S().injections.begin(); it != S().injections.end(); ++it) {
        if (wholeCall != (it->tag == 0)) continue;
        if (!wholeCall && it->tag != tag && PROP_ID(it->tag) != PROP_ID(tag)) continue;
        if (!wholeCall && PROP_TYPE(it->tag) != PT_UNSPECIFIED && it->tag != tag) continue;
        if (!Matches(it->method, iface, method)) continue;
        if (it->skip > 0) {
            --it->skip;
            continue;
        }
        HRESULT hr = it->hr;
        if (it->count > 0 && --it->count == 0) S().injections.erase(it);
        return hr;
    }
    return S_OK;
}

}  // namespace

void InjectFailure(const std::string& method, HRESULT hr, ULONG tag, int count, int skip) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().injections.push_back({method, hr, tag, count == 0 ? 1 : count, skip});
}
void ClearFailures() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().injections.clear();
}
void StartRecording() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().recording = true;
    S().calls.clear();
}
std::vector<RecordedCall> StopRecording() {
    std::lock_guard<std::mutex> lock(S().mu);
    S().recording = false;
    return std::move(S().calls);
}
std::vector<RecordedCall> RecordedCalls() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().calls;
}

namespace detail {
HRESULT Seam(const char* iface, const char* method, ULONG tag) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().recording && std::strcmp(method, "MAPIAllocateBuffer") != 0 &&
        std::strcmp(method, "MAPIAllocateMore") != 0)
        S().calls.push_back(
            {iface ? std::string(iface) + "::" + method : std::string(method), tag});
    if (S().injections.empty()) return S_OK;
    return Take(iface, method, tag, true);
}
HRESULT SeamTag(const char* iface, const char* method, ULONG tag) {
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().injections.empty()) return S_OK;
    return Take(iface, method, tag, false);
}
}  // namespace detail
}  // namespace winlayer::mapi
