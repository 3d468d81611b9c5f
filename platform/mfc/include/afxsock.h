// Sockets of the class library: AfxSocketInit and CAsyncSocket over the
// Windows Sockets of the platform base, IPv4, blocking. Nothing in this
// system's windows uses the notification callbacks; they are declared for
// derived classes.
#pragma once

#include <winsock2.h>

#include "afxwin.h"

BOOL AFXAPI AfxSocketInit(WSADATA* data = nullptr);

class CAsyncSocket : public CObject {
public:
    DECLARE_DYNAMIC(CAsyncSocket)
    CAsyncSocket() = default;
    ~CAsyncSocket() override;
    SOCKET m_hSocket = INVALID_SOCKET;
    // Creates a socket bound to the port (0: any) and address (null: all).
    BOOL Create(UINT port = 0, int type = SOCK_STREAM, long events = 0, LPCSTR address = nullptr);
    BOOL Connect(LPCSTR host, UINT port);
    BOOL Listen(int backlog = 5);
    BOOL Accept(CAsyncSocket& connected);
    int Send(const void* buf, int len, int flags = 0);
    int Receive(void* buf, int len, int flags = 0);
    BOOL GetSockName(CString& address, UINT& port);
    virtual void Close();
    // The Windows Sockets code of the calling thread's last failure.
    static int PASCAL GetLastError();
    virtual void OnReceive(int error) {}
    virtual void OnSend(int error) {}
    virtual void OnAccept(int error) {}
    virtual void OnConnect(int error) {}
    virtual void OnClose(int error) {}
};

class CSocket : public CAsyncSocket {
public:
    DECLARE_DYNAMIC(CSocket)
};
