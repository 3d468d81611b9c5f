#include <gtest/gtest.h>

#include <map>
#include <string>

#include "HtmlStep.h"
#include "MailCompare.h"
#include "RulesFixture.h"
#include "WordDatabase.h"
#include "ZipBuilder.h"

namespace {

class HtmlStepTest : public RulesTest {
public:
    // name -> data of the message's attachments, read back from the store.
    std::map<std::string, std::string> Attachments(const CBinary& id) {
        IMessagePtr m = Reopen(id);
        std::map<std::string, std::string> out;
        IMAPITable* raw = nullptr;
        EXPECT_EQ(S_OK, m->GetAttachmentTable(0, &raw));
        IMAPITablePtr table(raw);
        CRowSet rows(QueryAllRows(raw, 2, PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME));
        for (ULONG i = 0; i < rows.Count(); i++) {
            ULONG length = 0;
            BYTE* data = ReadAttachmentData(m, static_cast<ULONG>(rows.GetProp(i, 0).GetLong()), &length);
            out[rows.GetProp(i, 1).GetString()] = std::string(reinterpret_cast<char*>(data), length);
            free(data);
        }
        return out;
    }
    // A message with the plain body "plain text" and the HTML, through the
    // step; its entry identifier.
    CBinary MoveHtmlOf(const std::string& html, bool junk, const CHtmlStepSettings& settings) {
        TestMail mail;
        mail.body = "plain text";
        mail.html = html;
        IMessagePtr m = Make(mail);
        CBinary id = m.GetBinaryProp(PR_ENTRYID);
        MoveHtmlToAttachment(m, junk, settings);
        return id;
    }
};

// Writes bytes (zero bytes included) as the message's RTF body.
void WriteRtfBytes(IMessagePtr& m, const std::string& rtf) {
    IStream* compressed = nullptr;
    ASSERT_EQ(S_OK, m->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_WRITE,
                                    MAPI_CREATE | MAPI_MODIFY,
                                    reinterpret_cast<IUnknown**>(&compressed)));
    IStream* text = nullptr;
    ASSERT_EQ(S_OK, WrapCompressedRTFStream(compressed, MAPI_MODIFY, &text));
    ULONG written = 0;
    EXPECT_EQ(S_OK, text->Write(rtf.data(), static_cast<ULONG>(rtf.size()), &written));
    EXPECT_EQ(S_OK, text->Commit(0));
    text->Release();
    EXPECT_EQ(S_OK, compressed->Commit(0));
    compressed->Release();
    m.SaveChanges(KEEP_OPEN_READWRITE);
}

constexpr const char* kNotice = "Message contains a script\n\r\n\r";

TEST_F(HtmlStepTest, TheSwitchesDecideWhenTheHtmlIsMoved) {
    const std::string picture = "<html><img src=\"x.gif?id=7\"></html>";
    const std::string pictureNoQuery = "<html><img src=\"x.gif\"></html>";
    const std::string script = "<html><script>run()</script></html>";
    const std::string capitals = "<html><SCRIPT>run()</SCRIPT></html>";
    CHtmlStepSettings all{true, true, true, true};
    struct {
        const char* what;
        std::string html;
        CHtmlStepSettings settings;
        bool junk;
        bool moved;
        bool notice;
    } cases[] = {
        {"the step is off", picture, {false, true, true, true}, true, false, false},
        {"a picture with a literal '?'", picture, {true, true, false, false}, false, true, false},
        {"a picture without '?'", pictureNoQuery, {true, true, false, false}, false, false, false},
        {"pictures are not asked for", picture, {true, false, true, false}, false, false, false},
        {"a script", script, {true, false, true, false}, false, true, true},
        {"a script in capitals is not found", capitals, {true, true, true, false}, false, false, false},
        {"junk is moved without the tests and without notice", script, all, true, true, false},
        {"good mail with the junk switch", pictureNoQuery, all, false, false, false},
    };
    for (const auto& c : cases) {
        CBinary id = MoveHtmlOf(c.html, c.junk, c.settings);
        auto attachments = Attachments(id);
        if (c.moved) {
            EXPECT_EQ((std::map<std::string, std::string>{{"message.html", c.html}}), attachments) << c.what;
        } else {
            EXPECT_TRUE(attachments.empty()) << c.what;
        }
        std::string body = Reopen(id).GetBodyText();
        EXPECT_EQ(c.notice, body.rfind(kNotice, 0) == 0) << c.what << ": " << body;
        if (c.notice) {
            EXPECT_NE(std::string::npos, body.find("plain text")) << c.what;
        }
    }
}

// The picture test: "<img", then a literal '?', then '>', anywhere, with
// any run of characters (none included) between and around them.
TEST_F(HtmlStepTest, APictureIsFoundWhereverItsTagStands) {
    CHtmlStepSettings pictures{true, true, false, false};
    struct {
        const char* html;
        bool moved;
    } cases[] = {
        {"<img src=\"http://t.example/p.gif?id=7\">", true},  // the HTML ends with the tag
        {"<p>hi</p><img src=\"p.gif?id=7\"></html>", true},
        {"<i<img src=\"p.gif?a\">", true},  // "<i" before "<img"
        {"<html><img<img src=p.gif?a></html>", true},
        {"<html><img src=\"p.gif\"></html>", false},         // no '?'
        {"<a href=\"x?y\"><img src=\"p.gif\"></a>", false},  // the '?' stands before "<img"
        {"<html><IMG src=\"p.gif?a\"></html>", false},       // case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.moved ? 1u : 0u, Attachments(MoveHtmlOf(c.html, false, pictures)).size())
            << c.html;
}

TEST_F(HtmlStepTest, HtmlIsFoundInEachWayAMessageHoldsIt) {
    CHtmlStepSettings junkOnly{true, false, false, true};

    // PR_HTML without a terminating zero: read within its byte count.
    IMessagePtr binary = Make(TestMail{"binary"});
    std::string bytes = "<html><b>x</b></html>";
    SBinary bin{static_cast<ULONG>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
    ASSERT_EQ(S_OK, binary.SetBinaryProp(PR_HTML, &bin));
    binary.SaveChanges(KEEP_OPEN_READWRITE);
    CBinary binaryId = binary.GetBinaryProp(PR_ENTRYID);
    MoveHtmlToAttachment(binary, true, junkOnly);
    EXPECT_EQ(bytes, Attachments(binaryId)["message.html"]);

    // HTML only inside the RTF body: both the HTML and the RTF go.
    IMessagePtr rtf = Make(TestMail{"rtf"});
    std::string rtfText = "{\\rtf1\\ansi\\fromhtml1 <html><p>in rtf</p></html>}";
    rtf.SetRTFText(rtfText.c_str(), true);
    rtf.SaveChanges(KEEP_OPEN_READWRITE);
    CBinary rtfId = rtf.GetBinaryProp(PR_ENTRYID);
    MoveHtmlToAttachment(rtf, true, junkOnly);
    auto attachments = Attachments(rtfId);
    ASSERT_EQ(2u, attachments.size());
    EXPECT_EQ(0u, attachments["message.html"].find("<html>"));
    EXPECT_EQ(rtfText, attachments["message.rtf"]);

    // A plain-text message has no HTML: nothing happens, nothing raises.
    TestMail plain;
    plain.body = "just text";
    IMessagePtr text = Make(plain);
    CBinary textId = text.GetBinaryProp(PR_ENTRYID);
    EXPECT_NO_THROW(MoveHtmlToAttachment(text, true, CHtmlStepSettings{true, true, true, true}));
    EXPECT_TRUE(Attachments(textId).empty());
    EXPECT_EQ("just text", Reopen(textId).GetBodyText());

    // Other failures reading the RTF still reach the caller.
    IMessagePtr failing = Make(TestMail{"failing"});
    winlayer::mapi::InjectFailure("IMessage::OpenProperty", MAPI_E_NO_ACCESS, PR_RTF_COMPRESSED);
    EXPECT_THROW(MoveHtmlToAttachment(failing, true, junkOnly), CMAPIException);
}

TEST_F(HtmlStepTest, TheAttachmentHoldsEveryByteOfHtmlWithZeroBytes) {
    CHtmlStepSettings junkOnly{true, false, false, true};
    const char withZeros[] = "<html><p>before</p>\0<p>after the zero</p>\0\0</html>";
    std::string small(withZeros, sizeof withZeros - 1);
    // Larger than a property read hands out at once: read through a stream.
    std::string large =
        "<html>" + std::string(9000, 'a') + std::string(1, '\0') + "<p>tail</p></html>";
    for (const std::string& bytes : {small, large}) {
        SCOPED_TRACE(bytes.size());
        IMessagePtr m = Make(TestMail{"zero bytes"});
        SBinary bin{static_cast<ULONG>(bytes.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
        ASSERT_EQ(S_OK, m.SetBinaryProp(PR_HTML, &bin));
        m.SaveChanges(KEEP_OPEN_READWRITE);
        CBinary id = m.GetBinaryProp(PR_ENTRYID);
        MoveHtmlToAttachment(m, true, junkOnly);
        std::string attached = Attachments(id)["message.html"];
        EXPECT_TRUE(attached == bytes) << attached.size() << " bytes attached";
        // The HTML property is gone: the attachment is all there is of it.
        std::string left;
        IMessagePtr again = Reopen(id);
        EXPECT_FALSE(ReadHtmlProperty(again, left));
    }

    // HTML that only the RTF body carries, with zero bytes in it, as a
    // text/rtf part brings it: attached whole as well.
    const char rtfWithZeros[] =
        "{\\rtf1\\ansi\\fromhtml1 <html><p>before</p>\0<p>after the zero</p>\0</html>}";
    const char htmlWithZeros[] = "<html><p>before</p>\0<p>after the zero</p>\0</html>";
    IMessagePtr m = Make(TestMail{"zero bytes in rtf"});
    WriteRtfBytes(m, std::string(rtfWithZeros, sizeof rtfWithZeros - 1));
    CBinary id = m.GetBinaryProp(PR_ENTRYID);
    MoveHtmlToAttachment(m, true, junkOnly);
    auto attachments = Attachments(id);
    std::string attached = attachments["message.html"];
    EXPECT_TRUE(attached == std::string(htmlWithZeros, sizeof htmlWithZeros - 1))
        << attached.size() << " bytes attached";
    EXPECT_EQ(sizeof rtfWithZeros - 1, attachments["message.rtf"].size());
}

TEST_F(HtmlStepTest, ProgramAttachmentsAndProgramsInsideZipArchives) {
    struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> attachments;
        int result;
        const char* line;
    } cases[] = {
        {"a document", {{"letter.doc", "d"}}, 0, nullptr},
        {"a program", {{"letter.doc", "d"}, {"Game.EXE", "MZ"}}, 1, "file game.exe in zipfile matches *.exe"},
        {"a double extension inside an archive",
         {{"pics.ZIP", ZipBuilder().Add("a.jpg", "j").Add("b.jpg.exe", "x").Finish()}}, 1,
         "file b.jpg.exe in zipfile matches *.*.exe"},
        {"a plain program inside an archive", {{"tools.zip", ZipBuilder().Add("tool.exe", "x").Finish()}}, 0, nullptr},
    };
    for (const auto& c : cases) {
        TestMail mail;
        mail.attachments = c.attachments;
        IMessagePtr m = Make(mail);
        CStringArray log;
        EXPECT_EQ(c.result, CheckVirusAttachments(m, log)) << c.what;
        if (c.line) {
            ASSERT_EQ(1, log.GetSize()) << c.what;
            EXPECT_STREQ(c.line, log[0]) << c.what;
        } else {
            EXPECT_EQ(0, log.GetSize()) << c.what;
        }
    }
}

}  // namespace
