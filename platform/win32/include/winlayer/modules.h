// The module loader's table of stand-in modules. LoadLibraryA finds a name in
// this table (without regard to case, with or without ".dll"), else loads a
// real shared object with dlopen. Platform parts register their modules; tests
// may remove a module or a single entry point to see the callers cope.
#pragma once

#include <map>
#include <string>

#include "../wintypes.h"

namespace winlayer {

void RegisterModule(const std::string& name, const std::map<std::string, FARPROC>& entries);
void RegisterModuleEntry(const std::string& module, const std::string& entry, FARPROC fn);
void RemoveModule(const std::string& name);
void RemoveModuleEntry(const std::string& module, const std::string& entry);
// How often a stand-in module is loaded: LoadLibraryA raises the count,
// FreeLibrary lowers it. 0 for a module not loaded (or not in the table).
int ModuleLoadCount(const std::string& name);

// The ordinal table of a real library, as a module-definition file would
// give it: WINLAYER_EXPORT_ORDINALS({1, "ExchEntryPoint"}, {2, "Other"});
// at file scope in one source of the library. GetProcAddress with an ordinal
// finds the entry's name here and resolves that name.
struct ExportOrdinal {
    WORD ordinal;
    const char* name;
};
#define WINLAYER_EXPORT_ORDINALS(...)                                                   \
    extern "C" __attribute__((visibility("default"), used))                            \
    const ::winlayer::ExportOrdinal WinlayerExportOrdinals[] = {__VA_ARGS__, {0, nullptr}}
inline constexpr const char* kExportOrdinalsSymbol = "WinlayerExportOrdinals";

template <class F>
FARPROC AsFarProc(F* fn) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace winlayer
