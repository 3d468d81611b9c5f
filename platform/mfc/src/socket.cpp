// CAsyncSocket over BSD sockets (IPv4, blocking).
#include <afxsock.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

IMPLEMENT_DYNAMIC(CAsyncSocket, CObject)
IMPLEMENT_DYNAMIC(CSocket, CAsyncSocket)

namespace {
thread_local int t_lastError = 0;
int Fail() {
    t_lastError = errno;
    return 0;
}
bool Resolve(LPCSTR host, UINT port, sockaddr_in* a) {
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (!host || !*host) {
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    if (inet_pton(AF_INET, host, &a->sin_addr) == 1) return true;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    a->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}
}  // namespace

BOOL AFXAPI AfxSocketInit(void*) { return TRUE; }

CAsyncSocket::~CAsyncSocket() { Close(); }

BOOL CAsyncSocket::Create(UINT port, int type, long, LPCSTR address) {
    Close();
    int s = socket(AF_INET, (type == 2 ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (s < 0) return Fail();
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    if (!Resolve(address ? address : "0.0.0.0", port, &a) || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        t_lastError = errno;
        close(s);
        return FALSE;
    }
    m_hSocket = s;
    return TRUE;
}

BOOL CAsyncSocket::Connect(LPCSTR host, UINT port) {
    sockaddr_in a;
    if (m_hSocket < 0 || !Resolve(host, port, &a)) return FALSE;
    return connect(static_cast<int>(m_hSocket), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? TRUE : Fail();
}

BOOL CAsyncSocket::Listen(int backlog) {
    return m_hSocket >= 0 && listen(static_cast<int>(m_hSocket), backlog) == 0 ? TRUE : Fail();
}

BOOL CAsyncSocket::Accept(CAsyncSocket& connected) {
    if (m_hSocket < 0) return FALSE;
    int c = accept4(static_cast<int>(m_hSocket), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return Fail();
    connected.Close();
    connected.m_hSocket = c;
    return TRUE;
}

int CAsyncSocket::Send(const void* buf, int len, int) {
    if (m_hSocket < 0 || len < 0) return -1;
    ssize_t n = send(static_cast<int>(m_hSocket), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0) t_lastError = errno;
    return static_cast<int>(n);
}

int CAsyncSocket::Receive(void* buf, int len, int) {
    if (m_hSocket < 0 || len < 0) return -1;
    ssize_t n = recv(static_cast<int>(m_hSocket), buf, static_cast<size_t>(len), 0);
    if (n < 0) t_lastError = errno;
    return static_cast<int>(n);
}

BOOL CAsyncSocket::GetSockName(CString& address, UINT& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (m_hSocket < 0 || getsockname(static_cast<int>(m_hSocket), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Fail();
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    address = buf;
    port = ntohs(a.sin_port);
    return TRUE;
}

void CAsyncSocket::Close() {
    if (m_hSocket >= 0) close(static_cast<int>(m_hSocket));
    m_hSocket = -1;
}

int PASCAL CAsyncSocket::GetLastError() { return t_lastError; }
