// Transfer codecs and their registry. CMimePart::Decode and Encode offer
// the part to every registered codec in turn; each acts only when the
// part's transfer encoding names it.
#pragma once

#include <vector>

class CMimePart;

class CTransferCodec {
public:
    virtual ~CTransferCodec() = default;
    virtual bool Decode(CMimePart* part) = 0;
    virtual bool Encode(CMimePart* part) = 0;
};

class CQuotedPrintableCodec : public CTransferCodec {
public:
    bool Decode(CMimePart* part) override;
    bool Encode(CMimePart* part) override;
};

class CBase64Codec : public CTransferCodec {
public:
    CBase64Codec() { BuildDecodeTable(); }
    bool Decode(CMimePart* part) override;
    bool Encode(CMimePart* part) override;
    void BuildDecodeTable();
    void DecodeChar(int* count, char* group, char c);

private:
    unsigned char decodeTable[256];
};

typedef std::vector<CTransferCodec*> CTransferCodecArray;

// The process-wide registry: quoted-printable first, base64 second, filled
// at its first use.
CTransferCodecArray& TransferCodecs();
void RegisterQuotedPrintableCodec(CTransferCodecArray& codecs);
void RegisterBase64Codec(CTransferCodecArray& codecs);
void DeleteTransferCodecs();
// Writes one group of n (0-3) bytes in base64, CR LF after every 76
// characters.
void Base64EncodeGroup(const unsigned char* bytes, char** cursor, int* lineCount, int n);
