// A client of the test's machine directory with its own profile, and the
// test extension's record of calls.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Extensions.h"
#include "MailClient.h"
#include "Store.h"
#include "winlayer/machine.h"
#include "winlayer/mapi.h"

namespace clienttest {

inline std::string TestName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

inline std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

// Index of the first line equal to line, or -1.
inline int IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return static_cast<int>(i);
    return -1;
}

class ClientTest : public ::testing::Test {
public:
    void SetUp() override {
        // Tests of one process share the machine directory: fresh registrations and log.
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, mailclient::kExtensionsKey);
        std::remove(LogPath().c_str());
        std::remove(winlayer::MachinePath("testext/config").c_str());
        options.profile = TestName();
    }
    void TearDown() override {
        client.reset();
        winlayer::mapi::ClearFailures();
    }
    static std::string LogPath() { return winlayer::MachinePath("testext/calls.log"); }
    static std::vector<std::string> Calls() { return Lines(LogPath()); }
    static void Configure(const std::string& text) {
        std::ofstream(winlayer::MachinePath("testext/config")) << text;
    }
    static void RegisterTestExtension(const std::string& contexts = "11010000000101") {
        ASSERT_EQ(ERROR_SUCCESS,
                  mailclient::RegisterExtension(
                      "Test", mailclient::ExtensionValue(TESTEXT_LIBRARY, contexts)));
    }
    void StartClient() {
        client = std::make_unique<mailclient::CMailClient>(options);
        ASSERT_EQ(S_OK, client->Start());
    }
    std::vector<mailclient::MessageListing> Inbox() {
        std::vector<mailclient::MessageListing> messages;
        EXPECT_EQ(S_OK, mailclient::ListMessages(client->Store(), client->InboxId(), &messages));
        return messages;
    }

    mailclient::ClientOptions options;
    std::unique_ptr<mailclient::CMailClient> client;
};

// For tests that run the mailclient program: it works on this test's own
// profile, which the registry names while the test runs.
class ProfileTest : public ClientTest {
public:
    void SetUp() override {
        ClientTest::SetUp();
        ASSERT_EQ(ERROR_SUCCESS, mailclient::SetConfiguredProfile(TestName()));
    }
    void TearDown() override {
        mailclient::SetConfiguredProfile(mailclient::kDefaultProfile);
        ClientTest::TearDown();
    }
};

inline std::string SimpleMail(const std::string& subject, const std::string& body = "Hallo\n") {
    return "From: Sender <sender@example.com>\nTo: rcpt@example.com\nSubject: " + subject +
           "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\n" + body;
}

}  // namespace clienttest
