// The filter core's members, its settings in the registry and in the hidden
// settings message, and Save.
#include "FilterCore.h"

#include <mapiutil.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ErrorNames.h"
#include "Tools.h"
#include "winlayer/mapi.h"

namespace {

// Text values longer than this cannot be read.
constexpr DWORD kRegTextBuffer = 256;

bool IsFolder(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

CFilterCore::CFilterCore()
    : NameSpamFolder("Posteingang - Junk"), NameVirusFolder("Posteingang - Virus") {
    InitializeCriticalSection(&settingsLock);
    InitializeCriticalSection(&startLock);
    InitializeCriticalSection(&noticeLock_);
}

CFilterCore::~CFilterCore() {
    // Whatever Shutdown did not release yet; the databases close with their
    // members (good mail first).
    ReleaseObjects(true);
    if (hamFolders) MAPIFreeBuffer(hamFolders);
    if (spamFolders) MAPIFreeBuffer(spamFolders);
    hamFolders = spamFolders = nullptr;
    DeleteCriticalSection(&noticeLock_);
    DeleteCriticalSection(&startLock);
    DeleteCriticalSection(&settingsLock);
}

void CFilterCore::ReleaseObjects(bool all) {
    // Each step on its own: a failure with one object does not keep the others.
    auto guarded = [](auto&& step) {
        try {
            step();
        } catch (...) {
        }
    };
    if (all) {
        guarded([&] {
            if (session) session->Release();
            session = nullptr;
        });
    }
    guarded([&] { junkFolder.Release(); });
    guarded([&] { virusFolder.Release(); });
    guarded([&] { inbox.Release(); });
    if (all) {
        guarded([&] { store.Release(); });
        guarded([&] {
            if (adviseSink) adviseSink->Release();
            adviseSink = nullptr;
        });
    }
    // The rule and sort folders are MAPI objects too.
    guarded([&] { rules.RemoveAll(); });
    guarded([&] {
        sortFolders.SetFolders({});
        sortFolders.SetSession(nullptr);
    });
}

// ---- small helpers ----

std::string FolderOfPath(const char* path) {
    std::string p = path ? path : "";
    size_t cut = p.find_last_of(PATH_SEPARATOR_CHAR);
    return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

std::string EscapeLogText(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

bool CFilterCore::ParseThreshold(const char* text, double* value) {
    if (!text) return false;
    while (*text == ' ' || *text == '\t') ++text;
    if (!*text) return false;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end) return false;
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) return false;
    *value = v;
    return true;
}

int32_t CFilterCore::CheckedNumEvents(int32_t value) {
    return value < 0 || value > kMaxNumEvents ? kFallbackNumEvents : value;
}

FilterSettings CFilterCore::Settings() {
    CSettingsLock guard(*this);
    FilterSettings s;
    s.UseAutosort = UseAutosort;
    s.UseBayes = UseBayes;
    s.UseBlacklist = UseBlacklist;
    s.CreateLog = CreateLog;
    s.RemoveHTML = RemoveHTML;
    s.markSubject = markSubject;
    s.Notify = Notify;
    s.NumEvents = CheckedNumEvents(NumEvents);
    double t = SpamPropability;
    s.SpamPropability = std::isfinite(t) && t >= 0.0 && t <= 1.0 ? t : kDefaultSpamPropability;
    return s;
}

// ---- the registry table ----

LONG CFilterCore::ExchangeRegString(HKEY key, int direction, const char* name, CString& member) {
    if (direction == 1) {
        return RegSetValueExA(key, name, 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(member.GetString()),
                              static_cast<DWORD>(member.GetLength() + 1));
    }
    char buffer[kRegTextBuffer];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    if (r != ERROR_SUCCESS) return r;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    // The stored bytes need not end in a NUL; the text ends at the first one.
    size_t n = strnlen(buffer, size < sizeof buffer ? size : sizeof buffer - 1);
    if (n >= sizeof buffer) n = sizeof buffer - 1;
    member = CString(buffer, static_cast<int>(n));
    return ERROR_SUCCESS;
}

LONG CFilterCore::ExchangeRegDword(HKEY key, int direction, const char* name, int32_t& member) {
    if (direction == 1) {
        DWORD v = static_cast<DWORD>(member);
        return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    DWORD v = 0;
    DWORD size = sizeof v;
    DWORD type = 0;
    LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    if (r != ERROR_SUCCESS) return r;
    if (type != REG_DWORD || size != sizeof v) return ERROR_INVALID_DATA;
    member = static_cast<int32_t>(v);
    return ERROR_SUCCESS;
}

LONG CFilterCore::ExchangeRegBool(HKEY key, int direction, const char* name, bool& member) {
    int32_t v = member ? 1 : 0;
    LONG r = ExchangeRegDword(key, direction, name, v);
    if (direction == 0 && r == ERROR_SUCCESS) member = v != 0;
    return r;
}

LONG CFilterCore::ExchangeRegistry(HKEY key, int direction) {
    // The settings lock is never held while the store is used (the sort
    // folders' exchange below): the new-mail batch holds the store and then
    // takes the settings lock.
    LONG first = ERROR_SUCCESS;
    auto row = [&](LONG r) {
        if (direction == 1 && r != ERROR_SUCCESS && first == ERROR_SUCCESS) first = r;
    };
    {
        CSettingsLock guard(*this);
        char text[64];
        std::snprintf(text, sizeof text, "%f", SpamPropability);
        CString threshold(text);
        row(ExchangeRegString(key, direction, "PathSpam", PathSpam));
        row(ExchangeRegDword(key, direction, "Notify", Notify));
        row(ExchangeRegString(key, direction, "SpamPropability", threshold));
        row(ExchangeRegString(key, direction, "Server", Server));
        row(ExchangeRegDword(key, direction, "NumEvents", NumEvents));
        row(ExchangeRegString(key, direction, "NameSpamFolder", NameSpamFolder));
        row(ExchangeRegString(key, direction, "NameVirusFolder", NameVirusFolder));
        row(ExchangeRegBool(key, direction, "CreateLog", CreateLog));
        row(ExchangeRegBool(key, direction, "RemoveHTML", RemoveHTML));
        row(ExchangeRegBool(key, direction, "RemoveHTMLPicture", RemoveHTMLPicture));
        row(ExchangeRegBool(key, direction, "RemoveHTMLScrip", RemoveHTMLScrip));
        row(ExchangeRegBool(key, direction, "RemoveHTMLJunk", RemoveHTMLJunk));
        row(ExchangeRegBool(key, direction, "CheckInbox", CheckInbox));
        row(ExchangeRegBool(key, direction, "UseBayes", UseBayes));
        row(ExchangeRegBool(key, direction, "UseBlacklist", UseBlacklist));
        row(ExchangeRegBool(key, direction, "UseAutosort", UseAutosort));
        if (direction == 0) {
            double v;
            if (ParseThreshold(threshold, &v)) SpamPropability = v;
        }
    }

    sortFolders.SetSession(session);
    auto exchange = [&] { sortFolders.ExchangeSortFolders(key, direction); };
    if (store)
        winlayer::mapi::RunStoreBatch(store.Get(), exchange);
    else
        exchange();
    return first;
}

void CFilterCore::LoadSettings() {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key) != ERROR_SUCCESS &&
        RegOpenKeyA(HKEY_CURRENT_USER, "\\" SPINDREL_SETTINGS_KEY, &key) != ERROR_SUCCESS)
        return;
    ExchangeRegistry(key, 0);
    RegCloseKey(key);
}

void CFilterCore::GetFolderListTags(CGenMapiPropPtr& message) {
    ULONG ham = message.GetIDFromName(&PS_PUBLIC_STRINGS, u"HamFolders", PT_MV_BINARY, MAPI_CREATE);
    ULONG spam =
        message.GetIDFromName(&PS_PUBLIC_STRINGS, u"SpamFolders", PT_MV_BINARY, MAPI_CREATE);
    CSettingsLock guard(*this);
    hamFoldersTag = ham;
    spamFoldersTag = spam;
}

// ---- Save ----

bool CFilterCore::SaveWordDatabases(bool saved[2]) {
    CDatabaseLock good(&hamDatabase.lock);
    CDatabaseLock junk(&junkDatabase.lock);
    saved[1] = junkDatabase.Save() == 1;
    saved[0] = hamDatabase.Save() == 1;
    return saved[0] && saved[1];
}

CFilterCore::WordFileState CFilterCore::WordFileStateOf(CWordDatabase& database) {
    CDatabaseLock guard(&database.lock);
    return database.FileState();
}

bool CFilterCore::GivesNoVerdict(CWordDatabase& database) {
    return ::GivesNoVerdict(WordFileStateOf(database));
}

std::string CFilterCore::WordFileNotice(CWordDatabase& database) {
    WordFileState state = WordFileStateOf(database);
    if (state == WordFileState::Sound) return "";
    int which = &database == &junkDatabase ? 1 : 0;
    if (problemTold[which].exchange(true)) return "";
    std::string path;
    {
        CDatabaseLock guard(&database.lock);
        path = database.path;
    }
    bool serverScores = false;
    {
        CSettingsLock guard(*this);
        serverScores = serverUsable && !Server.IsEmpty();
    }
    // What is lost with the file and what learns it again: without a
    // server a file made anew relearns every mail of its kind, marked or
    // not, at the next "Train filter"; "Train all" would learn the other
    // kind's mail twice. While the server learns, its file is the one the
    // markers speak of: the local file relearns only without the server.
    const std::string kind = which ? "junk mail" : "good mail";
    const std::string folders = which ? "the junk folder and the junk training folders"
                                      : "the inbox and the good-mail training folders";
    const std::string train =
        "in the Spindrel window, \"Train filter\" (\"Filter Trainieren\") and then "
        "\"Trainieren\" (not \"Train all\", \"Alles Trainieren\")";
    const std::string remade =
        serverScores
            ? "A deleted file is made anew, empty, at the next start; what the filter had learnt "
              "from " + kind + " is then lost in it. While the filter server Korvane learns the "
              "mail, training does not learn those mails into it again (Korvane holds them "
              "already and would count them twice); it learns the mails trained from then on. To "
              "learn every mail of " + folders + " into it again, clear the server in the "
              "settings, start the mail client again, then " + train + ", then set the server "
              "again. Korvane's own " +
              (which ? "srvjunk.dat" : "srvmail.dat") +
              ", when deleted, is made anew at Korvane's next start without Spindrel knowing: "
              "mails marked as trained are not learnt into it again."
            : "A deleted file is made anew, empty, at the next start; what the filter had learnt "
              "from " + kind + " is then lost until, " + train + " learn every mail of " +
              folders + " again.";
    const std::string verdicts =
        serverScores
            ? "While the filter server Korvane scores the mail, this changes no verdict; whenever "
              "Spindrel scores locally, it files no mail by its word statistics until the file is "
              "put right (rules, blacklists and sort folders go on)"
            : "Until the file is put right, Spindrel files no mail by its word statistics (rules, "
              "blacklists and sort folders go on)";
    std::string problem, todo;
    switch (state) {
        case WordFileState::Damaged:
            problem = "Word file damaged: " + path;
            todo =
                "Close the mail client, then put back a copy of the file or delete it. " + remade;
            break;
        case WordFileState::NotOpened:
            problem = "Word file cannot be opened: " + path;
            todo =
                "Close the mail client, then make it a file that can be read and written, or "
                "remove what lies there. " +
                remade;
            break;
        default:
            problem = "Word file cannot be written: " + path;
            todo = "Close the mail client and allow writing to the file.";
            break;
    }
    std::string text;
    switch (state) {
        case WordFileState::Damaged:
            text = "The word file " + path + " is damaged. " + verdicts +
                   "; nothing is trained into it and it is never written. " + todo;
            break;
        case WordFileState::NotOpened:
            text = "The word file " + path + " cannot be opened (" +
                   (IsFolder(path) ? "a folder lies there" : "it cannot be read and written") +
                   "). " + verdicts + "; nothing is trained into it. " + todo;
            break;
        default:
            text = "The word file " + path +
                   " cannot be written. Spindrel scores mail with it but does not train into it. " +
                   todo;
            break;
    }
    // The log line says what the box says to do.
    std::string line = problem + ". " + todo;
    LogMessage("%s", line.c_str());
    if (Settings().CreateLog) {
        CStringArray lines;
        lines.Add(CString(line.c_str()));
        WriteLog("(word files)", lines);
    }
    return text;
}

void CFilterCore::QueueWordFileNotice(CWordDatabase& database) {
    std::string text = WordFileNotice(database);
    if (text.empty()) return;
    CDatabaseLock guard(&noticeLock_);
    pendingNotices_.push_back(text);
}

void CFilterCore::ShowWordFileNotices() {
    std::vector<std::string> texts;
    {
        CDatabaseLock guard(&noticeLock_);
        texts.swap(pendingNotices_);
    }
    for (const std::string& text : texts) MessageBoxA(nullptr, text.c_str(), "Spindrel", MB_OK);
}

void CFilterCore::OpenWordDatabases() {
    CWordDatabase* databases[2] = {&hamDatabase, &junkDatabase};
    const CString* paths[2] = {&mailPath, &junkPath};
    for (int i = 0; i < 2; ++i) {
        CWordDatabase& db = *databases[i];
        {
            // A file that was not sound is opened again: the user may have
            // put it right since. A sound one keeps what it learnt.
            CDatabaseLock guard(&db.lock);
            IndexDescriptor& index = db.index;
            if (index.open && !index.damaged && !index.readOnly) continue;
            if (index.open) DiscardIndex(&index);
            db.Open(*paths[i]);
        }
        problemTold[i] = false;
    }
}

bool CFilterCore::Save() {
    // Failures are collected and shown once every lock is free again.
    std::vector<CMAPIException> failures;
    bool saved[2];
    SaveWordDatabases(saved);
    // A file that is not sound is never written: its notice says so, once.
    std::vector<std::string> notices;
    CWordDatabase* databases[2] = {&hamDatabase, &junkDatabase};
    for (int i = 1; i >= 0; --i) {
        if (saved[i]) continue;
        if (WordFileStateOf(*databases[i]) != WordFileState::Sound) {
            std::string text = WordFileNotice(*databases[i]);
            if (!text.empty()) notices.push_back(text);
        } else {
            std::string path;
            {
                CDatabaseLock guard(&databases[i]->lock);
                path = databases[i]->path;
            }
            failures.emplace_back(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT),
                                  ("CWordDatabase::Save " + path).c_str());
        }
    }
    HKEY key = nullptr;
    LONG r = RegCreateKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key);
    if (r != ERROR_SUCCESS) r = RegCreateKeyA(HKEY_CURRENT_USER, "\\" SPINDREL_SETTINGS_KEY, &key);
    if (r == ERROR_SUCCESS) {
        LONG w = ExchangeRegistry(key, 1);
        if (w != ERROR_SUCCESS) failures.emplace_back(HRESULT_FROM_WIN32(w), "RegSetValueExA");
        RegCloseKey(key);
    } else {
        failures.emplace_back(HRESULT_FROM_WIN32(r), "RegCreateKeyA");
    }

    // The training folders are copied under the settings lock and written
    // without it (the store is never used under the settings lock).
    typedef std::vector<std::vector<BYTE>> FolderList;
    FolderList lists[2];
    {
        CSettingsLock guard(*this);
        SPropValue* values[2] = {hamFolders, spamFolders};
        for (int i = 0; i < 2; ++i) {
            if (!values[i] || PROP_TYPE(values[i]->ulPropTag) != PT_MV_BINARY) continue;
            const SBinaryArray& a = values[i]->Value.MVbin;
            for (ULONG k = 0; k < a.cValues; ++k)
                lists[i].emplace_back(a.lpbin[k].lpb, a.lpbin[k].lpb + a.lpbin[k].cb);
        }
    }
    try {
        if (!session) throw CMAPIException(MAPI_E_NOT_INITIALIZED, "CFilterCore::Save");
        session->AddRef();
        IMAPISessionPtr wrap(session);
        IMAPIFolderPtr folder(wrap.OpenInbox());
        IMAPIPropPtr message =
            OpenAssociatedMessage(folder, SPINDREL_SETTINGS_SUBJECT, SPINDREL_SETTINGS_CLASS, true);
        if (!message) throw CMAPIException(MAPI_E_NOT_FOUND, "OpenAssociatedMessage");
        GetFolderListTags(message);
        const ULONG tags[2] = {hamFoldersTag, spamFoldersTag};
        // An empty list is written as an empty value, so a folder the user
        // removed does not come back with the next start.
        for (int i = 0; i < 2; ++i) {
            std::vector<SBinary> bins;
            for (auto& b : lists[i]) bins.push_back({static_cast<ULONG>(b.size()), b.data()});
            SPropValue v{};
            v.ulPropTag = CHANGE_PROP_TYPE(tags[i], PT_MV_BINARY);
            v.Value.MVbin.cValues = static_cast<ULONG>(bins.size());
            v.Value.MVbin.lpbin = bins.empty() ? nullptr : bins.data();
            HrCheck(HrSetOneProp(message.Get(), &v));
        }
        message.SaveProps();
        HrCheck(message->SaveChanges(0));
    } catch (const CMAPIException& e) {
        failures.push_back(e);
    }
    for (const std::string& text : notices) MessageBoxA(nullptr, text.c_str(), "Spindrel", MB_OK);
    for (const auto& e : failures) e.ReportError("");
    return failures.empty() && saved[0] && saved[1];
}
