// The vertical scroll bar that edits, list boxes, list views and tree views
// draw at the right of their client area: its parts, and the mouse on it.
// The bar tells its window what to do by WM_VSCROLL (SB_* codes), as the
// platform's bars do; each control scrolls itself on that message.
#pragma once

#include <windows.h>

namespace winlayer::ui::scroll {

// A bar at the right of area for total rows, shown at a time from first.
struct Bar {
    RECT area{};
    int first = 0, shown = 1, total = 0;
};

enum Part { kNone, kLineUp, kLineDown, kPageUp, kPageDown, kThumb };

RECT BarRect(const Bar& bar);
// The thumb; empty when everything fits (or the track is too short for one).
RECT ThumbRect(const Bar& bar);
Part HitPart(const Bar& bar, POINT p);

// The first row after a WM_VSCROLL code, kept within 0 and total - shown.
int Apply(WPARAM code, int first, int shown, int total);

// A mouse message of window hwnd whose bar is bar: true when the bar took it
// (a press on the bar, and every message until that button is let go).
bool Mouse(HWND hwnd, UINT msg, LPARAM lp, const Bar& bar);

// The rows the mouse wheel scrolls for a WM_MOUSEWHEEL's wParam (3 a notch).
int WheelRows(WPARAM wp);

}  // namespace winlayer::ui::scroll
