// The NDR decoding of each request and reply of FilterServerRpc from bytes
// a peer chose, in either byte order. What decodes must lie inside the
// buffer, be NUL-terminated there, and encode again to what decodes the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FilterServerRpc.h"
#include "ServerOperations.h"

namespace {

bool Inside(const std::vector<uint8_t>& buf, const char* s) {
    if (!s) return true;
    const char* begin = reinterpret_cast<const char*>(buf.data());
    if (s < begin || s >= begin + buf.size()) return false;
    return memchr(s, 0, static_cast<size_t>(begin + buf.size() - s)) != nullptr;
}

std::string Text(const char* s) {
    return s ? s : "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int which = data[0] % 4;
    // Little-endian ASCII IEEE, or big-endian.
    unsigned long drep = data[1] & 1 ? 0x00000010ul : 0x00000000ul;
    std::vector<uint8_t> buf(data + 2, data + size);
    NdrReader r(buf.data(), buf.size(), drep);
    switch (which) {
        case 0: {
            char* text = nullptr;
            if (UnmarshalAddLogLineRequest(r, text) && !Inside(buf, text)) abort();
            break;
        }
        case 1: {
            WordListRequest req{};
            if (!UnmarshalWordListRequest(r, req)) break;
            for (const char* s : {req.clientTag, req.clientName, req.subject, req.wordList})
                if (!Inside(buf, s)) abort();
            std::vector<uint8_t> again(buf.size() * 2 + 256);
            NdrWriter w(again.data(), again.size());
            MarshalWordListRequest(w, req);
            again.resize(w.Size());
            NdrReader back(again.data(), again.size(), NDR_LOCAL_DATA_REPRESENTATION);
            WordListRequest req2{};
            if (!UnmarshalWordListRequest(back, req2)) abort();
            if (Text(req.clientTag) != Text(req2.clientTag) ||
                Text(req.clientName) != Text(req2.clientName) ||
                Text(req.subject) != Text(req2.subject) ||
                Text(req.wordList) != Text(req2.wordList) || req.number != req2.number)
                abort();
            WordCountMap words;
            if (req.wordList) ParseWordList(req.wordList, words);
            break;
        }
        case 2: {
            LONG result = 0;
            UnmarshalResultReply(r, result);
            break;
        }
        default: {
            double p = 0;
            LONG result = 0;
            UnmarshalGetSpamPropsReply(r, p, result);
            break;
        }
    }
    return 0;
}
