// Bayes scoring of a word collection against a good-mail and a junk
// database: each word's probability from its counts, the most telling words
// kept in a table, combined by the naive Bayes product rule.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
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
int LowerCaseWeight(std::string_view word, char* buf) {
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

namespace {

// The table of the most telling words of one scoring pass, filled word by
// word in map order, and the Bayes product over it.
class CTellingWords {
public:
    explicit CTellingWords(int32_t wordsUsed)
        : limit_(wordsUsed < 0                   ? 0
                 : wordsUsed > kInterestingWords ? kInterestingWords
                                                 : wordsUsed) {}

    void Offer(double p, const char* word, size_t len) {
        if (used_ < limit_) {
            table_[used_].probability = p;
            table_[used_].word.assign(word, len);
            used_++;
            return;
        }
        double d = AbsValue(p - 0.5);
        // The least telling entry changes only with the table.
        if (!candidateKnown_) {
            best_ = 1.0;
            candidate_ = -1;
            for (int32_t i = 0; i < used_; i++) {
                double di = AbsValue(table_[i].probability - 0.5);
                if (di < best_) {
                    best_ = di;
                    candidate_ = i;
                }
            }
            candidateKnown_ = true;
        }
        if (candidate_ >= 0 && best_ < d) {
            table_[candidate_].probability = p;
            table_[candidate_].word.assign(word, len);
            candidateKnown_ = false;
        }
    }

    double Combine(DetailLines& details) const {
        details.push_back("word    total");
        if (used_ == 0) return 0.5;
        double x = 1.0, y = 1.0;
        for (int32_t i = 0; i < used_; i++) {
            double c = table_[i].probability;
            if (c < 0.1)
                c = 0.1;
            else if (c > 0.9)
                c = 0.9;
            x *= c;
            y *= 1.0 - c;
            details.push_back(FormatLine(c, x / (x + y), table_[i].word));
        }
        return x / (x + y);
    }

private:
    InterestingWord table_[kInterestingWords];
    int32_t limit_;
    int32_t used_ = 0;
    bool candidateKnown_ = false;
    double best_ = 1.0;
    int32_t candidate_ = -1;
};

// Scores the words a run at a time: each run lower-cased with its weights,
// its counts looked up at once in each database, then offered in order, so
// that a pass needs memory for one run only.
class CRunScorer {
public:
    static constexpr size_t kRun = 4096;
    CRunScorer(CTellingWords& table, CWordDatabase* good, CWordDatabase* junk)
        : table_(table), good_(good), junk_(junk) {}

    void Add(const char* word, size_t len, int32_t n) {
        if (lens_.size() == kRun) Flush();
        size_t at = lowered_.size();
        lowered_.resize(at + len + 1);
        weights_.push_back(LowerCaseWeight(std::string_view(word, len), lowered_.data() + at));
        starts_.push_back(at);
        lens_.push_back(len);
        counts_.push_back(n);
    }

    void Flush() {
        if (starts_.empty()) return;
        keys_.resize(starts_.size());
        for (size_t i = 0; i < starts_.size(); i++) keys_[i] = lowered_.data() + starts_[i];
        LookUpCounts(good_, keys_, goodCounts_, goodFound_);
        LookUpCounts(junk_, keys_, junkCounts_, junkFound_);
        for (size_t k = 0; k < keys_.size(); k++) {
            double p = CountsProbability(goodFound_[k] == 1, goodCounts_[k], junkFound_[k] == 1,
                                         junkCounts_[k], good_, junk_) *
                       weights_[k];
            if (counts_[k] > 1) {
                p = CombineRepeats(p, counts_[k]);
                if (p < 0.1)
                    p = 0.1;
                else if (p > 0.99)
                    p = 0.99;
            }
            table_.Offer(p, keys_[k], lens_[k]);
        }
        lowered_.clear();
        starts_.clear();
        weights_.clear();
        lens_.clear();
        counts_.clear();
    }

private:
    CTellingWords& table_;
    CWordDatabase* good_;
    CWordDatabase* junk_;
    std::vector<char> lowered_;
    std::vector<size_t> starts_, lens_;
    std::vector<int> weights_;
    std::vector<int32_t> counts_;
    std::vector<const char*> keys_;
    std::vector<int32_t> goodCounts_, goodFound_, junkCounts_, junkFound_;
};

}  // namespace

double CWordDatabase::GetSpamProbability(CWordDatabase* good, CWordDatabase* junk,
                                         DetailLines& details) {
    CTellingWords table(wordsUsed);
    CRunScorer scorer(table, good, junk);
    for (const auto& [word, n] : mailWords) scorer.Add(word.data(), word.size(), n);
    scorer.Flush();
    return table.Combine(details);
}

double CWordDatabase::GetSpamProbability(const CWordTally::SortedWords& words,
                                         CWordDatabase* good, CWordDatabase* junk,
                                         DetailLines& details) {
    CTellingWords table(wordsUsed);
    CRunScorer scorer(table, good, junk);
    for (const CWordTally::Word& w : words)
        if (w.len <= kMaxMailWord) scorer.Add(w.key, w.len, w.count);
    scorer.Flush();
    return table.Combine(details);
}

double CWordDatabase::GetSpamProbability(const CWordListEntries& words, CWordDatabase* good,
                                         CWordDatabase* junk, DetailLines& details) {
    CTellingWords table(wordsUsed);
    CRunScorer scorer(table, good, junk);
    for (size_t i = 0; i < words.size(); i++) {
        const char* word = words.Word(i);
        scorer.Add(word, strlen(word), words.Count(i));
    }
    scorer.Flush();
    return table.Combine(details);
}
