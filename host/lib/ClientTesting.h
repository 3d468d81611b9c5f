// Helpers for tests that run extensions inside the client: a `mailclient
// run` child process operated through its driver socket, and running the
// program's other commands.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "winlayer/driver.h"

namespace mailclient::testing {

struct ProgramResult {
    int exitCode = -1;   // -1: did not end in time (it was killed)
    std::string output;  // standard output and error together
};

// Runs the program with arguments and waits for it (bounded); env entries
// are added to (or replace) the environment.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         DWORD timeoutMs = 60000);

// Whether the drop folder of the machine directory root holds an entry
// that is no longer being written (a batch handed over, taken or answered).
bool DropFolderHoldsBatch(const std::string& root);

// `mailclient run` as a child of the test, on the test's machine directory
// (or root), serving the driver on "mailclient-driver.sock" there.
class ChildClient {
public:
    explicit ChildClient(std::string program, std::string root = {});
    ~ChildClient();  // stops the child if it still runs
    ChildClient(const ChildClient&) = delete;
    ChildClient& operator=(const ChildClient&) = delete;

    // Starts it and waits until its main window exists.
    bool Start(DWORD timeoutMs = 20000);
    winlayer::driver::RemoteDriver& Driver() { return driver_; }
    // The main window's handle as the driver protocol writes it (hex).
    const std::string& MainWindow() const { return mainWindow_; }
    // `mailclient deliver --wait FILE...` against it; the program's result.
    ProgramResult Deliver(const std::vector<std::string>& files, DWORD timeoutMs = 60000);
    // Chooses a command of the main window's menu bar (an extension's item).
    bool ChooseMenu(UINT command);
    // Closes the client as a user would (Datei/Beenden) and waits for it to
    // end; its exit code, -1 when it had to be killed.
    int Stop(DWORD timeoutMs = 30000);
    // Sends the child SIGTERM and waits for it to end; its exit code, -1
    // when it had to be killed.
    int Terminate(DWORD timeoutMs = 30000);
    // Ends the child at once with SIGKILL, as a crash would, and reaps it.
    void Kill();
    // What it wrote so far.
    std::string Output() const;

private:
    std::string program_, root_, outputPath_, mainWindow_;
    int pid_ = -1;
    winlayer::driver::RemoteDriver driver_;
};

}  // namespace mailclient::testing
