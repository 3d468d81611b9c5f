// The DNS blacklist check: is the address from which a message entered the
// mail system listed by a DNS blacklist zone?
#pragma once

#include <string>

#include "MimeMessage.h"
#include "WordDatabase.h"

// The address the check asks for: that of the last Received field (in
// header order) whose "from" clause holds a bracketed IPv4 address. Also
// gives that field's value and the value of the last Received field.
bool FindReceivedAddress(const CMimeMessage& message, int address[4], std::string* addressReceived = nullptr,
                         std::string* lastReceived = nullptr);

// Asks zone for the address of the last Received field (in header order)
// whose "from" clause holds a bracketed IPv4 address, as an A query of
// d.c.b.a.zone. Listed means an A record in 127.0.0.0/8 came back; then
// each such record adds a "Result: " line to reasons and an "X-Spam" field
// to message's header list, and with queryTxt the zone's TXT texts are
// added likewise. Without DNSAPI.DLL, without an address, or on any other
// answer, error or time-out: false. A found address leaves three lines in
// reasons (the address with its Received text, the query name, the last
// Received text).
bool CheckDnsBlacklist(DetailLines& reasons, CMimeMessage& message, std::string zone, bool queryTxt);
