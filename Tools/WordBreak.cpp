// A word-break procedure for edit controls in which only '~' separates words.
#include "Tools.h"

int CALLBACK TildeWordBreakProc(LPSTR text, int position, int length, int code) {
    if (!text || length <= 0) return 0;
    if (position < 0) position = 0;
    if (position > length) position = length;
    char* start = text;
    char* end = text + length;
    char* p = text + position;
    switch (code) {
        case WB_ISDELIMITER: return position < length && *p == '~';
        case WB_RIGHT:
            // Just after the run of '~' that begins at the next '~'.
            while (p < end && *p != '~') p = CharNextA(p);
            if (p >= end) return length;
            while (p < end && *p == '~') p = CharNextA(p);
            return static_cast<int>((p < end ? p : end) - start);
        case WB_LEFT: {
            // Back over '~' and line feeds, then to just after the previous
            // '~' or line feed; a carriage return ends the walk where it is.
            // Every walk stops at the start of the text.
            bool separators = true;
            while (p > start) {
                char* prev = CharPrevA(start, p);
                if (*prev == '\r') return static_cast<int>(prev - start);
                bool separator = *prev == '~' || *prev == '\n';
                if (separators && !separator) separators = false;
                else if (!separators && separator) break;
                p = prev;
            }
            return static_cast<int>(p - start);
        }
    }
    return 0;
}

void SetTildeWordBreak(HWND edit) {
    SendMessageA(edit, EM_SETWORDBREAKPROC, 0, reinterpret_cast<LPARAM>(&TildeWordBreakProc));
}
