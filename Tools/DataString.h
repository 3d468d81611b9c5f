// CDataString: the growing character buffer of the mail model.
//
// Text mode: `buffer` holds a NUL-terminated text of `length` bytes and
// `writePos` points at its NUL; while the buffer is open, `capacity` is at
// least `length` + 1. An append that would leave fewer than 100 bytes of
// reserve grows the block by `growStep` plus the appended length.
// Finish() shrinks the block to its text and closes it (`writePos` null);
// the next Add() reopens it.
//
// Data mode (SetData): `buffer` holds `capacity` bytes of binary data
// followed by two NUL bytes, `hasData` is 1 and `length` is 0.
//
// Growth is checked: a block that cannot be enlarged (or whose size would
// pass INT_MAX) leaves the buffer as it was and throws std::bad_alloc.
#pragma once

#include <cstddef>

class CDataString {
public:
    CDataString();                               // Reset()
    CDataString(int initialSize, int growStep);  // Init()
    ~CDataString();
    CDataString(const CDataString&) = delete;
    CDataString& operator=(const CDataString&) = delete;

    // Frees an owned block and starts an empty text in a new one.
    char* Init(int initialSize, int growStep);
    // Init(10240, 10240).
    void Reset();
    // Appends a NUL-terminated text; a null text counts as empty.
    void Add(const char* text);
    // Appends len bytes of text (no NUL among them).
    void Add(const char* text, size_t len);
    // Appends printf-style formatted text of any length. Failures are
    // traced with LogMessage and append nothing.
    void AddFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Ends appending and shrinks the block to the text.
    char* Finish();
    // Enlarges the block by n bytes.
    void Grow(int n);
    // Replaces the contents with len bytes of binary data. Returns len.
    int SetData(int len, const char* bytes);
    // Frees an owned block; the object then holds an empty text again on
    // the next Add().
    void FreeBuffer();

    // The text, or the data of data mode; never null after construction.
    const char* GetText() const { return buffer ? buffer : ""; }
    // Byte count of the contents: the data length in data mode, else the
    // text length.
    int GetSize() const { return hasData ? capacity : length; }

    int ownsBuffer = 0;
    char* writePos = nullptr;
    unsigned char hasData = 0;
    char* buffer = nullptr;
    int capacity = 0;
    int length = 0;
    int initialSize = 0;
    int growStep = 0;

private:
    void Resize(size_t newCapacity);
};
