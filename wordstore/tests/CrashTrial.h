// Crash trials for the index files: a forked writer applies deterministic
// batches of changes, saving after each one and reporting the batch number,
// and is killed at a chosen moment. The file left behind must be intact and
// hold exactly the state of the last reported save (or of the save that was
// under way when the kill came). Used by the tests and by bench/wordstore.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "IndexFile.h"

namespace crashtrial {

typedef std::map<std::string, int32_t> Model;

constexpr int kMaxBatches = 400;

inline std::string TrialKey(std::mt19937& rng) {
    // A pool of about 3000 keys of 1..40 bytes keeps the tree a few levels
    // deep, with splits, merges and reused free blocks.
    int n = static_cast<int>(rng() % 3000);
    std::string k = "k" + std::to_string(n);
    k.append(static_cast<size_t>(n % 37), static_cast<char>('a' + n % 26));
    return k;
}

// Batch k (k >= 1) of the trial with this seed, applied to the model and,
// when given, to the index.
inline void ApplyBatch(Model& model, IndexDescriptor* d, uint32_t seed, int k) {
    std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(k));
    int ops = 20 + static_cast<int>(rng() % 60);
    for (int i = 0; i < ops; i++) {
        std::string key = TrialKey(rng);
        bool remove = rng() % 3 == 0;
        IndexEntry e;
        SetIndexKey(&e, key.c_str());
        auto it = model.find(key);
        if (remove) {
            if (it != model.end()) model.erase(it);
            if (d) DeleteKey(&e, d);
        } else {
            int32_t value = it == model.end() ? 1 : it->second + 1;
            model[key] = value;
            if (d) {
                if (it != model.end()) DeleteKey(&e, d);
                SetIndexKey(&e, key.c_str());
                e.value = value;
                AddKey(&e, d);
            }
        }
    }
}

inline Model ModelAfter(uint32_t seed, int batches) {
    Model m;
    for (int k = 1; k <= batches; k++) ApplyBatch(m, nullptr, seed, k);
    return m;
}

// The writer: creates the file, then batch, save, report, until killed.
// Saves alternate between closing and reopening and the two-step save.
[[noreturn]] inline void RunWriter(const std::string& path, uint32_t seed, int reportFd) {
    IndexDescriptor* d = new IndexDescriptor();
    CreateIndex(path.c_str(), d, 0);
    int k = 0;
    if (write(reportFd, &k, sizeof k) != sizeof k) _exit(2);
    Model scratch;
    for (k = 1; k <= kMaxBatches; k++) {
        ApplyBatch(scratch, d, seed, k);
        // Every other batch is saved in two steps, the index staying open.
        if (k % 2) {
            CloseIndex(d);
            OpenIndex(path.c_str(), d, 0);
        } else {
            IndexSave save;
            if (!TakeIndexSave(d, &save) || !WriteIndexSave(save)) _exit(3);
        }
        if (d->failed || d->damaged) _exit(3);
        if (write(reportFd, &k, sizeof k) != sizeof k) _exit(2);
    }
    _exit(0);
}

struct Result {
    bool intact = false;   // the structure check passed (or no file yet)
    bool matches = false;  // the content is that of a save
    int saved = -1;        // last save the writer reported (-1: not even created)
    bool inSave = false;   // the kill came during a save (its journal was left)
    std::string problem;
};

// Kills the writer after delayMicros, then checks what it left. With
// recoveryDelayMicros >= 0, a second process that opens the file (and so
// replays an interrupted save) is killed after that delay first.
inline Result RunTrial(const std::string& path, uint32_t seed, int delayMicros,
                       int recoveryDelayMicros = -1) {
    Result r;
    unlink(path.c_str());
    unlink((path + "-journal").c_str());
    unlink((path + "-new").c_str());
    int fds[2];
    if (pipe(fds) != 0) {
        r.problem = "pipe failed";
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        RunWriter(path, seed, fds[1]);
    }
    close(fds[1]);
    usleep(static_cast<useconds_t>(delayMicros));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    int k;
    while (read(fds[0], &k, sizeof k) == sizeof k) r.saved = k;
    close(fds[0]);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        r.problem = "writer failed with " + std::to_string(WEXITSTATUS(status));
        return r;
    }
    if (access(path.c_str(), F_OK) != 0) {
        r.intact = r.matches = r.saved < 0;
        if (!r.matches) r.problem = "file missing after it was created";
        return r;
    }
    r.inSave = access((path + "-journal").c_str(), F_OK) == 0;
    if (r.inSave && recoveryDelayMicros >= 0) {
        pid_t rec = fork();
        if (rec == 0) {
            IndexDescriptor* d = new IndexDescriptor();
            OpenIndex(path.c_str(), d, 0);
            _exit(0);
        }
        usleep(static_cast<useconds_t>(recoveryDelayMicros));
        kill(rec, SIGKILL);
        waitpid(rec, &status, 0);
    }
    IndexDescriptor d;
    OpenIndex(path.c_str(), &d, 0);
    r.intact = CheckIndex(&d, &r.problem) == 1;
    Model found;
    IndexEntry e;
    FirstKey(&d);
    while (NextKey(&e, &d) == 1) found[e.key] = e.value;
    CloseIndex(&d);
    int base = r.saved < 0 ? 0 : r.saved;
    r.matches = found == ModelAfter(seed, base) ||
                (base < kMaxBatches && found == ModelAfter(seed, base + 1));
    if (!r.matches)
        r.problem += "content is not that of a save after batch " + std::to_string(base);
    return r;
}

}  // namespace crashtrial
