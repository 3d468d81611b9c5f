// Draws recorded GDI operations with cairo: what a window's device context
// recorded becomes pixels in its top-level window's off-screen image.
#include "render.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "images.h"
#include "text.h"

namespace winlayer::ui {

namespace {

// Turns each recorded drawing operation into cairo calls: Render switches on the operation's kind
// and hands fills, frames, edges, control glyphs, focus rectangles, text, icons and pixel images
// to the helpers above it. The helpers build on each other: Sides and Edge draw bevels out of
// one-pixel FillBox strips, and FrameControl combines Edge and Arrow into buttons, scroll arrows
// and menu marks. Colours arrive as COLORREF values (red in the low byte) and become cairo's
// current source right before each fill or stroke, so most helpers leave the source changed behind
// them. DrawPixels, DrawSystemIcon and the focus case wrap their work in save and restore, so
// clips, transforms, dashes and fonts do not carry into later operations.
void Colour(cairo_t* cr, COLORREF c) {
    cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// Empty or inverted boxes draw nothing; right and bottom are exclusive, so l=2 and r=5 fills
// pixels 2, 3 and 4.
void FillBox(cairo_t* cr, int l, int t, int r, int b, COLORREF c) {
    if (r <= l || b <= t) return;
    Colour(cr, c);
    cairo_rectangle(cr, l, t, r - l, b - t);
    cairo_fill(cr);
}

// One-pixel lines of a rectangle's sides, inside it.
void Sides(cairo_t* cr, const RECT& r, COLORREF topLeft, COLORREF bottomRight, UINT flags) {
    // Top and left take the first colour and bottom and right the second; strips drawn later
    // overwrite shared corner pixels, so with all four flags set the bottom-right colour wins at
    // the top-right and bottom-left corners.
    if (flags & BF_TOP) FillBox(cr, r.left, r.top, r.right, r.top + 1, topLeft);
    if (flags & BF_LEFT) FillBox(cr, r.left, r.top, r.left + 1, r.bottom, topLeft);
    if (flags & BF_BOTTOM) FillBox(cr, r.left, r.bottom - 1, r.right, r.bottom, bottomRight);
    if (flags & BF_RIGHT) FillBox(cr, r.right - 1, r.top, r.right, r.bottom, bottomRight);
}

// Draws an outer then an inner one-pixel ring, shrinking the rectangle by one on each side after
// each ring whose bits are present, then fills the rest with the button face for BF_MIDDLE. Raised
// puts light colours top-left and dark bottom-right, sunken swaps them, and a raised bit wins when
// both are set. A 20x20 rectangle with both rings set gets a 16x16 face.
void Edge(cairo_t* cr, RECT r, UINT edge, UINT flags) {
    COLORREF hi = GetSysColor(COLOR_BTNHIGHLIGHT), light = GetSysColor(COLOR_3DLIGHT);
    COLORREF shadow = GetSysColor(COLOR_BTNSHADOW), dark = GetSysColor(COLOR_3DDKSHADOW);
    if (edge & BDR_RAISEDOUTER) Sides(cr, r, light, dark, flags);
    else if (edge & BDR_SUNKENOUTER) Sides(cr, r, shadow, hi, flags);
    if (edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER)) InflateRect(&r, -1, -1);
    if (edge & BDR_RAISEDINNER) Sides(cr, r, hi, shadow, flags);
    else if (edge & BDR_SUNKENINNER) Sides(cr, r, dark, light, flags);
    if (edge & (BDR_RAISEDINNER | BDR_SUNKENINNER)) InflateRect(&r, -1, -1);
    if (flags & BF_MIDDLE) FillBox(cr, r.left, r.top, r.right, r.bottom, GetSysColor(COLOR_BTNFACE));
}

// Fills a triangle centred in the rectangle whose half-width s is a quarter of the shorter side;
// dir 0 points up, 1 down, 2 left, anything else right. For a 16x16 rectangle, s is 4 and the up
// arrow's base runs from x 4 to 12 at y 10 with its tip at (8, 6).
void Arrow(cairo_t* cr, const RECT& r, int dir, COLORREF c) {
    double cx = (r.left + r.right) / 2.0, cy = (r.top + r.bottom) / 2.0, s = std::min(r.right - r.left, r.bottom - r.top) / 4.0;
    Colour(cr, c);
    switch (dir) {
        case 0: cairo_move_to(cr, cx - s, cy + s / 2), cairo_line_to(cr, cx + s, cy + s / 2), cairo_line_to(cr, cx, cy - s / 2); break;
        case 1: cairo_move_to(cr, cx - s, cy - s / 2), cairo_line_to(cr, cx + s, cy - s / 2), cairo_line_to(cr, cx, cy + s / 2); break;
        case 2: cairo_move_to(cr, cx + s / 2, cy - s), cairo_line_to(cr, cx + s / 2, cy + s), cairo_line_to(cr, cx - s / 2, cy); break;
        default: cairo_move_to(cr, cx - s / 2, cy - s), cairo_line_to(cr, cx - s / 2, cy + s), cairo_line_to(cr, cx + s / 2, cy); break;
    }
    cairo_close_path(cr);
    cairo_fill(cr);
}

// The low four state bits pick the kind (radio, three-state box, scroll direction, menu check)
// while higher bits carry pushed, checked and inactive. Push buttons are found by a bit test
// before the others compare the whole low nibble, and an unknown type gets a plain raised face.
void FrameControl(cairo_t* cr, RECT r, UINT type, UINT state) {
    bool inactive = state & DFCS_INACTIVE, pushed = state & DFCS_PUSHED, checked = state & DFCS_CHECKED;
    COLORREF ink = GetSysColor(inactive ? COLOR_GRAYTEXT : COLOR_BTNTEXT);
    if (type == DFC_BUTTON && (state & DFCS_BUTTONPUSH)) {
        Edge(cr, r, pushed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_MIDDLE);
        return;
    }
    // The circle sits half a pixel inside the shorter side and the check dot has radius rad/2.2: a
    // 13x13 box gives rad 6 and a dot of about 2.7.
    if (type == DFC_BUTTON && (state & 0xF) == DFCS_BUTTONRADIO) {
        double cx = (r.left + r.right) / 2.0, cy = (r.top + r.bottom) / 2.0, rad = std::min(r.right - r.left, r.bottom - r.top) / 2.0 - 0.5;
        cairo_arc(cr, cx, cy, rad, 0, 2 * M_PI);
        Colour(cr, GetSysColor(pushed || inactive ? COLOR_BTNFACE : COLOR_WINDOW));
        cairo_fill_preserve(cr);
        Colour(cr, GetSysColor(COLOR_BTNSHADOW));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        if (checked) {
            cairo_arc(cr, cx, cy, rad / 2.2, 0, 2 * M_PI);
            Colour(cr, ink);
            cairo_fill(cr);
        }
        return;
    }
    if (type == DFC_BUTTON) {
        // A check box: the white box in a sunken frame, the tick when checked.
        FillBox(cr, r.left, r.top, r.right, r.bottom, GetSysColor(pushed || inactive ? COLOR_BTNFACE : COLOR_WINDOW));
        Edge(cr, r, EDGE_SUNKEN, BF_RECT);
        if (checked) {
            // A checked three-state box draws its tick in the shadow colour instead of the text
            // colour.
            bool three = (state & 0xF) == DFCS_BUTTON3STATE;
            Colour(cr, three ? GetSysColor(COLOR_BTNSHADOW) : ink);
            double w = r.right - r.left, h = r.bottom - r.top;
            // Line width grows with the box: 14 pixels wide gives 2, and anything narrower than
            // 10.5 stays at 1.5.
            cairo_set_line_width(cr, std::max(1.5, w / 7));
            cairo_move_to(cr, r.left + w * 0.22, r.top + h * 0.5);
            cairo_line_to(cr, r.left + w * 0.42, r.top + h * 0.72);
            cairo_line_to(cr, r.left + w * 0.78, r.top + h * 0.28);
            cairo_stroke(cr);
        }
        return;
    }
    if (type == DFC_SCROLL) {
        Edge(cr, r, pushed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_MIDDLE);
        UINT kind = state & 0xF;
        // The low nibble goes straight to Arrow as its direction; only the combo-box kind is
        // remapped, to 1, the downward triangle.
        Arrow(cr, r, kind == DFCS_SCROLLCOMBOBOX ? 1 : static_cast<int>(kind), ink);
        return;
    }
    if (type == DFC_MENU) {
        // A menu's check mark or sub-menu arrow, in the item's text colour.
        COLORREF c = GetSysColor(inactive ? COLOR_GRAYTEXT : pushed ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT);
        if ((state & 0xF) == DFCS_MENUCHECK) {
            // The tick is laid out in a centred square 60% of the shorter side: a 20x20 item gets
            // a 12-pixel square 4 pixels in from each edge.
            double w = r.right - r.left, h = r.bottom - r.top, s = std::min(w, h) * 0.6;
            double x = r.left + (w - s) / 2, y = r.top + (h - s) / 2;
            Colour(cr, c);
            cairo_set_line_width(cr, 1.6);
            cairo_move_to(cr, x + s * 0.1, y + s * 0.55);
            cairo_line_to(cr, x + s * 0.4, y + s * 0.85);
            cairo_line_to(cr, x + s * 0.95, y + s * 0.15);
            cairo_stroke(cr);
        } else {
            RECT a = r;
            // Any other menu glyph is a right-pointing arrow in the rectangle shrunk on each side
            // by a sixth of its width and height, using integer division.
            InflateRect(&a, -(r.right - r.left) / 6, -(r.bottom - r.top) / 6);
            Arrow(cr, a, 3, c);
        }
        return;
    }
    Edge(cr, r, EDGE_RAISED, BF_RECT | BF_MIDDLE);
}

// Pixels into a rectangle: an icon scaled to it, a bitmap at its corner, clipped.
void DrawPixels(cairo_t* cr, const Pixels& px, const RECT& r, bool scale) {
    // The surface wraps the caller's pixel buffer directly, one 32-bit ARGB word per pixel with a
    // stride of width*4, and is destroyed once painted.
    cairo_surface_t* s = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(px.argb.data())), CAIRO_FORMAT_ARGB32, px.width, px.height,
        px.width * 4);
    cairo_save(cr);
    cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
    // Clipping before translating keeps the clip in the rectangle's own coordinates while the
    // image's origin moves to its top-left corner.
    cairo_clip(cr);
    cairo_translate(cr, r.left, r.top);
    // Each axis scales separately: a 32x32 icon into a 16x24 rectangle scales by 0.5 and 0.75.
    // Zero-sized images skip scaling and so avoid a division by zero.
    if (scale && px.width > 0 && px.height > 0)
        cairo_scale(cr, static_cast<double>(r.right - r.left) / px.width, static_cast<double>(r.bottom - r.top) / px.height);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(s);
}

}  // namespace

// The system's icons (IDI_*), drawn as the familiar signs.
void DrawSystemIcon(cairo_t* cr, const RECT& r, int id) {
    // rad leaves a one-pixel margin; any id not matched below keeps the blue disc with an i.
    double w = r.right - r.left, h = r.bottom - r.top, cx = r.left + w / 2, cy = r.top + h / 2, rad = std::min(w, h) / 2 - 1;
    const char* sign = "i";
    COLORREF fill = RGB(0, 90, 200);
    cairo_save(cr);
    if (id == 32515) {  // exclamation: a yellow triangle
        cairo_move_to(cr, cx, r.top + 1);
        cairo_line_to(cr, r.right - 1, r.bottom - 1);
        cairo_line_to(cr, r.left + 1, r.bottom - 1);
        cairo_close_path(cr);
        fill = RGB(250, 200, 0);
        sign = "!";
    } else {
        cairo_arc(cr, cx, cy, rad, 0, 2 * M_PI);
        if (id == 32513) fill = RGB(210, 30, 30), sign = "x";  // hand (stop)
        else if (id == 32514) sign = "?";                       // question
        else if (id == 32512) fill = RGB(160, 160, 160), sign = "";  // application
    }
    Colour(cr, fill);
    cairo_fill(cr);
    // The application icon clears its sign, so only its grey disc is drawn.
    if (*sign) {
        Colour(cr, id == 32515 ? RGB(0, 0, 0) : RGB(255, 255, 255));
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, h * 0.6);
        cairo_text_extents_t e;
        cairo_text_extents(cr, sign, &e);
        // Centring uses the text extents' bearings, so the glyph's ink is centred rather than its
        // pen position; the triangle's sign is lowered by a tenth of the height into the wider
        // base.
        cairo_move_to(cr, cx - e.width / 2 - e.x_bearing, (id == 32515 ? cy + h * 0.1 : cy) - e.height / 2 - e.y_bearing);
        cairo_show_text(cr, sign);
    }
    cairo_restore(cr);
}

// Fill and Frame skip CLR_INVALID; Edge and FrameControl unpack two 16-bit values from value, the
// high half being the edge or type and the low half the flags or state.
void Render(cairo_t* cr, const gdi::DrawOp& op) {
    const RECT& r = op.rect;
    switch (op.kind) {
        case gdi::DrawOp::Fill:
            if (op.value != CLR_INVALID) FillBox(cr, r.left, r.top, r.right, r.bottom, static_cast<COLORREF>(op.value));
            break;
        case gdi::DrawOp::Frame:
            if (op.value != CLR_INVALID) Sides(cr, r, static_cast<COLORREF>(op.value), static_cast<COLORREF>(op.value), BF_RECT);
            break;
        case gdi::DrawOp::Line:
            Colour(cr, static_cast<COLORREF>(op.value));
            cairo_set_line_width(cr, 1);
            // Half-pixel offsets centre the one-pixel stroke on pixel rows and columns, so
            // horizontal and vertical lines stay one pixel wide instead of blurring over two.
            cairo_move_to(cr, r.left + 0.5, r.top + 0.5);
            cairo_line_to(cr, r.right + 0.5, r.bottom + 0.5);
            cairo_stroke(cr);
            break;
        case gdi::DrawOp::Edge: Edge(cr, r, static_cast<UINT>(op.value >> 16), static_cast<UINT>(op.value & 0xFFFF)); break;
        case gdi::DrawOp::FrameControl:
            FrameControl(cr, r, static_cast<UINT>(op.value >> 16), static_cast<UINT>(op.value & 0xFFFF));
            break;
        case gdi::DrawOp::Focus: {
            // A single dash length gives equal one-pixel on and off runs, traced one pixel inside
            // the rectangle.
            static const double dash[] = {1.0};
            cairo_save(cr);
            Colour(cr, 0);
            cairo_set_line_width(cr, 1);
            cairo_set_dash(cr, dash, 1, 0);
            cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.right - r.left - 1, r.bottom - r.top - 1);
            cairo_stroke(cr);
            cairo_restore(cr);
            break;
        }
        case gdi::DrawOp::Text: {
            // A zero height falls back to 11. With an opaque background the fill runs from the
            // rectangle's corner to the measured text's right and bottom, clamped to the
            // rectangle, before the text is drawn over it.
            text::Font f{op.face, op.height ? op.height : 11, op.weight, op.italic, op.underline};
            UINT fmt = static_cast<UINT>(op.value);
            if (op.bkMode == OPAQUE) {
                RECT m = text::Measure(f, op.text, r, fmt);
                FillBox(cr, r.left, r.top, std::min(m.right, r.right), std::min(m.bottom, r.bottom), op.bkColor);
            }
            Colour(cr, op.textColor);
            text::Draw(cr, f, op.text, r, fmt);
            break;
        }
        case gdi::DrawOp::Icon: {
            // value carries the icon handle. A system icon comes first, then the image's pixels at
            // the rectangle's shorter side, and otherwise a sunken frame is drawn.
            const void* icon = reinterpret_cast<const void*>(static_cast<uintptr_t>(op.value));
            int size = std::min(r.right - r.left, r.bottom - r.top);
            if (int system = SystemIconOf(icon)) DrawSystemIcon(cr, r, system);
            else if (auto px = ImagePixels(icon, size)) DrawPixels(cr, *px, r, true);
            else Edge(cr, r, BDR_SUNKENOUTER, BF_RECT);
            break;
        }
        case gdi::DrawOp::Image:
            // Image draws its own pixels unscaled from the rectangle's corner; Blit fetches pixels
            // for its image handle and draws them the same way.
            if (op.pixels) DrawPixels(cr, *op.pixels, r, false);
            break;
        case gdi::DrawOp::Blit: {
            if (auto px = ImagePixels(op.image)) DrawPixels(cr, *px, r, false);
            else Edge(cr, r, BDR_SUNKENOUTER, BF_RECT);  // an image without bits
            break;
        }
    }
}

}  // namespace winlayer::ui
