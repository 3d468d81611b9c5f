// The window system's model: windows, classes, thread queues, timers. One
// mutex guards it all; it is never held while a window procedure runs.
#pragma once

#include <commctrl.h>
#include <shellapi.h>
#include <winuser.h>

#include "winlayer/gdi.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace winlayer::ui {

std::mutex& Lock();
using Guard = std::unique_lock<std::mutex>;

// Per-class state of a built-in control.
struct ControlData {
    virtual ~ControlData() = default;
};

struct Window {
    HWND hwnd = nullptr;
    std::string className;  // as registered
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    UINT_PTR id = 0;
    HWND parent = nullptr;
    HWND owner = nullptr;
    std::string text;
    DWORD thread = 0;
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    std::vector<char> extra;
    RECT rect{};  // relative to the parent's client area
    HMENU menu = nullptr;
    HMENU sysMenu = nullptr;
    // The menu bar: a strip of the window above its client area (top-level
    // windows with a menu), the item it shows selected, and whether it waits
    // for WM_NCPAINT; what its last paint drew.
    int menuBarHeight = 0;
    int menuBarHot = -1;
    bool menuBarDirty = false;
    std::vector<winlayer::gdi::DrawOp> menuBarPainted;
    HICON iconBig = nullptr;
    HICON iconSmall = nullptr;
    bool destroying = false;
    bool minimized = false;
    bool zoomed = false;  // maximized; normalRect is where it goes back
    RECT normalRect{};
    std::vector<HWND> children;  // creation order = tab order
    // Dialog state.
    bool isDialog = false;
    bool isMessageBox = false;
    bool initializing = false;  // a dialog before its WM_INITDIALOG has run
    DLGPROC dlgProc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    bool modal = false;
    bool ended = false;
    INT_PTR endResult = 0;
    int resourceId = -1;
    std::string resourceName;
    UINT defId = IDOK;
    HWND lastFocus = nullptr;
    std::unique_ptr<ControlData> data;
    HFONT font = nullptr;  // WM_SETFONT
    // Paint state: the part of the client area waiting for WM_PAINT.
    bool needsPaint = false;
    RECT update{};
    bool erase = false;
    bool internalPaint = false;
    bool paintTaken = false;  // a WM_PAINT was fetched and not yet handled
    std::vector<winlayer::gdi::DrawOp> painted;  // what the last paint drew
};
using WindowPtr = std::shared_ptr<Window>;

struct SentMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wp;
    LPARAM lp;
    LRESULT result = 0;
    bool done = false;
    struct ThreadQueue* from = nullptr;
};

struct DriverCall {
    std::function<void()> fn;
    bool started = false;
    bool done = false;
    uint64_t idleAtStart = 0;
    uint64_t idleAfter = 0;
};

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT elapse;
    TIMERPROC proc;
    uint64_t due;
};

// A posted message. Keyboard input from the display is posted to its top
// window and goes to the thread's focus when it is taken out, so a key
// typed before an earlier one moved the focus still follows that move.
struct PostedMessage : MSG {
    PostedMessage(const MSG& m = MSG{}, HWND top = nullptr) : MSG(m), keyTop(top) {}
    HWND keyTop;  // keyboard input of this top window, else null
};

struct ThreadQueue {
    DWORD id = 0;
    std::condition_variable cv;
    std::deque<PostedMessage> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::deque<std::shared_ptr<DriverCall>> calls;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    bool loopEnded = false;
    bool dead = false;
    bool idle = false;
    uint64_t idleSeq = 0;
    int serving = 0;  // depth of sent messages being served
    HWND focus = nullptr;
    HWND active = nullptr;
    HWND capture = nullptr;
    MSG last{};
    std::vector<HHOOK> cbtHooks;
};

struct WindowClass {
    WNDCLASSEXA wc{};
    std::string name;
    std::string menuName;
};

struct Model {
    std::map<HWND, WindowPtr> windows;
    std::map<std::string, WindowClass> classes;  // key: upper-case name
    std::map<DWORD, std::shared_ptr<ThreadQueue>> threads;
    uintptr_t nextHandle = 0x10000;
    std::condition_variable changed;  // any idle transition or window change
};
Model& M();

// All with the lock held.
WindowPtr FindLocked(HWND hwnd);
// The client area of a window in its own coordinates (below its menu bar).
RECT ClientRectLocked(const Window& w);
std::shared_ptr<ThreadQueue> QueueLocked(DWORD thread);  // creates
std::shared_ptr<ThreadQueue> CurrentQueueLocked();
uintptr_t NewHandleValue();
std::string Upper(std::string s);

// Without the lock.
WindowPtr Find(HWND hwnd);
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Sends to the parent as WM_COMMAND (code, id) from a control.
void NotifyParent(HWND control, UINT code);
LRESULT SendNotify(HWND control, NMHDR* hdr);
template <class T>
T* Data(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    return w ? dynamic_cast<T*>(w->data.get()) : nullptr;
}

// Clock of timers: real milliseconds, or the manual clock of tests.
uint64_t ClockNow();
void WakeAllLocked();
// Makes a thread's loop look at its state again (posts WM_NULL).
void WakeThreadLocked(DWORD thread);

// Fetches the next message for the current thread; sent messages and
// driver calls are served on the way. Returns false when nothing came and
// wait is false, or when *stop (read under the lock) is set after serving:
// a loop's end flag set by a handler that ran a nested loop of its own,
// which took the wake-up message, is still seen before the wait.
bool Fetch(MSG* msg, HWND filter, UINT min, UINT max, bool remove, bool wait,
           const bool* stop = nullptr);
// Posts keyboard input for the top window top: it reaches the thread's
// focus, when that lies in top, as the message is taken out; else top.
BOOL PostKeyInput(HWND top, UINT msg, WPARAM wp, LPARAM lp);
// Serves pending sent messages and driver calls; true when any ran.
bool ServePending();
// Runs a loop until *done (set under the lock); WM_QUIT is re-posted and
// ends the loop. A message that take takes is not dispatched.
void RunModalLoop(HWND dlg, const bool* done, bool dialogMessages, bool (*take)(const MSG&) = nullptr);

// A window of cx x cy at (x, y) moved as little as keeps it on the screen
// (its top left corner first where the screen is smaller).
RECT KeptOnScreen(int x, int y, int cx, int cy);

// A modal dialog laid out in code, in dialog units (the shell's dialogs).
struct CodeDialogItem {
    const char* cls;
    std::string text;
    DWORD style;
    int id;
    int x, y, cx, cy;
};
INT_PTR RunCodeDialog(HWND owner, const std::string& caption, int cx, int cy,
                      const std::vector<CodeDialogItem>& items, DLGPROC proc, LPARAM param);

// The thread's keyboard state follows the key messages it takes (GetKeyState).
void NoteKeyMessage(const MSG& m);
// The edit control's word breaks without a procedure of the program's: at
// blanks and line ends.
int DefaultWordBreak(LPSTR text, int pos, int len, int code);
// The edit control's caret after Left/Right, by words with Ctrl.
size_t EditCaretMove(const std::string& text, size_t caret, bool right, bool byWord, EDITWORDBREAKPROCA proc);

// Registration of the built-in classes.
void RegisterBuiltinClasses();
void RegisterCommonControlClasses();
LRESULT CALLBACK DialogClassProc(HWND, UINT, WPARAM, LPARAM);

// Called when a window goes away.
void MenusWindowGone(HWND hwnd);
void TrayWindowGone(HWND hwnd);

// Icons and bitmaps from resources.
HICON IconFromResource(HINSTANCE instance, LPCSTR name);

// Painting. A window needs painting when part of it is invalid; WM_PAINT is
// made for it when its thread has nothing else to do.
void InvalidateLocked(const WindowPtr& w, const RECT* rect, bool erase, int children);
bool PaintPendingLocked(const ThreadQueue& q);
bool NextPaintLocked(ThreadQueue& q, HWND filter, UINT min, UINT max, bool remove, MSG* out);
// The paint rectangle of a device context from BeginPaint.
void SetPaintClip(HDC dc, const RECT& clip);
bool PaintStandardControl(HWND hwnd);
// A vertical scroll bar at the right of area with its thumb; the bar's rectangle.
RECT DrawVerticalScrollBar(HDC dc, const RECT& area, int first, int shown, int total);
// The mouse handling of the standard controls that leave it to DefWindowProc.
void StandardControlMouse(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// After a WM_PAINT was dispatched: a window that did not validate itself is
// validated, so a loop never spins on it.
void PaintDispatched(HWND hwnd);

// Popups on a display: the open popup menu's window, the dropped list of a
// combo box (null and nothing without a display).
HWND OpenPopupMenuWindow(HMENU menu, HWND owner, int x, int y, UINT flags);
void ClosePopupMenuWindow(HWND root);
void ComboDropped(HWND combo, bool dropped);
HWND ComboListWindow(HWND combo);
// The rows a combo box's dropped list shows: as many as its rectangle holds
// below the selection field (at least one, at most all its items).
int ComboDroppedRows(HWND combo);
// Opens or closes a combo box's list; what a closed list covered is drawn again.
void ComboShowList(HWND combo, bool show);
// The item a list's navigation key (Up, Down, Home, End, Page Up, Page Down)
// moves to from cur among n items, page rows shown at a time; -1 for other
// keys and for an empty list.
int ListKeyTarget(WPARAM vk, int cur, int n, int page);
int ComboFieldHeightLocked(const Window& w);
// Classes of windows the display shows without a frame and with all input.
bool IsPopupClass(const std::string& upperClass);
// The items of a list or combo box from index top into area; highlight is the
// item drawn selected (-2: the control's selection), with a scroll bar when asked.
void PaintListItems(HWND control, HDC dc, RECT area, int top, int highlight, bool scrollBar);

// Driver state.
bool DriverActive();

// A dialog being created: CreateWindowExA marks the window it makes.
struct PendingDialog {
    DLGPROC proc = nullptr;
    bool modal = false;
    bool messageBox = false;
    int resourceId = -1;
    std::string resourceName;
};
extern thread_local PendingDialog* t_pendingDialog;

// Resources: the bytes of one resource (language chosen as LoadResource does).
struct ResourceBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};
bool FindResourceBytes(HMODULE module, LPCSTR type, LPCSTR name, ResourceBytes* out);
HMENU MenuFromBytes(const uint8_t* data, size_t size);

}  // namespace winlayer::ui
