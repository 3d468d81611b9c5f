// CDNSApi and CDNSRequest. The request reads the DNS settings of the
// platform's DNS API, so every program that links this file also loads
// the library that registers "DNSAPI.DLL" for CDNSApi::Load.
#include "DNSClient.h"

#include <winlayer/dns.h>

#include <cstring>
#include <random>

#include "Tools.h"

bool CDNSApi::Load() {
    library = LoadLibraryA("DNSAPI.DLL");
    if (!library) return false;
    queryFunction = reinterpret_cast<PFN_DnsQuery_A>(GetProcAddress(library, "DnsQuery_A"));
    freeFunction = reinterpret_cast<void(WINAPI*)(PDNS_RECORD, DNS_FREE_TYPE)>(
        GetProcAddress(library, "DnsRecordListFree"));
    return queryFunction != nullptr;
}

void CDNSApi::AddHost(const char* name) { hosts.push_back(name ? name : ""); }

void CDNSApi::FreeRecords(PDNS_RECORD list) {
    if (list && freeFunction) freeFunction(list, DnsFreeRecordList);
}

int CDNSApi::MXLookup(const char* name) {
    hosts.clear();
    PDNS_RECORD list = nullptr;
    if (library && queryFunction && queryFunction(name, DNS_TYPE_MX, 0, nullptr, &list, nullptr) == 0) {
        for (PDNS_RECORD r = list; r; r = r->pNext)
            if (r->wType == DNS_TYPE_MX && r->Data.MX.pNameExchange) AddHost(r->Data.MX.pNameExchange);
    }
    FreeRecords(list);
    AddHost(name);
    return static_cast<int>(hosts.size());
}

int CloseSocketHandle(CAsyncSocket& socket) {
    int result = closesocket(socket.m_hSocket);
    socket.m_hSocket = INVALID_SOCKET;
    return result;
}

void CDNSSocket::OnReceive(int) {
    char data[CDNSRequest::kReplyBufferSize + 1];
    int n = Receive(data, CDNSRequest::kReplyBufferSize);
    if (n == SOCKET_ERROR) {
        if (GetLastError() != WSAEWOULDBLOCK) {
            AfxMessageBox("Error occurred");
            Close();
        }
        return;
    }
    if (n == 0) {
        Close();
        return;
    }
    data[n] = 0;
    owner->Received(reinterpret_cast<const BYTE*>(data), n);
    owner->logText += data;  // as text: up to its first zero byte
}

CDNSRequest::CDNSRequest() {
    // The first IPv4 server of the DNS settings.
    for (const auto& s : winlayer::ReadDnsSettings().servers) {
        if (s.address.find(':') == std::string::npos) {
            serverHost = s.address;
            serverPort = s.port;
            break;
        }
    }
}

CDNSRequest::~CDNSRequest() {
    if (sock.m_hSocket != INVALID_SOCKET) CloseSocketHandle(sock);
}

void CDNSRequest::BuildHeader(BYTE* h, uint16_t id, int opcode, bool rd, int qd, int an, int ns, int ar) {
    auto put = [&](int at, unsigned v) {
        h[at] = static_cast<BYTE>(v >> 8);
        h[at + 1] = static_cast<BYTE>(v);
    };
    put(0, id);
    h[2] = static_cast<BYTE>(((opcode & 0xF) << 3) | (rd ? 1 : 0));
    h[3] = 0;
    put(4, static_cast<unsigned>(qd));
    put(6, static_cast<unsigned>(an));
    put(8, static_cast<unsigned>(ns));
    put(10, static_cast<unsigned>(ar));
}

int CDNSRequest::EncodeQuestion(BYTE* buffer, const char* name, int type, int cls, int capacity) {
    if (!name || !*name) return 0;
    size_t len = strlen(name);
    if (name[len - 1] == '.') --len;  // one final dot: the root
    // Labels, the zero byte, type and class; the name on the wire is at most 255.
    if (len == 0 || len + 2 > 255 || static_cast<int>(len) + 6 > capacity) return 0;
    int out = 0;
    size_t start = 0;
    while (start <= len) {
        size_t end = start;
        while (end < len && name[end] != '.') ++end;
        size_t label = end - start;
        if (label == 0 || label > 63) return 0;
        buffer[out++] = static_cast<BYTE>(label);
        memcpy(buffer + out, name + start, label);
        out += static_cast<int>(label);
        start = end + 1;
    }
    buffer[out++] = 0;
    buffer[out++] = static_cast<BYTE>(type >> 8);
    buffer[out++] = static_cast<BYTE>(type);
    buffer[out++] = static_cast<BYTE>(cls >> 8);
    buffer[out++] = static_cast<BYTE>(cls);
    return out;
}

uint16_t CDNSRequest::MXLookup(const char* name) {
    try {
        answers.clear();
        // A random id, never 0 (which reports failure).
        std::random_device rd;
        id = static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 65535)(rd));
        BuildHeader(header, id, 0, true, 1, 0, 0, 0);
        int length = EncodeQuestion(question, name, DNS_TYPE_MX, 1);
        if (length == 0) return 0;
        queryLength = static_cast<uint16_t>(length + 12);
        askedName = name;
        if (!askedName.empty() && askedName.back() == '.') askedName.pop_back();
        return SendQuery() ? id : 0;
    } catch (...) {
        LogMessage("Absturz bei CDNSRequest::MXLookup");
        return 0;
    }
}

bool CDNSRequest::ReplyMatches(const BYTE* reply, int size) {
    if (size < 12) return false;
    if (((reply[0] << 8) | reply[1]) != id || !(reply[2] & 0x80)) return false;
    if (((reply[4] << 8) | reply[5]) != 1) return false;
    int savedSize = replySize;
    replySize = size;
    bool same = false;
    try {
        std::string name;
        int type = 0, cls = 0;
        ReadQuestion(reply, 12, name, type, cls);
        same = type == DNS_TYPE_MX && cls == 1 && name.size() == askedName.size() &&
               strncasecmp(name.c_str(), askedName.c_str(), name.size()) == 0;
    } catch (const CDNSFormatError&) {
    }
    replySize = savedSize;
    return same;
}

bool CDNSRequest::SendQuery() {
    // Only a header and a question that fits its buffer can be sent.
    if (queryLength < 12 || queryLength > 12 + kQuestionSize) return false;
    try {
        DWORD start = GetTickCount();
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<u_short>(serverPort));
        server.sin_addr.s_addr = static_cast<ULONG>(inet_addr(serverHost.c_str()));
        if (server.sin_addr.s_addr == INADDR_NONE) {
            hostent* h = serverHost.empty() ? nullptr : gethostbyname(serverHost.c_str());
            if (!h || !h->h_addr_list[0]) return false;
            memcpy(&server.sin_addr, h->h_addr_list[0], 4);
        }
        sock.m_hSocket = socket(AF_INET, SOCK_DGRAM, 0);
        if (sock.m_hSocket == INVALID_SOCKET) return false;
        if (connect(sock.m_hSocket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            CloseSocketHandle(sock);
            return false;
        }
        BYTE query[12 + kQuestionSize];
        memcpy(query, header, 12);
        memcpy(query + 12, question, queryLength - 12u);
        send(sock.m_hSocket, reinterpret_cast<const char*>(query), queryLength, 0);

        bool answered = false;
        BYTE reply[kReplyBufferSize];
        for (;;) {
            DWORD waited = GetTickCount() - start;
            if (waited >= kTimeoutMs) break;
            DWORD left = kTimeoutMs - waited;
            setsockopt(sock.m_hSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&left), sizeof left);
            int n = recv(sock.m_hSocket, reinterpret_cast<char*>(reply), kReplyBufferSize, 0);
            if (n == SOCKET_ERROR) {
                // A time-out ends the wait; a refusal (nothing listens) too.
                break;
            }
            LogMessage("Reading %d bytes from DNS", n);
            // Datagrams that are not the reply to this query are passed over.
            if (n > 11 && ReplyMatches(reply, n)) {
                Received(reply, n);
                answered = true;
                break;
            }
        }
        CloseSocketHandle(sock);
        return answered;
    } catch (...) {
        LogMessage("Absturz bei SendQuery");
        if (sock.m_hSocket != INVALID_SOCKET) CloseSocketHandle(sock);
        return false;
    }
}

int CDNSRequest::ReadName(const BYTE* reply, int pos, std::string& name) {
    name.clear();
    int at = pos, end = -1, wire = 1;
    for (;;) {
        if (at < 0 || at >= replySize) throw CDNSFormatError();
        int len = reply[at];
        if (len == 0) return end >= 0 ? end : at + 1;
        if (len >= 192) {
            if (at + 1 >= replySize) throw CDNSFormatError();
            int target = ((len & 0x3F) << 8) | reply[at + 1];
            // Only backwards, so that no chain of pointers can loop.
            if (target >= at) throw CDNSFormatError();
            if (end < 0) end = at + 2;
            at = target;
            continue;
        }
        if (len > 63) throw CDNSFormatError();
        wire += len + 1;
        if (wire > 255 || at + 1 + len >= replySize) throw CDNSFormatError();
        name.append(reinterpret_cast<const char*>(reply + at + 1), static_cast<size_t>(len));
        at += 1 + len;
        if (reply[at] != 0) name += '.';
    }
}

namespace {
int Read16(const BYTE* reply, int pos, int size) {
    if (pos < 0 || pos + 2 > size) throw CDNSFormatError();
    return (reply[pos] << 8) | reply[pos + 1];
}
}  // namespace

int CDNSRequest::ReadQuestion(const BYTE* reply, int pos, std::string& name, int& type, int& cls) {
    pos = ReadName(reply, pos, name);
    type = Read16(reply, pos, replySize);
    cls = Read16(reply, pos + 2, replySize);
    return pos + 4;
}

int CDNSRequest::ReadRecord(const BYTE* reply, int pos, CDNSAnswer& answer, int& dataLength, int& dataPos) {
    pos = ReadName(reply, pos, answer.name);
    answer.type = Read16(reply, pos, replySize);
    answer.cls = Read16(reply, pos + 2, replySize);
    answer.ttl = static_cast<int32_t>((static_cast<uint32_t>(Read16(reply, pos + 4, replySize)) << 16) |
                                      static_cast<uint32_t>(Read16(reply, pos + 6, replySize)));
    dataLength = Read16(reply, pos + 8, replySize);
    dataPos = pos + 10;
    if (dataPos + dataLength > replySize) throw CDNSFormatError();
    return dataPos + dataLength;
}

int CDNSRequest::ReadMX(const BYTE* reply, int pos, int32_t& preference, std::string& exchange) {
    preference = Read16(reply, pos, replySize);
    return ReadName(reply, pos + 2, exchange);
}

int CDNSRequest::ReadPTR(const BYTE* reply, int pos, std::string& host) { return ReadName(reply, pos, host); }

int CDNSRequest::ReadA(const BYTE* reply, int pos, uint32_t& address) {
    if (pos < 0 || pos + 4 > replySize) throw CDNSFormatError();
    memcpy(&address, reply + pos, 4);
    return pos + 4;
}

void CDNSRequest::Received(const BYTE* reply, int size) {
    if (!reply || size < 12) return;
    int flags = (reply[2] << 8) | reply[3];
    if (flags == 0) return;
    try {
        replySize = size;
        replyId = (reply[0] << 8) | reply[1];
        responseCode = flags & 0xF;
        responseFlag = flags > 0x07FF;
        aa = (flags & 0x0400) != 0;
        tc = (flags & 0x0200) != 0;
        ra = (flags & 0x0080) != 0;
        questionCount = Read16(reply, 4, size);
        answerCount = Read16(reply, 6, size);
        authorityCount = Read16(reply, 8, size);
        additionalCount = Read16(reply, 10, size);
        int pos = 12;
        questionName.clear();
        questionType = questionClass = 0;
        if (questionCount > 0) pos = ReadQuestion(reply, pos, questionName, questionType, questionClass);
        mxCount = aCount = ptrCount = 0;
        if (answerCount > 0) {
            LogMessage("DNS sent %d answers", answerCount);
            for (int i = 0; i < answerCount; ++i) {
                CDNSAnswer answer;
                int dataLength = 0, dataPos = 0;
                int next = ReadRecord(reply, pos, answer, dataLength, dataPos);
                std::string description;
                if (answer.type == DNS_TYPE_A) {
                    if (dataLength != 4) throw CDNSFormatError();
                    answer.index = aCount++;
                    ReadA(reply, dataPos, answer.address);
                    description = "DnsQueryA";
                } else if (answer.type == DNS_TYPE_PTR) {
                    answer.index = ptrCount++;
                    if (ReadPTR(reply, dataPos, answer.host) > next) throw CDNSFormatError();
                    description = "DnsQueryPTR " + answer.host;
                } else if (answer.type == DNS_TYPE_MX) {
                    answer.index = mxCount++;
                    if (ReadMX(reply, dataPos, answer.preference, answer.exchange) > next) throw CDNSFormatError();
                    description = "DnsQueryMX " + std::to_string(answer.preference) + " " + answer.exchange;
                }
                LogMessage("Answer #%d = %s", i, description.c_str());
                answers.push_back(answer);
                pos = next;
            }
        }
    } catch (...) {
        LogMessage("Absturz in CDNSRequest::Received");
        answers.clear();
        mxCount = aCount = ptrCount = 0;
    }
}
