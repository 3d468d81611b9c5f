// Handing mail to a running client through its drop folder, and the lock a
// running client holds.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "winlayer/machine.h"

namespace mailclient {

// The lock a client holds while it runs; null when another process holds it.
std::unique_ptr<winlayer::FileLock> LockClient();
// Whether some process runs a client on this machine directory.
bool ClientRunning();

// Writes the messages of the files as one batch into the drop folder; the
// batch's name, or false with error.
bool DropBatch(const std::vector<std::string>& paths, std::string* name, std::string* error);
// Waits until the client has delivered the batch and its notifications are
// handled; result is "OK <count>" or "ERR <reason>". False on timeout.
bool WaitForBatch(const std::string& name, DWORD timeoutMs, std::string* result);

}  // namespace mailclient
