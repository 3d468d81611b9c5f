// CDialog with its own modal loop (so PreTranslateMessage sees every
// message), modeless dialogs, and dialog data exchange.
#include <afxwin.h>

#include <cstdio>
#include <cstdlib>

#include "winlayer/dialogs.h"

IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CUserException, CException)

namespace {
INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

BOOL PreTranslate(MSG* m) {
    CWinThread* t = AfxGetThread();
    return t ? t->PreTranslateMessage(m) : CWnd::WalkPreTranslateTree(nullptr, m);
}
}  // namespace

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::~CDialog() = default;

HWND CDialog::PreModal() {
    HWND h = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    if (!h) {
        CWnd* main = AfxGetMainWnd();
        HWND m = main ? main->GetSafeHwnd() : nullptr;
        if (m && m != m_hWnd && ::GetWindowThreadProcessId(m, nullptr) == ::GetCurrentThreadId() && ::IsWindowVisible(m))
            h = m;
    }
    return h;
}

INT_PTR CDialog::DoModal() {
    HWND owner = winlayer::ModalDialogOwner(PreModal());
    AfxHookWindowCreate(this);
    HWND h = winlayer::CreateModalDialogParam(m_hInstance, m_lpszTemplateName, owner, AfxDlgProc,
                                              reinterpret_cast<LPARAM>(this));
    AfxUnhookWindowCreate();
    if (!h) return -1;
    bool disabled = false;
    if (owner && ::IsWindowEnabled(owner)) {
        ::EnableWindow(owner, FALSE);
        disabled = true;
    }
    INT_PTR result = -1;
    if (!winlayer::DialogEnded(h, &result)) {
        ::ShowWindow(h, SW_SHOW);
        m_nFlags |= WF_MODALLOOP;
        while (!winlayer::DialogEnded(h, &result)) {
            MSG m;
            if (!::PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
                // A handler served inside the peek may have ended the dialog
                // and run a loop of its own that took the wake-up message.
                if (!winlayer::DialogEnded(h, nullptr)) ::WaitMessage();
                continue;
            }
            if (m.message == WM_QUIT) {
                ::PostQuitMessage(static_cast<int>(m.wParam));
                break;
            }
            if (!PreTranslate(&m)) {
                ::TranslateMessage(&m);
                ::DispatchMessageA(&m);
            }
        }
        m_nFlags &= ~WF_MODALLOOP;
    }
    winlayer::DialogEnded(h, &result);
    if (disabled) ::EnableWindow(owner, TRUE);
    if (owner && ::GetWindowThreadProcessId(owner, nullptr) == ::GetCurrentThreadId()) ::SetActiveWindow(owner);
    if (::IsWindow(h)) {
        if (m_hWnd == h) DestroyWindow();
        else ::DestroyWindow(h);
    }
    m_nModalResult = static_cast<int>(result);
    return result;
}

BOOL CDialog::Create(LPCSTR templateName, CWnd* parent) {
    m_lpszTemplateName = templateName;
    if (!IS_INTRESOURCE(templateName)) {
        nameCopy_ = templateName;
        m_lpszTemplateName = nameCopy_;
    }
    m_pParentWnd = parent;
    AfxHookWindowCreate(this);
    HWND h = ::CreateDialogParamA(m_hInstance, m_lpszTemplateName, AfxSafeHwnd(parent), AfxDlgProc,
                                  reinterpret_cast<LPARAM>(this));
    AfxUnhookWindowCreate();
    return h != nullptr;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) { return Create(MAKEINTRESOURCEA(templateId), parent); }

BOOL CDialog::HandleInitDialog() { return OnInitDialog(); }

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

void CDialog::NextDlgCtrl() const { ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 0, 0); }
void CDialog::PrevDlgCtrl() const { ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 1, 0); }
void CDialog::GotoDlgCtrl(CWnd* ctl) {
    ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(AfxSafeHwnd(ctl)), TRUE);
}

BOOL CDialog::PreTranslateMessage(MSG* msg) {
    // Keys and the mouse go through the dialog manager (Enter, Escape, Tab).
    bool input = (msg->message >= WM_KEYDOWN && msg->message <= WM_SYSCHAR) ||
                 (msg->message >= WM_MOUSEFIRST && msg->message <= WM_MOUSELAST);
    if (!input || !m_hWnd) return FALSE;
    if (msg->hwnd != m_hWnd && !::IsChild(m_hWnd, msg->hwnd)) return FALSE;
    return ::IsDialogMessageA(m_hWnd, msg);
}

BOOL CDialog::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    return CWnd::OnWndMsg(message, wParam, lParam, result);
}

BOOL CDialog::OnCmdMsg(UINT id, int code, void* extra, void* info) { return CWnd::OnCmdMsg(id, code, extra, info); }

// ---- data exchange ----

HWND CDataExchange::PrepareCtrl(int id) {
    HWND h = ::GetDlgItem(m_pDlgWnd->GetSafeHwnd(), id);
    m_hWndLastControl = h;
    return h;
}

void CDataExchange::Fail() {
    if (m_hWndLastControl) ::SetFocus(m_hWndLastControl);
    throw new CUserException;
}

void AFXAPI DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (control.m_hWnd) return;
    HWND h = dx->PrepareCtrl(id);
    if (h) control.SubclassWindow(h);
}

void AFXAPI DDX_Check(CDataExchange* dx, int id, int& value) {
    HWND h = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate) value = static_cast<int>(::SendMessageA(h, BM_GETCHECK, 0, 0));
    else ::SendMessageA(h, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void AFXAPI DDX_Radio(CDataExchange* dx, int id, int& value) {
    HWND h = dx->PrepareCtrl(id);
    HWND parent = ::GetParent(h);
    // The group runs from the first button to the next with WS_GROUP.
    int i = 0;
    if (dx->m_bSaveAndValidate) value = -1;
    for (HWND c = h; c; c = ::GetWindow(c, GW_HWNDNEXT), ++i) {
        if (c != h && (::GetWindowLongA(c, GWL_STYLE) & WS_GROUP)) break;
        if (dx->m_bSaveAndValidate) {
            if (::SendMessageA(c, BM_GETCHECK, 0, 0)) value = i;
        } else {
            ::SendMessageA(c, BM_SETCHECK, i == value, 0);
        }
    }
    (void)parent;
}

void AFXAPI DDX_Text(CDataExchange* dx, int id, CString& value) {
    HWND h = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate) CWnd::FromHandle(h)->GetWindowText(value);
    else ::SetWindowTextA(h, value);
}

namespace {
template <class T>
void NumberText(CDataExchange* dx, int id, T& value, bool isSigned, bool real, const char* prompt) {
    HWND h = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate) {
        CString s;
        CWnd::FromHandle(h)->GetWindowText(s);
        s.Trim();
        char* end = nullptr;
        bool ok = !s.IsEmpty();
        if (real) {
            double d = strtod(s, &end);
            ok = ok && *end == 0;
            if (ok) value = static_cast<T>(d);
        } else {
            long long v = strtoll(s, &end, 10);
            ok = ok && *end == 0 && (isSigned || v >= 0);
            if (ok) value = static_cast<T>(v);
        }
        if (!ok) {
            ::MessageBoxA(dx->m_pDlgWnd->GetSafeHwnd(), prompt, AfxGetAppName(), MB_OK | MB_ICONEXCLAMATION);
            dx->Fail();
        }
    } else {
        char buf[64];
        if (real) snprintf(buf, sizeof buf, "%.*g", 15, static_cast<double>(value));
        else if (isSigned) snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
        else snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
        ::SetWindowTextA(h, buf);
    }
}
}  // namespace

void AFXAPI DDX_Text(CDataExchange* dx, int id, int& v) { NumberText(dx, id, v, true, false, "Please enter an integer."); }
void AFXAPI DDX_Text(CDataExchange* dx, int id, long& v) { NumberText(dx, id, v, true, false, "Please enter an integer."); }
void AFXAPI DDX_Text(CDataExchange* dx, int id, UINT& v) {
    NumberText(dx, id, v, false, false, "Please enter a positive integer.");
}
void AFXAPI DDX_Text(CDataExchange* dx, int id, double& v) { NumberText(dx, id, v, true, true, "Please enter a number."); }

void AFXAPI DDX_CBIndex(CDataExchange* dx, int id, int& index) {
    HWND h = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate) index = static_cast<int>(::SendMessageA(h, CB_GETCURSEL, 0, 0));
    else ::SendMessageA(h, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void AFXAPI DDX_LBIndex(CDataExchange* dx, int id, int& index) {
    HWND h = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate) index = static_cast<int>(::SendMessageA(h, LB_GETCURSEL, 0, 0));
    else ::SendMessageA(h, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void AFXAPI DDV_MaxChars(CDataExchange* dx, const CString& value, int max) {
    if (dx->m_bSaveAndValidate && value.GetLength() > max) {
        CString s;
        s.Format("Enter no more than %d characters.", max);
        ::MessageBoxA(dx->m_pDlgWnd->GetSafeHwnd(), s, AfxGetAppName(), MB_OK | MB_ICONEXCLAMATION);
        dx->Fail();
    } else if (!dx->m_bSaveAndValidate && dx->m_hWndLastControl) {
        ::SendMessageA(dx->m_hWndLastControl, EM_LIMITTEXT, static_cast<WPARAM>(max), 0);
    }
}

void AFXAPI DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max) {
    if (dx->m_bSaveAndValidate && (value < min || value > max)) {
        CString s;
        s.Format("Please enter an integer between %d and %d.", min, max);
        ::MessageBoxA(dx->m_pDlgWnd->GetSafeHwnd(), s, AfxGetAppName(), MB_OK | MB_ICONEXCLAMATION);
        dx->Fail();
    }
}
