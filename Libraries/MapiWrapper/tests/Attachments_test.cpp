// Attachments and recipients.
#include <cstdio>
#include <cstring>

#include "ComHold.h"
#include "ContactLinks.h"
#include "MapiFixture.h"
#include "MapiTools.h"
#include "winlayer/testing.h"

namespace {

using winlayer::mapi::InjectFailure;

std::string Prop(IAttach* a, ULONG tag) {
    SPropValue* v = nullptr;
    if (FAILED(HrGetOneProp(a, tag, &v))) return "<missing>";
    std::string s = PROP_TYPE(v->ulPropTag) == PT_STRING8 ? v->Value.lpszA : "<other>";
    MAPIFreeBuffer(v);
    return s;
}

TEST_F(MapiTest, AttachmentNamesExtensionsAndPictures) {
    struct Case {
        const char* name;
        const char* file;
        const char* location;
        const char* extension;
        const char* mime;
    } cases[] = {
        {"message.html", "message.html", "message.html", ".html", "<missing>"},
        {"photo.JPG", "photo.JPG", "photo.JPG", ".JPG", "image/jpg"},
        {"a.gif", "a.gif", "a.gif", ".gif", "image/gif"},
        {"a.jpeg", "a.jpeg", "a.jpeg", ".jpeg", "<missing>"},
        {"dir\\abcdefghijklm.txt", "abcdefghijklm.txt", "abcdefg.txt", ".txt", "<missing>"},
        {"dir/abcdefgh.txt", "abcdefgh.txt", "abcdefgh.txt", ".txt", "<missing>"},
        {"dir/abcdefghi.txt", "abcdefghi.txt", "abcdefg.txt", ".txt", "<missing>"},
        {"averyveryverylongname.txt", "averyveryverylongname.txt", "averyveryverylongname.txt",
         ".txt", "<missing>"},
        {".profile", ".profile", ".profile", "", "<missing>"},
        {"a.tar.gz", "a.tar.gz", "a.tar.gz", ".gz", "<missing>"},
    };
    IMessagePtr m = NewMessage();
    for (const Case& c : cases) {
        IAttach* a = nullptr;
        ASSERT_EQ(S_OK, m.CreateAttachment(c.name, ATTACH_BY_VALUE, &a)) << c.name;
        EXPECT_EQ(c.file, Prop(a, PR_ATTACH_FILENAME)) << c.name;
        EXPECT_EQ(c.file, Prop(a, PR_DISPLAY_NAME)) << c.name;
        EXPECT_EQ(c.location, Prop(a, PR_ATTACH_CONTENT_LOCATION)) << c.name;
        EXPECT_EQ(c.extension, Prop(a, PR_ATTACH_EXTENSION)) << c.name;
        EXPECT_EQ(c.mime, Prop(a, PR_ATTACH_MIME_TAG)) << c.name;
        a->Release();
    }
    IAttach* bare = nullptr;
    ASSERT_EQ(S_OK, m.CreateAttachment(nullptr, ATTACH_BY_VALUE, &bare));
    EXPECT_EQ("<missing>", Prop(bare, PR_ATTACH_FILENAME));
    bare->Release();
}

LONG AttachmentCount(IMessagePtr& m) {
    ComHold<IMAPITable> table;
    m->GetAttachmentTable(0, table.out());
    CRowSet rows(QueryAllRows(table.get(), 1, PR_ATTACH_NUM));
    return static_cast<LONG>(rows.Count());
}

TEST_F(MapiTest, AddReadAndDeleteAttachments) {
    IMessagePtr m = NewMessage();
    const char data[] = "attachment data";
    ASSERT_EQ(S_OK, m.AddAttachment(data, sizeof data, "message.html"));
    ASSERT_EQ(S_OK, m.AddAttachment("", 0, "empty.txt"));
    IAttach* kept = nullptr;
    ASSERT_EQ(S_OK, m.AddAttachment(data, 4, "message.html", &kept));
    ASSERT_NE(nullptr, kept);
    kept->Release();  // not saved: gone
    m.SaveChanges(KEEP_OPEN_READWRITE);
    EXPECT_EQ(2, AttachmentCount(m));
    ULONG size = 99;
    BYTE* bytes = ReadAttachmentByNumber(m.Get(), 0, &size);
    ASSERT_NE(nullptr, bytes);
    EXPECT_EQ(sizeof data, size);
    EXPECT_EQ(0, std::memcmp(data, bytes, size));
    delete[] bytes;
    bytes = ReadAttachmentByNumber(m.Get(), 1, &size);
    EXPECT_EQ(0u, size);
    delete[] bytes;
    EXPECT_EQ(nullptr, ReadAttachmentByNumber(m.Get(), 77, &size));
    EXPECT_EQ(0u, size);

    IAttach* found = nullptr;
    EXPECT_EQ(S_OK, OpenAttachmentByName(m.Get(), "MESSAGE.HTML", &found, false, nullptr));
    ASSERT_NE(nullptr, found);
    found->Release();
    int created = 0;
    EXPECT_EQ(S_OK, OpenAttachmentByName(m.Get(), "new.bin", &found, true, &created));
    EXPECT_EQ(1, created);
    found->Release();

    ASSERT_EQ(S_OK, m.AddAttachment(data, 3, "message.html"));
    m.DeleteAttachmentsByName("message.html");
    EXPECT_EQ(1, AttachmentCount(m));  // empty.txt stays
}

TEST_F(MapiTest, AttachmentFailuresAreReportedAndNotSaved) {
    IMessagePtr m = NewMessage();
    InjectFailure("IMessage::CreateAttach", MAPI_E_NO_ACCESS);
    EXPECT_EQ(MAPI_E_NO_ACCESS, m.AddAttachment("x", 1, "a.txt"));
    winlayer::mapi::ClearFailures();
    InjectFailure("IAttach::OpenProperty", MAPI_E_NOT_ENOUGH_DISK, PR_ATTACH_DATA_BIN);
    EXPECT_EQ(MAPI_E_NOT_ENOUGH_DISK, m.AddAttachment("x", 1, "a.txt"));
    winlayer::mapi::ClearFailures();
    // A write the stream refuses (beyond its size limit; nothing is read).
    static const char one = 'x';
    IAttach* handed = nullptr;
    EXPECT_EQ(STG_E_MEDIUMFULL, m.AddAttachment(&one, 0x50000000u, "big.bin", &handed));
    EXPECT_EQ(nullptr, handed);
    InjectFailure("IAttach::SaveChanges", MAPI_E_DISK_ERROR);
    EXPECT_EQ(MAPI_E_DISK_ERROR, m.AddAttachment("x", 1, "a.txt"));
    winlayer::mapi::ClearFailures();
    m.SaveChanges(KEEP_OPEN_READWRITE);
    EXPECT_EQ(0, AttachmentCount(m));
}

// The file name stored with a folder path is matched by its last part only;
// a failed creation hands out nothing and reports no creation.
TEST_F(MapiTest, AttachmentByNameWithAPathAndAFailedCreation) {
    IMessagePtr m = NewMessage();
    IAttach* a = nullptr;
    ULONG num = 0;
    ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &a));
    SPropValue v{};
    v.ulPropTag = PR_ATTACH_FILENAME;
    v.Value.lpszA = const_cast<char*>("C:\\Temp\\Mail\\Report.TXT");
    ASSERT_EQ(S_OK, HrSetOneProp(a, &v));
    ASSERT_EQ(S_OK, a->SaveChanges(0));
    a->Release();
    m.SaveChanges(KEEP_OPEN_READWRITE);

    struct Case {
        const char* name;
        bool found;
    } cases[] = {
        {"report.txt", true},
        {"REPORT.TXT", true},
        {"Mail\\Report.TXT", false},  // only the name after the last '\' counts
        {"C:\\Temp\\Mail\\Report.TXT", false},
        {"eport.txt", false},
        {"", false},
    };
    for (const Case& c : cases) {
        IAttach* found = nullptr;
        EXPECT_EQ(S_OK, OpenAttachmentByName(m.Get(), c.name, &found, false, nullptr)) << c.name;
        EXPECT_EQ(c.found, found != nullptr) << c.name;
        if (found) found->Release();
    }

    InjectFailure("IMessage::CreateAttach", MAPI_E_NO_ACCESS);
    IAttach* made = reinterpret_cast<IAttach*>(1);
    int created = 0;
    EXPECT_EQ(MAPI_E_NO_ACCESS, OpenAttachmentByName(m.Get(), "new.bin", &made, true, &created));
    EXPECT_EQ(nullptr, made);
    EXPECT_EQ(0, created);
    winlayer::mapi::ClearFailures();
    EXPECT_EQ(1, AttachmentCount(m));
}

TEST_F(MapiTest, FileAttachmentIsReadInPieces) {
    std::string path = winlayer::test::MachineDir() + "/data.bin";
    std::string content(3000, 'q');
    FILE* f = std::fopen(path.c_str(), "w+b");
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    IMessagePtr m = NewMessage();
    EXPECT_EQ(S_OK, m.AddFileAttachment(f, "data.bin"));
    std::fclose(f);
    m.SaveChanges(KEEP_OPEN_READWRITE);
    ULONG size = 0;
    BYTE* bytes = ReadAttachmentByNumber(m.Get(), 0, &size);
    EXPECT_EQ(3000u, size);
    delete[] bytes;
}

TEST_F(MapiTest, RecipientsAndSendingACopy) {
    winlayer::mapi::SetContacts({{"Ann", "SMTP", "ann@example.org"}});
    IMessagePtr m = NewMessage("to send");
    std::unique_ptr<CRecipientArray> none(m.rawGetRecipients());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(MAPI_E_NO_SUPPORT,
              m.AddRecipient(nullptr, "Ann", "ann@example.org", "SMTP", false, MAPI_TO));
    EXPECT_EQ(S_OK,
              m.AddRecipient(session->Get(), "Ann", "ann@example.org", "SMTP", false, MAPI_CC));
    std::unique_ptr<CRecipientArray> one(m.rawGetRecipients());
    ASSERT_EQ(1u, one->size());
    EXPECT_EQ("ann@example.org", (*one)[0]->emailAddress);
    EXPECT_EQ(MAPI_CC, (*one)[0]->recipientType);

    IMessagePtr copy(m.SendCopyTo(session->Get(), "Bob", "bob@example.org", "SMTP", false, false));
    std::unique_ptr<CRecipientArray> copied(copy.rawGetRecipients());
    ASSERT_EQ(1u, copied->size());
    EXPECT_EQ("bob@example.org", (*copied)[0]->emailAddress);
    EXPECT_EQ("to send", copy.GetStringProp(PR_SUBJECT));

    // A recipient that cannot be added stops the send before anything is submitted.
    InjectFailure("IMessage::ModifyRecipients", MAPI_E_NO_ACCESS, 0, -1, 1);
    winlayer::mapi::StartRecording();
    EXPECT_MAPI_THROW(m.SendCopyTo(session->Get(), "Bob", "bob@example.org", "SMTP", false, true),
                      MAPI_E_NO_ACCESS, "");
    for (const std::string& call : Calls()) EXPECT_NE("IMessage::SubmitMessage", call);
    winlayer::mapi::StopRecording();
    winlayer::mapi::ClearFailures();
    InjectFailure("IMessage::GetRecipientTable", MAPI_E_CALL_FAILED);
    EXPECT_MAPI_THROW(m.rawGetRecipients(), MAPI_E_CALL_FAILED, "IMessagePtr::rawGetRecipients");
}

TEST_F(MapiTest, ContactLinksSaveAndLoad) {
    IMessagePtr a = NewMessage(), b = NewMessage();
    a.SetStringProp(PR_DISPLAY_NAME, "Ann");
    b.SetStringProp(PR_DISPLAY_NAME, "Bob");
    std::string longKey(200, 'k'), okKey(127, 'o');
    SBinary k1{200, reinterpret_cast<LPBYTE>(longKey.data())};
    SBinary k2{127, reinterpret_cast<LPBYTE>(okKey.data())};
    a.SetBinaryProp(PR_SEARCH_KEY, &k1);
    b.SetBinaryProp(PR_SEARCH_KEY, &k2);
    a.SaveChanges(KEEP_OPEN_READWRITE);
    b.SaveChanges(KEEP_OPEN_READWRITE);

    IMessagePtr target = NewMessage();
    CContactLinkList empty;
    CContactLinkList none;
    none.Load(target.Get());
    EXPECT_EQ(0u, none.count);
    CContactLinkList list;
    list.AddContact(a.Get());
    list.AddContact(b.Get());
    list.Save(target.Get());
    ULONG nameTag = target.GetIDFromName(&PSETID_Common, kPidLidContactLinkName, PT_STRING8, 0);
    EXPECT_EQ("Ann; Bob", target.GetStringProp(nameTag));

    CContactLinkList loaded;
    loaded.Load(target.Get());
    ASSERT_EQ(2u, loaded.count);
    EXPECT_EQ("Ann", loaded.links[0]->name);
    EXPECT_EQ(16u, loaded.links[0]->searchKey.cb);  // saved as 16 zero bytes
    EXPECT_EQ(127u, loaded.links[1]->searchKey.cb);
    EXPECT_EQ(list.links[1]->entryId.cb, loaded.links[1]->entryId.cb);
    EXPECT_EQ(0, std::memcmp(list.links[1]->entryId.lpb, loaded.links[1]->entryId.lpb,
                             loaded.links[1]->entryId.cb));
    EXPECT_EQ(0x0AAA42FEu, loaded.links[1]->linkWords[1]);
    EXPECT_EQ(0x00510000u, loaded.links[1]->lastWord);

    IMessagePtr blank = NewMessage();
    empty.Save(blank.Get());
    ULONG entryTag = blank.GetIDFromName(&PSETID_Common, kPidLidContactLinkEntry, PT_BINARY, 0);
    EXPECT_EQ(8u, blank.GetBinaryProp(entryTag).cb);
}

}  // namespace

#include "Fakes.h"

namespace {

TEST(ReadAttachmentByNumber, ReadsInPiecesAndReportsWhatArrived) {
    struct Case {
        ULONGLONG claimed;
        ULONG actual, piece;
        bool read;
        ULONG size;
    } cases[] = {
        {100, 100, 7, true, 100},  // many short reads
        {100, 30, 10, true, 30},   // the stream ends early
        {ULONGLONG(kMaxAttachmentRead) + 1, 10, 10, false, 0},
        {0x100000010ull, 10, 10, false, 0},  // beyond 32 bits
    };
    for (const Case& c : cases) {
        ComHold<IMessage> m(new ShortMessage(c.claimed, c.actual, c.piece));
        ULONG size = 99;
        BYTE* data = ReadAttachmentByNumber(m.get(), 0, &size);
        EXPECT_EQ(c.read, data != nullptr) << c.claimed;
        EXPECT_EQ(c.size, size) << c.claimed;
        delete[] data;
    }
}

}  // namespace
