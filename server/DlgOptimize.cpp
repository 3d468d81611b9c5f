#include "DlgOptimize.h"

#include "res/resource.h"

BEGIN_MESSAGE_MAP(CDlgOptimizeProgress, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

CDlgOptimizeProgress::CDlgOptimizeProgress(CDlgOptimize* owner)
    : CDialog(IDD_OPTIMIZE_PROGRESS), m_owner(owner) {}

void CDlgOptimizeProgress::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_PROGRESS_FILE, m_fileName);
    DDX_Control(dx, IDC_PROGRESS_COUNT, m_count);
}

BOOL CDlgOptimizeProgress::OnInitDialog() {
    CDialog::OnInitDialog();
    SetTimer(1, 500, nullptr);
    return TRUE;
}

void CDlgOptimizeProgress::OnCancel() {
    m_owner->m_run.Cancel();
    OnTimer(1);
}

void CDlgOptimizeProgress::OnTimer(UINT_PTR) {
    m_fileNameText = m_owner->m_run.FileNameText().c_str();
    m_countText = m_owner->m_run.CountText().c_str();
    m_fileName.SetWindowText(m_fileNameText);
    m_count.SetWindowText(m_countText);
    if (m_owner->m_busy && !m_owner->m_run.busy) m_owner->ShowResults();
}

CDlgOptimize::CDlgOptimize(CWnd* parent) : CDialog(IDD_OPTIMIZE, parent), m_progress(this) {}

CDlgOptimize::~CDlgOptimize() {
    m_run.Cancel();
}

void CDlgOptimize::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_HAM_RESULT, m_hamResult);
    DDX_Control(dx, IDC_SPAM_RESULT, m_spamResult);
    DDX_Text(dx, IDC_MINIMUM, m_minimum);
}

BOOL CDlgOptimize::OnInitDialog() {
    m_minimum = 1;
    CDialog::OnInitDialog();
    m_progress.Create(IDD_OPTIMIZE_PROGRESS, this);
    return TRUE;
}

void CDlgOptimize::OnOK() {
    if (m_busy) return;  // one run at a time
    if (!UpdateData(TRUE)) return;
    m_progress.ShowWindow(SW_SHOW);
    if (!m_run.Start(m_minimum)) {
        m_progress.ShowWindow(SW_HIDE);
        return;
    }
    m_busy = 1;
}

void CDlgOptimize::ShowResults() {
    m_busy = 0;
    m_run.Wait();
    m_progress.ShowWindow(SW_HIDE);
    m_spamResult.SetWindowText(m_run.spamResult.c_str());
    m_hamResult.SetWindowText(m_run.hamResult.c_str());
}

void CDlgOptimize::OnCancel() {
    // The worker ends before anything it uses goes.
    m_run.Cancel();
    m_busy = 0;
    if (m_progress.m_hWnd) m_progress.DestroyWindow();
    CDialog::OnCancel();
}
