// Sockets of the class library: AfxSocketInit and CAsyncSocket over BSD
// sockets, blocking, IPv4. Nothing in this system's windows uses the
// notification callbacks; they are declared for derived classes.
#pragma once

#include "afxwin.h"

BOOL AFXAPI AfxSocketInit(void* data = nullptr);

class CAsyncSocket : public CObject {
public:
    DECLARE_DYNAMIC(CAsyncSocket)
    CAsyncSocket() = default;
    ~CAsyncSocket() override;
    intptr_t m_hSocket = -1;
    // Creates a socket bound to the port (0: any) and address (null: loopback
    // for nothing in particular, "0.0.0.0" for all).
    BOOL Create(UINT port = 0, int type = 1 /* SOCK_STREAM */, long events = 0, LPCSTR address = nullptr);
    BOOL Connect(LPCSTR host, UINT port);
    BOOL Listen(int backlog = 5);
    BOOL Accept(CAsyncSocket& connected);
    int Send(const void* buf, int len, int flags = 0);
    int Receive(void* buf, int len, int flags = 0);
    BOOL GetSockName(CString& address, UINT& port);
    virtual void Close();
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
