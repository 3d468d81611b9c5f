// Word lists for tests written readably: '|' stands for the byte 0x01 that
// ends a word and ';' for the byte 0x02 that ends its count, so
// L("free|2;money|11;") is the WordList text of free twice and money 11 times.
#pragma once

#include <string>

inline std::string L(std::string text) {
    for (char& c : text) c = c == '|' ? '\x01' : c == ';' ? '\x02' : c;
    return text;
}
