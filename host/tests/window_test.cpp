// The client's window: the folder list and the message list follow the
// store, a message is moved from the window, and the columns line up.
#include <mapiutil.h>
#include <winlayer/driver.h>

#include "Move.h"
#include "fixture.h"

namespace {

using clienttest::ClientTest;
using clienttest::Contains;
using clienttest::SimpleMail;
namespace driver = winlayer::driver;

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class WindowTest : public ClientTest {
public:
    std::vector<std::string> Items(int id) { return driver::Read(client->MainWindow(), id).items; }
    // Until the list shows every line (bounded).
    bool Shows(int id, const std::vector<std::string>& lines) {
        return driver::RunUntil(
            [&] {
                auto items = Items(id);
                for (const auto& l : lines)
                    if (!Contains(items, l)) return false;
                return true;
            },
            10000);
    }
    void TearDown() override {
        if (store) store->Release();
        ClientTest::TearDown();
    }
    // A folder of the store as an extension opens it: through its own store
    // object from the session.
    IMAPIFolder* Open(const mailclient::Bytes& id) {
        if (!store) EXPECT_EQ(S_OK, mailclient::OpenDefaultStore(client->Session(), &store));
        IUnknown* unk = nullptr;
        EXPECT_EQ(S_OK, mailclient::OpenById(store, id, MAPI_MODIFY, &unk));
        return static_cast<IMAPIFolder*>(static_cast<void*>(unk));
    }
    // The list points into ids, which must outlive it.
    static ENTRYLIST List(std::vector<SBinary>* entries,
                          const std::vector<mailclient::Bytes>& ids) {
        for (const auto& id : ids)
            entries->push_back({static_cast<ULONG>(id.size()), const_cast<BYTE*>(id.data())});
        return {static_cast<ULONG>(entries->size()), entries->data()};
    }
    IMsgStore* store = nullptr;
};

TEST_F(WindowTest, TheListsFollowNewFoldersMovesAndDeletionsInTheStore) {
    StartClient();
    mailclient::DeliveryReport report;
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("eins"), SimpleMail("zwei"), SimpleMail("drei")},
                                    &report));
    ASSERT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang\t3"}))
        << Joined(Items(mailclient::kFolderListId));

    // As an extension sorts mail: a new folder, two messages moved into it,
    // then one of them deleted there.
    LPSPropValue root = nullptr;
    ASSERT_EQ(S_OK, HrGetOneProp(client->Store(), PR_IPM_SUBTREE_ENTRYID, &root));
    IMAPIFolder* top = Open({root->Value.bin.lpb, root->Value.bin.lpb + root->Value.bin.cb});
    MAPIFreeBuffer(root);
    IMAPIFolder* junk = nullptr;
    ASSERT_EQ(S_OK, top->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Posteingang - Junk"),
                                      nullptr, nullptr, 0, &junk));
    top->Release();
    EXPECT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang - Junk\t0"}))
        << Joined(Items(mailclient::kFolderListId));
    IMAPIFolder* inbox = Open(client->InboxId());
    std::vector<mailclient::Bytes> ids{report.entryIds[0], report.entryIds[1]};
    std::vector<SBinary> entries;
    ENTRYLIST two = List(&entries, ids);
    ASSERT_EQ(S_OK, inbox->CopyMessages(&two, &IID_IMessage, junk, 0, nullptr, MESSAGE_MOVE));
    EXPECT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang\t1", "Posteingang - Junk\t2"}))
        << Joined(Items(mailclient::kFolderListId));
    // The inbox's messages: the one left.
    std::vector<std::string> messages;
    EXPECT_TRUE(driver::RunUntil([&] {
        messages = Items(mailclient::kMessageListId);
        return messages.size() == 1 && messages[0].find("\tSender\tdrei") != std::string::npos;
    })) << Joined(messages);

    std::vector<mailclient::Bytes> gone{ids[0]};
    std::vector<SBinary> first;
    ENTRYLIST one = List(&first, gone);
    ASSERT_EQ(S_OK, junk->DeleteMessages(&one, 0, nullptr, 0));
    EXPECT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang - Junk\t1"}))
        << Joined(Items(mailclient::kFolderListId));
    junk->Release();
    inbox->Release();
}

TEST_F(WindowTest, TheMessageChosenInTheListMovesToTheFolderChosenInTheMenu) {
    StartClient();
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("erste"), SimpleMail("zweite")}));
    HWND main = client->MainWindow();
    HWND messages = driver::Control(main, mailclient::kMessageListId);
    ASSERT_TRUE(driver::RunUntil([&] { return Items(mailclient::kMessageListId).size() == 2; }));
    ASSERT_TRUE(driver::Select(messages, 1));

    // "Bearbeiten" / "In Ordner verschieben" offers every folder.
    HMENU bar = GetMenu(main);
    auto menus = driver::MenuItems(bar);
    ASSERT_EQ(3u, menus.size());
    EXPECT_EQ("&Bearbeiten", menus[1].text);
    HMENU edit = GetSubMenu(bar, 1);
    EXPECT_EQ("In &Ordner verschieben", driver::MenuItems(edit).at(0).text);
    UINT deleted = 0;
    std::vector<std::string> offered;
    for (const auto& item : driver::MenuItems(GetSubMenu(edit, 0))) {
        offered.push_back(item.text);
        if (item.text == "Gel\xF6schte Objekte") deleted = item.id;
    }
    EXPECT_EQ((std::vector<std::string>{"Posteingang", "Postausgang", "Gesendete Objekte",
                                        "Gel\xF6schte Objekte"}),
              offered);
    ASSERT_TRUE(driver::ChooseMenu(main, deleted));

    EXPECT_EQ("Nach \"Gel\xF6schte Objekte\" verschoben",
              driver::Text(main, mailclient::kStatusBarId));
    auto inbox = Inbox();
    ASSERT_EQ(1u, inbox.size());
    EXPECT_EQ("erste", inbox[0].subject);
    mailclient::Bytes trash;
    ASSERT_EQ(S_OK, mailclient::FindFolder(client->Store(), "Gel\xF6schte Objekte", &trash));
    std::vector<mailclient::MessageListing> moved;
    ASSERT_EQ(S_OK, mailclient::ListMessages(client->Store(), trash, &moved));
    ASSERT_EQ(1u, moved.size());
    EXPECT_EQ("zweite", moved[0].subject);
    EXPECT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang\t1", "Gel\xF6schte Objekte\t1"}))
        << Joined(Items(mailclient::kFolderListId));

    // Choosing that folder lists its message; with none chosen, nothing moves.
    ASSERT_TRUE(driver::Select(driver::Control(main, mailclient::kFolderListId), 3));
    auto listed = Items(mailclient::kMessageListId);
    ASSERT_EQ(1u, listed.size());
    EXPECT_NE(std::string::npos, listed[0].find("\tzweite")) << listed[0];
    ASSERT_TRUE(driver::ChooseMenu(main, deleted - 3));
    EXPECT_EQ("Keine Nachricht ausgew\xE4hlt", driver::Text(main, mailclient::kStatusBarId));
    EXPECT_EQ(1u, Inbox().size());
}

TEST_F(WindowTest, TheFolderCountsEndInOneColumnOnTheScreen) {
    StartClient();
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("a"), SimpleMail("b")}));
    ASSERT_TRUE(Shows(mailclient::kFolderListId, {"Posteingang\t2"}));
    HWND list = driver::Control(client->MainWindow(), mailclient::kFolderListId);
    int h = static_cast<int>(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));
    ASSERT_GT(h, 0);
    driver::Picture shot = driver::PaintPicture(list);
    ASSERT_GT(shot.width, 0);
    // The rightmost drawn pixel of each line not selected: the end of its count.
    std::vector<int> ends;
    for (int row = 1; row < 4; ++row) {
        int end = -1;
        for (int y = row * h + 1; y < (row + 1) * h - 1; ++y) {
            COLORREF face = shot.At(shot.width - 4, y);
            for (int x = shot.width - 4; x > end; --x)
                if (shot.At(x, y) != face) {
                    end = x;
                    break;
                }
        }
        ends.push_back(end);
    }
    // "Postausgang", "Gesendete Objekte", "Gelöschte Objekte", each with 0.
    EXPECT_GT(ends[0], shot.width / 2);
    EXPECT_EQ(ends[0], ends[1]);
    EXPECT_EQ(ends[0], ends[2]);
}

}  // namespace
