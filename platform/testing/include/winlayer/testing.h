// Helpers for tests. Every test process runs in its own temporary machine
// directory (WINLAYER_ROOT), created by the test main and removed after.
#pragma once

#include <string>

namespace winlayer::test {

// The machine directory of this test process.
const std::string& MachineDir();

// Moves the process into a fresh, empty machine directory below the one it
// started with, so that a fixture's tests do not see each other's registry,
// profiles or files when the program runs whole; the new directory.
std::string EnterFreshMachineDir();

// A fresh, empty directory below the machine directory.
std::string MakeTempDir(const std::string& name);

// Copies a file (a binary to run) into dir and keeps its mode; returns the new path.
std::string CopyInto(const std::string& file, const std::string& dir);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Whole-file helpers for fixtures.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);
inline void WriteAll(const std::string& path, const char* data, size_t n) {
    WriteAll(path, std::string(data, n));
}

}  // namespace winlayer::test
