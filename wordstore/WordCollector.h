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
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "WordCountMap.h"

class CMimeMessage;
class CWordDatabase;

// The value of one header field where it lies in its block: the rest of
// its first line after the colon, then its continuation lines, each
// without its leading white space. Unfolded, the value is these pieces
// joined by blanks, without leading white space.
struct CFieldValue {
    const char* first;
    const char* firstEnd;
    const char* more;      // the continuation lines
    const char* fieldEnd;  // where they end
    void ForEachPiece(const std::function<void(const char*, const char*)>& piece) const;
    void Unfold(std::string& value) const;
};
// The fields of a header block as the mail model's header list holds them
// after a headers-only parse (the lower-case name before the first colon,
// the value), one at a time and without copying the block.
void ForEachHeaderField(const char* block,
                        const std::function<void(const std::string&, const CFieldValue&)>& field);

// Header fields that give no words (lower-case names).
bool IsSkippedField(const std::string& name);
// Length of the body and header words that count.
constexpr int kMinCountedWord = 3;
constexpr int kMaxCountedWord = 19;

// The distinct keys of one message with their numbers of occurrences.
class CWordTally {
public:
    struct Word {
        const char* key;  // NUL-terminated after its len bytes
        uint32_t len;
        int32_t count;
        uint64_t prefix;  // orders as the key's first 8 bytes
    };

    // Keys longer than maxKeyLength are not taken.
    explicit CWordTally(size_t maxKeyLength);
    CWordTally(const CWordTally&) = delete;
    CWordTally& operator=(const CWordTally&) = delete;

    size_t MaxKeyLength() const { return maxKey; }
    // One occurrence of key (1 to MaxKeyLength() bytes; others are ignored).
    // True when the key is new to the tally.
    bool Add(const char* key, size_t len);
    size_t Size() const { return slots.size(); }
    // The keys in WordCountMap order (unsigned bytes, a prefix first); valid
    // until the next Add.
    const std::vector<Word>& Sorted();

private:
    struct Slot {
        uint32_t hash;    // the low half of the key's hash
        uint32_t offset;  // of the key in the arena: block << kBlockBits | place
        uint32_t len;
        int32_t count;
    };
    void Rehash(size_t size);
    const char* KeyAt(uint32_t offset) const {
        return blocks[offset >> kBlockBits].get() + (offset & (kBlockSize - 1));
    }

    // Slots and keys live in blocks that never move, so a tally of a
    // million keys grows without holding its old and new room at once.
    static constexpr unsigned kBlockBits = 16;
    static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
    size_t maxKey;
    std::deque<Slot> slots;
    std::vector<uint32_t> table;  // slot index + 1; 0 marks a free place
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t blockUsed = kBlockSize;  // of the last block
    std::vector<Word> sorted;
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
    using Use = std::function<void(const std::vector<CWordTally::Word>&)>;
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
// sink gets its words also when there are none.
void CollectAndReleaseTexts(std::string& headers, std::string& body, std::string& html,
                            int maxWords, bool lowerCase, CWordSink& sink);
// The same with the header block read in pieces: read(buffer, size) gives
// up to size bytes, 0 at its end; the block ends there or at a NUL.
void CollectAndReleaseTexts(const std::function<size_t(char*, size_t)>& readHeaders,
                            std::string& body, std::string& html, int maxWords, bool lowerCase,
                            CWordSink& sink);
// The collection of one message into a word database: counts the message
// in numMails, then collects its texts with the given flags.
void CollectDatabaseWords(CWordDatabase& db, const char* transportHeaders, const char* body,
                          const char* html, int maxWords, bool learn, bool lowerCase);
