// InitServer and the orderly stop.
#include "ServerStartup.h"

#include <windows.h>
#include <winuser.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "ServerOperations.h"
#include "ServiceMode.h"
#include "Tools.h"
#include "winlayer/machine.h"

namespace {

typedef RPC_STATUS(RPC_ENTRY* PFN_RpcServerRegisterIf2)(RPC_IF_HANDLE, UUID*, RPC_MGR_EPV*,
                                                        unsigned int, unsigned int, unsigned int,
                                                        RPC_IF_CALLBACK_FN*);

std::unique_ptr<winlayer::FileLock> g_dataLock;
std::atomic<bool> g_listening{false};
std::atomic<bool> g_stopRequested{false};
std::atomic<DWORD> g_loopThread{0};
std::mutex g_shutdownMutex;
bool g_shutdownDone = false;

// Serves what other threads send to this one while it waits.
void PumpMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

RPC_STATUS RegisterInterface(HMODULE rpcrt) {
    auto registerIf2 = rpcrt ? reinterpret_cast<PFN_RpcServerRegisterIf2>(
                                   GetProcAddress(rpcrt, "RpcServerRegisterIf2"))
                             : nullptr;
    RPC_STATUS status;
    if (registerIf2) {
        status = registerIf2(FilterServerRpc_v1_0_s_ifspec, nullptr, nullptr,
                             RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, 1234, 0xFFFFFFFFu, nullptr);
        if (status != RPC_S_OK)
            status = registerIf2(FilterServerRpc_v1_0_s_ifspec, nullptr, nullptr, 0, 1234,
                                 0xFFFFFFFFu, nullptr);
        if (status != RPC_S_OK)
            status = RpcServerRegisterIf(FilterServerRpc_v1_0_s_ifspec, nullptr, nullptr);
    } else {
        status = RpcServerRegisterIf(FilterServerRpc_v1_0_s_ifspec, nullptr, nullptr);
        if (status != RPC_S_OK)
            status = RpcServerRegisterIf(FilterServerRpc_v1_0_s_ifspec, nullptr, nullptr);
    }
    return status;
}

RPC_STATUS StartRpcServer(HMODULE rpcrt) {
    // The endpoint first: a second instance stops here, before it touches
    // the data files.
    RPC_STATUS status = RpcServerUseProtseqEpA((RPC_CSTR)FILTERSERVERRPC_PROTSEQ, 1,
                                               (RPC_CSTR)FILTERSERVERRPC_ENDPOINT, nullptr);
    if (status == RPC_S_DUPLICATE_ENDPOINT) {
        PostQuitMessage(0);
        return status;
    }
    if (status != RPC_S_OK) return status;
    // An instance with another endpoint mapping may run from the same folder.
    auto lock =
        std::make_unique<winlayer::FileLock>(GetModuleRelativePath(SERVER_LOCK_FILE), false);
    if (!lock->Held()) {
        // Say which it is: another instance, or a folder that takes no lock file.
        std::string text = lock->Busy() ? std::string("Another Korvane is running from this folder")
                                        : "Can not create the lock file " +
                                              GetModuleRelativePath(SERVER_LOCK_FILE);
        printf("%s\r\n", text.c_str());
        fflush(stdout);
        WriteServerLog(text.c_str(), false);
        return lock->Busy() ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_ACCESS_DENIED;
    }
    g_dataLock = std::move(lock);
    OpenDatabases();
    status = RegisterInterface(rpcrt);
    if (status != RPC_S_OK) return status;
    RPC_BINDING_VECTOR* bindings = nullptr;
    status = RpcServerInqBindings(&bindings);
    if (status != RPC_S_OK) return status;
    status = RpcEpRegisterA(FilterServerRpc_v1_0_s_ifspec, bindings, nullptr,
                            (RPC_CSTR) "Dravelin Server");
    RpcBindingVectorFree(&bindings);
    if (status != RPC_S_OK) return status;
    status = RpcServerListen(1, 1, TRUE);
    if (status != RPC_S_OK) return status;
    g_listening = true;
    return RPC_S_OK;
}

}  // namespace

bool RpcFailed(RPC_STATUS status) {
    if (status == 0) return false;
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, status, 0, text, sizeof text, nullptr);
    return true;
}

RPC_STATUS InitServer() {
    HMODULE rpcrt = nullptr;
    RPC_STATUS status;
    try {
        rpcrt = LoadLibraryA("Rpcrt4.dll");
        status = StartRpcServer(rpcrt);
    } catch (...) {
        MessageBoxA(nullptr, "Fatal error in InitServer", "KesperServerThread", MB_OK);
        status = RPC_S_INTERNAL_ERROR;
    }
    if (rpcrt) FreeLibrary(rpcrt);
    return status;
}

void SetServerLoopThread(DWORD threadId) {
    g_loopThread = threadId;
}

bool ServerStopRequested() {
    return g_stopRequested.load();
}

void RequestServerStop() {
    g_stopRequested = true;
    if (g_listening) RpcMgmtStopServerListening(nullptr);
    if (DWORD thread = g_loopThread.load()) PostThreadMessageA(thread, WM_QUIT, 0, 0);
}

void ShutdownServer() {
    std::lock_guard<std::mutex> guard(g_shutdownMutex);
    if (g_shutdownDone) return;
    g_shutdownDone = true;
    // No line goes to a window from here on.
    ClearActivityList(PumpMessages);
    if (g_listening.exchange(false)) {
        RpcMgmtStopServerListening(nullptr);
        RpcMgmtWaitServerListen();
    }
    CloseDatabases();
    g_dataLock.reset();
}

std::string ProgramPath() {
    char path[512] = {0};
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path - 1);
    return std::string(path, n < sizeof path ? n : sizeof path - 1);
}
