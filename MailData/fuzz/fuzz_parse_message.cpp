// Full parse of a message, then the text parts and the composed text.
#include "FuzzInput.h"
#include "MailData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = FuzzText(data, size);
    std::string copy = text;
    CMimeMessage message;
    message.Parse(&copy[0], false);
    RequireUnchanged(text, copy);
    message.FindTextParts();
    if (const char* plain = message.GetPlainText()) (void)strlen(plain);
    if (const char* html = message.GetHtmlText()) (void)strlen(html);
    if (message.rootPart) message.AddAttachmentsTo(message.rootPart);
    std::string written = message.Write();
    CMimeMessage again;
    again.Parse(&written[0], false);
    return 0;
}
