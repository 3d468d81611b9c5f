// Attachments: creating them with their names, filling them from memory or
// a file, deleting them by name, and reading one attachment's data.
#include <cstdio>
#include <cstring>
#include <functional>

#include "ComHold.h"
#include "ErrorNames.h"
#include "MapiPtr.h"

namespace {

const BYTE kMimeTag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x03, 0x0A, 0x04};
constexpr ULONG kFileStep = 1024;

bool SameText(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

HRESULT IMessagePtr::CreateAttachment(const char* fileName, LONG method, IAttach** out) {
    *out = nullptr;
    ULONG number = 0;
    HRESULT hr = Checked()->CreateAttach(&IID_IAttachment, 0, &number, out);
    if (FAILED(hr)) return hr;
    if (!fileName) return hr;
    IAttach* attach = *out;

    std::string name = fileName;
    std::string filePart = name, location = name, extension;
    for (size_t i = name.size(); i-- > 1;) {
        char c = name[i];
        if (c == '.' && extension.empty()) {
            extension = name.substr(i);
            std::string ext = name.substr(i + 1);
            const char* mime = SameText(ext, "jpg")   ? "image/jpg"
                               : SameText(ext, "gif") ? "image/gif"
                                                      : nullptr;
            if (mime) {
                SPropValue pic[3]{};
                pic[0].ulPropTag = PR_ATTACH_MIME_TAG;
                pic[0].Value.lpszA = const_cast<char*>(mime);
                pic[1].ulPropTag = PR_ATTACHMENT_HIDDEN;
                pic[1].Value.b = 0;
                pic[2].ulPropTag = PR_ATTACHMENT_FLAGS;
                pic[2].Value.l = 0;
                CheckHResult(attach->SetProps(3, pic, nullptr), "SetProps", __FILE__, __LINE__);
            }
        } else if (c == '\\' || c == '/') {
            filePart = name.substr(i + 1);
            location = filePart;
            size_t dot = filePart.find('.');
            if (dot != std::string::npos && dot > 8)
                location = filePart.substr(0, 7) + "." + filePart.substr(dot + 1);
            break;
        }
    }

    SPropValue v[9]{};
    v[0].ulPropTag = PR_ATTACH_FILENAME;
    v[0].Value.lpszA = filePart.data();
    v[1].ulPropTag = PR_ATTACH_LONG_FILENAME;
    v[1].Value.lpszA = filePart.data();
    v[2].ulPropTag = PR_ATTACH_CONTENT_LOCATION;
    v[2].Value.lpszA = location.data();
    v[3].ulPropTag = PR_ATTACH_METHOD;
    v[3].Value.l = method;
    v[4].ulPropTag = PR_RENDERING_POSITION;
    v[4].Value.l = 2000;
    v[5].ulPropTag = PR_DISPLAY_NAME;
    v[5].Value.lpszA = filePart.data();
    v[6].ulPropTag = PR_ATTACH_EXTENSION;
    v[6].Value.lpszA = extension.data();
    v[7].ulPropTag = PR_ATTACH_TAG;
    v[7].Value.bin.cb = sizeof kMimeTag;
    v[7].Value.bin.lpb = const_cast<BYTE*>(kMimeTag);
    v[8].ulPropTag = PR_ATTACH_FLAGS;
    v[8].Value.l = 1;
    LPSPropProblemArray problems = nullptr;
    hr = attach->SetProps(9, v, &problems);
    CMapiBufferPtr hold(problems);
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; problems && i < problems->cProblem; ++i) {
        SCODE sc = problems->aProblem[i].scode;
        if (FAILED(CheckHResult(sc, "SetProps", __FILE__, __LINE__))) return sc;
    }
    return S_OK;
}

namespace {

// Fills and finishes a new attachment; the attachment is released on failure.
HRESULT FinishAttachment(IAttach* attach, IAttach** out,
                         const std::function<HRESULT(IStream*)>& fill) {
    ComHold<IAttach> own(attach);
    ComHold<IStream> stream;
    HRESULT hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                      MAPI_CREATE | MAPI_MODIFY, stream.outAs<IUnknown>());
    if (FAILED(hr)) return hr;
    hr = fill(stream.get());
    if (FAILED(hr)) {
        stream->Revert();
        return hr;
    }
    hr = stream->Commit(0);
    stream.Reset();
    if (FAILED(hr)) return hr;
    if (out) {
        *out = own.Detach();
        return S_OK;
    }
    return attach->SaveChanges(FORCE_SAVE);
}

HRESULT WriteChunk(IStream* stream, const void* data, ULONG size) {
    ULONG written = 0;
    HRESULT hr = stream->Write(data, size, &written);
    if (FAILED(hr)) return hr;
    return written == size ? S_OK : STG_E_MEDIUMFULL;
}

}  // namespace

HRESULT IMessagePtr::AddAttachment(const void* data, ULONG size, const char* fileName,
                                   IAttach** out) {
    if (out) *out = nullptr;
    IAttach* attach = nullptr;
    HRESULT hr = CreateAttachment(fileName, ATTACH_BY_VALUE, &attach);
    if (FAILED(hr)) {
        if (attach) attach->Release();
        return hr;
    }
    return FinishAttachment(
        attach, out, [&](IStream* stream) { return size ? WriteChunk(stream, data, size) : S_OK; });
}

HRESULT IMessagePtr::AddFileAttachment(FILE* file, const char* fileName, IAttach** out) {
    if (out) *out = nullptr;
    IAttach* attach = nullptr;
    HRESULT hr = CreateAttachment(fileName, ATTACH_BY_VALUE, &attach);
    if (FAILED(hr)) {
        if (attach) attach->Release();
        return hr;
    }
    return FinishAttachment(attach, out, [&](IStream* stream) {
        char buffer[kFileStep];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            HRESULT w = WriteChunk(stream, buffer, static_cast<ULONG>(n));
            if (w != S_OK) return FAILED(w) ? w : E_FAIL;
        }
        return std::ferror(file) ? STG_E_READFAULT : S_OK;
    });
}

void IMessagePtr::DeleteAttachmentsByName(const char* fileName) {
    ComHold<IMAPITable> table;
    if (FAILED(Checked()->GetAttachmentTable(0, table.out()))) return;
    SRowSet* raw = nullptr;
    HRESULT hr = QueryAllRowsFiltered(table.get(), nullptr, nullptr, &raw, 2, PR_ATTACH_FILENAME,
                                      PR_ATTACH_NUM);
    CRowSet rows(raw);
    HrCheck(hr);
    for (ULONG i = 0; i < rows.Count(); ++i) {
        CPropValue name = rows.GetProp(i, 0);
        CPropValue number = rows.GetProp(i, 1);
        if (!name.value || number.Type() != PT_LONG) continue;
        if (name.GetString() != (fileName ? fileName : "")) continue;
        HrCheck(ptr->DeleteAttach(static_cast<ULONG>(number.value->Value.l), 0, nullptr, 0));
    }
}

BYTE* ReadAttachmentByNumber(IMessage* message, ULONG number, ULONG* size) {
    *size = 0;
    if (!message) return nullptr;
    ComHold<IAttach> attach;
    if (message->OpenAttach(number, nullptr, 0, attach.out()) != S_OK) return nullptr;
    ComHold<IStream> stream;
    // Read only: an attachment of a read-only message refuses MAPI_MODIFY.
    if (attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0,
                             stream.outAs<IUnknown>()) != S_OK)
        return nullptr;
    STATSTG stat{};
    if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return nullptr;
    if (stat.cbSize.QuadPart > kMaxAttachmentRead) return nullptr;
    ULONG want = static_cast<ULONG>(stat.cbSize.QuadPart);
    BYTE* buffer = new BYTE[want ? want : 1];
    ULONG got = 0;
    while (got < want) {
        ULONG n = 0;
        if (FAILED(stream->Read(buffer + got, want - got, &n)) || n == 0) break;
        got += n > want - got ? want - got : n;
    }
    *size = got;
    return buffer;
}
