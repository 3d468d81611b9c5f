// The stand-in mail client: a MAPI profile in the machine directory, the
// registered extensions installed in their contexts, a main window with the
// store's folders and the chosen folder's messages (kept up to date by the
// store's notifications), a command that moves a message and the extensions'
// menu items, and delivery of Internet messages into the inbox as a
// transport would.
//
// The client's own thread is its user-interface thread: it logs on, installs
// the extensions, owns the main window and shuts down. Start() returns once
// all of that is done, so a test (or the program) drives it from any other
// thread, with the window system's driver as a user would.
#pragma once

#include <exchext.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Delivery.h"
#include "Extensions.h"
#include "Store.h"

namespace mailclient {

// The build number GetVersion answers unless the machine directory sets one.
inline constexpr ULONG kDefaultBuildVersion = 0x000D0FA0;
// HKEY_LOCAL_MACHINE key of the client's own settings: "BuildVersion"
// (REG_DWORD) and "Profile" (REG_SZ).
inline constexpr const char* kClientKey = "SOFTWARE\\Spindrel\\MailClient";
inline constexpr const char* kDefaultProfile = "MailClient";
// The main window's class, its menu and controls.
inline constexpr const char* kMainWindowClass = "MailClientMain";
inline constexpr const char* kMessageWindowClass = "MailClientMessage";
// The Tools menu ("Extras") holds the extensions' items; GetMenuPos answers
// it for this command, by which extensions find it.
inline constexpr UINT kToolsCommand = 134;
inline constexpr UINT kExitCommand = 57665;  // "Beenden" in "Datei"
// "Bearbeiten" / "In Ordner verschieben": one command per folder, in the
// order of the folder list, moving the selected message there.
inline constexpr UINT kFirstMoveCommand = 300;
inline constexpr UINT kMoveCommandCount = 500;
inline constexpr UINT kFirstExtensionCommand = 1000;
inline constexpr int kStatusBarId = 100;   // static: the status-bar text
inline constexpr int kFolderListId = 101;  // list box: "<folder>\t<count>"
// List box: the messages of the folder chosen in the folder list,
// "<arrival>\t<sender>\t<subject>" (store text).
inline constexpr int kMessageListId = 102;
inline constexpr int kMessageTextId = 200;  // edit of a message window: the message as text

// Settings of the machine directory.
LONG SetBuildVersion(ULONG version);
LONG SetConfiguredProfile(const std::string& profile);
ULONG ConfiguredBuildVersion();
std::string ConfiguredProfile();

// The folder of the client's files in the machine directory, and its drop
// folder, from which a running client takes new mail.
std::string ClientDir();
std::string DropDir();

// Creates the profile with its store ("Posteingang", "Postausgang",
// "Gesendete Objekte", "Gelöschte Objekte") unless it exists.
HRESULT EnsureProfile(const std::string& profile);

struct ClientOptions {
    std::string profile;     // empty: ConfiguredProfile()
    ULONG buildVersion = 0;  // 0: ConfiguredBuildVersion()
    bool loadExtensions = true;
    bool watchDropFolder = false;  // take batches from DropDir() (mailclient run)
    DWORD dropPollMs = 100;
    bool serveAutomation = true;  // register "Outlook.Application"
};

// What the client did with one registered extension.
struct ExtensionState {
    std::string name, library;
    bool loaded = false;
    std::vector<ULONG> installed;  // contexts whose object the client keeps
    std::vector<ULONG> declined;
    std::vector<UINT> commands;  // menu items it added (InstallCommands)
};

class CExtCallback;

class CMailClient {
public:
    explicit CMailClient(ClientOptions options = {});
    ~CMailClient();
    CMailClient(const CMailClient&) = delete;
    CMailClient& operator=(const CMailClient&) = delete;

    // Logs on, installs the extensions and shows the main window on the
    // client's thread. S_OK once running; a failed logon ends the thread.
    // While it waits, stopAsked is asked every 100 ms: once it holds, the
    // client stops as by Stop() as soon as it has started (the boxes and
    // calls an extension waits in at start-up end as at a stop), and takes
    // nothing from the drop folder.
    HRESULT Start(const std::function<bool()>& stopAsked = {});
    // Closes the client: ends every message box open or shown from now on
    // (on any thread) with the answer that changes nothing, makes the RPC
    // calls its extensions wait in fail as over a lost connection, closes
    // the extensions' windows as their close box does and waits for their
    // command to return, stops delivering (a batch
    // of the drop folder it has not begun to store goes back; it waits for
    // the notifications raised so far), releases every extension context,
    // logs off, unloads the libraries. Idempotent; also what closing the main
    // window does.
    void Stop();
    // Blocks until the client has shut down (the main window was closed);
    // false when the time ran out first.
    bool WaitUntilClosed(DWORD timeoutMs = INFINITE);
    bool Running() const { return running_; }

    HWND MainWindow() const { return mainWindow_; }
    DWORD ThreadId() const { return threadId_; }
    // Borrowed while running.
    IMAPISession* Session() const { return session_; }
    IMsgStore* Store() const { return store_; }
    std::vector<BYTE> InboxId() const { return inboxId_; }
    std::vector<BYTE> StoreId() const { return storeId_; }
    ULONG BuildVersion() const { return build_; }
    std::vector<ExtensionState> Extensions() const;

    // Delivers messages into the inbox (or the target's folder): one store
    // transaction and one fnevNewMail batch; all or none.
    HRESULT Deliver(std::vector<std::string> messages, DeliveryReport* report = nullptr,
                    const DeliveryTarget& target = {});
    // Reads files (single messages, mbox files, Maildir folders) and delivers
    // them as one batch.
    HRESULT DeliverFiles(const std::vector<std::string>& paths, DeliveryReport* report = nullptr,
                         const DeliveryTarget& target = {});
    // Until every notification raised so far has been handled by its sink.
    bool WaitForNotifications(DWORD timeoutMs = 10000);

    // Shows a message (entry identifier in the default store) in a message
    // window on the client's thread; the window's handle, or null.
    HWND DisplayMessage(const std::vector<BYTE>& entryId);

private:
    friend class CExtCallback;
    void ThreadMain();
    HRESULT Logon();
    void InstallExtensions();
    void InstallViewerCommands();
    void Shutdown();  // on the client's thread
    // Any thread: boxes and RPC calls end from now until the shut-down.
    void BeginStopping();
    void EndStopping();
    void RefreshFolderList();
    void RefreshMessageList();
    void RebuildMoveMenu();
    void RequestRefresh();  // any thread: the lists are read again soon
    void MoveSelectedMessage(UINT command);
    void OpenSelectedMessage();
    void UpdateTitle();
    void LayOut();
    void DrawListItem(const DRAWITEMSTRUCT& item);
    static LONG STDAPICALLTYPE OnStoreChange(LPVOID self, ULONG count, LPNOTIFICATION);
    void PollDropFolder();
    void TakeMoveRequests(const std::string& drop);
    LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK StaticWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    HWND CreateMessageWindow(const std::vector<BYTE>& entryId);

    struct Context {
        ULONG context;
        IExchExt* ext = nullptr;
        IExchExtCommands* commands = nullptr;
        CExtCallback* callback = nullptr;
        size_t library;
        UINT firstCommand = 0, lastCommand = 0;  // [first, last)
    };
    struct Library {
        ExtensionEntry entry;
        HMODULE module = nullptr;
        int holders = 0;
        ExtensionState state;
    };

    ClientOptions options_;
    ULONG build_ = kDefaultBuildVersion;
    std::thread thread_;
    DWORD threadId_ = 0;
    std::atomic<bool> running_{false};
    bool closed_ = false;
    bool shutDown_ = false;
    HRESULT startResult_ = E_PENDING;
    mutable std::mutex mu_;
    std::condition_variable cv_;

    IMAPISession* session_ = nullptr;
    IMsgStore* store_ = nullptr;
    std::vector<BYTE> storeId_, inboxId_;
    HWND mainWindow_ = nullptr;
    HWND status_ = nullptr, folders_ = nullptr, messages_ = nullptr;
    HMENU menu_ = nullptr, tools_ = nullptr, moveMenu_ = nullptr;
    // What the lists show: the folders (and the move commands' targets), the
    // folder whose messages are listed, and those messages.
    std::vector<FolderListing> folderRows_;
    std::vector<Bytes> messageRows_;
    Bytes shownFolder_;
    UINT nextCommand_ = kFirstExtensionCommand;
    std::vector<Library> libraries_;
    std::vector<Context> contexts_;  // in install order
    std::atomic<bool> delivering_{true};
    std::mutex deliverMu_;
    std::thread dropThread_;
    std::atomic<bool> dropStop_{false};
    std::atomic<bool> dropDone_{false};
    std::atomic<bool> refreshPending_{false};
    DWORD lastRefresh_ = 0;
    int inCommand_ = 0;
    // Until the extensions are installed: a stop then waits for the start.
    bool starting_ = true;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> stopping_{false};
    int closeRounds_ = 0;
};

}  // namespace mailclient
