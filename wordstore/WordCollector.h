// WordCollector: the collection of one message's words from its three
// texts: the transport header block, the plain body and the HTML text.
//
// Body and HTML words of 3 to 19 characters count as they are; header
// fields give name*word keys (word part 3 to 19 characters) except the
// fields skipped below; the last Received field gives received*word keys
// for the words after a leading "from". Each key occurrence goes to a
// sink: counting into a WordCountMap, or learning into a word database.
#pragma once

#include <cstddef>

#include "WordCountMap.h"

class CMimeMessage;
class CWordDatabase;

class CWordSink {
public:
    virtual ~CWordSink() = default;
    // One occurrence of a key; key is NUL-terminated after its len bytes.
    virtual void PutWord(const char* key, size_t len) = 0;
    // Distinct words collected so far; the word limit of the body and HTML
    // texts tests it.
    virtual int DistinctWords() const = 0;
};

// Counts keys of 1 to 20 bytes in a WordCountMap (longer ones are dropped).
class CWordCountSink : public CWordSink {
public:
    explicit CWordCountSink(WordCountMap& map) : words(map) {}
    void PutWord(const char* key, size_t len) override;
    int DistinctWords() const override { return distinctWords; }

    WordCountMap& words;
    int distinctWords = 0;
};

const size_t kMaxMapWordLength = 20;

// Into a word database's mailWords: LearnWord (also into its index) when
// learning, else AddWord.
class CWordDatabaseSink : public CWordSink {
public:
    CWordDatabaseSink(CWordDatabase& database, bool learnWords) : db(database), learn(learnWords) {}
    void PutWord(const char* key, size_t len) override;
    int DistinctWords() const override;

private:
    CWordDatabase& db;
    bool learn;
};

// The words of a body or HTML text. maxWords 0 means no limit; otherwise
// the walk stops once the sink holds more than maxWords distinct words.
void CollectBodyWords(const char* text, int maxWords, bool lowerCase, CWordSink& sink);
// The header words of a parsed header list, then the Received words.
void CollectHeaderWords(const CMimeMessage& message, bool lowerCase, CWordSink& sink);
// All steps in order: body, HTML, header and Received words. The header
// block is parsed headers-only; any text may be null.
void CollectMessageTexts(const char* transportHeaders, const char* body, const char* html,
                         int maxWords, bool lowerCase, CWordSink& sink);
// The collection of one message into a word database: counts the message
// in numMails, then collects its texts with the given flags.
void CollectDatabaseWords(CWordDatabase& db, const char* transportHeaders, const char* body,
                          const char* html, int maxWords, bool learn, bool lowerCase);
