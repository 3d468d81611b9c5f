#include "OptimizeDataFile.h"

#include <cstdio>
#include <cstring>

#include "ServerOperations.h"

std::string COptimizeRun::CountText() {
    std::lock_guard<std::mutex> lock(textMutex_);
    return countText_;
}

std::string COptimizeRun::FileNameText() {
    std::lock_guard<std::mutex> lock(textMutex_);
    return fileNameText_;
}

void COptimizeRun::SetProgress(const std::string* count, const std::string* fileName) {
    std::lock_guard<std::mutex> lock(textMutex_);
    if (count) countText_ = *count;
    if (fileName) fileNameText_ = *fileName;
}

bool COptimizeRun::Start(int min) {
    int idle = 0;
    if (!busy.compare_exchange_strong(idle, 1)) return false;
    Wait();  // the handle of an earlier run
    minimum = min;
    abort = 0;
    thread_ = CreateThread(nullptr, 8192, OptimizeThreadProc, this, 0, nullptr);
    if (!thread_) {
        busy = 0;
        return false;
    }
    return true;
}

void COptimizeRun::Wait() {
    if (!thread_) return;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
}

void COptimizeRun::Cancel() {
    abort = 1;
    Wait();
}

void OptimizeDataFile(COptimizeRun& run, CWordDatabase& database, int* read, int* copied) {
    *read = 0;
    *copied = 0;
    std::string newPath = database.path + ".new";
    size_t cut = newPath.find_last_of(PATH_SEPARATOR_CHAR);
    std::string fileName = cut == std::string::npos ? newPath : newPath.substr(cut);
    run.SetProgress(nullptr, &fileName);
    IndexDescriptor copy;
    CreateIndex(newPath.c_str(), &copy, 0);
    if (!copy.open) return;
    {
        EnterCriticalSection(&g_goodDatabase.lock);
        EnterCriticalSection(&g_junkDatabase.lock);
        if (database.index.open && FirstKey(&database.index) == 1) {
            IndexEntry entry{};
            while (!run.abort && NextKey(&entry, &database.index) == 1) {
                bool keep = entry.value >= run.minimum || strcmp(entry.key, NUM_EMAILS_KEY) == 0;
                if (keep) {
                    IndexEntry added = entry;
                    added.child = 0;
                    if (AddKey(&added, &copy) == 1) (*copied)++;
                }
                (*read)++;
                if (((*read >> 8) & 0x28) == 0) {
                    std::string count = std::to_string(*read);
                    run.SetProgress(&count, nullptr);
                }
            }
        }
        LeaveCriticalSection(&g_goodDatabase.lock);
        LeaveCriticalSection(&g_junkDatabase.lock);
    }
    CloseIndex(&copy);
}

DWORD WINAPI OptimizeThreadProc(LPVOID param) {
    auto* run = static_cast<COptimizeRun*>(param);
    run->busy = 1;
    OptimizeDataFile(*run, g_junkDatabase, &run->spamRead, &run->spamCopied);
    if (!run->abort) OptimizeDataFile(*run, g_goodDatabase, &run->hamRead, &run->hamCopied);
    char text[96];
    snprintf(text, sizeof text, "Spam Words %d Copied %d", run->spamRead, run->spamCopied);
    run->spamResult = text;
    snprintf(text, sizeof text, "Ham Words %d Copied %d", run->hamRead, run->hamCopied);
    run->hamResult = text;
    run->busy = 0;
    return 0;
}
