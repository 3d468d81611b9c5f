// Controls with a background and a text colour of their own: each answers
// the WM_CTLCOLOR* message its parent reflects to it with its colours and a
// solid brush of its background. No window of the extension creates them.
#pragma once

#include <afxwin.h>

// The colours and the brush one colour control keeps.
class CControlColors {
public:
    CControlColors();
    // The device context gets the colours; the answer is the brush.
    HBRUSH Apply(CDC* dc) const;
    // A new background (and a new brush of it).
    void SetBackground(COLORREF color);
    COLORREF Background() const { return background_; }
    void SetText(COLORREF color) { text_ = color; }

private:
    CBrush brush_;
    COLORREF background_;  // COLOR_BTNFACE at first
    COLORREF text_ = 0;    // black at first
};

// Draws a control again at once (erased, painted before the call returns).
void RedrawControlNow(CWnd& control);

// What the three colour controls share over their control class.
template <class Base>
class CColorControl : public Base {
public:
    void SetBkColor(COLORREF color) {
        colors_.SetBackground(color);
        RedrawControlNow(*this);
    }
    void SetTextColor(COLORREF color) {
        colors_.SetText(color);
        RedrawControlNow(*this);
    }
    COLORREF GetBkColor() const { return colors_.Background(); }

protected:
    CControlColors colors_;
};

class CColorStatic : public CColorControl<CStatic> {
protected:
    afx_msg HBRUSH CtlColor(CDC* dc, UINT ctlColor);
    DECLARE_MESSAGE_MAP()
};

class CColorButton : public CColorControl<CButton> {
protected:
    afx_msg HBRUSH CtlColor(CDC* dc, UINT ctlColor);
    DECLARE_MESSAGE_MAP()
};

class CColorEdit : public CColorControl<CEdit> {
public:
    // Read-only keeps the current background; editable shows white.
    void SetReadOnly(BOOL readOnly);

protected:
    afx_msg HBRUSH CtlColor(CDC* dc, UINT ctlColor);
    DECLARE_MESSAGE_MAP()
};
