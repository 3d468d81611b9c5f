// The Microsoft RPC run time for "ncacn_ip_tcp": string bindings, client
// calls, server registration and listening. The wire is the DCE/RPC
// connection-oriented protocol 5.0 with NDR 2.0 (see rpcndr.h) over TCP.
//
// Client: a binding handle names a server (host and endpoint); calls on it
// take an idle connection of the binding or open a new one, so several
// threads may call on one binding at once. A failed call raises an
// exception carrying the RPC status (RpcRaiseException), which the guard
// RpcTryExcept / RpcExcept(filter) / RpcEndExcept catches.
//
// Server: RpcServerUseProtseqEpA opens a TCP endpoint, RpcServerRegisterIf
// adds an interface, RpcServerListen starts serving. Every connection is
// read on its own thread. MaxCalls of RpcServerListen is a suggested limit,
// as the RPC run time documents it: at most that many calls execute at the
// same time, or as many as the machine has processors (at least 2) when
// that is more; the others wait their turn.
//
// Endpoints are TCP port numbers; the machine directory may map a
// well-known endpoint to another port (winlayer::MapEndpointToPort).
#pragma once

#include <windows.h>

#ifndef RPC_ENTRY
#define RPC_ENTRY
#define RPC_VAR_ENTRY
#define RPC_STUB
#define __RPC_FAR
#define __RPC_API
#define __RPC_USER
#define __RPC_STUB
#endif

typedef LONG RPC_STATUS;
typedef unsigned char* RPC_CSTR;
typedef void* I_RPC_HANDLE;
typedef I_RPC_HANDLE RPC_BINDING_HANDLE;
typedef RPC_BINDING_HANDLE handle_t;
typedef void* RPC_IF_HANDLE;
typedef GUID UUID;

// ---- status values (Win32 error codes) ----
#define RPC_S_OK 0
#define RPC_S_ACCESS_DENIED 5
#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_ARG 87
#define RPC_S_INVALID_STRING_BINDING 1700
#define RPC_S_WRONG_KIND_OF_BINDING 1701
#define RPC_S_INVALID_BINDING 1702
#define RPC_S_PROTSEQ_NOT_SUPPORTED 1703
#define RPC_S_INVALID_RPC_PROTSEQ 1704
#define RPC_S_INVALID_STRING_UUID 1705
#define RPC_S_INVALID_ENDPOINT_FORMAT 1706
#define RPC_S_INVALID_NET_ADDR 1707
#define RPC_S_NO_ENDPOINT_FOUND 1708
#define RPC_S_INVALID_TIMEOUT 1709
#define RPC_S_OBJECT_NOT_FOUND 1710
#define RPC_S_ALREADY_REGISTERED 1711
#define RPC_S_TYPE_ALREADY_REGISTERED 1712
#define RPC_S_ALREADY_LISTENING 1713
#define RPC_S_NO_PROTSEQS_REGISTERED 1714
#define RPC_S_NOT_LISTENING 1715
#define RPC_S_UNKNOWN_MGR_TYPE 1716
#define RPC_S_UNKNOWN_IF 1717
#define RPC_S_NO_BINDINGS 1718
#define RPC_S_NO_PROTSEQS 1719
#define RPC_S_CANT_CREATE_ENDPOINT 1720
#define RPC_S_OUT_OF_RESOURCES 1721
#define RPC_S_SERVER_UNAVAILABLE 1722
#define RPC_S_SERVER_TOO_BUSY 1723
#define RPC_S_INVALID_NETWORK_OPTIONS 1724
#define RPC_S_NO_CALL_ACTIVE 1725
#define RPC_S_CALL_FAILED 1726
#define RPC_S_CALL_FAILED_DNE 1727
#define RPC_S_PROTOCOL_ERROR 1728
#define RPC_S_UNSUPPORTED_TRANS_SYN 1730
#define RPC_S_UNSUPPORTED_TYPE 1732
#define RPC_S_INVALID_BOUND 1734
#define RPC_S_DUPLICATE_ENDPOINT 1740
#define RPC_S_UNKNOWN_AUTHN_TYPE 1741
#define RPC_S_PROCNUM_OUT_OF_RANGE 1745
#define RPC_S_BINDING_HAS_NO_AUTH 1746
#define EPT_S_NOT_REGISTERED 1753
#define RPC_S_NO_CONTEXT_AVAILABLE 1765
#define RPC_S_INTERNAL_ERROR 1766
#define RPC_X_NULL_REF_POINTER 1780
#define RPC_X_ENUM_VALUE_OUT_OF_RANGE 1781
#define RPC_X_BYTE_COUNT_TOO_SMALL 1782
#define RPC_X_BAD_STUB_DATA 1783
#define RPC_S_CALL_IN_PROGRESS 1791
#define RPC_S_NO_INTERFACES 1817
#define RPC_S_CALL_CANCELLED 1818

// ---- constants ----
#define RPC_C_LISTEN_MAX_CALLS_DEFAULT 1234
#define RPC_C_PROTSEQ_MAX_REQS_DEFAULT 10
#define RPC_C_BINDING_INFINITE_TIMEOUT 10
#define RPC_C_BINDING_MIN_TIMEOUT 0
#define RPC_C_BINDING_DEFAULT_TIMEOUT 5
#define RPC_C_BINDING_MAX_TIMEOUT 9
#define RPC_IF_AUTOLISTEN 0x0001
#define RPC_IF_OLE 0x0002
#define RPC_IF_ALLOW_UNKNOWN_AUTHORITY 0x0004
#define RPC_IF_ALLOW_SECURE_ONLY 0x0008
#define RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH 0x0010
#define RPC_IF_ALLOW_LOCAL_ONLY 0x0020
#define RPC_C_MGMT_INQ_IF_IDS 0
#define RPC_C_OPT_CALL_TIMEOUT 12

// ---- interface descriptions (what the stubs of an interface supply) ----
typedef struct _RPC_VERSION {
    unsigned short MajorVersion;
    unsigned short MinorVersion;
} RPC_VERSION;

typedef struct _RPC_SYNTAX_IDENTIFIER {
    GUID SyntaxGUID;
    RPC_VERSION SyntaxVersion;
} RPC_SYNTAX_IDENTIFIER, *PRPC_SYNTAX_IDENTIFIER;

typedef struct _RPC_MESSAGE {
    RPC_BINDING_HANDLE Handle;  // client: the binding; server: the call
    ULONG DataRepresentation;   // NDR format label of Buffer (0x10 = little-endian, ASCII, IEEE)
    void* Buffer;               // stub data
    unsigned int BufferLength;
    unsigned int ProcNum;
    PRPC_SYNTAX_IDENTIFIER TransferSyntax;
    void* RpcInterfaceInformation;  // RPC_CLIENT_INTERFACE* / RPC_SERVER_INTERFACE*
    void* ReservedForRuntime;
    void* ManagerEpv;
    void* ImportContext;
    ULONG RpcFlags;
} RPC_MESSAGE, *PRPC_MESSAGE;

typedef void(RPC_ENTRY* RPC_DISPATCH_FUNCTION)(PRPC_MESSAGE Message);

typedef struct {
    unsigned int DispatchTableCount;
    RPC_DISPATCH_FUNCTION* DispatchTable;
    LONG_PTR Reserved;
} RPC_DISPATCH_TABLE, *PRPC_DISPATCH_TABLE;

typedef struct _RPC_PROTSEQ_ENDPOINT {
    unsigned char* RpcProtocolSequence;
    unsigned char* Endpoint;
} RPC_PROTSEQ_ENDPOINT, *PRPC_PROTSEQ_ENDPOINT;

typedef struct _RPC_SERVER_INTERFACE {
    unsigned int Length;
    RPC_SYNTAX_IDENTIFIER InterfaceId;
    RPC_SYNTAX_IDENTIFIER TransferSyntax;
    PRPC_DISPATCH_TABLE DispatchTable;
    unsigned int RpcProtseqEndpointCount;
    PRPC_PROTSEQ_ENDPOINT RpcProtseqEndpoint;
    void* DefaultManagerEpv;
    void const* InterpreterInfo;
    unsigned int Flags;
} RPC_SERVER_INTERFACE, *PRPC_SERVER_INTERFACE;

typedef struct _RPC_CLIENT_INTERFACE {
    unsigned int Length;
    RPC_SYNTAX_IDENTIFIER InterfaceId;
    RPC_SYNTAX_IDENTIFIER TransferSyntax;
    PRPC_DISPATCH_TABLE DispatchTable;
    unsigned int RpcProtseqEndpointCount;
    PRPC_PROTSEQ_ENDPOINT RpcProtseqEndpoint;
    ULONG_PTR Reserved;
    void const* InterpreterInfo;
    unsigned int Flags;
} RPC_CLIENT_INTERFACE, *PRPC_CLIENT_INTERFACE;

typedef void* RPC_MGR_EPV;
typedef RPC_STATUS(RPC_ENTRY* RPC_IF_CALLBACK_FN)(RPC_IF_HANDLE InterfaceUuid, void* Context);

typedef struct _RPC_BINDING_VECTOR {
    ULONG Count;
    RPC_BINDING_HANDLE BindingH[1];
} RPC_BINDING_VECTOR;

typedef struct _UUID_VECTOR {
    ULONG Count;
    UUID* Uuid[1];
} UUID_VECTOR;

#ifdef __cplusplus
extern "C" {
#endif

// ---- string bindings ----
// "[objuuid@]protseq:netaddr[endpoint,options]"; parts that are null or
// empty are left out. The result is freed with RpcStringFreeA.
RPC_STATUS RPC_ENTRY RpcStringBindingComposeA(RPC_CSTR ObjUuid, RPC_CSTR ProtSeq,
                                              RPC_CSTR NetworkAddr, RPC_CSTR Endpoint,
                                              RPC_CSTR Options, RPC_CSTR* StringBinding);
RPC_STATUS RPC_ENTRY RpcStringBindingParseA(RPC_CSTR StringBinding, RPC_CSTR* ObjUuid,
                                            RPC_CSTR* ProtSeq, RPC_CSTR* NetworkAddr,
                                            RPC_CSTR* Endpoint, RPC_CSTR* NetworkOptions);
RPC_STATUS RPC_ENTRY RpcStringFreeA(RPC_CSTR* String);

// ---- bindings ----
// Checks and parses the string only; no connection is made. An endpoint
// that is neither a port number nor mapped is RPC_S_INVALID_ENDPOINT_FORMAT;
// an empty endpoint makes a binding whose calls fail with
// EPT_S_NOT_REGISTERED (there is no endpoint mapper).
RPC_STATUS RPC_ENTRY RpcBindingFromStringBindingA(RPC_CSTR StringBinding,
                                                  RPC_BINDING_HANDLE* Binding);
RPC_STATUS RPC_ENTRY RpcBindingToStringBindingA(RPC_BINDING_HANDLE Binding,
                                                RPC_CSTR* StringBinding);
// Closes the binding's idle connections; calls in flight keep theirs.
RPC_STATUS RPC_ENTRY RpcBindingFree(RPC_BINDING_HANDLE* Binding);
RPC_STATUS RPC_ENTRY RpcBindingSetObject(RPC_BINDING_HANDLE Binding, UUID* ObjectUuid);
// Level 0 (shortest) to 9 (longest finite), 10 infinite; bounds connecting
// and the wait for a reply.
RPC_STATUS RPC_ENTRY RpcMgmtSetComTimeout(RPC_BINDING_HANDLE Binding, unsigned int Timeout);
RPC_STATUS RPC_ENTRY RpcMgmtInqComTimeout(RPC_BINDING_HANDLE Binding, unsigned int* Timeout);
// A new handle to the same server, object and options, with the same
// time-outs; it opens connections of its own.
RPC_STATUS RPC_ENTRY RpcBindingCopy(RPC_BINDING_HANDLE SourceBinding,
                                    RPC_BINDING_HANDLE* DestinationBinding);
// RPC_C_OPT_CALL_TIMEOUT: the milliseconds a call waits for the server
// (connecting, then each packet), where that is shorter than the
// communication time-out; a call that waits longer fails with
// RPC_S_CALL_CANCELLED. 0 or INFINITE: no call time-out. Other options are
// RPC_S_INVALID_ARG.
RPC_STATUS RPC_ENTRY RpcBindingSetOption(RPC_BINDING_HANDLE hBinding, ULONG option,
                                         ULONG_PTR optionValue);

// ---- server ----
RPC_STATUS RPC_ENTRY RpcServerUseProtseqEpA(RPC_CSTR Protseq, unsigned int MaxCalls,
                                            RPC_CSTR Endpoint, void* SecurityDescriptor);
RPC_STATUS RPC_ENTRY RpcServerRegisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid,
                                         RPC_MGR_EPV* MgrEpv);
// MaxRpcSize bounds a request's stub data (all bits set: no bound beyond
// the run time's own); IfCallback, when given, may refuse a call.
RPC_STATUS RPC_ENTRY RpcServerRegisterIf2(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid,
                                          RPC_MGR_EPV* MgrEpv, unsigned int Flags,
                                          unsigned int MaxCalls, unsigned int MaxRpcSize,
                                          RPC_IF_CALLBACK_FN* IfCallback);
RPC_STATUS RPC_ENTRY RpcServerUnregisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid,
                                           unsigned int WaitForCallsToComplete);
RPC_STATUS RPC_ENTRY RpcServerInqBindings(RPC_BINDING_VECTOR** BindingVector);
RPC_STATUS RPC_ENTRY RpcBindingVectorFree(RPC_BINDING_VECTOR** BindingVector);
// Recorded only: there is no endpoint mapper.
RPC_STATUS RPC_ENTRY RpcEpRegisterA(RPC_IF_HANDLE IfSpec, RPC_BINDING_VECTOR* BindingVector,
                                    UUID_VECTOR* UuidVector, RPC_CSTR Annotation);
RPC_STATUS RPC_ENTRY RpcServerListen(unsigned int MinimumCallThreads, unsigned int MaxCalls,
                                     unsigned int DontWait);
// Null binding: this process's server. Calls in progress finish.
RPC_STATUS RPC_ENTRY RpcMgmtStopServerListening(RPC_BINDING_HANDLE Binding);
RPC_STATUS RPC_ENTRY RpcMgmtWaitServerListen(void);
// No client is ever authenticated: RPC_S_NO_CALL_ACTIVE outside a call,
// RPC_S_NO_CONTEXT_AVAILABLE inside one.
RPC_STATUS RPC_ENTRY RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle);
RPC_STATUS RPC_ENTRY RpcRevertToSelf(void);

// ---- stub interface ----
// Client: Handle, RpcInterfaceInformation, ProcNum and BufferLength set;
// gets a request buffer. Server (inside a call): gets the reply buffer.
RPC_STATUS RPC_ENTRY I_RpcGetBuffer(PRPC_MESSAGE Message);
// Sends the request and waits for the reply; on success Buffer,
// BufferLength and DataRepresentation describe the reply's stub data.
RPC_STATUS RPC_ENTRY I_RpcSendReceive(PRPC_MESSAGE Message);
RPC_STATUS RPC_ENTRY I_RpcFreeBuffer(PRPC_MESSAGE Message);

// ---- exceptions ----
// Raises a C++ exception carrying the status; never returns.
[[noreturn]] void RPC_ENTRY RpcRaiseException(RPC_STATUS exception);
// The code of the exception being handled (inside a catch): the RPC status
// of RpcRaiseException, RPC_S_OUT_OF_MEMORY for an allocation failure,
// RPC_S_INTERNAL_ERROR for anything else.
RPC_STATUS RPC_ENTRY I_RpcExceptionCodeOfCurrent(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
// The structured-exception guard as a C++ try/catch. The filter sees
// RpcExceptionCode(); a filter that yields 0 passes the exception on.
#define RpcTryExcept try {
#define RpcExcept(expr)                                                     \
    }                                                                       \
    catch (...) {                                                           \
        const RPC_STATUS rpcExceptionCode_ = I_RpcExceptionCodeOfCurrent(); \
        (void)rpcExceptionCode_;                                            \
        if (!(expr)) throw;
#define RpcEndExcept }
#define RpcExceptionCode() (rpcExceptionCode_)
#endif

// Memory routines the stubs and the run time call; each program supplies them.
void* __RPC_USER midl_user_allocate(size_t size);
void __RPC_USER midl_user_free(void* p);
