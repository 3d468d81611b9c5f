// Runs the test server (tests/TestServer.cpp) as its own process, copied
// into a directory of its own so its databases lie there. The machine
// directory maps endpoint "20001" to port 0: the server binds a free
// loopback port itself and records it there, where Port() reads it. The
// child inherits the environment (WINLAYER_ROOT names the machine
// directory).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <filesystem>
#include <fstream>

extern char** environ;

class TestServerProcess {
public:
    // prepare, when given, runs on the server's directory before it starts.
    TestServerProcess(const std::string& binary, const std::string& dir,
                      const std::string& machineDir,
                      const std::function<void(const std::string&)>& prepare = {})
        : dir_(dir) {
        std::filesystem::create_directories(dir_);
        program_ = dir_ + "/" + std::filesystem::path(binary).filename().string();
        std::filesystem::copy_file(binary, program_,
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream(machineDir + "/endpoints") << "20001 0\n";
        if (prepare) prepare(dir_);
        Start();
        std::ifstream endpoints(machineDir + "/endpoints");
        std::string name;
        int port = 0;
        while (endpoints >> name >> port)
            if (name == "20001") port_ = port;
        if (port_ <= 0) {
            Stop();
            throw std::runtime_error("test server: no port recorded");
        }
    }
    ~TestServerProcess() { Stop(); }

    int Port() const { return port_; }
    const std::string& Dir() const { return dir_; }
    // A command of the test server and the line it answers.
    std::string Ask(const std::string& command) {
        std::string line = command + "\n";
        if (write(in_, line.data(), line.size()) != ssize_t(line.size())) return "";
        return ReadLine();
    }
    // Stops the server; its peak resident size in KiB, or -1.
    long Stop() {
        if (pid_ <= 0) return -1;
        long rss = -1;
        if (write(in_, "quit\n", 5) == 5) {
            std::string line = ReadLine();
            if (line.rfind("maxrss ", 0) == 0) rss = atol(line.c_str() + 7);
        }
        close(in_);
        int status;
        waitpid(pid_, &status, 0);
        fclose(out_);
        pid_ = -1;
        return rss;
    }

private:
    void Start() {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        char* argv[] = {program_.data(), nullptr};
        if (posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fdopen(fromChild[0], "r");
        std::string line = ReadLine();
        if (line != "ready") throw std::runtime_error("test server: " + line);
    }
    std::string ReadLine() {
        char buf[256];
        if (!fgets(buf, sizeof buf, out_)) return "";
        buf[strcspn(buf, "\n")] = 0;
        return buf;
    }

    std::string dir_, program_;
    int port_ = 0;
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};
