// Windows Sockets over the system's BSD sockets. This file sees the
// system's socket headers and not winsock2.h; the entry points are C
// functions whose argument layouts agree with winsock2.h's (sockaddr and
// sockaddr_in are laid out alike on both sides; hostent is not, and is
// built here in the Windows layout).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "windows.h"

namespace {

typedef uintptr_t WinSocket;
const WinSocket kInvalidSocket = ~static_cast<uintptr_t>(0);
const int kSocketError = -1;

// Windows option levels and names.
const int kSolSocket = 0xffff;
const int kSoReuseAddr = 0x0004;
const int kSoSndTimeo = 0x1005;
const int kSoRcvTimeo = 0x1006;
const unsigned long kFionbio = 0x8004667EUL;

// The Windows layouts of what differs from the system's.
struct WinHostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};
struct WinWsaData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
};

thread_local int t_error = 0;

int WsaCodeOf(int e) {
    switch (e) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10038;  // not a socket
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: case EPIPE: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    default: return 10022;
    }
}

int Fail() {
    t_error = WsaCodeOf(errno);
    return kSocketError;
}

bool ToFd(WinSocket s, int* fd) {
    if (s == kInvalidSocket || s > static_cast<WinSocket>(INT32_MAX)) {
        t_error = 10038;
        return false;
    }
    *fd = static_cast<int>(s);
    return true;
}

// A receive time-out leaves EAGAIN on a blocking socket, which Windows
// reports as a time-out.
bool IsBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

int FailIo(int fd) {
    int e = errno;
    if ((e == EAGAIN || e == EWOULDBLOCK) && IsBlocking(fd)) {
        t_error = 10060;
        return kSocketError;
    }
    t_error = WsaCodeOf(e);
    return kSocketError;
}

struct HostBuffer {
    WinHostent entry{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char*> list;
    char* noAliases = nullptr;
};
thread_local HostBuffer t_host;
thread_local char t_ntoa[INET_ADDRSTRLEN];

}  // namespace

extern "C" {

int WinsockStartup(WORD version, void* data) {
    if (data) {
        auto* d = static_cast<WinWsaData*>(data);
        memset(d, 0, sizeof *d);
        d->wVersion = version;
        d->wHighVersion = 0x0202;
        strcpy(d->szDescription, "WinSock 2.0");
        strcpy(d->szSystemStatus, "Running");
    }
    return 0;
}

int WinsockCleanup() { return 0; }

int WinsockGetLastError() { return t_error; }

void WinsockSetLastError(int error) { t_error = error; }

WinSocket WinsockSocket(int af, int type, int protocol) {
    if (af != AF_INET) {
        t_error = 10047;
        return kInvalidSocket;
    }
    if (type != SOCK_STREAM && type != SOCK_DGRAM) {
        t_error = 10044;
        return kInvalidSocket;
    }
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        Fail();
        return kInvalidSocket;
    }
    return static_cast<WinSocket>(fd);
}

int WinsockCloseSocket(WinSocket s) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    return ::close(fd) == 0 ? 0 : Fail();
}

int WinsockBind(WinSocket s, const sockaddr* name, int namelen) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        t_error = 10014;
        return kSocketError;
    }
    return ::bind(fd, name, sizeof(sockaddr_in)) == 0 ? 0 : Fail();
}

int WinsockConnect(WinSocket s, const sockaddr* name, int namelen) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) {
        t_error = 10014;
        return kSocketError;
    }
    if (::connect(fd, name, sizeof(sockaddr_in)) == 0) return 0;
    // A non-blocking connect in progress reads as "would block" on Windows.
    if (errno == EINPROGRESS) {
        t_error = 10035;
        return kSocketError;
    }
    return Fail();
}

int WinsockListen(WinSocket s, int backlog) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    return ::listen(fd, backlog) == 0 ? 0 : Fail();
}

WinSocket WinsockAccept(WinSocket s, sockaddr* addr, int* addrlen) {
    int fd;
    if (!ToFd(s, &fd)) return kInvalidSocket;
    socklen_t len = addrlen && *addrlen > 0 ? static_cast<socklen_t>(*addrlen) : 0;
    int c = ::accept4(fd, addr && addrlen ? addr : nullptr, addr && addrlen ? &len : nullptr, SOCK_CLOEXEC);
    if (c < 0) {
        FailIo(fd);
        return kInvalidSocket;
    }
    if (addr && addrlen) *addrlen = static_cast<int>(len);
    return static_cast<WinSocket>(c);
}

int WinsockSend(WinSocket s, const char* buf, int len, int flags) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (len < 0 || (!buf && len)) {
        t_error = 10014;
        return kSocketError;
    }
    ssize_t n = ::send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    return n < 0 ? FailIo(fd) : static_cast<int>(n);
}

int WinsockRecv(WinSocket s, char* buf, int len, int flags) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (len < 0 || (!buf && len)) {
        t_error = 10014;
        return kSocketError;
    }
    ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), (flags & 0x2) ? MSG_PEEK : 0);
    return n < 0 ? FailIo(fd) : static_cast<int>(n);
}

int WinsockSendTo(WinSocket s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (len < 0 || (!buf && len) || (to && tolen < static_cast<int>(sizeof(sockaddr_in)))) {
        t_error = 10014;
        return kSocketError;
    }
    ssize_t n = ::sendto(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL, to, to ? sizeof(sockaddr_in) : 0);
    return n < 0 ? FailIo(fd) : static_cast<int>(n);
}

int WinsockRecvFrom(WinSocket s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (len < 0 || (!buf && len)) {
        t_error = 10014;
        return kSocketError;
    }
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    ssize_t n = ::recvfrom(fd, buf, static_cast<size_t>(len), (flags & 0x2) ? MSG_PEEK : 0,
                           reinterpret_cast<sockaddr*>(&a), &alen);
    if (n < 0) return FailIo(fd);
    if (from && fromlen) {
        int copy = *fromlen < static_cast<int>(sizeof a) ? *fromlen : static_cast<int>(sizeof a);
        if (copy > 0) memcpy(from, &a, static_cast<size_t>(copy));
        *fromlen = static_cast<int>(sizeof a);
    }
    return static_cast<int>(n);
}

int WinsockShutdown(WinSocket s, int how) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    return ::shutdown(fd, how) == 0 ? 0 : Fail();
}

int WinsockSetSockOpt(WinSocket s, int level, int optname, const char* optval, int optlen) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (level != kSolSocket) {
        t_error = 10042;
        return kSocketError;
    }
    if (!optval || optlen < static_cast<int>(sizeof(DWORD))) {
        t_error = 10014;
        return kSocketError;
    }
    DWORD v;
    memcpy(&v, optval, sizeof v);
    int r;
    if (optname == kSoReuseAddr) {
        int one = v ? 1 : 0;
        r = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    } else if (optname == kSoRcvTimeo || optname == kSoSndTimeo) {
        // Windows gives milliseconds as a DWORD; 0 waits forever, as here.
        timeval tv{static_cast<time_t>(v / 1000), static_cast<suseconds_t>((v % 1000) * 1000)};
        r = ::setsockopt(fd, SOL_SOCKET, optname == kSoRcvTimeo ? SO_RCVTIMEO : SO_SNDTIMEO, &tv, sizeof tv);
    } else {
        t_error = 10042;
        return kSocketError;
    }
    return r == 0 ? 0 : Fail();
}

int WinsockGetSockName(WinSocket s, sockaddr* name, int* namelen) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (!name || !namelen || *namelen < static_cast<int>(sizeof(sockaddr_in))) {
        t_error = 10014;
        return kSocketError;
    }
    socklen_t len = sizeof(sockaddr_in);
    if (::getsockname(fd, name, &len) != 0) return Fail();
    *namelen = static_cast<int>(len);
    return 0;
}

int WinsockIoctlSocket(WinSocket s, long cmd, unsigned long* argp) {
    int fd;
    if (!ToFd(s, &fd)) return kSocketError;
    if (!argp) {
        t_error = 10014;
        return kSocketError;
    }
    if (static_cast<unsigned long>(static_cast<uint32_t>(cmd)) != kFionbio) {
        t_error = 10022;
        return kSocketError;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Fail();
    flags = *argp ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : Fail();
}

void* WinsockGetHostByName(const char* name) {
    if (!name) {
        t_error = 10014;
        return nullptr;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        t_error = rc == EAI_AGAIN ? 11002 : rc == EAI_FAIL ? 11003 : rc == EAI_NODATA ? 11004 : 11001;
        return nullptr;
    }
    HostBuffer& h = t_host;
    h.name = res->ai_canonname ? res->ai_canonname : name;
    h.addresses.clear();
    for (addrinfo* p = res; p; p = p->ai_next)
        if (p->ai_family == AF_INET) h.addresses.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
    freeaddrinfo(res);
    h.list.clear();
    for (auto& a : h.addresses) h.list.push_back(reinterpret_cast<char*>(&a));
    h.list.push_back(nullptr);
    h.noAliases = nullptr;
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = &h.noAliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.list.data();
    return &h.entry;
}

unsigned long WinsockInetAddr(const char* cp) {
    in_addr a;
    if (!cp || inet_pton(AF_INET, cp, &a) != 1) return 0xffffffffUL;
    return a.s_addr;
}

char* WinsockInetNtoa(in_addr in) {
    if (!inet_ntop(AF_INET, &in, t_ntoa, sizeof t_ntoa)) return nullptr;
    return t_ntoa;
}

}  // extern "C"
