// Device-independent bitmaps from outside, with or without the file header:
// every depth (1, 4, 8, 16, 24, 32 bits), palettes of any length, bit-field
// masks, top-down rows; the first byte says whether it is an icon's image
// (an XOR image over its AND mask).
#include <cstddef>
#include <cstdint>

#include "../src/images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    winlayer::ui::Pixels px;
    if (winlayer::ui::DecodeDib(data + 1, size - 1, data[0] & 1, &px) &&
        px.argb.size() != static_cast<size_t>(px.width) * px.height)
        __builtin_trap();
    return 0;
}
