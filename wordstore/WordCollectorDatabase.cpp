// The word collector's sink into a CWordDatabase.
#include <string>

#include "WordCollector.h"
#include "WordDatabase.h"

size_t CWordDatabaseSink::MaxKeyLength() const {
    return learn ? static_cast<size_t>(kIndexMaxKey) : kMaxMailWord;
}

void CWordDatabaseSink::PutWords(CWordTally& tally) {
    AddTallyToMap(tally, db.mailWords, db.distinctWords);
    if (!learn) return;
    for (const CWordTally::Word& w : tally.Sorted()) db.AddCount(w.key, w.count);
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
