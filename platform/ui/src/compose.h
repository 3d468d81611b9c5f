// Where a window's drawing lands in its top-level window's image: one
// placement for the display and for off-screen pictures made without one.
#pragma once

#include <windows.h>

#include <vector>

#include "winlayer/gdi.h"

typedef struct _cairo cairo_t;

namespace winlayer::ui {

struct Window;

struct Placement {
    HWND top = nullptr;
    SIZE topSize{};           // the top-level window's size: its menu bar and client area
    POINT origin{};           // the window's client origin in the top's image
    RECT visible{};           // what of the window shows, in the top's coordinates
    std::vector<RECT> covered;  // its children that draw over it, in the top's coordinates
    bool shown = false;       // it and all its parents are visible
};

// Group boxes, frame and etched statics and WS_EX_TRANSPARENT windows: what
// lies inside them is their parent's drawing.
bool DrawsOnlyLines(const Window& w);
// With the model's lock held; false when the window is gone. With whole, a
// window device context of a top-level window: its menu bar above the client area.
bool PlaceLocked(HWND hwnd, Placement* out, bool whole = false);
// Draws what one device context of the window recorded, clipped to where the
// window shows and to the paint rectangle.
void DrawPlaced(cairo_t* cr, const Placement& place, const std::vector<gdi::DrawOp>& ops);

}  // namespace winlayer::ui
