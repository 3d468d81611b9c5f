// The transparent bitmap control; see TransparentBitmap.h.
#include "TransparentBitmap.h"

#include <vector>

CTransparentBitmap::~CTransparentBitmap() {
    Forget();
}

// Returns to the state with no image, which Bitmap, Palette, Width and Height then report.
// SetBitmap calls it first, so a failed load leaves nothing of the previous image.
void CTransparentBitmap::Forget() {
    if (bitmap_) ::DeleteObject(bitmap_);
    if (palette_) ::DeleteObject(palette_);
    bitmap_ = nullptr;
    palette_ = nullptr;
    width_ = height_ = 0;
}

BOOL CTransparentBitmap::SetBitmap(HMODULE module, LPCSTR name) {
    Forget();
    if (name) {
        bitmap_ = static_cast<HBITMAP>(
            ::LoadImageA(module, name, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    } else if (m_hWnd) {
        // The static's current image becomes this control's bitmap, and the control then hides
        // itself.
        bitmap_ = reinterpret_cast<HBITMAP>(SendMessage(STM_GETIMAGE, IMAGE_BITMAP, 0));
        ShowWindow(SW_HIDE);
    }
    // On failure every field is already zero from Forget.
    if (!bitmap_) return FALSE;

    // Zero-initialised, so any fields GetObjectA does not fill read as 0.
    DIBSECTION ds{};
    ::GetObjectA(bitmap_, sizeof ds, &ds);
    width_ = ds.dsBm.bmWidth;
    height_ = ds.dsBm.bmHeight;
    // A colour table only up to 8 bits a pixel; deeper images get a halftone palette.
    unsigned colors = ds.dsBmih.biClrUsed;
    // biClrUsed 0 means a full colour table: 4 bits a pixel gives 16 colours and 8 bits gives 256.
    // The value 257 only marks deeper images so they take the halftone branch.
    if (colors == 0) colors = ds.dsBmih.biBitCount <= 8 ? 1u << ds.dsBmih.biBitCount : 257u;
    if (colors <= 256) {
        std::vector<RGBQUAD> table(colors);
        HDC dc = ::CreateCompatibleDC(nullptr);
        HGDIOBJ old = ::SelectObject(dc, bitmap_);
        // GetDIBColorTable needs the bitmap selected into a DC. read, the number of entries
        // actually returned, sets the palette's size below.
        UINT read = ::GetDIBColorTable(dc, 0, colors, table.data());
        ::SelectObject(dc, old);
        ::DeleteDC(dc);
        // LOGPALETTE already holds one entry, so this buffer has room for one entry more than
        // colors.
        std::vector<BYTE> bytes(sizeof(LOGPALETTE) + sizeof(PALETTEENTRY) * (colors ? colors : 1));
        LOGPALETTE* lp = reinterpret_cast<LOGPALETTE*>(bytes.data());
        lp->palVersion = 0x300;
        lp->palNumEntries = static_cast<WORD>(read);
        for (UINT i = 0; i < read; ++i)
            lp->palPalEntry[i] = {table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
        palette_ = ::CreatePalette(lp);
    } else {
        HDC screen = ::GetDC(nullptr);
        palette_ = ::CreateHalftonePalette(screen);
        ::ReleaseDC(nullptr, screen);
    }
    // Repaints with the new image when the control has a window.
    if (m_hWnd) Invalidate();
    return TRUE;
}

void CTransparentBitmap::DrawItem(LPDRAWITEMSTRUCT di) {
    HDC screen = di->hDC;
    const RECT& r = di->rcItem;
    int cx = r.right - r.left, cy = r.bottom - r.top;

    // The control's own background, as its parent colours it, off screen.
    HDC back = ::CreateCompatibleDC(screen);
    // The off-screen buffer has the item rectangle's size, and everything below draws at its
    // origin.
    HBITMAP backBits = ::CreateCompatibleBitmap(screen, cx, cy);
    HGDIOBJ oldBack = ::SelectObject(back, backBits);
    HWND parent = ::GetParent(di->hwndItem);
    // The parent receives the buffer DC as if the static were being coloured, so its colour
    // handler's settings land on the buffer. Without a parent, or with no brush returned,
    // COLOR_BTNFACE is used.
    HBRUSH brush = parent ? reinterpret_cast<HBRUSH>(::SendMessageA(
                                parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(back),
                                reinterpret_cast<LPARAM>(di->hwndItem)))
                          : nullptr;
    RECT area{0, 0, cx, cy};
    ::FillRect(back, &area, brush ? brush : ::GetSysColorBrush(COLOR_BTNFACE));

    // Without a bitmap, the buffer holds only the background, and it is still copied to the
    // screen.
    if (bitmap_) {
        HDC image = ::CreateCompatibleDC(screen);
        HGDIOBJ oldImage = ::SelectObject(image, bitmap_);
        HPALETTE oldPalette = nullptr;
        // The palette is selected only when the target device is palette-based.
        if (palette_ && (::GetDeviceCaps(screen, RASTERCAPS) & RC_PALETTE)) {
            oldPalette = ::SelectPalette(back, palette_, FALSE);
            ::RealizePalette(back);
        }
        // The mask: 1 where the image shows the window colour.
        HDC mask = ::CreateCompatibleDC(screen);
        // Blitting the colour image into this one-bit bitmap gives 1 where a pixel equals the
        // image DC's background colour (set to COLOR_WINDOW next) and 0 elsewhere.
        HBITMAP maskBits = ::CreateBitmap(cx, cy, 1, 1, nullptr);
        HGDIOBJ oldMask = ::SelectObject(mask, maskBits);
        ::SetBkColor(image, ::GetSysColor(COLOR_WINDOW));
        ::BitBlt(mask, 0, 0, cx, cy, image, 0, 0, SRCCOPY);
        // background ^ image, masked to the background where the mask is
        // set, ^ image again: the image over the background.
        ::BitBlt(back, 0, 0, cx, cy, image, 0, 0, SRCINVERT);
        ::BitBlt(back, 0, 0, cx, cy, mask, 0, 0, SRCAND);
        ::BitBlt(back, 0, 0, cx, cy, image, 0, 0, SRCINVERT);
        ::SelectObject(mask, oldMask);
        ::DeleteObject(maskBits);
        ::DeleteDC(mask);
        // The old palette goes back into the buffer DC before the image DC is released.
        if (oldPalette) ::SelectPalette(back, oldPalette, FALSE);
        ::SelectObject(image, oldImage);
        ::DeleteDC(image);
    }
    ::BitBlt(screen, r.left, r.top, cx, cy, back, 0, 0, SRCCOPY);
    ::SelectObject(back, oldBack);
    ::DeleteObject(backBits);
    ::DeleteDC(back);
}
