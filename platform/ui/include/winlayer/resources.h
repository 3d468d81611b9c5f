// Resources compiled from .rc scripts. The resource compiler turns a
// module's scripts into a source file whose static object registers the
// blob for the module that links it (program or library), so each module
// has its own resources. CMake: spindrel_add_resources(target file.rc ...).
#pragma once

#include <windows.h>

#include <cstddef>

namespace winlayer {

// Registers a compiled resource blob for a module; false when the blob is
// malformed. The data must live until UnregisterResources.
bool RegisterResources(HMODULE module, const void* data, size_t size);
void UnregisterResources(HMODULE module, const void* data);

// The user's UI language for resource lookups: set here, else from the
// environment variable WINLAYER_UILANG (a number such as 1031 or 1033),
// else the registry value HKEY_CURRENT_USER "Control Panel\International"
// "Locale" (hex, as Windows writes it), else LANG ("de..." is German),
// else English. 0 returns to that default.
void SetUILanguage(WORD language);
// That language as resource lookups choose it now.
WORD UILanguage();

// The registration object the generated source holds.
struct ResourceRegistration {
    ResourceRegistration(HMODULE module, const void* data, size_t size) : module_(module), data_(data) {
        RegisterResources(module, data, size);
    }
    ~ResourceRegistration() { UnregisterResources(module_, data_); }
    HMODULE module_;
    const void* data_;
};

}  // namespace winlayer
