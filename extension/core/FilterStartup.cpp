// Start-up of the filter core for a mail session, and its shut-down.
#include <mapiutil.h>

#include <cstring>

#include "DlgNewMail.h"
#include "FilterCore.h"
#include "FilterServerClient.h"

namespace {

// The word that start-up removes from the junk database.
const char kRemovedJunkWord[] = "rivadevov";

void RemoveKey(CWordDatabase& db, const char* word) {
    CDatabaseLock guard(&db.lock);
    if (!db.index.open) return;
    IndexEntry e;
    if (SetIndexKey(&e, word)) DeleteKey(&e, &db.index);
}

// HrGetOneProp of a multi-valued binary; null when it cannot be read or
// has another type.
SPropValue* ReadFolderList(IMAPIProp* message, ULONG tag) {
    SPropValue* v = nullptr;
    if (FAILED(HrGetOneProp(message, CHANGE_PROP_TYPE(tag, PT_MV_BINARY), &v)) || !v)
        return nullptr;
    if (PROP_TYPE(v->ulPropTag) != PT_MV_BINARY) {
        MAPIFreeBuffer(v);
        return nullptr;
    }
    return v;
}

}  // namespace

void CFilterCore::Init() {
    // 1. Data files beside the library.
    if (libraryPath.IsEmpty()) {
        char path[1024] = {0};
        DWORD n = GetModuleFileNameA(WinlayerThisModule(), path, sizeof path);
        if (n > 0 && n < sizeof path) libraryPath = path;
    }
    std::string folder = FolderOfPath(libraryPath);
    mailPath = (folder + PATH_SEPARATOR_STR "mail.dat").c_str();
    junkPath = (folder + PATH_SEPARATOR_STR "junk.dat").c_str();
    rulesPath = (folder + PATH_SEPARATOR_STR "rules.inf").c_str();

    // 2. The word databases (a missing file is created). A file that is not
    // sound is named at the end, once the settings say whether to log.
    OpenWordDatabases();

    // 3. The settings; NumEvents is checked before anything uses it.
    LoadSettings();
    {
        CSettingsLock guard(*this);
        NumEvents = CheckedNumEvents(NumEvents);
    }

    // 4. The store, its folders, the advise, the rules and the training
    // folders. Notices that arrive meanwhile wait for the end of this step.
    bool failed = false;
    CMAPIException failure(S_OK, nullptr);
    EnterCriticalSection(&startLock);
    try {
        if (!session) throw CMAPIException(MAPI_E_INVALID_OBJECT, "CFilterCore::Init");
        session->AddRef();
        IMAPISessionPtr wrap(session);
        store.Attach(wrap.OpenDefaultStore());
        if (store) {
            IMAPIFolderPtr root = store._getIPMRoot();
            CString spamName, virusName;
            {
                CSettingsLock guard(*this);
                spamName = NameSpamFolder;
                virusName = NameVirusFolder;
            }
            junkFolder.Attach(root.CreateFolder(FOLDER_GENERIC, spamName, "", OPEN_IF_EXISTS));
            virusFolder.Attach(root.CreateFolder(FOLDER_GENERIC, virusName, "", OPEN_IF_EXISTS));
            inbox = store.GetReceiveFolder("");
            theNewMailDialog.SetSession(session, store.Get());
            if (!adviseConnection) {
                IMAPIAdviseSink* sink = nullptr;
                HrCheck(HrAllocAdviseSink(&CFilterCore::OnNewMail, this, &sink));
                ULONG_PTR connection = 0;
                HRESULT hr = store->Advise(0, nullptr, fnevNewMail, sink, &connection);
                if (FAILED(hr)) {
                    sink->Release();
                    throw CMAPIException(hr, "IMsgStore::Advise");
                }
                if (adviseSink) adviseSink->Release();
                adviseSink = sink;
                adviseConnection = connection;
            }
            rules.Load(rulesPath, root);
        }
        IMAPIFolderPtr settingsFolder(wrap.OpenInbox());
        IMAPIPropPtr message = OpenAssociatedMessage(settingsFolder, SPINDREL_SETTINGS_SUBJECT,
                                                     SPINDREL_SETTINGS_CLASS, true);
        if (message) {
            GetFolderListTags(message);
            SPropValue* ham = ReadFolderList(message.Get(), hamFoldersTag);
            SPropValue* spam = ReadFolderList(message.Get(), spamFoldersTag);
            CSettingsLock guard(*this);
            if (hamFolders) MAPIFreeBuffer(hamFolders);
            if (spamFolders) MAPIFreeBuffer(spamFolders);
            hamFolders = ham;
            spamFolders = spam;
        }
    } catch (const CMAPIException& e) {
        failed = true;
        failure = e;
    }
    initDone_ = true;
    LeaveCriticalSection(&startLock);
    if (failed) failure.ReportError("Can not open default folders");

    // 6. The word start-up removes from the junk database.
    RemoveKey(junkDatabase, kRemovedJunkWord);

    // 7. The filter server.
    CString server;
    {
        CSettingsLock guard(*this);
        server = Server;
    }
    if (!server.IsEmpty()) {
        serverUsable = 1;
        InitClient(server);
    }

    // Told last, when the filter already runs.
    for (CWordDatabase* db : {&hamDatabase, &junkDatabase}) {
        std::string text = WordFileNotice(*db);
        if (!text.empty()) MessageBoxA(nullptr, text.c_str(), "Spindrel", MB_OK);
    }
}

void CFilterCore::Shutdown() {
    // The advise ends first, so that no notice runs into what follows. A
    // failed Unadvise keeps the store, the sink and the session alive: the
    // store may still call the sink.
    bool unadvised = true;
    try {
        if (store && adviseConnection) {
            if (FAILED(store->Unadvise(adviseConnection)))
                unadvised = false;
            else
                adviseConnection = 0;
        }
    } catch (...) {
        unadvised = false;
    }
    ReleaseObjects(unadvised);
    theNewMailDialog.Release();
}
