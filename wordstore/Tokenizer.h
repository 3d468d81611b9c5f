// The tokenizer: what a word of a message is, and the small text tools
// that go with it (RTF to text, Received-field tokens, HTML tag stripper).
//
// A word is a maximal run of word characters (ASCII letters and digits,
// ! \ ^ ` | ~ and 0x7F), cut after kMaxWordLength characters; a run made
// only of digits is no word. Every other byte is a delimiter.
#pragma once

#include <cstddef>
#include <string>

const int kMaxWordLength = 258;

bool IsWordDelimiter(unsigned char c);

// Reads the next word of a NUL-terminated text into word, which holds
// kMaxWordLength + 1 bytes, and returns its length (0: an empty word).
// The cursor moves past the word and the character that ended it; it is
// null once the text has ended. The terminating NUL is never consumed.
int NextWord(const char** cursor, bool lowerCase, char* word);
std::string NextWord(const char** cursor, bool lowerCase);

// NextWord over a text that comes in pieces: the words, in order, that
// NextWord reads from the pieces joined, wherever a piece ends. Break()
// stands for one delimiter. Each word goes to emit(context, word, length),
// the word NUL-terminated; a run of digits only comes as "" and 0.
class CWordStream {
public:
    using Emit = void (*)(void* context, const char* word, int length);
    CWordStream(bool lowerCase, Emit emit, void* context)
        : lowerCase_(lowerCase), emit_(emit), context_(context) {}
    void Put(const char* p, size_t n);
    void Break() {
        if (n_ > 0) EmitWord();
    }

private:
    void EmitWord();
    bool lowerCase_;
    Emit emit_;
    void* context_;
    int n_ = 0;
    bool digitsOnly_ = true;
    char word_[kMaxWordLength + 1];
};

// Writes the plain text of an RTF text into out, which holds at least
// strlen(rtf) + 1 bytes.
void RtfToText(const char* rtf, char* out);
// The same over length bytes, in which a zero byte is copied as any other
// byte; out holds at least length bytes and gets no terminator. The number
// of bytes written.
size_t RtfBytesToText(const char* rtf, size_t length, char* out);
int HexDigitValue(char c);

// The next token of a Received field: ";" alone, or a run up to white
// space or ';' in which "(...)" and "[...]" groups are copied whole.
std::string NextReceivedToken(const char** cursor);

// The text lower-cased, with every run from '<' up to and including the
// next '>' removed.
std::string StripHtmlTags(const char* html);
