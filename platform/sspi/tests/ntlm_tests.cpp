#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../src/ntlm.h"
#include "sspi.h"
#include "winlayer/modules.h"
#include "winlayer/sspi.h"
#include "winlayer/system.h"
#include "winlayer/testing.h"
#include "winreg.h"

namespace {

using winlayer::sspi::ntlm::Bytes;

Bytes FromHex(const std::string& hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}
std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}
std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// The random source and clock of the package, fixed for one test.
struct FixedSeams {
    std::deque<Bytes> random;
    explicit FixedSeams(std::deque<Bytes> r, uint64_t time = 0) : random(std::move(r)) {
        winlayer::sspi::SetRandomSource([this](uint8_t* out, size_t n) {
            Bytes next = random.empty() ? Bytes(n, 0x11) : random.front();
            if (!random.empty()) random.pop_front();
            next.resize(n, 0x11);
            memcpy(out, next.data(), n);
        });
        winlayer::sspi::SetClock([time] { return time; });
    }
    ~FixedSeams() {
        winlayer::sspi::SetRandomSource({});
        winlayer::sspi::SetClock({});
    }
};

SEC_WINNT_AUTH_IDENTITY_A Identity(const char* user, const char* domain, const char* password) {
    SEC_WINNT_AUTH_IDENTITY_A id{};
    id.User = reinterpret_cast<unsigned char*>(const_cast<char*>(user));
    id.UserLength = static_cast<ULONG>(strlen(user));
    id.Domain = reinterpret_cast<unsigned char*>(const_cast<char*>(domain));
    id.DomainLength = static_cast<ULONG>(strlen(domain));
    id.Password = reinterpret_cast<unsigned char*>(const_cast<char*>(password));
    id.PasswordLength = static_cast<ULONG>(strlen(password));
    id.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
    return id;
}

// One side of an exchange through the entry points.
struct Party {
    CredHandle cred{};
    CtxtHandle ctx{};
    bool haveCred = false, haveCtx = false;
    ~Party() {
        if (haveCtx) DeleteSecurityContext(&ctx);
        if (haveCred) FreeCredentialsHandle(&cred);
    }
    SECURITY_STATUS Acquire(ULONG use, SEC_WINNT_AUTH_IDENTITY_A* id) {
        SECURITY_STATUS s = AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>("NTLM"), use, nullptr, id,
                                                      nullptr, nullptr, &cred, nullptr);
        haveCred = s == SEC_E_OK;
        return s;
    }
    SECURITY_STATUS Step(bool server, const Bytes& in, Bytes* out) {
        SecBuffer inBuf{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, const_cast<uint8_t*>(in.data())};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuf};
        out->assign(2888, 0);
        SecBuffer outBuf{static_cast<ULONG>(out->size()), SECBUFFER_TOKEN, out->data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
        ULONG attr = 0;
        TimeStamp expiry{};
        SECURITY_STATUS s;
        if (server)
            s = AcceptSecurityContext(&cred, haveCtx ? &ctx : nullptr, &inDesc, 0, SECURITY_NATIVE_DREP, &ctx,
                                      &outDesc, &attr, &expiry);
        else
            s = InitializeSecurityContextA(&cred, haveCtx ? &ctx : nullptr, nullptr, 0, 0, SECURITY_NATIVE_DREP,
                                           haveCtx ? &inDesc : nullptr, 0, &ctx, &outDesc, &attr, &expiry);
        if (s >= 0) {
            haveCtx = true;
            out->resize(outBuf.cbBuffer);
        }
        return s;
    }
};

class Ntlm : public ::testing::Test {
protected:
    void SetUp() override {
        winlayer::SetComputerNameOverride("KORVHOST", false);
        remove(winlayer::sspi::AccountsPath().c_str());
        ASSERT_TRUE(winlayer::sspi::SetAccount("Alice", "Secr3t!"));
        AllowV1(false);
    }
    void TearDown() override {
        AllowV1(false);
        winlayer::ResetComputerNameOverride();
        auto live = winlayer::sspi::Live();
        EXPECT_EQ(0, live.credentials);
        EXPECT_EQ(0, live.contexts);
        EXPECT_EQ(0, live.buffers);
    }
    static void AllowV1(bool allow) {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
        if (allow) {
            DWORD level = 2;
            RegSetValueExA(key, "LmCompatibilityLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&level), sizeof level);
        } else {
            RegDeleteValueA(key, "LmCompatibilityLevel");
        }
        RegCloseKey(key);
    }

    // A whole exchange between our client and our server; the status of the
    // last server step.
    SECURITY_STATUS Exchange(const char* user, const char* domain, const char* password,
                             const std::function<void(Bytes&)>& alterAuthenticate = {}) {
        SEC_WINNT_AUTH_IDENTITY_A id = Identity(user, domain, password);
        Party client, server;
        EXPECT_EQ(SEC_E_OK, client.Acquire(SECPKG_CRED_OUTBOUND, &id));
        EXPECT_EQ(SEC_E_OK, server.Acquire(SECPKG_CRED_INBOUND, nullptr));
        Bytes negotiate, challenge, authenticate, done;
        EXPECT_EQ(SEC_I_CONTINUE_NEEDED, client.Step(false, {}, &negotiate));
        EXPECT_EQ(SEC_I_CONTINUE_NEEDED, server.Step(true, negotiate, &challenge));
        EXPECT_EQ(SEC_E_OK, client.Step(false, challenge, &authenticate));
        if (alterAuthenticate) alterAuthenticate(authenticate);
        return server.Step(true, authenticate, &done);
    }

    static std::string Peer(const std::string& args) {
        std::string cmd = "/usr/bin/python3 " NTLM_PEER_SCRIPT " " + args;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return {};
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
};

// The byte examples of the protocol's public description: user "User" of
// "Domain", password "Password", client challenge aa.., session key 55..,
// time 0, and the server's CHALLENGE message.
const char kExampleChallenge[] =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef0000000000000000"
    "2400240044000000060070170000000f53006500720076006500720002000c0044006f006d00610069"
    "006e0001000c0053006500720076006500720000000000";

TEST(NtlmCrypto, KeysOfTheDescribedExample) {
    using namespace winlayer::sspi::ntlm;
    Key nt = NtHash(Utf16FromAnsi("Password", 8));
    EXPECT_EQ("a4f49c406510bdcab6824ee7c30fd852", ToHex(nt.b, 16));
    Key v2 = NtOwfV2(nt, Utf16FromAnsi("User", 4), Utf16FromAnsi("Domain", 6));
    EXPECT_EQ("0c868a403bfd7a93a3001ef22ef02e3f", ToHex(v2.b, 16));
    // The older response: DES of the challenge under the NT hash.
    const uint8_t challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ("67c43011f30298a2ad35ece64f16331c44bdbed927841f94", ToHex(DesL(nt, challenge)));
}

TEST_F(Ntlm, ClientAnswersTheDescribedChallengeByteForByte) {
    FixedSeams seams({Bytes(8, 0xaa), Bytes(16, 0x55)}, 0);
    SEC_WINNT_AUTH_IDENTITY_A id = Identity("User", "Domain", "Password");
    Party client;
    ASSERT_EQ(SEC_E_OK, client.Acquire(SECPKG_CRED_OUTBOUND, &id));
    Bytes negotiate, authenticate;
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, client.Step(false, {}, &negotiate));
    EXPECT_EQ("4e544c4d5353500001000000", ToHex(Bytes(negotiate.begin(), negotiate.begin() + 12)));
    ASSERT_EQ(SEC_E_OK, client.Step(false, FromHex(kExampleChallenge), &authenticate));

    winlayer::sspi::ntlm::Authenticate auth;
    ASSERT_TRUE(winlayer::sspi::ntlm::ParseAuthenticate(authenticate.data(), authenticate.size(), &auth));
    EXPECT_EQ("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa", ToHex(auth.lmResponse));
    EXPECT_EQ("68cd0ab851e51c96aabc927bebef6a1c"
              "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000"
              "02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000",
              ToHex(auth.ntResponse));
    EXPECT_EQ("c5dad2544fc9799094ce1ce90bc9d03e", ToHex(auth.encryptedSessionKey));
    EXPECT_EQ("44006f006d00610069006e00", ToHex(auth.domain));
    EXPECT_EQ("5500730065007200", ToHex(auth.user));
    EXPECT_EQ("4b004f005200560048004f0053005400", ToHex(auth.workstation));  // KORVHOST
    EXPECT_FALSE(auth.hasMic);  // no server time: no MIC
}

TEST_F(Ntlm, ExchangeAcceptsTheRightPasswordOnly) {
    struct Case {
        const char* user;
        const char* domain;
        const char* password;
        SECURITY_STATUS status;
    } cases[] = {
        {"Alice", "KORVHOST", "Secr3t!", SEC_E_OK},
        {"ALICE", "korvhost", "Secr3t!", SEC_E_OK},  // names without regard to case
        {"alice", ".", "Secr3t!", SEC_E_OK},
        {"Alice", "", "Secr3t!", SEC_E_OK},
        {"Alice", "KORVHOST", "secr3t!", SEC_E_LOGON_DENIED},
        {"Alice", "KORVHOST", "", SEC_E_LOGON_DENIED},
        {"Bob", "KORVHOST", "Secr3t!", SEC_E_LOGON_DENIED},
        {"Alice", "OTHERDOM", "Secr3t!", SEC_E_LOGON_DENIED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, Exchange(c.user, c.domain, c.password)) << c.user << "@" << c.domain << " " << c.password;
}

TEST_F(Ntlm, AlteredOrCutTokensAreRefused) {
    // A byte of the proof, of the MIC, of the user name; a cut message.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> alter;
        SECURITY_STATUS status;
    } cases[] = {
        {"proof", [](Bytes& m) {
             winlayer::sspi::ntlm::Authenticate a;
             ASSERT_TRUE(winlayer::sspi::ntlm::ParseAuthenticate(m.data(), m.size(), &a));
             size_t at = m[24] | (m[25] << 8) | (m[26] << 16);  // NT response offset
             m[at] ^= 1;
         }, SEC_E_LOGON_DENIED},
        {"mic", [](Bytes& m) { m[winlayer::sspi::ntlm::kMicOffset + 3] ^= 0x80; }, SEC_E_LOGON_DENIED},
        {"flags", [](Bytes& m) { m[60] ^= 0x01; }, SEC_E_LOGON_DENIED},
        {"cut in the payload", [](Bytes& m) { m.resize(m.size() - 10); }, SEC_E_INVALID_TOKEN},
        {"cut in the header", [](Bytes& m) { m.resize(40); }, SEC_E_INVALID_TOKEN},
        {"not a message", [](Bytes& m) { m[0] = 'X'; }, SEC_E_INVALID_TOKEN},
    };
    for (const Case& c : cases) EXPECT_EQ(c.status, Exchange("Alice", "KORVHOST", "Secr3t!", c.alter)) << c.what;
}

TEST_F(Ntlm, ClientRefusesCutOrForeignChallenges) {
    SEC_WINNT_AUTH_IDENTITY_A id = Identity("User", "Domain", "Password");
    Bytes full = FromHex(kExampleChallenge);
    struct Case {
        const char* what;
        Bytes token;
    } cases[] = {
        {"cut header", Bytes(full.begin(), full.begin() + 20)},
        {"cut payload", Bytes(full.begin(), full.end() - 8)},
        {"NEGOTIATE instead", [] {
             winlayer::sspi::ntlm::Negotiate n;
             return winlayer::sspi::ntlm::BuildNegotiate(n);
         }()},
        {"empty", Bytes()},
    };
    for (const Case& c : cases) {
        Party client;
        ASSERT_EQ(SEC_E_OK, client.Acquire(SECPKG_CRED_OUTBOUND, &id));
        Bytes negotiate, out;
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, client.Step(false, {}, &negotiate));
        EXPECT_EQ(SEC_E_INVALID_TOKEN, client.Step(false, c.token, &out)) << c.what;
    }
}

TEST_F(Ntlm, OutOfOrderHandlesAndPackages) {
    CredHandle cred{};
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>("Kerberos"),
                                                                SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr,
                                                                nullptr, &cred, nullptr));
    // An outbound credential needs an identity: there is no logged-on user.
    EXPECT_EQ(SEC_E_NO_CREDENTIALS, AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR*>("NTLM"),
                                                              SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                              nullptr, &cred, nullptr));
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&cred));
    CtxtHandle ctx{12345, 0};
    EXPECT_EQ(SEC_E_INVALID_HANDLE, DeleteSecurityContext(&ctx));

    // A finished context takes no further step, and a server answers a
    // NEGOTIATE only at the start.
    SEC_WINNT_AUTH_IDENTITY_A id = Identity("Alice", "", "Secr3t!");
    Party client, server;
    ASSERT_EQ(SEC_E_OK, client.Acquire(SECPKG_CRED_OUTBOUND, &id));
    ASSERT_EQ(SEC_E_OK, server.Acquire(SECPKG_CRED_INBOUND, nullptr));
    Bytes negotiate, challenge, authenticate, out;
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, client.Step(false, {}, &negotiate));
    {
        Party other;  // a cut NEGOTIATE starts nothing
        ASSERT_EQ(SEC_E_OK, other.Acquire(SECPKG_CRED_INBOUND, nullptr));
        EXPECT_EQ(SEC_E_INVALID_TOKEN, other.Step(true, Bytes(negotiate.begin(), negotiate.begin() + 10), &out));
        EXPECT_FALSE(other.haveCtx);
    }
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, server.Step(true, negotiate, &challenge));
    EXPECT_EQ(SEC_E_INVALID_TOKEN, server.Step(true, negotiate, &out));  // a NEGOTIATE is no AUTHENTICATE
    ASSERT_EQ(SEC_E_OK, client.Step(false, challenge, &authenticate));
    EXPECT_EQ(SEC_E_OUT_OF_SEQUENCE, client.Step(false, challenge, &out));
}

TEST_F(Ntlm, PackageInfoGivesTheGreatestTokenSize) {
    PSecPkgInfoA info = nullptr;
    ASSERT_EQ(SEC_E_OK, QuerySecurityPackageInfoA(const_cast<SEC_CHAR*>("NTLM"), &info));
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(2888u, info->cbMaxToken);
    EXPECT_STREQ("NTLM", info->Name);
    EXPECT_EQ(1, winlayer::sspi::Live().buffers);
    EXPECT_EQ(SEC_E_OK, FreeContextBuffer(info));
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, QuerySecurityPackageInfoA(const_cast<SEC_CHAR*>("Negotiate"), &info));
    EXPECT_EQ(nullptr, info);
}

TEST_F(Ntlm, EntryPointsAreTheModuleSecur32) {
    HMODULE m = LoadLibraryA("secur32.dll");
    ASSERT_NE(nullptr, m);
    for (const char* name : {"AcceptSecurityContext", "AcquireCredentialsHandleA", "CompleteAuthToken",
                             "DeleteSecurityContext", "FreeContextBuffer", "FreeCredentialsHandle",
                             "InitializeSecurityContextA", "QuerySecurityPackageInfoA"})
        EXPECT_NE(nullptr, GetProcAddress(m, name)) << name;
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(0, winlayer::ModuleLoadCount("secur32.dll"));
}

TEST_F(Ntlm, AccountsFileKeepsHashesOnlyAndTheToolEditsIt) {
    std::string file = winlayer::test::ReadAll(winlayer::sspi::AccountsPath());
    EXPECT_EQ(std::string::npos, file.find("Secr3t!"));
    EXPECT_NE(std::string::npos, file.find("Alice:"));

    std::string tool = NTLMUSER_PATH;
    std::string env = "WINLAYER_ROOT='" + winlayer::test::MachineDir() + "' ";
    ASSERT_EQ(0, system((env + "printf 'Tr1ck:y\\n' | " + tool + " add carol").c_str()));
    EXPECT_EQ(SEC_E_OK, Exchange("Carol", "", "Tr1ck:y"));
    EXPECT_EQ(0, system((env + "printf 'n3w\\n' | " + tool + " add CAROL").c_str()));  // replaces
    EXPECT_EQ(SEC_E_LOGON_DENIED, Exchange("carol", "", "Tr1ck:y"));
    EXPECT_EQ(SEC_E_OK, Exchange("carol", "", "n3w"));
    EXPECT_EQ((std::vector<std::string>{"Alice", "CAROL"}), winlayer::sspi::AccountNames());
    EXPECT_EQ(0, system((env + tool + " remove carol").c_str()));
    EXPECT_NE(0, system((env + tool + " remove carol 2>/dev/null").c_str()));
    EXPECT_EQ(SEC_E_LOGON_DENIED, Exchange("carol", "", "n3w"));
    EXPECT_FALSE(winlayer::sspi::SetAccount("bad:name", "x"));
}

TEST_F(Ntlm, IndependentClientIsAcceptedWithTheRightPasswordOnly) {
    std::string type1 = Peer("type1 v2");
    ASSERT_GT(type1.size(), 16u) << "impacket peer failed";
    type1.erase(type1.find_last_not_of("\n") + 1);
    for (const char* password : {"Secr3t!", "wrong"}) {
        Party server;
        ASSERT_EQ(SEC_E_OK, server.Acquire(SECPKG_CRED_INBOUND, nullptr));
        Bytes challenge, done;
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, server.Step(true, FromHex(type1), &challenge));
        std::string type3 = Peer(std::string("type3 v2 alice '") + password + "' KORVHOST " + type1 + " " + ToHex(challenge));
        ASSERT_GT(type3.size(), 16u);
        EXPECT_EQ(std::string(password) == "Secr3t!" ? SEC_E_OK : SEC_E_LOGON_DENIED,
                  server.Step(true, FromHex(type3), &done))
            << password;
    }
}

TEST_F(Ntlm, OlderResponsesOnlyWhenTheMachineAllowsThem) {
    std::string type1 = Peer("type1 v1");
    ASSERT_GT(type1.size(), 16u) << "impacket peer failed";
    type1.erase(type1.find_last_not_of("\n") + 1);
    struct Case {
        bool allow;
        const char* password;
        SECURITY_STATUS status;
    } cases[] = {
        {false, "Secr3t!", SEC_E_LOGON_DENIED},
        {true, "Secr3t!", SEC_E_OK},
        {true, "wrong", SEC_E_LOGON_DENIED},
    };
    for (const Case& c : cases) {
        AllowV1(c.allow);
        EXPECT_EQ(c.allow, winlayer::sspi::NtlmV1Allowed());
        Party server;
        ASSERT_EQ(SEC_E_OK, server.Acquire(SECPKG_CRED_INBOUND, nullptr));
        Bytes challenge, done;
        ASSERT_EQ(SEC_I_CONTINUE_NEEDED, server.Step(true, FromHex(type1), &challenge));
        std::string type3 = Peer(std::string("type3 v1 alice '") + c.password + "' KORVHOST " + type1 + " " + ToHex(challenge));
        Bytes auth = FromHex(type3);
        winlayer::sspi::ntlm::Authenticate parsed;
        ASSERT_TRUE(winlayer::sspi::ntlm::ParseAuthenticate(auth.data(), auth.size(), &parsed));
        ASSERT_EQ(24u, parsed.ntResponse.size());
        EXPECT_EQ(c.status, server.Step(true, auth, &done)) << c.allow << " " << c.password;
    }
}

TEST_F(Ntlm, ClientResponsesMatchAnIndependentComputation) {
    // A server challenge without server time; the client's clock reads 0.
    const char* serverChallenge = "f00dfacec0ffee42";
    const char* clientChallenge = "0102030405060708";
    winlayer::sspi::ntlm::Challenge ch;
    ch.flags = winlayer::sspi::ntlm::kUnicode | winlayer::sspi::ntlm::kNtlm | winlayer::sspi::ntlm::kTargetInfo;
    Bytes sc = FromHex(serverChallenge);
    memcpy(ch.serverChallenge, sc.data(), 8);
    ch.targetName = winlayer::sspi::ntlm::Utf16FromAnsi("SRV", 3);
    ch.targetInfo = winlayer::sspi::ntlm::BuildAvPairs(
        {{winlayer::sspi::ntlm::kAvNbDomainName, ch.targetName}, {winlayer::sspi::ntlm::kAvNbComputerName, ch.targetName}});
    FixedSeams seams({FromHex(clientChallenge)}, 0);
    // A password outside ASCII: "P\xe4ss\x80" is "Päss€" in Windows-1252.
    SEC_WINNT_AUTH_IDENTITY_A id = Identity("Dora", "Wharf", "P\xe4ss\x80");
    Party client;
    ASSERT_EQ(SEC_E_OK, client.Acquire(SECPKG_CRED_OUTBOUND, &id));
    Bytes negotiate, authenticate;
    ASSERT_EQ(SEC_I_CONTINUE_NEEDED, client.Step(false, {}, &negotiate));
    ASSERT_EQ(SEC_E_OK, client.Step(false, winlayer::sspi::ntlm::BuildChallenge(ch), &authenticate));
    winlayer::sspi::ntlm::Authenticate auth;
    ASSERT_TRUE(winlayer::sspi::ntlm::ParseAuthenticate(authenticate.data(), authenticate.size(), &auth));

    std::string out = Peer(std::string("v2response ") + serverChallenge + " " + clientChallenge + " " +
                           ToHex(ch.targetInfo) + " Dora 'P\xc3\xa4ss\xe2\x82\xac' Wharf");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        lines.push_back(out.substr(at, nl - at));
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    ASSERT_EQ(3u, lines.size()) << out;
    EXPECT_EQ(lines[0], ToHex(auth.ntResponse));
    EXPECT_EQ(lines[1], ToHex(auth.lmResponse));
}

}  // namespace
