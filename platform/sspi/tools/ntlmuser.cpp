// ntlmuser: the local accounts of the NTLM package in the machine directory.
//   ntlmuser add NAME      the password is read from standard input (one line;
//                          asked for without echo on a terminal)
//   ntlmuser remove NAME
//   ntlmuser list
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "winlayer/sspi.h"

namespace {

int Usage() {
    fprintf(stderr, "usage: ntlmuser add NAME | remove NAME | list\n");
    return 2;
}

std::string ReadPassword() {
    bool tty = isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        fprintf(stderr, "Password: ");
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        fprintf(stderr, "\n");
    }
    return password;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string verb = argv[1];
    if (verb == "list" && argc == 2) {
        for (const std::string& name : winlayer::sspi::AccountNames()) printf("%s\n", name.c_str());
        return 0;
    }
    if (argc != 3) return Usage();
    std::string name = argv[2];
    if (verb == "add") {
        std::string password = ReadPassword();
        bool ok = winlayer::sspi::SetAccount(name, password);
        explicit_bzero(password.data(), password.size());
        if (!ok) {
            fprintf(stderr, "ntlmuser: cannot set the account \"%s\"\n", name.c_str());
            return 1;
        }
        return 0;
    }
    if (verb == "remove") {
        if (!winlayer::sspi::RemoveAccount(name)) {
            fprintf(stderr, "ntlmuser: no account \"%s\"\n", name.c_str());
            return 1;
        }
        return 0;
    }
    return Usage();
}
