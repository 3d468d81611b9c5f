// What was drawn: device contexts record their drawing operations, so tests
// and the driver can read what a window or an owner-drawn item shows.
#pragma once

#include <wingdi.h>
#include <winuser.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winlayer::gdi {

struct DrawOp {
    enum Kind { Text, Fill, Frame, Line, Blit, Icon } kind = Text;
    RECT rect{};
    std::string text;      // Text
    uint64_t value = 0;    // Fill/Frame: colour; Text: DT_ flags; Blit: raster op; Icon: handle
    COLORREF textColor = 0;
    COLORREF bkColor = 0;
};

// A device context that only records (for WM_DRAWITEM and the like).
HDC CreateRecordingDC(HWND hwnd);
std::vector<DrawOp> Recorded(HDC dc);
// What the last released device context of a window recorded.
std::vector<DrawOp> PaintedInto(HWND hwnd);
// The colour of a brush (also of (HBRUSH)(COLOR_xxx + 1)); CLR_INVALID if unknown.
COLORREF BrushColor(HBRUSH brush);

}  // namespace winlayer::gdi
