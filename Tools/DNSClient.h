// Two DNS facilities: CDNSApi, the system's DnsQuery_A loaded from
// DNSAPI.DLL at run time (so that a check can be skipped without it), and
// CDNSRequest, a small DNS client of its own over UDP that asks for MX
// records and parses A, PTR and MX answers with name compression.
#pragma once

#include <afxsock.h>
#include <windns.h>

#include <cstdint>
#include <string>
#include <vector>

class CDNSApi {
public:
    virtual ~CDNSApi() = default;
    // Loads DNSAPI.DLL and finds DnsQuery_A; false when either is missing.
    // The library is never freed.
    virtual bool Load();
    // The exchanges of the name's MX records in list order, then the name
    // itself, into hosts; returns their number.
    virtual int MXLookup(const char* name);
    void AddHost(const char* name);
    // Frees a record list that the query function returned.
    void FreeRecords(PDNS_RECORD list);

    std::vector<std::string> hosts;
    HMODULE library = nullptr;
    PFN_DnsQuery_A queryFunction = nullptr;
    void(WINAPI* freeFunction)(PDNS_RECORD, DNS_FREE_TYPE) = nullptr;
};

// One answer record of a reply.
struct CDNSAnswer {
    std::string name;
    int32_t type = 0;
    int32_t cls = 0;
    int32_t ttl = 0;
    int32_t index = -1;   // number among the answers of its own type; -1 for other types
    uint32_t address = 0; // type A, network order as it stood in the reply
    std::string host;     // type PTR
    std::string exchange; // type MX
    int32_t preference = 0;
};

class CDNSRequest;

// The receive notification of a request's socket.
class CDNSSocket : public CAsyncSocket {
public:
    explicit CDNSSocket(CDNSRequest* owner) : owner(owner) {}
    void OnReceive(int error) override;
    CDNSRequest* owner;
};

// closesocket of the object's handle, which then becomes INVALID_SOCKET.
int CloseSocketHandle(CAsyncSocket& socket);

class CDNSRequest {
public:
    static const int kQuestionSize = 500;
    static const int kReplyBufferSize = 4096;
    static const uint32_t kTimeoutMs = 2000;

    CDNSRequest();
    virtual ~CDNSRequest();

    // Sends an MX query for name; the query id, or 0 when nothing was sent
    // or no reply came. The answers are then in answers.
    uint16_t MXLookup(const char* name);
    static void BuildHeader(BYTE* header, uint16_t id, int opcode, bool recursionDesired, int questions,
                            int answers, int authority, int additional);
    // The name as labels, then type and class: the number of bytes written,
    // 0 when the name does not fit capacity or has an empty label or one
    // over 63 bytes.
    static int EncodeQuestion(BYTE* buffer, const char* name, int type, int cls, int capacity = kQuestionSize);
    // Sends the query and waits up to kTimeoutMs for its reply; false when
    // the query length is not 12..12 + kQuestionSize (nothing is sent), no
    // socket could be made or no matching reply came.
    bool SendQuery();
    // Parses a reply into the members and answers. A reply that a reader
    // refuses leaves no answers.
    void Received(const BYTE* reply, int size);

    // Readers of a reply of replySize bytes; each returns the position
    // after what it read and throws CDNSFormatError past the bytes.
    int ReadName(const BYTE* reply, int pos, std::string& name);
    int ReadQuestion(const BYTE* reply, int pos, std::string& name, int& type, int& cls);
    int ReadRecord(const BYTE* reply, int pos, CDNSAnswer& answer, int& dataLength, int& dataPos);
    int ReadMX(const BYTE* reply, int pos, int32_t& preference, std::string& exchange);
    int ReadPTR(const BYTE* reply, int pos, std::string& host);
    int ReadA(const BYTE* reply, int pos, uint32_t& address);

    CAsyncSocket sock;
    BYTE header[12] = {};
    BYTE question[kQuestionSize] = {};
    uint16_t id = 1;
    uint16_t queryLength = 0;
    std::string serverHost;
    int serverPort = 53;
    std::vector<CDNSAnswer> answers;
    int replySize = 0;
    int replyId = 0;
    int responseCode = 0;
    bool responseFlag = false;
    bool aa = false, tc = false, ra = false;
    int questionCount = 0, answerCount = 0, authorityCount = 0, additionalCount = 0;
    int questionType = 0, questionClass = 0;
    int mxCount = 0, aCount = 0, ptrCount = 0;
    std::string questionName;
    std::string logText;

private:
    bool ReplyMatches(const BYTE* reply, int size);
    std::string askedName;
};

struct CDNSFormatError {};
