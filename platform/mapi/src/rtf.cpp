// Compressed RTF and RTFSync.
//
// Compressed form (little-endian header of 16 bytes, then the contents):
//   COMPSIZE  contents size + 12
//   RAWSIZE   size of the RTF
//   COMPTYPE  "LZFu" (0x75465A4C) compressed, "MELA" (0x414C454D) stored
//   CRC       CRC-32 (polynomial 0xEDB88320, start 0, no final xor) of the
//             contents when compressed, 0 when stored
// LZFu contents: runs of a control byte and eight items, low bit first; a 0
// bit is a literal byte, a 1 bit a big-endian 16-bit reference of a 12-bit
// dictionary offset and a 4-bit length - 2. The 4096-byte dictionary starts
// with kPrebuf at offset 0 and is written at offset 207 onwards; a reference
// to the write position ends the data.
#include <algorithm>

#include "internal.h"

namespace winlayer::mapi::detail {
namespace {

// Both DecompressRtf and CompressRtf copy these bytes to offset 0 of their 4096-byte dictionary.
// Every byte must therefore match on both sides, or references into the preload decode to
// different text.
const char kPrebuf[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New "
    "RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr size_t kPrebufSize = sizeof(kPrebuf) - 1;
// Both codecs start writing into the dictionary at kPrebufSize. The assertion makes a change to
// the string's length fail the build instead of silently moving that start.
static_assert(kPrebufSize == 207, "dictionary preload");
constexpr ULONG kMagicCompressed = 0x75465A4C;
constexpr ULONG kMagicStored = 0x414C454D;
// 256 << 20 is 268,435,456 bytes. It caps the RAWSIZE a header may declare, the output the decoder
// may produce, and, with 16 added for the header, what ReadAll will gather.
constexpr size_t kMaxRtf = 256u << 20;

// Table-driven, bit-reflected CRC-32 over data from index `from` to the end. The table is filled
// once, on the first call, by the initializer of the function-local static `ready`.
ULONG Crc(const std::string& data, size_t from) {
    static ULONG table[256];
    static bool ready = [] {
        for (ULONG i = 0; i < 256; ++i) {
            ULONG c = i;
            // Each table entry is its index pushed through eight rounds of
            // shift-and-conditional-xor with the polynomial.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    ULONG crc = 0;
    for (size_t i = from; i < data.size(); ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Little-endian read of the four bytes at pos, so the caller must ensure pos + 4 <= size. The
// highest-addressed byte is shifted in first: bytes 4C 5A 46 75 give 0x75465A4C.
ULONG Get32(const std::string& s, size_t pos) {
    ULONG v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
    return v;
}
// Appends v low byte first, the inverse of Get32.
void Put32(std::string& s, ULONG v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

}  // namespace

// Empty input is success with empty output. Otherwise the header is validated, then the contents
// are either copied (stored) or LZ-decoded. out is cleared up front, but a failure in mid-stream
// leaves whatever was decoded so far in it.
HRESULT DecompressRtf(const std::string& in, std::string& out) {
    out.clear();
    if (in.empty()) return S_OK;
    // Fewer than 16 bytes cannot hold the header.
    if (in.size() < 16) return MAPI_E_CORRUPT_DATA;
    ULONG compSize = Get32(in, 0), rawSize = Get32(in, 4), type = Get32(in, 8), crc = Get32(in, 12);
    // COMPSIZE counts the 12 header bytes after itself, so the contents are COMPSIZE - 12 bytes.
    // Testing compSize < 12 first keeps that subtraction from wrapping. With 40 input bytes and
    // COMPSIZE 36, the contents are 24 bytes, exactly in.size() - 16; bytes past them are ignored.
    if (compSize < 12 || compSize - 12 > in.size() - 16 || rawSize > kMaxRtf)
        return MAPI_E_CORRUPT_DATA;
    std::string contents = in.substr(16, compSize - 12);
    if (type == kMagicStored) {
        // Stored data must hold at least RAWSIZE bytes; any bytes beyond RAWSIZE are dropped.
        if (rawSize > contents.size()) return MAPI_E_CORRUPT_DATA;
        out = contents.substr(0, rawSize);
        return S_OK;
    }
    // Any unknown COMPTYPE and any CRC mismatch are both rejected before a single byte is decoded.
    if (type != kMagicCompressed || Crc(contents, 0) != crc) return MAPI_E_CORRUPT_DATA;
    unsigned char dict[4096] = {};
    std::memcpy(dict, kPrebuf, kPrebufSize);
    size_t write = kPrebufSize;
    size_t pos = 0;
    out.reserve(rawSize);
    while (pos < contents.size()) {
        // Each control byte covers up to eight items, read from bit 0 upward.
        unsigned control = static_cast<unsigned char>(contents[pos++]);
        // The loop also ends when the contents run out, so a final run may hold fewer than eight
        // items.
        for (int bit = 0; bit < 8 && pos < contents.size(); ++bit) {
            if (control & (1u << bit)) {
                // A reference needs two more bytes; a truncated one is corrupt rather than
                // ignored.
                if (pos + 2 > contents.size()) return MAPI_E_CORRUPT_DATA;
                unsigned v = (static_cast<unsigned char>(contents[pos]) << 8) |
                             static_cast<unsigned char>(contents[pos + 1]);
                pos += 2;
                // The first byte supplies the high bits. For bytes 0x01 0x23: v = 0x0123, offset =
                // 0x012 = 18, length = 3 + 2 = 5.
                size_t offset = v >> 4, length = (v & 0xF) + 2;
                // A reference to the current write position is the end marker, whatever its length
                // nibble. The output is trimmed to RAWSIZE at that point.
                if (offset == write) {
                    if (out.size() > rawSize) out.resize(rawSize);
                    return S_OK;
                }
                // Reading and writing one byte at a time lets a reference overlap the bytes it is
                // producing. Offset write - 1 with length 5 repeats the last byte five times.
                for (size_t k = 0; k < length; ++k) {
                    unsigned char c = dict[(offset + k) % 4096];
                    out += static_cast<char>(c);
                    dict[write] = c;
                    // The dictionary is circular: writes wrap from 4095 back to 0, overwriting the
                    // preload.
                    write = (write + 1) % 4096;
                }
            } else {
                unsigned char c = static_cast<unsigned char>(contents[pos++]);
                out += static_cast<char>(c);
                dict[write] = c;
                write = (write + 1) % 4096;
            }
            // Checked after every item, so no stream can grow the output past kMaxRtf, whatever
            // RAWSIZE claims.
            if (out.size() > kMaxRtf) return MAPI_E_CORRUPT_DATA;
        }
    }
    // Contents that end without an end marker are still accepted. Output longer than RAWSIZE is
    // trimmed; shorter output is returned as is.
    if (out.size() > rawSize) out.resize(rawSize);
    return S_OK;
}

// With stored set, the input becomes the contents unchanged, with CRC 0. Otherwise a greedy LZFu
// encoder runs: at each position it takes the longest dictionary match up to 17 bytes as a
// reference, or a literal when no match reaches 2. Every compressed stream ends with an end
// reference. Empty input gives contents 01 0C F0: one control byte with bit 0 set, then offset 207
// with length nibble 0.
std::string CompressRtf(const std::string& in, bool stored) {
    std::string contents;
    if (stored) {
        contents = in;
    } else {
        unsigned char dict[4096] = {};
        std::memcpy(dict, kPrebuf, kPrebufSize);
        size_t write = kPrebufSize;
        size_t i = 0, n = in.size();
        bool ended = false;
        while (!ended) {
            // A placeholder for the control byte is appended first. It is overwritten after the
            // loop, once the item kinds of its run are known.
            size_t controlPos = contents.size();
            contents += '\0';
            unsigned control = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (i >= n) {
                    control |= 1u << bit;  // the end reference
                    // The end reference is the current write position shifted into the 12-bit
                    // offset field with length nibble 0. This is exactly the value DecompressRtf
                    // stops on.
                    unsigned v = static_cast<unsigned>(write) << 4;
                    contents += static_cast<char>(v >> 8);
                    contents += static_cast<char>(v & 0xFF);
                    ended = true;
                    break;
                }
                size_t bestLen = 0, bestOff = 0;
                // Exhaustive search over all 4096 offsets, up to 17 comparisons each, for every
                // item. Offset == write is skipped, because the decoder would take it as the end
                // marker.
                for (size_t o = 0; o < 4096; ++o) {
                    if (o == write) continue;
                    size_t len = 0;
                    // 17 is 15 + 2, the longest length the 4-bit field can carry.
                    while (len < 17 && i + len < n) {
                        size_t p = (o + len) % 4096;
                        // d is how far p lies past the write position. When d < len, that
                        // dictionary slot will by then hold input byte i + d, written earlier in
                        // this same reference. This mirrors the decoder's overlapping copy.
                        // Example: write 300, offset 299, input "aaaa" with dict[299] == 'a'
                        // matches all four.
                        size_t d = (p + 4096 - write) % 4096;
                        unsigned char c = d < len ? static_cast<unsigned char>(in[i + d]) : dict[p];
                        if (c != static_cast<unsigned char>(in[i + len])) break;
                        ++len;
                    }
                    if (len > bestLen) {
                        bestLen = len;
                        bestOff = o;
                        // A 17-byte match cannot be beaten, so the search stops.
                        if (len == 17) break;
                    }
                }
                // A 2-byte reference costs the same as two literals, and a single matched byte
                // would cost more than a literal, so only matches of 2 or more become references.
                if (bestLen >= 2) {
                    control |= 1u << bit;
                    // Offset 18 with length 5 gives v = 0x123, written as 0x01 0x23, the pair
                    // decoded in the example above.
                    unsigned v = static_cast<unsigned>((bestOff << 4) | (bestLen - 2));
                    contents += static_cast<char>(v >> 8);
                    contents += static_cast<char>(v & 0xFF);
                } else {
                    bestLen = 1;
                    contents += in[i];
                }
                // The dictionary is updated byte for byte as the decoder will update it, keeping
                // both write positions in step.
                for (size_t k = 0; k < bestLen; ++k) {
                    dict[write] = static_cast<unsigned char>(in[i + k]);
                    write = (write + 1) % 4096;
                }
                i += bestLen;
            }
            contents[controlPos] = static_cast<char>(control);
        }
    }
    std::string out;
    // COMPSIZE counts the contents plus the 12 header bytes that follow it; RAWSIZE is the
    // uncompressed length.
    Put32(out, static_cast<ULONG>(contents.size() + 12));
    Put32(out, static_cast<ULONG>(in.size()));
    Put32(out, stored ? kMagicStored : kMagicCompressed);
    // The CRC covers only the contents, not the header.
    Put32(out, stored ? 0 : Crc(contents, 0));
    return out + contents;
}

namespace {

// Reads from the start in 8 KiB chunks until a read returns zero bytes. It gives up with
// MAPI_E_TOO_BIG once more than kMaxRtf + 16 bytes have arrived. On a read failure, out keeps the
// bytes read so far.
HRESULT ReadAll(IStream* s, std::string& out) {
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buf[8192];
    for (;;) {
        ULONG n = 0;
        HRESULT hr = s->Read(buf, sizeof buf, &n);
        if (FAILED(hr)) return hr;
        if (n == 0) return S_OK;
        out.append(buf, n);
        if (out.size() > kMaxRtf + 16) return MAPI_E_TOO_BIG;
    }
}

HRESULT WriteAll(IStream* s, const std::string& data) {
    LARGE_INTEGER zero{};
    // Rewinds, truncates to zero and writes everything in one call. Truncating first means no
    // bytes of a longer earlier content remain past the new end.
    HRESULT hr = s->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    ULARGE_INTEGER size;
    size.QuadPart = 0;
    if (FAILED(hr = s->SetSize(size))) return hr;
    ULONG written = 0;
    if (FAILED(hr = s->Write(data.data(), static_cast<ULONG>(data.size()), &written))) return hr;
    // A write that succeeds but stores fewer bytes is reported as STG_E_WRITEFAULT.
    return written == data.size() ? S_OK : STG_E_WRITEFAULT;
}

// RTF to plain text (the rules are in mapiutil.h).
std::string RtfToPlain(const std::string& rtf) {
    // Control words that begin a destination whose text is not body text. Meeting one sets skip
    // until the enclosing group closes and restores the saved state.
    static const char* kDestinations[] = {
        "fonttbl",  "colortbl",  "stylesheet",        "info",      "pict",      "object",
        "header",   "footer",    "headerl",           "headerr",   "footerl",   "footerr",
        "footnote", "listtable", "listoverridetable", "rsidtbl",   "generator", "filetbl",
        "revtbl",   "themedata", "latentstyles",      "datastore", "xmlnstbl"};
    std::string out;
    std::vector<std::pair<bool, int>> stack;  // skip, unicode skip count
    bool skip = false;
    int uc = 1, pendingSkip = 0;
    size_t i = 0, n = rtf.size();
    auto emit = [&](char c) {
        if (pendingSkip > 0) {
            --pendingSkip;
            return;
        }
        if (!skip) out += c;
    };
    while (i < n) {
        char c = rtf[i++];
        if (c == '{') {
            stack.emplace_back(skip, uc);
            // A group boundary cancels any fallback still pending.
            pendingSkip = 0;
        } else if (c == '}') {
            if (!stack.empty()) {
                skip = stack.back().first;
                uc = stack.back().second;
                stack.pop_back();
            }
            pendingSkip = 0;
        } else if (c == '\r' || c == '\n') {
            // line ends of the RTF text are not text
        } else if (c != '\\') {
            emit(c);
        } else if (i < n) {
            char d = rtf[i];
            // A control word is a run of letters, an optional signed number of at most 10 digits,
            // and one optional space delimiter, which is consumed.
            if (std::isalpha(static_cast<unsigned char>(d))) {
                size_t b = i;
                while (i < n && std::isalpha(static_cast<unsigned char>(rtf[i]))) ++i;
                std::string word = rtf.substr(b, i - b);
                bool hasParam = false;
                long param = 0;
                size_t p = i;
                if (p < n && (rtf[p] == '-' || std::isdigit(static_cast<unsigned char>(rtf[p])))) {
                    bool neg = rtf[p] == '-';
                    if (neg) ++p;
                    size_t digits = p;
                    while (p < n && std::isdigit(static_cast<unsigned char>(rtf[p])) &&
                           p - digits < 10)
                        param = param * 10 + (rtf[p++] - '0');
                    // A '-' with no digit after it is not a parameter. i is left before it, so the
                    // '-' is read next as plain text.
                    if (p > digits) {
                        hasParam = true;
                        i = p;
                        if (neg) param = -param;
                    }
                }
                if (i < n && rtf[i] == ' ') ++i;
                // Control words that are neither listed destinations nor handled below are dropped
                // silently.
                if (std::find(std::begin(kDestinations), std::end(kDestinations), word) !=
                    std::end(kDestinations)) {
                    skip = true;
                } else if (word == "par" || word == "line") {
                    emit('\r'), emit('\n');
                } else if (word == "tab") {
                    emit('\t');
                } else if (word == "uc" && hasParam) {
                    uc = static_cast<int>(std::clamp(param, 0L, 10L));
                } else if (word == "u" && hasParam) {
                    long cp = param < 0 ? param + 65536 : param;
                    std::string a =
                        winlayer::com::Utf16ToAnsi(std::u16string(1, static_cast<char16_t>(cp)));
                    for (char x : a) emit(x);
                    pendingSkip = uc;
                } else if (word == "emdash") {
                    emit('\x97');
                } else if (word == "endash") {
                    emit('\x96');
                } else if (word == "lquote") {
                    emit('\x91');
                } else if (word == "rquote") {
                    emit('\x92');
                } else if (word == "ldblquote") {
                    emit('\x93');
                } else if (word == "rdblquote") {
                    emit('\x94');
                } else if (word == "bullet") {
                    emit('\x95');
                }
            } else {
                // i moves past the control symbol's character before it is dispatched.
                ++i;
                // \* marks an optional destination; the rest of its group is skipped.
                if (d == '*') {
                    skip = true;
                } else if (d == '\'') {
                    // \'hh becomes the one byte of its two hex digits. Without two hex digits the
                    // symbol yields nothing, and the following characters are read as text.
                    if (i + 2 <= n && std::isxdigit(static_cast<unsigned char>(rtf[i])) &&
                        std::isxdigit(static_cast<unsigned char>(rtf[i + 1]))) {
                        emit(static_cast<char>(std::stoi(rtf.substr(i, 2), nullptr, 16)));
                        i += 2;
                    }
                } else if (d == '\\' || d == '{' || d == '}') {
                    emit(d);
                } else if (d == '~') {
                    emit('\xA0');
                } else if (d == '_') {
                    emit('-');
                } else if (d == '\r' || d == '\n') {
                    emit('\r'), emit('\n');
                }
            }
        }
    }
    return out;
}

// Wraps text in a minimal one-font RTF document. CRLF or a lone LF becomes \par plus CRLF, tab
// becomes \tab, and backslash and braces are escaped. Bytes of 0x80 and above become \'hh. A lone
// CR is copied raw, and other bytes below 0x20 are dropped.
std::string PlainToRtf(const std::string& text) {
    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 ";
    char hex[8];
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\\par\r\n";
            ++i;
        } else if (c == '\n') {
            out += "\\par\r\n";
        } else if (c == '\t') {
            out += "\\tab ";
        } else if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x80) {
            // Byte 0xE9 becomes "\'e9": four characters plus the terminator, within the 8-byte
            // buffer.
            std::snprintf(hex, sizeof hex, "\\'%02x", c);
            out += hex;
        } else if (c >= 0x20 || c == '\r') {
            out += static_cast<char>(c);
        }
    }
    return out + "}";
}

}  // namespace
}  // namespace winlayer::mapi::detail

using namespace winlayer::mapi::detail;

// MAPI_MODIFY gives an empty writable memory stream. Its callback compresses the RTF it receives
// and replaces the whole compressed stream with it. Without the flag, the compressed stream is
// read and decoded in full at once, and the RTF is returned in a read-only memory stream. The seam
// runs after *out is cleared and before compressed is checked.
HRESULT WrapCompressedRTFStream(LPSTREAM compressed, ULONG flags, LPSTREAM* out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    HRESULT hr = Seam(nullptr, "WrapCompressedRTFStream");
    if (FAILED(hr)) return hr;
    if (!compressed) return MAPI_E_INVALID_PARAMETER;
    if (flags & MAPI_MODIFY) {
        // STORE_UNCOMPRESSED_RTF is tested as all of its bits.
        bool stored = (flags & STORE_UNCOMPRESSED_RTF) == STORE_UNCOMPRESSED_RTF;
        // The AddRef is balanced by the shared_ptr's deleter. The target stays alive as long as
        // any copy of the callback holds `target`.
        compressed->AddRef();
        std::shared_ptr<IStream> target(compressed, [](IStream* s) { s->Release(); });
        return winlayer::com::CreateMemoryStream(
            std::string(), true,
            [target, stored](const std::string& rtf) {
                return WriteAll(target.get(), CompressRtf(rtf, stored));
            },
            out);
    }
    std::string data, rtf;
    // Decoding failures and read failures reach the caller unchanged.
    if (FAILED(hr = ReadAll(compressed, data))) return hr;
    if (FAILED(hr = DecompressRtf(data, rtf))) return hr;
    return winlayer::com::CreateMemoryStream(rtf, false, nullptr, out);
}

HRESULT RTFSync(LPMESSAGE message, ULONG flags, BOOL* updated) {
    // *updated is cleared first, so it is defined on every failing return.
    if (updated) *updated = FALSE;
    HRESULT hr = Seam(nullptr, "RTFSync");
    if (FAILED(hr)) return hr;
    if (!message) return MAPI_E_INVALID_PARAMETER;
    bool changed = false;
    // When both flags are set, the RTF-to-body step runs first, then the body-to-RTF step. A
    // property that cannot be read just skips its step.
    if (flags & RTF_SYNC_RTF_CHANGED) {
        LPSPropValue v = nullptr;
        if (SUCCEEDED(HrGetOneProp(message, PR_RTF_COMPRESSED, &v))) {
            std::string rtf;
            hr = DecompressRtf(
                std::string(reinterpret_cast<char*>(v->Value.bin.lpb), v->Value.bin.cb), rtf);
            // The property buffer is freed before the decode result is checked, so a failed decode
            // does not keep it.
            MAPIFreeBuffer(v);
            if (FAILED(hr)) return hr;
            std::string text = RtfToPlain(rtf);
            SPropValue p[2] = {};
            p[0].ulPropTag = PR_BODY;
            // text stays alive until after SetProps, so its data pointer is valid for the call.
            p[0].Value.lpszA = text.data();
            p[1].ulPropTag = PR_RTF_IN_SYNC;
            p[1].Value.b = TRUE;
            if (FAILED(hr = message->SetProps(2, p, nullptr))) return hr;
            changed = true;
        }
    }
    if (flags & RTF_SYNC_BODY_CHANGED) {
        LPSPropValue v = nullptr;
        if (SUCCEEDED(HrGetOneProp(message, PR_BODY, &v))) {
            // The body is always recompressed (never stored). The buffer is freed only after
            // PlainToRtf has read lpszA.
            std::string packed = CompressRtf(PlainToRtf(v->Value.lpszA), false);
            MAPIFreeBuffer(v);
            SPropValue p[2] = {};
            p[0].ulPropTag = PR_RTF_COMPRESSED;
            p[0].Value.bin.cb = static_cast<ULONG>(packed.size());
            p[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(packed.data());
            p[1].ulPropTag = PR_RTF_IN_SYNC;
            p[1].Value.b = TRUE;
            if (FAILED(hr = message->SetProps(2, p, nullptr))) return hr;
            changed = true;
        }
    }
    if (updated) *updated = changed;
    return S_OK;
}
