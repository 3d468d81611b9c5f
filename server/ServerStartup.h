// Start-up and end of the filter server: the RPC server on endpoint "20001"
// over the two word databases, the lock file that guards them, and the
// orderly stop that every mode shares.
//
// Stopping: RequestServerStop (a STOP control, SIGTERM or Ctrl-C) stops
// listening and ends the window loop; the thread that owns the run then
// calls ShutdownServer, which waits for the calls in flight, closes the
// databases and releases the lock file.
#pragma once

#include <rpc.h>

#include <string>

// The data files' lock beside the program.
#define SERVER_LOCK_FILE "korvane.lock"

// Takes the endpoint, locks and opens the databases, registers the
// interface and listens without waiting. 0 when the server runs.
RPC_STATUS InitServer();
// True when status is not 0.
bool RpcFailed(RPC_STATUS status);

// Asks the run to end; any thread, any number of times.
void RequestServerStop();
bool ServerStopRequested();
// Waits for the calls in flight, closes the databases and releases the
// lock file. Once; later calls return at once.
void ShutdownServer();

// The thread whose message loop a stop request ends (0: none).
void SetServerLoopThread(DWORD threadId);

// The program's full path (GetModuleFileNameA, 512 bytes).
std::string ProgramPath();
