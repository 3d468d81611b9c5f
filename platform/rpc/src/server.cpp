// The server half: endpoints, interfaces, listening, one thread per
// connection, and the call gate that bounds how many calls execute at once
// (MaxCalls of RpcServerListen, taken as a suggestion).
//
// Against peers that hold connections: connections are counted per peer
// address; one beyond a bound (the server's, or its peer's) makes room by
// closing the connection that has waited longest for its next PDU (one that
// never completed a request first), and a connection that has not completed
// a request gets a short deadline. Against large requests: the stub data of
// large requests in flight is held to a budget, a large request waiting for
// room before the rest of it is read, and the heap is given back after a
// large call.
#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "rpcndr.h"
#include "runtime.h"
#include "winlayer/machine.h"
#include "winlayer/rpc.h"

namespace rpcrt {
namespace {

struct RegisteredIf {
    const RPC_SERVER_INTERFACE* rpcIf;
    void* epv;
    unsigned flags;
    size_t maxRpcSize;
    RPC_IF_CALLBACK_FN callback;
};

struct EndpointRec {
    std::string name;
    int port;
    int fd;
};

uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A served connection as the accept loop sees it when it must make room.
struct ConnRec {
    uint32_t peer = 0;       // IPv4 address, network order
    bool proven = false;     // a request of it has completed
    bool busy = false;       // a request of it is under way: never closed for room
    bool closing = false;    // closed for room; its thread is ending
    uint64_t waitingSince = 0;  // when it began to wait for its next PDU
};

struct Server {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable callSlot;  // a call slot came free
    std::vector<RegisteredIf> ifs;
    std::vector<EndpointRec> eps;
    std::vector<std::string> recorded;
    bool listening = false, stopping = false;
    unsigned maxCalls = 1, running = 0;
    unsigned connections = 0, acceptThreads = 0;  // threads serving connections
    size_t reassembling = 0;  // stub bytes of requests not yet complete
    size_t largeInFlight = 0;  // reserved by large requests in flight
    std::condition_variable largeRoom;
    std::map<int, ConnRec> conns;  // by descriptor
    std::map<uint32_t, unsigned> perPeer;  // connections not closing, by peer
    uint32_t nextGroup = 0x00012340;
    std::map<uint32_t, unsigned> groups;
    std::string listenAddress;
    bool listenAddressSet = false;
    winlayer::RpcServerLimits limits;
};

Server& S() {
    static Server* s = new Server;
    return *s;
}

struct ServerCall : RuntimeCall {
    ServerCall() : RuntimeCall(kServer) {}
    std::vector<uint8_t> reply;
};

thread_local ServerCall* tCurrentCall = nullptr;

// Per-connection state: the association and the call being reassembled.
struct ConnState {
    int fd;
    std::string port;
    bool bound = false;
    uint16_t xmit = kMustRecvFrag;
    uint32_t group = 0;
    std::map<uint16_t, const RPC_SERVER_INTERFACE*> contexts;
    bool assembling = false;
    uint32_t callId = 0;
    uint16_t ctx = 0, opnum = 0;
    uint8_t flags = 0;
    ULONG drep = 0;
    std::vector<uint8_t> stub;
    size_t reserved = 0;  // of the server's reassembly budget
    size_t large = 0;     // of the budget of large requests
    bool proven = false;
    winlayer::RpcServerLimits limits;
    std::vector<uint8_t>* sink = nullptr;  // replies go here instead of to fd
};

// Takes n more bytes of a budget of the server (used of bound) for the
// connection's request (mine), without waiting.
bool TakeBudget(size_t& used, size_t& mine, size_t n, size_t bound) {
    std::lock_guard<std::mutex> lock(S().m);
    if (used + n > bound) return false;
    used += n;
    mine += n;
    return true;
}

// Marks the connection as under way with a request (or not), and, when it
// is not, as waiting for its next PDU from now.
void SetBusy(ConnState& st, bool busy) {
    if (st.sink) return;
    Server& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.conns.find(st.fd);
    if (it == s.conns.end()) return;
    it->second.busy = busy;
    it->second.proven = st.proven;
    it->second.waitingSince = NowMs();
}

// Takes n bytes of the budget of large requests: waits for room unless
// none is in flight (so one alone always goes). False when the server
// stops meanwhile.
bool TakeLargeRoom(ConnState& st, size_t n) {
    Server& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    s.largeRoom.wait(lock, [&] {
        return s.stopping || s.largeInFlight == 0 ||
               s.largeInFlight + n <= st.limits.maxLargeRequestBytesInFlight;
    });
    if (s.stopping) return false;
    s.largeInFlight += n;
    st.large += n;
    return true;
}

// Drops the request being reassembled and gives its budgets back; after a
// large request, the heap's free memory goes back to the system too.
void DropStub(ConnState& st) {
    st.stub.clear();
    st.stub.shrink_to_fit();
    if (!st.reserved && !st.large) return;
    Server& s = S();
    bool large = st.large != 0;
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.reassembling -= st.reserved;
        st.reserved = 0;
        s.largeInFlight -= st.large;
        st.large = 0;
    }
    if (large) {
        s.largeRoom.notify_all();
        malloc_trim(0);
    }
}

bool Send(ConnState& st, std::vector<uint8_t>& pdu) {
    if (st.sink) {
        st.sink->insert(st.sink->end(), pdu.begin(), pdu.end());
        return true;
    }
    return SendAll(st.fd, pdu.data(), pdu.size());
}

void SendNak(ConnState& st, uint32_t callId, uint16_t reason) {
    PduWriter w(kBindNak, PFC_FIRST_FRAG | PFC_LAST_FRAG, callId);
    w.U16(reason);
    w.U8(1);  // versions supported: 5.0
    w.U8(5);
    w.U8(0);
    Send(st, w.Finish());
}

void SendFault(ConnState& st, uint32_t callId, uint16_t ctx, uint32_t status, bool didNotExecute) {
    PduWriter w(kFault, PFC_FIRST_FRAG | PFC_LAST_FRAG | (didNotExecute ? PFC_DID_NOT_EXECUTE : 0),
                callId);
    w.U32(0);
    w.U16(ctx);
    w.U8(0);
    w.U8(0);
    w.U32(status);
    w.U32(0);
    Send(st, w.Finish());
}

bool FindInterface(const RPC_SYNTAX_IDENTIFIER& want, const RPC_SERVER_INTERFACE*& out) {
    Server& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    for (const auto& r : s.ifs) {
        const auto& id = r.rpcIf->InterfaceId;
        // Same major version; the server's minor version may be newer.
        if (GuidEqual(id.SyntaxGUID, want.SyntaxGUID) &&
            id.SyntaxVersion.MajorVersion == want.SyntaxVersion.MajorVersion &&
            id.SyntaxVersion.MinorVersion >= want.SyntaxVersion.MinorVersion) {
            out = r.rpcIf;
            return true;
        }
    }
    return false;
}

bool Registered(const RPC_SERVER_INTERFACE* rpcIf, RegisteredIf& out) {
    Server& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    for (const auto& r : s.ifs)
        if (r.rpcIf == rpcIf) {
            out = r;
            return true;
        }
    return false;
}

struct Result {
    uint16_t result, reason;
    RPC_SYNTAX_IDENTIFIER syntax;
};

// bind and alter_context. False: the connection is to be closed.
bool HandleBind(ConnState& st, const Pdu& pdu, bool alter) {
    if (pdu.version != 5 || pdu.minor > 1) {
        if (!alter) SendNak(st, pdu.callId, kNakProtocolVersionNotSupported);
        return false;
    }
    if (pdu.authLength) {
        // We offer no authentication.
        if (!alter)
            SendNak(st, pdu.callId, kNakAuthenticationTypeNotRecognized);
        else
            SendFault(st, pdu.callId, 0, nca_s_proto_error, true);
        return false;
    }
    BodyReader br(pdu, kHeaderSize);
    uint16_t clientXmit = br.U16();
    uint16_t clientRecv = br.U16();
    uint32_t group = br.U32();
    uint8_t n = br.U8();
    br.Skip(3);
    std::vector<Result> results;
    for (unsigned i = 0; i < n && br.ok(); i++) {
        uint16_t ctx = br.U16();
        uint8_t nts = br.U8();
        br.Skip(1);
        RPC_SYNTAX_IDENTIFIER abstract{};
        br.Syntax(abstract);
        std::vector<RPC_SYNTAX_IDENTIFIER> offered(nts);
        for (auto& t : offered) br.Syntax(t);
        if (!br.ok()) break;
        Result r{kProviderRejection, kTransferSyntaxesNotSupported, {}};
        uint64_t bits = 0;
        bool negotiation = false;
        for (const auto& t : offered)
            if (IsFeatureNegotiation(t.SyntaxGUID, bits)) negotiation = true;
        const RPC_SERVER_INTERFACE* rpcIf = nullptr;
        if (negotiation) {
            // We keep the connection when a call is orphaned (bit 2) and
            // multiplex no security contexts.
            r = {kNegotiateAck, static_cast<uint16_t>(bits & 0x2), {}};
        } else if (!FindInterface(abstract, rpcIf)) {
            r = {kProviderRejection, kAbstractSyntaxNotSupported, {}};
        } else {
            for (const auto& t : offered)
                if (SyntaxEqual(t, kNdrSyntax)) {
                    r = {kAcceptance, 0, kNdrSyntax};
                    st.contexts[ctx] = rpcIf;
                    break;
                }
        }
        results.push_back(r);
    }
    if (!br.ok()) {
        if (!alter) SendNak(st, pdu.callId, kNakNotSpecified);
        return false;
    }
    if (!alter) {
        if (clientRecv < kMustRecvFrag) {
            SendNak(st, pdu.callId, kNakLocalLimitExceeded);
            return false;
        }
        Server& s = S();
        bool known = true;
        {
            std::lock_guard<std::mutex> lock(s.m);
            if (group == 0)
                group = s.nextGroup++;
            else
                known = s.groups.count(group) != 0;
            if (known) s.groups[group]++;
        }
        if (!known) {
            SendNak(st, pdu.callId, kNakNotSpecified);
            return false;
        }
        st.group = group;
        st.xmit = std::min(clientRecv, kMaxFrag);
        st.bound = true;
    }
    PduWriter w(alter ? kAlterContextResp : kBindAck, PFC_FIRST_FRAG | PFC_LAST_FRAG, pdu.callId);
    w.U16(st.xmit);
    w.U16(std::max(kMustRecvFrag, std::min(clientXmit, kMaxFrag)));
    w.U32(st.group);
    if (alter) {
        w.U16(0);
    } else {
        w.U16(static_cast<uint16_t>(st.port.size() + 1));
        w.Bytes(st.port.c_str(), st.port.size() + 1);
    }
    w.AlignTo(4);
    w.U8(static_cast<uint8_t>(results.size()));
    w.U8(0);
    w.U16(0);
    for (const auto& r : results) {
        w.U16(r.result);
        w.U16(r.reason);
        w.Syntax(r.syntax);
    }
    return Send(st, w.Finish());
}

void AcquireCallSlot() {
    Server& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    s.callSlot.wait(lock, [&] { return s.running < s.maxCalls; });
    s.running++;
}

void ReleaseCallSlot() {
    Server& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.running--;
    }
    // One slot came free: one waiting call takes it.
    s.callSlot.notify_one();
}

// RpcServerListen's MaxCalls is a suggested limit: at least as many calls as
// the machine has processors execute at once, and never fewer than two, so
// that a call waiting on its disk does not hold up every other.
unsigned CallLimit(unsigned suggested) {
    unsigned processors = std::thread::hardware_concurrency();
    return std::max({suggested, processors, 2u});
}

// Runs a reassembled request and answers it. False: close the connection.
bool Dispatch(ConnState& st) {
    const uint32_t callId = st.callId;
    const uint16_t ctx = st.ctx;
    auto it = st.contexts.find(ctx);
    RegisteredIf reg{};
    if (it == st.contexts.end() || !Registered(it->second, reg)) {
        SendFault(st, callId, ctx, nca_s_unk_if, true);
        return true;
    }
    const RPC_DISPATCH_TABLE* table = reg.rpcIf->DispatchTable;
    if (!table || st.opnum >= table->DispatchTableCount) {
        SendFault(st, callId, ctx, nca_s_op_rng_error, true);
        return true;
    }
    if (!NdrDataRepresentationSupported(st.drep)) {
        SendFault(st, callId, ctx, RPC_X_BAD_STUB_DATA, true);
        return true;
    }
    ServerCall call;
    if (reg.callback &&
        reg.callback(const_cast<RPC_SERVER_INTERFACE*>(reg.rpcIf), &call) != RPC_S_OK) {
        SendFault(st, callId, ctx, RPC_S_ACCESS_DENIED, true);
        return true;
    }
    RPC_MESSAGE msg{};
    msg.Handle = &call;
    msg.DataRepresentation = st.drep;
    msg.Buffer = st.stub.data();
    msg.BufferLength = static_cast<unsigned int>(st.stub.size());
    msg.ProcNum = st.opnum;
    msg.TransferSyntax = const_cast<PRPC_SYNTAX_IDENTIFIER>(&reg.rpcIf->TransferSyntax);
    msg.RpcInterfaceInformation = const_cast<RPC_SERVER_INTERFACE*>(reg.rpcIf);
    msg.ReservedForRuntime = &call;
    msg.ManagerEpv = reg.epv ? reg.epv : reg.rpcIf->DefaultManagerEpv;
    RPC_STATUS status = RPC_S_OK;
    AcquireCallSlot();
    tCurrentCall = &call;
    try {
        table->DispatchTable[st.opnum](&msg);
    } catch (...) {
        status = I_RpcExceptionCodeOfCurrent();
    }
    tCurrentCall = nullptr;
    ReleaseCallSlot();
    if (st.flags & PFC_MAYBE) return true;
    if (status != RPC_S_OK) {
        SendFault(st, callId, ctx, FaultFromStatus(status), false);
        return true;
    }
    const uint8_t* data = static_cast<const uint8_t*>(msg.Buffer);
    size_t total = msg.BufferLength;
    const uint8_t* begin = call.reply.data();
    if (total && (data < begin || data + total > begin + call.reply.size())) {
        SendFault(st, callId, ctx, FaultFromStatus(RPC_S_INTERNAL_ERROR), false);
        return true;
    }
    size_t room = (st.xmit - kRequestHeaderSize) & ~size_t{7};
    size_t sent = 0;
    do {
        size_t chunk = std::min(room, total - sent);
        uint8_t flags =
            (sent == 0 ? PFC_FIRST_FRAG : 0) | (sent + chunk == total ? PFC_LAST_FRAG : 0);
        PduWriter w(kResponse, flags, callId);
        w.U32(static_cast<uint32_t>(total - sent));
        w.U16(ctx);
        w.U8(0);
        w.U8(0);
        w.Bytes(data + sent, chunk);
        if (!Send(st, w.Finish())) return false;
        sent += chunk;
    } while (sent < total);
    return true;
}

// A request fragment. False: close the connection.
bool HandleRequest(ConnState& st, const Pdu& pdu) {
    if (!st.bound) return false;
    if (pdu.authLength) {
        SendFault(st, pdu.callId, 0, nca_s_proto_error, true);
        return false;
    }
    BodyReader br(pdu, kHeaderSize);
    uint32_t allocHint = br.U32();
    uint16_t ctx = br.U16();
    uint16_t opnum = br.U16();
    if (pdu.flags & PFC_OBJECT_UUID) {
        GUID object;
        br.Uuid(object);
    }
    if (!br.ok()) return false;
    const size_t start = br.pos();
    if (pdu.flags & PFC_FIRST_FRAG) {
        if (st.assembling) return false;  // a new call before the last was complete
        st.assembling = true;
        st.callId = pdu.callId;
        st.ctx = ctx;
        st.opnum = opnum;
        st.flags = pdu.flags;
        st.drep = pdu.drepLabel();
        DropStub(st);
        SetBusy(st, true);
    } else if (!st.assembling || pdu.callId != st.callId) {
        return false;
    }
    size_t limit = st.limits.maxRequestBytes;
    RegisteredIf reg{};
    auto it = st.contexts.find(st.ctx);
    if (it != st.contexts.end() && Registered(it->second, reg))
        limit = std::min(limit, reg.maxRpcSize);
    size_t piece = pdu.bytes.size() - start;
    if (st.stub.size() + piece > limit) {
        SendFault(st, st.callId, st.ctx, RPC_S_OUT_OF_RESOURCES, true);
        return false;
    }
    if (pdu.flags & PFC_FIRST_FRAG) {
        // The hint is the peer's word: a large one waits for room of its
        // size (held to the limit), and its buffer is set aside untouched.
        size_t expected = std::min(std::max<size_t>(allocHint, piece), limit);
        if (!(pdu.flags & PFC_LAST_FRAG) && expected > st.limits.largeRequestBytes) {
            if (!TakeLargeRoom(st, expected)) return false;
            st.stub.reserve(expected);
        } else {
            st.stub.reserve(std::min<size_t>(allocHint, 1u << 20));
        }
    }
    // A request that grows past what its hint promised counts in full from
    // when it becomes large; it takes that room without waiting, as it holds
    // room that others may wait for.
    Server& s = S();
    size_t after = st.stub.size() + piece;
    if (after > st.limits.largeRequestBytes && after > st.large &&
        !TakeBudget(s.largeInFlight, st.large, after - st.large,
                    st.limits.maxLargeRequestBytesInFlight)) {
        SendFault(st, st.callId, st.ctx, nca_s_server_too_busy, true);
        return false;
    }
    if (!TakeBudget(s.reassembling, st.reserved, piece, st.limits.maxReassemblyBytes)) {
        SendFault(st, st.callId, st.ctx, nca_s_server_too_busy, true);
        return false;
    }
    st.stub.insert(st.stub.end(), pdu.bytes.begin() + start, pdu.bytes.end());
    if (!(pdu.flags & PFC_LAST_FRAG)) return true;
    st.assembling = false;
    bool keep = Dispatch(st);
    DropStub(st);
    st.proven = true;
    SetBusy(st, false);
    return keep;
}

// One PDU of a connection. False: the connection is to be closed.
bool HandlePdu(ConnState& st, const Pdu& pdu) {
    if (pdu.version != 5 || pdu.minor > 1) {
        if (pdu.type == kBind) HandleBind(st, pdu, false);
        return false;
    }
    switch (pdu.type) {
        case kBind:
            return !st.bound && HandleBind(st, pdu, false);
        case kAlterContext:
            return st.bound && HandleBind(st, pdu, true);
        case kRequest:
            return HandleRequest(st, pdu);
        case kCoCancel:
            return true;  // calls run to their end
        case kOrphaned:
            if (st.assembling && pdu.callId == st.callId) {
                st.assembling = false;
                DropStub(st);
                SetBusy(st, false);
            }
            return true;
        default:
            return false;
    }
}

// What a connection leaves behind when it ends.
void EndConnection(ConnState& st) {
    DropStub(st);
    Server& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    if (st.group && --s.groups[st.group] == 0) s.groups.erase(st.group);
    st.group = 0;
}

// Forgets a connection whose thread ends (or never started).
void Forget(Server& s, int fd) {
    auto it = s.conns.find(fd);
    if (it == s.conns.end()) return;
    if (!it->second.closing && --s.perPeer[it->second.peer] == 0) s.perPeer.erase(it->second.peer);
    s.conns.erase(it);
}

void ServeConnection(int fd, std::string port) {
    ConnState st;
    st.fd = fd;
    st.port = port;
    st.limits = winlayer::GetRpcServerLimits();
    const winlayer::RpcServerLimits& limits = st.limits;
    for (;;) {
        // Between requests a connection may be idle for long; the next
        // fragment of a request, and any PDU of a connection that has not
        // completed a request yet, must come soon.
        unsigned first = st.assembling ? limits.pduTimeoutMs : limits.idleTimeoutMs;
        unsigned rest = limits.pduTimeoutMs;
        if (!st.proven) {
            first = std::min(first, limits.newConnectionTimeoutMs);
            rest = std::min(rest, limits.newConnectionTimeoutMs);
        }
        Pdu pdu;
        if (ReadPdu(fd, pdu, static_cast<int>(first), static_cast<int>(rest)) != ReadResult::kOk)
            break;
        if (!HandlePdu(st, pdu)) break;
    }
    EndConnection(st);
    Server& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        Forget(s, fd);
        s.connections--;
    }
    CloseSocket(fd);
    s.cv.notify_all();
}

// Makes room for one more connection of peer, under s.m: when the peer or
// the server is at its bound, closes the connection that has waited longest
// for its next PDU (of that peer, or of any), one that never completed a
// request before one that did. False when there is no such connection.
bool MakeRoom(Server& s, uint32_t peer) {
    bool peerFull = s.perPeer.count(peer) && s.perPeer[peer] >= s.limits.maxConnectionsPerPeer;
    size_t open = 0;
    for (const auto& [fd, c] : s.conns) open += !c.closing;
    if (!peerFull && open < s.limits.maxConnections) return true;
    int victim = -1;
    const ConnRec* best = nullptr;
    for (const auto& [fd, c] : s.conns) {
        if (c.busy || c.closing || (peerFull && c.peer != peer)) continue;
        if (!best || (c.proven != best->proven ? !c.proven : c.waitingSince < best->waitingSince)) {
            best = &c;
            victim = fd;
        }
    }
    if (victim < 0) return false;
    ConnRec& c = s.conns[victim];
    c.closing = true;
    if (--s.perPeer[c.peer] == 0) s.perPeer.erase(c.peer);
    // Its thread wakes from its read and ends.
    shutdown(victim, SHUT_RDWR);
    return true;
}

void AcceptLoop(int listenFd, std::string port) {
    Server& s = S();
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        int c = accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
        if (c < 0) {
            int err = errno;
            {
                std::lock_guard<std::mutex> lock(s.m);
                if (s.stopping) break;
            }
            if (err == EINVAL || err == EBADF) break;
            // Out of descriptors or memory: wait a little rather than spin.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) usleep(50000);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(s.m);
            if (s.stopping) {
                CloseSocket(c);
                break;
            }
            uint32_t peer = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
            if (!MakeRoom(s, peer)) {
                CloseSocket(c);
                continue;
            }
            s.connections++;
            ConnRec rec;
            rec.peer = peer;
            rec.waitingSince = NowMs();
            s.conns[c] = rec;
            s.perPeer[peer]++;
        }
        SetSocketOptions(c);
        try {
            std::thread(ServeConnection, c, port).detach();
        } catch (...) {
            std::lock_guard<std::mutex> lock(s.m);
            Forget(s, c);
            s.connections--;
            CloseSocket(c);
        }
    }
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.acceptThreads--;
    }
    s.cv.notify_all();
}

std::string ListenAddress(Server& s) {
    if (s.listenAddressSet) return s.listenAddress;
    const char* env = getenv("WINLAYER_RPC_LISTEN");
    return env && *env ? env : "0.0.0.0";
}

// Opens the listening socket of an endpoint; the status on failure.
RPC_STATUS OpenEndpoint(Server& s, EndpointRec& ep) {
    std::string address = ListenAddress(s);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(ep.port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return RPC_S_INVALID_NET_ADDR;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        int err = errno;
        close(fd);
        return err == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
    }
    if (listen(fd, 128) < 0) {
        close(fd);
        return RPC_S_CANT_CREATE_ENDPOINT;
    }
    if (ep.port == 0) {
        // Mapped to any free port: the port bound is kept, and the machine
        // directory's mapping names it for clients.
        socklen_t len = sizeof sa;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
            !winlayer::RecordEndpointPort(ep.name, ntohs(sa.sin_port))) {
            close(fd);
            return RPC_S_CANT_CREATE_ENDPOINT;
        }
        ep.port = ntohs(sa.sin_port);
    }
    ep.fd = fd;
    return RPC_S_OK;
}

}  // namespace

bool IsServerCallHandle(RPC_BINDING_HANDLE h) {
    return h && h == static_cast<void*>(tCurrentCall);
}

RPC_STATUS ServerGetBuffer(PRPC_MESSAGE msg) {
    ServerCall* call = tCurrentCall;
    if (!call) return RPC_S_NO_CALL_ACTIVE;
    try {
        call->reply.assign(std::max<size_t>(msg->BufferLength, 8), 0);
    } catch (const std::bad_alloc&) {
        return RPC_S_OUT_OF_MEMORY;
    }
    msg->Buffer = call->reply.data();
    return RPC_S_OK;
}

void ServeBytes(const uint8_t* data, size_t size, const std::string& port,
                std::vector<uint8_t>& replies) {
    ConnState st;
    st.fd = -1;
    st.port = port;
    st.limits = winlayer::GetRpcServerLimits();
    st.sink = &replies;
    for (;;) {
        Pdu pdu;
        if (TakePdu(data, size, pdu) != ReadResult::kOk || !HandlePdu(st, pdu)) break;
    }
    EndConnection(st);
}

}  // namespace rpcrt

namespace winlayer {

void SetRpcServerLimits(const RpcServerLimits& limits) {
    auto& s = rpcrt::S();
    std::lock_guard<std::mutex> lock(s.m);
    s.limits = limits;
}

RpcServerLimits GetRpcServerLimits() {
    auto& s = rpcrt::S();
    std::lock_guard<std::mutex> lock(s.m);
    return s.limits;
}

void SetRpcListenAddress(const std::string& address) {
    auto& s = rpcrt::S();
    std::lock_guard<std::mutex> lock(s.m);
    s.listenAddress = address;
    s.listenAddressSet = true;
}

std::vector<std::string> RpcRecordedEndpoints() {
    auto& s = rpcrt::S();
    std::lock_guard<std::mutex> lock(s.m);
    return s.recorded;
}

unsigned RpcServerConnectionCount() {
    auto& s = rpcrt::S();
    std::lock_guard<std::mutex> lock(s.m);
    unsigned n = 0;
    for (const auto& entry : s.conns) n += !entry.second.closing;
    return n;
}

int RpcServerEndpointPort(const std::string& endpoint) {
    auto& s = rpcrt::S();
    std::lock_guard<std::mutex> lock(s.m);
    for (const auto& ep : s.eps)
        if (ep.name == endpoint) return ep.port;
    return -1;
}

unsigned RpcServerCallLimit() {
    auto& s = rpcrt::S();
    std::lock_guard<std::mutex> lock(s.m);
    return s.listening ? s.maxCalls : 0;
}

void ResetRpcServer() {
    auto& s = rpcrt::S();
    if (RpcMgmtStopServerListening(nullptr) == RPC_S_OK) RpcMgmtWaitServerListen();
    std::lock_guard<std::mutex> lock(s.m);
    for (auto& ep : s.eps) rpcrt::CloseSocket(ep.fd);
    s.eps.clear();
    s.ifs.clear();
    s.recorded.clear();
    s.listenAddress.clear();
    s.listenAddressSet = false;
    s.limits = RpcServerLimits();
}

}  // namespace winlayer

using namespace rpcrt;

extern "C" {

RPC_STATUS RPC_ENTRY RpcServerUseProtseqEpA(RPC_CSTR Protseq, unsigned int MaxCalls,
                                            RPC_CSTR Endpoint, void* SecurityDescriptor) {
    std::string protseq = Protseq ? reinterpret_cast<const char*>(Protseq) : "";
    if (protseq != "ncacn_ip_tcp")
        return protseq.empty() ? RPC_S_INVALID_RPC_PROTSEQ : RPC_S_PROTSEQ_NOT_SUPPORTED;
    std::string name = Endpoint ? reinterpret_cast<const char*>(Endpoint) : "";
    int port = name.empty() ? -1 : winlayer::MapEndpointToPort(name);
    if (port < 0) return RPC_S_INVALID_ENDPOINT_FORMAT;
    Server& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    for (const auto& ep : s.eps)
        if (ep.name == name || (port != 0 && ep.port == port)) return RPC_S_DUPLICATE_ENDPOINT;
    EndpointRec ep{name, port, -1};
    RPC_STATUS st = OpenEndpoint(s, ep);
    if (st != RPC_S_OK) return st;
    s.eps.push_back(ep);
    if (s.listening) {
        s.acceptThreads++;
        std::thread(AcceptLoop, ep.fd, std::to_string(ep.port)).detach();
    }
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcServerRegisterIf2(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid,
                                          RPC_MGR_EPV* MgrEpv, unsigned int Flags,
                                          unsigned int MaxCalls, unsigned int MaxRpcSize,
                                          RPC_IF_CALLBACK_FN* IfCallback) {
    auto* rpcIf = static_cast<const RPC_SERVER_INTERFACE*>(IfSpec);
    if (!rpcIf || !rpcIf->DispatchTable) return RPC_S_UNKNOWN_IF;
    static const GUID nil{};
    if (MgrTypeUuid && !GuidEqual(*MgrTypeUuid, nil)) return RPC_S_UNKNOWN_MGR_TYPE;
    RegisteredIf r{rpcIf, MgrEpv, Flags, MaxRpcSize == 0xFFFFFFFFu ? SIZE_MAX : MaxRpcSize,
                   reinterpret_cast<RPC_IF_CALLBACK_FN>(IfCallback)};
    Server& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    for (auto& x : s.ifs) {
        if (x.rpcIf == rpcIf) {
            x = r;
            return RPC_S_OK;
        }
        if (SyntaxEqual(x.rpcIf->InterfaceId, rpcIf->InterfaceId))
            return RPC_S_TYPE_ALREADY_REGISTERED;
    }
    s.ifs.push_back(r);
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcServerRegisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid,
                                         RPC_MGR_EPV* MgrEpv) {
    return RpcServerRegisterIf2(IfSpec, MgrTypeUuid, MgrEpv, 0, RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                                0xFFFFFFFFu, nullptr);
}

RPC_STATUS RPC_ENTRY RpcServerUnregisterIf(RPC_IF_HANDLE IfSpec, UUID*, unsigned int) {
    Server& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    size_t before = s.ifs.size();
    s.ifs.erase(std::remove_if(s.ifs.begin(), s.ifs.end(),
                               [&](const RegisteredIf& r) { return !IfSpec || r.rpcIf == IfSpec; }),
                s.ifs.end());
    return before == s.ifs.size() ? RPC_S_UNKNOWN_IF : RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcServerInqBindings(RPC_BINDING_VECTOR** BindingVector) {
    if (!BindingVector) return RPC_S_INVALID_ARG;
    *BindingVector = nullptr;
    Server& s = S();
    std::vector<std::string> names;
    std::string host;
    {
        std::lock_guard<std::mutex> lock(s.m);
        for (const auto& ep : s.eps) names.push_back(ep.name);
        host = ListenAddress(s);
    }
    if (names.empty()) return RPC_S_NO_BINDINGS;
    if (host == "0.0.0.0") {
        char buf[256] = {0};
        host = gethostname(buf, sizeof buf - 1) == 0 && buf[0] ? buf : "127.0.0.1";
    }
    auto* v = static_cast<RPC_BINDING_VECTOR*>(
        calloc(1, sizeof(RPC_BINDING_VECTOR) + names.size() * sizeof(RPC_BINDING_HANDLE)));
    if (!v) return RPC_S_OUT_OF_MEMORY;
    for (const auto& n : names) {
        auto b = std::make_shared<rpcrt::Binding>();
        b->protseq = "ncacn_ip_tcp";
        b->host = host;
        b->endpoint = n;
        v->BindingH[v->Count++] = AddBinding(std::move(b));
    }
    *BindingVector = v;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingVectorFree(RPC_BINDING_VECTOR** BindingVector) {
    if (!BindingVector || !*BindingVector) return RPC_S_INVALID_ARG;
    for (ULONG i = 0; i < (*BindingVector)->Count; i++)
        RemoveBinding((*BindingVector)->BindingH[i]);
    free(*BindingVector);
    *BindingVector = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcEpRegisterA(RPC_IF_HANDLE IfSpec, RPC_BINDING_VECTOR* BindingVector,
                                    UUID_VECTOR*, RPC_CSTR Annotation) {
    if (!IfSpec) return RPC_S_UNKNOWN_IF;
    if (!BindingVector || BindingVector->Count == 0) return RPC_S_NO_BINDINGS;
    std::string note = Annotation ? reinterpret_cast<const char*>(Annotation) : "";
    std::vector<std::string> lines;
    for (ULONG i = 0; i < BindingVector->Count; i++) {
        auto b = FindBinding(BindingVector->BindingH[i]);
        if (!b) return RPC_S_INVALID_BINDING;
        lines.push_back(note + "|" +
                        ComposeStringBinding("", b->protseq, b->host, b->endpoint, ""));
    }
    Server& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.recorded.insert(s.recorded.end(), lines.begin(), lines.end());
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcServerListen(unsigned int MinimumCallThreads, unsigned int MaxCalls,
                                     unsigned int DontWait) {
    Server& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.eps.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
        if (s.listening) return RPC_S_ALREADY_LISTENING;
        for (auto& ep : s.eps)
            if (ep.fd < 0) {
                RPC_STATUS st = OpenEndpoint(s, ep);
                if (st != RPC_S_OK) return st;
            }
        s.listening = true;
        s.stopping = false;
        s.maxCalls = CallLimit(MaxCalls);
        for (const auto& ep : s.eps) {
            s.acceptThreads++;
            std::thread(AcceptLoop, ep.fd, std::to_string(ep.port)).detach();
        }
    }
    return DontWait ? RPC_S_OK : RpcMgmtWaitServerListen();
}

RPC_STATUS RPC_ENTRY RpcMgmtStopServerListening(RPC_BINDING_HANDLE Binding) {
    if (Binding) return RPC_S_WRONG_KIND_OF_BINDING;
    Server& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (!s.listening) return RPC_S_NOT_LISTENING;
        s.stopping = true;
        for (const auto& ep : s.eps)
            if (ep.fd >= 0) shutdown(ep.fd, SHUT_RDWR);
        // Idle connections wake up and end; a call in progress still
        // sends its reply.
        for (const auto& entry : s.conns) shutdown(entry.first, SHUT_RD);
    }
    s.cv.notify_all();
    s.largeRoom.notify_all();
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcMgmtWaitServerListen(void) {
    Server& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    if (!s.listening) return RPC_S_NOT_LISTENING;
    s.cv.wait(lock, [&] {
        return !s.listening || (s.stopping && s.acceptThreads == 0 && s.connections == 0);
    });
    if (s.listening) {
        for (auto& ep : s.eps) {
            CloseSocket(ep.fd);
            ep.fd = -1;
        }
        s.listening = false;
        s.stopping = false;
    }
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle) {
    if (!BindingHandle) return tCurrentCall ? RPC_S_NO_CONTEXT_AVAILABLE : RPC_S_NO_CALL_ACTIVE;
    if (IsServerCallHandle(BindingHandle)) return RPC_S_NO_CONTEXT_AVAILABLE;
    return FindBinding(BindingHandle) ? RPC_S_WRONG_KIND_OF_BINDING : RPC_S_INVALID_BINDING;
}

RPC_STATUS RPC_ENTRY RpcRevertToSelf(void) {
    return tCurrentCall ? RPC_S_OK : RPC_S_NO_CALL_ACTIVE;
}

}  // extern "C"
