// The machine directory: everything that Windows keeps in the machine's
// system state (registry hives, service database, local application data,
// MAPI profiles and stores) lives below one directory, $WINLAYER_ROOT, else
// $XDG_DATA_HOME/winlayer, else ~/.local/share/winlayer.
#pragma once

#include <string>

namespace winlayer {

// What the system creates in the machine directory is its owner's alone:
// folders kPrivateDirMode, files kPrivateFileMode. A folder that exists
// already keeps the mode it has; nothing is ever widened.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// The machine directory, created when missing (private, with any missing
// folders leading to it). Read from the environment on every call.
std::string MachineDir();
// A path below the machine directory; the folders leading to it are created
// (private).
std::string MachinePath(const std::string& relative);
// Creates dir and each missing folder leading to it with kPrivateDirMode;
// folders that exist are left as they are. True when dir is a folder then.
bool CreatePrivateDirectories(const std::string& dir);
// Whether path (which need not exist) lies in the machine directory, after
// symbolic links and "." and ".." are resolved.
bool InMachineDir(const std::string& path);
// Writes data to path atomically: a temporary file beside it (private),
// flushed, then renamed over the old one. False (and nothing changed) on
// failure.
bool WriteFileAtomically(const std::string& path, const std::string& data);
// Reads a whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& data);

// An exclusive lock on a lock file (created private), held by this process until Unlock or
// destruction (flock; released when the process ends). Also serialises
// threads of this process.
class FileLock {
public:
    explicit FileLock(const std::string& path, bool wait = true);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    // Not held because another holder has the lock (rather than because the
    // lock file could not be opened or created).
    bool Busy() const { return busy_; }
    void Unlock();

private:
    int fd_ = -1;
    bool busy_ = false;
    std::string path_;
};

// The well-known TCP endpoint mapping: "endpoints" file in the machine
// directory maps an endpoint name (e.g. "20001") to a port; else the name
// itself is the port. A mapping to port 0 asks a server to bind any free
// port; the server then records the port it got with RecordEndpointPort.
int MapEndpointToPort(const std::string& endpoint);
// Maps endpoint to port in the "endpoints" file (atomically, under a lock
// file, keeping the other lines). False when the file cannot be written.
bool RecordEndpointPort(const std::string& endpoint, int port);

}  // namespace winlayer
