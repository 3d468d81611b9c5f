// Where an edit control puts its text: the rows a multi-line edit shows (its
// lines, wrapped at word breaks to the width unless ES_AUTOHSCROLL or
// WS_HSCROLL), the text's rectangle and the scroll bars of WS_VSCROLL and
// WS_HSCROLL. Painting, the keys and the mouse share this one geometry.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "model.h"
#include "text.h"

namespace winlayer::ui::edit {

struct Row {
    size_t start = 0, end = 0;  // end: before the line's CR LF, or where the row wraps
    bool wraps = false;         // the next row goes on with the same line
};

struct Layout {
    text::Font font;
    bool multi = false, wrap = false, bar = false, hbar = false;
    RECT text{};      // the text's rectangle in the client area
    RECT barArea{};   // the vertical scroll bar's (empty without one)
    RECT hbarArea{};  // the horizontal one's
    int lineH = 1;
    int widest = 0;  // the widest row in pixels (with a horizontal bar)
    std::vector<Row> rows;

    int Shown() const;
    int MaxTop() const;
    // The row a position lies in; a position where a row wraps belongs to the
    // next row unless atRowEnd.
    size_t RowOf(size_t pos, bool atRowEnd = false) const;
    // The x of a position from its row's left edge, and the position nearest x in a row.
    int X(const std::string& t, size_t pos, size_t row) const;
    size_t PosAt(const std::string& t, size_t row, int x) const;
    // How far an edit that does not wrap moves its text left to show the caret.
    int Shift(const std::string& t, size_t caret, size_t caretRow) const;
    // How far a horizontal bar can move the text left.
    int MaxLeft() const;
};

// The text is the shown text (asterisks for ES_PASSWORD).
Layout Lay(HWND hwnd, const std::string& text, EDITWORDBREAKPROCA wordBreak);

// The state of an edit control. The caret is the selection's end (selEnd);
// top is the first row shown; atRowEnd puts a caret where a row wraps at the
// end of that row (End, or Up and Down to there) rather than at the next
// row's start; goalX is the x that Up and Down keep while they move.
struct EditData : ControlData {
    size_t selStart = 0, selEnd = 0;
    size_t limit = 0x7FFFFFFE;
    bool modified = false;
    EDITWORDBREAKPROCA wordBreak = nullptr;
    size_t top = 0;
    bool atRowEnd = false;
    int goalX = -1;
    int left = 0;  // pixels the text is moved left, with a horizontal bar
};

// The shown text of an edit (asterisks for ES_PASSWORD) and its layout.
std::string ShownText(HWND hwnd);
Layout LayOut(HWND hwnd);
// The first row shown, kept within the rows.
size_t TopRow(const Layout& l, const EditData& d);
// How far the text is moved left: by the horizontal bar where there is one,
// else as far as the caret needs.
int Shift(const Layout& l, const std::string& t, const EditData& d);
// The font a control draws with.
text::Font FontOfControl(HWND hwnd);

}  // namespace winlayer::ui::edit
