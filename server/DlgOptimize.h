// CDlgOptimize (dialog 132) with its progress dialog (dialog 133): starts
// the optimisation worker and shows its progress and results. The worker
// never touches a window: the progress dialog's timer reads the run.
#pragma once

#include "DialogBase.h"
#include "OptimizeDataFile.h"

class CDlgOptimize;

class CDlgOptimizeProgress : public CDialogBase {
public:
    explicit CDlgOptimizeProgress(CDlgOptimize* owner);
    std::string m_countText;
    std::string m_fileNameText;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code) override;
    BOOL OnMessage(UINT msg, WPARAM wp, LPARAM lp, INT_PTR* result) override;
    void OnTimer();
    CDlgOptimize* m_owner;
};

class CDlgOptimize : public CDialogBase {
public:
    CDlgOptimize();
    ~CDlgOptimize() override;

    int m_busy = 0;
    CDlgOptimizeProgress m_progress;
    int m_minimum = 1;
    COptimizeRun m_run;

    // Called by the progress dialog's timer once the worker has ended.
    void ShowResults();

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code) override;
    void OnOK();
    void OnCancel();
};
