#include "winlayer/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace winlayer {

std::string MachineDir() {
    std::string dir;
    if (const char* root = getenv("WINLAYER_ROOT"); root && *root) {
        dir = root;
    } else if (const char* xdg = getenv("XDG_DATA_HOME"); xdg && *xdg) {
        dir = std::string(xdg) + "/winlayer";
    } else {
        const char* home = getenv("HOME");
        dir = std::string(home && *home ? home : "/tmp") + "/.local/share/winlayer";
    }
    CreatePrivateDirectories(dir);
    return dir;
}

std::string MachinePath(const std::string& relative) {
    fs::path p = fs::path(MachineDir()) / relative;
    CreatePrivateDirectories(p.parent_path().string());
    return p.string();
}

bool CreatePrivateDirectories(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);  // the common case
    // Each prefix in turn, so that every folder made here is made private
    // (std::filesystem would make them with the umask's mode).
    std::string prefix;
    size_t pos = 0;
    while (pos < dir.size()) {
        size_t slash = dir.find('/', pos + 1);
        if (slash == std::string::npos) slash = dir.size();
        prefix = dir.substr(0, slash);
        pos = slash;
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), kPrivateDirMode) != 0 && errno != EEXIST &&
            (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return false;
    }
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool InMachineDir(const std::string& path) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::path(MachineDir()), ec);
    if (ec) return false;
    fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
    if (ec) return false;
    auto q = p.begin();
    for (const auto& part : root) {
        if (part.empty()) continue;  // a trailing separator
        while (q != p.end() && q->empty()) ++q;
        if (q == p.end() || *q != part) return false;
        ++q;
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data) {
    // Unique per process and call, so writers of one path never share a temporary.
    static std::atomic<unsigned> serial{0};
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(++serial);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    data = ss.str();
    return !in.bad();
}

FileLock::FileLock(const std::string& path, bool wait) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    if (fd_ < 0) return;
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        busy_ = errno == EWOULDBLOCK;
        ::close(fd_);
        fd_ = -1;
    }
}

FileLock::~FileLock() {
    Unlock();
}

void FileLock::Unlock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

int MapEndpointToPort(const std::string& endpoint) {
    std::string text;
    if (ReadWholeFile(MachineDir() + "/endpoints", text)) {
        std::istringstream in(text);
        std::string name;
        int port;
        while (in >> name >> port) {
            if (name == endpoint && port >= 0 && port < 65536) return port;
        }
    }
    char* end = nullptr;
    long p = strtol(endpoint.c_str(), &end, 10);
    if (end && *end == 0 && p > 0 && p < 65536) return static_cast<int>(p);
    return -1;
}

bool RecordEndpointPort(const std::string& endpoint, int port) {
    std::string path = MachineDir() + "/endpoints";
    FileLock lock(path + ".lock");
    std::string text, out;
    ReadWholeFile(path, text);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        if (fields >> name && name == endpoint) continue;
        out += line + "\n";
    }
    out += endpoint + " " + std::to_string(port) + "\n";
    return lock.Held() && WriteFileAtomically(path, out);
}

}  // namespace winlayer
