// Bayes scoring of a word collection against a good-mail and a junk
// database: each word's probability from its counts, the most telling words
// kept in a table, combined by the naive Bayes product rule.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "WordDatabase.h"

namespace {

// The index value of word in db (0 when absent); false when absent.
bool LookUpCount(CWordDatabase* db, const char* word, int32_t* count) {
    return db && LookUpKey(word, count, &db->index) == 1;
}

// p^n / (p^n + (1-p)^n), computed as written where that is finite and
// otherwise as 1 / (1 + ((1-p)/p)^n), which is the same value without
// overflow or underflow.
double CombineRepeats(double p, int32_t n) {
    double a = std::pow(p, n);
    double b = std::pow(1.0 - p, n);
    double s = a + b;
    if (std::isfinite(a) && std::isfinite(b) && std::isfinite(s) && s != 0.0) return a / s;
    if (p <= 0.0) return 0.0;
    double r = std::pow((1.0 - p) / p, n);
    return 1.0 / (1.0 + r);
}

std::string FormatLine(double c, double total, const std::string& word) {
    char numbers[64];
    int n = snprintf(numbers, sizeof numbers, "%f %f - ", c, total);
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof numbers - 1);
    std::string line;
    line.reserve(len + word.size());
    line.append(numbers, len);
    line.append(word);
    return line;
}

// WordWeight with the lower-cased word (and a zero byte) written to buf,
// which has room for word.size() + 1 bytes; buf may be word's own bytes.
int LowerCaseWeight(const std::string& word, char* buf) {
    bool allCapitals = true;
    for (size_t i = 0; i < word.size(); i++) {
        char ch = word[i];
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
        else
            allCapitals = false;
        buf[i] = ch;
    }
    buf[word.size()] = 0;
    return allCapitals ? 2 : 1;
}

}  // namespace

double CappedRatio(double count, int32_t mails) {
    if (mails <= 0) return 1.0;
    double r = count / mails;
    return r > 1.0 ? 1.0 : r;
}

int WordWeight(std::string& word) {
    return LowerCaseWeight(word, word.data());
}

double AbsValue(double value) {
    return value < 0 ? -value : value;
}

namespace {

// A word's probability from its counts in the two databases.
double CountsProbability(bool inGood, int32_t h, bool inJunk, int32_t j, CWordDatabase* good,
                         CWordDatabase* junk) {
    if (!inGood) return inJunk ? 0.9 : 0.5;
    if (!inJunk) return 0.2;
    // Counts below 0 are not counts; they count as none.
    double hd = h < 0 ? 0.0 : h;
    double jd = j < 0 ? 0.0 : j;
    if (2.0 * hd + jd < 1.0) return 0.4;
    double rj = CappedRatio(jd, junk->numMails);
    double rh = CappedRatio(2.0 * hd, good->numMails);
    double p = rj / (rj + rh);
    return p > 0.99 ? 0.99 : p;
}

// The counts of n words in db, looked up together.
void LookUpCounts(CWordDatabase* db, const std::vector<const char*>& words,
                  std::vector<int32_t>& counts, std::vector<int32_t>& found) {
    counts.assign(words.size(), 0);
    found.assign(words.size(), 0);
    if (db) LookUpKeys(words.data(), words.size(), counts.data(), found.data(), &db->index);
}

}  // namespace

double CWordDatabase::WordProbability(const char* word, CWordDatabase* good, CWordDatabase* junk) {
    int32_t h = 0, j = 0;
    bool inGood = LookUpCount(good, word, &h);
    bool inJunk = LookUpCount(junk, word, &j);
    return CountsProbability(inGood, h, inJunk, j, good, junk);
}

double CWordDatabase::GetSpamProbability(CWordDatabase* good, CWordDatabase* junk,
                                         DetailLines& details) {
    InterestingWord table[kInterestingWords];
    int32_t limit = wordsUsed < 0                   ? 0
                    : wordsUsed > kInterestingWords ? kInterestingWords
                                                    : wordsUsed;
    int32_t used = 0;
    bool candidateKnown = false;
    double best = 1.0;
    int32_t candidate = -1;
    // Every word lower-cased, with its weight, then all counts looked up at
    // once in each database.
    std::vector<char> lowered;
    std::vector<size_t> starts;
    std::vector<int> weights;
    starts.reserve(mailWords.size());
    weights.reserve(mailWords.size());
    for (const auto& entry : mailWords) {
        const std::string& word = entry.first;
        starts.push_back(lowered.size());
        lowered.resize(lowered.size() + word.size() + 1);
        weights.push_back(LowerCaseWeight(word, lowered.data() + starts.back()));
    }
    std::vector<const char*> keys(starts.size());
    for (size_t i = 0; i < starts.size(); i++) keys[i] = lowered.data() + starts[i];
    std::vector<int32_t> goodCounts, goodFound, junkCounts, junkFound;
    LookUpCounts(good, keys, goodCounts, goodFound);
    LookUpCounts(junk, keys, junkCounts, junkFound);
    size_t index = 0;
    for (const auto& [word, n] : mailWords) {
        size_t k = index++;
        const char* w = keys[k];
        int weight = weights[k];
        size_t wlen = word.size();
        double p = CountsProbability(goodFound[k] == 1, goodCounts[k], junkFound[k] == 1,
                                     junkCounts[k], good, junk) *
                   weight;
        if (n > 1) {
            p = CombineRepeats(p, n);
            if (p < 0.1)
                p = 0.1;
            else if (p > 0.99)
                p = 0.99;
        }
        if (used < limit) {
            table[used].probability = p;
            table[used].word.assign(w, wlen);
            used++;
            continue;
        }
        double d = AbsValue(p - 0.5);
        // The least telling entry changes only with the table.
        if (!candidateKnown) {
            best = 1.0;
            candidate = -1;
            for (int32_t i = 0; i < used; i++) {
                double di = AbsValue(table[i].probability - 0.5);
                if (di < best) {
                    best = di;
                    candidate = i;
                }
            }
            candidateKnown = true;
        }
        if (candidate >= 0 && best < d) {
            table[candidate].probability = p;
            table[candidate].word.assign(w, wlen);
            candidateKnown = false;
        }
    }
    details.push_back("word    total");
    if (used == 0) return 0.5;
    double x = 1.0, y = 1.0;
    for (int32_t i = 0; i < used; i++) {
        double c = table[i].probability;
        if (c < 0.1)
            c = 0.1;
        else if (c > 0.9)
            c = 0.9;
        x *= c;
        y *= 1.0 - c;
        details.push_back(FormatLine(c, x / (x + y), table[i].word));
    }
    return x / (x + y);
}
