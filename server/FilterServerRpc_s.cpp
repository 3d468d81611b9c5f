// Server stubs of FilterServerRpc: unmarshal the request in place (in the
// sender's data representation), call the operation, marshal the reply.
// Data that does not fit the layout raises RPC_X_BAD_STUB_DATA.
#include "FilterServerRpc.h"

namespace {

void Reply(PRPC_MESSAGE msg, size_t size) {
    msg->BufferLength = static_cast<unsigned int>(size);
    RPC_STATUS status = I_RpcGetBuffer(msg);
    if (status != RPC_S_OK) RpcRaiseException(status);
}

NdrReader RequestReader(PRPC_MESSAGE msg) {
    return NdrReader(msg->Buffer, msg->BufferLength, msg->DataRepresentation);
}

unsigned char* U(char* s) {
    return reinterpret_cast<unsigned char*>(s);
}

RPC_DISPATCH_FUNCTION kDispatch[] = {FilterServerRpc_AddLogLine, FilterServerRpc_GetSpamProps,
                                     FilterServerRpc_LearnWords};
RPC_DISPATCH_TABLE kDispatchTable = {kFilterServerRpcProcCount, kDispatch, 0};
RPC_SERVER_INTERFACE kServerInterface = {
    sizeof(RPC_SERVER_INTERFACE),
    FilterServerRpc_InterfaceId,
    {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, {2, 0}},
    &kDispatchTable,
    0,
    nullptr,
    nullptr,
    nullptr,
    0};

}  // namespace

RPC_IF_HANDLE FilterServerRpc_v1_0_s_ifspec = &kServerInterface;

void FilterServerRpc_AddLogLine(PRPC_MESSAGE msg) {
    NdrReader r = RequestReader(msg);
    char* text = nullptr;
    if (!UnmarshalAddLogLineRequest(r, text)) RpcRaiseException(RPC_X_BAD_STUB_DATA);
    LONG result = AddLogLine(U(text));
    Reply(msg, kResultReplySize);
    NdrWriter w(msg->Buffer, msg->BufferLength);
    MarshalResultReply(w, result);
    msg->BufferLength = static_cast<unsigned int>(w.Size());
}

void FilterServerRpc_GetSpamProps(PRPC_MESSAGE msg) {
    NdrReader r = RequestReader(msg);
    WordListRequest req{};
    if (!UnmarshalWordListRequest(r, req)) RpcRaiseException(RPC_X_BAD_STUB_DATA);
    double probability = 0;
    LONG result = GetSpamProps(U(req.clientTag), U(req.clientName), U(req.subject), U(req.wordList),
                               req.number, &probability);
    Reply(msg, kGetSpamPropsReplySize);
    NdrWriter w(msg->Buffer, msg->BufferLength);
    MarshalGetSpamPropsReply(w, probability, result);
    msg->BufferLength = static_cast<unsigned int>(w.Size());
}

void FilterServerRpc_LearnWords(PRPC_MESSAGE msg) {
    NdrReader r = RequestReader(msg);
    WordListRequest req{};
    if (!UnmarshalWordListRequest(r, req)) RpcRaiseException(RPC_X_BAD_STUB_DATA);
    LONG result = LearnWords(U(req.clientTag), U(req.clientName), U(req.subject), U(req.wordList),
                             req.number);
    Reply(msg, kResultReplySize);
    NdrWriter w(msg->Buffer, msg->BufferLength);
    MarshalResultReply(w, result);
    msg->BufferLength = static_cast<unsigned int>(w.Size());
}
