// winlayer-drive: sends driver commands to a program's socket and prints
// the replies.
//
//   winlayer-drive SOCKET [COMMAND [ARG...]]
//
// With a command, its arguments are joined by TAB (escapes as in the
// protocol) and the reply's data lines are printed; the exit status is 0 on
// "OK" and 1 on "ERR" (the reason goes to stderr). Without a command, every
// line of standard input is one command, each answered in turn.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "winlayer/driver.h"

namespace d = winlayer::driver;

namespace {
bool Run(d::RemoteDriver& r, const std::string& line) {
    std::vector<std::string> out;
    bool ok = r.Command(line, &out);
    for (auto& l : out) std::cout << l << "\n";
    if (!ok) std::cerr << "ERR " << r.error << "\n";
    std::cout.flush();
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: winlayer-drive SOCKET [COMMAND [ARG...]]\n");
        return 2;
    }
    d::RemoteDriver r;
    if (!r.Connect(argv[1], 10000)) {
        fprintf(stderr, "winlayer-drive: cannot connect to %s\n", argv[1]);
        return 2;
    }
    if (argc > 2) {
        std::string line = argv[2];
        for (int i = 3; i < argc; ++i) line += "\t" + d::Escape(argv[i]);
        return Run(r, line) ? 0 : 1;
    }
    bool all = true;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty()) all = Run(r, line) && all;
    return all ? 0 : 1;
}
