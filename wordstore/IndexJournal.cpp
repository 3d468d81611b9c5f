/*
 * Builds, checks and replays the rollback journal kept beside an index file. A CIndexJournal
 * gathers in memory a 16-byte head (magic, version, original length, record count), then records
 * of offset, length and bytes. Write appends a 64-bit FNV-1a checksum of all of it and flushes it
 * to disk. RecoverIndexJournal deletes a journal that fails JournalComplete; otherwise it writes
 * each record back at its offset, cuts the file to the original length, flushes, and only then
 * deletes the journal.
 */
#include "IndexJournal.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kJournalMagic = 0x4C4E524A;
constexpr uint32_t kJournalVersion = 1;
constexpr uint32_t kJournalHead = 16;
// A journal never holds more than the whole index file and its header.
constexpr uint32_t kJournalMaxSize = 0x7FFFFFFF;

// 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the prime.
uint64_t Fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Appends little-endian, so 0x01020304 adds the bytes 04 03 02 01.
void Put32(std::string& s, uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; i++) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    s.append(b, 4);
}

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool WriteAt(HANDLE h, uint32_t offset, const void* data, uint32_t length) {
    // Offsets past 2 GiB are no index file's.
    if (offset > 0x7FFFFFFF) return false;
    DWORD done = 0;
    OVERLAPPED at = {};
    // The OVERLAPPED offset places a synchronous write; Offset takes the low 32 bits, and
    // OffsetHigh stays 0, which the check above allows.
    at.Offset = offset;
    return WriteFile(h, data, length, &done, &at) && done == length;
}

// Whole journal, or false when it cannot be read.
bool ReadJournal(const std::string& path, std::vector<uint8_t>& out) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD size = GetFileSize(h, nullptr);
    // A journal larger than kJournalMaxSize is treated as unreadable, not as incomplete.
    bool ok = size != INVALID_FILE_SIZE && size <= kJournalMaxSize;
    if (ok) {
        out.resize(size);
        DWORD done = 0;
        ok = size == 0 || (ReadFile(h, out.data(), size, &done, nullptr) && done == size);
    }
    CloseHandle(h);
    return ok;
}

// True when the journal is complete and its records lie inside it.
bool JournalComplete(const std::vector<uint8_t>& j) {
    // At least the head and the checksum, 24 bytes.
    if (j.size() < kJournalHead + 8) return false;
    if (Get32(&j[0]) != kJournalMagic || Get32(&j[4]) != kJournalVersion) return false;
    size_t body = j.size() - 8;
    uint64_t sum = 0;
    // The stored checksum is the last 8 bytes, little-endian.
    for (int i = 0; i < 8; i++) sum |= static_cast<uint64_t>(j[body + i]) << (8 * i);
    if (Fnv1a(j.data(), body) != sum) return false;
    size_t at = kJournalHead;
    for (uint32_t n = Get32(&j[12]); n > 0; n--) {
        // Comparing against `body - at` keeps the sum from overflowing, since at <= body holds
        // here. Example: body 40 and one record of length 16 gives at = 24, 40 - 24 >= 16, then at
        // = 40.
        if (body - at < 8) return false;
        uint32_t len = Get32(&j[at + 4]);
        at += 8;
        if (body - at < len) return false;
        at += len;
    }
    // Bytes past the counted records also make the journal incomplete.
    return at == body;
}

}  // namespace

std::string IndexJournalPath(const std::string& indexPath) {
    return indexPath + "-journal";
}

// Must come before AddRecord, which rewrites the count at bytes 12..15 of this head.
void CIndexJournal::Start(int32_t originalLength) {
    data_.clear();
    count_ = 0;
    Put32(data_, kJournalMagic);
    Put32(data_, kJournalVersion);
    Put32(data_, static_cast<uint32_t>(originalLength));
    Put32(data_, 0);
}

// Returns a pointer into data_ for the caller to fill; the next record may move data_, so fill it
// first.
uint8_t* CIndexJournal::AddRecord(int32_t offset, uint32_t length) {
    Put32(data_, static_cast<uint32_t>(offset));
    Put32(data_, length);
    size_t at = data_.size();
    data_.resize(at + length);
    count_++;
    for (int i = 0; i < 4; i++) data_[12 + i] = static_cast<char>((count_ >> (8 * i)) & 0xFF);
    return reinterpret_cast<uint8_t*>(&data_[at]);
}

void CIndexJournal::AddRecord(int32_t offset, const void* stored, uint32_t length) {
    memcpy(AddRecord(offset, length), stored, length);
}

bool CIndexJournal::Write(const std::string& indexPath) const {
    // The checksum is not kept in data_, so Write leaves the journal unchanged and can run again.
    uint64_t sum = Fnv1a(reinterpret_cast<const uint8_t*>(data_.data()), data_.size());
    char tail[8];
    for (int i = 0; i < 8; i++) tail[i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    if (data_.size() > kJournalMaxSize - sizeof tail) return false;
    std::string path = IndexJournalPath(indexPath);
    // CREATE_ALWAYS replaces an older journal, and share mode 0 keeps others out while it is
    // written.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0, tailDone = 0;
    bool ok = WriteFile(h, data_.data(), static_cast<DWORD>(data_.size()), &done, nullptr) &&
              done == data_.size() && WriteFile(h, tail, sizeof tail, &tailDone, nullptr) &&
              tailDone == sizeof tail && FlushFileBuffers(h);
    // CloseHandle comes first so the handle is closed even after a failed write.
    ok = CloseHandle(h) && ok;
    if (!ok) DeleteFileA(path.c_str());
    return ok;
}

bool RecoverIndexJournal(const std::string& indexPath) {
    std::string path = IndexJournalPath(indexPath);
    // No journal means nothing to replay.
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    std::vector<uint8_t> j;
    if (!ReadJournal(path, j)) return false;
    // The result is whether the delete succeeded, not whether anything was replayed.
    if (!JournalComplete(j) || GetFileAttributesA(indexPath.c_str()) == INVALID_FILE_ATTRIBUTES)
        return DeleteFileA(path.c_str()) != FALSE;
    HANDLE h = CreateFileA(indexPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    size_t at = kJournalHead;
    // JournalComplete has already bounded every record, and the loop stops at the first failed
    // write.
    for (uint32_t n = Get32(&j[12]); n > 0 && ok; n--) {
        uint32_t offset = Get32(&j[at]);
        uint32_t len = Get32(&j[at + 4]);
        ok = WriteAt(h, offset, &j[at + 8], len);
        at += 8 + len;
    }
    uint32_t length = Get32(&j[8]);
    // Cutting to the original length drops blocks added by the interrupted save.
    ok = ok && SetFilePointer(h, static_cast<LONG>(length), nullptr, FILE_BEGIN) == length &&
         SetEndOfFile(h) && FlushFileBuffers(h);
    ok = CloseHandle(h) && ok;
    // The journal goes only once the file holds its content again.
    return ok && DeleteFileA(path.c_str());
}

// DeleteFileA also fails when there is no journal.
bool RemoveIndexJournal(const std::string& indexPath) {
    return DeleteFileA(IndexJournalPath(indexPath).c_str()) != FALSE;
}
