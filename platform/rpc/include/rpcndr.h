// NDR 2.0 marshalling for stubs.
//
// Stub data is a flat byte sequence; every primitive is aligned to its own
// size (1, 2, 4, 8) from the start of the stub data. Integers are in the
// byte order of the data representation label: drep byte 0 high nibble 1 =
// little-endian, 0 = big-endian; low nibble 0 = ASCII characters. Byte 1 = 0:
// IEEE floating point. We write 0x10 (little-endian, ASCII, IEEE) and read
// either byte order.
//
// A conformant varying string ([string] char*): max count u32, offset u32
// (0), actual count u32, then actual count bytes, the last one a NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rpc.h"

#define NDR_LOCAL_DATA_REPRESENTATION 0x00000010u
#define NDR_LOCAL_ENDIAN 0x10u

// Writes stub data into a buffer of known size. Writing past the end sets
// the overflow flag and writes nothing further.
class NdrWriter {
public:
    NdrWriter(void* buffer, size_t size) : p_(static_cast<uint8_t*>(buffer)), size_(size) {}

    void Align(size_t n);
    void WriteULong(uint32_t v);
    void WriteLong(int32_t v) { WriteULong(static_cast<uint32_t>(v)); }
    void WriteDouble(double v);
    void WriteBytes(const void* data, size_t n);
    // A NUL-terminated string as a conformant varying string.
    void WriteString(const char* s);

    size_t Size() const { return pos_; }
    bool Overflow() const { return overflow_; }

    // Bytes WriteString takes at offset pos: alignment, 12 bytes of counts,
    // the characters and the NUL.
    static size_t StringSize(size_t pos, const char* s);
    static size_t AlignUp(size_t pos, size_t n) { return (pos + n - 1) & ~(n - 1); }

private:
    uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

// Reads stub data in the sender's data representation. Every read checks
// the bounds; a failed read sets the failed flag and yields 0 / null.
class NdrReader {
public:
    NdrReader(void* buffer, size_t size, ULONG drep)
        : p_(static_cast<uint8_t*>(buffer)), size_(size), swap_((drep & 0xF0u) == 0) {}

    bool Align(size_t n);
    uint32_t ReadULong();
    int32_t ReadLong() { return static_cast<int32_t>(ReadULong()); }
    double ReadDouble();
    // A conformant varying string taken in place from the buffer: offset 0,
    // actual count from 1 to max count, the NUL last and nowhere before it.
    char* ReadStringInPlace();

    bool Failed() const { return failed_; }
    size_t Position() const { return pos_; }

private:
    uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
    bool swap_;
    bool failed_ = false;
};

// Whether the run time can read a data representation label (either byte
// order, ASCII, IEEE).
bool NdrDataRepresentationSupported(ULONG drep);
