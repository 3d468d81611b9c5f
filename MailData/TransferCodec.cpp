#include "TransferCodec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "HeaderText.h"
#include "MimePart.h"

namespace {
// Re-initialises the body with its own sizes and stores len bytes.
void ReplaceBody(CMimePart* part, const char* bytes, size_t len) {
    CDataString& body = part->body;
    body.Init(body.initialSize, body.growStep);
    body.SetData(static_cast<int>(len), bytes);
}
}  // namespace

CTransferCodecArray& TransferCodecs() {
    // Built at first use and kept for the life of the process.
    static CTransferCodecArray* codecs = [] {
        auto* array = new CTransferCodecArray;
        RegisterQuotedPrintableCodec(*array);
        RegisterBase64Codec(*array);
        return array;
    }();
    return *codecs;
}

void RegisterQuotedPrintableCodec(CTransferCodecArray& codecs) {
    codecs.push_back(new CQuotedPrintableCodec);
}

void RegisterBase64Codec(CTransferCodecArray& codecs) {
    codecs.push_back(new CBase64Codec);
}

void DeleteTransferCodecs() {
    CTransferCodecArray& codecs = TransferCodecs();
    for (CTransferCodec* codec : codecs) {
        try {
            delete codec;
        } catch (...) {
        }
    }
    codecs.clear();
}

void CMimePart::Decode() {
    try {
        for (CTransferCodec* codec : TransferCodecs()) codec->Decode(this);
    } catch (...) {
        return;
    }
    encoded = false;
}

void CMimePart::Encode() {
    try {
        for (CTransferCodec* codec : TransferCodecs()) codec->Encode(this);
    } catch (...) {
        return;
    }
    encoded = true;
}

bool CQuotedPrintableCodec::Decode(CMimePart* part) {
    if (EqualsNoCase(part->transferEncoding.c_str(), "quoted-printable") ||
        (part->transferEncoding.empty() && EqualsNoCase(part->type.c_str(), "multipart"))) {
        CDataString& body = part->body;
        if (body.buffer) {
            size_t len = QuotedPrintableDecode(body.buffer);
            // The data length is the decoded text's, without its NUL.
            if (body.hasData)
                body.capacity = static_cast<int>(len);
            else
                body.length = static_cast<int>(len), body.writePos = body.buffer + len;
        }
    }
    return true;
}

bool CQuotedPrintableCodec::Encode(CMimePart* part) {
    if (part->transferEncoding == "quoted-printable") {
        char* encoded = nullptr;
        QuotedPrintableEncode(part->body.GetText(), &encoded, false);
        try {
            ReplaceBody(part, encoded, strlen(encoded));
        } catch (...) {
            free(encoded);
            throw;
        }
        free(encoded);
    }
    return true;
}

void CBase64Codec::BuildDecodeTable() {
    memset(decodeTable, 0xFF, sizeof decodeTable);
    for (int i = 0; i < 64; ++i)
        decodeTable[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
}

void CBase64Codec::DecodeChar(int* count, char* group, char c) {
    unsigned char v = decodeTable[static_cast<unsigned char>(c)];
    if (v == 0xFF) return;
    group[*count] = static_cast<char>(v);
    ++*count;
}

bool CBase64Codec::Decode(CMimePart* part) {
    if (!EqualsNoCase(part->transferEncoding.c_str(), "base64")) return false;
    try {
        // The decoding rule shared with encoded words.
        std::string out = Base64Decode(part->body.GetText());
        part->body.SetData(static_cast<int>(out.size()), out.data());
        return true;
    } catch (...) {
        return false;
    }
}

void Base64EncodeGroup(const unsigned char* bytes, char** cursor, int* lineCount, int n) {
    if (n <= 0) return;
    if (n > 3) n = 3;
    unsigned b0 = bytes[0], b1 = n > 1 ? bytes[1] : 0, b2 = n > 2 ? bytes[2] : 0;
    unsigned v[4] = {b0 >> 2, (b0 & 3) << 4 | b1 >> 4, (b1 & 15) << 2 | b2 >> 6, b2 & 63};
    char* out = *cursor;
    for (int i = 0; i < 4; ++i) *out++ = i <= n ? kBase64Alphabet[v[i]] : '=';
    *lineCount += 4;
    if (*lineCount >= 76) {
        *out++ = '\r';
        *out++ = '\n';
        *lineCount = 0;
    }
    *cursor = out;
}

bool CBase64Codec::Encode(CMimePart* part) {
    if (part->transferEncoding != "base64") return false;
    const CDataString& body = part->body;
    size_t input = static_cast<size_t>(body.GetSize());
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(body.GetText());
    size_t encodedLen = 4 * input / 3 + 4;
    size_t size = encodedLen + 2 * (encodedLen / 76) + 1000;
    std::string out(size, '\0');
    char* cursor = &out[0];
    int lineCount = 0;
    size_t i = 0;
    for (; i + 3 <= input; i += 3) Base64EncodeGroup(bytes + i, &cursor, &lineCount, 3);
    Base64EncodeGroup(bytes + i, &cursor, &lineCount, static_cast<int>(input - i));
    memcpy(cursor, "\r\n\r\n", 4);
    cursor += 4;
    size_t len = static_cast<size_t>(cursor - out.data());
    ReplaceBody(part, out.data(), len);
    return true;
}
