// The paint cycle: invalid parts of windows, WM_PAINT made when a thread has
// nothing else to do, WM_ERASEBKGND from BeginPaint, and painting at once
// through UpdateWindow and RedrawWindow.
#include <algorithm>

#include "compose.h"
#include "model.h"

namespace winlayer::ui {

namespace {

// How far a change reaches into child windows: kUnclipped reaches children only when the parent
// lacks WS_CLIPCHILDREN (see InvalidateLocked), while the other two always stop at the window or
// always go down.
enum Children { kNoChildren = 0, kUnclipped = 1, kAllChildren = 2 };

// A rectangle with zero or negative width or height is empty, e.g. {0,0,0,5}; Intersect returns
// such inverted rectangles when two rectangles miss each other.
bool EmptyRect(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

RECT ClientOf(const Window& w) { return ClientRectLocked(w); }

// A menu bar waiting for WM_NCPAINT.
bool BarPending(const Window& w) { return w.menuBarDirty && w.menuBarHeight > 0 && !(w.style & WS_CHILD); }

RECT Intersect(const RECT& a, const RECT& b) {
    return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

// The bounding box, with an empty side ignored so a cleared update area simply becomes b;
// {0,0,10,10} and {20,0,30,5} give {0,0,30,10}, which also covers the gap between them.
RECT Union(const RECT& a, const RECT& b) {
    if (EmptyRect(a)) return b;
    if (EmptyRect(b)) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

// Walks up through parents to the first top-level window; every window on the way must have
// WS_VISIBLE, and a child whose parent is not found counts as hidden.
bool VisibleLocked(const WindowPtr& w) {
    for (WindowPtr p = w; p; p = FindLocked(p->parent)) {
        if (!(p->style & WS_VISIBLE)) return false;
        if (!(p->style & WS_CHILD)) return true;
    }
    return false;
}

// Wakes the owning thread's wait so its fetch looks again and finds the new paint work; a window
// whose thread has no queue wakes nothing.
void WakeOwnerLocked(const Window& w) {
    auto it = M().threads.find(w.thread);
    if (it != M().threads.end()) it->second->cv.notify_all();
}

// Example: update {0,0,100,100} validated by {0,0,100,40} spans the width and starts at the top,
// so update becomes {0,40,100,100} and the paint state stays; a rectangle inside it, like
// {20,20,50,50}, spans neither way and leaves update as it was.
void ValidateLocked(Window& w, const RECT* rect) {
    if (rect && !EmptyRect(w.update)) {
        RECT r = Intersect(*rect, w.update);
        // The update area is kept as one rectangle: it shrinks only where a
        // validated rectangle spans it in one direction.
        if (EqualRect(&r, &w.update)) {
            w.update = {};
        } else if (r.left <= w.update.left && r.right >= w.update.right) {
            if (r.top <= w.update.top) w.update.top = std::max(w.update.top, r.bottom);
            else if (r.bottom >= w.update.bottom) w.update.bottom = std::min(w.update.bottom, r.top);
        } else if (r.top <= w.update.top && r.bottom >= w.update.bottom) {
            if (r.left <= w.update.left) w.update.left = std::max(w.update.left, r.right);
            else if (r.right >= w.update.right) w.update.right = std::min(w.update.right, r.left);
        }
        if (!EmptyRect(w.update)) return;
    }
    // Reached for a null rect or when nothing is left: a pending internal paint keeps the window
    // wanting WM_PAINT.
    w.update = {};
    w.needsPaint = w.internalPaint;
    w.erase = false;
    w.paintTaken = false;
}

// The windows of a tree that need painting now, parent before children.
void DirtyTreeLocked(const WindowPtr& w, int children, std::vector<HWND>* out) {
    if (!(w->style & WS_VISIBLE)) return;
    if (w->needsPaint || BarPending(*w)) out->push_back(w->hwnd);
    // Below the first level every descendant is visited, so callers pass only kNoChildren or
    // kAllChildren.
    if (children == kNoChildren) return;
    for (HWND c : w->children)
        if (WindowPtr k = FindLocked(c)) DirtyTreeLocked(k, kAllChildren, out);
}

int ChildrenFromFlags(UINT flags) {
    // RDW_ALLCHILDREN wins when both child flags are set.
    if (flags & RDW_ALLCHILDREN) return kAllChildren;
    if (flags & RDW_NOCHILDREN) return kNoChildren;
    return kUnclipped;
}

// Paints the given windows on this thread, or on their owners' threads.
void PaintNow(const std::vector<HWND>& windows, bool eraseOnly) {
    // The lock is taken only briefly to read state, since SendMessageA runs window procedures that
    // may call back into the model.
    for (HWND h : windows) {
        bool bar;
        {
            Guard g(Lock());
            WindowPtr w = FindLocked(h);
            bar = w && BarPending(*w);
        }
        // The bar is drawn before the client area, in the same order NextPaintLocked hands them
        // out.
        if (bar) SendMessageA(h, WM_NCPAINT, 1, 0);
        if (!eraseOnly) {
            SendMessageA(h, WM_PAINT, 0, 0);
            // A procedure that ignores WM_PAINT would otherwise leave the window invalid for good.
            PaintDispatched(h);
            continue;
        }
        bool erase;
        {
            Guard g(Lock());
            WindowPtr w = FindLocked(h);
            erase = w && w->erase;
            if (erase) w->erase = false;
        }
        if (erase) {
            HDC dc = GetDC(h);
            SendMessageA(h, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
            ReleaseDC(h, dc);
        }
    }
}

}  // namespace

void InvalidateLocked(const WindowPtr& w, const RECT* rect, bool erase, int children) {
    RECT client = ClientOf(*w);
    // rect is in client coordinates and is clipped to the client area; null means the whole client
    // area.
    RECT r = rect ? Intersect(*rect, client) : client;
    // The whole of a window with a menu bar: the bar too.
    if (!rect && w->menuBarHeight > 0 && !(w->style & WS_CHILD)) {
        w->menuBarDirty = true;
        WakeOwnerLocked(*w);
    }
    if (EmptyRect(r)) return;
    w->update = Union(w->update, r);
    w->needsPaint = true;
    w->paintTaken = false;
    if (erase) w->erase = true;
    WakeOwnerLocked(*w);
    bool clipped = children == kNoChildren || (children == kUnclipped && (w->style & WS_CLIPCHILDREN));
    for (HWND c : w->children) {
        WindowPtr k = FindLocked(c);
        // What the parent draws shows through a child that draws only lines:
        // its lines are drawn again over it.
        if (!k || (clipped && !DrawsOnlyLines(*k))) continue;
        // A child's rect is relative to the parent's client area: r {0,0,200,100} and child
        // {50,20,150,60} give part {50,20,150,60}, moved to the child's own {0,0,100,40}; its own
        // children then always follow.
        RECT part = Intersect(r, k->rect);
        if (EmptyRect(part)) continue;
        OffsetRect(&part, -k->rect.left, -k->rect.top);
        InvalidateLocked(k, &part, erase, kAllChildren);
    }
}

bool PaintPendingLocked(const ThreadQueue& q) {
    for (auto& [h, w] : M().windows)
        if (w->thread == q.id && ((w->needsPaint && !w->paintTaken) || BarPending(*w)) && VisibleLocked(w)) return true;
    return false;
}

bool NextPaintLocked(ThreadQueue& q, HWND filter, UINT min, UINT max, bool remove, MSG* out) {
    // A menu bar is drawn first (WM_NCPAINT).
    bool any = !min && !max;
    if (any || (WM_NCPAINT >= min && WM_NCPAINT <= max))
        for (auto& [h, w] : M().windows) {
            if (w->thread != q.id || !BarPending(*w) || !VisibleLocked(w) || (filter && h != filter)) continue;
            // A peek that does not remove leaves the bar waiting.
            if (remove) w->menuBarDirty = false;
            *out = MSG{};
            out->hwnd = h;
            out->message = WM_NCPAINT;
            out->wParam = 1;
            out->time = static_cast<DWORD>(ClockNow());
            return true;
        }
    if ((min || max) && (WM_PAINT < min || WM_PAINT > max)) return false;
    // Handles grow with creation, so parents come before their children.
    for (auto& [h, w] : M().windows) {
        if (w->thread != q.id || !w->needsPaint || w->paintTaken || !VisibleLocked(w)) continue;
        // For WM_PAINT a filter window admits its descendants too, while the bar above admits only
        // the filter window itself.
        if (filter && h != filter) {
            bool below = false;
            for (WindowPtr p = FindLocked(w->parent); p && !below; p = FindLocked(p->parent)) below = p->hwnd == filter;
            if (!below) continue;
        }
        if (remove) w->paintTaken = true;
        *out = MSG{};
        out->hwnd = h;
        out->message = WM_PAINT;
        out->time = static_cast<DWORD>(ClockNow());
        return true;
    }
    return false;
}

void PaintDispatched(HWND hwnd) {
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    if (!w) return;
    w->internalPaint = false;
    // paintTaken survives only when the procedure never called BeginPaint, whose ValidateLocked
    // clears it; a window wanting only an internal paint has an empty update and is validated as
    // well.
    if (w->paintTaken || (w->needsPaint && EmptyRect(w->update))) ValidateLocked(*w, nullptr);
    w->paintTaken = false;
}

}  // namespace winlayer::ui

using namespace winlayer::ui;

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    return RedrawWindow(hwnd, rect, nullptr, RDW_INVALIDATE | (erase ? RDW_ERASE : 0));
}

BOOL ValidateRect(HWND hwnd, const RECT* rect) { return RedrawWindow(hwnd, rect, nullptr, RDW_VALIDATE); }

BOOL GetUpdateRect(HWND hwnd, LPRECT rect, BOOL erase) {
    bool dirty, wantsErase;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        if (!w) return FALSE;
        // An internal paint alone has no update rectangle and reports FALSE.
        dirty = w->needsPaint && !EmptyRect(w->update);
        wantsErase = w->erase;
        if (rect) *rect = dirty ? w->update : RECT{};
    }
    // With erase asked and wanted, WM_ERASEBKGND is sent now, outside the lock.
    if (dirty && erase && wantsErase) PaintNow({hwnd}, true);
    return dirty ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
    if (!IsWindow(hwnd)) return FALSE;
    // The window and all its descendants are painted before this returns.
    return RedrawWindow(hwnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, void* region, UINT flags) {
    std::vector<HWND> now;
    {
        Guard g(Lock());
        std::vector<WindowPtr> targets;
        if (hwnd) {
            WindowPtr w = FindLocked(hwnd);
            if (!w) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return FALSE;
            }
            targets.push_back(w);
        } else {
            // The desktop: every top-level window.
            for (auto& [h, w] : M().windows)
                if (!(w->style & WS_CHILD)) targets.push_back(w);
            flags |= RDW_ALLCHILDREN;
        }
        // A region is kept as its bounding box; an unknown one is the whole window.
        const RECT* r = region ? nullptr : rect;
        int children = ChildrenFromFlags(flags);
        for (auto& w : targets) {
            if (flags & RDW_INVALIDATE) {
                if (flags & RDW_INTERNALPAINT) {
                    w->internalPaint = true;
                    w->needsPaint = true;
                    w->paintTaken = false;
                    WakeOwnerLocked(*w);
                }
                InvalidateLocked(w, r, (flags & RDW_ERASE) != 0, children);
            } else if (flags & RDW_INTERNALPAINT) {
                w->internalPaint = w->needsPaint = true;
                WakeOwnerLocked(*w);
            }
            if (flags & RDW_VALIDATE) {
                // Breadth-first list of the subtree; only the target gets rect, its descendants
                // are validated whole.
                std::vector<WindowPtr> tree{w};
                if (children != kNoChildren)
                    for (size_t i = 0; i < tree.size(); ++i)
                        for (HWND c : tree[i]->children)
                            if (WindowPtr k = FindLocked(c)) tree.push_back(k);
                for (auto& t : tree) ValidateLocked(*t, t == w ? r : nullptr);
            }
            if (flags & RDW_NOINTERNALPAINT) {
                w->internalPaint = false;
                // A window with a real update area still wants WM_PAINT.
                if (EmptyRect(w->update)) w->needsPaint = false;
            }
            if (flags & RDW_NOERASE) w->erase = false;
            // Windows are collected now and painted after the lock is released.
            if (flags & (RDW_UPDATENOW | RDW_ERASENOW))
                DirtyTreeLocked(w, (flags & RDW_NOCHILDREN) ? kNoChildren : kAllChildren, &now);
        }
        M().changed.notify_all();
    }
    // Only RDW_ERASENOW without RDW_UPDATENOW sends just WM_ERASEBKGND.
    if (!now.empty()) PaintNow(now, !(flags & RDW_UPDATENOW));
    return TRUE;
}

HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT ps) {
    RECT paint{};
    bool erase = false;
    {
        Guard g(Lock());
        WindowPtr w = FindLocked(hwnd);
        if (!w) return nullptr;
        // A window wanting only an internal paint gets an empty paint rectangle.
        if (w->needsPaint) paint = Intersect(w->update, ClientOf(*w));
        if (EmptyRect(paint)) paint = {};
        erase = w->erase;
        w->internalPaint = false;
        // Validated before anything is drawn, so an invalidation made while painting marks the
        // window again.
        ValidateLocked(*w, nullptr);
    }
    HDC dc = GetDC(hwnd);
    SetPaintClip(dc, paint);
    BOOL erased = FALSE;
    if (erase) erased = SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) != 0;
    if (ps) {
        *ps = PAINTSTRUCT{};
        ps->hdc = dc;
        // fErase tells the procedure that the background still needs erasing because WM_ERASEBKGND
        // returned zero.
        ps->fErase = erase && !erased;
        ps->rcPaint = paint;
    }
    return dc;
}

// With a null ps there is no device context to release, so it returns FALSE.
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) { return ps && ReleaseDC(hwnd, ps->hdc); }
