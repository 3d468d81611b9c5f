// NDR 2.0 primitives for the stubs; see rpcndr.h.
#include "rpcndr.h"

namespace {

// Reverses the byte order, for example 0x11223344 to 0x44332211; the reader applies it when the
// sender's integers are big-endian.
uint32_t Swap32(uint32_t v) {
    return __builtin_bswap32(v);
}
uint64_t Swap64(uint64_t v) {
    return __builtin_bswap64(v);
}

}  // namespace

// The integer format is the high nibble of the first byte (0 big, 1 little), the character format
// is its low nibble (0 ASCII), and the float format is the second byte (0 IEEE). For example, 0x10
// and 0x00 pass, while 0x11 (EBCDIC) fails.
bool NdrDataRepresentationSupported(ULONG drep) {
    const ULONG integer = (drep >> 4) & 0x0F, character = drep & 0x0F,
                floating = (drep >> 8) & 0xFF;
    return integer <= 1 && character == 0 && floating == 0;
}

// Pads with zero bytes up to the aligned position; if that position lies past the buffer, the
// padding is not written and the overflow flag is set.
void NdrWriter::Align(size_t n) {
    size_t to = AlignUp(pos_, n);
    if (to > size_) {
        overflow_ = true;
        return;
    }
    while (pos_ < to) p_[pos_++] = 0;
}

void NdrWriter::WriteBytes(const void* data, size_t n) {
    // Comparing n with size_ - pos_ avoids overflowing pos_ + n. Once the flag is set, every later
    // write is dropped, so a caller checks it once at the end.
    if (overflow_ || n > size_ - pos_) {
        overflow_ = true;
        return;
    }
    if (n) memcpy(p_ + pos_, data, n);
    pos_ += n;
}

void NdrWriter::WriteULong(uint32_t v) {
    Align(4);
    // The bytes are always little-endian, whatever the host's byte order.
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    WriteBytes(b, 4);
}

void NdrWriter::WriteDouble(double v) {
    Align(8);
    uint64_t bits;
    memcpy(&bits, &v, 8);
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(bits >> (8 * i));
    WriteBytes(b, 8);
}

// Writes a conformant varying string: the maximum count, offset 0 and the actual count, then the
// bytes with their NUL. For example, "ab" gives 3, 0, 3 and then three bytes.
void NdrWriter::WriteString(const char* s) {
    size_t n = strlen(s) + 1;
    if (n > 0xFFFFFFFFu) {
        overflow_ = true;
        return;
    }
    WriteULong(static_cast<uint32_t>(n));
    WriteULong(0);
    WriteULong(static_cast<uint32_t>(n));
    WriteBytes(s, n);
}

size_t NdrWriter::StringSize(size_t pos, const char* s) {
    // Padding to 4, plus 12 bytes of counts, plus the text and its NUL. For example, pos 5 and
    // "ab" give 3 + 12 + 3 = 18, the same as WriteString advances.
    return AlignUp(pos, 4) - pos + 12 + strlen(s) + 1;
}

// Skips the padding without checking its contents; failed_ is sticky, so after a failure every
// read fails.
bool NdrReader::Align(size_t n) {
    size_t to = NdrWriter::AlignUp(pos_, n);
    if (failed_ || to > size_) {
        failed_ = true;
        return false;
    }
    pos_ = to;
    return true;
}

uint32_t NdrReader::ReadULong() {
    if (!Align(4) || size_ - pos_ < 4) {
        failed_ = true;
        return 0;
    }
    uint32_t v;
    memcpy(&v, p_ + pos_, 4);
    pos_ += 4;
    return swap_ ? Swap32(v) : v;
}

double NdrReader::ReadDouble() {
    if (!Align(8) || size_ - pos_ < 8) {
        failed_ = true;
        return 0;
    }
    uint64_t v;
    memcpy(&v, p_ + pos_, 8);
    pos_ += 8;
    if (swap_) v = Swap64(v);
    double d;
    memcpy(&d, &v, 8);
    return d;
}

// Returns a pointer into the buffer itself, valid as long as the buffer is. The string must have
// offset 0, a nonzero actual count no larger than the maximum count, and fit in what is left of
// the buffer.
char* NdrReader::ReadStringInPlace() {
    uint32_t maxCount = ReadULong();
    uint32_t offset = ReadULong();
    uint32_t actual = ReadULong();
    if (failed_ || offset != 0 || actual == 0 || actual > maxCount || actual > size_ - pos_) {
        failed_ = true;
        return nullptr;
    }
    char* s = reinterpret_cast<char*>(p_ + pos_);
    // Exactly one NUL is allowed, as the last byte; an embedded NUL would make the string shorter
    // than its count.
    if (s[actual - 1] != 0 || memchr(s, 0, actual - 1) != nullptr) {
        failed_ = true;
        return nullptr;
    }
    pos_ += actual;
    return s;
}
