#include "Drop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "Delivery.h"
#include "MailClient.h"

namespace mailclient {

namespace {
std::string LockPath() {
    return ClientDir() + "/client.lock";
}
}  // namespace

std::unique_ptr<winlayer::FileLock> LockClient() {
    auto lock = std::make_unique<winlayer::FileLock>(LockPath(), false);
    if (!lock->Held()) return nullptr;
    return lock;
}

bool ClientRunning() {
    winlayer::FileLock probe(LockPath(), false);
    return !probe.Held();
}

bool DropBatch(const std::vector<std::string>& paths, std::string* name, std::string* error) {
    namespace fs = std::filesystem;
    std::vector<std::string> messages;
    if (!ReadMessageFiles(paths, &messages, error)) return false;
    static std::atomic<unsigned> counter{0};
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    char buf[96];
    snprintf(buf, sizeof buf, "%020lld-%d-%u", static_cast<long long>(now),
             static_cast<int>(getpid()), counter++);
    std::string drop = DropDir();
    fs::path tmp = fs::path(drop) / ("." + std::string(buf));
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) {
        *error = tmp.string() + ": " + ec.message();
        return false;
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        char file[32];
        snprintf(file, sizeof file, "%06zu.eml", i);
        if (!winlayer::WriteFileAtomically((tmp / file).string(), messages[i])) {
            *error = (tmp / file).string() + ": cannot be written";
            fs::remove_all(tmp, ec);
            return false;
        }
    }
    fs::rename(tmp, fs::path(drop) / buf, ec);
    if (ec) {
        *error = "cannot hand the batch over: " + ec.message();
        fs::remove_all(tmp, ec);
        return false;
    }
    *name = buf;
    return true;
}

bool WaitForBatch(const std::string& name, DWORD timeoutMs, std::string* result) {
    std::string done = DropDir() + "/" + name + ".done";
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::string text;
        if (winlayer::ReadWholeFile(done, text)) {
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            *result = text;
            std::error_code ec;
            std::filesystem::remove(done, ec);
            return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        Sleep(20);
    }
}

}  // namespace mailclient
