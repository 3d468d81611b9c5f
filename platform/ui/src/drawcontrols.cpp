// How the standard controls draw themselves on WM_PAINT: the colours come
// from the parent (WM_CTLCOLOR*), owner-drawn buttons, statics, list and
// combo boxes are drawn by the parent (WM_DRAWITEM).
#include <algorithm>
#include <cstring>

#include "edit_layout.h"
#include "model.h"
#include "scrollbar.h"

namespace winlayer::ui {

// The check state of a button: compared with BST_INDETERMINATE for three-state boxes below, and
// any nonzero value counts as checked.
int ButtonCheck(HWND hwnd);
// The image handle a static shows, cast to HICON or HBITMAP by the SS_ICON or SS_BITMAP branch of
// PaintStatic; a null handle draws nothing.
HANDLE StaticImage(HWND hwnd);

namespace {

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

// Copies the caption while holding the model's lock; a handle the model no longer knows gives an
// empty string.
std::string TextOf(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    if (!w) return {};
    Guard g(Lock());
    return w->text;
}

// The brush a control fills with, from its parent (or itself without one).
HBRUSH CtlColor(HWND hwnd, HDC dc, UINT msg) {
    // The WM_CTLCOLOR* message goes to the parent with the control's DC, so the parent can also
    // set text and background colours on it; a zero reply means unhandled and falls back to the
    // control's default procedure.
    HWND parent = GetParent(hwnd);
    HBRUSH b = reinterpret_cast<HBRUSH>(
        SendMessageA(parent ? parent : hwnd, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(hwnd)));
    if (!b) b = reinterpret_cast<HBRUSH>(DefWindowProcA(hwnd, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(hwnd)));
    return b;
}

HGDIOBJ FontOf(HWND hwnd) {
    // A control without a font set draws with DEFAULT_GUI_FONT.
    HGDIOBJ f = reinterpret_cast<HGDIOBJ>(SendMessageA(hwnd, WM_GETFONT, 0, 0));
    return f ? f : GetStockObject(DEFAULT_GUI_FONT);
}

int LineHeight(HDC dc) {
    // Measures the font already selected into dc, so it must run after Painting has selected the
    // control's font.
    TEXTMETRICA tm;
    GetTextMetricsA(dc, &tm);
    return tm.tmHeight;
}

int TextWidth(HDC dc, const std::string& s) {
    SIZE sz{};
    GetTextExtentPoint32A(dc, s.data(), static_cast<int>(s.size()), &sz);
    return sz.cx;
}

// Parents draw owner-drawn controls.
void DrawItem(HWND hwnd, HDC dc, UINT type, int item, UINT state, const RECT& rc, ULONG_PTR data) {
    // A control without a parent draws nothing. The whole item is always asked for
    // (ODA_DRAWENTIRE), the control ID goes in wParam, and ODS_DISABLED is added for a disabled
    // control.
    HWND parent = GetParent(hwnd);
    if (!parent) return;
    DRAWITEMSTRUCT di{};
    di.CtlType = type;
    di.CtlID = static_cast<UINT>(GetDlgCtrlID(hwnd));
    di.itemID = static_cast<UINT>(item);
    di.itemAction = ODA_DRAWENTIRE;
    di.itemState = state | (IsWindowEnabled(hwnd) ? 0 : ODS_DISABLED);
    di.hwndItem = hwnd;
    di.hDC = dc;
    di.rcItem = rc;
    di.itemData = data;
    SendMessageA(parent, WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
}

// Each Paint* function below builds one of these before anything else, so all drawing happens
// between BeginPaint and EndPaint with the control's font selected. Enabled and focus are read
// once for the whole paint. The destructor puts the old font back before EndPaint releases the DC.
struct Painting {
    HWND hwnd;
    PAINTSTRUCT ps{};
    HDC dc;
    RECT client{};
    HGDIOBJ oldFont;
    bool enabled, focused;
    explicit Painting(HWND h) : hwnd(h) {
        dc = BeginPaint(h, &ps);
        GetClientRect(h, &client);
        oldFont = SelectObject(dc, FontOf(h));
        enabled = IsWindowEnabled(h) != FALSE;
        focused = GetFocus() == h;
    }
    ~Painting() {
        SelectObject(dc, oldFont);
        EndPaint(hwnd, &ps);
    }
    // The text keeps the colour WM_CTLCOLOR* chose, grey where disabled.
    void TextColor() {
        // An enabled control keeps whatever colour the WM_CTLCOLOR* reply set; only a disabled one
        // is overridden.
        if (!enabled) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
    }
};

// A push button looks the default one (a black frame) while it has the
// focus; while no push button of its dialog has it, the dialog's default
// button does, as the dialog manager passes the look on.
bool LooksDefault(HWND hwnd, DWORD type) {
    // A window counts as a push button when WM_GETDLGCODE reports either the default or the
    // non-default push-button code.
    auto push = [](HWND b) { return (SendMessageA(b, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0; };
    HWND parent = GetParent(hwnd), focus = GetFocus();
    // When a sibling push button has the focus, only that focused button looks default.
    if (focus && GetParent(focus) == parent && push(focus)) return focus == hwnd;
    WindowPtr p = Find(parent);
    // Inside a dialog, the button whose control ID matches the low word of DM_GETDEFID looks
    // default.
    if (p && p->isDialog) return LOWORD(SendMessageA(parent, DM_GETDEFID, 0, 0)) == static_cast<WORD>(GetDlgCtrlID(hwnd));
    // Outside a dialog, the button's own BS_DEFPUSHBUTTON style decides.
    return type == BS_DEFPUSHBUTTON;
}

void PaintButton(HWND hwnd) {
    Painting p(hwnd);
    DWORD style = StyleOf(hwnd);
    DWORD type = style & BS_TYPEMASK;
    LRESULT state = SendMessageA(hwnd, BM_GETSTATE, 0, 0);
    int check = ButtonCheck(hwnd);
    bool pushed = (state & BST_PUSHED) != 0;
    std::string text = TextOf(hwnd);
    RECT r = p.client;
    // Owner-drawn buttons are drawn by the parent as item 0: ODS_SELECTED while pressed, ODS_FOCUS
    // while focused.
    if (type == BS_OWNERDRAW) {
        UINT s = (pushed ? ODS_SELECTED : 0) | (p.focused ? ODS_FOCUS : 0);
        DrawItem(hwnd, p.dc, ODT_BUTTON, 0, s, r, 0);
        return;
    }
    // BS_PUSHLIKE makes check boxes and radio buttons draw as push buttons, and their check state
    // then shows as pressed (see DFCS_PUSHED below).
    bool push = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_USERBUTTON || type == BS_PUSHBOX ||
                (style & BS_PUSHLIKE);
    if (push) {
        FillRect(p.dc, &r, CtlColor(hwnd, p.dc, WM_CTLCOLORBTN));
        if (LooksDefault(hwnd, type)) {
            // The black default frame takes one pixel, so the 3D face is drawn inside it.
            FrameRect(p.dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            InflateRect(&r, -1, -1);
        }
        UINT s = DFCS_BUTTONPUSH | ((pushed || check) ? DFCS_PUSHED : 0) | (p.enabled ? 0 : DFCS_INACTIVE);
        DrawFrameControl(p.dc, &r, DFC_BUTTON, s);
        SetBkMode(p.dc, TRANSPARENT);
        SetTextColor(p.dc, GetSysColor(p.enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        RECT t = r;
        // Pressed text moves one pixel right and down to look pushed in.
        if (pushed) OffsetRect(&t, 1, 1);
        DrawTextA(p.dc, text.c_str(), -1, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        if (p.focused) {
            // The focus rectangle sits 3 pixels inside the face. For example, on a 75 x 23 default
            // button the face is 1..74 x 1..22 and the focus rectangle 4..71 x 4..19.
            InflateRect(&r, -3, -3);
            DrawFocusRect(p.dc, &r);
        }
        return;
    }
    if (type == BS_GROUPBOX) {
        HBRUSH b = CtlColor(hwnd, p.dc, WM_CTLCOLORSTATIC);
        int h = LineHeight(p.dc);
        RECT frame = r;
        // The etched frame starts half a line down, so its top edge runs through the middle of the
        // caption.
        frame.top += h / 2;
        DrawEdge(p.dc, &frame, EDGE_ETCHED, BF_RECT);
        if (!text.empty()) {
            // The caption box starts at x = 8 and is the text width plus 4, capped 2 pixels short
            // of the right edge. Filling it with the static brush erases the frame line behind the
            // text; for example, 40-pixel text gives {8, 0, 52, h}, with the text drawn from x =
            // 10.
            RECT t{8, 0, std::min<int>(r.right - 2, 8 + TextWidth(p.dc, text) + 4), h};
            FillRect(p.dc, &t, b);
            t.left += 2;
            p.TextColor();
            DrawTextA(p.dc, text.c_str(), -1, &t, DT_LEFT | DT_SINGLELINE);
        }
        return;
    }
    // Check boxes and radio buttons: the box, then the text beside it.
    FillRect(p.dc, &r, CtlColor(hwnd, p.dc, WM_CTLCOLORSTATIC));
    // The check glyph is a 13-pixel square, centred vertically: a 20-pixel-high client puts it at
    // y = 3..16.
    const int box = 13;
    bool leftText = (style & BS_LEFTTEXT) != 0;
    int top = (r.bottom - box) / 2;
    // With BS_LEFTTEXT the box goes to the right edge and the text ends 4 pixels before it.
    RECT b = leftText ? RECT{r.right - box, top, r.right, top + box} : RECT{0, top, box, top + box};
    bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
    // The three-state glyph is used only while the state is indeterminate; the indeterminate value
    // is nonzero, so DFCS_CHECKED is set too.
    bool three = (type == BS_3STATE || type == BS_AUTO3STATE) && check == BST_INDETERMINATE;
    UINT s = (radio ? DFCS_BUTTONRADIO : three ? DFCS_BUTTON3STATE : DFCS_BUTTONCHECK) | (check ? DFCS_CHECKED : 0) |
             (pushed ? DFCS_PUSHED : 0) | (p.enabled ? 0 : DFCS_INACTIVE);
    DrawFrameControl(p.dc, &b, DFC_BUTTON, s);
    RECT t = leftText ? RECT{0, 0, r.right - box - 4, r.bottom} : RECT{box + 4, 0, r.right, r.bottom};
    p.TextColor();
    // Multiline buttons wrap their text from the top; all others keep a single line centred
    // vertically.
    UINT fmt = (style & BS_MULTILINE) ? DT_WORDBREAK : (DT_SINGLELINE | DT_VCENTER);
    DrawTextA(p.dc, text.c_str(), -1, &t, fmt | (leftText ? DT_RIGHT : DT_LEFT));
    if (p.focused && !text.empty()) {
        // The focus rectangle covers the text's width, capped at the text area, and one line
        // height centred in the client, even for multiline text.
        int w = std::min<int>(TextWidth(p.dc, text), t.right - t.left);
        int h = LineHeight(p.dc);
        RECT f{t.left - 1, (r.bottom - h) / 2 - 1, t.left + w + 1, (r.bottom + h) / 2 + 1};
        // Right-aligned text ends at t.right, so the focus rectangle is moved there by the width
        // left over.
        if (leftText) OffsetRect(&f, t.right - t.left - w, 0);
        DrawFocusRect(p.dc, &f);
    }
}

void PaintStatic(HWND hwnd) {
    Painting p(hwnd);
    DWORD style = StyleOf(hwnd);
    DWORD type = style & SS_TYPEMASK;
    RECT r = p.client;
    switch (type) {
        // The plain rectangles and frames use system colours only; no WM_CTLCOLORSTATIC is sent
        // for them.
        case SS_OWNERDRAW: DrawItem(hwnd, p.dc, ODT_STATIC, 0, 0, r, 0); return;
        case SS_BLACKRECT: FillRect(p.dc, &r, GetSysColorBrush(COLOR_3DDKSHADOW)); return;
        case SS_GRAYRECT: FillRect(p.dc, &r, GetSysColorBrush(COLOR_BTNSHADOW)); return;
        case SS_WHITERECT: FillRect(p.dc, &r, GetSysColorBrush(COLOR_BTNHIGHLIGHT)); return;
        case SS_BLACKFRAME: FrameRect(p.dc, &r, GetSysColorBrush(COLOR_3DDKSHADOW)); return;
        case SS_GRAYFRAME: FrameRect(p.dc, &r, GetSysColorBrush(COLOR_BTNSHADOW)); return;
        case SS_WHITEFRAME: FrameRect(p.dc, &r, GetSysColorBrush(COLOR_BTNHIGHLIGHT)); return;
        case SS_ETCHEDHORZ: DrawEdge(p.dc, &r, EDGE_ETCHED, BF_TOP); return;
        case SS_ETCHEDVERT: DrawEdge(p.dc, &r, EDGE_ETCHED, BF_LEFT); return;
        case SS_ETCHEDFRAME: DrawEdge(p.dc, &r, EDGE_ETCHED, BF_RECT); return;
    }
    HBRUSH brush = CtlColor(hwnd, p.dc, WM_CTLCOLORSTATIC);
    FillRect(p.dc, &r, brush);
    // BF_ADJUST shrinks r, so an icon, bitmap or text drawn after this stays inside the sunken
    // edge.
    if (style & SS_SUNKEN) DrawEdge(p.dc, &r, BDR_SUNKENOUTER, BF_RECT | BF_ADJUST);
    if (type == SS_ICON) {
        if (HICON icon = static_cast<HICON>(StaticImage(hwnd))) {
            int x = 0, y = 0;
            // Icons go at the top left unless SS_CENTERIMAGE centres a system-icon-sized image in
            // the client.
            if (style & SS_CENTERIMAGE) {
                x = (r.right - GetSystemMetrics(SM_CXICON)) / 2;
                y = (r.bottom - GetSystemMetrics(SM_CYICON)) / 2;
            }
            DrawIcon(p.dc, x, y, icon);
        }
        return;
    }
    if (type == SS_BITMAP) {
        if (HBITMAP bmp = static_cast<HBITMAP>(StaticImage(hwnd))) {
            BITMAP bm{};
            GetObjectA(bmp, sizeof bm, &bm);
            // Bitmaps are copied at their own size from the top left, without stretching or
            // clipping to the control. The memory DC gets its old bitmap back before it is
            // deleted.
            HDC mem = CreateCompatibleDC(p.dc);
            HGDIOBJ old = SelectObject(mem, bmp);
            BitBlt(p.dc, 0, 0, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
            SelectObject(mem, old);
            DeleteDC(mem);
        }
        return;
    }
    std::string text = TextOf(hwnd);
    UINT fmt = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
    // SS_SIMPLE and SS_LEFTNOWORDWRAP stay on one line; SS_CENTERIMAGE centres one line
    // vertically; every other text static wraps words.
    if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP) fmt |= DT_SINGLELINE;
    else if (style & SS_CENTERIMAGE) fmt |= DT_SINGLELINE | DT_VCENTER;
    else fmt |= DT_WORDBREAK;
    // Without SS_NOPREFIX, DrawTextA treats '&' as marking the next character to be underlined.
    if (style & SS_NOPREFIX) fmt |= DT_NOPREFIX;
    p.TextColor();
    DrawTextA(p.dc, text.c_str(), -1, &r, fmt);
}

void PaintEdit(HWND hwnd) {
    Painting p(hwnd);
    DWORD style = StyleOf(hwnd);
    bool readOnly = (style & ES_READONLY) != 0;
    RECT r = p.client;
    // Read-only and disabled edits take the colours of statics.
    HBRUSH brush = CtlColor(hwnd, p.dc, readOnly || !p.enabled ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
    FillRect(p.dc, &r, brush);
    WindowPtr w = Find(hwnd);
    // The edge is drawn for either WS_BORDER or WS_EX_CLIENTEDGE; the text rectangles used below
    // come from the layout, not from this adjusted r.
    if ((style & WS_BORDER) || (w && (w->exStyle & WS_EX_CLIENTEDGE))) DrawEdge(p.dc, &r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    edit::EditData* d = Data<edit::EditData>(hwnd);
    // Without edit data only the background and border are drawn.
    if (!d) return;
    std::string text = edit::ShownText(hwnd);
    edit::Layout l = edit::Lay(hwnd, text, d->wordBreak);
    // a and b are the ordered selection bounds; the caret is at selEnd, the end the selection was
    // extended to.
    size_t a = std::min(d->selStart, d->selEnd), b = std::max(d->selStart, d->selEnd), caret = d->selEnd;
    size_t first = edit::TopRow(l, *d);
    if (l.bar) DrawVerticalScrollBar(p.dc, l.barArea, static_cast<int>(first), l.Shown(), static_cast<int>(l.rows.size()));
    size_t caretRow = l.RowOf(caret, d->atRowEnd);
    int h = l.lineH;
    // Without wrapping the text moves left to keep the caret in view, or as the horizontal bar says.
    int width = l.text.right - l.text.left;
    int shift = edit::Shift(l, text, *d);
    // The horizontal bar's position is the shift, its page the text width, and its range the
    // widest row plus 2.
    if (l.hbar) DrawScrollBar(p.dc, {l.hbarArea, shift, width, l.widest + 2, true});
    p.TextColor();
    // These colours are taken after TextColor, so each row starts from them again after a
    // highlighted part has changed them.
    COLORREF normalText = GetTextColor(p.dc), normalBk = GetBkColor(p.dc);
    // The selection shows only while focused, unless ES_NOHIDESEL keeps it visible.
    bool showSel = p.focused || (style & ES_NOHIDESEL);
    int visible = l.multi ? l.Shown() : 1;
    for (size_t i = first; i < l.rows.size() && static_cast<int>(i - first) < visible; ++i) {
        size_t start = l.rows[i].start;
        std::string line = text.substr(start, l.rows[i].end - start);
        int y = l.text.top + static_cast<int>(i - first) * h;
        // A single-line edit centres its one row vertically: a 20-pixel text area with 13-pixel
        // rows puts it at top + 3.
        if (!l.multi) y = l.text.top + std::max(0, static_cast<int>((l.text.bottom - l.text.top - h) / 2));
        int x0 = l.text.left - shift;
        // Multiline centred or right-aligned rows are placed by their own width and ignore the
        // shift; for example, a 40-pixel row in a 100-pixel area centres at left + 30.
        if (l.multi && (style & (ES_CENTER | ES_RIGHT))) {
            int lw = TextWidth(p.dc, line);
            x0 = (style & ES_RIGHT) ? l.text.right - lw : l.text.left + (width - lw) / 2;
        }
        RECT lr{x0, y, l.text.right, y + h};
        SetTextColor(p.dc, normalText);
        SetBkColor(p.dc, normalBk);
        SetBkMode(p.dc, TRANSPARENT);
        // The whole row is drawn first in normal colours; the selected part is then painted over
        // it.
        DrawTextA(p.dc, line.c_str(), static_cast<int>(line.size()), &lr, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_EXPANDTABS);
        // The selected part of the row on the highlight.
        size_t s = std::clamp<size_t>(a, start, start + line.size()) - start;
        size_t e = std::clamp<size_t>(b, start, start + line.size()) - start;
        if (showSel && a != b && e > s) {
            int sx = x0 + TextWidth(p.dc, line.substr(0, s));
            int ex = x0 + TextWidth(p.dc, line.substr(0, e));
            RECT sr{sx, y, ex, y + h};
            FillRect(p.dc, &sr, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(p.dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
            std::string part = line.substr(s, e - s);
            DrawTextA(p.dc, part.c_str(), static_cast<int>(part.size()), &sr, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
        }
        if (p.focused && i == caretRow) {
            // The caret's pixel x is the width of the row text before it. Its offset is capped at
            // the row length, and a caret before the row start gives 0.
            int cx = x0 + TextWidth(p.dc, line.substr(0, std::min(caret - std::min(caret, start), line.size())));
            // A 1-pixel line in the normal text colour, one row high; the pen is deselected before
            // it is deleted.
            HPEN pen = CreatePen(PS_SOLID, 1, normalText);
            HGDIOBJ old = SelectObject(p.dc, pen);
            MoveToEx(p.dc, cx, y, nullptr);
            LineTo(p.dc, cx, y + h);
            SelectObject(p.dc, old);
            DeleteObject(pen);
        }
    }
}

void PaintListBox(HWND hwnd) {
    Painting p(hwnd);
    RECT r = p.client;
    FillRect(p.dc, &r, CtlColor(hwnd, p.dc, WM_CTLCOLORLISTBOX));
    WindowPtr w = Find(hwnd);
    if ((StyleOf(hwnd) & WS_BORDER) || (w && (w->exStyle & WS_EX_CLIENTEDGE))) DrawEdge(p.dc, &r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    p.TextColor();
    // The item height is clamped to at least 1 because it is used as a divisor.
    int h = std::max(1, static_cast<int>(SendMessageA(hwnd, LB_GETITEMHEIGHT, 0, 0)));
    // A bar is drawn only with WS_VSCROLL and more items than full rows: a 100-pixel client with
    // 16-pixel items fits 6, so 7 items get a bar.
    bool bar = (StyleOf(hwnd) & WS_VSCROLL) && SendMessageA(hwnd, LB_GETCOUNT, 0, 0) > (r.bottom - r.top) / h;
    // -2 tells PaintListItems to highlight the control's current selection.
    PaintListItems(hwnd, p.dc, r, static_cast<int>(SendMessageA(hwnd, LB_GETTOPINDEX, 0, 0)), -2, bar);
}

void PaintComboBox(HWND hwnd) {
    Painting p(hwnd);
    DWORD style = StyleOf(hwnd);
    int h = static_cast<int>(SendMessageA(hwnd, CB_GETITEMHEIGHT, 0, 0));
    // The selection field; the window's rectangle also holds the dropped list.
    RECT field{0, 0, p.client.right, std::min<int>(p.client.bottom, h + 6)};
    HBRUSH brush = CtlColor(hwnd, p.dc, WM_CTLCOLOREDIT);
    FillRect(p.dc, &field, brush);
    DrawEdge(p.dc, &field, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    bool dropped = SendMessageA(hwnd, CB_GETDROPPEDSTATE, 0, 0) != 0;
    // The low two style bits are the combo kind; only CBS_SIMPLE has no drop button.
    if ((style & 3) != CBS_SIMPLE) {
        int sb = GetSystemMetrics(SM_CXVSCROLL);
        RECT button{field.right - sb, field.top, field.right, field.bottom};
        DrawFrameControl(p.dc, &button, DFC_SCROLL,
                         DFCS_SCROLLCOMBOBOX | (dropped ? DFCS_PUSHED : 0) | (p.enabled ? 0 : DFCS_INACTIVE));
        // The button is as wide as a vertical scroll bar, and the text field shrinks to end at its
        // left.
        field.right = button.left;
    }
    int cur = static_cast<int>(SendMessageA(hwnd, CB_GETCURSEL, 0, 0));
    bool owner = (style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) != 0;
    bool list = (style & 3) == CBS_DROPDOWNLIST;
    RECT text = field;
    InflateRect(&text, -1, -1);
    if (owner) {
        // With no selection (cur below 0) the item data passed is 0.
        ULONG_PTR data = cur >= 0 ? static_cast<ULONG_PTR>(SendMessageA(hwnd, CB_GETITEMDATA, cur, 0)) : 0;
        // ODS_COMBOBOXEDIT tells the owner this is the selection field, not a list row; focus adds
        // both ODS_SELECTED and ODS_FOCUS.
        UINT s = ODS_COMBOBOXEDIT | (p.focused ? ODS_SELECTED | ODS_FOCUS : 0);
        DrawItem(hwnd, p.dc, ODT_COMBOBOX, cur, s, text, data);
    } else {
        std::string t = TextOf(hwnd);
        p.TextColor();
        // A focused drop-down list highlights its whole field; editable combos do not.
        if (p.focused && list) {
            FillRect(p.dc, &text, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(p.dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        }
        SetBkMode(p.dc, TRANSPARENT);
        RECT tr = text;
        tr.left += 2;
        DrawTextA(p.dc, t.c_str(), -1, &tr, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        if (p.focused && list) DrawFocusRect(p.dc, &text);
    }
    // On a display the dropped list is a window of its own.
    if ((dropped && !ComboListWindow(hwnd)) || (style & 3) == CBS_SIMPLE) {
        // The list area is everything below the field. It is painted only when it has height, from
        // the first item, with no scroll bar.
        RECT area{0, std::min<int>(p.client.bottom, h + 6), p.client.right, p.client.bottom};
        if (area.bottom > area.top) {
            FillRect(p.dc, &area, CtlColor(hwnd, p.dc, WM_CTLCOLORLISTBOX));
            FrameRect(p.dc, &area, GetSysColorBrush(COLOR_WINDOWFRAME));
            InflateRect(&area, -1, -1);
            p.TextColor();
            PaintListItems(hwnd, p.dc, area, 0, -2, false);
        }
    }
}

}  // namespace

// The items of a list box or the drop-down part of a combo box, from top.
void PaintListItems(HWND hwnd, HDC dc, RECT area, int top, int highlight, bool scrollBar) {
    DWORD style = StyleOf(hwnd);
    WindowPtr w = Find(hwnd);
    // Class names are compared in upper case. A combo box answers the CB_* messages and a list box
    // the LB_* ones.
    bool combo = w && Upper(w->className) == "COMBOBOX";
    // Combo boxes never draw a caret focus rectangle here.
    bool focused = !combo && GetFocus() == hwnd;
    UINT getCount = combo ? CB_GETCOUNT : LB_GETCOUNT;
    int n = static_cast<int>(SendMessageA(hwnd, getCount, 0, 0));
    int h = std::max(1, static_cast<int>(SendMessageA(hwnd, combo ? CB_GETITEMHEIGHT : LB_GETITEMHEIGHT, 0, 0)));
    // A highlight of -2 asks the control for its current selection; any other value, including -1
    // for none, is used as given.
    int cur = highlight != -2 ? highlight : static_cast<int>(SendMessageA(hwnd, combo ? CB_GETCURSEL : LB_GETCURSEL, 0, 0));
    // A list box with the focus marks its caret item, selected or not.
    int caret = focused ? static_cast<int>(SendMessageA(hwnd, LB_GETCARETINDEX, 0, 0)) : -1;
    bool owner = combo ? (style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) != 0
                       : (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0;
    bool strings = combo ? (!owner || (style & CBS_HASSTRINGS)) : (!owner || (style & LBS_HASSTRINGS));
    // Multiple- and extended-selection list boxes ask LB_GETSEL for each item instead of comparing
    // with the current selection.
    bool multiSel = !combo && (style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL));
    // Rows are rounded up so a partly visible last item is drawn too: a 100-pixel area with
    // 16-pixel items draws 7.
    int rows = (area.bottom - area.top + h - 1) / h;
    // A scroll bar where the items do not fit.
    if (scrollBar) area.right = DrawVerticalScrollBar(dc, area, top, (area.bottom - area.top) / h, n).left;
    for (int i = top; i < n && i < top + rows; ++i) {
        RECT ir{area.left, area.top + (i - top) * h, area.right, area.top + (i - top + 1) * h};
        bool sel = multiSel ? SendMessageA(hwnd, LB_GETSEL, i, 0) > 0 : i == cur;
        ULONG_PTR data = static_cast<ULONG_PTR>(SendMessageA(hwnd, combo ? CB_GETITEMDATA : LB_GETITEMDATA, i, 0));
        if (owner) {
            // Owner-drawn items go to the parent as ODT_COMBOBOX or ODT_LISTBOX, with ODS_FOCUS on
            // the caret item.
            UINT s = (sel ? ODS_SELECTED : 0) | (i == caret ? ODS_FOCUS : 0);
            DrawItem(hwnd, dc, combo ? ODT_COMBOBOX : ODT_LISTBOX, i, s, ir, data);
            continue;
        }
        std::string text;
        if (strings) {
            LRESULT len = SendMessageA(hwnd, combo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, i, 0);
            // One extra byte is allocated for the terminator; a negative length reply counts as 0,
            // and the resize trims the text at its first NUL.
            text.assign(static_cast<size_t>(std::max<LRESULT>(len, 0)) + 1, '\0');
            SendMessageA(hwnd, combo ? CB_GETLBTEXT : LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()));
            text.resize(strlen(text.c_str()));
        }
        // The text colour is restored after each item so a highlight does not carry over to the
        // next.
        COLORREF oldText = GetTextColor(dc);
        if (sel) {
            FillRect(dc, &ir, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        }
        SetBkMode(dc, TRANSPARENT);
        RECT tr = ir;
        tr.left += 2;
        UINT fmt = DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;
        // Tabs are expanded only for list boxes with LBS_USETABSTOPS.
        if (!combo && (style & LBS_USETABSTOPS)) fmt |= DT_EXPANDTABS;
        DrawTextA(dc, text.c_str(), -1, &tr, fmt);
        SetTextColor(dc, oldText);
        if (i == caret) DrawFocusRect(dc, &ir);
    }
    // An empty one marks where its first item would be.
    if (n == 0 && focused && !owner) {
        RECT ir{area.left, area.top, area.right, area.top + h};
        DrawFocusRect(dc, &ir);
    }
}

// The paint procedure of a standard control class; false for other classes.
bool PaintStandardControl(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    if (!w) return false;
    // Class names match in any case; true means the control was painted here.
    std::string cls = Upper(w->className);
    if (cls == "BUTTON") PaintButton(hwnd);
    else if (cls == "STATIC") PaintStatic(hwnd);
    else if (cls == "EDIT") PaintEdit(hwnd);
    else if (cls == "LISTBOX") PaintListBox(hwnd);
    else if (cls == "COMBOBOX") PaintComboBox(hwnd);
    else return false;
    return true;
}

}  // namespace winlayer::ui
