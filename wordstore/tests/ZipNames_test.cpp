#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "ZipNames.h"

namespace {

bool Check(const std::string& zip, const std::vector<std::string>& patterns, DetailLines& log) {
    return CheckZipNames(reinterpret_cast<const unsigned char*>(zip.data()), zip.size(), patterns, log);
}

TEST(ZipNames, EveryMatchingEntryIsLoggedAndTheWalkGoesOn) {
    std::string zip = ZipBuilder()
                          .Add("readme.txt", "hello")
                          .Add("Setup.EXE", std::string(300, 'x'), ZipBuilder::kDeflated)
                          .Add("data/other.bin", "z")
                          .Add("my file.pif", "p")
                          .Finish();
    DetailLines log;
    EXPECT_TRUE(Check(zip, {"*.exe", "*.pif"}, log));
    EXPECT_EQ((DetailLines{"file setup.exe in zipfile matches *.exe",
                           "file myfile.pif in zipfile matches *.pif"}),
              log);
    log.clear();
    EXPECT_FALSE(Check(zip, {"*.EXE"}, log));  // patterns are used as given
    EXPECT_TRUE(log.empty());
    // The first pattern that matches is the one logged.
    EXPECT_TRUE(MatchZipEntryName("A\tB\r\n C.Scr", {"ab*", "*.scr"}, log));
    EXPECT_EQ("file abc.scr in zipfile matches ab*", log.back());
}

struct WalkCase {
    const char* what;
    std::string data;
    bool result;
    size_t lines;
};

std::string Prefixed(const std::string& prefix, const std::string& zip) { return prefix + zip; }

TEST(ZipNames, TheWalkEndsOnEveryArchiveItCannotFollow) {
    std::string two = ZipBuilder().Add("a.exe", "1").Add("b.exe", "22").Finish();
    // Only the first 250 bytes are matched: this name then ends in ".exe".
    std::string longName = std::string(246, 'n') + ".exe" + std::string(50, 't');
    // A header whose size, read as signed, would lead back to itself.
    ZipBuilder loop;
    loop.Add("loop.exe", "");
    std::string looping = loop.Local();
    uint32_t back = static_cast<uint32_t>(-(30 + 8));
    for (int i = 0; i < 4; i++) looping[18 + i] = static_cast<char>((back >> (8 * i)) & 0xFF);
    const WalkCase cases[] = {
        {"empty data", "", false, 0},
        {"no P at all", "MZ\x90\x00 plain bytes", false, 0},
        {"a P before the first header", Prefixed("MZ..PE..", two), false, 0},
        {"data that begins with the archive", two, true, 2},
        {"a name longer than 250 bytes is cut",
         ZipBuilder().Add(longName, "x").Add("z.exe", "1").Finish(), true, 2},
        {"a truncated second header", two.substr(0, 30 + 5 + 1 + 20), true, 1},
        {"a name cut by the end of the data", two.substr(0, 30 + 3), false, 0},
        {"a header without room for its fixed part", two.substr(0, 29), false, 0},
        {"a data descriptor entry ends the walk",
         ZipBuilder().Add("d.exe", "abcdefgh", ZipBuilder::kDescriptor).Add("e.exe", "x").Finish(), true, 1},
        {"a ZIP64 entry ends the walk",
         ZipBuilder().Add("f.exe", "abc", ZipBuilder::kZip64).Add("g.exe", "x").Finish(), true, 1},
        {"a size that points backwards", looping + looping, true, 1},
    };
    for (const WalkCase& c : cases) {
        DetailLines log;
        EXPECT_EQ(c.result, Check(c.data, {"*.exe"}, log)) << c.what;
        EXPECT_EQ(c.lines, log.size()) << c.what;
    }
    DetailLines log;
    EXPECT_FALSE(CheckZipNames(nullptr, 10, {"*"}, log));
}

}  // namespace
