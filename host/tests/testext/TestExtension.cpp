// An extension that records every call the client makes into a log file of
// the machine directory (testext/calls.log), for the client's tests. Lines
// of testext/config change what it answers:
//   decline <context>    Install answers S_FALSE in that context
//   stall <seconds>      the new-mail callback logs "stalled <pid>" and
//                        sleeps that long before it returns
//   dialog 1             the menu command shows a box (OK, Cancel) and logs
//                        "box <answer>" once it is closed
//   installbox 1         Install in the session context shows a box (OK)
//                        and logs "installbox <answer>"
//   newmailbox 1         the new-mail callback asks (Yes, No) and logs
//                        "newmail box <answer>"
//   rpc <port>           the new-mail callback calls a server on loopback
//                        at that port and logs "rpc <status>"
#include <exchext.h>
#include <mapiutil.h>
#include <rpc.h>
#include <rpcndr.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "winlayer/machine.h"
#include "winlayer/modules.h"

namespace {

std::mutex g_logMu;

void Log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_logMu);
    if (FILE* f = fopen(winlayer::MachinePath("testext/calls.log").c_str(), "a")) {
        fprintf(f, "%s\n", line);
        fclose(f);
    }
}

unsigned Setting(const std::string& name) {
    std::ifstream in(winlayer::MachinePath("testext/config"));
    std::string word;
    unsigned value = 0;
    while (in >> word >> value)
        if (word == name) return value;
    return 0;
}

std::set<ULONG> Declined() {
    std::set<ULONG> out;
    std::ifstream in(winlayer::MachinePath("testext/config"));
    std::string word;
    ULONG context;
    while (in >> word >> context)
        if (word == "decline") out.insert(context);
    return out;
}

// One call of an interface of no server's, to 127.0.0.1 at port, with
// the longest finite time-out; the run time's status.
RPC_STATUS CallServer(unsigned port) {
    static RPC_CLIENT_INTERFACE itf = {
        sizeof(RPC_CLIENT_INTERFACE),
        {{0x6b1f2d3c, 0x4e5a, 0x4b6c, {0x8d, 0x7e, 0x9f, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e}}, {1, 0}},
        {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}},
        nullptr,
        0,
        nullptr,
        0,
        nullptr,
        0};
    std::string text = "ncacn_ip_tcp:127.0.0.1[" + std::to_string(port) + "]";
    RPC_BINDING_HANDLE binding = nullptr;
    RPC_STATUS s = RpcBindingFromStringBindingA(
        reinterpret_cast<RPC_CSTR>(const_cast<char*>(text.c_str())), &binding);
    if (s != RPC_S_OK) return s;
    RpcMgmtSetComTimeout(binding, RPC_C_BINDING_MAX_TIMEOUT);
    RPC_MESSAGE msg{};
    msg.Handle = binding;
    msg.RpcInterfaceInformation = &itf;
    msg.BufferLength = 4;
    s = I_RpcGetBuffer(&msg);
    if (s == RPC_S_OK) {
        memset(msg.Buffer, 0, 4);
        s = I_RpcSendReceive(&msg);
        I_RpcFreeBuffer(&msg);
    }
    RpcBindingFree(&binding);
    return s;
}

// The session's store and inbox, for the new-mail callback.
struct Session {
    IMAPISession* session = nullptr;
    IMsgStore* store = nullptr;
    IMAPIFolder* inbox = nullptr;
    IMAPIAdviseSink* sink = nullptr;
    ULONG_PTR connection = 0;
} g_session;

LONG STDAPICALLTYPE OnNewMail(LPVOID, ULONG count, LPNOTIFICATION notifications) {
    Log("newmail %lu", static_cast<unsigned long>(count));
    for (ULONG i = 0; i < count; ++i) {
        if (notifications[i].ulEventType != fnevNewMail || !g_session.inbox) continue;
        auto& n = notifications[i].info.newmail;
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        if (FAILED(g_session.inbox->OpenEntry(n.cbEntryID, n.lpEntryID, nullptr, MAPI_BEST_ACCESS,
                                              &type, &unk))) {
            Log("  cannot open");
            continue;
        }
        auto* m = static_cast<IMessage*>(static_cast<void*>(unk));
        LPSPropValue v = nullptr;
        Log("  subject %s", HrGetOneProp(m, PR_SUBJECT, &v) == S_OK ? v->Value.lpszA : "(none)");
        MAPIFreeBuffer(v);
        m->Release();
    }
    if (Setting("newmailbox"))
        Log("newmail box %d", MessageBoxA(nullptr, "Nachricht l\xF6schen?", "Test", MB_YESNO));
    if (unsigned port = Setting("rpc")) {
        Log("rpc waiting");
        Log("rpc %ld", static_cast<long>(CallServer(port)));
    }
    if (unsigned seconds = Setting("stall")) {
        Log("stalled %d", static_cast<int>(GetCurrentProcessId()));
        Sleep(seconds * 1000);
    }
    return 0;
}

void OpenSession(IExchExtCallback* callback) {
    if (callback->GetSession(&g_session.session, nullptr) != S_OK) return;
    if (callback->GetObject(&g_session.store, nullptr) != S_OK || !g_session.store) return;
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    if (g_session.store->GetReceiveFolder(const_cast<char*>(""), 0, &cb, &eid, nullptr) == S_OK) {
        ULONG type = 0;
        LPUNKNOWN unk = nullptr;
        if (g_session.store->OpenEntry(cb, eid, nullptr, MAPI_BEST_ACCESS, &type, &unk) == S_OK)
            g_session.inbox = static_cast<IMAPIFolder*>(static_cast<void*>(unk));
        MAPIFreeBuffer(eid);
    }
    HrAllocAdviseSink(OnNewMail, nullptr, &g_session.sink);
    g_session.store->Advise(0, nullptr, fnevNewMail, g_session.sink, &g_session.connection);
}

void CloseSession() {
    if (g_session.store && g_session.connection) {
        Log("unadvise %s",
            g_session.store->Unadvise(g_session.connection) == S_OK ? "ok" : "not found");
    }
    if (g_session.sink) g_session.sink->Release();
    if (g_session.inbox) g_session.inbox->Release();
    if (g_session.store) g_session.store->Release();
    if (g_session.session) {
        LPMAPITABLE table = nullptr;
        bool alive = g_session.session->GetMsgStoresTable(0, &table) == S_OK;
        if (table) table->Release();
        Log("session %s", alive ? "alive" : "gone");
        g_session.session->Release();
    }
    g_session = Session{};
}

class CTestExt;

class CTestCommands : public IExchExtCommands {
public:
    explicit CTestCommands(CTestExt* owner) : owner_(owner) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP InstallCommands(LPEXCHEXTCALLBACK callback, HWND, HMENU, UINT* base, LPTBENTRY,
                                 UINT, ULONG) override {
        Log("commands base=%u", *base);
        HMENU tools = nullptr;
        if (callback->GetMenuPos(134, &tools, nullptr, nullptr, 0) != S_OK || !tools) {
            Log("  no tools menu");
            return S_FALSE;
        }
        AppendMenuA(tools, MF_SEPARATOR, *base, nullptr);
        AppendMenuA(tools, MF_STRING, *base + 1, "Testerweiterung");
        command_ = *base + 1;
        *base += 2;
        return S_FALSE;
    }
    STDMETHODIMP_(VOID) InitMenu(LPEXCHEXTCALLBACK) override {}
    STDMETHODIMP DoCommand(LPEXCHEXTCALLBACK callback, UINT id) override {
        HWND window = nullptr;
        callback->GetWindow(&window);
        Log("command %u window=%s", id, window ? "yes" : "no");
        if (id == command_ && Setting("dialog"))
            Log("box %d", MessageBoxA(window, "Testerweiterung", "Test", MB_OKCANCEL));
        return id == command_ ? S_OK : S_FALSE;
    }
    STDMETHODIMP Help(LPEXCHEXTCALLBACK, UINT id) override {
        return id == command_ ? S_OK : S_FALSE;
    }
    STDMETHODIMP QueryHelpText(UINT id, ULONG kind, LPTSTR buffer, UINT size) override {
        if (id != command_) return S_FALSE;
        Log("helptext %u kind=%lu", id, static_cast<unsigned long>(kind));
        if (kind == EECQHT_STATUS)
            lstrcpynA(buffer, "Testet die Erweiterung", static_cast<int>(size));
        if (kind == EECQHT_TOOLTIP) lstrcpynA(buffer, "Test", static_cast<int>(size));
        return S_OK;
    }
    STDMETHODIMP QueryButtonInfo(ULONG, UINT, LPTBBUTTON, LPTSTR, UINT, ULONG) override {
        return S_FALSE;
    }
    STDMETHODIMP ResetToolbar(ULONG, ULONG) override { return S_OK; }

private:
    CTestExt* owner_;
    UINT command_ = 0;
};

class CTestExt final : public IExchExt {
public:
    CTestExt() : commands_(this) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IExchExt) {
            *out = static_cast<IExchExt*>(this);
        } else if (iid == IID_IExchExtCommands) {
            Log("query commands %lu", static_cast<unsigned long>(context_));
            *out = &commands_;
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --refs_;
        if (n == 0) {
            Log("release %lu", static_cast<unsigned long>(context_));
            if (context_ == EECONTEXT_SESSION) CloseSession();
            delete this;
        }
        return n;
    }
    STDMETHODIMP Install(LPEXCHEXTCALLBACK callback, ULONG context, ULONG flags) override {
        context_ = context;
        ULONG version = 0;
        callback->GetVersion(&version, EECBGV_GETBUILDVERSION);
        bool ours = (version & EECBGV_BUILDVERSION_MAJOR_MASK) == EECBGV_BUILDVERSION_MAJOR;
        bool declined = !ours || Declined().count(context);
        Log("install %lu version=%08lX -> %s", static_cast<unsigned long>(context),
            static_cast<unsigned long>(version), declined ? "S_FALSE" : "S_OK");
        if (declined) return S_FALSE;
        if (context == EECONTEXT_SESSION) {
            OpenSession(callback);
            if (Setting("installbox"))
                Log("installbox %d", MessageBoxA(nullptr,
                                                 "Wortdatei besch\xE4"
                                                 "digt",
                                                 "Test", MB_OK));
        }
        return S_OK;
    }

private:
    ~CTestExt() = default;
    CTestCommands commands_;
    ULONG refs_ = 1;
    ULONG context_ = 0;
};

STDMETHODIMP CTestCommands::QueryInterface(REFIID iid, void** out) {
    return owner_->QueryInterface(iid, out);
}
STDMETHODIMP_(ULONG) CTestCommands::AddRef() {
    return owner_->AddRef();
}
STDMETHODIMP_(ULONG) CTestCommands::Release() {
    return owner_->Release();
}

struct Unload {
    ~Unload() { Log("unload"); }
} g_unload;

}  // namespace

extern "C" __attribute__((visibility("default"))) LPEXCHEXT ExchEntryPoint() {
    Log("entry");
    return new CTestExt;
}

WINLAYER_EXPORT_ORDINALS({1, "ExchEntryPoint"});
