// The hover-reporting controls; see HintControls.h.
#include "HintControls.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

int ReadDecimal(const char* text) {
    // strtol rather than atol: a number too long for the type is capped,
    // never undefined.
    long v = std::strtol(text ? text : "", nullptr, 10);
    // Where long is wider than int, these caps apply. Where both have the same width, strtol's own
    // saturation already yields INT_MAX or INT_MIN.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void ReportHintHover(CWnd& control) {
    HWND parent = ::GetParent(control.m_hWnd);
    // A control without a parent reports nothing. SendMessage returns only after the parent has
    // handled the report, so the parent sees it before the base mouse handling runs.
    if (parent)
        ::SendMessageA(parent, WM_HINT_HOVER, static_cast<WPARAM>(::GetDlgCtrlID(control.m_hWnd)),
                       0);
}

// Each class's one message-map entry.
#define HINT_CONTROL_MAP(theClass, baseClass)          \
    BEGIN_MESSAGE_MAP(theClass, CHintHover<baseClass>) \
    ON_WM_MOUSEMOVE()                                  \
    END_MESSAGE_MAP()

// Each class's map routes WM_MOUSEMOVE to CHintHover<Base>::OnMouseMove.
HINT_CONTROL_MAP(CHintButton, CButton)
HINT_CONTROL_MAP(CHintEdit, CEdit)
HINT_CONTROL_MAP(CHintListCtrl, CListCtrl)
HINT_CONTROL_MAP(CHintTreeCtrl, CTreeCtrl)
HINT_CONTROL_MAP(CHintComboBox, CComboBox)
HINT_CONTROL_MAP(CHintListBox, CListBox)

void CHintButton::SetCheck(int state) {
    if (m_hWnd) CButton::SetCheck(state);
}

int CHintButton::GetCheck() const {
    return m_hWnd ? CButton::GetCheck() : 0;
}

void CHintEdit::SetInt(int value) {
    // 16 bytes hold the longest int, "-2147483648", plus its NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    SetText(text);
}

// An empty or non-numeric text, and a control without a window, give 0.
int CHintEdit::GetInt() const {
    return ReadDecimal(GetText());
}

void CHintEdit::SetText(const char* text) {
    if (m_hWnd) SetWindowText(text);
}

CString CHintEdit::GetText() const {
    CString text;
    if (m_hWnd) GetWindowText(text);
    return text;
}
