// The check of a user name and password through the NTLM package of the
// security package interface: both sides of the exchange in one process.
#include <cstdio>
#include <cstring>

#include "Tools.h"

SecurityEntryPoints g_securityApis;

namespace {

void WriteStatus(const char* format, SECURITY_STATUS status) {
    fprintf(stderr, format, static_cast<unsigned>(status));
}

// CompleteAuthToken when the package asks for it; false on failure.
bool CompleteWhenAsked(NtlmParty* party, SECURITY_STATUS status, SecBufferDesc* output) {
    if (status != SEC_I_COMPLETE_NEEDED && status != SEC_I_COMPLETE_AND_CONTINUE) return true;
    if (!g_securityApis.CompleteAuthToken) {
        fprintf(stderr, "CompleteAuthToken not supported.\n");
        return false;
    }
    SECURITY_STATUS s = g_securityApis.CompleteAuthToken(&party->context, output);
    if (s < 0) {
        WriteStatus("CompleteAuthToken failed with %08X\n", s);
        return false;
    }
    return true;
}

bool StillToContinue(SECURITY_STATUS status) {
    return status == SEC_I_CONTINUE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE;
}

}  // namespace

HMODULE LoadSecurityLibrary() {
    OSVERSIONINFOA version;
    memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExA(&version)) return nullptr;
    bool nt4 = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 4 &&
               version.dwMinorVersion == 0;
    HMODULE module = LoadLibraryA(nt4 ? "security.dll" : "secur32.dll");
    if (!module) return nullptr;
    SecurityEntryPoints& e = g_securityApis;
    e.AcceptSecurityContext =
        reinterpret_cast<ACCEPT_SECURITY_CONTEXT_FN>(GetProcAddress(module, "AcceptSecurityContext"));
    e.AcquireCredentialsHandleA = reinterpret_cast<ACQUIRE_CREDENTIALS_HANDLE_FN_A>(
        GetProcAddress(module, "AcquireCredentialsHandleA"));
    e.CompleteAuthToken =
        reinterpret_cast<COMPLETE_AUTH_TOKEN_FN>(GetProcAddress(module, "CompleteAuthToken"));
    e.DeleteSecurityContext =
        reinterpret_cast<DELETE_SECURITY_CONTEXT_FN>(GetProcAddress(module, "DeleteSecurityContext"));
    e.FreeContextBuffer =
        reinterpret_cast<FREE_CONTEXT_BUFFER_FN>(GetProcAddress(module, "FreeContextBuffer"));
    e.FreeCredentialsHandle =
        reinterpret_cast<FREE_CREDENTIALS_HANDLE_FN>(GetProcAddress(module, "FreeCredentialsHandle"));
    e.InitializeSecurityContextA = reinterpret_cast<INITIALIZE_SECURITY_CONTEXT_FN_A>(
        GetProcAddress(module, "InitializeSecurityContextA"));
    e.QuerySecurityPackageInfoA = reinterpret_cast<QUERY_SECURITY_PACKAGE_INFO_FN_A>(
        GetProcAddress(module, "QuerySecurityPackageInfoA"));
    // CompleteAuthToken may be missing; every other entry point must be there.
    if (!e.AcceptSecurityContext || !e.AcquireCredentialsHandleA || !e.DeleteSecurityContext ||
        !e.FreeContextBuffer || !e.FreeCredentialsHandle || !e.InitializeSecurityContextA ||
        !e.QuerySecurityPackageInfoA) {
        FreeSecurityLibrary(module);
        return nullptr;
    }
    return module;
}

void FreeSecurityLibrary(HMODULE module) {
    if (module) FreeLibrary(module);
    g_securityApis = SecurityEntryPoints();
}

namespace {

// AcquireCredentialsHandleA once per party.
bool AcquireOnce(NtlmParty* party, ULONG use, SEC_WINNT_AUTH_IDENTITY_A* identity) {
    if (party->haveCredentials) return true;
    TimeStamp expiry;
    SECURITY_STATUS s = g_securityApis.AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>("NTLM"), use, nullptr,
                                                                 identity, nullptr, nullptr, &party->credentials,
                                                                 &expiry);
    party->lastStatus = s;
    if (s < 0) {
        WriteStatus("AcquireCredentialsHandle failed with %08X\n", s);
        return false;
    }
    party->haveCredentials = true;
    return true;
}

// The token buffers of one step.
struct StepBuffers {
    SecBuffer outBuffer, inBuffer;
    SecBufferDesc output, input;
    StepBuffers(const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize)
        : outBuffer{outSize, SECBUFFER_TOKEN, out},
          inBuffer{inSize, SECBUFFER_TOKEN, const_cast<BYTE*>(in)},
          output{SECBUFFER_VERSION, 1, &outBuffer},
          input{SECBUFFER_VERSION, 1, &inBuffer} {}
};

// What follows the package's answer: failure text, completion, sizes.
bool FinishStep(NtlmParty* party, SECURITY_STATUS s, const char* failure, StepBuffers* b, DWORD* outSize,
                bool* done) {
    party->lastStatus = s;
    if (s < 0) {
        WriteStatus(failure, s);
        return false;
    }
    party->haveContext = true;
    if (!CompleteWhenAsked(party, s, &b->output)) return false;
    *outSize = b->outBuffer.cbBuffer;
    // Done once the package asks for no further step: only then does the
    // server know the user.
    *done = !StillToContinue(s);
    party->started = true;
    return true;
}

}  // namespace

bool NtlmClientStep(NtlmParty* party, SEC_WINNT_AUTH_IDENTITY_A* identity, const BYTE* in, DWORD inSize,
                    BYTE* out, DWORD* outSize, bool* done) {
    if (!AcquireOnce(party, SECPKG_CRED_OUTBOUND, identity)) return false;
    StepBuffers b(in, inSize, out, *outSize);
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS s = g_securityApis.InitializeSecurityContextA(
        &party->credentials, party->haveContext ? &party->context : nullptr, nullptr, 0, 0, SECURITY_NATIVE_DREP,
        party->haveContext ? &b.input : nullptr, 0, &party->context, &b.output, &attributes, &expiry);
    return FinishStep(party, s, "InitializeSecurityContext failed with %08X\n", &b, outSize, done);
}

bool NtlmServerStep(NtlmParty* party, const BYTE* in, DWORD inSize, BYTE* out, DWORD* outSize, bool* done) {
    if (!AcquireOnce(party, SECPKG_CRED_INBOUND, nullptr)) return false;
    StepBuffers b(in, inSize, out, *outSize);
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS s = g_securityApis.AcceptSecurityContext(
        &party->credentials, party->haveContext ? &party->context : nullptr, &b.input, 0, SECURITY_NATIVE_DREP,
        &party->context, &b.output, &attributes, &expiry);
    return FinishStep(party, s, "AcceptSecurityContext failed with %08X\n", &b, outSize, done);
}

namespace {

void ReleaseParty(NtlmParty* party) {
    if (party->haveContext) g_securityApis.DeleteSecurityContext(&party->context);
    if (party->haveCredentials) g_securityApis.FreeCredentialsHandle(&party->credentials);
    party->haveContext = party->haveCredentials = false;
}

// A zeroed buffer from the process heap, zeroed again before it is freed.
void FreeWiped(BYTE* buffer, DWORD size) {
    if (!buffer) return;
    SecureZeroMemory(buffer, size);
    HeapFree(GetProcessHeap(), 0, buffer);
}

}  // namespace

bool NtlmLogon(const char* domain, const char* user, const char* password) {
    HMODULE module = LoadSecurityLibrary();
    if (!module) return false;

    DWORD maxToken = 0;
    PSecPkgInfoA info = nullptr;
    if (g_securityApis.QuerySecurityPackageInfoA(const_cast<SEC_CHAR*>("NTLM"), &info) == SEC_E_OK && info) {
        maxToken = info->cbMaxToken;
        g_securityApis.FreeContextBuffer(info);
    }
    HANDLE heap = GetProcessHeap();
    BYTE* clientBuffer = maxToken ? static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, maxToken)) : nullptr;
    BYTE* serverBuffer = maxToken ? static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, maxToken)) : nullptr;

    // The identity's texts in one heap block of our own, wiped at the end.
    size_t userLen = user ? strlen(user) : 0;
    size_t domainLen = domain ? strlen(domain) : 0;
    size_t passwordLen = password ? strlen(password) : 0;
    DWORD textSize = static_cast<DWORD>(userLen + domainLen + passwordLen + 3);
    BYTE* texts = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, textSize));

    NtlmParty client, server;
    bool ok = false;
    if (clientBuffer && serverBuffer && texts) {
        SEC_WINNT_AUTH_IDENTITY_A identity;
        identity.User = texts;
        identity.UserLength = static_cast<ULONG>(userLen);
        identity.Domain = texts + userLen + 1;
        identity.DomainLength = static_cast<ULONG>(domainLen);
        identity.Password = texts + userLen + domainLen + 2;
        identity.PasswordLength = static_cast<ULONG>(passwordLen);
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
        if (userLen) memcpy(identity.User, user, userLen);
        if (domainLen) memcpy(identity.Domain, domain, domainLen);
        if (passwordLen) memcpy(identity.Password, password, passwordLen);

        bool clientDone = false, serverDone = false;
        DWORD clientSize = maxToken, serverSize = maxToken;
        ok = NtlmClientStep(&client, &identity, nullptr, 0, clientBuffer, &clientSize, &clientDone);
        if (ok) ok = NtlmServerStep(&server, clientBuffer, clientSize, serverBuffer, &serverSize, &serverDone);
        clientSize = maxToken;
        if (ok) ok = NtlmClientStep(&client, &identity, serverBuffer, serverSize, clientBuffer, &clientSize, &clientDone);
        serverSize = maxToken;
        if (ok) ok = NtlmServerStep(&server, clientBuffer, clientSize, serverBuffer, &serverSize, &serverDone);
        // A logon only when the server finished the exchange with SEC_E_OK;
        // the package falls back to no guest account.
        ok = ok && serverDone && server.lastStatus == SEC_E_OK;
    }

    ReleaseParty(&client);
    ReleaseParty(&server);
    FreeSecurityLibrary(module);
    FreeWiped(texts, textSize);
    FreeWiped(clientBuffer, maxToken);
    FreeWiped(serverBuffer, maxToken);
    return ok;
}
