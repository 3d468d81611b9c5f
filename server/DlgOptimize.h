// CDlgOptimize (dialog 132) with its progress dialog (dialog 133): starts
// the optimisation worker and shows its progress and results. The worker
// never touches a window: the progress dialog's timer reads the run.
#pragma once

#include <afxwin.h>

#include "OptimizeDataFile.h"

class CDlgOptimize;

class CDlgOptimizeProgress : public CDialog {
public:
    explicit CDlgOptimizeProgress(CDlgOptimize* owner);
    CString m_countText;
    CString m_fileNameText;
    CStatic m_fileName;
    CStatic m_count;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override;
    afx_msg void OnTimer(UINT_PTR id);
    DECLARE_MESSAGE_MAP()
    CDlgOptimize* m_owner;
};

class CDlgOptimize : public CDialog {
public:
    explicit CDlgOptimize(CWnd* parent = nullptr);
    ~CDlgOptimize() override;

    int m_busy = 0;
    CDlgOptimizeProgress m_progress;
    CStatic m_hamResult;
    CStatic m_spamResult;
    int m_minimum = 1;
    COptimizeRun m_run;

    // Called by the progress dialog's timer once the worker has ended.
    void ShowResults();

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
};
