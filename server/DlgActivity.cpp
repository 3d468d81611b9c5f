#include "DlgActivity.h"

#include <cstring>
#include <memory>

#include "DlgOptimize.h"
#include "DlgServerSettings.h"
#include "ServerOperations.h"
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

BEGIN_MESSAGE_MAP(CDlgActivity, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_TIMER()
ON_WM_CLOSE()
ON_COMMAND(ID_FILE_EXIT, OnFileExit)
ON_COMMAND(ID_TRAY_EXIT, OnTrayExit)
ON_COMMAND(ID_TRAY_SHOW, OnTrayShow)
ON_COMMAND(ID_SETTINGS_OPTIONS, OnOptions)
ON_COMMAND(ID_ACTIVITY_COPY, OnEditCopy)
ON_COMMAND(ID_ACTIVITY_CLEAR, OnEditClear)
ON_LBN_DBLCLK(IDC_ACTIVITY, OnDblclkActivity)
ON_MESSAGE(WM_TRAY_NOTIFY, OnTrayNotify)
ON_MESSAGE(WM_ADD_ACTIVITY_LINE, OnAddActivityLine)
END_MESSAGE_MAP()

CDlgActivity::CDlgActivity(CWnd* parent, int service)
    : CDialog(IDD_ACTIVITY, parent), m_service(service) {
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME)
                          : ::LoadIconA(nullptr, MAKEINTRESOURCEA(IDR_MAINFRAME));
}

CDlgActivity::~CDlgActivity() {
    if (m_hWnd) DestroyWindow();
}

void CDlgActivity::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_COPY_TEXT, m_copyText);
    DDX_Control(dx, IDC_COUNTER, m_counter);
    DDX_Control(dx, IDC_RUN_MODE, m_runMode);
    DDX_Control(dx, IDC_ACTIVITY, m_activity);
}

BOOL CDlgActivity::OnInitDialog() {
    CDialog::OnInitDialog();
    g_activityList = this;
    // What was found wrong with the data files at start-up comes first.
    for (const std::string& problem : DatabaseProblems()) AddActivityLine(problem.c_str(), nullptr);
    m_counter.GetWindowText(m_counterFormat);
    CString mode;
    mode.LoadString(m_service ? IDS_RUNS_AS_SERVICE : IDS_RUNS_AS_PROGRAM);
    CString text;
    text.Format("(%s)", static_cast<LPCSTR>(mode));
    m_runMode.SetWindowText(text);
    SetTimer(0, 1000, nullptr);
    CString about;
    about.LoadString(IDS_ABOUTBOX);
    if (!about.IsEmpty()) {
        if (CMenu* sys = GetSystemMenu(FALSE)) {
            sys->AppendMenu(MF_SEPARATOR);
            sys->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    m_trayMenu.LoadMenu(IDR_TRAYMENU);
    m_hTrayIcon = m_hIcon;
    m_trayIcon.cbSize = sizeof m_trayIcon;
    m_trayIcon.hWnd = m_hWnd;
    m_trayIcon.uID = 1;
    m_trayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_trayIcon.uCallbackMessage = WM_TRAY_NOTIFY;
    m_trayIcon.hIcon = m_hTrayIcon;
    strcpy(m_trayIcon.szTip, "Dravelin Server");
    m_trayIconAdded = Shell_NotifyIconA(NIM_ADD, &m_trayIcon);
    return TRUE;
}

BOOL CDlgActivity::DestroyWindow() {
    // The pointer is cleared before the window goes (RunServerWindow); this
    // covers a window destroyed otherwise.
    if (g_activityList.load() == this) ClearActivityList(nullptr);
    OnEditClear();
    if (m_trayIconAdded) Shell_NotifyIconA(NIM_DELETE, &m_trayIcon);
    m_trayIconAdded = FALSE;
    if (m_hWnd) KillTimer(0);
    return CDialog::DestroyWindow();
}

void CDlgActivity::AddLine(const char* text, DetailLines* details) {
    PendingLine line{text, details, false};
    HWND hwnd = m_hWnd;
    if (hwnd) ::SendMessageA(hwnd, WM_ADD_ACTIVITY_LINE, 0, reinterpret_cast<LPARAM>(&line));
    if (!line.taken) delete details;
}

LRESULT CDlgActivity::OnAddActivityLine(WPARAM, LPARAM lParam) {
    auto* pending = reinterpret_cast<PendingLine*>(lParam);
    pending->taken = true;
    std::unique_ptr<DetailLines> owned(pending->details);
    std::string line(pending->text, strnlen(pending->text, kMaxActivityLineChars));
    int index = m_activity.AddString(line.c_str());
    if (index < 0) return 0;
    if (owned) m_activity.SetItemDataPtr(index, owned.release());
    // The newest lines stay; a dropped line's details go with it.
    while (m_activity.GetCount() > kMaxActivityLines) {
        delete static_cast<DetailLines*>(m_activity.GetItemDataPtr(0));
        m_activity.DeleteString(0);
    }
    return 0;
}

LRESULT CDlgActivity::OnTrayNotify(WPARAM, LPARAM lParam) {
    if (lParam == WM_RBUTTONUP) ShowTrayMenu();
    return 0;
}

void CDlgActivity::OnSysCommand(UINT id, LPARAM lParam) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CDlgAbout about(this);
        about.DoModal();
    } else if ((id & 0xFFF0) == SC_MINIMIZE) {
        ShowWindow(SW_HIDE);
    } else {
        CDialog::OnSysCommand(id, lParam);
    }
}

void CDlgActivity::OnClose() {
    // The close box hides the window as minimising does; the menus end it.
    ShowWindow(SW_HIDE);
}

void CDlgActivity::OnPaint() {
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    CRect rect;
    GetClientRect(&rect);
    int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
    int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CDlgActivity::OnQueryDragIcon() {
    return reinterpret_cast<HCURSOR>(m_hIcon);
}

void CDlgActivity::OnTimer(UINT_PTR id) {
    // The counts are read only when both databases' locks are free at once:
    // a learning call holds them while its counts go in, and scoring calls
    // send their lines to this window meanwhile, so the tick never waits.
    // Counts it could not read show at a later tick.
    if (TryEnterCriticalSection(&g_goodDatabase.lock)) {
        if (TryEnterCriticalSection(&g_junkDatabase.lock)) {
            int good = g_goodDatabase.numMails, junk = g_junkDatabase.numMails;
            LeaveCriticalSection(&g_junkDatabase.lock);
            int numbers[3] = {good + junk, good, junk};
            std::string format = static_cast<LPCSTR>(m_counterFormat);
            m_counter.SetWindowText(FillCounterFormat(format, numbers, 3).c_str());
        }
        LeaveCriticalSection(&g_goodDatabase.lock);
    }
    CDialog::OnTimer(id);
}

void CDlgActivity::OnFileExit() {
    PostQuitMessage(0);
}
void CDlgActivity::OnTrayExit() {
    PostQuitMessage(0);
}
void CDlgActivity::OnTrayShow() {
    ShowWindow(SW_SHOW);
}

void CDlgActivity::ShowTrayMenu() {
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow();
    if (CMenu* popup = m_trayMenu.GetSubMenu(0))
        popup->TrackPopupMenu(TPM_RIGHTALIGN | TPM_BOTTOMALIGN, pt.x, pt.y, this);
}

void CDlgActivity::OnDblclkActivity() {
    int sel = m_activity.GetCurSel();
    if (sel < 0) return;
    auto* lines = static_cast<DetailLines*>(m_activity.GetItemDataPtr(sel));
    if (!lines || reinterpret_cast<LRESULT>(lines) == LB_ERR) return;
    CDlgDetails details(lines, this);
    details.DoModal();
}

void CDlgActivity::OnEditClear() {
    if (!m_activity.m_hWnd) return;
    int count = m_activity.GetCount();
    for (int i = 0; i < count; i++) {
        delete static_cast<DetailLines*>(m_activity.GetItemDataPtr(i));
        m_activity.SetItemDataPtr(i, nullptr);
    }
    m_activity.ResetContent();
}

void CDlgActivity::OnEditCopy() {
    std::string text;
    int count = m_activity.GetCount();
    for (int i = 0; i < count; i++) {
        CString line;
        m_activity.GetText(i, line);
        text += static_cast<LPCSTR>(line);
        text += "\r\n";
        if (auto* lines = static_cast<DetailLines*>(m_activity.GetItemDataPtr(i)))
            for (const std::string& detail : *lines) text += "\t" + detail + "\r\n";
    }
    m_copyText.SetWindowText(text.c_str());
    m_copyText.SetSel(0, static_cast<int>(text.size()));
    m_copyText.SendMessage(EM_SCROLLCARET);
    m_copyText.SendMessage(WM_COPY);
}

void CDlgActivity::OnOptions() {
    CDlgServerSettings settings(this);
    settings.DoModal();
}

void CDlgActivity::ShowOptimizeDialog() {
    CDlgOptimize optimize(this);
    optimize.DoModal();
}

CDlgDetails::CDlgDetails(const DetailLines* lines, CWnd* parent)
    : CDialog(IDD_DETAILS, parent), m_lines(lines) {}

void CDlgDetails::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_ACTIVITY, m_list);
}

BOOL CDlgDetails::OnInitDialog() {
    CDialog::OnInitDialog();
    if (m_lines)
        for (const std::string& line : *m_lines) m_list.AddString(line.c_str());
    return TRUE;
}

CDlgAbout::CDlgAbout(CWnd* parent) : CDialog(IDD_ABOUTBOX, parent) {}
