// CMimeMessage: one Internet message, an RFC 822 header block and an
// optional MIME body parsed into a tree of body parts (MimePart.h).
//
// Parse() cuts lines in place: NextLine() writes a NUL over each line end
// and puts the character back at the next call (the "cut"). Every cut is
// undone before Parse() returns, on every path, so the caller's text is
// unchanged afterwards. The mail model reports no errors: parsing catches
// every exception and keeps what it filled so far.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "DataString.h"

class CMimePart;

// Blank, tab, CR and LF: the white space of the mail model.
inline bool IsMimeSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct CMimeHeaderField {
    std::string name;   // lower case, the text before the field's first colon
    std::string value;  // unfolded, not decoded
};

struct CMailAddress {
    int kind = 0;  // 0 To, 1 Cc
    std::string name;
    std::string address;
};

class CMimeMessage {
public:
    CMimeMessage();
    virtual ~CMimeMessage();
    CMimeMessage(const CMimeMessage&) = delete;
    CMimeMessage& operator=(const CMimeMessage&) = delete;

    // Parses a NUL-terminated, writable text. The text is edited while
    // Parse runs and is as it was when it returns.
    void Parse(char* text, bool headersOnly);
    // Cuts the next line out of the text (CR LF, CR or LF end a line).
    char* NextLine(char** cursor, int* endFlag);
    void ParseHeaders(char** cursor);
    static bool IsHeaderLine(const char* line);
    void AddHeader(char** cursor, const char* field);
    static std::string GetQuotedText(const char* text);
    static std::string GetAngleText(const char* text);
    // Value of the first header-list entry named exactly name, or "".
    std::string GetHeaderValue(const char* name) const;
    void RestoreCut();
    // Appends the records of a To (kind 0) or Cc (kind 1) value.
    void ParseAddressList(const char* value, int kind);

    // Composing and saving.
    const char* Write();
    const char* WriteHeaders();
    void WriteBody();
    bool SetPlainText(const char* text);
    bool SetHtmlText(const char* text);
    bool AddAttachment(CMimePart* part);
    // The message takes the part; DeleteAllParts or the destructor frees it.
    bool AddRelatedPart(CMimePart* part);
    void FindTextParts();
    void FindAttachments(CMimePart* container);
    void AddAttachmentsTo(CMimePart* part);
    const char* GetPlainText() const;
    const char* GetHtmlText() const;
    // Saves the text, HTML, related and attachment parts as files inside
    // directory; names taken from parts never leave it.
    void SaveParts(const char* name, const char* directory);
    void DeleteAllParts();

    char* cutPos = nullptr;
    char cutChar = 0;
    char* text = nullptr;
    char* bodyStart = nullptr;
    std::vector<CMailAddress> addresses;
    std::vector<CMimeHeaderField> headers;
    // Loose parts of composing; owned by the message.
    std::vector<CMimePart*> parts;
    CMimePart* rootPart = nullptr;  // owned
    std::string mimeVersion;
    std::string dateText;
    std::string transferEncoding;
    FILETIME date = {0, 0};
    std::string subject;
    std::string messageId;
    std::string senderName;
    std::string senderAddress;
    std::string folderClass;
    CDataString headerText;
    CDataString composedText;
    std::string contentType = "text";
    std::string contentSubtype = "plain";
    CMimePart* textPart = nullptr;           // not owned
    CMimePart* htmlPart = nullptr;           // not owned
    std::vector<CMimePart*> attachments;     // not owned
    std::vector<CMimePart*> altAttachments;  // not owned
    // How deeply this message is embedded in another one's body.
    int nestingDepth = 0;

private:
    void SetTextPart(CMimePart*& slot, const char* subtypeName, const char* body);
    void DropRoot();
};

// Replaces each of * / : < > ? \ in place by '_'.
char* MakeValidFileName(char* text);
// Creates or truncates the file and writes the text without its NUL;
// nothing happens when the file cannot be opened.
void SaveTextFile(const char* path, const char* text);
void SaveBinaryFile(const char* path, int size, const char* bytes);
