// Image lists: rows of equally sized images with their masks, made from
// bitmaps (a strip of several images, a mask bitmap or a mask colour) and
// icons, drawn into device contexts as pixels with the ILD_ styles.
#include "imagelist.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "images.h"
#include "model.h"
#include "render.h"
#include "winlayer/gdi.h"

namespace winlayer::ui {

namespace {

// Per-list state, kept in Lists() under the list's handle. cx and cy are the size of every image.
// flags are the ILC_ flags given to ImageList_Create. bk is the background that a draw with
// CLR_DEFAULT uses.
struct ImageListData {
    int cx = 0, cy = 0;
    UINT flags = 0;
    COLORREF bk = CLR_NONE;
    // Premultiplied ARGB, cx by cy each; alpha 0 where the mask is set.
    std::vector<Pixels> images;
    // Slot 0 is never set, because ImageList_SetOverlayImage accepts only 1..4, and -1 means no
    // overlay. The stored index is not adjusted when images are removed, so ImageList_DrawEx
    // checks its range again at draw time.
    int overlays[5] = {-1, -1, -1, -1, -1};  // overlay 1..4 -> image
};

// Guards the lists; never held while the model's lock is taken.
std::mutex& ListsLock() {
    // The mutex is allocated and never deleted, so calls made during static destruction still find
    // it. The same holds for the map below.
    static auto* m = new std::mutex;
    return *m;
}
// Entries are inserted only by ImageList_Create and erased by ImageList_Destroy or a failed
// ImageListFromBitmapBytes. The map is touched only while ListsLock is held.
std::map<HIMAGELIST, ImageListData>& Lists() {
    static auto* m = new std::map<HIMAGELIST, ImageListData>;
    return *m;
}

// The caller must hold ListsLock. Returns null for an unknown handle. The pointer must not be kept
// after the lock is released, because another thread may erase the entry.
ImageListData* ListLocked(HIMAGELIST h) {
    auto it = Lists().find(h);
    return it == Lists().end() ? nullptr : &it->second;
}

bool Masked(const ImageListData& l) { return (l.flags & ILC_MASK) != 0; }

// A COLORREF keeps red in its low byte, so RGB(255, 0, 0) becomes 0xFFFF0000. ColourOf goes back
// and drops alpha; on a pixel that is not opaque it yields premultiplied channels.
uint32_t Opaque(COLORREF c) { return 0xFF000000u | GetRValue(c) << 16 | GetGValue(c) << 8 | GetBValue(c); }
COLORREF ColourOf(uint32_t argb) { return RGB(argb >> 16 & 0xFF, argb >> 8 & 0xFF, argb & 0xFF); }

// A premultiplied pixel over an opaque colour.
uint32_t Over(uint32_t px, uint32_t under) {
    // Computes px + under * (255 - a) / 255 for each colour channel, and the result's alpha is
    // always 0xFF. Half-transparent red 0x80800000 over white gives red 128 + 127 = 255 and green
    // 0 + 127, so the result is 0xFFFF7F7F. The min guards against pixels whose channels exceed
    // their alpha.
    uint32_t a = px >> 24, out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t c = (px >> shift & 0xFF) + (under >> shift & 0xFF) * (255 - a) / 255;
        out |= std::min<uint32_t>(c, 255) << shift;
    }
    return out;
}

// What the list keeps of an image: without a mask every pixel is opaque
// (transparent parts of an icon show black, as its colour bits are there),
// except that a 32-bit list keeps an alpha channel.
Pixels Kept(const ImageListData& l, Pixels px) {
    // Scaling is a no-op when the image is already cx by cy. Lists of other depths without
    // ILC_MASK flatten every pixel onto black, so partly transparent pixels become darker opaque
    // ones.
    px = Scaled(px, l.cx, l.cy);
    if (!Masked(l) && (l.flags & 0xFE) != ILC_COLOR32)
        for (uint32_t& v : px.argb) v = Over(v, 0xFF000000u);
    return px;
}

// The pixels of a bitmap handle: decoded resource bitmaps and bitmaps made
// from bits; other bitmaps (drawn only through recording contexts) are black.
Pixels BitmapPixels(HBITMAP bitmap) {
    // Handles registered with bytes or pixels come back from the images registry. For other
    // handles, GetObjectA supplies only the size, and the result is left default-constructed if
    // that size is unknown or above 4096.
    if (auto px = ImagePixels(bitmap)) return *px;
    Pixels out;
    BITMAP bm{};
    if (GetObjectA(bitmap, sizeof bm, &bm) && bm.bmWidth > 0 && bm.bmHeight > 0 && bm.bmWidth <= 4096 && bm.bmHeight <= 4096) {
        out.width = bm.bmWidth;
        out.height = bm.bmHeight;
        out.argb.assign(static_cast<size_t>(out.width) * out.height, 0xFF000000u);
    }
    return out;
}

// Cuts a strip into images cx wide and adds them; the index of the first.
int AddStripLocked(ImageListData& l, const Pixels& strip, const Pixels* mask, COLORREF maskColour) {
    // The caller must hold ListsLock. The strip yields strip.width / cx images, and leftover
    // columns are dropped: a strip 100 wide with cx 16 gives 6 images starting at columns 0, 16
    // and so on up to 80, and the last 4 columns are lost. Rows past cy are ignored. If the strip
    // is shorter than cy, the missing rows stay 0 (transparent), and Kept later turns them black
    // on an unmasked list.
    if (strip.width < l.cx || strip.height <= 0) return -1;
    int first = static_cast<int>(l.images.size());
    int count = strip.width / l.cx;
    bool useMask = Masked(l);
    for (int k = 0; k < count; ++k) {
        Pixels img;
        img.width = l.cx;
        img.height = l.cy;
        img.argb.assign(static_cast<size_t>(l.cx) * l.cy, 0);
        for (int y = 0; y < std::min(l.cy, strip.height); ++y)
            for (int x = 0; x < l.cx; ++x) {
                int sx = k * l.cx + x;
                uint32_t v = strip.argb[static_cast<size_t>(y) * strip.width + sx];
                bool clear = false;
                if (useMask && mask) {
                    // A set (white) mask pixel is transparent; outside the mask bitmap nothing is.
                    if (sx < mask->width && y < mask->height) {
                        uint32_t m = mask->argb[static_cast<size_t>(y) * mask->width + sx];
                        // A mask pixel counts as set when it is mostly opaque and its channels sum
                        // to more than 381. So 0xFF808080 (sum 384) clears the image pixel, and
                        // 0xFF7F7F7F (sum 381) does not.
                        clear = (m >> 24) > 0x7F && (m >> 16 & 0xFF) + (m >> 8 & 0xFF) + (m & 0xFF) > 3 * 0x7F;
                    }
                } else if (useMask && maskColour != CLR_NONE) {
                    // Only fully opaque pixels can match the key, because ColourOf reads
                    // premultiplied channels. When a mask bitmap is given, the colour key is not
                    // used at all.
                    clear = (v >> 24) == 0xFF && ColourOf(v) == maskColour;
                }
                img.argb[static_cast<size_t>(y) * l.cx + x] = clear ? 0 : v;
            }
        l.images.push_back(Kept(l, std::move(img)));
    }
    return count ? first : -1;
}

// An icon's pixels at the list's size; a system icon drawn as its sign.
bool IconPixels(HICON icon, int cx, int cy, Pixels* out) {
    // A system icon is rendered afresh at exactly cx by cy. Cairo's ARGB32 is premultiplied 32-bit
    // native-endian, which is the layout copied row by row here, and the flush is needed before
    // the data is read directly. Any other icon is decoded at the 16 or 32 size that its larger
    // dimension selects, then scaled nearest-neighbour.
    if (int system = SystemIconOf(icon)) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cx, cy);
        cairo_t* cr = cairo_create(s);
        DrawSystemIcon(cr, RECT{0, 0, cx, cy}, system);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        out->width = cx;
        out->height = cy;
        out->argb.resize(static_cast<size_t>(cx) * cy);
        const uint8_t* d = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < cy; ++y) memcpy(&out->argb[static_cast<size_t>(y) * cx], d + static_cast<size_t>(y) * stride, static_cast<size_t>(cx) * 4);
        cairo_surface_destroy(s);
        return true;
    }
    auto px = ImagePixels(icon, std::max(cx, cy));
    if (!px) return false;
    *out = Scaled(*px, cx, cy);
    return true;
}

// Blends an opaque part of an image toward a colour by a quarter or a half.
uint32_t Blend(uint32_t v, uint32_t fg, int percent) {
    // Fully transparent pixels are left alone. fg is scaled by the pixel's alpha so that the
    // result stays premultiplied. For example, opaque white blended 50% toward blue 0xFF0000FF
    // gives red (255 * 50) / 100 = 127 and blue 255, so the result is 0xFF7F7FFF.
    uint32_t a = v >> 24;
    if (!a) return v;
    uint32_t out = a << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t c = v >> shift & 0xFF, f = (fg >> shift & 0xFF) * a / 255;
        out |= ((c * (100 - percent) + f * percent) / 100) << shift;
    }
    return out;
}

}  // namespace

// A cx of 0 or less means square images as tall as the bitmap. CLR_DEFAULT takes the colour of the
// upper-left pixel, because DecodeDib stores rows top-down.
HIMAGELIST ImageListFromBitmapBytes(const uint8_t* p, size_t n, int cx, int grow, COLORREF mask) {
    Pixels strip;
    if (!DecodeDib(p, n, false, &strip)) return nullptr;
    if (cx <= 0) cx = strip.height;
    if (cx > strip.width) return nullptr;
    if (mask == CLR_DEFAULT) mask = ColourOf(strip.argb[0]);
    // The colour depth of the file, for what the list says of itself.
    const uint8_t* h = p + (n >= 14 && p[0] == 'B' && p[1] == 'M' ? 14 : 0);
    int bits = h[14] | h[15] << 8;
    // For example, a 24-bit file yields ILC_COLOR24. An unmasked list of that depth then flattens
    // its images onto black in Kept.
    UINT depth = bits <= 4 ? ILC_COLOR4 : bits <= 8 ? ILC_COLOR8 : bits <= 16 ? ILC_COLOR16 : bits <= 24 ? ILC_COLOR24 : ILC_COLOR32;
    // The initial count and the grow value are passed through, but ImageList_Create ignores both.
    HIMAGELIST list = ImageList_Create(cx, strip.height, depth | (mask != CLR_NONE ? ILC_MASK : 0), strip.width / cx, grow);
    if (!list) return nullptr;
    // The lock is taken only after ImageList_Create returns, because that function takes ListsLock
    // itself and std::mutex is not recursive.
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    // The entry is erased directly rather than through ImageList_Destroy, which would try to take
    // the lock already held here.
    if (AddStripLocked(*l, strip, nullptr, mask) < 0) {
        Lists().erase(list);
        return nullptr;
    }
    return list;
}

}  // namespace winlayer::ui

using namespace winlayer::ui;

// Sizes must be 1..4096, and the initial and grow counts are ignored because images are kept in a
// growing vector. The handle comes from the model under its own lock, which is released before
// ListsLock is taken, keeping the order stated above.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int) {
    if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096) return nullptr;
    HIMAGELIST h;
    {
        Guard g(Lock());
        h = reinterpret_cast<HIMAGELIST>(NewHandleValue());
    }
    std::lock_guard<std::mutex> g(ListsLock());
    // operator[] inserts a fresh entry with no images, no overlays and bk CLR_NONE.
    ImageListData& l = Lists()[h];
    l.cx = cx;
    l.cy = cy;
    l.flags = flags;
    return h;
}

// Only this list's entry is erased. FALSE means the handle was not a list.
BOOL ImageList_Destroy(HIMAGELIST list) {
    std::lock_guard<std::mutex> g(ListsLock());
    return Lists().erase(list) ? TRUE : FALSE;
}

// Bitmaps are read before ListsLock is taken, so that the registry's lock is never taken while the
// list lock is held. The mask bitmap matters only for an ILC_MASK list. Returns the index of the
// first image added, or -1.
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
    if (!image) return -1;
    Pixels strip = BitmapPixels(image), maskPx;
    if (mask) maskPx = BitmapPixels(mask);
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    return l ? AddStripLocked(*l, strip, mask ? &maskPx : nullptr, CLR_NONE) : -1;
}

// The colour key applies only to an ILC_MASK list. With CLR_DEFAULT it is the upper-left pixel's
// colour, and an empty strip falls through to AddStripLocked, which rejects it.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask) {
    if (!image) return -1;
    Pixels strip = BitmapPixels(image);
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    if (!l) return -1;
    if (mask == CLR_DEFAULT && !strip.argb.empty()) mask = ColourOf(strip.argb[0]);
    return AddStripLocked(*l, strip, nullptr, mask);
}

// A copy of the list's settings with no images lets AddStripLocked cut the strip at the same size
// and flags, appending at index 0. Only that first image replaces image i, and any further images
// in the strip are dropped.
BOOL ImageList_Replace(HIMAGELIST list, int i, HBITMAP image, HBITMAP mask) {
    if (!image) return FALSE;
    Pixels strip = BitmapPixels(image), maskPx;
    if (mask) maskPx = BitmapPixels(mask);
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    if (!l || i < 0 || i >= static_cast<int>(l->images.size())) return FALSE;
    ImageListData one = *l;
    one.images.clear();
    if (AddStripLocked(one, strip, mask ? &maskPx : nullptr, CLR_NONE) < 0) return FALSE;
    l->images[i] = std::move(one.images[0]);
    return TRUE;
}

// An index of -1 appends. The lock is dropped while the icon is decoded or rendered, so the list
// is looked up and its range checked again afterwards, since it may have been destroyed or shrunk
// meanwhile. Returns the index written, or -1.
int ImageList_ReplaceIcon(HIMAGELIST list, int i, HICON icon) {
    int cx, cy;
    {
        std::lock_guard<std::mutex> g(ListsLock());
        ImageListData* l = ListLocked(list);
        if (!l || i < -1 || i >= static_cast<int>(l->images.size())) return -1;
        cx = l->cx;
        cy = l->cy;
    }
    Pixels px;
    if (!icon || !IconPixels(icon, cx, cy, &px)) return -1;
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    if (!l || i >= static_cast<int>(l->images.size())) return -1;
    // An icon brings its own mask: a masked list keeps it as it is.
    Pixels kept = Kept(*l, std::move(px));
    if (i == -1) {
        l->images.push_back(std::move(kept));
        return static_cast<int>(l->images.size()) - 1;
    }
    l->images[i] = std::move(kept);
    return i;
}

int ImageList_AddIcon(HIMAGELIST list, HICON icon) { return ImageList_ReplaceIcon(list, -1, icon); }

// Removing image i shifts every later image down by one. Indices handed out earlier, including
// overlay indices, then name different images. An index of -1 empties the list.
BOOL ImageList_Remove(HIMAGELIST list, int i) {
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    if (!l) return FALSE;
    if (i == -1) {
        l->images.clear();
        return TRUE;
    }
    if (i < 0 || i >= static_cast<int>(l->images.size())) return FALSE;
    l->images.erase(l->images.begin() + i);
    return TRUE;
}

int ImageList_GetImageCount(HIMAGELIST list) {
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    return l ? static_cast<int>(l->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    if (!l || !cx || !cy) return FALSE;
    *cx = l->cx;
    *cy = l->cy;
    return TRUE;
}

// Returns the previous colour, or CLR_NONE for an unknown handle. Drawing uses this colour only
// for ILC_MASK lists.
COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF color) {
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    if (!l) return CLR_NONE;
    return std::exchange(l->bk, color);
}

COLORREF ImageList_GetBkColor(HIMAGELIST list) {
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    return l ? l->bk : CLR_NONE;
}

// An image of -1 clears the overlay slot. The index is checked against the current count only at
// the time it is set.
BOOL ImageList_SetOverlayImage(HIMAGELIST list, int image, int overlay) {
    std::lock_guard<std::mutex> g(ListsLock());
    ImageListData* l = ListLocked(list);
    if (!l || overlay < 1 || overlay > 4 || image < -1 || image >= static_cast<int>(l->images.size())) return FALSE;
    l->overlays[overlay] = image;
    return TRUE;
}

// Copies the top-left dx by dy of the image under the lock, where dx and dy of 0 or less, or
// larger than the image, mean the full size. It then composites the overlay and applies the style
// outside the lock. Nothing is rasterised here: the finished pixels are handed to the device
// context as a recorded operation.
BOOL ImageList_DrawEx(HIMAGELIST list, int i, HDC dc, int x, int y, int dx, int dy, COLORREF bk, COLORREF fg, UINT style) {
    auto out = std::make_shared<Pixels>();
    {
        std::lock_guard<std::mutex> g(ListsLock());
        ImageListData* l = ListLocked(list);
        if (!l || i < 0 || i >= static_cast<int>(l->images.size())) return FALSE;
        if (dx <= 0 || dx > l->cx) dx = l->cx;
        if (dy <= 0 || dy > l->cy) dy = l->cy;
        const Pixels& img = l->images[i];
        out->width = dx;
        out->height = dy;
        out->argb.resize(static_cast<size_t>(dx) * dy);
        for (int row = 0; row < dy; ++row)
            memcpy(&out->argb[static_cast<size_t>(row) * dx], &img.argb[static_cast<size_t>(row) * img.width], static_cast<size_t>(dx) * 4);
        // An overlay image drawn over the image.
        int overlay = static_cast<int>((style & ILD_OVERLAYMASK) >> 8);
        if (overlay >= 1 && overlay <= 4 && l->overlays[overlay] >= 0 && l->overlays[overlay] < static_cast<int>(l->images.size())) {
            const Pixels& o = l->images[l->overlays[overlay]];
            for (int row = 0; row < dy; ++row)
                for (int col = 0; col < dx; ++col) {
                    uint32_t& v = out->argb[static_cast<size_t>(row) * dx + col];
                    // Premultiplied "over" on all four channels, including alpha, so a transparent
                    // image pixel under an opaque overlay pixel becomes opaque. The overlay's
                    // top-left dx by dy is used at the same positions.
                    uint32_t ov = o.argb[static_cast<size_t>(row) * o.width + col], a = ov >> 24, r = 0;
                    for (int shift = 0; shift < 32; shift += 8)
                        r |= std::min<uint32_t>((ov >> shift & 0xFF) + (v >> shift & 0xFF) * (255 - a) / 255, 255) << shift;
                    v = r;
                }
        }
        // The list's bk defaults to CLR_NONE, so a plain draw leaves transparent pixels
        // transparent.
        if (bk == CLR_DEFAULT) bk = l->bk;
        if (!Masked(*l)) bk = CLR_NONE;  // nothing of it is transparent
    }
    // Any non-zero alpha counts as image, so partly transparent pixels are black in the mask.
    if (style & ILD_MASK) {
        // The mask: black where the image is, white where it is transparent.
        for (uint32_t& v : out->argb) v = (v >> 24) ? 0xFF000000u : 0xFFFFFFFFu;
    } else {
        // ILD_IMAGE flattens onto black and ignores bk. Otherwise bk fills the transparent parts
        // unless ILD_TRANSPARENT is given.
        if (style & ILD_IMAGE) {
            for (uint32_t& v : out->argb) v = Over(v, 0xFF000000u);
        } else if (!(style & ILD_TRANSPARENT) && bk != CLR_NONE) {
            for (uint32_t& v : out->argb) v = Over(v, Opaque(bk));
        }
        // ILD_BLEND50 wins when both blend bits are set. fg CLR_DEFAULT means the highlight
        // colour, and CLR_NONE means no blend.
        int percent = (style & ILD_BLEND50) ? 50 : (style & ILD_BLEND25) ? 25 : 0;
        if (percent && fg != CLR_NONE) {
            uint32_t f = Opaque(fg == CLR_DEFAULT ? GetSysColor(COLOR_HIGHLIGHT) : fg);
            for (uint32_t& v : out->argb) v = Blend(v, f, percent);
        }
    }
    winlayer::gdi::DrawOp op;
    op.kind = winlayer::gdi::DrawOp::Image;
    op.rect = {x, y, x + out->width, y + out->height};
    // The image index goes in the high 32 bits and the style in the low 32 bits: image 3 with
    // style 1 gives 0x300000001.
    op.value = static_cast<uint64_t>(i) << 32 | style;
    op.image = list;
    op.pixels = std::move(out);
    RecordDrawOp(dc, std::move(op));
    return TRUE;
}

BOOL ImageList_Draw(HIMAGELIST list, int i, HDC dc, int x, int y, UINT style) {
    // Full size, the list's background and the highlight colour as the blend target.
    return ImageList_DrawEx(list, i, dc, x, y, 0, 0, CLR_DEFAULT, CLR_DEFAULT, style);
}

// The new icon gets a copy of the list's cx by cy premultiplied pixels. They are registered as
// made pixels, so ImagePixels returns them for any requested size. The flags argument is ignored.
HICON ImageList_GetIcon(HIMAGELIST list, int i, UINT) {
    Pixels px;
    {
        std::lock_guard<std::mutex> g(ListsLock());
        ImageListData* l = ListLocked(list);
        if (!l || i < 0 || i >= static_cast<int>(l->images.size())) return nullptr;
        px = l->images[i];
    }
    HICON icon;
    {
        Guard g(Lock());
        icon = reinterpret_cast<HICON>(NewHandleValue());
    }
    RegisterPixels(icon, std::move(px), true);
    return icon;
}

HIMAGELIST ImageList_LoadImageA(HINSTANCE instance, LPCSTR name, int cx, int grow, COLORREF mask, UINT type, UINT flags) {
    // Only bitmap resources are supported; icons, cursors and files give null.
    if (type != IMAGE_BITMAP || (flags & LR_LOADFROMFILE)) return nullptr;
    ResourceBytes b;
    if (!FindResourceBytes(instance, RT_BITMAP, name, &b)) return nullptr;
    return ImageListFromBitmapBytes(b.data, b.size, cx, grow, mask);
}
