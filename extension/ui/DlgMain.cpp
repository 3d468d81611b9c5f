#include "DlgMain.h"

#include "FilterCore.h"

std::atomic<int> CDlgMain::opened{0};
std::atomic<int> CDlgMain::inboxRuns{0};

CDlgMain::CDlgMain(CFilterCore* c, CWnd* p) : core(c), parent(p) {}

INT_PTR CDlgMain::DoModal() {
    ++opened;
    return IDOK;
}

void CDlgMain::SortFolder(IMAPIFolderPtr folder, bool skipTrained) {
    ++inboxRuns;
}

void RunStartupInboxCheck(CFilterCore& core) {
    CDlgMain window(&core, nullptr);
    window.SortFolder(core.inbox, true);
}
