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
    // Connections served at once. A connection beyond it makes room by
    // closing one of the peer address holding the most connections (see
    // below which).
    unsigned maxConnections = 256;
    // Connections served at once from one peer address; beyond it one of
    // the peer's own connections is closed. Of the connections that may be
    // closed (never one running a call), the silent ones go first (a new
    // connection past its grace that has not completed a call, a request
    // whose next fragment is overdue by the grace, one waiting for large
    // room), then idle ones, then the rest, each the longest waiting first.
    // A closed connection runs nothing more: the server sends it a shutdown
    // PDU and answers a request it still held with nca_s_server_too_busy
    // marked as not executed.
    unsigned maxConnectionsPerPeer = 64;
    unsigned newConnectionGraceMs = 2000;
    // A connection that sends nothing for this long is closed.
    unsigned idleTimeoutMs = 120000;
    // A connection that has not completed a call of a bound interface is
    // closed this long after it was opened (unless a request of it is on its
    // way, which the request bounds below hold).
    unsigned newConnectionTimeoutMs = 10000;
    // A PDU that has begun, and the next fragment of a request that has
    // begun, must come within this time.
    unsigned pduTimeoutMs = 30000;
    // A request must arrive at this average rate at least, counted from
    // requestGraceMs after its first fragment (or after it got its large
    // room); a slower one is refused as not executed and its connection
    // closed. It may have at most 64 fragments and one per 8 bytes.
    unsigned requestGraceMs = 10000;
    unsigned minRequestBytesPerSecond = 16384;
    // Requests larger than this are large: their stub data in flight
    // together (from their first fragment until their call has ended) is
    // held to the bound below; a large request waits for room before the
    // rest of it is read, peers with the fewest large requests first. One
    // alone is always let in. One that waits longer than largeRoomWaitMs is
    // refused with nca_s_server_too_busy (not executed).
    size_t largeRequestBytes = 1u << 20;
    size_t maxLargeRequestBytesInFlight = 64u << 20;
    unsigned largeRoomWaitMs = 20000;
    // While a large request waits in its turn for room that is not there, a
    // request that has held its large room this long and is still being
    // read is refused as not executed and its connection closed, whatever
    // its peer has sent so far (nobody waiting, it may take as long as the
    // least rate allows).
    unsigned largeRoomHoldMs = 15000;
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

// Connections the server holds open right now (not those it has closed to
// make room, whose threads are ending).
unsigned RpcServerConnectionCount();

// Bytes of the budget of large requests taken right now (for tests).
size_t RpcServerLargeRequestBytesInFlight();

// The port an endpoint of this server is bound to (an endpoint mapped to
// port 0 binds any free port), or -1 when it is not in use.
int RpcServerEndpointPort(const std::string& endpoint);

// For a program that stops: every client call in progress fails at once, as
// over a connection that was lost (RPC_S_CALL_FAILED once its request has
// left, RPC_S_SERVER_UNAVAILABLE before), and is never sent again; until
// RpcResumeClientCalls every call begun meanwhile fails the same way unsent.
// Counted: each cancel wants one resume. Any thread.
void RpcCancelClientCalls();
void RpcResumeClientCalls();

// Stops listening (letting calls in flight finish) and forgets every
// endpoint, interface, recorded entry, listen address and limit: the server
// half as a new process finds it, for tests run one after another in one
// process.
void ResetRpcServer();

}  // namespace winlayer
