// The scroll bars that edits, list boxes, list views and tree views draw at
// the right (vertical) or the bottom (horizontal) of their client area: their
// parts, and the mouse on them. A bar tells its window what to do by
// WM_VSCROLL or WM_HSCROLL (SB_* codes), as the platform's bars do; each
// control scrolls itself on that message.
#pragma once

#include <windows.h>

namespace winlayer::ui::scroll {

// A bar at the right of area for total rows, shown at a time from first;
// horizontal: at the bottom of area, for total columns.
struct Bar {
    RECT area{};
    int first = 0, shown = 1, total = 0;
    bool horizontal = false;
};

// Up and down stand for left and right on a horizontal bar.
enum Part { kNone, kLineUp, kLineDown, kPageUp, kPageDown, kThumb };

RECT BarRect(const Bar& bar);
// The thumb; empty when everything fits (or the track is too short for one).
RECT ThumbRect(const Bar& bar);
Part HitPart(const Bar& bar, POINT p);

// The first row after a WM_VSCROLL (or WM_HSCROLL) code, kept within 0 and
// total - shown; an arrow moves by line.
int Apply(WPARAM code, int first, int shown, int total, int line = 1);

// A mouse message of window hwnd whose bar is bar: true when the bar took it
// (a press on the bar, and every message until that button is let go).
bool Mouse(HWND hwnd, UINT msg, LPARAM lp, const Bar& bar);

// Whether the press on hwnd's bars in progress is on its horizontal bar.
bool PressedHorizontal(HWND hwnd);

// The rows the mouse wheel scrolls for a WM_MOUSEWHEEL's wParam (3 a notch).
int WheelRows(WPARAM wp);

}  // namespace winlayer::ui::scroll

namespace winlayer::ui {
// Draws a bar; its rectangle.
RECT DrawScrollBar(HDC dc, const scroll::Bar& bar);
}  // namespace winlayer::ui
