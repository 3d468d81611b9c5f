// A client call's time-out bounds the whole call against scripted servers
// that keep it waiting: tries after a "did not run" answer, shutdown PDUs
// sent again and again, a request the server never reads.
#include <gtest/gtest.h>

#include <rpc.h>
#include <rpcndr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "winlayer/rpcpeer.h"

using namespace winlayer::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const RPC_SYNTAX_IDENTIFIER kIfId = {
    {0x3c1f0e2d, 0x4b5a, 0x4c6d, {0x8e, 0x9f, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}}, {1, 0}};
const RPC_SYNTAX_IDENTIFIER kNdrId = {
    {0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}};
RPC_CLIENT_INTERFACE g_itf = {
    sizeof(RPC_CLIENT_INTERFACE), kIfId, kNdrId, nullptr, 0, nullptr, 0, nullptr, 0};

// Accepts loopback connections and runs a script on each, on a thread of
// its own; the script gets the connection's number (0 first), the peer and
// the server, and says whether the connection is then held open, silent,
// or closed. Scripts wait with Pause, which ends early when the server goes.
class ScriptServer {
public:
    using Script = std::function<bool(int, RawPeer&, ScriptServer&)>;
    explicit ScriptServer(Script script) : script_(std::move(script)) {
        listen_ = ListenOnLoopback(8, port);
        if (listen_ < 0) return;
        accepter_ = std::thread([this] {
            for (int n = 0;; ++n) {
                int fd = accept(listen_, nullptr, nullptr);
                if (fd < 0 || stop_) {
                    if (fd >= 0) close(fd);
                    return;
                }
                std::lock_guard<std::mutex> lock(m_);
                connections_.emplace_back([this, n, fd] {
                    RawPeer peer(AdoptFd{fd});
                    if (script_(n, peer, *this)) Pause(milliseconds(60000));
                });
            }
        });
    }
    ~ScriptServer() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        if (accepter_.joinable()) accepter_.join();
        std::lock_guard<std::mutex> lock(m_);
        for (auto& t : connections_) t.join();
        if (listen_ >= 0) close(listen_);
    }
    // False when the server goes meanwhile.
    bool Pause(milliseconds ms) {
        auto until = Clock::now() + ms;
        while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
        return !stop_;
    }
    // Reads the bind and acknowledges it.
    static bool AcceptBind(RawPeer& peer) {
        Bytes bind = peer.Receive();
        return bind.size() >= 16 && peer.Send(AcceptingBindAck(Get32(bind, 12)));
    }
    static bool SendShutdown(RawPeer& peer) {
        Bytes pdu = Header(17, 3, 0);
        return peer.Send(Finish(pdu));
    }
    int port = 0;

private:
    Script script_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::thread accepter_;
    std::vector<std::thread> connections_;
};

struct Outcome {
    RPC_STATUS status;
    milliseconds took;
};

// One call of procedure 0 with the given stub data; the binding has the
// longest finite communication time-out and, when callMs is not 0, that
// call time-out.
Outcome TimedCall(int port, unsigned callMs, size_t requestBytes = 16,
                  unsigned level = RPC_C_BINDING_MAX_TIMEOUT) {
    RPC_BINDING_HANDLE h = nullptr;
    std::string text = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]";
    EXPECT_EQ(RpcBindingFromStringBindingA((RPC_CSTR)text.c_str(), &h), RPC_S_OK);
    EXPECT_EQ(RpcMgmtSetComTimeout(h, level), RPC_S_OK);
    if (callMs) {
        EXPECT_EQ(RpcBindingSetOption(h, RPC_C_OPT_CALL_TIMEOUT, callMs), RPC_S_OK);
    }
    RPC_MESSAGE msg{};
    msg.Handle = h;
    msg.RpcInterfaceInformation = &g_itf;
    msg.ProcNum = 0;
    msg.BufferLength = unsigned(requestBytes);
    EXPECT_EQ(I_RpcGetBuffer(&msg), RPC_S_OK);
    memset(msg.Buffer, 'x', requestBytes);
    auto start = Clock::now();
    RPC_STATUS s = I_RpcSendReceive(&msg);
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    I_RpcFreeBuffer(&msg);
    RpcBindingFree(&h);
    return {s, took};
}

// Each server keeps the call waiting past its time-out unless the time-out
// bounds the whole call; the call ends at its time-out with the time-out's
// status.
TEST(CallDeadline, TheTimeOutBoundsTheWholeCall) {
    // Ten rounds, then silence: with a fresh wait for each PDU the call
    // would last all of them.
    const auto shutdownsEvery = [](milliseconds period, bool afterRequest) {
        return [period, afterRequest](int, RawPeer& peer, ScriptServer& server) {
            if (afterRequest && (!ScriptServer::AcceptBind(peer) || peer.Receive().empty()))
                return true;
            for (int i = 0; i < 10 && server.Pause(period); ++i)
                if (!ScriptServer::SendShutdown(peer)) break;
            return true;
        };
    };
    struct Case {
        const char* what;
        ScriptServer::Script script;
        unsigned callMs;
        unsigned level;
        size_t requestBytes;
        RPC_STATUS status;
        milliseconds expected;
    } cases[] = {
        // "Did not run" shortly before the time-out, then a silent server:
        // the try after it has only what is left.
        {"shut down and closed just before the time-out, then silent",
         [](int n, RawPeer& peer, ScriptServer& server) {
             if (n > 0) return true;
             if (ScriptServer::AcceptBind(peer) && !peer.Receive().empty() &&
                 server.Pause(milliseconds(900)))
                 ScriptServer::SendShutdown(peer);
             return false;
         },
         1000, RPC_C_BINDING_MAX_TIMEOUT, 16, RPC_S_CALL_CANCELLED, milliseconds(1000)},
        {"shutdown PDUs instead of the bind's answer", shutdownsEvery(milliseconds(300), false),
         1000, RPC_C_BINDING_MAX_TIMEOUT, 16, RPC_S_CALL_CANCELLED, milliseconds(1000)},
        {"shutdown PDUs instead of the call's answer", shutdownsEvery(milliseconds(300), true),
         1000, RPC_C_BINDING_MAX_TIMEOUT, 16, RPC_S_CALL_CANCELLED, milliseconds(1000)},
        // The communication time-out alone (2 s) bounds it the same way.
        {"shutdown PDUs every 1.5 s against the shortest communication time-out",
         shutdownsEvery(milliseconds(1500), true), 0, RPC_C_BINDING_MIN_TIMEOUT, 16,
         RPC_S_CALL_FAILED, milliseconds(2000)},
        // The bind is answered, the request is never read: sending waits
        // by the same deadline.
        {"a request the server never reads",
         [](int, RawPeer& peer, ScriptServer& server) {
             if (ScriptServer::AcceptBind(peer)) server.Pause(milliseconds(5000));
             return false;
         },
         1000, RPC_C_BINDING_MAX_TIMEOUT, 32u << 20, RPC_S_CALL_CANCELLED, milliseconds(1000)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer server(c.script);
        ASSERT_GT(server.port, 0);
        Outcome o = TimedCall(server.port, c.callMs, c.requestBytes, c.level);
        EXPECT_EQ(o.status, c.status);
        EXPECT_GE(o.took, c.expected - milliseconds(50));
        // Well short of a second wait (margin for a loaded machine).
        EXPECT_LT(o.took, c.expected + c.expected / 2);
    }
}

// A try after "did not run" still gets what is left of the time-out: the
// server that answers on the next connection is heard.
TEST(CallDeadline, ATryAfterDidNotRunIsAnsweredWithinWhatIsLeft) {
    ScriptServer server([](int n, RawPeer& peer, ScriptServer& self) {
        if (!ScriptServer::AcceptBind(peer)) return false;
        Bytes req = peer.Receive();
        if (req.size() < 24) return false;
        if (n == 0) {
            if (self.Pause(milliseconds(600))) ScriptServer::SendShutdown(peer);
            return false;
        }
        Bytes resp = Header(2, 3, Get32(req, 12));
        Put32(resp, 4);
        Put32(resp, 0);
        Put32(resp, 7);
        peer.Send(Finish(resp));
        return true;
    });
    ASSERT_GT(server.port, 0);
    Outcome o = TimedCall(server.port, 1000);
    EXPECT_EQ(o.status, RPC_S_OK);
    EXPECT_GE(o.took, milliseconds(550));
    EXPECT_LT(o.took, milliseconds(1000));
}

}  // namespace
