// The colour controls; see ColorControls.h.
#include "ColorControls.h"

void RedrawControlNow(CWnd& control) {
    if (control.m_hWnd)
        control.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

CControlColors::CControlColors() : background_(::GetSysColor(COLOR_BTNFACE)) {
    brush_.CreateSolidBrush(background_);
}

HBRUSH CControlColors::Apply(CDC* dc) const {
    dc->SetBkColor(background_);
    dc->SetTextColor(text_);
    return brush_;
}

void CControlColors::SetBackground(COLORREF color) {
    background_ = color;
    brush_.DeleteObject();
    brush_.CreateSolidBrush(color);
}

BEGIN_MESSAGE_MAP(CColorStatic, CColorControl<CStatic>)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

HBRUSH CColorStatic::CtlColor(CDC* dc, UINT) {
    return colors_.Apply(dc);
}

BEGIN_MESSAGE_MAP(CColorButton, CColorControl<CButton>)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

HBRUSH CColorButton::CtlColor(CDC* dc, UINT) {
    return colors_.Apply(dc);
}

BEGIN_MESSAGE_MAP(CColorEdit, CColorControl<CEdit>)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

HBRUSH CColorEdit::CtlColor(CDC* dc, UINT) {
    return colors_.Apply(dc);
}

void CColorEdit::SetReadOnly(BOOL readOnly) {
    SetBkColor(readOnly == 1 ? colors_.Background() : RGB(255, 255, 255));
    if (m_hWnd) CEdit::SetReadOnly(readOnly);
}
