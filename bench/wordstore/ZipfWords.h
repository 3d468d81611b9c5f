// Zipf-distributed words for the benchmarks: a vocabulary of 300,000
// distinct words, messages of 300 occurrences drawn by rank with s = 1, and
// index files that hold the whole vocabulary with Zipf-shaped counts.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "WordDatabase.h"

inline constexpr int kVocabulary = 300000;
inline constexpr int kOccurrences = 300;

// A word for each rank: distinct, 3 to 14 letters.
inline std::string WordOf(int rank) {
    std::string w;
    uint32_t h = static_cast<uint32_t>(rank) * 2654435761u;
    for (int r = rank; r > 0 || w.empty(); r /= 26) w.push_back(static_cast<char>('a' + r % 26));
    int extra = 2 + static_cast<int>(h % 9);
    for (int i = 0; i < extra; i++, h = h * 1103515245u + 12345u)
        w.push_back(static_cast<char>('a' + (h >> 16) % 26));
    return w;
}

class CZipf {
public:
    CZipf(int n, double s) : cdf_(n) {
        double sum = 0;
        for (int i = 0; i < n; i++) cdf_[i] = (sum += 1.0 / std::pow(i + 1, s));
        for (double& c : cdf_) c /= sum;
    }
    int Sample(std::mt19937& rng) {
        double u = std::uniform_real_distribution<double>(0, 1)(rng);
        return static_cast<int>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()) %
               static_cast<int>(cdf_.size());
    }

private:
    std::vector<double> cdf_;
};

inline CZipf& Zipf() {
    static CZipf z(kVocabulary, 1.0);
    return z;
}

inline std::vector<std::string>& Words() {
    static std::vector<std::string> words = [] {
        std::vector<std::string> w(kVocabulary);
        for (int i = 0; i < kVocabulary; i++) w[i] = WordOf(i);
        return w;
    }();
    return words;
}

// An index file at path holding every word of the vocabulary, inserted in
// random order, with Zipf-shaped counts and the mail count; an existing
// file is kept.
inline std::string BuildZipfDatabase(const std::string& path, uint32_t seed, int32_t mails) {
    if (access(path.c_str(), F_OK) == 0) return path;
    std::vector<int> order(kVocabulary);
    for (int i = 0; i < kVocabulary; i++) order[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    IndexDescriptor d;
    CreateIndex(path.c_str(), &d, 0);
    for (int rank : order) {
        IndexEntry e;
        SetIndexKey(&e, Words()[rank].c_str());
        e.value =
            std::max(1, static_cast<int>(200000.0 / (rank + 1)) + static_cast<int>(rng() % 3));
        AddKey(&e, &d);
    }
    IndexEntry e;
    SetIndexKey(&e, NUM_EMAILS_KEY);
    e.value = mails;
    AddKey(&e, &d);
    CloseIndex(&d);
    return path;
}

// The words of one message: kOccurrences occurrences drawn by rank.
inline std::vector<std::string> Message(std::mt19937& rng) {
    std::vector<std::string> m(kOccurrences);
    for (std::string& w : m) w = Words()[Zipf().Sample(rng)];
    return m;
}
