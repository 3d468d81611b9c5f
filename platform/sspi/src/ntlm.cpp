#include "ntlm.h"

#include <nettle/arcfour.h>
#include <nettle/des.h>
#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cstring>

#include "windows.h"

namespace winlayer::sspi::ntlm {

namespace {

const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Appends data to the payload and points the field at header offset `at` to it.
void PutField(Bytes& msg, size_t at, const Bytes& data) {
    size_t offset = msg.size();
    if (data.size() > 0xFFFF) return;  // callers bound their fields
    Put16(msg, at, static_cast<uint16_t>(data.size()));
    Put16(msg, at + 2, static_cast<uint16_t>(data.size()));
    Put32(msg, at + 4, static_cast<uint32_t>(offset));
    msg.insert(msg.end(), data.begin(), data.end());
}

// Reads the field at header offset `at`; false when it points outside.
bool GetField(const uint8_t* p, size_t n, size_t at, Bytes* out) {
    if (at + 8 > n) return false;
    size_t len = Get16(p + at);
    size_t offset = Get32(p + at + 4);
    if (len == 0) {
        out->clear();
        return true;
    }
    if (offset > n || len > n - offset) return false;
    out->assign(p + offset, p + offset + len);
    return true;
}

void PutVersion(Bytes& msg, size_t at) {
    Version v;
    msg[at] = v.major;
    msg[at + 1] = v.minor;
    Put16(msg, at + 2, v.build);
    msg[at + 7] = v.revision;
}

bool HasHeader(const uint8_t* p, size_t n, uint32_t type, size_t minSize) {
    return p && n >= minSize && memcmp(p, kSignature, 8) == 0 && Get32(p + 8) == type;
}

}  // namespace

Key::Key(const Key& o) { memcpy(b, o.b, 16); }
Key& Key::operator=(const Key& o) {
    memcpy(b, o.b, 16);
    return *this;
}
Key::~Key() { Wipe(b, sizeof b); }
SecretBytes::~SecretBytes() {
    if (!empty()) Wipe(data(), size());
}

void Wipe(void* p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

SecretBytes Utf16FromAnsi(const char* text, size_t n) {
    SecretBytes out;
    if (n == 0) return out;
    std::vector<WCHAR> wide(n);
    int len = MultiByteToWideChar(CP_1252, 0, text, static_cast<int>(n), wide.data(), static_cast<int>(n));
    for (int i = 0; i < len; ++i) {
        out.push_back(static_cast<uint8_t>(wide[i]));
        out.push_back(static_cast<uint8_t>(wide[i] >> 8));
    }
    Wipe(wide.data(), wide.size() * sizeof(WCHAR));
    return out;
}

std::string AnsiFromUtf16(const uint8_t* p, size_t n) {
    std::vector<WCHAR> wide(n / 2);
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<WCHAR>(p[2 * i] | (p[2 * i + 1] << 8));
    std::string out(wide.size() * 2 + 1, 0);
    int len = wide.empty() ? 0
                           : WideCharToMultiByte(CP_1252, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                                                 static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    Wipe(wide.data(), wide.size() * sizeof(WCHAR));
    return out;
}

SecretBytes UpperUtf16(const Bytes& utf16) {
    SecretBytes out(utf16.begin(), utf16.end());
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        char16_t w = static_cast<char16_t>(out[i] | (out[i + 1] << 8));
        if ((w >= 'a' && w <= 'z') || (w >= 0xE0 && w <= 0xFE && w != 0xF7)) w -= 0x20;
        else if (w == 0xFF) w = 0x178;
        else if (w == 0x161 || w == 0x153 || w == 0x17E) w -= 1;
        out[i] = static_cast<uint8_t>(w);
        out[i + 1] = static_cast<uint8_t>(w >> 8);
    }
    return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return UpperUtf16(Utf16FromAnsi(a.data(), a.size())) ==
           static_cast<Bytes>(UpperUtf16(Utf16FromAnsi(b.data(), b.size())));
}

Key Md4(const uint8_t* p, size_t n) {
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, n, p);
    Key k;
    md4_digest(&ctx, sizeof k.b, k.b);
    Wipe(&ctx, sizeof ctx);
    return k;
}

Key Md5(const uint8_t* p, size_t n) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, n, p);
    Key k;
    md5_digest(&ctx, sizeof k.b, k.b);
    Wipe(&ctx, sizeof ctx);
    return k;
}

Key HmacMd5(const Key& key, const uint8_t* p, size_t n) {
    hmac_md5_ctx ctx;
    hmac_md5_set_key(&ctx, sizeof key.b, key.b);
    hmac_md5_update(&ctx, n, p);
    Key k;
    hmac_md5_digest(&ctx, sizeof k.b, k.b);
    Wipe(&ctx, sizeof ctx);
    return k;
}

Key HmacMd5(const Key& key, const Bytes& data) { return HmacMd5(key, data.data(), data.size()); }

Key Rc4(const Key& key, const uint8_t in[16]) {
    arcfour_ctx ctx;
    arcfour_set_key(&ctx, sizeof key.b, key.b);
    Key out;
    arcfour_crypt(&ctx, 16, out.b, in);
    Wipe(&ctx, sizeof ctx);
    return out;
}

Bytes DesL(const Key& hash, const uint8_t challenge[8]) {
    uint8_t k21[21] = {};
    memcpy(k21, hash.b, 16);
    Bytes out(24);
    for (int part = 0; part < 3; ++part) {
        const uint8_t* s = k21 + 7 * part;
        // Seven key bytes spread over eight, seven bits each; parity fixed.
        uint8_t key[8] = {
            static_cast<uint8_t>(s[0]),
            static_cast<uint8_t>((s[0] << 7) | (s[1] >> 1)),
            static_cast<uint8_t>((s[1] << 6) | (s[2] >> 2)),
            static_cast<uint8_t>((s[2] << 5) | (s[3] >> 3)),
            static_cast<uint8_t>((s[3] << 4) | (s[4] >> 4)),
            static_cast<uint8_t>((s[4] << 3) | (s[5] >> 5)),
            static_cast<uint8_t>((s[5] << 2) | (s[6] >> 6)),
            static_cast<uint8_t>(s[6] << 1),
        };
        des_fix_parity(8, key, key);
        des_ctx ctx;
        des_set_key(&ctx, key);  // weak keys are used as they are
        des_encrypt(&ctx, 8, out.data() + 8 * part, challenge);
        Wipe(&ctx, sizeof ctx);
        Wipe(key, sizeof key);
    }
    Wipe(k21, sizeof k21);
    return out;
}

Key NtHash(const Bytes& passwordUtf16) { return Md4(passwordUtf16.data(), passwordUtf16.size()); }

Key NtOwfV2(const Key& ntHash, const Bytes& userUtf16, const Bytes& domainUtf16) {
    SecretBytes text = UpperUtf16(userUtf16);
    text.insert(text.end(), domainUtf16.begin(), domainUtf16.end());
    return HmacMd5(ntHash, text);
}

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return memeql_sec(a, b, n) != 0; }

uint32_t MessageType(const uint8_t* p, size_t n) {
    if (!p || n < 12 || memcmp(p, kSignature, 8) != 0) return 0;
    uint32_t t = Get32(p + 8);
    return t >= 1 && t <= 3 ? t : 0;
}

// ---- NEGOTIATE: signature, type, flags, domain, workstation, version ----
Bytes BuildNegotiate(const Negotiate& m) {
    Bytes msg(40, 0);
    memcpy(msg.data(), kSignature, 8);
    Put32(msg, 8, 1);
    Put32(msg, 12, m.flags);
    PutField(msg, 16, m.domain);
    PutField(msg, 24, m.workstation);
    if (m.flags & kVersion) PutVersion(msg, 32);
    return msg;
}

bool ParseNegotiate(const uint8_t* p, size_t n, Negotiate* m) {
    // The oldest clients send only signature, type and flags.
    if (!HasHeader(p, n, 1, 16)) return false;
    m->flags = Get32(p + 12);
    m->domain.clear();
    m->workstation.clear();
    if (n >= 32) {
        if ((m->flags & kOemDomainSupplied) && !GetField(p, n, 16, &m->domain)) return false;
        if ((m->flags & kOemWorkstationSupplied) && !GetField(p, n, 24, &m->workstation))
            return false;
    }
    return true;
}

// ---- CHALLENGE: target name, flags, server challenge, reserved, target info, version ----
Bytes BuildChallenge(const Challenge& m) {
    Bytes msg(56, 0);
    memcpy(msg.data(), kSignature, 8);
    Put32(msg, 8, 2);
    PutField(msg, 12, m.targetName);
    Put32(msg, 20, m.flags);
    memcpy(msg.data() + 24, m.serverChallenge, 8);
    PutField(msg, 40, m.targetInfo);
    if (m.flags & kVersion) PutVersion(msg, 48);
    return msg;
}

bool ParseChallenge(const uint8_t* p, size_t n, Challenge* m) {
    if (!HasHeader(p, n, 2, 32)) return false;
    if (!GetField(p, n, 12, &m->targetName)) return false;
    m->flags = Get32(p + 20);
    memcpy(m->serverChallenge, p + 24, 8);
    m->targetInfo.clear();
    if ((m->flags & kTargetInfo) && !GetField(p, n, 40, &m->targetInfo)) return false;
    return true;
}

// ---- AUTHENTICATE: the six fields, flags, version, MIC, payload ----
Bytes BuildAuthenticate(const Authenticate& m) {
    size_t header = m.hasMic ? kMicOffset + 16 : ((m.flags & kVersion) ? 72 : 64);
    Bytes msg(header, 0);
    memcpy(msg.data(), kSignature, 8);
    Put32(msg, 8, 3);
    PutField(msg, 12, m.lmResponse);
    PutField(msg, 20, m.ntResponse);
    PutField(msg, 28, m.domain);
    PutField(msg, 36, m.user);
    PutField(msg, 44, m.workstation);
    PutField(msg, 52, m.encryptedSessionKey);
    Put32(msg, 60, m.flags);
    if (m.flags & kVersion) PutVersion(msg, 64);
    if (m.hasMic) memcpy(msg.data() + kMicOffset, m.mic, 16);
    return msg;
}

bool ParseAuthenticate(const uint8_t* p, size_t n, Authenticate* m) {
    if (!HasHeader(p, n, 3, 60)) return false;
    if (!GetField(p, n, 12, &m->lmResponse) || !GetField(p, n, 20, &m->ntResponse) ||
        !GetField(p, n, 28, &m->domain) || !GetField(p, n, 36, &m->user) ||
        !GetField(p, n, 44, &m->workstation))
        return false;
    m->encryptedSessionKey.clear();
    m->flags = n >= 64 ? Get32(p + 60) : 0;
    if ((m->flags & kKeyExch) && !GetField(p, n, 52, &m->encryptedSessionKey)) return false;
    // The MIC, when present, fills the 16 bytes after the version; the
    // payload cannot start before them then.
    m->hasMic = false;
    if (n >= kMicOffset + 16) {
        size_t payload = n;
        for (size_t at : {12, 20, 28, 36, 44, 52})
            if (Get16(p + at)) payload = std::min<size_t>(payload, Get32(p + at + 4));
        if (payload >= kMicOffset + 16) {
            m->hasMic = true;
            memcpy(m->mic, p + kMicOffset, 16);
        }
    }
    return true;
}

bool ParseAvPairs(const Bytes& info, std::vector<AvPair>* pairs) {
    pairs->clear();
    size_t i = 0;
    while (i + 4 <= info.size()) {
        uint16_t id = Get16(info.data() + i);
        uint16_t len = Get16(info.data() + i + 2);
        i += 4;
        if (len > info.size() - i) return false;
        if (id == kAvEol) return true;
        pairs->push_back({id, Bytes(info.begin() + i, info.begin() + i + len)});
        i += len;
    }
    return false;  // no end mark
}

Bytes BuildAvPairs(const std::vector<AvPair>& pairs) {
    Bytes out;
    for (const AvPair& a : pairs) {
        size_t at = out.size();
        out.resize(at + 4);
        Put16(out, at, a.id);
        Put16(out, at + 2, static_cast<uint16_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
    }
    out.insert(out.end(), 4, 0);
    return out;
}

}  // namespace winlayer::sspi::ntlm
