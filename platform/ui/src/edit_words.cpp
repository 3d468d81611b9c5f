// Caret moves of the edit control: by characters (a CR LF pair is one step)
// and by words, through the control's word-break procedure or, without one,
// at blanks and line ends.
#include <vector>

#include "model.h"

namespace winlayer::ui {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int DefaultWordBreak(LPSTR text, int pos, int len, int code) {
    switch (code) {
        case WB_ISDELIMITER: return pos < len && IsBlank(text[pos]);
        case WB_LEFT:
            while (pos > 0 && IsBlank(text[pos - 1])) --pos;
            while (pos > 0 && !IsBlank(text[pos - 1])) --pos;
            return pos;
        case WB_RIGHT:
            while (pos < len && !IsBlank(text[pos])) ++pos;
            while (pos < len && IsBlank(text[pos])) ++pos;
            return pos;
    }
    return 0;
}

size_t EditCaretMove(const std::string& text, size_t caret, bool right, bool byWord, EDITWORDBREAKPROCA proc) {
    size_t n = text.size();
    if (caret > n) caret = n;
    if (!byWord) {
        if (right) {
            if (caret >= n) return n;
            return caret + (text.compare(caret, 2, "\r\n") == 0 ? 2 : 1);
        }
        if (caret == 0) return 0;
        return caret - (caret >= 2 && text.compare(caret - 2, 2, "\r\n") == 0 ? 2 : 1);
    }
    // The procedure may look at the text as it likes: it gets a copy.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    EDITWORDBREAKPROCA breaks = proc ? proc : DefaultWordBreak;
    int to = breaks(copy.data(), static_cast<int>(caret), static_cast<int>(n), right ? WB_RIGHT : WB_LEFT);
    if (to < 0) return 0;
    return static_cast<size_t>(to) > n ? n : static_cast<size_t>(to);
}

}  // namespace winlayer::ui
