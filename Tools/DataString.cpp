#include "DataString.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Tools.h"

namespace {
const int kDefaultSize = 10240;
const size_t kReserve = 100;
}  // namespace

CDataString::CDataString() {
    Reset();
}

CDataString::CDataString(int initialSize, int growStep) {
    Init(initialSize, growStep);
}

CDataString::~CDataString() {
    FreeBuffer();
}

char* CDataString::Init(int newInitialSize, int newGrowStep) {
    if (newInitialSize < 1) newInitialSize = 1;
    if (newGrowStep < 0) newGrowStep = 0;
    char* block = static_cast<char*>(malloc(static_cast<size_t>(newInitialSize)));
    if (!block) throw std::bad_alloc();
    FreeBuffer();
    ownsBuffer = 1;
    initialSize = newInitialSize;
    growStep = newGrowStep;
    capacity = newInitialSize;
    length = 0;
    buffer = block;
    writePos = buffer;
    buffer[0] = 0;
    hasData = 0;
    return buffer;
}

void CDataString::Reset() {
    Init(kDefaultSize, kDefaultSize);
}

// Reallocates the block to newCapacity bytes; writePos follows the block.
void CDataString::Resize(size_t newCapacity) {
    if (newCapacity > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
    char* block = static_cast<char*>(realloc(buffer, newCapacity));
    if (!block) throw std::bad_alloc();
    if (writePos) writePos = block + (writePos - buffer);
    buffer = block;
    capacity = static_cast<int>(newCapacity);
}

void CDataString::Add(const char* text) {
    Add(text, text ? strlen(text) : 0);
}

void CDataString::Add(const char* text, size_t textLen) {
    if (!buffer) {
        // Freed: start over with the configured sizes.
        Init(initialSize > 0 ? initialSize : kDefaultSize, growStep);
    }
    if (!writePos) {
        // Finished (or holding data): reopen at the end of the text.
        size_t textEnd = hasData ? 0 : static_cast<size_t>(length);
        writePos = nullptr;
        size_t reopened = static_cast<size_t>(capacity) + textLen + static_cast<size_t>(growStep);
        if (reopened < textEnd + textLen + 1) reopened = textEnd + textLen + 1;
        Resize(reopened);
        writePos = buffer + textEnd;
        *writePos = 0;
        hasData = 0;
        length = static_cast<int>(textEnd);
    }
    if (textLen == 0) return;
    size_t needed = static_cast<size_t>(length) + textLen + kReserve;
    if (static_cast<size_t>(capacity) < needed) {
        // capacity >= length + 1, so this always holds the text and its NUL.
        Resize(static_cast<size_t>(capacity) + static_cast<size_t>(growStep) + textLen);
    }
    memcpy(writePos, text, textLen);
    writePos[textLen] = 0;
    ownsBuffer = 1;
    writePos += textLen;
    length = static_cast<int>(writePos - buffer);
    hasData = 0;
}

void CDataString::AddFormat(const char* format, ...) {
    try {
        char local[2048];
        va_list args;
        va_start(args, format);
        int n = vsnprintf(local, sizeof local, format, args);
        va_end(args);
        if (n < 0) throw std::bad_alloc();
        if (static_cast<size_t>(n) < sizeof local) {
            Add(local, static_cast<size_t>(n));
            return;
        }
        // Longer than the local buffer: format again into a block that fits.
        std::vector<char> big(static_cast<size_t>(n) + 1);
        va_start(args, format);
        vsnprintf(big.data(), big.size(), format, args);
        va_end(args);
        Add(big.data(), static_cast<size_t>(n));
    } catch (...) {
        LogMessage("Fatal error in CDataString::AddFormat");
    }
}

char* CDataString::Finish() {
    if (!buffer) return nullptr;
    size_t size = hasData ? static_cast<size_t>(capacity) + 2 : static_cast<size_t>(length) + 1;
    char* block = static_cast<char*>(realloc(buffer, size));
    if (block) {
        buffer = block;
        // The block is now exactly the text: whoever reopens it must grow it.
        if (!hasData) capacity = static_cast<int>(size);
    }
    writePos = nullptr;
    return buffer;
}

void CDataString::Grow(int n) {
    if (n <= 0 || !buffer) return;
    Resize(static_cast<size_t>(capacity) + static_cast<size_t>(n));
}

int CDataString::SetData(int len, const char* bytes) {
    if (len < 0) len = 0;
    if (static_cast<size_t>(len) + 2 > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
    char* block = static_cast<char*>(malloc(static_cast<size_t>(len) + 2));
    if (!block) throw std::bad_alloc();
    if (len > 0) memcpy(block, bytes, static_cast<size_t>(len));
    block[len] = 0;
    block[len + 1] = 0;
    FreeBuffer();
    ownsBuffer = 1;
    initialSize = len + 2;
    growStep = kDefaultSize;
    length = 0;
    buffer = block;
    writePos = nullptr;
    capacity = len;
    hasData = 1;
    return len;
}

void CDataString::FreeBuffer() {
    if (ownsBuffer == 1 && buffer) free(buffer);
    buffer = nullptr;
    writePos = nullptr;
    ownsBuffer = 0;
    capacity = 0;
    length = 0;
    hasData = 0;
}
