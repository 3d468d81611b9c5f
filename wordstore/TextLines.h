// Line-by-line reading of a text held in memory, as the C run time's fgets
// reads a file into a buffer of limit + 1 bytes: a line runs to its line
// feed (included) or, when longer, is cut after limit characters and goes
// on as the next line; a final line without line feed ends at the end of
// the text. Nothing is read outside the text.
#pragma once

#include <cstddef>
#include <string>

// The next line from pos (which moves past it) into line; false at the end.
inline bool NextTextLine(const std::string& text, size_t& pos, size_t limit, std::string& line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    size_t stop = end == std::string::npos ? text.size() : end + 1;
    if (stop - pos > limit) stop = pos + limit;
    line.assign(text, pos, stop - pos);
    pos = stop;
    return true;
}
