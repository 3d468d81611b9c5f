#include "MailClient.h"

#include <mapiutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "Automation.h"
#include "Callback.h"
#include "Drop.h"
#include "Move.h"
#include "Store.h"
#include "winlayer/machine.h"
#include "winlayer/mapi.h"
#include "winlayer/msgbox.h"
#include "winlayer/rpc.h"

namespace mailclient {

namespace {

constexpr UINT kMsgStop = WM_APP + 1;
constexpr UINT kMsgDisplay = WM_APP + 2;
constexpr UINT kMsgRefresh = WM_APP + 3;
constexpr DWORD kNotificationWaitMs = 60000;
constexpr UINT_PTR kRefreshTimer = 1;
constexpr DWORD kRefreshIntervalMs = 1000;
// While the client waits to close: how often the extensions' windows are
// asked to close again.
constexpr UINT_PTR kCloseTimer = 2;
constexpr DWORD kCloseIntervalMs = 100;
// Rounds after which a window that stays open no longer holds the client
// (an extension's command that still runs always does).
constexpr int kCloseRounds = 20;
// What changes the lists: new, moved, copied, deleted and changed messages,
// new and removed folders.
constexpr ULONG kStoreChanges = fnevNewMail | fnevObjectCreated | fnevObjectDeleted |
                                fnevObjectModified | fnevObjectMoved | fnevObjectCopied;
constexpr int kFolderListWidth = 200;
constexpr int kStatusBarHeight = 20;

DWORD ReadDword(const char* name, DWORD fallback) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return fallback;
    DWORD value = 0, size = sizeof value, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && type == REG_DWORD ? value : fallback;
}

std::string ReadString(const char* name, const std::string& fallback) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return fallback;
    char buf[256];
    DWORD size = sizeof buf - 1, type = 0;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return fallback;
    buf[size] = 0;
    return *buf ? buf : fallback;
}

// Serves this thread's messages until done() holds (done may wait a little
// itself), so that a sink or thread that sends to this thread's windows is
// answered; false when the time ran out, or a WM_QUIT came first.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                return false;
            }
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (std::chrono::steady_clock::now() > end) return false;
    }
}

bool PumpUntilNotified(DWORD timeoutMs) {
    return PumpUntil([] { return winlayer::mapi::WaitForNotifications(5); }, timeoutMs) ||
           winlayer::mapi::WaitForNotifications(0);
}

// Asks every other window of the program that a user could close (shown,
// enabled, top-level) to close, as its close box does; whether there was one.
bool CloseOtherWindows(HWND main) {
    struct Search {
        HWND main;
        DWORD process;
        bool found = false;
    } search{main, GetCurrentProcessId()};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD process = 0;
            GetWindowThreadProcessId(w, &process);
            if (w != s->main && process == s->process && IsWindowVisible(w) &&
                IsWindowEnabled(w)) {
                PostMessageA(w, WM_SYSCOMMAND, SC_CLOSE, 0);
                s->found = true;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

LONG SetBuildVersion(ULONG version) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD v = version;
    rc = RegSetValueExA(key, "BuildVersion", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                        sizeof v);
    RegCloseKey(key);
    return rc;
}

LONG SetConfiguredProfile(const std::string& profile) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(key, "Profile", 0, REG_SZ, reinterpret_cast<const BYTE*>(profile.c_str()),
                        static_cast<DWORD>(profile.size() + 1));
    RegCloseKey(key);
    return rc;
}

ULONG ConfiguredBuildVersion() {
    return ReadDword("BuildVersion", kDefaultBuildVersion);
}
std::string ConfiguredProfile() {
    return ReadString("Profile", kDefaultProfile);
}

std::string ClientDir() {
    std::string dir = winlayer::MachineDir() + "/mailclient";
    winlayer::CreatePrivateDirectories(dir);
    return dir;
}

std::string DropDir() {
    std::string dir = ClientDir() + "/drop";
    winlayer::CreatePrivateDirectories(dir);
    return dir;
}

HRESULT EnsureProfile(const std::string& profile) {
    // A profile list that cannot be read is made anew only with the one
    // store of the machine directory: a store made beside the user's mail
    // would hide it.
    if (winlayer::mapi::CheckProfiles() == MAPI_E_CORRUPT_DATA) {
        std::string store;
        HRESULT hr = winlayer::mapi::RecoverProfiles(profile, &store);
        if (FAILED(hr)) return hr == MAPI_E_NOT_ENOUGH_DISK ? hr : MAPI_E_CORRUPT_DATA;
        std::string file = winlayer::mapi::ProfilesFile();
        fprintf(stderr,
                "mailclient: the profile file %s could not be read; made anew%s (the old one is "
                "%s.damaged)\n",
                file.c_str(), store.empty() ? "" : (" with the message store " + store).c_str(),
                file.c_str());
    }
    auto profiles = winlayer::mapi::ListProfiles();
    bool exists = std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
    // A first start that could make the profile but not its store (a full
    // disk) leaves it without one: the next start adds it.
    if (exists && !winlayer::mapi::DefaultStoreFile(profile).empty()) return S_OK;
    HRESULT hr = exists ? S_OK : winlayer::mapi::CreateProfile(profile, true);
    if (FAILED(hr) && hr != MAPI_E_COLLISION) return hr;
    if (hr == MAPI_E_COLLISION && !winlayer::mapi::DefaultStoreFile(profile).empty()) return S_OK;
    winlayer::mapi::StoreLayout layout;
    layout.displayName = "Pers\xF6nliche Ordner";
    layout.ipmSubtree = "Oberste Ebene der pers\xF6nlichen Ordner";
    layout.inbox = "Posteingang";
    layout.outbox = "Postausgang";
    layout.sentItems = "Gesendete Objekte";
    layout.deletedItems = "Gel\xF6schte Objekte";
    return winlayer::mapi::AddStore(profile, layout, true);
}

// ---- the client ----

CMailClient::CMailClient(ClientOptions options) : options_(std::move(options)) {}

CMailClient::~CMailClient() {
    Stop();
}

HRESULT CMailClient::Start(const std::function<bool()>& stopAsked) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (thread_.joinable()) return running_ ? S_OK : E_UNEXPECTED;
        startResult_ = E_PENDING;
    }
    thread_ = std::thread([this] { ThreadMain(); });
    std::unique_lock<std::mutex> lock(mu_);
    // An extension may wait at start-up (a box, a server call): a stop asked
    // meanwhile ends that wait, and the client ends once it has started.
    bool stopPosted = false;
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100),
                         [this] { return startResult_ != E_PENDING; })) {
        if (stopPosted || !stopAsked || !stopAsked()) continue;
        lock.unlock();
        stopRequested_ = true;
        BeginStopping();
        // The client's thread serves it in the loop of whatever waits there.
        if (HWND main = mainWindow_) stopPosted = PostMessageA(main, kMsgStop, 0, 0) != FALSE;
        lock.lock();
    }
    HRESULT hr = startResult_;
    lock.unlock();
    if (FAILED(hr)) thread_.join();
    return hr;
}

void CMailClient::Stop() {
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
        stopRequested_ = true;
        PostMessageA(mainWindow_, kMsgStop, 0, 0);
        return;
    }
    BeginStopping();
    HWND main = mainWindow_;
    if (main) PostMessageA(main, kMsgStop, 0, 0);
    thread_.join();
}

void CMailClient::BeginStopping() {
    if (stopping_.exchange(true)) return;
    winlayer::BeginEndingMessageBoxes();
    winlayer::RpcCancelClientCalls();
}

void CMailClient::EndStopping() {
    if (!stopping_.exchange(false)) return;
    winlayer::EndEndingMessageBoxes();
    winlayer::RpcResumeClientCalls();
}

bool CMailClient::WaitUntilClosed(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    if (timeoutMs == INFINITE) {
        cv_.wait(lock, [this] { return closed_; });
        return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return closed_; });
}

std::vector<ExtensionState> CMailClient::Extensions() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ExtensionState> out;
    for (const auto& l : libraries_) out.push_back(l.state);
    return out;
}

void CMailClient::ThreadMain() {
    threadId_ = GetCurrentThreadId();
    build_ = options_.buildVersion ? options_.buildVersion : ConfiguredBuildVersion();
    HRESULT hr = Logon();
    if (SUCCEEDED(hr)) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = StaticWindowProc;
        wc.lpszClassName = kMainWindowClass;
        wc.hInstance = GetModuleHandleA(nullptr);
        RegisterClassA(&wc);
        mainWindow_ =
            CreateWindowExA(0, kMainWindowClass, "Posteingang - Mail Client", WS_OVERLAPPEDWINDOW,
                            0, 0, 640, 480, nullptr, nullptr, wc.hInstance, this);
        if (!mainWindow_) {
            fprintf(stderr, "mailclient: the main window cannot be made\n");
            hr = E_FAIL;
        }
    }
    if (FAILED(hr)) {
        if (store_) store_->Release(), store_ = nullptr;
        if (session_) session_->Logoff(0, 0, 0), session_->Release(), session_ = nullptr;
        MAPIUninitialize();
        EndStopping();
        std::lock_guard<std::mutex> lock(mu_);
        startResult_ = hr;
        closed_ = true;
        cv_.notify_all();
        return;
    }
    // The window follows the store, whoever changes it (StopNotifications
    // releases the sink at shut-down).
    IMAPIAdviseSink* sink = nullptr;
    ULONG_PTR connection = 0;
    if (HrAllocAdviseSink(&CMailClient::OnStoreChange, this, &sink) == S_OK) {
        store_->Advise(0, nullptr, kStoreChanges, sink, &connection);
        sink->Release();
    }
    if (options_.loadExtensions) InstallExtensions();
    if (options_.serveAutomation) RegisterAutomation(this);
    // IMAPISession::ShowForm shows the message as Display does.
    winlayer::mapi::SetShowFormHandler(
        [this](const std::string&, const std::vector<BYTE>& entryId) {
            return DisplayMessage(entryId) ? S_OK : MAPI_E_NOT_FOUND;
        });
    RefreshFolderList();
    ShowWindow(mainWindow_, SW_SHOW);
    UpdateWindow(mainWindow_);
    starting_ = false;
    // Running before the drop thread starts: it gives back what it takes
    // from a client that does not run. A client stopped while it started
    // takes nothing: the drop folder keeps the mail for the next one.
    running_ = true;
    if (options_.watchDropFolder && !stopRequested_)
        dropThread_ = std::thread([this] { PollDropFolder(); });
    {
        std::lock_guard<std::mutex> lock(mu_);
        startResult_ = S_OK;
    }
    cv_.notify_all();
    if (stopRequested_) PostMessageA(mainWindow_, kMsgStop, 0, 0);

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        // Tab between the lists, Enter on a message (IDOK), as in a dialog.
        if (mainWindow_ && IsDialogMessageA(mainWindow_, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    if (!shutDown_) Shutdown();
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

HRESULT CMailClient::Logon() {
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) return hr;
    std::string profile = options_.profile.empty() ? ConfiguredProfile() : options_.profile;
    if (FAILED(hr = EnsureProfile(profile))) {
        std::string why = StoreFailure(hr, profile);
        if (!why.empty())
            fprintf(stderr, "mailclient: %s\n", why.c_str());
        else
            fprintf(stderr, "mailclient: cannot create the profile \"%s\" (%08X)\n",
                    profile.c_str(), static_cast<unsigned>(hr));
        return hr;
    }
    hr = MAPILogonEx(0, const_cast<char*>(profile.c_str()), nullptr,
                     MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_EXPLICIT_PROFILE, &session_);
    if (FAILED(hr)) {
        fprintf(stderr, "mailclient: logon to \"%s\" failed (%08X)\n", profile.c_str(),
                static_cast<unsigned>(hr));
        return hr;
    }
    if (FAILED(hr = OpenDefaultStore(session_, &store_, &storeId_))) {
        std::string why = StoreFailure(hr, profile);
        if (!why.empty())
            fprintf(stderr, "mailclient: %s\n", why.c_str());
        else
            fprintf(stderr, "mailclient: the profile has no default store (%08X)\n",
                    static_cast<unsigned>(hr));
        return hr;
    }
    if (FAILED(hr = mailclient::InboxId(store_, &inboxId_))) {
        fprintf(stderr, "mailclient: the store has no inbox (%08X)\n", static_cast<unsigned>(hr));
        return hr;
    }
    return S_OK;
}

// Session context at logon, then the viewer's contexts for the main window.
void CMailClient::InstallExtensions() {
    for (auto& entry : ReadRegisteredExtensions()) {
        Library lib;
        lib.entry = entry;
        lib.state.name = entry.name;
        lib.state.library = entry.library;
        lib.module = LoadLibraryA(entry.library.c_str());
        if (!lib.module) {
            fprintf(stderr, "mailclient: extension \"%s\": cannot load %s\n", entry.name.c_str(),
                    entry.library.c_str());
            std::lock_guard<std::mutex> lock(mu_);
            libraries_.push_back(std::move(lib));
            continue;
        }
        auto entryPoint = reinterpret_cast<LPFNEXCHEXTENTRY>(
            GetProcAddress(lib.module, entry.entryName.empty() ? MAKEINTRESOURCEA(entry.ordinal)
                                                               : entry.entryName.c_str()));
        if (!entryPoint) {
            fprintf(stderr, "mailclient: extension \"%s\": %s has no entry point %s\n",
                    entry.name.c_str(), entry.library.c_str(),
                    entry.entryName.empty() ? ("#" + std::to_string(entry.ordinal)).c_str()
                                            : entry.entryName.c_str());
            FreeLibrary(lib.module);
            lib.module = nullptr;
            std::lock_guard<std::mutex> lock(mu_);
            libraries_.push_back(std::move(lib));
            continue;
        }
        lib.state.loaded = true;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mu_);
            libraries_.push_back(std::move(lib));
            index = libraries_.size() - 1;
        }
        for (ULONG context = 1; context <= kContextCount; ++context) {
            if (!entry.contexts[context]) continue;
            IExchExt* ext = entryPoint();
            if (!ext) {
                fprintf(stderr,
                        "mailclient: extension \"%s\": the entry point gave no object for context "
                        "%lu\n",
                        entry.name.c_str(), static_cast<unsigned long>(context));
                continue;
            }
            auto* callback = new CExtCallback(this, context);
            HRESULT hr = ext->Install(callback, context, 0);
            std::lock_guard<std::mutex> lock(mu_);
            Library& l = libraries_[index];
            if (hr == S_OK) {
                contexts_.push_back(Context{context, ext, nullptr, callback, index});
                ++l.holders;
                l.state.installed.push_back(context);
            } else {
                if (FAILED(hr))
                    fprintf(stderr,
                            "mailclient: extension \"%s\": Install in context %lu failed (%08X)\n",
                            entry.name.c_str(), static_cast<unsigned long>(context),
                            static_cast<unsigned>(hr));
                l.state.declined.push_back(context);
                ext->Release();
                callback->Release();
            }
        }
        Library& l = libraries_[index];
        if (l.holders == 0) {  // every context declined
            FreeLibrary(l.module);
            l.module = nullptr;
        }
    }
    InstallViewerCommands();
}

void CMailClient::InstallViewerCommands() {
    for (auto& c : contexts_) {
        if (c.context != EECONTEXT_VIEWER) continue;
        IExchExtCommands* commands = nullptr;
        if (c.ext->QueryInterface(IID_IExchExtCommands, reinterpret_cast<void**>(&commands)) !=
                S_OK ||
            !commands)
            continue;
        c.commands = commands;
        UINT base = nextCommand_;
        TBENTRY toolbar{nullptr, EETBID_STANDARD, 0, 0};
        commands->InstallCommands(c.callback, mainWindow_, menu_, &base, &toolbar, 0, 0);
        if (base < nextCommand_) base = nextCommand_;  // a base is never taken back
        c.firstCommand = nextCommand_;
        c.lastCommand = base;
        std::lock_guard<std::mutex> lock(mu_);
        for (UINT id = c.firstCommand; id < c.lastCommand; ++id)
            libraries_[c.library].state.commands.push_back(id);
        nextCommand_ = base;
    }
    // An extension sets its item apart from the client's with a separator;
    // the Extras menu holds nothing of the client's own above it.
    while (GetMenuItemCount(tools_) > 0 && (GetMenuState(tools_, 0, MF_BYPOSITION) & MF_SEPARATOR))
        DeleteMenu(tools_, 0, MF_BYPOSITION);
    DrawMenuBar(mainWindow_);
}

void CMailClient::Shutdown() {
    shutDown_ = true;
    running_ = false;
    // 1. No more deliveries; what was raised is handled, then nothing more.
    // The drop folder's thread ends first: it stores the batch it has begun
    // (its notifications may need this thread) or gives it back.
    dropStop_ = true;
    if (dropThread_.joinable()) {
        PumpUntil(
            [this] {
                if (dropDone_) return true;
                Sleep(5);
                return false;
            },
            INFINITE);
        dropThread_.join();
    }
    delivering_ = false;
    { std::lock_guard<std::mutex> wait(deliverMu_); }
    if (!PumpUntilNotified(kNotificationWaitMs))
        fprintf(stderr, "mailclient: notifications still pending at shut-down\n");
    if (store_) winlayer::mapi::StopNotifications(store_);
    RevokeAutomation(this);
    winlayer::mapi::SetShowFormHandler(nullptr);
    // 2. Every context's object, the session's last.
    std::vector<Context> contexts;
    {
        std::lock_guard<std::mutex> lock(mu_);
        contexts.swap(contexts_);
    }
    std::stable_partition(contexts.begin(), contexts.end(),
                          [](const Context& c) { return c.context != EECONTEXT_SESSION; });
    std::reverse(contexts.begin(),
                 std::find_if(contexts.begin(), contexts.end(),
                              [](const Context& c) { return c.context == EECONTEXT_SESSION; }));
    for (auto& c : contexts) {
        if (c.commands) c.commands->Release();
        c.ext->Release();
        c.callback->Detach();
        c.callback->Release();
        std::lock_guard<std::mutex> lock(mu_);
        --libraries_[c.library].holders;
    }
    // 3. Log off.
    if (store_) store_->Release(), store_ = nullptr;
    if (session_) {
        session_->Logoff(0, 0, 0);
        session_->Release();
        session_ = nullptr;
    }
    // 4. The libraries.
    for (auto& l : libraries_) {
        if (l.module) FreeLibrary(l.module);
        l.module = nullptr;
    }
    MAPIUninitialize();
    EndStopping();
    if (mainWindow_) {
        DestroyWindow(mainWindow_);
    }
}

LRESULT CALLBACK CMailClient::StaticWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<CMailClient*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (msg == WM_CREATE) {
        self = static_cast<CMailClient*>(reinterpret_cast<CREATESTRUCTA*>(lp)->lpCreateParams);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    return self ? self->WindowProc(hwnd, msg, wp, lp) : DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT CMailClient::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CREATE: {
            mainWindow_ = hwnd;
            menu_ = CreateMenu();
            HMENU file = CreatePopupMenu();
            AppendMenuA(file, MF_STRING, kExitCommand, "&Beenden");
            AppendMenuA(menu_, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&Datei");
            HMENU edit = CreatePopupMenu();
            moveMenu_ = CreatePopupMenu();
            AppendMenuA(edit, MF_POPUP, reinterpret_cast<UINT_PTR>(moveMenu_),
                        "In &Ordner verschieben");
            AppendMenuA(menu_, MF_POPUP, reinterpret_cast<UINT_PTR>(edit), "&Bearbeiten");
            tools_ = CreatePopupMenu();  // the extensions' items only
            AppendMenuA(menu_, MF_POPUP, reinterpret_cast<UINT_PTR>(tools_), "E&xtras");
            SetMenu(hwnd, menu_);
            HINSTANCE inst = GetModuleHandleA(nullptr);
            // Owner-drawn, so that their columns line up on the screen.
            DWORD list = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY |
                         LBS_OWNERDRAWFIXED | LBS_HASSTRINGS;
            folders_ = CreateWindowExA(0, "LISTBOX", "", list, 0, 0, kFolderListWidth, 440, hwnd,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFolderListId)),
                                       inst, nullptr);
            messages_ = CreateWindowExA(
                0, "LISTBOX", "", list, kFolderListWidth, 0, 640 - kFolderListWidth, 440, hwnd,
                reinterpret_cast<HMENU>(static_cast<INT_PTR>(kMessageListId)), inst, nullptr);
            status_ = CreateWindowExA(0, "STATIC", "Bereit", WS_CHILD | WS_VISIBLE | SS_LEFT, 0,
                                      440, 640, kStatusBarHeight, hwnd,
                                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kStatusBarId)),
                                      inst, nullptr);
            LayOut();
            return 0;
        }
        case WM_SIZE:
            LayOut();
            return 0;
        case DM_GETDEFID:  // Enter gives IDOK
            return MAKELONG(IDOK, DC_HASDEFID);
        case WM_DRAWITEM: {
            auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
            if (item && item->CtlType == ODT_LISTBOX) DrawListItem(*item);
            return TRUE;
        }
        case WM_COMMAND: {
            UINT id = LOWORD(wp);
            if (lp && reinterpret_cast<HWND>(lp) == folders_) {
                if (HIWORD(wp) == LBN_SELCHANGE) {
                    LRESULT sel = SendMessageA(folders_, LB_GETCURSEL, 0, 0);
                    if (sel >= 0 && static_cast<size_t>(sel) < folderRows_.size()) {
                        shownFolder_ = folderRows_[static_cast<size_t>(sel)].id;
                        SendMessageA(messages_, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
                        RefreshMessageList();
                    }
                }
                return 0;
            }
            if (lp && reinterpret_cast<HWND>(lp) == messages_) {
                if (HIWORD(wp) == LBN_DBLCLK) OpenSelectedMessage();
                return 0;
            }
            if (lp) return 0;  // other controls' notifications
            if (id == IDOK) {  // Enter
                if (GetFocus() == messages_) OpenSelectedMessage();
                return 0;
            }
            if (id == kExitCommand) {
                PostMessageA(hwnd, kMsgStop, 0, 0);
                return 0;
            }
            if (id >= kFirstMoveCommand && id < kFirstMoveCommand + kMoveCommandCount) {
                MoveSelectedMessage(id);
                return 0;
            }
            for (auto& c : contexts_) {
                if (!c.commands || id < c.firstCommand || id >= c.lastCommand) continue;
                IExchExtCommands* commands = c.commands;
                CExtCallback* callback = c.callback;
                commands->AddRef();
                callback->AddRef();
                ++inCommand_;
                commands->DoCommand(callback, id);
                --inCommand_;
                commands->Release();
                callback->Release();
                if (stopRequested_ && inCommand_ == 0) PostMessageA(hwnd, kMsgStop, 0, 0);
                return 0;
            }
            return 0;
        }
        case WM_MENUSELECT: {
            UINT id = LOWORD(wp);
            char text[256] = "";
            for (auto& c : contexts_) {
                if (!c.commands || id < c.firstCommand || id >= c.lastCommand) continue;
                if (c.commands->QueryHelpText(id, EECQHT_STATUS, text, sizeof text) != S_OK)
                    text[0] = 0;
                text[sizeof text - 1] = 0;
                break;
            }
            SetWindowTextA(status_, text);
            return 0;
        }
        case kMsgRefresh:
            // At most one refresh a second while mail streams in.
            if (GetTickCount() - lastRefresh_ < kRefreshIntervalMs) {
                SetTimer(hwnd, kRefreshTimer, kRefreshIntervalMs, nullptr);
                return 0;
            }
            refreshPending_ = false;
            RefreshFolderList();
            return 0;
        case WM_TIMER:
            if (wp == kRefreshTimer) {
                KillTimer(hwnd, kRefreshTimer);
                refreshPending_ = false;
                RefreshFolderList();
            } else if (wp == kCloseTimer) {
                bool open = CloseOtherWindows(hwnd);
                if (inCommand_ == 0 && !starting_ && (!open || ++closeRounds_ >= kCloseRounds)) {
                    KillTimer(hwnd, kCloseTimer);
                    if (!shutDown_) Shutdown();
                }
            }
            return 0;
        case kMsgDisplay:
            return reinterpret_cast<LRESULT>(
                CreateMessageWindow(*reinterpret_cast<const Bytes*>(lp)));
        case WM_CLOSE:
        case kMsgStop:
            if (shutDown_) return 0;
            // Boxes end and server calls fail at once; the extensions'
            // dialogs and windows close first, as by their close box; then
            // their command returns (a modal dialog's). A stop while the
            // extensions are installed waits for their start to end.
            stopRequested_ = true;
            BeginStopping();
            closeRounds_ = 0;
            if (!CloseOtherWindows(hwnd) && inCommand_ == 0 && !starting_) {
                Shutdown();
                return 0;
            }
            SetTimer(hwnd, kCloseTimer, kCloseIntervalMs, nullptr);
            return 0;
        case WM_DESTROY:
            mainWindow_ = nullptr;
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

LONG STDAPICALLTYPE CMailClient::OnStoreChange(LPVOID self, ULONG, LPNOTIFICATION) {
    static_cast<CMailClient*>(self)->RequestRefresh();
    return 0;
}

void CMailClient::RequestRefresh() {
    HWND main = mainWindow_;
    if (main && !refreshPending_.exchange(true)) PostMessageA(main, kMsgRefresh, 0, 0);
}

namespace {

// Fills a list box again with lines, keeping its first visible line and
// selecting the line at select (none: -1).
void FillList(HWND list, const std::vector<std::string>& lines, int select) {
    LRESULT top = SendMessageA(list, LB_GETTOPINDEX, 0, 0);
    SendMessageA(list, LB_RESETCONTENT, 0, 0);
    for (const auto& l : lines)
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(l.c_str()));
    SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(select), 0);
    if (top > 0) SendMessageA(list, LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
}

// One column of a list line: blanks instead of tabs and line ends.
std::string Cell(const std::string& text) {
    std::string out = text;
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return out;
}

}  // namespace

void CMailClient::RefreshFolderList() {
    if (!folders_ || !store_) return;
    lastRefresh_ = GetTickCount();
    std::vector<FolderListing> folders;
    if (FAILED(ListFolders(store_, &folders))) return;
    auto shown = std::find_if(folders.begin(), folders.end(),
                              [this](const FolderListing& f) { return f.id == shownFolder_; });
    if (shown == folders.end())  // the first time, or the folder went
        shown = std::find_if(folders.begin(), folders.end(),
                             [this](const FolderListing& f) { return f.id == inboxId_; });
    shownFolder_ = shown == folders.end() ? Bytes{} : shown->id;
    std::vector<std::string> lines;
    for (const auto& f : folders) lines.push_back(Cell(f.path) + "\t" + std::to_string(f.count));
    int select = shown == folders.end() ? -1 : static_cast<int>(shown - folders.begin());
    folderRows_ = std::move(folders);
    FillList(folders_, lines, select);
    RebuildMoveMenu();
    RefreshMessageList();
}

// "<folder> - Mail Client", for the folder whose messages are listed.
void CMailClient::UpdateTitle() {
    std::string name;
    for (const auto& f : folderRows_)
        if (f.id == shownFolder_) name = Cell(f.path.substr(f.path.rfind('/') + 1));
    std::string title = (name.empty() ? std::string() : name + " - ") + "Mail Client";
    char now[512] = "";
    GetWindowTextA(mainWindow_, now, sizeof now);
    if (title != now) SetWindowTextA(mainWindow_, title.c_str());
}

void CMailClient::OpenSelectedMessage() {
    LRESULT sel = SendMessageA(messages_, LB_GETCURSEL, 0, 0);
    if (sel < 0 || static_cast<size_t>(sel) >= messageRows_.size()) return;
    if (!CreateMessageWindow(messageRows_[static_cast<size_t>(sel)]))
        SetWindowTextA(status_, "Die Nachricht kann nicht ge\xF6" "ffnet werden");
}

void CMailClient::RefreshMessageList() {
    if (!messages_ || !store_) return;
    UpdateTitle();
    std::vector<MessageListing> listed;
    if (!shownFolder_.empty() && FAILED(ListMessages(store_, shownFolder_, &listed)))
        listed.clear();
    LRESULT sel = SendMessageA(messages_, LB_GETCURSEL, 0, 0);
    Bytes selected = sel >= 0 && static_cast<size_t>(sel) < messageRows_.size()
                         ? messageRows_[static_cast<size_t>(sel)]
                         : Bytes{};
    std::vector<std::string> lines;
    messageRows_.clear();
    int select = -1;
    for (const auto& m : listed) {
        if (!selected.empty() && m.entryId == selected) select = static_cast<int>(lines.size());
        std::string from = m.sender.empty() ? m.senderAddress : m.sender;
        lines.push_back(Cell(TimeText(m.delivered).substr(0, 16)) + "\t" + Cell(from) + "\t" +
                        Cell(m.subject.empty() ? "(kein Betreff)" : m.subject));
        messageRows_.push_back(m.entryId);
    }
    FillList(messages_, lines, select);
}

void CMailClient::RebuildMoveMenu() {
    while (GetMenuItemCount(moveMenu_) > 0) DeleteMenu(moveMenu_, 0, MF_BYPOSITION);
    for (size_t i = 0; i < folderRows_.size() && i < kMoveCommandCount; ++i) {
        std::string text;
        for (char c : Cell(folderRows_[i].path)) text += c == '&' ? "&&" : std::string(1, c);
        AppendMenuA(moveMenu_, MF_STRING, kFirstMoveCommand + static_cast<UINT>(i), text.c_str());
    }
}

void CMailClient::LayOut() {
    if (!mainWindow_ || !folders_ || !messages_ || !status_) return;
    RECT c;
    GetClientRect(mainWindow_, &c);
    int height = std::max(0, static_cast<int>(c.bottom) - kStatusBarHeight);
    int left = std::min(kFolderListWidth, static_cast<int>(c.right) / 2);
    MoveWindow(folders_, 0, 0, left, height, TRUE);
    MoveWindow(messages_, left, 0, c.right - left, height, TRUE);
    MoveWindow(status_, 0, height, c.right, kStatusBarHeight, TRUE);
}

// The lines' columns: a folder and its count at the right edge; a message's
// arrival, sender and subject.
void CMailClient::DrawListItem(const DRAWITEMSTRUCT& item) {
    if (item.itemID == static_cast<UINT>(-1)) return;
    HWND list = item.hwndItem;
    LRESULT len = SendMessageA(list, LB_GETTEXTLEN, item.itemID, 0);
    if (len < 0) return;
    std::string text(static_cast<size_t>(len) + 1, '\0');
    SendMessageA(list, LB_GETTEXT, item.itemID, reinterpret_cast<LPARAM>(text.data()));
    text.resize(strlen(text.c_str()));
    std::vector<std::string> cells;
    for (size_t start = 0;;) {
        size_t tab = text.find('\t', start);
        cells.push_back(text.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    HDC dc = item.hDC;
    // The last row may be partly hidden: it is drawn only down to the
    // list's sunken border, its text where a whole row has it.
    RECT inside;
    GetClientRect(list, &inside);
    InflateRect(&inside, -GetSystemMetrics(SM_CXEDGE), -GetSystemMetrics(SM_CYEDGE));
    RECT shown = item.rcItem;
    shown.bottom = std::min(shown.bottom, inside.bottom);
    if (shown.bottom <= shown.top) return;
    TEXTMETRICA metrics{};
    GetTextMetricsA(dc, &metrics);
    bool selected = (item.itemState & ODS_SELECTED) != 0;
    FillRect(dc, &shown, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    COLORREF oldColor =
        SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
    int oldMode = SetBkMode(dc, TRANSPARENT);
    constexpr int kGap = 8;
    RECT r = shown;
    r.top = item.rcItem.top +
            std::max(0, static_cast<int>(item.rcItem.bottom - item.rcItem.top - metrics.tmHeight) / 2);
    r.left += 2;
    r.right -= 2;
    std::vector<std::pair<RECT, UINT>> columns;
    if (item.CtlID == static_cast<UINT>(kFolderListId)) {
        SIZE digits{};
        GetTextExtentPoint32A(dc, "000000", 6, &digits);
        RECT name = r, count = r;
        count.left = r.right - digits.cx;
        name.right = count.left - kGap;
        columns = {{name, DT_LEFT}, {count, DT_RIGHT}};
    } else {
        SIZE date{};
        GetTextExtentPoint32A(dc, "0000-00-00 00:00", 16, &date);
        RECT arrival = r, sender = r, subject = r;
        arrival.right = r.left + date.cx;
        sender.left = arrival.right + kGap;
        sender.right = sender.left + std::max(0, static_cast<int>(r.right - sender.left)) * 2 / 5;
        subject.left = sender.right + kGap;
        columns = {{arrival, DT_LEFT}, {sender, DT_LEFT}, {subject, DT_LEFT}};
    }
    for (size_t i = 0; i < columns.size() && i < cells.size(); ++i)
        DrawTextA(dc, cells[i].c_str(), -1, &columns[i].first,
                  columns[i].second | DT_SINGLELINE | DT_TOP | DT_NOPREFIX | DT_END_ELLIPSIS);
    SetBkMode(dc, oldMode);
    SetTextColor(dc, oldColor);
    if (item.itemState & ODS_FOCUS) DrawFocusRect(dc, &shown);
}

void CMailClient::MoveSelectedMessage(UINT command) {
    size_t target = command - kFirstMoveCommand;
    LRESULT sel = SendMessageA(messages_, LB_GETCURSEL, 0, 0);
    if (target >= folderRows_.size()) return;
    if (sel < 0 || static_cast<size_t>(sel) >= messageRows_.size()) {
        SetWindowTextA(status_, "Keine Nachricht ausgew\xE4hlt");
        return;
    }
    size_t moved = 0;
    HRESULT hr = MoveMessages(store_, {messageRows_[static_cast<size_t>(sel)]},
                              folderRows_[target].id, &moved);
    std::string status;
    if (SUCCEEDED(hr)) {
        status = "Nach \"" + folderRows_[target].path + "\" verschoben";
    } else {
        char text[64];
        snprintf(text, sizeof text, "Verschieben fehlgeschlagen (%08X)", static_cast<unsigned>(hr));
        status = text;
    }
    SetWindowTextA(status_, status.c_str());
    RefreshFolderList();
}

HRESULT CMailClient::Deliver(std::vector<std::string> messages, DeliveryReport* report,
                             const DeliveryTarget& target) {
    size_t count = messages.size();
    HRESULT hr = MAPI_E_CALL_FAILED;
    std::vector<std::vector<BYTE>> ids;
    {
        std::lock_guard<std::mutex> lock(deliverMu_);
        if (delivering_ && store_)
            hr = StoreMessages(store_, target.folder.empty() ? inboxId_ : target.folder,
                               std::move(messages), target.alsoStore, &ids);
    }
    if (SUCCEEDED(hr)) {
        if (report) {
            report->messages += count;
            for (auto& id : ids) report->entryIds.push_back(std::move(id));
        }
    }
    return hr;
}

HRESULT CMailClient::DeliverFiles(const std::vector<std::string>& paths, DeliveryReport* report,
                                  const DeliveryTarget& target) {
    std::vector<std::string> messages;
    std::string error;
    if (!ReadMessageFiles(paths, &messages, &error)) {
        fprintf(stderr, "mailclient: %s\n", error.c_str());
        return MAPI_E_NOT_FOUND;
    }
    if (messages.empty()) return S_OK;
    return Deliver(std::move(messages), report, target);
}

bool CMailClient::WaitForNotifications(DWORD timeoutMs) {
    if (GetCurrentThreadId() == threadId_) return PumpUntilNotified(timeoutMs);
    return winlayer::mapi::WaitForNotifications(timeoutMs);
}

// ---- the drop folder ----
void CMailClient::PollDropFolder() {
    // Batches an earlier client kept are tried again once, at the start;
    // the client says what it took from earlier clients and what it leaves.
    EarlierBatches earlier{NewDropName("")};
    for (bool first = true; !dropStop_; first = false) {
        TakeMoveRequests(DropDir());
        TakeBatches(*this, &dropStop_, first, first ? &earlier : nullptr);
        if (first) SayEarlierBatches(earlier);
        for (DWORD waited = 0; waited < options_.dropPollMs && !dropStop_; waited += 10) Sleep(10);
    }
    SayWaitingBatches();
    dropDone_ = true;
}

// A move request "<name>.move" is carried out here, so that the client's
// own notifications follow it; its answer goes to "<name>.done".
void CMailClient::TakeMoveRequests(const std::string& drop) {
    namespace fs = std::filesystem;
    const std::string suffix = kMoveRequestSuffix;
    std::vector<fs::path> requests;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(drop, ec)) {
        std::string name = e.path().filename().string();
        if (name.size() > suffix.size() && name[0] != '.' && name.ends_with(suffix) &&
            e.is_regular_file(ec))
            requests.push_back(e.path());
    }
    std::sort(requests.begin(), requests.end());
    for (const auto& r : requests) {
        auto age = fs::file_time_type::clock::now() - fs::last_write_time(r, ec);
        if (ec || age > std::chrono::milliseconds(kMoveRequestWaitMs)) {  // its sender gave up
            fs::remove(r, ec);
            continue;
        }
        std::string text, result;
        MoveRequest request;
        if (!winlayer::ReadWholeFile(r.string(), text) || !ParseMoveRequest(text, &request)) {
            result = "ERR the move request cannot be read";
        } else {
            std::lock_guard<std::mutex> lock(deliverMu_);
            result =
                delivering_ && store_ ? CarryOutMove(store_, request) : "ERR the client is closing";
        }
        std::string name = r.filename().string();
        name.resize(name.size() - suffix.size());
        winlayer::WriteFileAtomically(drop + "/" + name + ".done", result + "\n");
        fs::remove(r, ec);
    }
}

// ---- showing a message ----

HWND CMailClient::DisplayMessage(const std::vector<BYTE>& entryId) {
    if (!mainWindow_) return nullptr;
    if (GetCurrentThreadId() == threadId_) return CreateMessageWindow(entryId);
    // Windows of the client belong to its own thread: ask it and wait.
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutA(mainWindow_, kMsgDisplay, 0, reinterpret_cast<LPARAM>(&entryId),
                             SMTO_NORMAL, 30000, &result))
        return nullptr;
    return reinterpret_cast<HWND>(result);
}

namespace {

// A message window: its text fills it, whatever size it is given; Esc
// closes it, wherever in it the focus is.
LRESULT CALLBACK MessageWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SIZE)
        MoveWindow(GetDlgItem(hwnd, kMessageTextId), 0, 0, LOWORD(lp), HIWORD(lp), TRUE);
    if (msg == WM_KEYDOWN && wp == VK_ESCAPE) {
        PostMessageA(hwnd, WM_CLOSE, 0, 0);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// The message's text, an edit that hands Esc to its window. The window
// answers the key itself, so it closes whichever loop takes the key: the
// client's, or the modal loop of an extension's dialog that is open meanwhile.
LRESULT CALLBACK MessageTextProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_KEYDOWN && wp == VK_ESCAPE)
        return SendMessageA(GetParent(hwnd), msg, wp, lp);
    auto edit = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    return CallWindowProcA(edit, hwnd, msg, wp, lp);
}

}  // namespace

HWND CMailClient::CreateMessageWindow(const std::vector<BYTE>& entryId) {
    if (!store_) return nullptr;
    std::string text;
    if (FAILED(ShowMessage(store_, entryId, &text))) return nullptr;
    static bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = MessageWindowProc;
        wc.lpszClassName = kMessageWindowClass;
        wc.hInstance = GetModuleHandleA(nullptr);
        return RegisterClassA(&wc) != 0;
    }();
    (void)registered;
    std::string subject;
    LPUNKNOWN unk = nullptr;
    if (SUCCEEDED(OpenById(store_, entryId, 0, &unk))) {
        LPSPropValue v = nullptr;
        auto* m = static_cast<IMessage*>(static_cast<void*>(unk));
        if (HrGetOneProp(m, PR_SUBJECT, &v) == S_OK && v->Value.lpszA) subject = v->Value.lpszA;
        MAPIFreeBuffer(v);
        m->Release();
    }
    std::string caption =
        (subject.empty() ? std::string("(kein Betreff)") : subject) + " - Nachricht";
    HINSTANCE inst = GetModuleHandleA(nullptr);
    HWND w = CreateWindowExA(0, kMessageWindowClass, caption.c_str(), WS_OVERLAPPEDWINDOW, 40, 40,
                             600, 400, nullptr, nullptr, inst, nullptr);
    if (!w) return nullptr;
    // The text as the store keeps it (Windows-1252), CR LF between lines.
    std::string shown;
    for (char c : ToStoreText(text)) {
        if (c == '\n') shown += '\r';
        shown += c;
    }
    HWND body = CreateWindowExA(
        0, "EDIT", shown.c_str(), WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | WS_VSCROLL,
        0, 0, 600, 400, w, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kMessageTextId)), inst,
        nullptr);
    if (body)
        SetWindowLongPtrA(body, GWLP_USERDATA,
                          SetWindowLongPtrA(body, GWLP_WNDPROC,
                                            reinterpret_cast<LONG_PTR>(MessageTextProc)));
    ShowWindow(w, SW_SHOW);
    return w;
}

}  // namespace mailclient
