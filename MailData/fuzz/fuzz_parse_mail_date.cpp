// RFC 822 dates, and writing a parsed date back.
#include "FuzzInput.h"
#include "HeaderText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = FuzzText(data, size);
    FILETIME date = {0, 0};
    ParseMailDate(text.c_str(), &date);
    if (date.dwHighDateTime != 0 || date.dwLowDateTime != 0) {
        std::string written = FormatMailDate(&date);
        if (written.empty()) abort();
    }
    return 0;
}
