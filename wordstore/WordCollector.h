// WordCollector: the collection of one message's words from its three
// texts: the transport header block, the plain body and the HTML text.
//
// Body and HTML words of 3 to 19 characters count as they are; header
// fields give name*word keys (word part 3 to 19 characters) except the
// fields skipped below; the last Received field gives received*word keys
// for the words after a leading "from". The occurrences of a message are
// first counted in a CWordTally; once the texts are walked, the sink gets
// every distinct key once, with its count, in WordCountMap order. The sink
// then holds exactly what it would hold had it been handed each occurrence
// one by one: counting into a WordCountMap, or learning into a word database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "WordCountMap.h"

class CMimeMessage;
class CWordDatabase;

// The one scanner of a header block, fed its text in pieces of any size
// (the whole block is one piece). It reports the fields as the mail model's
// headers-only parse lists them: the lower-case name before the first colon
// and the value, unfolded as the continuation lines join it. Memory stays
// bounded however long a line, a field or the block: names are kept up to
// kMaxFieldName bytes, values are handed on as they pass.
constexpr size_t kMaxFieldName = 128;

class CHeaderFieldSink {
public:
    virtual ~CHeaderFieldSink() = default;
    // A field begins (and the previous one ends). whole is false when the
    // name was longer than kMaxFieldName and is given cut.
    virtual void BeginField(const char* name, size_t len, bool whole) = 0;
    // The value's next bytes (no line end among them).
    virtual void Value(const char* p, size_t n) = 0;
    // A continuation line begins; unfolded, one blank stands here.
    virtual void NextLine() = 0;
    // A line that begins with no white space and holds no colon in its
    // first kMaxFieldName + 1 bytes: what follows it, up to Decided, is a
    // continuation (NextLine, Value) only if no colon comes before its end.
    virtual void Undecided() = 0;
    // continuation true: keep what came since Undecided. False: forget it;
    // BeginField of the line's own field (a name too long to be whole)
    // follows.
    virtual void Decided(bool continuation) = 0;
    // The block ended (its blank line, a NUL or the end of the text).
    virtual void EndBlock() = 0;
};

class CHeaderScanner {
public:
    explicit CHeaderScanner(CHeaderFieldSink& sink) : sink_(sink) {}
    // The next n bytes of the block; false once the block has ended (the
    // rest is not looked at). A NUL ends the block.
    bool Feed(const char* p, size_t n);
    // The end of the text; ends the block if nothing else did.
    void Finish();

private:
    enum State {
        kLineStart,  // before a line's first byte
        kLineEnded,  // after a CR: an LF here belongs to its line end
        kName,       // a line without leading white space, no colon yet
        kLongName,   // the same, longer than kMaxFieldName + 1 bytes
        kValue,      // in a value or a continuation line
        kDone,
    };
    bool FieldOpen() const { return fieldSeen_ || beforeColon_; }
    void LineWithoutColon();
    void BeforeText(const char* p, size_t n);
    void EndBlock();

    CHeaderFieldSink& sink_;
    State state_ = kLineStart;
    bool fieldSeen_ = false;    // a line with a colon began a field
    bool beforeColon_ = false;  // the lines before it had a colon: a field of their own
    bool leading_ = false;      // at a continuation line's leading white space
    bool undecided_ = false;    // Undecided was reported for this line
    std::string line_;          // kName: the line so far (up to kMaxFieldName + 1 bytes)
    std::string before_;        // the lines before the first field, joined, up to
                                // their colon (up to kMaxFieldName + 1 bytes)
};

// Header fields that give no words (lower-case names).
bool IsSkippedField(const std::string& name);
// Length of the body and header words that count.
constexpr int kMinCountedWord = 3;
constexpr int kMaxCountedWord = 19;

// The distinct keys of one message with their numbers of occurrences. A key
// is given whole, or as a prefix (a key of another tally, the prefixes, that
// Intern placed there) and a word: the header words of one field share their
// "name*" once. A key costs 2 bytes and its bytes (3 and the word's when
// prefixed) in blocks that never move, and 4.7 to 5.9 bytes in a hash table
// in segments that grow by a quarter one at a time; sorting takes no more
// room than the table. A key is always given the same way (whole or
// prefixed).
class CWordTally {
public:
    struct Word {
        const char* key;  // NUL-terminated after its len bytes; valid until the next word
        uint32_t len;
        int32_t count;
    };
    class SortedWords;
    static constexpr size_t kMaxKeyLength = 127;
    static constexpr uint32_t kNoPrefix = 0xFFFFFFFF;

    // Keys longer than maxKeyLength (at most kMaxKeyLength) are not taken.
    explicit CWordTally(size_t maxKeyLength, CWordTally* prefixes = nullptr);
    CWordTally(const CWordTally&) = delete;
    CWordTally& operator=(const CWordTally&) = delete;

    size_t MaxKeyLength() const { return maxKey; }
    // count occurrences (counts saturate) of key (1 to MaxKeyLength()
    // bytes; others are ignored). True when the key is new to the tally.
    bool Add(const char* key, size_t len, int32_t count = 1);
    // The same for the key prefix + word (prefix from the prefixes' Intern).
    bool AddPrefixed(uint32_t prefix, const char* word, size_t len, int32_t count = 1);
    // The place of key in this tally (as a prefix of others), added when
    // new; kNoPrefix when it cannot be taken.
    uint32_t Intern(const char* key, size_t len);
    // Every key of other (which shares this tally's prefixes) with its count.
    void AddAll(CWordTally& other);
    size_t Size() const { return keys; }
    // Forgets every key.
    void Clear();
    // The keys in WordCountMap order (unsigned bytes, a prefix first); valid
    // until the next Add or Clear.
    const SortedWords& Sorted();

    // Sorted runs of the keys, merged as they are walked (one walk at a
    // time: begin() starts it again).
    class SortedWords {
    public:
        class Iterator {
        public:
            Iterator(const SortedWords* w, size_t left) : words(w), left(left) {}
            Word operator*() const;
            Iterator& operator++();
            bool operator!=(const Iterator& o) const { return left != o.left; }

        private:
            const SortedWords* words;
            size_t left;  // keys not yet walked past
        };
        Iterator begin() const;
        Iterator end() const { return {this, 0}; }
        size_t size() const { return count; }

    private:
        friend class CWordTally;
        struct Head {
            const uint32_t* at;  // the run's key now walked
            const uint32_t* end;
            uint64_t first;  // its first 8 bytes, in order as a number
            uint32_t len;
            char key[2 * kMaxKeyLength + 2];  // its bytes, NUL-terminated
        };
        void Forget();
        void Load(Head& h) const;
        bool Less(uint32_t a, uint32_t b) const;
        void SiftDown(size_t i) const;
        void Advance() const;

        const CWordTally* tally = nullptr;
        size_t count = 0;
        std::vector<uint32_t> order;  // few keys: their offsets, sorted
        std::vector<std::pair<const uint32_t*, const uint32_t*>> runs;  // sorted offsets
        mutable std::vector<Head> heads;     // one a run
        mutable std::vector<uint32_t> heap;  // the runs' heads, the least key first
    };

private:
    // A key in the blocks: its length (kPrefixed set: 3 bytes of prefix
    // follow before the word), its count (255: in bigCounts), its bytes.
    static constexpr unsigned char kPrefixed = 0x80;
    static constexpr unsigned kBlockBits = 16;
    static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
    // The first blocks are smaller (4, 8, 16 and 32 KB), so that a tally of
    // few keys takes little.
    static size_t BlockRoom(size_t b) { return b < 4 ? size_t{4096} << b : kBlockSize; }
    static constexpr unsigned kSegmentBits = 6;
    // Up to this many keys are sorted as one run.
    static constexpr size_t kOneRun = size_t{1} << 16;
    struct KeyParts {
        const unsigned char* prefix;
        size_t prefixLen;
        const unsigned char* word;
        size_t wordLen;
    };
    const unsigned char* At(uint32_t offset) const {
        return blocks[offset >> kBlockBits].get() + (offset & (kBlockSize - 1));
    }
    unsigned char* At(uint32_t offset) {
        return blocks[offset >> kBlockBits].get() + (offset & (kBlockSize - 1));
    }
    // Keys read in an order of their own are asked for this far ahead.
    static constexpr size_t kAhead = 8;
    void Prefetch(uint32_t offset) const { __builtin_prefetch(At(offset)); }
    static size_t EntrySize(const unsigned char* e);
    // A prefix's place in the prefixes, in kPrefixBytes (low byte first);
    // the keys of a prefix placed beyond kMaxPrefix are taken whole.
    static constexpr size_t kPrefixBytes = 3;
    static constexpr uint32_t kMaxPrefix = (1u << 24) - 1;
    static uint32_t PrefixOf(const unsigned char* e);
    KeyParts PartsOf(const unsigned char* e) const;
    static uint64_t HashOf(uint32_t prefix, bool prefixed, const unsigned char* word, size_t len);
    uint64_t EntryHash(const unsigned char* e) const;
    // The key's offset when it was there, -2 - its offset when new, -1 when
    // it cannot be taken.
    int64_t Place(uint32_t prefix, bool prefixed, const char* word, size_t len, int32_t count);
    int32_t CountAt(uint32_t offset) const;
    void AddToCount(uint32_t offset, int32_t count);
    static size_t SegmentOf(uint64_t hash) { return hash >> (64 - kSegmentBits); }
    static size_t InitialSlots(size_t s);
    static size_t HomeSlot(uint64_t hash, size_t slots);
    std::vector<uint32_t>& Segment(size_t s);
    // value (offset + 1) into the first free slot from hash's place.
    static void PutSlot(std::vector<uint32_t>& segment, uint64_t hash, uint32_t value);
    // Segment s took one more key; it grows when too full.
    void Taken(size_t s);
    template <typename Use>
    void ForEachKey(Use use) const;
    void DropOrder();
    uint64_t OrderChunk(uint32_t offset, size_t depth) const;
    void SortRun(uint64_t* begin, uint64_t* end, size_t depth) const;
    void SortKeys(uint32_t* begin, uint32_t* end, std::vector<uint64_t>& items) const;

    size_t maxKey;
    CWordTally* prefixes;
    size_t keys = 0;
    std::vector<uint32_t> segments[size_t{1} << kSegmentBits];  // offset + 1; 0: free
    size_t segmentUsed[size_t{1} << kSegmentBits] = {};
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    size_t blockUsed = 0;  // of the last block
    size_t blockRoom = 0;  // its size
    std::unordered_map<uint32_t, int32_t> bigCounts;  // counts of 255 and more
    SortedWords sorted;
    bool sortedValid = false;
};

class CWordSink {
public:
    virtual ~CWordSink() = default;
    // Longest key the sink keeps; the collector drops longer ones at once.
    virtual size_t MaxKeyLength() const = 0;
    // The distinct keys of one message with their counts, in key order.
    virtual void PutWords(CWordTally& tally) = 0;
    // Distinct words the sink holds; the word limit of the body and HTML
    // texts tests it.
    virtual int DistinctWords() const = 0;
    // Whether the sink holds key already, so that it adds no distinct word.
    virtual bool HoldsWord(const char* key, size_t len) const = 0;
};

// Adds count occurrences of each tally key of 1 to 20 bytes to map (counts
// saturate); distinctWords grows by one for each key new to the map.
void AddTallyToMap(CWordTally& tally, WordCountMap& map, int32_t& distinctWords);

// Counts keys of 1 to 20 bytes in a WordCountMap (longer ones are dropped).
class CWordCountSink : public CWordSink {
public:
    explicit CWordCountSink(WordCountMap& map) : words(map) {}
    size_t MaxKeyLength() const override { return kMaxMapWordLength; }
    void PutWords(CWordTally& tally) override;
    int DistinctWords() const override { return distinctWords; }
    bool HoldsWord(const char* key, size_t len) const override;

    static const size_t kMaxMapWordLength = 20;
    WordCountMap& words;
    int32_t distinctWords = 0;
};

const size_t kMaxMapWordLength = CWordCountSink::kMaxMapWordLength;

// Hands the sorted keys of 1 to 20 bytes (what a word map would hold, with
// the same counts, in its order) to use, without building the map: for
// scoring alone. No word limit applies.
class CSortedWordsSink : public CWordSink {
public:
    using Use = std::function<void(const CWordTally::SortedWords&)>;
    explicit CSortedWordsSink(Use use) : use_(std::move(use)) {}
    size_t MaxKeyLength() const override { return kMaxMapWordLength; }
    void PutWords(CWordTally& tally) override { use_(tally.Sorted()); }
    int DistinctWords() const override { return 0; }
    bool HoldsWord(const char*, size_t) const override { return false; }

private:
    Use use_;
};

// Into a word database's mailWords as AddWord does; when learning, each key
// of 1 to 99 bytes also goes into its index as LearnWord does, once per key
// with the key's count added.
class CWordDatabaseSink : public CWordSink {
public:
    CWordDatabaseSink(CWordDatabase& database, bool learnWords) : db(database), learn(learnWords) {}
    size_t MaxKeyLength() const override;
    void PutWords(CWordTally& tally) override;
    int DistinctWords() const override;
    bool HoldsWord(const char* key, size_t len) const override;

private:
    CWordDatabase& db;
    bool learn;
};

// All steps in order: body, HTML, header and Received words. The header
// block is parsed headers-only; any text may be null. maxWords 0 means no
// limit; otherwise the walk of the body and of the HTML text stops once the
// sink would hold more than maxWords distinct words.
void CollectMessageTexts(const char* transportHeaders, const char* body, const char* html,
                         int maxWords, bool lowerCase, CWordSink& sink);
// The same over texts that are let go once their words are read, so that a
// large message is not held while its words are sorted and handed on. The
// body comes in pieces: body(put) calls put(piece, length) for each, in
// order. The header block comes from read(buffer, size), which gives up to
// size bytes, 0 at its end; the block ends there or at a NUL. The sink gets
// its words also when there are none.
using TextPieces = std::function<void(const std::function<void(const char*, size_t)>& put)>;
using HeaderReader = std::function<size_t(char*, size_t)>;
void CollectAndReleaseTexts(const TextPieces& body, std::string& html,
                            const HeaderReader& readHeaders, int maxWords, bool lowerCase,
                            CWordSink& sink);
// The text up to its first zero byte in one piece; let go once handed on.
TextPieces PiecesOf(std::string& text);
// A reader over a text held whole.
HeaderReader ReaderOf(const std::string& text);
// The collection of one message into a word database: counts the message
// in numMails, then collects its texts with the given flags.
void CollectDatabaseWords(CWordDatabase& db, const char* transportHeaders, const char* body,
                          const char* html, int maxWords, bool learn, bool lowerCase);
