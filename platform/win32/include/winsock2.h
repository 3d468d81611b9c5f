// Windows Sockets 2, the part this system uses: IPv4 stream and datagram
// sockets, blocking or non-blocking, name resolution and byte order.
//
// The Winsock names are inline C++ functions onto C functions of the
// layer's own (WinsockSocket, WinsockSend, ...), so no C library symbol is
// redefined: code that includes this header never includes the system's
// socket headers in the same file. A SOCKET is the descriptor; errors are the
// WSA codes, per thread, read with WSAGetLastError.
#pragma once

#include "windows.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<UINT_PTR>(0)))
#define SOCKET_ERROR (-1)

typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;

#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define INADDR_ANY 0x00000000UL
#define INADDR_LOOPBACK 0x7f000001UL
#define INADDR_NONE 0xffffffffUL
#define MSG_PEEK 0x2
#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define FIONBIO 0x8004667EUL

// Error codes (WSABASEERR 10000).
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEMSGSIZE 10040L
#define WSAEPROTONOSUPPORT 10043L
#define WSAEOPNOTSUPP 10045L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTUNREACH 10065L
#define WSANOTINITIALISED 10093L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_RECOVERY 11003L
#define WSANO_DATA 11004L

struct in_addr {
    union {
        struct {
            u_char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            u_short s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;
    } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
};

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};
#define h_addr h_addr_list[0]

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSAData WSADATA;
typedef WSADATA* LPWSADATA;
typedef struct sockaddr SOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct hostent HOSTENT;
typedef struct in_addr IN_ADDR;

#ifndef MAKEWORD
#define MAKEWORD(a, b) (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
#endif

extern "C" {
int WINAPI WinsockStartup(WORD version, LPWSADATA data);
int WINAPI WinsockCleanup();
int WINAPI WinsockGetLastError();
void WINAPI WinsockSetLastError(int error);
SOCKET WINAPI WinsockSocket(int af, int type, int protocol);
int WINAPI WinsockCloseSocket(SOCKET s);
int WINAPI WinsockBind(SOCKET s, const struct sockaddr* name, int namelen);
int WINAPI WinsockConnect(SOCKET s, const struct sockaddr* name, int namelen);
int WINAPI WinsockListen(SOCKET s, int backlog);
SOCKET WINAPI WinsockAccept(SOCKET s, struct sockaddr* addr, int* addrlen);
int WINAPI WinsockSend(SOCKET s, const char* buf, int len, int flags);
int WINAPI WinsockRecv(SOCKET s, char* buf, int len, int flags);
int WINAPI WinsockSendTo(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
int WINAPI WinsockRecvFrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
int WINAPI WinsockShutdown(SOCKET s, int how);
int WINAPI WinsockSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen);
int WINAPI WinsockGetSockName(SOCKET s, struct sockaddr* name, int* namelen);
int WINAPI WinsockIoctlSocket(SOCKET s, long cmd, u_long* argp);
struct hostent* WINAPI WinsockGetHostByName(const char* name);
unsigned long WINAPI WinsockInetAddr(const char* cp);
char* WINAPI WinsockInetNtoa(struct in_addr in);
}

inline u_short WinsockHtons(u_short v) { return static_cast<u_short>((v >> 8) | (v << 8)); }
inline u_long WinsockHtonl(u_long v) {
    uint32_t x = static_cast<uint32_t>(v);
    return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

inline int WSAStartup(WORD version, LPWSADATA data) { return WinsockStartup(version, data); }
inline int WSACleanup() { return WinsockCleanup(); }
inline int WSAGetLastError() { return WinsockGetLastError(); }
inline void WSASetLastError(int error) { WinsockSetLastError(error); }
inline SOCKET socket(int af, int type, int protocol) { return WinsockSocket(af, type, protocol); }
inline int closesocket(SOCKET s) { return WinsockCloseSocket(s); }
inline int bind(SOCKET s, const struct sockaddr* name, int namelen) { return WinsockBind(s, name, namelen); }
inline int connect(SOCKET s, const struct sockaddr* name, int namelen) { return WinsockConnect(s, name, namelen); }
inline int listen(SOCKET s, int backlog) { return WinsockListen(s, backlog); }
inline SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) { return WinsockAccept(s, addr, addrlen); }
inline int send(SOCKET s, const char* buf, int len, int flags) { return WinsockSend(s, buf, len, flags); }
inline int recv(SOCKET s, char* buf, int len, int flags) { return WinsockRecv(s, buf, len, flags); }
inline int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
    return WinsockSendTo(s, buf, len, flags, to, tolen);
}
inline int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
    return WinsockRecvFrom(s, buf, len, flags, from, fromlen);
}
inline int shutdown(SOCKET s, int how) { return WinsockShutdown(s, how); }
inline int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    return WinsockSetSockOpt(s, level, optname, optval, optlen);
}
inline int getsockname(SOCKET s, struct sockaddr* name, int* namelen) { return WinsockGetSockName(s, name, namelen); }
inline int ioctlsocket(SOCKET s, long cmd, u_long* argp) { return WinsockIoctlSocket(s, cmd, argp); }
inline struct hostent* gethostbyname(const char* name) { return WinsockGetHostByName(name); }
inline unsigned long inet_addr(const char* cp) { return WinsockInetAddr(cp); }
inline char* inet_ntoa(struct in_addr in) { return WinsockInetNtoa(in); }
inline u_short htons(u_short v) { return WinsockHtons(v); }
inline u_short ntohs(u_short v) { return WinsockHtons(v); }
inline u_long htonl(u_long v) { return WinsockHtonl(v); }
inline u_long ntohl(u_long v) { return WinsockHtonl(v); }
