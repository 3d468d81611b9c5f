// Quoted-printable decoding in place, and encoding read back.
#include "FuzzInput.h"
#include "HeaderText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = FuzzText(data, size);
    std::string decoded = text;
    size_t len = QuotedPrintableDecode(&decoded[0]);
    if (len > strlen(text.c_str())) abort();
    const std::string plain = text.c_str();
    for (bool header : {false, true}) {
        char* encoded = nullptr;
        QuotedPrintableEncode(plain.c_str(), &encoded, header);
        std::string back = encoded;
        free(encoded);
        back.resize(QuotedPrintableDecode(&back[0]));
        if (back != plain) abort();
    }
    return 0;
}
