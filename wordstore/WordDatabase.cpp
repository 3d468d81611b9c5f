#include "WordDatabase.h"

#include <cstring>
#include <limits>
#include <optional>

#include "Tools.h"

namespace {

constexpr int32_t kCountMax = std::numeric_limits<int32_t>::max();

inline int32_t SaturatedIncrement(int32_t v) {
    return v == kCountMax ? v : v + 1;
}

// The mail count the index holds, or 0.
int32_t StoredMailCount(IndexDescriptor* index) {
    IndexEntry e;
    return SetIndexKey(&e, NUM_EMAILS_KEY) && FindKey(&e, index) == 1 ? e.value : 0;
}

}  // namespace

CWordDatabase::CWordDatabase()
    : refCount(0), wordsUsed(0), numMails(15), distinctWords(0), mailLimit(0) {
    InitializeCriticalSection(&lock);
}

CWordDatabase::~CWordDatabase() {
    {
        CDatabaseLock guard(&lock);
        if (index.open) CloseIndex(&index);
    }
    DeleteCriticalSection(&lock);
}

void CWordDatabase::Open(const char* file) {
    CDatabaseLock guard(&lock);
    path = file ? file : "";
    // Only a missing file is created: one that exists but cannot be read is
    // never replaced.
    if (!path.empty() && !FileExists(path.c_str()) &&
        GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        CreateIndex(path.c_str(), &index, 0);
        CloseIndex(&index);
    }
    OpenIndex(path.c_str(), &index, 0);
    // A file that fails the check is never learnt into nor written.
    if (index.open && !index.damaged) VerifyIndex(&index, nullptr);
    numMails = StoredMailCount(&index);
}

int CWordDatabase::Save() {
    CDatabaseLock guard(&lock);
    // A damaged file stays as it is, and stays damaged: a reopen would
    // take it for sound until the damage is met again.
    if (path.empty() || index.readOnly || index.damaged) return 0;
    SetCounter(NUM_EMAILS_KEY, numMails);
    CloseIndex(&index);
    bool saved = !index.failed && !index.damaged;
    OpenIndex(path.c_str(), &index, 0);
    return saved && index.open && !index.failed && !index.damaged ? 1 : 0;
}

bool CWordDatabase::StartSave(IndexSave& save) {
    CDatabaseLock guard(&lock);
    if (path.empty() || index.readOnly || !index.open) return false;
    SetCounter(NUM_EMAILS_KEY, numMails);
    return TakeIndexSave(&index, &save);
}

int CWordDatabase::FinishSave(const IndexSave& save) {
    return WriteIndexSave(save) ? 1 : 0;
}

void CWordDatabase::ReopenSaved() {
    CDatabaseLock guard(&lock);
    // A damaged index is never written and finds nothing; a reopen would
    // take it for sound until the damage is met again.
    if (index.damaged) return;
    DiscardIndex(&index);
    OpenIndex(path.c_str(), &index, 0);
    numMails = StoredMailCount(&index);
}

WordFileState CWordDatabase::FileState() const {
    // Only an index that is not sound asks the file system (scoring asks
    // this on every call).
    if (!index.open || index.damaged || index.failed) {
        DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return WordFileState::NotOpened;  // a folder lies there
    }
    if (!index.open) return WordFileState::NotOpened;
    if (index.damaged) return WordFileState::Damaged;
    if (index.failed) return WordFileState::NotOpened;
    if (index.readOnly) return WordFileState::ReadOnly;
    return WordFileState::Sound;
}

int CWordDatabase::SetCounter(const char* key, int32_t value) {
    IndexEntry e;
    if (!SetIndexKey(&e, key)) return 0;
    if (FindKey(&e, &index) == 1) {
        SetIndexKey(&e, key);
        DeleteKey(&e, &index);
    }
    SetIndexKey(&e, key);
    e.value = value;
    return AddKey(&e, &index);
}

void CWordDatabase::AddWord(WordCountMap& map, const char* word) {
    if (!word) return;
    size_t len = strnlen(word, kMaxMailWord + 1);
    if (len == 0 || len > kMaxMailWord) return;
    auto [it, added] = map.try_emplace(std::string(word, len), 1);
    if (added)
        distinctWords = SaturatedIncrement(distinctWords);
    else
        it->second = SaturatedIncrement(it->second);
}

int CWordDatabase::LearnWord(WordCountMap& map, const char* word) {
    AddWord(map, word);
    return AddCount(word, 1);
}

int CWordDatabase::AddCount(const char* key, int32_t count) {
    IndexEntry e;
    if (!index.open || count < 1 || !SetIndexKey(&e, key)) return 0;
    int32_t found = CountKey(&e, &index, count);
    if (found == 2) return 1;
    int64_t value = count;
    if (found == 1) {
        // A count at the limit stays there.
        if (e.value == kCountMax) return 1;
        value += e.value;
        if (value > kCountMax) value = kCountMax;
        DeleteKey(&e, &index);
    }
    SetIndexKey(&e, key);
    e.value = static_cast<int32_t>(value);
    return AddKey(&e, &index);
}

namespace {

// Runs of this many changes hold the index lock at a time.
constexpr size_t kLockRun = 32;

}  // namespace

void CWordDatabase::AddCounts(const WordCountMap& words) {
    size_t n = 0;
    std::optional<CIndexLockRun> run;
    for (const auto& [word, count] : words) {
        if (n++ % kLockRun == 0) {
            run.reset();
            run.emplace();
        }
        AddCount(word.c_str(), count);
    }
}

void CWordDatabase::AddCounts(const CWordListEntries& words, size_t from, size_t to) {
    std::optional<CIndexLockRun> run;
    for (size_t i = from; i < to && i < words.size(); i++) {
        if ((i - from) % kLockRun == 0) {
            run.reset();
            run.emplace();
        }
        AddCount(words.Word(i), words.Count(i));
    }
}

void CWordDatabase::CountMail() {
    numMails = SaturatedIncrement(numMails);
}
