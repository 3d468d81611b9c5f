#include "MimeMessage.h"

#include <cstring>

#include "HeaderText.h"
#include "MimePart.h"

namespace {
// Puts back the pending cut when a parse leaves, on every path.
struct CutGuard {
    CMimeMessage& message;
    ~CutGuard() { message.RestoreCut(); }
};

std::string TrimmedValue(const char* p) {
    while (IsMimeSpace(*p)) ++p;
    return p;
}

std::string Trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && IsMimeSpace(text[b])) ++b;
    while (e > b && IsMimeSpace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string TextBetween(const char* text, char open, char close) {
    const char* start = strchr(text, open);
    if (!start) return "";
    ++start;
    const char* end = strchr(start, close);
    return end ? std::string(start, end) : std::string(start);
}
}  // namespace

CMimeMessage::CMimeMessage() : headerText(10240, 10240), composedText(10240, 10240) {}

CMimeMessage::~CMimeMessage() {
    DropRoot();
    DeleteAllParts();
}

void CMimeMessage::DropRoot() {
    delete rootPart;
    rootPart = nullptr;
    // These point into the tree just freed.
    textPart = nullptr;
    htmlPart = nullptr;
    attachments.clear();
    altAttachments.clear();
}

void CMimeMessage::RestoreCut() {
    if (cutPos) *cutPos = cutChar;
    cutPos = nullptr;
}

char* CMimeMessage::NextLine(char** cursor, int* endFlag) {
    RestoreCut();
    if (endFlag) *endFlag = 0;
    char* start = *cursor;
    char* p = start + strcspn(start, "\r\n");
    if (!*p) {
        if (endFlag) *endFlag = 1;
        *cursor = p;
        return start;
    }
    char c = *p;
    char* next = p + 1;
    if (!*next && endFlag) *endFlag = 1;
    if (c == '\r' && *next == '\n') ++next;
    if (!*next && endFlag) *endFlag = 1;
    cutPos = p;
    cutChar = c;
    *p = 0;
    *cursor = next;
    return start;
}

bool CMimeMessage::IsHeaderLine(const char* line) {
    if (!line) return true;
    if (IsMimeSpace(line[0])) return false;
    return strchr(line, ':') != nullptr;
}

std::string CMimeMessage::GetQuotedText(const char* text) {
    return TextBetween(text, '"', '"');
}

std::string CMimeMessage::GetAngleText(const char* text) {
    return TextBetween(text, '<', '>');
}

std::string CMimeMessage::GetHeaderValue(const char* name) const {
    for (const CMimeHeaderField& field : headers)
        if (field.name == name) return field.value;
    return "";
}

void CMimeMessage::ParseHeaders(char** cursor) {
    folderClass.clear();
    std::string field;
    try {
        for (;;) {
            char* line = NextLine(cursor, nullptr);
            if (!*line) break;
            headerText.Add(line);
            if (IsHeaderLine(line)) {
                AddHeader(cursor, field.c_str());
                field = line;
            } else {
                const char* rest = line;
                while (IsMimeSpace(*rest)) ++rest;
                field += ' ';
                field += rest;
            }
        }
        AddHeader(cursor, field.c_str());
        headerText.Finish();
        if (date.dwHighDateTime == 0) {
            for (const CMimeHeaderField& h : headers) {
                if (h.name != "received") continue;
                size_t semi = h.value.rfind(';');
                if (semi == std::string::npos) continue;
                ParseMailDate(h.value.c_str() + semi + 1, &date);
                break;
            }
        }
    } catch (...) {
    }
}

void CMimeMessage::AddHeader(char** cursor, const char* field) {
    try {
        const char* colon = strchr(field, ':');
        if (!colon) return;
        CMimeHeaderField entry;
        entry.name = ToLowerAscii(std::string(field, colon));
        entry.value = TrimmedValue(colon + 1);
        const std::string& name = entry.name;
        const std::string& value = entry.value;
        if (name == "subject") {
            subject = value;
            DecodeHeaderText(subject);
        } else if (name == "message-id") {
            messageId = GetAngleText(value.c_str());
        } else if (name == "from") {
            senderName = GetQuotedText(value.c_str());
            DecodeHeaderText(senderName);
            senderAddress = GetAngleText(value.c_str());
            if (senderName.empty() && senderAddress.empty()) senderName = senderAddress = value;
        } else if (name == "cc") {
            ParseAddressList(value.c_str(), 1);
        } else if (name == "content-transfer-encoding") {
            transferEncoding = value;
        } else if (name == "to") {
            ParseAddressList(value.c_str(), 0);
        } else if (name == "date") {
            dateText = value;
            ParseMailDate(value.c_str(), &date);
        } else if (name == "mime-version") {
            mimeVersion = value;
        } else if (name == "content-type") {
            if (rootPart) {
                std::string copy = field;
                char* p = &copy[0];
                rootPart->ParseContentType(&p, true);
            }
        } else if (name == "x-folderclass") {
            folderClass = value;
        }
        headers.push_back(std::move(entry));
    } catch (...) {
    }
}

void CMimeMessage::ParseAddressList(const char* value, int kind) {
    const std::string copy = value;
    std::string name, address;
    bool bracketSeen = false;
    size_t n = copy.size();
    for (size_t i = 0; i < n; ++i) {
        char c = copy[i];
        if (c == '"') {
            bracketSeen = true;
            size_t end = copy.find('"', i + 1);
            if (end == std::string::npos) end = n;
            name = copy.substr(i + 1, end - i - 1);
            DecodeHeaderText(name);
            i = end;
        } else if (c == '<') {
            bracketSeen = true;
            size_t end = copy.find('>', i + 1);
            if (end == std::string::npos) end = n;
            address = copy.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == ',') {
            if (!name.empty() || !address.empty()) addresses.push_back({kind, name, address});
            name.clear();
            address.clear();
        }
    }
    if (!name.empty() || !address.empty()) addresses.push_back({kind, name, address});
    if (bracketSeen) return;
    size_t start = 0;
    for (;;) {
        size_t comma = copy.find(',', start);
        std::string piece =
            copy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        addresses.push_back({kind, "", Trim(piece)});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

void CMimeMessage::Parse(char* parseText, bool headersOnly) {
    if (!parseText) return;
    CutGuard guard{*this};
    std::unique_ptr<CMimePart> temporary;
    try {
        date = {0, 0};
        text = parseText;
        cutPos = nullptr;
        DropRoot();
        temporary = std::make_unique<CMimePart>();
        temporary->owner = this;
        temporary->depth = nestingDepth;
        rootPart = temporary.get();

        char* cursor = parseText;
        ParseHeaders(&cursor);

        if (rootPart->type.empty()) rootPart->type = "text";
        if (rootPart->subtype.empty()) rootPart->subtype = "plain";
        if (rootPart->transferEncoding.empty()) rootPart->transferEncoding = transferEncoding;
        contentType = rootPart->type;
        contentSubtype = rootPart->subtype;
        bodyStart = cursor;

        if (!headersOnly) {
            std::string type = Trim(contentType), sub = Trim(contentSubtype);
            contentType = type;
            contentSubtype = sub;
            CMimePart* part = CreateMimePart(type.c_str(), sub.c_str());
            if (part) {
                rootPart = part;
                part->owner = this;
                part->CopyHeader(*temporary);
                part->depth = nestingDepth;
                try {
                    part->ParseBody(&cursor, true);
                } catch (...) {
                }
            }
        }
    } catch (...) {
    }
    RestoreCut();
    if (rootPart == temporary.get()) rootPart = nullptr;
}
