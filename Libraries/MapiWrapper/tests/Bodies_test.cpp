// Plain, RTF and HTML bodies.
#include "ComHold.h"
#include "MapiFixture.h"

namespace {

using winlayer::mapi::InjectFailure;

TEST_F(MapiTest, PlainBodyThroughStreamOrStringAndInSteps) {
    for (size_t size : {size_t(0), size_t(5), size_t(65536), size_t(65537), size_t(140000)}) {
        IMessagePtr m = NewMessage();
        std::string text(size, 'x');
        for (size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + i % 26);
        m.SetBodyText(text.c_str());
        EXPECT_EQ(text, m.GetBodyText()) << size;
    }
    IMessagePtr m = NewMessage();
    m.SetBodyText("body text");
    InjectFailure("IMessage::OpenProperty", MAPI_E_NO_SUPPORT, PR_BODY);
    EXPECT_EQ("body text", m.GetBodyText());  // read as a string property
    m.SetBodyText("through the string");      // written as one
    winlayer::mapi::ClearFailures();
    EXPECT_EQ("through the string", m.GetBodyText());
    // Deferred writes keep the text in the wrapper.
    m.deferredWrites = 1;
    m.SetBodyText("cached");
    InjectFailure("IMessage::OpenProperty", MAPI_E_NO_SUPPORT, PR_BODY);
    InjectFailure("IMessage::GetProps", MAPI_E_NO_SUPPORT, PR_BODY);
    EXPECT_EQ("cached", m.GetBodyText());
}

TEST_F(MapiTest, BodyWriteFailuresReachTheCaller) {
    IMessagePtr m = NewMessage();
    m.SetBodyText("old");
    InjectFailure("IMessage::OpenProperty", MAPI_E_NO_ACCESS, PR_BODY);
    InjectFailure("IMessage::SetProps", MAPI_E_NOT_ENOUGH_DISK, PR_BODY);
    EXPECT_MAPI_THROW(m.SetBodyText("new"), MAPI_E_NOT_ENOUGH_DISK, "");
    winlayer::mapi::ClearFailures();
    EXPECT_EQ("old", m.GetBodyText());
}

TEST_F(MapiTest, EmptyBodyIsOneZeroByte) {
    IMessagePtr m = NewMessage();
    m.SetBodyText("");
    ULONG n = 99;
    char* data = m.ReadStreamProp(PR_BODY, &n, 16);
    std::free(data);
    EXPECT_LE(n, 1u);
    EXPECT_EQ("", m.GetBodyText());
}

TEST_F(MapiTest, WideBody) {
    IMessagePtr m = NewMessage();
    m.SetBodyTextW(u"Gr\u00fc\u00dfe");
    EXPECT_EQ(
        "Gr\xfc\xdf"
        "e",
        m.GetBodyText());
}

TEST_F(MapiTest, RtfTextOfExactStepSizesIsReturnedWhole) {
    for (size_t size : {size_t(20000), size_t(40000), size_t(40001), size_t(9)}) {
        IMessagePtr m = NewMessage();
        std::string rtf = "{\\rtf1 " + std::string(size - 8, 'r') + "}";
        m.SetRTFText(rtf.c_str(), false);
        EXPECT_EQ(rtf, m.GetRTFText()) << size;
    }
}

TEST_F(MapiTest, RtfWithSyncRebuildsThePlainBody) {
    IMessagePtr off = NewMessage();
    off.SetRTFText("{\\rtf1\\ansi Hello\\par}", false);
    EXPECT_EQ("", off.GetBodyText());
    IMessagePtr on = NewMessage();
    on.SetRTFText("{\\rtf1\\ansi Hello\\par}", true);
    EXPECT_EQ("Hello\r\n", on.GetBodyText());
}

TEST_F(MapiTest, RtfReadFailuresRaise) {
    IMessagePtr m = NewMessage();
    EXPECT_MAPI_THROW(m.GetRTFText(), MAPI_E_NOT_FOUND, "");
    EXPECT_MAPI_THROW(m.GetHTMLText(), MAPI_E_NOT_FOUND, "");
    m.SetRTFText("{\\rtf1 x}", false);
    InjectFailure("WrapCompressedRTFStream", MAPI_E_CORRUPT_DATA);
    EXPECT_MAPI_THROW(m.GetRTFText(), MAPI_E_CORRUPT_DATA, "");
}

TEST_F(MapiTest, HtmlTextFromTheHtmlBodyOrTheRtfWrapper) {
    struct Case {
        const char* rtf;
        const char* html;
    } cases[] = {
        {"{\\rtf1 plain}", ""},
        {"{\\rtf1\\fromhtml1 no tag}", ""},
        {"{\\rtf1\\fromhtml1 <b>x</b>}", "<b>x</b>"},
        {"{\\rtf1\\fromhtml1 <p> text", "<p> text"},
    };
    for (const Case& c : cases) {
        IMessagePtr m = NewMessage();
        m.SetRTFText(c.rtf, false);
        EXPECT_EQ(c.html, m.GetHTMLText()) << c.rtf;
    }
    IMessagePtr both = NewMessage();
    both.SetRTFText("{\\rtf1\\fromhtml1 <i>rtf</i>}", false);
    both.SetStringProp(PR_BODY_HTML, "<b>html</b>");
    EXPECT_EQ("<b>html</b>", both.GetHTMLText());
}

TEST_F(MapiTest, HtmlAsRtfIsEscapedInsideTheWrapper) {
    IMessagePtr m = NewMessage();
    m.SetHTMLAsRTF("a{b}\n");
    EXPECT_EQ("{\\fromhtml1 a\\{b\\} \r\n}", m.GetRTFText());
}

TEST_F(MapiTest, RtfWriteFailureIsNotCommitted) {
    IMessagePtr m = NewMessage();
    m.SetRTFText("{\\rtf1 kept}", false);
    InjectFailure("IMessage::OpenProperty", MAPI_E_NO_ACCESS, PR_RTF_COMPRESSED);
    m.SetRTFText("{\\rtf1 lost}", false);  // cannot be opened: nothing written
    winlayer::mapi::ClearFailures();
    EXPECT_EQ("{\\rtf1 kept}", m.GetRTFText());
}

}  // namespace

#include "Fakes.h"

namespace {

TEST_F(MapiTest, FailedStreamWritesRaiseAndAreNotCommitted) {
    IMessagePtr m = NewMessage();
    auto* proxy = new RefusingProp(m.Get());
    IMAPIPropPtr refusing(proxy);
    EXPECT_MAPI_THROW(refusing.SetBodyText("text"), STG_E_MEDIUMFULL, "");
    EXPECT_MAPI_THROW(refusing.SetBodyTextW(u"text"), STG_E_MEDIUMFULL, "");
    EXPECT_THROW(refusing.SetRTFText("{\\rtf1 x}", true), CMAPIException);
    EXPECT_THROW(refusing.SetHTMLAsRTF("<b>x</b>"), CMAPIException);
    EXPECT_EQ(0, proxy->commits);
}

}  // namespace

namespace {

// A new body replaces the old one only once it is written whole.
TEST_F(MapiTest, FailedBodyWriteKeepsTheOldBody) {
    IMessagePtr m = NewMessage();
    m.SetBodyText("old body");
    IStream* raw = nullptr;
    ASSERT_EQ(S_OK, m->OpenProperty(PR_BODY, &IID_IStream, STGM_READWRITE,
                                    MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<IUnknown**>(&raw)));
    ComHold<IStream> stream(raw);
    EXPECT_EQ("old body", m.GetBodyText());  // opening for a new body empties nothing
    ULONG n = 0;
    ASSERT_EQ(S_OK, stream->Write("half", 4, &n));
    ASSERT_EQ(S_OK, stream->Revert());
    stream.Reset();
    EXPECT_EQ("old body", m.GetBodyText());
    m.SetBodyText("new body");
    EXPECT_EQ("new body", m.GetBodyText());
}

}  // namespace
