// The NTLM messages and their cryptography. Hashes, HMACs, RC4 and DES come
// from nettle; every buffer that held a key is zeroed when it goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace winlayer::sspi::ntlm {

using Bytes = std::vector<uint8_t>;

// Negotiate flags.
enum : uint32_t {
    kUnicode = 0x00000001,
    kOem = 0x00000002,
    kRequestTarget = 0x00000004,
    kSign = 0x00000010,
    kSeal = 0x00000020,
    kLmKey = 0x00000080,
    kNtlm = 0x00000200,
    kAnonymous = 0x00000800,
    kOemDomainSupplied = 0x00001000,
    kOemWorkstationSupplied = 0x00002000,
    kAlwaysSign = 0x00008000,
    kTargetTypeDomain = 0x00010000,
    kTargetTypeServer = 0x00020000,
    kExtendedSessionSecurity = 0x00080000,
    kTargetInfo = 0x00800000,
    kVersion = 0x02000000,
    k128 = 0x20000000,
    kKeyExch = 0x40000000,
    k56 = 0x80000000,
};

// Attribute-value pair ids of the target information.
enum : uint16_t {
    kAvEol = 0,
    kAvNbComputerName = 1,
    kAvNbDomainName = 2,
    kAvDnsComputerName = 3,
    kAvDnsDomainName = 4,
    kAvTimestamp = 7,
    kAvFlags = 6,
};

// A 16-byte key, zeroed when it goes away.
struct Key {
    uint8_t b[16] = {};
    Key() = default;
    Key(const Key& o);
    Key& operator=(const Key& o);
    ~Key();
};

// A byte buffer for secrets, zeroed when it goes away.
struct SecretBytes : Bytes {
    using Bytes::Bytes;
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes();
};

void Wipe(void* p, size_t n);

// Text forms: UTF-16LE bytes, from Windows-1252 text and back.
SecretBytes Utf16FromAnsi(const char* text, size_t n);
std::string AnsiFromUtf16(const uint8_t* p, size_t n);
// Upper case as the account database compares names (ASCII and Latin-1).
SecretBytes UpperUtf16(const Bytes& utf16);
bool EqualNoCase(const std::string& a, const std::string& b);

Key Md4(const uint8_t* p, size_t n);
Key Md5(const uint8_t* p, size_t n);
Key HmacMd5(const Key& key, const uint8_t* p, size_t n);
Key HmacMd5(const Key& key, const Bytes& data);
Key Rc4(const Key& key, const uint8_t in[16]);
// The 24-byte response of the older protocol: DES of the 8-byte challenge
// under three keys cut from the 16-byte hash padded to 21 bytes.
Bytes DesL(const Key& hash, const uint8_t challenge[8]);

// NT hash of a password given in UTF-16LE.
Key NtHash(const Bytes& passwordUtf16);
// NTOWFv2: HMAC-MD5 of the upper-cased user and the domain under the NT hash.
Key NtOwfV2(const Key& ntHash, const Bytes& userUtf16, const Bytes& domainUtf16);

// Constant-time comparison.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n);

struct Version {
    uint8_t major = 5, minor = 1;
    uint16_t build = 2600;
    uint8_t revision = 0x0F;
};

struct Negotiate {
    uint32_t flags = 0;
    Bytes domain, workstation;  // OEM text, when supplied
};
Bytes BuildNegotiate(const Negotiate& m);
bool ParseNegotiate(const uint8_t* p, size_t n, Negotiate* m);

struct Challenge {
    uint32_t flags = 0;
    uint8_t serverChallenge[8] = {};
    Bytes targetName;  // wire form (UTF-16LE or OEM by the flags)
    Bytes targetInfo;  // attribute-value pairs, ending with kAvEol
};
Bytes BuildChallenge(const Challenge& m);
bool ParseChallenge(const uint8_t* p, size_t n, Challenge* m);

struct Authenticate {
    uint32_t flags = 0;
    Bytes lmResponse, ntResponse;
    Bytes domain, user, workstation;  // wire form
    Bytes encryptedSessionKey;
    bool hasMic = false;
    uint8_t mic[16] = {};
};
// The MIC goes at offset kMicOffset; Build leaves room for it when hasMic.
constexpr size_t kMicOffset = 72;
Bytes BuildAuthenticate(const Authenticate& m);
bool ParseAuthenticate(const uint8_t* p, size_t n, Authenticate* m);

// Attribute-value pairs.
struct AvPair {
    uint16_t id;
    Bytes value;
};
bool ParseAvPairs(const Bytes& info, std::vector<AvPair>* pairs);
Bytes BuildAvPairs(const std::vector<AvPair>& pairs);  // adds kAvEol

// The message type of a token (1, 2, 3), 0 when it is none.
uint32_t MessageType(const uint8_t* p, size_t n);

}  // namespace winlayer::sspi::ntlm
