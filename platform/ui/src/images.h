// Icons and bitmaps as pixels for drawing: the resource bytes behind a
// handle, decoded when first asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace winlayer::ui {

struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> argb;  // premultiplied, rows from the top (cairo's ARGB32)
};

// The bytes stay where they are (resources of a loaded module); icon bytes
// are an icon file, bitmap bytes a device-independent bitmap.
void RegisterImageBytes(const void* handle, const uint8_t* data, size_t size, bool icon);
void RegisterSystemIcon(const void* handle, int id);
// IDI_* of a system icon, 0 for others.
int SystemIconOf(const void* handle);
// The pixels of an icon (the image nearest iconSize, scaled to 16 or 32) or
// of a bitmap; null when the handle has none or they do not decode.
std::shared_ptr<const Pixels> ImagePixels(const void* handle, int iconSize = 32);

// Pixels made here (an image list's icons, a bitmap made from bits): drawn as
// an icon (scaled to where it is drawn) or as a bitmap.
void RegisterPixels(const void* handle, Pixels pixels, bool icon);
// Forgets pixels registered with RegisterPixels (resource images stay).
void ForgetPixels(const void* handle);

bool DecodeDib(const uint8_t* p, size_t n, bool iconImage, Pixels* out);
bool DecodeIco(const uint8_t* p, size_t n, int want, Pixels* out);
bool DecodePng(const uint8_t* p, size_t n, Pixels* out);
// Nearest-neighbour scaling.
Pixels Scaled(const Pixels& in, int width, int height);

}  // namespace winlayer::ui
