// 1,000 DNS blacklist checks of the Received blocks of corpus messages
// against a local dnsmasq whose zone lists every tenth address found.
// Prints checks per second and latency percentiles, listed and unlisted
// apart. Usage: dnsbl_bench CORPUS_DIR [CHECKS]
#include <winlayer/dns_test_server.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DnsBlacklist.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Message {
    std::string text;
    std::unique_ptr<CMimeMessage> parsed;
    std::string address;
};

std::string Dotted(const int a[4]) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string Reversed(const int a[4]) {
    return std::to_string(a[3]) + "." + std::to_string(a[2]) + "." + std::to_string(a[1]) + "." + std::to_string(a[0]);
}

void Report(const char* what, std::vector<double> us) {
    if (us.empty()) {
        printf("%-9s      0 checks\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
    printf("%-9s %6zu checks  p50 %7.0f us  p90 %7.0f us  p99 %7.0f us  max %7.0f us\n", what, us.size(), at(0.50),
           at(0.90), at(0.99), us.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: dnsbl_bench CORPUS_DIR [CHECKS]\n");
        return 2;
    }
    const size_t checks = argc > 2 ? static_cast<size_t>(atol(argv[2])) : 1000;

    // The corpus messages in name order, and the address each one's check asks for.
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(argv[1]))
        if (e.is_regular_file() && e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    // Spread over the whole corpus (good mail and junk), not its first folder.
    std::vector<Message> messages;
    size_t withoutAddress = 0, read = 0;
    size_t stride = std::max<size_t>(1, files.size() / (checks + checks / 4 + 1));
    for (size_t i = 0; i < files.size() * stride && messages.size() < checks; i += stride) {
        const fs::path& f = files[i % files.size() + (i / files.size()) % stride];
        ++read;
        std::ifstream in(f, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        Message m{text.str(), std::make_unique<CMimeMessage>(), ""};
        m.parsed->Parse(m.text.data(), true);
        int a[4];
        if (!FindReceivedAddress(*m.parsed, a)) {
            ++withoutAddress;
            continue;
        }
        m.address = Dotted(a);
        messages.push_back(std::move(m));
    }
    if (messages.empty()) {
        fprintf(stderr, "no message with a Received address under %s\n", argv[1]);
        return 1;
    }

    // Every tenth distinct address is listed.
    std::map<std::string, bool> listed;
    std::string zone = "local=/bl.bench/\n";
    size_t distinct = 0;
    for (const auto& m : messages) {
        if (listed.count(m.address)) continue;
        bool on = distinct++ % 10 == 0;
        listed[m.address] = on;
        if (on) {
            int a[4];
            sscanf(m.address.c_str(), "%d.%d.%d.%d", &a[0], &a[1], &a[2], &a[3]);
            zone += "host-record=" + Reversed(a) + ".bl.bench,127.0.0.2\n";
        }
    }
    winlayer::test::Dnsmasq server(zone);
    if (!server.Running()) {
        fprintf(stderr, "dnsmasq did not start:\n%s\n", server.Log().c_str());
        return 1;
    }
    winlayer::test::UseDnsServer(server.Port(), 2000, 2);

    // A warm-up of 200 checks, whose "X-Spam" fields are then taken away:
    // the first queries of a process and of a fresh dnsmasq are slower.
    for (size_t i = 0; i < std::min<size_t>(200, messages.size()); ++i) {
        DetailLines reasons;
        auto& headers = messages[i].parsed->headers;
        size_t before = headers.size();
        CheckDnsBlacklist(reasons, *messages[i].parsed, "bl.bench", false);
        headers.resize(before);
    }

    std::vector<double> listedUs, unlistedUs;
    size_t wrong = 0;
    auto start = Clock::now();
    for (auto& m : messages) {
        DetailLines reasons;
        auto t0 = Clock::now();
        bool result = CheckDnsBlacklist(reasons, *m.parsed, "bl.bench", false);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        (result ? listedUs : unlistedUs).push_back(us);
        if (result != listed[m.address]) ++wrong;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    printf("%zu checks of %zu messages (%zu distinct addresses, %zu listed; %zu messages without an address passed over)\n",
           messages.size(), read, distinct, (distinct + 9) / 10, withoutAddress);
    printf("%.0f checks/s\n", messages.size() / seconds);
    Report("listed", listedUs);
    Report("unlisted", unlistedUs);
    if (wrong) printf("WRONG: %zu checks disagree with the zone\n", wrong);
    return wrong ? 1 : 0;
}
