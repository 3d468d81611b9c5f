// Replies to CDNSRequest: the reply parser and its readers.
#include <cstdint>
#include <cstdlib>

#include "DNSClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CDNSRequest* request = new CDNSRequest;
    if (size > static_cast<size_t>(CDNSRequest::kReplyBufferSize)) return 0;
    request->answers.clear();
    request->Received(data, static_cast<int>(size));
    if (request->answers.size() > size / 11) abort();  // a record takes 11 bytes at the least
    for (const auto& a : request->answers)
        if (a.name.size() > 255 || a.exchange.size() > 255 || a.host.size() > 255) abort();
    return 0;
}
