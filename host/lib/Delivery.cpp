#include "Delivery.h"

#include <gmime/gmime.h>
#include <malloc.h>
#include <mapiutil.h>
#include <objidl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string_view>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include "winlayer/codepage.h"
#include "winlayer/com.h"
#include "winlayer/mapi.h"

namespace mailclient {

namespace {

constexpr int kMaxDepth = 32;
constexpr size_t kMaxAttachments = 1000;
constexpr size_t kMaxParts = 10000;
constexpr size_t kMaxRecipients = 10000;  // of a message, To, Cc and Bcc together
constexpr size_t kLongField = 65536;
// What the parser reads of one field: as mail transfer agents bound a
// header, the rest of a longer field is not read (the stored header block
// keeps it whole).
constexpr size_t kMaxField = 1u << 20;

void InitMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every line end as CR LF.
std::string CrLf(std::string_view s) {
    size_t lone = 0;  // line ends that are not CR LF, each one byte longer after
    for (size_t i = 0; i < s.size(); ++i)
        if ((s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) ||
            (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')))
            ++lone;
    std::string out;
    out.reserve(s.size() + lone);
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}
// The same for a text of its own, kept as it is when its line ends are CR LF.
std::string CrLfText(std::string s) {
    for (size_t i = 0; i < s.size(); ++i) {
        bool lone = s[i] == '\r' ? i + 1 == s.size() || s[i + 1] != '\n'
                                 : s[i] == '\n' && (i == 0 || s[i - 1] != '\r');
        if (lone) return CrLf(s);
    }
    return s;
}

// A message whose lines end in a CR alone (its first line does) has them
// end in LF, in place; in others a lone CR may be data of a binary part.
void CrLinesAsLf(std::string& raw) {
    size_t cr = raw.find('\r');
    if (cr == std::string::npos || cr + 1 == raw.size() || raw[cr + 1] == '\n' ||
        raw.find('\n') < cr)
        return;
    for (size_t i = cr; i < raw.size(); ++i)
        if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) raw[i] = '\n';
}

// Where the header block of an entity ends (before its empty line), and
// where its body begins (after it); both the entity's end when it has none.
void SplitEntity(std::string_view raw, size_t* headerEnd, size_t* bodyAt) {
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t eol = raw.find('\n', pos);
        size_t end = eol == std::string::npos ? raw.size() : eol;
        size_t len = end - pos;
        if (len > 0 && raw[end - 1] == '\r') --len;
        size_t next = eol == std::string::npos ? raw.size() : eol + 1;
        if (len == 0) {
            *headerEnd = pos;
            *bodyAt = next;
            return;
        }
        pos = next;
    }
    *headerEnd = *bodyAt = raw.size();
}

// The header block as received: up to the first empty line.
std::string HeaderBlock(std::string_view raw) {
    size_t headerEnd, bodyAt;
    SplitEntity(raw, &headerEnd, &bodyAt);
    std::string block = CrLf(raw.substr(0, headerEnd));
    if (!block.empty() && block.back() != '\n') block += "\r\n";
    // The block is a store text, which would end at a NUL.
    std::replace(block.begin(), block.end(), '\0', '?');
    return block;
}

// Where the field that begins at pos ends: after its continuation lines.
size_t FieldEnd(std::string_view block, size_t pos) {
    for (;;) {
        size_t eol = block.find('\n', pos);
        if (eol == std::string::npos) return block.size();
        pos = eol + 1;
        if (pos == block.size() || (block[pos] != ' ' && block[pos] != '\t')) return pos;
    }
}

// Whether a field has the name ("subject:"); as the parser reads it, blanks
// may stand before the colon.
bool NameIs(std::string_view field, const char* name) {
    size_t n = std::strlen(name) - 1;
    if (field.size() <= n || g_ascii_strncasecmp(field.data(), name, n) != 0) return false;
    size_t colon = field.find_first_not_of(" \t", n);
    return colon != std::string_view::npos && field[colon] == ':';
}

// A piece of a header block that the parser reads: size bytes from at, the
// last of them a line end put in place of what was left out when cut.
struct Piece {
    size_t at, size;
    bool cut;
};

// The pieces of an address field (at at in its block) that the parser
// reads: its first max addresses (the parser makes an object of every
// address, and only so many are kept) within kMaxField bytes (the first
// address always), and of every text between the delimiters of addresses
// (quotes, comments, angle brackets, commas) the first kLongField bytes, so
// that a long name or address stays one. Commas inside quotes, comments and
// angle brackets separate nothing. Returns the addresses kept.
size_t AddressPieces(std::string_view field, size_t at, size_t max, std::vector<Piece>* out) {
    size_t addresses = 1, from = 0, text = field.find(':') + 1, kept = 0;
    int comment = 0;
    bool quoted = false, angle = false;
    // The first n bytes from begin, less a line end or an escape at their
    // end, which would end the field or quote what follows.
    auto upTo = [&](size_t begin, size_t n) {
        while (n > 0 && std::strchr("\r\n\\", field[begin + n - 1])) --n;
        return n;
    };
    // The text before i ends: only its first kLongField bytes stay.
    auto endText = [&](size_t i) {
        if (i - text > kLongField) {
            size_t n = upTo(from, text + kLongField - from);
            out->push_back({at + from, n, false});
            kept += n;
            from = i;
        }
        text = i + 1;
    };
    // Where the field is cut at i, in place of a byte that goes.
    auto cutAt = [&](size_t i) {
        size_t n = upTo(from, i - from);
        out->push_back({at + from, n + 1, true});
        return addresses;
    };
    for (size_t i = text; i < field.size(); ++i) {
        if (size_t end = std::min(i, text + kLongField); kept + (end - from) >= kMaxField)
            return cutAt(end);
        char c = field[i];
        if ((quoted || comment) && c == '\\') {
            ++i;
        } else if (quoted) {
            if (c == '"') {
                quoted = false;
                endText(i);
            }
        } else if (c == '(' || (comment && c == ')')) {
            comment += c == '(' ? 1 : -1;
            endText(i);
        } else if (comment) {
            continue;
        } else if (c == '"' || c == '<' || c == '>') {
            quoted = c == '"';
            angle = c == '<' || (angle && c != '>');
            endText(i);
        } else if (c == ',' && !angle) {
            endText(i);
            if (addresses == max) return cutAt(i);
            ++addresses;
        }
    }
    if (field.size() - text > kLongField) return cutAt(text + kLongField);
    out->push_back({at + from, field.size() - from, false});
    return addresses;
}

// The value of a field unfolded: without its line ends and the blanks
// around it.
std::string Unfolded(std::string_view field) {
    std::string value;
    value.reserve(field.size());
    for (char c : field.substr(field.find(':') + 1))
        if (c != '\r' && c != '\n') value += c;
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t");
    if (first == std::string::npos) return {};
    value.erase(last + 1);
    value.erase(0, first);
    return value;
}

// What conversion reads of a header block: of the message's, the fields
// below; of a part's, its Content-* fields; of an embedded message's, those
// and its subject.
enum class Fields { kMessage, kPart, kEmbedded };

// Keeps of the header block buf[begin, headerEnd) only the fields that
// conversion reads, and only as often as they count, moved in place to its
// end; returns where they begin now. The parser makes an object of every
// field it sees, and a header block may carry hundreds of thousands of
// fields. Of a field with one value the parser takes the last one, so only
// the last stays; the addresses of all fields of a name count, so those
// stay up to the recipient limit of addresses (each field counting at
// least one). No field stays longer than kMaxField. A subject longer than
// kLongField is not left to the parser (when longSubject is given),
// whose decoder makes an object of every word; it comes unfolded in
// longSubject. A block of which nothing stays keeps its first line.
size_t KeepFields(std::string& buf, size_t begin, size_t headerEnd, Fields which,
                  std::string* longSubject) {
    static const char* const kMessage[] = {
        "subject:",      "date:",         "message-id:",          "mime-version:",
        "content-type:", "content-transfer-encoding:", "content-disposition:", "content-id:"};
    static const char* const kPart[] = {"content-type:", "content-transfer-encoding:",
                                        "content-disposition:", "content-id:"};
    static const char* const kEmbedded[] = {"subject:", "content-type:", "content-transfer-encoding:",
                                            "content-disposition:", "content-id:"};
    static const char* const kAddresses[] = {"from:", "sender:", "to:", "cc:", "bcc:"};
    const char* const* singles = which == Fields::kMessage ? kMessage
                                 : which == Fields::kPart  ? kPart
                                                           : kEmbedded;
    size_t nSingles = which == Fields::kMessage ? std::size(kMessage)
                      : which == Fields::kPart  ? std::size(kPart)
                                                : std::size(kEmbedded);
    size_t nAddresses = which == Fields::kMessage ? std::size(kAddresses) : 0;
    constexpr size_t kNone = std::string_view::npos;
    auto indexOf = [](std::string_view field, const char* const* names, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (NameIs(field, names[i])) return i;
        return kNone;
    };
    std::string_view block = std::string_view(buf).substr(begin, headerEnd - begin);
    // Where the last field of each single name begins.
    size_t last[std::size(kMessage)];
    std::fill(std::begin(last), std::end(last), kNone);
    for (size_t pos = 0; pos < block.size();) {
        size_t end = FieldEnd(block, pos);
        size_t i = indexOf(block.substr(pos, end - pos), singles, nSingles);
        if (i != kNone) last[i] = pos;
        pos = end;
    }
    // What stays: pieces of the block, each a field or an address field's
    // first addresses (then ended with a line end where a comma was).
    std::vector<Piece> kept;
    // The first size bytes of a field (at most kMaxField), ended with a line
    // end when that is not the field's own.
    auto keep = [&](size_t at, std::string_view field, size_t size) {
        size = std::min(size, kMaxField);
        bool cut = size < field.size() && (size == 0 || field[size - 1] != '\n');
        kept.push_back({at, size + (cut ? 1 : 0), cut});
    };
    size_t used[std::size(kAddresses)] = {};
    for (size_t pos = 0; pos < block.size();) {
        size_t start = pos, end = FieldEnd(block, pos);
        std::string_view field = block.substr(pos, end - pos);
        pos = end;
        if (size_t a = indexOf(field, kAddresses, nAddresses); a != kNone) {
            if (used[a] >= kMaxRecipients) continue;
            used[a] += AddressPieces(field, start, kMaxRecipients - used[a], &kept);
            continue;
        }
        size_t i = indexOf(field, singles, nSingles);
        if (i == kNone || last[i] != start) continue;
        if (longSubject && NameIs(field, "subject:") && field.size() > kLongField)
            *longSubject = Unfolded(field);
        else
            keep(start, field, field.size());
    }
    if (kept.empty()) kept.push_back({0, std::min(block.size(), block.find('\n') + 1), false});
    // Each piece moves towards the block's end, the last one first: no piece
    // lands before where it lay, so none overwrites one still to move.
    char* data = buf.data() + begin;
    size_t to = block.size();
    for (auto p = kept.rbegin(); p != kept.rend(); ++p) {
        to -= p->size;
        std::memmove(data + to, data + p->at, p->cut ? p->size - 1 : p->size);
        if (p->cut) data[to + p->size - 1] = '\n';
    }
    return begin + to;
}

std::string Lower(const char* s) {
    std::string out = s ? s : "";
    for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A NUL cannot be part of a store text, which ends at it: it becomes the
// replacement character, and the text after it stays.
std::string Whole(std::string utf8) {
    if (utf8.find('\0') == std::string::npos) return utf8;
    std::string out;
    out.reserve(utf8.size() + 16);
    for (char c : utf8) {
        if (c)
            out += c;
        else
            out += kReplacement;
    }
    return out;
}

// Valid UTF-8, NULs allowed (GLib's test refuses them).
bool IsUtf8(const std::string& s) {
    for (size_t pos = 0;;) {
        size_t nul = s.find('\0', pos);
        size_t end = nul == std::string::npos ? s.size() : nul;
        if (!g_utf8_validate(s.data() + pos, static_cast<gssize>(end - pos), nullptr)) return false;
        if (nul == std::string::npos) return true;
        pos = nul + 1;
    }
}

// Bytes in a charset as UTF-8 through one of GMime's converters (it keeps
// them open between calls); false when there is no converter. The converter
// gives a C string, so a charset in which a NUL byte is a NUL is converted
// piece by piece between its NULs.
bool Convert(const std::string& bytes, const std::string& charset, std::string* utf8) {
    iconv_t cd = g_mime_iconv_open("UTF-8", g_mime_charset_iconv_name(charset.c_str()));
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    bool nulIsNul = charset.rfind("utf-16", 0) != 0 && charset.rfind("utf-32", 0) != 0 &&
                    charset.rfind("ucs-", 0) != 0 && charset.rfind("ucs2", 0) != 0 &&
                    charset.rfind("ucs4", 0) != 0 && charset.rfind("unicode", 0) != 0;
    bool ok = true;
    utf8->clear();
    for (size_t pos = 0; ok && pos <= bytes.size();) {
        size_t nul = nulIsNul ? bytes.find('\0', pos) : std::string::npos;
        size_t end = nul == std::string::npos ? bytes.size() : nul;
        if (end > pos) {
            char* out = g_mime_iconv_strndup(cd, bytes.data() + pos, end - pos);
            ok = out != nullptr;
            if (out) utf8->append(out);
            g_free(out);
        }
        if (nul == std::string::npos) break;
        *utf8 += '\0';
        pos = nul + 1;
    }
    g_mime_iconv_close(cd);
    return ok;
}

// Text in a charset as UTF-8; undecodable text is taken as ISO-8859-1.
std::string ToUtf8(std::string bytes, const char* charset) {
    if (IsAscii(bytes)) return bytes;
    std::string cs = Lower(charset);
    if (!cs.empty() && cs != "utf-8" && cs != "utf8") {
        std::string s;
        if (Convert(bytes, cs, &s)) return s;
    }
    if (IsUtf8(bytes)) return bytes;
    gsize written = 0;
    gchar* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "ISO-8859-1",
                           nullptr, &written, nullptr);
    std::string s = out ? std::string(out, written) : std::string();
    g_free(out);
    return s;
}

std::string Valid(const char* utf8) {
    if (!utf8) return {};
    if (g_utf8_validate(utf8, -1, nullptr)) return utf8;
    gchar* v = g_utf8_make_valid(utf8, -1);
    std::string s(v);
    g_free(v);
    return s;
}

// One well-formed encoded word ("=?charset?q?text?=", "?b?"): its charset
// (lower case, without a language), its encoding and its bytes decoded.
struct EncodedWord {
    std::string charset;
    char encoding = 0;  // 'q' or 'b'
    bool padded = false;  // base64 text that ends in '='
    std::string bytes;
};

bool ParseEncodedWord(std::string_view word, EncodedWord* w) {
    if (word.size() < 8 || word.compare(0, 2, "=?") != 0 ||
        word.compare(word.size() - 2, 2, "?=") != 0)
        return false;
    size_t q = word.find('?', 2);
    if (q == 2 || q + 3 >= word.size() - 2 || word[q + 2] != '?') return false;
    w->encoding = static_cast<char>(g_ascii_tolower(word[q + 1]));
    std::string_view text = word.substr(q + 3, word.size() - 2 - (q + 3));
    if ((w->encoding != 'q' && w->encoding != 'b') || text.empty() ||
        text.find_first_of("? \t") != std::string_view::npos)
        return false;
    w->charset = Lower(std::string(word.substr(2, q - 2)).c_str());
    w->charset = w->charset.substr(0, w->charset.find('*'));
    w->bytes.clear();
    if (w->encoding == 'q') {
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80 || c < 0x21) return false;
            if (c == '=') {
                if (i + 2 >= text.size() || !g_ascii_isxdigit(text[i + 1]) ||
                    !g_ascii_isxdigit(text[i + 2]))
                    return false;
                w->bytes += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 +
                                              g_ascii_xdigit_value(text[i + 2]));
                i += 2;
            } else {
                w->bytes += c == '_' ? ' ' : static_cast<char>(c);
            }
        }
        return true;
    }
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool pad = c == '=' && i + 2 >= text.size();
        if (!pad && !g_ascii_isalnum(c) && c != '+' && c != '/') return false;
    }
    w->padded = text.back() == '=';
    gsize n = 0;
    guchar* bytes = g_base64_decode(std::string(text).c_str(), &n);
    w->bytes.assign(reinterpret_cast<char*>(bytes), n);
    g_free(bytes);
    return true;
}

// Whether an encoded word's bytes are whole characters of its charset, which
// reads them alike whatever comes before or after (no stateful charset).
bool WholeCharacters(const EncodedWord& w) {
    for (const char* stateful : {"iso-2022", "utf-7", "utf-16", "utf-32", "ucs", "unicode", "hz"})
        if (w.charset.rfind(stateful, 0) == 0) return false;
    if (IsAscii(w.bytes)) return true;
    if (w.charset == "utf-8" || w.charset == "utf8")
        return g_utf8_validate(w.bytes.data(), static_cast<gssize>(w.bytes.size()), nullptr);
    iconv_t cd = g_mime_iconv_open("UTF-8", g_mime_charset_iconv_name(w.charset.c_str()));
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string out(w.bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(w.bytes.data());
    char* to = out.data();
    size_t inLeft = w.bytes.size(), outLeft = out.size();
    bool whole = iconv(cd, &in, &inLeft, &to, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
    g_mime_iconv_close(cd);
    return whole;
}

// Whether the decoder gives two adjacent encoded words the text each gives
// alone: the decoder joins the bytes of encoded words before it converts
// them, so a character may lie in two of them, and after a base64 word that
// ends in padding it drops the base64 words of the same charset that follow.
bool DecodeApart(const EncodedWord& left, const EncodedWord& right) {
    if (!WholeCharacters(left)) return false;
    return !(left.padded && right.encoding == 'b' && right.charset == left.charset);
}

// A long unfolded header text decoded (encoded words, raw 8-bit text) as
// the parser decodes a field, piece by piece. Pieces end at a blank that
// does not lie between two encoded words, whose blanks the decoder drops,
// or at the blanks between two encoded words that decode apart. A piece
// that finds no such place within kLongPiece ends at the next blank all
// the same (between two encoded words, the decoder's text may then differ
// there), so that no piece is large.
std::string DecodeLongText(std::string text) {
    constexpr size_t kLongPiece = 1u << 20;
    text = Whole(std::move(text));
    std::string out;
    out.reserve(text.size());
    constexpr const char* kBlanks = " \t";
    EncodedWord left, right;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = pos + kLongField, resume = text.size();
        for (; end < text.size(); ++end) {
            if (text[end] != ' ' && text[end] != '\t') continue;
            resume = end;
            size_t next = text.find_first_not_of(kBlanks, end);
            bool between = end >= 2 && text.compare(end - 2, 2, "?=") == 0 &&
                           next != std::string::npos && text.compare(next, 2, "=?") == 0;
            if (!between) break;
            size_t leftAt = text.find_last_of(kBlanks, end - 1);
            leftAt = leftAt == std::string::npos ? 0 : leftAt + 1;
            size_t rightEnd = std::min(text.find_first_of(kBlanks, next), text.size());
            std::string_view all(text);
            bool words = ParseEncodedWord(all.substr(leftAt, end - leftAt), &left) &&
                         ParseEncodedWord(all.substr(next, rightEnd - next), &right);
            if (words && DecodeApart(left, right)) {
                resume = next;  // the blanks between the two go
                break;
            }
            if (end - pos > kLongPiece) {
                if (words) resume = next;
                break;
            }
        }
        end = std::min(end, text.size());
        std::string piece = text.substr(pos, end - pos);
        char* decoded = g_mime_utils_header_decode_text(nullptr, piece.c_str());
        out += Valid(decoded);
        g_free(decoded);
        pos = end < text.size() ? resume : end;
    }
    return out;
}

// The decoded content of a part, read in pieces into one string.
std::string PartBytes(GMimePart* part) {
    GMimeDataWrapper* w = g_mime_part_get_content(part);
    if (!w) return {};
    GMimeStream* source = g_mime_data_wrapper_get_stream(w);
    if (!source) return {};
    g_mime_stream_reset(source);
    GMimeStream* filtered = g_mime_stream_filter_new(source);
    GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(w);
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        GMimeFilter* decoder = g_mime_filter_basic_new(encoding, FALSE);
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), decoder);
        g_object_unref(decoder);
    }
    std::string s;
    gint64 length = g_mime_stream_length(source);
    if (length > 0) s.reserve(static_cast<size_t>(length));
    char buf[65536];
    for (ssize_t n; (n = g_mime_stream_read(filtered, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    g_object_unref(filtered);
    return s;
}

// The text of a part in UTF-8.
std::string PartText(GMimeObject* obj) {
    return Whole(ToUtf8(PartBytes(GMIME_PART(obj)),
                        g_mime_object_get_content_type_parameter(obj, "charset")));
}

void AddAddresses(InternetAddressList* list, ULONG type, std::vector<ConvertedRecipient>& out,
                  int depth = 0) {
    if (!list || depth > 4) return;
    int n = internet_address_list_length(list);
    for (int i = 0; i < n && out.size() < kMaxRecipients; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            AddAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), type, out,
                         depth + 1);
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
        ConvertedRecipient r;
        r.type = type;
        r.address = Valid(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        r.name = Valid(internet_address_get_name(a));
        if (r.name.empty()) r.name = r.address;
        if (!r.address.empty() || !r.name.empty()) out.push_back(std::move(r));
    }
}

std::string MimeType(GMimeObject* obj) {
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    if (!ct) return "application/octet-stream";
    gchar* t = g_mime_content_type_get_mime_type(ct);
    std::string s = t ? t : "application/octet-stream";
    g_free(t);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

void Walk(GMimeObject* obj, ConvertedMessage& m, int depth) {
    if (!obj || depth > kMaxDepth || m.attachments.size() >= kMaxAttachments) return;
    if (GMIME_IS_MULTIPART(obj)) {
        GMimeMultipart* mp = GMIME_MULTIPART(obj);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) Walk(g_mime_multipart_get_part(mp, i), m, depth + 1);
        return;
    }
    // Embedded messages come as they came (WalkEntity), never parsed.
    if (!GMIME_IS_PART(obj)) return;
    GMimePart* part = GMIME_PART(obj);
    const char* filename = g_mime_part_get_filename(part);
    bool attached = g_mime_part_is_attachment(part) || (filename && *filename);
    std::string type = MimeType(obj);
    if (!attached) {
        if (type == "text/plain" && !m.hasBody) {
            m.body = CrLfText(PartText(obj));
            m.hasBody = true;
            return;
        }
        if (type == "text/html" && !m.hasHtml) {
            m.html = ToStoreText(PartText(obj));
            m.hasHtml = true;
            return;
        }
        if ((type == "text/rtf" || type == "application/rtf") && !m.hasRtf) {
            m.rtf = PartBytes(part);
            m.hasRtf = true;
            return;
        }
    }
    ConvertedAttachment a;
    a.mimeTag = type;
    a.data = PartBytes(part);
    a.longName = Valid(filename);
    if (a.longName.empty()) {
        char name[32];
        snprintf(name, sizeof name, "ATT%05zu", m.attachments.size() + 1);
        a.longName = name;
        if (type == "text/plain")
            a.longName += ".txt";
        else if (type == "text/html")
            a.longName += ".htm";
        else
            a.longName += ".dat";
    }
    // A name is a name, never a path.
    for (char& c : a.longName)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    if (const char* cid = g_mime_object_get_content_id(obj)) a.contentId = cid;
    m.attachments.push_back(std::move(a));
}

// One entity (header block and body) parsed as a part where it lies: the
// parser only reads its stream, so the stream borrows the entity's bytes
// rather than holding a copy of them.
class ParsedPart {
public:
    explicit ParsedPart(std::string_view entity, bool asMessage = false) {
        bytes_ = g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(entity.data())),
                                       entity.size());
        GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(bytes_);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        g_object_unref(stream);
        if (asMessage) {
            g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
            object_ = GMIME_OBJECT(g_mime_parser_construct_message(parser, nullptr));
        } else {
            object_ = g_mime_parser_construct_part(parser, nullptr);
        }
        g_object_unref(parser);
    }
    ~ParsedPart() {
        if (object_) g_object_unref(object_);  // the last user of the stream
        g_byte_array_free(bytes_, FALSE);      // the bytes stay the entity's
    }
    ParsedPart(const ParsedPart&) = delete;
    ParsedPart& operator=(const ParsedPart&) = delete;
    GMimeObject* Get() const { return object_; }

private:
    GByteArray* bytes_ = nullptr;
    GMimeObject* object_ = nullptr;
};

// Whether a line (without its line end) delimits the parts of a multipart
// body with boundary; close: it ends the last one.
bool IsDelimiter(std::string_view line, const std::string& boundary, bool* close) {
    if (line.size() < boundary.size() + 2 || line.compare(0, 2, "--") != 0 ||
        line.compare(2, boundary.size(), boundary) != 0)
        return false;
    std::string_view rest = line.substr(boundary.size() + 2);
    *close = rest.compare(0, 2, "--") == 0;
    return *close || rest.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Where the text around the parts of a multipart body lies: the preamble
// before preambleEnd, the epilogue from epilogueAt (npos: no closing
// delimiter).
struct PartsFrame {
    size_t preambleEnd = 0, epilogueAt = std::string_view::npos;
};

// The parts of a multipart body; the line end before a delimiter belongs to
// the delimiter, and a body without its closing delimiter ends its last part.
std::vector<std::string_view> SplitParts(std::string_view body, const std::string& boundary,
                                         PartsFrame* frame = nullptr) {
    PartsFrame unused;
    if (!frame) frame = &unused;
    frame->preambleEnd = body.size();
    std::vector<std::string_view> parts;
    bool open = false, close = false;
    size_t start = 0;
    for (size_t pos = 0; pos < body.size();) {
        size_t eol = body.find('\n', pos);
        size_t next = eol == std::string::npos ? body.size() : eol + 1;
        size_t lineEnd = eol == std::string::npos ? body.size() : eol;
        if (IsDelimiter(body.substr(pos, lineEnd - pos), boundary, &close)) {
            if (open) {
                size_t end = pos;
                if (end > start && body[end - 1] == '\n') --end;
                if (end > start && body[end - 1] == '\r') --end;
                parts.push_back(body.substr(start, end - start));
            } else {
                frame->preambleEnd = pos;
            }
            if (close) {
                frame->epilogueAt = next;
                return parts;
            }
            open = true;
            start = next;
        }
        pos = next;
    }
    if (open) parts.push_back(body.substr(start));
    return parts;
}

// Whether the content type of a (kept) header block may be a multipart or
// an embedded message, which the parser reads as far as their header block
// first; anything else is parsed whole at once.
bool MayHoldParts(std::string_view head) {
    for (size_t pos = 0; pos < head.size();) {
        size_t end = FieldEnd(head, pos);
        std::string_view field = head.substr(pos, end - pos);
        pos = end;
        if (!NameIs(field, "content-type:")) continue;
        for (std::string_view word : {"multipart", "message"})
            for (size_t i = 0; i + word.size() <= field.size(); ++i)
                if (g_ascii_strncasecmp(field.data() + i, word.data(), word.size()) == 0)
                    return true;
    }
    return false;
}

// The text with its CR LF line ends as LF, as the parser writes a message.
std::string LfText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        size_t cr = s.find("\r\n", pos);
        size_t end = cr == std::string_view::npos ? s.size() : cr;
        out.append(s.substr(pos, end - pos));
        if (cr == std::string_view::npos) break;
        out += '\n';
        pos = cr + 2;
    }
    return out;
}

std::string BoundaryOf(GMimeObject* part) {
    const char* b = part && GMIME_IS_MULTIPART(part)
                        ? g_mime_multipart_get_boundary(GMIME_MULTIPART(part))
                        : nullptr;
    return b ? b : "";
}

void WriteEntity(std::string& buf, size_t begin, size_t end, Fields which, std::string* out,
                 int depth, size_t& parts, std::string* subject = nullptr);

// The body buf[begin, end) of an entity whose header block parsed is head,
// written as the parser writes it (see WriteEntity).
void WriteBody(std::string& buf, size_t begin, size_t end, GMimeObject* head, std::string* out,
               int depth, size_t& parts) {
    std::string_view body = std::string_view(buf).substr(begin, end - begin);
    if (depth > kMaxDepth || ++parts > kMaxParts) {
        *out += LfText(body);
        return;
    }
    if (head && GMIME_IS_MESSAGE_PART(head)) {
        WriteEntity(buf, begin, end, Fields::kPart, out, depth + 1, parts);
        return;
    }
    std::string boundary = BoundaryOf(head);
    if (boundary.empty()) {
        *out += LfText(body);
        return;
    }
    PartsFrame frame;
    std::vector<std::string_view> split = SplitParts(body, boundary, &frame);
    *out += LfText(body.substr(0, frame.preambleEnd));
    for (std::string_view part : split) {
        *out += "--" + boundary + "\n";
        size_t at = static_cast<size_t>(part.data() - buf.data());
        WriteEntity(buf, at, at + part.size(), Fields::kPart, out, depth + 1, parts);
        *out += '\n';
    }
    if (frame.epilogueAt != std::string_view::npos)
        *out += "--" + boundary + "--\n" + LfText(body.substr(frame.epilogueAt));
}

// An entity buf[begin, end) of an embedded message written as the parser
// writes a message it has read, which is how embedded messages are stored:
// line ends as LF, a header block always ended by an empty line, and the
// delimiters of each multipart on lines of their own (each part followed by
// a line end, the closing delimiter by one before the epilogue); all else as
// it came. Only the header blocks of multiparts and embedded messages are
// parsed, cut to what is read (which: the fields; subject: the entity's).
void WriteEntity(std::string& buf, size_t begin, size_t end, Fields which, std::string* out,
                 int depth, size_t& parts, std::string* subject) {
    std::string_view entity = std::string_view(buf).substr(begin, end - begin);
    size_t headerEnd, bodyAt;
    SplitEntity(entity, &headerEnd, &bodyAt);
    *out += LfText(entity.substr(0, bodyAt));
    if (bodyAt == headerEnd && headerEnd > 0) {
        if (out->back() != '\n') *out += '\n';
        *out += '\n';
    }
    size_t at = KeepFields(buf, begin, begin + headerEnd, which, nullptr);
    std::string_view kept = std::string_view(buf).substr(at, begin + headerEnd - at);
    std::optional<ParsedPart> head;
    GMimeObject* type = nullptr;
    if (subject) {
        head.emplace(kept, true);
        GMimeMessage* msg = head->Get() ? GMIME_MESSAGE(head->Get()) : nullptr;
        *subject = Valid(msg ? g_mime_message_get_subject(msg) : nullptr);
        type = msg ? g_mime_message_get_mime_part(msg) : nullptr;
    } else if (MayHoldParts(kept)) {
        type = head.emplace(kept).Get();
    }
    WriteBody(buf, begin + bodyAt, end, type, out, depth, parts);
}

// An embedded message, buf[begin, end), as an attachment: the message as the
// parser writes it (WriteEntity), named by its subject.
void AddEmbedded(std::string& buf, size_t begin, size_t end, ConvertedMessage& m, int depth) {
    ConvertedAttachment a;
    a.mimeTag = "message/rfc822";
    std::string subject;
    size_t parts = 0;
    WriteEntity(buf, begin, end, Fields::kEmbedded, &a.data, depth, parts, &subject);
    a.longName = (subject.empty() ? std::string("Nachricht") : subject) + ".eml";
    m.attachments.push_back(std::move(a));
}

// Walks the entity buf[begin, end) of the message; head, when given, is its
// header block parsed. Every header block, a part's and an embedded
// message's as the message's, is cut to the fields that conversion reads
// before the parser sees it. A multipart body is split here and each part
// parsed on its own, so that the parser holds one part at a time (the
// objects of a message of many small parts cost far more than its size),
// and an embedded message is stored as it came, so it is not parsed.
void WalkEntity(std::string& buf, size_t begin, size_t end, ConvertedMessage& m, int depth,
                size_t& parts, GMimeObject* head = nullptr) {
    if (depth > kMaxDepth || m.attachments.size() >= kMaxAttachments || ++parts > kMaxParts)
        return;
    size_t headerEnd, bodyAt;
    SplitEntity(std::string_view(buf).substr(begin, end - begin), &headerEnd, &bodyAt);
    headerEnd += begin;
    bodyAt += begin;
    std::optional<ParsedPart> parsedHead;
    if (!head) {
        begin = KeepFields(buf, begin, headerEnd, Fields::kPart, nullptr);
        std::string_view kept = std::string_view(buf).substr(begin, headerEnd - begin);
        if (MayHoldParts(kept)) head = parsedHead.emplace(kept).Get();
    }
    if (head && GMIME_IS_MESSAGE_PART(head)) {
        AddEmbedded(buf, bodyAt, end, m, depth);
        return;
    }
    if (std::string boundary = BoundaryOf(head); !boundary.empty()) {
        std::string_view body = std::string_view(buf).substr(bodyAt, end - bodyAt);
        for (std::string_view part : SplitParts(body, boundary)) {
            size_t at = static_cast<size_t>(part.data() - buf.data());
            WalkEntity(buf, at, at + part.size(), m, depth + 1, parts);
        }
        return;
    }
    ParsedPart whole(std::string_view(buf).substr(begin, end - begin));
    Walk(whole.Get(), m, depth);
}

FILETIME FileTimeFromUnix(gint64 secs) {
    constexpr gint64 kEpochDiff = 11644473600LL;
    FILETIME ft{};
    if (secs < -kEpochDiff || secs > 253402300799LL) return ft;
    uint64_t t = static_cast<uint64_t>(secs + kEpochDiff) * 10000000ULL;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

SPropValue Str(ULONG tag, const std::string& s) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(s.c_str());
    return v;
}
SPropValue Bin(ULONG tag, const std::string& s) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin.cb = static_cast<ULONG>(s.size());
    v.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(s.data()));
    return v;
}
bool InCodePage(std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();)
        if (winlayer::UnicodeToCp1252(winlayer::NextUtf8(utf8, i)) < 0) return false;
    return true;
}

// The texts of one message as the store takes them: the store's code page
// where it has every character, else Unicode. Converted copies live as
// long as this object, so the values may point into them.
class StoreTexts {
public:
    SPropValue Text(ULONG tag, const std::string& utf8) {
        if (IsAscii(utf8)) return Str(tag, utf8);
        if (InCodePage(utf8)) {
            ansi_.push_back(ToStoreText(utf8));
            return Str(tag, ansi_.back());
        }
        wide_.push_back(winlayer::Utf8ToUtf16(utf8));
        SPropValue v{};
        v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
        v.Value.lpszW = reinterpret_cast<LPWSTR>(wide_.back().data());
        return v;
    }

private:
    std::deque<std::string> ansi_;
    std::deque<std::u16string> wide_;
};

SPropValue Long(ULONG tag, LONG l) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = l;
    return v;
}

HRESULT WriteRtf(IMessage* message, const std::string& rtf) {
    LPUNKNOWN unk = nullptr;
    HRESULT hr = message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_WRITE,
                                       MAPI_CREATE | MAPI_MODIFY, &unk);
    if (FAILED(hr)) return hr;
    auto* compressed = static_cast<IStream*>(static_cast<void*>(unk));
    IStream* plain = nullptr;
    hr = WrapCompressedRTFStream(compressed, MAPI_MODIFY, &plain);
    if (SUCCEEDED(hr)) {
        ULONG written = 0;
        hr = plain->Write(rtf.data(), static_cast<ULONG>(rtf.size()), &written);
        if (SUCCEEDED(hr)) hr = plain->Commit(0);
        plain->Release();
    }
    if (SUCCEEDED(hr)) hr = compressed->Commit(0);
    compressed->Release();
    return hr;
}

}  // namespace

std::string ToStoreText(std::string utf8) {
    // In place: no character takes more bytes in the code page than in
    // UTF-8. As through UTF-16, a character beyond it gives two '?'.
    size_t out = 0;
    for (size_t i = 0; i < utf8.size();) {
        char32_t c = winlayer::NextUtf8(utf8, i);
        int b = winlayer::UnicodeToCp1252(c);
        if (b >= 0) {
            utf8[out++] = static_cast<char>(b);
        } else {
            utf8[out++] = '?';
            if (c >= 0x10000) utf8[out++] = '?';
        }
    }
    utf8.resize(out);
    return utf8;
}

std::string FromStoreText(const std::string& ansi) {
    if (IsAscii(ansi)) return ansi;
    return winlayer::com::Utf16ToUtf8(winlayer::com::AnsiToUtf16(ansi));
}

ConvertedMessage ConvertMessage(const std::string& raw) {
    return ConvertMessage(std::string(raw));
}

ConvertedMessage ConvertMessage(std::string&& message) {
    InitMime();
    std::string raw = std::move(message);  // let go with the conversion
    ConvertedMessage m;
    CrLinesAsLf(raw);
    m.headers = HeaderBlock(raw);
    // The message as the parser sees it: the fields that are read, the body.
    size_t headerEnd, bodyAt;
    SplitEntity(raw, &headerEnd, &bodyAt);
    std::string longSubject;
    size_t begin = KeepFields(raw, 0, headerEnd, Fields::kMessage, &longSubject);
    // The parser reads a field up to a NUL; it reads the replacement
    // character instead, and the rest of the field.
    if (std::memchr(raw.data() + begin, '\0', headerEnd - begin)) {
        std::string fields = Whole(raw.substr(begin, headerEnd - begin));
        raw.replace(0, headerEnd, fields);
        begin = 0;
        headerEnd = fields.size();
    }
    if (begin > raw.size() / 2) {
        // Most of the message was fields that are not read: they go.
        raw.erase(0, begin);
        raw.shrink_to_fit();
        headerEnd -= begin;
        begin = 0;
    }
    std::string_view entity = std::string_view(raw).substr(begin);
    std::string_view head = entity.substr(0, headerEnd - begin);
    // A message whose body may hold parts is parsed as far as its header
    // block here, its body below; any other at once.
    bool split = MayHoldParts(head);
    ParsedPart parsed(split ? head : entity, true);
    GMimeMessage* msg = parsed.Get() ? GMIME_MESSAGE(parsed.Get()) : nullptr;
    if (!msg) {
        // Nothing that parses as a message: keep what came as the body.
        raw.erase(0, begin);
        m.body = CrLfText(Whole(ToUtf8(std::move(raw), nullptr)));
        m.hasBody = !m.body.empty();
        return m;
    }
    if (const char* subject = g_mime_message_get_subject(msg)) {
        m.subject = Valid(subject);
        m.hasSubject = true;
    }
    if (!longSubject.empty()) {
        m.subject = DecodeLongText(std::move(longSubject));
        m.hasSubject = true;
    }
    std::vector<ConvertedRecipient> from;
    AddAddresses(g_mime_message_get_from(msg), 0, from);
    if (from.empty()) AddAddresses(g_mime_message_get_sender(msg), 0, from);
    if (!from.empty()) {
        m.senderName = from[0].name;
        m.senderAddress = from[0].address;
        m.hasSender = true;
    }
    AddAddresses(g_mime_message_get_addresses(msg, GMIME_ADDRESS_TYPE_TO), MAPI_TO, m.recipients);
    AddAddresses(g_mime_message_get_addresses(msg, GMIME_ADDRESS_TYPE_CC), MAPI_CC, m.recipients);
    AddAddresses(g_mime_message_get_addresses(msg, GMIME_ADDRESS_TYPE_BCC), MAPI_BCC, m.recipients);
    if (GDateTime* date = g_mime_message_get_date(msg)) {
        m.submitTime = FileTimeFromUnix(g_date_time_to_unix(date));
        m.hasSubmitTime = m.submitTime.dwHighDateTime || m.submitTime.dwLowDateTime;
    }
    if (const char* id = g_mime_message_get_message_id(msg)) m.messageId = Valid(id);
    if (!split) {
        Walk(g_mime_message_get_mime_part(msg), m, 0);
        return m;
    }
    size_t parts = 0;
    WalkEntity(raw, begin, raw.size(), m, 0, parts, g_mime_message_get_mime_part(msg));
    return m;
}

HRESULT FillMessage(ConvertedMessage&& m, IMessage* message) {
    static const std::string kSmtp = "SMTP", kClass = "IPM.Note";
    std::string bracketedId = m.messageId.empty() ? std::string() : "<" + m.messageId + ">";
    StoreTexts texts;
    std::vector<SPropValue> props;
    props.push_back(Str(PR_MESSAGE_CLASS, kClass));
    props.push_back(Long(PR_MESSAGE_FLAGS, 0));
    props.push_back(Long(PR_INTERNET_CPID, 1252));
    if (m.hasSender) {
        for (ULONG tag : {PR_SENDER_NAME, PR_SENT_REPRESENTING_NAME})
            props.push_back(texts.Text(tag, m.senderName));
        for (ULONG tag : {PR_SENDER_EMAIL_ADDRESS, PR_SENT_REPRESENTING_EMAIL_ADDRESS})
            props.push_back(texts.Text(tag, m.senderAddress));
        for (ULONG tag : {PR_SENDER_ADDRTYPE, PR_SENT_REPRESENTING_ADDRTYPE})
            props.push_back(Str(tag, kSmtp));
    }
    if (m.hasSubmitTime) {
        SPropValue v{};
        v.ulPropTag = PR_CLIENT_SUBMIT_TIME;
        v.Value.ft = m.submitTime;
        props.push_back(v);
    }
    if (!bracketedId.empty()) props.push_back(texts.Text(PR_INTERNET_MESSAGE_ID, bracketedId));
    HRESULT hr = message->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr);
    if (FAILED(hr)) return hr;
    // The texts that may be large are set one at a time, each let go once
    // the message holds its copy.
    auto setAndRelease = [&](const SPropValue& v, std::string& text) {
        HRESULT r = message->SetProps(1, const_cast<SPropValue*>(&v), nullptr);
        std::string().swap(text);
        return r;
    };
    if (FAILED(hr = setAndRelease(Str(PR_TRANSPORT_MESSAGE_HEADERS, m.headers), m.headers)))
        return hr;
    for (auto [tag, text] : {std::pair{PR_SUBJECT, &m.subject}, std::pair{PR_BODY, &m.body}}) {
        if (tag == PR_BODY && !m.hasBody) continue;
        StoreTexts own;
        if (FAILED(hr = setAndRelease(own.Text(tag, *text), *text))) return hr;
    }
    if (m.hasHtml && FAILED(hr = setAndRelease(Bin(PR_HTML, m.html), m.html))) return hr;

    if (!m.recipients.empty()) {
        constexpr ULONG kCols = 4;
        LPADRLIST list = nullptr;
        if (FAILED(hr = MAPIAllocateBuffer(CbNewADRLIST(m.recipients.size()),
                                           reinterpret_cast<void**>(&list))))
            return hr;
        list->cEntries = 0;
        for (const auto& r : m.recipients) {
            LPSPropValue vals = nullptr;
            if (FAILED(hr = MAPIAllocateMore(kCols * sizeof(SPropValue), list,
                                             reinterpret_cast<void**>(&vals))))
                break;
            vals[0] = Long(PR_RECIPIENT_TYPE, static_cast<LONG>(r.type));
            vals[1] = texts.Text(PR_DISPLAY_NAME, r.name);
            vals[2] = texts.Text(PR_EMAIL_ADDRESS, r.address);
            vals[3] = Str(PR_ADDRTYPE, kSmtp);
            list->aEntries[list->cEntries].ulReserved1 = 0;
            list->aEntries[list->cEntries].cValues = kCols;
            list->aEntries[list->cEntries].rgPropVals = vals;
            ++list->cEntries;
        }
        if (SUCCEEDED(hr)) hr = message->ModifyRecipients(0, list);
        MAPIFreeBuffer(list);
        if (FAILED(hr)) return hr;
    }

    for (const auto& a : m.attachments) {
        ULONG num = 0;
        LPATTACH attach = nullptr;
        if (FAILED(hr = message->CreateAttach(nullptr, 0, &num, &attach))) return hr;
        std::vector<SPropValue> ap;
        ap.push_back(Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
        for (ULONG tag : {PR_ATTACH_LONG_FILENAME, PR_ATTACH_FILENAME, PR_DISPLAY_NAME})
            ap.push_back(texts.Text(tag, a.longName));
        ap.push_back(Str(PR_ATTACH_MIME_TAG, a.mimeTag));
        ap.push_back(Bin(PR_ATTACH_DATA_BIN, a.data));
        std::string ext;
        if (size_t dot = a.longName.rfind('.'); dot != std::string::npos)
            ext = a.longName.substr(dot);
        if (!ext.empty()) ap.push_back(texts.Text(PR_ATTACH_EXTENSION, ext));
        if (!a.contentId.empty()) ap.push_back(Str(PR_ATTACH_CONTENT_ID, a.contentId));
        hr = attach->SetProps(static_cast<ULONG>(ap.size()), ap.data(), nullptr);
        if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
        attach->Release();
        if (FAILED(hr)) return hr;
    }

    if (m.hasRtf) {
        if (FAILED(hr = WriteRtf(message, m.rtf))) return hr;
        BOOL updated = FALSE;
        if (!m.hasBody) RTFSync(message, RTF_SYNC_RTF_CHANGED, &updated);
        std::string().swap(m.rtf);
    }
    return S_OK;
}

// A batch at least this large gives its memory back once it is stored (for
// smaller ones, as the many a running client delivers, it costs more time
// than it saves memory).
constexpr size_t kTrimAfter = size_t{8} << 20;

HRESULT StoreMessages(IMsgStore* store, const std::vector<BYTE>& folder,
                      std::vector<std::string> messages,
                      const std::function<HRESULT()>& alsoStore,
                      std::vector<std::vector<BYTE>>* entryIds) {
    // Conversion runs on a few threads beside the store's one writer, which
    // takes each message as soon as it is converted.
    size_t n = messages.size();
    size_t bytes = 0;
    for (const std::string& m : messages) bytes += m.size();
    std::vector<ConvertedMessage> converted(n);
    std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[n]);
    for (size_t i = 0; i < n; ++i) ready[i] = false;
    std::atomic<size_t> next{0};
    std::atomic<bool> abandon{false};
    std::mutex readyMu;
    std::condition_variable readyCv;
    auto work = [&] {
        for (size_t i; !abandon && (i = next++) < n;) {
            converted[i] = ConvertMessage(std::move(messages[i]));
            {
                std::lock_guard<std::mutex> l(readyMu);
                ready[i] = true;
            }
            readyCv.notify_all();
        }
    };
    size_t workers =
        n < 8 ? 0 : std::min<size_t>(3, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
    auto take = [&](size_t i) -> ConvertedMessage& {
        if (workers == 0) {
            converted[i] = ConvertMessage(std::move(messages[i]));
        } else {
            std::unique_lock<std::mutex> l(readyMu);
            readyCv.wait(l, [&] { return ready[i].load(); });
        }
        return converted[i];
    };
    HRESULT hr = winlayer::mapi::DeliverMessages(
        store, static_cast<ULONG>(folder.size()),
        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(folder.data())), n,
        [&](size_t i, IMessage* m) {
            HRESULT r = FillMessage(std::move(take(i)), m);
            converted[i] = ConvertedMessage();  // stored: its copy goes
            return r;
        },
        entryIds, alsoStore);
    abandon = true;
    for (auto& t : threads) t.join();
    if (bytes >= kTrimAfter) {
        // What conversion and the store's copies took goes back to the
        // system: the allocator would keep it for this thread, while the
        // extensions, told of the batch, work on threads of their own.
        std::vector<std::string>().swap(messages);
        std::vector<ConvertedMessage>().swap(converted);
        malloc_trim(0);
    }
    return hr;
}

std::vector<std::string> SplitMbox(const std::string& data) {
    std::vector<std::string> out;
    std::string current;
    bool inMessage = false;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t eol = data.find('\n', pos);
        size_t next = eol == std::string::npos ? data.size() : eol + 1;
        std::string_view line(data.data() + pos, next - pos);
        if (line.substr(0, 5) == "From " && (pos == 0 || data[pos - 1] == '\n')) {
            if (inMessage) out.push_back(std::move(current));
            current.clear();
            inMessage = true;
        } else if (inMessage) {
            // ">From " (any number of '>') loses one '>'.
            size_t q = line.find_first_not_of('>');
            if (q > 0 && q != std::string_view::npos && line.substr(q, 5) == "From ")
                line.remove_prefix(1);
            current.append(line);
        }
        pos = next;
    }
    if (inMessage) out.push_back(std::move(current));
    // The blank line that separates messages belongs to the format.
    for (auto& m : out) {
        if (m.size() >= 2 && m.compare(m.size() - 2, 2, "\n\n") == 0)
            m.pop_back();
        else if (m.size() >= 4 && m.compare(m.size() - 4, 4, "\r\n\r\n") == 0)
            m.resize(m.size() - 2);
    }
    return out;
}

namespace {
// Nothing but line ends and blanks: no message.
bool IsBlank(const std::string& data) {
    return data.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool ReadFile(const std::filesystem::path& p, std::string* data, std::string* error) {
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    if (ec) {
        *error = p.string() + ": " + ec.message();
        return false;
    }
    if (size > kMaxMessageSize * 16) {
        *error = p.string() + ": too large";
        return false;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        *error = p.string() + ": cannot be read";
        return false;
    }
    data->assign(static_cast<size_t>(size), '\0');
    in.read(data->data(), static_cast<std::streamsize>(size));
    data->resize(static_cast<size_t>(in.gcount()));
    return true;
}
}  // namespace

bool ReadMessageFiles(const std::vector<std::string>& paths, std::vector<std::string>* messages,
                      std::string* error) {
    namespace fs = std::filesystem;
    // A batch is taken whole or refused: a message that cannot be delivered
    // refuses it, named by its file and, in an mbox or Maildir, its number.
    auto take = [&](std::string data, const std::string& file, size_t number) {
        std::string where = number ? "message " + std::to_string(number) + " " : "message ";
        if (IsBlank(data)) {
            *error = number ? file + ": " + where + "is empty" : "no message in " + file;
            return false;
        }
        if (data.size() > kMaxMessageSize) {
            *error = file + ": " + where + "too large";
            return false;
        }
        messages->push_back(std::move(data));
        return true;
    };
    for (const auto& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            if (!fs::is_directory(fs::path(path) / "cur", ec) &&
                !fs::is_directory(fs::path(path) / "new", ec)) {
                *error = path + ": not a Maildir folder (no cur/ or new/)";
                return false;
            }
            std::vector<fs::path> files;
            for (const char* sub : {"new", "cur"}) {
                fs::path dir = fs::path(path) / sub;
                if (!fs::is_directory(dir, ec)) continue;
                for (const auto& e : fs::directory_iterator(dir, ec))
                    if (e.is_regular_file(ec) && e.path().filename().string()[0] != '.')
                        files.push_back(e.path());
            }
            if (files.empty()) {
                *error = "no message in " + path;
                return false;
            }
            std::sort(files.begin(), files.end());
            for (size_t i = 0; i < files.size(); ++i) {
                std::string data;
                if (!ReadFile(files[i], &data, error) ||
                    !take(std::move(data), files[i].string(), i + 1))
                    return false;
            }
            continue;
        }
        std::string data;
        if (!ReadFile(path, &data, error)) return false;
        if (data.compare(0, 5, "From ") == 0) {
            std::vector<std::string> box = SplitMbox(data);
            std::string().swap(data);
            bool any = std::any_of(box.begin(), box.end(),
                                   [](const std::string& m) { return !IsBlank(m); });
            if (!any) {
                *error = "no message in " + path;
                return false;
            }
            for (size_t i = 0; i < box.size(); ++i)
                if (!take(std::move(box[i]), path, i + 1)) return false;
        } else if (!take(std::move(data), path, 0)) {
            return false;
        }
    }
    return true;
}

}  // namespace mailclient
