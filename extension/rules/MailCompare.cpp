// The rule engine: reading rules.inf, matching a message against a rule
// and the rule's move (a copy into its folder, then the delete).
#include "MailCompare.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "HeaderText.h"
#include "MessageMove.h"
#include "RulesFileFormat.h"
#include "Tools.h"
#include "WordDatabase.h"
#include "ZipNames.h"

IMPLEMENT_DYNAMIC(CFilterRule, CObject)
IMPLEMENT_DYNAMIC(CFilterRuleList, CPtrArray)

namespace {

constexpr ULONG kReadChunk = 16384;

bool Matches(const std::string& text, const std::string& pattern) {
    return WildcardMatch(text.c_str(), pattern.c_str());
}

void AddReasons(const DetailLines& lines, CStringArray& reasons) {
    for (const std::string& line : lines) reasons.Add(line.c_str());
}

}  // namespace

std::string ColumnText(const CRowSet& rows, ULONG row, ULONG column) {
    CPropValue v = rows.GetProp(row, column);
    if (!v.value || PROP_TYPE(v.value->ulPropTag) != PT_STRING8 || !v.value->Value.lpszA) return "";
    return v.value->Value.lpszA;
}

bool HasZipExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot != std::string::npos && strcasecmp(name.c_str() + dot + 1, "zip") == 0;
}

// ---- what a pass reads of the message ----

CRuleMessageTexts::CRuleMessageTexts(const std::string& s, const std::string& b, const std::string& h)
    : subject(s), body(b), html(h), haveTexts(true) {}

void CRuleMessageTexts::ReadTexts(IMessagePtr& message) {
    if (haveTexts) return;
    subject = message.GetSubject();
    body = message.GetBodyText();
    try {
        html = message.GetHTMLText();
    } catch (const CMAPIException&) {
        html.clear();
    }
    haveTexts = true;
}

void CRuleMessageTexts::ReadSender(IMessagePtr& message) {
    if (haveSender) return;
    senderName = message.GetStringPropOrEmpty(PR_SENDER_NAME);
    senderAddress = message.GetStringPropOrEmpty(PR_SENDER_EMAIL_ADDRESS);
    haveSender = true;
}

void CRuleMessageTexts::ReadRecipients(IMessagePtr& message) {
    if (haveRecipients) return;
    haveRecipients = true;
    displayTo = message.GetStringPropOrEmpty(PR_DISPLAY_TO);
    try {
        IMAPITable* raw = nullptr;
        HrCheck(message->GetRecipientTable(0, &raw));
        IMAPITablePtr table(raw);
        CRowSet rows(QueryAllRows(raw, 2, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS));
        for (ULONG i = 0; i < rows.Count(); i++) recipients.emplace_back(ColumnText(rows, i, 0), ColumnText(rows, i, 1));
    } catch (...) {
        recipients.clear();
    }
}

std::vector<CRuleMessageTexts::Attachment>& CRuleMessageTexts::Attachments(IMessagePtr& message) {
    if (haveAttachments) return attachments;
    IMAPITable* raw = nullptr;
    HrCheck(message->GetAttachmentTable(0, &raw));
    IMAPITablePtr table(raw);
    CRowSet rows(QueryAllRows(raw, 3, PR_ATTACH_NUM, PR_ATTACH_FILENAME, PR_ATTACH_LONG_FILENAME));
    std::vector<Attachment> read;
    for (ULONG i = 0; i < rows.Count(); i++) {
        Attachment a;
        a.number = static_cast<ULONG>(rows.GetProp(i, 0).GetLong());
        a.name = ColumnText(rows, i, 2);
        if (a.name.empty()) a.name = ColumnText(rows, i, 1);
        a.name = ToLowerAscii(a.name);
        read.push_back(std::move(a));
    }
    attachments = std::move(read);
    haveAttachments = true;
    return attachments;
}

const std::string& CRuleMessageTexts::AttachmentData(IMessagePtr& message, Attachment& attachment) {
    if (!attachment.readData) {
        ULONG length = 0;
        BYTE* data = ReadAttachmentData(message, attachment.number, &length);
        attachment.data.assign(reinterpret_cast<const char*>(data), length);
        free(data);
        attachment.readData = true;
    }
    return attachment.data;
}

// ---- one rule ----

CFilterRule::~CFilterRule() {
    folder.Release();
}

bool CFilterRule::Apply(IMAPIFolderPtr& source, IMessagePtr& message, CStringArray& reasons) {
    CRuleMessageTexts texts;
    return Apply(source, message, texts, reasons);
}

bool CFilterRule::Apply(IMAPIFolderPtr& source, IMessagePtr& message, CRuleMessageTexts& texts,
                        CStringArray& reasons, bool* matched) {
    if (matched) *matched = false;
    if (!folder) return false;
    if (!MatchAttachments(message, texts, reasons)) return false;
    if (matched) *matched = true;
    IMessagePtr copy(folder.CreateMessage(&IID_IMessage, 0));
    SPropTagArray* tags = nullptr;
    HrCheck(message->GetPropList(0, &tags));
    HRESULT copied = message->CopyProps(tags, 0, nullptr, &IID_IMessage, copy.Get(), 0, nullptr);
    MAPIFreeBuffer(tags);
    // The original goes only once its copy is whole and saved; an unsaved
    // copy is dropped with its wrapper.
    HrCheck(copied);
    copy.SaveProps();
    HrCheck(copy->SaveChanges(KEEP_OPEN_READWRITE));
    CBinary id = message.GetBinaryProp(PR_ENTRYID);
    CBinary copyId = copy.GetBinaryProp(PR_ENTRYID);
    copy = IMessagePtr();
    return RemoveOriginalOrCopy(source, id, folder, copyId, "the rule's folder", reasons);
}

bool CFilterRule::MatchAttachments(IMessagePtr& message, CStringArray& reasons) {
    CRuleMessageTexts texts;
    return MatchAttachments(message, texts, reasons);
}

bool CFilterRule::MatchAttachments(IMessagePtr& message, CRuleMessageTexts& texts, CStringArray& reasons) {
    if (!filePatterns.empty() || !zipPatterns.empty()) {
        for (CRuleMessageTexts::Attachment& a : texts.Attachments(message)) {
            for (const std::string& pattern : filePatterns)
                if (Matches(a.name, pattern)) return true;
            if (!HasZipExtension(a.name)) continue;
            const std::string& data = texts.AttachmentData(message, a);
            DetailLines log;
            bool hit = CheckZipNames(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     zipPatterns, log);
            AddReasons(log, reasons);
            if (hit) return true;
        }
    }
    texts.ReadTexts(message);
    for (INT_PTR i = 0; i < GetSize(); i++)
        if (MatchConditions(GetAt(i), message, texts)) return true;
    return false;
}

bool CFilterRule::MatchConditions(const CRuleCondition& condition, IMessagePtr& message,
                                  const std::string& subject, const std::string& body,
                                  const std::string& html, CStringArray&) {
    CRuleMessageTexts texts(subject, body, html);
    return MatchConditions(condition, message, texts);
}

bool CFilterRule::MatchConditions(const CRuleCondition& condition, IMessagePtr& message,
                                  CRuleMessageTexts& texts) {
    const std::string& key = condition.key;
    const std::string& pattern = condition.value;
    try {
        if (key == "from") {
            texts.ReadSender(message);
            return Matches(texts.senderName, pattern) || Matches(texts.senderAddress, pattern);
        }
        if (key == "to") {
            texts.ReadRecipients(message);
            if (Matches(texts.displayTo, pattern)) return true;
            for (const auto& [name, address] : texts.recipients)
                if (Matches(name, pattern) || Matches(address, pattern)) return true;
            return false;
        }
        if (key == "subject") return Matches(texts.subject, pattern);
        if (key == "body") return Matches(texts.body, pattern);
        if (key == "html") return Matches(texts.html, pattern);
    } catch (...) {
    }
    return false;
}

// ---- the list ----

CFilterRuleList::CFilterRuleList() {
    InitializeCriticalSection(&lock);
}

CFilterRuleList::~CFilterRuleList() {
    RemoveAll();
    DeleteCriticalSection(&lock);
}

void CFilterRuleList::RemoveAll() {
    CDatabaseLock guard(&lock);
    for (INT_PTR i = 0; i < GetSize(); i++) delete GetAt(i);
    CPtrArray::RemoveAll();
}

void CFilterRuleList::Load(const char* path, IMAPIFolderPtr parent) {
    BYTE* data = nullptr;
    DWORD size = 0;
    if (path) ReadFileData(path, &data, &size);
    if (!data) return;
    std::string text(reinterpret_cast<const char*>(data), size);
    delete[] data;

    CDatabaseLock guard(&lock);
    for (const CRulesFileItem& item : ParseRulesFile(text)) {
        if (item.kind == CRulesFileItem::kZone) {
            blacklistZones.Add(item.text.c_str());
            continue;
        }
        auto rule = std::make_unique<CFilterRule>();
        rule->name = item.text;
        rule->folder.Attach(parent.CreateFolder(FOLDER_GENERIC, item.text.c_str(), "", OPEN_IF_EXISTS));
        for (const auto& [key, value] : item.lines) {
            if (key == "zip")
                rule->zipPatterns.push_back(value);
            else if (key == "file")
                rule->filePatterns.push_back(value);
            else
                rule->Add(CRuleCondition(key, value));
        }
        Add(rule.release());
    }
}

void CFilterRuleList::Reload(const char* path, IMAPIFolderPtr parent) {
    CDatabaseLock guard(&lock);
    RemoveAll();
    blacklistZones.RemoveAll();
    Load(path, parent);
}

bool CFilterRuleList::Apply(IMAPIFolderPtr& source, IMessagePtr& message, CStringArray& reasons) {
    CDatabaseLock guard(&lock);
    CRuleMessageTexts texts;
    for (INT_PTR i = 0; i < GetSize(); i++) {
        bool matched = false;
        bool moved = GetAt(i)->Apply(source, message, texts, reasons, &matched);
        if (matched) return moved;
    }
    return false;
}

std::vector<std::string> CFilterRuleList::GetBlacklistZones() {
    CDatabaseLock guard(&lock);
    std::vector<std::string> zones;
    for (INT_PTR i = 0; i < blacklistZones.GetSize(); i++) zones.emplace_back(blacklistZones[i].GetString());
    return zones;
}

// ---- attachment data ----

BYTE* ReadAttachmentData(IMessagePtr& message, ULONG number, ULONG* length) {
    *length = 0;
    IAttach* rawAttach = nullptr;
    HrCheck(message->OpenAttach(number, nullptr, MAPI_BEST_ACCESS, &rawAttach));
    IAttachPtr attach(rawAttach);
    IStream* rawStream = nullptr;
    HrCheck(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 2, MAPI_MODIFY,
                                 reinterpret_cast<IUnknown**>(&rawStream)));
    ULONG capacity = kReadChunk, used = 0;
    BYTE* buffer = static_cast<BYTE*>(malloc(capacity));
    if (!buffer) {
        rawStream->Release();
        throw CMAPIException(MAPI_E_NOT_ENOUGH_MEMORY, "ReadAttachmentData");
    }
    while (used < kMaxZipCheckData) {
        if (capacity - used < kReadChunk) {
            BYTE* grown = static_cast<BYTE*>(realloc(buffer, capacity + kReadChunk));
            if (!grown) break;
            buffer = grown;
            capacity += kReadChunk;
        }
        ULONG want = kReadChunk;
        if (want > kMaxZipCheckData - used) want = kMaxZipCheckData - used;
        ULONG got = 0;
        if (FAILED(rawStream->Read(buffer + used, want, &got)) || got == 0) break;
        used += got > want ? want : got;
    }
    rawStream->Release();
    BYTE* trimmed = static_cast<BYTE*>(realloc(buffer, used + 10));
    if (trimmed) buffer = trimmed;
    *length = used;
    return buffer;
}
