// CDlgMain (dialog 4027): the extension's main window. It shows the word
// databases' counters, switches the filter stages, edits the sort folders
// and starts the training and re-filtering runs, each on a worker thread of
// its own under a modal progress dialog.
#pragma once

#include <afxwin.h>
#include <mapix.h>

#include <atomic>
#include <string>
#include <vector>

#include "MapiPtr.h"

class CFilterCore;
class CDlgProgress;
class CWordDatabase;

// One folder of a training run.
struct CFolderRef {
    std::string name;
    IMAPIFolderPtr folder;
    long messageCount = 0;
};

// The folders of one training run, in training order.
class CFolderRefList {
public:
    // Appends the folder and its whole subtree in pre-order; the sum of
    // their message counts.
    long AddFolderTree(IMAPIFolderPtr folder);
    // Appends the folder alone; its message count.
    long AddFolder(IMAPIFolderPtr folder);
    std::vector<CFolderRef> folders;
};

class CDlgMain : public CDialog {
public:
    explicit CDlgMain(CFilterCore* core, CWnd* parent = nullptr);
    ~CDlgMain() override;

    // Training run over the inbox, the junk folder and the extra training
    // folders; returns when it has ended.
    void StartTraining(bool trainAll, bool subfolders);
    // Re-filters the inbox under the progress dialog; skipTrained skips
    // messages marked as trained. Returns when the run has ended.
    void SortFolder(IMAPIFolderPtr folder, bool skipTrained);
    void UpdateCounters();
    // Number of keys in the database's index (the mail count's key too).
    static int CountWords(CWordDatabase& database);

    // The workers (on their own threads).
    void TrainWorker();
    void SortWorker(bool skipTrained);
    void TrainFolder(int kind, CWordDatabase& database, IMAPIFolderPtr folder);
    void TrainMessages(int kind, CWordDatabase& database, IMAPIFolderPtr& folder);
    // A sound word file of the kind (0 good mail, 1 junk) that holds no
    // mail was made anew: it was missing, or was deleted after the mails
    // of its kind were learnt and marked, so their markers tell of an
    // earlier file. They are removed from every folder that trains into it
    // (its main folder and extraFolders, with their subfolders when those
    // are trained), before anything is learnt, so that training learns all
    // of them and a run broken off goes on where it stopped; the other
    // kind's marked mails stay skipped. Only while training learns into the
    // local files (no server in use).
    void ForgetMarkersOfNewFile(int kind, const std::vector<std::string>& extraFolders);
    void RemoveTrainedMarkers(IMAPIFolderPtr& folder);
    // True when the database's file is not sound (damaged, not opened,
    // read-only) and so takes no training; the user is told once (a box).
    bool RefuseUnsoundFile(CWordDatabase& database);
    // True when the message carries the trained marker.
    bool IsTrained(IMessagePtr& message);
    // Sets the trained marker on a message and saves it.
    void SetTrainedFlag(IMessagePtr& message);

    CFilterCore* core;
    CDlgProgress* progressDialog = nullptr;
    bool trainAll = false;
    bool subfolders = false;
    std::atomic<bool> busy{false};
    std::atomic<bool> abort{false};
    // Of the training run: mails the server refused to learn, and the error
    // code of the last refusal.
    int refusedLearns = 0;
    LONG lastRefusal = 0;
    CString junkFormat;
    CString hamFormat;
    bool skipTrained = false;
    CButton checkBlacklist, checkBayes, checkAutosort, checkNotify;
    CStatic staticHamCount, staticJunkCount;

    // Until the windows exist in every caller: how often the window was
    // opened modally and how often a re-filtering run started.
    static std::atomic<int> opened;
    static std::atomic<int> inboxRuns;
    // Test seam: called by the workers before each message with the index
    // of the message in its folder's table (null: nothing).
    static void (*beforeMessage)(CDlgMain* window, int index);
    // Test seam: called by the training worker before it learns a message
    // (null: nothing); an exception it raises counts as a failed learn.
    static void (*beforeLearn)(CDlgMain* window, IMessagePtr& message);

    INT_PTR DoModal() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;

    void OnButtonTrain();
    void OnButtonSort();
    void OnButtonSettings();
    void OnButtonCount();
    void OnButtonSortFolders();
    void OnButtonRetrainAll();
    void OnButtonHomepage();
    void OpenHomepage(UINT id);
    void OnCheckBayes();
    void OnCheckBlacklist();
    void OnCheckAutosort();
    void OnCheckNotify();
    DECLARE_MESSAGE_MAP()

private:
    // Runs a worker under a progress dialog with the caption; false (after
    // a message box) when another run of the process is busy.
    bool RunWorker(const char* caption, unsigned (*proc)(void*));
    // False (after a message box) when the start-up left the core without
    // what a run needs.
    bool CoreReady();
    void ShowMessage(const std::string& text);
    void SaveCheck(CButton& box, bool& setting);
};

// The start-up inbox run: a main window of its own, shown without a modal
// loop, re-filters the inbox (skipping trained messages) and is destroyed.
void RunStartupInboxCheck(CFilterCore& core);

// The dialogs the main window opens that live elsewhere: the settings
// dialog (DlgSettings.cpp), and the folder browser that chooses
// the sort folders (DlgBrowseFolder.cpp: checked holds the folders to check
// at the start and stays the caller's; on IDOK chosen gets the result, a
// multi-valued binary in MAPI memory, without entries when nothing is
// checked, that the caller frees).
INT_PTR RunSettingsDialog(CFilterCore& core, CWnd* owner);
INT_PTR BrowseSortFolders(CFilterCore& core, SPropValue* checked, SPropValue** chosen, CWnd* owner);
// Replaces the sort folders by the folders of the entry identifiers in
// chosen (PT_MV_BINARY), in order; a folder that cannot be opened is left
// out and its position counted in the result.
int ApplySortFolderChoice(CFilterCore& core, const SPropValue* chosen);
