// BuildWordList over a word collection.
#include "FilterServerClient.h"
#include "WordDatabase.h"

void BuildWordList(CWordDatabase& words, std::string& out) {
    AppendWordList(words.mailWords, out);
}
