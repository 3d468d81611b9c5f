#include "DlgProgress.h"

#include <cstdio>

#include "DlgMain.h"
#include "res/main_resource.h"

BEGIN_MESSAGE_MAP(CDlgProgress, CDialog)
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
    if (!m_hWnd) return;
    // A 32-bit range, so that large folders are shown right.
    ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS_BAR, PBM_SETRANGE32, 0, n);
    ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS_BAR, PBM_SETSTEP, 1, 0);
    ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS_BAR, PBM_SETPOS, 0, 0);
}

void CDlgProgress::Step() {
    int c = ++count;
    if (!m_hWnd) return;
    char line[256];
    snprintf(line, sizeof line, format.IsEmpty() ? "%d / %d" : static_cast<const char*>(format), c,
             total.load());
    ::SetDlgItemTextA(m_hWnd, IDC_PROGRESS_TEXT, line);
    ::SendDlgItemMessageA(m_hWnd, IDC_PROGRESS_BAR, PBM_STEPIT, 0, 0);
}

void CDlgProgress::SetDetail(const char* text) {
    if (!m_hWnd) return;
    CString caption;
    caption.Format("%s - %s", static_cast<const char*>(baseCaption), text ? text : "");
    ::SetWindowTextA(m_hWnd, caption);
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
