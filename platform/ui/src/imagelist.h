// Image lists inside the window system: a list made from a bitmap file's
// bytes (what ImageList_LoadImage does with a resource).
#pragma once

#include <commctrl.h>

#include <cstddef>
#include <cstdint>

#include "winlayer/gdi.h"

namespace winlayer::ui {

// A list of the images cx wide in a device-independent bitmap (with or
// without its file header); mask as for ImageList_LoadImage. Null when the
// bytes are not a bitmap or narrower than one image.
HIMAGELIST ImageListFromBitmapBytes(const uint8_t* p, size_t n, int cx, int grow, COLORREF mask);
// Records a drawing operation in a device context (gdi.cpp).
void RecordDrawOp(HDC dc, gdi::DrawOp op);

}  // namespace winlayer::ui
