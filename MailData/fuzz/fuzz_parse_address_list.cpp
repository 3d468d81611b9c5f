// To and Cc address lists.
#include "FuzzInput.h"
#include "MimeMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = FuzzText(data, size);
    CMimeMessage message;
    message.ParseAddressList(text.c_str(), size & 1);
    return 0;
}
