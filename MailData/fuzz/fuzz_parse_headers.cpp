// Headers-only parse of a transport header block.
#include "FuzzInput.h"
#include "MimeMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = FuzzText(data, size);
    std::string copy = text;
    CMimeMessage message;
    message.Parse(&copy[0], true);
    RequireUnchanged(text, copy);
    if (message.rootPart) abort();
    for (const CMimeHeaderField& field : message.headers)
        for (char c : field.name)
            if (c >= 'A' && c <= 'Z') abort();
    return 0;
}
