// The filter server's operations: the three procedures of FilterServerRpc
// (declared in FilterServerRpc.h) over one shared pair of word databases,
// the reader of the WordList text and the server's body of LogMessage.
//
// A learning request takes both databases' locks, the good-mail database's
// first, and keeps scoring away while it changes a database; scoring
// requests only share a reader's lock with each other, and may run while a
// learning request flushes its save. Every lock is released before anything
// is added to the activity list.
#pragma once

#include <string>
#include <vector>

#include <atomic>
#include <string>

#include "FilterServerRpc.h"
#include "WordDatabase.h"

// "srvmail.dat" and "srvjunk.dat" beside the program. Constructed junk
// first, destroyed good-mail first.
extern CWordDatabase g_junkDatabase;
extern CWordDatabase g_goodDatabase;

// The activity list of the server's window. The window sets the pointer
// when it is created and clears it when its message loop ends; while it is
// null no line is added.
class CActivityList {
public:
    virtual ~CActivityList() = default;
    // Adds a line at the end of the list. details (may be null) passes to
    // the new line, which owns it from then on; when the line cannot be
    // added, details is freed.
    virtual void AddLine(const char* text, DetailLines* details) = 0;
};
extern std::atomic<CActivityList*> g_activityList;

// Adds a line to the activity list while it is set; details (may be null)
// passes to the line, or is freed when there is no list.
void AddActivityLine(const char* text, DetailLines* details);
// True while the activity list is set.
bool ActivityListPresent();
// Clears the activity list pointer and returns once no adder still uses the
// list. pump, when given, is called meanwhile so that the window's thread
// keeps serving the lines sent to it.
void ClearActivityList(void (*pump)());

// Opens the good-mail database, then the junk database (each created when
// missing), then removes the key "rivadevov" from the junk database.
void OpenDatabases();
// Closes both databases' index files under their locks (good-mail first).
void CloseDatabases();

// What OpenDatabases found wrong with the database files (one that cannot be
// written, or that is damaged or cannot be read), one text each, in order.
std::vector<std::string> DatabaseProblems();
// Says a problem where the server reports: the activity list while it is
// set, and the hook below (korvane.log in service mode) when one is set.
void ReportServerProblem(const std::string& text);
extern void (*g_serverProblemLog)(const char* text);

// Splits a WordList text in place into (word, count) pairs and inserts them
// into map; a word the map holds keeps its first count. An entry without
// its 0x01, or whose 0x02 never comes, is skipped, and so is a word outside
// 1..99 bytes. A count is read as atol reads it, held to the 32-bit range.
void ParseWordList(char* text, WordCountMap& map);

// Largest number of telling words a scoring request may combine.
constexpr LONG kMaxWordsUsed = kInterestingWords;
