// CDlgActivity: the server's activity window, a modeless dialog that starts
// hidden, with its tray icon and pop-up menu. Its list shows each scoring,
// each AddLogLine text and each trace line; a scoring line carries its
// detail lines. The list keeps the newest kMaxActivityLines lines of at most
// kMaxActivityLineChars characters each.
#pragma once

#include <shellapi.h>

#include "DialogBase.h"
#include "ServerOperations.h"

constexpr int kMaxActivityLines = 5000;
constexpr size_t kMaxActivityLineChars = 1024;

class CDlgActivity : public CDialogBase, public CActivityList {
public:
    explicit CDlgActivity(int service);
    ~CDlgActivity() override;

    // From any thread: the line is added by the window's own thread.
    void AddLine(const char* text, DetailLines* details) override;

    void ShowTrayMenu();
    void ShowOptimizeDialog();

    int m_service;
    NOTIFYICONDATAA m_trayIcon{};
    HICON m_hIcon = nullptr;
    bool m_trayIconAdded = false;
    std::string m_counterFormat;
    HMENU m_trayMenu = nullptr;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code) override;
    BOOL OnMessage(UINT msg, WPARAM wp, LPARAM lp, INT_PTR* result) override;
    void OnDestroy() override;

    void OnTimer();
    void OnPaint();
    void OnEditCopy();
    void OnEditClear();
    void OnDblclkActivity();
    void OnOptions();
    void AddActivity(const char* text, DetailLines* details);
    LRESULT SendList(UINT msg, WPARAM wp, LPARAM lp) const;
};

// The detail lines of one scoring, sorted by the list box.
class CDlgDetails : public CDialogBase {
public:
    explicit CDlgDetails(const DetailLines* lines);
    const DetailLines* m_lines;

protected:
    BOOL OnInitDialog() override;
};

class CDlgAbout : public CDialogBase {
public:
    CDlgAbout();
};

// The activity counter text: each "%d" of format in turn replaced by the
// next number.
std::string FillCounterFormat(const std::string& format, const int* numbers, int count);
