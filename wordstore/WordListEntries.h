// The words of a WordList text (per word: its bytes, 0x01, its count in
// decimal, 0x02), split in place. Each entry names its word, which the split
// ends with a zero byte inside the text, and its count, in map order with
// every word once: what inserting the pairs into a WordCountMap would hold,
// at 8 bytes a word instead of a map node. Scoring and learning read it
// a run of words at a time (CWordDatabase::GetSpamProbability, AddCounts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CWordListEntries {
public:
    // Splits text in place. A 0x01 ends the word and starts the count, a
    // 0x02 ends the count; the count is read as atol reads it, held to the
    // 32-bit range. An entry whose 0x02 never comes, one without its 0x01,
    // and a word outside 1..99 bytes are dropped; a word that occurs twice
    // keeps its first count. REQUIRES: the text is shorter than 4 GiB (what
    // lies beyond is not read).
    void Parse(char* text);
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const char* Word(size_t i) const { return text_ + entries_[i].at; }
    int32_t Count(size_t i) const { return entries_[i].count; }
    // Forgets the entries and gives their memory back.
    void Clear() { std::vector<Entry>().swap(entries_); }

private:
    struct Entry {
        uint32_t at;  // of the word in the text
        int32_t count;
    };
    char* text_ = nullptr;
    std::vector<Entry> entries_;
};

// The decimal value as atol reads it (leading blanks, a sign, digits), held
// to the 32-bit range instead of overflowing.
int32_t ReadCount(const char* s);
