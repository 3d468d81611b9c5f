// RFC 2047 encoded words and the header encoders.
#include "FuzzInput.h"
#include "HeaderText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = FuzzText(data, size);
    std::string decoded = text;
    DecodeHeaderText(decoded);
    if (decoded.size() > (text.size() > 10000 ? text.size() : 10000)) abort();
    std::string z = text.c_str();
    (void)EncodeHeaderText(z.c_str());
    (void)EncodeIfNonAscii(z.c_str());
    std::string param = z;
    (void)DecodeExtendedParam(&param[0]);
    return 0;
}
