// Message bodies: the plain body (8-bit and wide), the compressed RTF body
// through WrapCompressedRTFStream, and the HTML text (PR_BODY_HTML, else the
// HTML that an RTF body wraps in \fromhtml1).
#include <cstdlib>
#include <cstring>

#include "ComHold.h"
#include "MapiPtr.h"
#include "MapiTools.h"

namespace {

constexpr ULONG kBodyStep = 65536;
constexpr ULONG kRtfStep = 20000;
const char kHtmlMarker[] = "\\fromhtml1";
const char kHtmlPrefix[] = "{\\fromhtml1 ";

// Writes all bytes; S_OK only when every byte was taken.
HRESULT WriteAll(IStream* stream, const void* data, ULONG size) {
    ULONG written = 0;
    HRESULT hr = stream->Write(data, size, &written);
    if (FAILED(hr)) return hr;
    return written == size ? S_OK : STG_E_MEDIUMFULL;
}

// Reads a stream to its end in steps.
std::string ReadAll(IStream* stream, ULONG step) {
    std::string data;
    std::vector<char> buffer(step);
    for (;;) {
        ULONG n = 0;
        if (FAILED(stream->Read(buffer.data(), step, &n)) || n == 0) break;
        data.append(buffer.data(), n > step ? step : n);
    }
    return data;
}

// PR_RTF_COMPRESSED opened and wrapped for writing.
struct RtfWriter {
    ComHold<IStream> property;
    ComHold<IStream> text;
    bool Open(IMAPIProp* prop) {
        if (FAILED(prop->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                      property.outAs<IUnknown>())))
            return false;
        return SUCCEEDED(WrapCompressedRTFStream(property.get(),
                                                 MAPI_MODIFY | STORE_UNCOMPRESSED_RTF, text.out()));
    }
    // Nothing is committed unless every write succeeded.
    HRESULT Write(const std::string& bytes) {
        HRESULT hr = WriteAll(text.get(), bytes.data(), static_cast<ULONG>(bytes.size()));
        if (FAILED(hr)) {
            text->Revert();
            property->Revert();
            return hr;
        }
        hr = text->Commit(0);
        if (SUCCEEDED(hr)) hr = property->Commit(0);
        return hr;
    }
};

}  // namespace

namespace {
// PR_BODY read from a stream, each chunk up to its first zero byte, or
// through GetProps when no stream opens: sized(bytes) once when the stream
// tells its size, then take(piece, length) in order.
template <typename Sized, typename Take>
void ReadBody(CGenMapiPropPtr& prop, IMAPIProp* raw, Sized sized, Take take) {
    ComHold<IStream> stream;
    // Opened for reading only: a read-only message refuses MAPI_MODIFY.
    if (FAILED(raw->OpenProperty(PR_BODY, &IID_IStream, STGM_READ, 0, stream.outAs<IUnknown>()))) {
        std::string text = prop.GetStringPropOrEmpty(PR_BODY);
        take(text.data(), text.size());
        return;
    }
    sized(stream.get());
    std::vector<char> buffer(kBodyStep + 1);
    for (;;) {
        ULONG n = 0;
        if (FAILED(stream->Read(buffer.data(), kBodyStep, &n)) || n == 0) break;
        if (n > kBodyStep) n = kBodyStep;
        take(buffer.data(), strnlen(buffer.data(), n));
    }
}
}  // namespace

std::string CGenMapiPropPtr::GetBodyText() {
    if (deferredWrites && !bodyText.empty()) return bodyText;
    std::string text;
    try {
        ReadBody(
            *this, Prop(), [&](IStream* stream) { ReserveStreamSize(stream, text); },
            [&](const char* p, size_t n) { text.append(p, n); });
    } catch (...) {
        return std::string();
    }
    if (deferredWrites) bodyText = text;
    return text;
}

void CGenMapiPropPtr::ReadBodyText(const std::function<void(const char*, size_t)>& take) {
    if (deferredWrites) {
        std::string text = GetBodyText();
        take(text.data(), text.size());
        return;
    }
    try {
        ReadBody(*this, Prop(), [](IStream*) {}, take);
    } catch (...) {
    }
}

void CGenMapiPropPtr::SetBodyText(const char* text) {
    if (!text) text = "";
    if (deferredWrites) bodyText = text;
    ComHold<IStream> stream;
    if (FAILED(Prop()->OpenProperty(PR_BODY, &IID_IStream, STGM_READWRITE,
                                    MAPI_CREATE | MAPI_MODIFY, stream.outAs<IUnknown>()))) {
        SetStringProp(PR_BODY, text);
        return;
    }
    HRESULT hr = WriteAll(stream.get(), text, static_cast<ULONG>(std::strlen(text) + 1));
    if (FAILED(hr)) {
        stream->Revert();
        HrCheck(hr);
    }
    HrCheck(stream->Commit(0));
}

void CGenMapiPropPtr::SetBodyTextW(const WCHAR* text) {
    static const WCHAR empty[1] = {0};
    if (!text) text = empty;
    size_t chars = 0;
    while (text[chars]) ++chars;
    ComHold<IStream> stream;
    if (FAILED(Prop()->OpenProperty(PR_BODY_W, &IID_IStream, STGM_READWRITE,
                                    MAPI_CREATE | MAPI_MODIFY, stream.outAs<IUnknown>()))) {
        SetWideStringProp(PR_BODY_W, text);
        return;
    }
    HRESULT hr = WriteAll(stream.get(), text, static_cast<ULONG>((chars + 1) * sizeof(WCHAR)));
    if (FAILED(hr)) {
        stream->Revert();
        HrCheck(hr);
    }
    HrCheck(stream->Commit(0));
}

std::string IMessagePtr::GetRTFText() {
    ComHold<IStream> property;
    HrCheck(
        Checked()->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, property.outAs<IUnknown>()));
    ComHold<IStream> text;
    HrCheck(WrapCompressedRTFStream(property.get(), 0, text.out()));
    return ReadAll(text.get(), kRtfStep);
}

std::string IMessagePtr::GetHTMLText() {
    SPropValue* v = nullptr;
    HRESULT hr = GetOneProp(PR_BODY_HTML, &v);
    {
        CPropValue value(v, true);
        if (SUCCEEDED(hr) && v && PROP_TYPE(v->ulPropTag) == PT_STRING8)
            return v->Value.lpszA ? v->Value.lpszA : "";
    }
    std::string rtf = GetRTFText();
    size_t marker = rtf.find(kHtmlMarker);
    if (marker == std::string::npos) return std::string();
    size_t start = rtf.find('<', marker + std::strlen(kHtmlMarker));
    if (start == std::string::npos) return std::string();
    size_t end = rtf.rfind('}');
    if (end == std::string::npos || end <= start) end = rtf.size();
    return rtf.substr(start, end - start);
}

void CGenMapiPropPtr::SetRTFText(const char* rtf, bool sync) {
    RtfWriter writer;
    if (!writer.Open(Prop())) return;
    HrCheck(writer.Write(rtf ? rtf : ""));
    writer.text.Reset();
    writer.property.Reset();
    if (sync) {
        BOOL updated = FALSE;
        RTFSync(reinterpret_cast<IMessage*>(Prop()), RTF_SYNC_RTF_CHANGED, &updated);
    }
}

void CGenMapiPropPtr::SetHTMLAsRTF(const char* html) {
    std::string escaped = kHtmlPrefix;
    for (const char* p = html ? html : ""; *p; ++p) {
        if (*p == '\n') {
            escaped += " \r\n";
            continue;
        }
        if (*p == '\\' || *p == '{' || *p == '}') escaped += '\\';
        escaped += *p;
    }
    escaped += '}';
    RtfWriter writer;
    if (!writer.Open(Prop())) return;
    HrCheck(writer.Write(escaped));
}

// ---- property streams ----

IStream* CGenMapiPropPtr::OpenStreamProp(ULONG tag) {
    IUnknown* stream = nullptr;
    HrCheck(Prop()->OpenProperty(tag, &IID_IStream, STGM_READWRITE, MAPI_MODIFY, &stream));
    return reinterpret_cast<IStream*>(stream);
}

char* CGenMapiPropPtr::ReadStreamProp(ULONG tag, ULONG* count, ULONG step) {
    ComHold<IStream> stream(OpenStreamProp(tag));
    std::string data = ReadAll(stream.get(), step ? step : kRtfStep);
    char* out = static_cast<char*>(std::malloc(data.size() + 10));
    if (!out) throw CMAPIException(MAPI_E_NOT_ENOUGH_MEMORY, nullptr);
    std::memcpy(out, data.data(), data.size());
    out[data.size()] = 0;
    if (count) *count = static_cast<ULONG>(data.size());
    return out;
}

void CGenMapiPropPtr::WriteStreamProp(ULONG tag, const char* text) {
    ComHold<IStream> stream;
    HrCheck(Prop()->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                 stream.outAs<IUnknown>()));
    if (!text) text = "";
    HRESULT hr = WriteAll(stream.get(), text, static_cast<ULONG>(std::strlen(text)));
    if (FAILED(hr)) {
        stream->Revert();
        HrCheck(hr);
    }
    HrCheck(stream->Commit(0));
}
