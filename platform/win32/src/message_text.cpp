// FormatMessageA over our own short texts.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "windows.h"
#include "winlayer/system.h"

namespace {

struct Texts {
    std::mutex m;
    std::map<DWORD, std::string> byCode;
};

Texts& T() {
    static Texts* t = [] {
        auto* fresh = new Texts;
        const std::pair<DWORD, const char*> base[] = {
            {ERROR_SUCCESS, "The operation completed successfully."},
            {ERROR_INVALID_FUNCTION, "Incorrect function."},
            {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
            {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
            {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
            {ERROR_ACCESS_DENIED, "Access is denied."},
            {ERROR_INVALID_HANDLE, "The handle is invalid."},
            {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
            {ERROR_INVALID_DATA, "The data is invalid."},
            {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
            {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
            {ERROR_READ_FAULT, "The system cannot read from the specified device."},
            {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
            {ERROR_SHARING_VIOLATION,
             "The process cannot access the file because it is being used by another process."},
            {ERROR_LOCK_VIOLATION,
             "The process cannot access the file because another process has locked a portion of "
             "the file."},
            {ERROR_HANDLE_EOF, "Reached the end of the file."},
            {ERROR_NOT_SUPPORTED, "The request is not supported."},
            {ERROR_FILE_EXISTS, "The file exists."},
            {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
            {ERROR_BROKEN_PIPE, "The pipe has been ended."},
            {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
            {ERROR_DISK_FULL, "There is not enough space on the disk."},
            {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
            {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
            {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
            {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
            {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
            {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
            {ERROR_BAD_PATHNAME, "The specified path is invalid."},
            {ERROR_BUSY, "The requested resource is in use."},
            {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
            {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
            {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
            {ERROR_MORE_DATA, "More data is available."},
            {WAIT_TIMEOUT, "The wait operation timed out."},
            {ERROR_NO_MORE_ITEMS, "No more data is available."},
            {ERROR_MR_MID_NOT_FOUND,
             "The system cannot find message text for message number 0x%1 in the message file for %2."},
            {ERROR_OPERATION_ABORTED,
             "The I/O operation has been aborted because of either a thread exit or an application request."},
            {ERROR_NOACCESS, "Invalid access to memory location."},
            {ERROR_BADDB, "The configuration registry database is corrupt."},
            {ERROR_BADKEY, "The configuration registry key is invalid."},
            {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
            {ERROR_CANTREAD, "The configuration registry key could not be read."},
            {ERROR_CANTWRITE, "The configuration registry key could not be written."},
            {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
            {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
            {ERROR_SERVICE_REQUEST_TIMEOUT,
             "The service did not respond to the start or control request in a timely fashion."},
            {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
            {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
            {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
            {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
            {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The service process could not connect to the service controller."},
            {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
            {ERROR_SERVICE_EXISTS, "The specified service already exists."},
            {ERROR_CANCELLED, "The operation was canceled by the user."},
            {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
            {ERROR_NOT_FOUND, "Element not found."},
            {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
            {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
            {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
            {static_cast<DWORD>(E_NOTIMPL), "Not implemented"},
            {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported"},
            {static_cast<DWORD>(E_POINTER), "Invalid pointer"},
            {static_cast<DWORD>(E_ABORT), "Operation aborted"},
            {static_cast<DWORD>(E_FAIL), "Unspecified error"},
            {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure"},
        };
        for (const auto& [code, text] : base) fresh->byCode[code] = text;
        return fresh;
    }();
    return *t;
}

bool Lookup(DWORD id, std::string& text) {
    Texts& t = T();
    std::lock_guard<std::mutex> lock(t.m);
    auto it = t.byCode.find(id);
    if (it == t.byCode.end() && HRESULT_FACILITY(id) == FACILITY_WIN32 && (id & 0x80000000u))
        it = t.byCode.find(HRESULT_CODE(id));
    if (it == t.byCode.end()) return false;
    text = it->second;
    return true;
}

}  // namespace

namespace winlayer {
void RegisterMessageText(DWORD code, const char* text) {
    Texts& t = T();
    std::lock_guard<std::mutex> lock(t.m);
    t.byCode[code] = text;
}
}  // namespace winlayer

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD, LPSTR buf, DWORD size,
                     va_list*) {
    std::string text;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        text = source ? static_cast<const char*>(source) : "";
    } else if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !Lookup(id, text)) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    } else {
        text += "\r\n";
    }
    DWORD len = static_cast<DWORD>(text.size());
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        DWORD alloc = len + 1 > size ? len + 1 : size;
        auto* p = static_cast<char*>(LocalAlloc(LMEM_FIXED, alloc));
        if (!p || !buf) return 0;
        memcpy(p, text.c_str(), len + 1);
        *reinterpret_cast<char**>(buf) = p;
        return len;
    }
    if (!buf || size < len + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(buf, text.c_str(), len + 1);
    return len;
}
