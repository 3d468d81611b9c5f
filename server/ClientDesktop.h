// Attaching the calling thread to a client's window station and desktop,
// and going back to the saved ones. Nothing in the program calls these.
#pragma once

#include <rpc.h>
#include <windows.h>

class CClientDesktop {
public:
    bool ConnectToDesktop(RPC_BINDING_HANDLE binding, const char* station, const char* desktop);
    int DisconnectFromDesktop();

    HWINSTA savedStation = nullptr;
    DWORD threadId = 0;
    HDESK savedDesktop = nullptr;
    HWINSTA openedStation = nullptr;
    HDESK openedDesktop = nullptr;
};

// A message box for the interactive user (MB_SERVICE_NOTIFICATION).
void ServiceMessageBox(const char* text);
