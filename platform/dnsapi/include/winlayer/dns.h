// Settings of the DNS API. The servers are those of the machine
// directory's "resolv.conf" when it names any, else those of
// /etc/resolv.conf. Both are read in resolv.conf syntax:
//   nameserver 192.0.2.53          (port 53)
//   nameserver 127.0.0.1:5353      (an address and a port)
//   nameserver [::1]:5353
//   options timeout:2 attempts:2   (seconds per try, tries per server)
// The machine directory's file may also give "options timeout-ms:N".
#pragma once

#include <windns.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winlayer {

struct DnsServer {
    std::string address;  // numeric, IPv4 or IPv6
    int port = 53;
};

struct DnsSettings {
    std::vector<DnsServer> servers;
    int timeoutMs = 2000;  // one try of one server
    int attempts = 2;      // rounds over all servers
};

// Read on every call, so a test may write the file at any time.
DnsSettings ReadDnsSettings();
// Parses resolv.conf text; servers without a port get port 53.
DnsSettings ParseResolvConf(const std::string& text);

// True when reply answers the query (name, type, id): its id, response
// flag and question match.
bool DnsReplyMatches(const char* name, WORD type, uint16_t id, const unsigned char* reply, size_t size);
// The result code and record list of a reply that DnsReplyMatches; every
// reader stays inside size bytes, and a reply they refuse is
// DNS_ERROR_BAD_PACKET.
DNS_STATUS InterpretDnsReply(WORD type, const unsigned char* reply, size_t size, PDNS_RECORD* results);

// (Re-)enters "DNSAPI.DLL" in the module loader's table; done when the
// library is loaded. A test that removed the module restores it with this.
void RegisterDnsApiModule();

}  // namespace winlayer
