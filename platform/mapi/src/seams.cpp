// Test seams: failure injection by method and property tag, and the call
// recorder.
#include <cstdlib>
#include <mutex>

#include "internal.h"

namespace winlayer::mapi {
namespace {

// One scripted failure. tag 0 injects on whole calls and any other tag on property-level checks.
// count is the number of failures left, where any value <= 0 never runs out. skip is how many
// matching calls pass before the first failure.
struct Injection {
    std::string method;
    HRESULT hr;
    ULONG tag;
    int count;
    int skip;
};

// The process-wide seam state; mu guards every member.
struct Seams {
    std::mutex mu;
    std::vector<Injection> injections;
    bool recording = false;
    std::vector<RecordedCall> calls;
};
// The failures a test scripted for this process through the environment.
void ReadEnvironment(Seams& s) {
    // Reads comma-separated items of "Method=hex-HRESULT" from kFailuresVariable. Items without
    // '=' or with an empty method name are skipped.
    const char* text = std::getenv(kFailuresVariable);
    if (!text) return;
    std::string all = text;
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(pos, end - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0) {
            // The value is parsed as hex. Anything that is not a failure code, including the 0 an
            // unparseable value gives, is dropped. Kept items are whole-call injections with no
            // count limit.
            auto hr = static_cast<HRESULT>(std::strtoul(item.c_str() + eq + 1, nullptr, 16));
            if (FAILED(hr)) s.injections.push_back({item.substr(0, eq), hr, 0, -1, 0});
        }
        pos = end + 1;
    }
}
Seams& S() {
    // Built on first use, reading the environment once, and never deleted.
    static Seams* s = [] {
        auto* seams = new Seams;
        ReadEnvironment(*seams);
        return seams;
    }();
    return *s;
}

// "IMAPIProp::X" matches X on every property object.
bool Matches(const std::string& pattern, const char* iface, const char* method) {
    // Calls with no interface match on the bare method name. Pattern "IMAPIProp::SaveChanges"
    // matches IMessage::SaveChanges, and the same for the four other listed interfaces.
    std::string full = iface ? std::string(iface) + "::" + method : std::string(method);
    if (pattern == full) return true;
    if (iface && pattern == std::string("IMAPIProp::") + method) {
        std::string i = iface;
        return i == "IMessage" || i == "IMAPIFolder" || i == "IMsgStore" || i == "IAttach" ||
               i == "IAddrBook";
    }
    return false;
}

// Called with mu held. Whole-call checks see only tag-0 injections, and property checks see only
// tagged ones. A tagged injection matches an identical tag, or the same property ID when its own
// type is PT_UNSPECIFIED. The first matching injection decides.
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
        // When the last counted failure is used, the entry is erased. The iterator is not touched
        // after the erase because the function returns at once.
        if (it->count > 0 && --it->count == 0) S().injections.erase(it);
        return hr;
    }
    return S_OK;
}

}  // namespace

void InjectFailure(const std::string& method, HRESULT hr, ULONG tag, int count, int skip) {
    std::lock_guard<std::mutex> lock(S().mu);
    // A count of 0 is taken as a single failure.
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
    // Hands the recorded calls to the caller and stops recording.
    return std::move(S().calls);
}
std::vector<RecordedCall> RecordedCalls() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().calls;
}

namespace detail {
HRESULT Seam(const char* iface, const char* method, ULONG tag) {
    std::lock_guard<std::mutex> lock(S().mu);
    // Allocation calls are not recorded, but they can still be failed by injection.
    if (S().recording && std::strcmp(method, "MAPIAllocateBuffer") != 0 &&
        std::strcmp(method, "MAPIAllocateMore") != 0)
        S().calls.push_back(
            {iface ? std::string(iface) + "::" + method : std::string(method), tag});
    // With nothing injected, no matching is done.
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
