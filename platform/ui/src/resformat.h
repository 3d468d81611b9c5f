// The byte layout of compiled resources, shared by the resource compiler and
// the window system. All numbers are little-endian.
//
// Resource blob:   "WLRS" u32 version(1) u32 count, then per entry:
//                  ref type, ref name, u16 language, u32 size, size bytes.
// ref:             u8 0 + u16 number, or u8 1 + str (names upper-cased).
// str:             u32 length + bytes (Windows-1252, no terminator).
// Dialog:          u32 style, u32 exStyle, i16 x y cx cy, ref menu, ref class,
//                  str caption, u16 pointSize, str font, u16 count, then per
//                  control: u32 style, u32 exStyle, i16 x y cx cy, u32 id,
//                  ref class, ref text. An empty ref (u8 2) is "none".
// Menu:            u16 count, then per item: u32 flags, u32 id, str text, and
//                  a nested menu when flags has MF_POPUP (0x10).
// String:          the text's bytes (one entry per string id).
// Other types:     the file's bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace winlayer::res {

struct Ref {
    enum Kind : uint8_t { Number = 0, Name = 1, None = 2 } kind = None;
    uint16_t number = 0;
    std::string name;
    static Ref Num(uint16_t n) { Ref r; r.kind = Number; r.number = n; return r; }
    static Ref Str(const std::string& s) { Ref r; r.kind = Name; r.name = s; return r; }
};

class Writer {
public:
    std::string out;
    void U8(uint8_t v) { out.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { U8(v & 0xff); U8(v >> 8); }
    void U32(uint32_t v) { U16(v & 0xffff); U16(v >> 16); }
    void Str(const std::string& s) { U32(static_cast<uint32_t>(s.size())); out += s; }
    void WriteRef(const Ref& r) {
        U8(r.kind);
        if (r.kind == Ref::Number) U16(r.number);
        else if (r.kind == Ref::Name) Str(r.name);
    }
};

// Reads with bounds checks; a short read sets ok to false and yields zeros.
class Reader {
public:
    Reader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), n_(size) {}
    bool ok = true;
    uint8_t U8() {
        if (pos_ >= n_) { ok = false; return 0; }
        return p_[pos_++];
    }
    uint16_t U16() { uint16_t lo = U8(); return static_cast<uint16_t>(lo | (U8() << 8)); }
    uint32_t U32() { uint32_t lo = U16(); return lo | (static_cast<uint32_t>(U16()) << 16); }
    std::string Str() {
        uint32_t len = U32();
        if (!ok || len > n_ - pos_) { ok = false; return {}; }
        std::string s(reinterpret_cast<const char*>(p_ + pos_), len);
        pos_ += len;
        return s;
    }
    Ref ReadRef() {
        Ref r;
        r.kind = static_cast<Ref::Kind>(U8());
        if (r.kind == Ref::Number) r.number = U16();
        else if (r.kind == Ref::Name) r.name = Str();
        else if (r.kind != Ref::None) ok = false;
        return r;
    }
    const uint8_t* Here() const { return p_ + pos_; }
    bool Skip(size_t len) {
        if (len > n_ - pos_) { ok = false; return false; }
        pos_ += len;
        return true;
    }
    bool AtEnd() const { return pos_ >= n_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

}  // namespace winlayer::res
