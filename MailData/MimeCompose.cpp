// Composing a message as Internet text, finding its text and attachment
// parts, and saving its parts as files.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "HeaderText.h"
#include "MimeMessage.h"
#include "MimePart.h"

namespace {
// A header value on one line: CR and LF are removed so that no value can
// start a header line of its own.
std::string OneLine(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

bool IsType(const CMimePart* part, const char* type, const char* subtype) {
    return part->type == type && part->subtype == subtype;
}

// A file name taken from a part, safe to join to the directory: no
// separators or drive colons, and never "." or "..". Empty when refused.
std::string SafeFileName(const std::string& name) {
    std::string copy = name;
    char* valid = MakeValidFileName(&copy[0]);
    std::string result = valid;
    if (result == "." || result == "..") return "";
    return result;
}

std::string JoinPath(const char* directory, const std::string& name) {
    return std::string(directory) + PATH_SEPARATOR_STR + name;
}
}  // namespace

char* MakeValidFileName(char* text) {
    for (char* p = text; *p; ++p) {
        if (strchr("*/:<>?\\", *p)) *p = '_';
    }
    return text;
}

void SaveTextFile(const char* path, const char* text) {
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fwrite(text, 1, strlen(text), f);
    fclose(f);
}

void SaveBinaryFile(const char* path, int size, const char* bytes) {
    FILE* f = fopen(path, "wb");
    if (!f) return;
    if (size > 0) fwrite(bytes, 1, static_cast<size_t>(size), f);
    fclose(f);
}

const char* CMimeMessage::Write() {
    WriteHeaders();
    WriteBody();
    return composedText.GetText();
}

const char* CMimeMessage::WriteHeaders() {
    composedText.Init(1000, 1000);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (!senderName.empty())
        composedText.AddFormat("From: \"%s\" <%s>\r\n", OneLine(senderName).c_str(),
                               OneLine(senderAddress).c_str());
    else
        composedText.AddFormat("From: <%s>\r\n", OneLine(senderAddress).c_str());
    for (size_t i = 0; i < addresses.size(); ++i) {
        const CMailAddress& a = addresses[i];
        composedText.Add(i == 0 ? "To:" : "\t");
        const char* comma = i + 1 < addresses.size() ? "," : "";
        if (!a.name.empty())
            composedText.AddFormat("\"%s\" <%s>%s\r\n", OneLine(a.name).c_str(),
                                   OneLine(a.address).c_str(), comma);
        else
            composedText.AddFormat("<%s>%s\r\n", OneLine(a.address).c_str(), comma);
    }
    composedText.AddFormat("Subject: %s\r\n", OneLine(EncodeHeaderText(subject.c_str())).c_str());
    composedText.AddFormat("Date: %s\r\n", FormatMailDate(&now).c_str());
    composedText.Add("Mime-Version: 1.0\r\n");
    if (rootPart) {
        if (rootPart->type == "multipart") {
            composedText.AddFormat("Content-Type: %s/%s;\r\n", OneLine(rootPart->type).c_str(),
                                   OneLine(rootPart->subtype).c_str());
            if (!rootPart->relatedSubtype.empty())
                composedText.AddFormat("\ttype=%s/%s;\r\n", OneLine(rootPart->relatedType).c_str(),
                                       OneLine(rootPart->relatedSubtype).c_str());
            composedText.AddFormat("\tboundary=\"%s\"\r\n", OneLine(rootPart->boundary).c_str());
        } else {
            composedText.Add("Content-Type: text/plain\r\n");
        }
    }
    composedText.Add("X-Priority: 3 (Normal)\r\n");
    composedText.Add("X-MS-Mail-Priority: Normal\r\n");
    composedText.Add("X-Mailer: Rivadevov\r\n");
    composedText.Add("Importance: Normal\r\n");
    for (const CMimeHeaderField& field : headers)
        composedText.AddFormat("%s: %s\r\n", OneLine(field.name).c_str(),
                               OneLine(field.value).c_str());
    composedText.Add("\r\n");
    return composedText.GetText();
}

void CMimeMessage::WriteBody() {
    if (rootPart) rootPart->Write(&composedText, "", false);
}

std::string CMimePart::GetHeaderText(bool full) {
    if (!full) return boundary.empty() ? std::string() : "--" + OneLine(boundary) + "\r\n";
    std::string result;
    std::string line;
    if (!charset.empty())
        line = "Content-Type: " + OneLine(type) + "/" + OneLine(subtype) + ";\r\n\tcharset=\"" +
               OneLine(charset) + "\"";
    else
        line = "Content-Type: " + OneLine(type) + "/" + OneLine(subtype);
    if (!boundary.empty()) {
        result += line + ";\r\n";
        line = "\tboundary=\"" + OneLine(boundary) + "\"";
    }
    if (!name.empty()) {
        result += line + ";\r\n";
        line = "\tname=\"" + OneLine(name) + "\"";
    }
    result += line + "\r\n";
    if (!transferEncoding.empty())
        result += "Content-Transfer-Encoding: " + OneLine(transferEncoding) + "\r\n";
    if (!disposition.empty()) {
        if (!name.empty())
            result += "Content-Disposition: " + OneLine(disposition) + "; filename=\"" +
                      OneLine(name) + "\"\r\n";
        else
            result += "Content-Disposition: " + OneLine(disposition) + "\r\n";
    }
    if (!description.empty()) result += "Content-Description: " + OneLine(description) + "\r\n";
    if (!location.empty())
        result += "Content-Location: " + OneLine(EncodeIfNonAscii(location.c_str())) + "\r\n";
    if (!contentId.empty()) result += "Content-ID: <" + OneLine(contentId) + ">\r\n";
    result += "\r\n";
    return result;
}

std::string CMultiPart::GetHeaderText(bool full) {
    if (boundary.empty()) return "";
    return CMimePart::GetHeaderText(full);
}

void CMimePart::Write(CDataString* out, const char* outerBoundary, bool full) {
    out->Add(GetHeaderText(full).c_str());
    out->Add(body.GetText());
    for (CMimePart* child : children) child->Write(out, outerBoundary, true);
}

namespace {
// Writes the parts of a multipart between its delimiter lines. The opening
// line is left out when the header text already wrote it (a root part, whose
// header text in short form is that line). Without a boundary the parts are
// written one after another, with no delimiter lines.
void WriteDelimited(CDataString* out, const std::string& own, bool openWritten,
                    const std::vector<CMimePart*>& parts) {
    if (own.empty()) {
        for (CMimePart* part : parts) part->Write(out, "", true);
        return;
    }
    if (!openWritten) out->AddFormat("--%s\r\n", own.c_str());
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out->AddFormat("\r\n--%s\r\n", own.c_str());
        parts[i]->Write(out, "", true);
    }
    out->AddFormat("\r\n--%s--\r\n", own.c_str());
}
}  // namespace

void CMultiPart::Write(CDataString* out, const char* outerBoundary, bool full) {
    const std::string head = GetHeaderText(full);
    out->Add(head.c_str());
    const std::string own = OneLine(boundary);
    // The alternatives a composing user set, then the parsed children.
    std::vector<CMimePart*> parts;
    for (CMimePart* alternative : {plainAlternative, htmlAlternative})
        if (alternative && std::find(children.begin(), children.end(), alternative) ==
                               children.end())
            parts.push_back(alternative);
    parts.insert(parts.end(), children.begin(), children.end());
    WriteDelimited(out, own, !full && !head.empty(), parts);
}

void CMixedPart::Write(CDataString* out, const char* outerBoundary, bool full) {
    const std::string head = GetHeaderText(full);
    out->Add(head.c_str());
    WriteDelimited(out, OneLine(boundary), !full && !head.empty(), children);
}

void CMessagePart::Write(CDataString* out, const char* outerBoundary, bool full) {
    out->Add(GetHeaderText(full).c_str());
    if (*outerBoundary) out->AddFormat("--%s\r\n", OneLine(outerBoundary).c_str());
    out->Add(message->Write());
    if (*outerBoundary && !boundary.empty())
        out->AddFormat("\r\n--%s--\r\n", OneLine(boundary).c_str());
}

void CMimeMessage::SetTextPart(CMimePart*& slot, const char* subtypeName, const char* bodyText) {
    if (!slot) {
        auto part = std::make_unique<CMimePart>();
        part->type = "text";
        part->subtype = subtypeName;
        part->charset = "iso-8859-1";
        part->transferEncoding = "quoted-printable";
        part->encoded = false;
        parts.push_back(part.get());
        slot = part.release();
    }
    CDataString& body = slot->body;
    body.Init(body.initialSize, body.growStep);
    body.SetData(static_cast<int>(strlen(bodyText)), bodyText);
}

bool CMimeMessage::SetPlainText(const char* bodyText) {
    SetTextPart(textPart, "plain", bodyText ? bodyText : "");
    return true;
}

bool CMimeMessage::SetHtmlText(const char* bodyText) {
    SetTextPart(htmlPart, "html", bodyText ? bodyText : "");
    return true;
}

bool CMimeMessage::AddAttachment(CMimePart* part) {
    attachments.push_back(part);
    return true;
}

bool CMimeMessage::AddRelatedPart(CMimePart* part) {
    if (!htmlPart || !part) return false;
    parts.push_back(part);
    htmlPart->related.push_back(part);
    return true;
}

void CMimeMessage::FindAttachments(CMimePart* container) {
    for (CMimePart* child : container->children) {
        if (child->type == "text") {
            if (child->subtype == "plain")
                textPart = child;
            else if (child->subtype == "html")
                htmlPart = child;
        } else {
            altAttachments.push_back(child);
        }
    }
}

void CMimeMessage::FindTextParts() {
    CMimePart* root = rootPart;
    if (!root) return;
    if (IsType(root, "text", "plain")) {
        textPart = root;
    } else if (IsType(root, "text", "html")) {
        htmlPart = root;
    } else if (IsType(root, "multipart", "alternative")) {
        FindAttachments(root);
    } else if (IsType(root, "multipart", "related")) {
        for (CMimePart* child : root->children) {
            if (IsType(child, "multipart", "alternative"))
                FindAttachments(child);
            else
                attachments.push_back(child);
        }
    } else if (IsType(root, "multipart", "mixed")) {
        for (CMimePart* p : root->children) {
            if (IsType(p, "multipart", "related")) {
                for (CMimePart* c : p->children) {
                    if (IsType(c, "multipart", "alternative"))
                        FindAttachments(c);
                    else if (c->type == "multipart")
                        continue;
                    else if (htmlPart)
                        htmlPart->related.push_back(c);
                    else
                        p->related.push_back(c);
                }
            }
            if (IsType(p, "multipart", "alternative"))
                FindAttachments(p);
            else
                attachments.push_back(p);
        }
    }
}

void CMimeMessage::AddAttachmentsTo(CMimePart* part) {
    if (!part) return;
    part->related.clear();
    for (std::vector<CMimePart*>* list : {&attachments, &altAttachments}) {
        for (CMimePart* p : *list) {
            // A part cannot become a child of itself or of a part below it.
            if (!p || p->Contains(part)) continue;
            if (rootPart) p->boundary = rootPart->boundary;
            part->related.push_back(p);
            part->children.push_back(p);
        }
    }
}

const char* CMimeMessage::GetPlainText() const {
    return textPart ? textPart->body.GetText() : nullptr;
}

const char* CMimeMessage::GetHtmlText() const {
    return htmlPart ? htmlPart->body.GetText() : nullptr;
}

void CMimeMessage::SaveParts(const char* name, const char* directory) {
    if (!name || !directory) return;
    int counter = 0;
    auto savePart = [&](CMimePart* part) {
        std::string file = SafeFileName(part->name);
        if (file.empty()) file = "attach" + std::to_string(counter++);
        if (!part->location.empty()) {
            std::string fromLocation = SafeFileName(part->location);
            if (!fromLocation.empty()) file = fromLocation;
        }
        SaveBinaryFile(JoinPath(directory, file).c_str(), part->BodySize(), part->body.GetText());
    };
    std::string copy = name;
    const std::string base = MakeValidFileName(&copy[0]);
    if (textPart)
        SaveTextFile(JoinPath(directory, base + ".txt").c_str(), textPart->body.GetText());
    if (htmlPart) {
        SaveTextFile(JoinPath(directory, base + ".html").c_str(), htmlPart->body.GetText());
        for (CMimePart* part : htmlPart->related) savePart(part);
    }
    for (CMimePart* part : attachments) savePart(part);
}

void CMimeMessage::DeleteAllParts() {
    if (htmlPart && std::find(parts.begin(), parts.end(), htmlPart) == parts.end()) {
        auto& rel = htmlPart->related;
        for (CMimePart* part : parts)
            rel.erase(std::remove(rel.begin(), rel.end(), part), rel.end());
    }
    for (CMimePart* part : parts) {
        if (part == textPart) textPart = nullptr;
        if (part == htmlPart) htmlPart = nullptr;
        delete part;
    }
    parts.clear();
}
