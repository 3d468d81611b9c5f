// Recorded GDI operations drawn with cairo.
#pragma once

#include "winlayer/gdi.h"

typedef struct _cairo cairo_t;

namespace winlayer::ui {
// Draws one operation in its window's client coordinates.
void Render(cairo_t* cr, const gdi::DrawOp& op);
// A system icon (IDI_*) drawn as its sign into a rectangle.
void DrawSystemIcon(cairo_t* cr, const RECT& r, int id);
}  // namespace winlayer::ui
