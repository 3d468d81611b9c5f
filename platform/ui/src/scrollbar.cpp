// The controls' scroll bars: an arrow at each end, the track between them
// and the thumb in it, whose place in the track is the place of the first
// row (or column) shown among those that can come first.
#include "scrollbar.h"

#include <algorithm>

#include "model.h"

namespace winlayer::ui {

namespace scroll {

namespace {

// The shortest thumb drawn; ThumbRect also gives no thumb at all when the track is no longer than
// this.
constexpr int kMinThumb = 8;

// The largest first row that still fills the last page, and 0 when everything fits: total 100 and
// shown 30 give 70.
int MaxFirst(const Bar& b) { return std::max(0, b.total - b.shown); }

struct Track {
    int top, bottom;
};

// Each arrow is a square as thick as the bar, so the track is the bar less one thickness at each
// end: a vertical bar from 0 to 200 and 16 wide has its track from 16 to 184.
Track TrackOf(const Bar& b) {
    RECT r = BarRect(b);
    if (b.horizontal) {
        int sb = r.bottom - r.top;
        return {r.left + sb, r.right - sb};
    }
    int sb = r.right - r.left;
    return {r.top + sb, r.bottom - sb};
}

// A point's place along the bar.
int Along(const Bar& b, POINT p) { return b.horizontal ? p.x : p.y; }

// The two arrows of a bar: the up (left) one and the down (right) one.
RECT FirstArrow(const Bar& b) {
    RECT r = BarRect(b);
    return b.horizontal ? RECT{r.left, r.top, r.left + (r.bottom - r.top), r.bottom}
                        : RECT{r.left, r.top, r.right, r.top + (r.right - r.left)};
}
RECT LastArrow(const Bar& b) {
    RECT r = BarRect(b);
    return b.horizontal ? RECT{r.right - (r.bottom - r.top), r.top, r.right, r.bottom}
                        : RECT{r.left, r.bottom - (r.right - r.left), r.right, r.bottom};
}

// A press on the bar: the window it belongs to and, while the thumb is
// dragged, where on the thumb it was taken and the last position sent;
// while an arrow is held, the arrow and whether the pointer is on it.
struct Press {
    HWND hwnd = nullptr;
    bool thumb = false;
    int grab = 0;
    int pos = 0;
    // -1 means no arrow is held; Repeat and the button-up handling test it before touching the
    // timer.
    int code = -1;
    RECT arrow{};
    bool onArrow = false;
    bool horizontal = false;
};
// One press per thread, shared by all of that thread's windows, so a press on another window
// replaces it.
thread_local Press t_press;

// An arrow held down scrolls again and again, after a pause.
constexpr UINT_PTR kRepeatTimer = 0x5C0B;
constexpr UINT kRepeatDelay = 400, kRepeatEvery = 60;

void Send(HWND hwnd, bool horizontal, int code, int pos = 0) {
    // The position rides in the high word of wParam, so it is clamped to 16 bits; Apply reads it
    // back with HIWORD.
    SendMessageA(hwnd, horizontal ? WM_HSCROLL : WM_VSCROLL, MAKEWPARAM(code, std::clamp(pos, 0, 0xFFFF)), 0);
}
void Send(HWND hwnd, int code, int pos = 0) { Send(hwnd, t_press.horizontal, code, pos); }

// Stops itself once the press has ended, moved to another window or lost capture. While the
// pointer is off the arrow it sends nothing but keeps ticking. Re-arming with the same id turns
// the first kRepeatDelay pause into kRepeatEvery.
void CALLBACK Repeat(HWND hwnd, UINT, UINT_PTR id, DWORD) {
    if (t_press.hwnd != hwnd || t_press.code < 0 || GetCapture() != hwnd) {
        KillTimer(hwnd, id);
        return;
    }
    if (t_press.onArrow) Send(hwnd, t_press.code);
    SetTimer(hwnd, id, kRepeatEvery, Repeat);
}

}  // namespace

RECT BarRect(const Bar& b) {
    if (b.horizontal) {
        // The max keeps the strip inside an area thinner than the system's bar.
        int sb = GetSystemMetrics(SM_CYHSCROLL);
        return {b.area.left, std::max(b.area.top, b.area.bottom - sb), b.area.right, b.area.bottom};
    }
    int sb = GetSystemMetrics(SM_CXVSCROLL);
    return {std::max(b.area.left, b.area.right - sb), b.area.top, b.area.right, b.area.bottom};
}

RECT ThumbRect(const Bar& b) {
    Track t = TrackOf(b);
    int track = t.bottom - t.top;
    if (b.total <= b.shown || track <= kMinThumb) return {};
    RECT r = BarRect(b);
    // The length follows shown over total, computed in 64 bits: a 168 track with shown 30 of total
    // 100 gives 50.
    int len = std::max(kMinThumb, static_cast<int>(static_cast<long long>(track) * b.shown / std::max(1, b.total)));
    int first = std::clamp(b.first, 0, MaxFirst(b));
    // The track's remaining room is spread over first from 0 to MaxFirst: (168 - 50) * 35 / 70
    // puts the thumb 59 below the track's top.
    int pos = t.top + static_cast<int>(static_cast<long long>(track - len) * first / std::max(1, MaxFirst(b)));
    return b.horizontal ? RECT{pos, r.top, pos + len, r.bottom} : RECT{r.left, pos, r.right, pos + len};
}

Part HitPart(const Bar& b, POINT p) {
    RECT r = BarRect(b);
    if (!PtInRect(&r, p)) return kNone;
    Track t = TrackOf(b);
    int at = Along(b, p);
    if (at < t.top) return kLineUp;
    if (at >= t.bottom) return kLineDown;
    RECT thumb = ThumbRect(b);
    // A track with no thumb hits nothing.
    if (IsRectEmpty(&thumb)) return kNone;
    if (at < (b.horizontal ? thumb.left : thumb.top)) return kPageUp;
    if (at >= (b.horizontal ? thumb.right : thumb.bottom)) return kPageDown;
    return kThumb;
}

int Apply(WPARAM code, int first, int shown, int total, int line) {
    // A page is at least one row.
    int page = std::max(1, shown);
    int to = first;
    switch (LOWORD(code)) {
        case SB_LINEUP: to = first - line; break;
        case SB_LINEDOWN: to = first + line; break;
        case SB_PAGEUP: to = first - page; break;
        case SB_PAGEDOWN: to = first + page; break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: to = static_cast<int>(HIWORD(code)); break;
        case SB_TOP: to = 0; break;
        // Clamped below to total - shown. Codes not listed, such as SB_ENDSCROLL, leave first as
        // it was.
        case SB_BOTTOM: to = total; break;
    }
    return std::clamp(to, 0, std::max(0, total - shown));
}

bool Mouse(HWND hwnd, UINT msg, LPARAM lp, const Bar& b) {
    // SHORT keeps coordinates left of or above the window negative while the mouse is captured.
    POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
    bool mine = t_press.hwnd == hwnd && GetCapture() == hwnd;
    switch (msg) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK: {
            Part part = HitPart(b, p);
            RECT bar = BarRect(b);
            // A press on an empty track is still taken and captured, though nothing is sent.
            if (part == kNone && !PtInRect(&bar, p)) return false;
            // The remaining members keep their defaults, so code stays -1 unless an arrow is hit.
            t_press = {hwnd, part == kThumb, 0, b.first};
            t_press.horizontal = b.horizontal;
            SetCapture(hwnd);
            if (part == kLineUp || part == kLineDown) {
                t_press.code = part == kLineUp ? SB_LINEUP : SB_LINEDOWN;
                t_press.arrow = part == kLineUp ? FirstArrow(b) : LastArrow(b);
                t_press.onArrow = true;
                SetTimer(hwnd, kRepeatTimer, kRepeatDelay, Repeat);
            }
            switch (part) {
                case kLineUp: Send(hwnd, SB_LINEUP); break;
                case kLineDown: Send(hwnd, SB_LINEDOWN); break;
                case kPageUp: Send(hwnd, SB_PAGEUP); break;
                case kPageDown: Send(hwnd, SB_PAGEDOWN); break;
                case kThumb: {
                    RECT thumb = ThumbRect(b);
                    // The offset into the thumb keeps the same point of the thumb under the
                    // pointer while it is dragged.
                    t_press.grab = Along(b, p) - (b.horizontal ? thumb.left : thumb.top);
                    break;
                }
                case kNone: break;
            }
            return true;
        }
        case WM_MOUSEMOVE: {
            if (!mine) return false;
            // For presses not on an arrow the arrow rectangle is empty, so this stays false.
            t_press.onArrow = PtInRect(&t_press.arrow, p) != FALSE;
            if (!t_press.thumb) return true;
            Track t = TrackOf(b);
            RECT thumb = ThumbRect(b);
            int room = (t.bottom - t.top) - (b.horizontal ? thumb.right - thumb.left : thumb.bottom - thumb.top);
            if (room <= 0) return true;
            int y = std::clamp(Along(b, p) - t_press.grab - t.top, 0, room);
            // Rounds to the nearest row: with room 118, MaxFirst 70 and y 59, (4130 + 59) / 118
            // gives 35.
            int pos = (y * MaxFirst(b) + room / 2) / room;
            // SB_THUMBTRACK is sent only when the row changes.
            if (pos != t_press.pos) {
                t_press.pos = pos;
                Send(hwnd, SB_THUMBTRACK, pos);
            }
            return true;
        }
        case WM_LBUTTONUP: {
            if (!mine) {
                // A press whose capture went elsewhere is over.
                if (t_press.hwnd == hwnd) t_press = {};
                return false;
            }
            // The press is cleared before ReleaseCapture and the sends, so whatever they run sees
            // no press in progress; the copy keeps the bar and the last position.
            Press was = t_press;
            t_press = {};
            if (was.code >= 0) KillTimer(hwnd, kRepeatTimer);
            ReleaseCapture();
            // The press is over: its bar, not the default one, hears the end.
            if (was.thumb) Send(hwnd, was.horizontal, SB_THUMBPOSITION, was.pos);
            Send(hwnd, was.horizontal, SB_ENDSCROLL);
            return true;
        }
    }
    return false;
}

// Only true for the window holding the press recorded on this thread.
bool PressedHorizontal(HWND hwnd) { return t_press.hwnd == hwnd && t_press.horizontal; }

// 3 rows per notch, negative when the wheel turns away from the user: a delta of 120 gives -3.
// Integer division drops any remainder, so a delta of 60 gives -1.
int WheelRows(WPARAM wp) { return -3 * static_cast<SHORT>(HIWORD(wp)) / WHEEL_DELTA; }

}  // namespace scroll

RECT DrawScrollBar(HDC dc, const scroll::Bar& b) {
    RECT bar = scroll::BarRect(b);
    FillRect(dc, &bar, GetSysColorBrush(COLOR_SCROLLBAR));
    // When everything fits, both arrows are drawn inactive.
    UINT inactive = b.total > b.shown ? 0 : DFCS_INACTIVE;
    RECT first = scroll::FirstArrow(b), last = scroll::LastArrow(b);
    DrawFrameControl(dc, &first, DFC_SCROLL, (b.horizontal ? DFCS_SCROLLLEFT : DFCS_SCROLLUP) | inactive);
    DrawFrameControl(dc, &last, DFC_SCROLL, (b.horizontal ? DFCS_SCROLLRIGHT : DFCS_SCROLLDOWN) | inactive);
    RECT thumb = scroll::ThumbRect(b);
    if (!IsRectEmpty(&thumb)) DrawEdge(dc, &thumb, EDGE_RAISED, BF_RECT | BF_MIDDLE);
    return bar;
}

RECT DrawVerticalScrollBar(HDC dc, const RECT& area, int first, int shown, int total) {
    // The bar is built with horizontal left false, so it sits at the right of area.
    return DrawScrollBar(dc, {area, first, shown, total});
}

}  // namespace winlayer::ui
