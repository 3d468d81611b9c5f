// Files on POSIX descriptors with Windows' creation and share modes. Share
// modes are enforced between the handles of this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "kernel.h"
#include "winlayer/machine.h"
#include "winlayer/system.h"

using winlayer::Win32ErrorFromErrno;
using namespace winlayer::detail;

namespace {

struct FileObject : KernelObject {
    int fd = -1;
    DWORD access = 0;
    DWORD share = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    // Where the file pointer goes after a positioned read or write, moved
    // there only when a call that uses it comes; -1 when it is in place.
    std::atomic<int64_t> pointerAfter{-1};
    ~FileObject() override {
        if (fd >= 0) ::close(fd);
    }
};

std::mutex g_openMutex;
std::list<const FileObject*> g_openFiles;

// The mode a new file or folder gets: private in the machine directory, as
// the user's own data there is; elsewhere what the umask leaves.
mode_t CreationMode(const char* path, bool directory) {
    if (winlayer::InMachineDir(path))
        return directory ? winlayer::kPrivateDirMode : winlayer::kPrivateFileMode;
    return directory ? 0755 : 0644;
}

int64_t OverlappedOffset(const OVERLAPPED* ov) {
    return static_cast<int64_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

// After a positioned call: its result in the OVERLAPPED, and the file
// pointer due after it.
void PositionedDone(FileObject& f, OVERLAPPED* ov, int64_t at, DWORD done) {
    ov->Internal = 0;
    ov->InternalHigh = done;
    f.pointerAfter = at + done;
}

// Moves the file pointer where the last positioned call left it due.
void SettlePointer(FileObject& f) {
    int64_t at = f.pointerAfter.exchange(-1);
    if (at >= 0) ::lseek(f.fd, at, SEEK_SET);
}

bool Reads(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL); }
bool Writes(DWORD access) { return access & (GENERIC_WRITE | GENERIC_ALL); }

bool SharingAllows(const FileObject& old, DWORD access, DWORD share) {
    if (Reads(access) && !(old.share & FILE_SHARE_READ)) return false;
    if (Writes(access) && !(old.share & FILE_SHARE_WRITE)) return false;
    if (Reads(old.access) && !(share & FILE_SHARE_READ)) return false;
    if (Writes(old.access) && !(share & FILE_SHARE_WRITE)) return false;
    return true;
}

std::shared_ptr<FileObject> FileOf(HANDLE h) {
    auto f = LookupHandleAs<FileObject>(h);
    if (!f) SetLastError(ERROR_INVALID_HANDLE);
    return f;
}

BOOL FailErrno() {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
}

}  // namespace

namespace winlayer::detail {
void ForgetOpenFile(const KernelObject* obj) {
    std::lock_guard<std::mutex> lock(g_openMutex);
    g_openFiles.remove_if(
        [obj](const FileObject* f) { return static_cast<const KernelObject*>(f) == obj; });
}
}  // namespace winlayer::detail

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD creation,
                   DWORD, HANDLE) {
    if (!name || !*name) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    if (Reads(access) && Writes(access)) {
        flags |= O_RDWR;
    } else if (Writes(access)) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    bool truncate = false;
    switch (creation) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT; truncate = true; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!Writes(access)) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            truncate = true;
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    struct stat before;
    bool existed = ::stat(name, &before) == 0;
    if (existed && S_ISDIR(before.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // A file with the read-only attribute (no owner write bit) is not opened
    // for writing, whoever asks, as on Windows.
    if (existed && Writes(access) && !(before.st_mode & S_IWUSR)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    mode_t mode = (flags & O_CREAT) ? CreationMode(name, false) : 0;
    std::lock_guard<std::mutex> lock(g_openMutex);
    int fd = ::open(name, flags, mode);
    if (fd < 0) {
        DWORD err = Win32ErrorFromErrno(errno);
        if (err == ERROR_FILE_NOT_FOUND) {
            std::string dir(name);
            size_t slash = dir.rfind('/');
            struct stat ds;
            if (slash != std::string::npos && slash > 0 &&
                ::stat(dir.substr(0, slash).c_str(), &ds) != 0)
                err = ERROR_PATH_NOT_FOUND;
        }
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    ::fstat(fd, &st);
    for (const FileObject* old : g_openFiles) {
        if (old->dev == st.st_dev && old->ino == st.st_ino && !SharingAllows(*old, access, share)) {
            ::close(fd);
            if (!existed) ::unlink(name);
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (truncate && ::ftruncate(fd, 0) != 0) {
        DWORD err = Win32ErrorFromErrno(errno);
        ::close(fd);
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<FileObject>();
    file->fd = fd;
    file->access = access;
    file->share = share;
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    g_openFiles.push_back(file.get());
    SetLastError(existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS)
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    return NewHandle(std::move(file));
}

namespace {

// Moves total bytes by calls of step(done), each moving what is left after
// done bytes, until all have moved or a read meets the end; false (errno
// set) when a call failed. *moved says how many moved either way.
template <class Step>
bool Transfer(DWORD total, DWORD* moved, Step step) {
    DWORD done = 0;
    while (done < total) {
        ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *moved = done;
            return n == 0;
        }
        done += static_cast<DWORD>(n);
    }
    *moved = done;
    return true;
}

}  // namespace

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) {
    if (read) *read = 0;
    auto f = FileOf(h);
    if (!f) return FALSE;
    if (!Reads(f->access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    char* to = static_cast<char*>(buf);
    DWORD done = 0;
    bool ok;
    if (ov) {
        int64_t at = OverlappedOffset(ov);
        ok = Transfer(toRead, &done,
                      [&](DWORD d) { return ::pread(f->fd, to + d, toRead - d, at + d); });
        if (ok) PositionedDone(*f, ov, at, done);
    } else {
        SettlePointer(*f);
        ok = Transfer(toRead, &done, [&](DWORD d) { return ::read(f->fd, to + d, toRead - d); });
    }
    if (read) *read = done;
    if (!ok) return FailErrno();
    if (ov && done == 0 && toRead > 0) {
        // A synchronous read at or past the end fails so.
        ov->Internal = 0xC0000011;  // STATUS_END_OF_FILE
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) {
    if (written) *written = 0;
    auto f = FileOf(h);
    if (!f) return FALSE;
    if (!Writes(f->access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const char* from = static_cast<const char*>(buf);
    DWORD done = 0;
    bool ok;
    if (ov) {
        int64_t at = OverlappedOffset(ov);
        ok = Transfer(toWrite, &done,
                      [&](DWORD d) { return ::pwrite(f->fd, from + d, toWrite - d, at + d); });
        if (ok) PositionedDone(*f, ov, at, done);
    } else {
        SettlePointer(*f);
        ok = Transfer(toWrite, &done,
                      [&](DWORD d) { return ::write(f->fd, from + d, toWrite - d); });
    }
    if (written) *written = done;
    return ok ? TRUE : FailErrno();
}

DWORD GetFileSize(HANDLE h, LPDWORD high) {
    auto f = FileOf(h);
    if (!f) return INVALID_FILE_SIZE;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) {
        FailErrno();
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (high) {
        *high = static_cast<DWORD>(size >> 32);
    } else if (size >> 32) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_SIZE;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method) {
    auto f = FileOf(h);
    if (!f) return INVALID_SET_FILE_POINTER;
    int64_t d = distanceHigh ? (static_cast<int64_t>(*distanceHigh) << 32) |
                                   static_cast<uint32_t>(distance)
                             : distance;
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (whence == SEEK_SET)
        f->pointerAfter = -1;
    else
        SettlePointer(*f);
    off_t pos = ::lseek(f->fd, d, whence);
    if (pos < 0) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(pos) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(pos);
}

BOOL SetEndOfFile(HANDLE h) {
    auto f = FileOf(h);
    if (!f) return FALSE;
    SettlePointer(*f);
    off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(f->fd, pos) != 0) return FailErrno();
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
    auto f = FileOf(h);
    if (!f) return FALSE;
    // The data and what reading it back needs (its length), not the times.
    if (::fdatasync(f->fd) != 0) return FailErrno();
    return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
    struct stat st;
    if (name && ::stat(name, &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!name || ::unlink(name) != 0) return FailErrno();
    return TRUE;
}

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    struct stat st;
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::stat(to, &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (::rename(from, to) != 0) return FailErrno();
    if (flags & MOVEFILE_WRITE_THROUGH) {
        std::string dir(to);
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    return TRUE;
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, 0); }

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return FailErrno();
    int out = ::open(to, O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC),
                     CreationMode(to, false));
    if (out < 0) {
        int e = errno;
        ::close(in);
        errno = e;
        return FailErrno();
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    int e = errno;
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) {
        errno = e;
        return FailErrno();
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR name) {
    struct stat st;
    if (!name || ::stat(name, &st) != 0) {
        FailErrno();
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    // FIFOs, sockets and device nodes.
    if (!S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
    DWORD attrs = (st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY;
    return attrs ? attrs : FILE_ATTRIBUTE_NORMAL;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
    if (!name || ::mkdir(name, CreationMode(name, true)) != 0) {
        if (errno == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        if (errno == ENOENT) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        return FailErrno();
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR name) {
    if (!name || ::rmdir(name) != 0) return FailErrno();
    return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf) {
    char path[4096];
    if (!::getcwd(path, sizeof path)) {
        FailErrno();
        return 0;
    }
    DWORD len = static_cast<DWORD>(strlen(path));
    if (!buf || size < len + 1) return len + 1;
    memcpy(buf, path, len + 1);
    return len;
}

BOOL SetCurrentDirectoryA(LPCSTR name) {
    if (!name || ::chdir(name) != 0) return FailErrno();
    return TRUE;
}

DWORD GetTempPathA(DWORD size, LPSTR buf) {
    const char* t = getenv("TMPDIR");
    std::string path = std::string(t && *t ? t : "/tmp");
    if (path.back() != '/') path += '/';
    DWORD len = static_cast<DWORD>(path.size());
    if (!buf || size < len + 1) return len + 1;
    memcpy(buf, path.c_str(), len + 1);
    return len;
}
