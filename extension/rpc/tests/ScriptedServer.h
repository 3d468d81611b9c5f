// A scripted filter server for client tests: accepts one connection,
// acknowledges the bind, keeps the request's stub data and answers with the
// given reply stub data in the given data representation. It maps the
// endpoint "20001" of the machine directory to its port.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "winlayer/rpcpeer.h"
#include "winlayer/testing.h"

namespace winlayer::test {

class ScriptedServer {
public:
    ScriptedServer(Bytes reply, bool bigEndian) : reply_(std::move(reply)), big_(bigEndian) {
        // Binds a port of its own, then maps the endpoint to it.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 0;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        WriteAll(MachineDir() + "/endpoints", "20001 " + std::to_string(port_) + "\n");
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    Bytes Request() {
        std::lock_guard<std::mutex> lock(m_);
        return request_;
    }

private:
    void Run() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        RawPeer peer(AdoptFd{c});
        Bytes bind = peer.Receive();
        if (bind.size() < 16) return;
        peer.Send(AcceptingBindAck(Get32(bind, 12)));
        // One request, then the connection ends.
        {
            Bytes req = peer.Receive();
            if (req.size() < 24) return;
            {
                std::lock_guard<std::mutex> lock(m_);
                request_.assign(req.begin() + 24, req.end());
            }
            Bytes resp = Header(2, 3, Get32(req, 12), big_);
            Put32(resp, uint32_t(reply_.size()), big_);
            Put16(resp, 0, big_);
            resp.insert(resp.end(), {0, 0});
            resp.insert(resp.end(), reply_.begin(), reply_.end());
            peer.Send(Finish(resp, big_));
        }
    }
    Bytes reply_;
    bool big_;
    int port_ = 0, fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    Bytes request_;
};

}  // namespace winlayer::test
