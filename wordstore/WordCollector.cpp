#include "WordCollector.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "HeaderText.h"
#include "MimeMessage.h"
#include "Tokenizer.h"

namespace {
bool IsBlankOrTab(char c) {
    return c == ' ' || c == '\t';
}

// The first of CR, LF in [p, end), else end.
const char* LineEnd(const char* p, const char* end) {
    while (p < end && *p != '\r' && *p != '\n') ++p;
    return p;
}

// Appends [p, p + n) to text, which keeps at most limit bytes.
void AppendUpTo(std::string& text, const char* p, size_t n, size_t limit) {
    if (text.size() < limit) text.append(p, std::min(n, limit - text.size()));
}
}  // namespace

bool CHeaderScanner::Feed(const char* p, size_t n) {
    if (state_ == kDone) return false;
    const char* nul = static_cast<const char*>(memchr(p, 0, n));
    const char* end = nul ? nul : p + n;
    while (p < end && state_ != kDone) {
        switch (state_) {
        case kLineEnded:
            if (*p == '\n') ++p;
            state_ = kLineStart;
            break;
        case kLineStart:
            if (*p == '\r' || *p == '\n') {
                EndBlock();  // the blank line
                break;
            }
            if (IsBlankOrTab(*p)) {
                if (FieldOpen())
                    sink_.NextLine();
                else
                    AppendUpTo(before_, " ", 1, kMaxFieldName + 1);
                leading_ = true;
                state_ = kValue;
            } else {
                line_.clear();
                state_ = kName;
            }
            break;
        case kName:
        case kLongName: {
            const char* stop = p;
            while (stop < end && *stop != ':' && *stop != '\r' && *stop != '\n') ++stop;
            if (state_ == kName) {
                size_t take = std::min<size_t>(stop - p, kMaxFieldName + 1 - line_.size());
                line_.append(p, take);
                if (take < static_cast<size_t>(stop - p)) {
                    // No colon yet and too long for a name that counts.
                    state_ = kLongName;
                    if (FieldOpen()) {
                        undecided_ = true;
                        sink_.Undecided();
                        sink_.NextLine();
                        sink_.Value(line_.data(), line_.size());
                    }
                    p += take;
                    break;
                }
            } else if (undecided_) {
                sink_.Value(p, stop - p);
            }
            p = stop;
            if (p == end) break;
            if (*p == ':') {
                bool whole = state_ == kName && line_.size() <= kMaxFieldName;
                if (undecided_) sink_.Decided(false);
                undecided_ = false;
                fieldSeen_ = true;
                std::string name = ToLowerAscii(line_.substr(0, kMaxFieldName));
                sink_.BeginField(name.data(), name.size(), whole);
                ++p;
                leading_ = false;
                state_ = kValue;
            } else {
                LineWithoutColon();
                state_ = *p == '\r' ? kLineEnded : kLineStart;
                ++p;
            }
            break;
        }
        case kValue: {
            if (leading_) {
                while (p < end && IsBlankOrTab(*p)) ++p;
                if (p == end) break;
                leading_ = false;
            }
            const char* stop = LineEnd(p, end);
            if (stop > p) {
                if (FieldOpen())
                    sink_.Value(p, stop - p);
                else
                    BeforeText(p, stop - p);
            }
            p = stop;
            if (p < end) {
                state_ = *p == '\r' ? kLineEnded : kLineStart;
                ++p;
            }
            break;
        }
        case kDone:
            break;
        }
    }
    if (nul) Finish();
    return state_ != kDone;
}

void CHeaderScanner::Finish() {
    if (state_ != kDone) EndBlock();
}

void CHeaderScanner::EndBlock() {
    // A last line without line end that has no colon.
    if (state_ == kName || state_ == kLongName) LineWithoutColon();
    state_ = kDone;
    sink_.EndBlock();
}

void CHeaderScanner::LineWithoutColon() {
    if (undecided_) {
        undecided_ = false;
        sink_.Decided(true);
    } else if (FieldOpen()) {
        sink_.NextLine();
        sink_.Value(line_.data(), line_.size());
    } else {
        AppendUpTo(before_, " ", 1, kMaxFieldName + 1);
        AppendUpTo(before_, line_.data(), line_.size(), kMaxFieldName + 1);
    }
}

void CHeaderScanner::BeforeText(const char* p, size_t n) {
    const char* colon = static_cast<const char*>(memchr(p, ':', n));
    if (!colon) {
        AppendUpTo(before_, p, n, kMaxFieldName + 1);
        return;
    }
    AppendUpTo(before_, p, colon - p, kMaxFieldName + 1);
    beforeColon_ = true;
    bool whole = before_.size() <= kMaxFieldName;
    std::string name = ToLowerAscii(before_.substr(0, kMaxFieldName));
    std::string().swap(before_);
    sink_.BeginField(name.data(), name.size(), whole);
    if (colon + 1 < p + n) sink_.Value(colon + 1, p + n - colon - 1);
}

namespace {
constexpr int32_t kCountMax = std::numeric_limits<int32_t>::max();

int32_t SaturatedAdd(int32_t a, int32_t b) {
    int64_t sum = static_cast<int64_t>(a) + b;
    return sum > kCountMax ? kCountMax : static_cast<int32_t>(sum);
}

// The first n (at most 8) bytes of p, the first in the lowest byte.
uint64_t Load(const unsigned char* p, size_t n) {
    if (n >= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

uint64_t HashKey(const unsigned char* key, size_t len) {
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t h = len * k;
    for (; len >= 8; key += 8, len -= 8) h = (h ^ Load(key, 8)) * k, h ^= h >> 29;
    if (len) h = (h ^ Load(key, len)) * k;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}
}  // namespace

bool IsSkippedField(const std::string& name) {
    return StartsWith(name, "x-") || name == "message-id" || name == "delivered-to" ||
           name == "content-type" || name == "date" || name == "to" || StartsWith(name, "content");
}

CWordTally::CWordTally(size_t maxKeyLength, CWordTally* prefixTally)
    : maxKey(std::min<size_t>(maxKeyLength, kMaxKeyLength)), prefixes(prefixTally) {}

size_t CWordTally::EntrySize(const unsigned char* e) {
    return 2 + (e[0] & kPrefixed ? kPrefixBytes : 0) + (e[0] & ~kPrefixed);
}

uint32_t CWordTally::PrefixOf(const unsigned char* e) {
    return e[2] | uint32_t{e[3]} << 8 | uint32_t{e[4]} << 16;
}

CWordTally::KeyParts CWordTally::PartsOf(const unsigned char* e) const {
    KeyParts k{nullptr, 0, e + 2, static_cast<size_t>(e[0] & ~kPrefixed)};
    if (e[0] & kPrefixed) {
        const unsigned char* p = prefixes->At(PrefixOf(e));
        k.prefix = p + 2;
        k.prefixLen = p[0];
        k.word += kPrefixBytes;
    }
    return k;
}

uint64_t CWordTally::HashOf(uint32_t prefix, bool prefixed, const unsigned char* word, size_t len) {
    uint64_t h = HashKey(word, len);
    if (prefixed) h = (h ^ (prefix + 1)) * 0x9E3779B97F4A7C15ull, h ^= h >> 31;
    return h;
}

uint64_t CWordTally::EntryHash(const unsigned char* e) const {
    bool prefixed = e[0] & kPrefixed;
    return HashOf(prefixed ? PrefixOf(e) : 0, prefixed, e + 2 + (prefixed ? kPrefixBytes : 0),
                  e[0] & ~kPrefixed);
}

int32_t CWordTally::CountAt(uint32_t offset) const {
    const unsigned char* e = At(offset);
    if (e[1] < 255) return e[1];
    auto it = bigCounts.find(offset);
    return it == bigCounts.end() ? 0 : it->second;
}

void CWordTally::AddToCount(uint32_t offset, int32_t count) {
    int32_t total = SaturatedAdd(CountAt(offset), count);
    unsigned char* e = At(offset);
    if (total < 255) {
        e[1] = static_cast<unsigned char>(total);
    } else {
        e[1] = 255;
        bigCounts[offset] = total;
    }
}

size_t CWordTally::InitialSlots(size_t s) {
    // Segments of unlike sizes grow at unlike times, so that the table as
    // a whole stays near its mean load.
    return 16 + s % 4;
}

size_t CWordTally::HomeSlot(uint64_t hash, size_t slots) {
    return static_cast<size_t>((hash & 0xFFFFFFFFu) * slots >> 32);
}

std::vector<uint32_t>& CWordTally::Segment(size_t s) {
    if (segments[s].empty()) segments[s].assign(InitialSlots(s), 0);
    return segments[s];
}

void CWordTally::PutSlot(std::vector<uint32_t>& segment, uint64_t hash, uint32_t value) {
    size_t at = HomeSlot(hash, segment.size());
    while (segment[at])
        if (++at == segment.size()) at = 0;
    segment[at] = value;
}

void CWordTally::Taken(size_t s) {
    // At most 85 % full, so that a probe ends soon; a segment grows by a
    // quarter, so that the table holds little more than it uses.
    std::vector<uint32_t>& segment = segments[s];
    if (++segmentUsed[s] * 20 <= segment.size() * 17) return;
    std::vector<uint32_t> bigger(segment.size() + segment.size() / 4, 0);
    for (size_t i = 0; i < segment.size(); ++i) {
        if (i + kAhead < segment.size() && segment[i + kAhead]) Prefetch(segment[i + kAhead] - 1);
        if (uint32_t v = segment[i]) PutSlot(bigger, EntryHash(At(v - 1)), v);
    }
    segment.swap(bigger);
}

int64_t CWordTally::Place(uint32_t prefix, bool prefixed, const char* text, size_t len,
                          int32_t count) {
    if (len == 0 || len > kMaxKeyLength || count < 0) return -1;
    if (sortedValid) DropOrder();
    const unsigned char* word = reinterpret_cast<const unsigned char*>(text);
    unsigned char head = static_cast<unsigned char>(len | (prefixed ? kPrefixed : 0));
    size_t skip = prefixed ? kPrefixBytes : 0;
    uint64_t hash = HashOf(prefix, prefixed, word, len);
    size_t s = SegmentOf(hash);
    std::vector<uint32_t>& segment = Segment(s);
    size_t at = HomeSlot(hash, segment.size());
    while (uint32_t v = segment[at]) {
        const unsigned char* e = At(v - 1);
        if (e[0] == head && (!prefixed || PrefixOf(e) == prefix) &&
            memcmp(e + 2 + skip, word, len) == 0) {
            AddToCount(v - 1, count);
            return v - 1;
        }
        if (++at == segment.size()) at = 0;
    }
    size_t size = 2 + skip + len;
    if (blockUsed + size > blockRoom) {
        // Offsets are 32 bits and 0 marks a free place.
        if (blocks.size() + 1 >= (size_t{1} << (32 - kBlockBits))) return -1;
        if (blockUsed < blockRoom) blocks.back()[blockUsed] = 0;  // no key follows
        blockRoom = BlockRoom(blocks.size());
        blocks.emplace_back(new unsigned char[blockRoom]);
        blockUsed = 0;
    }
    uint32_t offset = static_cast<uint32_t>((blocks.size() - 1) << kBlockBits | blockUsed);
    unsigned char* e = At(offset);
    e[0] = head;
    e[1] = 0;
    if (prefixed) {
        e[2] = static_cast<unsigned char>(prefix);
        e[3] = static_cast<unsigned char>(prefix >> 8);
        e[4] = static_cast<unsigned char>(prefix >> 16);
    }
    memcpy(e + 2 + skip, word, len);
    blockUsed += size;
    AddToCount(offset, count);
    segment[at] = offset + 1;
    ++keys;
    Taken(s);
    return -2 - static_cast<int64_t>(offset);
}

bool CWordTally::Add(const char* key, size_t len, int32_t count) {
    if (len > maxKey || count <= 0) return false;
    return Place(0, false, key, len, count) < -1;
}

bool CWordTally::AddPrefixed(uint32_t prefix, const char* word, size_t len, int32_t count) {
    if (!prefixes || count <= 0) return false;
    const unsigned char* p = prefixes->At(prefix);
    if (p[0] + len > maxKey) return false;
    if (prefix <= kMaxPrefix) return Place(prefix, true, word, len, count) < -1;
    // A prefix placed beyond what 3 bytes tell: all its keys go whole.
    char key[kMaxKeyLength];
    memcpy(key, p + 2, p[0]);
    memcpy(key + p[0], word, len);
    return Add(key, p[0] + len, count);
}

uint32_t CWordTally::Intern(const char* key, size_t len) {
    int64_t at = Place(0, false, key, len, 0);
    if (at == -1) return kNoPrefix;
    return static_cast<uint32_t>(at >= 0 ? at : -2 - at);
}

// Calls use(offset) for every key, in the order they came.
template <typename Use>
void CWordTally::ForEachKey(Use use) const {
    for (size_t b = 0; b < blocks.size(); ++b) {
        size_t limit = b + 1 == blocks.size() ? blockUsed : BlockRoom(b);
        const unsigned char* block = blocks[b].get();
        for (size_t p = 0; p < limit && block[p] != 0; p += EntrySize(block + p))
            use(static_cast<uint32_t>(b << kBlockBits | p));
    }
}

void CWordTally::DropOrder() {
    // The sorted keys go; the hash table comes back in the segments' room.
    sorted.Forget();
    sortedValid = false;
    for (size_t s = 0; s < std::size(segments); ++s) {
        std::fill(segments[s].begin(), segments[s].end(), 0);
        segmentUsed[s] = 0;
    }
    ForEachKey([&](uint32_t offset) {
        uint64_t hash = EntryHash(At(offset));
        size_t s = SegmentOf(hash);
        PutSlot(Segment(s), hash, offset + 1);
        Taken(s);
    });
}

void CWordTally::AddAll(CWordTally& other) {
    // other shares this tally's prefixes.
    other.ForEachKey([&](uint32_t offset) {
        const unsigned char* e = other.At(offset);
        int32_t count = other.CountAt(offset);
        size_t len = e[0] & ~kPrefixed;
        if (e[0] & kPrefixed) {
            AddPrefixed(PrefixOf(e), reinterpret_cast<const char*>(e + 2 + kPrefixBytes), len,
                        count);
        } else {
            Add(reinterpret_cast<const char*>(e + 2), len, count);
        }
    });
}

void CWordTally::Clear() {
    for (size_t s = 0; s < std::size(segments); ++s) {
        if (segments[s].size() > InitialSlots(s))
            std::vector<uint32_t>(InitialSlots(s), 0).swap(segments[s]);
        else if (segmentUsed[s])
            std::fill(segments[s].begin(), segments[s].end(), 0);
        segmentUsed[s] = 0;
    }
    if (blocks.size() > 1) blocks.resize(1);
    blockUsed = 0;
    blockRoom = blocks.empty() ? 0 : BlockRoom(0);
    bigCounts.clear();
    sorted.Forget();
    sortedValid = false;
    keys = 0;
}

// Bytes depth to depth + 3 of a key as a number that orders as they do
// (unsigned; missing bytes count as 0, below every byte a key holds).
uint64_t CWordTally::OrderChunk(uint32_t offset, size_t depth) const {
    KeyParts k = PartsOf(At(offset));
    uint32_t v = 0;
    for (size_t i = depth; i < depth + 4; ++i) {
        unsigned char c = 0;
        if (i < k.prefixLen)
            c = k.prefix[i];
        else if (i - k.prefixLen < k.wordLen)
            c = k.word[i - k.prefixLen];
        v = v << 8 | c;
    }
    return v;
}

// [begin, end) is sorted by bytes depth to depth + 3 of each key (the high
// half); runs that agree there are sorted by the bytes that follow.
void CWordTally::SortRun(uint64_t* begin, uint64_t* end, size_t depth) const {
    while (begin < end) {
        uint64_t* run = begin + 1;
        while (run < end && (*run >> 32) == (*begin >> 32)) ++run;
        if (run - begin > 1) {
            // Distinct keys that agree so far are longer than depth + 4.
            for (uint64_t* x = begin; x < run; ++x) {
                uint32_t offset = static_cast<uint32_t>(*x);
                *x = OrderChunk(offset, depth + 4) << 32 | offset;
            }
            std::sort(begin, run);
            SortRun(begin, run, depth + 4);
        }
        begin = run;
    }
}

// Sorts the keys of [begin, end) in place, as (4 bytes, offset) items in
// items.
void CWordTally::SortKeys(uint32_t* begin, uint32_t* end, std::vector<uint64_t>& items) const {
    size_t n = static_cast<size_t>(end - begin);
    items.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) Prefetch(begin[i + kAhead]);
        items[i] = OrderChunk(begin[i], 0) << 32 | begin[i];
    }
    std::sort(items.begin(), items.end());
    SortRun(items.data(), items.data() + n, 0);
    for (size_t i = 0; i < n; ++i) begin[i] = static_cast<uint32_t>(items[i]);
}

const CWordTally::SortedWords& CWordTally::Sorted() {
    if (sortedValid) return sorted;
    sortedValid = true;
    sorted.Forget();
    sorted.tally = this;
    sorted.count = keys;
    std::vector<uint64_t> items;
    if (keys <= kOneRun) {
        // Few keys: the table goes, its room to one sorted run.
        for (size_t s = 0; s < std::size(segments); ++s) {
            std::vector<uint32_t>().swap(segments[s]);
            segmentUsed[s] = 0;
        }
        sorted.order.reserve(keys);
        ForEachKey([&](uint32_t offset) { sorted.order.push_back(offset); });
        SortKeys(sorted.order.data(), sorted.order.data() + keys, items);
        if (keys) sorted.runs.push_back({sorted.order.data(), sorted.order.data() + keys});
        return sorted;
    }
    // Many: each segment's keys, sorted where they lie, are a run of their
    // own; the walk merges the runs. Nothing as large as the table is made
    // beside it: the items of one segment at most.
    for (std::vector<uint32_t>& segment : segments) {
        size_t n = 0;
        for (uint32_t v : segment)
            if (v) segment[n++] = v - 1;
        SortKeys(segment.data(), segment.data() + n, items);
        if (n) sorted.runs.push_back({segment.data(), segment.data() + n});
    }
    return sorted;
}

void CWordTally::SortedWords::Forget() {
    std::vector<uint32_t>().swap(order);
    runs.clear();
    std::vector<Head>().swap(heads);
    heap.clear();
    count = 0;
}

void CWordTally::SortedWords::Load(Head& h) const {
    // The run's next key is wanted some keys later.
    if (h.at + 1 < h.end) tally->Prefetch(h.at[1]);
    KeyParts k = tally->PartsOf(tally->At(*h.at));
    if (k.prefixLen) memcpy(h.key, k.prefix, k.prefixLen);
    memcpy(h.key + k.prefixLen, k.word, k.wordLen);
    h.len = static_cast<uint32_t>(k.prefixLen + k.wordLen);
    memset(h.key + h.len, 0, 8);
    uint64_t first = 0;
    for (int i = 0; i < 8; ++i) first = first << 8 | static_cast<unsigned char>(h.key[i]);
    h.first = first;
}

bool CWordTally::SortedWords::Less(uint32_t a, uint32_t b) const {
    const Head& x = heads[a];
    const Head& y = heads[b];
    if (x.first != y.first) return x.first < y.first;
    int c = memcmp(x.key, y.key, std::min(x.len, y.len));
    return c < 0 || (c == 0 && x.len < y.len);
}

void CWordTally::SortedWords::SiftDown(size_t i) const {
    // heap[0] is the run of the least key.
    for (;;) {
        size_t least = i, l = 2 * i + 1, r = l + 1;
        if (l < heap.size() && Less(heap[l], heap[least])) least = l;
        if (r < heap.size() && Less(heap[r], heap[least])) least = r;
        if (least == i) return;
        std::swap(heap[i], heap[least]);
        i = least;
    }
}

CWordTally::SortedWords::Iterator CWordTally::SortedWords::begin() const {
    heads.resize(runs.size());
    heap.resize(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        heads[i].at = runs[i].first;
        heads[i].end = runs[i].second;
        Load(heads[i]);
        heap[i] = static_cast<uint32_t>(i);
    }
    for (size_t i = heap.size() / 2; i-- > 0;) SiftDown(i);
    return {this, count};
}

void CWordTally::SortedWords::Advance() const {
    Head& h = heads[heap[0]];
    if (++h.at < h.end) {
        Load(h);
    } else {
        heap[0] = heap.back();
        heap.pop_back();
    }
    if (!heap.empty()) SiftDown(0);
}

CWordTally::Word CWordTally::SortedWords::Iterator::operator*() const {
    const SortedWords::Head& h = words->heads[words->heap[0]];
    return {h.key, h.len, words->tally->CountAt(*h.at)};
}

CWordTally::SortedWords::Iterator& CWordTally::SortedWords::Iterator::operator++() {
    words->Advance();
    --left;
    return *this;
}

namespace {
// The walk of one message's texts into a tally: body and HTML words as the
// texts lie, header and Received words from the header scanner.
class CCollection : public CHeaderFieldSink {
public:
    CCollection(int maxWords, bool lowerCase, CWordSink& sink)
        : maxWords_(maxWords),
          lowerCase_(lowerCase),
          sink_(sink),
          names_(CWordTally::kMaxKeyLength),
          tally_(sink.MaxKeyLength(), &names_),
          received_(sink.MaxKeyLength(), &names_),
          pending_(sink.MaxKeyLength(), &names_),
          startWords_(sink.DistinctWords()),
          bodyWords_(lowerCase, &CCollection::OnBodyWord, this),
          words_(lowerCase, &CCollection::OnWord, this) {}

    // The words of a body or HTML text, up to the word limit; the text
    // whole or in pieces.
    void BodyWords(const char* text) {
        if (text) BodyText(text, strlen(text));
        EndBody();
    }
    void BodyWords(const TextPieces& text) {
        text([this](const char* p, size_t n) { BodyText(p, n); });
        EndBody();
    }

    // The header words of a header block, then the Received words.
    void HeaderWords(const char* block) {
        CHeaderScanner scanner(*this);
        if (block) scanner.Feed(block, strlen(block));
        scanner.Finish();
    }

    // The same for a header block read in pieces.
    void HeaderWords(const HeaderReader& read) {
        CHeaderScanner scanner(*this);
        std::vector<char> piece(size_t{1} << 16);
        for (;;) {
            size_t n = std::min(read(piece.data(), piece.size()), piece.size());
            if (n == 0 || !scanner.Feed(piece.data(), n)) break;
        }
        scanner.Finish();
    }

    void Finish(bool always = false) {
        if (always || tally_.Size() > 0) sink_.PutWords(tally_);
    }

    void BeginField(const char* name, size_t len, bool whole) override {
        words_.Break();
        mode_ = kNoWords;
        if (!whole) return;
        std::string field(name, len);
        if (IsSkippedField(field)) return;
        if (field == "received") {
            // Only the last one counts, from its words after a leading "from".
            mode_ = kReceived;
            received_.Clear();
            anyReceived_ = true;
            firstWord_ = true;
            prefix_ = names_.Intern("received*", 9);
        } else {
            field += '*';
            if (field.size() + kMinCountedWord <= tally_.MaxKeyLength()) {
                mode_ = kWords;
                prefix_ = names_.Intern(field.data(), field.size());
            }
        }
        if (prefix_ == CWordTally::kNoPrefix) mode_ = kNoWords;
    }
    void Value(const char* p, size_t n) override {
        if (mode_ != kNoWords) words_.Put(p, n);
    }
    void NextLine() override { words_.Break(); }
    void Undecided() override {
        words_.Break();
        undecided_ = true;
    }
    void Decided(bool continuation) override {
        words_.Break();
        undecided_ = false;
        if (continuation && pending_.Size() > 0)
            (mode_ == kReceived ? received_ : tally_).AddAll(pending_);
        pending_.Clear();
    }
    void EndBlock() override {
        words_.Break();
        mode_ = kNoWords;
        if (anyReceived_ && received_.Size() > 0) tally_.AddAll(received_);
        received_.Clear();
        anyReceived_ = false;
    }

private:
    enum Mode { kNoWords, kWords, kReceived };

    void BodyText(const char* p, size_t n) {
        if (!bodyStopped_) bodyWords_.Put(p, n);
    }
    void EndBody() {
        bodyWords_.Break();
        bodyStopped_ = false;
    }
    static void OnBodyWord(void* context, const char* word, int n) {
        static_cast<CCollection*>(context)->BodyWord(word, n);
    }
    void BodyWord(const char* word, int n) {
        // The limit is tested before each word.
        if (bodyStopped_ || (maxWords_ != 0 && DistinctWords() > maxWords_)) {
            bodyStopped_ = true;
            return;
        }
        if (n < kMinCountedWord || n > kMaxCountedWord) return;
        if (tally_.Add(word, static_cast<size_t>(n)) && maxWords_ != 0 &&
            !sink_.HoldsWord(word, static_cast<size_t>(n)))
            ++newWords_;
    }

    static void OnWord(void* context, const char* word, int n) {
        static_cast<CCollection*>(context)->HeaderWord(word, n);
    }
    // name + '*' + word for each word that passes the length test.
    void HeaderWord(const char* word, int n) {
        int minLength = kMinCountedWord, maxLength = kMaxCountedWord;
        if (mode_ == kReceived) {
            bool first = firstWord_;
            firstWord_ = false;
            if (first && n == 4 && memcmp(word, "from", 4) == 0) return;
            minLength = 1;
            maxLength = kMaxWordLength;
        }
        if (mode_ == kNoWords || n < minLength || n > maxLength) return;
        CWordTally& into = undecided_ ? pending_ : mode_ == kReceived ? received_ : tally_;
        into.AddPrefixed(prefix_, word, static_cast<size_t>(n));
    }

    // Distinct words the sink would hold had it taken each word at once.
    int64_t DistinctWords() const { return static_cast<int64_t>(startWords_) + newWords_; }

    int maxWords_;
    bool lowerCase_;
    CWordSink& sink_;
    CWordTally names_;     // the "name*" prefixes of header keys
    CWordTally tally_;
    CWordTally received_;  // the words of the last Received field so far
    CWordTally pending_;   // the words of an undecided line
    int startWords_;
    int64_t newWords_ = 0;
    CWordStream bodyWords_;
    bool bodyStopped_ = false;
    CWordStream words_;
    Mode mode_ = kNoWords;
    uint32_t prefix_ = CWordTally::kNoPrefix;  // the current field's "name*"
    bool anyReceived_ = false;
    bool firstWord_ = false;
    bool undecided_ = false;
};

}  // namespace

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

void CollectAndReleaseTexts(const TextPieces& body, std::string& html,
                            const HeaderReader& readHeaders, int maxWords, bool lowerCase,
                            CWordSink& sink) {
    CCollection collection(maxWords, lowerCase, sink);
    collection.BodyWords(body);
    collection.BodyWords(html.c_str());
    std::string().swap(html);
    collection.HeaderWords(readHeaders);
    collection.Finish(true);
}

TextPieces PiecesOf(std::string& text) {
    return [&text](const std::function<void(const char*, size_t)>& put) {
        put(text.data(), strnlen(text.data(), text.size()));
        std::string().swap(text);
    };
}

HeaderReader ReaderOf(const std::string& text) {
    size_t at = 0;
    return [&text, at](char* buffer, size_t size) mutable {
        size_t n = std::min(size, text.size() - at);
        memcpy(buffer, text.data() + at, n);
        at += n;
        return n;
    };
}
