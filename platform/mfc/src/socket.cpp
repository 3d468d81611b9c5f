// CAsyncSocket over the Windows Sockets of the platform base.
#include <afxsock.h>

#include <cstring>

IMPLEMENT_DYNAMIC(CAsyncSocket, CObject)
IMPLEMENT_DYNAMIC(CSocket, CAsyncSocket)

namespace {
// A numeric address or a host name; null or empty is the loopback address.
bool Resolve(LPCSTR host, UINT port, sockaddr_in* a) {
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<u_short>(port));
    if (!host || !*host) {
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    unsigned long numeric = inet_addr(host);
    if (numeric != INADDR_NONE || strcmp(host, "255.255.255.255") == 0) {
        a->sin_addr.s_addr = static_cast<ULONG>(numeric);
        return true;
    }
    hostent* h = gethostbyname(host);
    if (!h || !h->h_addr_list || !h->h_addr_list[0]) return false;
    memcpy(&a->sin_addr, h->h_addr_list[0], 4);
    return true;
}
}  // namespace

BOOL AFXAPI AfxSocketInit(WSADATA* data) {
    WSADATA local;
    return WSAStartup(MAKEWORD(2, 2), data ? data : &local) == 0;
}

CAsyncSocket::~CAsyncSocket() { Close(); }

BOOL CAsyncSocket::Create(UINT port, int type, long, LPCSTR address) {
    Close();
    SOCKET s = socket(AF_INET, type == SOCK_DGRAM ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return FALSE;
    DWORD one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a;
    if (!Resolve(address ? address : "0.0.0.0", port, &a) ||
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return FALSE;
    }
    m_hSocket = s;
    return TRUE;
}

BOOL CAsyncSocket::Connect(LPCSTR host, UINT port) {
    sockaddr_in a;
    if (m_hSocket == INVALID_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    if (!Resolve(host, port, &a)) return FALSE;
    return connect(m_hSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

BOOL CAsyncSocket::Listen(int backlog) { return listen(m_hSocket, backlog) == 0; }

BOOL CAsyncSocket::Accept(CAsyncSocket& connected) {
    SOCKET c = accept(m_hSocket, nullptr, nullptr);
    if (c == INVALID_SOCKET) return FALSE;
    connected.Close();
    connected.m_hSocket = c;
    return TRUE;
}

int CAsyncSocket::Send(const void* buf, int len, int flags) {
    return send(m_hSocket, static_cast<const char*>(buf), len, flags);
}

int CAsyncSocket::Receive(void* buf, int len, int flags) {
    return recv(m_hSocket, static_cast<char*>(buf), len, flags);
}

BOOL CAsyncSocket::GetSockName(CString& address, UINT& port) {
    sockaddr_in a;
    int len = sizeof a;
    if (getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0) return FALSE;
    address = inet_ntoa(a.sin_addr);
    port = ntohs(a.sin_port);
    return TRUE;
}

void CAsyncSocket::Close() {
    if (m_hSocket != INVALID_SOCKET) closesocket(m_hSocket);
    m_hSocket = INVALID_SOCKET;
}

int PASCAL CAsyncSocket::GetLastError() { return WSAGetLastError(); }
