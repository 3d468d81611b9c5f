// DnsQuery_A: one question in the message format of RFC 1035 over UDP,
// again over TCP when the reply is truncated. Every query has a random id;
// a reply is used only when its id, response flag and question match the
// query, and every reader of it stays inside the received bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <windns.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "winlayer/dns.h"
#include "winlayer/machine.h"
#include "winlayer/modules.h"
#include "winlayer/system.h"

namespace winlayer {

namespace {

bool ParseServer(const std::string& word, DnsServer& out) {
    std::string address = word;
    int port = 53;
    if (!word.empty() && word[0] == '[') {
        size_t close = word.find(']');
        if (close == std::string::npos) return false;
        address = word.substr(1, close - 1);
        if (close + 1 < word.size()) {
            if (word[close + 1] != ':') return false;
            port = atoi(word.c_str() + close + 2);
        }
    } else if (std::count(word.begin(), word.end(), ':') == 1) {
        size_t colon = word.find(':');
        address = word.substr(0, colon);
        port = atoi(word.c_str() + colon + 1);
    }
    unsigned char buf[16];
    if (port <= 0 || port > 65535) return false;
    if (inet_pton(AF_INET, address.c_str(), buf) != 1 && inet_pton(AF_INET6, address.c_str(), buf) != 1)
        return false;
    out.address = address;
    out.port = port;
    return true;
}

}  // namespace

DnsSettings ParseResolvConf(const std::string& text) {
    DnsSettings s;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t hash = line.find_first_of("#;");
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string key, word;
        words >> key;
        if (key == "nameserver") {
            DnsServer server;
            if (words >> word && ParseServer(word, server)) s.servers.push_back(server);
        } else if (key == "options") {
            while (words >> word) {
                auto value = [&](const char* name) {
                    size_t n = strlen(name);
                    return word.compare(0, n, name) == 0 ? atoi(word.c_str() + n) : -1;
                };
                int v;
                if ((v = value("timeout:")) > 0) s.timeoutMs = std::min(v, 30) * 1000;
                if ((v = value("timeout-ms:")) > 0) s.timeoutMs = std::min(v, 30000);
                if ((v = value("attempts:")) > 0) s.attempts = std::min(v, 5);
            }
        }
    }
    return s;
}

DnsSettings ReadDnsSettings() {
    std::string text;
    if (ReadWholeFile(MachineDir() + "/resolv.conf", text)) {
        DnsSettings s = ParseResolvConf(text);
        if (!s.servers.empty()) return s;
    }
    DnsSettings s;
    if (ReadWholeFile("/etc/resolv.conf", text)) s = ParseResolvConf(text);
    return s;
}

}  // namespace winlayer

namespace {

using Clock = std::chrono::steady_clock;

const size_t kMaxName = 255;  // wire length, final zero byte included

// The query name as labels; false for an empty label, a label over 63
// bytes or a name over 255 bytes on the wire. One final dot is allowed.
bool EncodeName(const char* name, std::vector<unsigned char>& out) {
    std::string n = name;
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.empty()) return false;
    size_t start = 0, wire = 1;
    for (;;) {
        size_t dot = n.find('.', start);
        size_t len = (dot == std::string::npos ? n.size() : dot) - start;
        if (len == 0 || len > 63) return false;
        wire += len + 1;
        if (wire > kMaxName) return false;
        out.push_back(static_cast<unsigned char>(len));
        out.insert(out.end(), n.begin() + static_cast<long>(start), n.begin() + static_cast<long>(start + len));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    out.push_back(0);
    return true;
}

uint16_t RandomId() {
    uint16_t id = 0;
    while (id == 0) {
        if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint16_t>(random());
    }
    return id;
}

struct Reader {
    const unsigned char* data;
    size_t size;
    bool ok = true;

    unsigned U8(size_t& p) {
        if (p + 1 > size) return ok = false, 0;
        return data[p++];
    }
    unsigned U16(size_t& p) {
        if (p + 2 > size) return ok = false, 0;
        unsigned v = (data[p] << 8) | data[p + 1];
        p += 2;
        return v;
    }
    uint32_t U32(size_t& p) {
        uint32_t hi = U16(p);
        return (hi << 16) | U16(p);
    }
    // A name at p; p moves past it (past the first pointer, if any). A
    // pointer must lead to an earlier place, so no chain can loop.
    std::string Name(size_t& p) {
        std::string name;
        size_t at = p, wire = 1;
        bool jumped = false;
        for (;;) {
            if (at >= size) return ok = false, "";
            unsigned len = data[at];
            if (len == 0) {
                if (!jumped) p = at + 1;
                return name;
            }
            if ((len & 0xC0) == 0xC0) {
                if (at + 2 > size) return ok = false, "";
                size_t target = ((len & 0x3F) << 8) | data[at + 1];
                if (target >= at) return ok = false, "";
                if (!jumped) p = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if (len > 63) return ok = false, "";  // 0x40 and 0x80: no label types of ours
            wire += len + 1;
            if (wire > kMaxName || at + 1 + len > size) return ok = false, "";
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(data + at + 1), len);
            at += 1 + len;
        }
    }
};

bool SameName(const std::string& a, const char* b) {
    std::string n = b;
    if (!n.empty() && n.back() == '.') n.pop_back();
    return strcasecmp(a.c_str(), n.c_str()) == 0;
}

// Lays a record out in one malloc block. The string slots (members of
// Data, or pName) are given as offsets into the record.
PDNS_RECORD BuildRecord(const DNS_RECORD& head, size_t extraSlots, const std::vector<size_t>& slotOffsets,
                        const std::vector<std::string>& strings) {
    size_t recordSize = sizeof(DNS_RECORD) + extraSlots * sizeof(PSTR);
    size_t total = recordSize;
    for (const auto& s : strings) total += s.size() + 1;
    auto* block = static_cast<char*>(malloc(total));
    if (!block) return nullptr;
    memcpy(block, &head, sizeof head);
    if (extraSlots) memset(block + sizeof head, 0, extraSlots * sizeof(PSTR));
    char* text = block + recordSize;
    for (size_t i = 0; i < strings.size(); ++i) {
        memcpy(text, strings[i].c_str(), strings[i].size() + 1);
        memcpy(block + slotOffsets[i], &text, sizeof text);
        text += strings[i].size() + 1;
    }
    return reinterpret_cast<PDNS_RECORD>(block);
}

void FreeList(PDNS_RECORD list) {
    while (list) {
        PDNS_RECORD next = list->pNext;
        free(list);
        list = next;
    }
}

#define DATA_OFFSET(member) (offsetof(DNS_RECORD, Data) + offsetof(decltype(DNS_RECORD::Data), member))

// Turns one record's data into a list entry; null with *bad set for data
// that does not fit its type.
PDNS_RECORD ParseRecord(Reader& r, const std::string& owner, unsigned type, uint32_t ttl, size_t data,
                        size_t length, bool* bad) {
    DNS_RECORD head{};
    head.wType = static_cast<WORD>(type);
    head.Flags.S.Section = DNSREC_ANSWER;
    head.Flags.S.CharSet = 2;  // ANSI
    head.dwTtl = ttl;
    std::vector<size_t> slots{offsetof(DNS_RECORD, pName)};
    std::vector<std::string> strings{owner};
    size_t extra = 0;
    size_t end = data + length;
    size_t p = data;
    auto nameInData = [&](size_t offset) {
        std::string n = r.Name(p);
        if (!r.ok || p > end) return false;
        slots.push_back(offset);
        strings.push_back(n);
        return true;
    };
    bool fits = true;
    switch (type) {
    case DNS_TYPE_A:
        fits = length == 4;
        if (fits) memcpy(&head.Data.A.IpAddress, r.data + data, 4);
        head.wDataLength = sizeof(DNS_A_DATA);
        break;
    case DNS_TYPE_AAAA:
        fits = length == 16;
        if (fits) memcpy(head.Data.AAAA.Ip6Address, r.data + data, 16);
        head.wDataLength = sizeof(DNS_AAAA_DATA);
        break;
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME:
    case DNS_TYPE_PTR:
        fits = nameInData(DATA_OFFSET(PTR.pNameHost)) && p == end;
        head.wDataLength = sizeof(DNS_PTR_DATAA);
        break;
    case DNS_TYPE_MX:
        head.Data.MX.wPreference = static_cast<WORD>(r.U16(p));
        fits = r.ok && nameInData(DATA_OFFSET(MX.pNameExchange)) && p == end;
        head.wDataLength = sizeof(DNS_MX_DATAA);
        break;
    case DNS_TYPE_SRV:
        head.Data.SRV.wPriority = static_cast<WORD>(r.U16(p));
        head.Data.SRV.wWeight = static_cast<WORD>(r.U16(p));
        head.Data.SRV.wPort = static_cast<WORD>(r.U16(p));
        fits = r.ok && nameInData(DATA_OFFSET(SRV.pNameTarget)) && p == end;
        head.wDataLength = sizeof(DNS_SRV_DATAA);
        break;
    case DNS_TYPE_SOA:
        fits = nameInData(DATA_OFFSET(SOA.pNamePrimaryServer)) && nameInData(DATA_OFFSET(SOA.pNameAdministrator));
        head.Data.SOA.dwSerialNo = r.U32(p);
        head.Data.SOA.dwRefresh = r.U32(p);
        head.Data.SOA.dwRetry = r.U32(p);
        head.Data.SOA.dwExpire = r.U32(p);
        head.Data.SOA.dwDefaultTtl = r.U32(p);
        fits = fits && r.ok && p == end;
        head.wDataLength = sizeof(DNS_SOA_DATAA);
        break;
    case DNS_TYPE_TEXT: {
        std::vector<std::string> texts;
        while (p < end) {
            size_t n = r.data[p++];
            if (p + n > end) {
                fits = false;
                break;
            }
            texts.emplace_back(reinterpret_cast<const char*>(r.data + p), n);
            p += n;
        }
        if (!fits) break;
        head.Data.TXT.dwStringCount = static_cast<DWORD>(texts.size());
        extra = texts.size() > 1 ? texts.size() - 1 : 0;
        for (size_t i = 0; i < texts.size(); ++i) {
            slots.push_back(DATA_OFFSET(TXT.pStringArray) + i * sizeof(PSTR));
            strings.push_back(texts[i]);
        }
        head.wDataLength = static_cast<WORD>(sizeof(DNS_TXT_DATAA) + extra * sizeof(PSTR));
        break;
    }
    default: {
        // Raw data after the record, as the record list of other types holds it.
        size_t spare = sizeof(head.Data) - offsetof(DNS_NULL_DATA, Data);
        extra = length > spare ? (length - spare + sizeof(PSTR) - 1) / sizeof(PSTR) : 0;
        head.Data.Null.dwByteCount = static_cast<DWORD>(length);
        head.wDataLength = static_cast<WORD>(offsetof(DNS_NULL_DATA, Data) + length);
        PDNS_RECORD rec = BuildRecord(head, extra, slots, strings);
        if (rec) memcpy(rec->Data.Null.Data, r.data + data, length);
        return rec;
    }
    }
    if (!fits || !r.ok) {
        *bad = true;
        return nullptr;
    }
    return BuildRecord(head, extra, slots, strings);
}
}  // namespace


namespace winlayer {

bool DnsReplyMatches(const char* qname, WORD qtype, uint16_t id, const unsigned char* reply, size_t size) {
    if (size < 12) return false;
    Reader r{reply, size};
    size_t p = 0;
    if (r.U16(p) != id) return false;
    unsigned flags = r.U16(p);
    if (!(flags & 0x8000) || ((flags >> 11) & 0xF) != 0) return false;
    if (r.U16(p) != 1) return false;
    p = 12;
    std::string name = r.Name(p);
    unsigned type = r.U16(p), cls = r.U16(p);
    return r.ok && SameName(name, qname) && type == qtype && cls == 1;
}

DNS_STATUS InterpretDnsReply(WORD qtype, const unsigned char* reply, size_t size, PDNS_RECORD* results) {
    *results = nullptr;
    Reader r{reply, size};
    size_t p = 2;
    unsigned flags = r.U16(p);
    p = 6;
    unsigned an = r.U16(p);
    p = 12;
    r.Name(p);
    p += 4;  // the question, checked by DnsReplyMatches
    if (!r.ok || p > size) return DNS_ERROR_BAD_PACKET;
    switch (flags & 0xF) {
    case 0: break;
    case 1: return DNS_ERROR_RCODE_FORMAT_ERROR;
    case 2: return DNS_ERROR_RCODE_SERVER_FAILURE;
    case 3: return DNS_ERROR_RCODE_NAME_ERROR;
    case 4: return DNS_ERROR_RCODE_NOT_IMPLEMENTED;
    case 5: return DNS_ERROR_RCODE_REFUSED;
    default: return DNS_ERROR_RCODE;
    }
    PDNS_RECORD first = nullptr, *tail = &first;
    bool bad = false, ofType = false;
    for (unsigned i = 0; i < an && !bad; ++i) {
        std::string owner = r.Name(p);
        unsigned type = r.U16(p);
        r.U16(p);  // class
        uint32_t ttl = r.U32(p);
        size_t length = r.U16(p);
        if (!r.ok || p + length > size) {
            bad = true;
            break;
        }
        PDNS_RECORD rec = ParseRecord(r, owner, type, ttl, p, length, &bad);
        if (bad) break;
        if (!rec) {
            FreeList(first);
            return ERROR_OUTOFMEMORY;
        }
        ofType |= type == qtype || qtype == DNS_TYPE_ANY;
        *tail = rec;
        tail = &rec->pNext;
        p += length;
    }
    if (bad) {
        FreeList(first);
        return DNS_ERROR_BAD_PACKET;
    }
    if (!ofType) {
        FreeList(first);
        return DNS_INFO_NO_RECORDS;
    }
    *results = first;
    return ERROR_SUCCESS;
}

}  // namespace winlayer

namespace {

struct Query {
    const char* name;
    WORD type;
    uint16_t id;
    std::vector<unsigned char> message;
};

bool Matches(const Query& q, const unsigned char* reply, size_t size) {
    return winlayer::DnsReplyMatches(q.name, q.type, q.id, reply, size);
}

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

bool ToEndpoint(const winlayer::DnsServer& s, Endpoint& e) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&e.addr);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
    if (inet_pton(AF_INET, s.address.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(s.port));
        e.len = sizeof *a4;
        return true;
    }
    if (inet_pton(AF_INET6, s.address.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(s.port));
        e.len = sizeof *a6;
        return true;
    }
    return false;
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        int n = poll(&pfd, 1, RemainingMs(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

enum class Outcome { Reply, Timeout, Unreachable };

Outcome AskUdp(const Query& q, const Endpoint& e, int timeoutMs, std::vector<unsigned char>& reply) {
    Fd s(socket(e.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0) return Outcome::Unreachable;
    if (send(s.fd, q.message.data(), q.message.size(), MSG_NOSIGNAL) < 0) return Outcome::Unreachable;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    reply.resize(65536);
    while (WaitFor(s.fd, POLLIN, deadline)) {
        ssize_t n = recv(s.fd, reply.data(), reply.size(), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return Outcome::Unreachable;  // refused: nothing listens there
        }
        if (Matches(q, reply.data(), static_cast<size_t>(n))) {
            reply.resize(static_cast<size_t>(n));
            return Outcome::Reply;
        }
        // Anything else (a stray or forged datagram) is passed over.
    }
    return Outcome::Timeout;
}

bool ReadFull(int fd, unsigned char* buf, size_t n, Clock::time_point deadline) {
    while (n) {
        if (!WaitFor(fd, POLLIN, deadline)) return false;
        ssize_t got = recv(fd, buf, n, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

Outcome AskTcp(const Query& q, const Endpoint& e, int timeoutMs, std::vector<unsigned char>& reply) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Fd s(socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) return Outcome::Unreachable;
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len) != 0) {
        if (errno != EINPROGRESS) return Outcome::Unreachable;
        if (!WaitFor(s.fd, POLLOUT, deadline)) return Outcome::Timeout;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) return Outcome::Unreachable;
    }
    std::vector<unsigned char> out{static_cast<unsigned char>(q.message.size() >> 8),
                                   static_cast<unsigned char>(q.message.size())};
    out.insert(out.end(), q.message.begin(), q.message.end());
    size_t sent = 0;
    while (sent < out.size()) {
        if (!WaitFor(s.fd, POLLOUT, deadline)) return Outcome::Timeout;
        ssize_t n = send(s.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Outcome::Unreachable;
        sent += static_cast<size_t>(n);
    }
    unsigned char len[2];
    if (!ReadFull(s.fd, len, 2, deadline)) return Outcome::Timeout;
    reply.resize((len[0] << 8) | len[1]);
    if (!ReadFull(s.fd, reply.data(), reply.size(), deadline)) return Outcome::Timeout;
    return Matches(q, reply.data(), reply.size()) ? Outcome::Reply : Outcome::Timeout;
}

}  // namespace

extern "C" {

DNS_STATUS WINAPI DnsQuery_A(PCSTR name, WORD type, DWORD options, PVOID extra, PDNS_RECORD* results,
                             PVOID* reserved) {
    if (!results) return ERROR_INVALID_PARAMETER;
    *results = nullptr;
    if (!name) return ERROR_INVALID_PARAMETER;
    Query q{name, type, RandomId(), {}};
    std::vector<unsigned char> question;
    if (!EncodeName(name, question)) return ERROR_INVALID_NAME;
    bool recurse = !(options & DNS_QUERY_NO_RECURSION);
    q.message = {static_cast<unsigned char>(q.id >> 8), static_cast<unsigned char>(q.id),
                 static_cast<unsigned char>(recurse ? 0x01 : 0x00), 0, 0, 1, 0, 0, 0, 0, 0, 0};
    q.message.insert(q.message.end(), question.begin(), question.end());
    q.message.insert(q.message.end(), {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 1});

    winlayer::DnsSettings settings = winlayer::ReadDnsSettings();
    if (extra) {
        const auto* list = static_cast<const IP4_ARRAY*>(extra);
        settings.servers.clear();
        for (DWORD i = 0; i < list->AddrCount && i < 16; ++i) {
            char text[INET_ADDRSTRLEN];
            in_addr a{list->AddrArray[i]};
            inet_ntop(AF_INET, &a, text, sizeof text);
            settings.servers.push_back({text, 53});
        }
    }
    if (settings.servers.empty()) return DNS_ERROR_NO_DNS_SERVERS;

    // Server failures and refusals move on to the next server; a definite
    // answer (records, none of the type, no such name) ends the query.
    DNS_STATUS last = ERROR_TIMEOUT;
    for (int attempt = 0; attempt < settings.attempts; ++attempt) {
        for (const auto& server : settings.servers) {
            Endpoint e;
            if (!ToEndpoint(server, e)) continue;
            std::vector<unsigned char> reply;
            Outcome o = (options & DNS_QUERY_USE_TCP_ONLY) ? AskTcp(q, e, settings.timeoutMs, reply)
                                                          : AskUdp(q, e, settings.timeoutMs, reply);
            if (o == Outcome::Reply && (reply[2] & 0x02) && !(options & DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE) &&
                !(options & DNS_QUERY_USE_TCP_ONLY))
                o = AskTcp(q, e, settings.timeoutMs, reply);
            if (o != Outcome::Reply) continue;
            DNS_STATUS status = winlayer::InterpretDnsReply(q.type, reply.data(), reply.size(), results);
            if (status == DNS_ERROR_RCODE_SERVER_FAILURE || status == DNS_ERROR_RCODE_REFUSED ||
                status == DNS_ERROR_BAD_PACKET) {
                last = status;
                continue;
            }
            return status;
        }
    }
    return last;
}

void WINAPI DnsRecordListFree(PDNS_RECORD list, DNS_FREE_TYPE) { FreeList(list); }

}  // extern "C"

namespace winlayer {

void RegisterDnsApiModule() {
    RegisterModule("DNSAPI.DLL", {
                                     {"DnsQuery_A", AsFarProc(&DnsQuery_A)},
                                     {"DnsRecordListFree", AsFarProc(&DnsRecordListFree)},
                                 });
}

namespace {
struct Registration {
    Registration() {
        static const struct {
            DWORD code;
            const char* text;
        } kTexts[] = {
            {DNS_ERROR_RCODE_FORMAT_ERROR, "DNS server unable to interpret format."},
            {DNS_ERROR_RCODE_SERVER_FAILURE, "DNS server failure."},
            {DNS_ERROR_RCODE_NAME_ERROR, "DNS name does not exist."},
            {DNS_ERROR_RCODE_NOT_IMPLEMENTED, "DNS request not supported by name server."},
            {DNS_ERROR_RCODE_REFUSED, "DNS operation refused."},
            {DNS_INFO_NO_RECORDS, "No records found for given DNS query."},
            {DNS_ERROR_BAD_PACKET, "Bad DNS packet."},
            {DNS_ERROR_NO_DNS_SERVERS, "No DNS servers configured for local system."},
        };
        for (const auto& t : kTexts) RegisterMessageText(t.code, t.text);
        RegisterDnsApiModule();
    }
};
const Registration registration;
}  // namespace

}  // namespace winlayer
