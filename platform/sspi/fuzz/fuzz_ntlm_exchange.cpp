// The NTLM package against hostile peers: the input is split into a token a
// server receives as AUTHENTICATE after a real NEGOTIATE and CHALLENGE, a
// token a client receives as CHALLENGE, and a token a server receives first.
// Every answer must be a status; nothing may stay behind.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sspi.h"
#include "winlayer/sspi.h"

namespace {

struct Party {
    CredHandle cred{};
    CtxtHandle ctx{};
    bool haveCtx = false;
    SECURITY_STATUS Step(bool server, const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
        SecBuffer inBuf{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, const_cast<uint8_t*>(in.data())};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuf};
        out->assign(2888, 0);
        SecBuffer outBuf{static_cast<ULONG>(out->size()), SECBUFFER_TOKEN, out->data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
        ULONG attr = 0;
        SECURITY_STATUS s =
            server ? AcceptSecurityContext(&cred, haveCtx ? &ctx : nullptr, &inDesc, 0, SECURITY_NATIVE_DREP, &ctx,
                                           &outDesc, &attr, nullptr)
                   : InitializeSecurityContextA(&cred, haveCtx ? &ctx : nullptr, nullptr, 0, 0, SECURITY_NATIVE_DREP,
                                                haveCtx ? &inDesc : nullptr, 0, &ctx, &outDesc, &attr, nullptr);
        if (s >= 0) {
            haveCtx = true;
            out->resize(outBuf.cbBuffer);
        }
        return s;
    }
    ~Party() {
        if (haveCtx) DeleteSecurityContext(&ctx);
        FreeCredentialsHandle(&cred);
    }
};

SEC_WINNT_AUTH_IDENTITY_A g_identity;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/ntlm-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    setenv("WINLAYER_ROOT", dir, 1);
    winlayer::sspi::SetAccount("fuzz", "pass");
    static char user[] = "fuzz", domain[] = "", password[] = "pass";
    g_identity = {reinterpret_cast<unsigned char*>(user), 4, reinterpret_cast<unsigned char*>(domain), 0,
                  reinterpret_cast<unsigned char*>(password), 4, SEC_WINNT_AUTH_IDENTITY_ANSI};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t third = size / 3;
    std::vector<uint8_t> a(data, data + third), b(data + third, data + 2 * third), c(data + 2 * third, data + size);
    {
        Party client, server;
        AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>("NTLM"), SECPKG_CRED_OUTBOUND, nullptr, &g_identity,
                                  nullptr, nullptr, &client.cred, nullptr);
        AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>("NTLM"), SECPKG_CRED_INBOUND, nullptr, nullptr,
                                  nullptr, nullptr, &server.cred, nullptr);
        std::vector<uint8_t> negotiate, challenge, out;
        if (client.Step(false, {}, &negotiate) != SEC_I_CONTINUE_NEEDED) abort();
        if (server.Step(true, negotiate, &challenge) != SEC_I_CONTINUE_NEEDED) abort();
        if (server.Step(true, a, &out) == SEC_E_OK) abort();  // no logon without the password
        client.Step(false, b, &out);
    }
    {
        Party server;
        AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>("NTLM"), SECPKG_CRED_INBOUND, nullptr, nullptr,
                                  nullptr, nullptr, &server.cred, nullptr);
        std::vector<uint8_t> out;
        server.Step(true, c, &out);
    }
    auto live = winlayer::sspi::Live();
    if (live.credentials || live.contexts || live.buffers) abort();
    return 0;
}
