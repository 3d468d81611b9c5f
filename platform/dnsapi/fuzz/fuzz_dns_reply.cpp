// Replies to DnsQuery_A: the match test and the record list.
#include <windns.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "winlayer/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the type asked; the rest is the reply.
    static const WORD kTypes[] = {DNS_TYPE_A, DNS_TYPE_TEXT, DNS_TYPE_MX, DNS_TYPE_PTR, DNS_TYPE_SOA, DNS_TYPE_SRV,
                                  DNS_TYPE_AAAA, 99};
    WORD type = kTypes[data[0] % 8];
    const unsigned char* reply = data + 1;
    size_t n = size - 1;
    uint16_t id = n >= 2 ? static_cast<uint16_t>((reply[0] << 8) | reply[1]) : 0;
    (void)winlayer::DnsReplyMatches("host.example.test", type, id, reply, n);
    PDNS_RECORD list = nullptr;
    DNS_STATUS status = winlayer::InterpretDnsReply(type, reply, n, &list);
    if (status != ERROR_SUCCESS && list) abort();
    for (PDNS_RECORD r = list; r; r = r->pNext) {
        if (!r->pName) abort();
        size_t sum = strlen(r->pName);
        switch (r->wType) {
        case DNS_TYPE_MX: sum += strlen(r->Data.MX.pNameExchange); break;
        case DNS_TYPE_PTR:
        case DNS_TYPE_CNAME:
        case DNS_TYPE_NS: sum += strlen(r->Data.PTR.pNameHost); break;
        case DNS_TYPE_TEXT:
            for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i) sum += strlen(r->Data.TXT.pStringArray[i]);
            break;
        case DNS_TYPE_SOA: sum += strlen(r->Data.SOA.pNamePrimaryServer) + strlen(r->Data.SOA.pNameAdministrator); break;
        case DNS_TYPE_SRV: sum += strlen(r->Data.SRV.pNameTarget); break;
        case DNS_TYPE_A:
        case DNS_TYPE_AAAA: break;
        default:
            for (DWORD i = 0; i < r->Data.Null.dwByteCount; ++i) sum += r->Data.Null.Data[i];
        }
        if (sum == SIZE_MAX) abort();
    }
    DnsRecordListFree(list, DnsFreeRecordList);
    return 0;
}
