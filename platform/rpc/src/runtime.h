// State shared by the client and server halves of the run time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pdu.h"
#include "rpc.h"

namespace rpcrt {

// One open client connection (an association) of a binding.
struct Connection {
    int fd = -1;
    uint16_t maxXmit = kMustRecvFrag;  // largest fragment we may send
    uint16_t maxRecv = kMaxFrag;
    uint32_t assocGroup = 0;
    uint32_t nextCallId = 1;
    uint16_t nextContext = 0;
    bool bound = false;
    std::vector<std::pair<RPC_SYNTAX_IDENTIFIER, uint16_t>> contexts;  // interface -> context id
    ~Connection() { CloseSocket(fd); }
};

struct Binding {
    std::string objectUuid;  // text form, empty for none
    std::string protseq, host, endpoint, options;
    unsigned timeoutLevel = RPC_C_BINDING_DEFAULT_TIMEOUT;
    unsigned callTimeoutMs = 0;  // RPC_C_OPT_CALL_TIMEOUT; 0: none
    std::mutex m;
    std::vector<std::unique_ptr<Connection>> idle;
};

// Binding handles are numbers in a table, so a freed or foreign handle is
// recognised instead of being followed.
RPC_BINDING_HANDLE AddBinding(std::shared_ptr<Binding> b);
std::shared_ptr<Binding> FindBinding(RPC_BINDING_HANDLE h);
bool RemoveBinding(RPC_BINDING_HANDLE h);

// What RPC_MESSAGE::ReservedForRuntime points at.
struct RuntimeCall {
    enum Kind { kClient = 0x434c4e54, kServer = 0x53525652 } kind;
    explicit RuntimeCall(Kind k) : kind(k) {}
    virtual ~RuntimeCall() = default;
};

// Server half: whether h is the handle of a call this thread serves, and
// its reply buffer allocation.
RPC_STATUS ServerGetBuffer(PRPC_MESSAGE msg);
bool IsServerCallHandle(RPC_BINDING_HANDLE h);
// Serves one connection's byte stream from memory, as a connection to port
// would be served, the replies appended to replies; for tests and fuzzing.
void ServeBytes(const uint8_t* data, size_t size, const std::string& port,
                std::vector<uint8_t>& replies);

// Parsed string binding.
RPC_STATUS ParseStringBinding(const std::string& text, Binding& out);
std::string ComposeStringBinding(const std::string& obj, const std::string& protseq,
                                 const std::string& host, const std::string& endpoint,
                                 const std::string& options);

}  // namespace rpcrt
