// Builds ZIP archives in memory for tests: local headers, data and a
// central directory as the published format lays them out. Entries may be
// stored or deflated (one stored deflate block), written with a data
// descriptor (sizes 0 in the local header) or as ZIP64 (sizes 0xFFFFFFFF
// with the real sizes in a ZIP64 extra field).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ZipBuilder {
public:
    enum Kind { kStored, kDeflated, kDescriptor, kZip64 };

    ZipBuilder& Add(const std::string& name, const std::string& content, Kind kind = kStored) {
        Entry e{name, content, kind, static_cast<uint32_t>(out.size())};
        std::string data = kind == kDeflated ? StoredDeflate(content) : content;
        uint32_t crc = Crc32(content);
        uint16_t method = kind == kDeflated ? 8 : 0;
        uint16_t flags = kind == kDescriptor ? 8 : 0;
        std::string extra;
        if (kind == kZip64) {
            Put16(extra, 1);
            Put16(extra, 16);
            Put64(extra, content.size());
            Put64(extra, data.size());
        }
        Put32(out, 0x04034b50);
        Put16(out, kind == kZip64 ? 45 : 20);
        Put16(out, flags);
        Put16(out, method);
        Put16(out, 0);
        Put16(out, 0x21);
        Put32(out, kind == kDescriptor ? 0 : crc);
        uint32_t size = kind == kDescriptor ? 0 : kind == kZip64 ? 0xFFFFFFFFu : data.size();
        uint32_t usize = kind == kDescriptor ? 0 : kind == kZip64 ? 0xFFFFFFFFu : content.size();
        Put32(out, size);
        Put32(out, usize);
        Put16(out, static_cast<uint16_t>(name.size()));
        Put16(out, static_cast<uint16_t>(extra.size()));
        out += name;
        out += extra;
        out += data;
        if (kind == kDescriptor) {
            Put32(out, 0x08074b50);
            Put32(out, crc);
            Put32(out, data.size());
            Put32(out, content.size());
        }
        e.crc = crc;
        e.method = method;
        e.flags = flags;
        e.size = data.size();
        entries.push_back(e);
        return *this;
    }
    // Raw bytes appended where the next header would stand.
    ZipBuilder& Raw(const std::string& bytes) {
        out += bytes;
        return *this;
    }

    // The archive with its central directory and end record.
    std::string Finish() const {
        std::string all = out, dir;
        for (const Entry& e : entries) {
            Put32(dir, 0x02014b50);
            Put16(dir, 20);
            Put16(dir, 20);
            Put16(dir, e.flags);
            Put16(dir, e.method);
            Put16(dir, 0);
            Put16(dir, 0x21);
            Put32(dir, e.crc);
            Put32(dir, e.size);
            Put32(dir, e.content.size());
            Put16(dir, static_cast<uint16_t>(e.name.size()));
            Put16(dir, 0);
            Put16(dir, 0);
            Put16(dir, 0);
            Put16(dir, 0);
            Put32(dir, 0);
            Put32(dir, e.offset);
            dir += e.name;
        }
        uint32_t dirOffset = all.size();
        all += dir;
        Put32(all, 0x06054b50);
        Put16(all, 0);
        Put16(all, 0);
        Put16(all, static_cast<uint16_t>(entries.size()));
        Put16(all, static_cast<uint16_t>(entries.size()));
        Put32(all, dir.size());
        Put32(all, dirOffset);
        Put16(all, 0);
        return all;
    }
    // The local part only (headers and data so far).
    const std::string& Local() const { return out; }

    static void Put16(std::string& s, uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    }
    static void Put32(std::string& s, uint32_t v) {
        for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    static void Put64(std::string& s, uint64_t v) {
        for (int i = 0; i < 8; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }

private:
    struct Entry {
        std::string name, content;
        Kind kind;
        uint32_t offset;
        uint32_t crc = 0;
        uint16_t method = 0, flags = 0;
        uint32_t size = 0;
    };
    // A deflate stream of one final stored block.
    static std::string StoredDeflate(const std::string& s) {
        std::string d;
        d += '\x01';
        Put16(d, static_cast<uint16_t>(s.size()));
        Put16(d, static_cast<uint16_t>(~s.size()));
        return d + s;
    }
    static uint32_t Crc32(const std::string& s) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : s) {
            c ^= b;
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return ~c;
    }
    std::string out;
    std::vector<Entry> entries;
};
