// The corpus on disk and the file road of one message: the message parsed
// by our own MIME model, its text parts and header block collected as
// words. Shared by the corpus and pipeline benchmarks.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "MailData.h"
#include "WordCollector.h"
#include "WordDatabase.h"

namespace fileroad {

inline std::vector<std::string> ListMessages(const std::filesystem::path& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".txt")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

inline std::string ReadFile(const std::string& path) {
    std::string data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        fseek(f, 0, SEEK_END);
        long size = ftell(f);
        fseek(f, 0, SEEK_SET);
        if (size > 0) {
            data.resize(static_cast<size_t>(size));
            data.resize(fread(&data[0], 1, data.size(), f));
        }
        fclose(f);
    }
    return data;
}

// The road of one message up to its word collection.
inline void CollectFile(const std::string& path, CWordDatabase& db, bool learn) {
    std::string text = ReadFile(path);
    CMimeMessage message;
    message.Parse(&text[0], false);
    message.FindTextParts();
    std::string headers(
        text.data(), message.bodyStart ? static_cast<size_t>(message.bodyStart - text.data()) : 0);
    // Learning lower-cases; scoring keeps the case.
    CollectDatabaseWords(db, headers.c_str(), message.GetPlainText(), message.GetHtmlText(), 0,
                         learn, learn);
}

}  // namespace fileroad
