// Icon files from outside: the directory, each entry's size and offset, the
// bitmaps with their AND masks and PNG entries, asked for at both sizes the
// window system draws (16 and 32) and scaled there.
#include <cstddef>
#include <cstdint>

#include "../src/images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace winlayer::ui;
    for (int want : {16, 32}) {
        Pixels px;
        if (DecodeIco(data, size, want, &px)) {
            if (px.argb.size() != static_cast<size_t>(px.width) * px.height) __builtin_trap();
            Pixels s = Scaled(px, want, want);
            if (s.argb.size() != static_cast<size_t>(want) * want) __builtin_trap();
        }
    }
    return 0;
}
