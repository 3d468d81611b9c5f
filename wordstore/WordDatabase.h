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
#include "WordCollector.h"
#include "WordCountMap.h"
#include "WordListEntries.h"

class IMessagePtr;
class CMimeMessage;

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

// What state a trained database's file is in; what it means for scoring
// and for learning is below, one rule for every road.
enum class WordFileState {
    Sound,
    Damaged,    // failed a check: scores nothing, learns nothing, never written
    NotOpened,  // a folder or an unreadable file lies there, or the file layer
                // failed since it was opened: the same
    ReadOnly,   // may be read only: scores, learns nothing
};
// True while counts from a file in this state make no verdict.
inline bool GivesNoVerdict(WordFileState state) {
    return state == WordFileState::Damaged || state == WordFileState::NotOpened;
}
// True while a file in this state takes what is learnt.
inline bool TakesLearning(WordFileState state) {
    return state == WordFileState::Sound;
}

class CWordDatabase {
public:
    CWordDatabase();
    // Closes (and so saves) an open index.
    ~CWordDatabase();
    CWordDatabase(const CWordDatabase&) = delete;
    CWordDatabase& operator=(const CWordDatabase&) = delete;

    // Opens the index at path, creating an empty one only when no file
    // exists there, and checks it whole (a file that fails is damaged, see
    // VerifyIndex); numMails := the stored mail count, or 0.
    void Open(const char* path);
    // Stores numMails, then closes and reopens the index: the file then
    // holds everything learned so far. 0 when the index could not be saved
    // or reopened (nothing saved before is lost then), and for a damaged
    // index, which is left open, damaged and unwritten.
    int Save();
    // Save in two steps, for a caller that keeps scoring away from the
    // database with a lock of its own: StartSave (under `lock`, scoring
    // kept away) stores numMails and takes what the save writes; FinishSave
    // (no lock: scoring and further changes may go on) writes it durably and
    // leaves the index open. Saves are finished one at a time, in the order
    // they were started. StartSave is false where Save would give 0 before
    // writing; FinishSave is 0 when the file could not be written, and then
    // ReopenSaved (under `lock`, scoring kept away) drops what was not saved,
    // the mail count included, and opens the file as its last completed save
    // left it (a damaged index stays as it is).
    bool StartSave(IndexSave& save);
    int FinishSave(const IndexSave& save);
    void ReopenSaved();
    // The state of the index's file; the caller holds `lock` or is the
    // database's only user.
    WordFileState FileState() const;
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
    // AddCount of every word of words with its count, in map order, taking
    // the index lock for a short run of words at a time.
    void AddCounts(const WordCountMap& words);
    // The same for the entries [from, to) of a split WordList text.
    void AddCounts(const CWordListEntries& words, size_t from, size_t to);
    // numMails + 1, saturating.
    void CountMail();

    // Probability that a message with this word is junk, from its counts in
    // the two databases; the object it is called on plays no part.
    double WordProbability(const char* word, CWordDatabase* good, CWordDatabase* junk);
    // Scores mailWords against the two databases with the Bayes rule over
    // the wordsUsed most telling words; appends its steps to details.
    double GetSpamProbability(CWordDatabase* good, CWordDatabase* junk, DetailLines& details);
    // The same for the words of a split WordList text instead of mailWords.
    double GetSpamProbability(const CWordListEntries& words, CWordDatabase* good,
                              CWordDatabase* junk, DetailLines& details);
    // The same for sorted keys of a tally (those up to 20 bytes count), as
    // CSortedWordsSink hands them on.
    double GetSpamProbability(const CWordTally::SortedWords& words, CWordDatabase* good,
                              CWordDatabase* junk, DetailLines& details);

    // The words of a stored message (transport headers, plain body, HTML or
    // RTF text) into mailWords; counts the message in numMails. The same as
    // ReadMessageTexts, then CollectTexts.
    void CollectMessageWords(IMessagePtr message, int maxWords, bool learn, bool lowerCase);
    // The texts whose words a message gives (only reads the message).
    struct MessageTexts {
        std::string headers, body, html;
    };
    // Without withHeaders the header block is left out (texts.headers empty).
    static void ReadMessageTexts(IMessagePtr message, MessageTexts& texts, bool withHeaders = true);
    void CollectTexts(const MessageTexts& texts, int maxWords, bool learn, bool lowerCase);
    // The words of a stored message as CollectMessageWords collects them
    // for scoring (no limit, learning off), handed to use sorted, with
    // their counts, in word-map order, without a word map; the message's
    // texts are let go before use runs.
    static void CollectSortedWords(IMessagePtr message, bool lowerCase,
                                   const CSortedWordsSink::Use& use);
    // Collects and scores the message, then StoreScore.
    double ClassifyMessage(IMessagePtr message, CWordDatabase* good, CWordDatabase* junk,
                           DetailLines& details);
    // Stores p in the message's named property "Spam", saves the message and
    // appends "total probability: %f" to details.
    static void StoreScore(IMessagePtr message, double p, DetailLines& details);

    // ---- word lists, blacklists and the further engine features ----

    // A database on the heap, for reference counting with Release.
    static CWordDatabase* New();
    // Lowers refCount; at 0 or less a database made by New is destroyed.
    // Returns the count from before the call.
    int Release();
    // The words of a fully parsed Internet message: unless noSender, its
    // subject and sender into the subject and address lists and its URLs
    // into the URL lists; its plain and HTML words learned into mailWords
    // (and the index, when open); its header words counted in mailWords.
    void CollectTextWords(CMimeMessage& message, bool noSender);
    // CollectTextWords without the sender lists, then GetSpamProbability,
    // then "total probability: %f" in details.
    double ClassifyText(CMimeMessage& message, CWordDatabase* good, CWordDatabase* junk,
                        DetailLines& details);
    // On the junk object: the probability of every word of both objects'
    // mailWords into probabilities, written as "%s;%f" lines to path (null:
    // "bayesian.csv" beside the library).
    void DumpProbabilities(CWordDatabase* good, const char* path = nullptr);
    // The URLs of a text ("http://" up to a blank, TAB, CR, LF, '"', '>' or
    // '?') into the URL list, and cut after their host into the base list.
    void FindUrls(const char* text);
    // One URL into list, its host's first label made '*' when the host has
    // two dots or more and the URL does not begin with "http://www".
    void ExtractUrls(WordCountMap& list, const char* url);
    // The message against the subject, address, URL and base URL lists;
    // the first hit sets reason.
    bool CheckBlacklists(CMimeMessage& message, std::string& reason);
    // Text formats: "kind;entry;count" lines; the word file starts with
    // "numMails=%d". A missing file changes nothing.
    void ReadLearnFile(const char* file);
    void WriteLearnFile();
    // Binary word list: int32 0x01000000, numMails, then (count, short
    // string) for every word counted more than once, then -1.
    bool WriteWordListFile(const char* file);
    void ReadWordListFile(const char* file);
    // Learns the eml/mime files of <folder>/incomming/<name> (the folder's
    // case does not matter) into <parent of folder>/bl_<name>.idx and
    // writes the learn and word files bl_<name>.csv, bl_<name>_words.csv.
    void BuildBlacklistFiles(const char* name, const char* folder, bool noSender);

    int32_t refCount;
    bool onHeap = false;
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
// Every byte of PR_HTML, zero bytes included; false when the property
// cannot be read.
bool ReadHtmlProperty(IMessagePtr& message, std::string& bytes);
// PR_HTML's bytes up to the first zero byte or the value's end; false
// when the property cannot be read.
bool ReadHtmlBytes(IMessagePtr& message, std::string& html);
// The plain text of an RTF text (RtfToText in a buffer sized from it).
std::string RtfTextOf(const std::string& rtf);
// The plain text of every byte of an RTF text, zero bytes included.
std::string RtfTextWithZeroBytes(const std::string& rtf);
// count / mails capped at 1; a mail count of 0 or less counts as ratio 1.
double CappedRatio(double count, int32_t mails);
// The rule of WordProbability over the two objects' mailWords, with the
// constants of the word-list tools.
double WordProbabilityFromMaps(const char* word, CWordDatabase* good, CWordDatabase* junk);
