// Delivers every message of a corpus into the inbox of a fresh store, in
// batches (one store transaction and one new-mail batch each), and prints
// messages per second and the store's size.
// Usage: delivery_bench [--batch N] [--rounds R] CORPUS_DIR WORK_DIR
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Delivery.h"
#include "MailClient.h"
#include "Store.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// CPU seconds of the whole process so far (all threads).
double CpuSeconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t StoreBytes(const std::string& dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir + "/mapi", ec))
        if (e.is_regular_file(ec)) total += e.file_size(ec);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    size_t batch = 500;
    int rounds = 3;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--batch") && i + 1 < argc)
            batch = std::max<size_t>(1, strtoul(argv[++i], nullptr, 10));
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else
            positional.push_back(argv[i]);
    }
    if (positional.size() != 2) {
        fprintf(stderr, "usage: delivery_bench [--batch N] [--rounds R] CORPUS_DIR WORK_DIR\n");
        return 2;
    }
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(positional[0]))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.')
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> messages;
    std::string error;
    if (!mailclient::ReadMessageFiles(files, &messages, &error)) {
        fprintf(stderr, "delivery_bench: %s\n", error.c_str());
        return 1;
    }
    size_t bytes = 0;
    for (const auto& m : messages) bytes += m.size();
    printf("corpus: %zu messages, %.1f MB; batches of %zu\n", messages.size(), bytes / 1e6, batch);

    // Conversion alone, for where the time goes.
    auto t0 = std::chrono::steady_clock::now();
    size_t attachments = 0;
    for (const auto& m : messages) attachments += mailclient::ConvertMessage(m).attachments.size();
    double convert = Seconds(t0);
    printf("conversion only: %.0f messages/s (%zu attachments)\n", messages.size() / convert,
           attachments);

    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string root = positional[1] + "/round" + std::to_string(round);
        fs::remove_all(root);
        fs::create_directories(root);
        setenv("WINLAYER_ROOT", root.c_str(), 1);
        mailclient::ClientOptions options;
        options.loadExtensions = false;
        options.serveAutomation = false;
        mailclient::CMailClient client(options);
        if (FAILED(client.Start())) {
            fprintf(stderr, "delivery_bench: the client did not start\n");
            return 1;
        }
        auto start = std::chrono::steady_clock::now();
        double cpuStart = CpuSeconds();
        for (size_t i = 0; i < messages.size(); i += batch) {
            std::vector<std::string> part(
                messages.begin() + static_cast<long>(i),
                messages.begin() + static_cast<long>(std::min(messages.size(), i + batch)));
            HRESULT hr = client.Deliver(part);
            if (FAILED(hr)) {
                fprintf(stderr, "delivery_bench: batch at %zu failed (%08X)\n", i,
                        static_cast<unsigned>(hr));
                return 1;
            }
        }
        client.WaitForNotifications();
        double secs = Seconds(start);
        double cpu = CpuSeconds() - cpuStart;
        std::vector<mailclient::MessageListing> inbox;
        mailclient::ListMessages(client.Store(), client.InboxId(), &inbox);
        client.Stop();
        double rate = messages.size() / secs;
        best = std::max(best, rate);
        printf(
            "round %d: %zu delivered in %.2f s: %.0f messages/s (%.2f CPU s, all threads); store "
            "%.1f MB\n",
            round + 1, inbox.size(), secs, rate, cpu, StoreBytes(root) / 1e6);
        if (inbox.size() != messages.size()) {
            fprintf(stderr, "delivery_bench: the inbox holds %zu of %zu\n", inbox.size(),
                    messages.size());
            return 1;
        }
    }
    printf("best: %.0f messages/s (target 2000)\n", best);
    return 0;
}
