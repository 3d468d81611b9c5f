#include "DlgProgress.h"

#include <cstdio>

#include "DlgMain.h"
#include "res/main_resource.h"

namespace {
// Posted by the worker side: show the members.
constexpr UINT kShowProgress = WM_APP + 31;
}  // namespace

BEGIN_MESSAGE_MAP(CDlgProgress, CDialog)
ON_MESSAGE(kShowProgress, OnShowProgress)
ON_WM_TCARD()
ON_WM_TIMER()
ON_BN_CLICKED(IDC_PROGRESS_CANCEL, OnButtonCancel)
END_MESSAGE_MAP()

CDlgProgress::CDlgProgress(CWnd* parent) : CDialog(IDD_PROGRESS, parent) {}

void CDlgProgress::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_PROGRESS_TEXT, counterLine);
    DDX_Control(dx, IDC_PROGRESS_BAR, bar);
}

BOOL CDlgProgress::OnInitDialog() {
    CDialog::OnInitDialog();
    SetTimer(0, 1000, nullptr);
    GetDlgItemText(IDC_PROGRESS_TEXT, format);
    SetDlgItemText(IDC_PROGRESS_TEXT, "");
    SetWindowText(captionText);
    GetWindowText(baseCaption);
    // The worker starts only now that the window it reports to exists.
    if (start && !started_) {
        started_ = true;
        start();
    }
    return TRUE;
}

void CDlgProgress::SetRange(int n) {
    total = n;
    count = 0;
    rangeChanged_ = true;
    PostShow();
}

void CDlgProgress::Step() {
    ++count;
    PostShow();
}

void CDlgProgress::SetDetail(const char* text) {
    {
        std::lock_guard<std::mutex> guard(detailLock_);
        detail_ = text ? text : "";
        detailChanged_ = true;
    }
    PostShow();
}

// One message stands for every change made until it is handled.
void CDlgProgress::PostShow() {
    if (!m_hWnd || showPending_.exchange(true)) return;
    if (!::PostMessageA(m_hWnd, kShowProgress, 0, 0)) showPending_ = false;
}

LRESULT CDlgProgress::OnShowProgress(WPARAM, LPARAM) {
    showPending_ = false;
    const int n = total.load(), c = count.load();
    // A folder without messages leaves the bar as the one before left it:
    // its empty range would empty the bar under that folder's counter line.
    if (rangeChanged_.exchange(false) && n > 0) {
        // A 32-bit range, so that large folders are shown right.
        ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS_BAR, PBM_SETRANGE32, 0, n);
        ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS_BAR, PBM_SETSTEP, 1, 0);
    }
    if (n > 0) ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS_BAR, PBM_SETPOS, c, 0);
    // The counter line is left as it stands until the first step of a range.
    if (c > 0) {
        char line[256];
        snprintf(line, sizeof line, format.IsEmpty() ? "%d / %d" : static_cast<const char*>(format),
                 c, n);
        ::SetDlgItemTextA(m_hWnd, IDC_PROGRESS_TEXT, line);
    }
    std::string detail;
    bool detailChanged = false;
    {
        std::lock_guard<std::mutex> guard(detailLock_);
        std::swap(detailChanged, detailChanged_);
        detail = detail_;
    }
    if (detailChanged) {
        CString caption;
        caption.Format("%s - %s", static_cast<const char*>(baseCaption), detail.c_str());
        ::SetWindowTextA(m_hWnd, caption);
    }
    return 0;
}

void CDlgProgress::OnTimer(UINT_PTR id) {
    if (owner && !owner->busy) EndDialog(IDOK);
    Default();
}

void CDlgProgress::OnTCard(UINT, DWORD) {}

void CDlgProgress::OnButtonCancel() {
    if (owner) owner->abort = true;
}

void CDlgProgress::OnCancel() {
    OnButtonCancel();
}

// Enter does not end the dialog under a running worker either.
void CDlgProgress::OnOK() {
    if (!owner || !owner->busy) EndDialog(IDOK);
}

BEGIN_MESSAGE_MAP(CDlgTrain, CDialog)
ON_BN_CLICKED(IDC_BUTTON_TRAINALL, OnButtonTrainAll)
END_MESSAGE_MAP()

CDlgTrain::CDlgTrain(CWnd* parent) : CDialog(IDD_TRAIN, parent) {}

void CDlgTrain::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Check(dx, IDC_CHECK_SUBFOLDERS, subfolders);
}

void CDlgTrain::OnOK() {
    UpdateData(TRUE);
    if (owner) owner->StartTraining(false, subfolders != 0);
    CDialog::OnOK();
}

void CDlgTrain::OnButtonTrainAll() {
    UpdateData(TRUE);
    if (owner) owner->StartTraining(true, subfolders != 0);
    CDialog::OnOK();
}
