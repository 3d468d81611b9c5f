// Icons and bitmaps of the resources as pixels: the icon file format (its
// directory, then device-independent bitmaps with their AND masks or PNG
// images) and device-independent bitmaps, decoded when first drawn.
#include "images.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace winlayer::ui {

namespace {

// One entry per handle in Sources(). data is a pointer to bytes that are not copied, so they must
// outlive the handle. decoded is filled on first request, and tried stops a failed decode from
// being repeated, because the null result is cached.
struct Source {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool icon = false;
    int system = 0;  // a system icon (IDI_*), drawn by the renderer
    std::shared_ptr<const Pixels> decoded[2];  // icon: 32 and 16 pixels; bitmap: [0]
    bool tried[2] = {false, false};
    bool made = false;  // pixels made here, in decoded[0]
};

std::mutex& ImageLock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<const void*, Source>& Sources() {
    static auto* m = new std::map<const void*, Source>;
    return *m;
}

// Reads little-endian whatever the host. The cast keeps p[3] << 24 out of signed int.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// For example, a = 128 with r = 255 stores red 128.
uint32_t Premultiplied(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

// A colour channel of a bit-field pixel, scaled to 0..255.
uint32_t Channel(uint32_t v, uint32_t mask) {
    if (!mask) return 0;
    // Shifts the field down to its lowest set bit and scales by the field's maximum. With the
    // 5-bit red mask 0x7C00, the shift is 10 and the maximum is 31, so a field of 16 gives 16 *
    // 255 / 31 = 131.
    int shift = __builtin_ctz(mask);
    uint64_t top = mask >> shift;
    return static_cast<uint32_t>(((v & mask) >> shift) * 255 / top);
}

struct PngReader {
    const uint8_t* p;
    size_t left;
};

// Cairo's read callback. A request longer than the bytes left returns an error status instead of
// reading past the buffer.
cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    if (length > r->left) return CAIRO_STATUS_READ_ERROR;
    memcpy(data, r->p, length);
    r->p += length;
    r->left -= length;
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Width (offset 16) and height (offset 20) are big-endian in IHDR and must each be 1..4096 before
// cairo sees the data. out is written only on success.
bool DecodePng(const uint8_t* p, size_t n, Pixels* out) {
    // The size from the header first: the decoder would allocate whatever it says.
    if (n < 24 || memcmp(p, "\x89PNG\r\n\x1a\n", 8) != 0 || memcmp(p + 12, "IHDR", 4) != 0) return false;
    auto be32 = [](const uint8_t* q) { return static_cast<uint32_t>(q[0]) << 24 | q[1] << 16 | q[2] << 8 | q[3]; };
    if (be32(p + 16) == 0 || be32(p + 16) > 4096 || be32(p + 20) == 0 || be32(p + 20) > 4096) return false;
    PngReader r{p, n};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadPng, &r);
    bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
    int width = ok ? cairo_image_surface_get_width(s) : 0, height = ok ? cairo_image_surface_get_height(s) : 0;
    ok = ok && width > 0 && height > 0 && width <= 4096 && height <= 4096;
    if (ok) {
        // Whatever format the file gave (grey, 16 bits a channel), as cairo's ARGB32.
        cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(argb);
        // SOURCE copies the pixels, alpha included, instead of blending them onto the new surface.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, s, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(argb);
        ok = cairo_surface_status(argb) == CAIRO_STATUS_SUCCESS;
        if (ok) {
            out->width = width;
            out->height = height;
            int stride = cairo_image_surface_get_stride(argb);
            const uint8_t* d = cairo_image_surface_get_data(argb);
            out->argb.resize(static_cast<size_t>(width) * height);
            for (int y = 0; y < height; ++y) memcpy(&out->argb[static_cast<size_t>(y) * width], d + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * 4);
        }
        cairo_surface_destroy(argb);
    }
    cairo_surface_destroy(s);
    return ok;
}

bool DecodeDib(const uint8_t* p, size_t n, bool iconImage, Pixels* out) {
    // The 14-byte file header is optional. Headers smaller than 40 bytes are rejected.
    if (n >= 14 && p[0] == 'B' && p[1] == 'M') p += 14, n -= 14;
    if (n < 40) return false;
    uint32_t header = U32(p);
    if (header < 40 || header > n) return false;
    int32_t width = static_cast<int32_t>(U32(p + 4)), height = static_cast<int32_t>(U32(p + 8));
    int bits = U16(p + 14);
    uint32_t compression = U32(p + 16), used = U32(p + 32);
    bool topDown = height < 0;
    if (height == INT32_MIN) return false;
    if (height < 0) height = -height;
    // An icon's stated height covers both the XOR image and the AND mask, so a 32×32 icon says 64.
    if (iconImage) height /= 2;  // the XOR image and the AND mask
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return false;
    if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32))) return false;  // no RLE
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
    // Palette entries apply only to 8 bits or fewer: biClrUsed when it is non-zero and below
    // 2^bits, else 2^bits. For example, 8 bits with 16 used gives 64 palette bytes.
    size_t colors = bits <= 8 ? (used && used < (1u << bits) ? used : (1u << bits)) : 0;
    // Bit fields: the red, green and blue masks follow a plain header or are
    // part of a larger one (with an alpha mask after them).
    uint32_t fields[4] = {0x7C00, 0x03E0, 0x001F, 0};  // 16 bits without them: 5-5-5
    size_t masks = 0;
    if (compression == 3) {
        const uint8_t* m = p + 40;
        // With a 40-byte header, the three masks follow it as 12 extra bytes. Larger headers hold
        // them at offset 40, and from 56 bytes on, alpha is at 52.
        if (header < 52) {
            masks = 12;
            m = p + header;
            if (header + masks > n) return false;
        }
        for (int k = 0; k < 3; ++k) fields[k] = U32(m + 4 * k);
        if (header >= 56) fields[3] = U32(p + 52);
    }
    size_t palette = header + masks;
    if (palette + colors * 4 > n) return false;
    const uint8_t* pixels = p + palette + colors * 4;
    // Rows are padded to 4 bytes: width 10 at 24 bits is 30 bytes, rounded to 32. The 1-bit AND
    // mask of width 10 takes 4 bytes a row.
    size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    size_t maskStride = (static_cast<size_t>(width) + 31) / 32 * 4;
    // Every pixel row, and for icons every mask row, must lie inside the n bytes before anything
    // is read.
    size_t need = pixels - p + stride * height + (iconImage ? maskStride * height : 0);
    if (need > n) return false;
    const uint8_t* mask = pixels + stride * height;
    out->width = width;
    out->height = height;
    out->argb.assign(static_cast<size_t>(width) * height, 0);
    // In a 32-bit BI_RGB image the fourth byte counts as alpha only if some pixel has it non-zero.
    // Otherwise an all-zero fourth byte would make the whole image invisible, so the image is
    // opaque instead.
    bool anyAlpha = fields[3] != 0;
    if (bits == 32 && compression == 0)
        for (int y = 0; y < height && !anyAlpha; ++y)
            for (int x = 0; x < width; ++x)
                if (pixels[y * stride + x * 4 + 3]) {
                    anyAlpha = true;
                    break;
                }
    for (int row = 0; row < height; ++row) {
        // Bottom-up bitmaps store their last row first, but out is always top-down.
        int y = topDown ? row : height - 1 - row;
        const uint8_t* line = pixels + row * stride;
        for (int x = 0; x < width; ++x) {
            uint32_t r, g, b, a = 255;
            if (bits <= 8) {
                int per = 8 / bits;
                // The leftmost pixel is in the high bits. At 4 bits, x = 3 reads byte 1 with shift
                // 0, its low nibble.
                int index = (line[x / per] >> ((per - 1 - x % per) * bits)) & ((1 << bits) - 1);
                // An index outside the palette falls back to entry 0.
                if (static_cast<size_t>(index) >= colors) index = 0;
                const uint8_t* c = p + palette + index * 4;
                b = c[0], g = c[1], r = c[2];
            } else if (bits == 16 || compression == 3) {
                uint32_t v = bits == 16 ? U16(line + x * 2) : U32(line + x * 4);
                r = Channel(v, fields[0]), g = Channel(v, fields[1]), b = Channel(v, fields[2]);
                if (fields[3]) a = Channel(v, fields[3]);
            } else {
                const uint8_t* c = line + x * (bits / 8);
                b = c[0], g = c[1], r = c[2];
                if (bits == 32 && anyAlpha) a = c[3];
            }
            // Icons without an alpha channel take transparency from the AND mask.
            if (iconImage && !anyAlpha && (mask[row * maskStride + x / 8] >> (7 - x % 8) & 1)) a = 0;
            out->argb[static_cast<size_t>(y) * width + x] = Premultiplied(a, r, g, b);
        }
    }
    return true;
}

bool DecodeIco(const uint8_t* p, size_t n, int want, Pixels* out) {
    // Type 1 is an icon and type 2 a cursor. 16-byte directory entries start at offset 6.
    if (n < 6 || U16(p) != 0 || (U16(p + 2) != 1 && U16(p + 2) != 2)) return false;
    int count = U16(p + 4);
    // The entry nearest the wanted size, the deepest colours among equals.
    int best = -1, bestScore = 0;
    for (int i = 0; i < count; ++i) {
        size_t e = 6 + static_cast<size_t>(i) * 16;
        if (e + 16 > n) break;
        // A width byte of 0 means 256. Only the width is compared, and entries whose data run past
        // n are skipped.
        int w = p[e] ? p[e] : 256, bits = U16(p + e + 6);
        uint32_t size = U32(p + e + 8), offset = U32(p + e + 12);
        if (offset > n || size > n - offset) continue;
        // Size distance dominates and colour depth breaks ties. For a wanted 32, a 32-wide 4-bit
        // entry scores 4 and a 48-wide 32-bit one scores -15968. With equal scores the first entry
        // stays.
        int score = -std::abs(w - want) * 1000 + bits;
        if (best < 0 || score > bestScore) best = i, bestScore = score;
    }
    if (best < 0) return false;
    size_t e = 6 + static_cast<size_t>(best) * 16;
    const uint8_t* img = p + U32(p + e + 12);
    size_t size = U32(p + e + 8);
    if (size >= 8 && memcmp(img, "\x89PNG", 4) == 0) return DecodePng(img, size, out);
    return DecodeDib(img, size, true, out);
}

// Nearest-neighbour scaling: shrinking 32 to 16 takes every second pixel of every second row. The
// same size or an empty input is returned unchanged.
Pixels Scaled(const Pixels& in, int width, int height) {
    if ((in.width == width && in.height == height) || in.width <= 0 || in.height <= 0) return in;
    Pixels out;
    out.width = width;
    out.height = height;
    out.argb.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.argb[static_cast<size_t>(y) * width + x] =
                in.argb[static_cast<size_t>(static_cast<int64_t>(y) * in.height / height) * in.width + static_cast<int64_t>(x) * in.width / width];
    return out;
}

// The first registration with bytes wins, and later ones for the same handle are ignored. The
// bytes are referenced, not copied.
void RegisterImageBytes(const void* handle, const uint8_t* data, size_t size, bool icon) {
    std::lock_guard<std::mutex> g(ImageLock());
    Source& s = Sources()[handle];
    if (s.data) return;
    s.data = data;
    s.size = size;
    s.icon = icon;
}

// Replaces whatever the handle had, including bytes and a system id. Made pixels are returned for
// any requested size.
void RegisterPixels(const void* handle, Pixels pixels, bool icon) {
    std::lock_guard<std::mutex> g(ImageLock());
    Source& s = Sources()[handle];
    s = Source{};
    s.icon = icon;
    s.made = true;
    s.decoded[0] = std::make_shared<const Pixels>(std::move(pixels));
    s.tried[0] = s.tried[1] = true;
}

// Only entries made by RegisterPixels are erased, so resource bytes stay registered.
void ForgetPixels(const void* handle) {
    std::lock_guard<std::mutex> g(ImageLock());
    auto it = Sources().find(handle);
    if (it != Sources().end() && it->second.made) Sources().erase(it);
}

// Creates an entry if needed. SystemIconOf returns 0 for handles without one, which IconPixels
// treats as no system icon.
void RegisterSystemIcon(const void* handle, int id) {
    std::lock_guard<std::mutex> g(ImageLock());
    Sources()[handle].system = id;
}

int SystemIconOf(const void* handle) {
    std::lock_guard<std::mutex> g(ImageLock());
    auto it = Sources().find(handle);
    return it == Sources().end() ? 0 : it->second.system;
}

// Icons use the 16 slot when iconSize is 16 or less and the 32 slot otherwise, each decoded once
// and scaled to a square of that size. Bitmaps use slot 0 at their own size, ignoring iconSize.
// Decoding runs under ImageLock, so concurrent callers wait for it.
std::shared_ptr<const Pixels> ImagePixels(const void* handle, int iconSize) {
    std::lock_guard<std::mutex> g(ImageLock());
    auto it = Sources().find(handle);
    if (it == Sources().end()) return nullptr;
    Source& s = it->second;
    if (s.made) return s.decoded[0];
    if (!s.data) return nullptr;
    int slot = s.icon && iconSize <= 16 ? 1 : 0;
    if (!s.tried[slot]) {
        s.tried[slot] = true;
        Pixels px;
        int want = slot ? 16 : 32;
        if (s.icon ? DecodeIco(s.data, s.size, want, &px) : DecodeDib(s.data, s.size, false, &px))
            s.decoded[slot] = std::make_shared<const Pixels>(s.icon ? Scaled(px, want, want) : std::move(px));
    }
    return s.decoded[slot];
}

}  // namespace winlayer::ui
