// The dialog manager: templates from resources, modal and modeless dialogs,
// keyboard handling of IsDialogMessage, and the message box as a modal
// dialog of its own.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "display.h"
#include "menus.h"
#include "model.h"
#include "resformat.h"
#include "text.h"
#include "winlayer/dialogs.h"
#include "winlayer/msgbox.h"
#include "winlayer/resources.h"

namespace winlayer::ui {

namespace {

struct DlgItem {
    DWORD style = 0, exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    res::Ref cls, text;
};
struct DlgTemplate {
    DWORD style = 0, exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    res::Ref menu, cls;
    std::string caption;
    int fontPoints = 0;
    std::string fontFace;
    std::vector<DlgItem> items;
};

// Reads the fields in a fixed order from res::Reader. Each 16-bit coordinate is sign-extended
// through int16_t, so 0xFFFF becomes -1 and not 65535. The result is the reader's ok flag, so a
// truncated template returns false even though the fields read so far are kept.
bool ParseDialog(const uint8_t* data, size_t size, DlgTemplate* t) {
    res::Reader r(data, size);
    t->style = r.U32();
    t->exStyle = r.U32();
    t->x = static_cast<int16_t>(r.U16());
    t->y = static_cast<int16_t>(r.U16());
    t->cx = static_cast<int16_t>(r.U16());
    t->cy = static_cast<int16_t>(r.U16());
    t->menu = r.ReadRef();
    t->cls = r.ReadRef();
    t->caption = r.Str();
    t->fontPoints = r.U16();
    t->fontFace = r.Str();
    uint16_t n = r.U16();
    // The loop stops as soon as the reader fails, so a short template yields only the items read
    // whole before the failure.
    for (uint16_t i = 0; i < n && r.ok; ++i) {
        DlgItem it;
        it.style = r.U32();
        it.exStyle = r.U32();
        it.x = static_cast<int16_t>(r.U16());
        it.y = static_cast<int16_t>(r.U16());
        it.cx = static_cast<int16_t>(r.U16());
        it.cy = static_cast<int16_t>(r.U16());
        it.id = r.U32();
        it.cls = r.ReadRef();
        it.text = r.ReadRef();
        t->items.push_back(it);
    }
    return r.ok;
}

// Predefined class atoms 0x80 to 0x85 map to their class names, and a named class is returned as
// it stands. Any other number falls back to "Static".
std::string ItemClass(const res::Ref& c) {
    if (c.kind == res::Ref::Name) return c.name;
    switch (c.number) {
        case 0x80: return "Button";
        case 0x81: return "Edit";
        case 0x82: return "Static";
        case 0x83: return "ListBox";
        case 0x84: return "ScrollBar";
        case 0x85: return "ComboBox";
    }
    return "Static";
}


// One font per face and size, shared by the dialogs that name it.
HFONT DialogFont(const DlgTemplate& t) {
    // Returns null without DS_SETFONT, with an empty face or with a size of zero or less. Callers
    // then fall back to the default base units.
    if (!(t.style & DS_SETFONT) || t.fontFace.empty() || t.fontPoints <= 0) return nullptr;
    // The map is allocated once and never freed, so every handle it hands out stays valid for the
    // program's life. The mutex serialises creation when dialogs open on several threads.
    static auto* fonts = new std::map<std::pair<std::string, int>, HFONT>;
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    // operator[] inserts a null entry for a new face and size, which the branch below fills. If
    // CreateFontIndirectA fails, the entry stays null and the next call tries again.
    HFONT& f = (*fonts)[{t.fontFace, t.fontPoints}];
    if (!f) {
        LOGFONTA lf{};
        // Points become pixels at 96 per inch, rounded to nearest: 8 points gives (768 + 36) / 72
        // = 11, so the height is -11. A negative lfHeight asks for the character height, not the
        // cell height.
        lf.lfHeight = -((t.fontPoints * 96 + 36) / 72);
        lf.lfWeight = FW_NORMAL;
        // Copying at most LF_FACESIZE - 1 bytes keeps the last byte zero from lf{}, so a long face
        // name is cut but stays terminated.
        strncpy(lf.lfFaceName, t.fontFace.c_str(), LF_FACESIZE - 1);
        f = CreateFontIndirectA(&lf);
    }
    return f;
}

// Dialog units follow the dialog's font: a quarter of its average letter
// width, an eighth of its line height.
SIZE BaseUnitsOf(HFONT font) {
    // With no font, or one text::FontOfHandle cannot read, the units are 6 by 13, the same pair
    // GetDialogBaseUnits returns.
    text::Font f;
    if (font && text::FontOfHandle(font, &f)) return text::BaseUnits(f);
    return {6, 13};
}
// With base 6 wide, 50 units give 50 * 6 / 4 = 75 pixels. The integer division truncates, so 7
// units give 10, not 10.5.
int DuX(int v, SIZE base) { return v * base.cx / 4; }
// With base 13 high, 14 units give 14 * 13 / 8 = 22 pixels after truncation.
int DuY(int v, SIZE base) { return v * base.cy / 8; }

// Where a new dialog's window goes is where the window manager puts its
// frame (x, y is the frame's corner): the frame, not only the window, is
// kept on the screen.
POINT OnScreen(int x, int y, int width, int height) {
    // FrameExtents(nullptr) gives the frame sizes for a window that does not exist yet. The whole
    // frame rectangle goes to KeptOnScreen, and its corner is returned.
    RECT e = display::FrameExtents(nullptr);
    RECT r = KeptOnScreen(x, y, width + e.left + e.right, height + e.top + e.bottom);
    return {r.left, r.top};
}

// A window of width x height centred on owner, or on the screen when the
// owner is not shown; by their frames where a window manager draws them.
POINT CentredOn(HWND owner, int width, int height) {
    SIZE screen = display::ScreenSize();
    RECT around{0, 0, screen.cx, screen.cy};
    // A hidden or minimised owner is ignored. The owner's rectangle is widened to its frame before
    // centring.
    if (owner && IsWindowVisible(owner) && !IsIconic(owner)) {
        GetWindowRect(owner, &around);
        around = display::FrameAround(owner, around);
    }
    RECT e = display::FrameExtents(nullptr);
    int frameWidth = width + e.left + e.right, frameHeight = height + e.top + e.bottom;
    // Centres the frame, not the bare window. For example, a 1024-pixel screen and a 300-pixel
    // frame give x = (1024 - 300) / 2 = 362.
    return OnScreen(around.left + (around.right - around.left - frameWidth) / 2,
                    around.top + (around.bottom - around.top - frameHeight) / 2, width, height);
}

// Where a top-level dialog opens: the template's position lies in the
// owner's client area (on the screen with DS_ABSALIGN or without an owner);
// DS_CENTER centres it on the owner. It never lies off the screen.
POINT DialogPosition(const DlgTemplate& t, HWND owner, int width, int height, SIZE base) {
    // DS_CENTER overrides the template's x and y entirely.
    if (t.style & DS_CENTER) return CentredOn(owner, width, height);
    POINT at{DuX(t.x, base), DuY(t.y, base)};
    // Without DS_ABSALIGN, the template position counts from the owner's client origin and is
    // converted to screen coordinates here.
    if (owner && !(t.style & DS_ABSALIGN)) ClientToScreen(owner, &at);
    return OnScreen(at.x, at.y, width, height);
}

// Walks the direct children in z-order and returns the first with WS_TABSTOP and WS_VISIBLE and
// without WS_DISABLED in its style bits, or null. This serves both the WM_INITDIALOG focus
// candidate and the fallback in WM_SETFOCUS.
HWND FirstTabStop(HWND dlg) {
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        LONG s = GetWindowLongA(c, GWL_STYLE);
        if ((s & WS_TABSTOP) && (s & WS_VISIBLE) && !(s & WS_DISABLED)) return c;
    }
    return nullptr;
}

// Builds a dialog from a parsed template in a fixed order. It creates the hidden frame, marks its
// window record as a dialog, creates the controls, records the default button and sets the font.
// It then sends WM_INITDIALOG and sets the first focus, and shows a modeless dialog only when the
// template asks for WS_VISIBLE. Modal dialogs are left hidden for RunModal. Null is returned on
// any failure.
HWND CreateFromTemplate(HINSTANCE inst, const DlgTemplate& t, HWND parent, DLGPROC proc, LPARAM param,
                        bool modal, bool messageBox, int resId, const std::string& resName) {
    PendingDialog pending;
    pending.proc = proc;
    pending.modal = modal;
    pending.messageBox = messageBox;
    pending.resourceId = resId;
    pending.resourceName = resName;
    // t_pendingDialog points at this stack local only while CreateWindowExA runs, and is reset to
    // null right after, whatever that call returns.
    t_pendingDialog = &pending;
    // A numbered class ref is treated like no class and gives the default dialog class "#32770".
    std::string cls = t.cls.kind == res::Ref::Name ? t.cls.name : "#32770";
    HFONT font = DialogFont(t);
    SIZE base = BaseUnitsOf(font);
    // The template gives the client area; a menu bar lies above it.
    HMENU menu = nullptr;
    // Only top-level dialogs get a menu. A child-style template's menu ref is ignored.
    if (t.menu.kind != res::Ref::None && !(t.style & WS_CHILD))
        menu = LoadMenuA(inst, t.menu.kind == res::Ref::Number ? MAKEINTRESOURCEA(t.menu.number) : t.menu.name.c_str());
    std::vector<MenuItemBox> barItems;
    // The bar is laid out at the client width, and its height is added to the window height. This
    // keeps the template's cy for the client area.
    int bar = menu ? LayOutMenuBar(menu, DuX(t.cx, base), &barItems) : 0;
    int width = DuX(t.cx, base), height = DuY(t.cy, base) + bar;
    POINT at{DuX(t.x, base), DuY(t.y, base)};
    // A child dialog uses the template's x and y directly in its parent's client. A top-level one
    // is placed against the parent's root window.
    if (!(t.style & WS_CHILD)) at = DialogPosition(t, parent ? GetAncestor(parent, GA_ROOT) : nullptr, width, height, base);
    // WS_VISIBLE is stripped so the window stays hidden while controls are built and WM_INITDIALOG
    // runs.
    HWND dlg = CreateWindowExA(t.exStyle, cls.c_str(), t.caption.c_str(), t.style & ~WS_VISIBLE, at.x, at.y, width,
                               height, parent, menu, inst, nullptr);
    t_pendingDialog = nullptr;
    if (!dlg) {
        if (menu) DestroyMenu(menu);
        return nullptr;
    }
    // The record is filled only when it isn't yet marked as a dialog. A record already marked
    // keeps its own values.
    if (WindowPtr w = Find(dlg); w && !w->isDialog) {
        Guard g(Lock());
        w->isDialog = true;
        w->dlgProc = proc;
        w->modal = modal;
        w->isMessageBox = messageBox;
        w->resourceId = resId;
        w->resourceName = resName;
    }
    // The default command id stays IDOK unless a template button is BS_DEFPUSHBUTTON. Only the
    // first such button counts.
    UINT defId = IDOK;
    bool haveDef = false;
    for (const DlgItem& it : t.items) {
        std::string cls = ItemClass(it.cls);
        // Only a named text ref becomes the control's text. A numbered ref gives empty text and
        // serves, for icon statics, as the icon's resource number.
        std::string text = it.text.kind == res::Ref::Name ? it.text.name : "";
        // WS_CHILD is always added. The id is cut to 16 bits before it becomes the HMENU, matching
        // the WORD comparison in GetDlgItem.
        HWND c = CreateWindowExA(it.exStyle, cls.c_str(), text.c_str(), it.style | WS_CHILD, DuX(it.x, base),
                                 DuY(it.y, base), DuX(it.cx, base), DuY(it.cy, base), dlg,
                                 reinterpret_cast<HMENU>(static_cast<UINT_PTR>(static_cast<WORD>(it.id))), inst,
                                 nullptr);
        if (!c) {
            // With DS_NOFAILCREATE, a control that fails is skipped. Otherwise the whole dialog is
            // destroyed and null returned.
            if (t.style & DS_NOFAILCREATE) continue;
            DestroyWindow(dlg);
            return nullptr;
        }
        // An SS_ICON static names its icon by number or by name. A missing icon leaves the static
        // without one.
        if (Upper(cls) == "STATIC" && (it.style & SS_TYPEMASK) == SS_ICON) {
            LPCSTR name = it.text.kind == res::Ref::Number ? MAKEINTRESOURCEA(it.text.number) : text.c_str();
            if (HICON icon = LoadIconA(inst, name)) SendMessageA(c, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
        }
        if (Upper(cls) == "BUTTON" && (it.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && !haveDef) {
            defId = static_cast<WORD>(it.id);
            haveDef = true;
        }
    }
    {
        WindowPtr w = Find(dlg);
        // If the dialog's record has vanished while its controls were created, null is returned.
        if (!w) return nullptr;
        Guard g(Lock());
        w->defId = defId;
    }
    if (font) {
        // The font goes to the dialog and to each of its direct children, without redraw, since
        // nothing is shown yet.
        SendMessageA(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            SendMessageA(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    HWND focus = FirstTabStop(dlg);
    // The focus candidate travels as wParam. A nonzero reply means the procedure wants that
    // default focus set.
    LRESULT r = SendMessageA(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
    // The dialog procedure may destroy the dialog while handling WM_INITDIALOG, and then null is
    // returned.
    if (!IsWindow(dlg)) return nullptr;
    if (WindowPtr w = Find(dlg)) {
        Guard g(Lock());
        // Clears initializing and wakes every thread waiting on M().changed.
        w->initializing = false;
        M().changed.notify_all();
    }
    // Focus is set only if WM_INITDIALOG returned nonzero and the candidate still exists.
    if (r && focus && IsWindow(focus)) SetFocus(focus);
    if (!modal && (t.style & WS_VISIBLE)) ShowWindow(dlg, SW_SHOW);
    return dlg;
}

// A missing resource sets ERROR_RESOURCE_NAME_NOT_FOUND. A numeric name gives its number in resId,
// and a string name gives -1 with the text copied into resName. The parse result is returned.
bool LoadTemplate(HINSTANCE inst, LPCSTR name, DlgTemplate* t, int* resId, std::string* resName) {
    ResourceBytes b;
    if (!FindResourceBytes(inst, RT_DIALOG, name, &b)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    *resId = IS_INTRESOURCE(name) ? static_cast<int>(reinterpret_cast<uintptr_t>(name)) : -1;
    if (!IS_INTRESOURCE(name)) *resName = name;
    return ParseDialog(b.data, b.size, t);
}

INT_PTR RunModal(HWND dlg, HWND owner) {
    WindowPtr w = Find(dlg);
    if (!w) return -1;
    bool disabled = false;
    // The owner is disabled only if it was enabled, so an owner already disabled by an outer modal
    // dialog stays disabled afterwards.
    if (owner && IsWindowEnabled(owner)) {
        EnableWindow(owner, FALSE);
        disabled = true;
    }
    // A dialog ended during WM_INITDIALOG is never shown, and the loop returns at once.
    if (!w->ended) ShowWindow(dlg, SW_SHOW);
    RunModalLoop(dlg, &w->ended, true);
    INT_PTR result;
    {
        Guard g(Lock());
        // If the loop left without EndDialog, for instance because the dialog was destroyed, the
        // result is -1.
        result = w->ended ? w->endResult : -1;
    }
    if (disabled) EnableWindow(owner, TRUE);
    if (IsWindow(dlg)) DestroyWindow(dlg);
    // The owner is reactivated only from its own thread and only if it still exists.
    if (owner && IsWindow(owner) && GetWindowThreadProcessId(owner, nullptr) == GetCurrentThreadId())
        SetActiveWindow(owner);
    return result;
}

// A child parent is replaced by its root window. Without a parent, the active window becomes the
// owner, which may be null.
HWND ModalOwner(HWND parent) {
    if (parent) return GetAncestor(parent, GA_ROOT);
    return GetActiveWindow();
}

}  // namespace

// Every message goes through DefDlgProcA, which calls the dialog procedure first.
LRESULT CALLBACK DialogClassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefDlgProcA(hwnd, msg, wp, lp); }

}  // namespace winlayer::ui

using namespace winlayer::ui;

// Creates a modeless dialog, and returns null if the template cannot be found or parsed. The
// dialog appears only if its template has WS_VISIBLE.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
    DlgTemplate t;
    int resId = -1;
    std::string resName;
    if (!LoadTemplate(instance, name, &t, &resId, &resName)) return nullptr;
    return CreateFromTemplate(instance, t, parent, proc, param, false, false, resId, resName);
}

// Returns -1 when loading or creation fails. Otherwise it blocks in RunModal until EndDialog ends
// the dialog or the dialog is destroyed.
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
    DlgTemplate t;
    int resId = -1;
    std::string resName;
    if (!LoadTemplate(instance, name, &t, &resId, &resName)) return -1;
    HWND owner = ModalOwner(parent);
    HWND dlg = CreateFromTemplate(instance, t, owner, proc, param, true, false, resId, resName);
    if (!dlg) return -1;
    return RunModal(dlg, owner);
}

namespace winlayer {
// Creation only: the dialog is marked modal, but no loop runs here and it is not shown.
// DialogEnded reports when EndDialog has been called on it.
HWND CreateModalDialogParam(HINSTANCE instance, LPCSTR name, HWND owner, DLGPROC proc, LPARAM param) {
    DlgTemplate t;
    int resId = -1;
    std::string resName;
    if (!LoadTemplate(instance, name, &t, &resId, &resName)) return nullptr;
    return CreateFromTemplate(instance, t, owner, proc, param, true, false, resId, resName);
}

// An unknown handle counts as ended with a result of -1. The result is written only when the
// dialog has ended.
bool DialogEnded(HWND dlg, INT_PTR* result) {
    WindowPtr w = Find(dlg);
    if (!w) {
        if (result) *result = -1;
        return true;
    }
    Guard g(Lock());
    if (w->ended && result) *result = w->endResult;
    return w->ended;
}

HWND ModalDialogOwner(HWND parent) { return ModalOwner(parent); }
}  // namespace winlayer

// Returns FALSE for handles that are not dialogs. A modal dialog is marked ended and a WM_NULL is
// posted, so a loop waiting for messages wakes and sees the flag.
BOOL EndDialog(HWND dlg, INT_PTR result) {
    WindowPtr w = Find(dlg);
    if (!w || !w->isDialog) return FALSE;
    bool modal;
    {
        Guard g(Lock());
        w->ended = true;
        w->endResult = result;
        modal = w->modal;
    }
    if (!modal) {
        // A modeless dialog is only hidden, not destroyed. Resetting ended keeps DialogEnded
        // false, so it can be shown again.
        ShowWindow(dlg, SW_HIDE);
        Guard g(Lock());
        w->ended = false;  // a modeless dialog lives on
    } else {
        PostMessageA(dlg, WM_NULL, 0, 0);
    }
    return TRUE;
}

// Calls the dialog procedure first. For the listed messages, a nonzero reply from the procedure is
// itself the result. For any other message, a nonzero reply means handled and msgResult is
// returned. A zero reply falls through to the default handling below.
LRESULT DefDlgProcA(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
    WindowPtr w = Find(dlg);
    if (!w) return 0;
    DLGPROC proc;
    {
        Guard g(Lock());
        proc = w->dlgProc;
        // Resetting msgResult before each call keeps a value left over from an earlier message
        // from being returned.
        w->msgResult = 0;
    }
    if (proc) {
        INT_PTR r = proc(dlg, msg, wp, lp);
        if (r) {
            switch (msg) {
                case WM_CTLCOLORMSGBOX:
                case WM_CTLCOLOREDIT:
                case WM_CTLCOLORLISTBOX:
                case WM_CTLCOLORBTN:
                case WM_CTLCOLORDLG:
                case WM_CTLCOLORSCROLLBAR:
                case WM_CTLCOLORSTATIC:
                case WM_COMPAREITEM:
                case WM_QUERYDRAGICON:
                case WM_INITDIALOG:
                    return r;
            }
            Guard g(Lock());
            return w->msgResult;
        }
    }
    switch (msg) {
        // Returning FALSE means no default focus was asked for.
        case WM_INITDIALOG: return FALSE;
        case WM_CLOSE: {
            HWND cancel = GetDlgItem(dlg, IDCANCEL);
            // Close becomes an IDCANCEL click unless a Cancel control exists and is disabled.
            // Without one, the command still goes out with a null lParam.
            if (!cancel || IsWindowEnabled(cancel))
                SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            return 0;
        }
        case DM_GETDEFID: {
            Guard g(Lock());
            // Always reports DC_HASDEFID, with IDOK when the template had no default button.
            return MAKELRESULT(w->defId, DC_HASDEFID);
        }
        case DM_SETDEFID: {
            Guard g(Lock());
            // Only the stored id changes; no button's style is touched.
            w->defId = static_cast<UINT>(wp);
            return TRUE;
        }
        case WM_NEXTDLGCTL: {
            // With nonzero lParam, wParam is the control to focus. Otherwise a nonzero wParam
            // steps backwards through the tab order from the focus.
            HWND target = lp ? reinterpret_cast<HWND>(wp) : GetNextDlgTabItem(dlg, GetFocus(), wp != 0);
            if (target) SetFocus(target);
            return 0;
        }
        case WM_SETFOCUS: {
            HWND f;
            {
                Guard g(Lock());
                f = w->lastFocus;
            }
            // Focus returns to lastFocus if that window still exists, otherwise to the first tab
            // stop.
            if (!f || !IsWindow(f)) f = FirstTabStop(dlg);
            if (f) SetFocus(f);
            return 0;
        }
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_GETTEXTLENGTH:
        case WM_SYSCOMMAND:
        case WM_SETICON:
        case WM_GETICON:
        case WM_NCCREATE:
        case WM_PAINT:
        case WM_ERASEBKGND:
        case WM_SETFONT:
        case WM_GETFONT:
        case WM_NCPAINT:
        case WM_NCLBUTTONDOWN:
        case WM_NCRBUTTONUP:
        case WM_CONTEXTMENU:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
        case WM_SYSCHAR:
            // These messages get the default window behaviour. Any message not listed in this
            // switch returns 0.
            return DefWindowProcA(dlg, msg, wp, lp);
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
            return DefWindowProcA(dlg, msg, wp, lp);
    }
    return 0;
}

// Searches the direct children recorded for the dialog, under the lock, and returns the first
// match. Only the low 16 bits are compared, so id 0x10001 finds control 1.
HWND GetDlgItem(HWND dlg, int id) {
    Guard g(Lock());
    WindowPtr w = FindLocked(dlg);
    if (!w) return nullptr;
    for (HWND c : w->children) {
        WindowPtr k = FindLocked(c);
        if (k && static_cast<WORD>(k->id) == static_cast<WORD>(id)) return c;
    }
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    // An unknown window gives 0.
    return w ? static_cast<int>(w->id) : 0;
}

BOOL SetDlgItemTextA(HWND dlg, int id, LPCSTR text) {
    HWND c = GetDlgItem(dlg, id);
    return c ? SetWindowTextA(c, text) : FALSE;
}

UINT GetDlgItemTextA(HWND dlg, int id, LPSTR buf, int size) {
    HWND c = GetDlgItem(dlg, id);
    if (!c) {
        // When the control is missing, the buffer is still emptied if it has room.
        if (buf && size > 0) buf[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(c, buf, size));
}

BOOL SetDlgItemInt(HWND dlg, int id, UINT value, BOOL isSigned) {
    char buf[32];
    // A signed value is reinterpreted as int, so 0xFFFFFFFF prints as "-1".
    if (isSigned) snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
    else snprintf(buf, sizeof buf, "%u", value);
    return SetDlgItemTextA(dlg, id, buf);
}

// The whole text must be a decimal number, with spaces, but no other blanks, allowed around it.
// For example, " 42 " gives 42 with translated TRUE, and "4x" gives 0 with FALSE. A signed "-5"
// returns 0xFFFFFFFB as UINT. Texts longer than 63 characters are cut when read.
UINT GetDlgItemInt(HWND dlg, int id, BOOL* translated, BOOL isSigned) {
    char buf[64];
    GetDlgItemTextA(dlg, id, buf, sizeof buf);
    char* p = buf;
    while (*p == ' ') ++p;
    char* end;
    // strtoll saturates on overflow, and the range check below then rejects the value. An unsigned
    // "4294967296" therefore fails.
    long long v = strtoll(p, &end, 10);
    bool ok = end != p && (isSigned || v >= 0);
    while (*end == ' ') ++end;
    ok = ok && *end == 0 && v <= (isSigned ? 0x7FFFFFFFLL : 0xFFFFFFFFLL) && v >= (isSigned ? -0x80000000LL : 0);
    if (translated) *translated = ok;
    return ok ? static_cast<UINT>(v) : 0;
}

BOOL CheckDlgButton(HWND dlg, int id, UINT check) {
    HWND c = GetDlgItem(dlg, id);
    if (!c) return FALSE;
    SendMessageA(c, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dlg, int id) {
    HWND c = GetDlgItem(dlg, id);
    return c ? static_cast<UINT>(SendMessageA(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dlg, int first, int last, int check) {
    // Every id from first to last is set checked or unchecked, and missing ids are skipped. A
    // check outside the range unchecks them all. The result is TRUE even when no control exists.
    for (int id = first; id <= last; ++id) CheckDlgButton(dlg, id, id == check ? BST_CHECKED : BST_UNCHECKED);
    return TRUE;
}

LRESULT SendDlgItemMessageA(HWND dlg, int id, UINT msg, WPARAM wp, LPARAM lp) {
    HWND c = GetDlgItem(dlg, id);
    return c ? SendMessageA(c, msg, wp, lp) : 0;
}

// Collects the visible, enabled tab stops in z-order and steps through them with wraparound. A ctl
// that is not among them, null included, gives the last stop for previous and the first otherwise.
// With three stops at index 0, previous gives (0 + 3 - 1) % 3 = 2.
HWND GetNextDlgTabItem(HWND dlg, HWND ctl, BOOL previous) {
    std::vector<HWND> stops;
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        LONG s = GetWindowLongA(c, GWL_STYLE);
        if ((s & WS_TABSTOP) && (s & WS_VISIBLE) && !(s & WS_DISABLED)) stops.push_back(c);
    }
    if (stops.empty()) return nullptr;
    auto it = std::find(stops.begin(), stops.end(), ctl);
    if (it == stops.end()) return previous ? stops.back() : stops.front();
    size_t i = static_cast<size_t>(it - stops.begin());
    size_t n = stops.size();
    return stops[previous ? (i + n - 1) % n : (i + 1) % n];
}

// Groups are not tracked: the group order is the tab order, and WS_GROUP is ignored.
HWND GetNextDlgGroupItem(HWND dlg, HWND ctl, BOOL previous) { return GetNextDlgTabItem(dlg, ctl, previous); }

BOOL MapDialogRect(HWND dlg, LPRECT rect) {
    if (!rect) return FALSE;
    // Uses the dialog's own font for the base units, or 6 by 13 when there is no dialog or no
    // font. With 6 by 13, the rectangle {4, 8, 40, 16} becomes {6, 13, 60, 26}.
    SIZE base = BaseUnitsOf(dlg ? reinterpret_cast<HFONT>(SendMessageA(dlg, WM_GETFONT, 0, 0)) : nullptr);
    rect->left = DuX(rect->left, base);
    rect->right = DuX(rect->right, base);
    rect->top = DuY(rect->top, base);
    rect->bottom = DuY(rect->bottom, base);
    return TRUE;
}

// Always the fixed pair 6 by 13, whatever font any dialog uses.
LONG GetDialogBaseUnits() { return MAKELONG(6, 13); }

namespace winlayer::ui {
namespace {

// A Windows-1252 letter in upper case.
unsigned char FoldCase(unsigned char c) {
    // Folds ASCII a to z and the 0xE0 to 0xFE range, except 0xF7, down by 0x20. Every other byte
    // is returned unchanged.
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<unsigned char>(c - 0x20);
    return c;
}

// The letter a control's text underlines ("&Nein": N), 0 for none; "&&" is a plain "&".
unsigned char Mnemonic(const std::string& text) {
    // Skips each "&&" pair, and a lone "&" at the very end gives 0. For example, "Save &&Exit"
    // gives 0, and "A&&B&c" gives 'C'.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] != '&') return FoldCase(static_cast<unsigned char>(text[i + 1]));
        ++i;
    }
    return 0;
}

bool Usable(HWND c) { return IsWindowVisible(c) && IsWindowEnabled(c); }

// Whether a control shows a text that may underline a letter: buttons and
// text statics without SS_NOPREFIX.
bool HasMnemonicText(HWND c) {
    // Every button counts, group boxes included. Class names are compared in upper case.
    char cls[32];
    GetClassNameA(c, cls, sizeof cls);
    std::string kind = Upper(cls);
    LONG style = GetWindowLongA(c, GWL_STYLE);
    if (kind == "BUTTON") return true;
    if (kind != "STATIC" || (style & SS_NOPREFIX)) return false;
    DWORD type = style & SS_TYPEMASK;
    return type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT || type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP;
}

// The next control after from (wrapping) whose text underlines letter.
HWND MnemonicControl(HWND dlg, HWND from, unsigned char letter) {
    // Checks each direct child at most once, in z-order with wraparound, skipping hidden ones and
    // ones without mnemonic text. A dialog without children gives null.
    std::vector<HWND> all;
    for (HWND c = GetWindow(dlg, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) all.push_back(c);
    size_t start = std::find(all.begin(), all.end(), from) - all.begin();
    for (size_t k = 1; k <= all.size(); ++k) {
        HWND c = all[(start + k) % all.size()];
        if (!IsWindowVisible(c) || !HasMnemonicText(c)) continue;
        std::string text(static_cast<size_t>(GetWindowTextLengthA(c)) + 1, '\0');
        // The buffer has room for the length plus the terminator, and is then cut to the count
        // actually copied.
        text.resize(static_cast<size_t>(GetWindowTextA(c, text.data(), static_cast<int>(text.size()))));
        if (Mnemonic(text) == letter) return c;
    }
    return nullptr;
}

// What the dialog manager does for a control's letter: a push button is
// pressed, a check box or radio button takes the focus and is clicked, a
// label or group box gives the focus to the next control that can take it.
bool ChooseByMnemonic(HWND dlg, HWND c) {
    // Returns whether a control took the action. Group boxes and statics are treated as labels for
    // the control that follows them.
    char cls[32];
    GetClassNameA(c, cls, sizeof cls);
    LONG style = GetWindowLongA(c, GWL_STYLE);
    DWORD type = style & BS_TYPEMASK;
    if (Upper(cls) == "BUTTON" && type != BS_GROUPBOX) {
        if (!Usable(c)) return false;
        UINT code = static_cast<UINT>(SendMessageA(c, WM_GETDLGCODE, 0, 0));
        // Push buttons, as WM_GETDLGCODE reports them, send BN_CLICKED to the dialog without
        // moving the focus. Check boxes and radio buttons take the focus and are clicked.
        if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
            SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), BN_CLICKED), reinterpret_cast<LPARAM>(c));
        } else {
            SetFocus(c);
            SendMessageA(c, BM_CLICK, 0, 0);
        }
        return true;
    }
    // From a label, the walk goes forward in z-order, passing other labels and hidden or disabled
    // controls. The first usable control gets the focus. If none follows, false is returned.
    for (HWND n = GetWindow(c, GW_HWNDNEXT); n; n = GetWindow(n, GW_HWNDNEXT)) {
        char ncls[32];
        GetClassNameA(n, ncls, sizeof ncls);
        LONG ns = GetWindowLongA(n, GWL_STYLE);
        bool label = Upper(ncls) == "STATIC" || (Upper(ncls) == "BUTTON" && (ns & BS_TYPEMASK) == BS_GROUPBOX);
        if (label || !Usable(n)) continue;
        SetFocus(n);
        // Controls that report DLGC_HASSETSEL have all their text selected when the focus arrives
        // by mnemonic.
        if (SendMessageA(n, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessageA(n, EM_SETSEL, 0, -1);
        return true;
    }
    return false;
}

}  // namespace
}  // namespace winlayer::ui

// Returns FALSE only for messages bound for windows outside the dialog. Every other message is
// either handled or translated and dispatched here, so the result is TRUE and the caller must not
// dispatch it again.
BOOL IsDialogMessageA(HWND dlg, LPMSG msg) {
    if (!dlg || !msg || !msg->hwnd) return FALSE;
    if (msg->hwnd != dlg && !IsChild(dlg, msg->hwnd)) return FALSE;
    if (msg->message == WM_KEYDOWN) {
        // The target control is asked with the key and the message. A control wanting all keys or
        // this message gets it untouched.
        UINT code = static_cast<UINT>(SendMessageA(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg)));
        if (!(code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE))) {
            switch (msg->wParam) {
                case VK_RETURN: {
                    UINT id = LOWORD(SendMessageA(dlg, DM_GETDEFID, 0, 0));
                    // Return presses the default button, unless the target is itself a push
                    // button, which is then pressed instead. The command is sent unless that
                    // button exists and is disabled.
                    if (code & DLGC_UNDEFPUSHBUTTON || code & DLGC_DEFPUSHBUTTON) id = GetDlgCtrlID(msg->hwnd);
                    HWND b = GetDlgItem(dlg, static_cast<int>(id));
                    if (!b || IsWindowEnabled(b))
                        SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(b));
                    return TRUE;
                }
                case VK_ESCAPE: {
                    HWND b = GetDlgItem(dlg, IDCANCEL);
                    if (!b || IsWindowEnabled(b))
                        SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(b));
                    return TRUE;
                }
                case VK_TAB: {
                    if (code & DLGC_WANTTAB) break;
                    // The high bit of GetKeyState reports whether Shift is down, and Shift+Tab
                    // steps backwards.
                    HWND next = GetNextDlgTabItem(dlg, GetFocus(), (GetKeyState(VK_SHIFT) & 0x8000) != 0);
                    if (next) SetFocus(next);
                    return TRUE;
                }
                case VK_SPACE:
                    // Space clicks a button control. On any other control it falls through to
                    // normal dispatch.
                    if (code & DLGC_BUTTON) {
                        SendMessageA(msg->hwnd, BM_CLICK, 0, 0);
                        return TRUE;
                    }
                    break;
            }
        }
    }
    // A letter with Alt, or alone where the focus takes no characters,
    // chooses the control whose text underlines it.
    if (msg->message == WM_CHAR || msg->message == WM_SYSCHAR) {
        UINT code = static_cast<UINT>(SendMessageA(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg)));
        // A WM_CHAR goes to the focused control when it wants characters. A WM_SYSCHAR is always
        // tried as a mnemonic.
        bool wanted = msg->message == WM_CHAR && (code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS | DLGC_WANTMESSAGE));
        if (!wanted) {
            unsigned char letter = FoldCase(static_cast<unsigned char>(msg->wParam));
            // Climbs from a nested control to the dialog's direct child, so the search starts
            // after the child that holds the target.
            HWND from = msg->hwnd == dlg ? nullptr : msg->hwnd;
            while (from && GetParent(from) != dlg) from = GetParent(from);
            // Control characters and space are never mnemonics.
            HWND c = letter > ' ' ? MnemonicControl(dlg, from, letter) : nullptr;
            if (c && ChooseByMnemonic(dlg, c)) return TRUE;
            // A plain character nobody wanted is swallowed even without a match. An unmatched
            // WM_SYSCHAR falls through to normal dispatch.
            if (msg->message == WM_CHAR) return TRUE;
        }
    }
    TranslateMessage(msg);
    DispatchMessageA(msg);
    return TRUE;
}

// ---- message boxes ----

namespace winlayer::ui {
namespace {

// The buttons' texts in the user-interface language (German or English).
const char* ButtonText(int id) {
    // German texts when the primary UI language is German, English otherwise. OK and Cancel carry
    // no mnemonic, and an unknown id gives "?".
    bool german = PRIMARYLANGID(winlayer::UILanguage()) == LANG_GERMAN;
    switch (id) {
        case IDOK: return "OK";
        case IDCANCEL: return german ? "Abbrechen" : "Cancel";
        case IDABORT: return german ? "&Abbrechen" : "&Abort";
        case IDRETRY: return german ? "&Wiederholen" : "&Retry";
        case IDIGNORE: return german ? "&Ignorieren" : "&Ignore";
        case IDYES: return german ? "&Ja" : "&Yes";
        case IDNO: return german ? "&Nein" : "&No";
        case IDTRYAGAIN: return german ? "&Wiederholen" : "&Try Again";
        case IDCONTINUE: return german ? "&Weiter" : "&Continue";
    }
    return "?";
}

// The system icon of a box's MB_ICON* style, or null.
LPCSTR BoxIcon(UINT type) {
    // Only the four MB_ICON values give an icon; any other value gives null and no icon item.
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND: return IDI_HAND;
        case MB_ICONQUESTION: return IDI_QUESTION;
        case MB_ICONEXCLAMATION: return IDI_EXCLAMATION;
        case MB_ICONASTERISK: return IDI_ASTERISK;
    }
    return nullptr;
}

// The icon static's control id. MessageBoxProc ignores commands that carry it.
constexpr int kBoxIconId = 20;

// Returns TRUE on WM_INITDIALOG so the default focus is set. Any command from an existing control
// other than the icon ends the box with that control's id.
INT_PTR CALLBACK MessageBoxProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg != WM_COMMAND) return FALSE;
    int id = LOWORD(wp);
    if (GetDlgItem(dlg, id) && id != kBoxIconId) {
        EndDialog(dlg, id);
    } else if (id == IDCANCEL) {
        // Escape and the close box answer the only button of an OK box.
        HWND ok = GetDlgItem(dlg, IDOK);
        // OK counts as the only button when no sibling follows it, because the buttons are created
        // last.
        if (ok && !GetWindow(ok, GW_HWNDNEXT)) EndDialog(dlg, IDOK);
    }
    return TRUE;
}

// Lays a box out as the platform does: the icon and the text in margins,
// the text wrapped at a width of its own, the buttons centred in a row
// below, the box as large as these need and centred on its owner (on the
// screen when the owner is not shown).
void LayOutMessageBox(HWND box, HWND owner, const std::string& caption, const std::vector<int>& buttons) {
    // Margins come from the box's own font: 7 units at the sides and top, 4 between buttons. With
    // 6 by 13 units, that is 10, 11 and 6 pixels.
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(box, WM_GETFONT, 0, 0));
    SIZE base = BaseUnitsOf(font);
    const int margin = DuX(7, base), top = DuY(7, base), gap = DuX(4, base);
    SIZE screen = display::ScreenSize();
    HDC dc = GetDC(box);
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    auto measure = [&](const std::string& t, UINT fmt, int width) {
        RECT r{0, 0, width, 0};
        DrawTextA(dc, t.c_str(), -1, &r, DT_CALCRECT | fmt);
        return r;
    };
    HWND label = GetDlgItem(box, 0xFFFF), icon = GetDlgItem(box, kBoxIconId);
    std::string text(static_cast<size_t>(GetWindowTextLengthA(label)) + 1, '\0');
    text.resize(static_cast<size_t>(GetWindowTextA(label, text.data(), static_cast<int>(text.size()))));
    // Text wraps at the smaller of five eighths of the screen and 320 units; a 1024-pixel screen
    // with 6-wide units gives min(640, 480) = 480. Empty text is measured as a space so the label
    // keeps one line's height.
    RECT t = measure(text.empty() ? " " : text, DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS,
                     std::min<int>(screen.cx * 5 / 8, DuX(320, base)));
    // Every button has the same width: at least 50 units, grown to the widest label plus 8 units.
    // The height is 14 units.
    int bw = DuX(50, base), bh = DuY(14, base);
    for (int id : buttons) bw = std::max<int>(bw, measure(ButtonText(id), DT_SINGLELINE, 0).right + DuX(8, base));
    // The title bar shows the caption in a bold font beside the frame's icon
    // and buttons: the window manager's (TitleBarFurniture), else room for
    // three of the bar's squares.
    LOGFONTA bold{};
    // This bold font is only for measuring the caption and is deleted before the DC is released.
    bold.lfHeight = -12;
    bold.lfWeight = FW_BOLD;
    strcpy(bold.lfFaceName, "MS Sans Serif");
    HFONT titleFont = CreateFontIndirectA(&bold);
    HGDIOBJ before = SelectObject(dc, titleFont);
    int furniture = display::TitleBarFurniture();
    int captionWidth = measure(caption, DT_SINGLELINE | DT_NOPREFIX, 0).right;
    // The window manager's title font is its own: room for one a quarter
    // wider (openbox's default bold sans is about that much wider).
    captionWidth = furniture >= 0 ? captionWidth * 5 / 4 + furniture : captionWidth + 3 * GetSystemMetrics(SM_CYCAPTION);
    SelectObject(dc, before);
    DeleteObject(titleFont);
    if (old) SelectObject(dc, old);
    ReleaseDC(box, dc);

    int iconSize = icon ? GetSystemMetrics(SM_CXICON) : 0;
    int textLeft = margin + (icon ? iconSize + margin : 0), textH = t.bottom - t.top;
    // The content height is the taller of text and icon. The text is centred vertically against
    // the icon.
    int content = std::max(textH, iconSize);
    // For n buttons the row is n widths and n - 1 gaps; two 75-pixel buttons with a 6-pixel gap
    // make 156.
    int row = static_cast<int>(buttons.size()) * bw + (static_cast<int>(buttons.size()) - 1) * gap;
    // Within the screen, frame and all.
    RECT frame = display::FrameExtents(nullptr);
    // The widest of text, button row and caption is capped at the screen width minus the frame,
    // but never below the button row with its margins.
    int width = std::min(std::max({textLeft + static_cast<int>(t.right) + margin, row + 2 * margin, captionWidth}),
                         std::max<int>(row + 2 * margin, screen.cx - frame.left - frame.right));
    int buttonTop = top + content + top;
    // With 13-pixel text, no icon and 11-pixel margins, the height is 11 + 13 + 11 + 22 + 11 = 68.
    int height = buttonTop + bh + top;
    if (icon) MoveWindow(icon, margin, top, iconSize, iconSize, FALSE);
    MoveWindow(label, textLeft, top + (content - textH) / 2, t.right, textH, FALSE);
    for (size_t i = 0; i < buttons.size(); ++i)
        if (HWND b = GetDlgItem(box, buttons[i]))
            MoveWindow(b, (width - row) / 2 + static_cast<int>(i) * (bw + gap), buttonTop, bw, bh, FALSE);
    POINT at = CentredOn(owner, width, height);
    // Moves without redraw, since the box is still hidden until RunModal shows it.
    MoveWindow(box, at.x, at.y, width, height, FALSE);
}

int RunMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
    // Without a driver or a person to answer, the default button answers at once.
    if (!DriverActive() && !display::Enabled()) return MessageBoxDefaultButton(type);
    DlgTemplate t;
    // The 200 by 80 size only serves creation; LayOutMessageBox replaces it.
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    t.fontPoints = 8;
    t.fontFace = "MS Sans Serif";
    t.cx = 200;
    t.cy = 80;
    t.caption = caption;
    // The icon goes before the label and the buttons after it. The lone-OK check in MessageBoxProc
    // depends on this z-order.
    if (BoxIcon(type)) {
        DlgItem icon;
        icon.style = WS_VISIBLE | SS_ICON;
        icon.id = kBoxIconId;
        icon.cls = res::Ref::Num(0x82);
        t.items.push_back(icon);
    }
    DlgItem label;
    label.style = WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
    // The label's id 0xFFFF is how LayOutMessageBox finds it again. SS_NOPREFIX shows each "&" as
    // it is.
    label.id = 0xFFFF;
    label.cls = res::Ref::Num(0x82);
    label.text = res::Ref::Str(text);
    t.items.push_back(label);
    std::vector<int> buttons = MessageBoxButtons(type);
    int def = MessageBoxDefaultButton(type);
    for (int id : buttons) {
        DlgItem b;
        // Marking the default button BS_DEFPUSHBUTTON makes CreateFromTemplate record its id for
        // Return.
        b.style = WS_VISIBLE | WS_TABSTOP | (id == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        b.id = static_cast<DWORD>(id);
        b.cls = res::Ref::Num(0x80);
        b.text = res::Ref::Str(ButtonText(id));
        t.items.push_back(b);
    }
    HWND realOwner = owner ? GetAncestor(owner, GA_ROOT) : GetActiveWindow();
    // An owner handle that is not a window leaves the box without an owner.
    if (owner && !IsWindow(owner)) realOwner = nullptr;
    HWND box = CreateFromTemplate(nullptr, t, realOwner, MessageBoxProc, 0, true, true, -1, "");
    // If the box cannot be created, the default button answers.
    if (!box) return MessageBoxDefaultButton(type);
    if (LPCSTR icon = BoxIcon(type))
        SendDlgItemMessageA(box, kBoxIconId, STM_SETICON, reinterpret_cast<WPARAM>(LoadIconA(nullptr, icon)), 0);
    // A box that answers neither Cancel nor a lone OK cannot be closed: its
    // window menu's Close is greyed, and the frame offers no close.
    if (std::find(buttons.begin(), buttons.end(), IDCANCEL) == buttons.end() && buttons != std::vector<int>{IDOK})
        EnableMenuItem(GetSystemMenu(box, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    LayOutMessageBox(box, realOwner, caption, buttons);
    // Focus moves to the default button, replacing the first tab stop chosen during WM_INITDIALOG.
    if (HWND d = GetDlgItem(box, def)) SetFocus(d);
    // A stop that began while the box was made found no box to end.
    if (MessageBoxesEnding()) EndDialog(box, MessageBoxStopAnswer(type));
    INT_PTR r = RunModal(box, realOwner);
    // A result of zero or below, such as -1 from a box destroyed without EndDialog, becomes the
    // default button's answer.
    return r > 0 ? static_cast<int>(r) : MessageBoxDefaultButton(type);
}

}  // namespace

// Builds a modal dialog from items given in code, with classes and texts as names and coordinates
// in dialog units. Without DS_SETFONT, it uses the 6 by 13 base units. It returns -1 if creation
// fails.
INT_PTR RunCodeDialog(HWND owner, const std::string& caption, int cx, int cy,
                      const std::vector<CodeDialogItem>& items, DLGPROC proc, LPARAM param) {
    DlgTemplate t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.cx = cx;
    t.cy = cy;
    t.caption = caption;
    for (const CodeDialogItem& c : items) {
        DlgItem it;
        it.style = c.style;
        it.id = static_cast<DWORD>(c.id);
        it.cls = res::Ref::Str(c.cls);
        it.text = res::Ref::Str(c.text);
        it.x = c.x;
        it.y = c.y;
        it.cx = c.cx;
        it.cy = c.cy;
        t.items.push_back(it);
    }
    HWND realOwner = ModalOwner(owner);
    HWND dlg = CreateFromTemplate(nullptr, t, realOwner, proc, param, true, false, -1, "");
    return dlg ? RunModal(dlg, realOwner) : -1;
}

namespace {

// Ends every open box, on whichever thread, with the answer that changes
// nothing (its buttons tell the box's type).
void EndOpenMessageBoxes() {
    // Handles are collected under the lock and ended after it is released, because EndDialog takes
    // the lock itself. Each EndDialog posts WM_NULL, which wakes the loop on the box's own thread.
    std::vector<HWND> boxes;
    {
        Guard g(Lock());
        for (auto& [hwnd, w] : M().windows)
            if (w->isMessageBox && !w->ended) boxes.push_back(hwnd);
    }
    for (HWND box : boxes) {
        int answer = IDOK;
        // Cancel is preferred, then No, then Abort, and a box with none of them gets OK.
        for (int id : {IDCANCEL, IDNO, IDABORT})
            if (GetDlgItem(box, id)) {
                answer = id;
                break;
            }
        EndDialog(box, answer);
    }
}

// The constructor of this static object registers the box runner and ender during static
// initialisation. Its order relative to other files' statics is not defined by the language.
struct InstallMessageBox {
    InstallMessageBox() {
        winlayer::SetMessageBoxHandler(RunMessageBox);
        winlayer::SetMessageBoxEnder(EndOpenMessageBoxes);
    }
} g_installMessageBox;

}  // namespace
}  // namespace winlayer::ui
