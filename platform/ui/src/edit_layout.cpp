// The rows of an edit control. A line longer than the width wraps where its
// last word that fits ends: the word-break procedure (or, without one,
// blanks) says where the word holding the first character beyond the width
// begins; delimiters after the last word stay on its row. A word wider than
// the row is cut where the width ends.
#include "edit_layout.h"

#include <algorithm>
#include <array>
#include <map>

#include "model.h"

namespace winlayer::ui::edit {

namespace {

// Longer texts are measured by the sum of their characters' widths: one
// measurement of a long line would cost as much as the line is long.
constexpr size_t kMeasuredWhole = 256;

bool SameFont(const text::Font& a, const text::Font& b) {
    return a.face == b.face && a.height == b.height && a.weight == b.weight && a.italic == b.italic;
}

// The width of each of the 256 characters in a font.
const std::array<int, 256>& Advances(const text::Font& f) {
    thread_local std::vector<std::pair<text::Font, std::array<int, 256>>> fonts;
    for (auto& [font, widths] : fonts)
        if (SameFont(font, f)) return widths;
    if (fonts.size() > 16) fonts.clear();
    std::array<int, 256> widths{};
    for (int c = 1; c < 256; ++c) widths[c] = text::Extent(f, std::string(1, static_cast<char>(c))).cx;
    fonts.emplace_back(f, widths);
    return fonts.back().second;
}

int Width(const text::Font& f, const std::string& t, size_t from, size_t n) {
    if (n <= kMeasuredWhole) return text::Extent(f, std::string_view(t).substr(from, n)).cx;
    const auto& adv = Advances(f);
    int w = 0;
    for (size_t i = from; i < from + n; ++i) w += adv[static_cast<unsigned char>(t[i])];
    return w;
}

// The most characters from pos to e that fit width, at least one: summed
// character widths find the place, a measurement of the row settles it.
size_t Fit(const text::Font& f, const std::string& t, size_t pos, size_t e, int width) {
    const auto& adv = Advances(f);
    size_t q = pos;
    for (int sum = 0; q < e && sum + adv[static_cast<unsigned char>(t[q])] <= width; ++q) sum += adv[static_cast<unsigned char>(t[q])];
    while (q > pos + 1 && Width(f, t, pos, q - pos) > width) --q;
    while (q < e && Width(f, t, pos, q + 1 - pos) <= width) ++q;
    return std::max(q, pos + 1);
}

// The rows of the line t[s, e) at most width wide.
void WrapLine(const text::Font& f, const std::string& t, size_t s, size_t e, int width, EDITWORDBREAKPROCA proc,
              std::vector<Row>* rows) {
    EDITWORDBREAKPROCA breaks = proc ? proc : DefaultWordBreak;
    std::vector<char> line;  // the procedure gets a copy of the line it may look at as it likes
    size_t pos = s;
    while (e - pos > 1) {
        size_t fit = Fit(f, t, pos, e, width);
        if (fit >= e) break;
        if (line.empty()) {
            line.assign(t.begin() + static_cast<long>(s), t.begin() + static_cast<long>(e));
            line.push_back(0);
        }
        int len = static_cast<int>(e - s);
        auto isDelimiter = [&](size_t at) { return breaks(line.data(), static_cast<int>(at - s), len, WB_ISDELIMITER) != 0; };
        size_t brk;
        if (isDelimiter(fit)) {
            brk = fit;
            while (brk < e && isDelimiter(brk)) ++brk;
            if (brk >= e) break;
        } else {
            int left = breaks(line.data(), static_cast<int>(fit - s) + 1, len, WB_LEFT);
            size_t b = s + static_cast<size_t>(std::clamp(left, 0, len));
            brk = b > pos && b <= fit ? b : fit;
        }
        rows->push_back({pos, brk, true});
        pos = brk;
    }
    rows->push_back({pos, e, false});
}

struct Cached {
    std::string text;
    RECT client;
    DWORD style, exStyle;
    EDITWORDBREAKPROCA proc;
    Layout layout;
};
thread_local std::map<HWND, Cached> t_cache;

}  // namespace

text::Font FontOfControl(HWND hwnd) {
    text::Font f{"MS Sans Serif", 11};
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0));
    if (!font) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    text::FontOfHandle(font, &f);
    return f;
}

int Layout::Shown() const { return std::max(1, static_cast<int>((text.bottom - text.top) / std::max(1, lineH))); }

int Layout::MaxTop() const { return std::max(0, static_cast<int>(rows.size()) - Shown()); }

size_t Layout::RowOf(size_t pos, bool atRowEnd) const {
    auto it = std::upper_bound(rows.begin(), rows.end(), pos, [](size_t p, const Row& r) { return p < r.start; });
    size_t row = it == rows.begin() ? 0 : static_cast<size_t>(it - rows.begin()) - 1;
    if (atRowEnd && row > 0 && rows[row].start == pos && rows[row - 1].wraps) --row;
    return row;
}

int Layout::X(const std::string& t, size_t pos, size_t row) const {
    const Row& r = rows[std::min(row, rows.size() - 1)];
    size_t to = std::clamp(pos, r.start, r.end);
    return Width(font, t, r.start, to - r.start);
}

size_t Layout::PosAt(const std::string& t, size_t row, int x) const {
    const Row& r = rows[std::min(row, rows.size() - 1)];
    // The last position whose left half of the character before it lies left of x.
    size_t lo = 0, hi = r.end - r.start;
    while (lo < hi) {
        size_t mid = (lo + hi + 1) / 2;
        int left = Width(font, t, r.start, mid - 1), right = Width(font, t, r.start, mid);
        if (x >= (left + right) / 2) lo = mid;
        else hi = mid - 1;
    }
    return r.start + lo;
}

int Layout::Shift(const std::string& t, size_t caret, size_t caretRow) const {
    int width = text.right - text.left, x = X(t, caret, caretRow);
    return !wrap && x > width - 2 ? x - width + 2 : 0;
}

int Layout::MaxLeft() const { return std::max(0, widest + 2 - static_cast<int>(text.right - text.left)); }

Layout Lay(HWND hwnd, const std::string& t, EDITWORDBREAKPROCA proc) {
    DWORD style = 0, exStyle = 0;
    RECT client{};
    GetClientRect(hwnd, &client);
    if (WindowPtr w = Find(hwnd)) {
        Guard g(Lock());
        style = w->style;
        exStyle = w->exStyle;
    }
    text::Font font = FontOfControl(hwnd);
    auto hit = t_cache.find(hwnd);
    if (hit != t_cache.end() && hit->second.text == t && EqualRect(&hit->second.client, &client) &&
        hit->second.style == style && hit->second.exStyle == exStyle && hit->second.proc == proc &&
        SameFont(hit->second.layout.font, font))
        return hit->second.layout;

    Layout l;
    l.font = font;
    l.multi = (style & ES_MULTILINE) != 0;
    l.wrap = l.multi && !(style & (ES_AUTOHSCROLL | WS_HSCROLL));
    l.bar = l.multi && (style & WS_VSCROLL);
    l.hbar = l.multi && (style & WS_HSCROLL);
    l.lineH = std::max(1, text::FontMetrics(font).height);
    int border = ((style & WS_BORDER) || (exStyle & WS_EX_CLIENTEDGE)) ? 2 : 0;
    RECT inner = client;
    InflateRect(&inner, -border, -border);
    // With both bars each ends at the other; the corner between them stays empty.
    RECT bars = inner;
    if (l.bar) inner.right = std::max(inner.left, inner.right - GetSystemMetrics(SM_CXVSCROLL));
    if (l.hbar) inner.bottom = std::max(inner.top, inner.bottom - GetSystemMetrics(SM_CYHSCROLL));
    if (l.bar) l.barArea = {bars.left, bars.top, bars.right, inner.bottom};
    if (l.hbar) l.hbarArea = {bars.left, bars.top, inner.right, bars.bottom};
    l.text = {inner.left + 2, inner.top + 1, inner.right - 2, inner.bottom - 1};
    if (l.text.right < l.text.left) l.text.right = l.text.left;
    if (!l.multi) {
        l.rows.push_back({0, t.size(), false});
    } else {
        size_t s = 0;
        for (;;) {
            size_t nl = t.find('\n', s);
            size_t e = nl == std::string::npos ? t.size() : nl;
            size_t end = e > s && t[e - 1] == '\r' ? e - 1 : e;
            if (l.wrap) WrapLine(font, t, s, end, l.text.right - l.text.left, proc, &l.rows);
            else l.rows.push_back({s, end, false});
            if (nl == std::string::npos) break;
            s = nl + 1;
        }
    }
    if (l.hbar)
        for (const Row& r : l.rows) l.widest = std::max(l.widest, Width(font, t, r.start, r.end - r.start));
    if (t_cache.size() > 64) t_cache.clear();
    t_cache[hwnd] = Cached{t, client, style, exStyle, proc, l};
    return l;
}

std::string ShownText(HWND hwnd) {
    WindowPtr w = Find(hwnd);
    if (!w) return {};
    Guard g(Lock());
    std::string t = w->text;
    if (w->style & ES_PASSWORD) t.assign(t.size(), '*');
    return t;
}

Layout LayOut(HWND hwnd) {
    EditData* d = Data<EditData>(hwnd);
    return Lay(hwnd, ShownText(hwnd), d ? d->wordBreak : nullptr);
}

size_t TopRow(const Layout& l, const EditData& d) {
    return l.multi ? std::min(d.top, static_cast<size_t>(l.MaxTop())) : 0;
}

int Shift(const Layout& l, const std::string& t, const EditData& d) {
    if (l.hbar) return std::clamp(d.left, 0, l.MaxLeft());
    return l.Shift(t, d.selEnd, l.RowOf(d.selEnd, d.atRowEnd));
}

}  // namespace winlayer::ui::edit
