// Settings and seams of the RPC run time that tests and benchmarks use.
#pragma once

#include <string>
#include <vector>

namespace winlayer {

// Limits against hostile peers, with their defaults.
struct RpcServerLimits {
    // Total stub data of one request (the largest word list a real message
    // yields fits with room to spare).
    size_t maxRequestBytes = 64u << 20;
    // Stub data of all requests being reassembled at once, over all
    // connections.
    size_t maxReassemblyBytes = 512u << 20;
    // Connections served at once; more are closed when accepted.
    unsigned maxConnections = 256;
    // A connection that sends nothing for this long is closed.
    unsigned idleTimeoutMs = 120000;
    // A PDU that has begun must be complete within this time.
    unsigned pduTimeoutMs = 30000;
};
void SetRpcServerLimits(const RpcServerLimits& limits);
RpcServerLimits GetRpcServerLimits();

// The address the server listens on: WINLAYER_RPC_LISTEN when set, else
// every interface. Tests listen on "127.0.0.1".
void SetRpcListenAddress(const std::string& address);

// What RpcEpRegisterA recorded: one text per binding, "annotation|binding".
std::vector<std::string> RpcRecordedEndpoints();

// How many calls execute at once while the server listens (0 when it does
// not): RpcServerListen's MaxCalls is a suggested limit, raised to the
// number of processors and to at least 2.
unsigned RpcServerCallLimit();

// Connections the server holds open right now.
unsigned RpcServerConnectionCount();

// The port an endpoint of this server is bound to (an endpoint mapped to
// port 0 binds any free port), or -1 when it is not in use.
int RpcServerEndpointPort(const std::string& endpoint);

// Stops listening (letting calls in flight finish) and forgets every
// endpoint, interface, recorded entry, listen address and limit: the server
// half as a new process finds it, for tests run one after another in one
// process.
void ResetRpcServer();

}  // namespace winlayer
