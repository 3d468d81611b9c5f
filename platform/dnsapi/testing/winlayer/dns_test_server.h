// DNS servers for tests, on loopback only: dnsmasq with a configuration of
// the test's own, and a UDP responder whose answers the test writes.
#pragma once

#include <functional>
#include <string>

namespace winlayer::test {

// A port free for both UDP and TCP on 127.0.0.1 a moment ago.
int FreeDnsPort();

// Points the DNS API of this process at 127.0.0.1:port through the
// machine directory's resolv.conf.
void UseDnsServer(int port, int timeoutMs = 1000, int attempts = 1);

// dnsmasq on a free loopback port, as the current user, serving only the
// given configuration lines (host-record=, txt-record=, mx-host=, local=).
// The constructor waits (bounded) until it answers.
class Dnsmasq {
public:
    explicit Dnsmasq(const std::string& config);
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;
    bool Running() const { return pid_ > 0 && ready_; }
    int Port() const { return port_; }
    // Its log, for failure messages.
    std::string Log() const;

private:
    int pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::string dir_;
};

// One dnsmasq per configuration for the life of the test process, started
// on first use, and made this process's DNS server (UseDnsServer) on every
// call.
Dnsmasq& SharedDnsmasq(const std::string& config);

// Answers each datagram on a free loopback UDP port with what reply
// returns for it (nothing for an empty text), on a thread of its own.
class UdpResponder {
public:
    explicit UdpResponder(std::function<std::string(const std::string& query)> reply);
    ~UdpResponder();
    UdpResponder(const UdpResponder&) = delete;
    UdpResponder& operator=(const UdpResponder&) = delete;
    int Port() const { return port_; }
    int Queries() const;

private:
    struct State;
    State* state_;
    int port_ = 0;
};

}  // namespace winlayer::test
