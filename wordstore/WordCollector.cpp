#include "WordCollector.h"

#include <cstring>
#include <string>

#include "MimeMessage.h"
#include "Tokenizer.h"

namespace {
const int kMinCountedWord = 3;
const int kMaxCountedWord = 19;

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Header fields that give no words.
bool IsSkippedField(const std::string& name) {
    return StartsWith(name, "x-") || name == "message-id" || name == "delivered-to" ||
           name == "content-type" || name == "date" || name == "to" || StartsWith(name, "content");
}

// Puts prefix + word for each word of the text that passes the length test.
void PutPrefixedWords(const std::string& prefix, const char* text, bool lowerCase, int minLength,
                      int maxLength, CWordSink& sink) {
    char word[kMaxWordLength + 1];
    std::string buffer = prefix;
    const char* cursor = text;
    while (cursor) {
        int n = NextWord(&cursor, lowerCase, word);
        if (n < minLength || n > maxLength) continue;
        buffer.resize(prefix.size());
        buffer.append(word, static_cast<size_t>(n));
        sink.PutWord(buffer.data(), buffer.size());
    }
}
}  // namespace

void CWordCountSink::PutWord(const char* key, size_t len) {
    if (!key || len == 0 || len > kMaxMapWordLength) return;
    auto result = words.try_emplace(std::string(key, len), 0);
    if (result.second) ++distinctWords;
    ++result.first->second;
}

void CollectBodyWords(const char* text, int maxWords, bool lowerCase, CWordSink& sink) {
    if (!text || !*text) return;
    char word[kMaxWordLength + 1];
    const char* cursor = text;
    while (cursor) {
        if (maxWords != 0 && sink.DistinctWords() > maxWords) break;
        int n = NextWord(&cursor, lowerCase, word);
        if (n >= kMinCountedWord && n <= kMaxCountedWord)
            sink.PutWord(word, static_cast<size_t>(n));
    }
}

void CollectHeaderWords(const CMimeMessage& message, bool lowerCase, CWordSink& sink) {
    const std::string* received = nullptr;
    const char* receivedRest = nullptr;
    for (const CMimeHeaderField& field : message.headers) {
        if (IsSkippedField(field.name)) continue;
        if (field.name == "received") {
            received = &field.value;
            receivedRest = field.value.c_str();
            const char* cursor = receivedRest;
            if (NextWord(&cursor, lowerCase) == "from") receivedRest = cursor ? cursor : "";
            continue;
        }
        PutPrefixedWords(field.name + "*", field.value.c_str(), lowerCase, kMinCountedWord,
                         kMaxCountedWord, sink);
    }
    if (received && *receivedRest)
        PutPrefixedWords("received*", receivedRest, lowerCase, 1, kMaxWordLength, sink);
}

void CollectMessageTexts(const char* transportHeaders, const char* body, const char* html,
                         int maxWords, bool lowerCase, CWordSink& sink) {
    CMimeMessage message;
    std::string headerCopy = transportHeaders ? transportHeaders : "";
    message.Parse(&headerCopy[0], true);
    CollectBodyWords(body, maxWords, lowerCase, sink);
    CollectBodyWords(html, maxWords, lowerCase, sink);
    CollectHeaderWords(message, lowerCase, sink);
}
