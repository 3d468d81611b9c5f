// Word lists of senders, subjects and URLs with the blacklist test on them,
// their text and binary file formats, the per-word probability table, the
// collection over a parsed Internet message and the builder that fills all
// of these from a folder of saved mails.
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "MimeMessage.h"
#include "TextLines.h"
#include "Tokenizer.h"
#include "Tools.h"
#include "WordCollector.h"
#include "WordDatabase.h"

namespace {

constexpr int32_t kCountMax = std::numeric_limits<int32_t>::max();
constexpr size_t kLearnLineLimit = 510;
constexpr int32_t kWordListMagic = 0x01000000;

int32_t SaturatedSum(int32_t a, int32_t b) {
    int64_t s = static_cast<int64_t>(a) + b;
    if (s > kCountMax) return kCountMax;
    if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(s);
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The message's text parts, found once.
void FindParts(CMimeMessage& message) {
    if (!message.textPart && !message.htmlPart) message.FindTextParts();
}

// The Reply-To address when the message has one, else the From address.
std::string SenderAddress(const CMimeMessage& message) {
    std::string replyTo = message.GetHeaderValue("reply-to");
    if (replyTo.empty()) return message.senderAddress;
    if (replyTo.find('<') != std::string::npos) return CMimeMessage::GetAngleText(replyTo.c_str());
    return replyTo;
}

// Whole file, or false when it cannot be read.
bool ReadWhole(const char* file, std::string& out) {
    BYTE* data = nullptr;
    DWORD size = 0;
    ReadFileData(file, &data, &size);
    if (!data) return false;
    out.assign(reinterpret_cast<const char*>(data), size);
    delete[] data;
    return true;
}

void PutInt32(std::string& out, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

bool GetInt32(const std::string& in, size_t& pos, int32_t& v) {
    if (in.size() - pos < 4 || pos > in.size()) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; i++) u |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += 4;
    v = static_cast<int32_t>(u);
    return true;
}

void WriteList(FILE* f, const char* kind, const WordCountMap& list) {
    for (const auto& [entry, count] : list) fprintf(f, "%s;%s;%d\n", kind, entry.c_str(), count);
}

// The entry of a directory whose name equals name whatever its case, or "".
std::string FindEntryAnyCase(const std::string& directory, const char* name) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((directory + "/" + name).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    FindClose(h);
    return directory + "/" + fd.cFileName;
}

bool IsMailFile(const char* fileName) {
    const char* dot = strrchr(fileName, '.');
    if (!dot) return false;
    std::string ext(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext == "eml" || ext == "mime";
}

}  // namespace

CWordDatabase* CWordDatabase::New() {
    CWordDatabase* db = new CWordDatabase();
    db->onHeap = true;
    return db;
}

int CWordDatabase::Release() {
    int before = refCount;
    refCount = before == std::numeric_limits<int32_t>::min() ? before : before - 1;
    if (refCount <= 0 && onHeap) delete this;
    return before;
}

void CWordDatabase::CollectTextWords(CMimeMessage& message, bool noSender) {
    FindParts(message);
    const char* plain = message.GetPlainText();
    const char* html = message.GetHtmlText();
    if (!noSender) {
        AddWord(subjectList, message.subject.c_str());
        AddWord(addressList, SenderAddress(message).c_str());
        if (plain) FindUrls(plain);
        if (html) FindUrls(html);
    }
    char word[kMaxWordLength + 1];
    for (const char* text : {plain, html}) {
        const char* cursor = text;
        while (cursor && *cursor) {
            int n = NextWord(&cursor, true, word);
            if (n >= kMinCountedWord && n <= kMaxCountedWord) LearnWord(mailWords, word);
        }
    }
    for (const CMimeHeaderField& field : message.headers) {
        if (IsSkippedField(field.name) || field.name == "received") continue;
        const char* cursor = field.value.c_str();
        while (cursor) {
            int n = NextWord(&cursor, true, word);
            if (n < kMinCountedWord || n > kMaxCountedWord) continue;
            AddWord(mailWords, (field.name + "*" + std::string(word, n)).c_str());
        }
    }
}

double CWordDatabase::ClassifyText(CMimeMessage& message, CWordDatabase* good, CWordDatabase* junk,
                                   DetailLines& details) {
    CollectTextWords(message, true);
    double p = GetSpamProbability(good, junk, details);
    char line[64];
    snprintf(line, sizeof line, "total probability: %f", p);
    details.push_back(line);
    return p;
}

double WordProbabilityFromMaps(const char* word, CWordDatabase* good, CWordDatabase* junk) {
    auto g = good->mailWords.find(word);
    auto j = junk->mailWords.find(word);
    bool inGood = g != good->mailWords.end();
    bool inJunk = j != junk->mailWords.end();
    if (!inGood) return inJunk ? 0.9 : 0.4;
    if (!inJunk) return 0.1;
    double h = g->second < 0 ? 0.0 : g->second;
    double n = j->second < 0 ? 0.0 : j->second;
    if (2.0 * h + n < 1.0) return 0.1;
    double rj = CappedRatio(n, junk->numMails);
    double rh = CappedRatio(2.0 * h, good->numMails);
    double p = rj / (rj + rh);
    if (p < 0.1) return 0.2;
    return p > 0.99 ? 0.99 : p;
}

void CWordDatabase::DumpProbabilities(CWordDatabase* good, const char* file) {
    probabilities.clear();
    for (const auto& [word, n] : mailWords) {
        auto g = good->mailWords.find(word);
        if (g == good->mailWords.end()) {
            probabilities[word] = 0.9;
            continue;
        }
        double c = g->second;
        if (2.0 * c + n < 5.0) continue;
        double rn = CappedRatio(n, numMails);
        double rc = CappedRatio(c, good->numMails);
        double p = rn / (rn + rc);
        probabilities[word] = p < 0.1 ? 0.1 : (p > 0.99 ? 0.99 : p);
    }
    for (const auto& entry : good->mailWords) probabilities.try_emplace(entry.first, 0.1);
    std::string path = file ? file : GetModuleRelativePath("bayesian.csv");
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return;
    for (const auto& [word, p] : probabilities) fprintf(f, "%s;%f\n", word.c_str(), p);
    fclose(f);
}

void CWordDatabase::FindUrls(const char* text) {
    if (!text) return;
    static const char kStart[] = "http://";
    const size_t startLength = sizeof kStart - 1;
    const char* p = text;
    while ((p = strstr(p, kStart)) != nullptr) {
        size_t n = strcspn(p, " \t\r\n\">?");
        std::string url(p, n);
        p += n;
        if (url.size() == startLength) continue;
        ExtractUrls(urlList, url.c_str());
        size_t slash = url.find('/', startLength + 1);
        if (slash == std::string::npos) continue;
        std::string base = url.substr(0, slash);
        size_t colon = base.find(':', startLength);
        if (colon != std::string::npos) base.resize(colon);
        if (base.size() > startLength) ExtractUrls(baseUrlList, base.c_str());
    }
}

void CWordDatabase::ExtractUrls(WordCountMap& list, const char* url) {
    std::string u = url ? url : "";
    if (!StartsWith(u, "http://www") && u.size() > 7) {
        size_t hostEnd = u.find('/', 7);
        std::string host = u.substr(7, hostEnd == std::string::npos ? std::string::npos : hostEnd - 7);
        size_t dots = 0;
        for (char c : host) dots += c == '.';
        if (dots >= 2) u = "http://*" + host.substr(host.find('.')) + (hostEnd == std::string::npos ? "" : u.substr(hostEnd));
    }
    AddWord(list, u.c_str());
}

bool CWordDatabase::CheckBlacklists(CMimeMessage& message, std::string& reason) {
    FindParts(message);
    const std::string& subject = message.subject;
    std::string sender = SenderAddress(message);
    for (const auto& entry : subjectList)
        if (WildcardMatch(subject.c_str(), entry.first.c_str())) {
            reason = "Subject in blacklist";
            return true;
        }
    for (const auto& entry : addressList)
        if (WildcardMatch(sender.c_str(), entry.first.c_str())) {
            reason = "Email " + entry.first + " in blacklist";
            return true;
        }
    const char* plain = message.GetPlainText();
    const char* html = message.GetHtmlText();
    if (!plain && !html) return false;
    for (const WordCountMap* list : {&urlList, &baseUrlList})
        for (const auto& entry : *list) {
            std::string pattern = "*" + entry.first + "*";
            if (plain && WildcardMatch(plain, pattern.c_str())) {
                reason = "Blacklist: Body contains " + pattern;
                return true;
            }
            if (html && WildcardMatch(html, pattern.c_str())) {
                reason = "Blacklist: HTML body contains " + pattern;
                return true;
            }
        }
    return false;
}

void CWordDatabase::ReadLearnFile(const char* file) {
    learnFilePath = file ? file : "";
    std::string text;
    if (!file || !ReadWhole(file, text)) return;
    size_t pos = 0;
    std::string line;
    while (NextTextLine(text, pos, kLearnLineLimit, line)) {
        // The line end, not the line's last character.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (StartsWith(line, "numMails=")) {
            numMails = static_cast<int32_t>(strtol(line.c_str() + 9, nullptr, 10));
            continue;
        }
        size_t semi = line.find(';');
        if (semi == std::string::npos) continue;
        std::string kind = line.substr(0, semi);
        std::string rest = line.substr(semi + 1);
        std::string first = rest.substr(0, rest.find(';'));
        if (kind == "words") {
            size_t second = rest.find(';');
            int32_t count = second == std::string::npos
                                ? 0
                                : static_cast<int32_t>(strtol(rest.c_str() + second + 1, nullptr, 10));
            if (!first.empty()) mailWords.try_emplace(first, count);
        } else if (kind == "numMails") {
            numMails = static_cast<int32_t>(strtol(rest.c_str(), nullptr, 10));
        } else if (kind == "url") {
            AddWord(urlList, first.c_str());
        } else if (kind == "baseurl") {
            AddWord(baseUrlList, first.c_str());
        } else if (kind == "email") {
            AddWord(addressList, first.c_str());
        } else if (kind == "subject") {
            AddWord(subjectList, first.c_str());
        }
    }
}

void CWordDatabase::WriteLearnFile() {
    FILE* f = fopen(learnFilePath.c_str(), "w");
    if (!f) return;
    WriteList(f, "subject", subjectList);
    WriteList(f, "email", addressList);
    WriteList(f, "url", urlList);
    WriteList(f, "baseurl", baseUrlList);
    fclose(f);
    FILE* w = fopen(wordFilePath.c_str(), "w");
    if (!w) return;
    fprintf(w, "numMails=%d\n", numMails);
    for (const auto& [word, count] : mailWords)
        if (count > 3) fprintf(w, "words;%s;%d\n", word.c_str(), count);
    fclose(w);
}

bool CWordDatabase::WriteWordListFile(const char* file) {
    std::string out;
    PutInt32(out, kWordListMagic);
    PutInt32(out, numMails);
    for (const auto& [word, count] : mailWords) {
        if (count <= 1) continue;
        PutInt32(out, count);
        size_t n = word.size() > 255 ? 255 : word.size();
        out += static_cast<char>(n);
        out.append(word, 0, n);
        out += '\0';
    }
    PutInt32(out, -1);
    WriteFileData(file, reinterpret_cast<const BYTE*>(out.data()), static_cast<DWORD>(out.size()));
    std::string back;
    return ReadWhole(file, back) && back == out;
}

void CWordDatabase::ReadWordListFile(const char* file) {
    learnFilePath = file ? file : "";
    std::string in;
    if (!file || !ReadWhole(file, in)) return;
    size_t pos = 0;
    int32_t magic = 0, mails = 0;
    if (!GetInt32(in, pos, magic) || !GetInt32(in, pos, mails)) return;
    numMails = SaturatedSum(numMails, mails);
    int32_t count = 0;
    while (GetInt32(in, pos, count)) {
        distinctWords = SaturatedSum(distinctWords, 1);
        if (count == -1) break;
        // A short string: length byte, characters, zero byte.
        if (pos >= in.size()) break;
        size_t n = static_cast<unsigned char>(in[pos++]);
        if (in.size() - pos < n + 1) break;
        std::string word = in.substr(pos, n);
        pos += n + 1;
        auto [it, added] = mailWords.try_emplace(word, count);
        if (!added) it->second = SaturatedSum(it->second, count);
    }
}

void CWordDatabase::BuildBlacklistFiles(const char* name, const char* folder, bool noSender) {
    if (!name || !folder) return;
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string parent = GetDirectoryPart(base.c_str());
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent.empty()) parent = ".";
    std::string idx = parent + "/bl_" + name + ".idx";
    CreateIndex(idx.c_str(), &index, 0);
    learnFilePath = parent + "/bl_" + name + ".csv";
    wordFilePath = parent + "/bl_" + name + "_words.csv";

    int32_t mails = 0;
    std::string incoming = FindEntryAnyCase(base, "incomming");
    std::string mailFolder = incoming.empty() ? std::string() : FindEntryAnyCase(incoming, name);
    WIN32_FIND_DATAA fd;
    HANDLE h = mailFolder.empty() ? INVALID_HANDLE_VALUE
                                  : FindFirstFileA((mailFolder + "/*.*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsMailFile(fd.cFileName)) continue;
            if (mailLimit != 0 && mails + 1 > mailLimit) break;
            std::string text;
            if (!ReadWhole((mailFolder + "/" + fd.cFileName).c_str(), text)) continue;
            ++mails;
            CMimeMessage message;
            message.Parse(text.data(), false);
            CollectTextWords(message, noSender);
        } while (FindNextFileA(h, &fd));
        FindClose(h);
    }
    numMails = mails;
    SetCounter(NUM_EMAILS_KEY, numMails);
    CloseIndex(&index);
    WriteLearnFile();
}
