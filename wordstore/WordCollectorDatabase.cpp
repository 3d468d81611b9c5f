// The word collector's sink into a CWordDatabase.
#include "WordCollector.h"
#include "WordDatabase.h"

void CWordDatabaseSink::PutWord(const char* key, size_t len) {
    if (learn)
        db.LearnWord(db.mailWords, key);
    else
        db.AddWord(db.mailWords, key);
}

int CWordDatabaseSink::DistinctWords() const {
    return db.distinctWords;
}

void CollectDatabaseWords(CWordDatabase& db, const char* transportHeaders, const char* body,
                          const char* html, int maxWords, bool learn, bool lowerCase) {
    db.CountMail();
    CWordDatabaseSink sink(db, learn);
    CollectMessageTexts(transportHeaders, body, html, maxWords, lowerCase, sink);
}
