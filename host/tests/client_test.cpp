/*
 * Drives a client started through the fixture. It lists and finds the folders of the profile the
 * client makes, delivers raw mails with Deliver, and reads them back with ListFolders, FindFolder,
 * ListMessages, OpenById and ShowMessage. With a test extension registered, its recorded calls
 * show which deliveries were announced as newmail batches and with what subjects. Two tests reach
 * the running client from outside, through the automation object found by its ProgID and through
 * the session's PrepareForm and ShowForm, then look for the message window with the window driver.
 * Every test here calls StartClient before using the client; option changes such as loadExtensions
 * are made before that call.
 */
#include <msoutl.h>
#include <winlayer/com.h>
#include <winlayer/driver.h>

#include <thread>

#include "fixture.h"

namespace {

using clienttest::ClientTest;
using clienttest::Contains;
using clienttest::SimpleMail;

TEST_F(ClientTest, ProfileIsCreatedOnFirstStartAndReused) {
    StartClient();
    std::vector<mailclient::FolderListing> folders;
    ASSERT_EQ(S_OK, mailclient::ListFolders(client->Store(), &folders));
    std::vector<std::string> names;
    for (const auto& f : folders) names.push_back(f.path);
    // The four default folders come in this order under their German names; the last name's byte
    // is store text in the store's code page, not UTF-8, as FolderListing paths are.
    EXPECT_EQ((std::vector<std::string>{"Posteingang", "Postausgang", "Gesendete Objekte",
                                        "Gel\xF6schte Objekte"}),
              names);
    mailclient::Bytes inbox;
    // A lower-case path still finds the inbox because FindFolder compares names
    // case-insensitively; the id found must equal the client's own inbox id.
    ASSERT_EQ(S_OK, mailclient::FindFolder(client->Store(), "posteingang", &inbox));
    EXPECT_EQ(client->InboxId(), inbox);
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("kept")}));
    // Stopping and starting again must reopen the same profile: the one message delivered before
    // the stop is the only inbox message afterwards, so the second start made no fresh profile.
    client->Stop();
    StartClient();
    ASSERT_EQ(1u, Inbox().size());
    EXPECT_EQ("kept", Inbox()[0].subject);
}

// Each attachment with its type and the size of its data: from its MIME
// tag, else from its name (as an extension adds one), else unknown.
TEST_F(ClientTest, ShowNamesEachAttachmentsTypeAndOwnSize) {
    // Set before StartClient, so this start loads no extensions.
    options.loadExtensions = false;
    StartClient();
    std::string mail =
        "From: a@example.com\nSubject: s\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nHallo\n"
        "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\n"
        "%PDF-1\n--b--\n";
    mailclient::DeliveryReport report;
    ASSERT_EQ(S_OK, client->Deliver({mail}, &report));
    IUnknown* unk = nullptr;
    // The delivered message is reopened with MAPI_MODIFY to give it two more attachments; the
    // IUnknown out-parameter holds the message object, cast through void*.
    ASSERT_EQ(S_OK, mailclient::OpenById(client->Store(), report.entryIds[0], MAPI_MODIFY, &unk));
    auto* message = static_cast<IMessage*>(static_cast<void*>(unk));
    // The 113 bytes differ from the PDF's 6, so each expected line checks that attachment's own
    // size rather than one shared size.
    const std::string html(113, 'h');
    // Neither attachment gets a MIME tag: message.html must take its type from the name's
    // extension, and daten, with no extension, falls to application/octet-stream.
    for (const char* name : {"message.html", "daten"}) {
        ULONG num = 0;
        LPATTACH attach = nullptr;
        ASSERT_EQ(S_OK, message->CreateAttach(nullptr, 0, &num, &attach));
        SPropValue v[2] = {};
        v[0].ulPropTag = PR_ATTACH_LONG_FILENAME;
        v[0].Value.lpszA = const_cast<char*>(name);
        v[1].ulPropTag = PR_ATTACH_DATA_BIN;
        v[1].Value.bin.cb = static_cast<ULONG>(html.size());
        v[1].Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(html.data()));
        ASSERT_EQ(S_OK, attach->SetProps(2, v, nullptr));
        ASSERT_EQ(S_OK, attach->SaveChanges(0));
        attach->Release();
    }
    // Each attachment's SaveChanges commits it into the message; the message's own SaveChanges
    // then commits the message, and only after it does ShowMessage read all three.
    ASSERT_EQ(S_OK, message->SaveChanges(0));
    message->Release();
    std::string shown;
    ASSERT_EQ(S_OK, mailclient::ShowMessage(client->Store(), report.entryIds[0], &shown));
    // The PDF's 6 bytes are its data %PDF-1 without the line end that comes right before the
    // closing boundary.
    for (const char* line : {"Attachment: a.pdf (application/pdf, 6 bytes)\n",
                             "Attachment: message.html (text/html, 113 bytes)\n",
                             "Attachment: daten (application/octet-stream, 113 bytes)\n"})
        EXPECT_NE(std::string::npos, shown.find(line)) << line << shown;
}

TEST_F(ClientTest, DeliveryWhileRunningReachesTheExtensionInOneBatch) {
    RegisterTestExtension();
    StartClient();
    mailclient::DeliveryReport report;
    // Three messages in a single Deliver call make one delivery batch.
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("one"), SimpleMail("two"), SimpleMail("three")},
                                    &report));
    EXPECT_EQ(3u, report.messages);
    ASSERT_TRUE(client->WaitForNotifications());
    auto calls = Calls();
    // The newmail line must count all three, and the three lines after it must be their subjects
    // in delivery order, so the extension heard one notification for the batch.
    int at = clienttest::IndexOf(calls, "newmail 3");
    ASSERT_GE(at, 0);
    EXPECT_EQ((std::vector<std::string>{"  subject one", "  subject two", "  subject three"}),
              std::vector<std::string>(calls.begin() + at + 1, calls.begin() + at + 4));
    auto inbox = Inbox();
    ASSERT_EQ(3u, inbox.size());
    // The inbox lists the messages in delivery order: its second row carries the entry id reported
    // for the second message.
    EXPECT_EQ(report.entryIds[1], inbox[1].entryId);
    EXPECT_EQ("Sender", inbox[1].sender);
}

TEST_F(ClientTest, ABatchIsDeliveredWholeOrNotAtAll) {
    RegisterTestExtension();
    StartClient();
    // The second message's save fails: the first is not kept either.
    winlayer::mapi::InjectFailure("IMAPIProp::SaveChanges", MAPI_E_DISK_ERROR, 0, 1, 1);
    EXPECT_EQ(MAPI_E_DISK_ERROR,
              client->Deliver({SimpleMail("a"), SimpleMail("b"), SimpleMail("c")}));
    // Failures are cleared before the next delivery, so the delivery of d below saves normally.
    winlayer::mapi::ClearFailures();
    ASSERT_TRUE(client->WaitForNotifications());
    EXPECT_TRUE(Inbox().empty());
    EXPECT_FALSE(Contains(Calls(), "newmail 3"));
    // A later delivery still works and is announced as a batch of one.
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("d")}));
    ASSERT_TRUE(client->WaitForNotifications());
    EXPECT_EQ(1u, Inbox().size());
    EXPECT_TRUE(Contains(Calls(), "newmail 1"));
}

TEST_F(ClientTest, MailDeliveredElsewhereIsNoNewMailAndAGoneFolderIsSaidSo) {
    RegisterTestExtension();
    StartClient();
    IMAPIFolder* inbox = nullptr;
    ASSERT_EQ(S_OK, mailclient::OpenById(client->Store(), client->InboxId(), MAPI_BEST_ACCESS,
                                         reinterpret_cast<IUnknown**>(&inbox)));
    IMAPIFolder* junk = nullptr;
    // A subfolder Junk of the inbox, found below by the path Posteingang/Junk.
    ASSERT_EQ(S_OK, inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Junk"), nullptr,
                                        nullptr, 0, &junk));
    junk->Release();
    mailclient::DeliveryTarget target;
    ASSERT_EQ(S_OK, mailclient::FindFolder(client->Store(), "Posteingang/Junk", &target.folder));
    // A DeliveryTarget with a folder puts the message there instead of the inbox.
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("junk")}, nullptr, target));
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("inbox")}));
    ASSERT_TRUE(client->WaitForNotifications());
    // Only the inbox's message is announced.
    auto calls = Calls();
    EXPECT_TRUE(Contains(calls, "  subject inbox"));
    EXPECT_FALSE(Contains(calls, "  subject junk"));
    std::vector<mailclient::MessageListing> inJunk;
    // The junk message was stored in its folder; it was only left out of the announcement.
    ASSERT_EQ(S_OK, mailclient::ListMessages(client->Store(), target.folder, &inJunk));
    ASSERT_EQ(1u, inJunk.size());
    EXPECT_EQ("junk", inJunk[0].subject);

    // The folder goes after it was looked up.
    ASSERT_EQ(S_OK, inbox->DeleteFolder(static_cast<ULONG>(target.folder.size()),
                                        reinterpret_cast<LPENTRYID>(target.folder.data()), 0,
                                        nullptr, DEL_FOLDERS | DEL_MESSAGES));
    inbox->Release();
    // The stale target, looked up before the deletion, now makes Deliver fail with
    // MAPI_E_OBJECT_DELETED.
    EXPECT_EQ(MAPI_E_OBJECT_DELETED, client->Deliver({SimpleMail("late")}, nullptr, target));
}

// Invokes a member with arguments given first to last.
HRESULT Call(IDispatch* d, DISPID id, std::vector<VARIANT> args, VARIANT* result,
             WORD flags = DISPATCH_METHOD) {
    // IDispatch::Invoke expects positional arguments last to first in rgvarg, so the list is
    // reversed: Call(d, id, {a, b}) passes b at index 0 and a at index 1.
    std::reverse(args.begin(), args.end());
    // No named arguments: only the positional count is given.
    DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    // result is initialised before Invoke, so callers may clear it even after a failed call.
    VariantInit(result);
    return d->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

// Builds a BSTR VARIANT from UTF-8 text; the caller owns the string and frees it with
// VariantClear.
VARIANT Text(const std::string& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // SysAllocStringLen takes the UTF-16 length explicitly, so any embedded NUL is kept rather
    // than ending the string.
    std::u16string w = winlayer::com::Utf8ToUtf16(s);
    v.bstrVal =
        SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.c_str()), static_cast<UINT>(w.size()));
    return v;
}

TEST_F(ClientTest, AutomationDisplaysAMessageInAWindowOfTheClient) {
    StartClient();
    mailclient::DeliveryReport report;
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("Angebot", "Der Text der Nachricht\n")}, &report));
    CLSID clsid;
    // This ProgID resolves only while a client runs, as the last check of the test shows.
    ASSERT_EQ(S_OK, CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(u"Outlook.Application"), &clsid));
    MULTI_QI qi{&IID_IDispatch, nullptr, S_OK};
    // CLSCTX_LOCAL_SERVER asks for an object in another process, and the single MULTI_QI entry
    // asks for IDispatch.
    ASSERT_EQ(S_OK, CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, &qi));
    IDispatch* app = nullptr;
    // The interface is queried again as _Application, and the first pointer is released at once.
    ASSERT_EQ(S_OK, qi.pItf->QueryInterface(IID__Application, reinterpret_cast<void**>(&app)));
    qi.pItf->Release();

    VARIANT ns, item, none;
    VARIANT mapi = Text("MAPI");
    ASSERT_EQ(S_OK, Call(app, DISPID_APPLICATION_GETNAMESPACE, {mapi}, &ns));
    ASSERT_EQ(VT_DISPATCH, ns.vt);
    VARIANT other = Text("OTHER");
    // Only the namespace type MAPI is accepted; any other name gives DISP_E_EXCEPTION.
    EXPECT_EQ(DISP_E_EXCEPTION, Call(app, DISPID_APPLICATION_GETNAMESPACE, {other}, &none));
    VARIANT itemId = Text(mailclient::HexText(report.entryIds[0]));
    VARIANT storeId = Text(mailclient::HexText(client->StoreId()));
    // GetItemFromID takes the item's entry id, then the store id, both as HexText strings; Call
    // reverses them for Invoke.
    ASSERT_EQ(S_OK, Call(ns.pdispVal, DISPID_NAMESPACE_GETITEMFROMID, {itemId, storeId}, &item));
    // 00 is valid hex for one byte but names no message, so the lookup raises an exception.
    VARIANT bad = Text("00");
    EXPECT_EQ(DISP_E_EXCEPTION,
              Call(ns.pdispVal, DISPID_NAMESPACE_GETITEMFROMID, {bad, storeId}, &none));
    IDispatch* mail = nullptr;
    ASSERT_EQ(S_OK, item.pdispVal->QueryInterface(IID__MailItem, reinterpret_cast<void**>(&mail)));
    VARIANT modal;
    VariantInit(&modal);
    modal.vt = VT_I4;
    modal.lVal = 0;
    // Display with 0 asks for a modeless window, so the call returns and the window is looked for
    // afterwards.
    ASSERT_EQ(S_OK, Call(mail, DISPID_MAILITEM_DISPLAY, {modal}, &none));

    winlayer::driver::Query q;
    q.className = mailclient::kMessageWindowClass;
    // WaitFor waits up to 5000 ms for a window of the client's message-window class and returns
    // null if none appears.
    HWND shown = winlayer::driver::WaitFor(q, 5000);
    ASSERT_NE(nullptr, shown);
    auto info = winlayer::driver::Describe(shown);
    // The caption is the subject followed by - Nachricht.
    EXPECT_EQ("Angebot - Nachricht", info.text);
    EXPECT_TRUE(info.visible);
    EXPECT_EQ(client->ThreadId(), info.thread);  // shown by the client's thread, not the caller's
    std::string text = winlayer::driver::Text(shown, mailclient::kMessageTextId);
    // The message text control holds the message with CRLF line ends.
    EXPECT_NE(std::string::npos, text.find("Subject: Angebot\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Der Text der Nachricht")) << text;

    for (VARIANT* v : {&mapi, &other, &itemId, &storeId, &bad, &ns, &item}) VariantClear(v);
    mail->Release();
    // Once the client is gone its objects answer with an error, and no
    // new object can be made.
    client->Stop();
    // mapi was cleared above, so it is built again for the call made after Stop.
    mapi = Text("MAPI");
    EXPECT_EQ(DISP_E_EXCEPTION, Call(app, DISPID_APPLICATION_GETNAMESPACE, {mapi}, &none));
    VariantClear(&mapi);
    app->Release();
    EXPECT_NE(S_OK, CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(u"Outlook.Application"), &clsid));
}

}  // namespace

namespace {

TEST_F(ClientTest, ShowFormShowsTheMessageLikeDisplay) {
    StartClient();
    mailclient::DeliveryReport report;
    ASSERT_EQ(S_OK, client->Deliver({SimpleMail("Formular")}, &report));
    IUnknown* unk = nullptr;
    ASSERT_EQ(S_OK,
              mailclient::OpenById(client->Store(), report.entryIds[0], MAPI_BEST_ACCESS, &unk));
    auto* message = static_cast<IMessage*>(static_cast<void*>(unk));
    ULONG token = 0;
    // PrepareForm gives a token for the message; the message can then be released, and ShowForm
    // finds it by that token.
    ASSERT_EQ(S_OK, client->Session()->PrepareForm(nullptr, message, &token));
    message->Release();
    // The message class is IPM.Note; the other arguments stay zero or null.
    ASSERT_EQ(S_OK,
              client->Session()->ShowForm(0, client->Store(), nullptr, nullptr, token, nullptr, 0,
                                          0, 0, 0, const_cast<char*>("IPM.Note")));
    winlayer::driver::Query q;
    q.className = mailclient::kMessageWindowClass;
    // Matching both the class and the caption shows ShowForm opened the same kind of message
    // window that Display opens, for this message.
    q.caption = "Formular - Nachricht";
    EXPECT_NE(nullptr, winlayer::driver::WaitFor(q, 5000));
}

}  // namespace
