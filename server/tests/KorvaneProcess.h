// Runs the real korvane as its own process: copied into a folder of the
// machine directory (its databases and lock file lie beside it), with its
// own loopback port mapped for the endpoint "20001".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPort.h"
#include "winlayer/machine.h"
#include "winlayer/testing.h"

extern char** environ;

// Maps "20001" to port 0: the server that starts binds a free loopback port
// of its own and records it in the mapping.
inline void MapServerEndpoint() {
    std::ofstream(winlayer::test::MachineDir() + "/endpoints") << "20001 0\n";
    setenv("WINLAYER_RPC_LISTEN", "127.0.0.1", 1);
}

// The port "20001" is mapped to now: 0 until a server recorded its port.
inline int ServerPort() {
    return winlayer::MapEndpointToPort("20001");
}

// True when a server accepts connections on the mapped port.
inline bool ServerListening() {
    int port = ServerPort();
    return port > 0 && PortAccepts(port);
}

// The korvane binary copied into <machine>/<folder>; its path.
inline std::string InstallKorvane(const std::string& folder = "korvane") {
    std::string dir = winlayer::test::MachineDir() + "/" + folder;
    std::string mk = "mkdir -p '" + dir + "'";
    if (system(mk.c_str()) != 0) return "";
    return winlayer::test::CopyInto(KORVANE_PATH, dir);
}

class KorvaneProcess {
public:
    // Starts program with the arguments; its standard output is kept.
    KorvaneProcess(const std::string& program, const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~KorvaneProcess() {
        if (Running()) {
            kill(pid_, SIGKILL);
            Wait(5000);
        }
        if (out_ >= 0) close(out_);
    }

    bool Running() {
        if (pid_ <= 0 || exited_) return false;
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) Reap(status);
        return !exited_;
    }
    // Waits for the end; the exit code, or -1 (killed by a signal or still
    // running after timeoutMs).
    int Wait(int timeoutMs = 10000) {
        for (int waited = 0; Running() && waited < timeoutMs; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return exited_ ? exitCode_ : -1;
    }
    // Waits until the process listens on the port it recorded for
    // "20001"; false when it ended first or timeoutMs passed.
    bool WaitListening(int timeoutMs = 10000) {
        return winlayer::test::WaitUntil([this] { return !Running() || ServerListening(); },
                                         timeoutMs) &&
               Running() && ServerListening();
    }
    void Signal(int sig) {
        if (Running()) kill(pid_, sig);
    }
    std::string Output() {
        char buf[512];
        ssize_t n;
        while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0) output_.append(buf, n);
        return output_;
    }

private:
    void Reap(int status) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    int exitCode_ = -1;
    std::string output_;
};

// Runs scctl with the arguments; its exit code and output.
using ScctlResult = winlayer::test::CommandResult;
inline ScctlResult Scctl(const std::string& args) {
    return winlayer::test::RunCommand(std::string(SCCTL_PATH) + " " + args + " 2>&1");
}
