// The SSPI entry points over the NTLM exchange: credentials and contexts are
// handles into tables of this library; the client side answers a challenge
// with NTLMv2, the server side checks the answer against the local accounts.
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "accounts.h"
#include "ntlm.h"
#include "sspi.h"
#include "winlayer/modules.h"
#include "winlayer/sspi.h"

namespace winlayer::sspi {

namespace {

using namespace ntlm;

constexpr ULONG kMaxToken = 2888;
constexpr size_t kMaxIdentityText = 256;
constexpr ULONG_PTR kCredentialTag = 0x4E544C43;  // "NTLC"
constexpr ULONG_PTR kContextTag = 0x4E544C58;     // "NTLX"
constexpr uint32_t kAvFlagMicPresent = 0x00000002;

struct Credential {
    bool inbound = false, outbound = false, identity = false;
    SecretBytes user, domain;  // UTF-16LE
    std::string ansiUser, ansiDomain;
    Key ntHash;
    ~Credential() {
        Wipe(ansiUser.data(), ansiUser.size());
        Wipe(ansiDomain.data(), ansiDomain.size());
    }
};

struct Context {
    bool server = false;
    int step = 0;  // 0: first message sent; 1: exchange done
    std::shared_ptr<Credential> credential;
    Bytes negotiate, challenge;
    uint32_t flags = 0;
    uint8_t serverChallenge[8] = {};
};

struct State {
    std::mutex m;
    ULONG_PTR next = 1;
    std::map<ULONG_PTR, std::shared_ptr<Credential>> credentials;
    std::map<ULONG_PTR, std::shared_ptr<Context>> contexts;
    std::set<void*> buffers;
    std::function<void(uint8_t*, size_t)> random;
    std::function<uint64_t()> clock;
};

State& S() {
    static State* s = new State;
    return *s;
}

void RandomBytes(uint8_t* out, size_t n) {
    std::function<void(uint8_t*, size_t)> source;
    {
        std::lock_guard<std::mutex> lock(S().m);
        source = S().random;
    }
    if (source) {
        source(out, n);
        return;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t r = getrandom(out + done, n - done, 0);
        if (r > 0) done += static_cast<size_t>(r);
        else if (errno != EINTR) abort();  // no randomness: no safe challenge
    }
}

uint64_t FileTimeNow() {
    std::function<uint64_t()> clock;
    {
        std::lock_guard<std::mutex> lock(S().m);
        clock = S().clock;
    }
    if (clock) return clock();
    auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return 116444736000000000ULL + static_cast<uint64_t>(since1970) * 10;
}

std::string ComputerName() {
    char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof buf;
    if (!GetComputerNameA(buf, &size)) return "LOCALHOST";
    std::string name(buf, size);
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return name;
}

Bytes Wire(const std::string& text, bool unicode) {
    if (unicode) {
        SecretBytes w = Utf16FromAnsi(text.data(), text.size());
        return Bytes(w.begin(), w.end());
    }
    return Bytes(text.begin(), text.end());
}

std::string FromWire(const Bytes& b, bool unicode) {
    return unicode ? AnsiFromUtf16(b.data(), b.size()) : std::string(b.begin(), b.end());
}

Bytes Le64(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

std::shared_ptr<Credential> FindCredential(PCredHandle h) {
    if (!h || h->dwUpper != kCredentialTag) return nullptr;
    std::lock_guard<std::mutex> lock(S().m);
    auto it = S().credentials.find(h->dwLower);
    return it == S().credentials.end() ? nullptr : it->second;
}

std::shared_ptr<Context> FindContext(PCtxtHandle h) {
    if (!h || h->dwUpper != kContextTag) return nullptr;
    std::lock_guard<std::mutex> lock(S().m);
    auto it = S().contexts.find(h->dwLower);
    return it == S().contexts.end() ? nullptr : it->second;
}

void NewContextHandle(const std::shared_ptr<Context>& ctx, PCtxtHandle out) {
    std::lock_guard<std::mutex> lock(S().m);
    ULONG_PTR id = S().next++;
    S().contexts[id] = ctx;
    out->dwLower = id;
    out->dwUpper = kContextTag;
}

void DropContextHandle(PCtxtHandle h) {
    std::lock_guard<std::mutex> lock(S().m);
    S().contexts.erase(h->dwLower);
}

const SecBuffer* InputToken(PSecBufferDesc input) {
    if (!input || !input->pBuffers) return nullptr;
    for (ULONG i = 0; i < input->cBuffers; ++i)
        if ((input->pBuffers[i].BufferType & 0xFFFF) == SECBUFFER_TOKEN) return &input->pBuffers[i];
    return nullptr;
}

SECURITY_STATUS WriteToken(PSecBufferDesc output, const Bytes& token, bool allocate) {
    if (!output || !output->pBuffers) return SEC_E_INVALID_TOKEN;
    SecBuffer* out = nullptr;
    for (ULONG i = 0; i < output->cBuffers && !out; ++i)
        if ((output->pBuffers[i].BufferType & 0xFFFF) == SECBUFFER_TOKEN) out = &output->pBuffers[i];
    if (!out) return SEC_E_INVALID_TOKEN;
    if (allocate) {
        void* mem = token.empty() ? nullptr : malloc(token.size());
        if (!token.empty() && !mem) return SEC_E_INSUFFICIENT_MEMORY;
        if (mem) {
            memcpy(mem, token.data(), token.size());
            std::lock_guard<std::mutex> lock(S().m);
            S().buffers.insert(mem);
        }
        out->pvBuffer = mem;
        out->cbBuffer = static_cast<ULONG>(token.size());
        return SEC_E_OK;
    }
    if (token.size() > out->cbBuffer || (!out->pvBuffer && !token.empty())) return SEC_E_BUFFER_TOO_SMALL;
    if (!token.empty()) memcpy(out->pvBuffer, token.data(), token.size());
    out->cbBuffer = static_cast<ULONG>(token.size());
    return SEC_E_OK;
}

void SetExpiry(PTimeStamp expiry) {
    if (expiry) expiry->QuadPart = 0x7FFFFFFFFFFFFFFFLL;
}

// The text of an identity field as Windows-1252, from ANSI or UTF-16 input.
bool IdentityText(const void* p, ULONG length, bool unicode, std::string* out) {
    out->clear();
    if (!p || length == 0) return true;
    if (length > kMaxIdentityText) return false;
    if (unicode) {
        const auto* w = static_cast<const uint8_t*>(p);
        *out = AnsiFromUtf16(w, static_cast<size_t>(length) * 2);
    } else {
        out->assign(static_cast<const char*>(p), length);
    }
    return true;
}

// ---- the client side ----

constexpr uint32_t kClientFlags = kUnicode | kOem | kRequestTarget | kNtlm | kAlwaysSign |
                                  kExtendedSessionSecurity | kVersion | k128 | kKeyExch | k56;

SECURITY_STATUS ClientAnswer(Context& ctx, const uint8_t* token, size_t size, Bytes* out) {
    Challenge ch;
    if (!ParseChallenge(token, size, &ch)) return SEC_E_INVALID_TOKEN;
    const Credential& cred = *ctx.credential;
    uint32_t flags = ch.flags & (kClientFlags | kTargetInfo | kTargetTypeServer | kTargetTypeDomain);
    bool unicode = (flags & kUnicode) != 0;
    if (!unicode) flags |= kOem;

    std::vector<AvPair> pairs;
    if (!ch.targetInfo.empty() && !ParseAvPairs(ch.targetInfo, &pairs)) return SEC_E_INVALID_TOKEN;
    bool serverTime = false;
    Bytes time = Le64(FileTimeNow());
    for (const AvPair& a : pairs)
        if (a.id == kAvTimestamp && a.value.size() == 8) {
            time = a.value;
            serverTime = true;
        }
    // With the server's time the client proves the whole exchange with a MIC.
    Bytes serverName = ch.targetInfo.empty() ? BuildAvPairs({}) : ch.targetInfo;
    if (serverTime) {
        bool haveFlags = false;
        for (AvPair& a : pairs)
            if (a.id == kAvFlags && a.value.size() == 4) {
                a.value[0] |= kAvFlagMicPresent;
                haveFlags = true;
            }
        if (!haveFlags) pairs.push_back({kAvFlags, Bytes{kAvFlagMicPresent, 0, 0, 0}});
        serverName = BuildAvPairs(pairs);
    }

    uint8_t clientChallenge[8];
    RandomBytes(clientChallenge, sizeof clientChallenge);
    Key responseKey = NtOwfV2(cred.ntHash, cred.user, cred.domain);

    Bytes temp = {1, 1, 0, 0, 0, 0, 0, 0};
    temp.insert(temp.end(), time.begin(), time.end());
    temp.insert(temp.end(), clientChallenge, clientChallenge + 8);
    temp.insert(temp.end(), 4, 0);
    temp.insert(temp.end(), serverName.begin(), serverName.end());
    temp.insert(temp.end(), 4, 0);
    Bytes proofInput(ch.serverChallenge, ch.serverChallenge + 8);
    proofInput.insert(proofInput.end(), temp.begin(), temp.end());
    Key proof = HmacMd5(responseKey, proofInput);

    Authenticate auth;
    auth.flags = flags;
    auth.ntResponse.assign(proof.b, proof.b + 16);
    auth.ntResponse.insert(auth.ntResponse.end(), temp.begin(), temp.end());
    if (serverTime) {
        auth.lmResponse.assign(24, 0);
    } else {
        Bytes lmInput(ch.serverChallenge, ch.serverChallenge + 8);
        lmInput.insert(lmInput.end(), clientChallenge, clientChallenge + 8);
        Key lm = HmacMd5(responseKey, lmInput);
        auth.lmResponse.assign(lm.b, lm.b + 16);
        auth.lmResponse.insert(auth.lmResponse.end(), clientChallenge, clientChallenge + 8);
    }
    Key keyExchangeKey = HmacMd5(responseKey, proof.b, 16);
    Key exported = keyExchangeKey;
    if (flags & kKeyExch) {
        RandomBytes(exported.b, 16);
        Key encrypted = Rc4(keyExchangeKey, exported.b);
        auth.encryptedSessionKey.assign(encrypted.b, encrypted.b + 16);
    }
    auth.domain = unicode ? Bytes(cred.domain.begin(), cred.domain.end()) : Wire(cred.ansiDomain, false);
    auth.user = unicode ? Bytes(cred.user.begin(), cred.user.end()) : Wire(cred.ansiUser, false);
    auth.workstation = Wire(ComputerName(), unicode);
    auth.hasMic = serverTime;
    *out = BuildAuthenticate(auth);
    if (auth.hasMic) {
        Bytes all = ctx.negotiate;
        all.insert(all.end(), token, token + size);
        all.insert(all.end(), out->begin(), out->end());
        Key mic = HmacMd5(exported, all);
        memcpy(out->data() + kMicOffset, mic.b, 16);
    }
    Wipe(clientChallenge, sizeof clientChallenge);
    return out->size() > 0xFFFF ? SEC_E_INVALID_TOKEN : SEC_E_OK;
}

// ---- the server side ----

SECURITY_STATUS ServerChallenge(Context& ctx, const uint8_t* token, size_t size, Bytes* out) {
    Negotiate neg;
    if (!ParseNegotiate(token, size, &neg)) return SEC_E_INVALID_TOKEN;
    uint32_t f = neg.flags;
    uint32_t flags = kNtlm | kTargetInfo | kTargetTypeServer | kRequestTarget;
    flags |= (f & kUnicode) ? kUnicode : kOem;
    flags |= f & (kAlwaysSign | kExtendedSessionSecurity | kVersion | k128 | k56 | kKeyExch | kSign | kSeal);
    bool unicode = (flags & kUnicode) != 0;
    std::string name = ComputerName();
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));

    Challenge ch;
    ch.flags = flags;
    RandomBytes(ch.serverChallenge, 8);
    ch.targetName = Wire(name, unicode);
    ch.targetInfo = BuildAvPairs({{kAvNbDomainName, Wire(name, true)},
                                  {kAvNbComputerName, Wire(name, true)},
                                  {kAvDnsDomainName, Wire(lower, true)},
                                  {kAvDnsComputerName, Wire(lower, true)},
                                  {kAvTimestamp, Le64(FileTimeNow())}});
    *out = BuildChallenge(ch);
    ctx.flags = flags;
    memcpy(ctx.serverChallenge, ch.serverChallenge, 8);
    ctx.negotiate.assign(token, token + size);
    ctx.challenge = *out;
    return SEC_E_OK;
}

bool AcceptedDomain(const std::string& domain) {
    return domain.empty() || domain == "." || EqualNoCase(domain, ComputerName());
}

SECURITY_STATUS ServerCheck(Context& ctx, const uint8_t* token, size_t size) {
    Authenticate auth;
    if (!ParseAuthenticate(token, size, &auth)) return SEC_E_INVALID_TOKEN;
    bool unicode = (ctx.flags & kUnicode) != 0;
    if (unicode && (auth.user.size() % 2 || auth.domain.size() % 2)) return SEC_E_INVALID_TOKEN;
    std::string user = FromWire(auth.user, unicode);
    std::string domain = FromWire(auth.domain, unicode);
    // No anonymous or guest logon: a known user with the right answer only.
    if (user.empty() || !AcceptedDomain(domain)) return SEC_E_LOGON_DENIED;
    Key hash;
    bool known = FindAccount(user, &hash);

    if (auth.ntResponse.size() > 24) {
        // NTLMv2: proof, then the blob the client built.
        if (auth.ntResponse.size() < 16 + 28 + 4) return SEC_E_INVALID_TOKEN;
        const uint8_t* blob = auth.ntResponse.data() + 16;
        size_t blobSize = auth.ntResponse.size() - 16;
        if (blob[0] != 1 || blob[1] != 1) return SEC_E_INVALID_TOKEN;
        Bytes user16 = unicode ? auth.user : Wire(user, true);
        Bytes domain16 = unicode ? auth.domain : Wire(domain, true);
        Key responseKey = NtOwfV2(hash, user16, domain16);
        Bytes proofInput(ctx.serverChallenge, ctx.serverChallenge + 8);
        proofInput.insert(proofInput.end(), blob, blob + blobSize);
        Key proof = HmacMd5(responseKey, proofInput);
        bool right = SameBytes(proof.b, auth.ntResponse.data(), 16);
        if (!known || !right) return SEC_E_LOGON_DENIED;

        std::vector<AvPair> pairs;
        Bytes info(blob + 28, blob + blobSize);
        uint32_t avFlags = 0;
        if (ParseAvPairs(info, &pairs))
            for (const AvPair& a : pairs)
                if (a.id == kAvFlags && a.value.size() == 4)
                    avFlags = a.value[0] | (a.value[1] << 8) | (a.value[2] << 16) | (a.value[3] << 24);
        if (avFlags & kAvFlagMicPresent) {
            if (!auth.hasMic) return SEC_E_LOGON_DENIED;
            Key keyExchangeKey = HmacMd5(responseKey, proof.b, 16);
            Key exported = keyExchangeKey;
            if ((auth.flags & kKeyExch) && auth.encryptedSessionKey.size() == 16)
                exported = Rc4(keyExchangeKey, auth.encryptedSessionKey.data());
            Bytes all = ctx.negotiate;
            all.insert(all.end(), ctx.challenge.begin(), ctx.challenge.end());
            size_t at = all.size();
            all.insert(all.end(), token, token + size);
            memset(all.data() + at + kMicOffset, 0, 16);
            Key mic = HmacMd5(exported, all);
            if (!SameBytes(mic.b, auth.mic, 16)) return SEC_E_LOGON_DENIED;
        }
        return SEC_E_OK;
    }
    if (auth.ntResponse.size() == 24) {
        // NTLMv1, with or without the extended session security.
        if (!NtlmV1Allowed()) return SEC_E_LOGON_DENIED;
        uint8_t challenge[8];
        memcpy(challenge, ctx.serverChallenge, 8);
        if ((ctx.flags & kExtendedSessionSecurity) && auth.lmResponse.size() >= 8) {
            Bytes both(ctx.serverChallenge, ctx.serverChallenge + 8);
            both.insert(both.end(), auth.lmResponse.begin(), auth.lmResponse.begin() + 8);
            Key digest = Md5(both.data(), both.size());
            memcpy(challenge, digest.b, 8);
        }
        Bytes expected = DesL(hash, challenge);
        bool right = SameBytes(expected.data(), auth.ntResponse.data(), 24);
        return known && right ? SEC_E_OK : SEC_E_LOGON_DENIED;
    }
    return SEC_E_LOGON_DENIED;  // LM only, or no answer at all
}

bool IsNtlm(const SEC_CHAR* package) {
    return package && strcasecmp(package, "NTLM") == 0;
}

}  // namespace

void SetRandomSource(std::function<void(uint8_t*, size_t)> source) {
    std::lock_guard<std::mutex> lock(S().m);
    S().random = std::move(source);
}

void SetClock(std::function<uint64_t()> now) {
    std::lock_guard<std::mutex> lock(S().m);
    S().clock = std::move(now);
}

LiveHandles Live() {
    std::lock_guard<std::mutex> lock(S().m);
    LiveHandles l;
    l.credentials = static_cast<int>(S().credentials.size());
    l.contexts = static_cast<int>(S().contexts.size());
    l.buffers = static_cast<int>(S().buffers.size());
    return l;
}

}  // namespace winlayer::sspi

using namespace winlayer::sspi;
using winlayer::sspi::ntlm::Bytes;

extern "C" {

SECURITY_STATUS SEC_ENTRY AcquireCredentialsHandleA(SEC_CHAR*, SEC_CHAR* package, ULONG use, void*,
                                                    void* authData, SEC_GET_KEY_FN, void*,
                                                    PCredHandle credential, PTimeStamp expiry) {
    if (!IsNtlm(package)) return SEC_E_SECPKG_NOT_FOUND;
    if (!credential || !(use & SECPKG_CRED_BOTH)) return SEC_E_UNKNOWN_CREDENTIALS;
    auto cred = std::make_shared<Credential>();
    cred->inbound = (use & SECPKG_CRED_INBOUND) != 0;
    cred->outbound = (use & SECPKG_CRED_OUTBOUND) != 0;
    if (authData) {
        auto* id = static_cast<SEC_WINNT_AUTH_IDENTITY_A*>(authData);
        bool unicode = id->Flags == SEC_WINNT_AUTH_IDENTITY_UNICODE;
        if (!unicode && id->Flags != SEC_WINNT_AUTH_IDENTITY_ANSI) return SEC_E_UNKNOWN_CREDENTIALS;
        std::string password;
        bool ok = IdentityText(id->User, id->UserLength, unicode, &cred->ansiUser) &&
                  IdentityText(id->Domain, id->DomainLength, unicode, &cred->ansiDomain) &&
                  IdentityText(id->Password, id->PasswordLength, unicode, &password);
        if (ok && !cred->ansiUser.empty()) {
            cred->user = ntlm::Utf16FromAnsi(cred->ansiUser.data(), cred->ansiUser.size());
            cred->domain = ntlm::Utf16FromAnsi(cred->ansiDomain.data(), cred->ansiDomain.size());
            cred->ntHash = ntlm::NtHash(ntlm::Utf16FromAnsi(password.data(), password.size()));
            cred->identity = true;
        }
        ntlm::Wipe(password.data(), password.size());
        if (!ok || !cred->identity) return SEC_E_UNKNOWN_CREDENTIALS;
    } else if (cred->outbound) {
        // No logged-on user whose password could answer for it.
        return SEC_E_NO_CREDENTIALS;
    }
    std::lock_guard<std::mutex> lock(S().m);
    ULONG_PTR h = S().next++;
    S().credentials[h] = cred;
    credential->dwLower = h;
    credential->dwUpper = kCredentialTag;
    SetExpiry(expiry);
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY FreeCredentialsHandle(PCredHandle credential) {
    if (!credential || credential->dwUpper != kCredentialTag) return SEC_E_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(S().m);
    if (!S().credentials.erase(credential->dwLower)) return SEC_E_INVALID_HANDLE;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context,
                                                     SEC_CHAR*, ULONG contextReq, ULONG, ULONG,
                                                     PSecBufferDesc input, ULONG,
                                                     PCtxtHandle newContext, PSecBufferDesc output,
                                                     PULONG contextAttr, PTimeStamp expiry) {
    bool allocate = (contextReq & ISC_REQ_ALLOCATE_MEMORY) != 0;
    if (contextAttr) *contextAttr = allocate ? ISC_RET_ALLOCATED_MEMORY : 0;
    SetExpiry(expiry);
    if (!context) {
        auto cred = FindCredential(credential);
        if (!cred) return SEC_E_INVALID_HANDLE;
        if (!cred->outbound || !cred->identity) return SEC_E_NO_CREDENTIALS;
        if (!newContext) return SEC_E_INVALID_HANDLE;
        auto ctx = std::make_shared<Context>();
        ctx->credential = cred;
        ntlm::Negotiate neg;
        neg.flags = kClientFlags;
        ctx->negotiate = ntlm::BuildNegotiate(neg);
        SECURITY_STATUS s = WriteToken(output, ctx->negotiate, allocate);
        if (s != SEC_E_OK) return s;
        NewContextHandle(ctx, newContext);
        return SEC_I_CONTINUE_NEEDED;
    }
    auto ctx = FindContext(context);
    if (!ctx || ctx->server) return SEC_E_INVALID_HANDLE;
    if (ctx->step != 0) return SEC_E_OUT_OF_SEQUENCE;
    const SecBuffer* in = InputToken(input);
    if (!in || !in->pvBuffer) return SEC_E_INVALID_TOKEN;
    Bytes token;
    SECURITY_STATUS s = ClientAnswer(*ctx, static_cast<const uint8_t*>(in->pvBuffer), in->cbBuffer, &token);
    if (s == SEC_E_OK) s = WriteToken(output, token, allocate);
    if (s != SEC_E_OK) return s;
    ctx->step = 1;
    if (newContext && newContext != context) *newContext = *context;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY AcceptSecurityContext(PCredHandle credential, PCtxtHandle context,
                                                PSecBufferDesc input, ULONG contextReq, ULONG,
                                                PCtxtHandle newContext, PSecBufferDesc output,
                                                PULONG contextAttr, PTimeStamp expiry) {
    bool allocate = (contextReq & ASC_REQ_ALLOCATE_MEMORY) != 0;
    if (contextAttr) *contextAttr = allocate ? ASC_RET_ALLOCATED_MEMORY : 0;
    SetExpiry(expiry);
    const SecBuffer* in = InputToken(input);
    if (!context) {
        auto cred = FindCredential(credential);
        if (!cred) return SEC_E_INVALID_HANDLE;
        if (!cred->inbound) return SEC_E_NO_CREDENTIALS;
        if (!newContext) return SEC_E_INVALID_HANDLE;
        if (!in || !in->pvBuffer) return SEC_E_INVALID_TOKEN;
        auto ctx = std::make_shared<Context>();
        ctx->server = true;
        ctx->credential = cred;
        Bytes token;
        SECURITY_STATUS s = ServerChallenge(*ctx, static_cast<const uint8_t*>(in->pvBuffer), in->cbBuffer, &token);
        if (s == SEC_E_OK) s = WriteToken(output, token, allocate);
        if (s != SEC_E_OK) return s;
        NewContextHandle(ctx, newContext);
        return SEC_I_CONTINUE_NEEDED;
    }
    auto ctx = FindContext(context);
    if (!ctx || !ctx->server) return SEC_E_INVALID_HANDLE;
    if (ctx->step != 0) return SEC_E_OUT_OF_SEQUENCE;
    if (!in || !in->pvBuffer) return SEC_E_INVALID_TOKEN;
    SECURITY_STATUS s = ServerCheck(*ctx, static_cast<const uint8_t*>(in->pvBuffer), in->cbBuffer);
    if (s != SEC_E_OK) return s;
    ctx->step = 1;
    if (output) {
        SECURITY_STATUS w = WriteToken(output, Bytes(), allocate);
        if (w != SEC_E_OK && w != SEC_E_INVALID_TOKEN) return w;
    }
    if (newContext && newContext != context) *newContext = *context;
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY CompleteAuthToken(PCtxtHandle context, PSecBufferDesc) {
    return FindContext(context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS SEC_ENTRY DeleteSecurityContext(PCtxtHandle context) {
    if (!FindContext(context)) return SEC_E_INVALID_HANDLE;
    DropContextHandle(context);
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY FreeContextBuffer(void* buffer) {
    if (!buffer) return SEC_E_OK;
    std::lock_guard<std::mutex> lock(S().m);
    if (!S().buffers.erase(buffer)) return SEC_E_INVALID_HANDLE;
    free(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS SEC_ENTRY QuerySecurityPackageInfoA(SEC_CHAR* packageName, PSecPkgInfoA* packageInfo) {
    if (!packageInfo) return SEC_E_INVALID_HANDLE;
    *packageInfo = nullptr;
    if (!IsNtlm(packageName)) return SEC_E_SECPKG_NOT_FOUND;
    static const char kName[] = "NTLM";
    static const char kComment[] = "NTLM Security Package";
    size_t size = sizeof(SecPkgInfoA) + sizeof kName + sizeof kComment;
    auto* info = static_cast<SecPkgInfoA*>(calloc(1, size));
    if (!info) return SEC_E_INSUFFICIENT_MEMORY;
    char* text = reinterpret_cast<char*>(info + 1);
    memcpy(text, kName, sizeof kName);
    memcpy(text + sizeof kName, kComment, sizeof kComment);
    info->fCapabilities = SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_TOKEN_ONLY |
                          SECPKG_FLAG_CONNECTION | SECPKG_FLAG_MULTI_REQUIRED |
                          SECPKG_FLAG_IMPERSONATION | SECPKG_FLAG_ACCEPT_WIN32_NAME |
                          SECPKG_FLAG_NEGOTIABLE | SECPKG_FLAG_LOGON;
    info->wVersion = 1;
    info->wRPCID = RPC_C_AUTHN_WINNT;
    info->cbMaxToken = kMaxToken;
    info->Name = text;
    info->Comment = text + sizeof kName;
    {
        std::lock_guard<std::mutex> lock(S().m);
        S().buffers.insert(info);
    }
    *packageInfo = info;
    return SEC_E_OK;
}

}  // extern "C"

namespace {
struct Registration {
    Registration() {
        using winlayer::AsFarProc;
        winlayer::RegisterModule(
            "secur32.dll",
            {{"AcceptSecurityContext", AsFarProc(&AcceptSecurityContext)},
             {"AcquireCredentialsHandleA", AsFarProc(&AcquireCredentialsHandleA)},
             {"CompleteAuthToken", AsFarProc(&CompleteAuthToken)},
             {"DeleteSecurityContext", AsFarProc(&DeleteSecurityContext)},
             {"FreeContextBuffer", AsFarProc(&FreeContextBuffer)},
             {"FreeCredentialsHandle", AsFarProc(&FreeCredentialsHandle)},
             {"InitializeSecurityContextA", AsFarProc(&InitializeSecurityContextA)},
             {"QuerySecurityPackageInfoA", AsFarProc(&QuerySecurityPackageInfoA)}});
    }
} g_registration;
}  // namespace
