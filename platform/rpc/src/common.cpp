// Exceptions of the run time, its message texts and its stand-in module.
#include <new>

#include "rpc.h"
#include "winlayer/modules.h"
#include "winlayer/system.h"

namespace {

// The exception RpcRaiseException throws; it carries the status so that
// I_RpcExceptionCodeOfCurrent can tell a raised status apart from any other exception and give it
// back unchanged.
struct RpcRaised {
    RPC_STATUS code;
};

struct Registration {
    // Runs once, when the namespace-scope object below is constructed during static
    // initialization, so the message texts and the module table exist before main runs.
    Registration() {
        static const struct {
            DWORD code;
            const char* text;
        } kTexts[] = {
            {RPC_S_INVALID_STRING_BINDING, "The string binding is invalid."},
            {RPC_S_INVALID_BINDING, "The binding handle is invalid."},
            {RPC_S_PROTSEQ_NOT_SUPPORTED, "The RPC protocol sequence is not supported."},
            {RPC_S_INVALID_RPC_PROTSEQ, "The RPC protocol sequence is invalid."},
            {RPC_S_INVALID_STRING_UUID,
             "The string universal unique identifier (UUID) is invalid."},
            {RPC_S_INVALID_ENDPOINT_FORMAT, "The endpoint format is invalid."},
            {RPC_S_INVALID_NET_ADDR, "The network address is invalid."},
            {RPC_S_ALREADY_LISTENING, "The RPC server is already listening."},
            {RPC_S_NO_PROTSEQS_REGISTERED, "No protocol sequences have been registered."},
            {RPC_S_NOT_LISTENING, "The RPC server is not listening."},
            {RPC_S_UNKNOWN_IF, "The interface is unknown."},
            {RPC_S_NO_BINDINGS, "There are no bindings."},
            {RPC_S_OUT_OF_RESOURCES,
             "Not enough resources are available to complete this operation."},
            {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
            {RPC_S_SERVER_TOO_BUSY, "The RPC server is too busy to complete this operation."},
            {RPC_S_NO_CALL_ACTIVE, "There is not a remote procedure call active in this thread."},
            {RPC_S_CALL_FAILED, "The remote procedure call failed."},
            {RPC_S_CALL_FAILED_DNE, "The remote procedure call failed and did not execute."},
            {RPC_S_PROTOCOL_ERROR, "A remote procedure call (RPC) protocol error occurred."},
            {RPC_S_UNSUPPORTED_TRANS_SYN,
             "The transfer syntax is not supported by the RPC server."},
            {RPC_S_UNSUPPORTED_TYPE,
             "The universal unique identifier (UUID) type is not supported."},
            {RPC_S_DUPLICATE_ENDPOINT, "The endpoint is a duplicate."},
            {RPC_S_PROCNUM_OUT_OF_RANGE, "The procedure number is out of range."},
            {RPC_S_BINDING_HAS_NO_AUTH,
             "The binding does not contain any authentication information."},
            {EPT_S_NOT_REGISTERED,
             "There are no more endpoints available from the endpoint mapper."},
            {RPC_S_INTERNAL_ERROR, "An internal error occurred in a remote procedure call (RPC)."},
            {RPC_X_NULL_REF_POINTER, "A null reference pointer was passed to the stub."},
            {RPC_X_BAD_STUB_DATA, "The stub received bad data."},
        };
        // Each code gets its text from the table above, one registration per entry.
        for (const auto& t : kTexts) winlayer::RegisterMessageText(t.code, t.text);
        // Only these four functions can be looked up by name under this module name; any other
        // name is not in the table given here.
        winlayer::RegisterModule(
            "Rpcrt4.DLL", {
                              {"RpcImpersonateClient", winlayer::AsFarProc(&RpcImpersonateClient)},
                              {"RpcRevertToSelf", winlayer::AsFarProc(&RpcRevertToSelf)},
                              {"RpcServerRegisterIf2", winlayer::AsFarProc(&RpcServerRegisterIf2)},
                              {"RpcServerRegisterIf", winlayer::AsFarProc(&RpcServerRegisterIf)},
                          });
    }
};
// Constructing this object is what runs the registration; nothing else refers to it.
const Registration registration;

}  // namespace

extern "C" {

void RPC_ENTRY RpcRaiseException(RPC_STATUS exception) {
    // The exception unwinds out of the stub; the server's Dispatch catches it and turns it into a
    // fault through I_RpcExceptionCodeOfCurrent.
    throw RpcRaised{exception};
}

// Must be called from inside a catch handler: the bare throw rethrows the exception being handled,
// and with none active the program terminates.
RPC_STATUS RPC_ENTRY I_RpcExceptionCodeOfCurrent(void) {
    try {
        throw;
    } catch (const RpcRaised& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        // A failed allocation becomes RPC_S_OUT_OF_MEMORY, and any exception that is neither this
        // nor RpcRaised becomes RPC_S_INTERNAL_ERROR.
        return RPC_S_OUT_OF_MEMORY;
    } catch (...) {
        return RPC_S_INTERNAL_ERROR;
    }
}

}  // extern "C"
