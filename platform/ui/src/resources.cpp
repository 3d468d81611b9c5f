// Resources: the registry of compiled blobs per module, lookups by type, name
// and language, and the loaders of strings, icons, menus and images.
#include <wingdi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>

#include "model.h"
#include "images.h"
#include "resformat.h"
#include "winlayer/resources.h"

namespace winlayer::ui {

namespace {

// Keeps every registered resource as an Entry in one process-wide list, together with the order in
// which modules first registered, and answers lookups by type, name and language from it.
// RegisterResources parses a whole blob before adding any entry, so a malformed blob adds nothing;
// entries point into the caller's blob, which has to stay alive until UnregisterResources removes
// them. Lookup ranks languages within one module and falls back to the program and then to all
// modules when the asked-for module has no entries. HRSRC handles are Entry addresses and
// LoadResource returns the entry's data pointer, so neither allocates anything.
struct Entry {
    HMODULE module;
    const void* blob;
    res::Ref type, name;
    WORD lang;
    const uint8_t* data;
    size_t size;
};

// Entries never move: HRSRC values point at them.
std::list<Entry>& Entries() {
    // Allocated once and never deleted, so the list stays usable for the whole life of the
    // process.
    static auto* e = new std::list<Entry>;
    return *e;
}
// Modules in the order they first registered; fallback lookups search them in this order.
std::vector<HMODULE>& ModuleOrder() {
    static auto* m = new std::vector<HMODULE>;
    return *m;
}
// Set by SetUILanguage; zero means no override, so DefaultLanguage goes on to its other sources.
WORD g_language = 0;

// Integer ids and "#123" strings both become numbers, so "#5" matches MAKEINTRESOURCE(5); text
// after '#' that atoi cannot parse gives 0. Other names are upper-cased to match the compiled
// names.
res::Ref RefOf(LPCSTR p) {
    if (IS_INTRESOURCE(p)) return res::Ref::Num(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)));
    if (p[0] == '#') return res::Ref::Num(static_cast<uint16_t>(atoi(p + 1)));
    return res::Ref::Str(Upper(p));
}

// Kinds must agree first, so the number 5 never equals the name "5".
bool Same(const res::Ref& a, const res::Ref& b) {
    if (a.kind != b.kind) return false;
    return a.kind == res::Ref::Number ? a.number == b.number : a.name == b.name;
}

// Tries in turn the SetUILanguage value, WINLAYER_UILANG (parsed with C prefixes, so 0x407 equals
// 1031), the registry's hexadecimal Locale, then LC_ALL, LC_MESSAGES and LANG, where only a value
// starting with "de" gives 1031 and everything else 1033. Values outside 1 to 0xFFFF are ignored
// at each step.
WORD DefaultLanguage() {
    if (g_language) return g_language;
    if (const char* e = getenv("WINLAYER_UILANG"); e && *e) {
        long v = strtol(e, nullptr, 0);
        if (v > 0 && v < 0x10000) return static_cast<WORD>(v);
    }
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Control Panel\\International", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char buf[32] = {};
        // One byte is held back so the zeroed buffer stays terminated for strtol even when the
        // value fills the rest.
        DWORD type = 0, size = sizeof buf - 1;
        LONG r = RegQueryValueExA(key, "Locale", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
        RegCloseKey(key);
        if (r == ERROR_SUCCESS && type == REG_SZ) {
            long v = strtol(buf, nullptr, 16);
            if (v > 0 && v < 0x10000) return static_cast<WORD>(v);
        }
    }
    const char* lang = getenv("LC_ALL");
    if (!lang || !*lang) lang = getenv("LC_MESSAGES");
    if (!lang || !*lang) lang = getenv("LANG");
    if (lang && strncmp(lang, "de", 2) == 0) return 1031;
    return 1033;
}

// Preference of a language for the wanted one: lower is better.
int Rank(WORD have, WORD want) {
    // With want 1031: 1031 ranks 0, another language with the same primary id 1, neutral 0 ranks
    // 2, 1033 ranks 3, any other English 4, anything else 5.
    if (have == want) return 0;
    if (PRIMARYLANGID(have) == PRIMARYLANGID(want)) return 1;
    if (have == 0) return 2;
    if (have == 1033) return 3;
    if (PRIMARYLANGID(have) == LANG_ENGLISH) return 4;
    return 5;
}

// A negative wantLang asks for the default language with ranked fallback, while any other value
// demands exactly that language. Only a strictly lower rank replaces the best, so ties keep the
// earliest registered entry.
const Entry* Lookup(HMODULE module, LPCSTR type, LPCSTR name, int wantLang) {
    if (!type || !name) return nullptr;
    res::Ref t = RefOf(type), n = RefOf(name);
    WORD want = wantLang >= 0 ? static_cast<WORD>(wantLang) : DefaultLanguage();
    auto best = [&](HMODULE m, bool exact) -> const Entry* {
        const Entry* b = nullptr;
        int br = 99;
        for (const Entry& e : Entries()) {
            if (e.module != m || !Same(e.type, t) || !Same(e.name, n)) continue;
            int r = Rank(e.lang, want);
            if (exact && r != 0) continue;
            if (r < br) {
                b = &e;
                br = r;
            }
        }
        return b;
    };
    bool exact = wantLang >= 0;
    // A module without resources of its own (null, or a library that has
    // none) searches the program first, then every module in load order.
    HMODULE program = GetModuleHandleA(nullptr);
    if (!module) module = program;
    if (const Entry* e = best(module, exact)) return e;
    // A module that registered resources is searched alone, so a name missing there fails instead
    // of matching another module's resource.
    bool hasOwn = std::find(ModuleOrder().begin(), ModuleOrder().end(), module) != ModuleOrder().end();
    if (hasOwn) return nullptr;
    if (const Entry* e = best(program, exact)) return e;
    for (HMODULE m : ModuleOrder())
        if (const Entry* e = best(m, exact)) return e;
    return nullptr;
}

}  // namespace

// Returns the best match in the default language; the pointers point into the registered blob.
bool FindResourceBytes(HMODULE module, LPCSTR type, LPCSTR name, ResourceBytes* out) {
    Guard g(Lock());
    const Entry* e = Lookup(module, type, name, -1);
    if (!e) return false;
    out->data = e->data;
    out->size = e->size;
    return true;
}

}  // namespace winlayer::ui

using namespace winlayer::ui;

namespace winlayer {

// Checks the magic and version 1, then reads each entry's refs, language and size, keeping a
// pointer to its bytes and skipping past them. A count larger than the data runs out of bytes and
// fails through ok, while bytes after the last entry are ignored. Registering the same blob twice
// adds its entries twice, and lookups keep finding the first copies.
bool RegisterResources(HMODULE module, const void* data, size_t size) {
    res::Reader r(data, size);
    if (r.U8() != 'W' || r.U8() != 'L' || r.U8() != 'R' || r.U8() != 'S' || r.U32() != 1) return false;
    uint32_t count = r.U32();
    std::vector<Entry> read;
    for (uint32_t i = 0; i < count && r.ok; ++i) {
        Entry e;
        e.module = module;
        e.blob = data;
        e.type = r.ReadRef();
        e.name = r.ReadRef();
        e.lang = r.U16();
        uint32_t n = r.U32();
        e.data = r.Here();
        e.size = n;
        if (!r.Skip(n)) break;
        read.push_back(e);
    }
    if (!r.ok) return false;
    // The lock is taken only after parsing, and all entries are added together under it.
    Guard g(Lock());
    for (auto& e : read) Entries().push_back(e);
    if (std::find(ModuleOrder().begin(), ModuleOrder().end(), module) == ModuleOrder().end())
        ModuleOrder().push_back(module);
    return true;
}

// Removes only that blob's entries; the module leaves the search order once no blob of its own has
// entries left.
void UnregisterResources(HMODULE module, const void* data) {
    Guard g(Lock());
    Entries().remove_if([&](const Entry& e) { return e.module == module && e.blob == data; });
    bool any = std::any_of(Entries().begin(), Entries().end(), [&](const Entry& e) { return e.module == module; });
    if (!any) {
        auto& m = ModuleOrder();
        m.erase(std::remove(m.begin(), m.end(), module), m.end());
    }
}

// Zero clears the override, letting DefaultLanguage fall back to the environment and registry
// again.
void SetUILanguage(WORD language) {
    Guard g(Lock());
    g_language = language;
}

WORD UILanguage() {
    Guard g(Lock());
    return ui::DefaultLanguage();
}

}  // namespace winlayer

// All three language queries return the same resolved language.
LANGID GetUserDefaultUILanguage() {
    Guard g(Lock());
    return DefaultLanguage();
}
LANGID GetSystemDefaultUILanguage() { return GetUserDefaultUILanguage(); }
LANGID GetUserDefaultLangID() { return GetUserDefaultUILanguage(); }

// The argument order is name then type here and type then name in FindResourceExA. The returned
// handle is the entry's address and stays valid until its blob is unregistered.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    Guard g(Lock());
    const Entry* e = Lookup(module, type, name, -1);
    if (!e) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return reinterpret_cast<HRSRC>(const_cast<Entry*>(e));
}

HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language) {
    Guard g(Lock());
    // Language 0 means the default language with ranked fallback; any other value must match
    // exactly.
    const Entry* e = Lookup(module, type, name, language ? language : -1);
    if (!e) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return reinterpret_cast<HRSRC>(const_cast<Entry*>(e));
}

// The handle is the data pointer itself, so LockResource returns it unchanged and FreeResource has
// nothing to release.
HGLOBAL LoadResource(HMODULE, HRSRC res) {
    if (!res) return nullptr;
    return const_cast<uint8_t*>(reinterpret_cast<Entry*>(res)->data);
}

LPVOID LockResource(HGLOBAL res) { return res; }

DWORD SizeofResource(HMODULE, HRSRC res) { return res ? static_cast<DWORD>(reinterpret_cast<Entry*>(res)->size) : 0; }

BOOL FreeResource(HGLOBAL) { return FALSE; }

// Each string id is its own entry. At most size-1 bytes are copied and the buffer is always
// terminated, so a 10-byte string into size 5 returns 4; a missing string leaves an empty buffer.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buf, int size) {
    ResourceBytes b;
    if (!buf || size <= 0) return 0;
    if (!FindResourceBytes(instance, RT_STRING, MAKEINTRESOURCEA(id), &b)) {
        buf[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    int n = std::min<int>(static_cast<int>(b.size), size - 1);
    memcpy(buf, b.data, static_cast<size_t>(n));
    buf[n] = 0;
    return n;
}

// ---- icons ----

namespace winlayer::ui {
namespace {
struct IconInfo {
    const uint8_t* data;
    size_t size;
};
// Keyed by entry and system id (null entry for system icons, id 0 for resource icons), so each
// resource or system icon gets one handle for the process.
std::map<std::pair<const void*, int>, HICON>& IconCache() {
    static auto* m = new std::map<std::pair<const void*, int>, HICON>;
    return *m;
}
}  // namespace

HICON IconFromResource(HINSTANCE instance, LPCSTR name) {
    if (!name) return nullptr;
    // The system's icons.
    if (IS_INTRESOURCE(name)) {
        uintptr_t v = reinterpret_cast<uintptr_t>(name);
        // Ids from 32512 to 32518 skip resource lookup; their handle is made once and then reused.
        if (v >= 32512 && v <= 32518) {
            Guard g(Lock());
            auto& h = IconCache()[{nullptr, static_cast<int>(v)}];
            if (!h) {
                h = reinterpret_cast<HICON>(NewHandleValue());
                RegisterSystemIcon(h, static_cast<int>(v));
            }
            return h;
        }
    }
    Guard g(Lock());
    const Entry* key = nullptr;
    // The group entry is tried first, then a plain icon entry with the same name.
    for (LPCSTR type : {RT_GROUP_ICON, RT_ICON}) {
        if (const Entry* e = Lookup(instance, type, name, -1)) {
            key = e;
            break;
        }
    }
    if (!key) return nullptr;
    auto& h = IconCache()[{key, 0}];
    if (!h) {
        h = reinterpret_cast<HICON>(NewHandleValue());
        // An ICON resource holds the icon file.
        if (key->type.kind == res::Ref::Number && key->type.number == 14) RegisterImageBytes(h, key->data, key->size, true);
    }
    return h;
}
HBITMAP BitmapFromBytes(const uint8_t* p, size_t n);
}  // namespace winlayer::ui

HICON LoadIconA(HINSTANCE instance, LPCSTR name) { return IconFromResource(instance, name); }

HCURSOR LoadCursorA(HINSTANCE, LPCSTR name) {
    // Any non-null name returns the same fixed handle, whatever the instance.
    static HCURSOR arrow = reinterpret_cast<HCURSOR>(0x7F00);
    return name ? arrow : nullptr;
}

BOOL DestroyIcon(HICON icon) {
    // An icon made at run time (ImageList_GetIcon) is freed; resource icons stay cached.
    ForgetPixels(icon);
    return icon != nullptr;
}
// Returns the same handle; no new icon is made.
HICON CopyIcon(HICON icon) { return icon; }

HMENU LoadMenuA(HINSTANCE instance, LPCSTR name) {
    ResourceBytes b;
    if (!FindResourceBytes(instance, RT_MENU, name, &b)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return MenuFromBytes(b.data, b.size);
}

HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name) {
    ResourceBytes b;
    if (!FindResourceBytes(instance, RT_BITMAP, name, &b)) return nullptr;
    return BitmapFromBytes(b.data, b.size);
}

// With LR_LOADFROMFILE nothing is loaded; width and height are ignored, and each supported type
// goes to its own Load function.
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int, int, UINT flags) {
    if (flags & LR_LOADFROMFILE) return nullptr;
    switch (type) {
        case IMAGE_BITMAP: return LoadBitmapA(instance, name);
        case IMAGE_ICON: return LoadIconA(instance, name);
        case IMAGE_CURSOR: return LoadCursorA(instance, name);
    }
    return nullptr;
}
