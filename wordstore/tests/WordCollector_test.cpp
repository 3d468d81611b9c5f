#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "MimeMessage.h"
#include "Tokenizer.h"
#include "WordCollector.h"
#include "WordDatabase.h"
#include "winlayer/testing.h"

namespace {

WordCountMap Collect(const char* headers, const char* body, const char* html, bool lowerCase,
                     int maxWords = 0) {
    WordCountMap words;
    CWordCountSink sink(words);
    CollectMessageTexts(headers, body, html, maxWords, lowerCase, sink);
    return words;
}

TEST(WordCollector, BodyWordsOfThreeToNineteenCharacters) {
    WordCountMap words = Collect("",
                                 "Buy NOW!!! at cheap-pills, 100% off. can't "
                                 "abcdefghijklmnopqrs abcdefghijklmnopqrst buy",
                                 nullptr, true);
    EXPECT_EQ((WordCountMap{{"buy", 2},
                            {"now!!!", 1},
                            {"cheap", 1},
                            {"pills", 1},
                            {"off", 1},
                            {"can", 1},
                            {"abcdefghijklmnopqrs", 1}}),
              words);
}

TEST(WordCollector, HeaderWordsArePrefixedAndFiltered) {
    const char* headers =
        "Subject: Hello Winner\r\n"
        "X-Mailer: Mailer Thing\r\n"
        "Date: Mon, 14 Dec 2026 13:05:09 +0100\r\n"
        "Content-Transfer-Encoding: quoted\r\n"
        "Contentious: words here\r\n"
        "To: someone@example.org\r\n"
        "Organization: Acme\r\n"
        "\r\n";
    WordCountMap lower = Collect(headers, "", "", true);
    EXPECT_EQ((WordCountMap{{"subject*hello", 1}, {"subject*winner", 1}, {"organization*acme", 1}}),
              lower);
    WordCountMap cased = Collect(headers, "", "", false);
    EXPECT_EQ(1, cased.count("subject*Hello"));
    EXPECT_EQ(1, cased.count("subject*Winner"));
}

TEST(WordCollector, OnlyTheLastReceivedFieldAfterFromCounts) {
    const char* headers =
        "Received: from first (first [198.51.100.1]) by relay\r\n"
        "Received: from gateway (gw [192.0.2.7]) by hub\r\n"
        "\r\n";
    EXPECT_EQ(
        (WordCountMap{
            {"received*gateway", 1}, {"received*gw", 1}, {"received*by", 1}, {"received*hub", 1}}),
        Collect(headers, "", "", true));
    // Without a leading "from" the whole value counts.
    EXPECT_EQ((WordCountMap{{"received*by", 1}, {"received*x", 1}}),
              Collect("Received: by x\r\n\r\n", "", "", true));
}

// The collector reads the header fields where they lie; it must list them
// as the mail model's header parse does, for any text.
// count texts of up to maxPieces pieces each, drawn from pieces.
void AddRandomBlocks(std::vector<std::string>& blocks, const std::vector<const char*>& pieces,
                     int count, int maxPieces, unsigned seed) {
    auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
    for (int i = 0; i < count; ++i) {
        std::string block;
        int n = static_cast<int>(next() % maxPieces);
        for (int k = 0; k < n; ++k) block += pieces[next() % pieces.size()];
        blocks.push_back(block);
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields a header scanner reports, unfolded as the mail model unfolds
// them; the block is fed in pieces of step bytes (0: whole).
Fields ScannedFields(const std::string& block, size_t step) {
    struct Sink : CHeaderFieldSink {
        Fields fields;
        std::string kept, undecided;
        bool open = false, inUndecided = false;
        std::string& Text() { return inUndecided ? undecided : kept; }
        void Close() {
            if (!open) return;
            size_t b = kept.find_first_not_of(" \t\r\n");
            fields.back().second = b == std::string::npos ? "" : kept.substr(b);
            kept.clear();
        }
        void BeginField(const char* name, size_t len, bool) override {
            Close();
            open = true;
            fields.emplace_back(std::string(name, len), "");
        }
        void Value(const char* p, size_t n) override { Text().append(p, n); }
        void NextLine() override { Text() += ' '; }
        void Undecided() override { inUndecided = true; }
        void Decided(bool continuation) override {
            if (continuation) kept += undecided;
            undecided.clear();
            inUndecided = false;
        }
        void EndBlock() override { Close(); }
    } sink;
    CHeaderScanner scanner(sink);
    size_t n = step ? step : block.size();
    for (size_t at = 0; at < block.size(); at += n)
        if (!scanner.Feed(block.data() + at, std::min(n, block.size() - at))) break;
    scanner.Finish();
    return sink.fields;
}

// The mail model's header list, names cut as the scanner cuts them.
Fields ParsedFields(std::string block) {
    CMimeMessage m;
    m.Parse(&block[0], true);
    Fields fields;
    for (const auto& f : m.headers) fields.emplace_back(f.name.substr(0, kMaxFieldName), f.value);
    return fields;
}

// Blocks whose lines run across the pieces: long names, long lines without
// a colon (before the first field too), a colon just past the name limit.
std::vector<std::string> LongLineBlocks() {
    std::string name(kMaxFieldName, 'n'), longer(kMaxFieldName + 1, 'n'), run(5000, 'w'), words;
    while (words.size() < 5000) words += "Word ";
    return {
        "Subject: a\r\n" + words + "\r\n" + words + ":tail\r\n" + words + "\r\n",
        words + "\r\n " + words + ": " + words + "\r\n" + words + "\r\nTo: b\r\n" + words,
        "Received: from a\r\n" + words + "\r\nReceived:\r\n" + words + "\r\n",
        "Subject: " + run + "\r\n" + run + "\r\n" + run + ":tail\r\nTo: x\r\n",
        name + ": whole\r\n" + longer + ": cut\r\n" + longer + "n\r\n more\r\n",
        run + "\r\n " + run + ": value " + run + "\r\nFrom: a\r\n",
        "From: a\r\n" + run + " " + run + "\r\n\t" + run + "\r\nTo: b",
        run + "\r" + run + ":\rA: b\r" + run,
        "Received: by a\r\n" + run + " from x\r\n" + longer + ": y\r\n",
    };
}

TEST(WordCollector, HeaderScannerGivesTheMailModelsHeaderListWholeOrInPieces) {
    std::vector<std::string> blocks = {
        "Subject: Hello\r\n\tWinner \r\n  again\r\nTo: x\r\n\r\nSubject: body",
        " before: the first\r\n more\r\nFrom: a\r\n",
        "\tno colon\r\nX: y",
        "Subject:\r\n \r\n\t\r\nA:b\rB : c\r\rC: d",
        "No colon line\nContinued: no\nReceived: from\n x (y [1.2.3.4])\n by z\n",
        ":empty name\r\nMixed-CASE: v\n\n",
        "",
    };
    for (std::string& b : LongLineBlocks()) blocks.push_back(b);
    // And random texts of the pieces that matter.
    AddRandomBlocks(blocks, {"Subject", "received", "x-a", ":", " ", "\t", "\r", "\n", "\r\n", "a",
                             "from", "b c", ";"},
                    3000, 30, 12345);
    for (const std::string& block : blocks) {
        SCOPED_TRACE(testing::PrintToString(block.substr(0, 200)));
        Fields want = ParsedFields(block);
        for (size_t step : {0, 1, 2, 3, 7, 129, 1000}) {
            SCOPED_TRACE(step);
            ASSERT_EQ(want, ScannedFields(block, step));
        }
    }
}

// The header and Received words as the collection's rules give them from
// the mail model's header list.
WordCountMap HeaderWordsOfParse(std::string block, bool lowerCase, size_t maxKey) {
    CMimeMessage m;
    m.Parse(&block[0], true);
    WordCountMap words;
    auto add = [&](const std::string& key) {
        if (key.size() <= maxKey) ++words[key];
    };
    std::string received;
    bool anyReceived = false;
    for (const auto& f : m.headers) {
        if (IsSkippedField(f.name)) continue;
        const char* cursor = f.value.c_str();
        if (f.name == "received") {
            anyReceived = true;
            received = f.value;
            const char* after = cursor;
            if (NextWord(&after, lowerCase) == "from") received = after ? after : "";
            continue;
        }
        while (cursor) {
            std::string w = NextWord(&cursor, lowerCase);
            if (w.size() >= 3 && w.size() <= 19) add(f.name + "*" + w);
        }
    }
    const char* cursor = received.c_str();
    while (anyReceived && cursor) {
        std::string w = NextWord(&cursor, lowerCase);
        if (!w.empty()) add("received*" + w);
    }
    return words;
}

TEST(WordCollector, HeaderWordsAreThoseOfTheMailModelsHeaderList) {
    std::vector<std::string> blocks = LongLineBlocks();
    std::string run(300, 'r');
    blocks.push_back("Received: from\r\n " + run + " x\r\n" + run + "\r\n");
    blocks.push_back("Received: 12 from a\r\nReceived:\r\n" + run + "from b\r\n");
    blocks.push_back("Subject: " + std::string(258, 'a') + "bcd efgh\r\n");
    AddRandomBlocks(blocks, {"Subject", "received", "x-a", "from", ":", " ", "\r\n", "\n", "word",
                             "WORD", "12", "abcdefghijklmnopqrstu", std::string(140, 'q').c_str()},
                    1500, 30, 4242);
    for (const std::string& block : blocks) {
        SCOPED_TRACE(testing::PrintToString(block.substr(0, 200)));
        for (bool lower : {false, true}) {
            WordCountMap words = Collect(block.c_str(), "", "", lower);
            ASSERT_EQ(HeaderWordsOfParse(block, lower, kMaxMapWordLength), words);
        }
    }
}

// A header block read in pieces of any size gives the words of the whole.
TEST(WordCollector, HeaderBlockInPiecesGivesTheWordsOfTheWhole) {
    auto words = [](const CWordTally::SortedWords& sorted) {
        std::vector<std::pair<std::string, int>> list;
        for (const auto& w : sorted) list.emplace_back(std::string(w.key, w.len), w.count);
        return list;
    };
    std::vector<std::string> blocks = {
        "Subject: Hello\r\n\tWinner \r\n  again\r\nTo: x\r\n\r\nSubject: body",
        " before: the first\r\n more\r\nFrom: alpha\r\nFrom: beta\r\n",
        "Received: from a\r\n by hub\r\nReceived: from b\r\n by gate\r\nSubject: last\r\n",
        std::string("Subject: cut\r\nFrom: here\0Subject: after the zero\r\n", 50),
        "No colon line\nContinued: no\nReceived: from\n x (y [1.2.3.4])\n by z\n",
        "Subject: one\rFrom: two\r\rSubject: three",
    };
    for (std::string& b : LongLineBlocks()) blocks.push_back(b);
    AddRandomBlocks(blocks, {"Subject", "received", "from", ":", " ", "\t", "\r", "\n", "\r\n",
                             "word", "more", "b c", "\r\n\r\n"},
                    500, 40, 777);
    for (const std::string& block : blocks) {
        SCOPED_TRACE(testing::PrintToString(block.substr(0, 200)));
        std::vector<std::pair<std::string, int>> whole, inPieces;
        std::string body, html;
        CSortedWordsSink wholeSink([&](const auto& sorted) { whole = words(sorted); });
        CollectMessageTexts(block.c_str(), "", "", 0, false, wholeSink);
        for (size_t step : {1, 2, 3, 7, 1000}) {
            SCOPED_TRACE(step);
            size_t at = 0;
            auto read = [&](char* buffer, size_t size) {
                size_t n = std::min({size, step, block.size() - at});
                memcpy(buffer, block.data() + at, n);
                at += n;
                return n;
            };
            CSortedWordsSink sink([&](const auto& sorted) { inPieces = words(sorted); });
            CollectAndReleaseTexts(PiecesOf(body), html, read, 0, false, sink);
            ASSERT_EQ(whole, inPieces);
        }
    }
}

// A body handed on in pieces of any size gives the words of the whole, the
// word limit included.
TEST(WordCollector, BodyInPiecesGivesTheWordsOfTheWhole) {
    std::string body = "Buy NOW!!! at cheap-pills, 100% off. can't " + std::string(600, 'q') +
                       " abcdefghijklmnopqrs 12345 buy" + std::string(258, 'z') + "xyz end";
    for (int maxWords : {0, 3}) {
        SCOPED_TRACE(maxWords);
        WordCountMap whole = Collect("", body.c_str(), "html text", false, maxWords);
        for (size_t step : {1, 2, 3, 7, 1000}) {
            SCOPED_TRACE(step);
            WordCountMap inPieces;
            CWordCountSink sink(inPieces);
            std::string html = "html text";
            TextPieces pieces = [&](const std::function<void(const char*, size_t)>& put) {
                for (size_t at = 0; at < body.size(); at += step)
                    put(body.data() + at, std::min(step, body.size() - at));
            };
            CollectAndReleaseTexts(pieces, html, ReaderOf(""), maxWords, false, sink);
            ASSERT_EQ(whole, inPieces);
        }
    }
}

// The tally's sorted keys and counts are those of a word map, for keys that
// share long beginnings, end where others go on, hold bytes above 0x7F or
// are counted past 255; also after more keys come once it was sorted.
namespace {
// A tally and the word map it must equal: keys with a '*' go in as their
// "name*" prefix and their word.
class TallyAndMap {
public:
    explicit TallyAndMap(size_t maxKey = 99) : tally(maxKey, &names) {}
    void Add(const std::string& key, int32_t count) {
        size_t star = key.rfind('*');
        if (star == std::string::npos || star + 1 == key.size()) {
            tally.Add(key.data(), key.size(), count);
        } else {
            uint32_t prefix = names.Intern(key.data(), star + 1);
            tally.AddPrefixed(prefix, key.data() + star + 1, key.size() - star - 1, count);
        }
        want[key] = std::min<int64_t>(int64_t{want[key]} + count, 0x7FFFFFFF);
    }
    void Clear() {
        tally.Clear();
        want.clear();
    }
    void Check() {
        std::vector<std::pair<std::string, int32_t>> got;
        for (const auto& w : tally.Sorted()) {
            ASSERT_EQ(w.len, strlen(w.key));
            got.emplace_back(std::string(w.key, w.len), w.count);
        }
        std::vector<std::pair<std::string, int32_t>> expected(want.begin(), want.end());
        ASSERT_EQ(expected, got);
        EXPECT_EQ(want.size(), tally.Size());
        EXPECT_EQ(want.size(), tally.Sorted().size());
    }

    CWordTally names{CWordTally::kMaxKeyLength};
    CWordTally tally;
    WordCountMap want;
};
}  // namespace

TEST(WordCollector, TallySortsAndCountsAsAWordMap) {
    TallyAndMap t;
    unsigned seed = 99;
    auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16; };
    const char* starts[] = {"", "subject*", "subject*ab", "received*", "\xE4\xF6", "zz", "s*", "subj\xE4*"};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20000; ++i) {
            std::string key = starts[next() % 8];
            for (int n = next() % 6; n > 0; --n) key += static_cast<char>('a' + next() % 3);
            if (key.empty()) continue;
            t.Add(key, next() % 50 == 0 ? 300 : 1);
        }
        t.Check();
    }
    t.Add("sat", 0x7FFFFFFF);
    t.Add("sat", 5);
    t.Add("subject*sat", 0x7FFFFFFF);
    t.Add("subject*sat", 5);
    t.Check();
    t.Clear();
    t.Add("again", 1);
    t.Add("to*again", 2);
    t.Check();
}

// More keys than one sorted run takes: the runs of the hash table's
// segments are merged as they are walked. Keys that agree in their first 8
// bytes or more, counts of 255 and more, keys added after sorting.
TEST(WordCollector, TallyOfManyKeysSortsAndCountsAsAWordMap) {
    TallyAndMap t;
    struct {
        const char* start;  // before the number
        const char* end;    // after it
    } shapes[] = {
        {"", ""},                                 // whole keys of 1 to 6 bytes
        {"w", "\xFF"},                            // a byte above every letter
        {"subject*", ""},                         // one prefix, short words
        {"received*", "abcdefghijklmn"},          // one prefix, long words alike
        {"field-name-alike-", "*word"},           // prefixes that share 17 bytes
        {"subjectabcdefgh", ""},                  // whole keys that share 15 bytes
    };
    unsigned seed = 7;
    auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 8; };
    for (int i = 0; i < 100000; ++i) {
        const auto& shape = shapes[i % std::size(shapes)];
        t.Add(shape.start + std::to_string(next() % 40000) + shape.end,
              i % 97 == 0 ? 254 : i % 89 == 0 ? 0x7FFFFFF0 : 1);
    }
    ASSERT_GT(t.tally.Size(), size_t{1} << 16);
    t.Check();
    // The walk starts again at begin().
    t.Check();
    // Added after sorting: the table comes back.
    for (int i = 0; i < 5000; ++i) t.Add("subject*" + std::to_string(next() % 60000), 3);
    t.Add("a", 1);
    t.Check();
    t.Clear();
    t.Add("to*again", 2);
    t.Check();
}

// Header keys of names placed early and beyond 16 MB of names (their keys
// are then taken whole), from Add and from another tally's AddAll.
TEST(WordCollector, TallyOfKeysWhosePrefixesLieFarOff) {
    TallyAndMap t;
    t.names.Intern("early*", 6);
    std::string late;
    for (int i = 0;; ++i) {
        std::string name = std::to_string(i) + std::string(120, 'n') + "*";
        if (t.names.Intern(name.data(), name.size()) > 0xFFFFFF) {
            late = name.substr(0, 8) + "*";
            if (t.names.Intern(late.data(), late.size()) > 0xFFFFFF) break;
        }
    }
    for (const std::string& name : {std::string("early*"), late}) {
        for (const char* word : {"alpha", "beta", "alpha"}) t.Add(name + word, 2);
    }
    t.Add(late, 1);  // the name alone: a whole key
    CWordTally other(99, &t.names);
    uint32_t prefix = t.names.Intern(late.data(), late.size());
    other.AddPrefixed(prefix, "beta", 4, 3);
    other.AddPrefixed(prefix, "gamma", 5, 1);
    t.tally.AddAll(other);
    t.want[late + "beta"] += 3;
    t.want[late + "gamma"] += 1;
    t.Check();
}

// Keys whose entries fill the tally's blocks to their last byte.
TEST(WordCollector, TallyBlocksFilledToTheirLastByte) {
    TallyAndMap t(CWordTally::kMaxKeyLength);
    for (int i = 0; i < 1200; ++i) {
        std::string n = std::to_string(i);
        t.Add(std::string(126 - n.size(), 'k') + n, 1 + i % 3);
    }
    t.Check();
}

TEST(WordCollector, FoldedFieldsGiveTheWordsOfTheirValue) {
    EXPECT_EQ((WordCountMap{{"subject*hello", 1}, {"subject*winner", 1}}),
              Collect("Subject: Hello\r\n\tWinner\r\n\r\n", "", "", true));
    EXPECT_EQ(
        (WordCountMap{{"received*by", 1}, {"received*gw", 1}, {"received*hub", 1}}),
        Collect("Received: from\r\n gw [192.0.2.7]\r\n\tby hub\r\n\r\n", "", "", true));
    // A word of 258 characters at a line's end: the line end is what is lost.
    std::string longWord(258, 'w');
    EXPECT_EQ((WordCountMap{{"subject*abc", 1}, {"subject*next", 1}}),
              Collect(("Subject: " + longWord + "\r\n abc\r\nSubject: next\r\n").c_str(), "",
                      "", true));
}

// More keys than one block of the tally holds, each counted where it is.
TEST(WordCollector, ManyDistinctWordsKeepTheirCounts) {
    std::string body;
    WordCountMap want;
    for (int i = 0; i < 30000; ++i) {
        std::string word = "word" + std::to_string(i);
        body += word + " " + (i % 3 ? "" : word + " ");
        want[word] = i % 3 ? 1 : 2;
    }
    EXPECT_TRUE(want == Collect("", body.c_str(), nullptr, false));
}

TEST(WordCollector, KeysLongerThanTwentyBytesAreDropped) {
    WordCountMap words = Collect("Subject: abcdefghijklm abcdefghijklmn\r\n\r\n", "", "", true);
    // subject* + 13 letters = 21 bytes; + 12 would be 20.
    EXPECT_TRUE(words.empty());
    words = Collect("Subject: abcdefghijkl\r\n\r\n", "", "", true);
    EXPECT_EQ(1, words.count("subject*abcdefghijkl"));
}

TEST(WordCollector, WordLimitStopsBodyAndHtmlButNotHeaders) {
    WordCountMap words =
        Collect("Subject: header words\r\n\r\n", "one two three four five", "six seven", true, 2);
    // The limit is tested before each word: stop once more than 2 are held.
    EXPECT_EQ(1, words.count("one"));
    EXPECT_EQ(1, words.count("two"));
    EXPECT_EQ(1, words.count("three"));
    EXPECT_EQ(0, words.count("four"));
    EXPECT_EQ(0, words.count("six"));
    EXPECT_EQ(1, words.count("subject*header"));
}

TEST(WordCollector, HtmlTextAndMissingHeaders) {
    EXPECT_EQ((WordCountMap{{"body", 1}, {"html", 2}, {"text", 1}}),
              Collect(nullptr, "body", "<html>text</html>", false));
}

TEST(WordCollector, IntoAWordDatabase) {
    CWordDatabase collection;
    CollectDatabaseWords(collection, "Subject: Cheap Pills\r\n\r\n", "Cheap cheap", nullptr, 0,
                         false, false);
    EXPECT_EQ(16, collection.numMails);  // counted from its start value
    EXPECT_EQ(
        (WordCountMap{{"Cheap", 1}, {"cheap", 1}, {"subject*Cheap", 1}, {"subject*Pills", 1}}),
        collection.mailWords);
    EXPECT_EQ(4, collection.distinctWords);

    std::string path = winlayer::test::MakeTempDir("db") + "/mail.dat";
    {
        CWordDatabase trained;
        trained.Open(path.c_str());
        CollectDatabaseWords(trained, "", "Cheap cheap pills", nullptr, 0, true, true);
        EXPECT_EQ(1, trained.numMails);
        trained.Save();
    }
    CWordDatabase reopened;
    reopened.Open(path.c_str());
    EXPECT_EQ(1, reopened.numMails);
    IndexEntry entry;
    ASSERT_TRUE(SetIndexKey(&entry, "cheap"));
    ASSERT_EQ(1, FindKey(&entry, &reopened.index));
    EXPECT_EQ(2, entry.value);
}

TEST(WordCollector, OccurrencesFromEveryTextAddUp) {
    EXPECT_EQ((WordCountMap{{"free", 3}, {"subject*free", 2}, {"received*free", 1}}),
              Collect("Subject: free\r\nReceived: free\r\nSubject: Free\r\n\r\n", "free FREE",
                      "<b>free</b>", true));
}

TEST(WordCollector, IntoAFilledMapTheLimitCountsOnlyNewWords) {
    WordCountMap words{{"one", 1}, {"zzz", 5}};
    CWordCountSink sink(words);
    sink.distinctWords = 2;
    // "one" is held already, "two" makes three distinct words: the walk stops.
    CollectMessageTexts("", "one two three four", nullptr, 2, false, sink);
    EXPECT_EQ((WordCountMap{{"one", 2}, {"two", 1}, {"zzz", 5}}), words);
    EXPECT_EQ(3, sink.distinctWords);
}

TEST(WordCollector, LearningAddsEachKeysOccurrencesToTheIndex) {
    std::string path = winlayer::test::MakeTempDir("db") + "/mail.dat";
    CWordDatabase trained;
    trained.Open(path.c_str());
    const int32_t max = 0x7FFFFFFF;
    trained.SetCounter("nearly", max - 1);
    trained.SetCounter("full", max);
    std::string longField = "Long-Field-Name-Of-Thirty-Bytes: abc\r\n";  // a 35-byte key
    std::string tooLong = "Subject: " + std::string(100, 'a') + "\r\n";  // no key of 3..19
    std::string received = "Received: from " + std::string(95, 'r') + "\r\n\r\n";  // 104 bytes
    CollectDatabaseWords(trained, (longField + tooLong + received).c_str(),
                         "Cheap cheap nearly nearly full", nullptr, 0, true, true);
    EXPECT_EQ((WordCountMap{{"cheap", 2}, {"full", 1}, {"nearly", 2}}), trained.mailWords);
    EXPECT_EQ(3, trained.distinctWords);
    struct {
        const char* key;
        int found;
        int32_t value;
    } cases[] = {{"cheap", 1, 2},
                 {"nearly", 1, max},
                 {"full", 1, max},
                 {"long-field-name-of-thirty-bytes*abc", 1, 1}};
    for (const auto& c : cases) {
        IndexEntry entry;
        ASSERT_TRUE(SetIndexKey(&entry, c.key));
        ASSERT_EQ(c.found, FindKey(&entry, &trained.index)) << c.key;
        EXPECT_EQ(c.value, entry.value) << c.key;
    }
    // The 104-byte Received key is no index key: the index holds the four
    // words above and the two set before.
    IndexEntry entry;
    int keys = 0;
    FirstKey(&trained.index);
    while (NextKey(&entry, &trained.index) == 1) ++keys;
    EXPECT_EQ(4, keys);
}

}  // namespace
