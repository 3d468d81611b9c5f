// The server half: endpoints, interfaces, listening, one thread per
// connection, and the call gate that bounds how many calls execute at once
// (MaxCalls of RpcServerListen, taken as a suggestion).
//
// Against peers that hold connections: connections are counted per peer
// address; one beyond a bound (the server's, or its peer's) makes room by
// closing a connection of the peer holding the most, a silent one first
// (winlayer/rpc.h), a connection that has not completed a call gets a short
// deadline, and a request must arrive at a least rate. A connection closed
// by the server runs nothing more: it gets a shutdown PDU, and a request it
// still held a fault marked as not executed, so that its client may send the
// call again. Against large requests: the stub data of large requests in
// flight is held to a budget, a large request waiting (for a bounded time)
// for room before the rest of it is read, a request that has held its room
// too long closed when another waits for room, and the heap is given back
// after a large call.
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
#include <tuple>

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

// A served connection as the server sees it (under s.m) when it must make
// room; its own thread reads peer, openedAt and proven without the lock, as
// only it writes them after the accept.
struct ConnRec {
    enum State { kIdle, kAssembling, kWaitingRoom, kRunning };
    uint32_t peer = 0;       // IPv4 address, network order
    bool proven = false;     // a call of it has run
    State state = kIdle;     // kRunning: never closed for room
    bool closing = false;    // closed by the server; it runs nothing more
    uint64_t openedAt = 0;
    uint64_t waitingSince = 0;  // when it began to wait for its next PDU (or for room)
    uint64_t largeSince = 0;    // when its request took large room; 0: it holds none
};

// A large request waiting for room.
struct RoomWaiter {
    int fd;
    uint32_t peer;
    uint64_t seq;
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
    std::vector<RoomWaiter> roomWaiters;
    uint64_t nextWaiter = 0;
    std::map<uint32_t, unsigned> largePerPeer;  // large requests holding or waiting, by peer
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
    ConnRec* rec = nullptr;  // the server's record of it (its own when serving bytes)
    bool largeCounted = false;  // in largePerPeer
    uint64_t requestStart = 0;  // when the request's arrival began to count
    unsigned fragments = 0;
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

// Puts the connection into a state, waiting for its next PDU from now;
// proves: a call of it has run. False when the server has closed it: it
// then runs nothing more.
bool Enter(ConnState& st, ConnRec::State state, bool proves = false) {
    std::unique_lock<std::mutex> lock(S().m, std::defer_lock);
    if (!st.sink) lock.lock();
    ConnRec& c = *st.rec;
    if (c.closing) return false;
    c.state = state;
    c.proven = c.proven || proves;
    c.waitingSince = NowMs();
    return true;
}

bool Closing(const ConnState& st) {
    if (st.sink) return false;
    std::lock_guard<std::mutex> lock(S().m);
    return st.rec->closing;
}

// Under s.m: marks a connection closed by the server; it no longer counts
// against its peer.
void MarkClosing(Server& s, ConnRec& c) {
    if (c.closing) return;
    c.closing = true;
    if (--s.perPeer[c.peer] == 0) s.perPeer.erase(c.peer);
}

void LeaveLargePeer(Server& s, uint32_t peer) {
    if (--s.largePerPeer[peer] == 0) s.largePerPeer.erase(peer);
}

// Under s.m: the waiter whose turn it is: of the peer with the fewest large
// requests, the one that came first.
const RoomWaiter* NextWaiter(Server& s) {
    const RoomWaiter* next = nullptr;
    for (const auto& w : s.roomWaiters) {
        if (!next) {
            next = &w;
            continue;
        }
        unsigned mine = s.largePerPeer[w.peer], its = s.largePerPeer[next->peer];
        if (mine != its ? mine < its : w.seq < next->seq) next = &w;
    }
    return next;
}

// Under s.m: closes a connection for room. It runs nothing more; its
// thread wakes from its read, or from its wait for room, and closes it.
void CloseForRoom(Server& s, int fd) {
    MarkClosing(s, s.conns[fd]);
    shutdown(fd, SHUT_RD);
    s.largeRoom.notify_all();
}

// Under s.m, for a large request whose turn it is and which finds no room:
// closes the connection whose request, still being read, has held large
// room longest, once that is holdMs or more, unless one closed before still
// holds room (it gives it back soon). When the next holder's time is up.
uint64_t CloseOverdueHolder(Server& s, unsigned holdMs) {
    const uint64_t now = NowMs();
    int oldest = -1;
    uint64_t since = UINT64_MAX;
    for (const auto& [fd, c] : s.conns) {
        if (!c.largeSince) continue;
        if (c.closing) return UINT64_MAX;
        if (c.state == ConnRec::kAssembling && c.largeSince < since) {
            since = c.largeSince;
            oldest = fd;
        }
    }
    if (oldest < 0) return UINT64_MAX;
    if (now - since < holdMs) return since + holdMs;
    CloseForRoom(s, oldest);
    return UINT64_MAX;
}

enum class Room { kTaken, kClosing, kTimedOut };

// Takes n bytes of the budget of large requests: waits for room, in its
// turn, unless none is in flight (so one alone always goes), for at most
// largeRoomWaitMs; in its turn it closes a holder that has held its room
// too long. While it waits, the connection counts as silent.
Room TakeLargeRoom(ConnState& st, size_t n) {
    Server& s = S();
    std::unique_lock<std::mutex> lock(s.m);
    ConnRec& c = *st.rec;
    s.largePerPeer[c.peer]++;
    uint64_t seq = s.nextWaiter++;
    s.roomWaiters.push_back({st.fd, c.peer, seq});
    c.state = ConnRec::kWaitingRoom;
    c.waitingSince = NowMs();
    const uint64_t due = NowMs() + st.limits.largeRoomWaitMs;
    Room result = Room::kTimedOut;
    for (;;) {
        if (s.stopping || c.closing) {
            result = Room::kClosing;
            break;
        }
        const RoomWaiter* next = NextWaiter(s);
        bool turn = next && next->seq == seq;
        if (turn && (s.largeInFlight == 0 ||
                     s.largeInFlight + n <= st.limits.maxLargeRequestBytesInFlight)) {
            result = Room::kTaken;
            break;
        }
        if (NowMs() >= due) break;
        uint64_t wake = due;
        if (turn) wake = std::min(wake, CloseOverdueHolder(s, st.limits.largeRoomHoldMs));
        s.largeRoom.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(wake)));
    }
    s.roomWaiters.erase(std::find_if(s.roomWaiters.begin(), s.roomWaiters.end(),
                                     [&](const RoomWaiter& w) { return w.seq == seq; }));
    if (result == Room::kTaken) {
        s.largeInFlight += n;
        st.large += n;
        st.largeCounted = true;
        c.state = ConnRec::kAssembling;
        c.waitingSince = c.largeSince = NowMs();
    } else {
        LeaveLargePeer(s, c.peer);
    }
    lock.unlock();
    // The order of those still waiting may have changed.
    s.largeRoom.notify_all();
    return result;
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
        if (st.largeCounted) LeaveLargePeer(s, st.rec->peer);
        st.largeCounted = false;
        s.largeInFlight -= st.large;
        st.large = 0;
        st.rec->largeSince = 0;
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

// Best effort, never waiting: for a connection being closed, whose peer
// may read nothing.
void SendNow(ConnState& st, std::vector<uint8_t>& pdu) {
    if (st.sink) {
        Send(st, pdu);
        return;
    }
    ssize_t ignored = send(st.fd, pdu.data(), pdu.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

void SendNak(ConnState& st, uint32_t callId, uint16_t reason) {
    PduWriter w(kBindNak, PFC_FIRST_FRAG | PFC_LAST_FRAG, callId);
    w.U16(reason);
    w.U8(1);  // versions supported: 5.0
    w.U8(5);
    w.U8(0);
    Send(st, w.Finish());
}

std::vector<uint8_t>& FaultPdu(PduWriter& w, uint16_t ctx, uint32_t status) {
    w.U32(0);
    w.U16(ctx);
    w.U8(0);
    w.U8(0);
    w.U32(status);
    w.U32(0);
    return w.Finish();
}

void SendFault(ConnState& st, uint32_t callId, uint16_t ctx, uint32_t status, bool didNotExecute) {
    PduWriter w(kFault, PFC_FIRST_FRAG | PFC_LAST_FRAG | (didNotExecute ? PFC_DID_NOT_EXECUTE : 0),
                callId);
    Send(st, FaultPdu(w, ctx, status));
}

// Tells the peer that a call of it did not run and may be sent again.
void SendNotRun(ConnState& st, uint32_t callId, uint16_t ctx) {
    PduWriter w(kFault, PFC_FIRST_FRAG | PFC_LAST_FRAG | PFC_DID_NOT_EXECUTE, callId);
    SendNow(st, FaultPdu(w, ctx, nca_s_server_too_busy));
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

// Runs a reassembled request and answers it; ran: the procedure was
// called. False: close the connection.
bool Dispatch(ConnState& st, bool& ran) {
    ran = false;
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
    ran = true;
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

// Refuses the request being reassembled as not executed; the connection
// is then closed.
bool Refuse(ConnState& st, uint32_t status) {
    SendFault(st, st.callId, st.ctx, status, true);
    st.assembling = false;
    DropStub(st);
    return false;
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
        st.requestStart = NowMs();
        st.fragments = 0;
        DropStub(st);
    } else if (!st.assembling || pdu.callId != st.callId) {
        return false;
    }
    // A connection the server has closed meanwhile runs nothing more.
    if (!Enter(st, ConnRec::kAssembling)) return false;
    size_t limit = st.limits.maxRequestBytes;
    RegisteredIf reg{};
    auto it = st.contexts.find(st.ctx);
    if (it != st.contexts.end() && Registered(it->second, reg))
        limit = std::min(limit, reg.maxRpcSize);
    size_t piece = pdu.bytes.size() - start;
    if (st.stub.size() + piece > limit) return Refuse(st, RPC_S_OUT_OF_RESOURCES);
    // Many tiny fragments cost as much as a large request.
    if (++st.fragments > 64 + (st.stub.size() + piece) / 8)
        return Refuse(st, nca_s_proto_error);
    if (pdu.flags & PFC_FIRST_FRAG) {
        // The hint is the peer's word: a large one waits for room of its
        // size (held to the limit), and its buffer is set aside untouched.
        size_t expected = std::min(std::max<size_t>(allocHint, piece), limit);
        if (!(pdu.flags & PFC_LAST_FRAG) && expected > st.limits.largeRequestBytes) {
            Room room = TakeLargeRoom(st, expected);
            if (room == Room::kTimedOut) return Refuse(st, nca_s_server_too_busy);
            if (room == Room::kClosing) return false;
            st.requestStart = NowMs();  // its arrival counts from here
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
    if (after > st.limits.largeRequestBytes && after > st.large) {
        if (!TakeBudget(s.largeInFlight, st.large, after - st.large,
                        st.limits.maxLargeRequestBytesInFlight))
            return Refuse(st, nca_s_server_too_busy);
        std::lock_guard<std::mutex> lock(s.m);
        if (!st.rec->largeSince) st.rec->largeSince = NowMs();
        if (!st.largeCounted && !st.sink) {
            s.largePerPeer[st.rec->peer]++;
            st.largeCounted = true;
        }
    }
    if (!TakeBudget(s.reassembling, st.reserved, piece, st.limits.maxReassemblyBytes))
        return Refuse(st, nca_s_server_too_busy);
    st.stub.insert(st.stub.end(), pdu.bytes.begin() + start, pdu.bytes.end());
    if (!(pdu.flags & PFC_LAST_FRAG)) return true;
    // From here on the call runs unless the server has closed the
    // connection before; then it does not, and the peer is told so.
    if (!Enter(st, ConnRec::kRunning)) return false;
    st.assembling = false;
    bool ran = false;
    bool keep = Dispatch(st, ran);
    DropStub(st);
    // Only a call that ran proves the connection; a fault for an unknown
    // interface or procedure does not.
    Enter(st, ConnRec::kIdle, ran);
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
                Enter(st, ConnRec::kIdle);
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

// Closes a connection from the server's side so that its peer knows which
// of its calls did not run: from now on it runs nothing; it gets a shutdown
// PDU, and each request it still holds (the one being reassembled, pending,
// and those already in the socket) a fault marked as not executed. Then the
// server's side of the stream ends.
void Leave(ConnState& st, const Pdu* pending) {
    if (st.sink) return;
    Server& s = S();
    {
        std::lock_guard<std::mutex> lock(s.m);
        MarkClosing(s, *st.rec);
    }
    PduWriter shutdownPdu(kShutdown, PFC_FIRST_FRAG | PFC_LAST_FRAG, 0);
    SendNow(st, shutdownPdu.Finish());
    bool refused = false;
    uint32_t refusedId = 0;
    auto refuse = [&](uint32_t callId, uint16_t ctx) {
        if (refused && callId == refusedId) return;
        SendNotRun(st, callId, ctx);
        refused = true;
        refusedId = callId;
    };
    if (st.assembling) refuse(st.callId, st.ctx);
    auto held = [&](const Pdu& pdu) {
        if (pdu.type != kRequest || !(pdu.flags & PFC_FIRST_FRAG) || (pdu.flags & PFC_MAYBE)) return;
        BodyReader br(pdu, kHeaderSize + 4);
        uint16_t ctx = br.U16();
        refuse(pdu.callId, br.ok() ? ctx : 0);
    };
    if (pending) held(*pending);
    for (int i = 0; i < 64; i++) {
        Pdu pdu;
        if (ReadPdu(st.fd, pdu, 0, 50) != ReadResult::kOk) break;
        held(pdu);
    }
    shutdown(st.fd, SHUT_WR);
}

// How long the connection's next PDU may take: to its first byte, and to
// its end (from now when fromNow is set, else from its first byte).
// Negative: it is overdue.
void NextPduTimes(const ConnState& st, int64_t& first, int64_t& rest, bool& fromNow) {
    fromNow = true;
    const winlayer::RpcServerLimits& limits = st.limits;
    int64_t now = static_cast<int64_t>(NowMs());
    if (st.assembling) {
        // The next fragment of a request: soon, and the request as a whole
        // at the least rate after its grace.
        int64_t due = static_cast<int64_t>(st.requestStart) + limits.requestGraceMs;
        if (limits.minRequestBytesPerSecond)
            due += static_cast<int64_t>(st.stub.size() * 1000 / limits.minRequestBytesPerSecond);
        first = rest = std::min<int64_t>(limits.pduTimeoutMs, due - now);
    } else if (!st.rec->proven) {
        // A connection that has not run a call: from when it was opened.
        first = rest = static_cast<int64_t>(st.rec->openedAt) + limits.newConnectionTimeoutMs - now;
    } else {
        // Between requests a connection may be idle for long.
        first = limits.idleTimeoutMs;
        rest = limits.pduTimeoutMs;
        fromNow = false;
    }
}

void ServeConnection(int fd, std::string port) {
    ConnState st;
    st.fd = fd;
    st.port = port;
    st.limits = winlayer::GetRpcServerLimits();
    Server& s = S();
    {
        // The accept loop made it; only this thread forgets it.
        std::lock_guard<std::mutex> lock(s.m);
        st.rec = &s.conns.at(fd);
    }
    Pdu pdu;
    bool pending = false;
    for (;;) {
        int64_t first = 0, rest = 0;
        bool fromNow = true;
        NextPduTimes(st, first, rest, fromNow);
        if (first <= 0) break;
        if (ReadPdu(fd, pdu, static_cast<int>(first), static_cast<int>(std::max<int64_t>(rest, 1)),
                    fromNow) != ReadResult::kOk)
            break;
        if (Closing(st)) {
            pending = true;
            break;
        }
        if (!HandlePdu(st, pdu)) break;
    }
    Leave(st, pending ? &pdu : nullptr);
    EndConnection(st);
    {
        std::lock_guard<std::mutex> lock(s.m);
        Forget(s, fd);
        s.connections--;
    }
    CloseSocket(fd);
    s.cv.notify_all();
}

// Under s.m: how soon a connection is closed to make room, the greatest
// first; -1: never (it runs a call). Silent ones (2) before idle ones (1)
// before those still within their grace (0).
int RoomRank(const ConnRec& c, uint64_t now, unsigned grace) {
    switch (c.state) {
        case ConnRec::kRunning:
            return -1;
        case ConnRec::kWaitingRoom:
            return 2;
        case ConnRec::kAssembling:
            return now - c.waitingSince >= grace ? 2 : 0;
        case ConnRec::kIdle:
            if (c.proven) return 1;
            return now - c.openedAt >= grace ? 2 : 0;
    }
    return -1;
}

// Makes room for one more connection of peer, under s.m: when the peer is
// at its bound, closes one of its connections, when the server is at its
// bound, one of the peer that holds the most; of those, the one whose rank
// is greatest, the longest waiting first. False when there is no such
// connection.
bool MakeRoom(Server& s, uint32_t peer) {
    bool peerFull = s.perPeer.count(peer) && s.perPeer[peer] >= s.limits.maxConnectionsPerPeer;
    size_t open = 0;
    for (const auto& [fd, c] : s.conns) open += !c.closing;
    if (!peerFull && open < s.limits.maxConnections) return true;
    const uint64_t now = NowMs();
    int victim = -1;
    std::tuple<unsigned, int, uint64_t> best{};
    for (const auto& [fd, c] : s.conns) {
        if (c.closing || (peerFull && c.peer != peer)) continue;
        int rank = RoomRank(c, now, s.limits.newConnectionGraceMs);
        if (rank < 0) continue;
        std::tuple<unsigned, int, uint64_t> key{s.perPeer[c.peer], rank, UINT64_MAX - c.waitingSince};
        if (victim < 0 || key > best) {
            best = key;
            victim = fd;
        }
    }
    if (victim < 0) return false;
    CloseForRoom(s, victim);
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
            rec.openedAt = rec.waitingSince = NowMs();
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
    ConnRec rec;
    st.rec = &rec;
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

size_t RpcServerLargeRequestBytesInFlight() {
    auto& s = rpcrt::S();
    std::lock_guard<std::mutex> lock(s.m);
    return s.largeInFlight;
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
