// CWordDatabase: one word database. Either a trained database, which owns
// one index file mapping every word learned to its total number of
// occurrences, plus the reserved key "__NUM_EMAILS" holding the number of
// mails learned; or a message's word collection, whose index is never
// opened and whose mailWords hold the words of one message for scoring.
//
// Locks: every index operation runs under the process-wide index lock; in
// addition the users of a trained database hold its `lock` around every
// compound use (learning a message and saving, scoring, removing a key, a
// whole walk of its keys). With both databases of a pair, the good-mail
// database's lock is taken first.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IndexFile.h"
#include "WordCountMap.h"

class IMessagePtr;

// The lines a scoring pass writes about its words.
typedef std::vector<std::string> DetailLines;

// The key that holds numMails in the index.
#define NUM_EMAILS_KEY "__NUM_EMAILS"

// Longest word that mailWords takes.
constexpr size_t kMaxMailWord = 20;
// Size of the table of telling words of one scoring pass.
constexpr int32_t kInterestingWords = 200;

struct InterestingWord {
    double probability = 0.0;
    std::string word;
};

// Holds a critical section (a database's lock) for a scope.
class CDatabaseLock {
public:
    explicit CDatabaseLock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~CDatabaseLock() { LeaveCriticalSection(cs_); }
    CDatabaseLock(const CDatabaseLock&) = delete;
    CDatabaseLock& operator=(const CDatabaseLock&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

class CWordDatabase {
public:
    CWordDatabase();
    // Closes (and so saves) an open index.
    ~CWordDatabase();
    CWordDatabase(const CWordDatabase&) = delete;
    CWordDatabase& operator=(const CWordDatabase&) = delete;

    // Opens the index at path, creating an empty one only when no file
    // exists there; numMails := the stored mail count, or 0.
    void Open(const char* path);
    // Stores numMails, then closes and reopens the index: the file then
    // holds everything learned so far. 0 when the index could not be saved
    // or reopened (nothing saved before is lost then).
    int Save();
    // Replaces (or adds) key with value. Result: that of AddKey.
    int SetCounter(const char* key, int32_t value);
    // Counts word in map (words of 1..20 bytes; counts saturate).
    void AddWord(WordCountMap& map, const char* word);
    // AddWord, then adds 1 to the word's count in the index (words of
    // 1..99 bytes; the count saturates). Result: that of AddKey, or 0 when
    // the index is not open or the word was not stored.
    int LearnWord(WordCountMap& map, const char* word);
    // Adds count (1 or more) to key's value in the index, or stores the key
    // with count when it is absent; a sum stops at the largest count. The
    // value changes in place where that leaves the blocks as removing and
    // adding the key would. Result: that of AddKey (1 for a change in
    // place or a count already at the limit); 0 when the index is not
    // open, the key is not 1..99 bytes or count is below 1.
    int AddCount(const char* key, int32_t count);
    // numMails + 1, saturating.
    void CountMail();

    // Probability that a message with this word is junk, from its counts in
    // the two databases; the object it is called on plays no part.
    double WordProbability(const char* word, CWordDatabase* good, CWordDatabase* junk);
    // Scores mailWords against the two databases with the Bayes rule over
    // the wordsUsed most telling words; appends its steps to details.
    double GetSpamProbability(CWordDatabase* good, CWordDatabase* junk, DetailLines& details);

    // The words of a stored message (transport headers, plain body, HTML or
    // RTF text) into mailWords; counts the message in numMails. The same as
    // ReadMessageTexts, then CollectTexts.
    void CollectMessageWords(IMessagePtr message, int maxWords, bool learn, bool lowerCase);
    // The texts whose words a message gives (only reads the message).
    struct MessageTexts {
        std::string headers, body, html;
    };
    static void ReadMessageTexts(IMessagePtr message, MessageTexts& texts);
    void CollectTexts(const MessageTexts& texts, int maxWords, bool learn, bool lowerCase);
    // Collects and scores the message, then StoreScore.
    double ClassifyMessage(IMessagePtr message, CWordDatabase* good, CWordDatabase* junk,
                           DetailLines& details);
    // Stores p in the message's named property "Spam", saves the message and
    // appends "total probability: %f" to details.
    static void StoreScore(IMessagePtr message, double p, DetailLines& details);

    int32_t refCount;
    CRITICAL_SECTION lock;
    std::string path;
    IndexDescriptor index;
    int32_t wordsUsed;
    int32_t numMails;
    int32_t distinctWords;
    int32_t mailLimit;
    WordCountMap subjectList;
    WordCountMap addressList;
    WordCountMap urlList;
    WordCountMap baseUrlList;
    WordCountMap spareList;
    WordCountMap mailWords;
    std::map<std::string, double> probabilities;
    std::string learnFilePath;
    std::string wordFilePath;
};

// Lower-cases 'A'..'Z' in place; 2 when every byte was such a capital (an
// empty word included), else 1.
int WordWeight(std::string& word);
double AbsValue(double value);
