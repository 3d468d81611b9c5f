// RTF to plain text into a buffer of exactly the input's length + 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t len = strlen(text.c_str());
    std::unique_ptr<char[]> out(new char[len + 1]);
    RtfToText(text.c_str(), out.get());
    if (strlen(out.get()) > len) abort();
    return 0;
}
