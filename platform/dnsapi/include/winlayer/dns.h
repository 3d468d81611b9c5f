// Settings of the DNS API. The servers are those of the machine
// directory's "resolv.conf" when it names any, else those of
// /etc/resolv.conf. Both are read in resolv.conf syntax:
//   nameserver 192.0.2.53          (port 53)
//   nameserver 127.0.0.1:5353      (an address and a port)
//   nameserver [::1]:5353
//   options timeout:2 attempts:2   (seconds per try, tries per server)
// The machine directory's file may also give "options timeout-ms:N".
#pragma once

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

// (Re-)enters "DNSAPI.DLL" in the module loader's table; done when the
// library is loaded. A test that removed the module restores it with this.
void RegisterDnsApiModule();

}  // namespace winlayer
