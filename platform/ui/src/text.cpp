// Text measured and drawn with Pango in the free fonts that stand in for the
// programs' fonts ("MS Sans Serif" is Liberation Sans, metric-compatible).
#include "text.h"

#include "winlayer/codepage.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace winlayer::ui::text {

namespace {

// One font map and context for all threads, behind one lock.
std::mutex& PangoMutex() {
    static auto* m = new std::mutex;
    return *m;
}
struct PangoLock {
    std::lock_guard<std::mutex> guard{PangoMutex()};
};

PangoContext* Context() {
    static PangoContext* c = [] {
        // Fontconfig is read here, on this thread, rather than on Pango's own.
        FcInit();
        PangoFontMap* map = pango_cairo_font_map_new();
        PangoContext* ctx = pango_font_map_create_context(map);
        cairo_font_options_t* o = cairo_font_options_create();
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
        pango_cairo_context_set_font_options(ctx, o);
        cairo_font_options_destroy(o);
        pango_cairo_context_set_resolution(ctx, 96);
        return ctx;
    }();
    return c;
}

std::string Family(const std::string& face) {
    std::string f;
    for (char c : face) f += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (f.find("courier") != std::string::npos || f.find("console") != std::string::npos ||
        f.find("consolas") != std::string::npos || f.find("fixed") != std::string::npos)
        return "Liberation Mono";
    if (f.find("times") != std::string::npos || f.find("serif") == 0) return "Liberation Serif";
    return "Liberation Sans";
}

PangoFontDescription* Description(const Font& font) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, Family(font.face).c_str());
    pango_font_description_set_absolute_size(d, std::max(1, font.height) * PANGO_SCALE);
    pango_font_description_set_weight(d, static_cast<PangoWeight>(std::clamp(font.weight, 100, 900)));
    pango_font_description_set_style(d, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return d;
}

std::string Key(const Font& f) {
    return f.face + '\x01' + std::to_string(f.height) + '\x01' + std::to_string(f.weight) + (f.italic ? "i" : "") +
           (f.underline ? "u" : "");
}

// A layout for DrawText's formats: prefixes, tabs, wrapping and alignment.
PangoLayout* MakeLayout(const Font& font, std::string_view text, int width, UINT format) {
    std::string shown;
    int underlineAt = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!(format & DT_NOPREFIX) && c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                shown += '&';
                ++i;
            } else if (i + 1 < text.size()) {
                underlineAt = static_cast<int>(shown.size());
            }
            continue;
        }
        if (format & DT_SINGLELINE && (c == '\r' || c == '\n')) c = ' ';
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        shown += c;
    }
    std::string utf8;
    int underlineByte = -1, underlineEnd = -1;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (static_cast<int>(i) == underlineAt) underlineByte = static_cast<int>(utf8.size());
        utf8 += ToUtf8(std::string_view(&shown[i], 1));
        if (static_cast<int>(i) == underlineAt) underlineEnd = static_cast<int>(utf8.size());
    }
    PangoLayout* l = pango_layout_new(Context());
    PangoFontDescription* d = Description(font);
    pango_layout_set_font_description(l, d);
    pango_font_description_free(d);
    pango_layout_set_text(l, utf8.c_str(), static_cast<int>(utf8.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    // A word broken across lines shows only its own characters: no hyphen
    // of Pango's at the break.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    if (font.underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (underlineByte >= 0) {
        PangoAttribute* a = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
        a->start_index = static_cast<guint>(underlineByte);
        a->end_index = static_cast<guint>(underlineEnd);
        pango_attr_list_insert(attrs, a);
    }
    pango_layout_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
    if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE) && width > 0) {
        pango_layout_set_width(l, width * PANGO_SCALE);
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    } else if ((format & DT_END_ELLIPSIS) && width > 0) {
        pango_layout_set_width(l, width * PANGO_SCALE);
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
    }
    pango_layout_set_alignment(l, (format & DT_CENTER) ? PANGO_ALIGN_CENTER : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
    if (format & DT_EXPANDTABS) {
        // Tabs every eight average characters.
        PangoTabArray* tabs = pango_tab_array_new(1, TRUE);
        int ave = 0;
        {
            PangoFontMetrics* m = pango_context_get_metrics(Context(), pango_layout_get_font_description(l), nullptr);
            ave = pango_font_metrics_get_approximate_char_width(m) / PANGO_SCALE;
            pango_font_metrics_unref(m);
        }
        pango_tab_array_set_tab(tabs, 0, PANGO_TAB_LEFT, std::max(1, ave * 8));
        pango_layout_set_tabs(l, tabs);
        pango_tab_array_free(tabs);
    }
    return l;
}

SIZE LayoutSize(PangoLayout* l) {
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l, &w, &h);
    return {w, h};
}

}  // namespace

std::string ToUtf8(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (unsigned char c : s) {
        char32_t u = Cp1252ToUnicode(c);
        // The bytes the code page leaves undefined show as '?'.
        if (u >= 0x80 && u < 0xA0) u = '?';
        AppendUtf8(o, u);
    }
    return o;
}

std::string FromUtf8(std::string_view s) {
    std::string o;
    o.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        int b = UnicodeToCp1252(NextUtf8(s, i));
        o += b < 0 ? '?' : static_cast<char>(b);
    }
    return o;
}

Metrics FontMetrics(const Font& font) {
    static auto* cache = new std::map<std::string, Metrics>;
    PangoLock g;
    auto it = cache->find(Key(font));
    if (it != cache->end()) return it->second;
    PangoFontDescription* d = Description(font);
    PangoFontMetrics* m = pango_context_get_metrics(Context(), d, nullptr);
    Metrics r;
    r.ascent = (pango_font_metrics_get_ascent(m) + PANGO_SCALE / 2) / PANGO_SCALE;
    r.descent = (pango_font_metrics_get_descent(m) + PANGO_SCALE / 2) / PANGO_SCALE;
    r.height = r.ascent + r.descent;
    r.aveWidth = (pango_font_metrics_get_approximate_char_width(m) + PANGO_SCALE / 2) / PANGO_SCALE;
    r.maxWidth = r.aveWidth * 2;
    pango_font_metrics_unref(m);
    pango_font_description_free(d);
    (*cache)[Key(font)] = r;
    return r;
}

SIZE Extent(const Font& font, std::string_view text) {
    static auto* cache = new std::unordered_map<std::string, SIZE>;
    std::string key = Key(font) + '\x02' + std::string(text);
    {
        PangoLock g;
        auto it = cache->find(key);
        if (it != cache->end()) return it->second;
    }
    int lineHeight = FontMetrics(font).height;
    PangoLock g;
    PangoLayout* l = MakeLayout(font, text, 0, DT_SINGLELINE | DT_NOPREFIX);
    SIZE s = LayoutSize(l);
    g_object_unref(l);
    s.cy = lineHeight;
    if (cache->size() > 20000) cache->clear();
    (*cache)[key] = s;
    return s;
}

SIZE BaseUnits(const Font& font) {
    SIZE letters = Extent(font, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return {(letters.cx / 26 + 1) / 2, FontMetrics(font).height};
}

RECT Measure(const Font& font, std::string_view text, const RECT& rect, UINT format) {
    int lineHeight = FontMetrics(font).height;
    PangoLock g;
    PangoLayout* l = MakeLayout(font, text, rect.right - rect.left, format);
    SIZE s = LayoutSize(l);
    int lines = pango_layout_get_line_count(l);
    g_object_unref(l);
    RECT r = rect;
    r.right = r.left + s.cx;
    r.bottom = r.top + std::max(lineHeight, std::max(1, lines) * lineHeight);
    return r;
}

void Draw(cairo_t* cr, const Font& font, std::string_view text, const RECT& rect, UINT format) {
    PangoLock g;
    int width = rect.right - rect.left;
    PangoLayout* l = MakeLayout(font, text, width, format);
    pango_cairo_update_context(cr, Context());
    pango_layout_context_changed(l);
    SIZE s = LayoutSize(l);
    double x = rect.left, y = rect.top;
    // Alignment of a single unwrapped line within the rectangle.
    if (pango_layout_get_width(l) < 0) {
        if (format & DT_CENTER) x += (width - s.cx) / 2.0;
        else if (format & DT_RIGHT) x += width - s.cx;
    }
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y += ((rect.bottom - rect.top) - s.cy) / 2;
        else if (format & DT_BOTTOM) y += (rect.bottom - rect.top) - s.cy;
    }
    cairo_save(cr);
    if (!(format & DT_NOCLIP)) {
        cairo_rectangle(cr, rect.left, rect.top, width, rect.bottom - rect.top);
        cairo_clip(cr);
    }
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, l);
    cairo_restore(cr);
    g_object_unref(l);
}

}  // namespace winlayer::ui::text

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig and Pango keep caches for the life of the process (also on
// Pango's own threads); the leak checker of every program that measures text
// is told so.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangocairo-1.0.so\nleak:libpangoft2-1.0.so\n"
           "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\n";
}
#endif
