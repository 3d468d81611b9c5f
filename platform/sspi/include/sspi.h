// The Security Support Provider Interface, ANSI form, with one package:
// NTLM. The entry points live in the stand-in module "secur32.dll"; callers
// find them with LoadLibraryA and GetProcAddress, as on Windows.
#pragma once

#include <windows.h>

#define SEC_ENTRY WINAPI

typedef LONG SECURITY_STATUS;
typedef CHAR SEC_CHAR;

typedef struct _SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

#define SecInvalidateHandle(x) ((x)->dwLower = (x)->dwUpper = static_cast<ULONG_PTR>(-1))
#define SecIsValidHandle(x) \
    (((x)->dwLower != static_cast<ULONG_PTR>(-1)) && ((x)->dwUpper != static_cast<ULONG_PTR>(-1)))

typedef LARGE_INTEGER TimeStamp;
typedef TimeStamp* PTimeStamp;

typedef struct _SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
} SecBuffer, *PSecBuffer;

typedef struct _SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2

typedef struct _SecPkgInfoA {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;
    SEC_CHAR* Name;
    SEC_CHAR* Comment;
} SecPkgInfoA, *PSecPkgInfoA;

#define SECPKG_FLAG_INTEGRITY 0x00000001
#define SECPKG_FLAG_PRIVACY 0x00000002
#define SECPKG_FLAG_TOKEN_ONLY 0x00000004
#define SECPKG_FLAG_CONNECTION 0x00000010
#define SECPKG_FLAG_MULTI_REQUIRED 0x00000020
#define SECPKG_FLAG_IMPERSONATION 0x00000100
#define SECPKG_FLAG_ACCEPT_WIN32_NAME 0x00000200
#define SECPKG_FLAG_NEGOTIABLE 0x00000800
#define SECPKG_FLAG_LOGON 0x00008000
#define RPC_C_AUTHN_WINNT 10

#define SECPKG_CRED_INBOUND 0x00000001
#define SECPKG_CRED_OUTBOUND 0x00000002
#define SECPKG_CRED_BOTH 0x00000003

#define SECURITY_NATIVE_DREP 0x00000010
#define SECURITY_NETWORK_DREP 0x00000000

#define ISC_REQ_ALLOCATE_MEMORY 0x00000100
#define ASC_REQ_ALLOCATE_MEMORY 0x00000100
#define ISC_RET_ALLOCATED_MEMORY 0x00000100
#define ASC_RET_ALLOCATED_MEMORY 0x00000100

typedef struct _SEC_WINNT_AUTH_IDENTITY_A {
    unsigned char* User;
    ULONG UserLength;
    unsigned char* Domain;
    ULONG DomainLength;
    unsigned char* Password;
    ULONG PasswordLength;
    ULONG Flags;
} SEC_WINNT_AUTH_IDENTITY_A, *PSEC_WINNT_AUTH_IDENTITY_A;

#define SEC_WINNT_AUTH_IDENTITY_ANSI 0x1
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2

// Status codes.
#define SEC_E_OK ((SECURITY_STATUS)0x00000000L)
#define SEC_I_CONTINUE_NEEDED ((SECURITY_STATUS)0x00090312L)
#define SEC_I_COMPLETE_NEEDED ((SECURITY_STATUS)0x00090313L)
#define SEC_I_COMPLETE_AND_CONTINUE ((SECURITY_STATUS)0x00090314L)
#define SEC_E_INSUFFICIENT_MEMORY ((SECURITY_STATUS)0x80090300L)
#define SEC_E_INVALID_HANDLE ((SECURITY_STATUS)0x80090301L)
#define SEC_E_UNSUPPORTED_FUNCTION ((SECURITY_STATUS)0x80090302L)
#define SEC_E_INTERNAL_ERROR ((SECURITY_STATUS)0x80090304L)
#define SEC_E_SECPKG_NOT_FOUND ((SECURITY_STATUS)0x80090305L)
#define SEC_E_INVALID_TOKEN ((SECURITY_STATUS)0x80090308L)
#define SEC_E_LOGON_DENIED ((SECURITY_STATUS)0x8009030CL)
#define SEC_E_UNKNOWN_CREDENTIALS ((SECURITY_STATUS)0x8009030DL)
#define SEC_E_NO_CREDENTIALS ((SECURITY_STATUS)0x8009030EL)
#define SEC_E_OUT_OF_SEQUENCE ((SECURITY_STATUS)0x80090310L)
#define SEC_E_BUFFER_TOO_SMALL ((SECURITY_STATUS)0x80090321L)

typedef void(SEC_ENTRY* SEC_GET_KEY_FN)(void* arg, void* principal, ULONG keyVer, void** key,
                                         SECURITY_STATUS* status);

extern "C" {
SECURITY_STATUS SEC_ENTRY AcquireCredentialsHandleA(SEC_CHAR* principal, SEC_CHAR* package,
                                                    ULONG credentialUse, void* logonId,
                                                    void* authData, SEC_GET_KEY_FN getKeyFn,
                                                    void* getKeyArgument, PCredHandle credential,
                                                    PTimeStamp expiry);
SECURITY_STATUS SEC_ENTRY FreeCredentialsHandle(PCredHandle credential);
SECURITY_STATUS SEC_ENTRY InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context,
                                                     SEC_CHAR* targetName, ULONG contextReq,
                                                     ULONG reserved1, ULONG targetDataRep,
                                                     PSecBufferDesc input, ULONG reserved2,
                                                     PCtxtHandle newContext,
                                                     PSecBufferDesc output, PULONG contextAttr,
                                                     PTimeStamp expiry);
SECURITY_STATUS SEC_ENTRY AcceptSecurityContext(PCredHandle credential, PCtxtHandle context,
                                                PSecBufferDesc input, ULONG contextReq,
                                                ULONG targetDataRep, PCtxtHandle newContext,
                                                PSecBufferDesc output, PULONG contextAttr,
                                                PTimeStamp expiry);
SECURITY_STATUS SEC_ENTRY CompleteAuthToken(PCtxtHandle context, PSecBufferDesc token);
SECURITY_STATUS SEC_ENTRY DeleteSecurityContext(PCtxtHandle context);
SECURITY_STATUS SEC_ENTRY FreeContextBuffer(void* buffer);
SECURITY_STATUS SEC_ENTRY QuerySecurityPackageInfoA(SEC_CHAR* packageName,
                                                    PSecPkgInfoA* packageInfo);
}

typedef SECURITY_STATUS(SEC_ENTRY* ACCEPT_SECURITY_CONTEXT_FN)(PCredHandle, PCtxtHandle,
                                                               PSecBufferDesc, ULONG, ULONG,
                                                               PCtxtHandle, PSecBufferDesc, PULONG,
                                                               PTimeStamp);
typedef SECURITY_STATUS(SEC_ENTRY* ACQUIRE_CREDENTIALS_HANDLE_FN_A)(SEC_CHAR*, SEC_CHAR*, ULONG,
                                                                    void*, void*, SEC_GET_KEY_FN,
                                                                    void*, PCredHandle,
                                                                    PTimeStamp);
typedef SECURITY_STATUS(SEC_ENTRY* COMPLETE_AUTH_TOKEN_FN)(PCtxtHandle, PSecBufferDesc);
typedef SECURITY_STATUS(SEC_ENTRY* DELETE_SECURITY_CONTEXT_FN)(PCtxtHandle);
typedef SECURITY_STATUS(SEC_ENTRY* FREE_CONTEXT_BUFFER_FN)(void*);
typedef SECURITY_STATUS(SEC_ENTRY* FREE_CREDENTIALS_HANDLE_FN)(PCredHandle);
typedef SECURITY_STATUS(SEC_ENTRY* INITIALIZE_SECURITY_CONTEXT_FN_A)(
    PCredHandle, PCtxtHandle, SEC_CHAR*, ULONG, ULONG, ULONG, PSecBufferDesc, ULONG, PCtxtHandle,
    PSecBufferDesc, PULONG, PTimeStamp);
typedef SECURITY_STATUS(SEC_ENTRY* QUERY_SECURITY_PACKAGE_INFO_FN_A)(SEC_CHAR*, PSecPkgInfoA*);
