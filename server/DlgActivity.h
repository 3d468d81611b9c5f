// CDlgActivity: the server's activity window, a modeless dialog that starts
// hidden, with its tray icon and pop-up menu. Its list shows each scoring,
// each AddLogLine text and each trace line; a scoring line carries its
// detail lines. The list keeps the newest kMaxActivityLines lines of at most
// kMaxActivityLineChars characters each.
#pragma once

#include <afxwin.h>
#include <shellapi.h>

#include <string>

#include "ServerOperations.h"

constexpr int kMaxActivityLines = 5000;
constexpr size_t kMaxActivityLineChars = 1024;

class CDlgActivity : public CDialog, public CActivityList {
public:
    explicit CDlgActivity(CWnd* parent, int service);
    ~CDlgActivity() override;

    // From any thread: the line is added by the window's own thread.
    void AddLine(const char* text, DetailLines* details) override;

    BOOL DestroyWindow() override;
    void ShowTrayMenu();
    void ShowOptimizeDialog();

    int m_service;
    NOTIFYICONDATAA m_trayIcon{};
    HICON m_hTrayIcon = nullptr;
    BOOL m_trayIconAdded = FALSE;
    CString m_counterFormat;
    CMenu m_trayMenu;
    CEdit m_copyText;
    CStatic m_counter;
    CStatic m_runMode;
    CListBox m_activity;
    HICON m_hIcon = nullptr;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override {}
    afx_msg void OnSysCommand(UINT id, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnTimer(UINT_PTR id);
    afx_msg void OnClose();
    afx_msg void OnFileExit();
    afx_msg void OnTrayExit();
    afx_msg void OnTrayShow();
    afx_msg void OnOptions();
    afx_msg void OnEditCopy();
    afx_msg void OnEditClear();
    afx_msg void OnDblclkActivity();
    afx_msg LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnAddActivityLine(WPARAM wParam, LPARAM lParam);
    DECLARE_MESSAGE_MAP()
};

// The detail lines of one scoring, sorted by the list box.
class CDlgDetails : public CDialog {
public:
    CDlgDetails(const DetailLines* lines, CWnd* parent);
    const DetailLines* m_lines;
    CListBox m_list;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
};

class CDlgAbout : public CDialog {
public:
    explicit CDlgAbout(CWnd* parent);
};

// The activity counter text: each "%d" of format in turn replaced by the
// next number.
std::string FillCounterFormat(const std::string& format, const int* numbers, int count);
