// The extensions of the mail client: the registered values, their libraries
// and the objects installed in each context.
#pragma once

#include <exchext.h>

#include <string>
#include <vector>

namespace mailclient {

// HKEY_LOCAL_MACHINE key of the registered extensions.
inline constexpr const char* kExtensionsKey = "SOFTWARE\\Microsoft\\Exchange\\Client\\Extensions";
// Contexts the client knows (EECONTEXT_SESSION .. EECONTEXT_TASK).
inline constexpr int kContextCount = 14;

// One registration value: "version;library;entry;contexts[;interfaces[;providers]]".
struct ExtensionEntry {
    std::string name;                       // the value's name
    std::string version;                    // "4.0"
    std::string library;                    // path of the library
    WORD ordinal = 1;                       // entry point by ordinal (when entryName is empty)
    std::string entryName;                  // entry point by name
    bool contexts[kContextCount + 1] = {};  // [1..14]: load in that context
};

// Parses a value; false (with why) for a value the client cannot use.
bool ParseExtensionValue(const std::string& name, const std::string& value, ExtensionEntry* out,
                         std::string* why);
// The values under kExtensionsKey, in registry order, parsed; values that do
// not parse are reported on standard error and left out.
std::vector<ExtensionEntry> ReadRegisteredExtensions();

// Writes a registration value (REG_SZ) under kExtensionsKey.
LONG RegisterExtension(const std::string& name, const std::string& value);
// The value for a library: "4.0;<library>;<entry>;<contexts>".
std::string ExtensionValue(const std::string& library,
                           const std::string& contexts = "11010000000101",
                           const std::string& entry = "1");

}  // namespace mailclient
