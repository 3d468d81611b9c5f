// The client of the filter server; see FilterServerClient.h.
#include "FilterServerClient.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Serialises InitClient calls.
std::mutex g_bindLock;

RPC_STATUS BindTo(const std::string& host, const std::string& endpoint, handle_t& binding) {
    RPC_CSTR text = nullptr;
    RPC_STATUS status =
        RpcStringBindingComposeA(nullptr, (RPC_CSTR)FILTERSERVERRPC_PROTSEQ, (RPC_CSTR)host.c_str(),
                                 (RPC_CSTR)endpoint.c_str(), nullptr, &text);
    if (status != RPC_S_OK) return status;
    status = RpcBindingFromStringBindingA(text, &binding);
    RpcStringFreeA(&text);
    return status;
}

// The computer name for clientName; "" when it cannot be read.
void ComputerName(char (&name)[128]) {
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) name[0] = 0;
    name[sizeof name - 1] = 0;
}

unsigned char* U(const char* s) {
    return reinterpret_cast<unsigned char*>(const_cast<char*>(s));
}

}  // namespace

RPC_STATUS BindFilterServer(const char* server, handle_t* binding) {
    *binding = nullptr;
    std::string address = server ? server : "";
    std::string endpoint = FILTERSERVERRPC_ENDPOINT;
    size_t colon = address.rfind(':');
    if (colon != std::string::npos) {
        endpoint = address.substr(colon + 1);
        address.resize(colon);
    }
    RPC_STATUS status = BindTo(address, endpoint, *binding);
    if (status != RPC_S_OK) status = BindTo(address, FILTERSERVERRPC_ENDPOINT, *binding);
    if (status != RPC_S_OK) *binding = nullptr;
    return status;
}

RPC_STATUS InitClient(const char* server) {
    std::lock_guard<std::mutex> lock(g_bindLock);
    handle_t binding = nullptr;
    RPC_STATUS status = BindFilterServer(server, &binding);
    if (status == RPC_S_OK) RpcMgmtSetComTimeout(binding, RPC_C_BINDING_MAX_TIMEOUT);
    // A failed binding replaces the old one too: calls then fail and the
    // extension scores locally.
    ReplaceFilterServerBinding(binding);
    return RpcSucceeded("InitClient", status) ? RPC_S_OK : status;
}

bool RpcSucceeded(const char*, RPC_STATUS status) {
    return status == RPC_S_OK;
}

RPC_STATUS ClassifyOnServer(const char* wordList, const char* subject, LONG numWords,
                            double* probability) {
    char name[128];
    ComputerName(name);
    RpcTryExcept {
        double p = 0;
        GetSpamProps(U(""), U(name), U(subject), U(wordList), numWords, &p);
        if (probability) *probability = p;
    }
    RpcExcept(1) {
        return RpcExceptionCode();
    }
    RpcEndExcept;
    return RPC_S_OK;
}

RPC_STATUS LearnOnServer(LONG kind, const char* wordList, const char* subject, LONG* result) {
    char name[128];
    ComputerName(name);
    RpcTryExcept {
        LONG r = LearnWords(U(""), U(name), U(subject), U(wordList), kind);
        if (result) *result = r;
    }
    RpcExcept(1) {
        return RpcExceptionCode();
    }
    RpcEndExcept;
    return RPC_S_OK;
}

RPC_STATUS TestServerConnection(const char* server, const char* text, DWORD timeoutMs) {
    handle_t binding = nullptr;
    RPC_STATUS status = BindFilterServer(server, &binding);
    if (status == RPC_S_OK)
        status = RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, timeoutMs);
    if (status == RPC_S_OK) {
        RpcTryExcept {
            AddLogLine(binding, U(text));
        }
        RpcExcept(1) {
            status = RpcExceptionCode();
        }
        RpcEndExcept;
    }
    if (binding) RpcBindingFree(&binding);
    return status;
}

void AppendWordList(const WordCountMap& words, std::string& out) {
    char count[16];
    for (const auto& [word, n] : words) {
        out += word;
        out += '\x01';
        snprintf(count, sizeof count, "%d", static_cast<int>(n));
        out += count;
        out += '\x02';
    }
}

void* __RPC_USER midl_user_allocate(size_t size) {
    return malloc(size);
}
void __RPC_USER midl_user_free(void* p) {
    free(p);
}
