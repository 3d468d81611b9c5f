// A sort folder deleted by another MAPI client while the mail client runs:
// the next mail of its sender stays in the inbox and the failed move is shown.
#include "VantrelFixture.h"

namespace {

using namespace vantreltest;

TEST_F(VantrelTest, MailForASortFolderDeletedMeanwhileStaysInTheInbox) {
    Register();
    SetSetting("UseAutosort", 1);
    SetSetting("CreateLog", 1);
    StartClient();
    mailclient::Bytes inboxId = client->InboxId(), friendsId;
    IMAPIFolder* inbox = nullptr;
    ASSERT_EQ(mailclient::OpenById(client->Store(), inboxId, MAPI_BEST_ACCESS,
                                   reinterpret_cast<IUnknown**>(&inbox)),
              S_OK);
    IMAPIFolder* friends = nullptr;
    ASSERT_EQ(inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Freunde"), nullptr, nullptr,
                                  0, &friends),
              S_OK);
    friends->Release();
    ASSERT_EQ(mailclient::FindFolder(client->Store(), "Posteingang/Freunde", &friendsId), S_OK);
    mailclient::DeliveryTarget target;
    target.folder = friendsId;
    ASSERT_EQ(client->Deliver({Mail("Hallo", "Gruss", "Freund <friend@example.com>")}, nullptr,
                              target),
              S_OK);
    ASSERT_TRUE(client->WaitForNotifications());
    // The sort folder as the main window stores it; the next start reads its senders.
    SetSetting("SortFolders", mailclient::HexText(friendsId));
    client.reset();
    inbox->Release();
    StartClient();
    ASSERT_EQ(mailclient::OpenById(client->Store(), inboxId, MAPI_BEST_ACCESS,
                                   reinterpret_cast<IUnknown**>(&inbox)),
              S_OK);

    // Another client deletes the folder; the extension still holds it.
    ASSERT_EQ(inbox->DeleteFolder(static_cast<ULONG>(friendsId.size()),
                                  reinterpret_cast<LPENTRYID>(friendsId.data()), 0, nullptr,
                                  DEL_MESSAGES | DEL_FOLDERS),
              S_OK);
    inbox->Release();
    winlayer::ScriptMessageBoxAnswers({IDOK});
    Deliver({Mail("Wohin damit", "Text", "Freund <friend@example.com>")});

    EXPECT_EQ(Subjects(), std::vector<std::string>{"Wohin damit"});
    ASSERT_EQ(winlayer::MessageBoxes().size(), 1u);
    EXPECT_EQ(winlayer::MessageBoxes()[0].text, "Failed to move Message Wohin damit\n");
    EXPECT_EQ(winlayer::MessageBoxes()[0].caption, "Spindrel");
}

}  // namespace
