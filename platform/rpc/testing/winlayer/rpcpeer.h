// A raw DCE/RPC peer for tests: builds PDUs byte by byte, so tests can send
// what no well-behaved client sends, and reads whatever comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace winlayer::test {

typedef std::vector<uint8_t> Bytes;

inline void Put16(Bytes& b, uint16_t v, bool big = false) {
    if (big)
        b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    else
        b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
}
inline void Put32(Bytes& b, uint32_t v, bool big = false) {
    if (big)
        b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else
        b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
inline uint16_t Get16(const Bytes& b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
           (uint32_t(b[at + 3]) << 24);
}

// A syntax identifier as it travels: uuid text, major, minor.
inline void PutSyntax(Bytes& b, const char* uuid, uint16_t major, uint16_t minor,
                      bool big = false) {
    unsigned d1, d2, d3, d4[8];
    sscanf(uuid, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &d4[0], &d4[1], &d4[2],
           &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]);
    Put32(b, d1, big);
    Put16(b, uint16_t(d2), big);
    Put16(b, uint16_t(d3), big);
    for (unsigned x : d4) b.push_back(uint8_t(x));
    Put16(b, major, big);
    Put16(b, minor, big);
}

constexpr const char* kNdr = "8a885d04-1ceb-11c9-9fe8-08002b104860";
constexpr const char* kNdr64 = "71710533-beba-4937-8319-b5dbef9ccc36";
constexpr const char* kFeatureNegotiation = "6cb71c2c-9812-4540-0300-000000000000";

// Common header; frag_length is filled in by Finish.
inline Bytes Header(uint8_t type, uint8_t flags, uint32_t callId, bool big = false) {
    Bytes b = {5, 0, type, flags, uint8_t(big ? 0x00 : 0x10), 0, 0, 0};
    Put16(b, 0, big);
    Put16(b, 0, big);
    Put32(b, callId, big);
    return b;
}
inline Bytes& Finish(Bytes& b, bool big = false) {
    uint16_t n = uint16_t(b.size());
    if (big) {
        b[8] = uint8_t(n >> 8);
        b[9] = uint8_t(n);
    } else {
        b[8] = uint8_t(n);
        b[9] = uint8_t(n >> 8);
    }
    return b;
}

struct Context {
    uint16_t id;
    const char* abstract;
    uint16_t major, minor;
    std::vector<const char*> transfer;  // each version 2.0 for NDR, 1.0 otherwise
};

inline Bytes BindPdu(uint8_t type, uint32_t callId, const std::vector<Context>& ctxs,
                     uint32_t group = 0, uint16_t maxFrag = 4280) {
    Bytes b = Header(type, 3, callId);
    Put16(b, maxFrag);
    Put16(b, maxFrag);
    Put32(b, group);
    b.insert(b.end(), {uint8_t(ctxs.size()), 0, 0, 0});
    for (const auto& c : ctxs) {
        Put16(b, c.id);
        b.insert(b.end(), {uint8_t(c.transfer.size()), 0});
        PutSyntax(b, c.abstract, c.major, c.minor);
        for (const char* t : c.transfer) PutSyntax(b, t, strcmp(t, kNdr) == 0 ? 2 : 1, 0);
    }
    return Finish(b);
}

inline Bytes RequestPdu(uint32_t callId, uint16_t ctx, uint16_t opnum, const Bytes& stub,
                        uint8_t flags = 3, bool big = false, uint32_t allocHint = 0xFFFFFFFF) {
    Bytes b = Header(0, flags, callId, big);
    Put32(b, allocHint == 0xFFFFFFFF ? uint32_t(stub.size()) : allocHint, big);
    Put16(b, ctx, big);
    Put16(b, opnum, big);
    b.insert(b.end(), stub.begin(), stub.end());
    return Finish(b, big);
}

// A conformant varying string, aligned to 4 from the current end.
inline void PutString(Bytes& b, const std::string& s, bool big = false, int maxDelta = 0,
                      int actualDelta = 0) {
    while (b.size() % 4) b.push_back(0);
    uint32_t n = uint32_t(s.size() + 1);
    Put32(b, n + maxDelta, big);
    Put32(b, 0, big);
    Put32(b, n + actualDelta, big);
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// A bind_ack that accepts the first presentation context with NDR, as a
// scripted server answers a client's bind.
inline Bytes AcceptingBindAck(uint32_t callId) {
    Bytes ack = Header(12, 3, callId);
    Put16(ack, 4280);
    Put16(ack, 4280);
    Put32(ack, 0x4242);
    Put16(ack, 6);
    for (char ch : std::string("20001")) ack.push_back(uint8_t(ch));
    ack.push_back(0);
    ack.insert(ack.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    PutSyntax(ack, kNdr, 2, 0);
    return Finish(ack);
}

inline sockaddr_in LoopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket listening on a free loopback port, whose number goes to port;
// -1 when it could not be set up.
inline int ListenOnLoopback(int backlog, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

struct AdoptFd {
    int fd;
};

class RawPeer {
public:
    // Takes over an accepted connection.
    explicit RawPeer(AdoptFd a) : fd_(a.fd) {}
    // Connects to the loopback port; from the loopback address source (such
    // as "127.0.0.2") when one is given.
    explicit RawPeer(int port, const char* source = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
        int one = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    bool Connected() const { return fd_ >= 0; }
    bool Send(const Bytes& b) { return Send(b.data(), b.size()); }
    bool Send(const void* p, size_t n) { return ::send(fd_, p, n, MSG_NOSIGNAL) == ssize_t(n); }
    // Sends what the connection takes now, without waiting: the bytes sent.
    size_t SendSome(const void* p, size_t n) {
        ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        return k > 0 ? size_t(k) : 0;
    }
    // One PDU, or empty when the peer closed or nothing came within ms.
    Bytes Receive(int ms = 5000) {
        Bytes h(16);
        if (!ReadExact(h.data(), 16, ms)) return {};
        uint16_t n = (h[4] & 0xF0) ? Get16(h, 8) : uint16_t((h[8] << 8) | h[9]);
        if (n < 16) return {};
        h.resize(n);
        if (!ReadExact(h.data() + 16, n - 16, ms)) return {};
        return h;
    }
    // True when the server closed the connection (within ms); what it sent
    // before (a shutdown PDU, faults) is read and dropped.
    bool Closed(int ms = 5000) {
        for (;;) {
            uint8_t c[512];
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) return false;
            if (recv(fd_, c, sizeof c, 0) <= 0) return true;
        }
    }

private:
    bool ReadExact(uint8_t* p, size_t n, int ms) {
        size_t got = 0;
        while (got < n) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, ms) != 1) return false;
            ssize_t k = recv(fd_, p + got, n - got, 0);
            if (k <= 0) return false;
            got += size_t(k);
        }
        return true;
    }
    int fd_ = -1;
};

// A loopback endpoint of a server that never answers. kConnectsNeverAnswers:
// connections are made (the kernel completes them) and what the client sends
// is never read nor answered. kNeverConnects: the accept queue is full, so the
// kernel drops a client's connection request unanswered, as a lost network
// does.
class SilentServer {
public:
    enum Kind { kConnectsNeverAnswers, kNeverConnects };
    explicit SilentServer(Kind kind) {
        int at = 0;
        listen_ = ListenOnLoopback(kind == kNeverConnects ? 0 : 16, at);
        if (listen_ < 0) return;
        port = at;
        sockaddr_in a = LoopbackAddress(port);
        // Connections of our own fill the queue: one that does not complete
        // shows it full.
        for (int i = 0; kind == kNeverConnects && i < 8; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(fd);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 200) == 0) break;
        }
    }
    ~SilentServer() {
        for (int fd : fillers_) close(fd);
        if (listen_ >= 0) close(listen_);
    }
    SilentServer(const SilentServer&) = delete;
    int port = 0;  // 0 when it could not be set up

private:
    int listen_ = -1;
    std::vector<int> fillers_;
};

// Result and reason of the i-th presentation result of a bind_ack (or
// alter_context_resp).
inline std::pair<uint16_t, uint16_t> AckResult(const Bytes& ack, unsigned i) {
    size_t at = 24;
    uint16_t secLen = Get16(ack, at);
    at += 2 + secLen;
    at = (at + 3) / 4 * 4;
    at += 4 + i * 24;
    return {Get16(ack, at), Get16(ack, at + 2)};
}

}  // namespace winlayer::test
