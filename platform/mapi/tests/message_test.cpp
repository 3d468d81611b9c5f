#include "fixture.h"

using namespace mapitest;

namespace {

LPATTACH AddAttachment(IMessage* m, const char* name, const std::string& data) {
    LPATTACH a = nullptr;
    ULONG num = 0;
    EXPECT_EQ(m->CreateAttach(&IID_IAttachment, 0, &num, &a), S_OK);
    StoreTest::SetString(a, PR_ATTACH_FILENAME, name);
    StoreTest::SetLong(a, PR_ATTACH_METHOD, ATTACH_BY_VALUE);
    LPSTREAM s = nullptr;
    EXPECT_EQ(a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                              MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(&s)),
              S_OK);
    ULONG n;
    s->Write(data.data(), static_cast<ULONG>(data.size()), &n);
    s->Commit(0);
    s->Release();
    return a;
}

void AddRecipients(IMessage* m, std::vector<std::pair<const char*, LONG>> people) {
    LPADRLIST list = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(people.size())),
                       reinterpret_cast<void**>(&list));
    list->cEntries = static_cast<ULONG>(people.size());
    for (size_t i = 0; i < people.size(); ++i) {
        LPSPropValue v = nullptr;
        MAPIAllocateBuffer(3 * sizeof(SPropValue), reinterpret_cast<void**>(&v));
        v[0].ulPropTag = PR_DISPLAY_NAME;
        v[0].Value.lpszA = const_cast<char*>(people[i].first);
        v[1].ulPropTag = PR_EMAIL_ADDRESS;
        v[1].Value.lpszA = const_cast<char*>(people[i].first);
        v[2].ulPropTag = PR_RECIPIENT_TYPE;
        v[2].Value.l = people[i].second;
        list->aEntries[i] = {0, 3, v};
    }
    EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
    FreePadrlist(list);
}

TEST_F(StoreTest, AttachmentsAndRecipientsAreSavedWithTheMessage) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    LPATTACH a = AddAttachment(m, "message.html", "<b>x</b>");
    LPMAPITABLE t = nullptr;
    ASSERT_EQ(m->GetAttachmentTable(0, &t), S_OK);
    ULONG count = 9;
    t->GetRowCount(0, &count);
    EXPECT_EQ(count, 0u);  // not before the attachment is saved
    t->Release();
    ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    a->Release();
    AddAttachment(m, "second.txt", "2")->Release();  // released unsaved: gone
    AddRecipients(m, {{"anna@example.org", MAPI_TO}, {"bert@example.org", MAPI_CC}});
    EXPECT_EQ(StrProp(m, PR_DISPLAY_TO), "anna@example.org");
    EXPECT_EQ(LongProp(m, PR_HASATTACH) & 0xFFFF, 1);
    ASSERT_EQ(m->SaveChanges(0), S_OK);
    Bytes id = BinProp(m, PR_ENTRYID);
    m->Release();
    Reopen();

    auto* back = Open<IMessage>(id);
    ASSERT_EQ(back->GetAttachmentTable(0, &t), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_ATTACH_NUM, PR_ATTACH_FILENAME}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(
        HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
        S_OK);
    t->Release();
    ASSERT_EQ(rows->cRows, 1u);
    EXPECT_STREQ(rows->aRow[0].lpProps[1].Value.lpszA, "message.html");
    ULONG num = static_cast<ULONG>(rows->aRow[0].lpProps[0].Value.l);
    FreeProws(rows);
    ASSERT_EQ(back->OpenAttach(num, nullptr, MAPI_BEST_ACCESS, &a), S_OK);
    LPSTREAM s = nullptr;
    ASSERT_EQ(a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(&s)),
              S_OK);
    STATSTG st;
    s->Stat(&st, STATFLAG_NONAME);
    EXPECT_EQ(st.cbSize.QuadPart, 8u);
    s->Release();
    a->Release();
    EXPECT_EQ(back->OpenAttach(num + 7, nullptr, 0, &a), MAPI_E_NOT_FOUND);

    ASSERT_EQ(back->GetRecipientTable(0, &t), S_OK);
    ASSERT_EQ(HrQueryAllRows(t, nullptr, nullptr, nullptr, 0, &rows), S_OK);
    t->Release();
    ASSERT_EQ(rows->cRows, 2u);
    // Remove the first recipient by its row (PR_ROWID is a default column).
    SRowSet* first = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(1)), reinterpret_cast<void**>(&first));
    first->cRows = 1;
    first->aRow[0] = rows->aRow[0];
    ASSERT_EQ(back->ModifyRecipients(MODRECIP_REMOVE, reinterpret_cast<LPADRLIST>(first)), S_OK);
    MAPIFreeBuffer(first);
    FreeProws(rows);
    EXPECT_EQ(StrProp(back, PR_DISPLAY_TO), "");
    EXPECT_EQ(StrProp(back, PR_DISPLAY_CC), "bert@example.org");
    ASSERT_EQ(back->DeleteAttach(num, 0, nullptr, 0), S_OK);
    EXPECT_EQ(LongProp(back, PR_HASATTACH) & 0xFFFF, 0);
    back->Release();
}

TEST_F(StoreTest, PropListCopyPropsCopiesContentAttachmentsAndRecipients) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SetString(m, PR_SUBJECT, "junk");
    SetString(m, PR_BODY, "body");
    LPATTACH a = AddAttachment(m, "a.bin", "data");
    ASSERT_EQ(a->SaveChanges(0), S_OK);
    a->Release();
    AddRecipients(m, {{"c@example.org", MAPI_TO}});
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPMAPIFOLDER junk = nullptr;
    ASSERT_EQ(
        inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Junk"), nullptr, nullptr, 0, &junk),
        S_OK);
    LPMESSAGE copy = nullptr;
    ASSERT_EQ(junk->CreateMessage(&IID_IMessage, 0, &copy), S_OK);
    LPSPropTagArray list = nullptr;
    ASSERT_EQ(m->GetPropList(0, &list), S_OK);
    bool hasAttachments = false;
    for (ULONG i = 0; i < list->cValues; ++i)
        hasAttachments |= list->aulPropTag[i] == PR_MESSAGE_ATTACHMENTS;
    EXPECT_TRUE(hasAttachments);
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(m->CopyProps(list, 0, nullptr, &IID_IMessage, copy, 0, &problems), S_OK);
    MAPIFreeBuffer(problems);  // the computed ones (PR_ENTRYID...) are refused
    MAPIFreeBuffer(list);
    ASSERT_EQ(copy->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_NE(BinProp(copy, PR_ENTRYID), BinProp(m, PR_ENTRYID));
    EXPECT_EQ(BinProp(copy, PR_PARENT_ENTRYID), BinProp(junk, PR_ENTRYID));
    EXPECT_EQ(StrProp(copy, PR_SUBJECT), "junk");
    EXPECT_EQ(StrProp(copy, PR_BODY), "body");
    EXPECT_EQ(StrProp(copy, PR_DISPLAY_TO), "c@example.org");
    EXPECT_EQ(LongProp(copy, PR_HASATTACH) & 0xFFFF, 1);
    copy->Release();
    // CopyTo with an exclusion.
    ASSERT_EQ(junk->CreateMessage(&IID_IMessage, 0, &copy), S_OK);
    SizedSPropTagArray(2, exclude) = {2, {PR_BODY, PR_MESSAGE_ATTACHMENTS}};
    ASSERT_EQ(m->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&exclude), 0, nullptr,
                        &IID_IMessage, copy, 0, nullptr),
              S_OK);
    EXPECT_EQ(StrProp(copy, PR_SUBJECT), "junk");
    EXPECT_EQ(StrProp(copy, PR_BODY), "<missing>");
    EXPECT_EQ(LongProp(copy, PR_HASATTACH) & 0xFFFF, 0);
    copy->Release();
    junk->Release();
    m->Release();
}

TEST_F(StoreTest, SubmitMovesIntoTheOutbox) {
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    SetString(m, PR_SUBJECT, "out");
    EXPECT_EQ(m->SubmitMessage(0), MAPI_E_NO_RECIPIENTS);
    AddRecipients(m, {{"d@example.org", MAPI_TO}});
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(m->SubmitMessage(FORCE_SUBMIT), S_OK);
    EXPECT_EQ(BinProp(m, PR_PARENT_ENTRYID), BinProp(store, PR_IPM_OUTBOX_ENTRYID));
    EXPECT_TRUE(LongProp(m, PR_MESSAGE_FLAGS) & MSGFLAG_SUBMIT);
    m->Release();
    auto* outbox = Open<IMAPIFolder>(BinProp(store, PR_IPM_OUTBOX_ENTRYID));
    EXPECT_EQ(LongProp(outbox, PR_CONTENT_COUNT), 1);
    outbox->Release();
}

TEST_F(StoreTest, AddressBookCreatesOneOffsAndResolvesContacts) {
    winlayer::mapi::SetContacts({{"Anna Adler", "SMTP", "anna@example.org"}});
    LPADRBOOK ab = nullptr;
    ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &ab), S_OK);
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    ASSERT_EQ(
        ab->CreateOneOff(const_cast<char*>("Bert"), const_cast<char*>("SMTP"),
                         const_cast<char*>("bert@example.org"), MAPI_SEND_NO_RICH_INFO, &cb, &eid),
        S_OK);
    std::string text(reinterpret_cast<char*>(eid) + 24, cb - 24);
    EXPECT_EQ(text, std::string("Bert\0SMTP\0bert@example.org\0", 27));
    MAPIFreeBuffer(eid);
    LPADRLIST list = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(2)), reinterpret_cast<void**>(&list));
    list->cEntries = 2;
    const char* names[] = {"anna adler", "Nobody"};
    for (int i = 0; i < 2; ++i) {
        LPSPropValue v = nullptr;
        MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<void**>(&v));
        v[0].ulPropTag = PR_DISPLAY_NAME;
        v[0].Value.lpszA = const_cast<char*>(names[i]);
        v[1].ulPropTag = PR_RECIPIENT_TYPE;
        v[1].Value.l = MAPI_TO;
        list->aEntries[i] = {0, 2, v};
    }
    EXPECT_EQ(ab->ResolveName(0, 0, nullptr, list), MAPI_E_NOT_FOUND);  // Nobody is unknown
    LPSPropValue email =
        PpropFindProp(list->aEntries[0].rgPropVals, list->aEntries[0].cValues, PR_EMAIL_ADDRESS);
    ASSERT_NE(email, nullptr);
    EXPECT_STREQ(email->Value.lpszA, "anna@example.org");
    EXPECT_NE(PpropFindProp(list->aEntries[0].rgPropVals, list->aEntries[0].cValues, PR_ENTRYID),
              nullptr);
    EXPECT_NE(
        PpropFindProp(list->aEntries[0].rgPropVals, list->aEntries[0].cValues, PR_RECIPIENT_TYPE),
        nullptr);
    EXPECT_EQ(PpropFindProp(list->aEntries[1].rgPropVals, list->aEntries[1].cValues, PR_ENTRYID),
              nullptr);
    FreePadrlist(list);
    ab->Release();
}

TEST_F(StoreTest, SessionOpensEntriesOfTheStoreAndComparesThem) {
    Bytes id = AddMessage(inbox, "s");
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    ASSERT_EQ(session->OpenEntry(static_cast<ULONG>(id.size()), Eid(id), nullptr, MAPI_BEST_ACCESS,
                                 &type, &unk),
              S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);
    unk->Release();
    ASSERT_EQ(session->OpenEntry(static_cast<ULONG>(storeId.size()), Eid(storeId), nullptr, 0,
                                 &type, &unk),
              S_OK);
    EXPECT_EQ(type, MAPI_STORE);
    unk->Release();
    Bytes bogus = id;
    bogus[10] ^= 0xFF;  // another store's record key
    EXPECT_EQ(
        session->OpenEntry(static_cast<ULONG>(bogus.size()), Eid(bogus), nullptr, 0, &type, &unk),
        MAPI_E_UNKNOWN_ENTRYID);
    ULONG same = 0;
    ASSERT_EQ(store->CompareEntryIDs(static_cast<ULONG>(id.size()), Eid(id),
                                     static_cast<ULONG>(id.size()), Eid(id), 0, &same),
              S_OK);
    EXPECT_EQ(same, 1u);
    // PrepareForm / ShowForm reach the form handler with the message.
    std::vector<BYTE> shown;
    winlayer::mapi::SetShowFormHandler([&](const std::string& cls, const std::vector<BYTE>& eid) {
        shown = eid;
        return cls == "IPM.Note" ? S_OK : E_FAIL;
    });
    auto* m = Open<IMessage>(id);
    ULONG token = 0;
    ASSERT_EQ(session->PrepareForm(nullptr, m, &token), S_OK);
    EXPECT_EQ(session->ShowForm(0, store, inbox, nullptr, token, nullptr, 0, 0, 0,
                                MAPI_ACCESS_MODIFY, const_cast<char*>("IPM.Note")),
              S_OK);
    EXPECT_EQ(shown, id);
    m->Release();
    winlayer::mapi::SetShowFormHandler(nullptr);
}

TEST(Logon, NeedsInitialisationAndAKnownProfile) {
    LPMAPISESSION s = nullptr;
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT, &s), MAPI_E_NOT_INITIALIZED);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    EXPECT_EQ(MAPILogonEx(0, const_cast<char*>("P1"), nullptr, 0, &s), MAPI_E_LOGON_FAILED);
    ASSERT_EQ(winlayer::mapi::CreateProfile("P1"), S_OK);
    EXPECT_EQ(winlayer::mapi::CreateProfile("P1"), MAPI_E_COLLISION);
    EXPECT_EQ(winlayer::mapi::CreateProfile("bad|name"), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(MAPILogonEx(0, const_cast<char*>("P2"), nullptr, 0, &s), MAPI_E_LOGON_FAILED);
    ASSERT_EQ(MAPILogonEx(0, const_cast<char*>("P1"), nullptr, 0, &s), S_OK);
    LPMAPITABLE t = nullptr;
    ASSERT_EQ(s->GetMsgStoresTable(0, &t), S_OK);
    ULONG n = 9;
    t->GetRowCount(0, &n);
    EXPECT_EQ(n, 0u);
    t->Release();
    s->Release();
    MAPIUninitialize();
}

}  // namespace

namespace {

TEST_F(StoreTest, SecondStoreOfTheProfileIsListedAndOpened) {
    winlayer::mapi::StoreLayout archive;
    archive.displayName = "Archive";
    archive.inbox.clear();
    std::string profile = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(winlayer::mapi::AddStore(profile, archive, false), S_OK);
    LPMAPITABLE t = nullptr;
    ASSERT_EQ(session->GetMsgStoresTable(0, &t), S_OK);
    SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_DISPLAY_NAME, PR_RESOURCE_FLAGS}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(
        HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows),
        S_OK);
    t->Release();
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_STREQ(rows->aRow[1].lpProps[1].Value.lpszA, "Archive");
    EXPECT_TRUE(rows->aRow[0].lpProps[2].Value.l & STATUS_DEFAULT_STORE);
    EXPECT_FALSE(rows->aRow[1].lpProps[2].Value.l & STATUS_DEFAULT_STORE);
    Bytes archiveId = ToBytes(rows->aRow[1].lpProps[0].Value.bin);
    FreeProws(rows);
    LPMDB second = nullptr;
    ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(archiveId.size()), Eid(archiveId),
                                    nullptr, MAPI_BEST_ACCESS, &second),
              S_OK);
    EXPECT_NE(BinProp(second, PR_RECORD_KEY), BinProp(store, PR_RECORD_KEY));
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    EXPECT_EQ(second->GetReceiveFolder(const_cast<char*>("IPM.Note"), 0, &cb, &eid, nullptr),
              MAPI_E_NOT_FOUND);
    // A message copied into the other store keeps its named property.
    auto* ipm = static_cast<IMAPIFolder*>(nullptr);
    Bytes ipmId = BinProp(second, PR_IPM_SUBTREE_ENTRYID);
    ULONG type;
    ASSERT_EQ(second->OpenEntry(static_cast<ULONG>(ipmId.size()), Eid(ipmId), nullptr,
                                MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(&ipm)),
              S_OK);
    LPMESSAGE m = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &m), S_OK);
    WCHAR spam[] = u"Spam";
    MAPINAMEID name{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    name.Kind.lpwstrName = spam;
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    WCHAR filler[] = u"Filler";  // so that the name gets another id in the archive
    MAPINAMEID other{const_cast<GUID*>(&PS_PUBLIC_STRINGS), MNID_STRING, {}};
    other.Kind.lpwstrName = filler;
    LPMAPINAMEID others[] = {&other};
    ASSERT_EQ(ipm->GetIDsFromNames(1, others, MAPI_CREATE, &tags), S_OK);
    MAPIFreeBuffer(tags);
    ASSERT_EQ(m->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    SPropValue v{};
    v.ulPropTag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_LONG);
    v.Value.l = 7;
    MAPIFreeBuffer(tags);
    ASSERT_EQ(HrSetOneProp(m, &v), S_OK);
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    Bytes id = BinProp(m, PR_ENTRYID);
    m->Release();
    SBinary bin{static_cast<ULONG>(id.size()), id.data()};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(inbox->CopyMessages(&list, nullptr, ipm, 0, nullptr, MESSAGE_MOVE), S_OK);
    EXPECT_EQ(LongProp(inbox, PR_CONTENT_COUNT), 0);
    LPMAPITABLE contents = nullptr;
    ASSERT_EQ(ipm->GetContentsTable(0, &contents), S_OK);
    SizedSPropTagArray(1, eidCol) = {1, {PR_ENTRYID}};
    ASSERT_EQ(HrQueryAllRows(contents, reinterpret_cast<LPSPropTagArray>(&eidCol), nullptr, nullptr,
                             0, &rows),
              S_OK);
    contents->Release();
    ASSERT_EQ(rows->cRows, 1u);
    LPMESSAGE moved = nullptr;
    ASSERT_EQ(
        ipm->OpenEntry(rows->aRow[0].lpProps[0].Value.bin.cb,
                       reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[0].Value.bin.lpb), nullptr,
                       MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(&moved)),
        S_OK);
    FreeProws(rows);
    ASSERT_EQ(moved->GetIDsFromNames(1, names, 0, &tags), S_OK);
    EXPECT_EQ(PROP_ID(tags->aulPropTag[0]), 0x8001u);
    EXPECT_EQ(LongProp(moved, CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_LONG)), 7);
    MAPIFreeBuffer(tags);
    moved->Release();
    ipm->Release();
    second->Release();
}

}  // namespace
