// The word collector's sink into a CWordDatabase.
#include <limits>
#include <string>

#include "WordCollector.h"
#include "WordDatabase.h"

namespace {
constexpr int32_t kCountMax = std::numeric_limits<int32_t>::max();

// What count calls of LearnWord do to the index for one key: the stored
// value grows by count (a sum stops at the limit, so a value at the limit
// stays there), an absent key is added with count. A known key is counted
// in place where that leaves the blocks as removing and adding it would;
// else one removal and one addition take the place of count look-ups,
// removals and additions.
void LearnCount(IndexDescriptor& index, const char* key, int32_t count) {
    IndexEntry e;
    if (!index.open || !SetIndexKey(&e, key)) return;
    int32_t found = CountKey(&e, &index, count);
    if (found == 2) return;
    int64_t value = count;
    if (found == 1 && DeleteKey(&e, &index) == 1) {
        value += e.value;
        if (value > kCountMax) value = kCountMax;
    }
    SetIndexKey(&e, key);
    e.value = static_cast<int32_t>(value);
    AddKey(&e, &index);
}
}  // namespace

size_t CWordDatabaseSink::MaxKeyLength() const {
    return learn ? static_cast<size_t>(kIndexMaxKey) : kMaxMailWord;
}

void CWordDatabaseSink::PutWords(CWordTally& tally) {
    AddTallyToMap(tally, db.mailWords, db.distinctWords);
    if (!learn) return;
    for (const CWordTally::Word& w : tally.Sorted()) LearnCount(db.index, w.key, w.count);
}

int CWordDatabaseSink::DistinctWords() const {
    return db.distinctWords;
}

bool CWordDatabaseSink::HoldsWord(const char* key, size_t len) const {
    return !db.mailWords.empty() && db.mailWords.count(std::string(key, len)) != 0;
}

void CollectDatabaseWords(CWordDatabase& db, const char* transportHeaders, const char* body,
                          const char* html, int maxWords, bool learn, bool lowerCase) {
    db.CountMail();
    CWordDatabaseSink sink(db, learn);
    CollectMessageTexts(transportHeaders, body, html, maxWords, lowerCase, sink);
}
