// The service control manager.
//
// The service database is the registry key HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\<name>" (values DisplayName, ImagePath,
// Type, Start, ErrorControl, ObjectName). A running service's process owns
// "services/<name>.sock" in the machine directory, on which its dispatcher
// takes controls, and writes its status to "services/<name>.status".
// StartServiceA starts the binary path in the background with the variable
// WINLAYER_SERVICE_NAME set; StartServiceCtrlDispatcherA fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in a process not started so.
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

WINLAYER_DECLARE_HANDLE(SC_HANDLE);
typedef SC_HANDLE* LPSC_HANDLE;
WINLAYER_DECLARE_HANDLE(SERVICE_STATUS_HANDLE);

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
#define SC_MANAGER_ALL_ACCESS 0xF003F

#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
#define SERVICE_ALL_ACCESS 0xF01FF
#ifndef DELETE
#define DELETE 0x00010000
#endif
#define MAXIMUM_ALLOWED 0x02000000

#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
#define SERVICE_WIN32 0x00000030
#define SERVICE_INTERACTIVE_PROCESS 0x00000100

#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004

#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001

#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005

#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004

#define SERVICE_ACTIVE 0x00000001
#define SERVICE_INACTIVE 0x00000002
#define SERVICE_STATE_ALL 0x00000003

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _ENUM_SERVICE_STATUSA {
    LPSTR lpServiceName;
    LPSTR lpDisplayName;
    SERVICE_STATUS ServiceStatus;
} ENUM_SERVICE_STATUSA, *LPENUM_SERVICE_STATUSA;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef void(WINAPI* LPHANDLER_FUNCTION)(DWORD control);

typedef struct _SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
SC_HANDLE CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR displayName, DWORD access, DWORD type,
                         DWORD start, DWORD errorControl, LPCSTR binaryPath, LPCSTR loadOrderGroup,
                         LPDWORD tagId, LPCSTR dependencies, LPCSTR account, LPCSTR password);
SC_HANDLE OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE h);
// Size probe (buffer too small, or null): ERROR_MORE_DATA with needed = the
// bytes the rest needs; resume continues after the entries returned.
BOOL EnumServicesStatusA(SC_HANDLE scm, DWORD type, DWORD state, LPENUM_SERVICE_STATUSA services,
                         DWORD bufSize, LPDWORD needed, LPDWORD returned, LPDWORD resume);
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// Window stations and desktops: recorded stand-ins (one station "WinSta0"
// with the desktop "Default"); also offered through "USER32.DLL".
#define WINSTA_ALL_ACCESS 0x37F
HWINSTA GetProcessWindowStation();
BOOL SetProcessWindowStation(HWINSTA ws);
HWINSTA OpenWindowStationA(LPCSTR name, BOOL inherit, DWORD access);
BOOL CloseWindowStation(HWINSTA ws);
HDESK OpenDesktopA(LPCSTR name, DWORD flags, BOOL inherit, DWORD access);
HDESK GetThreadDesktop(DWORD threadId);
BOOL SetThreadDesktop(HDESK desk);
BOOL CloseDesktop(HDESK desk);
typedef BOOL(CALLBACK* WINSTAENUMPROCA)(LPSTR name, LPARAM lParam);
typedef BOOL(CALLBACK* DESKTOPENUMPROCA)(LPSTR name, LPARAM lParam);
BOOL EnumWindowStationsA(WINSTAENUMPROCA proc, LPARAM lParam);
BOOL EnumDesktopsA(HWINSTA ws, DESKTOPENUMPROCA proc, LPARAM lParam);
BOOL EnumDesktopWindows(HDESK desk, void* proc, LPARAM lParam);

#ifdef __cplusplus
}  // extern "C"
#endif
