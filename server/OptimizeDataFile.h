// Data-file optimisation: a slimmed copy of each word database beside it
// ("<file>.new") without the words counted fewer than a minimum. The key
// "__NUM_EMAILS" is always copied. The copies never replace the databases.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "WordDatabase.h"

// One optimisation run, shared by its dialog and its worker. The dialog
// reads the texts in its timer; the worker owns the run while busy.
class COptimizeRun {
public:
    // Starts the worker on both databases (junk first). False while a run
    // is busy.
    bool Start(int minimum);
    // Asks the worker to stop and waits until it has ended.
    void Cancel();
    // Waits until the worker has ended.
    void Wait();
    ~COptimizeRun() { Cancel(); }

    std::atomic<int> busy{0};
    std::atomic<int> abort{0};
    int minimum = 1;
    // Progress: the number of words read and the file being written.
    std::string CountText();
    std::string FileNameText();
    void SetProgress(const std::string* count, const std::string* fileName);
    // Results once the worker has ended.
    int spamRead = 0, spamCopied = 0, hamRead = 0, hamCopied = 0;
    std::string spamResult, hamResult;

private:
    std::mutex textMutex_;
    std::string countText_, fileNameText_;
    HANDLE thread_ = nullptr;
};

// The worker: OptimizeDataFile on the junk database, then on the good-mail
// database, each under both database locks (good-mail first).
DWORD WINAPI OptimizeThreadProc(LPVOID run);

// Copies every entry of database whose count is at least run.minimum into
// "<path>.new". read and copied receive the counts.
void OptimizeDataFile(COptimizeRun& run, CWordDatabase& database, int* read, int* copied);
