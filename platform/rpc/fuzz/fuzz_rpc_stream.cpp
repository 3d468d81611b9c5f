// What a peer sends over one connection, served without a socket: the byte
// stream goes through PDU reassembly and dispatch to the filter server's
// three procedures (whose databases are not open). With the first byte odd,
// a valid bind comes first and the rest is one request for the procedure
// the next byte names, cut into fragments as the byte after says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ServerOperations.h"
#include "runtime.h"

namespace {

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
}
void PutSyntax(std::vector<uint8_t>& b, const RPC_SYNTAX_IDENTIFIER& s) {
    Put32(b, s.SyntaxGUID.Data1);
    Put16(b, s.SyntaxGUID.Data2);
    Put16(b, s.SyntaxGUID.Data3);
    b.insert(b.end(), s.SyntaxGUID.Data4, s.SyntaxGUID.Data4 + 8);
    Put16(b, s.SyntaxVersion.MajorVersion);
    Put16(b, s.SyntaxVersion.MinorVersion);
}
// The common header with the fragment length filled in at the end.
std::vector<uint8_t> Header(uint8_t type, uint8_t flags, uint32_t callId) {
    std::vector<uint8_t> b = {5, 0, type, flags, 0x10, 0, 0, 0};
    Put16(b, 0);
    Put16(b, 0);
    Put32(b, callId);
    return b;
}
void Finish(std::vector<uint8_t>& b, std::vector<uint8_t>& stream) {
    b[8] = static_cast<uint8_t>(b.size());
    b[9] = static_cast<uint8_t>(b.size() >> 8);
    stream.insert(stream.end(), b.begin(), b.end());
}

std::vector<uint8_t> Scripted(const uint8_t* data, size_t size) {
    const auto* rpcIf = static_cast<const RPC_SERVER_INTERFACE*>(FilterServerRpc_v1_0_s_ifspec);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> bind = Header(11, 3, 1);
    Put16(bind, 4280);
    Put16(bind, 4280);
    Put32(bind, 0);
    bind.insert(bind.end(), {1, 0, 0, 0});
    Put16(bind, 0);  // context 0
    bind.insert(bind.end(), {1, 0});
    PutSyntax(bind, rpcIf->InterfaceId);
    PutSyntax(bind, rpcIf->TransferSyntax);
    Finish(bind, stream);
    uint16_t opnum = size > 1 ? data[1] % 4 : 0;
    size_t piece = size > 2 ? 1 + data[2] * 16u : 4096;
    const uint8_t* stub = data + (size > 3 ? 3 : size);
    size_t left = size > 3 ? size - 3 : 0;
    bool first = true;
    do {
        size_t n = left < piece ? left : piece;
        uint8_t flags = (first ? 1 : 0) | (n == left ? 2 : 0);
        std::vector<uint8_t> req = Header(0, flags, 2);
        Put32(req, static_cast<uint32_t>(left));
        Put16(req, 0);
        Put16(req, opnum);
        req.insert(req.end(), stub, stub + n);
        Finish(req, stream);
        stub += n;
        left -= n;
        first = false;
    } while (left > 0);
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool registered = RpcServerRegisterIf2(FilterServerRpc_v1_0_s_ifspec, nullptr, nullptr,
                                                  RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, 1,
                                                  0xFFFFFFFFu, nullptr) == RPC_S_OK;
    if (!registered) abort();
    std::vector<uint8_t> replies;
    if (size > 0 && (data[0] & 1)) {
        std::vector<uint8_t> stream = Scripted(data, size);
        rpcrt::ServeBytes(stream.data(), stream.size(), "20001", replies);
    } else {
        rpcrt::ServeBytes(data, size, "20001", replies);
    }
    // Every reply is a whole PDU of ours.
    for (size_t at = 0; at < replies.size();) {
        if (replies.size() - at < 16 || replies[at] != 5) abort();
        size_t len = replies[at + 8] | (replies[at + 9] << 8);
        if (len < 16 || len > replies.size() - at) abort();
        at += len;
    }
    return 0;
}
