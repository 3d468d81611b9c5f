// The walk of a ZIP archive's local headers: it ends on any input, and
// with the pattern "*" it reports a match exactly when it logged one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZipNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DetailLines log;
    bool all = CheckZipNames(data, size, {"*"}, log);
    if (all != !log.empty()) abort();
    // Each header is at least 30 bytes, so there are no more names than that allows.
    if (log.size() > size / 30 + 1) abort();
    for (const std::string& line : log)
        if (line.size() > kMaxZipEntryName + 40) abort();
    DetailLines some;
    bool exe = CheckZipNames(data, size, {"*.exe", "*.*.scr", "a*"}, some);
    if (exe != !some.empty() || some.size() > log.size()) abort();
    return 0;
}
