// Text in the fonts the programs name, measured and drawn with Pango. The
// same measurements serve the headless mode and the display, so dialogs have
// one geometry in both.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

typedef struct _cairo cairo_t;

namespace winlayer::ui::text {

struct Font {
    std::string face;
    int height = 11;  // character height in pixels
    int weight = 400;
    bool italic = false, underline = false;
};

// The attributes of a font handle (of the GDI); false for other handles.
bool FontOfHandle(HFONT font, Font* out);

// Windows-1252 and UTF-8; what 1252 lacks becomes '?'.
std::string ToUtf8(std::string_view cp1252);
std::string FromUtf8(std::string_view utf8);

struct Metrics {
    int height = 0, ascent = 0, descent = 0, aveWidth = 0, maxWidth = 0;
};
Metrics FontMetrics(const Font& font);
// The width and height of one line (no prefix handling).
SIZE Extent(const Font& font, std::string_view text);
// Dialog base units of a font: the average width of the letters and the line height.
SIZE BaseUnits(const Font& font);
// What DrawText with DT_CALCRECT gives: the rectangle the text needs.
RECT Measure(const Font& font, std::string_view text, const RECT& rect, UINT format);
// Draws as DrawText does, in the current cairo colour.
void Draw(cairo_t* cr, const Font& font, std::string_view text, const RECT& rect, UINT format);

}  // namespace winlayer::ui::text
