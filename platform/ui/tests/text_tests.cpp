// Text as Pango draws it for the windows on a display.
#include <cairo.h>
#include <gtest/gtest.h>
#include <winuser.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "../src/text.h"

namespace text = winlayer::ui::text;

namespace {
// The longest run of dark pixels in one row of what was drawn.
int LongestDarkRun(cairo_surface_t* s) {
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s), stride = cairo_image_surface_get_stride(s);
    int longest = 0;
    for (int y = 0; y < h; ++y) {
        int run = 0;
        for (int x = 0; x < w; ++x) {
            uint32_t px = reinterpret_cast<const uint32_t*>(data + y * stride)[x];
            run = (px & 0xFF) < 128 ? run + 1 : 0;  // the blue channel: black text on white
            longest = std::max(longest, run);
        }
    }
    return longest;
}
}  // namespace

// A word too long for its line is broken without a hyphen that is not in
// it: a word of letters "l", which have no horizontal stroke, drawn in a
// large font shows no dark run wider than one letter's stem, while a hyphen
// of the text's own does show.
TEST(Text, AWordBrokenAcrossLinesGetsNoHyphen) {
    text::Font font{"MS Sans Serif", 40};
    const int stem = 6;  // pixels, with room to spare
    struct Case {
        const char* name;
        std::string text;
        bool dash;
    } cases[] = {
        {"a word of stems broken over lines", std::string(40, 'l'), false},
        {"a hyphen of its own", "ll-ll", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 600);
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text::Draw(cr, font, c.text, RECT{0, 0, 120, 600}, DT_WORDBREAK | DT_NOPREFIX);
        if (c.dash) EXPECT_GT(LongestDarkRun(s), stem + 2);
        else EXPECT_LE(LongestDarkRun(s), stem);
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
}
