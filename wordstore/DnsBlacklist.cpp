// CheckDnsBlacklist.
#include "DnsBlacklist.h"

#include "DNSClient.h"
#include "ReceivedHeader.h"

namespace {

// Header text in a reason line: CR, LF and other control bytes become
// blanks, so one line stays one line in the log.
std::string OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return out;
}

// printf-style text through the class library's CString.
template <class... Args>
std::string Format(const char* format, Args... args) {
    CString text;
    text.Format(format, args...);
    return static_cast<LPCSTR>(text);
}

}  // namespace

bool FindReceivedAddress(const CMimeMessage& message, int address[4], std::string* addressReceived,
                         std::string* lastReceived) {
    bool found = false;
    CReceivedHeader received;
    for (const CMimeHeaderField& field : message.headers) {
        if (field.name != "received") continue;
        received.Parse(field.value.c_str());
        for (const std::string& token : received.from) {
            int numbers[4];
            if (!FindBracketedIp(token.c_str(), numbers)) continue;
            bool inRange = true;
            for (int n : numbers) inRange = inRange && n >= 0 && n <= 255;
            if (!inRange) continue;
            for (int i = 0; i < 4; ++i) address[i] = numbers[i];
            found = true;
            if (addressReceived) *addressReceived = field.value;
            break;
        }
        if (lastReceived) *lastReceived = field.value;
    }
    return found;
}

bool CheckDnsBlacklist(DetailLines& reasons, CMimeMessage& message, std::string zone, bool queryTxt) {
    CDNSApi dns;
    if (!dns.Load()) return false;

    int address[4] = {0, 0, 0, 0};
    std::string addressReceived, lastReceived;
    if (!FindReceivedAddress(message, address, &addressReceived, &lastReceived)) return false;

    std::string query = Format("%d.%d.%d.%d.%s", address[3], address[2], address[1], address[0], zone.c_str());
    reasons.push_back(Format("ip=%d.%d.%d.%d Received = %s", address[0], address[1], address[2], address[3],
                             OneLine(addressReceived).c_str()));
    reasons.push_back(OneLine(query));
    reasons.push_back(OneLine(lastReceived));

    PDNS_RECORD list = nullptr;
    if (dns.queryFunction(query.c_str(), DNS_TYPE_A, 0, nullptr, &list, nullptr) != 0) return false;
    // Only an answer in 127.0.0.0/8 lists the address: resolvers that answer
    // every name would otherwise make every message junk.
    bool listed = false;
    for (PDNS_RECORD r = list; r; r = r->pNext) {
        if (r->wType != DNS_TYPE_A) continue;
        const auto* b = reinterpret_cast<const unsigned char*>(&r->Data.A.IpAddress);
        if (b[0] != 127) continue;
        std::string line = Format("%s returned %d.%d.%d.%d", OneLine(zone).c_str(), b[0], b[1], b[2], b[3]);
        reasons.push_back(Format("Result: %s", line.c_str()));
        message.headers.push_back({"X-Spam", line});
        listed = true;
    }
    dns.FreeRecords(list);
    if (!listed) return false;

    if (queryTxt) {
        list = nullptr;
        if (dns.queryFunction(query.c_str(), DNS_TYPE_TEXT, 0, nullptr, &list, nullptr) == 0) {
            for (PDNS_RECORD r = list; r; r = r->pNext) {
                if (r->wType != DNS_TYPE_TEXT) continue;
                for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i) {
                    std::string line = Format("%s returned %s", OneLine(zone).c_str(),
                                              OneLine(r->Data.TXT.pStringArray[i]).c_str());
                    reasons.push_back(line);
                    message.headers.push_back({"X-Spam", line});
                }
            }
        }
        dns.FreeRecords(list);
    }
    return true;
}
