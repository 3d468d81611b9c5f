#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RulesFixture.h"
#include "SortFolders.h"
#include "winlayer/msgbox.h"

namespace {

class SortFoldersTest : public RulesTest {
public:
    void SetUp() override {
        RulesTest::SetUp();
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Dunmorrow\\Spindrel", &key));
        list.SetSession(session->Get());
    }
    void TearDown() override {
        list.RemoveAll();
        RegCloseKey(key);
        RulesTest::TearDown();
    }
    IMAPIFolderPtr FolderWithSenders(const char* name, std::vector<std::string> senders) {
        IMAPIFolderPtr f = Folder(name);
        for (const std::string& s : senders) {
            TestMail mail;
            mail.subject = "from " + s;
            mail.senderAddress = s;
            Make(mail, f);
        }
        return f;
    }
    std::string Stored() {
        char buf[4096] = {};
        DWORD size = sizeof buf - 1, type = 0;
        if (RegQueryValueExA(key, "SortFolders", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS)
            return "<none>";
        return std::string(buf);
    }
    void Store(const std::string& text) {
        RegSetValueExA(key, "SortFolders", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    }
    static std::string Hex(IMAPIFolderPtr& f) { return f.GetBinaryProp(PR_ENTRYID).ToHex(); }

    HKEY key = nullptr;
    CSortFolderList list;
};

TEST_F(SortFoldersTest, TheListRoundTripsThroughTheRegistry) {
    IMAPIFolderPtr a = FolderWithSenders("Friends", {"Ann@Example.org", "bob@example.org"});
    IMAPIFolderPtr b = FolderWithSenders("Work", {"boss@work.example"});
    list.SetFolders({a, b});
    list.ExchangeSortFolders(key, 1);
    EXPECT_EQ(Hex(a) + ";" + Hex(b), Stored());

    // Empty pieces are skipped; a stale identifier and one of a message
    // (no folder) are dropped; loading appends.
    IMessagePtr message = Make(TestMail{});
    Store(";;" + Hex(b) + ";;00112233;" + message.GetBinaryProp(PR_ENTRYID).ToHex() + ";" + Hex(a) + ";");
    CSortFolderList loaded;
    loaded.SetSession(session->Get());
    loaded.ExchangeSortFolders(key, 0);
    std::vector<IMAPIFolderPtr> folders = loaded.GetFolders();
    ASSERT_EQ(2u, folders.size());
    EXPECT_EQ(Hex(b), Hex(folders[0]));
    EXPECT_EQ(Hex(a), Hex(folders[1]));
    IMAPIFolderPtr found;
    EXPECT_TRUE(loaded.FindBySender("ANN@example.ORG", found));
    EXPECT_EQ(Hex(a), Hex(found));
    loaded.ExchangeSortFolders(key, 1);
    EXPECT_EQ(Hex(b) + ";" + Hex(a), Stored());

    // An empty list is stored as empty: removed folders do not come back.
    loaded.RemoveAll();
    loaded.ExchangeSortFolders(key, 1);
    EXPECT_EQ("", Stored());
    loaded.ExchangeSortFolders(key, 0);
    EXPECT_EQ(0, loaded.GetSize());

    // A value too long for the buffer loads nothing.
    Store(std::string(70000, 'A'));
    loaded.ExchangeSortFolders(key, 0);
    EXPECT_EQ(0, loaded.GetSize());
}

TEST_F(SortFoldersTest, SortBySenderMovesIntoTheFirstFolderThatHoldsTheSender) {
    IMAPIFolderPtr a = FolderWithSenders("First", {"shared@example.org"});
    IMAPIFolderPtr b = FolderWithSenders("Second", {"shared@example.org", "only@second.example"});
    list.SetFolders({a, b});

    struct {
        const char* sender;
        const char* folder;  // null: stays in the inbox
    } cases[] = {{"SHARED@Example.org", "First"}, {"only@second.example", "Second"}, {"nobody@x.example", nullptr}};
    for (const auto& c : cases) {
        TestMail mail;
        mail.subject = c.sender;
        mail.senderAddress = c.sender;
        IMessagePtr m = Make(mail);
        bool claimed = list.SortBySender(inbox, m);
        EXPECT_EQ(c.folder != nullptr, claimed) << c.sender;
        EXPECT_EQ(c.folder != nullptr, m.IsEmpty()) << c.sender;
    }
    EXPECT_EQ((std::vector<std::string>{"from shared@example.org", "SHARED@Example.org"}), Subjects(a));
    EXPECT_EQ(3u, Subjects(b).size());
    EXPECT_EQ((std::vector<std::string>{"nobody@x.example"}), Subjects(inbox));

    // A message without sender address raises, also with an empty list.
    IMessagePtr anonymous = Make(TestMail{"anonymous"});
    EXPECT_THROW(list.SortBySender(inbox, anonymous), CMAPIException);
    CSortFolderList empty;
    EXPECT_THROW(empty.SortBySender(inbox, anonymous), CMAPIException);

    // A failed move is reported, the message stays, the sender is claimed.
    TestMail mail;
    mail.subject = "stays";
    mail.senderAddress = "only@second.example";
    IMessagePtr m = Make(mail);
    winlayer::ScriptMessageBoxAnswers({IDOK});
    winlayer::mapi::InjectFailure("IMAPIFolder::CopyMessages", MAPI_E_NO_ACCESS);
    EXPECT_TRUE(list.SortBySender(inbox, m));
    winlayer::mapi::ClearFailures();
    ASSERT_EQ(1u, winlayer::MessageBoxes().size());
    EXPECT_EQ("Failed to move Message stays\n", winlayer::MessageBoxes()[0].text);
    EXPECT_EQ("Spindrel", winlayer::MessageBoxes()[0].caption);
    EXPECT_EQ((std::vector<std::string>{"nobody@x.example", "anonymous", "stays"}), Subjects(inbox));
}

TEST_F(SortFoldersTest, SendersAreReadWhenTheListIsFilledNotLater) {
    IMAPIFolderPtr a = FolderWithSenders("Later", {});
    list.SetFolders({a});
    FolderWithSenders("Later", {"new@example.org"});
    IMAPIFolderPtr found;
    EXPECT_FALSE(list.FindBySender("new@example.org", found));
    list.CollectSenders();
    EXPECT_TRUE(list.FindBySender("new@example.org", found));
}

TEST_F(SortFoldersTest, LookUpsRunWhileTheListIsReplaced) {
    IMAPIFolderPtr a = FolderWithSenders("A", {"a@example.org"});
    IMAPIFolderPtr b = FolderWithSenders("B", {"b@example.org"});
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::thread reader([&] {
        while (!stop) {
            IMAPIFolderPtr f;
            if (list.FindBySender("a@example.org", f) && f) ++found;
        }
    });
    for (int i = 0; i < 50; i++) list.SetFolders(i % 2 ? std::vector<IMAPIFolderPtr>{b} : std::vector<IMAPIFolderPtr>{a, b});
    stop = true;
    reader.join();
    EXPECT_EQ(1, list.GetSize());  // the last choice: {b}
}

}  // namespace
