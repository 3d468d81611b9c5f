// The mouse in the standard controls: the caret and the selection of edits,
// the item under the pointer in list boxes, the drop-down of combo boxes.
#include <algorithm>
#include <cstring>

#include "edit_layout.h"
#include "model.h"
#include "scrollbar.h"
#include "text.h"

namespace winlayer::ui {

void ListUserSelect(HWND hwnd, int index, bool dbl);
bool ListBoxBar(HWND hwnd, scroll::Bar* out);

namespace {

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

POINT PointOf(LPARAM lp) { return {static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))}; }

// The character position nearest a point, as the edit lays its text out;
// atRowEnd: the point lies beyond the end of a row that wraps.
size_t EditPosition(HWND hwnd, POINT p, bool* atRowEnd = nullptr) {
    edit::EditData* d = Data<edit::EditData>(hwnd);
    if (!d) return 0;
    std::string t = edit::ShownText(hwnd);
    edit::Layout l = edit::Lay(hwnd, t, d->wordBreak);
    size_t row = 0;
    if (l.multi) {
        long r = static_cast<long>(edit::TopRow(l, *d)) + (p.y - l.text.top) / std::max(1, l.lineH);
        if (p.y < l.text.top) r -= 1;
        row = static_cast<size_t>(std::clamp<long>(r, 0, static_cast<long>(l.rows.size()) - 1));
    }
    int shift = edit::Shift(l, t, *d);
    size_t at = l.PosAt(t, row, p.x - l.text.left + shift);
    if (atRowEnd) *atRowEnd = l.rows[row].wraps && at == l.rows[row].end;
    return at;
}

// The mouse on an edit's scroll bar; true when the bar took it.
bool EditBar(HWND hwnd, UINT msg, LPARAM lp) {
    edit::EditData* d = Data<edit::EditData>(hwnd);
    if (!d) return false;
    edit::Layout l = edit::LayOut(hwnd);
    scroll::Bar bar, hbar;
    if (l.bar) bar = {l.barArea, static_cast<int>(edit::TopRow(l, *d)), l.Shown(), static_cast<int>(l.rows.size())};
    if (l.hbar)
        hbar = {l.hbarArea, edit::Shift(l, edit::ShownText(hwnd), *d), static_cast<int>(l.text.right - l.text.left), l.widest + 2,
                true};
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) return scroll::Mouse(hwnd, msg, lp, bar) || scroll::Mouse(hwnd, msg, lp, hbar);
    return scroll::Mouse(hwnd, msg, lp, scroll::PressedHorizontal(hwnd) ? hbar : bar);
}

// Puts the caret where the mouse is, keeping anchor; the caret stays in view.
void EditSelectTo(HWND hwnd, size_t anchor, POINT p) {
    bool atRowEnd = false;
    size_t at = EditPosition(hwnd, p, &atRowEnd);
    SendMessageA(hwnd, EM_SETSEL, anchor, at);
    if (edit::EditData* d = Data<edit::EditData>(hwnd)) d->atRowEnd = atRowEnd;
    SendMessageA(hwnd, EM_SCROLLCARET, 0, 0);
}

thread_local size_t t_anchor = 0;

void EditMouse(HWND hwnd, UINT msg, LPARAM lp) {
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) SetFocus(hwnd);
    if (EditBar(hwnd, msg, lp)) return;
    switch (msg) {
        case WM_LBUTTONDOWN: {
            SetCapture(hwnd);
            t_anchor = EditPosition(hwnd, PointOf(lp));
            EditSelectTo(hwnd, t_anchor, PointOf(lp));
            break;
        }
        case WM_MOUSEMOVE:
            if (GetCapture() == hwnd) EditSelectTo(hwnd, t_anchor, PointOf(lp));
            break;
        case WM_LBUTTONUP:
            if (GetCapture() == hwnd) ReleaseCapture();
            break;
        case WM_LBUTTONDBLCLK: {
            // The word under the pointer.
            std::string t(static_cast<size_t>(GetWindowTextLengthA(hwnd)) + 1, '\0');
            GetWindowTextA(hwnd, t.data(), static_cast<int>(t.size()));
            t.resize(strlen(t.c_str()));
            size_t at = EditPosition(hwnd, PointOf(lp)), a = at, b = at;
            auto word = [](char c) { return IsCharAlphaNumericA(c) || c == '_'; };
            while (a > 0 && word(t[a - 1])) --a;
            while (b < t.size() && word(t[b])) ++b;
            SendMessageA(hwnd, EM_SETSEL, a, b);
            break;
        }
    }
}

void ListMouse(HWND hwnd, UINT msg, LPARAM lp) {
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) SetFocus(hwnd);
    // The scroll bar's parts scroll; they are no click on an item.
    scroll::Bar bar;
    ListBoxBar(hwnd, &bar);  // none: a press that was on it still ends
    if (scroll::Mouse(hwnd, msg, lp, bar)) return;
    if (msg != WM_LBUTTONDOWN && msg != WM_LBUTTONDBLCLK) return;
    int h = std::max(1, static_cast<int>(SendMessageA(hwnd, LB_GETITEMHEIGHT, 0, 0)));
    WindowPtr w = Find(hwnd);
    int inset = w && ((w->style & WS_BORDER) || (w->exStyle & WS_EX_CLIENTEDGE)) ? 2 : 0;
    int index = static_cast<int>(SendMessageA(hwnd, LB_GETTOPINDEX, 0, 0)) + (PointOf(lp).y - inset) / h;
    if (index >= 0 && index < SendMessageA(hwnd, LB_GETCOUNT, 0, 0)) ListUserSelect(hwnd, index, msg == WM_LBUTTONDBLCLK);
}

void ComboMouse(HWND hwnd, UINT msg, LPARAM lp) {
    if (msg != WM_LBUTTONDOWN && msg != WM_LBUTTONDBLCLK) return;
    SetFocus(hwnd);
    int h = std::max(1, static_cast<int>(SendMessageA(hwnd, CB_GETITEMHEIGHT, 0, 0)));
    int field = h + 6;
    POINT p = PointOf(lp);
    bool dropped = SendMessageA(hwnd, CB_GETDROPPEDSTATE, 0, 0) != 0;
    if (dropped && p.y >= field) {
        int index = (p.y - field - 1) / h;
        if (index >= 0 && index < SendMessageA(hwnd, CB_GETCOUNT, 0, 0)) ListUserSelect(hwnd, index, false);
        ComboShowList(hwnd, false);
        return;
    }
    if ((StyleOf(hwnd) & 3) == CBS_SIMPLE) return;
    ComboShowList(hwnd, !dropped);
}

}  // namespace

void StandardControlMouse(HWND hwnd, UINT msg, WPARAM, LPARAM lp) {
    WindowPtr w = Find(hwnd);
    if (!w) return;
    std::string cls = Upper(w->className);
    if (cls == "EDIT") EditMouse(hwnd, msg, lp);
    else if (cls == "LISTBOX") ListMouse(hwnd, msg, lp);
    else if (cls == "COMBOBOX") ComboMouse(hwnd, msg, lp);
}

}  // namespace winlayer::ui
