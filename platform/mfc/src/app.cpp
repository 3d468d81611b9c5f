// Threads and application objects: CWinThread with its message loop and
// PreTranslateMessage chain, AfxBeginThread, one CWinApp per module,
// AfxMessageBox and the program's start.
#include <afxwin.h>

#include <map>
#include <mutex>
#include <string>

void AFXAPI CWndDeleteGdiTempMaps();

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

namespace {
// Set by ThreadEntry for threads started through CreateThread and cleared when their procedure
// returns; it stays null on the program's main thread, which AfxGetThread maps to the application
// object instead.
thread_local CWinThread* t_thread = nullptr;

std::mutex& AppLock() {
    // Allocated once and never destroyed, so CWinApp destructors that run during static teardown
    // can still lock it.
    static auto* m = new std::mutex;
    return *m;
}
// Application objects by the module that holds them, in construction order.
std::vector<std::pair<HMODULE, CWinApp*>>& Apps() {
    static auto* v = new std::vector<std::pair<HMODULE, CWinApp*>>;
    return *v;
}

// A thread given a procedure runs only that procedure; otherwise it runs InitInstance, then Run,
// or ExitInstance alone when InitInstance fails. Per-thread temporary maps are then freed and the
// object may delete itself.
DWORD WINAPI ThreadEntry(LPVOID p) {
    auto* t = static_cast<CWinThread*>(p);
    t_thread = t;
    UINT code;
    if (t->m_pfnThreadProc) {
        code = t->m_pfnThreadProc(t->m_pThreadParams);
    } else if (t->InitInstance()) {
        code = static_cast<UINT>(t->Run());
    } else {
        code = static_cast<UINT>(t->ExitInstance());
    }
    // Cleared before Delete may destroy t, so t_thread on this thread never points at a freed
    // object; the exit code is already held in a local for the same reason.
    t_thread = nullptr;
    CWnd::DeleteTempMap();
    CWndDeleteGdiTempMaps();
    if (t->m_bAutoDelete) t->Delete();
    return code;
}
}  // namespace

CWinThread::CWinThread() = default;
CWinThread::CWinThread(AFX_THREADPROC proc, LPVOID param) : m_pfnThreadProc(proc), m_pThreadParams(param) {}

CWinThread::~CWinThread() {
    if (m_hThread) ::CloseHandle(m_hThread);
}

void CWinThread::Delete() {
    if (m_bAutoDelete) delete this;
}

BOOL CWinThread::CreateThread(DWORD flags, UINT stack, LPSECURITY_ATTRIBUTES sa) {
    DWORD id = 0;
    // Only the CREATE_SUSPENDED bit of flags reaches the OS, and ThreadEntry receives this object
    // as its parameter.
    m_hThread = ::CreateThread(sa, stack, ThreadEntry, this, flags & CREATE_SUSPENDED, &id);
    m_nThreadID = id;
    return m_hThread != nullptr;
}

DWORD CWinThread::ResumeThread() { return ::ResumeThread(m_hThread); }

BOOL CWinThread::InitInstance() { return FALSE; }

BOOL CWinThread::PreTranslateMessage(MSG* msg) {
    if (CWnd::WalkPreTranslateTree(nullptr, msg)) return TRUE;
    // The main window sees what its modeless children do not take.
    CWnd* main = GetMainWnd();
    // Skipped when the message targets the main window or one of its children, or when the main
    // window belongs to another thread.
    if (main && main->m_hWnd && msg->hwnd != main->m_hWnd && !::IsChild(main->m_hWnd, msg->hwnd) &&
        ::GetWindowThreadProcessId(main->m_hWnd, nullptr) == ::GetCurrentThreadId())
        return main->PreTranslateMessage(msg);
    return FALSE;
}

BOOL CWinThread::PumpMessage() {
    // GetMessageA returns zero for WM_QUIT, which ends Run; m_msgCur keeps that message so
    // ExitInstance can return its wParam as the exit code.
    if (!::GetMessageA(&m_msgCur, nullptr, 0, 0)) return FALSE;
    if (!PreTranslateMessage(&m_msgCur)) {
        ::TranslateMessage(&m_msgCur);
        ::DispatchMessageA(&m_msgCur);
    }
    return TRUE;
}

// Returns FALSE for WM_TIMER and WM_NULL and TRUE for every other message.
BOOL CWinThread::IsIdleMessage(MSG* msg) { return msg->message != WM_TIMER && msg->message != WM_NULL; }

// Frees the temporary CWnd and GDI wrappers made while handling messages; Run ignores the FALSE
// result.
BOOL CWinThread::OnIdle(LONG) {
    CWnd::DeleteTempMap();
    CWndDeleteGdiTempMaps();
    return FALSE;
}

int CWinThread::Run() {
    for (;;) {
        MSG m;
        // Idle work runs once each time the queue is found empty, just before PumpMessage blocks
        // waiting for the next message.
        if (!::PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE)) OnIdle(0);
        if (!PumpMessage()) return ExitInstance();
    }
}

int CWinThread::ExitInstance() { return static_cast<int>(m_msgCur.wParam); }

CWinThread* AFXAPI AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int, UINT stack, DWORD flags,
                                  LPSECURITY_ATTRIBUTES sa) {
    auto* t = new CWinThread(proc, param);
    // The thread always starts suspended so that m_hThread and m_nThreadID are set before it runs,
    // and it is resumed only when the caller did not ask for a suspended start.
    if (!t->CreateThread(flags | CREATE_SUSPENDED, stack, sa)) {
        delete t;
        return nullptr;
    }
    if (!(flags & CREATE_SUSPENDED)) t->ResumeThread();
    return t;
}

CWinThread* AFXAPI AfxBeginThread(CRuntimeClass* threadClass, int, UINT stack, DWORD flags, LPSECURITY_ATTRIBUTES sa) {
    // A null class, one that cannot be created, or one not derived from CWinThread yields null; a
    // created object of the wrong type is deleted first.
    CObject* o = threadClass ? threadClass->CreateObject() : nullptr;
    auto* t = dynamic_cast<CWinThread*>(o);
    if (!t) {
        delete o;
        return nullptr;
    }
    if (!t->CreateThread(flags | CREATE_SUSPENDED, stack, sa)) {
        delete t;
        return nullptr;
    }
    if (!(flags & CREATE_SUSPENDED)) t->ResumeThread();
    return t;
}

void AFXAPI AfxEndThread(UINT, BOOL) {
    // Threads end by returning from their procedure; nothing unwinds a
    // running thread here.
}

CWinThread* AFXAPI AfxGetThread() {
    if (t_thread) return t_thread;
    // The program's main thread runs its application object.
    CWinApp* app = AfxGetModuleApp(nullptr);
    return app && app->m_nThreadID == ::GetCurrentThreadId() ? app : nullptr;
}

// ---- applications ----

CWinApp::CWinApp(LPCSTR appName) {
    // The module holding this object is the key under which AfxGetModuleApp finds it.
    m_hInstance = WinlayerModuleOf(this);
    m_nThreadID = ::GetCurrentThreadId();
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(m_hInstance, path, sizeof path);
    std::string base = path;
    // Example: "/opt/x/libdemo.so.1" becomes "libdemo.so.1", then "demo.so.1" once the "lib"
    // prefix is dropped, then "demo" once everything from the first dot is cut. Only '/' separates
    // directories here.
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    // The "lib" prefix is dropped only when the name also contains ".so".
    if (base.rfind("lib", 0) == 0 && base.size() > 3 && base.find(".so") != std::string::npos) base = base.substr(3);
    size_t dot = base.find('.');
    if (dot != std::string::npos) base = base.substr(0, dot);
    exeName_ = base.c_str();
    m_pszExeName = exeName_;
    if (appName) appName_ = appName;
    m_pszAppName = appName_;
    std::lock_guard<std::mutex> g(AppLock());
    Apps().emplace_back(m_hInstance, this);
}

CWinApp::~CWinApp() {
    std::lock_guard<std::mutex> g(AppLock());
    auto& v = Apps();
    // Only the first entry that points at this object is removed.
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->second == this) {
            v.erase(it);
            break;
        }
}

int CWinApp::Run() { return CWinThread::Run(); }

int CWinApp::ExitInstance() { return static_cast<int>(m_msgCur.wParam); }

void CWinApp::SetRegistryKey(LPCSTR key) {
    registryKey_ = key;
    m_pszRegistryKey = registryKey_;
}

int CWinApp::DoMessageBox(LPCSTR text, UINT type, UINT) {
    CWnd* main = m_pMainWnd;
    // The owner is the main window only when the calling thread created it; otherwise it is the
    // caller's active window, which may be null.
    HWND owner = main && ::GetWindowThreadProcessId(main->GetSafeHwnd(), nullptr) == ::GetCurrentThreadId()
                     ? main->GetSafeHwnd()
                     : ::GetActiveWindow();
    return ::MessageBoxA(owner, text, m_pszAppName, type);
}

// The title: the module's string AFX_IDS_APP_TITLE, else its file name.
void CWinApp::ResolveName() {
    // A name passed to the constructor is kept as given; otherwise the name is filled in on the
    // first lookup through AfxGetModuleApp.
    if (!appName_.IsEmpty()) return;
    if (!appName_.LoadString(m_hInstance, AFX_IDS_APP_TITLE)) appName_ = exeName_;
    m_pszAppName = appName_;
}

CWinApp* AFXAPI AfxGetModuleApp(HMODULE module) {
    CWinApp* found = nullptr;
    {
        std::lock_guard<std::mutex> g(AppLock());
        HMODULE program = ::GetModuleHandleA(nullptr);
        // The first pass looks for the application of the requested module, and the second falls
        // back to the program's own; in each pass the earliest-constructed entry wins. A null
        // module skips straight to the fallback.
        for (auto& [m, app] : Apps())
            if (module && m == module && !found) found = app;
        for (auto& [m, app] : Apps())
            if (m == program && !found) found = app;
    }
    // ResolveName runs after the lock is released.
    if (found) found->ResolveName();
    return found;
}

CWnd* AFXAPI AfxGetMainWnd() {
    CWinThread* t = AfxGetThread();
    if (t && t->m_pMainWnd) return t->m_pMainWnd;
    CWinApp* app = AfxGetModuleApp(nullptr);
    return app ? app->m_pMainWnd : nullptr;
}

BOOL AFXAPI AfxEnableControlContainer() { return TRUE; }
BOOL AFXAPI AfxOleInit() { return TRUE; }

int AFXAPI AfxMessageBoxFor(HMODULE module, LPCSTR text, UINT type, UINT help) {
    CWinApp* app = AfxGetModuleApp(module);
    if (app) return app->DoMessageBox(text, type, help);
    // Without an application object, the box gets an empty title.
    return ::MessageBoxA(::GetActiveWindow(), text, "", type);
}

void AFXAPI AfxFormatString1(CString& out, UINT id, LPCSTR s1) {
    CString f;
    f.LoadString(nullptr, id);
    // Only "%1" is substituted, and a null s1 removes it.
    f.Replace("%1", s1 ? s1 : "");
    out = f;
}

int AFXAPI AfxWinMain(int argc, char** argv) {
    CWinApp* app = AfxGetModuleApp(nullptr);
    if (!app) return -1;
    // The command line as the framework hands it over: the text after the
    // program name.
    std::string cmd;
    // Example: argv {"prog", "-a", "b c"} gives "-a b c", so the boundaries of arguments that
    // contain spaces are lost.
    for (int i = 1; i < argc; ++i) {
        if (i > 1) cmd += ' ';
        cmd += argv[i];
    }
    app->cmdLine_ = cmd.c_str();
    // m_lpCmdLine points into cmdLine_'s own buffer and stays valid only while cmdLine_ is not
    // reassigned.
    app->m_lpCmdLine = app->cmdLine_.GetBuffer(0);
    // AfxGetThread compares this ID with the calling thread to treat the main thread as the
    // application's thread.
    app->m_nThreadID = ::GetCurrentThreadId();
    int code;
    // If InitApplication fails, InitInstance is never called; either failure goes straight to
    // ExitInstance with no message loop.
    if (!app->InitApplication() || !app->InitInstance()) {
        code = app->ExitInstance();
    } else {
        code = app->Run();
    }
    CWnd::DeleteTempMap();
    CWndDeleteGdiTempMaps();
    return code;
}
