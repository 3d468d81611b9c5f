/*
 * The main window of a mail filter. It shows the ham and junk word-database counts and the
 * filter's check boxes, and it starts training and sorting runs. Each run works on a worker thread
 * while a modal progress dialog is open. Training learns each unmarked message of the inbox, junk
 * folder and extra ham/spam folders into a word database, saves the databases, and only then sets
 * a named-property marker on those messages in batched store commits. Sorting walks the inbox,
 * applies autosort, classification and rules, and moves high-scoring messages to the junk folder.
 * A process-wide flag admits one run at a time; the worker clears busy when it finishes, and abort
 * is polled between messages.
 */
#include "DlgMain.h"

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "DlgProgress.h"
#include "ErrorNames.h"
#include "FilterCore.h"
#include "IndexFile.h"
#include "MAPIException.h"
#include "MapiValues.h"
#include "WordDatabase.h"
#include "res/main_resource.h"
#include "winlayer/mapi.h"

// Static counters shared by every window: opened counts DoModal calls, and inboxRuns counts
// SortFolder calls, including those that CoreReady then refuses.
std::atomic<int> CDlgMain::opened{0};
std::atomic<int> CDlgMain::inboxRuns{0};
// Optional hooks, null when unused. The training and sorting loops test abort right after
// beforeMessage, so a hook that sets abort stops the run before that row is touched.
void (*CDlgMain::beforeMessage)(CDlgMain*, int) = nullptr;
void (*CDlgMain::beforeLearn)(CDlgMain*, IMessagePtr&) = nullptr;

namespace {

const char kAppName[] = "Spindrel";
const char kHomepage[] = "https://spindrel.example.org/";
const char kTrainCaption[] = "Spindrel - Training filter";
const char kSortCaption[] = "Spindrel - Sorting E-Mails";
// A printf format filled in TrainWorker: %d is the number of refused learns and %s the name of the
// last refusal code.
const char kRefusedLearnsText[] =
    "The Spindrel server refused to learn %d mails (%s). They are not marked as trained: train "
    "again once the server's word file is repaired.";
const char kBusyText[] = "Spindrel is already training or sorting mails. Please wait until it has finished.";
const char kNotReadyText[] =
    "Spindrel could not open the mailbox, its inbox or its junk folder at start-up; "
    "training and sorting are not possible.";
// Messages worked on in one durable store commit.
constexpr int kBatchSize = 64;

// One run of the process at a time, over every main window.
std::atomic<bool> g_runActive{false};

// The trained marker's tag on the object (added to the name map when
// missing).
ULONG TrainedTag(CGenMapiPropPtr& object) {
    // MAPI_CREATE makes the store assign an id when the name is new, so this succeeds on a store
    // that has never seen the marker. The marker is always read and written as PT_LONG.
    return object.GetIDFromName(&PS_PUBLIC_STRINGS, u"ZelIsTrained", PT_LONG, MAPI_CREATE);
}

// Column 1 holds the marker in every table queried here with PR_ENTRYID and the marker tag. A row
// without the marker carries another type, so only an explicit PT_LONG value of 1 counts as
// trained.
bool RowMarked(const CRowSet& rows, ULONG row) {
    CPropValue v = rows.GetProp(row, 1);
    return v.Type() == PT_LONG && v.GetLong() == 1;
}

// Opens through the folder with best access so that SaveChanges can follow. Any object that is not
// a message is released before the throw, so the caller gets either a message or a CMAPIException
// and never a dangling reference.
IMessagePtr OpenMessage(IMAPIFolderPtr& folder, const SBinary& id) {
    IMessage* message = nullptr;
    ULONG type = 0;
    HrCheck(folder->OpenEntry(id.cb, reinterpret_cast<ENTRYID*>(id.lpb), &IID_IMessage, MAPI_BEST_ACCESS,
                              &type, reinterpret_cast<IUnknown**>(&message)));
    if (type != MAPI_MESSAGE) {
        message->Release();
        throw CMAPIException(MAPI_E_INVALID_TYPE, "CDlgMain::OpenMessage");
    }
    return IMessagePtr(message);
}

// Consumes the caller's reference: object is released whether or not QueryInterface succeeds, and
// the result holds only the interface's own reference. A null object or a non-folder throws
// MAPI_E_INVALID_TYPE.
IMAPIFolderPtr QueryFolder(IUnknown* object) {
    IMAPIFolder* folder = nullptr;
    HRESULT hr = object ? object->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&folder))
                        : MAPI_E_NOT_FOUND;
    if (object) object->Release();
    if (hr != S_OK || !folder) throw CMAPIException(MAPI_E_INVALID_TYPE, "CDlgMain::OpenFolder");
    return IMAPIFolderPtr(folder);
}

// id holds the raw entry-identifier bytes. Opening through the session reaches a folder of any
// store, and QueryFolder then checks that it is a folder and takes the reference.
IMAPIFolderPtr OpenSessionFolder(IMAPISession* session, const std::string& id) {
    SBinary bin{static_cast<ULONG>(id.size()), reinterpret_cast<BYTE*>(const_cast<char*>(id.data()))};
    IUnknown* object = nullptr;
    ULONG type = 0;
    HrCheck(session->OpenEntry(bin.cb, reinterpret_cast<ENTRYID*>(bin.lpb), nullptr, MAPI_BEST_ACCESS,
                               &type, &object));
    return QueryFolder(object);
}

// The entry identifiers of a multi-valued binary, copied (read under the
// settings lock, used after it).
std::vector<std::string> EntryIds(const SPropValue* value) {
    // A null value or one of any other type gives an empty list. A binary with a null pointer
    // becomes an empty string, which ApplySortFolderChoice counts as a failure and
    // OpenSessionFolder cannot open.
    std::vector<std::string> ids;
    if (!value || PROP_TYPE(value->ulPropTag) != PT_MV_BINARY) return ids;
    for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
        const SBinary& b = value->Value.MVbin.lpbin[i];
        ids.emplace_back(reinterpret_cast<const char*>(b.lpb), b.lpb ? b.cb : 0);
    }
    return ids;
}

// Removes one index key under the database's lock. Nothing happens when the index is closed or
// when SetIndexKey rejects the word.
void RemoveJunkKey(CWordDatabase& db, const char* word) {
    CDatabaseLock guard(&db.lock);
    if (!db.index.open) return;
    IndexEntry e;
    if (SetIndexKey(&e, word)) DeleteKey(&e, &db.index);
}

// The AfxBeginThread entry for training. param is the window that RunWorker passes.
unsigned TrainThreadProc(void* param) {
    static_cast<CDlgMain*>(param)->TrainWorker();
    return 0;
}

// skipTrained is set by SortFolder before RunWorker starts this thread.
unsigned SortThreadProc(void* param) {
    auto* window = static_cast<CDlgMain*>(param);
    window->SortWorker(window->skipTrained);
    return 0;
}

}  // namespace

// ---- folder lists ----

long CFolderRefList::AddFolder(IMAPIFolderPtr folder) {
    // Missing properties give an empty name or a zero count. The count is returned so that callers
    // can sum a progress range.
    CFolderRef ref;
    ref.name = folder.GetStringPropOrEmpty(PR_DISPLAY_NAME);
    ref.messageCount = folder.GetLongPropOrZero(PR_CONTENT_COUNT);
    ref.folder = folder;
    folders.push_back(ref);
    return ref.messageCount;
}

// Depth-first, with each folder listed before its children, and the total includes every
// descendant's PR_CONTENT_COUNT. For example, a folder of 10 messages with two subfolders of 3 and
// 0 yields three list entries and returns 13. Rows without a binary id and entries that fail to
// open are skipped, but an entry that opens and is not a folder makes QueryFolder throw out of the
// whole walk.
long CFolderRefList::AddFolderTree(IMAPIFolderPtr folder) {
    long total = AddFolder(folder);
    if (!folder.GetLongPropOrZero(PR_SUBFOLDERS)) return total;
    IMAPITablePtr table(folder._rawHierrarchyTable());
    CRowSet rows(QueryAllRows(table.Get(), 1, PR_ENTRYID));
    for (ULONG i = 0; i < rows.Count(); ++i) {
        CPropValue id = rows.GetProp(i, 0);
        if (id.Type() != PT_BINARY) continue;
        const SBinary& bin = id.value->Value.bin;
        IUnknown* object = nullptr;
        ULONG type = 0;
        if (folder->OpenEntry(bin.cb, reinterpret_cast<ENTRYID*>(bin.lpb), nullptr, MAPI_BEST_ACCESS, &type,
                              &object) != S_OK)
            continue;
        total += AddFolderTree(QueryFolder(object));
    }
    return total;
}

// ---- the window ----

BEGIN_MESSAGE_MAP(CDlgMain, CDialog)
    ON_BN_CLICKED(IDC_BUTTON_TRAIN, OnButtonTrain)
    ON_BN_CLICKED(IDC_BUTTON_SORT, OnButtonSort)
    ON_BN_CLICKED(IDC_BUTTON_SETTINGS, OnButtonSettings)
    ON_BN_CLICKED(IDC_BUTTON_COUNT, OnButtonCount)
    ON_BN_CLICKED(IDC_BUTTON_SORTFOLDERS, OnButtonSortFolders)
    ON_BN_CLICKED(IDC_CHECK_BAYES, OnCheckBayes)
    ON_BN_CLICKED(IDC_CHECK_BLACKLIST, OnCheckBlacklist)
    ON_BN_CLICKED(IDC_CHECK_AUTOSORT, OnCheckAutosort)
    ON_BN_CLICKED(IDC_CHECK_NOTIFY, OnCheckNotify)
    ON_COMMAND(ID_RETRAIN_ALL, OnButtonRetrainAll)
    ON_COMMAND(ID_HOMEPAGE, OnButtonHomepage)
    ON_COMMAND_RANGE(IDC_LOGO1, IDC_LOGO4, OpenHomepage)
END_MESSAGE_MAP()

CDlgMain::CDlgMain(CFilterCore* c, CWnd* parent) : CDialog(IDD_MAIN, parent), core(c) {}

// Destroys a window made with Create, as in RunStartupInboxCheck, before the CDialog base is torn
// down.
CDlgMain::~CDlgMain() {
    if (m_hWnd) DestroyWindow();
}

INT_PTR CDlgMain::DoModal() {
    ++opened;
    return CDialog::DoModal();
}

void CDlgMain::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_CHECK_BLACKLIST, checkBlacklist);
    DDX_Control(dx, IDC_CHECK_BAYES, checkBayes);
    DDX_Control(dx, IDC_CHECK_AUTOSORT, checkAutosort);
    DDX_Control(dx, IDC_CHECK_NOTIFY, checkNotify);
    DDX_Control(dx, IDC_STATIC_HAMCOUNT, staticHamCount);
    DDX_Control(dx, IDC_STATIC_JUNKCOUNT, staticJunkCount);
}

// Settings are read under the settings lock. The two static texts hold printf formats with two
// integers each. They are captured here, before UpdateCounters first overwrites those texts.
BOOL CDlgMain::OnInitDialog() {
    CDialog::OnInitDialog();
    {
        CSettingsLock guard(*core);
        checkNotify.SetCheck(core->Notify ? BST_CHECKED : BST_UNCHECKED);
        checkBayes.SetCheck(core->UseBayes ? BST_CHECKED : BST_UNCHECKED);
        checkBlacklist.SetCheck(core->UseBlacklist ? BST_CHECKED : BST_UNCHECKED);
        checkAutosort.SetCheck(core->UseAutosort ? BST_CHECKED : BST_UNCHECKED);
    }
    staticHamCount.GetWindowText(hamFormat);
    staticJunkCount.GetWindowText(junkFormat);
    UpdateCounters();
    return TRUE;
}

// Does nothing without a window, as when Create fails in RunStartupInboxCheck. Each database is
// read under its own lock, and the two locks are never held together.
void CDlgMain::UpdateCounters() {
    if (!m_hWnd) return;
    int hamMails, hamWords, junkMails, junkWords;
    {
        CDatabaseLock guard(&core->hamDatabase.lock);
        hamMails = core->hamDatabase.numMails;
        hamWords = core->hamDatabase.distinctWords;
    }
    {
        CDatabaseLock guard(&core->junkDatabase.lock);
        junkMails = core->junkDatabase.numMails;
        junkWords = core->junkDatabase.distinctWords;
    }
    CString text;
    text.Format(hamFormat, hamMails, hamWords);
    ::SetDlgItemTextA(m_hWnd, IDC_STATIC_HAMCOUNT, text);
    text.Format(junkFormat, junkMails, junkWords);
    ::SetDlgItemTextA(m_hWnd, IDC_STATIC_JUNKCOUNT, text);
}

int CDlgMain::CountWords(CWordDatabase& database) {
    // The whole walk holds the database's lock: any other use of the index
    // would move its position.
    CDatabaseLock guard(&database.lock);
    if (!database.index.open) return 0;
    int n = 0;
    IndexEntry e;
    // Returns 0 when the index is closed or FirstKey does not return 1. Otherwise n is the number
    // of NextKey calls that returned 1.
    if (FirstKey(&database.index) != 1) return 0;
    while (NextKey(&e, &database.index) == 1) ++n;
    return n;
}

// Junk is counted before ham. Each count is written back under its database's lock, and then both
// are shown.
void CDlgMain::OnButtonCount() {
    int junk = CountWords(core->junkDatabase);
    {
        CDatabaseLock guard(&core->junkDatabase.lock);
        core->junkDatabase.distinctWords = junk;
    }
    int ham = CountWords(core->hamDatabase);
    {
        CDatabaseLock guard(&core->hamDatabase.lock);
        core->hamDatabase.distinctWords = ham;
    }
    UpdateCounters();
}

// The setting is written under the settings lock, and core->Save runs only after that lock is
// released.
void CDlgMain::SaveCheck(CButton& box, bool& setting) {
    {
        CSettingsLock guard(*core);
        setting = box.GetCheck() != BST_UNCHECKED;
    }
    core->Save();
}

void CDlgMain::OnCheckBayes() { SaveCheck(checkBayes, core->UseBayes); }
void CDlgMain::OnCheckBlacklist() { SaveCheck(checkBlacklist, core->UseBlacklist); }
void CDlgMain::OnCheckAutosort() { SaveCheck(checkAutosort, core->UseAutosort); }
void CDlgMain::OnCheckNotify() {}

// Unlike the other boxes, which are saved on each click, Notify is stored only when the window is
// closed with OK.
void CDlgMain::OnOK() {
    {
        CSettingsLock guard(*core);
        core->Notify = checkNotify.GetCheck() == BST_CHECKED ? 1 : 0;
    }
    core->Save();
    EndDialog(IDOK);
}

void CDlgMain::OnButtonTrain() {
    CDlgTrain dialog(this);
    dialog.owner = this;
    dialog.DoModal();
}

void CDlgMain::OnButtonSort() {
    SortFolder(core->inbox, false);
}

void CDlgMain::OnButtonSettings() {
    RunSettingsDialog(*core, this);
    UpdateCounters();
}

// Retraining ignores existing markers (trainAll) and keeps the current subfolder choice.
void CDlgMain::OnButtonRetrainAll() {
    CString text;
    text.LoadString(IDS_RETRAIN_ALL);
    if (MessageBox(text, kAppName, MB_YESNO) == IDYES) StartTraining(true, subfolders);
}

void CDlgMain::OnButtonHomepage() {}

// Handles the range of logo controls; the control id is ignored.
void CDlgMain::OpenHomepage(UINT) {
    ShellExecuteA(m_hWnd, "open", kHomepage, nullptr, nullptr, SW_SHOWNORMAL);
}

void CDlgMain::OnButtonSortFolders() {
    // The browser's input: the entry identifiers of the sort folders in
    // list order; one that cannot be read gets an empty entry.
    std::vector<std::string> ids;
    for (IMAPIFolderPtr& folder : core->sortFolders.GetFolders()) {
        try {
            CBinary id = folder.GetBinaryProp(PR_ENTRYID);
            SBinary bin = id.AsSBinary();
            ids.emplace_back(reinterpret_cast<const char*>(bin.lpb), bin.lpb ? bin.cb : 0);
        } catch (const CMAPIException&) {
            ids.emplace_back();
        }
    }
    // The value is built in one MAPI allocation chain, so the single MAPIFreeBuffer at the end
    // frees the array and every binary. The property id is 0 because only the type matters to the
    // browser.
    SPropValue* checked = nullptr;
    if (MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&checked)) != S_OK) return;
    memset(checked, 0, sizeof *checked);
    checked->ulPropTag = PROP_TAG(PT_MV_BINARY, 0);
    // With no ids, memset leaves cValues 0 and lpbin null, so the browser sees nothing checked.
    if (!ids.empty()) {
        SBinary* bins = nullptr;
        if (MAPIAllocateMore(static_cast<ULONG>(sizeof(SBinary) * ids.size()), checked,
                             reinterpret_cast<void**>(&bins)) == S_OK) {
            for (size_t i = 0; i < ids.size(); ++i) {
                bins[i].cb = static_cast<ULONG>(ids[i].size());
                bins[i].lpb = nullptr;
                // An empty id or a failed allocation leaves a zero-length entry at that position,
                // so the positions still match the list order.
                if (!ids[i].empty() &&
                    MAPIAllocateMore(bins[i].cb, checked, reinterpret_cast<void**>(&bins[i].lpb)) == S_OK)
                    memcpy(bins[i].lpb, ids[i].data(), ids[i].size());
                else
                    bins[i].cb = 0;
            }
            checked->Value.MVbin.cValues = static_cast<ULONG>(ids.size());
            checked->Value.MVbin.lpbin = bins;
        }
    }
    SPropValue* chosen = nullptr;
    INT_PTR result = BrowseSortFolders(*core, checked, &chosen, this);
    // Both values are freed whatever the browser's answer.
    if (result == IDOK && chosen) {
        // For example, three checked folders where one id is empty give failed = 1, the notice is
        // shown, and the two others become the sort folders.
        int failed = ApplySortFolderChoice(*core, chosen);
        if (failed > 0) {
            CString text;
            text.Format("%d of the chosen folders could not be opened and are not used as sort folders.", failed);
            ShowMessage(static_cast<const char*>(text));
        }
    }
    // The browser may hand back the same buffer it was given, which must then be freed only once.
    if (chosen && chosen != checked) MAPIFreeBuffer(chosen);
    MAPIFreeBuffer(checked);
}

// Every id that cannot be opened, or any id when there is no session, is counted in the return
// value. SetFolders runs even when nothing opened, so an empty choice clears the sort folders.
int ApplySortFolderChoice(CFilterCore& core, const SPropValue* chosen) {
    std::vector<IMAPIFolderPtr> folders;
    int failed = 0;
    for (const std::string& id : EntryIds(chosen)) {
        try {
            if (!core.session || id.empty()) throw CMAPIException(MAPI_E_INVALID_ENTRYID, "ApplySortFolderChoice");
            folders.push_back(OpenSessionFolder(core.session, id));
        } catch (const CMAPIException&) {
            ++failed;
        }
    }
    // Collects the senders, then replaces the list under its own lock.
    core.sortFolders.SetFolders(folders);
    return failed;
}

// ---- runs ----

void CDlgMain::ShowMessage(const std::string& text) {
    ::MessageBoxA(m_hWnd, text.c_str(), kAppName, MB_OK);
}

// All five of core, session, store, inbox and junk folder must be present; otherwise the user is
// told once and no run starts.
bool CDlgMain::CoreReady() {
    if (core && core->session && core->store && core->inbox && core->junkFolder) return true;
    ShowMessage(kNotReadyText);
    return false;
}

bool CDlgMain::RunWorker(const char* caption, unsigned (*proc)(void*)) {
    bool expected = false;
    // compare_exchange admits exactly one run across all windows. A second request only gets the
    // busy notice.
    if (!g_runActive.compare_exchange_strong(expected, true)) {
        ShowMessage(kBusyText);
        return false;
    }
    CDlgProgress dialog(this);
    dialog.captionText = caption;
    dialog.owner = this;
    // progressDialog points to this local dialog. Workers use it only while busy, and it is reset
    // before the dialog leaves scope.
    progressDialog = &dialog;
    busy = true;
    abort = false;
    bool started = false;
    // The progress dialog starts the worker through this callback. started records whether
    // AfxBeginThread returned a thread, and busy is cleared at once when it did not, so the wait
    // below cannot hang.
    dialog.start = [this, proc, &started] {
        started = AfxBeginThread(proc, this) != nullptr;
        if (!started) busy = false;
    };
    dialog.DoModal();
    // The dialog never ends under a running worker; should its window have
    // failed to open, no worker started.
    if (!started) busy = false;
    // A worker that still runs after the dialog closed is asked to stop.
    abort = abort || busy;
    // Should it still run, the worker may be sending to this thread.
    while (busy) {
        MSG m;
        while (::PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&m);
        Sleep(10);
    }
    // Cleared before the global flag, so a new run never finds a stale progress dialog.
    progressDialog = nullptr;
    g_runActive = false;
    return started;
}

void CDlgMain::StartTraining(bool all, bool withSubfolders) {
    if (!CoreReady()) return;
    // Members read by the worker thread; they are set before RunWorker starts it.
    trainAll = all;
    subfolders = withSubfolders;
    RunWorker(kTrainCaption, TrainThreadProc);
}

void CDlgMain::SortFolder(IMAPIFolderPtr, bool skip) {
    // Counted before the readiness check, so refused calls are included too.
    ++inboxRuns;
    if (!CoreReady()) return;
    skipTrained = skip;
    RunWorker(kSortCaption, SortThreadProc);
}

void CDlgMain::TrainWorker() {
    // Counts only this run's refusals, which are reported after the loops.
    refusedLearns = 0;
    try {
        std::vector<std::string> ham, spam;
        {
            CSettingsLock guard(*core);
            ham = EntryIds(core->hamFolders);
            spam = EntryIds(core->spamFolders);
        }
        // A marker means "learnt into the file that training learns into
        // now". While the server learns, that is the server's file, which
        // this side cannot see made anew; a local file made anew then
        // forgets no marker, or the server would count those mails twice.
        if (!trainAll && !core->serverUsable.load()) {
            ForgetMarkersOfNewFile(0, ham);
            if (!abort) ForgetMarkersOfNewFile(1, spam);
        }
        if (!abort) TrainFolder(0, core->hamDatabase, core->inbox);
        if (!abort) TrainFolder(1, core->junkDatabase, core->junkFolder);
        // kind 0 is ham and 1 is spam, matching the database chosen. An extra folder that fails to
        // open or train is passed over silently.
        for (int kind = 0; kind < 2; ++kind) {
            for (const std::string& id : kind == 0 ? ham : spam) {
                if (abort) break;
                try {
                    IMAPIFolderPtr folder = OpenSessionFolder(core->session, id);
                    TrainFolder(kind, kind == 0 ? core->hamDatabase : core->junkDatabase, folder);
                } catch (...) {
                }
            }
        }
    } catch (...) {
    }
    // Refusals are reported once per run, with the code of the last one.
    if (refusedLearns > 0) {
        CString text;
        text.Format(kRefusedLearnsText, refusedLearns, GetErrorName(static_cast<HRESULT>(lastRefusal)));
        ShowMessage(static_cast<const char*>(text));
    }
    UpdateCounters();
    // Reached even after any exception, because the catch above swallows it; RunWorker waits for
    // this flag.
    busy = false;
}

void CDlgMain::TrainFolder(int kind, CWordDatabase& database, IMAPIFolderPtr folder) {
    CFolderRefList list;
    // The progress range is the sum of PR_CONTENT_COUNT over the listed folders, subfolders
    // included when chosen.
    long total = subfolders ? list.AddFolderTree(folder) : list.AddFolder(folder);
    if (progressDialog) progressDialog->SetRange(static_cast<int>(total));
    for (CFolderRef& ref : list.folders) {
        try {
            TrainMessages(kind, database, ref.folder);
        } catch (...) {
            // Also a folder that went away or cannot be read: reported, and
            // the next one is taken.
            CString text;
            text.Format("Crash training folder %s", ref.name.c_str());
            ShowMessage(static_cast<const char*>(text));
        }
        if (abort) break;
    }
    // After the folder list, a fixed key is removed from the junk index, and core->Save runs even
    // after an abort.
    RemoveJunkKey(core->junkDatabase, "rivadevov");
    core->Save();
}

void CDlgMain::TrainMessages(int kind, CWordDatabase& database, IMAPIFolderPtr& folder) {
    // A damaged or missing word file shows its notice and the folder is skipped, so nothing is
    // learnt or marked.
    if (RefuseUnsoundFile(database)) return;
    ULONG marker = TrainedTag(folder);
    IMAPITablePtr table(folder._rawContentsTable());
    // Column 0 is the entry id and column 1 the marker, as RowMarked expects.
    CRowSet rows(QueryAllRows(table.Get(), 2, PR_ENTRYID, marker));
    if (progressDialog) progressDialog->SetDetail(folder.GetStringPropOrEmpty(PR_DISPLAY_NAME).c_str());
    ULONG i = 0;
    while (i < rows.Count() && !abort) {
        // A group of messages is learnt without holding the store (learning
        // may show a message box, and other threads need the store); then
        // both databases are saved, and only then are the group's markers
        // saved in one store commit. A crash may so learn the last group
        // twice, but never leaves a message marked whose words are not on
        // disk.
        std::vector<IMessagePtr> learnt;
        std::exception_ptr failure;
        try {
            // The rows go in groups of kBatchSize. For example, 150 rows make groups of 64, 64 and
            // 22, each saved and marked before the next starts.
            for (int n = 0; n < kBatchSize && i < rows.Count() && !abort; ++n, ++i) {
                if (beforeMessage) beforeMessage(this, static_cast<int>(i));
                if (abort) break;
                // Step runs for every row, skipped or not, so the bar advances over the whole
                // table.
                if (progressDialog) progressDialog->Step();
                if (!trainAll && RowMarked(rows, i)) continue;
                CPropValue id = rows.GetProp(i, 0);
                if (id.Type() != PT_BINARY) continue;
                try {
                    IMessagePtr message = OpenMessage(folder, id.value->Value.bin);
                    // The table column gives a quick skip; this second check reads the marker from
                    // the opened message itself.
                    if (!trainAll && IsTrained(message)) continue;
                    if (beforeLearn) beforeLearn(this, message);
                    // A nonzero value is the refusal code. The message stays unmarked so that a
                    // later run learns it.
                    if (LONG refused = core->LearnMessage(kind, message)) {
                        // Learnt nowhere, so not marked: a later run learns it.
                        refusedLearns++;
                        lastRefusal = refused;
                        continue;
                    }
                    CWordDatabase::MessageTexts texts;
                    CWordDatabase::ReadMessageTexts(message, texts);
                    {
                        CDatabaseLock guard(&database.lock);
                        // The database's lock guards only the word collection; message reading
                        // happens before it, outside the lock.
                        database.CollectTexts(texts, 0, true, true);
                    }
                    // Marked only once learnt: a failed learn is tried again.
                    learnt.push_back(message);
                } catch (const CMAPIException&) {
                }
            }
        } catch (...) {
            // What was learnt before the failure is saved and marked all the same.
            failure = std::current_exception();
        }
        // With nothing learnt there is nothing to save or mark: any failure ends the folder, and
        // otherwise the next group starts.
        if (learnt.empty()) {
            if (failure) std::rethrow_exception(failure);
            continue;
        }
        bool saved[2];
        // saved[kind] tells whether this kind's database reached disk. Markers are set only when
        // it did.
        core->SaveWordDatabases(saved);
        HRESULT hr = S_OK;
        if (saved[kind]) {
            hr = winlayer::mapi::RunStoreBatch(core->store.Get(), [&] {
                for (IMessagePtr& message : learnt) {
                    try {
                        SetTrainedFlag(message);
                    } catch (const CMAPIException&) {
                        // Learnt but not marked: learnt again next time.
                    }
                }
            });
        }
        learnt.clear();
        // The failure is rethrown only after the learnt messages were saved and marked.
        if (failure) std::rethrow_exception(failure);
        // Not on disk, so not marked: a damaged file is said once, and the
        // folder is left; any other failure ends the folder.
        if (!saved[kind]) {
            if (RefuseUnsoundFile(database)) return;
            // Any other save failure ends the folder as a write fault, which TrainFolder reports.
            throw CMAPIException(HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), "CWordDatabase::Save");
        }
        // A failed marker commit also ends the folder, and those messages are learnt again next
        // time.
        if (FAILED(hr)) throw CMAPIException(hr, "CDlgMain::TrainMessages");
    }
}

void CDlgMain::ForgetMarkersOfNewFile(int kind, const std::vector<std::string>& extraFolders) {
    CWordDatabase& database = kind == 0 ? core->hamDatabase : core->junkDatabase;
    // Acts only on a sound word file with no mails, that is, a file made anew. Its old markers
    // would otherwise hide every message from training.
    if (core->WordFileStateOf(database) != CFilterCore::WordFileState::Sound) return;
    {
        CDatabaseLock guard(&database.lock);
        if (database.numMails != 0) return;
    }
    // The roots are the same folders training visits for this kind, listed with or without
    // subfolders as training will.
    std::vector<IMAPIFolderPtr> roots = {kind == 0 ? core->inbox : core->junkFolder};
    for (const std::string& id : extraFolders) {
        try {
            roots.push_back(OpenSessionFolder(core->session, id));
        } catch (...) {
            // Not trained either: TrainWorker passes over it as well.
        }
    }
    for (IMAPIFolderPtr& root : roots) {
        CFolderRefList list;
        try {
            if (subfolders)
                list.AddFolderTree(root);
            else
                list.AddFolder(root);
        } catch (const CMAPIException&) {
            // A root whose subfolders cannot be listed is left with its markers.
            continue;
        }
        for (CFolderRef& ref : list.folders) {
            if (abort) return;
            try {
                RemoveTrainedMarkers(ref.folder);
            } catch (const CMAPIException&) {
                // Its marked mails stay skipped, as before.
            }
        }
    }
}

// The marked rows are collected first, and then cleared in store batches of kBatchSize. For
// example, 130 marked rows give batches covering 0-63, 64-127 and 128-129. A failed batch throws
// and ends the walk; a failure on a single message leaves only that marker.
void CDlgMain::RemoveTrainedMarkers(IMAPIFolderPtr& folder) {
    ULONG marker = TrainedTag(folder);
    IMAPITablePtr table(folder._rawContentsTable());
    CRowSet rows(QueryAllRows(table.Get(), 2, PR_ENTRYID, marker));
    std::vector<ULONG> marked;
    for (ULONG i = 0; i < rows.Count(); ++i)
        if (RowMarked(rows, i) && rows.GetProp(i, 0).Type() == PT_BINARY) marked.push_back(i);
    if (marked.empty()) return;
    if (progressDialog)
        progressDialog->SetDetail(folder.GetStringPropOrEmpty(PR_DISPLAY_NAME).c_str());
    SizedSPropTagArray(1, tags) = {1, {marker}};
    for (size_t at = 0; at < marked.size() && !abort; at += kBatchSize) {
        HRESULT hr = winlayer::mapi::RunStoreBatch(core->store.Get(), [&] {
            for (size_t n = at; n < marked.size() && n < at + kBatchSize; ++n) {
                try {
                    IMessagePtr message =
                        OpenMessage(folder, rows.GetProp(marked[n], 0).value->Value.bin);
                    HrCheck(message->DeleteProps(reinterpret_cast<SPropTagArray*>(&tags), nullptr));
                    HrCheck(message->SaveChanges(FORCE_SAVE));
                } catch (const CMAPIException&) {
                    // Still marked: skipped, as before.
                }
            }
        });
        if (FAILED(hr)) throw CMAPIException(hr, "CDlgMain::RemoveTrainedMarkers");
    }
}

// Returns true when the file is not Sound, after showing its notice if there is one. Callers then
// skip the folder.
bool CDlgMain::RefuseUnsoundFile(CWordDatabase& database) {
    if (core->WordFileStateOf(database) == CFilterCore::WordFileState::Sound) return false;
    std::string notice = core->WordFileNotice(database);
    if (!notice.empty()) ShowMessage(notice);
    return true;
}

// A property that cannot be read counts as not trained, and any buffer returned is still freed.
// Only PT_LONG 1 counts as marked.
bool CDlgMain::IsTrained(IMessagePtr& message) {
    ULONG tag = TrainedTag(message);
    SPropValue* v = nullptr;
    if (HrGetOneProp(message.Get(), tag, &v) != S_OK) {
        if (v) MAPIFreeBuffer(v);
        return false;
    }
    bool marked = PROP_TYPE(v->ulPropTag) == PT_LONG && v->Value.l == 1;
    MAPIFreeBuffer(v);
    return marked;
}

// Saved at once with FORCE_SAVE; either call throws on failure, which TrainMessages catches per
// message.
void CDlgMain::SetTrainedFlag(IMessagePtr& message) {
    SPropValue v{};
    v.ulPropTag = TrainedTag(message);
    v.Value.l = 1;
    HrCheck(HrSetOneProp(message.Get(), &v));
    HrCheck(message->SaveChanges(FORCE_SAVE));
}

void CDlgMain::SortWorker(bool skip) {
    FILE* log = nullptr;
    try {
        // The log is appended beside the library's folder, and only when CreateLog is set and that
        // folder is known.
        if (core->Settings().CreateLog) {
            std::string folder = FolderOfPath(core->libraryPath);
            if (!folder.empty()) log = fopen((folder + PATH_SEPARATOR_STR "Spindrel.log").c_str(), "a");
        }
        IMAPIFolderPtr inbox = core->inbox;
        IMAPIFolderPtr junk = core->junkFolder;
        ULONG marker = TrainedTag(inbox);
        IMAPITablePtr table(inbox._rawContentsTable());
        CRowSet rows(QueryAllRows(table.Get(), 2, PR_ENTRYID, marker));
        const int count = static_cast<int>(rows.Count());
        if (progressDialog) progressDialog->SetRange(count);
        const std::string dashes56(56, '-'), dashes39(39, '-');
        int i = 0;
        while (i < count && !abort) {
            std::vector<std::string> failedMoves, failedSorts;
            // Runs inside the store batch below. Messages that fail to move or sort are only
            // collected here, so that the user is told after the batch.
            auto group = [&] {
                for (int n = 0; n < kBatchSize && i < count && !abort; ++n, ++i) {
                    if (beforeMessage) beforeMessage(this, i);
                    if (abort) break;
                    if (progressDialog) progressDialog->Step();
                    // skip is true for the startup check, so messages already trained are left
                    // alone there.
                    if (skip && RowMarked(rows, static_cast<ULONG>(i))) continue;
                    CPropValue id = rows.GetProp(static_cast<ULONG>(i), 0);
                    if (id.Type() != PT_BINARY) continue;
                    std::string subject;
                    try {
                        IMessagePtr message = OpenMessage(inbox, id.value->Value.bin);
                        subject = message.GetSubject();
                        // The settings are copied for each message, so a change made during the
                        // run takes effect from the next message.
                        const FilterSettings s = core->Settings();
                        // A message that autosort handles is neither classified nor moved to junk.
                        if (s.UseAutosort &&
                            core->sortFolders.SortByReadableSender(inbox, message, &failedSorts))
                            continue;
                        CStringArray reasons;
                        double score = core->ClassifyMessage(message, reasons);
                        std::string block;
                        if (log) {
                            char line[64];
                            // i is zero-based, so the third of ten messages logs as "Msg= 2/10".
                            snprintf(line, sizeof line, "Msg= %d/%d ", i, count);
                            block = dashes56 + "\n" + line + EscapeLogText(subject.c_str()) + "\n";
                            for (INT_PTR r = 0; r < reasons.GetSize(); ++r)
                                block += EscapeLogText(reasons[r]) + "\n";
                            block += dashes56 + "\n";
                        }
                        // The reasons array is reused for the rule results, which the log writes
                        // in a second block.
                        reasons.RemoveAll();
                        bool ruleMoved = message ? core->rules.Apply(inbox, message, reasons) != 0 : false;
                        if (log && reasons.GetSize() > 0) {
                            block += dashes39 + "\nMsg = " + EscapeLogText(subject.c_str()) + "\n";
                            for (INT_PTR r = 0; r < reasons.GetSize(); ++r)
                                block += EscapeLogText(reasons[r]) + "\n";
                        }
                        if (log) fwrite(block.data(), 1, block.size(), log);
                        // The message is released before it is moved by entry id.
                        message = IMessagePtr();
                        // A message that a rule moved is no longer in the inbox.
                        if (score > s.SpamPropability && !ruleMoved) {
                            SBinary bin = id.value->Value.bin;
                            ENTRYLIST list{1, &bin};
                            if (inbox->CopyMessages(&list, &IID_IMessage, junk.Get(), 0, nullptr, MESSAGE_MOVE) !=
                                S_OK)
                                failedMoves.push_back(subject);
                        }
                    } catch (const CMAPIException&) {
                    }
                }
            };
            std::exception_ptr failure;
            winlayer::mapi::RunStoreBatch(core->store.Get(), [&] {
                try {
                    group();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
            // Shown outside the store's batch, so that others are not held.
            CSortFolderList::ShowFailedMoves(failedSorts);
            core->ShowWordFileNotices();
            for (const std::string& subject : failedMoves) {
                CString text;
                text.Format("Failed to move Message %s\n", subject.c_str());
                ShowMessage(static_cast<const char*>(text));
            }
            // A group failure is rethrown only after its notices are shown; the outer catch then
            // ends the run.
            if (failure) std::rethrow_exception(failure);
        }
    } catch (...) {
    }
    if (log) fclose(log);
    // Always cleared, so that RunWorker's wait ends; the log is closed before this.
    busy = false;
}

// Opens the main window without a modal loop and runs the sort, skipping messages already trained.
// The window is shown only when Create succeeds, and the destructor destroys it when the call
// returns.
void RunStartupInboxCheck(CFilterCore& core) {
    CDlgMain window(&core, nullptr);
    if (window.Create(IDD_MAIN, nullptr)) window.ShowWindow(SW_SHOW);
    window.SortFolder(core.inbox, true);
}
