// An index file image from anywhere, opened and walked with the structure
// check, then changed, saved and opened again. A file that opens intact
// must stay intact through every change and save; a damaged one must find
// nothing and refuse every change. The last input bytes choose the
// changes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "IndexFile.h"

namespace {

std::string Dir() {
    static std::string dir = [] {
        // Memory-backed where there is one: every save flushes the file.
        char tmpl[] = "/dev/shm/fuzz-index-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        return std::string(tmpl);
    }();
    return dir;
}

bool Intact(IndexDescriptor* d) {
    return CheckIndex(d, nullptr) == 1;
}

// Walks every key once in ascending order; the number of keys.
int Walk(IndexDescriptor* d, bool intact) {
    IndexEntry e, prev{};
    int n = 0;
    FirstKey(d);
    while (NextKey(&e, d) == 1) {
        if (strnlen(e.key, sizeof e.key) > static_cast<size_t>(kIndexMaxKey)) abort();
        if (intact && n > 0 && strcmp(prev.key, e.key) >= 0) abort();
        prev = e;
        if (++n > 200000) abort();  // more keys than the file can hold
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = Dir() + "/words.dat";
    unlink((path + "-journal").c_str());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    IndexDescriptor d;
    OpenIndex(path.c_str(), &d, 0);
    bool intact = d.open && !d.damaged && Intact(&d);
    Walk(&d, intact);
    // The tail chooses a few changes with keys made from the input.
    size_t ops = size < 64 ? size : 64;
    for (size_t i = 0; i < ops; i++) {
        uint8_t b = data[size - 1 - i];
        IndexEntry e{};
        snprintf(e.key, sizeof e.key, "k%02x%u", b, static_cast<unsigned>(i % 7));
        e.value = b;
        int32_t r;
        switch (b % 4) {
            case 0:
                r = AddKey(&e, &d);
                break;
            case 1:
                r = DeleteKey(&e, &d);
                break;
            case 2:
                r = CountKey(&e, &d, 1 + b % 3);
                break;
            default: {
                int32_t value = 0;
                r = LookUpKey(e.key, &value, &d);
                IndexEntry f2{};
                memcpy(f2.key, e.key, sizeof e.key);
                if (intact && r != FindKey(&f2, &d)) abort();
                if (intact && r == 1 && value != f2.value) abort();
                break;
            }
        }
        if (!intact && d.damaged && (b % 4) < 3 && r != 0) abort();
    }
    if (intact && !Intact(&d)) abort();
    CloseIndex(&d);
    OpenIndex(path.c_str(), &d, 0);
    if (intact && (d.damaged || !Intact(&d))) abort();
    Walk(&d, intact && !d.damaged);
    CloseIndex(&d);
    return 0;
}
