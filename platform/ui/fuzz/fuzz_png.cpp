// PNG images from outside (icon entries are PNG files): the header's size
// checked before decoding, any colour type and depth turned into ARGB.
#include <cstddef>
#include <cstdint>

#include "../src/images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    winlayer::ui::Pixels px;
    if (winlayer::ui::DecodePng(data, size, &px) && px.argb.size() != static_cast<size_t>(px.width) * px.height)
        __builtin_trap();
    return 0;
}
