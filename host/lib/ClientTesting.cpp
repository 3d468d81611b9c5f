#include "ClientTesting.h"

// Before the system's headers: <fcntl.h> defines names the COM headers use.
#include "MailClient.h"
#include "winlayer/machine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <thread>

extern char** environ;

namespace mailclient::testing {

namespace {

std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        std::string key = s.substr(0, s.find('='));
        if (!extra.count(key)) env.push_back(s);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

int Spawn(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& output) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    auto envs = Environment(env);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     winlayer::kPrivateFileMode);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits for a child; its exit code, or -1 (killed) when the time ran out.
int Reap(int pid, DWORD timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ReadFile(const std::string& path) {
    std::string data;
    winlayer::ReadWholeFile(path, data);
    return data;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, DWORD timeoutMs) {
    static int counter = 0;
    std::string out = winlayer::MachineDir() + "/program-" + std::to_string(getpid()) + "-" +
                      std::to_string(counter++) + ".out";
    ProgramResult r;
    int pid = Spawn(program, args, env, out);
    if (pid < 0) return r;
    r.exitCode = Reap(pid, timeoutMs);
    r.output = ReadFile(out);
    unlink(out.c_str());
    return r;
}

ChildClient::ChildClient(std::string program, std::string root)
    : program_(std::move(program)), root_(root.empty() ? winlayer::MachineDir() : std::move(root)) {
    outputPath_ = root_ + "/mailclient-run.out";
}

ChildClient::~ChildClient() {
    if (pid_ > 0) Stop(5000);
}

bool DropFolderHoldsBatch(const std::string& root) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "/mailclient/drop", ec))
        if (e.path().filename().string()[0] != '.') return true;
    return false;
}

bool ChildClient::Start(DWORD timeoutMs) {
    std::string socket = root_ + "/mailclient-driver.sock";
    unlink(socket.c_str());
    pid_ = Spawn(program_, {"run"},
                 {{"WINLAYER_ROOT", root_}, {"WINLAYER_DRIVER", "mailclient-driver.sock"}},
                 outputPath_);
    if (pid_ < 0) return false;
    if (!driver_.Connect(socket, timeoutMs)) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<std::string> lines;
        if (driver_.Command(std::string("windows\t") + kMainWindowClass, &lines) &&
            !lines.empty()) {
            mainWindow_ = lines[0].substr(0, lines[0].find('\t'));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ProgramResult ChildClient::Deliver(const std::vector<std::string>& files, DWORD timeoutMs) {
    std::vector<std::string> args{"deliver", "--wait"};
    args.insert(args.end(), files.begin(), files.end());
    return RunProgram(program_, args, {{"WINLAYER_ROOT", root_}}, timeoutMs);
}

bool ChildClient::ChooseMenu(UINT command) {
    return driver_.Command("menu\t" + mainWindow_ + "\t" + std::to_string(command));
}

int ChildClient::Stop(DWORD timeoutMs) {
    if (pid_ <= 0) return -1;
    if (!ChooseMenu(kExitCommand)) kill(pid_, SIGTERM);
    int rc = Reap(pid_, timeoutMs);
    pid_ = -1;
    return rc;
}

int ChildClient::Terminate(DWORD timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int rc = Reap(pid_, timeoutMs);
    pid_ = -1;
    return rc;
}

void ChildClient::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap(pid_, 10000);
    pid_ = -1;
}

std::string ChildClient::Output() const {
    return ReadFile(outputPath_);
}

}  // namespace mailclient::testing
