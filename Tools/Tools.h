// Tools: small free functions both deliverables are built with — a
// wildcard test, whole-file reading and writing, a file-exists test,
// character classes, the optional entry-point loader, registry, path and
// computer-name helpers — and the log hook LogMessage, whose body each
// deliverable supplies.
#pragma once

#include <security.h>
#include <windows.h>
#include <winuser.h>

#include <string>

// Only '*' is special: it matches any run of characters, the empty run
// included. Every other character, '?' included, matches itself
// case-sensitively. A pattern without '*' is a prefix test; with one, the
// characters before the first '*' must begin the text and a piece that
// ends the pattern must end it.
bool WildcardMatch(const char* text, const char* pattern);

// Whole file as text, cut at its first NUL; mode is an fopen mode, null
// means "r". A missing file reads as the empty text.
std::string ReadTextFile(const char* path, const char* mode);
// Writes the text and its terminating NUL; mode null means "w".
void WriteTextFile(const char* path, const char* text, const char* mode);
// True for an existing regular file.
bool FileExists(const char* path);

// Character classes on the byte as a signed 8-bit value: 0x80-0xFF are in none.
bool IsSpaceChar(char c);  // blank, TAB, CR, LF
bool IsDigitChar(char c);  // '0'-'9'
bool IsAlphaChar(char c);  // 'a'-'z', 'A'-'Z'
bool IsAlnumChar(char c);

// The optional system entry points, null until LoadOptionalApis found them.
typedef DWORD(WINAPI* PFN_GetCurrentThreadId)();
typedef WORD(WINAPI* PFN_GetUserDefaultUILanguage)();
typedef BOOL(WINAPI* PFN_EnumWindowStationsA)(void* proc, LPARAM lParam);
typedef BOOL(WINAPI* PFN_CloseWindowStation)(HWINSTA ws);
typedef BOOL(WINAPI* PFN_EnumDesktopWindows)(HDESK desk, void* proc, LPARAM lParam);
typedef BOOL(WINAPI* PFN_EnumDesktopsA)(HWINSTA ws, void* proc, LPARAM lParam);
typedef HWINSTA(WINAPI* PFN_OpenWindowStationA)(LPCSTR name, BOOL inherit, DWORD access);
typedef HWINSTA(WINAPI* PFN_GetProcessWindowStation)();
typedef BOOL(WINAPI* PFN_SetProcessWindowStation)(HWINSTA ws);
typedef HDESK(WINAPI* PFN_OpenDesktopA)(LPCSTR name, DWORD flags, BOOL inherit, DWORD access);
typedef HDESK(WINAPI* PFN_GetThreadDesktop)(DWORD threadId);
typedef void* (WINAPI* PFN_OpenSCManagerA)(LPCSTR machine, LPCSTR database, DWORD access);
typedef void* (WINAPI* PFN_CreateServiceA)(void* scm, LPCSTR name, LPCSTR display, DWORD access,
                                          DWORD type, DWORD start, DWORD errorControl,
                                          LPCSTR binaryPath, LPCSTR loadOrderGroup, LPDWORD tagId,
                                          LPCSTR dependencies, LPCSTR account, LPCSTR password);
typedef BOOL(WINAPI* PFN_CloseServiceHandle)(void* h);
typedef BOOL(WINAPI* PFN_DeleteService)(void* service);
typedef void* (WINAPI* PFN_OpenServiceA)(void* scm, LPCSTR name, DWORD access);
typedef BOOL(WINAPI* PFN_EnumServicesStatusA)(void* scm, DWORD type, DWORD state, void* services,
                                              DWORD bufSize, LPDWORD needed, LPDWORD returned,
                                              LPDWORD resume);
typedef LONG(WINAPI* PFN_RpcImpersonateClient)(void* binding);

struct OptionalApis {
    PFN_GetCurrentThreadId pGetCurrentThreadId;
    PFN_GetUserDefaultUILanguage pGetUserDefaultUILanguage;
    PFN_EnumWindowStationsA pEnumWindowStationsA;
    PFN_CloseWindowStation pCloseWindowStation;
    PFN_EnumDesktopWindows pEnumDesktopWindows;
    PFN_EnumDesktopsA pEnumDesktopsA;
    PFN_OpenWindowStationA pOpenWindowStationA;
    PFN_GetProcessWindowStation pGetProcessWindowStation;
    PFN_SetProcessWindowStation pSetProcessWindowStation;
    PFN_OpenDesktopA pOpenDesktopA;
    PFN_GetThreadDesktop pGetThreadDesktop;
    PFN_OpenSCManagerA pOpenSCManagerA;
    PFN_CreateServiceA pCreateServiceA;
    PFN_CloseServiceHandle pCloseServiceHandle;
    PFN_DeleteService pDeleteService;
    PFN_OpenServiceA pOpenServiceA;
    PFN_EnumServicesStatusA pEnumServicesStatusA;
    PFN_RpcImpersonateClient pRpcImpersonateClient;
};
// The process-wide table; filled once by LoadOptionalApis.
extern OptionalApis g_optionalApis;
// Resolves the table; the libraries are never freed. The result is not used.
bool LoadOptionalApis();

// printf-style trace line; each deliverable links exactly one body.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string GetRegistryString(HKEY root, const char* subkey, const char* value);
std::string GetComputerNameString();
// name in the directory of the running module (the library in the extension).
std::string GetModuleRelativePath(const char* name);
std::string GetDirectoryPart(const char* path);
// Creates the missing directories of a path; the current directory stays.
void CreateDirectoryPath(const char* path);
std::string WideToAnsi(const WCHAR* wide);

std::string ReadFileString(const char* path);
// data receives a zeroed buffer of size + 1 bytes the caller frees with
// delete[]; data and size are set only on success.
void ReadFileData(const char* path, BYTE** data, DWORD* size);
void WriteFileData(const char* path, const BYTE* bytes, DWORD size);
void WriteFileString(const char* path, const char* text);

// ---- folder choice, edit word breaks, identifiers ----

// The shell's folder-choice dialog: the chosen folder's path, or the empty
// text when cancelled (or, after "Failed to open directory", when the
// folder has no path).
std::string BrowseForFolder(HWND owner, const char* title, UINT flags);
// An edit control's word-break procedure in which only '~' separates words.
int CALLBACK TildeWordBreakProc(LPSTR text, int position, int length, int code);
void SetTildeWordBreak(HWND edit);
// PR_SENDER_NAME -> SenderName: from the third character on, a '_' is
// dropped and raises the next character, others are lowered. Names shorter
// than three characters give the empty text; a final '_' ends the name.
std::string PropNameToIdentifier(const char* name);

// ---- the NTLM check through the security package interface ----

// The 8 entry points, null until LoadSecurityLibrary resolved them.
struct SecurityEntryPoints {
    ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext = nullptr;
    ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA = nullptr;
    COMPLETE_AUTH_TOKEN_FN CompleteAuthToken = nullptr;  // may stay null
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext = nullptr;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer = nullptr;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle = nullptr;
    INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA = nullptr;
    QUERY_SECURITY_PACKAGE_INFO_FN_A QuerySecurityPackageInfoA = nullptr;
};
extern SecurityEntryPoints g_securityApis;

// One side of a check.
struct NtlmParty {
    bool haveContext = false;
    bool haveCredentials = false;
    bool started = false;  // set after the first successful step
    CredHandle credentials = {};
    CtxtHandle context = {};
    SECURITY_STATUS lastStatus = SEC_E_OK;  // of the party's last call
};

// "secur32.dll" ("security.dll" on Windows NT 4.0) with its entry points
// resolved; null when it or an entry point other than CompleteAuthToken is
// missing.
HMODULE LoadSecurityLibrary();
// FreeLibrary when not null; every entry point := null.
void FreeSecurityLibrary(HMODULE module);
// One step of each side; outSize is the buffer's size in, the token's size
// out; done when the package asks for no further step. Failures are written
// to the standard error stream.
bool NtlmClientStep(NtlmParty* party, SEC_WINNT_AUTH_IDENTITY_A* identity, const BYTE* in, DWORD inSize,
                    BYTE* out, DWORD* outSize, bool* done);
bool NtlmServerStep(NtlmParty* party, const BYTE* in, DWORD inSize, BYTE* out, DWORD* outSize, bool* done);
// True when the system accepts the user name and password for the domain.
bool NtlmLogon(const char* domain, const char* user, const char* password);
