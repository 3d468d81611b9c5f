// Rollback journal of an index file: the original bytes of every region a
// save is about to change, and the file's original length. Kept beside the
// index as path + "-journal" only while a save runs.
//
// Layout (little-endian):
//   0   4   magic 0x4C4E524A ("JRNL")
//   4   4   version 1
//   8   4   original length of the index file
//   12  4   record count n
//   16      n records: offset (4), length (4), the bytes as stored in the file
//   end 8   FNV-1a 64 checksum of everything before it
// A journal that is short or fails its checksum was never complete, so the
// index file was not touched yet: it is dropped. A complete one is replayed:
// every record is written back, the file is cut to its original length and
// flushed, and then the journal is removed.
#pragma once

#include <cstdint>
#include <string>

std::string IndexJournalPath(const std::string& indexPath);

// Collects the records of one save; Start begins the next save's, in the
// memory of the last.
class CIndexJournal {
public:
    CIndexJournal() { Start(0); }
    explicit CIndexJournal(int32_t originalLength) { Start(originalLength); }
    void Start(int32_t originalLength);
    void AddRecord(int32_t offset, const void* stored, uint32_t length);
    // Room for a record of length bytes, to be filled as stored.
    uint8_t* AddRecord(int32_t offset, uint32_t length);
    bool Empty() const { return count_ == 0; }
    // Writes and flushes the journal; false when that failed (then no
    // journal is left behind).
    bool Write(const std::string& indexPath) const;

private:
    std::string data_;
    uint32_t count_ = 0;
};

// Replays a complete journal onto the index file, or drops an incomplete
// one. True when no journal is left; false when one could not be replayed.
bool RecoverIndexJournal(const std::string& indexPath);
// Removes the journal after a completed save.
bool RemoveIndexJournal(const std::string& indexPath);
