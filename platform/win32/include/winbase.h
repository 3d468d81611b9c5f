// Kernel functions of the Windows API on Linux: last error, files, threads,
// events, critical sections, time, computer name, version, modules and
// message texts. Paths are native: the directory separator is '/'.
#pragma once

#include <cstdarg>

#include "winerror.h"
#include "wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PATH_SEPARATOR_CHAR '/'
#define PATH_SEPARATOR_STR "/"

// ---- last error (per thread) ----
DWORD GetLastError();
void SetLastError(DWORD code);

// ---- handles ----
BOOL CloseHandle(HANDLE h);

// ---- files ----
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_WRITE_THROUGH 0x00000008

// With an OVERLAPPED, ReadFile and WriteFile of these (synchronous) handles
// work at its offset, in one positioned call, and leave the file pointer
// after what they moved; Internal gets 0 and InternalHigh the byte count.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// Opens or creates a file. Sharing is enforced between handles of this
// process: an open whose access the existing handles' share modes do not
// allow fails with ERROR_SHARING_VIOLATION (and the other way round).
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD creation, DWORD flags, HANDLE templ);
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD toRead, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov);
DWORD GetFileSize(HANDLE h, LPDWORD high);
DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetEndOfFile(HANDLE h);
BOOL FlushFileBuffers(HANDLE h);
BOOL DeleteFileA(LPCSTR name);
BOOL MoveFileA(LPCSTR from, LPCSTR to);
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
DWORD GetFileAttributesA(LPCSTR name);

// Directory walk. The pattern is a directory path, '/', and a name pattern
// in which '*' matches any run and '?' any one character; "*.*" matches
// every name, as on Windows. "." and ".." come first, as Windows lists them.
typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches,
// ERROR_PATH_NOT_FOUND when the directory is missing.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
// FALSE with ERROR_NO_MORE_FILES after the last match.
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryA(LPCSTR name);
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf);
BOOL SetCurrentDirectoryA(LPCSTR name);
DWORD GetTempPathA(DWORD size, LPSTR buf);

// ---- modules ----
// A module handle is either a stand-in module of the loader table or the
// load address of a real shared object (program or library).
HMODULE LoadLibraryA(LPCSTR name);
// The name may be an ordinal (MAKEINTRESOURCE): a real library declares
// its ordinals with WINLAYER_EXPORT_ORDINALS (winlayer/modules.h).
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
// Null names the running program.
HMODULE GetModuleHandleA(LPCSTR name);
// Null names the running program; a handle from GetModuleHandleA, LoadLibraryA
// or WinlayerModuleOf names that module's real file.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size);
// The module (program or shared library) that contains an address.
HMODULE WinlayerModuleOf(const void* address);
// The module whose code calls this: each module gets its own anchor.
static inline HMODULE WinlayerThisModule() {
    static const char anchor = 0;
    return WinlayerModuleOf(&anchor);
}

// ---- strings ----
// The length of a text; 0 for a null pointer.
int lstrlenA(LPCSTR text);
// Copies at most max - 1 characters and always ends the copy with a NUL
// (max > 0); returns the destination, or null when either pointer is null.
LPSTR lstrcpynA(LPSTR dest, LPCSTR src, int max);
#define lstrlen lstrlenA
#define lstrcpyn lstrcpynA

// ---- threads and synchronisation ----
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID param);
#define CREATE_SUSPENDED 0x00000004
#define STILL_ACTIVE 259
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                    LPVOID param, DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD code);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Waits for a thread to end or an event to be set.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
void Sleep(DWORD ms);

// Recursive for the owning thread, as on Windows.
typedef struct _CRITICAL_SECTION {
    void* impl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

LONG InterlockedIncrement(LONG volatile* p);
LONG InterlockedDecrement(LONG volatile* p);
LONG InterlockedExchange(LONG volatile* p, LONG value);
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(LONG volatile* p, LONG value);

// ---- time ----
// FILETIME: 100 ns intervals since 1601-01-01 UTC. Conversions are integer
// arithmetic on the proleptic Gregorian calendar.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetSystemTime(LPSYSTEMTIME st);
void GetLocalTime(LPSYSTEMTIME st);
void GetSystemTimeAsFileTime(LPFILETIME ft);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

typedef struct _TIME_ZONE_INFORMATION {
    LONG Bias;
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate;
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
} TIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;
#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu
// Bias in minutes (UTC = local + Bias) of the process's current local time.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi);

// ---- system information ----
#define MAX_COMPUTERNAME_LENGTH 15
// The host name in upper case, cut to MAX_COMPUTERNAME_LENGTH characters.
BOOL GetComputerNameA(LPSTR buf, LPDWORD size);
BOOL GetUserNameA(LPSTR buf, LPDWORD size);

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
// Answers Windows NT 5.1 build 2600 ("Service Pack 3").
BOOL GetVersionExA(LPOSVERSIONINFOA info);

typedef WORD LANGID;
// The user's UI language: HKCU "Control Panel\International" value
// "UILanguage" (a LANGID as REG_DWORD or hex text), else $WINLAYER_UILANG,
// else German (0x0407).
LANGID GetUserDefaultUILanguage();
LANGID GetUserDefaultLangID();

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size);

// ---- memory ----
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL mem);
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL mem);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
SIZE_T GlobalSize(HGLOBAL mem);
// The process heap; HeapFree of null is a success.
#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem);
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID mem);
// Zeroes memory in a way the compiler keeps (for buffers that held secrets).
PVOID SecureZeroMemory(PVOID ptr, SIZE_T cnt);

// ---- message texts ----
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define LANG_GERMAN 0x07
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_SYS_DEFAULT 0x02
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))
#define PRIMARYLANGID(lgid) (static_cast<WORD>(lgid) & 0x3ff)
#define SUBLANGID(lgid) (static_cast<WORD>(lgid) >> 10)
// FORMAT_MESSAGE_FROM_SYSTEM: our own short texts for the codes this
// system meets (Win32 errors, their HRESULTs, and the texts other platform
// parts register). Each text ends with "\r\n". Unknown codes fail with
// ERROR_MR_MID_NOT_FOUND. With ALLOCATE_BUFFER, buf receives a LocalAlloc'd
// pointer. Inserts are never expanded.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD id, DWORD lang, LPSTR buf, DWORD size,
                     va_list* args);

// ---- code pages (the ANSI code page is Windows-1252) ----
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define CP_1252 1252
int WideCharToMultiByte(UINT cp, DWORD flags, LPCWSTR wide, int wideLen, LPSTR out, int outSize,
                        LPCSTR defChar, LPBOOL usedDef);
int MultiByteToWideChar(UINT cp, DWORD flags, LPCSTR text, int len, LPWSTR out, int outSize);
UINT GetACP();

#ifdef __cplusplus
}  // extern "C"
#endif
