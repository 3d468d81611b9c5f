// Command targets, message maps and CWnd: the handle map, subclassing,
// the window procedure of every object, reflection of notifications to the
// child that sent them, and the PreTranslateMessage chain.
#include <afxwin.h>

#include <map>
#include <mutex>

#include "temp_map.h"

// ---- run-time classes of this file ----
IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNCREATE(CWnd, CCmdTarget)

// ---- message maps ----

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
    // The base map holds only the end marker and has no base map, so every lookup chain stops
    // here.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Scans linearly and returns the first entry whose message and code match and whose ID range,
// inclusive at both ends, contains id.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(const AFX_MSGMAP_ENTRY* e, UINT msg, UINT code, UINT id) {
    for (; e->nSig != AfxSig_end; ++e)
        if (e->nMessage == msg && e->nCode == code && id >= e->nID && id <= e->nLastID) return e;
    return nullptr;
}

namespace {
// Finds the first entry along the chain of base maps.
const AFX_MSGMAP_ENTRY* Lookup(const CCmdTarget* target, const AFX_MSGMAP* map, UINT msg, UINT code, UINT id,
                               const AFX_MSGMAP_ENTRY* (*find)(const AFX_MSGMAP_ENTRY*, UINT, UINT, UINT)) {
    // Searches the most derived map first and then each base map in turn, so an entry in a derived
    // class hides a base entry for the same message.
    for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
        if (const AFX_MSGMAP_ENTRY* e = find(map->lpEntries, msg, code, id)) return e;
    return nullptr;
}
}  // namespace

const AFX_MSGMAP_ENTRY* PASCAL CCmdTarget::FindMapEntry(const CCmdTarget* t, UINT msg, UINT code, UINT id) {
    return Lookup(t, t->GetMessageMap(), msg, code, id, &CCmdTarget::FindEntry);
}

BOOL CCmdTarget::OnCmdMsg(UINT id, int code, void*, void*) {
    const AFX_MSGMAP_ENTRY* e = CCmdTarget::FindMapEntry(this, WM_COMMAND, static_cast<UINT>(code), id);
    if (!e) return FALSE;
    // Only the AfxSig_vw form receives the command id; every other signature is called with no
    // arguments.
    if (e->nSig == AfxSig_vw) (this->*std::bit_cast<void (CCmdTarget::*)(UINT)>(e->pfn))(id);
    else (this->*e->pfn)();
    return TRUE;
}

// ---- the handle map ----

namespace {
// Created once and never destroyed, so handle lookups still find a live lock while other statics
// are being torn down.
std::mutex& MapLock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<HWND, CWnd*>& Permanent() {
    // Maps each handle to the object that owns it for good; the map is shared across threads and
    // read or written only under MapLock.
    static auto* m = new std::map<HWND, CWnd*>;
    return *m;
}
// Temporary wrappers belong to the thread that made them, so a pointer from FromHandle is valid
// only on that thread.
thread_local winlayer::mfc::TempMap<HWND, CWnd> t_tempWnds;
// The message being handled on this thread; Default, ReflectLastMsg and GetCurrentMessage read it.
thread_local MSG t_lastMsg{};
// The object that the next HCBT_CREATEWND on this thread attaches to.
thread_local CWnd* t_wndInit = nullptr;
thread_local HHOOK t_hook = nullptr;

}  // namespace

HWND CWnd::GetSafeHwnd() const {
    // Callers ask a null object too; hide from the optimiser that 'this'
    // cannot be null.
    const CWnd* self = this;
    asm("" : "+r"(self));
    return self ? self->m_hWnd : nullptr;
}

CWnd::CWnd() = default;

CWnd::~CWnd() {
    // Only the object recorded in the permanent map owns the window. Temporary wrappers are not in
    // that map, so deleting one never destroys a window.
    if (m_hWnd && FromHandlePermanent(m_hWnd) == this) {
        // A window of another thread cannot be destroyed from here: it is
        // let go, and its messages take the default path from now on.
        if (!::DestroyWindow(m_hWnd)) Detach();
    }
}

CWnd* PASCAL CWnd::FromHandlePermanent(HWND h) {
    std::lock_guard<std::mutex> g(MapLock());
    auto it = Permanent().find(h);
    return it == Permanent().end() ? nullptr : it->second;
}

CWnd* AfxNewWrapperFor(HWND h);

// Looks in the permanent map first, then in this thread's temporary map, and creates a wrapper
// only when neither has one.
CWnd* PASCAL CWnd::FromHandle(HWND h) {
    if (!h) return nullptr;
    if (CWnd* w = FromHandlePermanent(h)) return w;
    if (CWnd* w = t_tempWnds.Find(h)) return w;
    // The temporary object has the class of the control, so that casts
    // such as (CButton*)GetDlgItem(id) name the object's real type.
    CWnd* w = AfxNewWrapperFor(h);
    w->m_hWnd = h;
    // The finaliser clears the handle before the wrapper is deleted, so its destructor sees no
    // window.
    t_tempWnds.Put(h, w, [](CWnd* x) { x->m_hWnd = nullptr; });
    return w;
}

void PASCAL CWnd::DeleteTempMap() { t_tempWnds.Clear([](CWnd* w) { w->m_hWnd = nullptr; }); }

BOOL CWnd::Attach(HWND h) {
    if (!h || m_hWnd) return FALSE;
    std::lock_guard<std::mutex> g(MapLock());
    // If another object already had this handle, this assignment replaces it; that object's Detach
    // then leaves the map alone, because it checks the owner.
    Permanent()[h] = this;
    m_hWnd = h;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h) {
        std::lock_guard<std::mutex> g(MapLock());
        auto it = Permanent().find(h);
        if (it != Permanent().end() && it->second == this) Permanent().erase(it);
    }
    m_hWnd = nullptr;
    return h;
}

BOOL CWnd::SubclassWindow(HWND h) {
    // The object is mapped before the procedure is swapped, so AfxWndProc can find it from the
    // very first message it receives.
    if (!Attach(h)) return FALSE;
    PreSubclassWindow();
    auto old = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    // The previous procedure is kept so that messages can be passed on to it; if it were
    // AfxWndProc itself, passing them on would recurse.
    if (old != &AfxWndProc) *GetSuperWndProcAddr() = old;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    HWND h = ::GetDlgItem(AfxSafeHwnd(parent), static_cast<int>(id));
    return h && SubclassWindow(h);
}

HWND CWnd::UnsubclassWindow() {
    if (m_pfnSuper) ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

// ---- creation ----

namespace {
LRESULT CALLBACK CbtFilter(int code, WPARAM wp, LPARAM lp) {
    // Returning 0 lets creation go ahead. t_wndInit is cleared before anything else, so only the
    // first window created after the hook is armed is attached, even if its creation makes other
    // windows.
    if (code != HCBT_CREATEWND || !t_wndInit) return 0;
    CWnd* w = t_wndInit;
    t_wndInit = nullptr;
    HWND h = reinterpret_cast<HWND>(wp);
    w->Attach(h);
    w->PreSubclassWindow();
    // The CBT hook fires before the window's creation messages, so the object is attached and
    // subclassed in time to handle them.
    auto old = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    if (old != &AfxWndProc) *w->GetSuperWndProcAddr() = old;
    return 0;
}
}  // namespace

void AFXAPI AfxHookWindowCreate(CWnd* wnd) {
    // The hook is installed once per thread and reused by later creations.
    if (!t_hook) t_hook = ::SetWindowsHookExA(WH_CBT, CbtFilter, nullptr, ::GetCurrentThreadId());
    t_wndInit = wnd;
}

BOOL AFXAPI AfxUnhookWindowCreate() {
    // Returns TRUE when the hook consumed the pending object, and FALSE when no creation reached
    // it.
    bool unused = t_wndInit != nullptr;
    t_wndInit = nullptr;
    return !unused;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int cx, int cy,
                    HWND parent, HMENU idOrMenu, LPVOID param) {
    // The fields are in CREATESTRUCT declaration order. PreCreateWindow may change any of them,
    // and the call below uses the changed values.
    CREATESTRUCT cs{param, AfxGetInstanceHandle(), idOrMenu, parent, cy, cx, y, x, static_cast<LONG>(style),
                    windowName, className, exStyle};
    if (!PreCreateWindow(cs)) return FALSE;
    AfxHookWindowCreate(this);
    HWND h = ::CreateWindowExA(cs.dwExStyle, cs.lpszClass ? cs.lpszClass : "AfxWnd", cs.lpszName,
                               static_cast<DWORD>(cs.style), cs.x, cs.y, cs.cx, cs.cy, cs.hwndParent, cs.hMenu,
                               cs.hInstance, cs.lpCreateParams);
    // Clears any pending object even when creation failed, so a later window is not attached to
    // this object.
    AfxUnhookWindowCreate();
    return h != nullptr;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, const RECT& r, CWnd* parent,
                    UINT id, LPVOID param) {
    // Converts the rectangle to position and size; for example, {10,20,110,70} gives x 10, y 20,
    // cx 100 and cy 50. The child id travels in the menu parameter.
    return CreateEx(exStyle, className, windowName, style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                    AfxSafeHwnd(parent), reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), param);
}

BOOL CWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& r, CWnd* parent, UINT id,
                  CCreateContext*) {
    return CreateEx(0, className, windowName, style | WS_CHILD, r, parent, id);
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    HWND h = m_hWnd;
    BOOL ok = ::DestroyWindow(h);
    // A window that was only attached (not subclassed) hears no WM_NCDESTROY.
    if (ok && m_hWnd == h) Detach();
    return ok;
}

// ---- the window procedure ----

LRESULT AFXAPI AfxCallWndProc(CWnd* wnd, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Saving and restoring the previous message lets nested sends inside a handler return with
    // t_lastMsg showing the outer message again, so a later Default() replays the right one.
    MSG saved = t_lastMsg;
    t_lastMsg.hwnd = hwnd;
    t_lastMsg.message = msg;
    t_lastMsg.wParam = wp;
    t_lastMsg.lParam = lp;
    LRESULT r = wnd->WindowProc(msg, wp, lp);
    t_lastMsg = saved;
    return r;
}

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    CWnd* w = CWnd::FromHandlePermanent(hwnd);
    // A handle with no permanent object, for example after Detach, goes straight to the system
    // default procedure and not to any saved procedure.
    if (!w) return ::DefWindowProcA(hwnd, msg, wp, lp);
    return AfxCallWndProc(w, hwnd, msg, wp, lp);
}

const MSG* AFXAPI AfxGetCurrentMessage() { return &t_lastMsg; }
const MSG* CWnd::GetCurrentMessage() { return &t_lastMsg; }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT r = 0;
    if (!OnWndMsg(message, wParam, lParam, &r)) r = DefWindowProc(message, wParam, lParam);
    return r;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// Replays the message this thread is handling, so it is meaningful only inside a handler that
// AfxCallWndProc reached.
LRESULT CWnd::Default() { return DefWindowProc(t_lastMsg.message, t_lastMsg.wParam, t_lastMsg.lParam); }

void CWnd::OnNcDestroy() {
    // The saved procedure sees WM_NCDESTROY before this object lets go of the window.
    Default();
    CWinThread* t = AfxGetThread();
    if (t && t->m_pMainWnd == this) t->m_pMainWnd = nullptr;
    *GetSuperWndProcAddr() = nullptr;
    Detach();
    PostNcDestroy();
}

HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    LRESULT r = 0;
    // WM_COMMAND, WM_NOTIFY, WM_NCDESTROY and WM_INITDIALOG are handled directly and never reach
    // the table lookup below.
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) return FALSE;
        *result = 1;
        return TRUE;
    }
    if (message == WM_NOTIFY) {
        auto* h = reinterpret_cast<NMHDR*>(lParam);
        // A notification without a sending window is left unhandled.
        return h && h->hwndFrom && OnNotify(wParam, lParam, result);
    }
    if (message == WM_NCDESTROY) {
        OnNcDestroy();
        *result = 0;
        return TRUE;
    }
    if (message == WM_INITDIALOG) {
        *result = HandleInitDialog();
        return TRUE;
    }
    // Owner drawing goes to the control's object first.
    if (message == WM_DRAWITEM || message == WM_MEASUREITEM || message == WM_DELETEITEM || message == WM_COMPAREITEM) {
        // Menus have no child window. WM_MEASUREITEM carries no handle, so the control is found by
        // its id.
        HWND child = nullptr;
        if (message == WM_DRAWITEM) {
            auto* di = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
            if (di->CtlType != ODT_MENU) child = di->hwndItem;
        } else if (message == WM_MEASUREITEM) {
            auto* mi = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
            if (mi->CtlType != ODT_MENU) child = ::GetDlgItem(m_hWnd, static_cast<int>(mi->CtlID));
        } else if (message == WM_DELETEITEM) {
            child = reinterpret_cast<DELETEITEMSTRUCT*>(lParam)->hwndItem;
        } else {
            child = reinterpret_cast<COMPAREITEMSTRUCT*>(lParam)->hwndItem;
        }
        CWnd* c = child ? FromHandlePermanent(child) : nullptr;
        if (c && c->OnChildNotify(message, wParam, lParam, result)) return TRUE;
    }
    UINT lookupMessage = message;
    if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
        CWnd* c = FromHandlePermanent(reinterpret_cast<HWND>(lParam));
        if (c && c->OnChildNotify(message, wParam, lParam, result)) return TRUE;
        // All seven WM_CTLCOLOR* messages go to the single WM_CTLCOLOR entry. The handler's third
        // argument, message - WM_CTLCOLORMSGBOX, is the control type; for example,
        // WM_CTLCOLORSTATIC gives 6.
        lookupMessage = WM_CTLCOLOR;
    }
    // The message-map lookup always uses code 0 and ID 0 for window messages.
    const AFX_MSGMAP_ENTRY* e = CCmdTarget::FindMapEntry(this, lookupMessage, 0, 0);
    if (!e) return FALSE;
    AFX_PMSG p = e->pfn;
    // Unpacks wParam and lParam according to the entry's signature; for example, AfxSig_vwii
    // splits lParam into its low and high words. An unknown signature returns FALSE, so the
    // default procedure runs.
    switch (e->nSig) {
        case AfxSig_vv: (this->*std::bit_cast<void (CWnd::*)()>(p))(); break;
        case AfxSig_bv: r = (this->*std::bit_cast<BOOL (CWnd::*)()>(p))(); break;
        case AfxSig_vw: (this->*std::bit_cast<void (CWnd::*)(UINT)>(p))(static_cast<UINT>(wParam)); break;
        case AfxSig_vt: (this->*std::bit_cast<void (CWnd::*)(UINT_PTR)>(p))(static_cast<UINT_PTR>(wParam)); break;
        case AfxSig_vwp:
            (this->*std::bit_cast<void (CWnd::*)(UINT, CPoint)>(p))(static_cast<UINT>(wParam), CPoint(lParam));
            break;
        case AfxSig_vwd:
            (this->*std::bit_cast<void (CWnd::*)(UINT, DWORD)>(p))(static_cast<UINT>(wParam), static_cast<DWORD>(lParam));
            break;
        case AfxSig_vwl: (this->*std::bit_cast<void (CWnd::*)(UINT, LPARAM)>(p))(static_cast<UINT>(wParam), lParam); break;
        case AfxSig_lwl: r = (this->*std::bit_cast<LRESULT (CWnd::*)(WPARAM, LPARAM)>(p))(wParam, lParam); break;
        case AfxSig_hv: r = reinterpret_cast<LRESULT>((this->*std::bit_cast<HCURSOR (CWnd::*)()>(p))()); break;
        case AfxSig_hDWw:
            r = reinterpret_cast<LRESULT>((this->*std::bit_cast<HBRUSH (CWnd::*)(CDC*, CWnd*, UINT)>(p))(
                CDC::FromHandle(reinterpret_cast<HDC>(wParam)), CWnd::FromHandle(reinterpret_cast<HWND>(lParam)),
                message - WM_CTLCOLORMSGBOX));
            break;
        case AfxSig_vOWNER:
            (this->*std::bit_cast<void (CWnd::*)(int, LPDRAWITEMSTRUCT)>(p))(static_cast<int>(wParam),
                                                                              reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
            // Owner-draw and measure handlers return nothing, so the message is reported to the
            // system as handled.
            r = TRUE;
            break;
        case AfxSig_vMEASURE:
            (this->*std::bit_cast<void (CWnd::*)(int, LPMEASUREITEMSTRUCT)>(p))(
                static_cast<int>(wParam), reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam));
            r = TRUE;
            break;
        case AfxSig_is: r = (this->*std::bit_cast<int (CWnd::*)(LPCREATESTRUCT)>(p))(reinterpret_cast<LPCREATESTRUCT>(lParam)); break;
        case AfxSig_vwii:
            (this->*std::bit_cast<void (CWnd::*)(UINT, int, int)>(p))(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
            break;
        case AfxSig_vbw: (this->*std::bit_cast<void (CWnd::*)(BOOL, UINT)>(p))(static_cast<BOOL>(wParam), static_cast<UINT>(lParam)); break;
        case AfxSig_bD: r = (this->*std::bit_cast<BOOL (CWnd::*)(CDC*)>(p))(CDC::FromHandle(reinterpret_cast<HDC>(wParam))); break;
        case AfxSig_vwww:
            (this->*std::bit_cast<void (CWnd::*)(UINT, UINT, UINT)>(p))(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
            break;
        case AfxSig_vW: (this->*std::bit_cast<void (CWnd::*)(CWnd*)>(p))(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))); break;
        case AfxSig_vWp:
            (this->*std::bit_cast<void (CWnd::*)(CWnd*, CPoint)>(p))(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)), CPoint(lParam));
            break;
        default: return FALSE;
    }
    *result = r;
    return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    // For a control notification, lParam holds the control's handle; for a menu or accelerator
    // command it holds none.
    UINT id = LOWORD(wParam);
    int code = HIWORD(wParam);
    auto ctl = reinterpret_cast<HWND>(lParam);
    // A control's own object may take its notification first.
    if (ctl && ReflectLastMsg(ctl)) return TRUE;
    return OnCmdMsg(id, code, nullptr, nullptr);
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
    auto* h = reinterpret_cast<NMHDR*>(lParam);
    if (ReflectLastMsg(h->hwndFrom, result)) return TRUE;
    // The map lookup uses the notification code and the sender's id. A handler of the
    // AfxSigNotify_b form that returns FALSE leaves the message unhandled.
    const AFX_MSGMAP_ENTRY* e = CCmdTarget::FindMapEntry(this, WM_NOTIFY, h->code, static_cast<UINT>(h->idFrom));
    if (!e) return FALSE;
    LRESULT r = 0;
    if (e->nSig == AfxSigNotify_b) {
        if (!(this->*std::bit_cast<BOOL (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn))(h, &r)) return FALSE;
    } else {
        (this->*std::bit_cast<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn))(h, &r);
    }
    *result = r;
    return TRUE;
}

BOOL PASCAL CWnd::ReflectLastMsg(HWND child, LRESULT* result) {
    CWnd* c = FromHandlePermanent(child);
    if (!c) return FALSE;
    LRESULT r = 0;
    // A scratch result is used when the caller passes none.
    BOOL ok = c->OnChildNotify(t_lastMsg.message, t_lastMsg.wParam, t_lastMsg.lParam, result ? result : &r);
    return ok;
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    return ReflectChildNotify(message, wParam, lParam, result);
}

BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
        case WM_COMMAND: {
            // A reflected entry is keyed by message + WM_REFLECT_BASE; a command is matched on its
            // notification code with id 0.
            const AFX_MSGMAP_ENTRY* e = CCmdTarget::FindMapEntry(this, WM_COMMAND + WM_REFLECT_BASE, HIWORD(wParam), 0);
            if (!e) return FALSE;
            if (e->nSig == AfxSigCmd_b) return (this->*std::bit_cast<BOOL (CCmdTarget::*)()>(e->pfn))();
            (this->*e->pfn)();
            return TRUE;
        }
        case WM_NOTIFY: {
            auto* h = reinterpret_cast<NMHDR*>(lParam);
            const AFX_MSGMAP_ENTRY* e = CCmdTarget::FindMapEntry(this, WM_NOTIFY + WM_REFLECT_BASE, h->code, 0);
            if (!e) return FALSE;
            LRESULT r = 0;
            if (e->nSig == AfxSigNotify_b) {
                if (!(this->*std::bit_cast<BOOL (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn))(h, &r)) return FALSE;
            } else {
                (this->*std::bit_cast<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn))(h, &r);
            }
            if (result) *result = r;
            return TRUE;
        }
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC: {
            const AFX_MSGMAP_ENTRY* e = CCmdTarget::FindMapEntry(this, WM_CTLCOLOR + WM_REFLECT_BASE, 0, 0);
            if (!e) return FALSE;
            HBRUSH b = (this->*std::bit_cast<HBRUSH (CWnd::*)(CDC*, UINT)>(e->pfn))(
                CDC::FromHandle(reinterpret_cast<HDC>(wParam)), message - WM_CTLCOLORMSGBOX);
            // A null brush counts as unhandled, so the parent's own handling goes ahead.
            if (!b) return FALSE;
            if (result) *result = reinterpret_cast<LRESULT>(b);
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

BOOL PASCAL CWnd::WalkPreTranslateTree(HWND stop, MSG* msg) {
    // Walks from the message's window up through its parents and stops at stop or at the first
    // window that is not a child, once that window has had its turn.
    for (HWND h = msg->hwnd; h; h = ::GetParent(h)) {
        CWnd* w = FromHandlePermanent(h);
        if (w && w->PreTranslateMessage(msg)) return TRUE;
        if (h == stop || !(::GetWindowLongA(h, GWL_STYLE) & WS_CHILD)) break;
    }
    return FALSE;
}

BOOL CWnd::HandleInitDialog() { return TRUE; }

int CWnd::RunModalLoop(DWORD) {
    // The result defaults to -1 unless EndModalLoop sets another value.
    m_nFlags |= WF_CONTINUEMODAL | WF_MODALLOOP;
    m_nModalLoopResult = -1;
    while (ContinueModal()) {
        MSG m;
        if (!::PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            // The peek may have served a handler that ended the loop.
            if (ContinueModal()) ::WaitMessage();
            continue;
        }
        if (m.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(m.wParam));
            m_nModalLoopResult = -1;
            break;
        }
        CWinThread* t = AfxGetThread();
        // The thread's filter is used when there is a thread object; otherwise the handle chain is
        // walked directly.
        if (!(t ? t->PreTranslateMessage(&m) : WalkPreTranslateTree(nullptr, &m))) {
            ::TranslateMessage(&m);
            ::DispatchMessageA(&m);
        }
    }
    m_nFlags &= ~(WF_CONTINUEMODAL | WF_MODALLOOP);
    return m_nModalLoopResult;
}

void CWnd::EndModalLoop(int result) {
    m_nModalLoopResult = result;
    if (m_nFlags & WF_CONTINUEMODAL) {
        m_nFlags &= ~WF_CONTINUEMODAL;
        ::PostMessageA(m_hWnd, WM_NULL, 0, 0);
    }
}

BOOL CWnd::UpdateData(BOOL saveAndValidate) {
    // A CUserException from the exchange is deleted and reported as FALSE; any other exception
    // passes through to the caller.
    CDataExchange dx(this, saveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (CUserException* e) {
        e->Delete();
        return FALSE;
    }
    return TRUE;
}

// ---- wrappers ----

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
// These wrappers return FromHandle results: null for a null handle, and otherwise possibly a
// temporary object tied to this thread.
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
CWnd* CWnd::SetParent(CWnd* parent) { return FromHandle(::SetParent(m_hWnd, AfxSafeHwnd(parent))); }
CWnd* CWnd::GetOwner() const { return FromHandle(::GetWindow(m_hWnd, GW_OWNER)); }
// GWLP_HWNDPARENT on a top-level window sets its owner.
void CWnd::SetOwner(CWnd* owner) { ::SetWindowLongPtrA(m_hWnd, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(AfxSafeHwnd(owner))); }
CWnd* CWnd::GetTopLevelParent() const { return FromHandle(::GetAncestor(m_hWnd, GA_ROOT)); }
CWnd* CWnd::GetWindow(UINT cmd) const { return FromHandle(::GetWindow(m_hWnd, cmd)); }
CWnd* CWnd::GetNextDlgTabItem(CWnd* ctl, BOOL previous) const {
    return FromHandle(::GetNextDlgTabItem(m_hWnd, AfxSafeHwnd(ctl), previous));
}
void CWnd::GetWindowText(CString& s) const {
    int n = ::GetWindowTextLengthA(m_hWnd);
    ::GetWindowTextA(m_hWnd, s.GetBuffer(n), n + 1);
    s.ReleaseBuffer(n);
}
int CWnd::GetDlgItemText(int id, CString& s) const {
    HWND c = ::GetDlgItem(m_hWnd, id);
    if (!c) {
        s.Empty();
        return 0;
    }
    FromHandle(c)->GetWindowText(s);
    return s.GetLength();
}
BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
    // Returns FALSE when the new style equals the old one; for example, removing and then adding
    // the same bit changes nothing. The third argument is ignored.
    DWORD s = GetStyle(), n = (s & ~remove) | add;
    if (s == n) return FALSE;
    ::SetWindowLongA(m_hWnd, GWL_STYLE, static_cast<LONG>(n));
    return TRUE;
}
BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT) {
    DWORD s = GetExStyle(), n = (s & ~remove) | add;
    if (s == n) return FALSE;
    ::SetWindowLongA(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(n));
    return TRUE;
}
void CWnd::ScreenToClient(LPRECT r) const {
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(r));
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(r) + 1);
}
void CWnd::ClientToScreen(LPRECT r) const {
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(r));
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(r) + 1);
}
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* PASCAL CWnd::GetFocus() { return FromHandle(::GetFocus()); }
CWnd* PASCAL CWnd::GetActiveWindow() { return FromHandle(::GetActiveWindow()); }
CWnd* PASCAL CWnd::GetForegroundWindow() { return FromHandle(::GetForegroundWindow()); }
CWnd* CWnd::SetActiveWindow() { return FromHandle(::SetActiveWindow(m_hWnd)); }
CWnd* CWnd::SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
CMenu* CWnd::GetMenu() const { return CMenu::FromHandle(::GetMenu(m_hWnd)); }
CMenu* CWnd::GetSystemMenu(BOOL revert) const { return CMenu::FromHandle(::GetSystemMenu(m_hWnd, revert)); }
CFont* CWnd::GetFont() const { return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT))); }
CDC* CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }
// A null device context releases nothing and returns 0.
int CWnd::ReleaseDC(CDC* dc) { return dc ? ::ReleaseDC(m_hWnd, dc->m_hDC) : 0; }

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
    // A null caption is replaced by the application name.
    if (!caption) caption = AfxGetAppName();
    return ::MessageBoxA(m_hWnd, text, caption, type);
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()
