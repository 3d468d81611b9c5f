// Icons and bitmaps decode to the pixels a person sees: palette and true
// colour bitmaps in their row order, icons by size with their masks and
// alpha; damaged files are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../src/images.h"

using winlayer::ui::DecodeDib;
using winlayer::ui::DecodeIco;
using winlayer::ui::Pixels;

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) { b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF); }
void Put32(Bytes& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }

// A device-independent bitmap: header, palette, rows bottom-up padded to 4 bytes.
Bytes Dib(int w, int h, int bits, const std::vector<uint32_t>& palette, const std::vector<Bytes>& rowsTopDown,
          const std::vector<Bytes>& maskTopDown = {}) {
    Bytes b;
    Put32(b, 40);
    Put32(b, w);
    Put32(b, maskTopDown.empty() ? h : 2 * h);
    Put16(b, 1);
    Put16(b, bits);
    for (int i = 0; i < 6; ++i) Put32(b, i == 4 ? static_cast<uint32_t>(palette.size()) : 0);
    for (uint32_t c : palette) Put32(b, c);  // 0x00RRGGBB stored as B G R 0
    auto rows = [&](const std::vector<Bytes>& r) {
        for (auto it = r.rbegin(); it != r.rend(); ++it) {
            Bytes row = *it;
            while (row.size() % 4) row.push_back(0);
            b.insert(b.end(), row.begin(), row.end());
        }
    };
    rows(rowsTopDown);
    rows(maskTopDown);
    return b;
}

Bytes Ico(const std::vector<std::pair<int, Bytes>>& images) {
    Bytes b;
    Put16(b, 0);
    Put16(b, 1);
    Put16(b, static_cast<uint32_t>(images.size()));
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
    for (auto& [size, img] : images) {
        b.push_back(static_cast<uint8_t>(size));
        b.push_back(static_cast<uint8_t>(size));
        b.push_back(0), b.push_back(0);
        Put16(b, 1);
        Put16(b, 24);
        Put32(b, static_cast<uint32_t>(img.size()));
        Put32(b, offset);
        offset += static_cast<uint32_t>(img.size());
    }
    for (auto& [size, img] : images) b.insert(b.end(), img.begin(), img.end());
    return b;
}

constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF, kBlack = 0xFF000000;

}  // namespace

// A bitmap whose "palette" words are its bit-field masks.
static Bytes BitFields(Bytes dib) {
    dib[16] = 3;
    return dib;
}

TEST(Bitmaps, DecodeInTheirRowOrderAndColours) {
    struct Case {
        const char* what;
        Bytes dib;
        int width;
        std::vector<uint32_t> expected;  // rows from the top
    } cases[] = {
        {"24 bits, rows padded", Dib(3, 2, 24, {}, {{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 0, 0, 255}}), 3,
         {kRed, kGreen, kBlue, kWhite, kBlack, kRed}},
        {"8-bit palette", Dib(2, 1, 8, {0xFF0000, 0x0000FF}, {{1, 0}}), 2, {kBlue, kRed}},
        {"1 bit across a byte", Dib(9, 1, 1, {0x000000, 0xFFFFFF}, {{0x80, 0x80}}), 9,
         {kWhite, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kBlack, kWhite}},
        {"4-bit palette", Dib(3, 1, 4, {0, 0x00FF00, 0xFF0000}, {{0x12, 0x00}}), 3, {kGreen, kRed, kBlack}},
        {"16 bits, 5-5-5", Dib(3, 1, 16, {}, {{0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00}}), 3, {kRed, kGreen, kBlue}},
        // The masks stand where a palette would, as three words after the header.
        {"16 bits, 5-6-5 bit fields", BitFields(Dib(3, 1, 16, {0xF800, 0x07E0, 0x001F}, {{0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00}})), 3,
         {kRed, kGreen, kBlue}},
        {"32 bits, bit fields in another order",
         BitFields(Dib(2, 1, 32, {0x000000FF, 0x0000FF00, 0x00FF0000}, {{0xFF, 0, 0, 0, 0, 0, 0xFF, 0}})), 2, {kRed, kBlue}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pixels px;
        ASSERT_TRUE(DecodeDib(c.dib.data(), c.dib.size(), false, &px));
        EXPECT_EQ(px.width, c.width);
        EXPECT_EQ(px.argb, c.expected);
    }
    // With the file header in front, as a BITMAP resource may keep it.
    Bytes file = {'B', 'M'};
    Bytes dib = Dib(2, 1, 8, {0xFF0000, 0x0000FF}, {{1, 0}});
    Put32(file, 14 + static_cast<uint32_t>(dib.size()));
    Put32(file, 0);
    Put32(file, 14 + 40 + 8);
    file.insert(file.end(), dib.begin(), dib.end());
    Pixels px;
    ASSERT_TRUE(DecodeDib(file.data(), file.size(), false, &px));
    EXPECT_EQ(px.argb, (std::vector<uint32_t>{kBlue, kRed}));
}

TEST(Icons, TheNearestSizeWithItsMaskOrAlpha) {
    // 2x2 at 16 ("16" entry): red, masked; 4x4 at 32: all green.
    Bytes small = Dib(2, 2, 24, {}, {{0, 0, 255, 0, 0, 255}, {0, 0, 255, 0, 0, 255}}, {{0x40}, {0x00}});
    Bytes large = Dib(4, 4, 24, {}, std::vector<Bytes>(4, Bytes{0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0}),
                      std::vector<Bytes>(4, Bytes{0}));
    Bytes ico = Ico({{16, small}, {32, large}});
    Pixels px;
    ASSERT_TRUE(DecodeIco(ico.data(), ico.size(), 32, &px));
    EXPECT_EQ(px.width, 4);
    EXPECT_EQ(px.argb[0], kGreen);
    ASSERT_TRUE(DecodeIco(ico.data(), ico.size(), 16, &px));
    ASSERT_EQ(px.width, 2);
    ASSERT_EQ(px.height, 2);
    // The AND mask's set bit makes the top right pixel transparent.
    EXPECT_EQ(px.argb, (std::vector<uint32_t>{kRed, 0x00000000, kRed, kRed}));

    // 32 bits with alpha: the mask is ignored, colours premultiplied.
    Bytes alpha = Dib(1, 1, 32, {}, {{0, 0, 255, 128}}, {{0x80}});
    Bytes ia = Ico({{1, alpha}});
    ASSERT_TRUE(DecodeIco(ia.data(), ia.size(), 16, &px));
    EXPECT_EQ(px.argb, (std::vector<uint32_t>{0x80800000}));
}

TEST(Icons, DamagedFilesAreRefused) {
    Bytes good = Ico({{16, Dib(2, 2, 24, {}, {{0, 0, 255, 0, 0, 255}, {0, 0, 255, 0, 0, 255}}, {{0}, {0}})}});
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"cut short", Bytes(good.begin(), good.end() - 3)},
        {"no directory", Bytes(good.begin(), good.begin() + 5)},
        {"image beyond the file", with(6 + 12 + 1, 0x40)},  // offset
        {"not an icon file", with(2, 7)},
        {"zero width", with(22 + 4, 0)},
        {"huge width", with(22 + 6, 0x10)},
        {"unknown depth", with(22 + 14, 3)},
        {"compressed", with(22 + 16, 1)},
        {"height with no positive value", [&] {
             Bytes b = with(22 + 8, 0);
             b[22 + 9] = b[22 + 10] = 0, b[22 + 11] = 0x80;
             return b;
         }()},
    };
    for (auto& c : cases) {
        Pixels px;
        EXPECT_FALSE(DecodeIco(c.bytes.data(), c.bytes.size(), 16, &px)) << c.what;
    }
}
