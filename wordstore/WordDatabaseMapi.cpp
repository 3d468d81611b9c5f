// The MAPI side of word collection: the texts of a stored message, and the
// classifier that stores its score on the message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MapiPtr.h"
#include "Tokenizer.h"
#include "WordCollector.h"
#include "WordDatabase.h"

namespace {

// PR_BODY_HTML, else the bytes of PR_HTML, else the text of the RTF body;
// values too big for GetProps are read through streams.
std::string HtmlText(IMessagePtr& message) {
    std::string html = message.GetStringPropOrEmpty(PR_BODY_HTML);
    if (!html.empty()) return html;
    if (ReadHtmlBytes(message, html)) return html;
    return RtfTextOf(message.GetRTFText());
}

}  // namespace

bool ReadHtmlProperty(IMessagePtr& message, std::string& bytes) {
    bytes.clear();
    SPropValue* v = nullptr;
    HRESULT hr = HrGetOneProp(message.Get(), PR_HTML, &v);
    if (FAILED(hr)) {
        if (v) MAPIFreeBuffer(v);
        if (hr != MAPI_E_NOT_ENOUGH_MEMORY) return false;
        // Too big for GetProps: the same bytes through a stream.
        ULONG count = 0;
        char* data = message.ReadStreamProp(PR_HTML, &count, 0);
        bytes.assign(data, count);
        free(data);
        return true;
    }
    if (v && PROP_TYPE(v->ulPropTag) == PT_BINARY && v->Value.bin.lpb)
        bytes.assign(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
    MAPIFreeBuffer(v);
    return true;
}

bool ReadHtmlBytes(IMessagePtr& message, std::string& html) {
    if (!ReadHtmlProperty(message, html)) return false;
    html.resize(strnlen(html.c_str(), html.size()));
    return true;
}

std::string RtfTextOf(const std::string& rtf) {
    std::vector<char> text(rtf.size() + 1);
    RtfToText(rtf.c_str(), text.data());
    return text.data();
}

std::string RtfTextWithZeroBytes(const std::string& rtf) {
    std::string text(rtf.size(), '\0');
    text.resize(RtfBytesToText(rtf.data(), rtf.size(), text.data()));
    return text;
}

void CWordDatabase::ReadMessageTexts(IMessagePtr message, MessageTexts& texts, bool withHeaders) {
    if (!message) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    texts.headers.clear();
    if (withHeaders) texts.headers = message.GetStringPropOrEmpty(PR_TRANSPORT_MESSAGE_HEADERS);
    texts.body = message.GetBodyText();
    try {
        texts.html = HtmlText(message);
    } catch (const CMAPIException&) {
        texts.html.clear();
    }
    if (texts.body.empty()) {
        BOOL updated = FALSE;
        RTFSync(message.Get(), RTF_SYNC_RTF_CHANGED, &updated);
        texts.body = message.GetBodyText();
    }
}

void CWordDatabase::CollectTexts(const MessageTexts& texts, int maxWords, bool learn, bool lowerCase) {
    CollectDatabaseWords(*this, texts.headers.c_str(), texts.body.c_str(), texts.html.c_str(),
                         maxWords, learn, lowerCase);
}

void CWordDatabase::CollectSortedWords(IMessagePtr message, bool lowerCase,
                                       const CSortedWordsSink::Use& use) {
    if (!message) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
    // The texts ReadMessageTexts reads, the body handed on as it is read.
    std::string html;
    try {
        html = HtmlText(message);
    } catch (const CMAPIException&) {
        html.clear();
    }
    TextPieces body = [&](const std::function<void(const char*, size_t)>& put) {
        size_t length = 0;
        message.ReadBodyText([&](const char* p, size_t n) {
            length += n;
            put(p, n);
        });
        if (length > 0) return;
        BOOL updated = FALSE;
        RTFSync(message.Get(), RTF_SYNC_RTF_CHANGED, &updated);
        message.ReadBodyText(put);
    };
    // The header block as GetStringPropOrEmpty gives it; one too large for
    // GetProps is read from a stream in pieces rather than copied whole.
    std::string headers;
    IStream* stream = message.GetStringPropOrStream(PR_TRANSPORT_MESSAGE_HEADERS, headers);
    HeaderReader read = ReaderOf(headers);
    if (stream)
        read = [stream](char* buffer, size_t size) -> size_t {
            ULONG n = 0;
            ULONG want = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
            if (FAILED(stream->Read(buffer, want, &n))) return 0;
            return std::min<size_t>(n, want);
        };
    CSortedWordsSink sink(use);
    try {
        CollectAndReleaseTexts(body, html, read, 0, lowerCase, sink);
    } catch (...) {
        if (stream) stream->Release();
        throw;
    }
    if (stream) stream->Release();
}

void CWordDatabase::CollectMessageWords(IMessagePtr message, int maxWords, bool learn,
                                        bool lowerCase) {
    MessageTexts texts;
    ReadMessageTexts(message, texts);
    CollectTexts(texts, maxWords, learn, lowerCase);
}

double CWordDatabase::ClassifyMessage(IMessagePtr message, CWordDatabase* good, CWordDatabase* junk,
                                      DetailLines& details) {
    CollectMessageWords(message, 0, false, false);
    double p = GetSpamProbability(good, junk, details);
    StoreScore(message, p, details);
    return p;
}

void CWordDatabase::StoreScore(IMessagePtr message, double p, DetailLines& details) {
    ULONG tag = message.GetIDFromName(&PS_PUBLIC_STRINGS, u"Spam", PT_DOUBLE, MAPI_CREATE);
    SPropValue score{};
    score.ulPropTag = tag;
    score.Value.dbl = p;
    HrSetOneProp(message.Get(), &score);
    message->SaveChanges(KEEP_OPEN_READWRITE);
    char line[64];
    std::snprintf(line, sizeof line, "total probability: %f", p);
    details.push_back(line);
}
