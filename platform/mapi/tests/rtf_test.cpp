/*
 * Tests the compressed-RTF stream wrapper in four ways. Fixed packed streams must decompress to
 * known RTF, and the compressor must reproduce them byte for byte. Edge and random inputs must
 * round-trip in both compressed and stored form, and damaged streams must be refused. Decompress
 * reads through a wrapper over a read-only memory stream, while Compress writes through a writable
 * wrapper and captures the packed bytes with a commit callback. The last test runs RTFSync on a
 * store message in both directions.
 */
#include <random>

#include "fixture.h"
#include "winlayer/com.h"

using namespace mapitest;

namespace {

// Turns space-separated two-digit hex pairs into raw bytes. Each byte consumes two characters, one
// from the inner ++p and one from the loop, so a pair must never be split by a space. For example,
// "2d 00" yields the bytes 0x2d and 0x00.
std::string Hex(const char* h) {
    std::string out;
    for (const char* p = h; *p; ++p) {
        if (*p == ' ') continue;
        out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
        ++p;
    }
    return out;
}

// Reads until Read fails or reports zero bytes, so it returns everything left in the stream. The
// buffer size only sets the chunk length.
std::string ReadStream(IStream* s) {
    std::string out;
    char buf[333];
    ULONG n;
    while (SUCCEEDED(s->Read(buf, sizeof buf, &n)) && n) out.append(buf, n);
    return out;
}

// The raw stream is released right after wrapping, so the later reads rely on the wrapper keeping
// its own reference. A wrap failure, such as a bad header, is returned as is and leaves rtf
// untouched.
HRESULT Decompress(const std::string& packed, std::string& rtf) {
    IStream* raw = nullptr;
    winlayer::com::CreateMemoryStream(packed, false, nullptr, &raw);
    IStream* text = nullptr;
    HRESULT hr = WrapCompressedRTFStream(raw, 0, &text);
    raw->Release();
    if (FAILED(hr)) return hr;
    rtf = ReadStream(text);
    text->Release();
    return S_OK;
}

// Returns the bytes the memory stream hands to its callback on commit. The wrapper is committed
// before the raw stream, so its packed output is in place when the raw commit delivers it.
std::string Compress(const std::string& rtf, ULONG flags) {
    std::string packed;
    IStream* raw = nullptr;
    winlayer::com::CreateMemoryStream(
        "", true,
        [&](const std::string& d) {
            packed = d;
            return S_OK;
        },
        &raw);
    IStream* text = nullptr;
    EXPECT_EQ(WrapCompressedRTFStream(raw, flags, &text), S_OK);
    ULONG n;
    text->Write(rtf.data(), static_cast<ULONG>(rtf.size()), &n);
    EXPECT_EQ(text->Commit(0), S_OK);
    text->Release();
    raw->Commit(0);
    raw->Release();
    return packed;
}

const char* kSimpleRtf = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
const char* kSimplePacked =
    "2d 00 00 00 2b 00 00 00 4c 5a 46 75 f1 c5 c7 a7 03 00 0a 00 72 63 70 67 31 32 35 42 32 0a f3 "
    "20 68 65 6c 09 00 20 "
    "62 77 05 b0 6c 64 7d 0a 80 0f a0";
const char* kCrossingRtf = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";
const char* kCrossingPacked =
    "1a 00 00 00 1c 00 00 00 4c 5a 46 75 e2 d4 4b 51 41 00 04 20 57 58 59 5a 0d 6e 7d 01 0e b0";

TEST(CompressedRtf, PublicExampleStreamsDecompress) {
    std::string rtf;
    ASSERT_EQ(Decompress(Hex(kSimplePacked), rtf), S_OK);
    EXPECT_EQ(rtf, kSimpleRtf);
    ASSERT_EQ(Decompress(Hex(kCrossingPacked), rtf),
              S_OK);  // a reference that crosses the write position
    EXPECT_EQ(rtf, kCrossingRtf);
}

TEST(CompressedRtf, CompressorReproducesTheExampleStreams) {
    EXPECT_EQ(Compress(kSimpleRtf, MAPI_MODIFY), Hex(kSimplePacked));
    EXPECT_EQ(Compress(kCrossingRtf, MAPI_MODIFY), Hex(kCrossingPacked));
}

TEST(CompressedRtf, RoundTripsCompressedAndStored) {
    // A fixed seed keeps the noise input identical on every run.
    std::mt19937 rng(7);
    std::vector<std::string> inputs = {"", "{", std::string(5000, 'a'),
                                       "{\\rtf1\\ansi\\deff0 Gr\\'fc\\'dfe\\par}"};
    std::string noise;
    // Draws from the 12 characters of the literal, not its terminating NUL, giving RTF-like text
    // full of repeats.
    for (int i = 0; i < 9000; ++i) noise += static_cast<char>("{}\\abc par\r\n"[rng() % 12]);
    inputs.push_back(noise);
    for (const auto& in : inputs) {
        for (ULONG flags : {MAPI_MODIFY, MAPI_MODIFY | STORE_UNCOMPRESSED_RTF}) {
            std::string packed = Compress(in, flags), out;
            ASSERT_EQ(Decompress(packed, out), S_OK);
            EXPECT_EQ(out, in) << in.size() << " " << flags;
            if (flags & STORE_UNCOMPRESSED_RTF) {
                // Stored streams must carry the four bytes MELA right after the two leading
                // four-byte fields.
                EXPECT_EQ(packed.substr(8, 4), "MELA");
            }
        }
    }
    // 5000 identical bytes must pack below 1000 bytes, which a stored copy of over 5000 bytes
    // could not.
    EXPECT_LT(Compress(std::string(5000, 'a'), MAPI_MODIFY).size(), 1000u);
}

TEST(CompressedRtf, CorruptStreamsAreRefused) {
    std::string rtf;
    std::string bad = Hex(kSimplePacked);
    bad[20] ^= 1;  // CRC no longer matches
    EXPECT_EQ(Decompress(bad, rtf), MAPI_E_CORRUPT_DATA);
    std::string shortened = Hex(kSimplePacked).substr(0, 20);  // COMPSIZE beyond the data
    EXPECT_EQ(Decompress(shortened, rtf), MAPI_E_CORRUPT_DATA);
    // Three bytes are shorter than even the header fields read above.
    EXPECT_EQ(Decompress("abc", rtf), MAPI_E_CORRUPT_DATA);
}

TEST_F(StoreTest, RtfSyncConvertsBetweenBodyAndRtf) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SetString(m, PR_BODY, "Hallo {Welt}\r\nzweite Zeile \xE4");
    BOOL updated = FALSE;
    ASSERT_EQ(RTFSync(m, RTF_SYNC_BODY_CHANGED, &updated), S_OK);
    EXPECT_TRUE(updated);
    LPSTREAM prop = nullptr, text = nullptr;
    ASSERT_EQ(
        m->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&prop)),
        S_OK);
    ASSERT_EQ(WrapCompressedRTFStream(prop, 0, &text), S_OK);
    std::string rtf = ReadStream(text);
    text->Release();
    prop->Release();
    EXPECT_EQ(rtf,
              "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 Hallo "
              "\\{Welt\\}\\par\r\nzweite "
              "Zeile \\'e4}");

    // Writing new RTF and syncing the other way rebuilds PR_BODY.
    ASSERT_EQ(m->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(&prop)),
              S_OK);
    // MAPI_MODIFY makes the wrapper writable. text is committed before prop, so the packed bytes
    // reach the property before it is committed.
    ASSERT_EQ(WrapCompressedRTFStream(prop, MAPI_MODIFY, &text), S_OK);
    std::string fresh =
        "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\*\\generator "
        "x;}Gr\\'fc\\'dfe\\par\n\\u8364?uro\\tab}";
    ULONG n;
    text->Write(fresh.data(), static_cast<ULONG>(fresh.size()), &n);
    ASSERT_EQ(text->Commit(0), S_OK);
    ASSERT_EQ(prop->Commit(0), S_OK);
    text->Release();
    prop->Release();
    ASSERT_EQ(RTFSync(m, RTF_SYNC_RTF_CHANGED, &updated), S_OK);
    EXPECT_EQ(StrProp(m, PR_BODY),
              "Gr\xFC\xDF"
              "e\r\n\x80uro\t");
    // The low 16 bits of PR_RTF_IN_SYNC must read 1 after the RTF-to-body sync.
    EXPECT_EQ(LongProp(m, PR_RTF_IN_SYNC) & 0xFFFF, 1);
    m->Release();
}

}  // namespace
