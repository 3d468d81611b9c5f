// CTransparentBitmap: an owner-drawn static that shows a bitmap with its
// palette over the control's own background; pixels of the system window
// colour (COLOR_WINDOW) let the background through. No window of the
// extension creates it.
#pragma once

#include <afxwin.h>

class CTransparentBitmap : public CStatic {
public:
    CTransparentBitmap() = default;
    ~CTransparentBitmap() override;
    // A bitmap resource of the calling module; without a name, the image the
    // static shows (which is then hidden). False when there is no bitmap.
    BOOL SetBitmap(LPCSTR name) { return SetBitmap(WinlayerThisModule(), name); }
    BOOL SetBitmap(HMODULE module, LPCSTR name);
    void DrawItem(LPDRAWITEMSTRUCT di) override;

    HBITMAP Bitmap() const { return bitmap_; }
    HPALETTE Palette() const { return palette_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    void Forget();
    HBITMAP bitmap_ = nullptr;
    HPALETTE palette_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};
