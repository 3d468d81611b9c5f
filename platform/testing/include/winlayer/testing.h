// Helpers for tests. Every test runs in a fresh machine directory of its own
// (WINLAYER_ROOT), below a temporary directory that the test main creates
// for the process and removes after.
#pragma once

#include <functional>
#include <string>

namespace winlayer::test {

// The machine directory of the running test.
const std::string& MachineDir();

// Moves the process into a fresh, empty machine directory below the one it
// started with, so that a fixture's tests do not see each other's registry,
// profiles or files when the program runs whole; the new directory.
std::string EnterFreshMachineDir();

// A fresh, empty directory below the machine directory.
std::string MakeTempDir(const std::string& name);

// Copies a file (a binary to run) into dir and keeps its mode; returns the new path.
std::string CopyInto(const std::string& file, const std::string& dir);

// Waits until cond() holds, trying every few milliseconds for at most
// timeoutMs; whether it held.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 5000);

// Runs a shell command line; its exit code (-1 when it did not exit) and
// its standard output.
struct CommandResult {
    int status = -1;
    std::string out;
};
CommandResult RunCommand(const std::string& command);

// Whole-file helpers for fixtures.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);
inline void WriteAll(const std::string& path, const char* data, size_t n) {
    WriteAll(path, std::string(data, n));
}

}  // namespace winlayer::test
