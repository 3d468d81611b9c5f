// Controls that report the mouse resting on them: on every WM_MOUSEMOVE each
// sends its parent WM_HINT_HOVER with its own control identifier, then lets
// the mouse move be handled as usual. The settings dialog binds its check
// boxes and edits to these; it takes its hints from PreTranslateMessage.
#pragma once

#include <afxcmn.h>
#include <afxwin.h>

// wParam: the control's identifier; lParam: 0.
#define WM_HINT_HOVER (WM_USER + 100)

// A text read as a decimal integer as atol reads it (leading blanks, a sign,
// the digits that follow; 0 for no number), capped to the range of int.
int ReadDecimal(const char* text);

// Sends WM_HINT_HOVER for control to its parent window.
void ReportHintHover(CWnd& control);

// The hover report over a control class.
template <class Base>
class CHintHover : public Base {
protected:
    afx_msg void OnMouseMove(UINT flags, CPoint point) {
        ReportHintHover(*this);
        Base::OnMouseMove(flags, point);
    }
};

class CHintButton : public CHintHover<CButton> {
public:
    // BM_SETCHECK, only when the control has a window.
    void SetCheck(int state);
    // BM_GETCHECK; 0 when the control has no window.
    int GetCheck() const;

protected:
    DECLARE_MESSAGE_MAP()
};

class CHintEdit : public CHintHover<CEdit> {
public:
    // The value as "%d".
    void SetInt(int value);
    // The text read as ReadDecimal reads it; 0 when the control has no window.
    int GetInt() const;
    // The window text, only when the control has a window.
    void SetText(const char* text);
    // The window text; empty when the control has no window.
    CString GetText() const;

protected:
    DECLARE_MESSAGE_MAP()
};

class CHintListCtrl : public CHintHover<CListCtrl> {
protected:
    DECLARE_MESSAGE_MAP()
};

class CHintTreeCtrl : public CHintHover<CTreeCtrl> {
protected:
    DECLARE_MESSAGE_MAP()
};

class CHintComboBox : public CHintHover<CComboBox> {
protected:
    DECLARE_MESSAGE_MAP()
};

class CHintListBox : public CHintHover<CListBox> {
protected:
    DECLARE_MESSAGE_MAP()
};
