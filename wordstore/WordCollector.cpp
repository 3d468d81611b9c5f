#include "WordCollector.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "HeaderText.h"
#include "MimeMessage.h"
#include "Tokenizer.h"

namespace {
// A line of a header block: CR LF, CR or LF ends it, as the mail model's
// parser reads lines.
struct HeaderLine {
    const char* begin;
    const char* end;   // its line end or the text's NUL
    const char* next;  // the next line
};

HeaderLine LineAt(const char* p) {
    const char* e = p + strcspn(p, "\r\n");
    const char* next = e;
    if (*e) {
        next = e + 1;
        if (*e == '\r' && *next == '\n') ++next;
    }
    return {p, e, next};
}

bool BeginsField(const HeaderLine& line) {
    return !IsMimeSpace(*line.begin) && memchr(line.begin, ':', line.end - line.begin) != nullptr;
}

const char* SkipMimeSpace(const char* p, const char* end) {
    while (p < end && IsMimeSpace(*p)) ++p;
    return p;
}
}  // namespace

namespace {
constexpr int32_t kCountMax = std::numeric_limits<int32_t>::max();

int32_t SaturatedAdd(int32_t a, int32_t b) {
    int64_t sum = static_cast<int64_t>(a) + b;
    return sum > kCountMax ? kCountMax : static_cast<int32_t>(sum);
}

// The first n (at most 8) bytes of p, the first in the lowest byte.
uint64_t Load(const char* p, size_t n) {
    if (n >= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    return v;
}

uint64_t HashKey(const char* key, size_t len) {
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t h = len * k;
    for (; len >= 8; key += 8, len -= 8) h = (h ^ Load(key, 8)) * k, h ^= h >> 29;
    if (len) h = (h ^ Load(key, len)) * k;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
}

// The first 8 bytes of a key as a number that orders as the bytes do
// (unsigned, a shorter key first: keys hold no zero byte).
uint64_t OrderPrefix(const char* key, size_t len) {
    return __builtin_bswap64(Load(key, len < 8 ? len : 8));
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}


// The walk of one message's texts into a tally.
class CCollection {
public:
    CCollection(int maxWords, bool lowerCase, CWordSink& sink)
        : maxWords_(maxWords),
          lowerCase_(lowerCase),
          sink_(sink),
          tally_(sink.MaxKeyLength()),
          startWords_(sink.DistinctWords()) {}

    // The words of a body or HTML text, up to the word limit.
    void BodyWords(const char* text) {
        if (!text || !*text) return;
        char word[kMaxWordLength + 1];
        const char* cursor = text;
        while (cursor) {
            if (maxWords_ != 0 && DistinctWords() > maxWords_) break;
            int n = NextWord(&cursor, lowerCase_, word);
            if (n < kMinCountedWord || n > kMaxCountedWord) continue;
            if (tally_.Add(word, static_cast<size_t>(n)) && maxWords_ != 0 &&
                !sink_.HoldsWord(word, static_cast<size_t>(n)))
                ++newWords_;
        }
    }

    // The header words of a header block, then the Received words.
    void HeaderWords(const char* block) {
        if (!block) return;
        HeaderFields(block);
        ReceivedWords();
    }

    // The same for a header block read in pieces, up to its first NUL: each
    // piece given to HeaderFields ends where a field begins, the first one
    // after the block's first field, so the fields are those of the whole.
    void HeaderWords(const std::function<size_t(char*, size_t)>& read) {
        std::vector<char> chunk(size_t{1} << 18);
        std::string buffer;
        size_t scanned = 0;      // where the first line not yet looked at begins
        size_t cut = 0;          // the last field's beginning after the first one
        bool seenField = false;  // the block's first field began
        bool ended = false;
        while (!ended) {
            size_t n = std::min(read(chunk.data(), chunk.size()), chunk.size());
            size_t nul = std::string_view(chunk.data(), n).find('\0');
            if (nul != std::string::npos) n = nul;
            buffer.append(chunk.data(), n);
            ended = n == 0 || nul != std::string::npos;
            // Whole lines only: one that may go on in the next piece waits.
            const char* base = buffer.c_str();
            while (scanned < buffer.size()) {
                HeaderLine line = LineAt(base + scanned);
                size_t next = line.next - base;
                if (!ended && next >= buffer.size()) break;
                if (line.begin == line.end) {
                    ended = true;  // the blank line ends the block
                    break;
                }
                if (BeginsField(line)) {
                    if (seenField) cut = scanned;
                    seenField = true;
                }
                scanned = next;
            }
            if (ended) break;
            if (cut > 0) {
                std::string piece(buffer, 0, cut);
                HeaderFields(piece.c_str());
                buffer.erase(0, cut);
                scanned -= cut;
                cut = 0;
            }
        }
        HeaderFields(buffer.c_str());
        ReceivedWords();
    }
    void Finish(bool always = false) {
        if (always || tally_.Size() > 0) sink_.PutWords(tally_);
    }

private:
    void HeaderFields(const char* block) {
        ForEachHeaderField(block, [&](const std::string& name, const CFieldValue& value) {
            if (IsSkippedField(name)) return;
            if (name == "received") {
                // Only the last one counts; its value is kept whole.
                anyReceived_ = true;
                value.Unfold(received_);
                return;
            }
            value.ForEachPiece([&](const char* begin, const char* end) {
                PrefixedWords(name, begin, end, kMinCountedWord, kMaxCountedWord);
            });
        });
    }

    void ReceivedWords() {
        if (!anyReceived_) return;
        anyReceived_ = false;
        const char* rest = received_.c_str();
        const char* cursor = rest;
        if (NextWord(&cursor, lowerCase_) == "from") rest = cursor ? cursor : "";
        if (*rest) PrefixedWords("received", rest, rest + strlen(rest), 1, kMaxWordLength);
    }

    // Distinct words the sink would hold had it taken each word at once.
    int64_t DistinctWords() const { return static_cast<int64_t>(startWords_) + newWords_; }

    // name + '*' + word for each word of the text [begin, end) that passes
    // the length test. The text ends at a delimiter or at its NUL.
    void PrefixedWords(const std::string& name, const char* begin, const char* end,
                       int minLength, int maxLength) {
        // Keys longer than the sink keeps are never built.
        size_t prefixLength = name.size() + 1;
        if (prefixLength + static_cast<size_t>(minLength) > tally_.MaxKeyLength()) return;
        key_.assign(name);
        key_ += '*';
        char word[kMaxWordLength + 1];
        const char* cursor = begin;
        while (cursor && cursor < end) {
            // Delimiters are skipped here, so that no word after end is read.
            while (cursor < end && IsWordDelimiter(static_cast<unsigned char>(*cursor))) ++cursor;
            if (cursor >= end) break;
            int n = NextWord(&cursor, lowerCase_, word);
            if (n < minLength || n > maxLength) continue;
            if (prefixLength + static_cast<size_t>(n) > tally_.MaxKeyLength()) continue;
            key_.resize(prefixLength);
            key_.append(word, static_cast<size_t>(n));
            tally_.Add(key_.data(), key_.size());
        }
    }

    int maxWords_;
    bool lowerCase_;
    CWordSink& sink_;
    CWordTally tally_;
    int startWords_;
    int64_t newWords_ = 0;
    std::string key_;
    std::string received_;
    bool anyReceived_ = false;
};
}  // namespace


void CFieldValue::ForEachPiece(const std::function<void(const char*, const char*)>& piece) const {
    piece(first, firstEnd);
    for (const char* p = more; p < fieldEnd;) {
        HeaderLine line = LineAt(p);
        piece(SkipMimeSpace(line.begin, line.end), line.end);
        p = line.next;
    }
}

void CFieldValue::Unfold(std::string& value) const {
    value.clear();
    bool firstPiece = true;
    ForEachPiece([&](const char* begin, const char* end) {
        if (!firstPiece) value += ' ';
        firstPiece = false;
        value.append(begin, end);
    });
    value.erase(0, SkipMimeSpace(value.data(), value.data() + value.size()) - value.data());
}

void ForEachHeaderField(const char* block,
                        const std::function<void(const std::string&, const CFieldValue&)>& field) {
    // Lines before the first field that begin with a blank make a field of
    // their own, named by what stands before their first colon.
    std::string before;
    const char* current = nullptr;  // the first line of the current field
    auto finish = [&](const char* end) {
        if (current) {
            HeaderLine line = LineAt(current);
            const char* colon = static_cast<const char*>(memchr(current, ':', line.end - current));
            CFieldValue value;
            value.first = colon + 1;
            value.firstEnd = line.end;
            value.more = line.next;
            value.fieldEnd = end;
            field(ToLowerAscii(std::string(current, colon)), value);
        } else if (size_t colon = before.find(':'); colon != std::string::npos) {
            CFieldValue value;
            value.first = before.c_str() + colon + 1;
            value.firstEnd = value.more = value.fieldEnd = before.c_str() + before.size();
            field(ToLowerAscii(before.substr(0, colon)), value);
        }
    };
    const char* p = block;
    for (;;) {
        HeaderLine line = LineAt(p);
        if (line.begin == line.end) break;
        if (BeginsField(line)) {
            finish(line.begin);
            current = line.begin;
        } else if (!current) {
            before += ' ';
            before.append(SkipMimeSpace(line.begin, line.end), line.end);
        }
        p = line.next;
    }
    finish(p);
}

bool IsSkippedField(const std::string& name) {
    return StartsWith(name, "x-") || name == "message-id" || name == "delivered-to" ||
           name == "content-type" || name == "date" || name == "to" || StartsWith(name, "content");
}

CWordTally::CWordTally(size_t maxKeyLength) : maxKey(maxKeyLength), table(512, 0) {}

void CWordTally::Rehash(size_t size) {
    std::vector<uint32_t> bigger(size, 0);
    size_t mask = bigger.size() - 1;
    for (size_t i = 0; i < slots.size(); ++i) {
        size_t at = slots[i].hash & mask;
        while (bigger[at]) at = (at + 1) & mask;
        bigger[at] = static_cast<uint32_t>(i + 1);
    }
    table.swap(bigger);
}

bool CWordTally::Add(const char* key, size_t len) {
    if (len == 0 || len > maxKey) return false;
    if (sortedValid) {
        // The sorted keys go; the hash table comes back.
        std::vector<Word>().swap(sorted);
        size_t size = 512;
        while (size < slots.size() * 4) size *= 2;
        Rehash(size);
    }
    sortedValid = false;
    uint64_t hash = HashKey(key, len);
    size_t mask = table.size() - 1;
    size_t at = hash & mask;
    while (uint32_t index = table[at]) {
        Slot& s = slots[index - 1];
        if (s.hash == static_cast<uint32_t>(hash) && s.len == len &&
            memcmp(KeyAt(s.offset), key, len) == 0) {
            s.count = SaturatedAdd(s.count, 1);
            return false;
        }
        at = (at + 1) & mask;
    }
    if (blockUsed + len + 1 > kBlockSize) {
        blocks.emplace_back(new char[kBlockSize]);
        blockUsed = 0;
    }
    char* copy = blocks.back().get() + blockUsed;
    memcpy(copy, key, len);
    copy[len] = 0;
    uint32_t offset = static_cast<uint32_t>((blocks.size() - 1) << kBlockBits | blockUsed);
    blockUsed += len + 1;
    slots.push_back({static_cast<uint32_t>(hash), offset, static_cast<uint32_t>(len), 1});
    table[at] = static_cast<uint32_t>(slots.size());
    // At most half full, so a probe ends soon.
    if (slots.size() * 2 > table.size()) Rehash(table.size() * 2);
    return true;
}

const std::vector<CWordTally::Word>& CWordTally::Sorted() {
    if (sortedValid) return sorted;
    sortedValid = true;
    // Not needed until the next Add: its room goes to the sorted keys.
    std::vector<uint32_t>().swap(table);
    sorted.clear();
    sorted.reserve(slots.size());
    for (const Slot& s : slots) {
        const char* key = KeyAt(s.offset);
        sorted.push_back({key, s.len, s.count, OrderPrefix(key, s.len)});
    }
    std::sort(sorted.begin(), sorted.end(), [](const Word& a, const Word& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        // Equal first 8 bytes: both keys are longer than 8 bytes.
        size_t n = std::min(a.len, b.len);
        int c = n > 8 ? memcmp(a.key + 8, b.key + 8, n - 8) : 0;
        return c < 0 || (c == 0 && a.len < b.len);
    });
    return sorted;
}

void AddTallyToMap(CWordTally& tally, WordCountMap& map, int32_t& distinctWords) {
    // Into an empty map the sorted keys go at its end, each in constant time.
    bool append = map.empty();
    std::string key;
    for (const CWordTally::Word& w : tally.Sorted()) {
        if (w.len > kMaxMapWordLength) continue;
        WordCountMap::iterator at = map.end();
        if (!append) {
            key.assign(w.key, w.len);
            at = map.lower_bound(key);
            if (at != map.end() && at->first == key) {
                at->second = SaturatedAdd(at->second, w.count);
                continue;
            }
        }
        map.emplace_hint(at, std::string(w.key, w.len), w.count);
        distinctWords = SaturatedAdd(distinctWords, 1);
    }
}

void CWordCountSink::PutWords(CWordTally& tally) {
    AddTallyToMap(tally, words, distinctWords);
}

bool CWordCountSink::HoldsWord(const char* key, size_t len) const {
    return !words.empty() && words.count(std::string(key, len)) != 0;
}

void CollectMessageTexts(const char* transportHeaders, const char* body, const char* html,
                         int maxWords, bool lowerCase, CWordSink& sink) {
    CCollection collection(maxWords, lowerCase, sink);
    collection.BodyWords(body);
    collection.BodyWords(html);
    collection.HeaderWords(transportHeaders);
    collection.Finish();
}

void CollectAndReleaseTexts(std::string& headers, std::string& body, std::string& html,
                            int maxWords, bool lowerCase, CWordSink& sink) {
    CCollection collection(maxWords, lowerCase, sink);
    collection.BodyWords(body.c_str());
    std::string().swap(body);
    collection.BodyWords(html.c_str());
    std::string().swap(html);
    collection.HeaderWords(headers.c_str());
    std::string().swap(headers);
    collection.Finish(true);
}

void CollectAndReleaseTexts(const std::function<size_t(char*, size_t)>& readHeaders,
                            std::string& body, std::string& html, int maxWords, bool lowerCase,
                            CWordSink& sink) {
    CCollection collection(maxWords, lowerCase, sink);
    collection.BodyWords(body.c_str());
    std::string().swap(body);
    collection.BodyWords(html.c_str());
    std::string().swap(html);
    collection.HeaderWords(readHeaders);
    collection.Finish(true);
}
