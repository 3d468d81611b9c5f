// The rules file, sort folders by sender and the HTML step of the real
// library on the mail the client delivers: what lands where in the store.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "MailCompare.h"
#include "MapiPtr.h"
#include "TransferCodec.h"
#include "VantrelFixture.h"
#include "ZipBuilder.h"
#include "winlayer/dns_test_server.h"
#include "winlayer/driver.h"
#include "winlayer/resources.h"

namespace vantreltest {
namespace {

using Strings = std::vector<std::string>;

// Returns a sorted copy, so lists of subjects compare the same whatever order the store lists its
// messages in.
Strings Sorted(Strings s) {
    std::sort(s.begin(), s.end());
    return s;
}

// Each call encodes up to three input bytes, and the last group carries only what remains, so 7
// bytes go as 3, 3 and 1. The cursor and line count are carried from call to call. The buffer,
// sized at twice the input plus eight, is cut back to where the cursor stopped.
std::string Base64(const std::string& data) {
    std::string out(data.size() * 2 + 8, '\0');
    char* cursor = &out[0];
    int lines = 0;
    for (size_t i = 0; i < data.size(); i += 3)
        Base64EncodeGroup(reinterpret_cast<const unsigned char*>(data.data()) + i, &cursor, &lines,
                          static_cast<int>(std::min<size_t>(3, data.size() - i)));
    out.resize(static_cast<size_t>(cursor - out.data()));
    return out;
}

// A message as the client receives it; parts are whole MIME parts
// (headers, blank line, body) put into a multipart/mixed one.
struct RawMail {
    std::string subject;
    std::string from = "Sender <sender@example.com>";
    std::string to = "rcpt@example.com";
    std::string type = "text/plain";  // of a single-part body
    std::string body = "hello";
    Strings parts;
    std::string received;  // a Received line's text, when given

    // The header block has a fixed date, and the Received line comes first, only when received is
    // set. Without parts, the body goes out under type. With parts, each is framed by the b-b
    // boundary and the list is closed with --b-b--, so a part must not itself hold a b-b boundary
    // line.
    std::string Text() const {
        std::string head = (received.empty() ? "" : "Received: " + received + "\n") + "From: " + from + "\nTo: " + to + "\nSubject: " + subject +
                           "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\nMIME-Version: 1.0\n";
        if (parts.empty()) return head + "Content-Type: " + type + "\n\n" + body + "\n";
        std::string text = head + "Content-Type: multipart/mixed; boundary=\"b-b\"\n\n";
        for (const std::string& p : parts) text += "--b-b\n" + p + "\n";
        return text + "--b-b--\n";
    }
};

// The name goes into both the type's name parameter and the disposition's filename. The data is
// base64, so a binary archive passes through the text of the mail whole.
std::string AttachmentPart(const std::string& name, const std::string& data) {
    return "Content-Type: application/octet-stream; name=\"" + name +
           "\"\nContent-Disposition: attachment; filename=\"" + name +
           "\"\nContent-Transfer-Encoding: base64\n\n" + Base64(data);
}
std::string TextPart(const std::string& type, const std::string& text) {
    return "Content-Type: " + type + "\n\n" + text;
}
// This uses its own a-a boundary, distinct from the b-b of RawMail, so the alternative can sit as
// one part inside a multipart/mixed mail.
std::string Alternative(const std::string& plain, const std::string& html) {
    return "Content-Type: multipart/alternative; boundary=\"a-a\"\n\n--a-a\n" +
           TextPart("text/plain", plain) + "\n--a-a\n" + TextPart("text/html", html) + "\n--a-a--";
}

class RulesClientTest : public VantrelTest {
public:
    // Writes rules.inf in the extension directory exactly as given, CRLF line ends included, with
    // no zero byte added.
    void WriteRules(const std::string& text) { winlayer::test::WriteAll(extDir + "/rules.inf", text); }

    // Opens the message by the listing's entry ID with best access. A failed open is recorded but
    // does not stop the test, and the IMessagePtr takes over the returned object.
    IMessagePtr Open(const mailclient::MessageListing& m) {
        IUnknown* object = nullptr;
        EXPECT_EQ(mailclient::OpenById(client->Store(), m.entryId, MAPI_BEST_ACCESS, &object), S_OK);
        return IMessagePtr(reinterpret_cast<IMessage*>(object));
    }
    // The long names of a message's attachments with their data.
    std::vector<std::pair<std::string, std::string>> Attachments(IMessagePtr& message) {
        // In each row, column 0 is the attachment number used to read the data, and column 1 is
        // the long file name. The data is copied into a string by its length, so zero bytes
        // survive, and the buffer is then released with free.
        std::vector<std::pair<std::string, std::string>> out;
        IMAPITable* raw = nullptr;
        HrCheck(message->GetAttachmentTable(0, &raw));
        IMAPITablePtr table(raw);
        CRowSet rows(QueryAllRows(raw, 2, PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME));
        for (ULONG i = 0; i < rows.Count(); i++) {
            ULONG length = 0;
            BYTE* data = ReadAttachmentData(message, rows.GetProp(i, 0).GetLong(), &length);
            out.emplace_back(rows.GetProp(i, 1).GetString(), std::string(reinterpret_cast<char*>(data), length));
            free(data);
        }
        return out;
    }
    // The attachments (and the plain body) of a folder's one message.
    std::vector<std::pair<std::string, std::string>> OnlyMessagesAttachments(const std::string& folder,
                                                                             std::string* body = nullptr) {
        // The count is only expected, not asserted, so an empty folder yields no attachments and
        // the caller's own size check fails. With several messages, the first one listed is used.
        auto listed = Messages(folder);
        EXPECT_EQ(listed.size(), 1u);
        if (listed.empty()) return {};
        IMessagePtr message = Open(listed[0]);
        if (body) *body = message.GetBodyText();
        return Attachments(message);
    }
    // Neither PR_HTML nor PR_BODY_HTML can be read from the message.
    static void ExpectNoHtmlBody(IMessagePtr& message) {
        // Both tags are tried. Any buffer handed back is released, and a tag that unexpectedly
        // reads is printed in hex.
        for (ULONG tag : {PR_HTML, PR_BODY_HTML}) {
            SPropValue* v = nullptr;
            EXPECT_NE(HrGetOneProp(message.Get(), tag, &v), S_OK) << std::hex << tag;
            if (v) MAPIFreeBuffer(v);
        }
    }
    IMAPIFolderPtr Root() {
        // The added reference is the one the IMsgStorePtr owns, so wrapping the client's store
        // leaves the client's own reference in place.
        client->Store()->AddRef();
        IMsgStorePtr store(client->Store());
        return store._getIPMRoot();
    }
    static std::string StoredSetting(const char* name) {
        HKEY key = nullptr;
        // The markers "(no key)" and "(no value)" cannot be mistaken for a stored list, so a
        // failed read shows in the output of the check that uses it.
        if (RegOpenKeyA(HKEY_CURRENT_USER, SPINDREL_SETTINGS_KEY, &key) != ERROR_SUCCESS) return "(no key)";
        // The buffer starts zeroed and one byte is held back from the size, so a string stored
        // without a closing zero still ends inside the buffer.
        char buffer[4096] = {0};
        DWORD size = sizeof buffer - 1;
        LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? std::string(buffer) : "(no value)";
    }
};

TEST_F(RulesClientTest, TheRulesFileTakesMatchingMailIntoItsFolders) {
    Register();
    // Rules only: no Bayes filter, no blacklist zones.
    SetSetting("UseAutosort", 1);
    SetSetting("UseBayes", 0);
    SetSetting("UseBlacklist", 1);
    SetSetting("CreateLog", 1);
    // The file covers a comment line and spaces around key and value (Offers). It has one section
    // per kind of match: sender, recipient, subject, body, HTML part, attachment name and a name
    // inside a zip.
    WriteRules(
        "; rules of the test\r\n"
        "[News]\r\nfrom=news@\r\n"
        "[Boss Mail]\r\nto=*boss@work.*\r\n"
        "[Offers]\r\n  Subject  =  *CHEAP offer*  \r\n"
        "[Body]\r\nbody=*unsubscribe now*\r\n"
        "[Html]\r\nhtml=*<blink>*\r\n"
        "[Files]\r\nfile=*.exe\r\n"
        "[Zipped]\r\nzip=*.scr\r\n");
    // Only this archive holds a .scr entry, stored deflated beside a file in a subdirectory. The
    // harmless one holds just a .txt, so only the first may go to Zipped.
    std::string zipped = ZipBuilder().Add("docs/readme.txt", "read me").Add("screen.scr", "MZ", ZipBuilder::kDeflated).Finish();
    std::string harmless = ZipBuilder().Add("readme.txt", "read me", ZipBuilder::kDeflated).Finish();
    struct Case {
        RawMail mail;
        const char* folder;  // "" = stays in the inbox
    } cases[] = {
        {{.subject = "sender prefix", .from = "News Desk <news@letters.example>"}, "News"},
        {{.subject = "recipient address", .to = "Big Boss <boss@work.example>"}, "Boss Mail"},
        {{.subject = "a cheap offer today"}, "Offers"},
        {{.subject = "A CHEAP OFFER"}, ""},  // texts are matched as they stand
        {{.subject = "body text", .body = "Please unsubscribe now."}, "Body"},
        {{.subject = "html text", .parts = {Alternative("no tags here", "<html><blink>x</blink></html>")}}, "Html"},
        {{.subject = "plain names no tag", .body = "<blink> in the plain body"}, ""},
        {{.subject = "program", .parts = {TextPart("text/plain", "see"), AttachmentPart("SETUP.EXE", "MZ")}}, "Files"},
        {{.subject = "zipped program", .parts = {AttachmentPart("Archive.ZIP", zipped)}}, "Zipped"},
        {{.subject = "harmless zip", .parts = {AttachmentPart("archive.zip", harmless)}}, ""},
        // Two rules match: the first in the file takes it, once.
        {{.subject = "a cheap offer of news", .from = "news@letters.example"}, "News"},
        {{.subject = "nothing matches"}, ""},
    };
    StartClient();
    std::vector<std::string> mails;
    for (const Case& c : cases) mails.push_back(c.mail.Text());
    Deliver(mails);

    // Subjects are grouped by the folder they should reach, with "" as the inbox. News expects
    // two: the sender-prefix mail and the cheap offer of news, which also matches Offers.
    std::map<std::string, Strings> expected;
    for (const Case& c : cases) expected[c.folder].push_back(c.mail.subject);
    // Every rule folder and the inbox are checked, so a mail that is filed twice or into the wrong
    // place shows up as an extra subject.
    for (const char* folder : {"", "News", "Boss Mail", "Offers", "Body", "Html", "Files", "Zipped"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(FolderCount(folder), *folder ? 1u : 0u);  // rule folders lie under the top
        EXPECT_EQ(Sorted(Subjects(folder)), Sorted(expected[folder]));
    }
    // The copy keeps what the message held: its attachment reads back whole.
    auto attachments = OnlyMessagesAttachments("Zipped");
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].first, "Archive.ZIP");
    EXPECT_EQ(attachments[0].second, zipped);
    // The listed sender is the bare address from the From header, without the display name.
    EXPECT_EQ(Messages("Zipped")[0].senderAddress, "sender@example.com");
    EXPECT_TRUE(winlayer::MessageBoxes().empty());

    // The next start finds the rule folders and makes none twice.
    client.reset();
    StartClient();
    Deliver({RawMail{.subject = "again", .from = "news@letters.example"}.Text()});
    EXPECT_EQ(FolderCount("News"), 1u);
    // News held two mails before, so three means the new mail joined the existing folder rather
    // than a second one.
    EXPECT_EQ(Subjects("News").size(), 3u);
}

TEST_F(RulesClientTest, SortFoldersTakeMailOfTheirSendersFromTheRegistryList) {
    Register();
    SetSetting("UseAutosort", 1);
    SetSetting("UseBayes", 0);
    StartClient();
    // Two folders chosen by the user, with mail of their senders.
    IMAPIFolderPtr root = Root();
    // Opens the folder if it already exists and stores one message per sender, with that address
    // as sender. Returns the folder's entry ID in hex, the form the SortFolders list holds.
    auto folderWith = [&](const char* name, Strings senders) {
        IMAPIFolderPtr folder(root.CreateFolder(FOLDER_GENERIC, name, "", OPEN_IF_EXISTS));
        for (const std::string& s : senders) {
            IMessagePtr m(folder.CreateMessage(nullptr, 0));
            m.SetStringProp(PR_SUBJECT, ("from " + s).c_str());
            m.SetStringProp(PR_SENDER_EMAIL_ADDRESS, s.c_str());
            m.SaveChanges(0);
        }
        return folder.GetBinaryProp(PR_ENTRYID).ToHex();
    };
    std::string friends = folderWith("Friends", {"Ann@Example.org", "carl@example.org"});
    std::string family = folderWith("Family", {"ann@example.org", "mum@example.org"});
    // A folder deleted since it was chosen.
    std::string gone = folderWith("Gone", {"old@example.org"});
    {
        mailclient::Bytes id;
        // Gone's ID is looked up again and the folder is deleted, so the list below names an entry
        // that no longer opens.
        ASSERT_EQ(mailclient::FindFolder(client->Store(), "Gone", &id), S_OK);
        ASSERT_EQ(root->DeleteFolder(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), 0,
                                     nullptr, DEL_MESSAGES),
                  S_OK);
    }
    // The root is released before the client, so no folder reference outlives the store it came
    // from.
    root = IMAPIFolderPtr();
    client.reset();
    // The stored list, with two separators in a row.
    std::string list = friends + ";;" + gone + ";" + family;
    // Stored while no client runs, so the next start reads the list with its empty entry and its
    // stale ID.
    SetSetting("SortFolders", list);
    StartClient();
    Deliver({RawMail{.subject = "ann", .from = "Ann <ANN@EXAMPLE.ORG>"}.Text(),
             RawMail{.subject = "mum", .from = "mum@example.org"}.Text(),
             RawMail{.subject = "old", .from = "old@example.org"}.Text(),
             RawMail{.subject = "stranger", .from = "who@example.net"}.Text()});
    // The first folder that holds the sender takes the mail.
    EXPECT_EQ(Sorted(Subjects("Friends")), (Strings{"ann", "from Ann@Example.org", "from carl@example.org"}));
    EXPECT_EQ(Sorted(Subjects("Family")), (Strings{"from ann@example.org", "from mum@example.org", "mum"}));
    // The deleted folder was dropped from the list: its sender is no one's.
    EXPECT_EQ(Sorted(Subjects()), (Strings{"old", "stranger"}));
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
    // Saved at the end, the list no longer holds the deleted folder.
    client.reset();
    std::string saved = StoredSetting("SortFolders");
    // Accepts either the list as written or the list with the empty and deleted entries dropped.
    EXPECT_TRUE(saved == list || saved == friends + ";" + family) << saved;
}

TEST_F(RulesClientTest, TheHtmlStepOnNewMailWhenAutomaticFilteringIsOff) {
    // Automatic filtering is off, so only the HTML settings act on new mail. The log is on for the
    // per-message check at the end.
    Register();
    SetSetting("UseAutosort", 0);
    SetSetting("RemoveHTML", 1);
    SetSetting("RemoveHTMLPicture", 1);
    SetSetting("RemoveHTMLScrip", 1);
    SetSetting("CreateLog", 1);
    const std::string script = "<html><body><script>run()</script>Hi</body></html>";
    const std::string picture = "<html><body><img src=\"a.png?track=1\">Hi</body></html>";
    // The notice must stand at the very start of the plain body, with its line ends exactly as
    // written here.
    const char kNotice[] = "Message contains a script\n\r\n\r";
    // An RTF body whose fromhtml header wraps HTML. The expectations show the step attaching that
    // HTML as message.html and the whole RTF as message.rtf.
    const std::string rtf = "{\\rtf1\\ansi\\fromhtml1 <html><script>x()</script></html>}";
    // By the cases, a script, or a picture whose src holds a question mark, makes the HTML an
    // attachment. A picture without one, a script tag in capitals and plain text leave no
    // attachments. Only the two script cases get the notice.
    struct Case {
        RawMail mail;
        Strings attached;  // names of the attachments made
        std::string html;  // found in the attached HTML
        bool notice;
    } cases[] = {
        {{.subject = "html only with a script", .type = "text/html", .body = script}, {"message.html"}, script, true},
        {{.subject = "multipart with a picture", .parts = {Alternative("Hi", picture)}}, {"message.html"}, picture, false},
        {{.subject = "html inside the rtf body", .type = "text/rtf", .body = rtf},
         {"message.html", "message.rtf"}, "<script>x()</script>", true},
        {{.subject = "picture without a question mark", .type = "text/html", .body = "<html><img src=a.png></html>"}, {}, "", false},
        {{.subject = "script in capitals", .type = "text/html", .body = "<html><SCRIPT>x</SCRIPT></html>"}, {}, "", false},
        {{.subject = "plain text", .body = "just text"}, {}, "", false},
    };
    StartClient();
    std::vector<std::string> mails;
    for (const Case& c : cases) mails.push_back(c.mail.Text());
    Deliver(mails);
    auto stored = Messages();
    // Every case is still in the inbox, since no filtering moves mail in this test.
    ASSERT_EQ(stored.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mail.subject);
        // Each case is found by subject, because the store's order need not follow delivery order.
        auto m = std::find_if(stored.begin(), stored.end(), [&](auto& s) { return s.subject == c.mail.subject; });
        ASSERT_NE(m, stored.end());
        IMessagePtr message = Open(*m);
        auto attachments = Attachments(message);
        Strings names;
        for (const auto& a : attachments) names.push_back(a.first);
        EXPECT_EQ(names, c.attached);
        // Checked only when something was attached. The expected HTML is found in the first
        // attachment: the whole page for the HTML bodies, and just the script for the RTF case.
        if (!attachments.empty()) EXPECT_NE(attachments[0].second.find(c.html), std::string::npos) << attachments[0].second;
        // An rfind at position 0 tests that the second attachment begins with the RTF that was
        // sent.
        if (attachments.size() == 2) EXPECT_EQ(attachments[1].second.rfind(rtf, 0), 0u);  // the stored RTF
        // The HTML went into the attachment: the message keeps no HTML body.
        if (!attachments.empty()) ExpectNoHtmlBody(message);
        std::string body = message.GetBodyText();
        // The same begins-with test: the notice must lead the body exactly when the case expects
        // it.
        EXPECT_EQ(body.rfind(kNotice, 0) == 0, c.notice) << body;
        // Every message had its log block, the plain one too.
        EXPECT_NE(LogText().find("Message: " + c.mail.subject + "\n"), std::string::npos);
    }
}

TEST_F(RulesClientTest, JunkLosesItsHtmlBeforeItsCopyGoesToTheJunkFolder) {
    // After local training and the filter settings, the body full of junk words sends the mail to
    // the junk folder. RemoveHTMLJunk has its HTML turned into an attachment on the way.
    Register();
    TrainLocal();
    FilterSettings();
    SetSetting("RemoveHTML", 1);
    SetSetting("RemoveHTMLJunk", 1);
    StartClient();
    std::string html = "<html><body><script>x()</script>cheap pills casino winner lottery viagra offer</body></html>";
    Deliver({RawMail{.subject = "junk", .type = "text/html", .body = html}.Text()});
    std::string body;
    auto attachments = OnlyMessagesAttachments("Posteingang - Junk", &body);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].first, "message.html");
    // The junk branch moves without the tests, so no script notice.
    EXPECT_EQ(body.find("Message contains a script"), std::string::npos);
    EXPECT_TRUE(Subjects().empty());
    auto junk = Messages("Posteingang - Junk");
    ASSERT_EQ(junk.size(), 1u);
    IMessagePtr copy = Open(junk[0]);
    // The message in the junk folder keeps neither HTML property.
    ExpectNoHtmlBody(copy);
}

}  // namespace
}  // namespace vantreltest

namespace vantreltest {
namespace {

namespace drv = winlayer::driver;

// The names a DNS server was asked for, each answered "no such name".
class DnsQueries {
public:
    // Each datagram is parsed for its question name and answered at once.
    DnsQueries()
        : server([this](const std::string& query) {
              // A DNS header is 12 bytes. Anything shorter than that plus a one-byte name and the
              // four bytes of type and class gets an empty reply.
              if (query.size() < 17) return std::string();
              std::string name;
              // From byte 12 the name is a run of labels, each a length byte followed by that many
              // bytes, and a zero byte ends it. For example, lengths 1, 1, 1, 2, 6, 4 with their
              // texts join to 1.0.0.10.zone-a.test.
              for (size_t i = 12; i < query.size() && query[i] != 0; i += 1 + static_cast<unsigned char>(query[i]))
                  name += (name.empty() ? "" : ".") + query.substr(i + 1, static_cast<unsigned char>(query[i]));
              {
                  // The lock keeps the handler's append and Take from touching names at the same
                  // time.
                  std::lock_guard<std::mutex> g(lock);
                  names.push_back(name);
              }
              // The reply echoes the query, so its ID and question match what was sent.
              std::string reply = query;
              reply[2] = static_cast<char>(reply[2] | 0x80);  // a response
              reply[3] = static_cast<char>(0x83);              // recursion available, no such name
              return reply;
          }) {
        // Points the client's lookups at this responder's port.
        winlayer::test::UseDnsServer(server.Port(), 1000, 1);
    }
    // Sorted and then cleared, so each check sees only the names asked since the previous one, in
    // a fixed order.
    Strings Take() {
        std::lock_guard<std::mutex> g(lock);
        Strings out = Sorted(names);
        names.clear();
        return out;
    }

private:
    std::mutex lock;
    Strings names;
    // Declared after lock and names, so it is built after them and destroyed before them, and its
    // handler never outlives them.
    winlayer::test::UdpResponder server;
};

TEST_F(RulesClientTest, TheRulesEditedFromTheSettingsDialogAreInForceAtOnce) {
    constexpr int kMainWindow = 4027, kSettingsButton = 4075, kSettingsDialog = 4032, kEditRules = 4081,
                  kRulesEditor = 4036, kRulesText = 4057;
    Register();
    SetSetting("UseAutosort", 1);
    SetSetting("UseBayes", 0);
    SetSetting("UseBlacklist", 1);
    // Two blacklist zones and an Old rule. WriteRules adds no closing zero byte, which the editor
    // check relies on.
    const std::string original = "[blacklist]\r\nzone-a.test\r\nzone-b.test\r\n[Old]\r\nsubject=*old*\r\n";
    WriteRules(original);
    DnsQueries dns;
    const std::string received = "from host1 (host1 [10.0.0.1]) by mx";
    StartClient();
    Deliver({RawMail{.subject = "an old one", .received = received}.Text()});
    EXPECT_EQ(Subjects("Old"), Strings{"an old one"});
    EXPECT_EQ(dns.Take(), (Strings{"1.0.0.10.zone-a.test", "1.0.0.10.zone-b.test"}));

    // The menu item, the main window's settings button, "Filter bearbeiten".
    drv::Activate();
    // The UI language is switched so the dialogs show the German texts checked below. It is set
    // back to 0 before the driver is released.
    winlayer::SetUILanguage(1031);
    auto exts = client->Extensions();
    // The extension must have registered exactly two commands; the second one opens the main
    // window.
    ASSERT_TRUE(exts.size() == 1 && exts[0].commands.size() == 2);
    ASSERT_TRUE(drv::ChooseMenu(client->MainWindow(), exts[0].commands[1]));
    HWND main = drv::WaitForDialog(kMainWindow);
    ASSERT_TRUE(main && drv::Click(main, kSettingsButton));
    HWND settings = drv::WaitForDialog(kSettingsDialog);
    ASSERT_TRUE(settings && drv::Click(settings, kEditRules));
    HWND editor = drv::WaitForDialog(kRulesEditor);
    ASSERT_TRUE(editor);
    EXPECT_EQ(drv::Describe(editor).text, "Regeln \xE4ndern");
    // Written by another program (no zero byte at the end): shown whole.
    EXPECT_EQ(drv::Text(editor, kRulesText), original);
    const std::string edited = "[blacklist]\r\nzone-b.test\r\n[New]\r\nsubject=*new*\r\n";
    drv::SetText(editor, kRulesText, edited);
    ASSERT_TRUE(drv::Click(editor, IDOK));
    EXPECT_TRUE(drv::RunUntil([&] { return !drv::FindDialog(kRulesEditor); }));
    // Once saved by the editor, the file holds the edited text followed by one zero byte.
    EXPECT_EQ(winlayer::test::ReadAll(extDir + "/rules.inf"), edited + '\0');
    // Cancelling the settings after the editor's OK leaves the rules file as the editor wrote it.
    ASSERT_TRUE(drv::Click(settings, IDCANCEL));
    ASSERT_TRUE(drv::PressKey(main, VK_ESCAPE));
    EXPECT_TRUE(drv::RunUntil([&] { return !drv::FindDialog(kMainWindow); }));
    winlayer::SetUILanguage(0);
    drv::Deactivate();

    // A zone removed is no longer asked, one listed once is asked once.
    Deliver({RawMail{.subject = "a new one", .received = received}.Text(), RawMail{.subject = "another old one"}.Text()});
    // Only the new mail has a Received line, so the one zone left is asked once. The mail without
    // that line causes no lookup.
    EXPECT_EQ(dns.Take(), Strings{"1.0.0.10.zone-b.test"});
    EXPECT_EQ(Subjects("New"), Strings{"a new one"});
    // With the Old rule gone, the second old mail stays in the inbox, while the first keeps its
    // folder.
    EXPECT_EQ(Subjects("Old"), Strings{"an old one"});
    EXPECT_EQ(Subjects(), Strings{"another old one"});
    EXPECT_TRUE(winlayer::MessageBoxes().empty());
}

}  // namespace
}  // namespace vantreltest
