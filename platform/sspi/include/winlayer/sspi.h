// The NTLM package's local accounts and its test seams.
//
// Accounts live in the machine directory, file "sspi/accounts", one a line:
//     name:NTHASH
// where NTHASH is the 32 hex digits of MD4 over the UTF-16LE password; no
// password is kept. Names compare without regard to case; lines starting
// with '#' are comments. The tool `ntlmuser` adds, removes and lists them.
//
// The older NTLM (v1) responses are refused unless the registry value
// LmCompatibilityLevel (DWORD) under HKEY_LOCAL_MACHINE
// SYSTEM\CurrentControlSet\Control\Lsa is 4 or lower; NTLMv2 is always taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace winlayer::sspi {

// The path of the accounts file (its folder is created).
std::string AccountsPath();
// Adds or replaces an account; the password is hashed and not kept.
// False when the name is empty or holds ':' or a line end, or the file
// cannot be written.
bool SetAccount(const std::string& name, const std::string& password);
bool RemoveAccount(const std::string& name);
std::vector<std::string> AccountNames();

// Whether AcceptSecurityContext takes NTLMv1 responses (see above).
bool NtlmV1Allowed();

// Seams: the package's random bytes (client and server challenges, the
// exchanged session key) and its clock (FILETIME: 100 ns since 1601).
// An empty function returns to the system's source.
void SetRandomSource(std::function<void(uint8_t* out, size_t n)> source);
void SetClock(std::function<uint64_t()> now);

// Handles the package holds now; tests check that an exchange leaves none.
struct LiveHandles {
    int credentials = 0;
    int contexts = 0;
    int buffers = 0;  // from QuerySecurityPackageInfoA or allocated tokens
};
LiveHandles Live();

}  // namespace winlayer::sspi
