// Received header fields: the clauses of one field (from, by, with, id,
// for, via and the date after the ';') and the bracketed IPv4 address of
// its "from" clause.
#pragma once

#include <string>
#include <vector>

class CReceivedHeader {
public:
    // Empties the lists and texts (all but date) and fills them from one
    // Received field's value.
    void Parse(const char* text);

    std::vector<std::string> from;  // and every token before the first keyword
    std::vector<std::string> by;
    std::string via;  // the last token of each of these clauses
    std::vector<std::string> with;
    std::string id;
    std::string date;  // the rest of the value after the ';'
    std::string forText;
};

// The text up to the next CR or LF (or the end); the cursor then skips the
// CR and LF that follow, and is null once the text has ended.
std::string ReadLine(const char** cursor);
// The characters up to the first ')' or ']' (or the end); the cursor moves
// past that character, or stays at the end of the text.
std::string ReadBracketGroup(const char** cursor);
// a.b.c.d out of a text such as "192.0.2.1" or "unknown [192.0.2.1": other
// characters are skipped, a '[' drops the digits before it, ']' ends the
// text. True when exactly three dots were met and no number is above 255.
bool ParseDottedIp(const char* text, int numbers[4]);
// The first "(...)" or "[...]" group of the text that ParseDottedIp accepts.
bool FindBracketedIp(const char* text, int numbers[4]);
