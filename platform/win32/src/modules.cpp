// The module loader. Names found in the table of stand-in modules load the
// stand-in; any other name is a real shared object loaded with dlopen. A
// real module's handle is its load address, so WinlayerModuleOf and
// LoadLibraryA agree on it.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include "windows.h"
#include "winlayer/modules.h"

namespace {

struct StubModule {
    std::string name;
    std::map<std::string, FARPROC> entries;
    int loads = 0;  // LoadLibraryA minus FreeLibrary
};

struct Loader {
    std::mutex m;
    std::map<std::string, std::unique_ptr<StubModule>> stubs;  // by lower-case name, no ".dll"
    std::set<const StubModule*> live;
    std::vector<std::unique_ptr<StubModule>> removed;  // stale handles stay valid memory
    std::map<void*, void*> dlHandles;                  // load address -> dlopen handle
};

void RegisterKernelModule(Loader& l);

Loader& L() {
    static Loader* l = [] {
        auto* fresh = new Loader;
        RegisterKernelModule(*fresh);
        return fresh;
    }();
    return *l;
}

std::string Key(std::string name) {
    size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0)
        name.resize(name.size() - 4);
    return name;
}

StubModule* FindStub(HMODULE h) {
    auto* s = reinterpret_cast<const StubModule*>(h);
    return L().live.count(s) ? const_cast<StubModule*>(s) : nullptr;
}

bool LooksLikePath(const std::string& name) {
    return name.find('/') != std::string::npos || name.find(".so") != std::string::npos;
}

void* BaseOfDlHandle(void* dl) {
    struct link_map* lm = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
    Dl_info info;
    if (lm->l_ld && dladdr(lm->l_ld, &info) && info.dli_fbase) return info.dli_fbase;
    return reinterpret_cast<void*>(lm->l_addr);
}

}  // namespace

namespace winlayer {

void RegisterModule(const std::string& name, const std::map<std::string, FARPROC>& entries) {
    Loader& l = L();
    std::lock_guard<std::mutex> lock(l.m);
    auto& slot = l.stubs[Key(name)];
    if (!slot) {
        slot = std::make_unique<StubModule>();
        slot->name = name;
        l.live.insert(slot.get());
    }
    for (const auto& [entry, fn] : entries) slot->entries[entry] = fn;
}

void RegisterModuleEntry(const std::string& module, const std::string& entry, FARPROC fn) {
    RegisterModule(module, {{entry, fn}});
}

void RemoveModule(const std::string& name) {
    Loader& l = L();
    std::lock_guard<std::mutex> lock(l.m);
    auto it = l.stubs.find(Key(name));
    if (it == l.stubs.end()) return;
    l.live.erase(it->second.get());
    l.removed.push_back(std::move(it->second));
    l.stubs.erase(it);
}

void RemoveModuleEntry(const std::string& module, const std::string& entry) {
    Loader& l = L();
    std::lock_guard<std::mutex> lock(l.m);
    auto it = l.stubs.find(Key(module));
    if (it != l.stubs.end()) it->second->entries.erase(entry);
}

int ModuleLoadCount(const std::string& name) {
    Loader& l = L();
    std::lock_guard<std::mutex> lock(l.m);
    auto it = l.stubs.find(Key(name));
    return it == l.stubs.end() ? 0 : it->second->loads;
}

}  // namespace winlayer

HMODULE LoadLibraryA(LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Loader& l = L();
    {
        std::lock_guard<std::mutex> lock(l.m);
        auto it = l.stubs.find(Key(name));
        if (it != l.stubs.end()) {
            ++it->second->loads;
            return reinterpret_cast<HMODULE>(it->second.get());
        }
    }
    if (!LooksLikePath(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* dl = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* base = BaseOfDlHandle(dl);
    std::lock_guard<std::mutex> lock(l.m);
    auto [it, fresh] = l.dlHandles.emplace(base, dl);
    if (!fresh) dlclose(dl);  // already loaded: keep one reference per table entry
    return reinterpret_cast<HMODULE>(base);
}

namespace {

// A symbol of a real module: the dlopen handle LoadLibraryA keeps, else the
// loaded object the address belongs to (the program or a linked library).
// With own, a symbol that lies in another object (a dependency) is refused.
void* RealSymbol(HMODULE module, const char* name, bool own) {
    Loader& l = L();
    void* dl = nullptr;
    {
        std::lock_guard<std::mutex> lock(l.m);
        if (auto it = l.dlHandles.find(module); it != l.dlHandles.end()) dl = it->second;
    }
    bool temporary = false;
    if (!dl) {
        Dl_info info;
        if (!dladdr(module, &info) || !info.dli_fname) return nullptr;
        bool isProgram = info.dli_fbase == GetModuleHandleA(nullptr);
        dl = dlopen(isProgram ? nullptr : info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        temporary = dl != nullptr;
    }
    void* sym = dl ? dlsym(dl, name) : nullptr;
    if (temporary) dlclose(dl);
    if (sym && own) {
        Dl_info info;
        if (!dladdr(sym, &info) || info.dli_fbase != static_cast<void*>(module)) sym = nullptr;
    }
    return sym;
}

bool IsOrdinal(LPCSTR name) { return (reinterpret_cast<uintptr_t>(name) >> 16) == 0; }

}  // namespace

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!name) {  // ordinal 0
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    Loader& l = L();
    {
        std::lock_guard<std::mutex> lock(l.m);
        if (StubModule* s = FindStub(module)) {
            auto it = IsOrdinal(name) ? s->entries.end() : s->entries.find(name);
            if (it == s->entries.end()) {
                SetLastError(ERROR_PROC_NOT_FOUND);
                return nullptr;
            }
            return it->second;
        }
    }
    Dl_info info;
    if (!dladdr(module, &info) || !info.dli_fname) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (IsOrdinal(name)) {
        auto ordinal = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
        auto* table = static_cast<const winlayer::ExportOrdinal*>(
            RealSymbol(module, winlayer::kExportOrdinalsSymbol, true));
        name = nullptr;
        for (; ordinal && table && table->name; ++table) {
            if (table->ordinal == ordinal) {
                name = table->name;
                break;
            }
        }
        if (!name) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
    }
    void* sym = RealSymbol(module, name, false);
    if (!sym) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE module) {
    Loader& l = L();
    std::lock_guard<std::mutex> lock(l.m);
    if (StubModule* s = FindStub(module)) {
        // A stand-in stays in the table; only its count goes down, and
        // freeing it more often than it was loaded is an error.
        if (s->loads == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        --s->loads;
        return TRUE;
    }
    auto it = l.dlHandles.find(module);
    if (it == l.dlHandles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dlclose(it->second);
    l.dlHandles.erase(it);
    return TRUE;
}

HMODULE WinlayerModuleOf(const void* address) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fbase) return nullptr;
    return reinterpret_cast<HMODULE>(info.dli_fbase);
}

namespace {
int FirstObject(struct dl_phdr_info* info, size_t, void* data) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            *static_cast<void**>(data) =
                reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
        }
    }
    return 1;
}

struct NameSearch {
    std::string key;
    void* base = nullptr;
};
int ByName(struct dl_phdr_info* info, size_t, void* data) {
    auto* s = static_cast<NameSearch*>(data);
    if (!info->dlpi_name || !*info->dlpi_name || Key(info->dlpi_name) != s->key) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            s->base = reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
        }
    }
    return 0;
}
}  // namespace

HMODULE GetModuleHandleA(LPCSTR name) {
    if (!name) {
        void* base = nullptr;
        dl_iterate_phdr(FirstObject, &base);
        return reinterpret_cast<HMODULE>(base);
    }
    {
        Loader& l = L();
        std::lock_guard<std::mutex> lock(l.m);
        auto it = l.stubs.find(Key(name));
        if (it != l.stubs.end()) return reinterpret_cast<HMODULE>(it->second.get());
    }
    NameSearch s{Key(name)};
    dl_iterate_phdr(ByName, &s);
    if (!s.base) SetLastError(ERROR_MOD_NOT_FOUND);
    return reinterpret_cast<HMODULE>(s.base);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size) {
    std::string path;
    {
        Loader& l = L();
        std::lock_guard<std::mutex> lock(l.m);
        if (StubModule* s = FindStub(module)) path = s->name;
    }
    if (path.empty()) {
        Dl_info info;
        bool program = !module || module == GetModuleHandleA(nullptr);
        if (!program) {
            if (!dladdr(module, &info) || !info.dli_fname) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return 0;
            }
            char real[PATH_MAX];
            path = realpath(info.dli_fname, real) ? real : info.dli_fname;
        } else {
            char exe[PATH_MAX];
            ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
            if (n <= 0) {
                SetLastError(ERROR_GEN_FAILURE);
                return 0;
            }
            path.assign(exe, static_cast<size_t>(n));
        }
    }
    if (!buf || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() + 1 > size) {
        memcpy(buf, path.data(), size - 1);
        buf[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buf, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
}

// ---- the kernel's own optional entry points ----
namespace {
void RegisterKernelModule(Loader& l) {
    auto m = std::make_unique<StubModule>();
    m->name = "KERNEL32.DLL";
    m->entries = {{"GetCurrentThreadId", winlayer::AsFarProc(&GetCurrentThreadId)},
                  {"GetUserDefaultUILanguage", winlayer::AsFarProc(&GetUserDefaultUILanguage)}};
    l.live.insert(m.get());
    l.stubs[Key(m->name)] = std::move(m);
}
}  // namespace
