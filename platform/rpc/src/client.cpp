// The client half: string bindings, binding handles and calls.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <map>
#include <new>
#include <set>

#include "rpcndr.h"
#include "runtime.h"
#include "winlayer/machine.h"
#include "winlayer/rpc.h"

namespace rpcrt {
namespace {

struct HandleTable {
    std::mutex m;
    uintptr_t next = 0x52500010;
    std::map<uintptr_t, std::shared_ptr<Binding>> bindings;
};

HandleTable& Handles() {
    static HandleTable* t = new HandleTable;
    return *t;
}

RPC_CSTR DupString(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return reinterpret_cast<RPC_CSTR>(p);
}

std::string Text(RPC_CSTR s) {
    return s ? reinterpret_cast<const char*>(s) : "";
}

// Milliseconds of a communication time-out level; -1 is infinite.
int TimeoutMs(unsigned level) {
    static const int kSeconds[] = {2, 4, 8, 15, 30, 60, 120, 240, 480, 960};
    return level >= RPC_C_BINDING_INFINITE_TIMEOUT ? -1 : kSeconds[level] * 1000;
}

// Client calls in progress, so that a program that stops can end them:
// their socket is shut down, which wakes every wait on it.
struct PendingCall {
    int fd = -1;  // the socket the call waits on, -1 while it has none
    bool cancelled = false;
};

struct PendingCalls {
    std::mutex m;
    int stops = 0;  // RpcCancelClientCalls not yet resumed
    std::set<PendingCall*> calls;
};

PendingCalls& Pending() {
    static PendingCalls* p = new PendingCalls;
    return *p;
}

// Enters a call; false while calls are cancelled (it fails unsent).
bool EnterCall(PendingCall& call) {
    PendingCalls& p = Pending();
    std::lock_guard<std::mutex> lock(p.m);
    if (p.stops > 0) return false;
    p.calls.insert(&call);
    return true;
}

void LeaveCall(PendingCall& call) {
    PendingCalls& p = Pending();
    std::lock_guard<std::mutex> lock(p.m);
    p.calls.erase(&call);
}

// The call waits on fd (-1: on nothing, before fd is closed or kept idle);
// false when the call was cancelled.
bool WatchSocket(PendingCall* call, int fd) {
    if (!call) return true;
    PendingCalls& p = Pending();
    std::lock_guard<std::mutex> lock(p.m);
    call->fd = fd;
    return !call->cancelled;
}

bool Cancelled(const PendingCall& call) {
    PendingCalls& p = Pending();
    std::lock_guard<std::mutex> lock(p.m);
    return call.cancelled;
}

struct ClientCall : RuntimeCall {
    ClientCall() : RuntimeCall(kClient) {}
    std::shared_ptr<Binding> binding;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
};

constexpr size_t kMaxReplyBytes = 64u << 20;

// How long a call waits for the server: one deadline for the whole call,
// its tries, connecting, sending and every PDU read (a shutdown PDU
// included). Past it the call fails with RPC_S_CALL_CANCELLED when the
// call time-out set the bound, else with the communication time-out's
// status.
struct Wait {
    int64_t deadline = -1;  // steady-clock milliseconds; -1: forever
    bool callTimeout = false;
    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // Milliseconds left, 0 once past; -1: forever.
    int Left() const {
        if (deadline < 0) return -1;
        int64_t left = deadline - Now();
        return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    // The status of a wait that ran out: before the request left whole
    // (the call did not run) or after.
    RPC_STATUS Expired(bool requestSent) const {
        if (callTimeout) return RPC_S_CALL_CANCELLED;
        return requestSent ? RPC_S_CALL_FAILED : RPC_S_CALL_FAILED_DNE;
    }
};

// The next PDU by the call's deadline.
ReadResult ReadBy(int fd, Pdu& pdu, const Wait& wait) {
    int left = wait.Left();
    return ReadPdu(fd, pdu, left, left, true);
}

enum class SendResult { kOk, kTimeout, kBroken };

// All n bytes by the call's deadline: a server that reads nothing holds
// the call no longer than a silent one.
SendResult SendBy(int fd, const uint8_t* p, size_t n, const Wait& wait) {
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) {
            p += k;
            n -= static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return SendResult::kBroken;
        int left = wait.Left();
        if (left == 0) return SendResult::kTimeout;
        pollfd pfd{fd, POLLOUT, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno != EINTR) return SendResult::kBroken;
        if (r == 0) return SendResult::kTimeout;
    }
    return SendResult::kOk;
}

// timedOut: the connection did not come within timeoutMs (rather than
// being refused).
int Connect(const std::string& hostIn, int port, int timeoutMs, bool& timedOut,
            PendingCall* pending) {
    timedOut = false;
    std::string host = hostIn.empty() ? "127.0.0.1" : hostIn;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        bool watched = WatchSocket(pending, fd);
        int r = watched ? connect(fd, a->ai_addr, a->ai_addrlen) : -1;
        // A cancel that came before the connection began could not end it;
        // one that comes later shuts the connecting socket down.
        bool cancelled = !watched || (pending && Cancelled(*pending));
        if (r < 0 && !cancelled && errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            int ready = poll(&pfd, 1, timeoutMs);
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                r = 0;
            else if (ready == 0)
                timedOut = true;
        }
        if (cancelled || (pending && Cancelled(*pending))) r = -1;
        if (r < 0) {
            WatchSocket(pending, -1);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd >= 0) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        SetSocketOptions(fd);
    }
    return fd;
}

// An idle connection the server has closed (or told to close) is readable.
bool StillOpen(const Connection& c) {
    pollfd pfd{c.fd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 0;
}

enum class Outcome { kDone, kRetry };

// Binds the interface on the connection (bind, or alter_context when the
// connection is bound already).
RPC_STATUS EnsureContext(Connection& c, const RPC_SYNTAX_IDENTIFIER& ifId, const Wait& wait,
                         uint16_t& ctx, bool& connectionLost) {
    for (auto& [id, cid] : c.contexts)
        if (SyntaxEqual(id, ifId)) {
            ctx = cid;
            return RPC_S_OK;
        }
    uint32_t callId = c.nextCallId++;
    uint16_t newCtx = c.nextContext++;
    PduWriter w(c.bound ? kAlterContext : kBind, PFC_FIRST_FRAG | PFC_LAST_FRAG, callId);
    w.U16(kMaxFrag);
    w.U16(kMaxFrag);
    w.U32(c.assocGroup);
    w.U8(1);
    w.U8(0);
    w.U16(0);
    w.U16(newCtx);
    w.U8(1);
    w.U8(0);
    w.Syntax(ifId);
    w.Syntax(kNdrSyntax);
    auto& bytes = w.Finish();
    SendResult sent = SendBy(c.fd, bytes.data(), bytes.size(), wait);
    if (sent != SendResult::kOk) {
        connectionLost = true;
        return sent == SendResult::kTimeout ? wait.Expired(false) : RPC_S_SERVER_UNAVAILABLE;
    }
    Pdu pdu;
    for (;;) {
        ReadResult r = ReadBy(c.fd, pdu, wait);
        if (r != ReadResult::kOk) {
            connectionLost = true;
            if (r == ReadResult::kTimeout) return wait.Expired(false);
            return RPC_S_SERVER_UNAVAILABLE;
        }
        if (pdu.type != kShutdown) break;
    }
    if (pdu.type == kBindNak) {
        connectionLost = true;
        BodyReader br(pdu, kHeaderSize);
        uint16_t reason = br.U16();
        return reason == kNakTemporaryCongestion               ? RPC_S_SERVER_TOO_BUSY
               : reason == kNakAuthenticationTypeNotRecognized ? RPC_S_UNKNOWN_AUTHN_TYPE
                                                               : RPC_S_CALL_FAILED_DNE;
    }
    if (pdu.type != (c.bound ? kAlterContextResp : kBindAck) || pdu.callId != callId) {
        connectionLost = true;
        return RPC_S_PROTOCOL_ERROR;
    }
    BodyReader br(pdu, kHeaderSize);
    uint16_t xmit = br.U16();
    uint16_t recv = br.U16();
    uint32_t group = br.U32();
    uint16_t secLen = br.U16();
    br.Skip(secLen);
    br.AlignTo(4);
    uint8_t n = br.U8();
    br.Skip(3);
    uint16_t result = br.U16();
    uint16_t reason = br.U16();
    if (!br.ok() || n < 1) {
        connectionLost = true;
        return RPC_S_PROTOCOL_ERROR;
    }
    if (!c.bound) {
        // The server's max_xmit is what it sends us, its max_recv what we may send.
        c.maxXmit = recv >= kMustRecvFrag ? std::min<uint16_t>(recv, kMaxFrag) : kMustRecvFrag;
        c.maxRecv = xmit;
        c.assocGroup = group;
        c.bound = true;
    }
    if (result != kAcceptance)
        return reason == kAbstractSyntaxNotSupported     ? RPC_S_UNKNOWN_IF
               : reason == kTransferSyntaxesNotSupported ? RPC_S_UNSUPPORTED_TRANS_SYN
                                                         : RPC_S_CALL_FAILED_DNE;
    c.contexts.push_back({ifId, newCtx});
    ctx = newCtx;
    return RPC_S_OK;
}

// One attempt of a call over one connection. lost: the connection cannot
// be used again; notRun: the call provably did not run (its request never
// left whole, or the server said so), so it may be sent again.
RPC_STATUS CallOnce(Connection& c, ClientCall& call, PRPC_MESSAGE msg,
                    const RPC_SYNTAX_IDENTIFIER& ifId, const Wait& wait, bool& lost,
                    bool& notRun) {
    uint16_t ctx = 0;
    RPC_STATUS s = EnsureContext(c, ifId, wait, ctx, lost);
    if (s != RPC_S_OK) {
        // The request was not sent: a connection that the server closed,
        // or too busy to take it, leaves nothing behind.
        notRun = lost && (s == RPC_S_SERVER_UNAVAILABLE || s == RPC_S_SERVER_TOO_BUSY);
        return s;
    }
    const Binding& b = *call.binding;
    GUID object{};
    bool hasObject = !b.objectUuid.empty() && GuidFromString(b.objectUuid, object);
    if (hasObject) {
        static const GUID nil{};
        hasObject = !GuidEqual(object, nil);
    }
    uint32_t callId = c.nextCallId++;
    const uint8_t* stub = static_cast<const uint8_t*>(msg->Buffer);
    size_t total = msg->BufferLength, sent = 0;
    size_t head = kRequestHeaderSize + (hasObject ? 16 : 0);
    size_t room = (c.maxXmit - head) & ~size_t{7};
    do {
        size_t chunk = std::min(room, total - sent);
        uint8_t flags = (sent == 0 ? PFC_FIRST_FRAG : 0) |
                        (sent + chunk == total ? PFC_LAST_FRAG : 0) |
                        (hasObject ? PFC_OBJECT_UUID : 0);
        PduWriter w(kRequest, flags, callId);
        w.U32(static_cast<uint32_t>(total - sent));
        w.U16(ctx);
        w.U16(static_cast<uint16_t>(msg->ProcNum));
        if (hasObject) w.Uuid(object);
        w.Bytes(stub + sent, chunk);
        auto& bytes = w.Finish();
        SendResult result = SendBy(c.fd, bytes.data(), bytes.size(), wait);
        if (result != SendResult::kOk) {
            // The request never left whole: the server cannot have run it.
            lost = true;
            notRun = true;
            return result == SendResult::kTimeout ? wait.Expired(false) : RPC_S_CALL_FAILED;
        }
        sent += chunk;
    } while (sent < total);

    call.reply.clear();
    bool first = true;
    // The server's shutdown PDU before any answer: it runs nothing more of
    // this connection, so a call that then gets no answer did not run.
    bool shutDown = false;
    for (;;) {
        Pdu pdu;
        ReadResult r = ReadBy(c.fd, pdu, wait);
        if (r != ReadResult::kOk) {
            lost = true;
            if (shutDown && r != ReadResult::kTimeout) {
                notRun = true;
                return RPC_S_CALL_FAILED_DNE;
            }
            // The whole request left: the server may have run it, so it is
            // never sent again (calls are at most once).
            return r == ReadResult::kTimeout ? wait.Expired(true) : RPC_S_CALL_FAILED;
        }
        if (pdu.type == kShutdown) {
            lost = true;  // finish this call, then leave the connection
            shutDown = shutDown || first;
            continue;
        }
        if (pdu.callId != callId || (pdu.type != kResponse && pdu.type != kFault)) {
            lost = true;
            return RPC_S_PROTOCOL_ERROR;
        }
        if (pdu.type == kFault) {
            BodyReader br(pdu, kRequestHeaderSize);
            uint32_t status = br.U32();
            if (!br.ok()) {
                lost = true;
                return RPC_S_PROTOCOL_ERROR;
            }
            // Too busy to run it, and marked as not executed: the server
            // closes the connection and the call may go again.
            if ((pdu.flags & PFC_DID_NOT_EXECUTE) && status == nca_s_server_too_busy) {
                lost = true;
                notRun = true;
            }
            return StatusFromFault(status);
        }
        if (first) {
            if (!NdrDataRepresentationSupported(pdu.drepLabel())) {
                lost = true;
                return RPC_S_UNSUPPORTED_TYPE;
            }
            msg->DataRepresentation = pdu.drepLabel();
        }
        first = false;
        size_t end = pdu.fragLength - (pdu.authLength ? pdu.authLength + 8u : 0u);
        if (end < kRequestHeaderSize ||
            call.reply.size() + (end - kRequestHeaderSize) > kMaxReplyBytes) {
            lost = true;
            return RPC_S_PROTOCOL_ERROR;
        }
        call.reply.insert(call.reply.end(), pdu.bytes.begin() + kRequestHeaderSize,
                          pdu.bytes.begin() + end);
        if (pdu.flags & PFC_LAST_FRAG) break;
    }
    msg->Buffer = call.reply.data();
    msg->BufferLength = static_cast<unsigned int>(call.reply.size());
    return RPC_S_OK;
}

}  // namespace

RPC_BINDING_HANDLE AddBinding(std::shared_ptr<Binding> b) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.m);
    uintptr_t id = t.next;
    t.next += 16;
    t.bindings[id] = std::move(b);
    return reinterpret_cast<RPC_BINDING_HANDLE>(id);
}

std::shared_ptr<Binding> FindBinding(RPC_BINDING_HANDLE h) {
    HandleTable& t = Handles();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.bindings.find(reinterpret_cast<uintptr_t>(h));
    return it == t.bindings.end() ? nullptr : it->second;
}

bool RemoveBinding(RPC_BINDING_HANDLE h) {
    std::shared_ptr<Binding> gone;
    {
        HandleTable& t = Handles();
        std::lock_guard<std::mutex> lock(t.m);
        auto it = t.bindings.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.bindings.end()) return false;
        gone = std::move(it->second);
        t.bindings.erase(it);
    }
    std::lock_guard<std::mutex> lock(gone->m);
    gone->idle.clear();
    return true;
}

std::string ComposeStringBinding(const std::string& obj, const std::string& protseq,
                                 const std::string& host, const std::string& endpoint,
                                 const std::string& options) {
    std::string s;
    if (!obj.empty()) s += obj + "@";
    s += protseq + ":" + host;
    if (!endpoint.empty() || !options.empty()) {
        s += "[" + endpoint;
        if (!options.empty()) s += "," + options;
        s += "]";
    }
    return s;
}

RPC_STATUS ParseStringBinding(const std::string& text, Binding& out) {
    std::string rest = text;
    size_t at = rest.find('@');
    size_t colon = rest.find(':');
    if (at != std::string::npos && (colon == std::string::npos || at < colon)) {
        out.objectUuid = rest.substr(0, at);
        GUID g;
        if (!GuidFromString(out.objectUuid, g)) return RPC_S_INVALID_STRING_UUID;
        rest = rest.substr(at + 1);
        colon = rest.find(':');
    }
    if (colon == std::string::npos) return RPC_S_INVALID_STRING_BINDING;
    out.protseq = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
    size_t open = rest.find('[');
    out.host = rest.substr(0, open);
    if (open != std::string::npos) {
        if (rest.back() != ']' || rest.find(']') != rest.size() - 1)
            return RPC_S_INVALID_STRING_BINDING;
        std::string inside = rest.substr(open + 1, rest.size() - open - 2);
        size_t comma = inside.find(',');
        out.endpoint = inside.substr(0, comma);
        if (comma != std::string::npos) out.options = inside.substr(comma + 1);
        if (out.endpoint.rfind("endpoint=", 0) == 0) out.endpoint = out.endpoint.substr(9);
    }
    if (out.host.find_first_of("[]@ ") != std::string::npos) return RPC_S_INVALID_NET_ADDR;
    if (out.protseq != "ncacn_ip_tcp")
        return out.protseq.rfind("ncacn_", 0) == 0 || out.protseq.rfind("ncadg_", 0) == 0 ||
                       out.protseq == "ncalrpc"
                   ? RPC_S_PROTSEQ_NOT_SUPPORTED
                   : RPC_S_INVALID_RPC_PROTSEQ;
    if (!out.endpoint.empty() && winlayer::MapEndpointToPort(out.endpoint) < 0)
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    return RPC_S_OK;
}

}  // namespace rpcrt

using namespace rpcrt;

extern "C" {

RPC_STATUS RPC_ENTRY RpcStringBindingComposeA(RPC_CSTR ObjUuid, RPC_CSTR ProtSeq,
                                              RPC_CSTR NetworkAddr, RPC_CSTR Endpoint,
                                              RPC_CSTR Options, RPC_CSTR* StringBinding) {
    if (!StringBinding) return RPC_S_INVALID_ARG;
    *StringBinding = nullptr;
    std::string obj = Text(ObjUuid);
    GUID g;
    if (!obj.empty() && !GuidFromString(obj, g)) return RPC_S_INVALID_STRING_UUID;
    *StringBinding = DupString(
        ComposeStringBinding(obj, Text(ProtSeq), Text(NetworkAddr), Text(Endpoint), Text(Options)));
    return *StringBinding ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

RPC_STATUS RPC_ENTRY RpcStringBindingParseA(RPC_CSTR StringBinding, RPC_CSTR* ObjUuid,
                                            RPC_CSTR* ProtSeq, RPC_CSTR* NetworkAddr,
                                            RPC_CSTR* Endpoint, RPC_CSTR* NetworkOptions) {
    if (!StringBinding) return RPC_S_INVALID_STRING_BINDING;
    Binding b;
    RPC_STATUS s = ParseStringBinding(Text(StringBinding), b);
    if (s != RPC_S_OK && s != RPC_S_PROTSEQ_NOT_SUPPORTED && s != RPC_S_INVALID_ENDPOINT_FORMAT)
        return s;
    if (ObjUuid) *ObjUuid = DupString(b.objectUuid);
    if (ProtSeq) *ProtSeq = DupString(b.protseq);
    if (NetworkAddr) *NetworkAddr = DupString(b.host);
    if (Endpoint) *Endpoint = DupString(b.endpoint);
    if (NetworkOptions) *NetworkOptions = DupString(b.options);
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcStringFreeA(RPC_CSTR* String) {
    if (!String) return RPC_S_INVALID_ARG;
    free(*String);
    *String = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingFromStringBindingA(RPC_CSTR StringBinding,
                                                  RPC_BINDING_HANDLE* Binding) {
    if (!Binding) return RPC_S_INVALID_ARG;
    *Binding = nullptr;
    if (!StringBinding) return RPC_S_INVALID_STRING_BINDING;
    auto b = std::make_shared<rpcrt::Binding>();
    RPC_STATUS s = ParseStringBinding(Text(StringBinding), *b);
    if (s != RPC_S_OK) return s;
    *Binding = AddBinding(std::move(b));
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingToStringBindingA(RPC_BINDING_HANDLE Binding,
                                                RPC_CSTR* StringBinding) {
    auto b = FindBinding(Binding);
    if (!b) return RPC_S_INVALID_BINDING;
    if (!StringBinding) return RPC_S_INVALID_ARG;
    *StringBinding = DupString(
        ComposeStringBinding(b->objectUuid, b->protseq, b->host, b->endpoint, b->options));
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingFree(RPC_BINDING_HANDLE* Binding) {
    if (!Binding || !RemoveBinding(*Binding)) return RPC_S_INVALID_BINDING;
    *Binding = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingSetObject(RPC_BINDING_HANDLE Binding, UUID* ObjectUuid) {
    auto b = FindBinding(Binding);
    if (!b) return RPC_S_INVALID_BINDING;
    std::lock_guard<std::mutex> lock(b->m);
    b->objectUuid = ObjectUuid ? GuidToString(*ObjectUuid) : "";
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcMgmtSetComTimeout(RPC_BINDING_HANDLE Binding, unsigned int Timeout) {
    auto b = FindBinding(Binding);
    if (!b) return RPC_S_INVALID_BINDING;
    if (Timeout > RPC_C_BINDING_INFINITE_TIMEOUT) return RPC_S_INVALID_TIMEOUT;
    std::lock_guard<std::mutex> lock(b->m);
    b->timeoutLevel = Timeout;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingCopy(RPC_BINDING_HANDLE SourceBinding,
                                    RPC_BINDING_HANDLE* DestinationBinding) {
    if (!DestinationBinding) return RPC_S_INVALID_ARG;
    *DestinationBinding = nullptr;
    auto b = FindBinding(SourceBinding);
    if (!b) return RPC_S_INVALID_BINDING;
    auto copy = std::make_shared<rpcrt::Binding>();
    {
        std::lock_guard<std::mutex> lock(b->m);
        copy->objectUuid = b->objectUuid;
        copy->protseq = b->protseq;
        copy->host = b->host;
        copy->endpoint = b->endpoint;
        copy->options = b->options;
        copy->timeoutLevel = b->timeoutLevel;
        copy->callTimeoutMs = b->callTimeoutMs;
    }
    *DestinationBinding = AddBinding(std::move(copy));
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingSetOption(RPC_BINDING_HANDLE hBinding, ULONG option,
                                         ULONG_PTR optionValue) {
    auto b = FindBinding(hBinding);
    if (!b) return RPC_S_INVALID_BINDING;
    if (option != RPC_C_OPT_CALL_TIMEOUT) return RPC_S_INVALID_ARG;
    std::lock_guard<std::mutex> lock(b->m);
    b->callTimeoutMs = optionValue >= INFINITE ? 0 : static_cast<unsigned>(optionValue);
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcMgmtInqComTimeout(RPC_BINDING_HANDLE Binding, unsigned int* Timeout) {
    auto b = FindBinding(Binding);
    if (!b) return RPC_S_INVALID_BINDING;
    std::lock_guard<std::mutex> lock(b->m);
    if (Timeout) *Timeout = b->timeoutLevel;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY I_RpcGetBuffer(PRPC_MESSAGE Message) {
    if (!Message) return RPC_S_INVALID_ARG;
    if (IsServerCallHandle(Message->Handle)) return ServerGetBuffer(Message);
    auto b = FindBinding(Message->Handle);
    if (!b) return RPC_S_INVALID_BINDING;
    ClientCall* call = new (std::nothrow) ClientCall;
    if (!call) return RPC_S_OUT_OF_MEMORY;
    try {
        call->request.resize(std::max<size_t>(Message->BufferLength, 1));
    } catch (const std::bad_alloc&) {
        delete call;
        return RPC_S_OUT_OF_MEMORY;
    }
    call->binding = std::move(b);
    Message->ReservedForRuntime = call;
    Message->Buffer = call->request.data();
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY I_RpcFreeBuffer(PRPC_MESSAGE Message) {
    if (!Message) return RPC_S_INVALID_ARG;
    auto* rc = static_cast<RuntimeCall*>(Message->ReservedForRuntime);
    // A server reply buffer belongs to its call and goes with it.
    if (rc && rc->kind == RuntimeCall::kClient) {
        delete rc;
        Message->ReservedForRuntime = nullptr;
    }
    Message->Buffer = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY I_RpcSendReceive(PRPC_MESSAGE Message) {
    if (!Message) return RPC_S_INVALID_ARG;
    auto* rc = static_cast<RuntimeCall*>(Message->ReservedForRuntime);
    if (!rc || rc->kind != RuntimeCall::kClient) return RPC_S_INVALID_BINDING;
    auto& call = *static_cast<ClientCall*>(rc);
    auto* itf = static_cast<const RPC_CLIENT_INTERFACE*>(Message->RpcInterfaceInformation);
    if (!itf) return RPC_S_UNKNOWN_IF;
    Binding& b = *call.binding;
    std::string host, endpoint;
    unsigned level, callMs;
    {
        std::lock_guard<std::mutex> lock(b.m);
        host = b.host;
        endpoint = b.endpoint;
        level = b.timeoutLevel;
        callMs = b.callTimeoutMs;
    }
    if (endpoint.empty()) return EPT_S_NOT_REGISTERED;
    Wait wait;
    int64_t waitMs = TimeoutMs(level);
    if (callMs > 0 && (waitMs < 0 || callMs < waitMs)) {
        waitMs = callMs;
        wait.callTimeout = true;
    }
    if (waitMs >= 0) wait.deadline = Wait::Now() + waitMs;

    PendingCall pending;
    if (!EnterCall(pending)) return RPC_S_SERVER_UNAVAILABLE;
    struct Leave {
        PendingCall& call;
        ~Leave() { LeaveCall(call); }
    } leave{pending};
    // A call that provably did not run goes again on another connection, a
    // few times within the time-out, after a growing pause (drawn between
    // half and the whole of it, so that clients turned away together do not
    // come back together): a server whose connections all run calls turns
    // new ones away until one ends.
    static const int kPausesMs[] = {0, 20, 100, 300, 1000, 2000};
    thread_local unsigned seed = static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    RPC_STATUS s = RPC_S_CALL_FAILED;
    for (int attempt = 0; attempt <= static_cast<int>(std::size(kPausesMs)); attempt++) {
        if (attempt > 0) {
            seed = seed * 1103515245u + 12345u;
            int pause = kPausesMs[attempt - 1];
            pause = pause / 2 + static_cast<int>((seed >> 8) % static_cast<unsigned>(pause / 2 + 1));
            // A try that could not wait for its answer is not made.
            int left = wait.Left();
            if (left >= 0 && pause >= left) return s;
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        std::unique_ptr<Connection> conn;
        {
            std::lock_guard<std::mutex> lock(b.m);
            while (!b.idle.empty() && !conn) {
                conn = std::move(b.idle.back());
                b.idle.pop_back();
                if (!StillOpen(*conn)) conn.reset();
            }
        }
        if (conn && !WatchSocket(&pending, conn->fd)) {
            WatchSocket(&pending, -1);
            return RPC_S_SERVER_UNAVAILABLE;  // cancelled before anything was sent
        }
        if (!conn) {
            // The endpoint's port is looked up only for a new connection,
            // so a server that moved is found again.
            int port = winlayer::MapEndpointToPort(endpoint);
            if (port < 0) return RPC_S_INVALID_ENDPOINT_FORMAT;
            bool timedOut = false;
            int left = wait.Left();
            int fd = Connect(host, port, left < 0 ? 60000 : left, timedOut, &pending);
            if (fd < 0)
                return timedOut && wait.callTimeout ? RPC_S_CALL_CANCELLED
                                                    : RPC_S_SERVER_UNAVAILABLE;
            conn = std::make_unique<Connection>();
            conn->fd = fd;
        }
        bool lost = false, notRun = false;
        s = CallOnce(*conn, call, Message, itf->InterfaceId, wait, lost, notRun);
        WatchSocket(&pending, -1);
        if (!lost) {
            std::lock_guard<std::mutex> lock(b.m);
            b.idle.push_back(std::move(conn));
        }
        // A cancelled call is never sent again: it is over, whether it ran
        // or not.
        if (s == RPC_S_OK || !notRun || Cancelled(pending)) return s;
    }
    return s;
}

}  // extern "C"

namespace winlayer {

void RpcCancelClientCalls() {
    PendingCalls& p = Pending();
    std::lock_guard<std::mutex> lock(p.m);
    ++p.stops;
    for (PendingCall* call : p.calls) {
        call->cancelled = true;
        if (call->fd >= 0) shutdown(call->fd, SHUT_RDWR);
    }
}

void RpcResumeClientCalls() {
    PendingCalls& p = Pending();
    std::lock_guard<std::mutex> lock(p.m);
    if (p.stops > 0) --p.stops;
}

}  // namespace winlayer
