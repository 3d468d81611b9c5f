// The messages of the files a delivery names: a batch is taken whole or
// refused with the file (and, in an mbox or Maildir, the message) at fault.
#include <gtest/gtest.h>

#include <filesystem>

#include "Delivery.h"
#include "winlayer/testing.h"

namespace {

namespace fs = std::filesystem;
using mailclient::kMaxMessageSize;
using mailclient::ReadMessageFiles;

// An mbox separator line; every message of an mbox file here starts with one.
const std::string kFrom = "From a@example.com Tue Dec 15 10:00:00 2026\n";

// A minimal message: From and Subject headers, a blank line, then the body.
std::string Mail(const std::string& subject, const std::string& body = "Text\n") {
    return "From: a@example.com\nSubject: " + subject + "\n\n" + body;
}

class MessageFiles : public ::testing::Test {
public:
    void SetUp() override {
        // Each test gets a directory named after it, so its files do not mix with another test's.
        dir = winlayer::test::MakeTempDir(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // A Maildir of the given messages in new/ (file names in their order).
    std::string Maildir(const std::string& name, const std::vector<std::string>& messages) {
        std::string path = dir + "/" + name;
        fs::create_directories(path + "/new");
        fs::create_directories(path + "/cur");
        // Files are named 100.host, 101.host and so on, so the third message is 102.host, as the
        // error expected below shows.
        for (size_t i = 0; i < messages.size(); ++i)
            winlayer::test::WriteAll(path + "/new/" + std::to_string(100 + i) + ".host",
                                     messages[i]);
        return path;
    }
    std::string File(const std::string& name, const std::string& data) {
        winlayer::test::WriteAll(dir + "/" + name, data);
        return dir + "/" + name;
    }
    std::string dir;
};

// Every bad file is read together with a good one, so the refusal comes from the bad file alone.
// Blank lines, bare From lines or an empty Maildir all count as no message, and the error names
// that path.
TEST_F(MessageFiles, NothingToDeliverRefusesTheBatch) {
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"empty.eml", ""},
        {"blank.eml", "\n\r\n"},
        {"empty.mbox", ""},
        {"from-line-only.mbox", kFrom},
        {"from-line-and-blank.mbox", kFrom + "\n"},
        {"two-empty.mbox", kFrom + "\n" + kFrom},
    };
    std::string good = File("good.eml", Mail("gut"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = File(c.name, c.data);
        std::vector<std::string> messages;
        std::string error;
        EXPECT_FALSE(ReadMessageFiles({good, path}, &messages, &error));
        EXPECT_EQ("no message in " + path, error);
    }
    std::string maildir = Maildir("leer", {});
    std::vector<std::string> messages;
    std::string error;
    EXPECT_FALSE(ReadMessageFiles({maildir}, &messages, &error));
    EXPECT_EQ("no message in " + maildir, error);
}

TEST_F(MessageFiles, AMessageThatCannotBeDeliveredRefusesItsWholeBatch) {
    // The body alone is kMaxMessageSize bytes, so with its headers the message exceeds the limit.
    std::string big = Mail("gross", std::string(kMaxMessageSize, 'x'));
    std::string mbox =
        File("box.mbox", kFrom + Mail("eins") + "\n" + kFrom + big + "\n" + kFrom + Mail("drei"));
    std::string maildir = Maildir("Maildir", {Mail("eins"), Mail("zwei"), big});
    // The second From line is followed straight by a blank line. This gives an empty message
    // between two good ones, reported as "message 2 is empty" rather than "no message".
    std::string hole = File("hole.mbox", kFrom + Mail("eins") + "\n" + kFrom + "\n" + kFrom +
                                             Mail("drei"));
    struct Case {
        std::string path, error;
    } cases[] = {
        {mbox, mbox + ": message 2 too large"},
        {maildir, maildir + "/new/102.host: message 3 too large"},
        {hole, hole + ": message 2 is empty"},
    };
    // mbox messages are numbered from 1 in file order. For a Maildir the error names the message's
    // own file and its position in the Maildir.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> messages;
        std::string error;
        EXPECT_FALSE(ReadMessageFiles({c.path}, &messages, &error));
        EXPECT_EQ(c.error, error);
    }
    // The same messages within the limit are delivered, all of them.
    std::vector<std::string> messages;
    std::string error;
    // Messages are appended in the order of the files, so the Maildir's second message, "vier",
    // lands at index 3.
    ASSERT_TRUE(ReadMessageFiles(
        {File("ok.mbox", kFrom + Mail("eins") + "\n" + kFrom + Mail("zwei")),
         Maildir("ok", {Mail("drei"), Mail("vier")})},
        &messages, &error))
        << error;
    ASSERT_EQ(4u, messages.size());
    EXPECT_EQ(Mail("vier"), messages[3]);
}

}  // namespace
