// The DNS API of DNSAPI.DLL: DnsQuery_A with its record list and
// DnsRecordListFree. Queries go over UDP (TCP when a reply is truncated)
// to the servers of /etc/resolv.conf, or to those the machine directory's
// "resolv.conf" names (see winlayer/dns.h).
#pragma once

#include <windows.h>

typedef LONG DNS_STATUS;
typedef DWORD IP4_ADDRESS;

typedef struct _IP4_ARRAY {
    DWORD AddrCount;
    IP4_ADDRESS AddrArray[1];
} IP4_ARRAY, *PIP4_ARRAY;

// Record types.
#define DNS_TYPE_A 0x0001
#define DNS_TYPE_NS 0x0002
#define DNS_TYPE_CNAME 0x0005
#define DNS_TYPE_SOA 0x0006
#define DNS_TYPE_PTR 0x000c
#define DNS_TYPE_MX 0x000f
#define DNS_TYPE_TEXT 0x0010
#define DNS_TYPE_AAAA 0x001c
#define DNS_TYPE_SRV 0x0021
#define DNS_TYPE_ANY 0x00ff

// Query options.
#define DNS_QUERY_STANDARD 0x00000000
#define DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE 0x00000001
#define DNS_QUERY_USE_TCP_ONLY 0x00000002
#define DNS_QUERY_NO_RECURSION 0x00000004
#define DNS_QUERY_BYPASS_CACHE 0x00000008

// Results besides ERROR_SUCCESS, ERROR_TIMEOUT, ERROR_INVALID_NAME and
// ERROR_INVALID_PARAMETER of winerror.h.
#define DNS_ERROR_RCODE_FORMAT_ERROR 9001L
#define DNS_ERROR_RCODE_SERVER_FAILURE 9002L
#define DNS_ERROR_RCODE_NAME_ERROR 9003L
#define DNS_ERROR_RCODE_NOT_IMPLEMENTED 9004L
#define DNS_ERROR_RCODE_REFUSED 9005L
#define DNS_INFO_NO_RECORDS 9501L
#define DNS_ERROR_BAD_PACKET 9502L
#define DNS_ERROR_NO_PACKET 9503L
#define DNS_ERROR_RCODE 9504L
#define DNS_ERROR_NO_DNS_SERVERS 9852L

typedef struct {
    DWORD Section : 2;
    DWORD Delete : 1;
    DWORD CharSet : 2;
    DWORD Unused : 3;
    DWORD Reserved : 24;
} DNS_RECORD_FLAGS;

// Section values of DNS_RECORD_FLAGS.
#define DNSREC_QUESTION 0
#define DNSREC_ANSWER 1
#define DNSREC_AUTHORITY 2
#define DNSREC_ADDITIONAL 3

typedef struct {
    IP4_ADDRESS IpAddress;  // network order
} DNS_A_DATA;

typedef struct {
    PSTR pNameHost;
} DNS_PTR_DATAA;

typedef struct {
    PSTR pNameExchange;
    WORD wPreference;
    WORD Pad;
} DNS_MX_DATAA;

typedef struct {
    DWORD dwStringCount;
    PSTR pStringArray[1];
} DNS_TXT_DATAA;

typedef struct {
    PSTR pNamePrimaryServer;
    PSTR pNameAdministrator;
    DWORD dwSerialNo;
    DWORD dwRefresh;
    DWORD dwRetry;
    DWORD dwExpire;
    DWORD dwDefaultTtl;
} DNS_SOA_DATAA;

typedef struct {
    BYTE Ip6Address[16];
} DNS_AAAA_DATA;

typedef struct {
    PSTR pNameTarget;
    WORD wPriority;
    WORD wWeight;
    WORD wPort;
    WORD Pad;
} DNS_SRV_DATAA;

typedef struct {
    DWORD dwByteCount;
    BYTE Data[1];
} DNS_NULL_DATA;

typedef struct _DnsRecordA {
    struct _DnsRecordA* pNext;
    PSTR pName;
    WORD wType;
    WORD wDataLength;
    union {
        DWORD DW;
        DNS_RECORD_FLAGS S;
    } Flags;
    DWORD dwTtl;
    DWORD dwReserved;
    union {
        DNS_A_DATA A;
        DNS_SOA_DATAA SOA, Soa;
        DNS_PTR_DATAA PTR, Ptr, NS, Ns, CNAME, Cname;
        DNS_MX_DATAA MX, Mx;
        DNS_TXT_DATAA TXT, Txt, HINFO, Hinfo;
        DNS_AAAA_DATA AAAA;
        DNS_SRV_DATAA SRV, Srv;
        DNS_NULL_DATA Null;
        PBYTE pDataPtr;
    } Data;
} DNS_RECORDA, *PDNS_RECORDA;

typedef DNS_RECORDA DNS_RECORD;
typedef PDNS_RECORDA PDNS_RECORD;

typedef enum {
    DnsFreeFlat = 0,
    DnsFreeRecordList,
    DnsFreeParsedMessageFields
} DNS_FREE_TYPE;

extern "C" {
// name: the name asked; type: a DNS_TYPE_*; extra: null, or an IP4_ARRAY
// of servers (port 53) to ask instead of the configured ones. On success
// *results is a list the caller frees with DnsRecordListFree.
DNS_STATUS WINAPI DnsQuery_A(PCSTR name, WORD type, DWORD options, PVOID extra, PDNS_RECORD* results,
                             PVOID* reserved);
void WINAPI DnsRecordListFree(PDNS_RECORD list, DNS_FREE_TYPE freeType);
}

typedef DNS_STATUS(WINAPI* PFN_DnsQuery_A)(PCSTR name, WORD type, DWORD options, PVOID extra,
                                           PDNS_RECORD* results, PVOID* reserved);
