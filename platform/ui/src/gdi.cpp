// A small GDI: device contexts that record text, colours and fills; brushes,
// pens, fonts, bitmaps and palettes as handles with their attributes; system
// colours and metrics; and the user32 text helpers.
#include <wingdi.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "display.h"
#include "imagelist.h"
#include "images.h"
#include "model.h"
#include "text.h"
#include "winlayer/gdi.h"

namespace winlayer::ui {
namespace {

// Every handle that CreateSolidBrush, CreatePen, CreateFontIndirectA, the bitmap makers and the
// palette makers return is a key in Objects() that maps to one of these records.
enum class Kind { Brush, Pen, Font, Bitmap, Palette };
struct GdiObject {
    Kind kind;
    // For brushes and pens this is the fill or line colour. Fonts, bitmaps and palettes leave it
    // at zero.
    COLORREF color = 0;
    // A brush's lbStyle or a pen's style. NullObjectLocked compares it with PS_NULL for pens and
    // with BS_NULL for every other kind.
    int style = 0;
    // For bitmaps these are the pixel size and bits per pixel. A font keeps its character height
    // in height, and a pen keeps its width in width.
    int width = 0, height = 0, bits = 24;
    // The entries of a palette, or the colour table read from a bitmap file. GetDIBColorTable
    // reads them back.
    std::vector<PALETTEENTRY> palette;
    // Set for stock objects and system-colour brushes, so DeleteObject reports success but keeps
    // them. Their handles stay cached and usable.
    bool stock = false;
    // Fonts.
    std::string face;
    int weight = FW_NORMAL;
    bool italic = false, underline = false;
};

// The state of one HDC. The attributes here are copied into each DrawOp when it is recorded, so
// changing them later does not alter ops already drawn.
struct DeviceContext {
    HWND hwnd = nullptr;
    // Set by CreateCompatibleDC and CreateRecordingDC. GetDC and GetWindowDC clear it.
    bool memory = false;
    bool window = false;  // GetWindowDC: the whole window, its menu bar included
    COLORREF text = 0;
    // The background starts white and the text colour black, with the opaque background mode.
    COLORREF bk = 0xFFFFFF;
    int bkMode = OPAQUE;
    HGDIOBJ brush = nullptr, pen = nullptr, font = nullptr, bitmap = nullptr;
    HPALETTE palette = nullptr;
    POINT pos{};
    // Set only through SetPaintClip. IntersectClipRect does not change it.
    RECT clip{};
    // The ops drawn so far. ReleaseDC hands them to the window, and Recorded returns a copy.
    std::vector<gdi::DrawOp> ops;
    // The stack that SaveDC pushes. Each entry is a copy of the context with its own ops and saved
    // cleared.
    std::vector<DeviceContext> saved;
};

// The map is allocated once and never deleted, so calls made while other statics are being
// destroyed still find it.
std::map<HGDIOBJ, GdiObject>& Objects() {
    static auto* m = new std::map<HGDIOBJ, GdiObject>;
    return *m;
}
std::map<HDC, DeviceContext>& Contexts() {
    static auto* m = new std::map<HDC, DeviceContext>;
    return *m;
}

// Stores the record under the handle NewHandleValue returns. Callers in this file hold the lock.
HGDIOBJ NewObjectLocked(GdiObject o) {
    HGDIOBJ h = reinterpret_cast<HGDIOBJ>(NewHandleValue());
    Objects()[h] = o;
    return h;
}

// Returns null for a handle that no GetDC, GetWindowDC, CreateCompatibleDC or CreateRecordingDC
// made, or one already released or deleted. Every caller treats that as failure or does nothing.
DeviceContext* DcLocked(HDC dc) {
    auto it = Contexts().find(dc);
    return it == Contexts().end() ? nullptr : &it->second;
}

// Indexed by a COLOR_ index. GetSysColor, GetSysColorBrush and the (HBRUSH)(index + 1) form in
// BrushColorLocked all read it.
const COLORREF kSysColors[] = {
    0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000, 0x000000, 0x000000,
    0xB4B4B4, 0xFCF7F4, 0xABABAB, 0xFF9933, 0xFFFFFF, 0xF0F0F0, 0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000,
    0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000, 0xE1FFFF};

// The first request for an index creates the object, and later requests return the same handle.
// The cache pointer is never freed.
HGDIOBJ StockLocked(int index) {
    static std::map<int, HGDIOBJ>* stock = new std::map<int, HGDIOBJ>;
    auto it = stock->find(index);
    if (it != stock->end()) return it->second;
    GdiObject o{Kind::Brush};
    o.stock = true;
    switch (index) {
        case WHITE_BRUSH: o.color = 0xFFFFFF; break;
        case LTGRAY_BRUSH: o.color = 0xC0C0C0; break;
        case GRAY_BRUSH: o.color = 0x808080; break;
        case DKGRAY_BRUSH: o.color = 0x404040; break;
        case BLACK_BRUSH: o.color = 0; break;
        case NULL_BRUSH: o.style = BS_NULL; break;
        case WHITE_PEN: o.kind = Kind::Pen; o.color = 0xFFFFFF; break;
        case BLACK_PEN: o.kind = Kind::Pen; break;
        case NULL_PEN: o.kind = Kind::Pen; o.style = PS_NULL; break;
        case DEFAULT_PALETTE: o.kind = Kind::Palette; break;
        // Any index not listed above, SYSTEM_FONT included, gets a font record.
        default:
            // The dialog font stands in for every stock font.
            o.kind = Kind::Font;
            o.face = "MS Sans Serif";
            o.height = 11;
            break;
    }
    HGDIOBJ h = NewObjectLocked(o);
    (*stock)[index] = h;
    return h;
}

COLORREF BrushColorLocked(HBRUSH b) {
    // (HBRUSH)(COLOR_xxx + 1) names a system colour.
    uintptr_t v = reinterpret_cast<uintptr_t>(b);
    // The system-colour form is recognised by value alone: for example, (HBRUSH)(COLOR_WINDOW + 1)
    // is 6, which reads kSysColors[5]. A handle that is neither gives CLR_INVALID.
    if (v >= 1 && v <= 25) return kSysColors[v - 1];
    auto it = Objects().find(b);
    return it == Objects().end() ? CLR_INVALID : it->second.color;
}

// A new context starts with stock white brush, black pen and system font selected. NewDcLocked
// does not check that hwnd names a window.
HDC NewDcLocked(HWND hwnd, bool memory) {
    HDC h = reinterpret_cast<HDC>(NewHandleValue());
    DeviceContext dc;
    dc.hwnd = hwnd;
    dc.memory = memory;
    dc.brush = StockLocked(WHITE_BRUSH);
    dc.pen = StockLocked(BLACK_PEN);
    dc.font = StockLocked(SYSTEM_FONT);
    Contexts()[h] = dc;
    return h;
}

// Gives otherwise for an unknown or deleted handle, or for one whose style equals BS_NULL. PatBlt
// and Rectangle use it this way to pick the default fill and line colours.
COLORREF ObjectColorLocked(HGDIOBJ h, COLORREF otherwise) {
    auto it = Objects().find(h);
    if (it == Objects().end() || it->second.style == BS_NULL) return otherwise;
    return it->second.color;
}

bool NullObjectLocked(HGDIOBJ h) {
    auto it = Objects().find(h);
    return it != Objects().end() && it->second.style == (it->second.kind == Kind::Pen ? PS_NULL : BS_NULL);
}

// Stamps the op with the context's window, clip, colours and background mode as they are now. Only
// text ops get the selected font's face, absolute height, weight, italic and underline.
void RecordLocked(DeviceContext* d, gdi::DrawOp op) {
    op.hwnd = d->hwnd;
    op.clip = d->clip;
    op.textColor = d->text;
    op.bkColor = d->bk;
    op.bkMode = d->bkMode;
    if (op.kind == gdi::DrawOp::Text) {
        auto it = Objects().find(d->font);
        if (it != Objects().end()) {
            op.face = it->second.face;
            op.height = std::abs(it->second.height);
            op.weight = it->second.weight;
            op.italic = it->second.italic;
            op.underline = it->second.underline;
        }
    }
    d->ops.push_back(std::move(op));
}

// Fails, leaving *out untouched, unless the handle is a live font. The height it gives is at least
// 1.
bool FontObjectLocked(HGDIOBJ h, text::Font* out) {
    auto it = Objects().find(h);
    if (it == Objects().end() || it->second.kind != Kind::Font) return false;
    *out = {it->second.face, std::max(1, std::abs(it->second.height)), it->second.weight, it->second.italic,
            it->second.underline};
    return true;
}

// Falls back to the stock-font face at 11 pixels when the context is unknown or its selected font
// handle is gone.
text::Font FontLocked(HDC dc) {
    text::Font f{"MS Sans Serif", 11};
    if (DeviceContext* d = DcLocked(dc)) FontObjectLocked(d->font, &f);
    return f;
}

}  // namespace

// The locked entry point for other files. It answers false for a handle that is not a font.
bool text::FontOfHandle(HFONT font, text::Font* out) {
    Guard g(Lock());
    return FontObjectLocked(font, out);
}

namespace {

text::Font FontOf(HDC dc) {
    Guard g(Lock());
    return FontLocked(dc);
}

// A draw call on an unknown context records nothing, without an error.
void Record(HDC dc, gdi::DrawOp op) {
    Guard g(Lock());
    if (DeviceContext* d = DcLocked(dc)) RecordLocked(d, std::move(op));
}

}  // namespace

HICON IconFromResource(HINSTANCE instance, LPCSTR name);

// Lets other files append an op to a context through the same stamping as the calls here.
void RecordDrawOp(HDC dc, gdi::DrawOp op) { Record(dc, std::move(op)); }

}  // namespace winlayer::ui

using namespace winlayer::ui;
namespace gdi = winlayer::gdi;

namespace winlayer::gdi {
// A memory context that keeps its ops until DeleteDC. Recorded reads them back.
HDC CreateRecordingDC(HWND hwnd) {
    Guard g(Lock());
    return NewDcLocked(hwnd, true);
}
// Returns a copy, so the context can keep drawing while the caller looks at the result.
std::vector<DrawOp> Recorded(HDC dc) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    return d ? d->ops : std::vector<DrawOp>{};
}
// The ops of the last ReleaseDC of a client-area context that drew something.
std::vector<DrawOp> PaintedInto(HWND hwnd) {
    Guard g(Lock());
    WindowPtr w = FindLocked(hwnd);
    return w ? w->painted : std::vector<DrawOp>{};
}
// The name is chosen by the kind's position in this list.
const char* KindName(DrawOp::Kind kind) {
    static const char* const names[] = {"text", "fill", "frame", "line", "blit", "icon", "edge", "focus", "framecontrol", "image"};
    return names[kind];
}
COLORREF BrushColor(HBRUSH brush) {
    Guard g(Lock());
    return BrushColorLocked(brush);
}
}  // namespace winlayer::gdi

// An index outside the table gives 0.
DWORD GetSysColor(int index) {
    return index >= 0 && index < static_cast<int>(std::size(kSysColors)) ? kSysColors[index] : 0;
}

// Keeps its own cache, apart from the stock objects, so each index always maps to one brush. An
// out-of-range index gets a black brush that is cached too.
HBRUSH GetSysColorBrush(int index) {
    static std::map<int, HGDIOBJ>* brushes = new std::map<int, HGDIOBJ>;
    Guard g(Lock());
    auto it = brushes->find(index);
    if (it != brushes->end()) return static_cast<HBRUSH>(it->second);
    GdiObject o{Kind::Brush};
    o.stock = true;
    o.color = index >= 0 && index < static_cast<int>(std::size(kSysColors)) ? kSysColors[index] : 0;
    HGDIOBJ h = NewObjectLocked(o);
    (*brushes)[index] = h;
    return static_cast<HBRUSH>(h);
}

// Only the screen size comes from the display. The rest are fixed pixel sizes, and any other index
// gives 0.
int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXSCREEN: return display::ScreenSize().cx;
        case SM_CYSCREEN: return display::ScreenSize().cy;
        case SM_CXICON:
        case SM_CYICON: return 32;
        case SM_CXSMICON:
        case SM_CYSMICON: return 16;
        case SM_CXVSCROLL:
        case SM_CYHSCROLL: return 17;
        case SM_CYCAPTION: return 23;
        case SM_CXBORDER:
        case SM_CYBORDER: return 1;
        case SM_CXEDGE:
        case SM_CYEDGE: return 2;  // a sunken or raised border
        case SM_CYMENU: return 20;
        case SM_CXCURSOR:
        case SM_CYCURSOR: return 32;
    }
    return 0;
}

HBRUSH CreateSolidBrush(COLORREF color) {
    Guard g(Lock());
    GdiObject o{Kind::Brush};
    o.color = color;
    return static_cast<HBRUSH>(NewObjectLocked(o));
}

// Keeps only the colour and style, so hatch styles are stored but draw as the plain colour.
HBRUSH CreateBrushIndirect(const LOGBRUSH* lb) {
    if (!lb) return nullptr;
    Guard g(Lock());
    GdiObject o{Kind::Brush};
    o.color = lb->lbColor;
    o.style = static_cast<int>(lb->lbStyle);
    return static_cast<HBRUSH>(NewObjectLocked(o));
}

HPEN CreatePen(int style, int width, COLORREF color) {
    Guard g(Lock());
    GdiObject o{Kind::Pen};
    o.color = color;
    o.style = style;
    o.width = width;
    return static_cast<HPEN>(NewObjectLocked(o));
}

// Worked examples: an lfHeight of 16 gives 16*13/16 = 13, an lfHeight of -12 gives 12, and 0 falls
// through to 13.
HFONT CreateFontIndirectA(const LOGFONTA* lf) {
    if (!lf) return nullptr;
    Guard g(Lock());
    GdiObject o{Kind::Font};
    // A height below zero is the character height; above, the cell height.
    o.height = lf->lfHeight < 0 ? -lf->lfHeight : lf->lfHeight * 13 / 16;
    if (!o.height) o.height = 13;
    // strnlen stops at LF_FACESIZE, so a face name that fills the array without a terminator is
    // still read safely.
    o.face.assign(lf->lfFaceName, strnlen(lf->lfFaceName, LF_FACESIZE));
    // A weight of 0 means the default weight.
    o.weight = lf->lfWeight ? static_cast<int>(lf->lfWeight) : FW_NORMAL;
    o.italic = lf->lfItalic != 0;
    o.underline = lf->lfUnderline != 0;
    return static_cast<HFONT>(NewObjectLocked(o));
}

HGDIOBJ GetStockObject(int index) {
    Guard g(Lock());
    return StockLocked(index);
}

// A context that still has the deleted object selected keeps the stale handle. Later lookups miss
// it and use the defaults above.
BOOL DeleteObject(HGDIOBJ obj) {
    Guard g(Lock());
    auto it = Objects().find(obj);
    if (it == Objects().end()) return FALSE;
    if (!it->second.stock) Objects().erase(it);
    return TRUE;
}

// Puts the object in the slot for its kind and returns the previous one. It returns null for an
// unknown context or object, and for palettes, which go through SelectPalette.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    auto it = Objects().find(obj);
    if (!d || it == Objects().end()) return nullptr;
    HGDIOBJ* slot = nullptr;
    switch (it->second.kind) {
        case Kind::Brush: slot = &d->brush; break;
        case Kind::Pen: slot = &d->pen; break;
        case Kind::Font: slot = &d->font; break;
        case Kind::Bitmap: slot = &d->bitmap; break;
        case Kind::Palette: return nullptr;
    }
    HGDIOBJ old = *slot;
    *slot = obj;
    return old;
}

// Bitmaps fill a DIBSECTION truncated to size. Brushes give a LOGBRUSH, and palettes give their
// entry count as a WORD. Pens, fonts and any smaller buffer give 0.
int GetObjectA(HGDIOBJ obj, int size, LPVOID out) {
    Guard g(Lock());
    auto it = Objects().find(obj);
    if (it == Objects().end()) return 0;
    const GdiObject& o = it->second;
    if (o.kind == Kind::Bitmap) {
        // With no buffer, the answer is the size a caller needs for a BITMAP.
        if (!out) return sizeof(BITMAP);
        DIBSECTION ds{};
        ds.dsBm.bmWidth = o.width;
        ds.dsBm.bmHeight = o.height;
        ds.dsBm.bmPlanes = 1;
        ds.dsBm.bmBitsPixel = static_cast<WORD>(o.bits);
        // Rows round up to 32 bits: a width of 10 at 24 bits is (240 + 31) / 32 * 4 = 32 bytes.
        ds.dsBm.bmWidthBytes = ((o.width * o.bits + 31) / 32) * 4;
        ds.dsBmih.biSize = sizeof(BITMAPINFOHEADER);
        ds.dsBmih.biWidth = o.width;
        ds.dsBmih.biHeight = o.height;
        ds.dsBmih.biBitCount = static_cast<WORD>(o.bits);
        ds.dsBmih.biClrUsed = static_cast<DWORD>(o.palette.size());
        int n = std::min<int>(size, sizeof ds);
        memcpy(out, &ds, static_cast<size_t>(n));
        return n;
    }
    if (o.kind == Kind::Brush && out && size >= static_cast<int>(sizeof(LOGBRUSH))) {
        LOGBRUSH lb{static_cast<UINT>(o.style), o.color, 0};
        memcpy(out, &lb, sizeof lb);
        return sizeof lb;
    }
    if (o.kind == Kind::Palette && out && size >= 2) {
        WORD n = static_cast<WORD>(o.palette.size());
        memcpy(out, &n, 2);
        return 2;
    }
    return 0;
}

// The source context is ignored. The new context has no window.
HDC CreateCompatibleDC(HDC) {
    Guard g(Lock());
    return NewDcLocked(nullptr, true);
}

// The context's ops and saved states go with it, and nothing is painted.
BOOL DeleteDC(HDC dc) {
    Guard g(Lock());
    return Contexts().erase(dc) ? TRUE : FALSE;
}

// The bitmap has only a size: 24 bits and no pixels.
HBITMAP CreateCompatibleBitmap(HDC, int cx, int cy) {
    Guard g(Lock());
    GdiObject o{Kind::Bitmap};
    o.width = cx;
    o.height = cy;
    return static_cast<HBITMAP>(NewObjectLocked(o));
}

// The bitmap record is stored under the lock, which is then released before the pixels are
// converted and handed to RegisterPixels.
HBITMAP CreateBitmap(int cx, int cy, UINT, UINT bits, const void* data) {
    HBITMAP h;
    {
        Guard g(Lock());
        GdiObject o{Kind::Bitmap};
        o.width = cx;
        o.height = cy;
        o.bits = static_cast<int>(bits);
        h = static_cast<HBITMAP>(NewObjectLocked(o));
    }
    // Given bits: rows from the top, each padded to 16 bits; a set bit of a
    // monochrome bitmap is white.
    if (data && cx > 0 && cy > 0 && cx <= 4096 && cy <= 4096 && (bits == 1 || bits == 24 || bits == 32)) {
        const auto* p = static_cast<const uint8_t*>(data);
        // Each row rounds up to whole 16-bit words. For example, 10 pixels at 1 bit take 2 bytes,
        // and 3 pixels at 24 bits take (72 + 15) / 16 * 2 = 10 bytes.
        size_t stride = (static_cast<size_t>(cx) * bits + 15) / 16 * 2;
        Pixels px;
        px.width = cx;
        px.height = cy;
        px.argb.resize(static_cast<size_t>(cx) * cy);
        for (int y = 0; y < cy; ++y)
            for (int x = 0; x < cx; ++x) {
                const uint8_t* row = p + y * stride;
                uint32_t v;
                // Bits run from the most significant bit of each byte. Colour formats read blue,
                // green, red from each pixel's first three bytes and set alpha to 0xFF.
                if (bits == 1) v = (row[x / 8] >> (7 - x % 8) & 1) ? 0xFFFFFFFFu : 0xFF000000u;
                else v = 0xFF000000u | row[x * (bits / 8) + 2] << 16 | row[x * (bits / 8) + 1] << 8 | row[x * (bits / 8)];
                px.argb[static_cast<size_t>(y) * cx + x] = v;
            }
        RegisterPixels(h, std::move(px), false);
    }
    return h;
}

namespace winlayer::ui {
// A bitmap handle from the bytes of a .bmp file (with or without its file
// header); null when the header is not a bitmap's.
HBITMAP BitmapFromBytes(const uint8_t* p, size_t n) {
    // The full input, file header included, is what RegisterImageBytes gets. The parsing below
    // works past that header.
    const uint8_t* whole = p;
    size_t wholeSize = n;
    if (n >= 14 && p[0] == 'B' && p[1] == 'M') {
        p += 14;
        n -= 14;
    }
    // 40 bytes is the smallest info header accepted. Anything shorter, or one whose own size field
    // is under 40 or runs past the data, gives null.
    if (n < 40) return nullptr;
    // Reads a little-endian 32-bit value at an offset into the info header.
    auto u32 = [&](size_t o) { return static_cast<uint32_t>(p[o] | p[o + 1] << 8 | p[o + 2] << 16 | static_cast<uint32_t>(p[o + 3]) << 24); };
    uint32_t size = u32(0);
    if (size < 40 || size > n) return nullptr;
    Guard g(Lock());
    GdiObject o{Kind::Bitmap};
    o.width = static_cast<int>(u32(4));
    int32_t height = static_cast<int32_t>(u32(8));
    // A negative height is taken as its absolute value. INT32_MIN has none in int32_t, so it is
    // refused.
    if (height == INT32_MIN) return nullptr;
    o.height = std::abs(height);
    // Bits per pixel sit at offset 14, and the count of colours used sits at offset 32.
    o.bits = p[14] | p[15] << 8;
    uint32_t used = u32(32);
    // With no count given, a palette format gets its full table: 8 bits gives 256 entries, and
    // more than 8 bits gives none.
    size_t colors = used ? used : (o.bits <= 8 ? (1u << o.bits) : 0);
    // Entries start right after the info header, four bytes each, and reading stops at the end of
    // the data even if the count asks for more.
    for (size_t i = 0; i < colors && size + i * 4 + 4 <= n; ++i) {
        const uint8_t* q = p + size + i * 4;
        o.palette.push_back({q[2], q[1], q[0], 0});
    }
    auto h = static_cast<HBITMAP>(NewObjectLocked(o));
    // RegisterImageBytes is called while the lock is still held.
    RegisterImageBytes(h, whole, wholeSize, false);
    return h;
}
}  // namespace winlayer::ui

// Records the destination rectangle, the raster operation and the bitmap selected in the source
// context. The source offset is dropped, and an unknown source leaves the image unset.
BOOL BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int, int, DWORD rop) {
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Blit;
    op.rect = {x, y, x + cx, y + cy};
    op.value = rop;
    Guard g(Lock());
    if (DeviceContext* s = DcLocked(src)) op.image = s->bitmap;
    DeviceContext* d = DcLocked(dst);
    if (!d) return FALSE;
    RecordLocked(d, std::move(op));
    return TRUE;
}

// The source size is ignored, so the blit is recorded at the destination size, as for BitBlt.
BOOL StretchBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int sx, int sy, int, int, DWORD rop) {
    return BitBlt(dst, x, y, cx, cy, src, sx, sy, rop);
}

BOOL PatBlt(HDC dc, int x, int y, int cx, int cy, DWORD rop) {
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Fill;
    op.rect = {x, y, x + cx, y + cy};
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return FALSE;
    // Other raster operations fill with the selected brush, or with white when that brush is
    // null-styled or gone.
    op.value = rop == BLACKNESS ? 0 : rop == WHITENESS ? 0xFFFFFF : ObjectColorLocked(d->brush, 0xFFFFFF);
    RecordLocked(d, std::move(op));
    return TRUE;
}

// These values are fixed and do not follow the display size that GetSystemMetrics reports.
int GetDeviceCaps(HDC, int index) {
    switch (index) {
        case HORZRES: return 1280;
        case VERTRES: return 1024;
        case BITSPIXEL: return 32;
        case PLANES: return 1;
        case NUMCOLORS: return -1;
        case RASTERCAPS: return 0;  // not palette-based
        case LOGPIXELSX:
        case LOGPIXELSY: return 96;
        case SIZEPALETTE: return 0;
    }
    return 0;
}

// Each setter returns the previous value, or CLR_INVALID or 0 for an unknown context, and records
// nothing.
COLORREF SetTextColor(HDC dc, COLORREF color) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return CLR_INVALID;
    COLORREF old = d->text;
    d->text = color;
    return old;
}

COLORREF GetTextColor(HDC dc) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    return d ? d->text : CLR_INVALID;
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return CLR_INVALID;
    COLORREF old = d->bk;
    d->bk = color;
    return old;
}

COLORREF GetBkColor(HDC dc) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    return d ? d->bk : CLR_INVALID;
}

int SetBkMode(HDC dc, int mode) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return 0;
    int old = d->bkMode;
    d->bkMode = mode;
    return old;
}

int GetBkMode(HDC dc) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    return d ? d->bkMode : 0;
}

// A negative len means the text runs to its terminator. The op's rectangle is the text's extent in
// the selected font, measured from (x, y).
BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int len) {
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Text;
    op.text.assign(text ? text : "", text ? static_cast<size_t>(len < 0 ? strlen(text) : len) : 0);
    SIZE s = text::Extent(FontOf(dc), op.text);
    op.rect = {x, y, x + s.cx, y + s.cy};
    // These flags let the recorded op be drawn as a single line with no prefix handling or
    // clipping, whatever its rectangle.
    op.value = DT_NOPREFIX | DT_NOCLIP | DT_SINGLELINE;
    Record(dc, op);
    return TRUE;
}

BOOL ExtTextOutA(HDC dc, int x, int y, UINT options, const RECT* rect, LPCSTR text, UINT len, const INT*) {
    // The opaque rectangle is filled with the background colour before the text is recorded. Other
    // options and the spacing array are ignored.
    if ((options & ETO_OPAQUE) && rect) {
        gdi::DrawOp f;
        f.kind = gdi::DrawOp::Fill;
        f.rect = *rect;
        Guard g(Lock());
        if (DeviceContext* d = DcLocked(dc)) {
            f.value = d->bk;
            RecordLocked(d, std::move(f));
        }
    }
    // With no text, only that fill is recorded.
    return text ? TextOutA(dc, x, y, text, static_cast<int>(len)) : TRUE;
}

BOOL GetTextExtentPoint32A(HDC dc, LPCSTR text, int len, LPSIZE size) {
    // Unlike TextOutA, a negative len here counts as zero characters.
    if (!size) return FALSE;
    *size = text::Extent(FontOf(dc), std::string_view(text ? text : "", text ? static_cast<size_t>(std::max(0, len)) : 0));
    return TRUE;
}

BOOL GetTextMetricsA(HDC dc, LPTEXTMETRICA tm) {
    if (!tm) return FALSE;
    text::Font f = FontOf(dc);
    text::Metrics m = text::FontMetrics(f);
    *tm = TEXTMETRICA{};
    // The other TEXTMETRICA fields stay zero.
    tm->tmHeight = m.height;
    tm->tmAscent = m.ascent;
    tm->tmDescent = m.descent;
    tm->tmAveCharWidth = m.aveWidth;
    tm->tmMaxCharWidth = m.maxWidth;
    tm->tmWeight = f.weight;
    tm->tmItalic = f.italic;
    tm->tmUnderlined = f.underline;
    tm->tmCharSet = 0;  // ANSI
    return TRUE;
}

// Moves the current position without recording anything.
BOOL MoveToEx(HDC dc, int x, int y, LPPOINT old) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return FALSE;
    if (old) *old = d->pos;
    d->pos = {x, y};
    return TRUE;
}

// The op's rectangle holds the start and end points in that order, not a normalised rectangle. The
// position moves even when the null pen skips the recording.
BOOL LineTo(HDC dc, int x, int y) {
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Line;
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return FALSE;
    op.rect = {d->pos.x, d->pos.y, x, y};
    d->pos = {x, y};
    if (NullObjectLocked(d->pen)) return TRUE;
    op.value = ObjectColorLocked(d->pen, 0);
    RecordLocked(d, std::move(op));
    return TRUE;
}

// The inside with the brush, the border with the pen.
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return FALSE;
    gdi::DrawOp op;
    op.rect = {left, top, right, bottom};
    // The fill and the frame share the same rectangle, and each is left out when its object is
    // null-styled.
    if (!NullObjectLocked(d->brush)) {
        op.kind = gdi::DrawOp::Fill;
        op.value = ObjectColorLocked(d->brush, 0xFFFFFF);
        RecordLocked(d, op);
    }
    if (!NullObjectLocked(d->pen)) {
        op.kind = gdi::DrawOp::Frame;
        op.value = ObjectColorLocked(d->pen, 0);
        RecordLocked(d, op);
    }
    return TRUE;
}

// Neither call touches the context. GetPixel always answers white.
COLORREF SetPixel(HDC, int, int, COLORREF color) { return color; }
COLORREF GetPixel(HDC, int, int) { return 0xFFFFFF; }

// Returns the new depth, counting from 1, which RestoreDC takes.
int SaveDC(HDC dc) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return 0;
    DeviceContext copy = *d;
    copy.ops.clear();
    copy.saved.clear();
    d->saved.push_back(copy);
    return static_cast<int>(d->saved.size());
}

BOOL RestoreDC(HDC dc, int saved) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d || d->saved.empty()) return FALSE;
    // A negative level takes the newest save. Level n takes entry n - 1: for example, after three
    // saves, level 2 restores the second and leaves one. A level of 0 wraps to a huge index and
    // fails the check below.
    size_t k = saved < 0 ? d->saved.size() - 1 : static_cast<size_t>(saved - 1);
    if (k >= d->saved.size()) return FALSE;
    DeviceContext s = d->saved[k];
    d->text = s.text;
    d->bk = s.bk;
    d->bkMode = s.bkMode;
    d->brush = s.brush;
    d->pen = s.pen;
    d->font = s.font;
    d->bitmap = s.bitmap;
    d->pos = s.pos;
    // Restoring drops that entry and every later one. The window, clip and palette are not
    // restored.
    d->saved.resize(k);
    return TRUE;
}

// Copies palNumEntries entries.
HPALETTE CreatePalette(const LOGPALETTE* lp) {
    if (!lp) return nullptr;
    Guard g(Lock());
    GdiObject o{Kind::Palette};
    o.palette.assign(lp->palPalEntry, lp->palPalEntry + lp->palNumEntries);
    return static_cast<HPALETTE>(NewObjectLocked(o));
}

// The halftone palette has 256 entries, all zero.
HPALETTE CreateHalftonePalette(HDC) {
    Guard g(Lock());
    GdiObject o{Kind::Palette};
    o.palette.resize(256);
    return static_cast<HPALETTE>(NewObjectLocked(o));
}

// The palette is kept apart from SelectObject's slots and is not checked against Objects().
HPALETTE SelectPalette(HDC dc, HPALETTE pal, BOOL) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return nullptr;
    HPALETTE old = d->palette;
    d->palette = pal;
    return old;
}

UINT RealizePalette(HDC) { return 0; }

// Copies entries from start onward, converting each PALETTEENTRY's red, green and blue into
// RGBQUAD order, and returns how many it copied. With 16 entries, a start of 10 and a count of 10,
// it copies 6.
UINT GetDIBColorTable(HDC dc, UINT start, UINT count, RGBQUAD* colors) {
    Guard g(Lock());
    DeviceContext* d = DcLocked(dc);
    if (!d) return 0;
    auto it = Objects().find(d->bitmap);
    if (it == Objects().end()) return 0;
    const auto& p = it->second.palette;
    UINT k = 0;
    for (UINT i = start; i < p.size() && k < count; ++i, ++k)
        colors[k] = {p[i].peBlue, p[i].peGreen, p[i].peRed, 0};
    return k;
}

// The context's clip is left as it is.
int IntersectClipRect(HDC, int, int, int, int) { return 2; }

// ---- user32 painting ----

HDC GetDC(HWND hwnd) {
    // Each call makes a new client-area context. The window's painted ops change only when
    // ReleaseDC is called with it.
    Guard g(Lock());
    return NewDcLocked(hwnd, false);
}

HDC GetWindowDC(HWND hwnd) {
    Guard g(Lock());
    HDC dc = NewDcLocked(hwnd, false);
    // The window flag sends this context's ops to the menu bar image on release, not to the client
    // image.
    Contexts()[dc].window = true;
    return dc;
}

// The context's own window is used, and the HWND argument is ignored. An unknown context gives 0.
int ReleaseDC(HWND, HDC dc) {
    HWND hwnd;
    bool window;
    std::vector<gdi::DrawOp> ops;
    {
        Guard g(Lock());
        auto it = Contexts().find(dc);
        if (it == Contexts().end()) return 0;
        hwnd = it->second.hwnd;
        window = it->second.window;
        // The ops are moved out and the context erased under the lock, so display::Painted runs
        // without it. The lock is then taken again to store the ops.
        ops = std::move(it->second.ops);
        Contexts().erase(it);
    }
    // On a display the drawing is put into the window's image here, on the drawing thread.
    display::Painted(hwnd, ops, window);
    // A context that drew nothing (one used to measure) leaves the last paint alone.
    Guard g(Lock());
    // Each non-empty release replaces the previous paint of that area; it does not add to it.
    if (WindowPtr w = FindLocked(hwnd); w && !ops.empty()) (window ? w->menuBarPainted : w->painted) = std::move(ops);
    return 1;
}

namespace winlayer::ui {
// Every op recorded after this call carries the clip.
void SetPaintClip(HDC dc, const RECT& clip) {
    Guard g(Lock());
    if (DeviceContext* d = DcLocked(dc)) d->clip = clip;
}
}  // namespace winlayer::ui

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (!rect) return 0;
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Fill;
    op.rect = *rect;
    {
        Guard g(Lock());
        // The colour is looked up under its own lock, which is released before Record, since
        // Record takes the lock itself. An unknown brush records CLR_INVALID.
        op.value = BrushColorLocked(brush);
    }
    Record(dc, op);
    return 1;
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (!rect) return 0;
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Frame;
    op.rect = *rect;
    {
        Guard g(Lock());
        op.value = BrushColorLocked(brush);
    }
    Record(dc, op);
    return 1;
}

int DrawTextA(HDC dc, LPCSTR text, int len, LPRECT rect, UINT format) {
    std::string t(text ? text : "", text ? static_cast<size_t>(len < 0 ? strlen(text) : len) : 0);
    // Measuring writes the computed rectangle back, returns its height and records nothing.
    if (format & DT_CALCRECT) {
        if (!rect) return 0;
        *rect = text::Measure(FontOf(dc), t, *rect, format);
        return rect->bottom - rect->top;
    }
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Text;
    op.text = t;
    if (rect) op.rect = *rect;
    op.value = format;
    text::Font f = FontOf(dc);
    Record(dc, op);
    // The returned height is the measured text's bottom less the rectangle's top, or one line of
    // the font when there is no rectangle.
    return rect ? text::Measure(f, t, *rect, format).bottom - rect->top : text::FontMetrics(f).height;
}

namespace {
// The kind-specific flags are packed into value, with the first argument in the high bits and the
// low 16 bits of the second below them.
BOOL RecordShape(HDC dc, const RECT* rect, gdi::DrawOp::Kind kind, uint64_t value) {
    if (!rect) return FALSE;
    gdi::DrawOp op;
    op.kind = kind;
    op.rect = *rect;
    op.value = value;
    Record(dc, op);
    return TRUE;
}
}  // namespace

BOOL DrawFocusRect(HDC dc, const RECT* rect) { return RecordShape(dc, rect, gdi::DrawOp::Focus, 0); }

BOOL DrawEdge(HDC dc, LPRECT rect, UINT edge, UINT flags) {
    // For example, EDGE_SUNKEN with BF_RECT packs to 0xA000F. The shrink below happens after
    // recording, so the op keeps the full rectangle.
    if (!RecordShape(dc, rect, gdi::DrawOp::Edge, static_cast<uint64_t>(edge) << 16 | (flags & 0xFFFF))) return FALSE;
    if (flags & BF_ADJUST) {
        // Each border is two pixels wide where it has an inner and an outer line.
        int w = ((edge & 0x3) ? 1 : 0) + ((edge & 0xC) ? 1 : 0);
        // EDGE_SUNKEN has both outer (0x3) and inner (0xC) bits, so each flagged side moves in 2
        // pixels. BDR_RAISEDOUTER alone moves it 1 pixel.
        if (flags & BF_LEFT) rect->left += w;
        if (flags & BF_TOP) rect->top += w;
        if (flags & BF_RIGHT) rect->right -= w;
        if (flags & BF_BOTTOM) rect->bottom -= w;
    }
    return TRUE;
}

// The frame type goes in the high bits and the state's low 16 bits in the low ones. Nothing else
// is drawn.
BOOL DrawFrameControl(HDC dc, LPRECT rect, UINT type, UINT state) {
    return RecordShape(dc, rect, gdi::DrawOp::FrameControl, static_cast<uint64_t>(type) << 16 | (state & 0xFFFF));
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT, HBRUSH, UINT) {
    gdi::DrawOp op;
    op.kind = gdi::DrawOp::Icon;
    // A width or height of 0 or less becomes 32. The icon handle itself is the op's value.
    op.rect = {x, y, x + (cx > 0 ? cx : 32), y + (cy > 0 ? cy : 32)};
    op.value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(icon));
    Record(dc, op);
    // A null icon is still recorded but reports failure.
    return icon != nullptr;
}

// The icon is always drawn at 32 by 32.
BOOL DrawIcon(HDC dc, int x, int y, HICON icon) { return DrawIconEx(dc, x, y, icon, 32, 32, 0, nullptr, DI_NORMAL); }

// ---- text helpers ----

int wvsprintfA(LPSTR buf, LPCSTR format, va_list args) {
    if (!buf || !format) return 0;
    // The buffer of wsprintf holds at most 1024 characters.
    int n = vsnprintf(buf, 1025, format, args);
    // vsnprintf gets 1025 bytes, 1024 characters plus the terminator. Output of 2000 characters
    // keeps the first 1024 and returns 1024, and an encoding error returns 0.
    return n < 0 ? 0 : std::min(n, 1024);
}

int wsprintfA(LPSTR buf, LPCSTR format, ...) {
    va_list a;
    va_start(a, format);
    int n = wvsprintfA(buf, format, a);
    va_end(a);
    return n;
}

namespace {
// Windows-1252 letters beyond ASCII: upper 0xC0-0xDE (not 0xD7), lower 0xE0-0xFE (not 0xF7).
unsigned char Upper1252(unsigned char c) {
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
    // 0x9A, 0x9C and 0x9E go to 0x8A, 0x8C and 0x8E. 0xFF goes to 0x9F, and 0xDF has no upper case
    // here, so it stays.
    if (c == 0x9A || c == 0x9C || c == 0x9E) return static_cast<unsigned char>(c - 16);
    if (c == 0xFF) return 0x9F;
    return c;
}
unsigned char Lower1252(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
    if (c == 0x8A || c == 0x8C || c == 0x8E) return static_cast<unsigned char>(c + 16);
    if (c == 0x9F) return 0xFF;
    return c;
}
}  // namespace

// A value small enough for IS_INTRESOURCE is one character in the pointer itself. Its low byte is
// converted and returned the same way, and anything else is converted in place up to the
// terminator.
LPSTR CharUpperA(LPSTR text) {
    if (IS_INTRESOURCE(text)) return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(Upper1252(static_cast<unsigned char>(reinterpret_cast<uintptr_t>(text)))));
    for (char* p = text; *p; ++p) *p = static_cast<char>(Upper1252(static_cast<unsigned char>(*p)));
    return text;
}

LPSTR CharLowerA(LPSTR text) {
    if (IS_INTRESOURCE(text)) return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(Lower1252(static_cast<unsigned char>(reinterpret_cast<uintptr_t>(text)))));
    for (char* p = text; *p; ++p) *p = static_cast<char>(Lower1252(static_cast<unsigned char>(*p)));
    return text;
}

// Characters are single bytes. CharNextA stops at the terminator, and CharPrevA stops at start.
LPSTR CharNextA(LPCSTR text) { return const_cast<LPSTR>(text && *text ? text + 1 : text); }
LPSTR CharPrevA(LPCSTR start, LPCSTR text) { return const_cast<LPSTR>(text > start ? text - 1 : start); }
// A byte counts as a letter when isalpha says so, when it has a case partner in the maps above, or
// when it is 0xDF, which has none.
BOOL IsCharAlphaA(CHAR c) {
    unsigned char u = static_cast<unsigned char>(c);
    return isalpha(u) || Upper1252(u) != u || Lower1252(u) != u || u == 0xDF;
}
// Letters plus the ASCII digits.
BOOL IsCharAlphaNumericA(CHAR c) { return IsCharAlphaA(c) || isdigit(static_cast<unsigned char>(c)); }
