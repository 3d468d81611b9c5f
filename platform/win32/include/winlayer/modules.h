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

template <class F>
FARPROC AsFarProc(F* fn) {
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace winlayer
