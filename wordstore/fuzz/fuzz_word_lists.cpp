// The readers of the learn file and the binary word list: they stay inside
// the file, and what the binary writer writes reads back to the same words.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "WordDatabase.h"

namespace {
std::string TempPath(const char* name) {
    return "/tmp/spindrel-fuzz-" + std::to_string(getpid()) + "-" + name;
}
void Write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string input = TempPath("input");
    static const std::string output = TempPath("output");
    Write(input, data, size);

    CWordDatabase learn;
    learn.ReadLearnFile(input.c_str());
    for (const WordCountMap* list : {&learn.subjectList, &learn.addressList, &learn.urlList, &learn.baseUrlList})
        for (const auto& entry : *list)
            if (entry.first.empty() || entry.first.size() > kMaxMailWord) abort();

    CWordDatabase words;
    words.numMails = 0;
    words.ReadWordListFile(input.c_str());
    for (const auto& entry : words.mailWords)
        if (entry.first.size() > 255) abort();
    // Words counted more than once, of 1 to 255 bytes without a zero byte,
    // come back with their counts.
    WordCountMap kept;
    for (const auto& [word, count] : words.mailWords)
        if (count > 1 && !word.empty() && word.find('\0') == std::string::npos) kept[word] = count;
    words.mailWords = kept;
    if (!words.WriteWordListFile(output.c_str())) abort();
    CWordDatabase back;
    back.numMails = 0;
    back.ReadWordListFile(output.c_str());
    if (back.mailWords != kept || back.numMails != words.numMails) abort();
    return 0;
}
