// Service database, start and control of services.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scm_internal.h"
#include "winlayer/machine.h"

namespace winlayer::scm {

namespace {
// Registry path under HKEY_LOCAL_MACHINE whose subkeys each hold one service; KeyOf appends a name
// to it and EnumServicesStatusA walks its subkeys.
const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
}

// The same path is used on the service side: StartServiceA polls for its existence and
// ControlService connects to it.
std::string SocketPath(const std::string& name) {
    return winlayer::MachinePath("services/" + name + ".sock");
}

std::string StatusPath(const std::string& name) {
    return winlayer::MachinePath("services/" + name + ".status");
}

// Writes one line of the seven status fields plus the writer's pid. The pid lets ReadStatus notice
// a dead process, and the atomic write keeps readers from seeing half a line. The largest line,
// about 90 characters, fits the 160-byte buffer.
bool WriteStatus(const std::string& name, const SERVICE_STATUS& st) {
    char line[160];
    snprintf(line, sizeof line, "%u %u %u %u %u %u %u %d\n", st.dwServiceType, st.dwCurrentState,
             st.dwControlsAccepted, st.dwWin32ExitCode, st.dwServiceSpecificExitCode,
             st.dwCheckPoint, st.dwWaitHint, static_cast<int>(getpid()));
    return winlayer::WriteFileAtomically(StatusPath(name), line);
}

// Falls back to a stopped own-process status if the file is missing or malformed, the pid is not
// positive, or the process is gone. For example, "16 4 1 0 0 0 0 1234" with pid 1234 alive gives
// RUNNING and sets running to true; once 1234 has exited, it gives the stopped default.
SERVICE_STATUS ReadStatus(const std::string& name, bool* running) {
    SERVICE_STATUS st = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    if (running) *running = false;
    std::string text;
    if (!winlayer::ReadWholeFile(StatusPath(name), text)) return st;
    SERVICE_STATUS read{};
    int pid = 0;
    if (sscanf(text.c_str(), "%u %u %u %u %u %u %u %d", &read.dwServiceType, &read.dwCurrentState,
               &read.dwControlsAccepted, &read.dwWin32ExitCode, &read.dwServiceSpecificExitCode,
               &read.dwCheckPoint, &read.dwWaitHint, &pid) != 8 || pid <= 0)
        return st;
    // Signal 0 only probes for the process. Only ESRCH counts as gone, so a live process owned by
    // someone else (EPERM) still counts as running.
    if (kill(pid, 0) != 0 && errno == ESRCH) return st;
    if (running) *running = read.dwCurrentState != SERVICE_STOPPED;
    return read;
}

}  // namespace winlayer::scm

using namespace winlayer::scm;

namespace {

// The manager flag separates SCM handles from service handles, and name is empty for managers.
// Access is the mask given at open; DeleteService tests it for DELETE.
struct ScHandle {
    bool manager;
    std::string name;
    DWORD access;
};

// g_handles records every live handle, so Find and CloseServiceHandle reject values that were
// never issued or were already closed instead of dereferencing them.
std::mutex g_mutex;
std::set<const ScHandle*> g_handles;

// Returns the object only if it is registered and of the requested kind. The lock covers just the
// lookup, so callers use the object unlocked.
ScHandle* Find(SC_HANDLE h, bool manager) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* p = reinterpret_cast<const ScHandle*>(h);
    if (!g_handles.count(p) || p->manager != manager) return nullptr;
    return const_cast<ScHandle*>(p);
}

// The handle value is the heap object's address. It stays valid until CloseServiceHandle erases
// and deletes it.
SC_HANDLE NewHandle(bool manager, const std::string& name, DWORD access) {
    auto* h = new ScHandle{manager, name, access};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handles.insert(h);
    return reinterpret_cast<SC_HANDLE>(h);
}

std::string KeyOf(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// The name becomes both a registry subkey and part of file paths. So separators, control
// characters, "." and "..", empty names and names over 256 characters are refused; "svc/x" fails,
// for example.
bool ValidName(const char* name) {
    if (!name || !*name || strlen(name) > 256) return false;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Passing one byte less than the buffer keeps the zeroed last byte as a terminator. strnlen cuts
// at the first NUL, dropping the stored terminator. Any nonzero result gives an empty string,
// which is how callers detect a missing ImagePath.
std::string ReadString(HKEY key, const char* value) {
    char buf[2048] = {};
    DWORD size = sizeof buf - 1, type = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != 0)
        return std::string();
    return std::string(buf, strnlen(buf, size));
}

// The result is ignored, so a missing value reads as 0.
DWORD ReadDword(HKEY key, const char* value) {
    DWORD v = 0, size = 4, type = 0;
    RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    return v;
}

// A null text is stored as an empty string. The size includes the terminator.
void SetString(HKEY key, const char* value, const char* text) {
    RegSetValueExA(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text ? text : ""),
                   static_cast<DWORD>(strlen(text ? text : "") + 1));
}

void SetDword(HKEY key, const char* value, DWORD v) {
    RegSetValueExA(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}

// Splits a binary path: the first token (quoted or not), then blank-separated arguments.
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string arg;
        // A token that starts with a quote runs to the next quote, or to the end if unclosed,
        // keeping its spaces. So "\"/opt/my svc/run\" -x" splits into "/opt/my svc/run" and "-x".
        // Text right after a closing quote starts a new token.
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) close = line.size();
            arg = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            size_t end = line.find(' ', i);
            if (end == std::string::npos) end = line.size();
            arg = line.substr(i, end - i);
            i = end;
        }
        args.push_back(arg);
    }
    return args;
}

// Starts argv[0] detached, with the service variable set; returns its pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& name) {
    // The pipe carries the grandchild's pid back to this process. O_CLOEXEC keeps it from passing
    // into the exec'd service.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    // Takes the directory part of a path inside Windows/system32 to get the service's working
    // directory.
    std::string workDir = winlayer::MachinePath("Windows/system32/.keep");
    workDir = workDir.substr(0, workDir.rfind('/'));
    std::string out = winlayer::MachinePath("services/" + name + ".out");
    // Double fork: the child starts a new session, forks the real service, reports its pid and
    // exits. The caller reaps the child at once, so the service is reparented and runs detached.
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (child == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0) {
            // If the pid cannot be written, the short read below makes Spawn return -1.
            if (write(fds[1], &grandchild, sizeof grandchild) < 0) _exit(1);
            _exit(0);
        }
        // A failure from here on happens after the pid was already sent, so StartServiceA's wait
        // loop is what sees the process disappear.
        if (chdir(workDir.c_str()) != 0) _exit(127);
        // It works in the machine directory: what it makes there is private.
        umask(umask(077) | 077);
        // Standard input comes from /dev/null, and output and errors are appended to
        // services/<name>.out. If either open fails, the inherited descriptor stays in place.
        int null = open("/dev/null", O_RDONLY);
        int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, winlayer::kPrivateFileMode);
        if (null >= 0) dup2(null, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // Per the header, StartServiceCtrlDispatcherA only accepts a process started with this
        // variable set.
        setenv("WINLAYER_SERVICE_NAME", name.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search, so the first token must be a path; StartServiceA checks
        // beforehand that it is executable.
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    pid_t grandchild = -1;
    // A short read means the child failed before reporting, so the result is -1.
    if (read(fds[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
    close(fds[0]);
    int status;
    waitpid(child, &status, 0);
    return grandchild;
}

}  // namespace

// A null or empty machine means local. Otherwise one leading "\\" is stripped and the rest is
// compared case-insensitively with the computer name, so "\\HOST" matches a computer named "host".
// The database must be null or "ServicesActive".
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
    if (machine && *machine) {
        char local[64];
        DWORD size = sizeof local;
        GetComputerNameA(local, &size);
        const char* m = machine[0] == '\\' && machine[1] == '\\' ? machine + 2 : machine;
        if (strcasecmp(m, local) != 0) {
            SetLastError(ERROR_BAD_NETPATH);
            return nullptr;
        }
    }
    if (database && strcmp(database, SERVICES_ACTIVE_DATABASEA) != 0) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return NewHandle(true, "", access);
}

// The load order group, tag, dependencies and password are accepted but not used. An existing key
// with no ImagePath is reused and overwritten; only a complete service gives ERROR_SERVICE_EXISTS.
SC_HANDLE CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR displayName, DWORD access, DWORD type,
                         DWORD start, DWORD errorControl, LPCSTR binaryPath, LPCSTR, LPDWORD,
                         LPCSTR, LPCSTR account, LPCSTR) {
    if (!Find(scm, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ValidName(name) || !binaryPath || !*binaryPath) {
        // ValidName is tested again only to pick between the two error codes.
        SetLastError(!ValidName(name) ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HKEY key;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, &disposition) != ERROR_SUCCESS) {
        SetLastError(ERROR_CANTWRITE);
        return nullptr;
    }
    if (disposition == REG_OPENED_EXISTING_KEY && !ReadString(key, "ImagePath").empty()) {
        RegCloseKey(key);
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    // The display name defaults to the service name, and the account defaults to "LocalSystem".
    SetString(key, "DisplayName", displayName ? displayName : name);
    SetDword(key, "Type", type);
    SetDword(key, "Start", start);
    SetDword(key, "ErrorControl", errorControl);
    SetString(key, "ObjectName", account ? account : "LocalSystem");
    // Written last: a key with its ImagePath is a complete service.
    SetString(key, "ImagePath", binaryPath);
    RegCloseKey(key);
    return NewHandle(false, name, access);
}

// Succeeds only if the key exists with a non-empty ImagePath, so a half-written service from
// CreateServiceA stays invisible.
SC_HANDLE OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD access) {
    if (!Find(scm, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HKEY key;
    if (!ValidName(name) ||
        RegOpenKeyA(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), &key) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    bool complete = !ReadString(key, "ImagePath").empty();
    RegCloseKey(key);
    if (!complete) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return NewHandle(false, name, access);
}

// Removes only the registry key. A running process, its socket and its status file are untouched,
// and the handle stays valid until it is closed. Any registry failure is reported as
// ERROR_SERVICE_MARKED_FOR_DELETE.
BOOL DeleteService(SC_HANDLE service) {
    ScHandle* h = Find(service, false);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(h->access & DELETE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, KeyOf(h->name).c_str()) != ERROR_SUCCESS) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    return TRUE;
}

// The handle is erased under the lock before the delete, so closing the same value twice fails
// with ERROR_INVALID_HANDLE the second time.
BOOL CloseServiceHandle(SC_HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* p = reinterpret_cast<const ScHandle*>(h);
    if (!g_handles.erase(p)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete p;
    return TRUE;
}

// Rebuilds the filtered list on every call. It then packs fixed entries from the front of the
// caller's buffer and their strings downward from its end.
BOOL EnumServicesStatusA(SC_HANDLE scm, DWORD type, DWORD state, LPENUM_SERVICE_STATUSA services,
                         DWORD bufSize, LPDWORD needed, LPDWORD returned, LPDWORD resume) {
    if (!Find(scm, true) || !needed || !returned) {
        SetLastError(!needed || !returned ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct Entry {
        std::string name, display;
        SERVICE_STATUS status;
    };
    std::vector<Entry> all;
    HKEY root;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kServicesKey, &root) == ERROR_SUCCESS) {
        char name[300];
        for (DWORD i = 0;; ++i) {
            DWORD size = sizeof name;
            if (RegEnumKeyExA(root, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
            HKEY key;
            if (RegOpenKeyA(root, name, &key) != 0) continue;
            Entry e{name, ReadString(key, "DisplayName"), ReadStatus(name)};
            DWORD t = ReadDword(key, "Type");
            bool complete = !ReadString(key, "ImagePath").empty();
            RegCloseKey(key);
            // The type comes from the registry and overrides the one in the status file.
            e.status.dwServiceType = t;
            // Pending and paused states count as active. Type is tested by bit overlap, so
            // SERVICE_WIN32 (0x30) matches both own-process and shared-process services.
            bool active = e.status.dwCurrentState != SERVICE_STOPPED;
            bool stateOk = (state & SERVICE_ACTIVE && active) || (state & SERVICE_INACTIVE && !active);
            if (complete && (t & type) && stateOk) all.push_back(e);
        }
        RegCloseKey(root);
    }
    DWORD start = resume ? *resume : 0;
    *returned = 0;
    *needed = 0;
    char* strings = reinterpret_cast<char*>(services) + bufSize;
    size_t fixedUsed = 0;
    DWORD i = start;
    for (; i < all.size(); ++i) {
        // For example, name "svc" and display "My Service" need sizeof(ENUM_SERVICE_STATUSA) plus
        // 4 plus 11 bytes. A null buffer breaks out at once, which turns the call into a size
        // probe.
        size_t need = sizeof(ENUM_SERVICE_STATUSA) + all[i].name.size() + 1 + all[i].display.size() + 1;
        size_t stringsUsed = static_cast<size_t>(reinterpret_cast<char*>(services) + bufSize - strings);
        if (!services || fixedUsed + stringsUsed + need > bufSize) break;
        ENUM_SERVICE_STATUSA& out = services[*returned];
        strings -= all[i].display.size() + 1;
        memcpy(strings, all[i].display.c_str(), all[i].display.size() + 1);
        out.lpDisplayName = strings;
        strings -= all[i].name.size() + 1;
        memcpy(strings, all[i].name.c_str(), all[i].name.size() + 1);
        out.lpServiceName = strings;
        out.ServiceStatus = all[i].status;
        fixedUsed += sizeof(ENUM_SERVICE_STATUSA);
        ++*returned;
    }
    // needed totals only the entries not yet returned. resume is set to the first of them, and to
    // 0 once everything fits.
    if (i < all.size()) {
        for (DWORD k = i; k < all.size(); ++k)
            *needed += static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSA) + all[k].name.size() + 1 +
                                          all[k].display.size() + 1);
        if (resume) *resume = i;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (resume) *resume = 0;
    return TRUE;
}

// Dead or stale services read as SERVICE_STOPPED. A null status pointer is also reported as
// ERROR_INVALID_HANDLE.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    ScHandle* h = Find(service, false);
    if (!h || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *status = ReadStatus(h->name);
    return TRUE;
}

// argc and argv are ignored; arguments come only from ImagePath. Checks run in order: already
// running, key present, not disabled, first token executable.
BOOL StartServiceA(SC_HANDLE service, DWORD, LPCSTR*) {
    ScHandle* h = Find(service, false);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool running = false;
    ReadStatus(h->name, &running);
    if (running) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    HKEY key;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, KeyOf(h->name).c_str(), &key) != 0) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    std::string image = ReadString(key, "ImagePath");
    DWORD startType = ReadDword(key, "Start");
    RegCloseKey(key);
    if (startType == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return FALSE;
    }
    std::vector<std::string> args = SplitCommandLine(image);
    if (args.empty() || access(args[0].c_str(), X_OK) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Removing the old status file keeps a previous run's status from being read as the new
    // process's.
    unlink(StatusPath(h->name).c_str());
    pid_t pid = Spawn(args, h->name);
    if (pid <= 0) {
        SetLastError(ERROR_SERVICE_NO_THREAD);
        return FALSE;
    }
    // Wait until the dispatcher has taken the service (its socket exists)
    // or the process is gone.
    for (int i = 0; i < 300; ++i) {
        // At most 300 tries 20 ms apart, about six seconds. An exited process stops the wait early
        // but is still reported as ERROR_SERVICE_REQUEST_TIMEOUT.
        if (access(SocketPath(h->name).c_str(), F_OK) == 0) return TRUE;
        if (kill(pid, 0) != 0 && errno == ESRCH) break;
        Sleep(20);
    }
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return FALSE;
}

// Sends the raw control code over the service's socket and reads back one ControlReply. When
// nothing is listening, or the path is too long for sun_path, it reports ERROR_SERVICE_NOT_ACTIVE,
// filling status from the status file when the connect fails.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    ScHandle* h = Find(service, false);
    if (!h || !status) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = SocketPath(h->name);
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
        if (fd >= 0) close(fd);
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        *status = ReadStatus(h->name);
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    // The 30-second receive timeout bounds a handler that never answers. A timeout or short read
    // gives ERROR_SERVICE_REQUEST_TIMEOUT.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ControlReply reply{};
    bool ok = write(fd, &control, sizeof control) == sizeof control &&
              read(fd, &reply, sizeof reply) == sizeof reply;
    close(fd);
    if (!ok) {
        *status = ReadStatus(h->name);
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
    }
    *status = reply.status;
    // Even on a reported error, status already holds the reply's status.
    if (reply.error) {
        SetLastError(reply.error);
        return FALSE;
    }
    return TRUE;
}
