// The body-part family. A part holds its header list, the typed MIME
// fields and its body; CMultiPart (alternative, related), CMixedPart
// (mixed and every other multipart) and CMessagePart (message/rfc822) hold
// further parts. Children are owned by exactly one parent; the related
// list and children added by composing (CMimeMessage::AddAttachmentsTo)
// only point at parts owned elsewhere.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DataString.h"
#include "MimeMessage.h"

// Parts nested deeper than this keep their body as text.
const int kMaxMimeNesting = 32;

class CMimePart {
public:
    CMimePart();
    virtual ~CMimePart();
    CMimePart(const CMimePart&) = delete;
    CMimePart& operator=(const CMimePart&) = delete;

    // Transfer encoding through the codec registry (TransferCodec.h).
    virtual void Encode();
    virtual void Decode();
    // Reads items (key, ':' or '=', value; ';' between items) of a
    // Content-Type value or of a whole part header block.
    virtual void ParseContentType(char** cursor, bool inItem);
    virtual void ParseBody(char** cursor, bool flag);
    virtual void ParseHeader(CMimeMessage* owner, char** cursor);
    virtual void AddHeader(const char* field);
    virtual void Write(CDataString* out, const char* boundary, bool full);
    virtual std::string GetHeaderText(bool full);

    void CopyHeader(const CMimePart& source);
    // Takes ownership of child and appends it to the children.
    void AddChild(std::unique_ptr<CMimePart> child);
    // True when part is this part or lies below it.
    bool Contains(const CMimePart* part) const;
    // Byte count of the body: its data length, or its text length.
    int BodySize() const { return body.GetSize(); }

    std::vector<CMimePart*> children;
    std::vector<CMimePart*> related;  // not owned
    CMimeMessage* owner = nullptr;
    bool encoded = false;
    std::string type;
    std::string subtype;
    std::string charset;
    std::string filename;
    std::string name;
    std::string boundary;
    std::string transferEncoding;
    std::string disposition;
    std::string description;
    std::string location;
    std::string contentId;
    std::vector<CMimeHeaderField> headers;
    std::string relatedType;
    std::string relatedSubtype;
    CDataString body;
    int depth = 0;  // nesting below the outermost message

protected:
    void ParseSingleBody(char** cursor);
    void EndItem(std::string& key, std::string& value);

private:
    std::vector<std::unique_ptr<CMimePart>> ownedChildren;
};

class CMultiPart : public CMimePart {
public:
    CMultiPart();
    void ParseBody(char** cursor, bool flag) override;
    void Write(CDataString* out, const char* boundary, bool full) override;
    std::string GetHeaderText(bool full) override;

    CMimePart* plainAlternative = nullptr;  // not owned
    CMimePart* htmlAlternative = nullptr;   // not owned
};

class CMixedPart : public CMultiPart {
public:
    CMixedPart();
    void Write(CDataString* out, const char* boundary, bool full) override;
};

class CMessagePart : public CMultiPart {
public:
    CMessagePart();
    ~CMessagePart() override;
    void ParseBody(char** cursor, bool flag) override;
    void Write(CDataString* out, const char* boundary, bool full) override;

    std::unique_ptr<CMimeMessage> message;

private:
    std::string messageText;  // the text the embedded message points into
};

// The class for a content type (names compared case-insensitively); null
// when memory runs out.
CMimePart* CreateMimePart(const char* type, const char* subtype);
// True when the text holds only blanks, tabs and CRs before its first LF
// or its end.
bool IsBlankLine(const char* text);
