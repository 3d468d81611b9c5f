// CDlgProgress (dialog 4031): shown modally while a worker of the main
// window runs; shows which message of how many is being worked on, closes
// itself once the worker is done, and asks the worker to stop on Cancel.
// CDlgTrain (dialog 4033): asks how to train and starts the training run.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class CDlgMain;

class CDlgProgress : public CDialog {
public:
    explicit CDlgProgress(CWnd* parent = nullptr);

    // Worker side: each changes the members and posts a message to the
    // dialog's window, never waiting for the window's thread (the worker
    // may hold the store, which that thread may be waiting for).
    void SetRange(int total);
    void Step();
    void SetDetail(const char* text);

    CString baseCaption;
    CString captionText;
    CDlgMain* owner = nullptr;
    CString format;
    std::atomic<int> total{0};
    std::atomic<int> count{0};
    CStatic counterLine;
    CProgressCtrl bar;
    // Starts the worker; run once the dialog's window exists.
    std::function<void()> start;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    // Escape and the close box act as Cancel: the dialog ends only once
    // the worker has.
    void OnCancel() override;
    void OnOK() override;
    void OnTimer(UINT_PTR id);
    void OnTCard(UINT action, DWORD data);
    void OnButtonCancel();
    // Shows the members on the window's thread.
    LRESULT OnShowProgress(WPARAM, LPARAM);
    DECLARE_MESSAGE_MAP()

private:
    void PostShow();

    bool started_ = false;
    std::atomic<bool> showPending_{false};
    std::atomic<bool> rangeChanged_{false};
    std::mutex detailLock_;
    std::string detail_;
    bool detailChanged_ = false;
};

class CDlgTrain : public CDialog {
public:
    explicit CDlgTrain(CWnd* parent = nullptr);

    CDlgMain* owner = nullptr;
    int subfolders = 0;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    void OnButtonTrainAll();
    DECLARE_MESSAGE_MAP()
};
