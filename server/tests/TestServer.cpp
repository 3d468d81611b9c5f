// A small filter server for tests and benchmarks: the server operations
// over "srvmail.dat" and "srvjunk.dat" beside the program, listening on
// loopback at endpoint "20001" (which the machine directory maps to a
// port). It prints "ready" once it listens and then answers commands on
// its standard input:
//   count good|junk WORD   prints the word's count in that database's index
//   mails good|junk        prints the database's number of learnt mails
//   cpu                    prints the process's CPU time so far in microseconds
//   rss                    prints the resident size now and its peak, in KiB
//   resetpeak              starts a new peak of the resident size from now
//   quit (or end of input) stops listening and prints "maxrss KB"
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "ServerOperations.h"
#include "winlayer/rpc.h"

namespace {

// A "Vm...:" value of /proc/self/status in KiB, or -1.
long StatusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    long kb;
    while (status >> name)
        if (name == field + ":" && status >> kb) return kb;
    return -1;
}

}  // namespace

int main() {
    winlayer::SetRpcListenAddress("127.0.0.1");
    OpenDatabases();
    RPC_STATUS status = RpcServerUseProtseqEpA((RPC_CSTR)FILTERSERVERRPC_PROTSEQ, 1,
                                               (RPC_CSTR)FILTERSERVERRPC_ENDPOINT, nullptr);
    if (status != RPC_S_OK) {
        printf("failed %d\n", static_cast<int>(status));
        return 2;
    }
    RpcServerRegisterIf2(FilterServerRpc_v1_0_s_ifspec, nullptr, nullptr,
                         RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH, 1234, 0xFFFFFFFFu, nullptr);
    RPC_BINDING_VECTOR* bindings = nullptr;
    if (RpcServerInqBindings(&bindings) == RPC_S_OK) {
        RpcEpRegisterA(FilterServerRpc_v1_0_s_ifspec, bindings, nullptr,
                       (RPC_CSTR) "Dravelin Server");
        RpcBindingVectorFree(&bindings);
    }
    status = RpcServerListen(1, 1, TRUE);
    if (status != RPC_S_OK) {
        printf("failed %d\n", static_cast<int>(status));
        return 2;
    }
    printf("ready\n");
    fflush(stdout);
    std::string command, which;
    while (std::cin >> command && command != "quit") {
        if (command == "cpu") {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            auto us = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
            printf("%ld\n", us(usage.ru_utime) + us(usage.ru_stime));
            fflush(stdout);
            continue;
        }
        if (command == "rss") {
            printf("%ld %ld\n", StatusKb("VmRSS"), StatusKb("VmHWM"));
            fflush(stdout);
            continue;
        }
        if (command == "resetpeak") {
            // Writing 5 to clear_refs sets the peak to the present size.
            std::ofstream("/proc/self/clear_refs") << "5\n";
            printf("ok\n");
            fflush(stdout);
            continue;
        }
        std::cin >> which;
        CWordDatabase& db = which == "junk" ? g_junkDatabase : g_goodDatabase;
        EnterCriticalSection(&db.lock);
        if (command == "count") {
            std::string word;
            std::cin >> word;
            IndexEntry e{};
            strncpy(e.key, word.c_str(), kIndexMaxKey);
            printf("%d\n", FindKey(&e, &db.index) == 1 ? e.value : 0);
        } else {
            printf("%d\n", db.numMails);
        }
        LeaveCriticalSection(&db.lock);
        fflush(stdout);
    }
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    printf("maxrss %ld\n", usage.ru_maxrss);
    fflush(stdout);
    return 0;
}
