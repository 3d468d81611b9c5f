// The mouse in the standard controls: the caret and the selection of edits,
// the item under the pointer in list boxes, the drop-down of combo boxes.
#include <algorithm>
#include <cstring>

#include "model.h"
#include "text.h"

namespace winlayer::ui {

void ListUserSelect(HWND hwnd, int index, bool dbl);

namespace {

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

POINT PointOf(LPARAM lp) { return {static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))}; }

text::Font FontOfWindow(HWND hwnd) {
    text::Font f{"MS Sans Serif", 11};
    text::FontOfHandle(reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0)), &f);
    return f;
}

// The character position nearest a point, as the edit lays its text out.
size_t EditPosition(HWND hwnd, POINT p) {
    WindowPtr w = Find(hwnd);
    if (!w) return 0;
    std::string t;
    {
        Guard g(Lock());
        t = w->text;
    }
    text::Font f = FontOfWindow(hwnd);
    int h = std::max(1, text::FontMetrics(f).height);
    int inset = ((w->style & WS_BORDER) || (w->exStyle & WS_EX_CLIENTEDGE)) ? 3 : 1;
    size_t start = 0;
    if (w->style & ES_MULTILINE) {
        int line = std::max(0, (p.y - inset) / h);
        for (int i = 0; i < line; ++i) {
            size_t nl = t.find('\n', start);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    if (end > start && t[end - 1] == '\r') --end;
    std::string line = t.substr(start, end - start);
    if (w->style & ES_PASSWORD) line.assign(line.size(), '*');
    int x = p.x - inset - 1;
    size_t best = 0;
    for (size_t i = 1; i <= line.size(); ++i) {
        int left = text::Extent(f, line.substr(0, i - 1)).cx, right = text::Extent(f, line.substr(0, i)).cx;
        if (x >= (left + right) / 2) best = i;
        else break;
    }
    return start + best;
}

thread_local size_t t_anchor = 0;

void EditMouse(HWND hwnd, UINT msg, LPARAM lp) {
    switch (msg) {
        case WM_LBUTTONDOWN: {
            SetFocus(hwnd);
            SetCapture(hwnd);
            t_anchor = EditPosition(hwnd, PointOf(lp));
            SendMessageA(hwnd, EM_SETSEL, t_anchor, t_anchor);
            break;
        }
        case WM_MOUSEMOVE:
            if (GetCapture() == hwnd) SendMessageA(hwnd, EM_SETSEL, t_anchor, EditPosition(hwnd, PointOf(lp)));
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
    if (msg != WM_LBUTTONDOWN && msg != WM_LBUTTONDBLCLK) return;
    SetFocus(hwnd);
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
        SendMessageA(hwnd, CB_SHOWDROPDOWN, FALSE, 0);
        // The list lay over the dialog: what it covered is drawn again.
        if (HWND parent = GetParent(hwnd)) RedrawWindow(parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
        return;
    }
    if ((StyleOf(hwnd) & 3) == CBS_SIMPLE) return;
    SendMessageA(hwnd, CB_SHOWDROPDOWN, !dropped, 0);
    if (dropped)
        if (HWND parent = GetParent(hwnd)) RedrawWindow(parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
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
