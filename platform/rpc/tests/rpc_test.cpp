// The RPC run time against itself and against a raw peer: bindings, calls,
// fragmentation, data representations, presentation negotiation, the
// server's status values, its limits and its behaviour towards bad peers.
#include <gtest/gtest.h>

#include <rpc.h>
#include <rpcndr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "winlayer/machine.h"
#include "winlayer/modules.h"
#include "winlayer/rpc.h"
#include "winlayer/rpcpeer.h"
#include "winlayer/testing.h"

using namespace winlayer::test;

namespace {

constexpr const char* kEchoUuid = "5a0e1c3b-7d2f-4e6a-9b8c-1f2e3d4c5b6a";
const RPC_SYNTAX_IDENTIFIER kEchoId = {
    {0x5a0e1c3b, 0x7d2f, 0x4e6a, {0x9b, 0x8c, 0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a}}, {1, 0}};
const RPC_SYNTAX_IDENTIFIER kNdrId = {
    {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}};

std::atomic<int> g_inCall{0}, g_maxInCall{0};

void Reply(PRPC_MESSAGE msg, const Bytes& out) {
    msg->BufferLength = unsigned(out.size());
    RPC_STATUS s = I_RpcGetBuffer(msg);
    if (s) RpcRaiseException(s);
    if (!out.empty()) memcpy(msg->Buffer, out.data(), out.size());
}

// 0: string -> the same string and its length.
void EchoString(PRPC_MESSAGE msg) {
    NdrReader r(msg->Buffer, msg->BufferLength, msg->DataRepresentation);
    char* s = r.ReadStringInPlace();
    if (r.Failed()) RpcRaiseException(RPC_X_BAD_STUB_DATA);
    size_t n = NdrWriter::StringSize(0, s) + 8;
    Bytes out(n);
    NdrWriter w(out.data(), n);
    w.WriteString(s);
    w.WriteLong(LONG(strlen(s)));
    out.resize(w.Size());
    Reply(msg, out);
}

// 1: a byte block (u32 count, bytes) -> the block, each byte + 1.
void EchoBlock(PRPC_MESSAGE msg) {
    NdrReader r(msg->Buffer, msg->BufferLength, msg->DataRepresentation);
    uint32_t n = r.ReadULong();
    if (r.Failed() || n > msg->BufferLength - 4) RpcRaiseException(RPC_X_BAD_STUB_DATA);
    Bytes out(4 + n);
    Put32(out, 0);
    memcpy(out.data(), &n, 4);
    const uint8_t* in = static_cast<uint8_t*>(msg->Buffer) + 4;
    for (uint32_t i = 0; i < n; i++) out[4 + i] = uint8_t(in[i] + 1);
    out.resize(4 + n);
    Reply(msg, out);
}

// 2: sleeps ms; answers the most calls seen at once.
void SleepCall(PRPC_MESSAGE msg) {
    NdrReader r(msg->Buffer, msg->BufferLength, msg->DataRepresentation);
    LONG ms = r.ReadLong();
    int now = ++g_inCall;
    int seen = g_maxInCall.load();
    while (now > seen && !g_maxInCall.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    --g_inCall;
    Bytes out;
    Put32(out, uint32_t(g_maxInCall.load()));
    Reply(msg, out);
}

// 3: raises the status it is given.
void RaiseCall(PRPC_MESSAGE msg) {
    NdrReader r(msg->Buffer, msg->BufferLength, msg->DataRepresentation);
    RpcRaiseException(r.ReadLong());
}

// 4: what impersonating the caller gives.
void ImpersonateCall(PRPC_MESSAGE msg) {
    Bytes out;
    Put32(out, uint32_t(RpcImpersonateClient(nullptr)));
    Put32(out, uint32_t(RpcImpersonateClient(msg->Handle)));
    Put32(out, uint32_t(RpcRevertToSelf()));
    Reply(msg, out);
}

// 5: counts how often it ran.
std::atomic<int> g_counted{0};
void CountCall(PRPC_MESSAGE msg) {
    ++g_counted;
    Bytes out;
    Put32(out, 0);
    Reply(msg, out);
}

RPC_DISPATCH_FUNCTION g_table[] = {EchoString, EchoBlock,       SleepCall,
                                   RaiseCall,  ImpersonateCall, CountCall};
RPC_DISPATCH_TABLE g_dispatch = {6, g_table, 0};
RPC_SERVER_INTERFACE g_server = {
    sizeof(RPC_SERVER_INTERFACE), kEchoId, kNdrId, &g_dispatch, 0, nullptr, nullptr, nullptr, 0};
RPC_CLIENT_INTERFACE g_client = {
    sizeof(RPC_CLIENT_INTERFACE), kEchoId, kNdrId, nullptr, 0, nullptr, 0, nullptr, 0};
RPC_CLIENT_INTERFACE g_unknownClient = {
    sizeof(RPC_CLIENT_INTERFACE),
    {{0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}}, {1, 0}},
    kNdrId,
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0};

// A call with the client API: request stub data in, reply stub data out.
Bytes Call(RPC_BINDING_HANDLE h, unsigned proc, const Bytes& request,
           RPC_CLIENT_INTERFACE* itf = &g_client) {
    RPC_MESSAGE msg{};
    msg.Handle = h;
    msg.RpcInterfaceInformation = itf;
    msg.ProcNum = proc;
    msg.BufferLength = unsigned(request.size());
    RPC_STATUS s = I_RpcGetBuffer(&msg);
    if (s) RpcRaiseException(s);
    if (!request.empty()) memcpy(msg.Buffer, request.data(), request.size());
    s = I_RpcSendReceive(&msg);
    if (s) {
        I_RpcFreeBuffer(&msg);
        RpcRaiseException(s);
    }
    Bytes out(static_cast<uint8_t*>(msg.Buffer),
              static_cast<uint8_t*>(msg.Buffer) + msg.BufferLength);
    I_RpcFreeBuffer(&msg);
    return out;
}

// The status a call raises, 0 when it comes back.
RPC_STATUS CallStatus(RPC_BINDING_HANDLE h, unsigned proc, const Bytes& request,
                      RPC_CLIENT_INTERFACE* itf = &g_client) {
    RpcTryExcept {
        Call(h, proc, request, itf);
    }
    RpcExcept(1) {
        return RpcExceptionCode();
    }
    RpcEndExcept;
    return 0;
}

Bytes StringRequest(const std::string& s) {
    Bytes b;
    PutString(b, s);
    return b;
}

// Waits up to five seconds for the server to hold at most n connections.
bool WaitForConnections(unsigned n) {
    return winlayer::test::WaitUntil([n] { return winlayer::RpcServerConnectionCount() <= n; });
}

// The next PDU other than the server's shutdown PDU (which comes before
// what a connection the server closes is told); empty as Receive.
Bytes Answer(RawPeer& p, int ms = 5000) {
    Bytes answer;
    do answer = p.Receive(ms);
    while (answer.size() > 2 && answer[2] == 17);
    return answer;
}

RPC_BINDING_HANDLE Bind(const std::string& text) {
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingA((RPC_CSTR)text.c_str(), &h), RPC_S_OK) << text;
    return h;
}

class RpcRuntime : public ::testing::Test {
protected:
    // The server binds a free port of its own for the endpoint.
    void SetUp() override {
        WriteAll(MachineDir() + "/endpoints", "20001 0\n");
        winlayer::SetRpcListenAddress("127.0.0.1");
    }
    void TearDown() override { winlayer::ResetRpcServer(); }
    void Serve(unsigned maxCalls = 1) {
        ASSERT_EQ(RpcServerUseProtseqEpA((RPC_CSTR) "ncacn_ip_tcp", maxCalls, (RPC_CSTR) "20001",
                                         nullptr),
                  RPC_S_OK);
        port_ = winlayer::RpcServerEndpointPort("20001");
        ASSERT_GT(port_, 0);
        ASSERT_EQ(winlayer::MapEndpointToPort("20001"), port_);
        ASSERT_EQ(
            RpcServerRegisterIf2(&g_server, nullptr, nullptr, RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH,
                                 1234, 0xFFFFFFFFu, nullptr),
            RPC_S_OK);
        ASSERT_EQ(RpcServerListen(1, maxCalls, 1), RPC_S_OK);
    }
    RPC_BINDING_HANDLE Client() { return Bind("ncacn_ip_tcp:127.0.0.1[20001]"); }
    // A bound raw peer with the echo interface on context 0.
    std::unique_ptr<RawPeer> BoundPeer() {
        auto p = std::make_unique<RawPeer>(port_);
        EXPECT_TRUE(p->Send(BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}})));
        Bytes ack = p->Receive();
        EXPECT_EQ(ack.size() > 2 ? ack[2] : 0, 12);
        return p;
    }
    // The server still answers an ordinary call.
    void ExpectServing() {
        RPC_BINDING_HANDLE h = Client();
        Bytes out = Call(h, 0, StringRequest("still here"));
        EXPECT_EQ(out.size(), 12u + 11u + 1u + 4u);
        RpcBindingFree(&h);
    }
    int port_ = 0;
};

TEST_F(RpcRuntime, StringBindingsComposeParseAndAreChecked) {
    RPC_CSTR s = nullptr;
    ASSERT_EQ(RpcStringBindingComposeA(nullptr, (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR) "srv",
                                       (RPC_CSTR) "3000", nullptr, &s),
              RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(s), "ncacn_ip_tcp:srv[3000]");
    RpcStringFreeA(&s);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(RpcStringBindingComposeA(nullptr, (RPC_CSTR) "ncacn_ip_tcp", (RPC_CSTR) "srv",
                                       (RPC_CSTR) "", nullptr, &s),
              RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(s), "ncacn_ip_tcp:srv");
    RpcStringFreeA(&s);

    struct Case {
        const char* text;
        RPC_STATUS status;
    } cases[] = {
        {"ncacn_ip_tcp:127.0.0.1[20001]", RPC_S_OK},
        {"ncacn_ip_tcp:a:b[3000]", RPC_S_OK},
        {"ncacn_ip_tcp:srv", RPC_S_OK},
        {"5a0e1c3b-7d2f-4e6a-9b8c-1f2e3d4c5b6a@ncacn_ip_tcp:srv[1]", RPC_S_OK},
        {"no-colon", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_ip_tcp:srv[3000", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_ip_tcp:srv[3000]x", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_np:srv[\\pipe\\x]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {"bogus:srv[1]", RPC_S_INVALID_RPC_PROTSEQ},
        {"ncacn_ip_tcp:srv[port]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncacn_ip_tcp:srv[70000]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"not-a-uuid@ncacn_ip_tcp:srv[1]", RPC_S_INVALID_STRING_UUID},
    };
    for (const auto& c : cases) {
        RPC_BINDING_HANDLE h = nullptr;
        EXPECT_EQ(RpcBindingFromStringBindingA((RPC_CSTR)c.text, &h), c.status) << c.text;
        if (h) {
            RPC_CSTR back = nullptr;
            EXPECT_EQ(RpcBindingToStringBindingA(h, &back), RPC_S_OK);
            EXPECT_STREQ(reinterpret_cast<char*>(back), c.text);
            RpcStringFreeA(&back);
            EXPECT_EQ(RpcMgmtSetComTimeout(h, RPC_C_BINDING_MAX_TIMEOUT), RPC_S_OK);
            EXPECT_EQ(RpcMgmtSetComTimeout(h, 11), RPC_S_INVALID_TIMEOUT);
            EXPECT_EQ(RpcBindingFree(&h), RPC_S_OK);
            EXPECT_EQ(h, nullptr);
        }
    }
    RPC_BINDING_HANDLE freed = Bind("ncacn_ip_tcp:srv[1]");
    RPC_BINDING_HANDLE copy = freed;
    RpcBindingFree(&freed);
    EXPECT_EQ(RpcBindingFree(&copy), RPC_S_INVALID_BINDING);
    EXPECT_EQ(CallStatus(copy, 0, StringRequest("x")), RPC_S_INVALID_BINDING);
}

TEST_F(RpcRuntime, CallsRoundTripOverAMappedEndpoint) {
    Serve();
    RPC_BINDING_HANDLE h = Client();
    Bytes out = Call(h, 0, StringRequest("hello"));
    NdrReader r(out.data(), out.size(), NDR_LOCAL_DATA_REPRESENTATION);
    EXPECT_STREQ(r.ReadStringInPlace(), "hello");
    EXPECT_EQ(r.ReadLong(), 5);
    EXPECT_FALSE(r.Failed());
    // The connection is kept and used again.
    Call(h, 0, StringRequest("again"));
    EXPECT_EQ(winlayer::RpcServerConnectionCount(), 1u);
    RpcBindingFree(&h);
}

TEST_F(RpcRuntime, LongRequestsAndRepliesTravelInFragments) {
    Serve();
    RPC_BINDING_HANDLE h = Client();
    for (uint32_t n : {0u, 1u, 5815u, 5816u, 300000u}) {
        Bytes req;
        Put32(req, n);
        for (uint32_t i = 0; i < n; i++) req.push_back(uint8_t(i * 7));
        Bytes out = Call(h, 1, req);
        ASSERT_EQ(out.size(), 4 + n);
        EXPECT_EQ(Get32(out, 0), n);
        for (uint32_t i = 0; i < n; i++) ASSERT_EQ(out[4 + i], uint8_t(i * 7 + 1)) << i;
    }
    RpcBindingFree(&h);
}

TEST_F(RpcRuntime, ClientFailuresRaiseTheirStatus) {
    // Nobody listens on the port yet.
    RPC_BINDING_HANDLE h = Client();
    EXPECT_EQ(CallStatus(h, 0, StringRequest("x")), RPC_S_SERVER_UNAVAILABLE);
    Serve();
    EXPECT_EQ(CallStatus(h, 0, StringRequest("x")), RPC_S_OK);
    EXPECT_EQ(CallStatus(h, 9, StringRequest("x")), RPC_S_PROCNUM_OUT_OF_RANGE);
    EXPECT_EQ(CallStatus(h, 0, StringRequest("x"), &g_unknownClient), RPC_S_UNKNOWN_IF);
    Bytes code;
    Put32(code, RPC_X_BAD_STUB_DATA);
    EXPECT_EQ(CallStatus(h, 3, code), RPC_X_BAD_STUB_DATA);
    Bytes counts;
    PutString(counts, "abc", false, 0, 1);  // actual count beyond max count
    EXPECT_EQ(CallStatus(h, 0, counts), RPC_X_BAD_STUB_DATA);
    // The connection survives faults.
    EXPECT_EQ(CallStatus(h, 0, StringRequest("x")), RPC_S_OK);
    RPC_BINDING_HANDLE noEndpoint = Bind("ncacn_ip_tcp:127.0.0.1");
    EXPECT_EQ(CallStatus(noEndpoint, 0, StringRequest("x")), EPT_S_NOT_REGISTERED);
    RpcBindingFree(&noEndpoint);
    RpcBindingFree(&h);
}

TEST_F(RpcRuntime, ServerStatusValues) {
    EXPECT_EQ(RpcServerListen(1, 1, 1), RPC_S_NO_PROTSEQS_REGISTERED);
    EXPECT_EQ(RpcServerUseProtseqEpA((RPC_CSTR) "ncalrpc", 1, (RPC_CSTR) "20001", nullptr),
              RPC_S_PROTSEQ_NOT_SUPPORTED);
    EXPECT_EQ(RpcServerUseProtseqEpA((RPC_CSTR) "ncacn_ip_tcp", 1, (RPC_CSTR) "port", nullptr),
              RPC_S_INVALID_ENDPOINT_FORMAT);
    RPC_BINDING_VECTOR* v = nullptr;
    EXPECT_EQ(RpcServerInqBindings(&v), RPC_S_NO_BINDINGS);
    Serve();
    EXPECT_EQ(RpcServerUseProtseqEpA((RPC_CSTR) "ncacn_ip_tcp", 1, (RPC_CSTR) "20001", nullptr),
              RPC_S_DUPLICATE_ENDPOINT);
    EXPECT_EQ(RpcServerListen(1, 1, 1), RPC_S_ALREADY_LISTENING);
    EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_NO_CALL_ACTIVE);
    EXPECT_EQ(RpcRevertToSelf(), RPC_S_NO_CALL_ACTIVE);

    ASSERT_EQ(RpcServerInqBindings(&v), RPC_S_OK);
    ASSERT_EQ(v->Count, 1u);
    EXPECT_EQ(RpcEpRegisterA(&g_server, v, nullptr, (RPC_CSTR) "Echo Server"), RPC_S_OK);
    EXPECT_EQ(RpcBindingVectorFree(&v), RPC_S_OK);
    EXPECT_EQ(v, nullptr);
    auto recorded = winlayer::RpcRecordedEndpoints();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], "Echo Server|ncacn_ip_tcp:127.0.0.1[20001]");

    // Inside a call no client is authenticated.
    RPC_BINDING_HANDLE h = Client();
    Bytes out = Call(h, 4, {});
    EXPECT_EQ(Get32(out, 0), uint32_t(RPC_S_NO_CONTEXT_AVAILABLE));
    EXPECT_EQ(Get32(out, 4), uint32_t(RPC_S_NO_CONTEXT_AVAILABLE));
    EXPECT_EQ(Get32(out, 8), uint32_t(RPC_S_OK));
    EXPECT_EQ(RpcImpersonateClient(h), RPC_S_WRONG_KIND_OF_BINDING);
    RpcBindingFree(&h);

    // The module loader offers the entry points by name.
    HMODULE m = LoadLibraryA("Rpcrt4.dll");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, "RpcImpersonateClient")),
              reinterpret_cast<void*>(&RpcImpersonateClient));
    EXPECT_NE(GetProcAddress(m, "RpcServerRegisterIf2"), nullptr);

    EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_OK);
    EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_NOT_LISTENING);
}

TEST_F(RpcRuntime, AnEndpointHeldByAnotherProgramIsADuplicate) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    WriteAll(MachineDir() + "/endpoints", "20001 " + std::to_string(ntohs(a.sin_port)) + "\n");
    EXPECT_EQ(RpcServerUseProtseqEpA((RPC_CSTR) "ncacn_ip_tcp", 1, (RPC_CSTR) "20001", nullptr),
              RPC_S_DUPLICATE_ENDPOINT);
    close(fd);
}

// MaxCalls 1 is a suggestion: calls still run side by side, up to the
// server's limit, and calls beyond it wait their turn.
TEST_F(RpcRuntime, CallsBeyondTheCallLimitQueue) {
    Serve(1);
    const unsigned limit = winlayer::RpcServerCallLimit();
    ASSERT_GE(limit, 2u);
    g_maxInCall = 0;
    std::vector<std::thread> threads;
    std::atomic<unsigned> ok{0};
    for (unsigned i = 0; i < limit + 2; i++)
        threads.emplace_back([&] {
            RPC_BINDING_HANDLE h = Client();
            Bytes req;
            Put32(req, 300);
            if (CallStatus(h, 2, req) == 0) ok++;
            RpcBindingFree(&h);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), limit + 2);
    EXPECT_GT(g_maxInCall.load(), 1);
    EXPECT_LE(static_cast<unsigned>(g_maxInCall.load()), limit);
}

TEST_F(RpcRuntime, ConcurrentCallsOnOneBindingUseTheirOwnConnections) {
    Serve(8);
    RPC_BINDING_HANDLE h = Client();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            Bytes req;
            Put32(req, 200);
            if (CallStatus(h, 2, req) == 0) ok++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_GT(g_maxInCall.load(), 1);
    RpcBindingFree(&h);
}

TEST_F(RpcRuntime, AConnectionClosedWhileIdleIsOpenedAgain) {
    winlayer::RpcServerLimits limits;
    limits.idleTimeoutMs = 100;
    winlayer::SetRpcServerLimits(limits);
    Serve();
    RPC_BINDING_HANDLE h = Client();
    EXPECT_EQ(CallStatus(h, 0, StringRequest("one")), 0);
    EXPECT_TRUE(WaitForConnections(0));
    EXPECT_EQ(CallStatus(h, 0, StringRequest("two")), 0);
    RpcBindingFree(&h);
}

// Forwards loopback connections to a port; when dropReplies is set, the
// next answer of the server is not passed on: its connection is closed.
// When holdNextRequest is set, what a client sends after its bind is held
// (holding shows it) until release is set.
class DroppingProxy {
public:
    explicit DroppingProxy(int target) : target_(target) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 8);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        threads_.emplace_back([this] { AcceptLoop(); });
    }
    ~DroppingProxy() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(m_);
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        close(listen_);
        for (int fd : fds_) close(fd);
    }
    int port = 0;
    std::atomic<bool> dropReplies{false};
    std::atomic<bool> holdNextRequest{false}, holding{false}, release{false};

private:
    void AcceptLoop() {
        for (;;) {
            int client = accept(listen_, nullptr, nullptr);
            if (client < 0 || stop_) return;
            int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(target_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
            std::lock_guard<std::mutex> lock(m_);
            fds_.push_back(client);
            fds_.push_back(server);
            threads_.emplace_back([=] { Pump(client, server, false); });
            threads_.emplace_back([=] { Pump(server, client, true); });
        }
    }
    void Pump(int from, int to, bool answers) {
        char buf[4096];
        for (int chunk = 0;; chunk++) {
            ssize_t n = read(from, buf, sizeof buf);
            if (n <= 0 || (answers && dropReplies.exchange(false))) break;
            if (!answers && chunk == 1 && holdNextRequest.exchange(false)) {
                holding = true;
                WaitUntil([&] { return release.load(); });
            }
            if (send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
    }
    int target_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

// A call whose request reached the server is never sent again, even when
// the reused connection closes before the answer comes: calls are at most once.
TEST_F(RpcRuntime, ACallIsNeverRunTwice) {
    Serve();
    DroppingProxy proxy(port_);
    RPC_BINDING_HANDLE h = Bind("ncacn_ip_tcp:127.0.0.1[" + std::to_string(proxy.port) + "]");
    g_counted = 0;
    EXPECT_EQ(CallStatus(h, 5, {}), 0);
    proxy.dropReplies = true;
    EXPECT_NE(CallStatus(h, 5, {}), 0);
    EXPECT_EQ(g_counted.load(), 2);
    EXPECT_EQ(CallStatus(h, 5, {}), 0);
    EXPECT_EQ(g_counted.load(), 3);
    RpcBindingFree(&h);
}

TEST_F(RpcRuntime, AStalledPeerHoldsUpNobody) {
    Serve();
    RawPeer stalled(port_);
    Bytes half = BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}});
    half.resize(10);
    ASSERT_TRUE(stalled.Send(half));
    auto start = std::chrono::steady_clock::now();
    ExpectServing();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The call time-out bounds each wait for the server, connecting included,
// where the communication time-out would wait longer; a copy of a binding
// carries its own, and the original keeps waiting as it did.
TEST_F(RpcRuntime, TheCallTimeOutBoundsEveryWaitForTheServer) {
    Serve(4);
    RPC_BINDING_HANDLE h = Client();
    ASSERT_EQ(RpcMgmtSetComTimeout(h, RPC_C_BINDING_MAX_TIMEOUT), RPC_S_OK);
    RPC_BINDING_HANDLE copy = nullptr;
    ASSERT_EQ(RpcBindingCopy(h, &copy), RPC_S_OK);
    ASSERT_NE(copy, h);
    unsigned level = 0;
    EXPECT_EQ(RpcMgmtInqComTimeout(copy, &level), RPC_S_OK);
    EXPECT_EQ(level, unsigned(RPC_C_BINDING_MAX_TIMEOUT));
    ASSERT_EQ(RpcBindingSetOption(copy, RPC_C_OPT_CALL_TIMEOUT, 300), RPC_S_OK);
    EXPECT_EQ(CallStatus(copy, 0, StringRequest("copy")), RPC_S_OK);
    Bytes slow;
    Put32(slow, 1000);
    EXPECT_EQ(CallStatus(copy, 2, slow), RPC_S_CALL_CANCELLED);
    EXPECT_EQ(CallStatus(h, 2, slow), RPC_S_OK);
    // The copy outlives its original.
    RpcBindingFree(&h);
    EXPECT_EQ(CallStatus(copy, 0, StringRequest("alone")), RPC_S_OK);
    RpcBindingFree(&copy);

    for (auto kind : {SilentServer::kConnectsNeverAnswers, SilentServer::kNeverConnects}) {
        SCOPED_TRACE(kind);
        SilentServer silent(kind);
        ASSERT_GT(silent.port, 0);
        RPC_BINDING_HANDLE b = Bind("ncacn_ip_tcp:127.0.0.1[" + std::to_string(silent.port) + "]");
        ASSERT_EQ(RpcMgmtSetComTimeout(b, RPC_C_BINDING_MAX_TIMEOUT), RPC_S_OK);
        ASSERT_EQ(RpcBindingSetOption(b, RPC_C_OPT_CALL_TIMEOUT, 300), RPC_S_OK);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CallStatus(b, 0, StringRequest("x")), RPC_S_CALL_CANCELLED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // A shorter communication time-out keeps its own outcome.
        if (kind == SilentServer::kConnectsNeverAnswers) {
            ASSERT_EQ(RpcMgmtSetComTimeout(b, RPC_C_BINDING_MIN_TIMEOUT), RPC_S_OK);
            ASSERT_EQ(RpcBindingSetOption(b, RPC_C_OPT_CALL_TIMEOUT, 60000), RPC_S_OK);
            EXPECT_EQ(CallStatus(b, 0, StringRequest("x")), RPC_S_CALL_FAILED_DNE);
        }
        RpcBindingFree(&b);
    }

    RPC_BINDING_HANDLE b = Client();
    EXPECT_EQ(RpcBindingSetOption(b, RPC_C_OPT_CALL_TIMEOUT, 0), RPC_S_OK);
    EXPECT_EQ(RpcBindingSetOption(b, RPC_C_OPT_CALL_TIMEOUT, INFINITE), RPC_S_OK);
    EXPECT_EQ(RpcBindingSetOption(b, 1, 0), RPC_S_INVALID_ARG);
    EXPECT_EQ(CallStatus(b, 0, StringRequest("untimed")), RPC_S_OK);
    RPC_BINDING_HANDLE gone = b;
    RpcBindingFree(&b);
    EXPECT_EQ(RpcBindingSetOption(gone, RPC_C_OPT_CALL_TIMEOUT, 300), RPC_S_INVALID_BINDING);
    RPC_BINDING_HANDLE none = &b;
    EXPECT_EQ(RpcBindingCopy(gone, &none), RPC_S_INVALID_BINDING);
    EXPECT_EQ(none, nullptr);
}

// A program that stops ends the calls it waits in, however far they got, as
// a lost connection ends them; calls begun before the resume fail unsent.
TEST_F(RpcRuntime, CancelledClientCallsFailAsOverALostConnection) {
    Serve(4);
    SilentServer takes(SilentServer::kConnectsNeverAnswers);
    SilentServer refuses(SilentServer::kNeverConnects);
    ASSERT_GT(takes.port, 0);
    ASSERT_GT(refuses.port, 0);
    Bytes slow;
    Put32(slow, 4000);
    struct Case {
        const char* what;
        int port;
        unsigned proc;
        Bytes request;
        RPC_STATUS status;
    } cases[] = {
        {"running on the server", port_, 2, slow, RPC_S_CALL_FAILED},
        {"taken and never answered", takes.port, 0, StringRequest("x"), RPC_S_SERVER_UNAVAILABLE},
        {"still connecting", refuses.port, 0, StringRequest("x"), RPC_S_SERVER_UNAVAILABLE},
    };
    g_inCall = 0;
    std::vector<RPC_BINDING_HANDLE> bindings;
    std::vector<std::future<RPC_STATUS>> calls;
    for (const Case& c : cases) {
        bindings.push_back(Bind("ncacn_ip_tcp:127.0.0.1[" + std::to_string(c.port) + "]"));
        ASSERT_EQ(RpcMgmtSetComTimeout(bindings.back(), RPC_C_BINDING_MAX_TIMEOUT), RPC_S_OK);
        calls.push_back(std::async(std::launch::async, [h = bindings.back(), &c] {
            return CallStatus(h, c.proc, c.request);
        }));
    }
    ASSERT_TRUE(WaitUntil([] { return g_inCall.load() == 1; }));
    winlayer::RpcCancelClientCalls();
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_EQ(calls[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(calls[i].get(), cases[i].status);
    }
    EXPECT_EQ(g_inCall.load(), 1);  // ended while the server still ran it
    g_counted = 0;
    RPC_BINDING_HANDLE h = Client();
    EXPECT_EQ(CallStatus(h, 5, {}), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(g_counted.load(), 0);
    winlayer::RpcResumeClientCalls();
    EXPECT_EQ(CallStatus(h, 5, {}), RPC_S_OK);
    EXPECT_EQ(g_counted.load(), 1);
    RpcBindingFree(&h);
    for (auto& b : bindings) RpcBindingFree(&b);
}

TEST_F(RpcRuntime, PresentationContextsGetTheirStandardResults) {
    Serve();
    RawPeer p(port_);
    ASSERT_TRUE(p.Send(BindPdu(11, 1,
                               {{0, kEchoUuid, 1, 0, {kNdr}},
                                {1, kEchoUuid, 1, 0, {kNdr64}},
                                {2, kEchoUuid, 1, 0, {kFeatureNegotiation}},
                                {3, "11111111-2222-3333-4444-555555555555", 1, 0, {kNdr}},
                                {4, kEchoUuid, 2, 0, {kNdr}},
                                {5, kEchoUuid, 1, 1, {kNdr}},
                                {6, kEchoUuid, 1, 0, {kNdr64, kNdr}}})));
    Bytes ack = p.Receive();
    ASSERT_GE(ack.size(), 24u);
    EXPECT_EQ(ack[2], 12);
    EXPECT_EQ(AckResult(ack, 0), std::make_pair(uint16_t(0), uint16_t(0)));
    EXPECT_EQ(AckResult(ack, 1), std::make_pair(uint16_t(2), uint16_t(2)));
    EXPECT_EQ(AckResult(ack, 2).first, 3);
    EXPECT_EQ(AckResult(ack, 3), std::make_pair(uint16_t(2), uint16_t(1)));
    EXPECT_EQ(AckResult(ack, 4), std::make_pair(uint16_t(2), uint16_t(1)));
    EXPECT_EQ(AckResult(ack, 5), std::make_pair(uint16_t(2), uint16_t(1)));
    EXPECT_EQ(AckResult(ack, 6), std::make_pair(uint16_t(0), uint16_t(0)));
    uint32_t group = Get32(ack, 20);
    EXPECT_NE(group, 0u);
    // The secondary address is the port.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&ack[26])), std::to_string(port_));

    // A rejected context cannot be called; an accepted one can, also with an
    // object UUID; alter_context adds a context on the same connection.
    ASSERT_TRUE(p.Send(RequestPdu(2, 1, 0, StringRequest("x"))));
    Bytes fault = p.Receive();
    ASSERT_EQ(fault.size(), 32u);
    EXPECT_EQ(fault[2], 3);
    EXPECT_EQ(Get32(fault, 24), 0x1c010003u);
    Bytes withObject = RequestPdu(3, 6, 0, {}, 0x83);
    Bytes stub = StringRequest("obj");
    withObject.resize(24);
    for (int i = 0; i < 16; i++) withObject.push_back(uint8_t(i + 1));
    withObject.insert(withObject.end(), stub.begin(), stub.end());
    Finish(withObject);
    ASSERT_TRUE(p.Send(withObject));
    Bytes resp = p.Receive();
    ASSERT_GE(resp.size(), 24u);
    EXPECT_EQ(resp[2], 2);
    ASSERT_TRUE(p.Send(BindPdu(14, 4, {{7, kEchoUuid, 1, 0, {kNdr}}})));
    Bytes alter = p.Receive();
    ASSERT_GE(alter.size(), 24u);
    EXPECT_EQ(alter[2], 15);
    EXPECT_EQ(AckResult(alter, 0).first, 0);
    ASSERT_TRUE(p.Send(RequestPdu(5, 7, 0, StringRequest("y"))));
    EXPECT_EQ(p.Receive()[2], 2);

    // A second connection may join the association group; an unknown group is refused.
    RawPeer joined(port_);
    ASSERT_TRUE(joined.Send(BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}}, group)));
    Bytes ack2 = joined.Receive();
    ASSERT_GE(ack2.size(), 24u);
    EXPECT_EQ(ack2[2], 12);
    EXPECT_EQ(Get32(ack2, 20), group);
    RawPeer stranger(port_);
    ASSERT_TRUE(stranger.Send(BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}}, 0x7777)));
    EXPECT_EQ(stranger.Receive()[2], 13);
}

TEST_F(RpcRuntime, BindsWithAuthenticationOrAnotherVersionAreRefused) {
    Serve();
    Bytes auth = BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}});
    auth.insert(auth.end(), {10, 2, 0, 0, 0, 0, 0, 0});  // sec_trailer: NTLM, connect
    auth.insert(auth.end(), 16, 0);
    auth[10] = 16;
    Finish(auth);
    RawPeer p(port_);
    ASSERT_TRUE(p.Send(auth));
    Bytes nak = p.Receive();
    ASSERT_GE(nak.size(), 18u);
    EXPECT_EQ(nak[2], 13);
    EXPECT_EQ(Get16(nak, 16), 8);
    EXPECT_TRUE(p.Closed());

    Bytes v4 = BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}});
    v4[0] = 4;
    RawPeer q(port_);
    ASSERT_TRUE(q.Send(v4));
    nak = q.Receive();
    ASSERT_GE(nak.size(), 18u);
    EXPECT_EQ(nak[2], 13);
    EXPECT_EQ(Get16(nak, 16), 4);
}

TEST_F(RpcRuntime, BigEndianRequestsAreConvertedAndFragmentsReassembled) {
    Serve();
    auto p = BoundPeer();
    Bytes stub;
    PutString(stub, "big-endian", true);
    ASSERT_TRUE(p->Send(RequestPdu(2, 0, 0, stub, 3, true)));
    Bytes resp = p->Receive();
    ASSERT_GE(resp.size(), 24u);
    EXPECT_EQ(resp[2], 2);
    EXPECT_EQ(resp[4], 0x10);  // the reply is in our representation
    Bytes out(resp.begin() + 24, resp.end());
    NdrReader r(out.data(), out.size(), 0x10);
    EXPECT_STREQ(r.ReadStringInPlace(), "big-endian");
    EXPECT_EQ(r.ReadLong(), 10);

    // One request in three fragments, with co_cancel and an orphaned call between.
    Bytes full = StringRequest("fragmented request text");
    Bytes a(full.begin(), full.begin() + 8), b(full.begin() + 8, full.begin() + 16),
        c(full.begin() + 16, full.end());
    ASSERT_TRUE(p->Send(RequestPdu(3, 0, 0, a, 0x01, false, uint32_t(full.size()))));
    ASSERT_TRUE(p->Send(RequestPdu(3, 0, 0, b, 0x00)));
    Bytes cancel = Header(18, 3, 3);
    ASSERT_TRUE(p->Send(Finish(cancel)));
    ASSERT_TRUE(p->Send(RequestPdu(3, 0, 0, c, 0x02)));
    resp = p->Receive();
    ASSERT_GE(resp.size(), 24u);
    EXPECT_EQ(resp[2], 2);
    EXPECT_EQ(Get32(resp, 24 + 8), 24u);
    ASSERT_TRUE(p->Send(RequestPdu(4, 0, 0, a, 0x01)));
    Bytes orphan = Header(19, 3, 4);
    ASSERT_TRUE(p->Send(Finish(orphan)));
    ASSERT_TRUE(p->Send(RequestPdu(5, 0, 0, StringRequest("after"))));
    resp = p->Receive();
    ASSERT_GE(resp.size(), 24u);
    EXPECT_EQ(Get32(resp, 12), 5u);
    EXPECT_EQ(resp[2], 2);
}

TEST_F(RpcRuntime, BadPeersGetAFaultOrAClosedConnectionAndTheServerGoesOn) {
    winlayer::RpcServerLimits limits;
    limits.maxRequestBytes = 64 * 1024;
    limits.maxReassemblyBytes = 100 * 1024;
    limits.pduTimeoutMs = 300;
    limits.maxConnections = 20;
    winlayer::SetRpcServerLimits(limits);
    Serve();
    enum Expect { kFault, kClosed };
    struct Case {
        const char* name;
        Bytes pdu;
        Expect expect;
        uint32_t status;
    };
    Bytes ok = RequestPdu(2, 0, 0, StringRequest("x"));
    Bytes shortFrag = ok;
    shortFrag[8] = 10;  // shorter than a header
    Bytes truncated = ok;
    truncated.resize(20);  // announces more than it sends
    Bytes hugeHint = RequestPdu(2, 0, 0, StringRequest("x"), 3, false, 0xFFFFFFF0u);
    Bytes unknownOp = RequestPdu(2, 0, 77, StringRequest("x"));
    Bytes counts;
    PutString(counts, "abc", false, -2, 0);
    Bytes badCounts = RequestPdu(2, 0, 0, counts);
    Bytes noNul;
    PutString(noNul, "abc");
    noNul.back() = 'x';
    Bytes unterminated = RequestPdu(2, 0, 0, noNul);
    Bytes beyond;
    PutString(beyond, "abc", false, 100, 100);
    Bytes pastEnd = RequestPdu(2, 0, 0, beyond);
    Bytes ebcdic = ok;
    ebcdic[4] = 0x11;
    Bytes middleFirst = RequestPdu(2, 0, 0, StringRequest("x"), 0x02);
    Bytes response = ok;
    response[2] = 2;
    Bytes withAuth = ok;
    withAuth[10] = 1;
    Bytes tooBigHeader = ok;
    tooBigHeader[0] = 6;
    Case cases[] = {
        {"fragment length below the header", shortFrag, kClosed, 0},
        {"truncated PDU", truncated, kClosed, 0},
        {"huge alloc hint", hugeHint, kFault, 0},
        {"unknown opnum", unknownOp, kFault, 0x1c010002},
        {"string counts that disagree", badCounts, kFault, RPC_X_BAD_STUB_DATA},
        {"string without its NUL", unterminated, kFault, RPC_X_BAD_STUB_DATA},
        {"string past the stub data", pastEnd, kFault, RPC_X_BAD_STUB_DATA},
        {"EBCDIC characters", ebcdic, kFault, RPC_X_BAD_STUB_DATA},
        {"fragment without its first", middleFirst, kClosed, 0},
        {"response from a client", response, kClosed, 0},
        {"request with authentication", withAuth, kClosed, 0},
        {"wrong protocol version", tooBigHeader, kClosed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = BoundPeer();
        ASSERT_TRUE(p->Send(c.pdu));
        if (c.expect == kClosed) {
            Bytes answer = p->Receive(2000);
            // At most a fault or the server's shutdown PDU first.
            if (!answer.empty()) {
                EXPECT_TRUE(answer[2] == 3 || answer[2] == 17) << int(answer[2]);
            }
            EXPECT_TRUE(answer.empty() || p->Closed(2000));
        } else {
            Bytes answer = p->Receive();
            ASSERT_GE(answer.size(), 2u);
            if (c.status) {
                ASSERT_EQ(answer.size(), 32u);
                EXPECT_EQ(answer[2], 3);
                EXPECT_EQ(Get32(answer, 24), c.status);
            } else {
                EXPECT_EQ(answer[2], 2);  // the hint is only a hint
            }
        }
        ExpectServing();
    }

    // A request larger than the cap gets a fault and the connection ends.
    auto p = BoundPeer();
    Bytes piece(4000, 'a');
    for (uint32_t i = 0; i < 40; i++) {
        if (!p->Send(RequestPdu(9, 0, 1, piece, i == 0 ? 1 : 0))) break;
    }
    Bytes answer = p->Receive();
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(Get32(answer, 24), uint32_t(RPC_S_OUT_OF_RESOURCES));
    EXPECT_TRUE(p->Closed());
    ExpectServing();

    // Requests being reassembled on all connections together are bounded too.
    {
        auto first = BoundPeer();
        auto second = BoundPeer();
        for (uint32_t i = 0; i < 15; i++)
            ASSERT_TRUE(first->Send(RequestPdu(9, 0, 1, piece, i == 0 ? 1 : 0)));
        for (uint32_t i = 0; i < 15; i++)
            if (!second->Send(RequestPdu(9, 0, 1, piece, i == 0 ? 1 : 0))) break;
        // Whichever of the two went over the budget is refused.
        Bytes busy = Answer(*second, 3000);
        if (busy.empty()) busy = Answer(*first, 3000);
        ASSERT_EQ(busy.size(), 32u);
        EXPECT_EQ(Get32(busy, 24), 0x1c010014u);
    }
    EXPECT_TRUE(WaitForConnections(0));
    ExpectServing();

    // Connections beyond the bound are closed; the server goes on.
    std::vector<std::unique_ptr<RawPeer>> many;
    for (int i = 0; i < 40; i++) many.push_back(std::make_unique<RawPeer>(port_));
    // Every connection is either held by the server or closed by it.
    std::vector<bool> closed(many.size(), false);
    auto settled = [&] {
        unsigned n = 0;
        for (size_t i = 0; i < many.size(); i++) {
            if (!closed[i]) closed[i] = many[i]->Closed(0);
            n += closed[i];
        }
        return n + winlayer::RpcServerConnectionCount() == many.size();
    };
    ASSERT_TRUE(winlayer::test::WaitUntil(settled));
    EXPECT_LE(winlayer::RpcServerConnectionCount(), 20u);
    EXPECT_GE(std::count(closed.begin(), closed.end(), true), 20);
    many.clear();
    EXPECT_TRUE(WaitForConnections(0));
    ExpectServing();
}

// One address that holds or keeps opening connections which never complete
// a request shuts out no other address.
TEST_F(RpcRuntime, OneAddressHoldingConnectionsShutsOutNoOther) {
    Serve();
    Bytes bind = BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}});
    Bytes half(bind.begin(), bind.begin() + 8);
    struct Case {
        const char* name;
        const Bytes& sent;
    } cases[] = {{"bound, then silent", bind}, {"8 bytes of a PDU", half}};
    const unsigned perPeer = winlayer::RpcServerLimits().maxConnectionsPerPeer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawPeer>> held;
        for (int i = 0; i < 300; i++) {
            held.push_back(std::make_unique<RawPeer>(port_, "127.0.0.2"));
            ASSERT_TRUE(held.back()->Connected());
            held.back()->Send(c.sent);
        }
        int answered = 0;
        for (int i = 0; i < 10; i++) {
            RPC_BINDING_HANDLE h = Client();
            answered += CallStatus(h, 0, StringRequest("fair")) == 0;
            RpcBindingFree(&h);
        }
        EXPECT_GE(answered, 9);
        // The fair client's last connection may still be open.
        EXPECT_TRUE(WaitUntil([&] { return winlayer::RpcServerConnectionCount() <= perPeer + 1; }));
        held.clear();
        EXPECT_TRUE(WaitForConnections(0));
    }
}

// Beyond its peer's bound, or the server's, a new connection is served and
// the longest-waiting one (of the peer, or of all) is closed instead.
TEST_F(RpcRuntime, ANewConnectionBeyondABoundClosesTheLongestWaiting) {
    winlayer::RpcServerLimits limits;
    limits.maxConnectionsPerPeer = 3;
    limits.maxConnections = 4;
    winlayer::SetRpcServerLimits(limits);
    Serve();
    auto bound = [&](const char* from) {
        auto p = std::make_unique<RawPeer>(port_, from);
        EXPECT_TRUE(p->Send(BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}})));
        Bytes ack = p->Receive();
        EXPECT_EQ(ack.size() > 2 ? ack[2] : 0, 12) << from;
        return p;
    };
    auto a = bound("127.0.0.2");
    auto b = bound("127.0.0.2");
    auto c = bound("127.0.0.2");
    auto other = bound("127.0.0.3");
    auto d = bound("127.0.0.2");  // its peer's fourth: a goes
    EXPECT_TRUE(a->Closed());
    EXPECT_FALSE(b->Closed(0));
    // The server's fifth: the longest waiting of all (b) goes.
    auto e = bound("127.0.0.4");
    EXPECT_TRUE(b->Closed());
    for (auto* p : {c.get(), d.get(), other.get(), e.get()}) {
        EXPECT_FALSE(p->Closed(0));
        ASSERT_TRUE(p->Send(RequestPdu(2, 0, 0, StringRequest("x"))));
        Bytes answer = p->Receive();
        EXPECT_EQ(answer.size() > 2 ? answer[2] : 0, 2);
    }
}

// A connection that has not completed a request is closed after the short
// deadline, silent or with a PDU half sent; one that has stays.
TEST_F(RpcRuntime, AConnectionWithoutACompletedRequestGetsAShortDeadline) {
    winlayer::RpcServerLimits limits;
    limits.newConnectionTimeoutMs = 200;
    winlayer::SetRpcServerLimits(limits);
    Serve();
    auto silent = BoundPeer();
    RawPeer half(port_);
    Bytes bind = BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}});
    bind.resize(8);
    ASSERT_TRUE(half.Send(bind));
    auto served = BoundPeer();
    ASSERT_TRUE(served->Send(RequestPdu(2, 0, 0, StringRequest("x"))));
    EXPECT_EQ(served->Receive().size(), 24u + 12u + 2u + 2u + 4u);
    EXPECT_TRUE(silent->Closed());
    EXPECT_TRUE(half.Closed());
    ASSERT_TRUE(served->Send(RequestPdu(3, 0, 0, StringRequest("y"))));
    EXPECT_EQ(served->Receive().size(), 24u + 12u + 2u + 2u + 4u);
}

// Large requests in flight together are held to their budget: one beyond it
// waits (its rest unread) until room comes, while small calls go on.
TEST_F(RpcRuntime, LargeRequestsInFlightWaitForRoomAndSmallCallsGoOn) {
    winlayer::RpcServerLimits limits;
    limits.largeRequestBytes = 6000;
    limits.maxLargeRequestBytesInFlight = 12000;
    winlayer::SetRpcServerLimits(limits);
    Serve(4);
    Bytes block;
    Put32(block, 7996);
    block.resize(8000, 'a');
    auto fragment = [&](uint32_t callId, int i) {
        Bytes piece(block.begin() + i * 4000, block.begin() + (i + 1) * 4000);
        return RequestPdu(callId, 0, 1, piece, i == 0 ? 1 : 2, false, 8000 - 4000 * i);
    };
    auto first = BoundPeer();
    auto second = BoundPeer();
    ASSERT_TRUE(first->Send(fragment(1, 0)));
    ASSERT_TRUE(WaitUntil([] { return winlayer::RpcServerLargeRequestBytesInFlight() == 8000; }));
    ExpectServing();
    ASSERT_TRUE(second->Send(fragment(1, 0)));
    ASSERT_TRUE(second->Send(fragment(1, 1)));
    ExpectServing();
    EXPECT_TRUE(second->Receive(300).empty());
    ASSERT_TRUE(first->Send(fragment(1, 1)));
    for (auto* p : {first.get(), second.get()}) {
        Bytes answer = p->Receive();
        EXPECT_EQ(answer.size() > 2 ? answer[2] : 0, 2);
    }
}

// Clients behind one address, more than its bound: the server keeps closing
// connections to make room, and every call still comes back answered and
// ran exactly once (a call is sent again only when it provably did not run).
TEST_F(RpcRuntime, ClientsBehindOneAddressBeyondItsBoundLoseNoCall) {
    winlayer::RpcServerLimits limits;
    limits.maxConnectionsPerPeer = 8;
    winlayer::SetRpcServerLimits(limits);
    Serve(4);
    g_counted = 0;
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; i++)
        clients.emplace_back([&] {
            RPC_BINDING_HANDLE h = Client();
            for (int k = 0; k < 150; k++) {
                (CallStatus(h, 5, {}) == 0 ? answered : failed)++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            RpcBindingFree(&h);
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(g_counted.load(), answered.load());
}

// An address whose every connection runs a call has none to close for a
// new one, which is turned away: its call goes again after a pause and is
// answered once one of the others has ended.
TEST_F(RpcRuntime, ACallTurnedAwayWhileEveryConnectionRunsGoesAgain) {
    winlayer::RpcServerLimits limits;
    limits.maxConnectionsPerPeer = 2;
    winlayer::SetRpcServerLimits(limits);
    Serve(4);
    g_inCall = 0;
    std::vector<std::thread> slow;
    std::atomic<int> slowAnswered{0};
    for (int i = 0; i < 2; i++)
        slow.emplace_back([&] {
            RPC_BINDING_HANDLE h = Client();
            Bytes req;
            Put32(req, 400);
            slowAnswered += CallStatus(h, 2, req) == 0;
            RpcBindingFree(&h);
        });
    EXPECT_TRUE(WaitUntil([] { return g_inCall.load() == 2; }));
    g_counted = 0;
    RPC_BINDING_HANDLE h = Client();
    EXPECT_EQ(CallStatus(h, 5, {}), RPC_S_OK);
    EXPECT_EQ(g_counted.load(), 1);
    RpcBindingFree(&h);
    for (auto& t : slow) t.join();
    EXPECT_EQ(slowAnswered.load(), 2);
}

// A connection closed for room after its bind, before its call was read:
// the call goes again on a fresh connection and runs once.
TEST_F(RpcRuntime, ACallWhoseConnectionWasClosedBeforeItWasReadGoesAgain) {
    winlayer::RpcServerLimits limits;
    limits.maxConnectionsPerPeer = 1;
    winlayer::SetRpcServerLimits(limits);
    Serve();
    DroppingProxy proxy(port_);
    RPC_BINDING_HANDLE h = Bind("ncacn_ip_tcp:127.0.0.1[" + std::to_string(proxy.port) + "]");
    g_counted = 0;
    proxy.holdNextRequest = true;
    RPC_STATUS status = -1;
    std::thread caller([&] { status = CallStatus(h, 5, {}); });
    EXPECT_TRUE(WaitUntil([&] { return proxy.holding.load(); }));
    // The same address's next connection takes the only place.
    RawPeer intruder(port_);
    EXPECT_TRUE(intruder.Connected());
    caller.join();
    proxy.release = true;
    EXPECT_EQ(status, RPC_S_OK);
    EXPECT_EQ(g_counted.load(), 1);
    RpcBindingFree(&h);
}

// Six addresses keep opening connections that make one call and stay; the
// server is full, and a fair client's fresh connections are not the ones
// closed.
TEST_F(RpcRuntime, AStormOfConnectionsFromSeveralAddressesLeavesAFairClientServed) {
    winlayer::RpcServerLimits limits;
    limits.maxConnections = 24;
    limits.maxConnectionsPerPeer = 8;
    winlayer::SetRpcServerLimits(limits);
    Serve(4);
    std::atomic<bool> stop{false};
    std::atomic<int> stormCalls{0};
    std::vector<std::thread> storm;
    for (int a = 2; a <= 7; a++)
        storm.emplace_back([&, a] {
            std::string from = "127.0.0." + std::to_string(a);
            std::vector<std::unique_ptr<RawPeer>> held(8);
            for (size_t i = 0; !stop; i = (i + 1) % held.size()) {
                auto p = std::make_unique<RawPeer>(port_, from.c_str());
                if (p->Send(BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}})) && !p->Receive().empty() &&
                    p->Send(RequestPdu(2, 0, 0, StringRequest("stay"))) && !p->Receive().empty())
                    stormCalls++;
                held[i] = std::move(p);
            }
        });
    EXPECT_TRUE(WaitUntil([&] { return stormCalls.load() > 100; }));
    int answered = 0;
    for (int i = 0; i < 10; i++) {
        RPC_BINDING_HANDLE h = Client();
        answered += CallStatus(h, 0, StringRequest("fair")) == 0;
        RpcBindingFree(&h);
    }
    stop = true;
    for (auto& t : storm) t.join();
    EXPECT_GE(answered, 9);
}

// A fault PDU saying the server is too busy and the call did not run
// (PFC_DID_NOT_EXECUTE).
void ExpectDidNotRunFault(const Bytes& answer) {
    EXPECT_EQ(answer.size(), 32u);
    if (answer.size() != 32) return;
    EXPECT_EQ(answer[2], 3);
    EXPECT_EQ(answer[3] & 0x20, 0x20);
    EXPECT_EQ(Get32(answer, 24), 0x1c010014u);
}

// A request must arrive whole at a least rate: connections that trickle
// theirs are refused (as not executed) and are closed to make room, so a fair
// client is served while they fill the server.
TEST_F(RpcRuntime, RequestsThatTrickleAreRefusedAndMakeRoom) {
    winlayer::RpcServerLimits limits;
    limits.maxConnections = 16;
    limits.maxConnectionsPerPeer = 4;
    limits.newConnectionGraceMs = 100;
    limits.requestGraceMs = 1000;
    winlayer::SetRpcServerLimits(limits);
    Serve(4);
    Bytes block;
    Put32(block, 100000);
    block.resize(1000, 'a');
    std::vector<std::unique_ptr<RawPeer>> slow;
    for (int a = 2; a <= 5; a++)
        for (int i = 0; i < 4; i++) {
            std::string from = "127.0.0." + std::to_string(a);
            auto p = std::make_unique<RawPeer>(port_, from.c_str());
            ASSERT_TRUE(p->Send(BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}})));
            ASSERT_FALSE(p->Receive().empty());
            ASSERT_TRUE(p->Send(RequestPdu(2, 0, 1, block, 0x01, false, 100004)));
            slow.push_back(std::move(p));
        }
    ASSERT_TRUE(WaitUntil([] { return winlayer::RpcServerConnectionCount() == 16; }));
    // Eight bytes of the next fragment now and then.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        Bytes next = RequestPdu(2, 0, 1, Bytes(1000, 'b'), 0x00);
        for (size_t at = 0; !stop && at < next.size(); at += 8) {
            for (auto& p : slow) p->Send(next.data() + at, 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int answered = 0;
    for (int i = 0; i < 10; i++) {
        RPC_BINDING_HANDLE h = Client();
        answered += CallStatus(h, 0, StringRequest("fair")) == 0;
        RpcBindingFree(&h);
    }
    EXPECT_GE(answered, 9);
    // The rest are refused once their grace is over, each told that its
    // call did not run.
    for (size_t i = 0; i < slow.size(); i++) {
        SCOPED_TRACE(i);
        Bytes answer = Answer(*slow[i], 3000);
        if (answer.empty()) continue;  // closed for room before, and already told
        ExpectDidNotRunFault(answer);
    }
    stop = true;
    trickle.join();
    for (auto& p : slow) EXPECT_TRUE(p->Closed());
}

// One large request that announces the whole budget and stalls, and others
// that wait for room: the stalled one is refused after its grace, those that
// wait too long get a busy fault, waiting ones make room for new
// connections, and a fair large call gets its turn before the peer that
// holds many.
TEST_F(RpcRuntime, LargeRequestsThatStallOrWaitTooLongAreRefused) {
    winlayer::RpcServerLimits limits;
    limits.largeRequestBytes = 6000;
    limits.maxLargeRequestBytesInFlight = 12000;
    limits.maxConnections = 5;
    limits.newConnectionGraceMs = 100;
    limits.requestGraceMs = 1500;
    limits.largeRoomWaitMs = 3000;
    winlayer::SetRpcServerLimits(limits);
    Serve(4);
    Bytes first;
    Put32(first, 11996);
    first.resize(4000, 'a');
    auto hostile = [&] {
        auto p = std::make_unique<RawPeer>(port_, "127.0.0.2");
        EXPECT_TRUE(p->Send(BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}})));
        EXPECT_FALSE(p->Receive().empty());
        EXPECT_TRUE(p->Send(RequestPdu(7, 0, 1, first, 0x01, false, 12000)));
        return p;
    };
    auto holder = hostile();
    ASSERT_TRUE(WaitUntil([] { return winlayer::RpcServerLargeRequestBytesInFlight() == 12000; }));
    std::vector<std::unique_ptr<RawPeer>> waiting;
    for (int i = 0; i < 3; i++) waiting.push_back(hostile());

    // A fair large call waits its turn, ahead of the hostile address's.
    std::atomic<RPC_STATUS> fairLarge{-1};
    std::thread large([&] {
        RPC_BINDING_HANDLE h = Client();
        RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 8000);
        Bytes block;
        Put32(block, 7996);
        block.resize(8000, 'c');
        fairLarge = CallStatus(h, 1, block);
        RpcBindingFree(&h);
    });
    // The server is full (holder, three waiting, the fair large call): a
    // waiting connection makes room for fair small calls.
    EXPECT_TRUE(WaitUntil([] { return winlayer::RpcServerConnectionCount() == 5; }));
    RPC_BINDING_HANDLE small = Client();
    EXPECT_EQ(CallStatus(small, 0, StringRequest("small")), RPC_S_OK);
    RpcBindingFree(&small);
    // The holder is refused after its grace (or closed for room before).
    ExpectDidNotRunFault(Answer(*holder));
    large.join();
    EXPECT_EQ(fairLarge.load(), RPC_S_OK);
    // The hostile address's waiting requests are refused as too busy, or were
    // closed for room; none waits longer than the bound.
    for (auto& p : waiting) EXPECT_TRUE(p->Closed(10000));
}

// A large request holds the room that others wait for only so long,
// whatever its peer sent before: one that takes the whole budget and sends
// much at once and then little, or comes at a steady rate above the least,
// is refused as not executed once it has held its room that long while a
// fair large call waits, and the fair call is answered. With nobody waiting,
// a slow large request may hold its room for longer.
TEST_F(RpcRuntime, ALargeRequestHoldsTheRoomOthersWaitForOnlySoLong) {
    winlayer::RpcServerLimits limits;
    limits.largeRequestBytes = 6000;
    limits.maxLargeRequestBytesInFlight = 64000;
    limits.minRequestBytesPerSecond = 1000;
    limits.requestGraceMs = 1000;
    limits.largeRoomWaitMs = 2000;
    limits.largeRoomHoldMs = 1500;
    winlayer::SetRpcServerLimits(limits);
    Serve(4);
    // Sends its stream chunk bytes at a time, one chunk every everyMs,
    // until it is stopped or its connection ends.
    struct Trickle {
        RawPeer& peer;
        Bytes stream;
        size_t chunk;
        int everyMs;
        std::atomic<bool> stop{false};
        std::thread thread;
        void Start() {
            thread = std::thread([this] {
                for (size_t at = 0; !stop && at < stream.size(); at += chunk) {
                    if (!peer.Send(stream.data() + at, std::min(chunk, stream.size() - at))) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
                }
            });
        }
        ~Trickle() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    };
    // Middle fragments of 1,000 stub bytes each.
    auto middle = [](uint32_t callId, int n) {
        Bytes stream;
        for (int i = 0; i < n; i++) {
            Bytes pdu = RequestPdu(callId, 0, 1, Bytes(1000, 'm'), 0x00);
            stream.insert(stream.end(), pdu.begin(), pdu.end());
        }
        return stream;
    };
    struct Case {
        const char* name;
        size_t atOnce;  // stub bytes of the first fragment
        size_t chunk;   // then this many bytes every everyMs
        int everyMs;
    } cases[] = {
        {"20,000 bytes at once, then 8 bytes now and then", 20000, 8, 400},
        {"40,000 bytes at once, then 8 bytes now and then", 40000, 8, 400},
        {"a steady 1,500 bytes a second", 100, 150, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer holder(port_, "127.0.0.2");
        ASSERT_TRUE(holder.Send(BindPdu(11, 1, {{0, kEchoUuid, 1, 0, {kNdr}}})));
        ASSERT_FALSE(holder.Receive().empty());
        ASSERT_TRUE(holder.Send(RequestPdu(7, 0, 1, Bytes(c.atOnce, 'h'), 0x01, false, 64000)));
        ASSERT_TRUE(WaitUntil([] { return winlayer::RpcServerLargeRequestBytesInFlight() == 64000; }));
        Trickle trickle{holder, middle(7, 60), c.chunk, c.everyMs};
        trickle.Start();
        RPC_BINDING_HANDLE h = Client();
        RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, 6000);
        Bytes block;
        Put32(block, 19996);
        block.resize(20000, 'f');
        EXPECT_EQ(CallStatus(h, 1, block), RPC_S_OK);
        RpcBindingFree(&h);
        ExpectDidNotRunFault(Answer(holder));
        EXPECT_TRUE(holder.Closed());
    }

    SCOPED_TRACE("nobody waiting");
    auto slow = BoundPeer();
    Bytes block;
    Put32(block, 7996);
    block.resize(8000, 's');
    ASSERT_TRUE(slow->Send(
        RequestPdu(8, 0, 1, Bytes(block.begin(), block.begin() + 1000), 0x01, false, 8000)));
    Bytes rest;
    for (size_t at = 1000; at < block.size(); at += 250) {
        Bytes piece(block.begin() + at, block.begin() + at + 250);
        Bytes pdu = RequestPdu(8, 0, 1, piece, at + 250 == block.size() ? 0x02 : 0x00);
        rest.insert(rest.end(), pdu.begin(), pdu.end());
    }
    // 7,000 bytes in about 2.8 s, more than the room may be held.
    Trickle steady{*slow, rest, rest.size() / 28, 100};
    steady.Start();
    Bytes answer = Answer(*slow, 10000);
    EXPECT_EQ(answer.size() > 2 ? answer[2] : 0, 2);
}

// Many tiny fragments cost as much as a large request: a request may have
// only so many (small ones, as some clients send, are taken).
TEST_F(RpcRuntime, ARequestOfManyTinyFragmentsIsRefused) {
    Serve();
    auto p = BoundPeer();
    Bytes stub = StringRequest(std::string(100, 'x'));
    for (size_t at = 0; at < stub.size(); at++) {
        Bytes piece(stub.begin() + at, stub.begin() + at + 1);
        uint8_t flags = (at == 0 ? 1 : 0) | (at + 1 == stub.size() ? 2 : 0);
        if (!p->Send(RequestPdu(2, 0, 0, piece, flags, false, uint32_t(stub.size())))) break;
    }
    Bytes answer = p->Receive();
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(answer[2], 3);
    EXPECT_EQ(Get32(answer, 24), 0x1c01000bu);
    EXPECT_TRUE(p->Closed());
    ExpectServing();
}

// Only a call of a bound interface that ran proves a connection: cancels,
// orphaned calls, alter_context and calls for an unknown interface do not
// put off the deadline of a new connection.
TEST_F(RpcRuntime, JunkDoesNotPutOffTheNewConnectionDeadline) {
    winlayer::RpcServerLimits limits;
    limits.newConnectionTimeoutMs = 300;
    winlayer::SetRpcServerLimits(limits);
    Serve();
    Bytes cancel = Header(18, 3, 1);
    Finish(cancel);
    Bytes orphaned = Header(19, 3, 1);
    Finish(orphaned);
    Bytes alter = BindPdu(14, 2, {{1, kEchoUuid, 1, 0, {kNdr}}});
    Bytes unknownIf = RequestPdu(3, 5, 0, StringRequest("x"));
    struct Case {
        const char* name;
        bool bound;
        const Bytes& junk;
    } cases[] = {
        {"co_cancel, unbound", false, cancel},     {"orphaned, unbound", false, orphaned},
        {"co_cancel, bound", true, cancel},        {"orphaned, bound", true, orphaned},
        {"alter_context, bound", true, alter},     {"unknown interface, bound", true, unknownIf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RawPeer> p = c.bound ? BoundPeer() : std::make_unique<RawPeer>(port_);
        auto start = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
            p->Send(c.junk);
            closed = p->Closed(50);
        }
        EXPECT_TRUE(closed);
    }
}

}  // namespace
