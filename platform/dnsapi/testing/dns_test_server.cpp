// dnsmasq and a UDP responder for tests.
#include "winlayer/dns_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "winlayer/machine.h"

namespace winlayer::test {

namespace {

using Clock = std::chrono::steady_clock;

int BoundSocket(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A query for "probe." of type A, id 0x5151.
bool Answers(int port) {
    int fd = BoundSocket(SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const unsigned char q[] = {0x51, 0x51, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
    bool ok = false;
    if (sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == sizeof q) {
        pollfd p{fd, POLLIN, 0};
        unsigned char buf[512];
        ok = poll(&p, 1, 200) == 1 && recv(fd, buf, sizeof buf, 0) >= 12 && buf[0] == 0x51;
    }
    close(fd);
    return ok;
}

}  // namespace

int FreeDnsPort() {
    for (int tries = 0; tries < 50; ++tries) {
        int u = BoundSocket(SOCK_DGRAM, 0);
        if (u < 0) continue;
        int port = PortOf(u);
        int t = BoundSocket(SOCK_STREAM, port);
        close(u);
        if (t >= 0) {
            close(t);
            return port;
        }
    }
    return 0;
}

void UseDnsServer(int port, int timeoutMs, int attempts) {
    std::ostringstream conf;
    conf << "nameserver 127.0.0.1:" << port << "\noptions timeout-ms:" << timeoutMs << " attempts:" << attempts << "\n";
    WriteFileAtomically(MachinePath("resolv.conf"), conf.str());
}

Dnsmasq::Dnsmasq(const std::string& config) {
    for (int tries = 0; tries < 5 && !ready_; ++tries) {
        port_ = FreeDnsPort();
        dir_ = MachinePath("dnsmasq-" + std::to_string(port_));
        mkdir(dir_.c_str(), 0700);
        std::string conf = dir_ + "/dnsmasq.conf";
        std::ofstream(conf) << config << "\n";
        const passwd* pw = getpwuid(geteuid());
        const group* gr = getgrgid(getegid());
        std::vector<std::string> args = {
            access("/usr/sbin/dnsmasq", X_OK) == 0 ? "/usr/sbin/dnsmasq" : "dnsmasq",
            "--keep-in-foreground",
            "--port=" + std::to_string(port_),
            "--listen-address=127.0.0.1",
            "--bind-interfaces",
            "--no-resolv",
            "--no-hosts",
            "--no-poll",
            "--conf-file=" + conf,
            "--pid-file=",
            "--log-facility=" + dir_ + "/log",
            "--log-queries",
            "--user=" + std::string(pw ? pw->pw_name : "nobody"),
            "--group=" + std::string(gr ? gr->gr_name : "nogroup"),
        };
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0) return;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // it ended (the port was taken meanwhile?): try another
                break;
            }
            if (Answers(port_)) {
                ready_ = true;
                break;
            }
        }
    }
}

Dnsmasq::~Dnsmasq() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Dnsmasq::Log() const {
    std::string text;
    ReadWholeFile(dir_ + "/log", text);
    return text;
}

Dnsmasq& SharedDnsmasq(const std::string& config) {
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<Dnsmasq>> servers;
    std::lock_guard<std::mutex> lock(m);
    auto& slot = servers[config];
    if (!slot) slot = std::make_unique<Dnsmasq>(config);
    if (slot->Running()) UseDnsServer(slot->Port());
    return *slot;
}

struct UdpResponder::State {
    int fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<int> queries{0};
    std::function<std::string(const std::string&)> reply;
    std::thread thread;
};

UdpResponder::UdpResponder(std::function<std::string(const std::string&)> reply) : state_(new State) {
    state_->reply = std::move(reply);
    state_->fd = BoundSocket(SOCK_DGRAM, 0);
    port_ = PortOf(state_->fd);
    if (pipe2(state_->wake, O_CLOEXEC) != 0) return;
    State* s = state_;
    s->thread = std::thread([s] {
        for (;;) {
            pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(s->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            ++s->queries;
            std::string out = s->reply(std::string(buf, static_cast<size_t>(n)));
            if (!out.empty()) sendto(s->fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

UdpResponder::~UdpResponder() {
    if (state_->thread.joinable()) {
        (void)!write(state_->wake[1], "x", 1);
        state_->thread.join();
    }
    for (int fd : {state_->fd, state_->wake[0], state_->wake[1]})
        if (fd >= 0) close(fd);
    delete state_;
}

int UdpResponder::Queries() const { return state_->queries; }

}  // namespace winlayer::test
