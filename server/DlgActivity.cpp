#include "DlgActivity.h"

#include <memory>

#include "DlgOptimize.h"
#include "DlgServerSettings.h"
#include "res/resource.h"

namespace {

// The window's own message that adds one line (lParam: PendingLine*).
constexpr UINT WM_ADD_ACTIVITY_LINE = WM_APP + 1;

struct PendingLine {
    const char* text;
    DetailLines* details;
    bool taken;
};

}  // namespace

std::string FillCounterFormat(const std::string& format, const int* numbers, int count) {
    std::string out;
    int next = 0;
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd') {
            out += next < count ? std::to_string(numbers[next]) : "";
            next++;
            i++;
        } else {
            out += format[i];
        }
    }
    return out;
}

CDlgActivity::CDlgActivity(int service) : CDialogBase(IDD_ACTIVITY), m_service(service) {
    m_hIcon = LoadIconA(nullptr, MAKEINTRESOURCEA(IDR_MAINFRAME));
}

CDlgActivity::~CDlgActivity() {
    if (m_hWnd) DestroyWindow(m_hWnd);
}

LRESULT CDlgActivity::SendList(UINT msg, WPARAM wp, LPARAM lp) const {
    return SendDlgItemMessageA(m_hWnd, IDC_ACTIVITY, msg, wp, lp);
}

BOOL CDlgActivity::OnInitDialog() {
    g_activityList = this;
    m_counterFormat = GetItemText(IDC_COUNTER);
    char mode[128] = "";
    LoadStringA(nullptr, m_service ? IDS_RUNS_AS_SERVICE : IDS_RUNS_AS_PROGRAM, mode, sizeof mode);
    SetDlgItemTextA(m_hWnd, IDC_RUN_MODE, ("(" + std::string(mode) + ")").c_str());
    SetTimer(m_hWnd, 0, 1000, nullptr);
    char about[128] = "";
    if (LoadStringA(nullptr, IDS_ABOUTBOX, about, sizeof about) > 0) {
        if (HMENU sys = GetSystemMenu(m_hWnd, FALSE)) {
            AppendMenuA(sys, MF_SEPARATOR, 0, nullptr);
            AppendMenuA(sys, MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    SendMessageA(m_hWnd, WM_SETICON, 1, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageA(m_hWnd, WM_SETICON, 0, reinterpret_cast<LPARAM>(m_hIcon));
    m_trayMenu = LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_TRAYMENU));
    m_trayIcon.cbSize = sizeof m_trayIcon;
    m_trayIcon.hWnd = m_hWnd;
    m_trayIcon.uID = 1;
    m_trayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_trayIcon.uCallbackMessage = WM_TRAY_NOTIFY;
    m_trayIcon.hIcon = m_hIcon;
    strcpy(m_trayIcon.szTip, "Dravelin Server");
    m_trayIconAdded = Shell_NotifyIconA(NIM_ADD, &m_trayIcon) != FALSE;
    return TRUE;
}

void CDlgActivity::OnDestroy() {
    // The pointer is cleared before the window goes (ShutdownServer or
    // RunServerWindow); this covers a window destroyed otherwise.
    if (g_activityList.load() == this) ClearActivityList(nullptr);
    OnEditClear();
    KillTimer(m_hWnd, 0);
    if (m_trayIconAdded) Shell_NotifyIconA(NIM_DELETE, &m_trayIcon);
    m_trayIconAdded = false;
    if (m_trayMenu) DestroyMenu(m_trayMenu);
    m_trayMenu = nullptr;
}

void CDlgActivity::AddLine(const char* text, DetailLines* details) {
    PendingLine line{text, details, false};
    HWND hwnd = m_hWnd;
    if (hwnd) SendMessageA(hwnd, WM_ADD_ACTIVITY_LINE, 0, reinterpret_cast<LPARAM>(&line));
    if (!line.taken) delete details;
}

void CDlgActivity::AddActivity(const char* text, DetailLines* details) {
    std::unique_ptr<DetailLines> owned(details);
    std::string line(text, strnlen(text, kMaxActivityLineChars));
    LRESULT index = SendList(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
    if (index < 0) return;
    if (owned) SendList(LB_SETITEMDATA, index, reinterpret_cast<LPARAM>(owned.release()));
    // The newest lines stay; a dropped line's details go with it.
    while (SendList(LB_GETCOUNT, 0, 0) > kMaxActivityLines) {
        delete reinterpret_cast<DetailLines*>(SendList(LB_GETITEMDATA, 0, 0));
        SendList(LB_DELETESTRING, 0, 0);
    }
}

BOOL CDlgActivity::OnMessage(UINT msg, WPARAM wp, LPARAM lp, INT_PTR* result) {
    switch (msg) {
        case WM_ADD_ACTIVITY_LINE: {
            auto* line = reinterpret_cast<PendingLine*>(lp);
            line->taken = true;
            AddActivity(line->text, line->details);
            return TRUE;
        }
        case WM_TIMER: OnTimer(); return TRUE;
        case WM_PAINT:
            if (!IsIconic(m_hWnd)) return FALSE;
            OnPaint();
            return TRUE;
        case WM_QUERYDRAGICON: *result = reinterpret_cast<INT_PTR>(m_hIcon); return TRUE;
        case WM_TRAY_NOTIFY:
            if (lp == WM_RBUTTONUP) ShowTrayMenu();
            return TRUE;
        case WM_SYSCOMMAND:
            if ((wp & 0xFFF0) == IDM_ABOUTBOX) {
                CDlgAbout about;
                about.DoModal(m_hWnd);
                return TRUE;
            }
            if ((wp & 0xFFF0) == SC_MINIMIZE) {
                ShowWindow(m_hWnd, SW_HIDE);
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // The close box hides the window as minimising does; the menus end it.
            ShowWindow(m_hWnd, SW_HIDE);
            return TRUE;
    }
    return FALSE;
}

BOOL CDlgActivity::OnCommand(WORD id, WORD code) {
    switch (id) {
        case ID_FILE_EXIT:
        case ID_TRAY_EXIT: PostQuitMessage(0); return TRUE;
        case ID_TRAY_SHOW: ShowWindow(m_hWnd, SW_SHOW); return TRUE;
        case ID_SETTINGS_OPTIONS: OnOptions(); return TRUE;
        case ID_ACTIVITY_COPY: OnEditCopy(); return TRUE;
        case ID_ACTIVITY_CLEAR: OnEditClear(); return TRUE;
        case IDC_ACTIVITY:
            if (code == LBN_DBLCLK) OnDblclkActivity();
            return TRUE;
        case IDOK:
        case IDCANCEL: return TRUE;  // Return and Escape do not end the window
    }
    return FALSE;
}

void CDlgActivity::OnTimer() {
    // Read without the database locks; a count that changes shows next time.
    int good = g_goodDatabase.numMails, junk = g_junkDatabase.numMails;
    int numbers[3] = {good + junk, good, junk};
    SetDlgItemTextA(m_hWnd, IDC_COUNTER, FillCounterFormat(m_counterFormat, numbers, 3).c_str());
}

void CDlgActivity::OnPaint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT rect;
    GetClientRect(m_hWnd, &rect);
    int x = (rect.right - rect.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    int y = (rect.bottom - rect.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(m_hWnd, &ps);
}

void CDlgActivity::ShowTrayMenu() {
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow(m_hWnd);
    if (HMENU popup = GetSubMenu(m_trayMenu, 0))
        TrackPopupMenu(popup, TPM_RIGHTALIGN | TPM_BOTTOMALIGN, pt.x, pt.y, 0, m_hWnd, nullptr);
}

void CDlgActivity::OnDblclkActivity() {
    LRESULT sel = SendList(LB_GETCURSEL, 0, 0);
    if (sel < 0) return;
    auto* lines = reinterpret_cast<DetailLines*>(SendList(LB_GETITEMDATA, sel, 0));
    if (!lines || reinterpret_cast<LRESULT>(lines) == LB_ERR) return;
    CDlgDetails details(lines);
    details.DoModal(m_hWnd);
}

void CDlgActivity::OnEditClear() {
    if (!m_hWnd) return;
    LRESULT count = SendList(LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++) {
        delete reinterpret_cast<DetailLines*>(SendList(LB_GETITEMDATA, i, 0));
        SendList(LB_SETITEMDATA, i, 0);
    }
    SendList(LB_RESETCONTENT, 0, 0);
}

void CDlgActivity::OnEditCopy() {
    std::string text;
    LRESULT count = SendList(LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++) {
        LRESULT len = SendList(LB_GETTEXTLEN, i, 0);
        if (len < 0) continue;
        std::string line(static_cast<size_t>(len) + 1, '\0');
        SendList(LB_GETTEXT, i, reinterpret_cast<LPARAM>(line.data()));
        line.resize(static_cast<size_t>(len));
        text += line + "\r\n";
        if (auto* lines = reinterpret_cast<DetailLines*>(SendList(LB_GETITEMDATA, i, 0)))
            for (const std::string& detail : *lines) text += "\t" + detail + "\r\n";
    }
    SetDlgItemTextA(m_hWnd, IDC_COPY_TEXT, text.c_str());
    SendDlgItemMessageA(m_hWnd, IDC_COPY_TEXT, EM_SETSEL, 0, static_cast<LPARAM>(text.size()));
    SendDlgItemMessageA(m_hWnd, IDC_COPY_TEXT, EM_SCROLLCARET, 0, 0);
    SendDlgItemMessageA(m_hWnd, IDC_COPY_TEXT, WM_COPY, 0, 0);
}

void CDlgActivity::OnOptions() {
    CDlgServerSettings settings;
    settings.DoModal(m_hWnd);
}

void CDlgActivity::ShowOptimizeDialog() {
    CDlgOptimize optimize;
    optimize.DoModal(m_hWnd);
}

CDlgDetails::CDlgDetails(const DetailLines* lines) : CDialogBase(IDD_DETAILS), m_lines(lines) {}

BOOL CDlgDetails::OnInitDialog() {
    if (m_lines)
        for (const std::string& line : *m_lines)
            SendDlgItemMessageA(m_hWnd, IDC_ACTIVITY, LB_ADDSTRING, 0,
                                reinterpret_cast<LPARAM>(line.c_str()));
    return TRUE;
}

CDlgAbout::CDlgAbout() : CDialogBase(IDD_ABOUTBOX) {}
