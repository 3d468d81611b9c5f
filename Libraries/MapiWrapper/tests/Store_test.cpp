// Stores, containers, tables, the message move and hidden messages.
#include <cstring>

#include "ComHold.h"
#include "MapiFixture.h"

namespace {

using winlayer::mapi::InjectFailure;

LONG ContentCount(IMAPIFolderPtr& folder) {
    ComHold<IMAPITable> table(folder._rawContentsTable());
    CRowSet rows(QueryAllRows(table.get(), 1, PR_ENTRYID));
    return static_cast<LONG>(rows.Count());
}

TEST_F(MapiTest, DefaultStoreInboxAndSpecialFolders) {
    IMAPIFolderPtr viaSession(session->OpenInbox());
    EXPECT_TRUE(viaSession.GetBinaryProp(PR_ENTRYID) == inbox.GetBinaryProp(PR_ENTRYID));
    EXPECT_EQ("Inbox", inbox.GetStringProp(PR_DISPLAY_NAME));
    EXPECT_EQ("Outbox", session->OpenOutbox().GetStringProp(PR_DISPLAY_NAME));
    EXPECT_EQ("Sent Items", session->OpenSentItems().GetStringProp(PR_DISPLAY_NAME));
    EXPECT_EQ("Deleted Items", store.OpenDeletedItems().GetStringProp(PR_DISPLAY_NAME));
    IMAPIFolderPtr outbox(session->OpenOutbox());
    EXPECT_EQ(1, IMAPISessionPtr::GetSpecialFolderKind(session->Get(), outbox.Get()));
    EXPECT_EQ(
        3, IMAPISessionPtr::GetSpecialFolderKind(session->Get(), store.OpenDeletedItems().Get()));
    EXPECT_EQ(5, IMAPISessionPtr::GetSpecialFolderKind(session->Get(), inbox.Get()));
    EXPECT_EQ("Top of Personal Folders", store._getIPMRoot().GetStringProp(PR_DISPLAY_NAME));
}

TEST_F(MapiTest, WithoutDefaultStoreTheOpenersRaiseNotFound) {
    InjectFailure("HrQueryAllRows", MAPI_E_TIMEOUT);
    EXPECT_EQ(nullptr, session->OpenDefaultStore());
    EXPECT_MAPI_THROW(session->OpenInbox(), MAPI_E_NOT_FOUND, "");
    EXPECT_MAPI_THROW(session->OpenOutbox(), MAPI_E_NOT_FOUND, "");
    EXPECT_MAPI_THROW(session->OpenSentItems(), MAPI_E_NOT_FOUND, "");
    winlayer::mapi::ClearFailures();
    InjectFailure("IMAPISession::OpenEntry", MAPI_E_NO_ACCESS);
    EXPECT_EQ(nullptr, session->OpenDefaultStore());
}

TEST_F(MapiTest, OpenEntryvOfAMissingIdColumnRaisesWithoutACall) {
    SPropValue missing{};
    missing.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID));
    winlayer::mapi::StartRecording();
    EXPECT_MAPI_THROW(inbox.OpenEntryv(missing), MAPI_E_NOT_FOUND, "CGenMapiContPtr::OpenEntryv");
    EXPECT_MAPI_THROW(inbox.OpenEntry(missing, nullptr, 0, nullptr), MAPI_E_NOT_FOUND,
                      "CGenMapiContPtr::OpenEntry");
    EXPECT_TRUE(winlayer::mapi::StopRecording().empty());
    IUnknown* out = nullptr;
    EXPECT_EQ(MAPI_E_NOT_FOUND, inbox._rawOpenEntry(missing, &out));
    CBinary id = SavedMessage("found");
    EXPECT_EQ("found", IMessagePtr(inbox.OpenEntryv(id.AsSBinary())).GetStringProp(PR_SUBJECT));
    InjectFailure("IMAPIFolder::OpenEntry", MAPI_E_NO_ACCESS);
    EXPECT_MAPI_THROW(inbox.OpenEntryv(id.AsSBinary()), MAPI_E_NO_ACCESS,
                      "CGenMapiContPtr::OpenEntryv");
}

TEST_F(MapiTest, OpenStoreEntryFindsTheStoreByItsRecordKey) {
    CBinary id = SavedMessage("by key");
    EXPECT_EQ("by key",
              IMessagePtr(session->OpenStoreEntry(nullptr, id.AsSBinary(), MAPI_BEST_ACCESS))
                  .GetStringProp(PR_SUBJECT));
    CBinary storeId = store.GetBinaryProp(PR_ENTRYID);
    SBinary sid = storeId.AsSBinary();
    EXPECT_EQ("by key", IMessagePtr(session->OpenStoreEntry(&sid, id.AsSBinary(), MAPI_BEST_ACCESS))
                            .GetStringProp(PR_SUBJECT));
    EXPECT_TRUE(session->GetStoreEntryID(id.AsSBinary()) == storeId);
    BYTE shortId[10] = {};
    EXPECT_MAPI_THROW(session->OpenStoreEntry(nullptr, {10, shortId}, 0), MAPI_E_NOT_FOUND, "");
    IUnknown* named = nullptr;
    EXPECT_EQ(S_OK, session->OpenStoreByName("Mailbox", &named));
    named->Release();
    EXPECT_EQ(MAPI_E_NOT_FOUND, session->OpenStoreByName("Other", &named));
}

TEST_F(MapiTest, SubfoldersFoldersAndPaths) {
    IMAPIFolderPtr a(inbox.CreateFolder(FOLDER_GENERIC, "A", "", 0));
    IMAPIFolderPtr b(a.CreateFolder(FOLDER_GENERIC, "B", "", 0));
    EXPECT_MAPI_THROW(a.CreateFolder(FOLDER_GENERIC, "B", "", 0), MAPI_E_COLLISION,
                      "IMAPIFolderPtr::CreateFolder");
    EXPECT_TRUE(IMAPIFolderPtr(inbox.FindSubfolder("A")).GetBinaryProp(PR_ENTRYID) ==
                a.GetBinaryProp(PR_ENTRYID));
    EXPECT_FALSE(inbox.FindSubfolder("missing"));
    EXPECT_EQ("Mailbox\\Inbox\\A\\B",
              store.GetFolderPath(b.GetBinaryProp(PR_ENTRYID).AsSBinary(), '\\'));
    EXPECT_EQ("Mailbox/",
              store.GetFolderPath(store._getIPMRoot().GetBinaryProp(PR_ENTRYID).AsSBinary(), '/'));

    IMAPIPropPtr c = CreateFolderPath(inbox, "A/B/C", '/');
    EXPECT_EQ("C", c.GetStringProp(PR_DISPLAY_NAME));
    EXPECT_TRUE(IMAPIPropPtr(CreateFolderPath(inbox, "A/B", '/')).GetBinaryProp(PR_ENTRYID) ==
                b.GetBinaryProp(PR_ENTRYID));
    EXPECT_EQ("", IMAPIPropPtr(CreateFolderPath(inbox, "A/", '/')).GetStringProp(PR_DISPLAY_NAME));
    EXPECT_EQ(
        "C", OpenFolderPath(IMAPIContainerPtr(inbox), "A/B/C", '/').GetStringProp(PR_DISPLAY_NAME));
    EXPECT_FALSE(OpenFolderPath(IMAPIContainerPtr(inbox), "A/B/none", '/'));
    EXPECT_EQ(
        "Inbox",
        OpenFolderPath(IMAPIContainerPtr(inbox), nullptr, '/').GetStringProp(PR_DISPLAY_NAME));
}

TEST_F(MapiTest, FolderPathStopsAtAFolderThatIsItsOwnParent) {
    // The store's root folder is its own parent; given a name, it would
    // otherwise be climbed for ever.
    CBinary rootId = store._getIPMRoot().GetBinaryProp(PR_PARENT_ENTRYID);
    IMAPIFolderPtr root(store.OpenEntry(rootId.AsSBinary()));
    ASSERT_TRUE(root.GetBinaryProp(PR_PARENT_ENTRYID) == rootId);
    root.SetStringProp(PR_DISPLAY_NAME, "Root");
    root.SaveChanges(KEEP_OPEN_READWRITE);
    EXPECT_EQ("Mailbox\\Root", store.GetFolderPath(rootId.AsSBinary(), '\\'));
}

TEST_F(MapiTest, QueryAllRowsOfAnEmptyTableAndFailures) {
    ComHold<IMAPITable> table(inbox._rawContentsTable());
    CRowSet rows(QueryAllRows(table.get(), 2, PR_ENTRYID, PR_SUBJECT));
    ASSERT_NE(nullptr, rows.rows);
    EXPECT_EQ(0u, rows.Count());
    InjectFailure("HrQueryAllRows", MAPI_E_TIMEOUT);
    EXPECT_MAPI_THROW(QueryAllRows(table.get(), 1, PR_ENTRYID), MAPI_E_TIMEOUT, "");
    winlayer::mapi::ClearFailures();
    InjectFailure("IMAPIFolder::GetContentsTable", MAPI_E_NO_ACCESS);
    EXPECT_MAPI_THROW(inbox._rawContentsTable(), MAPI_E_NO_ACCESS,
                      "CGenMapiContPtr::_rawContentsTable");
    EXPECT_MAPI_THROW(inbox._rawAssociatedTable(), MAPI_E_NO_ACCESS,
                      "CGenMapiContPtr::_rawAssociatedTable");
    IMAPITablePtr seek(nullptr);
    EXPECT_MAPI_THROW(seek.SeekRow(1, BOOKMARK_BEGINNING), MAPI_E_INVALID_OBJECT,
                      "IMAPITable.SeekRow");
}

TEST_F(MapiTest, MoveMessageToFolderChecksTheCopyBeforeDeleting) {
    IMAPIFolderPtr target(inbox.CreateFolder(FOLDER_GENERIC, "Target", "", 0));
    IMAPIFolderPtr trash = store.OpenDeletedItems();
    struct Case {
        const char* method;
        HRESULT hr;
        bool withTarget;
        LONG inboxAfter, targetAfter, trashAfter;
    } cases[] = {
        {nullptr, S_OK, true, 0, 1, 0},
        {nullptr, S_OK, false, 0, 1, 1},  // no target: Deleted Items
        {"IMessage::CopyTo", MAPI_E_NOT_ENOUGH_DISK, true, 1, 1, 1},
        {"IMAPIProp::SaveChanges", MAPI_E_DISK_ERROR, true, 1, 1, 1},
        {"IMAPIFolder::CreateMessage", MAPI_E_NO_ACCESS, true, 1, 1, 1},
    };
    for (const Case& c : cases) {
        CBinary id = SavedMessage("moved");
        EXPECT_EQ(1, ContentCount(inbox));
        if (c.method) InjectFailure(c.method, c.hr);
        MoveMessageToFolder(store, inbox, id,
                            c.withTarget ? target.GetBinaryProp(PR_ENTRYID) : CBinary());
        winlayer::mapi::ClearFailures();
        EXPECT_EQ(c.inboxAfter, ContentCount(inbox)) << (c.method ? c.method : "ok");
        EXPECT_EQ(c.targetAfter, ContentCount(target)) << (c.method ? c.method : "ok");
        EXPECT_EQ(c.trashAfter, ContentCount(trash)) << (c.method ? c.method : "ok");
        if (c.inboxAfter) inbox.DeleteMessage(id.AsSBinary());
    }
    // A target that cannot be opened sends the message to Deleted Items.
    CBinary id = SavedMessage("moved");
    BYTE bogus[28] = {};
    CBinary bad;
    bad.Assign(bogus, sizeof bogus);
    MoveMessageToFolder(store, inbox, id, bad);
    EXPECT_EQ(0, ContentCount(inbox));
    EXPECT_EQ(2, ContentCount(trash));
}

TEST_F(MapiTest, MissingStorePropertiesRaiseTheReadsCode) {
    InjectFailure("IMsgStore::GetProps", MAPI_E_NOT_FOUND, PR_IPM_SUBTREE_ENTRYID);
    EXPECT_MAPI_THROW(store._getIPMRoot(), MAPI_E_NOT_FOUND, "");
    winlayer::mapi::ClearFailures();
    // Without Deleted Items a move without target leaves the message.
    CBinary id = SavedMessage("stays");
    InjectFailure("IMsgStore::GetProps", MAPI_E_NOT_FOUND, PR_IPM_WASTEBASKET_ENTRYID);
    MoveMessageToFolder(store, inbox, id);
    winlayer::mapi::ClearFailures();
    EXPECT_EQ(1, ContentCount(inbox));
}

TEST_F(MapiTest, AssociatedMessageFoundCreatedOrAbsent) {
    EXPECT_FALSE(OpenAssociatedMessage(inbox, "Spindrel", "IPM.Spindrel", false));
    IMAPIPropPtr created = OpenAssociatedMessage(inbox, "Spindrel", "IPM.Spindrel", true);
    ASSERT_TRUE(created);
    EXPECT_EQ("IPM.Spindrel", created.GetStringProp(PR_MESSAGE_CLASS));
    EXPECT_FALSE(OpenAssociatedMessage(inbox, "Spindrel", "IPM.Spindrel", false));  // not saved
    created.SetLongProp(PR_IMPORTANCE, 2);
    created.SaveChanges(KEEP_OPEN_READWRITE);
    EXPECT_EQ(
        2,
        OpenAssociatedMessage(inbox, "Spindrel", "IPM.Spindrel", false).GetLongProp(PR_IMPORTANCE));
    EXPECT_FALSE(OpenAssociatedMessage(inbox, "Spindrel", "IPM.Other", false));
    // Only "not found" from FindRow means absent.
    InjectFailure("IMAPITable::FindRow", MAPI_E_TIMEOUT);
    EXPECT_MAPI_THROW(OpenAssociatedMessage(inbox, "Spindrel", "IPM.Spindrel", true),
                      MAPI_E_TIMEOUT, "");
    winlayer::mapi::ClearFailures();
    InjectFailure("IMAPIFolder::CreateMessage", MAPI_E_NO_ACCESS);
    EXPECT_MAPI_THROW(OpenAssociatedMessage(inbox, "New", "IPM.New", true), MAPI_E_NO_ACCESS,
                      "IMAPIFolderPtr::CreateMessage");
}

TEST_F(MapiTest, StreamPropertiesReadInStepsAndWriteEmpty) {
    IMessagePtr m = NewMessage();
    m.WriteStreamProp(PR_BODY, "0123456789abcdef");
    ULONG n = 0;
    char* data = m.ReadStreamProp(PR_BODY, &n, 16);
    EXPECT_EQ(16u, n);
    EXPECT_EQ(0, std::memcmp(data, "0123456789abcdef", 17));
    std::free(data);
    m.WriteStreamProp(PR_BODY, "");
    data = m.ReadStreamProp(PR_BODY, &n, 16);
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, data[0]);
    std::free(data);
    EXPECT_MAPI_THROW(m.ReadStreamProp(PR_BODY_HTML, &n, 16), MAPI_E_NOT_FOUND, "");
}

}  // namespace

#include "Fakes.h"

namespace {

TEST_F(MapiTest, StoreTableCellsOfTheWrongTypeAreNotUsed) {
    CBinary realId = store.GetBinaryProp(PR_ENTRYID);
    std::vector<BYTE> id(realId.lpb, realId.lpb + realId.cb);
    SPropValue missingId{};
    missingId.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID));
    missingId.Value.err = MAPI_E_NOT_FOUND;
    SPropValue missingFlags{};
    missingFlags.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_RESOURCE_FLAGS));
    SPropValue name{};
    name.ulPropTag = PR_DISPLAY_NAME;
    name.Value.lpszA = const_cast<char*>("Mailbox");
    // A default store whose entry ID cannot be read, then one whose flags cannot.
    auto* fake = new FakeSession(
        session->Get(), {{missingId, name, LongCell(PR_RESOURCE_FLAGS, STATUS_DEFAULT_STORE)},
                         {BinCell(PR_ENTRYID, id), name, missingFlags}});
    IMAPISessionPtr wrapped(fake);
    EXPECT_EQ(nullptr, wrapped.OpenDefaultStore());
    EXPECT_EQ(0, fake->opens);

    // Record keys that are not binary, or of another length, never match.
    CBinary message = SavedMessage("key");
    std::vector<BYTE> key(message.lpb + 4, message.lpb + 20);
    std::vector<BYTE> shortKey(key.begin(), key.begin() + 8);
    SPropValue textKey{};
    textKey.ulPropTag = PROP_TAG(PT_STRING8, PROP_ID(PR_RECORD_KEY));
    textKey.Value.lpszA = const_cast<char*>("0123456789abcdef");
    auto* keys = new FakeSession(session->Get(),
                                 {{textKey, BinCell(PR_ENTRYID, id), name},
                                  {BinCell(PR_RECORD_KEY, shortKey), BinCell(PR_ENTRYID, id), name},
                                  {BinCell(PR_RECORD_KEY, key), missingId, name}});
    IMAPISessionPtr wrappedKeys(keys);
    EXPECT_MAPI_THROW(wrappedKeys.OpenStoreEntry(nullptr, message.AsSBinary(), 0), MAPI_E_NOT_FOUND,
                      "");
    EXPECT_EQ(0, keys->opens);
    auto* good = new FakeSession(session->Get(),
                                 {{BinCell(PR_RECORD_KEY, key), BinCell(PR_ENTRYID, id), name}});
    IMAPISessionPtr wrappedGood(good);
    EXPECT_EQ("key", wrappedGood.OpenStoreEntry(nullptr, message.AsSBinary(), MAPI_BEST_ACCESS)
                         .GetStringProp(PR_SUBJECT));
}

TEST_F(MapiTest, AssociatedTableWithoutRowsIsNotFound) {
    // FindRow answers found, but the cursor stands on no row.
    IMAPIFolderPtr folder(new EmptyFoundFolder(inbox.Get()));
    EXPECT_FALSE(OpenAssociatedMessage(folder, "Spindrel", "IPM.Spindrel", false));
    IMAPIPropPtr created = OpenAssociatedMessage(folder, "Spindrel", "IPM.Spindrel", true);
    ASSERT_TRUE(created);
    EXPECT_EQ("Spindrel", created.GetStringProp(PR_SUBJECT));
}

}  // namespace

namespace {

// Identifiers come from the registry and from users: one of another kind of
// object is refused, never used as the interface the caller wants.
TEST_F(MapiTest, EntryIdentifiersOfAnotherKindAreRefused) {
    CBinary messageId = SavedMessage("a message");
    CBinary folderId = inbox.GetBinaryProp(PR_ENTRYID);
    CBinary storeId = store.GetBinaryProp(PR_ENTRYID);
    SBinary sid = storeId.AsSBinary(), fid = folderId.AsSBinary(), mid = messageId.AsSBinary();
    EXPECT_MAPI_THROW(session->OpenFolder(sid, mid), MAPI_E_INVALID_TYPE,
                      "IMAPISessionPtr::OpenFolder");
    EXPECT_MAPI_THROW(session->OpenFolder(fid, fid), MAPI_E_INVALID_TYPE,
                      "IMAPISessionPtr::OpenStore");
    EXPECT_MAPI_THROW(session->OpenStoreEntry(&fid, mid, MAPI_BEST_ACCESS), MAPI_E_INVALID_TYPE,
                      "IMAPISessionPtr::OpenStore");
    EXPECT_MAPI_THROW(session->OpenStoreEntry(nullptr, mid, MAPI_BEST_ACCESS, MAPI_FOLDER),
                      MAPI_E_INVALID_TYPE, "IMAPISessionPtr::OpenStoreEntry");
    EXPECT_EQ("Inbox", session->OpenFolder(sid, fid).GetStringProp(PR_DISPLAY_NAME));
    EXPECT_TRUE(session->OpenStoreEntry(nullptr, fid, MAPI_BEST_ACCESS, MAPI_FOLDER));

    // A move whose target names a message goes to Deleted Items; the
    // message named as target is left alone.
    IMAPIFolderPtr trash = store.OpenDeletedItems();
    CBinary moved = SavedMessage("moved");
    MoveMessageToFolder(store, inbox, moved, messageId);
    EXPECT_EQ(1, ContentCount(inbox));
    EXPECT_EQ(1, ContentCount(trash));
    // A folder named as the message to move is not moved.
    MoveMessageToFolder(store, inbox, folderId, CBinary());
    EXPECT_EQ(1, ContentCount(trash));
}

}  // namespace
