// Handing mail to a running client through its drop folder, the client's
// side of it, and the lock a running client holds.
//
// The drop folder ($WINLAYER_ROOT/mailclient/drop) holds:
//   .<name>/                 a batch a deliverer is still writing
//   <name>/                  a complete batch: 000000.eml, 000001.eml ... and,
//                            unless it goes to the inbox, "folder" (the
//                            folder's path, '/' between names, UTF-8)
//   <name>.taken/            a batch the client is storing
//   <name>.done              the answer: "OK <count>", "OK <count> unhandled"
//                            (stored, notifications not handled in time) or
//                            "ERR <reason>"
//   <name>.stored-<count>/   the answer when <name>.done cannot be written:
//   <name>.failed-<HRESULT>/ the batch was stored, or not (HRESULT in hex)
//   <name>.kept-<HRESULT>/   a batch nobody waits for that could not be
//                            stored, with the reason's text in "reason";
//                            the next client tries it again
// Only a batch whose name ends in "-w" (its deliverer waits) is answered.
// A client that stops gives a batch it has not begun to store back (the
// entry is "<name>/" again). Names hold the maker's process id (see
// NewDropName); what a deliverer or client that died leaves half made
// (".<name>/", ".<name>-withdrawn", "*.tmp<pid>.<n>") goes once it is stale.
// The client records each batch it stores in the store itself, in the
// transaction that stores its messages: a batch found again after the client
// died is answered from that record and never stored twice.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "winlayer/machine.h"

namespace mailclient {

class CMailClient;

// The lock a client holds while it runs; null when another process holds it.
std::unique_ptr<winlayer::FileLock> LockClient();
// Whether some process runs a client on this machine directory.
bool ClientRunning();
// Why this user cannot use the machine directory or its folders of the
// client and the store ("the machine directory DIR cannot be entered (...)",
// "the folder DIR/mapi is not a directory"); empty when it can.
std::string ClientDirProblem();
// The account of the running client when it is not this program's (its
// user name); empty otherwise.
std::string OtherAccountsClient();

// A name for a new entry of the drop folder, unique on this machine and
// ordered by the time it was made; tag ends it.
std::string NewDropName(const char* tag);

// Writes the messages of the files as one batch into the drop folder, for
// the folder (empty: the inbox); wait asks for an answer. The batch's name,
// or false with error (then nothing was handed over).
bool DropBatch(const std::vector<std::string>& paths, std::string* name, std::string* error,
               const std::string& folder = {}, bool wait = true);
// Waits until the client has answered name; result is the answer's text
// ("OK <count>..." or "ERR <reason>"). False on timeout.
bool WaitForBatch(const std::string& name, DWORD timeoutMs, std::string* result);

// The running client's side: takes every complete batch of the drop folder
// (also those left by a client that died, and with retryKept those kept by
// an earlier client), stores each as one delivery, answers it and removes
// it. Returns the number of batches taken; stops early once *stop is set,
// giving back a batch it has not begun to store.
// With earlier, it also counts the batches it delivers that were made
// before earlier->before (a name of NewDropName), kept ones aside.
struct EarlierBatches {
    std::string before;
    size_t batches = 0, messages = 0;
};
size_t TakeBatches(CMailClient& client, const std::atomic<bool>* stop = nullptr,
                   bool retryKept = true, EarlierBatches* earlier = nullptr);
// The client's words on stderr: how many batches handed to an earlier
// client it delivered, and (at its stop) how many batches wait in the drop
// folder for the next client (given back, taken by a client that died, kept).
void SayEarlierBatches(const EarlierBatches& earlier);
void SayWaitingBatches();

// `mailclient deliver [--wait] [--folder FOLDER] FILE...`: with no client
// running, be the client for this delivery (and every batch waiting in the
// drop folder); else hand the batch to the running client (once the files
// are read and the folder is found), see it taken, and with wait take its
// answer; should that client end first, deliver it here. Its exit status:
// kExitDelivered, kExitNothingDelivered (it says why), or kExitNotHandled.
int DeliverCommand(const std::vector<std::string>& files, const std::string& folder, bool wait);
// The batch is stored (with --wait: and its notifications were handled).
inline constexpr int kExitDelivered = 0;
// Nothing of the batch was stored.
inline constexpr int kExitNothingDelivered = 1;
// The batch is stored, or taken by the running client that stores it once,
// but the extensions were not seen to finish with it in time: delivering it
// again would store it twice.
inline constexpr int kExitNotHandled = 3;

// Test seam: with this variable set in a client's environment, writing an
// answer fails as it does on a full disk.
inline constexpr const char* kFailAnswersVariable = "MAILCLIENT_FAIL_ANSWERS";
// Test seam: while the file this variable names exists, a client holds the
// batch it has taken before it stores it (until it stops).
inline constexpr const char* kHoldTakenVariable = "MAILCLIENT_HOLD_TAKEN";
// Test seam: how long (ms) a client waits for its extensions to handle the
// notifications of a batch it stored (else 60 s).
inline constexpr const char* kNotificationWaitVariable = "MAILCLIENT_NOTIFICATION_WAIT_MS";

}  // namespace mailclient
