// The client side of the driver socket: what a script or a test needs to
// operate another program, and nothing that serves a socket itself.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "winlayer/driver.h"

namespace winlayer::driver {

std::string Escape(const std::string& t) {
    std::string o;
    for (char c : t) {
        switch (c) {
            case '\\': o += "\\\\"; break;
            case '\t': o += "\\t"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            default: o += c;
        }
    }
    return o;
}

std::string Unescape(const std::string& t) {
    std::string o;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\\' || i + 1 == t.size()) {
            o += t[i];
            continue;
        }
        char c = t[++i];
        o += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return o;
}

RemoteDriver::~RemoteDriver() {
    if (fd_ >= 0) close(fd_);
}

bool RemoteDriver::Connect(const std::string& path, DWORD timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) return false;
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    for (;;) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            fd_ = s;
            return true;
        }
        close(s);
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "cannot connect";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool RemoteDriver::Command(const std::string& line, std::vector<std::string>* lines) {
    if (fd_ < 0) return false;
    std::string l = line + "\n";
    if (write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
    if (lines) lines->clear();
    char chunk[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs);
    for (;;) {
        size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string r = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (r == "OK") return true;
            if (r.rfind("ERR", 0) == 0) {
                error = r.size() > 4 ? r.substr(4) : "";
                return false;
            }
            if (lines) lines->push_back(r);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // The rest of a late answer would be taken for the next command's.
            error = "no answer within " + std::to_string(answerTimeoutMs) + " ms";
            close(fd_);
            fd_ = -1;
            buffer_.clear();
            return false;
        }
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            error = "connection closed";
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace winlayer::driver
