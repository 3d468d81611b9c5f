#include "ClientDesktop.h"

#include <winsvc.h>
#include <winuser.h>

#include "Tools.h"

void ServiceMessageBox(const char* text) {
    MessageBoxA(nullptr, text, "", MB_SERVICE_NOTIFICATION);
}

bool CClientDesktop::ConnectToDesktop(RPC_BINDING_HANDLE binding, const char* station,
                                      const char* desktop) {
    try {
        GetDesktopWindow();
        const OptionalApis& api = g_optionalApis;
        if (!api.pGetProcessWindowStation || !api.pGetCurrentThreadId || !api.pGetThreadDesktop ||
            !api.pOpenWindowStationA || !api.pSetProcessWindowStation || !api.pOpenDesktopA)
            return false;
        savedStation = api.pGetProcessWindowStation();
        threadId = api.pGetCurrentThreadId();
        savedDesktop = api.pGetThreadDesktop(threadId);
        RpcImpersonateClient(binding);
        openedStation = api.pOpenWindowStationA(station, FALSE, MAXIMUM_ALLOWED);
        if (!openedStation) {
            RpcRevertToSelf();
            return false;
        }
        api.pSetProcessWindowStation(openedStation);
        openedDesktop = api.pOpenDesktopA(desktop, 0, FALSE, MAXIMUM_ALLOWED);
        RpcRevertToSelf();
        if (!openedDesktop) {
            api.pSetProcessWindowStation(savedStation);
            CloseWindowStation(openedStation);
            openedStation = nullptr;
            return false;
        }
        SetThreadDesktop(openedDesktop);
        return true;
    } catch (...) {
        ServiceMessageBox("Catch in ConnectToDesktop");
        return false;
    }
}

int CClientDesktop::DisconnectFromDesktop() {
    SetThreadDesktop(savedDesktop);
    SetProcessWindowStation(savedStation);
    if (openedDesktop) CloseDesktop(openedDesktop);
    if (openedStation) CloseWindowStation(openedStation);
    openedDesktop = nullptr;
    openedStation = nullptr;
    return 0;
}
