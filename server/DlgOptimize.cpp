#include "DlgOptimize.h"

#include <cstdlib>

#include "res/resource.h"

CDlgOptimizeProgress::CDlgOptimizeProgress(CDlgOptimize* owner)
    : CDialogBase(IDD_OPTIMIZE_PROGRESS), m_owner(owner) {}

BOOL CDlgOptimizeProgress::OnInitDialog() {
    SetTimer(m_hWnd, 1, 500, nullptr);
    return TRUE;
}

BOOL CDlgOptimizeProgress::OnCommand(WORD id, WORD code) {
    if (id == IDCANCEL && code == BN_CLICKED) {
        m_owner->m_run.Cancel();
        OnTimer();
        return TRUE;
    }
    return FALSE;
}

BOOL CDlgOptimizeProgress::OnMessage(UINT msg, WPARAM, LPARAM, INT_PTR*) {
    if (msg != WM_TIMER) return FALSE;
    OnTimer();
    return TRUE;
}

void CDlgOptimizeProgress::OnTimer() {
    m_fileNameText = m_owner->m_run.FileNameText();
    m_countText = m_owner->m_run.CountText();
    SetDlgItemTextA(m_hWnd, IDC_PROGRESS_FILE, m_fileNameText.c_str());
    SetDlgItemTextA(m_hWnd, IDC_PROGRESS_COUNT, m_countText.c_str());
    if (m_owner->m_busy && !m_owner->m_run.busy) m_owner->ShowResults();
}

CDlgOptimize::CDlgOptimize() : CDialogBase(IDD_OPTIMIZE), m_progress(this) {}

CDlgOptimize::~CDlgOptimize() { m_run.Cancel(); }

BOOL CDlgOptimize::OnInitDialog() {
    m_progress.Create(m_hWnd);
    SetDlgItemInt(m_hWnd, IDC_MINIMUM, 1, TRUE);
    return TRUE;
}

BOOL CDlgOptimize::OnCommand(WORD id, WORD code) {
    if (code != BN_CLICKED) return FALSE;
    if (id == IDOK) {
        OnOK();
        return TRUE;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

void CDlgOptimize::OnOK() {
    if (m_busy) return;  // one run at a time
    m_minimum = atoi(GetItemText(IDC_MINIMUM).c_str());
    ShowWindow(m_progress.m_hWnd, SW_SHOW);
    if (!m_run.Start(m_minimum)) {
        ShowWindow(m_progress.m_hWnd, SW_HIDE);
        return;
    }
    m_busy = 1;
}

void CDlgOptimize::ShowResults() {
    m_busy = 0;
    m_run.Wait();
    ShowWindow(m_progress.m_hWnd, SW_HIDE);
    SetDlgItemTextA(m_hWnd, IDC_SPAM_RESULT, m_run.spamResult.c_str());
    SetDlgItemTextA(m_hWnd, IDC_HAM_RESULT, m_run.hamResult.c_str());
}

void CDlgOptimize::OnCancel() {
    // The worker ends before anything it uses goes.
    m_run.Cancel();
    m_busy = 0;
    if (m_progress.m_hWnd) DestroyWindow(m_progress.m_hWnd);
    EndDialog(m_hWnd, IDCANCEL);
}
