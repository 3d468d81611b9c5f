// What was drawn: device contexts record their drawing operations, so tests
// and the driver can read what a window or an owner-drawn item shows, and a
// display can draw the same operations for real.
#pragma once

#include <wingdi.h>
#include <winuser.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace winlayer::ui {
struct Pixels;
}

namespace winlayer::gdi {

struct DrawOp {
    enum Kind { Text, Fill, Frame, Line, Blit, Icon, Edge, Focus, FrameControl, Image } kind = Text;
    HWND hwnd = nullptr;   // the window whose device context drew it
    RECT rect{};           // in hwnd's client coordinates; Line: from (left, top) to (right, bottom)
    RECT clip{};           // the paint rectangle (empty: the whole window)
    POINT origin{};        // hwnd's client origin in the painted window's client area (driver paints)
    std::string text;      // Text
    // Fill/Frame/Line: colour; Text: DT_ flags; Blit: raster op; Icon: handle;
    // Edge: edge << 16 | BF_ flags; FrameControl: type << 16 | state;
    // Image: the image's index in its list << 32 | ILD_ flags.
    uint64_t value = 0;
    COLORREF textColor = 0;
    COLORREF bkColor = 0;
    int bkMode = 2;        // OPAQUE
    // Text: the selected font.
    std::string face;
    int height = 0;        // character height in pixels
    int weight = 400;
    bool italic = false, underline = false;
    HANDLE image = nullptr;  // Blit: the source bitmap; Image: the image list
    std::shared_ptr<const winlayer::ui::Pixels> pixels;  // Image: what it drew, at rect's corner
};

// A device context that only records (for WM_DRAWITEM and the like).
HDC CreateRecordingDC(HWND hwnd);
std::vector<DrawOp> Recorded(HDC dc);
// What the last released device context of a window recorded (the last paint).
std::vector<DrawOp> PaintedInto(HWND hwnd);
// The colour of a brush (also of (HBRUSH)(COLOR_xxx + 1)); CLR_INVALID if unknown.
COLORREF BrushColor(HBRUSH brush);
const char* KindName(DrawOp::Kind kind);

}  // namespace winlayer::gdi
