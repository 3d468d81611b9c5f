// Placing a window's drawing in its top-level window's image. A child hides
// the part of its parent it covers, except the controls that only draw lines
// (group boxes, frame and etched statics): what lies inside those is the
// parent's, as when the parent paints without clipping its children.
#include "compose.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>

#include "model.h"
#include "render.h"
#include "winlayer/driver.h"

namespace winlayer::ui {

bool DrawsOnlyLines(const Window& w) {
    if (w.exStyle & WS_EX_TRANSPARENT) return true;
    std::string cls = Upper(w.className);
    if (cls == "BUTTON") return (w.style & BS_TYPEMASK) == BS_GROUPBOX;
    if (cls != "STATIC") return false;
    switch (w.style & SS_TYPEMASK) {
        case SS_BLACKFRAME:
        case SS_GRAYFRAME:
        case SS_WHITEFRAME:
        case SS_ETCHEDHORZ:
        case SS_ETCHEDVERT:
        case SS_ETCHEDFRAME: return true;
    }
    return false;
}

bool PlaceLocked(HWND hwnd, Placement* out, bool whole) {
    *out = Placement{};
    WindowPtr w = FindLocked(hwnd);
    if (!w) return false;
    WindowPtr t = w;
    while (t && (t->style & WS_CHILD)) t = FindLocked(t->parent);
    if (!t) return false;
    out->top = t->hwnd;
    out->topSize = {t->rect.right - t->rect.left, t->rect.bottom - t->rect.top};
    // The top-level window's client area lies below its menu bar.
    int bar = t->menuBarHeight;
    if (whole && w == t) {
        out->shown = (t->style & WS_VISIBLE) != 0;
        out->visible = {0, 0, out->topSize.cx, std::min<LONG>(out->topSize.cy, bar)};
        return true;
    }
    RECT visible = ClientRectLocked(*w);
    // A drop-down combo box shows only its field; its list is a window of its own.
    if (int field = ComboFieldHeightLocked(*w); field >= 0) visible.bottom = std::min<LONG>(visible.bottom, field);
    bool shown = true;
    POINT origin{0, 0};
    for (WindowPtr p = w; p && (p->style & WS_CHILD); p = FindLocked(p->parent)) {
        shown &= (p->style & WS_VISIBLE) != 0;
        OffsetRect(&visible, p->rect.left, p->rect.top);
        origin.x += p->rect.left;
        origin.y += p->rect.top;
        if (WindowPtr par = FindLocked(p->parent)) {
            // Into the parent's coordinates, then clipped to it.
            RECT pc = ClientRectLocked(*par);
            IntersectRect(&visible, &visible, &pc);
        }
    }
    origin.y += bar;
    OffsetRect(&visible, 0, bar);
    out->shown = shown && (t->style & WS_VISIBLE) != 0;
    out->origin = origin;
    out->visible = visible;
    for (HWND c : w->children) {
        WindowPtr k = FindLocked(c);
        if (!k || !(k->style & WS_VISIBLE) || DrawsOnlyLines(*k)) continue;
        RECT r = k->rect;
        if (int field = ComboFieldHeightLocked(*k); field >= 0) r.bottom = std::min<LONG>(r.bottom, r.top + field);
        OffsetRect(&r, origin.x, origin.y);
        out->covered.push_back(r);
    }
    return true;
}

void DrawPlaced(cairo_t* cr, const Placement& place, const std::vector<gdi::DrawOp>& ops) {
    if (ops.empty()) return;
    const RECT& v = place.visible;
    if (v.right <= v.left || v.bottom <= v.top) return;
    // The window's visible part less its children, as a region: overlapping
    // children stay excluded however many overlap.
    cairo_rectangle_int_t whole{v.left, v.top, v.right - v.left, v.bottom - v.top};
    cairo_region_t* region = cairo_region_create_rectangle(&whole);
    for (const RECT& r : place.covered) {
        if (r.right <= r.left || r.bottom <= r.top) continue;
        cairo_rectangle_int_t c{r.left, r.top, r.right - r.left, r.bottom - r.top};
        cairo_region_subtract_rectangle(region, &c);
    }
    cairo_save(cr);
    int n = cairo_region_num_rectangles(region);
    for (int i = 0; i < n; ++i) {
        cairo_rectangle_int_t r;
        cairo_region_get_rectangle(region, i, &r);
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    }
    cairo_region_destroy(region);
    cairo_clip(cr);
    cairo_translate(cr, place.origin.x, place.origin.y);
    const RECT& paint = ops.front().clip;
    if (!IsRectEmpty(&paint)) {
        cairo_rectangle(cr, paint.left, paint.top, paint.right - paint.left, paint.bottom - paint.top);
        cairo_clip(cr);
    }
    for (const auto& op : ops) Render(cr, op);
    cairo_restore(cr);
}

}  // namespace winlayer::ui

namespace winlayer::driver {

COLORREF Picture::At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return CLR_INVALID;
    uint32_t v = rgb[static_cast<size_t>(y) * width + x];
    return RGB(v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF);
}

Picture PaintPicture(HWND window) {
    using winlayer::ui::Placement;
    Picture out;
    std::vector<gdi::DrawOp> ops = Paint(window);
    Placement self;
    {
        winlayer::ui::Guard g(winlayer::ui::Lock());
        if (!winlayer::ui::PlaceLocked(window, &self)) return out;
    }
    SIZE size = self.topSize;
    if (size.cx <= 0 || size.cy <= 0) return out;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.cx, size.cy);
    cairo_t* cr = cairo_create(image);
    // Each window's operations in the order they were painted, as its device context released them.
    for (size_t i = 0; i < ops.size();) {
        size_t j = i;
        while (j < ops.size() && ops[j].hwnd == ops[i].hwnd) ++j;
        Placement place;
        bool found;
        {
            winlayer::ui::Guard g(winlayer::ui::Lock());
            found = winlayer::ui::PlaceLocked(ops[i].hwnd, &place);
        }
        if (found && place.shown) DrawPlaced(cr, place, std::vector<gdi::DrawOp>(ops.begin() + i, ops.begin() + j));
        i = j;
    }
    cairo_destroy(cr);
    cairo_surface_flush(image);
    // The window's own client area, cut from its top-level window's image.
    RECT r{};
    {
        winlayer::ui::Guard g(winlayer::ui::Lock());
        if (auto w = winlayer::ui::FindLocked(window)) {
            RECT c = winlayer::ui::ClientRectLocked(*w);
            r = {self.origin.x, self.origin.y, self.origin.x + c.right, self.origin.y + c.bottom};
        }
    }
    r.left = std::max<LONG>(r.left, 0);
    r.top = std::max<LONG>(r.top, 0);
    r.right = std::min<LONG>(r.right, size.cx);
    r.bottom = std::min<LONG>(r.bottom, size.cy);
    out.width = std::max<int>(0, r.right - r.left);
    out.height = std::max<int>(0, r.bottom - r.top);
    out.rgb.resize(static_cast<size_t>(out.width) * out.height);
    const uint8_t* data = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            uint32_t v;
            memcpy(&v, data + static_cast<size_t>(y + r.top) * stride + static_cast<size_t>(x + r.left) * 4, 4);
            out.rgb[static_cast<size_t>(y) * out.width + x] = v & 0xFFFFFF;
        }
    cairo_surface_destroy(image);
    return out;
}

}  // namespace winlayer::driver
