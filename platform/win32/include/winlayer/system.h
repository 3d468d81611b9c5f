// Odds and ends of the base layer that tests and other platform parts use.
#pragma once

#include <cstddef>
#include <string>

#include "../wintypes.h"

namespace winlayer {

// The Win32 error code for a POSIX errno value.
DWORD Win32ErrorFromErrno(int err);

// Test seam of GetComputerNameA: a fixed name, or (fail) a failing call;
// Reset returns to the host name.
void SetComputerNameOverride(const std::string& name, bool fail);
void ResetComputerNameOverride();

// Test seam of HeapFree: called with each block (and its size) just before
// it is freed; null removes it.
void SetHeapFreeHook(void (*hook)(const void* block, size_t size));

// Adds message texts for FormatMessageA (code -> text without line end).
void RegisterMessageText(DWORD code, const char* text);

}  // namespace winlayer
