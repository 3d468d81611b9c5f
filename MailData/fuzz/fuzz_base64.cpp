// Base64 decoding, by the shared rule and by the codec, and encoding read
// back.
#include "FuzzInput.h"
#include "MailData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = FuzzText(data, size);
    std::string bytes = Base64Decode(text.c_str());
    CMimePart part;
    part.transferEncoding = "base64";
    part.body.SetData(static_cast<int>(size), text.data());
    part.Decode();
    if (std::string(part.body.GetText(), static_cast<size_t>(part.BodySize())) != bytes) abort();

    CMimePart encoder;
    encoder.transferEncoding = "base64";
    encoder.body.SetData(static_cast<int>(size), text.data());
    encoder.Encode();
    if (Base64Decode(encoder.body.GetText()) != text) abort();
    return 0;
}
