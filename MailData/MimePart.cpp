#include "MimePart.h"

#include <cstring>

#include "HeaderText.h"
#include "TransferCodec.h"

namespace {
std::string TrimBoth(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && IsMimeSpace(text[b])) ++b;
    while (e > b && IsMimeSpace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string TrimLeading(const std::string& text) {
    size_t b = 0;
    while (b < text.size() && IsMimeSpace(text[b])) ++b;
    return text.substr(b);
}

// Splits "a/b" into its two halves; false without a "/".
bool SplitAtSlash(const std::string& value, std::string* first, std::string* second) {
    size_t slash = value.find('/');
    if (slash == std::string::npos) return false;
    *first = value.substr(0, slash);
    *second = value.substr(slash + 1);
    return true;
}

std::string ContentIdOf(std::string value) {
    if (!value.empty() && value[0] == '<') value.erase(0, 1);
    size_t close = value.find('>');
    if (close != std::string::npos) value.resize(close);
    return value;
}

// Writes a NUL at a position of the shared text and puts the byte back
// when the scope ends.
struct TextCut {
    char* pos;
    char saved;
    explicit TextCut(char* p) : pos(p), saved(*p) { *p = 0; }
    ~TextCut() { *pos = saved; }
};

// Trimmed line (NUL-terminated) equals want exactly.
bool LineEquals(const char* line, const std::string& want) {
    while (IsMimeSpace(*line)) ++line;
    size_t len = strlen(line);
    while (len > 0 && IsMimeSpace(line[len - 1])) --len;
    return len == want.size() && memcmp(line, want.data(), len) == 0;
}
}  // namespace

CMimePart::CMimePart() : body(10240, 10240) {}

CMimePart::~CMimePart() = default;

void CMimePart::AddChild(std::unique_ptr<CMimePart> child) {
    children.push_back(child.get());
    ownedChildren.push_back(std::move(child));
}

bool CMimePart::Contains(const CMimePart* part) const {
    if (part == this) return true;
    for (const CMimePart* child : children)
        if (child->Contains(part)) return true;
    return false;
}

void CMimePart::EndItem(std::string& key, std::string& value) {
    key = ToLowerAscii(TrimBoth(key));
    value = TrimLeading(value);
    if (!key.empty() && key.back() == '*') {
        key.pop_back();
        value = DecodeExtendedParam(&value[0]);
    }
    if (key.empty()) {
        if (!value.empty()) {
            std::string first, second;
            if (SplitAtSlash(value, &first, &second)) {
                type = ToLowerAscii(first);
                subtype = ToLowerAscii(second);
            } else {
                type = value;
            }
        }
    } else if (key == "name") {
        name = value;
        DecodeHeaderText(name);
    } else if (key == "charset") {
        charset = value;
    } else if (key == "filename") {
        filename = value;
        DecodeHeaderText(filename);
    } else if (key == "boundary") {
        boundary = value;
    } else if (key == "content-disposition") {
        disposition = value;
    } else if (key == "content-description") {
        description = value;
        DecodeHeaderText(description);
    } else if (key == "content-location") {
        location = value;
        DecodeHeaderText(location);
    } else if (key == "content-transfer-encoding") {
        transferEncoding = ToLowerAscii(TrimBoth(value));
    } else if (key == "content-type") {
        std::string first, second;
        if (SplitAtSlash(value, &first, &second)) {
            type = ToLowerAscii(TrimBoth(first));
            subtype = ToLowerAscii(TrimBoth(second));
        }
    } else if (key == "content-id") {
        contentId = ContentIdOf(value);
    } else if (key == "type") {
        if (!SplitAtSlash(value, &relatedType, &relatedSubtype)) relatedType = value;
    }
    headers.push_back({key, value});
    key.clear();
    value.clear();
}

void CMimePart::ParseContentType(char** cursor, bool inItem) {
    char* p = *cursor;
    std::string key, value;
    bool haveKey = false;
    if (!inItem) {
        EndItem(key, value);
        // An empty header block: the body starts after the blank line. This
        // is looked at before a leading white-space character is skipped,
        // which would otherwise eat the LF of an LF-only blank line.
        if (IsBlankLine(p)) {
            while (*p && *p != '\n') ++p;
            if (*p == '\n') ++p;
            *cursor = p;
            type = ToLowerAscii(type);
            subtype = ToLowerAscii(subtype);
            return;
        }
    }
    if (IsMimeSpace(*p)) ++p;
    bool afterCR = false;
    for (;;) {
        char c = *p;
        bool lineEnd = c == '\r' || (c == '\n' && !afterCR);
        afterCR = false;
        if (c == ';' || c == 0 || lineEnd) {
            EndItem(key, value);
            haveKey = false;
            if (c == ';') {
                ++p;
                continue;
            }
            if (c == 0) break;
            // A line end: the block ends when the next line is blank.
            char* after = p + 1;
            if (*after == 0) {
                p = after;
                break;
            }
            char* nextLine = (c == '\r' && *after == '\n') ? after + 1 : after;
            if (IsBlankLine(nextLine)) {
                // The body starts after the blank line (blanks on it included).
                p = nextLine;
                while (*p && *p != '\n') ++p;
                if (*p == '\n') ++p;
                break;
            }
            afterCR = c == '\r';
            p = after;
            continue;
        }
        if (c == '"') {
            char* close = strchr(p + 1, '"');
            if (!close) {
                value.append(p + 1);
                p += strlen(p);
            } else {
                value.append(p + 1, close);
                p = close + 1;
            }
            continue;
        }
        if ((c == '=' || c == ':') && !haveKey) {
            key = ToLowerAscii(value);
            value.clear();
            haveKey = true;
        } else {
            value += c;
        }
        ++p;
    }
    type = ToLowerAscii(type);
    subtype = ToLowerAscii(subtype);
    *cursor = p;
}

void CMimePart::ParseSingleBody(char** cursor) {
    try {
        const char* start = *cursor;
        body.SetData(static_cast<int>(strlen(start)), start);
        Decode();
    } catch (...) {
    }
}

void CMimePart::ParseBody(char** cursor, bool flag) {
    ParseSingleBody(cursor);
}

void CMimePart::ParseHeader(CMimeMessage* newOwner, char** cursor) {
    headers.clear();
    owner = newOwner;
    if (!owner) return;
    std::string field;
    for (;;) {
        char* line = owner->NextLine(cursor, nullptr);
        if (!*line) break;
        if (CMimeMessage::IsHeaderLine(line)) {
            AddHeader(field.c_str());
            field = line;
        } else {
            while (IsMimeSpace(*line)) ++line;
            field += line;
        }
    }
    AddHeader(field.c_str());
}

void CMimePart::AddHeader(const char* field) {
    const char* colon = strchr(field, ':');
    if (!colon) return;
    std::string fieldName = ToLowerAscii(std::string(field, colon));
    const char* v = colon + 1;
    while (IsMimeSpace(*v)) ++v;
    std::string value = v;
    if (fieldName == "content-transfer-encoding") {
        transferEncoding = value;
    } else if (fieldName == "content-id") {
        contentId = ContentIdOf(TrimLeading(value));
    } else if (fieldName == "content-type") {
        std::string copy = value;
        char* p = &copy[0];
        ParseContentType(&p, true);
    } else if (fieldName == "content-disposition") {
        disposition = value;
    } else if (fieldName == "content-description") {
        PercentDecode(&value[0]);
        value.resize(strlen(value.c_str()));
        description = value;
    } else if (fieldName == "content-location") {
        PercentDecode(&value[0]);
        value.resize(strlen(value.c_str()));
        location = value;
    }
    headers.push_back({fieldName, value});
}

void CMimePart::CopyHeader(const CMimePart& source) {
    encoded = source.encoded;
    type = source.type;
    subtype = source.subtype;
    charset = source.charset;
    name = source.name;
    boundary = source.boundary;
    transferEncoding = source.transferEncoding;
    disposition = source.disposition;
    description = source.description;
    location = source.location;
    contentId = source.contentId;
    filename = source.filename;
    relatedType = source.relatedType;
    relatedSubtype = source.relatedSubtype;
    owner = source.owner;
    headers.insert(headers.end(), source.headers.begin(), source.headers.end());
}

CMultiPart::CMultiPart() {
    type = "multipart";
    subtype = "alternative";
}

CMixedPart::CMixedPart() {
    type = "multipart";
    subtype = "mixed";
}

void CMultiPart::ParseBody(char** cursor, bool flag) {
    if (!owner || depth >= kMaxMimeNesting) {
        ParseSingleBody(cursor);
        return;
    }
    const std::string open = "--" + boundary;
    const std::string close = open + "--";
    char* pending = *cursor;
    char* cur = *cursor;
    // The text before the first boundary line is a preamble, not a child.
    bool inPreamble = true;
    for (;;) {
        char* lineStart = cur;
        int end = 0;
        char* line = owner->NextLine(&cur, &end);
        bool isClose = LineEquals(line, close);
        if ((isClose || LineEquals(line, open)) && inPreamble) {
            inPreamble = false;
            pending = cur;
            if (isClose) break;
        } else if (isClose || LineEquals(line, open)) {
            // The child runs from the pending start to this line.
            owner->RestoreCut();
            TextCut cut(lineStart);
            CMimePart header;
            header.owner = owner;
            char* childCursor = pending;
            header.ParseContentType(&childCursor, false);
            std::unique_ptr<CMimePart> child(
                CreateMimePart(header.type.c_str(), header.subtype.c_str()));
            if (child) {
                child->CopyHeader(header);
                child->owner = owner;
                child->depth = depth + 1;
                CMimePart* raw = child.get();
                AddChild(std::move(child));
                raw->ParseBody(&childCursor, true);
            }
            owner->RestoreCut();
            pending = cur;
            if (isClose) break;
        }
        if (end) break;
    }
}

CMessagePart::CMessagePart() : message(std::make_unique<CMimeMessage>()) {
    type = "message";
    subtype = "rfc822";
}

CMessagePart::~CMessagePart() {
    message.reset();
}

void CMessagePart::ParseBody(char** cursor, bool flag) {
    if (depth >= kMaxMimeNesting) {
        ParseSingleBody(cursor);
        return;
    }
    try {
        if (EqualsNoCase(transferEncoding.c_str(), "base64")) {
            CMimePart decoder;
            decoder.transferEncoding = transferEncoding;
            decoder.body.SetData(static_cast<int>(strlen(*cursor)), *cursor);
            decoder.Decode();
            messageText = decoder.body.GetText();  // read as a text: up to its first NUL
        } else {
            messageText = *cursor;
        }
        message->nestingDepth = depth + 1;
        message->Parse(&messageText[0], false);
    } catch (...) {
    }
}

CMimePart* CreateMimePart(const char* type, const char* subtype) {
    try {
        if (EqualsNoCase(type, "message") && EqualsNoCase(subtype, "rfc822"))
            return new CMessagePart;
        if (EqualsNoCase(type, "multipart")) {
            if (EqualsNoCase(subtype, "alternative") || EqualsNoCase(subtype, "related"))
                return new CMultiPart;
            return new CMixedPart;
        }
        return new CMimePart;
    } catch (...) {
        return nullptr;
    }
}

bool IsBlankLine(const char* text) {
    for (const char* p = text;; ++p) {
        if (*p == 0 || *p == '\n') return true;
        if (*p != ' ' && *p != '\t' && *p != '\r') return false;
    }
}
