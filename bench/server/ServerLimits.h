// The server against a hostile peer: connections held or half-sent from one
// address while a fair client on another is served, and the memory of very
// large calls, each row printed against its target.
#pragma once

#include <cstdint>
#include <string>

// trainedDir holds srvmail.dat and srvjunk.dat; root is the machine
// directory; learningOnly runs only the rows of large learning calls. 0 when
// every target is met, else 1.
int RunLimitRows(const std::string& trainedDir, const std::string& root, bool learningOnly = false);
