// The shell's folder choice: SHBrowseForFolderA as a modal dialog with a tree
// of the file system's folders, item lists of path components from the
// shell's allocator, and SHGetPathFromIDListA back to a path.
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "model.h"
#include "winlayer/shell.h"

namespace fs = std::filesystem;

namespace winlayer::ui {

namespace {

// ---- the shell's allocator, which counts what it has handed out ----

class ShellMalloc final : public IMalloc {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMalloc)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // one object for the process
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(void*) Alloc(SIZE_T cb) override {
        void* p = CoTaskMemAlloc(cb ? cb : 1);
        if (p) {
            std::lock_guard<std::mutex> lock(m_);
            live_.insert(p);
        }
        return p;
    }
    STDMETHODIMP_(void*) Realloc(void* pv, SIZE_T cb) override {
        if (!pv) return Alloc(cb);
        std::lock_guard<std::mutex> lock(m_);
        if (!live_.count(pv)) return nullptr;
        void* p = CoTaskMemRealloc(pv, cb ? cb : 1);
        if (p) {
            live_.erase(pv);
            live_.insert(p);
        }
        return p;
    }
    STDMETHODIMP_(void) Free(void* pv) override {
        if (!pv) return;
        std::lock_guard<std::mutex> lock(m_);
        if (live_.erase(pv)) CoTaskMemFree(pv);
    }
    STDMETHODIMP_(SIZE_T) GetSize(void* pv) override { return static_cast<SIZE_T>(-1); }
    STDMETHODIMP_(int) DidAlloc(void* pv) override {
        std::lock_guard<std::mutex> lock(m_);
        return live_.count(pv) ? 1 : 0;
    }
    STDMETHODIMP_(void) HeapMinimize() override {}
    size_t Live() {
        std::lock_guard<std::mutex> lock(m_);
        return live_.size();
    }

private:
    std::mutex m_;
    std::set<void*> live_;
};

ShellMalloc& Allocator() {
    static auto* a = new ShellMalloc;
    return *a;
}

// ---- item lists: one item per path component; the empty list is "/" ----

std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    for (const fs::path& p : fs::path(path).lexically_normal().relative_path())
        if (!p.empty() && p != "." && p != "..") parts.push_back(p.string());
    return parts;
}

LPITEMIDLIST ListFromPath(const std::string& path) {
    std::vector<std::string> parts = Components(path);
    size_t size = sizeof(USHORT);
    for (const std::string& p : parts) size += sizeof(USHORT) + p.size();
    auto* bytes = static_cast<BYTE*>(Allocator().Alloc(size));
    if (!bytes) return nullptr;
    BYTE* at = bytes;
    for (const std::string& p : parts) {
        USHORT cb = static_cast<USHORT>(sizeof(USHORT) + p.size());
        memcpy(at, &cb, sizeof cb);
        memcpy(at + sizeof cb, p.data(), p.size());
        at += cb;
    }
    USHORT end = 0;
    memcpy(at, &end, sizeof end);
    return reinterpret_cast<LPITEMIDLIST>(bytes);
}

std::string PathFromList(LPCITEMIDLIST list) {
    std::string path;
    const BYTE* at = reinterpret_cast<const BYTE*>(list);
    for (;;) {
        USHORT cb;
        memcpy(&cb, at, sizeof cb);
        if (cb == 0) break;
        if (cb < sizeof cb) return {};
        path += "/";
        path.append(reinterpret_cast<const char*>(at + sizeof cb), cb - sizeof cb);
        at += cb;
    }
    return path.empty() ? "/" : path;
}

// ---- the dialog ----

constexpr int kTreeId = 0x3741;
constexpr int kTitleId = 0x3742;
constexpr int kStatusId = 0x3743;
constexpr int kEditId = 0x3744;

struct Browse {
    LPBROWSEINFOA info = nullptr;
    std::string root;
    HWND dialog = nullptr, tree = nullptr;
    std::map<HTREEITEM, std::string> paths;
    std::set<HTREEITEM> filled;
    LPITEMIDLIST result = nullptr;
};

std::string NameOf(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    return name.empty() ? path : name;
}

HTREEITEM AddItem(Browse* b, HTREEITEM parent, const std::string& path) {
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.item.mask = TVIF_TEXT | TVIF_CHILDREN;
    std::string text = NameOf(path);
    ins.item.pszText = text.data();
    ins.item.cChildren = 1;  // known once it is opened
    auto item = reinterpret_cast<HTREEITEM>(SendMessageA(b->tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
    if (item) b->paths[item] = path;
    return item;
}

// Adds the folders below an item once; hidden folders (".name") are left out.
void Fill(Browse* b, HTREEITEM item) {
    if (!b->filled.insert(item).second) return;
    std::string path = b->paths[item];
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code dirEc;
        if (name.empty() || name[0] == '.' || !it->is_directory(dirEc)) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) AddItem(b, item, (path == "/" ? "" : path) + "/" + name);
    if (names.empty()) {
        TVITEMA tv{};
        tv.mask = TVIF_CHILDREN;
        tv.hItem = item;
        tv.cChildren = 0;
        SendMessageA(b->tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
    }
}

HTREEITEM Selected(Browse* b) {
    return reinterpret_cast<HTREEITEM>(SendMessageA(b->tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
}

void Callback(Browse* b, UINT msg, LPARAM lp) {
    if (b->info->lpfn) b->info->lpfn(b->dialog, msg, lp, b->info->lParam);
}

// Opens the tree along a path below the root and selects its deepest folder.
bool SelectPath(Browse* b, const std::string& path) {
    std::vector<std::string> rootParts = Components(b->root), parts = Components(path);
    if (parts.size() < rootParts.size() || !std::equal(rootParts.begin(), rootParts.end(), parts.begin())) return false;
    auto item = reinterpret_cast<HTREEITEM>(SendMessageA(b->tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    for (size_t i = rootParts.size(); i < parts.size() && item; ++i) {
        Fill(b, item);
        SendMessageA(b->tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
        HTREEITEM child = reinterpret_cast<HTREEITEM>(SendMessageA(b->tree, TVM_GETNEXTITEM, TVGN_CHILD,
                                                                   reinterpret_cast<LPARAM>(item)));
        while (child && NameOf(b->paths[child]) != parts[i])
            child = reinterpret_cast<HTREEITEM>(
                SendMessageA(b->tree, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(child)));
        if (!child) return false;
        item = child;
    }
    return item && SendMessageA(b->tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
}

void Choose(Browse* b) {
    HTREEITEM item = Selected(b);
    std::string path = item ? b->paths[item] : std::string();
    if (b->info->ulFlags & BIF_EDITBOX) {
        char typed[MAX_PATH] = {};
        GetDlgItemTextA(b->dialog, kEditId, typed, sizeof typed);
        std::string text = typed;
        // The edit shows the selected folder's name; anything else typed is
        // a path of its own, relative to the selected folder.
        if (!text.empty() && text != NameOf(path)) {
            fs::path p(text);
            path = (p.is_absolute() ? p : fs::path(path.empty() ? b->root : path) / p).lexically_normal().string();
            if (path.size() > 1 && path.back() == '/') path.pop_back();
        }
    }
    if (path.empty()) return;
    b->result = ListFromPath(path);
    if (b->info->pszDisplayName) {
        std::string name = NameOf(path);
        size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
        memcpy(b->info->pszDisplayName, name.data(), n);
        b->info->pszDisplayName[n] = 0;
    }
    EndDialog(b->dialog, IDOK);
}

INT_PTR CALLBACK BrowseProc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    auto* b = reinterpret_cast<Browse*>(GetWindowLongPtrA(dlg, DWLP_USER));
    switch (msg) {
        case WM_INITDIALOG: {
            b = reinterpret_cast<Browse*>(lp);
            SetWindowLongPtrA(dlg, DWLP_USER, lp);
            b->dialog = dlg;
            b->tree = GetDlgItem(dlg, kTreeId);
            HTREEITEM root = AddItem(b, TVI_ROOT, b->root);
            Fill(b, root);
            SendMessageA(b->tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root));
            SendMessageA(b->tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(root));
            Callback(b, BFFM_INITIALIZED, 0);
            return TRUE;
        }
        case WM_NOTIFY: {
            auto* hdr = reinterpret_cast<NMHDR*>(lp);
            if (!b || hdr->idFrom != kTreeId) return FALSE;
            auto* nm = reinterpret_cast<NMTREEVIEWA*>(lp);
            if (hdr->code == TVN_ITEMEXPANDINGA && (nm->action & 3) == TVE_EXPAND) Fill(b, nm->itemNew.hItem);
            if (hdr->code == TVN_SELCHANGEDA) {
                std::string path = b->paths[nm->itemNew.hItem];
                if (b->info->ulFlags & BIF_EDITBOX) SetDlgItemTextA(dlg, kEditId, NameOf(path).c_str());
                EnableWindow(GetDlgItem(dlg, IDOK), !path.empty());
                if (b->info->lpfn) {
                    LPITEMIDLIST list = ListFromPath(path);
                    Callback(b, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(list));
                    Allocator().Free(list);
                }
            }
            return FALSE;
        }
        case WM_COMMAND:
            if (!b) return FALSE;
            if (LOWORD(wp) == IDOK) Choose(b);
            else if (LOWORD(wp) == IDCANCEL) EndDialog(dlg, IDCANCEL);
            return TRUE;
        case BFFM_SETSELECTIONA:
            if (b && lp) SelectPath(b, wp ? reinterpret_cast<LPCSTR>(lp) : PathFromList(reinterpret_cast<LPCITEMIDLIST>(lp)));
            return TRUE;
        case BFFM_ENABLEOK:
            EnableWindow(GetDlgItem(dlg, IDOK), lp != 0);
            return TRUE;
        case BFFM_SETSTATUSTEXTA:
            SetDlgItemTextA(dlg, kStatusId, lp ? reinterpret_cast<LPCSTR>(lp) : "");
            return TRUE;
    }
    return FALSE;
}

}  // namespace

}  // namespace winlayer::ui

using namespace winlayer::ui;

namespace winlayer {
size_t ShellAllocations() { return Allocator().Live(); }
}  // namespace winlayer

HRESULT SHGetMalloc(LPMALLOC* malloc) {
    if (!malloc) return E_INVALIDARG;
    *malloc = &Allocator();
    return S_OK;
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path) {
    if (!path) return FALSE;
    path[0] = 0;
    if (!list) return FALSE;
    std::string p = PathFromList(list);
    std::error_code ec;
    // A folder that has gone since it was chosen has no path any more.
    if (p.empty() || p.size() >= MAX_PATH || !fs::exists(p, ec)) return FALSE;
    memcpy(path, p.c_str(), p.size() + 1);
    return TRUE;
}

LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA info) {
    if (!info) return nullptr;
    Browse b;
    b.info = info;
    if (info->pidlRoot) b.root = PathFromList(info->pidlRoot);
    if (b.root.empty()) b.root.assign(1, '/');
    bool editBox = (info->ulFlags & BIF_EDITBOX) != 0;
    std::vector<CodeDialogItem> items = {
        {"Static", info->lpszTitle ? info->lpszTitle : "", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, kTitleId, 8, 6, 211, 18},
        {"Static", "", WS_VISIBLE | SS_LEFT | SS_NOPREFIX, kStatusId, 8, 24, 211, 8},
        {"SysTreeView32", "",
         WS_VISIBLE | WS_BORDER | WS_TABSTOP | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS,
         kTreeId, 8, 34, 211, editBox ? 150 : 168},
        {"Button", "OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, 114, 208, 50, 14},
        {"Button", "Cancel", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL, 169, 208, 50, 14},
    };
    if (editBox) items.insert(items.begin() + 3, {"Edit", "", WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, kEditId, 8, 188, 211, 13});
    INT_PTR r = RunCodeDialog(info->hwndOwner, "Browse for Folder", 227, 228, items, BrowseProc,
                              reinterpret_cast<LPARAM>(&b));
    if (r != IDOK && b.result) {
        Allocator().Free(b.result);
        b.result = nullptr;
    }
    return b.result;
}
