// Client stubs of FilterServerRpc: marshal, call over the process-wide
// binding, unmarshal. A failed call raises its RPC status.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "FilterServerClient.h"
#include "FilterServerRpc.h"

handle_t hFilterServerRpcBinding = nullptr;

namespace {

// Held shared by a call from reading the process-wide handle until the run
// time holds the call's own reference to that binding, and alone while the
// handle is replaced: a handle is never freed between a call's reading it
// and its use.
std::shared_mutex g_bindingUse;

const RPC_CLIENT_INTERFACE kClientInterface = {
    sizeof(RPC_CLIENT_INTERFACE),
    FilterServerRpc_InterfaceId,
    {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}},
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0};

// Frees the message's buffers however the call ends.
struct MessageBuffers {
    RPC_MESSAGE& msg;
    ~MessageBuffers() { I_RpcFreeBuffer(&msg); }
};

// Calls over binding, or over the process-wide binding when it is null.
template <class Fill, class Read>
void CallProcedure(handle_t binding, unsigned proc, size_t size, Fill fill, Read read) {
    RPC_MESSAGE msg{};
    msg.RpcInterfaceInformation = const_cast<RPC_CLIENT_INTERFACE*>(&kClientInterface);
    msg.ProcNum = proc;
    msg.BufferLength = static_cast<unsigned int>(size);
    RPC_STATUS status;
    {
        std::shared_lock<std::shared_mutex> use(g_bindingUse);
        msg.Handle = binding ? binding : std::atomic_ref<handle_t>(hFilterServerRpcBinding).load();
        status = I_RpcGetBuffer(&msg);
    }
    if (status != RPC_S_OK) RpcRaiseException(status);
    MessageBuffers buffers{msg};
    NdrWriter w(msg.Buffer, msg.BufferLength);
    fill(w);
    if (w.Overflow()) RpcRaiseException(RPC_S_INTERNAL_ERROR);
    msg.BufferLength = static_cast<unsigned int>(w.Size());
    status = I_RpcSendReceive(&msg);
    if (status != RPC_S_OK) RpcRaiseException(status);
    NdrReader r(msg.Buffer, msg.BufferLength, msg.DataRepresentation);
    if (!read(r)) RpcRaiseException(RPC_X_BAD_STUB_DATA);
}

char* Str(unsigned char* s) {
    return reinterpret_cast<char*>(s);
}

LONG CallWordListProcedure(unsigned proc, WordListRequest req, double* probability) {
    LONG result = 0;
    CallProcedure(
        nullptr, proc, WordListRequestSize(req),
        [&](NdrWriter& w) { MarshalWordListRequest(w, req); },
        [&](NdrReader& r) {
            if (proc != kProcGetSpamProps) return UnmarshalResultReply(r, result);
            double p = 0;
            if (!UnmarshalGetSpamPropsReply(r, p, result)) return false;
            *probability = p;
            return true;
        });
    return result;
}

}  // namespace

RPC_STATUS CopyFilterServerBinding(handle_t* copy) {
    *copy = nullptr;
    std::shared_lock<std::shared_mutex> use(g_bindingUse);
    handle_t binding = std::atomic_ref<handle_t>(hFilterServerRpcBinding).load();
    return binding ? RpcBindingCopy(binding, copy) : RPC_S_INVALID_BINDING;
}

void ReplaceFilterServerBinding(handle_t binding) {
    handle_t old;
    {
        std::unique_lock<std::shared_mutex> replace(g_bindingUse);
        old = std::atomic_ref<handle_t>(hFilterServerRpcBinding).exchange(binding);
    }
    // Calls already under way hold their own reference to the old binding.
    if (old) RpcBindingFree(&old);
}

RPC_IF_HANDLE FilterServerRpc_v1_0_c_ifspec = const_cast<RPC_CLIENT_INTERFACE*>(&kClientInterface);

LONG AddLogLine(unsigned char* text) {
    return AddLogLine(nullptr, text);
}

LONG AddLogLine(handle_t binding, unsigned char* text) {
    if (!text) RpcRaiseException(RPC_X_NULL_REF_POINTER);
    LONG result = 0;
    CallProcedure(
        binding, kProcAddLogLine, AddLogLineRequestSize(Str(text)),
        [&](NdrWriter& w) { MarshalAddLogLineRequest(w, Str(text)); },
        [&](NdrReader& r) { return UnmarshalResultReply(r, result); });
    return result;
}

LONG GetSpamProps(unsigned char* clientTag, unsigned char* clientName, unsigned char* subject,
                  unsigned char* wordList, LONG numWords, double* probability) {
    if (!clientTag || !clientName || !subject || !wordList || !probability)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    return CallWordListProcedure(
        kProcGetSpamProps, {Str(clientTag), Str(clientName), Str(subject), Str(wordList), numWords},
        probability);
}

LONG LearnWords(unsigned char* clientTag, unsigned char* clientName, unsigned char* subject,
                unsigned char* wordList, LONG kind) {
    if (!clientTag || !clientName || !subject || !wordList)
        RpcRaiseException(RPC_X_NULL_REF_POINTER);
    return CallWordListProcedure(
        kProcLearnWords, {Str(clientTag), Str(clientName), Str(subject), Str(wordList), kind},
        nullptr);
}
