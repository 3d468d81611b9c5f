// The standard controls: buttons (push, check box in two and three states,
// radio, group box), statics (text and icon), single- and multi-line edits,
// list boxes and combo boxes (owner-drawn ones included).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "edit_layout.h"
#include "model.h"
#include "scrollbar.h"

namespace winlayer::ui {

// Declared ahead, and outside the unnamed namespace, because ListBoxProc and ComboKey call it
// before its definition at the end of the file.
void ListUserSelect(HWND hwnd, int index, bool dbl);

namespace {

// The style as GetWindowLongA reports it, cast to the DWORD that the BS_, SS_, ES_, LBS_ and CBS_
// masks are tested against.
DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

// Sets or clears the bits under the model's lock, marks the whole window for repainting with
// erase, and wakes whatever waits on the model's changed condition. EM_SETREADONLY uses it.
void SetStyleBits(HWND hwnd, DWORD bits, bool on) {
    WindowPtr w = Find(hwnd);
    if (!w) return;
    Guard g(Lock());
    if (on) w->style |= bits;
    else w->style &= ~bits;
    InvalidateLocked(w, nullptr, true, 0);
    M().changed.notify_all();
}

// A control whose state changed is drawn again.
void Redraw(HWND hwnd) { InvalidateRect(hwnd, nullptr, TRUE); }

// Copies the text out while the lock is held; a window that is gone gives an empty string.
std::string WindowText(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    if (!w) return {};
    Guard g(Lock());
    return w->text;
}

// Writes the model directly instead of sending WM_SETTEXT. That is what lets the WM_SETTEXT
// handlers of EditProc and ComboBoxProc call it without running themselves again.
void SetText(HWND hwnd, const std::string& t) {
    WindowPtr w = Find(hwnd);
    if (!w) return;
    Guard g(Lock());
    w->text = t;
    InvalidateLocked(w, nullptr, true, 0);
    M().changed.notify_all();
}

// ---- button ----

struct ButtonData : ControlData {
    // One of BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE (0 to 2); BM_SETCHECK clamps anything
    // else into that range.
    int check = 0;
    // Set by BM_SETSTATE while the mouse is held on the button; BM_GETSTATE reports it as
    // BST_PUSHED.
    bool pushed = false;
    // Stored by BM_SETIMAGE and handed back as it is; nothing in this file frees it.
    HANDLE image = nullptr;
};

// A disabled button ignores clicks. The auto types change their check through BM_SETCHECK, so the
// clamping and redraw there apply too. Every type but the group box then sends BN_CLICKED to the
// parent.
void ClickButton(HWND hwnd) {
    if (!IsWindowEnabled(hwnd)) return;
    DWORD type = StyleOf(hwnd) & BS_TYPEMASK;
    ButtonData* d = Data<ButtonData>(hwnd);
    if (!d) return;
    switch (type) {
        // Any nonzero state counts as checked. An indeterminate auto check box (2) therefore
        // becomes unchecked.
        case BS_AUTOCHECKBOX: SendMessageA(hwnd, BM_SETCHECK, d->check ? BST_UNCHECKED : BST_CHECKED, 0); break;
        // The state cycles 0 → 1 → 2 → 0. From indeterminate, (2 + 1) % 3 gives unchecked.
        case BS_AUTO3STATE: SendMessageA(hwnd, BM_SETCHECK, (d->check + 1) % 3, 0); break;
        case BS_AUTORADIOBUTTON: {
            // The loop walks every child of the parent. Here the group is therefore all
            // BS_AUTORADIOBUTTON siblings under that parent; plain BS_RADIOBUTTON siblings keep
            // their check.
            HWND parent = GetParent(hwnd);
            // Uncheck the other radio buttons of the group.
            for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                if (c == hwnd) continue;
                // Enough room for a class name that is compared against "BUTTON".
                char cls[32];
                GetClassNameA(c, cls, sizeof cls);
                if (Upper(cls) == "BUTTON" && (StyleOf(c) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                    SendMessageA(c, BM_SETCHECK, BST_UNCHECKED, 0);
            }
            SendMessageA(hwnd, BM_SETCHECK, BST_CHECKED, 0);
            break;
        }
    }
    // The switch left group boxes alone, and here they also send no notification.
    if (type == BS_GROUPBOX) return;
    NotifyParent(hwnd, BN_CLICKED);
}

// The mouse handlers turn press, drag and release into BM_SETSTATE and ClickButton. Keyboard space
// goes the same way, so mouse, keyboard and BM_CLICK all reach the parent as BN_CLICKED.
LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        // Until this runs, Data<ButtonData> finds nothing. Every handler below therefore checks
        // for a null pointer.
        case WM_CREATE: {
            WindowPtr w = Find(hwnd);
            Guard g(Lock());
            w->data = std::make_unique<ButtonData>();
            return 0;
        }
        case BM_GETCHECK: {
            ButtonData* d = Data<ButtonData>(hwnd);
            return d ? d->check : 0;
        }
        case BM_SETCHECK: {
            ButtonData* d = Data<ButtonData>(hwnd);
            if (!d) return 0;
            DWORD type = StyleOf(hwnd) & BS_TYPEMASK;
            int v = static_cast<int>(wp);
            // Only three-state buttons keep BST_INDETERMINATE; two-state ones treat it as checked.
            if (v == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) v = BST_CHECKED;
            {
                Guard g(Lock());
                // Values outside 0..2 are clamped; for example -1 becomes unchecked. The write and
                // the notify happen under the lock, so waiters on the changed condition see the
                // new state.
                d->check = std::clamp(v, 0, 2);
                M().changed.notify_all();
            }
            // The redraw is requested after the guard's block has closed.
            Redraw(hwnd);
            return 0;
        }
        case BM_GETSTATE: {
            ButtonData* d = Data<ButtonData>(hwnd);
            // The check value sits in the low bits, with BST_PUSHED and BST_FOCUS added as flags.
            // A checked, pressed button with the focus reports BST_CHECKED | BST_PUSHED |
            // BST_FOCUS.
            return d ? (d->check | (d->pushed ? BST_PUSHED : 0) | (GetFocus() == hwnd ? BST_FOCUS : 0)) : 0;
        }
        case BM_SETSTATE: {
            // The new state only changes how the button is drawn. BN_CLICKED waits for
            // ClickButton.
            if (ButtonData* d = Data<ButtonData>(hwnd)) d->pushed = wp != 0;
            Redraw(hwnd);
            return 0;
        }
        case BM_SETSTYLE: {
            WindowPtr w = Find(hwnd);
            Guard g(Lock());
            // Only the low 16 bits change, and the window-style bits above them stay. For example,
            // style 0x50010000 with wp 0x0001 becomes 0x50010001.
            w->style = (w->style & ~0xFFFFu) | LOWORD(wp);
            // A nonzero LOWORD of lp asks for the button to be drawn again.
            if (LOWORD(lp)) InvalidateLocked(w, nullptr, true, 0);
            return 0;
        }
        // It goes through the same path as a mouse click, so the auto check types toggle and the
        // parent hears BN_CLICKED.
        case BM_CLICK: ClickButton(hwnd); return 0;
        case BM_SETIMAGE: {
            ButtonData* d = Data<ButtonData>(hwnd);
            if (!d) return 0;
            HANDLE old = d->image;
            // Returns the handle that was there before, or null.
            d->image = reinterpret_cast<HANDLE>(lp);
            Redraw(hwnd);
            return reinterpret_cast<LRESULT>(old);
        }
        case BM_GETIMAGE: {
            ButtonData* d = Data<ButtonData>(hwnd);
            return d ? reinterpret_cast<LRESULT>(d->image) : 0;
        }
        // Pressed while the mouse is held on it; a click where it is released on it.
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            // Group boxes take no mouse input: no focus, no capture, no pressed look.
            if ((StyleOf(hwnd) & BS_TYPEMASK) == BS_GROUPBOX) return 0;
            SetFocus(hwnd);
            // Capture keeps WM_MOUSEMOVE and WM_LBUTTONUP coming when the pointer leaves the
            // button, so the release can be judged inside or outside.
            SetCapture(hwnd);
            SendMessageA(hwnd, BM_SETSTATE, TRUE, 0);
            return 0;
        case WM_MOUSEMOVE:
            if (GetCapture() == hwnd) {
                RECT r;
                GetClientRect(hwnd, &r);
                // Going through SHORT keeps positions left of or above the client area negative.
                // Without it they would come out as large positive numbers that PtInRect could
                // mistake for points inside.
                POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
                bool inside = PtInRect(&r, p) != FALSE;
                // BM_SETSTATE is sent only when being inside differs from the current pressed
                // state, not on every move.
                if (inside != ((SendMessageA(hwnd, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0))
                    SendMessageA(hwnd, BM_SETSTATE, inside, 0);
            }
            return 0;
        case WM_LBUTTONUP: {
            if (GetCapture() == hwnd) ReleaseCapture();
            // The pressed look is cleared whether or not the release counts as a click.
            SendMessageA(hwnd, BM_SETSTATE, FALSE, 0);
            RECT r;
            GetClientRect(hwnd, &r);
            POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
            // An empty client rectangle can contain no point. A release on a zero-size button
            // therefore still clicks it.
            if (PtInRect(&r, p) || IsRectEmpty(&r)) ClickButton(hwnd);
            return 0;
        }
        case WM_KEYDOWN:
            // Space clicks on the key going down; the release sends nothing.
            if (wp == VK_SPACE) ClickButton(hwnd);
            return 0;
        // Tells the dialog keyboard handling which kind of button this is. Default and plain push
        // buttons are told apart so that Enter can find the default one.
        case WM_GETDLGCODE: {
            DWORD type = StyleOf(hwnd) & BS_TYPEMASK;
            if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
            if (type == BS_PUSHBUTTON || type == BS_OWNERDRAW) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
            if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
            if (type == BS_GROUPBOX) return DLGC_STATIC;
            return DLGC_BUTTON;
        }
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// ---- static ----

struct StaticData : ControlData {
    // Set by STM_SETICON or STM_SETIMAGE and returned as it is by the matching get messages.
    HANDLE image = nullptr;
};

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CREATE: {
            WindowPtr w = Find(hwnd);
            Guard g(Lock());
            w->data = std::make_unique<StaticData>();
            return 0;
        }
        case STM_SETICON:
        case STM_SETIMAGE: {
            StaticData* d = Data<StaticData>(hwnd);
            if (!d) return 0;
            // STM_SETICON carries the handle in wp and STM_SETIMAGE in lp. Both land in the same
            // field, and STM_SETIMAGE's image type in wp is not kept.
            HANDLE h = reinterpret_cast<HANDLE>(msg == STM_SETICON ? static_cast<LPARAM>(wp) : lp);
            Guard g(Lock());
            HANDLE old = d->image;
            d->image = h;
            // The window is looked up again with the lock already held, so the invalidation
            // happens under that lock.
            if (WindowPtr w = FindLocked(hwnd)) InvalidateLocked(w, nullptr, true, 0);
            return reinterpret_cast<LRESULT>(old);
        }
        case STM_GETICON:
        case STM_GETIMAGE: {
            StaticData* d = Data<StaticData>(hwnd);
            return d ? reinterpret_cast<LRESULT>(d->image) : 0;
        }
        case WM_LBUTTONUP:
            // Statics report clicks and double clicks only with SS_NOTIFY; otherwise the message
            // is swallowed.
            if (StyleOf(hwnd) & SS_NOTIFY) NotifyParent(hwnd, STN_CLICKED);
            return 0;
        case WM_LBUTTONDBLCLK:
            if (StyleOf(hwnd) & SS_NOTIFY) NotifyParent(hwnd, STN_DBLCLK);
            return 0;
        case WM_GETDLGCODE: return DLGC_STATIC;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// ---- edit ----

using edit::EditData;

// Keeps the caret's row in view (multi-line edits).
void ScrollCaretIntoView(HWND hwnd) {
    // Single-line edits have no rows to scroll, so only multi-line ones go on.
    EditData* d = Data<EditData>(hwnd);
    if (!d || !(StyleOf(hwnd) & ES_MULTILINE)) return;
    edit::Layout l = edit::LayOut(hwnd);
    // atRowEnd decides which row owns a position that sits exactly on a wrap. Example: top 10, 5
    // rows shown, caret on row 17 → top becomes 13.
    size_t row = l.RowOf(d->selEnd, d->atRowEnd), top = edit::TopRow(l, *d), shown = static_cast<size_t>(l.Shown());
    if (row < top) top = row;
    else if (row >= top + shown) top = row - shown + 1;
    if (top != d->top) {
        d->top = top;
        Redraw(hwnd);
    }
    // With a horizontal bar the text moves as far as the caret needs.
    if (l.hbar) {
        // x is the caret's pixel position in the whole text. The caret is kept at least 2 pixels
        // inside the right edge. Example: width 100, left 0, x 120 → left = 22.
        int x = l.X(edit::ShownText(hwnd), d->selEnd, row), width = l.text.right - l.text.left;
        // The stored offset is clamped first, because edits may have shrunk the widest row since
        // it was set.
        int left = std::clamp(d->left, 0, l.MaxLeft());
        // A caret left of the view becomes the view's left edge.
        if (x < left) left = x;
        else if (x > left + width - 2) left = x - width + 2;
        if (left != d->left) {
            d->left = left;
            Redraw(hwnd);
        }
    }
}

// Makes row `to` the first a multi-line edit shows (kept within its rows);
// the rows it moved.
int ScrollEditTo(HWND hwnd, long to) {
    // Single-line edits return 0 moved rows.
    EditData* d = Data<EditData>(hwnd);
    if (!d || !(StyleOf(hwnd) & ES_MULTILINE)) return 0;
    edit::Layout l = edit::LayOut(hwnd);
    // TopRow gives the row actually shown, which may differ from the stored d->top after the text
    // changed.
    size_t was = edit::TopRow(l, *d);
    // Example: shown top 3, to = -5 → top 0, and the return value is -3.
    d->top = static_cast<size_t>(std::clamp<long>(to, 0, l.MaxTop()));
    if (d->top != was) Redraw(hwnd);
    // The result is signed: negative when the view moved up.
    return static_cast<int>(d->top) - static_cast<int>(was);
}

// Home, End, Up, Down and the page keys move the caret (Shift keeps the
// selection's other end); false for other keys.
bool EditCaretKey(HWND hwnd, EditData* d, WPARAM vk, bool ctrl) {
    // Works on the shown text, which is the same text the layout was built from.
    std::string t = edit::ShownText(hwnd);
    size_t n = t.size(), caret = std::min(d->selEnd, n);
    bool multi = (StyleOf(hwnd) & ES_MULTILINE) != 0;
    edit::Layout l = edit::LayOut(hwnd);
    // last is the highest row index; toRow clamps its targets to it.
    size_t row = l.RowOf(caret, d->atRowEnd), last = l.rows.size() - 1;
    bool atRowEnd = false, vertical = false;
    size_t to = caret;
    // goalX is the pixel column remembered across a run of Up, Down and page moves. A caret
    // passing through a short row returns to its old column on longer rows.
    auto toRow = [&](long r) {
        vertical = true;
        // The first vertical step of a run records where the caret is now.
        if (d->goalX < 0) d->goalX = l.X(t, caret, row);
        size_t target = static_cast<size_t>(std::clamp<long>(r, 0, static_cast<long>(last)));
        to = l.PosAt(t, target, d->goalX);
        // Landing on the end of a wrapped row keeps the caret drawn at that row's end, not at the
        // start of the next row, which has the same position.
        atRowEnd = l.rows[target].wraps && to == l.rows[target].end;
    };
    // A page is the number of rows the edit shows.
    long page = l.Shown();
    switch (vk) {
        // In a single-line edit, and with Ctrl, Home goes to the start of the text; otherwise to
        // the start of the caret's row.
        case VK_HOME: to = ctrl || !multi ? 0 : l.rows[row].start; break;
        case VK_END:
            if (ctrl || !multi) {
                // The end of the whole text; multi-line without Ctrl stops at the row's end.
                to = n;
            } else {
                to = l.rows[row].end;
                atRowEnd = l.rows[row].wraps;
            }
            break;
        case VK_UP:
        case VK_DOWN:
            // False sends nothing further. In practice WM_KEYDOWN has already turned single-line
            // Up and Down into Left and Right.
            if (!multi) return false;
            toRow(static_cast<long>(row) + (vk == VK_UP ? -1 : 1));
            break;
        case VK_PRIOR:
        case VK_NEXT: {
            // Single-line edits swallow the page keys without moving.
            if (!multi) return true;
            long step = vk == VK_PRIOR ? -page : page;
            // The view scrolls by a page first, then the caret moves by the same number of rows.
            // Example: caret row 20, 8 rows shown, Page Up → view top 8 rows higher and caret on
            // row 12.
            ScrollEditTo(hwnd, static_cast<long>(edit::TopRow(l, *d)) + step);
            toRow(static_cast<long>(row) + step);
            break;
        }
        default: return false;
    }
    // A horizontal jump forgets the remembered column, so the next Up or Down starts from where
    // the caret now is.
    if (!vertical) d->goalX = -1;
    d->selEnd = to;
    d->atRowEnd = atRowEnd;
    // GetKeyState is nonnegative when the high bit is clear, meaning Shift is up. Without Shift
    // the selection collapses onto the caret.
    if (GetKeyState(VK_SHIFT) >= 0) d->selStart = to;
    ScrollCaretIntoView(hwnd);
    Redraw(hwnd);
    return true;
}

// Replaces the selection with `with` after the style filters and the length limit. It then leaves
// an empty selection after the inserted text. `notify` is false for EM_REPLACESEL and true for
// typing, deleting, cutting and pasting.
void EditReplace(HWND hwnd, const std::string& with, bool notify) {
    EditData* d = Data<EditData>(hwnd);
    if (!d) return;
    std::string t = WindowText(hwnd);
    // The selection's ends are ordered and clamped to the text, so a reversed or stale selection
    // still gives a valid range.
    size_t a = std::min(std::min(d->selStart, d->selEnd), t.size());
    size_t b = std::min(std::max(d->selStart, d->selEnd), t.size());
    std::string ins = with;
    DWORD style = StyleOf(hwnd);
    // Both case styles may be set. Lowercase is applied second and wins.
    if (style & ES_UPPERCASE) for (char& c : ins) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (style & ES_LOWERCASE) for (char& c : ins) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // ES_NUMBER drops every non-digit; "a1b2" becomes "12".
    if (style & ES_NUMBER)
        ins.erase(std::remove_if(ins.begin(), ins.end(), [](char c) { return !isdigit(static_cast<unsigned char>(c)); }),
                  ins.end());
    // room is the limit minus the text that stays. Example: limit 10, 8 characters with 2 selected
    // → room 4. Inserting "abcdef" then keeps "abcd". A limit at or below what stays gives room 0.
    size_t room = d->limit > t.size() - (b - a) ? d->limit - (t.size() - (b - a)) : 0;
    if (ins.size() > room) {
        ins.resize(room);
        // EN_MAXTEXT is sent only when something was cut off and notify is set.
        if (notify) NotifyParent(hwnd, EN_MAXTEXT);
    }
    t.replace(a, b - a, ins);
    // The caret sits after the inserted text, which after a deletion is where the selection began.
    d->selStart = d->selEnd = a + ins.size();
    d->modified = true;
    d->atRowEnd = false;
    // A typed character forgets the remembered column for Up and Down.
    d->goalX = -1;
    // The text must be stored before scrolling, since ScrollCaretIntoView lays out the stored
    // text.
    SetText(hwnd, t);
    ScrollCaretIntoView(hwnd);
    if (notify) {
        // EN_UPDATE comes before EN_CHANGE, and both come after the text is stored.
        NotifyParent(hwnd, EN_UPDATE);
        NotifyParent(hwnd, EN_CHANGE);
    }
}

void CopySelection(HWND hwnd) {
    EditData* d = Data<EditData>(hwnd);
    // A password edit never puts its text on the clipboard.
    if (!d || (StyleOf(hwnd) & ES_PASSWORD)) return;
    std::string t = WindowText(hwnd);
    size_t a = std::min(std::min(d->selStart, d->selEnd), t.size());
    size_t b = std::min(std::max(d->selStart, d->selEnd), t.size());
    // An empty selection leaves the clipboard untouched.
    if (a == b) return;
    std::string sel = t.substr(a, b - a);
    // If the clipboard cannot be opened, nothing is copied and it is not emptied.
    if (!OpenClipboard(hwnd)) return;
    EmptyClipboard();
    // One extra byte holds the NUL that CF_TEXT needs.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, sel.size() + 1);
    if (mem) {
        char* p = static_cast<char*>(GlobalLock(mem));
        memcpy(p, sel.c_str(), sel.size() + 1);
        GlobalUnlock(mem);
        // Under the Win32 clipboard rules, the handle given to SetClipboardData belongs to the
        // clipboard from then on.
        SetClipboardData(CF_TEXT, mem);
    }
    CloseClipboard();
}

LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CREATE: {
            WindowPtr w = Find(hwnd);
            Guard g(Lock());
            auto d = std::make_unique<EditData>();
            // Single-line edits start with this large limit; multi-line ones keep the limit
            // EditData starts with.
            if (!(w->style & ES_MULTILINE)) d->limit = 0x7FFFFFFE;
            w->data = std::move(d);
            return 0;
        }
        case WM_SETTEXT: {
            EditData* d = Data<EditData>(hwnd);
            // A null text pointer stores an empty string.
            std::string t = lp ? reinterpret_cast<LPCSTR>(lp) : "";
            SetText(hwnd, t);
            // New text starts unmodified, with the caret at 0, scrolled to the top, and with no
            // remembered column.
            if (d) {
                d->selStart = d->selEnd = 0;
                d->modified = false;
                d->top = 0;
                d->atRowEnd = false;
                d->goalX = -1;
            }
            // Only single-line edits send EN_CHANGE for WM_SETTEXT.
            if (!(StyleOf(hwnd) & ES_MULTILINE)) NotifyParent(hwnd, EN_CHANGE);
            return TRUE;
        }
        case EM_GETSEL: {
            EditData* d = Data<EditData>(hwnd);
            if (!d) return 0;
            // The ends come back ordered, whatever order EM_SETSEL gave.
            DWORD a = static_cast<DWORD>(std::min(d->selStart, d->selEnd));
            DWORD b = static_cast<DWORD>(std::max(d->selStart, d->selEnd));
            if (wp) *reinterpret_cast<DWORD*>(wp) = a;
            if (lp) *reinterpret_cast<DWORD*>(lp) = b;
            // The packed result clamps each end to 0xFFFF (for example 70000 → 0xFFFF). The full
            // values reach the caller only through the two pointers.
            return MAKELRESULT(std::min<DWORD>(a, 0xFFFF), std::min<DWORD>(b, 0xFFFF));
        }
        case EM_SETSEL: {
            EditData* d = Data<EditData>(hwnd);
            if (!d) return 0;
            size_t n = WindowText(hwnd).size();
            // Going through int first sign-extends, so -1 in a 64-bit WPARAM stays -1.
            long a = static_cast<long>(static_cast<int>(wp)), b = static_cast<long>(static_cast<int>(lp));
            if (a == -1) {
                // A start of -1 removes the selection and leaves the caret at its start.
                d->selStart = d->selEnd = std::min(d->selStart, d->selEnd);
                return 0;
            }
            // An end of -1, or one past the text, means the end of the text. (0, -1) selects
            // everything; Ctrl+A relies on this.
            if (b == -1 || static_cast<size_t>(b) > n) b = static_cast<long>(n);
            // A negative or too large start also becomes the end of the text.
            if (a < 0 || static_cast<size_t>(a) > n) a = static_cast<long>(n);
            d->selStart = static_cast<size_t>(a);
            // The given order is kept: selEnd is the caret, so (5, 2) puts the caret at 2 with its
            // anchor at 5.
            d->selEnd = static_cast<size_t>(b);
            d->atRowEnd = false;
            d->goalX = -1;
            Redraw(hwnd);
            return 0;
        }
        case EM_REPLACESEL: EditReplace(hwnd, lp ? reinterpret_cast<LPCSTR>(lp) : "", false); return 0;
        case EM_SETREADONLY: SetStyleBits(hwnd, ES_READONLY, wp != 0); return TRUE;
        case EM_LIMITTEXT: {
            EditData* d = Data<EditData>(hwnd);
            // A limit of 0 restores the large default.
            if (d) d->limit = wp ? wp : 0x7FFFFFFE;
            return 0;
        }
        case EM_GETLIMITTEXT: {
            EditData* d = Data<EditData>(hwnd);
            return d ? static_cast<LRESULT>(d->limit) : 0;
        }
        case EM_GETMODIFY: {
            EditData* d = Data<EditData>(hwnd);
            return d && d->modified;
        }
        case EM_SETMODIFY: {
            if (EditData* d = Data<EditData>(hwnd)) d->modified = wp != 0;
            return 0;
        }
        case EM_SCROLLCARET: ScrollCaretIntoView(hwnd); return TRUE;
        // Lines are the rows the edit shows (a wrapped line is several).
        case EM_GETLINECOUNT: return static_cast<LRESULT>(edit::LayOut(hwnd).rows.size());
        case EM_LINEINDEX: {
            edit::Layout l = edit::LayOut(hwnd);
            int line = static_cast<int>(wp);
            // Line -1 means the caret's row.
            if (line == -1) {
                EditData* d = Data<EditData>(hwnd);
                line = d ? static_cast<int>(l.RowOf(d->selEnd, d->atRowEnd)) : 0;
            }
            // A row outside the layout gives -1.
            return line >= 0 && static_cast<size_t>(line) < l.rows.size() ? static_cast<LRESULT>(l.rows[line].start) : -1;
        }
        case EM_LINEFROMCHAR: {
            // A position of -1 is read as position 0.
            size_t c = static_cast<int>(wp) == -1 ? 0 : wp;
            return static_cast<LRESULT>(edit::LayOut(hwnd).RowOf(c));
        }
        case EM_LINELENGTH: {
            edit::Layout l = edit::LayOut(hwnd);
            // The position is clamped to the text length before its row is looked up.
            const edit::Row& r = l.rows[l.RowOf(std::min<size_t>(wp, WindowText(hwnd).size()))];
            return static_cast<LRESULT>(r.end - r.start);
        }
        case EM_GETLINE: {
            std::string t = WindowText(hwnd);
            edit::Layout l = edit::LayOut(hwnd);
            if (wp >= l.rows.size() || !lp) return 0;
            // On input the buffer's first WORD holds its size in bytes. The copy then overwrites
            // that WORD and writes no terminating NUL.
            WORD room = *reinterpret_cast<WORD*>(lp);
            const edit::Row& r = l.rows[wp];
            // The row's bounds are clamped to the text before their difference is taken.
            size_t n = std::min<size_t>(std::min(r.end, t.size()) - std::min(r.start, t.size()), room);
            memcpy(reinterpret_cast<char*>(lp), t.data() + std::min(r.start, t.size()), n);
            return static_cast<LRESULT>(n);
        }
        // Nothing is recorded for undo, so undo is never offered.
        case EM_CANUNDO: return FALSE;
        case EM_SETWORDBREAKPROC:
            if (EditData* d = Data<EditData>(hwnd)) d->wordBreak = reinterpret_cast<EDITWORDBREAKPROCA>(lp);
            return 0;
        case EM_GETWORDBREAKPROC: {
            EditData* d = Data<EditData>(hwnd);
            return d ? reinterpret_cast<LRESULT>(d->wordBreak) : 0;
        }
        case WM_CHAR: {
            char c = static_cast<char>(wp);
            // Ctrl+C, Ctrl+V, Ctrl+X and Ctrl+A.
            switch (c) {
                case 0x03: SendMessageA(hwnd, WM_COPY, 0, 0); return 0;
                case 0x16: SendMessageA(hwnd, WM_PASTE, 0, 0); return 0;
                case 0x18: SendMessageA(hwnd, WM_CUT, 0, 0); return 0;
                case 0x01: SendMessageA(hwnd, EM_SETSEL, 0, -1); return 0;
            }
            // Read-only is checked after the clipboard shortcuts, so copy and select-all still
            // work on a read-only edit.
            if (StyleOf(hwnd) & ES_READONLY) return 0;
            if (c == '\b') {
                EditData* d = Data<EditData>(hwnd);
                // With an empty selection, backspace first extends it one character back, or two
                // over a CR LF pair. Example: text "ab\r\nc" with the caret at 4 → start 2, and
                // the whole line break goes.
                if (d && d->selStart == d->selEnd && d->selStart > 0) {
                    std::string t = WindowText(hwnd);
                    size_t back = (d->selStart >= 2 && t[d->selStart - 1] == '\n' && t[d->selStart - 2] == '\r') ? 2 : 1;
                    d->selStart -= back;
                }
                // With a selection, backspace deletes only the selection.
                EditReplace(hwnd, "", true);
                return 0;
            }
            if (c == '\r' || c == '\n') {
                // Enter inserts CR LF in a multi-line edit; a single-line edit swallows it.
                if (StyleOf(hwnd) & ES_MULTILINE) EditReplace(hwnd, "\r\n", true);
                return 0;
            }
            // Control characters (DEL too) are no text; a tab is.
            unsigned char u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F) return 0;
            EditReplace(hwnd, std::string(1, c), true);
            return 0;
        }
        case WM_KEYDOWN: {
            EditData* d = Data<EditData>(hwnd);
            // Keys arriving before WM_CREATE has attached the data are dropped.
            if (!d) return 0;
            size_t n = WindowText(hwnd).size();
            bool ctrl = GetKeyState(VK_CONTROL) < 0, multi = (StyleOf(hwnd) & ES_MULTILINE) != 0;
            // Up and Down of a single-line edit step as Left and Right.
            if (!multi && (wp == VK_UP || wp == VK_DOWN)) wp = wp == VK_UP ? VK_LEFT : VK_RIGHT;
            switch (wp) {
                case VK_DELETE:
                    // Delete is refused on a read-only edit, but the caret keys below still move.
                    if (StyleOf(hwnd) & ES_READONLY) return 0;
                    // The character after the caret; a line end is one.
                    if (d->selStart == d->selEnd && d->selEnd < n)
                        d->selEnd = EditCaretMove(WindowText(hwnd), d->selEnd, true, false, nullptr);
                    EditReplace(hwnd, "", true);
                    return 0;
                case VK_LEFT:
                case VK_RIGHT: {
                    // The caret is the selection's moving end; Shift keeps the other.
                    bool right = wp == VK_RIGHT, shift = GetKeyState(VK_SHIFT) < 0;
                    size_t to;
                    // With a selection and no modifier, Left and Right collapse it onto its left
                    // or right end. Example: selection 3..7, Left → caret 3.
                    if (!shift && !ctrl && d->selStart != d->selEnd)
                        to = right ? std::max(d->selStart, d->selEnd) : std::min(d->selStart, d->selEnd);
                    else
                        to = EditCaretMove(WindowText(hwnd), d->selEnd, right, ctrl, d->wordBreak);
                    d->selEnd = to;
                    // A horizontal move clears the wrap flag and the remembered column.
                    d->atRowEnd = false;
                    d->goalX = -1;
                    if (!shift) d->selStart = to;
                    ScrollCaretIntoView(hwnd);
                    Redraw(hwnd);
                    return 0;
                }
                case VK_RETURN:
                    // Return becomes a typed CR only with both ES_MULTILINE and ES_WANTRETURN.
                    // Otherwise the edit ignores it, and it is left to the dialog.
                    if ((StyleOf(hwnd) & (ES_MULTILINE | ES_WANTRETURN)) == (ES_MULTILINE | ES_WANTRETURN))
                        SendMessageA(hwnd, WM_CHAR, '\r', 0);
                    return 0;
            }
            // The remaining keys go to EditCaretKey. Keys it does not know change nothing.
            EditCaretKey(hwnd, d, wp, ctrl);
            return 0;
        }
        case WM_HSCROLL: {
            EditData* d = Data<EditData>(hwnd);
            if (!d) return 0;
            edit::Layout l = edit::LayOut(hwnd);
            // Without a horizontal bar the text has no horizontal offset to change.
            if (!l.hbar) return 0;
            int width = l.text.right - l.text.left, shift = edit::Shift(l, edit::ShownText(hwnd), *d);
            // The scroll range is the widest row plus 2 pixels, and a line step is the font's
            // average character width (at least 1).
            int to = scroll::Apply(wp, shift, width, l.widest + 2, std::max(1, text::FontMetrics(l.font).aveWidth));
            if (to != shift) {
                d->left = to;
                Redraw(hwnd);
            }
            return 0;
        }
        case WM_VSCROLL: {
            EditData* d = Data<EditData>(hwnd);
            if (!d || !(StyleOf(hwnd) & ES_MULTILINE)) return 0;
            edit::Layout l = edit::LayOut(hwnd);
            // Vertical scrolling counts rows: the range is the row count, and a page is the rows
            // shown.
            ScrollEditTo(hwnd, scroll::Apply(wp, static_cast<int>(edit::TopRow(l, *d)), l.Shown(), static_cast<int>(l.rows.size())));
            return 0;
        }
        case EM_SCROLL: {
            // Only the four line and page codes are accepted; anything else returns FALSE.
            if (!(StyleOf(hwnd) & ES_MULTILINE) || LOWORD(wp) > SB_PAGEDOWN) return FALSE;
            EditData* d = Data<EditData>(hwnd);
            edit::Layout l = edit::LayOut(hwnd);
            int moved = ScrollEditTo(hwnd, scroll::Apply(wp, static_cast<int>(edit::TopRow(l, *d)), l.Shown(), static_cast<int>(l.rows.size())));
            // The low word is the signed row count moved, so -3 comes out as 0xFFFD; the high word
            // is TRUE.
            return MAKELRESULT(static_cast<WORD>(static_cast<SHORT>(moved)), TRUE);
        }
        case EM_LINESCROLL: {
            EditData* d = Data<EditData>(hwnd);
            if (!d || !(StyleOf(hwnd) & ES_MULTILINE)) return FALSE;
            edit::Layout l = edit::LayOut(hwnd);
            // lp is a row count relative to the current top and may be negative.
            ScrollEditTo(hwnd, static_cast<long>(edit::TopRow(l, *d)) + static_cast<long>(lp));
            return TRUE;
        }
        case EM_GETFIRSTVISIBLELINE: {
            EditData* d = Data<EditData>(hwnd);
            if (!d || !(StyleOf(hwnd) & ES_MULTILINE)) return 0;
            return static_cast<LRESULT>(edit::TopRow(edit::LayOut(hwnd), *d));
        }
        case WM_MOUSEWHEEL: {
            EditData* d = Data<EditData>(hwnd);
            if (!d || !(StyleOf(hwnd) & ES_MULTILINE)) return 0;
            // The wheel moves by the row count scroll::WheelRows derives from wp.
            ScrollEditTo(hwnd, static_cast<long>(edit::TopRow(edit::LayOut(hwnd), *d)) + scroll::WheelRows(wp));
            return 0;
        }
        case WM_COPY: CopySelection(hwnd); return 0;
        case WM_CUT:
            if (StyleOf(hwnd) & ES_READONLY) return 0;
            // Cut is a copy followed by a delete. A password edit copies nothing but still
            // deletes.
            CopySelection(hwnd);
            EditReplace(hwnd, "", true);
            return 0;
        case WM_CLEAR:
            // Clear deletes the selection without touching the clipboard.
            if (!(StyleOf(hwnd) & ES_READONLY)) EditReplace(hwnd, "", true);
            return 0;
        case WM_PASTE: {
            if (StyleOf(hwnd) & ES_READONLY) return 0;
            if (!OpenClipboard(hwnd)) return 0;
            HANDLE h = GetClipboardData(CF_TEXT);
            // The locked text is copied into the string before GlobalUnlock, so nothing points
            // into the clipboard's memory after it closes.
            std::string text = h ? static_cast<const char*>(GlobalLock(h)) : "";
            if (h) GlobalUnlock(h);
            CloseClipboard();
            // Pasted text goes through EditReplace, so the case, digit and length rules apply to
            // it as to typed text.
            EditReplace(hwnd, text, true);
            return 0;
        }
        case WM_SETFOCUS: NotifyParent(hwnd, EN_SETFOCUS); return 0;
        case WM_KILLFOCUS: NotifyParent(hwnd, EN_KILLFOCUS); return 0;
        case WM_GETDLGCODE: {
            LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
            // With both ES_MULTILINE and ES_WANTRETURN, the edit also claims Return from the
            // dialog.
            if ((StyleOf(hwnd) & (ES_MULTILINE | ES_WANTRETURN)) == (ES_MULTILINE | ES_WANTRETURN) && wp == VK_RETURN)
                code |= DLGC_WANTALLKEYS;
            return code;
        }
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// ---- list box and combo box ----

struct Item {
    std::string text;
    // The item's data. Owner-drawn items without strings keep the value they were added with here.
    LPARAM data = 0;
    // Used for the multiple-selection styles; single selection goes by cur.
    bool selected = false;
};

// The items and the selection change on the control's own thread, always
// under the model's lock: the driver reads them from other threads.
struct ListData : ControlData {
    std::vector<Item> items;
    // The current item, or -1 for none.
    int cur = -1;
    int caret = 0;  // the item with the focus mark: the current one, else the last current one
    // The first row shown as stored. It may exceed what the item count allows; ListTop clamps it
    // when read.
    int top = 0;
    // Replaced by the owner's answer to WM_MEASUREITEM, or by LB_SETITEMHEIGHT and
    // CB_SETITEMHEIGHT.
    int itemHeight = 16;
    // Combo boxes.
    bool dropped = false;
    // Set before the first WM_MEASUREITEM, so the owner is asked only once.
    bool measured = false;
};

bool HasStrings(HWND hwnd, bool combo) {
    DWORD s = StyleOf(hwnd);
    // Owner-drawn controls keep strings only with HASSTRINGS; otherwise the add and insert
    // messages store lp as item data.
    if (combo) return !(s & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) || (s & CBS_HASSTRINGS);
    return !(s & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) || (s & LBS_HASSTRINGS);
}

bool Sorted(HWND hwnd, bool combo) { return (StyleOf(hwnd) & (combo ? CBS_SORT : LBS_SORT)) != 0; }

// Case-insensitive ordering, used for sorted adds and exact finds.
int CompareNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()); }

// The current item; with only, the one selected item as well.
void SetListCur(ListData* d, int i, bool only) {
    Guard g(Lock());
    d->cur = i;
    // Clearing the selection (i = -1) leaves the focus mark on the last current item.
    if (i >= 0) d->caret = i;
    if (only)
        for (int k = 0; k < static_cast<int>(d->items.size()); ++k) d->items[k].selected = k == i;
}

int FindItem(const ListData& d, int after, const std::string& s, bool exact) {
    int n = static_cast<int>(d.items.size());
    if (n == 0) return -1;
    // The search starts after `after` and wraps around. An `after` of -1 or outside the items
    // starts at item 0. Example: 5 items, after 3 → items 4, 0, 1, 2, 3.
    int start = (after < -1 || after >= n) ? 0 : after + 1;
    for (int k = 0; k < n; ++k) {
        int i = (start + k) % n;
        const std::string& t = d.items[i].text;
        // A prefix search compares s.size() characters. An empty s therefore matches the first
        // item it checks.
        if (exact ? CompareNoCase(t, s) == 0 : strncasecmp(t.c_str(), s.c_str(), s.size()) == 0) return i;
    }
    return -1;
}

// The combo's selection field shows the selected item's text.
void ComboSyncText(HWND hwnd, ListData* d) {
    // The low two style bits hold the combo type. A drop-down list always shows its selection, or
    // nothing. An editable box keeps its typed text while no item is current.
    if ((StyleOf(hwnd) & 3) == CBS_DROPDOWNLIST || d->cur >= 0)
        SetText(hwnd, d->cur >= 0 && d->cur < static_cast<int>(d->items.size()) ? d->items[d->cur].text : "");
}

// A list box's items lie inside its border; the scroll bar of WS_VSCROLL
// shows where they do not all fit.
RECT ListInner(HWND hwnd) {
    RECT r;
    GetClientRect(hwnd, &r);
    WindowPtr w = Find(hwnd);
    // A bordered or client-edged box loses 2 pixels on each side.
    if (w && ((w->style & WS_BORDER) || (w->exStyle & WS_EX_CLIENTEDGE))) InflateRect(&r, -2, -2);
    return r;
}

int ListShown(HWND hwnd, const ListData& d) {
    RECT r = ListInner(hwnd);
    // At least one row even when the box is lower than an item. Example: 100 pixels inside, 16 per
    // item → 6.
    return std::max(1, static_cast<int>((r.bottom - r.top) / std::max(1, d.itemHeight)));
}

// Example: 20 items, 6 shown → 14.
int ListMaxTop(HWND hwnd, const ListData& d) { return std::max(0, static_cast<int>(d.items.size()) - ListShown(hwnd, d)); }

int ListTop(HWND hwnd, const ListData& d) { return std::clamp(d.top, 0, ListMaxTop(hwnd, d)); }

void ListScrollTo(HWND hwnd, ListData* d, int top) {
    int to = std::clamp(top, 0, ListMaxTop(hwnd, *d));
    // An out-of-range stored top is rewritten even when the shown top does not change. Example:
    // stored 30 with a maximum of 14; scrolling to 14 stores 14 and redraws.
    if (to == ListTop(hwnd, *d) && to == d->top) return;
    d->top = to;
    Redraw(hwnd);
}

// Scrolls so that item i is shown.
void ListEnsureVisible(HWND hwnd, ListData* d, int i) {
    // No item (-1) needs no scrolling.
    if (i < 0) return;
    int top = ListTop(hwnd, *d), shown = ListShown(hwnd, *d);
    // Example: top 0, 6 shown, item 9 → top 4, so item 9 is the last row shown.
    if (i < top) ListScrollTo(hwnd, d, i);
    else if (i >= top + shown) ListScrollTo(hwnd, d, i - shown + 1);
}

void Measure(HWND hwnd, ListData* d, bool combo) {
    DWORD s = StyleOf(hwnd);
    bool owner = combo ? (s & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) : (s & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE));
    // Only owner-drawn controls ask their parent, and only once.
    if (!owner || d->measured) return;
    d->measured = true;
    HWND parent = GetParent(hwnd);
    // Without a parent the control keeps its default height and is not asked again.
    if (!parent) return;
    MEASUREITEMSTRUCT mi{};
    mi.CtlType = combo ? ODT_COMBOBOX : ODT_LISTBOX;
    mi.CtlID = static_cast<UINT>(GetDlgCtrlID(hwnd));
    mi.itemHeight = static_cast<UINT>(d->itemHeight);
    RECT r;
    GetClientRect(hwnd, &r);
    mi.itemWidth = static_cast<UINT>(r.right);
    // A combo first asks for its selection field with itemID -1. The height is then reset before
    // the items are asked about, so only the second answer is stored.
    if (combo) {
        mi.itemID = static_cast<UINT>(-1);
        SendMessageA(parent, WM_MEASUREITEM, mi.CtlID, reinterpret_cast<LPARAM>(&mi));
        mi.itemID = 0;
        mi.itemHeight = static_cast<UINT>(d->itemHeight);
    }
    SendMessageA(parent, WM_MEASUREITEM, mi.CtlID, reinterpret_cast<LPARAM>(&mi));
    Guard g(Lock());
    // Only the write is locked; the messages to the parent are sent without the lock.
    d->itemHeight = static_cast<int>(mi.itemHeight);
}

// Handles the messages that list and combo boxes share. handled is false for anything else, so the
// caller can go on.
LRESULT ListMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, bool combo, bool* handled) {
    *handled = true;
    ListData* d = Data<ListData>(hwnd);
    if (!d) {
        *handled = false;
        return 0;
    }
    const LRESULT err = combo ? CB_ERR : LB_ERR;
    // The count is taken before anything changes and is the bound for every index check below.
    int n = static_cast<int>(d->items.size());
    // Message numbers differ between the two; map the combo's onto roles.
    enum Role { None, Add, Insert, Delete, Reset, Count, GetCur, SetCur, GetText, GetTextLen, GetData, SetData, FindPrefix, FindExact, SelectStr, SetHeight, GetHeight };
    Role role = None;
    if (combo) {
        switch (msg) {
            case CB_ADDSTRING: role = Add; break;
            case CB_INSERTSTRING: role = Insert; break;
            case CB_DELETESTRING: role = Delete; break;
            case CB_RESETCONTENT: role = Reset; break;
            case CB_GETCOUNT: role = Count; break;
            case CB_GETCURSEL: role = GetCur; break;
            case CB_SETCURSEL: role = SetCur; break;
            case CB_GETLBTEXT: role = GetText; break;
            case CB_GETLBTEXTLEN: role = GetTextLen; break;
            case CB_GETITEMDATA: role = GetData; break;
            case CB_SETITEMDATA: role = SetData; break;
            case CB_FINDSTRING: role = FindPrefix; break;
            case CB_FINDSTRINGEXACT: role = FindExact; break;
            case CB_SELECTSTRING: role = SelectStr; break;
            case CB_SETITEMHEIGHT: role = SetHeight; break;
            case CB_GETITEMHEIGHT: role = GetHeight; break;
        }
    } else {
        switch (msg) {
            case LB_ADDSTRING: role = Add; break;
            case LB_INSERTSTRING: role = Insert; break;
            case LB_DELETESTRING: role = Delete; break;
            case LB_RESETCONTENT: role = Reset; break;
            case LB_GETCOUNT: role = Count; break;
            case LB_GETCURSEL: role = GetCur; break;
            case LB_SETCURSEL: role = SetCur; break;
            case LB_GETTEXT: role = GetText; break;
            case LB_GETTEXTLEN: role = GetTextLen; break;
            case LB_GETITEMDATA: role = GetData; break;
            case LB_SETITEMDATA: role = SetData; break;
            case LB_FINDSTRING: role = FindPrefix; break;
            case LB_FINDSTRINGEXACT: role = FindExact; break;
            case LB_SELECTSTRING: role = SelectStr; break;
            case LB_SETITEMHEIGHT: role = SetHeight; break;
            case LB_GETITEMHEIGHT: role = GetHeight; break;
        }
    }
    bool strings = HasStrings(hwnd, combo);
    // Redraws, then wakes waiters on the model's changed condition under the lock.
    auto changed = [hwnd] {
        Redraw(hwnd);
        Guard g(Lock());
        M().changed.notify_all();
    };
    switch (role) {
        case Add:
        case Insert: {
            Item it;
            if (strings) it.text = lp ? reinterpret_cast<LPCSTR>(lp) : "";
            else it.data = lp;
            int at;
            if (role == Insert) {
                // Insert ignores sorting. -1 appends, and a position past the end is an error.
                at = static_cast<int>(wp) == -1 ? n : static_cast<int>(wp);
                if (at < 0 || at > n) return err;
            } else if (strings && Sorted(hwnd, combo)) {
                at = 0;
                while (at < n && CompareNoCase(d->items[at].text, it.text) <= 0) ++at;
            } else {
                at = n;
            }
            {
                Guard g(Lock());
                d->items.insert(d->items.begin() + at, it);
                // The current index moves with its item, so the same item stays current.
                if (d->cur >= at) ++d->cur;
            }
            changed();
            return at;
        }
        case Delete: {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= n) return err;
            {
                Guard g(Lock());
                d->items.erase(d->items.begin() + i);
                // Deleting the current item leaves none current. Items after the deleted one shift
                // down by one.
                if (d->cur == i) d->cur = -1;
                else if (d->cur > i) --d->cur;
            }
            if (combo) ComboSyncText(hwnd, d);
            changed();
            // Returns the number of items left.
            return n - 1;
        }
        case Reset:
            {
                Guard g(Lock());
                d->items.clear();
                d->cur = -1;
                d->caret = 0;
            }
            if (combo) SetText(hwnd, "");
            changed();
            // A list box returns 0 and a combo CB_OKAY.
            return combo ? CB_OKAY : 0;
        case Count: return n;
        case GetCur: return d->cur;
        case SetCur: {
            int i = static_cast<int>(wp);
            // -1 passes the range check and clears the selection normally, returning -1. Other
            // out-of-range values also clear it, but return the error value.
            if (i < -1 || i >= n) {
                SetListCur(d, -1, false);
                if (combo) ComboSyncText(hwnd, d);
                Redraw(hwnd);
                return err;
            }
            // A list box makes the item its only selected one; a combo just makes it current.
            SetListCur(d, i, !combo);
            if (combo) ComboSyncText(hwnd, d);
            else ListEnsureVisible(hwnd, d, i);
            changed();
            return i;
        }
        case GetText: {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= n || !lp) return err;
            if (!strings) {
                // For items without strings, the buffer receives the raw bytes of the item's data.
                memcpy(reinterpret_cast<void*>(lp), &d->items[i].data, sizeof(LPARAM));
                return sizeof(LPARAM);
            }
            const std::string& t = d->items[i].text;
            // The text is copied with its terminating NUL, and the length without the NUL is
            // returned.
            memcpy(reinterpret_cast<char*>(lp), t.c_str(), t.size() + 1);
            return static_cast<LRESULT>(t.size());
        }
        case GetTextLen: {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= n) return err;
            return strings ? static_cast<LRESULT>(d->items[i].text.size()) : static_cast<LRESULT>(sizeof(LPARAM));
        }
        case GetData: {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= n) return err;
            return d->items[i].data;
        }
        case SetData: {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= n) return err;
            Guard g(Lock());
            d->items[i].data = lp;
            return 0;
        }
        case FindPrefix:
        case FindExact:
        case SelectStr: {
            std::string s = lp ? reinterpret_cast<LPCSTR>(lp) : "";
            // wp is the index to search after.
            int i = FindItem(*d, static_cast<int>(wp), s, role == FindExact);
            if (i < 0) return err;
            if (role == SelectStr) {
                SetListCur(d, i, !combo);
                if (combo) ComboSyncText(hwnd, d);
                else ListEnsureVisible(hwnd, d, i);
                changed();
            }
            return i;
        }
        case SetHeight: {
            Guard g(Lock());
            // Only LOWORD(lp) is used; the item index in wp is ignored, so all rows share one
            // height.
            d->itemHeight = static_cast<int>(LOWORD(lp));
            return 0;
        }
        case GetHeight: return d->itemHeight;
        case None: break;
    }
    *handled = false;
    return 0;
}

LRESULT CALLBACK ListBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        WindowPtr w = Find(hwnd);
        {
            Guard g(Lock());
            w->data = std::make_unique<ListData>();
        }
        // Measure runs after the guard's block has closed; it takes the lock itself for its one
        // write.
        Measure(hwnd, Data<ListData>(hwnd), false);
        return 0;
    }
    bool handled;
    LRESULT r = ListMessage(hwnd, msg, wp, lp, false, &handled);
    if (handled) return r;
    ListData* d = Data<ListData>(hwnd);
    if (!d) return DefWindowProcA(hwnd, msg, wp, lp);
    int n = static_cast<int>(d->items.size());
    switch (msg) {
        case LB_SETSEL: {
            // An lp of -1 applies the new state to every item.
            int i = static_cast<int>(lp);
            {
                Guard g(Lock());
                for (int k = 0; k < n; ++k)
                    if (i == -1 || k == i) d->items[k].selected = wp != 0;
                // Selecting a single item also makes it current.
                if (wp && i >= 0 && i < n) d->cur = i;
            }
            Redraw(hwnd);
            return 0;
        }
        case LB_GETSEL: {
            int i = static_cast<int>(wp);
            if (i < 0 || i >= n) return LB_ERR;
            // Multiple-selection boxes answer from the item flags. A single-selection box answers
            // whether the item is the current one.
            return (StyleOf(hwnd) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) ? d->items[i].selected : i == d->cur;
        }
        case LB_GETSELCOUNT: {
            // A single-selection box has no selection count.
            if (!(StyleOf(hwnd) & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL))) return LB_ERR;
            return std::count_if(d->items.begin(), d->items.end(), [](const Item& i) { return i.selected; });
        }
        case LB_GETSELITEMS: {
            int* out = reinterpret_cast<int*>(lp);
            int k = 0;
            // wp is the capacity of the caller's array; at most that many indexes are written.
            for (int i = 0; i < n && k < static_cast<int>(wp); ++i)
                if (d->items[i].selected) out[k++] = i;
            return k;
        }
        // The item goes to the top, as far as the last page lets it.
        case LB_SETTOPINDEX:
            // Valid indexes are 0 to n-1. An empty box still accepts 0.
            if (static_cast<int>(wp) < 0 || static_cast<int>(wp) >= std::max(1, n)) return LB_ERR;
            ListScrollTo(hwnd, d, static_cast<int>(wp));
            return 0;
        case LB_GETTOPINDEX: return ListTop(hwnd, *d);
        // With no current item, the last focus mark is clamped to the items. An empty box gives 0.
        case LB_GETCARETINDEX: return d->cur >= 0 ? d->cur : std::clamp(d->caret, 0, std::max(0, n - 1));
        // The shown row count is the page size and the item count is the range.
        case WM_VSCROLL: ListScrollTo(hwnd, d, scroll::Apply(wp, ListTop(hwnd, *d), ListShown(hwnd, *d), n)); return 0;
        case WM_MOUSEWHEEL: ListScrollTo(hwnd, d, ListTop(hwnd, *d) + scroll::WheelRows(wp)); return 0;
        case WM_KEYDOWN: {
            // The navigation keys move the selection and keep it in view.
            int cur = d->cur, to = ListKeyTarget(wp, cur, n, ListShown(hwnd, *d));
            if (to < 0) return 0;
            // Only a real change goes through ListUserSelect and its notifications; the view still
            // scrolls to the target.
            if (to != cur) ListUserSelect(hwnd, to, false);
            ListEnsureVisible(hwnd, d, to);
            return 0;
        }
        case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// The keys of a combo box (on a display its open list is a window that takes
// them; headless they reach the box, open or closed): F4, Alt+Down and Alt+Up
// open or close the list; the navigation keys choose another item as the
// mouse does (an editable box shows its text; Home and End stay the edit's);
// a letter chooses the next item of a drop-down list that begins with it.
// False: not a key of the box.
bool ComboKey(HWND hwnd, ListData* d, UINT msg, WPARAM wp, LPARAM lp) {
    // The low two style bits give the combo type.
    DWORD type = StyleOf(hwnd) & 3;
    // Alt+Down and Alt+Up arrive as system keys; F4 arrives as a plain key.
    bool toggle = msg == WM_SYSKEYDOWN ? (wp == VK_DOWN || wp == VK_UP) : (msg == WM_KEYDOWN && wp == VK_F4);
    // A key typed before the open list took the keyboard is the list's.
    bool listKey = msg == WM_KEYDOWN || toggle || (msg == WM_CHAR && type == CBS_DROPDOWNLIST);
    // Once dropped, the list window gets the key. If no list window exists, the key is handled
    // below.
    if (listKey && d->dropped)
        if (HWND list = ComboListWindow(hwnd)) {
            SendMessageA(list, msg, wp, lp);
            return true;
        }
    if (toggle) {
        // A simple combo has no list to open or close, so it only swallows the key.
        if (type != CBS_SIMPLE) ComboShowList(hwnd, !d->dropped);
        return true;
    }
    int cur, n, to = -1;
    {
        // Read under the lock, so the values match each other.
        Guard g(Lock());
        cur = d->cur;
        n = static_cast<int>(d->items.size());
    }
    if (msg == WM_KEYDOWN) {
        // An editable box returns false for Home and End, so its own handling takes them.
        if (type != CBS_DROPDOWNLIST && (wp == VK_HOME || wp == VK_END)) return false;
        // A page is the number of rows the dropped list shows.
        to = ListKeyTarget(wp, cur, n, ComboDroppedRows(hwnd));
        if (to < 0) return false;
    } else if (msg == WM_CHAR) {
        if (type != CBS_DROPDOWNLIST || static_cast<unsigned char>(wp) < 0x20) return false;
        // Each press searches from after the current item. Repeating one letter therefore cycles
        // through the items that start with it. Example: "Apple", "Avocado", "Banana", current 0,
        // 'a' → 1, then 0.
        to = FindItem(*d, cur, std::string(1, static_cast<char>(wp)), false);
    } else {
        return false;
    }
    // The key counts as the box's even when it selects nothing new.
    if (to >= 0 && to != cur) ListUserSelect(hwnd, to, false);
    return true;
}

LRESULT CALLBACK ComboBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        WindowPtr w = Find(hwnd);
        {
            Guard g(Lock());
            w->data = std::make_unique<ListData>();
            // A combo starts with empty text, whatever title it was created with.
            w->text.clear();
        }
        Measure(hwnd, Data<ListData>(hwnd), true);
        return 0;
    }
    bool handled;
    LRESULT r = ListMessage(hwnd, msg, wp, lp, true, &handled);
    if (handled) return r;
    ListData* d = Data<ListData>(hwnd);
    if (!d) return DefWindowProcA(hwnd, msg, wp, lp);
    // A combo destroyed while dropped reports its list as closed before it goes.
    if (msg == WM_DESTROY && d->dropped) ComboDropped(hwnd, false);
    // ComboKey gets keys and characters first. Only what it refuses reaches the switch below.
    if ((msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN || msg == WM_CHAR) && ComboKey(hwnd, d, msg, wp, lp)) return 0;
    switch (msg) {
        case CB_SHOWDROPDOWN:
            // Only a real change acts. CBN_DROPDOWN comes before the list is shown, and
            // CBN_CLOSEUP after it is hidden.
            if (d->dropped != (wp != 0)) {
                d->dropped = wp != 0;
                Redraw(hwnd);
                // The parent may fill the list before it shows, and hears when it closed.
                if (d->dropped) NotifyParent(hwnd, CBN_DROPDOWN);
                ComboDropped(hwnd, d->dropped);
                if (!d->dropped) NotifyParent(hwnd, CBN_CLOSEUP);
            }
            return TRUE;
        case CB_GETDROPPEDSTATE: return d->dropped;
        // These three answer as if they succeeded, but store nothing.
        case CB_LIMITTEXT: return TRUE;
        case CB_GETEDITSEL: return 0;
        case CB_SETEDITSEL: return TRUE;
        case WM_SETTEXT:
            // For a drop-down list, setting the text selects the first item that matches exactly,
            // ignoring case. With no match the box is unchanged and returns CB_ERR.
            if ((StyleOf(hwnd) & 3) == CBS_DROPDOWNLIST) {
                std::string s = lp ? reinterpret_cast<LPCSTR>(lp) : "";
                int i = FindItem(*d, -1, s, true);
                if (i < 0) return CB_ERR;
                SetListCur(d, i, false);
                ComboSyncText(hwnd, d);
                return TRUE;
            }
            // An editable box lets the default handling store its text.
            break;
        case WM_CHAR:
            // An editable box appends each printable character to the end of its text. The edit
            // notifications follow, update first.
            if ((StyleOf(hwnd) & 3) != CBS_DROPDOWNLIST && static_cast<unsigned char>(wp) >= 0x20 &&
                static_cast<unsigned char>(wp) != 0x7F) {
                SetText(hwnd, WindowText(hwnd) + static_cast<char>(wp));
                NotifyParent(hwnd, CBN_EDITUPDATE);
                NotifyParent(hwnd, CBN_EDITCHANGE);
            }
            return 0;
        case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

LRESULT CALLBACK ScrollBarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(hwnd, msg, wp, lp); }

// Every class is registered with CS_GLOBALCLASS, so it can be created from any module.
void Register(const char* name, WNDPROC proc, UINT style = 0) {
    WNDCLASSA wc{};
    wc.style = style | CS_GLOBALCLASS;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    RegisterClassA(&wc);
}

}  // namespace

void RegisterBuiltinClasses() {
    Register("Button", ButtonProc);
    Register("Static", StaticProc);
    Register("Edit", EditProc);
    Register("ListBox", ListBoxProc);
    Register("ComboBox", ComboBoxProc);
    Register("ScrollBar", ScrollBarProc);
    WNDCLASSA wc{};
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = DialogClassProc;
    // Each dialog window gets 30 extra bytes.
    wc.cbWndExtra = 30;
    wc.lpszClassName = "#32770";
    RegisterClassA(&wc);
}

// ---- helpers the driver uses ----

int ButtonCheck(HWND hwnd) {
    ButtonData* d = Data<ButtonData>(hwnd);
    // A window that is gone, or that is not a button, reports 0.
    return d ? d->check : 0;
}

HANDLE StaticImage(HWND hwnd) {
    StaticData* d = Data<StaticData>(hwnd);
    return d ? d->image : nullptr;
}

bool ListItems(HWND hwnd, std::vector<std::string>* texts, std::vector<LPARAM>* data, int* cur) {
    WindowPtr w = Find(hwnd);  // keeps the control's data while it is read
    Guard g(Lock());
    // dynamic_cast gives false for a window whose data is not a list's. Items are appended to
    // texts and data without clearing them first.
    auto* d = w ? dynamic_cast<ListData*>(w->data.get()) : nullptr;
    if (!d) return false;
    for (auto& i : d->items) {
        texts->push_back(i.text);
        data->push_back(i.data);
    }
    *cur = d->cur;
    return true;
}

// A list box's scroll bar; false when it shows none.
bool ListBoxBar(HWND hwnd, scroll::Bar* out) {
    ListData* d = Data<ListData>(hwnd);
    // Only WS_VSCROLL boxes have a bar.
    if (!d || !(StyleOf(hwnd) & WS_VSCROLL)) return false;
    int n = static_cast<int>(d->items.size()), shown = ListShown(hwnd, *d);
    // When every item fits, no bar is shown.
    if (n <= shown) return false;
    *out = {ListInner(hwnd), ListTop(hwnd, *d), shown, n};
    return true;
}

// The height a drop-down combo box shows of its rectangle (its selection
// field); -1 for other windows. With the lock held.
int ComboFieldHeightLocked(const Window& w) {
    auto* d = dynamic_cast<ListData*>(w.data.get());
    // A simple combo's list is part of its rectangle, so the whole rectangle shows. Drop-down
    // combos show one item row plus 6 pixels; with height 16 that is 22.
    if (!d || Upper(w.className) != "COMBOBOX" || (w.style & 3) == CBS_SIMPLE) return -1;
    return d->itemHeight + 6;
}

int ListKeyTarget(WPARAM vk, int cur, int n, int page) {
    if (n <= 0) return -1;
    // A page step is one less than the rows shown, so one row stays in view, with a minimum of 1.
    // With 6 shown, the step is 5.
    int step = std::max(1, page - 1), to;
    switch (vk) {
        case VK_UP: to = cur - 1; break;
        case VK_DOWN: to = cur + 1; break;
        case VK_HOME: to = 0; break;
        case VK_END: to = n - 1; break;
        case VK_PRIOR: to = cur - step; break;
        // With no current item (-1), Page Down counts from item 0. Example: page 6 → item 5.
        case VK_NEXT: to = std::max(0, cur) + step; break;
        default: return -1;
    }
    // The result always lies within the items. Example: Up with no current item gives -2, which
    // becomes 0.
    return std::clamp(to, 0, n - 1);
}

void ComboShowList(HWND combo, bool show) {
    // Read before the change, since the parent needs redrawing only when an open list closes.
    bool was = SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) != 0;
    SendMessageA(combo, CB_SHOWDROPDOWN, show, 0);
    // The list lay over the dialog: what it covered is drawn again.
    if (was && !show)
        if (HWND parent = GetParent(combo)) RedrawWindow(parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void ListUserSelect(HWND hwnd, int index, bool dbl) {
    char cls[32];
    GetClassNameA(hwnd, cls, sizeof cls);
    // Serves both list and combo boxes, told apart by class name.
    bool combo = Upper(cls) == "COMBOBOX";
    ListData* d = Data<ListData>(hwnd);
    if (!d) return;
    int n = static_cast<int>(d->items.size());
    // An index outside the items does nothing and sends nothing.
    if (index < 0 || index >= n) return;
    if (combo) {
        // A combo always notifies, with CBN_SELENDOK before CBN_SELCHANGE. A list box notifies
        // only with LBS_NOTIFY.
        SendMessageA(hwnd, CB_SETCURSEL, index, 0);
        NotifyParent(hwnd, CBN_SELENDOK);
        NotifyParent(hwnd, CBN_SELCHANGE);
        if (dbl) NotifyParent(hwnd, CBN_DBLCLK);
        return;
    }
    SendMessageA(hwnd, LB_SETCURSEL, index, 0);
    if (StyleOf(hwnd) & LBS_NOTIFY) {
        NotifyParent(hwnd, LBN_SELCHANGE);
        if (dbl) NotifyParent(hwnd, LBN_DBLCLK);
    }
}

// Owner drawing: one WM_DRAWITEM per item into dc.
bool DrawListItem(HWND hwnd, int index, HDC dc) {
    char cls[32];
    GetClassNameA(hwnd, cls, sizeof cls);
    bool combo = Upper(cls) == "COMBOBOX";
    ListData* d = Data<ListData>(hwnd);
    HWND parent = GetParent(hwnd);
    if (!d || !parent) return false;
    DRAWITEMSTRUCT di{};
    di.CtlType = combo ? ODT_COMBOBOX : ODT_LISTBOX;
    di.CtlID = static_cast<UINT>(GetDlgCtrlID(hwnd));
    di.itemID = static_cast<UINT>(index);
    di.itemAction = ODA_DRAWENTIRE;
    // Only the current item is drawn as selected; a disabled control adds ODS_DISABLED.
    di.itemState = index == d->cur ? ODS_SELECTED : 0;
    if (!IsWindowEnabled(hwnd)) di.itemState |= ODS_DISABLED;
    di.hwndItem = hwnd;
    di.hDC = dc;
    RECT r;
    GetClientRect(hwnd, &r);
    // Each item's rectangle is index times the item height down the client area, as wide as the
    // client area. Example: index 3 at height 16 → 48 to 64.
    di.rcItem = {0, index * d->itemHeight, r.right, (index + 1) * d->itemHeight};
    {
        Guard g(Lock());
        // The item's data is read under the lock; an index outside the items sends 0.
        di.itemData = index >= 0 && index < static_cast<int>(d->items.size()) ? static_cast<ULONG_PTR>(d->items[index].data) : 0;
    }
    SendMessageA(parent, WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
    return true;
}

}  // namespace winlayer::ui
