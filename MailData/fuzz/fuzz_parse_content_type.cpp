// Content-Type items and part header blocks; the first byte picks the mode.
#include "FuzzInput.h"
#include "MimePart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text = FuzzText(data + 1, size - 1);
    CMimePart part;
    char* cursor = &text[0];
    part.ParseContentType(&cursor, data[0] & 1);
    if (cursor < text.data() || cursor > text.data() + text.size()) abort();
    return 0;
}
