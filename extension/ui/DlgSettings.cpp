// The settings dialog; see DlgSettings.h.
#include "DlgSettings.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <string>

#include <mapiutil.h>

#include "DlgBrowseFolder.h"
#include "DlgRules.h"
#include "FilterCore.h"
#include "FilterServerClient.h"
#include "res/settings_resource.h"
#include "winlayer/dialogs.h"

namespace {

const char kServerUnreachable[] = "Server unreachable";
// Connection tests that their dialog left running; waited for when the
// library goes, so that none runs on in it.
struct CLeftTests {
    std::mutex m;
    std::vector<HANDLE> threads;
    void Add(HANDLE thread) {
        std::lock_guard<std::mutex> guard(m);
        for (auto it = threads.begin(); it != threads.end();) {
            if (::WaitForSingleObject(*it, 0) == WAIT_OBJECT_0) {
                ::CloseHandle(*it);
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
        threads.push_back(thread);
    }
    ~CLeftTests() {
        for (HANDLE h : threads) {
            ::WaitForSingleObject(h, INFINITE);
            ::CloseHandle(h);
        }
    }
} g_leftTests;
// How long the connection test waits for the server: to connect, then for
// each answer.
constexpr DWORD kConnectionTestTimeoutMs = 5000;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The extension's application title, the caption of its message boxes.
CString AppTitle() {
    CString title;
    if (!title.LoadString(AFX_IDS_APP_TITLE)) title = "Spindrel";
    return title;
}

// The settings the dialog edits, copied under the core's settings lock.
struct EditedSettings {
    CString NameSpamFolder, Server;
    double SpamPropability = 0;
    int32_t NumEvents = 0;
    bool CreateLog = false, RemoveHTML = false, RemoveHTMLJunk = false, RemoveHTMLPicture = false,
         RemoveHTMLScrip = false, markSubject = false, CheckInbox = false;
};

}  // namespace

CString ThresholdPercentText(double threshold) {
    double percent = threshold * 100.0;
    // A value no setting can hold shows as 0 rather than as an undefined
    // conversion.
    if (!std::isfinite(percent) || std::fabs(percent) > 1e9) percent = 0;
    CString text;
    text.Format("%ld", std::lround(percent));
    return text;
}

bool ThresholdFromPercentText(const char* text, double* threshold) {
    const char* p = text ? text : "";
    while (IsBlank(*p)) ++p;
    std::string number;
    bool digits = false, mark = false;
    for (; *p && !IsBlank(*p); ++p) {
        if (*p >= '0' && *p <= '9') {
            digits = true;
            number += *p;
        } else if ((*p == '.' || *p == ',') && !mark) {
            mark = true;
            number += '.';
        } else {
            return false;
        }
    }
    while (IsBlank(*p)) ++p;
    if (*p || !digits) return false;
    double percent = std::strtod(number.c_str(), nullptr);
    if (!(percent >= 0.0 && percent <= 100.0)) return false;
    // Divided rather than multiplied by 0.01, so that a whole per cent reads
    // back as the nearest double (57 gives 0.57, not 0.5700000000000001).
    *threshold = percent / 100.0;
    return true;
}

bool WordCountFromText(const char* text, int32_t* count) {
    const char* p = text ? text : "";
    while (IsBlank(*p)) ++p;
    bool digits = false;
    int32_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        if (n <= kMaxNumEvents) n = n * 10 + (*p - '0');
    }
    while (IsBlank(*p)) ++p;
    if (*p || !digits || n > kMaxNumEvents) return false;
    *count = n;
    return true;
}

const HintTableEntry CDlgSettings::kHints[] = {
    {IDC_EDIT_SERVER, "IDC_EDIT_FOLDER_VIRUS"},
    {IDC_EDIT_PRPOSPAM, "IDC_EDIT_PRPOSPAM"},
    {IDC_EDIT_NUM_EVENTS, "IDC_EDIT_NUM_EVENTS"},
    {IDC_EDIT_FOLDERJUNK, "IDC_EDIT_FOLDERJUNK"},
    {IDC_CHECK_CREATE_LOG, "IDC_CHECK_CREATE_LOG"},
    {IDC_CHECK_REMOVE_HTML, "IDC_CHECK_REMOVE_HTML"},
    {IDC_REMOVE_HTML_SCRIPT, "IDC_REMOVE_HTML_SCRIPT"},
    {IDC_REMOVE_HTML_PICTURES, "IDC_REMOVE_HTML_PICTURES"},
    {IDC_REMOVE_HTML_JUNK, "IDC_REMOVE_HTML_JUNK"},
    {0, nullptr},
};

BEGIN_MESSAGE_MAP(CDlgSettings, CDialog)
ON_BN_CLICKED(IDC_BUTTON_DUMP, OnButtonDump)
ON_BN_CLICKED(IDC_BUTTON_EDIT_RULES, OnButtonEditRules)
ON_BN_CLICKED(IDC_BUTTON_CONNECT, OnButtonConnect)
ON_BN_CLICKED(IDC_BUTTON_HAM_FOLDERS, OnButtonHamFolders)
ON_BN_CLICKED(IDC_BUTTON_SPAM_FOLDERS, OnButtonSpamFolders)
END_MESSAGE_MAP()

CDlgSettings::CDlgSettings(CFilterCore& core, CWnd* parent)
    : CDialog(IDD_SETTINGS, parent), core_(core) {}

void CDlgSettings::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_EDIT_SERVER, serverBox);
    DDX_Control(dx, IDC_CHECK_CHECK_INBOX, inboxBox);
    DDX_Control(dx, IDC_CHECK_MARK_SUBJECT, markBox);
    DDX_Control(dx, IDC_STATIC_HINT, hintField);
    DDX_Control(dx, IDC_EDIT_PRPOSPAM, thresholdBox);
    DDX_Control(dx, IDC_EDIT_NUM_EVENTS, wordsBox);
    DDX_Control(dx, IDC_EDIT_FOLDERJUNK, junkFolderBox);
    DDX_Control(dx, IDC_CHECK_CREATE_LOG, logBox);
    DDX_Control(dx, IDC_CHECK_REMOVE_HTML, htmlBox);
    DDX_Control(dx, IDC_REMOVE_HTML_SCRIPT, scriptBox);
    DDX_Control(dx, IDC_REMOVE_HTML_PICTURES, picturesBox);
    DDX_Control(dx, IDC_REMOVE_HTML_JUNK, junkOnlyBox);
}

BOOL CDlgSettings::OnInitDialog() {
    CDialog::OnInitDialog();
    helpText.Load(IDR_SETTINGS_HELP, kHints);

    EditedSettings s;
    {
        CSettingsLock guard(core_);
        s.NameSpamFolder = core_.NameSpamFolder;
        s.Server = core_.Server;
        s.SpamPropability = core_.SpamPropability;
        s.NumEvents = core_.NumEvents;
        s.CreateLog = core_.CreateLog;
        s.RemoveHTML = core_.RemoveHTML;
        s.RemoveHTMLJunk = core_.RemoveHTMLJunk;
        s.RemoveHTMLPicture = core_.RemoveHTMLPicture;
        s.RemoveHTMLScrip = core_.RemoveHTMLScrip;
        s.markSubject = core_.markSubject;
        s.CheckInbox = core_.CheckInbox;
    }
    shownThreshold_ = s.SpamPropability;
    shownThresholdText_ = ThresholdPercentText(s.SpamPropability);

    junkFolderBox.SetText(s.NameSpamFolder);
    logBox.SetCheck(s.CreateLog ? BST_CHECKED : BST_UNCHECKED);
    wordsBox.SetInt(s.NumEvents);
    thresholdBox.SetText(shownThresholdText_);
    serverBox.SetWindowText(s.Server);
    htmlBox.SetCheck(s.RemoveHTML ? BST_CHECKED : BST_UNCHECKED);
    junkOnlyBox.SetCheck(s.RemoveHTMLJunk ? BST_CHECKED : BST_UNCHECKED);
    picturesBox.SetCheck(s.RemoveHTMLPicture ? BST_CHECKED : BST_UNCHECKED);
    scriptBox.SetCheck(s.RemoveHTMLScrip ? BST_CHECKED : BST_UNCHECKED);
    markBox.SetCheck(s.markSubject ? BST_CHECKED : BST_UNCHECKED);
    inboxBox.SetCheck(s.CheckInbox ? BST_CHECKED : BST_UNCHECKED);
    UpdateData(FALSE);
    return TRUE;
}

void CDlgSettings::OnOK() {
    if (!UpdateData(TRUE)) return;

    // Everything is read from the controls first; the members change
    // together under the settings lock, which the pipeline takes for its
    // snapshot of each message's settings. A number the filter cannot take
    // keeps the dialog open with nothing stored.
    CString thresholdText = thresholdBox.GetText();
    double threshold = 0;
    if (!ThresholdFromPercentText(thresholdText, &threshold))
        return RefuseValue(thresholdBox, IDS_THRESHOLD_NOT_A_NUMBER);
    int32_t numEvents = 0;
    if (!WordCountFromText(wordsBox.GetText(), &numEvents))
        return RefuseValue(wordsBox, IDS_WORDS_NOT_A_NUMBER);
    EditedSettings s;
    s.NameSpamFolder = junkFolderBox.GetText();
    s.CreateLog = logBox.GetCheck() == BST_CHECKED;
    s.NumEvents = numEvents;
    // Unchanged text keeps the threshold exactly as it was.
    s.SpamPropability = thresholdText == shownThresholdText_ ? shownThreshold_ : threshold;
    s.RemoveHTML = htmlBox.GetCheck() == BST_CHECKED;
    s.RemoveHTMLJunk = junkOnlyBox.GetCheck() == BST_CHECKED;
    s.RemoveHTMLPicture = picturesBox.GetCheck() == BST_CHECKED;
    s.RemoveHTMLScrip = scriptBox.GetCheck() == BST_CHECKED;
    s.markSubject = markBox.GetCheck() == BST_CHECKED;
    serverBox.GetWindowText(s.Server);
    s.CheckInbox = inboxBox.GetCheck() == BST_CHECKED;
    {
        CSettingsLock guard(core_);
        core_.NameSpamFolder = s.NameSpamFolder;
        core_.CreateLog = s.CreateLog;
        core_.NumEvents = s.NumEvents;
        core_.SpamPropability = s.SpamPropability;
        core_.RemoveHTML = s.RemoveHTML;
        core_.RemoveHTMLJunk = s.RemoveHTMLJunk;
        core_.RemoveHTMLPicture = s.RemoveHTMLPicture;
        core_.RemoveHTMLScrip = s.RemoveHTMLScrip;
        core_.markSubject = s.markSubject;
        core_.Server = s.Server;
        core_.CheckInbox = s.CheckInbox;
    }
    // Save takes the locks it needs itself and uses the store: never under
    // the settings lock.
    core_.Save();
    // The filter takes the server the last finished test asked when that is
    // the server confirmed here, with that test's outcome; otherwise its
    // binding stays until the next start.
    if (tested_ && testedServer_ == s.Server) {
        InitClient(s.Server);
        core_.serverUsable = testReached_ ? 1 : 0;
    }
    CDialog::OnOK();
}

void CDlgSettings::RefuseValue(CHintEdit& box, UINT message) {
    CString text;
    text.LoadString(message);
    ::MessageBoxA(m_hWnd, text, AppTitle(), MB_OK | MB_ICONEXCLAMATION);
    GotoDlgCtrl(&box);
    box.SetSel(0, -1);
}

BOOL CDlgSettings::PreTranslateMessage(MSG* msg) {
    if (msg->message == WM_MOUSEMOVE) {
        CString hint;
        if (helpText.ShowForWindow(msg->hwnd, hint)) hintField.SetWindowText(hint);
    }
    return CDialog::PreTranslateMessage(msg);
}

void CDlgSettings::OnButtonDump() {}

void CDlgSettings::OnButtonEditRules() {
    CString path;
    {
        CSettingsLock guard(core_);
        path = core_.rulesPath;
    }
    CFilterCore& core = core_;
    CDlgRules rules(
        path, [&core] { core.ReloadRules(); }, nullptr);
    rules.DoModal();
}

namespace {

// One connection test, run on a thread of its own. A test whose dialog has
// gone ends without a word: its result is dropped.
struct ConnectionTest {
    CString server;
    char name[512];
    std::atomic<bool> reached{false};
};

DWORD WINAPI ConnectionTestProc(LPVOID param) {
    std::unique_ptr<std::shared_ptr<ConnectionTest>> hold(
        static_cast<std::shared_ptr<ConnectionTest>*>(param));
    ConnectionTest& test = **hold;
    bool reached = false;
    try {
        // A binding of the test's own: the filter goes on scoring where it
        // did until the dialog is confirmed with this server.
        reached =
            TestServerConnection(test.server, test.name, kConnectionTestTimeoutMs) == RPC_S_OK;
    } catch (...) {
        reached = false;
    }
    test.reached = reached;
    return 0;
}

// Serves this thread's windows until the thread has ended or the dialog
// has been ended (true then). A WM_QUIT is posted again once seen.
bool ServeUntilEnded(HANDLE thread, HWND dialog) {
    bool quit = false;
    int quitCode = 0;
    bool ended = false;
    while (!quit && !(ended = winlayer::DialogEnded(dialog, nullptr)) &&
           ::MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT) ==
               WAIT_OBJECT_0 + 1) {
        MSG m;
        while (::PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                quit = true;
                quitCode = static_cast<int>(m.wParam);
                break;
            }
            CWinThread* t = AfxGetThread();
            if (!(t ? t->PreTranslateMessage(&m) : CWnd::WalkPreTranslateTree(nullptr, &m))) {
                ::TranslateMessage(&m);
                ::DispatchMessageA(&m);
            }
            if (winlayer::DialogEnded(dialog, nullptr)) break;
        }
    }
    if (quit) ::PostQuitMessage(quitCode);
    return ended || quit;
}

}  // namespace

void CDlgSettings::OnButtonConnect() {
    auto test = std::make_shared<ConnectionTest>();
    DWORD size = sizeof test->name - 1;
    if (!GetComputerNameA(test->name, &size)) size = 0;
    test->name[size < sizeof test->name ? size : sizeof test->name - 1] = 0;
    serverBox.GetWindowText(test->server);
    // The dialog goes on answering while the test waits for the server; one
    // test at a time. OK or Cancel meanwhile end the dialog at once: the
    // test then ends on its own, without a box.
    CWnd* button = GetDlgItem(IDC_BUTTON_CONNECT);
    if (button) button->EnableWindow(FALSE);
    auto* param = new std::shared_ptr<ConnectionTest>(test);
    HANDLE thread = ::CreateThread(nullptr, 0, ConnectionTestProc, param, 0, nullptr);
    if (!thread) {
        ConnectionTestProc(param);
    } else {
        if (ServeUntilEnded(thread, m_hWnd)) {
            g_leftTests.Add(thread);
            return;
        }
        ::CloseHandle(thread);
    }
    if (button) button->EnableWindow(TRUE);
    bool reached = test->reached;
    tested_ = true;
    testedServer_ = test->server;
    testReached_ = reached;
    CString text;
    if (reached)
        text.LoadString(IDS_CONNECTION_OK);
    else
        text = kServerUnreachable;
    ::MessageBoxA(m_hWnd, text, AppTitle(), MB_OK);
}

void CDlgSettings::OnButtonHamFolders() {
    ChooseTrainingFolders(&CFilterCore::hamFolders);
}

void CDlgSettings::OnButtonSpamFolders() {
    ChooseTrainingFolders(&CFilterCore::spamFolders);
}

void CDlgSettings::ChooseTrainingFolders(SPropValue* CFilterCore::*setting) {
    // The browser frees the value it is given when the user confirms, so it
    // gets a copy: the core's value is only ever replaced under the settings
    // lock, never freed while a training run may be reading it.
    SPropValue* value = nullptr;
    if (FAILED(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&value)))) return;
    *value = SPropValue{};
    value->ulPropTag = PROP_TAG(PT_MV_BINARY, 0);
    bool copied = true;
    {
        CSettingsLock guard(core_);
        if (const SPropValue* current = core_.*setting)
            copied = SUCCEEDED(
                PropCopyMore(value, const_cast<SPropValue*>(current), MAPIAllocateMore, value));
    }
    if (!copied) {
        MAPIFreeBuffer(value);
        return;
    }
    CDlgBrowseFolder browser(nullptr);
    browser.SetSession(core_.session);
    browser.selection = &value;
    browser.multiSelect = true;
    if (browser.DoModal() == IDOK) {
        SPropValue* former;
        {
            CSettingsLock guard(core_);
            former = core_.*setting;
            core_.*setting = value;
        }
        if (former) MAPIFreeBuffer(former);
    } else if (value) {
        MAPIFreeBuffer(value);
    }
    core_.Save();
}

INT_PTR RunSettingsDialog(CFilterCore& core, CWnd* owner) {
    CDlgSettings dialog(core, owner);
    return dialog.DoModal();
}
