// An image list loaded from a bitmap strip from outside: the first byte gives
// the image width (0: square images), the second the mask (none, the corner
// colour, a colour); then every image is drawn in each style, copied out as
// an icon and removed again.
#include <commctrl.h>

#include <cstddef>
#include <cstdint>

#include "../src/imagelist.h"
#include "winlayer/gdi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int cx = data[0] % 65;
    COLORREF mask = data[1] % 3 == 0 ? CLR_NONE : data[1] % 3 == 1 ? CLR_DEFAULT : RGB(255, 0, 255);
    HIMAGELIST list = winlayer::ui::ImageListFromBitmapBytes(data + 2, size - 2, cx, 1, mask);
    if (!list) return 0;
    int count = ImageList_GetImageCount(list);
    if (count <= 0) __builtin_trap();
    HDC dc = winlayer::gdi::CreateRecordingDC(nullptr);
    ImageList_SetBkColor(list, RGB(1, 2, 3));
    const UINT styles[] = {ILD_NORMAL, ILD_TRANSPARENT, ILD_MASK, ILD_IMAGE, ILD_SELECTED, ILD_FOCUS | INDEXTOOVERLAYMASK(1)};
    for (int i = 0; i < count && i < 8; ++i) {
        for (UINT style : styles) ImageList_Draw(list, i, dc, 0, 0, style);
        ImageList_DrawEx(list, i, dc, 0, 0, 3, 3, CLR_DEFAULT, CLR_NONE, ILD_BLEND50);
        ImageList_SetOverlayImage(list, i, 1);
        HICON icon = ImageList_GetIcon(list, i, ILD_NORMAL);
        if (!icon) __builtin_trap();
        DestroyIcon(icon);
    }
    DeleteDC(dc);
    ImageList_Remove(list, 0);
    if (ImageList_GetImageCount(list) != count - 1) __builtin_trap();
    ImageList_Destroy(list);
    return 0;
}
