// CFilterCore: the extension's one filter core. It owns the settings, both
// local word databases, the default store with its inbox, junk and virus
// folders, the new-mail advise, the rules with their blacklist zones, the
// sort folders and the extra training folders. Dialogs and workers read and
// change its members directly and call Save.
//
// Locks (take them in this order, never the other way round):
//   settingsLock  the settings members, hamFolders/spamFolders and their
//                 tags. Recursive. Dialogs hold it (CSettingsLock) while
//                 they change members; the pipeline takes a snapshot
//                 (Settings()) under it at the start of every message.
//   the sort folders and the rules guard themselves (a rule pass and a
//                 reload, a sender look-up and a new set of folders).
//   hamDatabase.lock, then junkDatabase.lock   a scoring pass, a save.
// serverUsable is atomic; it is read and written whole without a lock.
#pragma once

#include <afxcoll.h>
#include <mapix.h>
#include <winreg.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "MapiPtr.h"
#include "MailCompare.h"
#include "SortFolders.h"
#include "WordDatabase.h"

// The settings key below HKEY_CURRENT_USER.
#define SPINDREL_SETTINGS_KEY "Software\\Dunmorrow\\Spindrel"
// The hidden settings message in the inbox's associated contents.
#define SPINDREL_SETTINGS_SUBJECT "Spindrel"
#define SPINDREL_SETTINGS_CLASS "IPM.Spindrel"

constexpr double kDefaultSpamPropability = 0.9;
constexpr int32_t kDefaultNumEvents = 30;
// NumEvents outside 0..kMaxNumEvents is replaced by kFallbackNumEvents.
constexpr int32_t kMaxNumEvents = 200;
constexpr int32_t kFallbackNumEvents = 15;

// The settings one message is filtered with, read together under the
// settings lock.
struct FilterSettings {
    bool UseAutosort = false;
    bool UseBayes = false;
    bool UseBlacklist = false;
    bool CreateLog = false;
    bool RemoveHTML = false;
    bool markSubject = false;
    int32_t Notify = 0;
    int32_t NumEvents = kDefaultNumEvents;
    double SpamPropability = kDefaultSpamPropability;
};

class CFilterCore {
public:
    CFilterCore();
    virtual ~CFilterCore();
    CFilterCore(const CFilterCore&) = delete;
    CFilterCore& operator=(const CFilterCore&) = delete;

    // ---- settings ----
    // direction 1 saves the members into the open key, 0 loads them. On
    // save: ERROR_SUCCESS, or the first failing write's error (the other
    // rows are written all the same).
    LONG ExchangeRegistry(HKEY key, int direction);
    LONG ExchangeRegString(HKEY key, int direction, const char* name, CString& member);
    LONG ExchangeRegDword(HKEY key, int direction, const char* name, int32_t& member);
    LONG ExchangeRegBool(HKEY key, int direction, const char* name, bool& member);
    // Loads the settings from the registry (a missing key keeps every default).
    void LoadSettings();
    void GetFolderListTags(CGenMapiPropPtr& message);
    // Saves both databases, the registry settings and the training folders
    // of the hidden settings message. Every failure is shown in a message
    // box; true when everything was saved.
    bool Save();
    // Saves both word databases (the good-mail lock first); saved[kind]
    // (0 good mail, 1 junk) says which one the file holds now. True when
    // both were saved.
    bool SaveWordDatabases(bool saved[2]);
    // What is wrong with a word database's file (WordDatabase.h).
    using WordFileState = ::WordFileState;
    WordFileState WordFileStateOf(CWordDatabase& database);
    // True while the database can give no Bayes verdict (damaged or not open).
    bool GivesNoVerdict(CWordDatabase& database);
    // For a database whose file is not sound, the first time it is asked
    // for since the file was opened: writes the log line and gives the text
    // of the box that tells the user which file it is and what to do. Else
    // empty.
    std::string WordFileNotice(CWordDatabase& database);
    // Boxes of word file notices that were found on a thread that may not
    // show one then (the new-mail road); ShowWordFileNotices shows them.
    void QueueWordFileNotice(CWordDatabase& database);
    void ShowWordFileNotices();

    // A threshold as typed or stored: true and *value for a finite number
    // from 0 to 1, false (value untouched) for anything else.
    static bool ParseThreshold(const char* text, double* value);
    // NumEvents as used: outside 0..200 it is 15.
    static int32_t CheckedNumEvents(int32_t value);
    FilterSettings Settings();

    // ---- start-up ----
    // Brings the core into working order for the session in `session`.
    void Init();
    // Ends the advise and releases every MAPI object the core holds.
    void Shutdown();

    // ---- pipeline ----
    // What a batch of the new-mail road shows once the store is let go:
    // the messages to announce in the new-mail window and the subjects of
    // failed moves into sort folders.
    struct AfterBatch {
        std::vector<IMessagePtr> notices;
        std::vector<std::string> failedMoves;
    };
    // after: when given, what the message has to show is added there
    // instead of being shown at once.
    void FilterMessage(IMessagePtr& message, AfterBatch* after = nullptr);
    bool CheckDnsBlacklists(CStringArray& reasons, IMessagePtr& message);
    void ReloadRules();
    // The advise sink's callback; context is the CFilterCore.
    static LONG STDAPICALLTYPE OnNewMail(LPVOID context, ULONG count, LPNOTIFICATION notifications);

    // ---- scoring and learning ----
    double ClassifyMessage(IMessagePtr& message, CStringArray& reasons);
    // kind 0 good mail, 1 junk. 0 when the mail was learnt, on the server
    // or locally; else the server is there but refused to learn it (its word
    // file is damaged, say): the error code it answered. The mail is then
    // learnt nowhere, which the log says.
    LONG LearnMessage(int kind, IMessagePtr& message);

    // ---- HTML step ----
    void MoveHtmlToAttachment(IMessagePtr& message, bool junk);
    int CheckVirusAttachments(IMessagePtr& message, CStringArray& log);

    // The extension library's own path; Init fills it when empty (tests set
    // it to place the data files and the log elsewhere).
    CString libraryPath;

    std::atomic<int32_t> serverUsable{0};
    bool CheckInbox = false;
    bool UseBayes = false;
    bool UseBlacklist = false;
    bool UseAutosort = false;
    CSortFolderList sortFolders;
    CString mailPath;
    CString junkPath;
    CString rulesPath;
    CString Server;
    IMAPIAdviseSink* adviseSink = nullptr;
    ULONG_PTR adviseConnection = 0;
    CFilterRuleList rules;
    double SpamPropability = kDefaultSpamPropability;
    int32_t NumEvents = kDefaultNumEvents;
    bool CreateLog = false;
    bool RemoveHTML = false;
    bool RemoveHTMLPicture = false;
    bool RemoveHTMLScrip = false;
    bool RemoveHTMLJunk = false;
    bool markSubject = false;
    CString NameSpamFolder;
    CString NameVirusFolder;
    CWordDatabase junkDatabase;
    CWordDatabase hamDatabase;
    IMsgStorePtr store;
    IMAPIFolderPtr inbox;
    IMAPIFolderPtr virusFolder;
    IMAPIFolderPtr junkFolder;
    CString PathSpam;
    int32_t Notify = 0;
    IMAPISession* session = nullptr;
    SPropValue* hamFolders = nullptr;
    SPropValue* spamFolders = nullptr;
    ULONG hamFoldersTag = 0;
    ULONG spamFoldersTag = 0;

    CRITICAL_SECTION settingsLock;
    // Held by Init from before the advise until the rules and the training
    // folders are loaded; new-mail notices wait on it.
    CRITICAL_SECTION startLock;

private:
    // Releases the MAPI objects the core holds; the store, the sink and the
    // session only with all.
    void ReleaseObjects(bool all);
    // One notice of a new mail: opens it and filters it; every failure is
    // caught and logged.
    void FilterNotified(const NOTIFICATION& n, AfterBatch* after);
    void WriteLog(const CString& subject, const CStringArray& reasons);
    void MoveToJunkFolder(IMessagePtr& message, const FilterSettings& s, const CString& subject,
                          CStringArray& reasons);
    bool ClassifyOnServerPath(IMessagePtr& message, int32_t numEvents, double* probability);
    // Opens both databases, or opens again one whose file was not sound.
    void OpenWordDatabases();
    bool initDone_ = false;
    std::atomic<bool> problemTold[2] = {false, false};
    CRITICAL_SECTION noticeLock_;
    std::vector<std::string> pendingNotices_;
};

// Holds the core's settings lock for a scope.
class CSettingsLock : public CDatabaseLock {
public:
    explicit CSettingsLock(CFilterCore& core) : CDatabaseLock(&core.settingsLock) {}
};

// The folder part of a file path (up to its last separator), or empty.
std::string FolderOfPath(const char* path);
// A text from mail made safe for one log line: CR, LF and other control
// characters escaped.
std::string EscapeLogText(const char* text);
