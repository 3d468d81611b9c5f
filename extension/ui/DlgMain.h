// The main window of the extension (dialog resource 4027). Only what the
// extension's command and start-up call exists so far; the window itself
// follows.
#pragma once

#include <afxwin.h>

#include <atomic>

#include "MapiPtr.h"

class CFilterCore;

class CDlgMain {
public:
    explicit CDlgMain(CFilterCore* core, CWnd* parent = nullptr);
    // Shows the window modally; IDOK or IDCANCEL when it closes.
    INT_PTR DoModal();
    // Re-filters the folder under the progress dialog; skipTrained skips
    // messages marked as trained.
    void SortFolder(IMAPIFolderPtr folder, bool skipTrained);

    CFilterCore* core;
    CWnd* parent;

    // How often the window was opened and the inbox run started (until the
    // window does this itself).
    static std::atomic<int> opened;
    static std::atomic<int> inboxRuns;
};

// The start-up inbox run: the main window, shown without a modal loop,
// re-filters the inbox (skipping trained messages) and is destroyed.
void RunStartupInboxCheck(CFilterCore& core);
