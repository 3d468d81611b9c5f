// The user's rules file "rules.inf" and the matching of its rules.
//
// Format (text; LF or CR LF line ends):
//   - a line is read up to its line feed, at most 510 characters (a longer
//     one goes on as the next line); from its first CR on it is dropped;
//   - empty lines and lines beginning with ';' are skipped;
//   - "[name]" opens a section (name up to the first ']', kept as written);
//   - the section "blacklist" (exactly so) lists DNS blacklist zones, one a
//     line, trimmed; blank ones and those beginning with ';' are skipped;
//   - any other section is a rule whose target folder of that name lies
//     under the top of the personal folders; its "key=value" lines (split
//     at the first '=', both trimmed and lower-cased) are file patterns
//     ("file"), names inside ZIP attachments ("zip") or conditions on
//     "from", "to", "subject", "body" and "html" (other keys never match);
//   - lines without '=' and lines before the first section are ignored.
// Patterns are those of WildcardMatch: only '*' is special, matching is
// case-sensitive, and a pattern without '*' is a prefix test.
#pragma once

#include <afxcoll.h>

#include <string>
#include <vector>

#include "MapiPtr.h"

class CRuleCondition {
public:
    CRuleCondition() = default;
    CRuleCondition(const std::string& k, const std::string& v) : key(k), value(v) {}
    virtual ~CRuleCondition() = default;
    CRuleCondition(const CRuleCondition&) = default;
    CRuleCondition& operator=(const CRuleCondition&) = default;

    std::string key;    // trimmed, lower-cased
    std::string value;  // trimmed, lower-cased
};

// What the rules of one pass read of a message, each read once, when a
// rule first needs it: nothing changes the message until a rule takes it,
// which ends the pass. Failures are those of the first read: the
// attachment table and attachment data raise CMAPIException every time
// they are asked for; recipients that cannot be read count as none.
class CRuleMessageTexts {
public:
    struct Attachment {
        ULONG number = 0;
        std::string name;  // long name, else short name; lower-cased
        bool readData = false;
        std::string data;  // of a ZIP attachment, once read
    };
    CRuleMessageTexts() = default;
    // Texts already read (the condition test of one rule).
    CRuleMessageTexts(const std::string& subject, const std::string& body, const std::string& html);

    void ReadTexts(IMessagePtr& message);  // subject, plain body, HTML text
    void ReadSender(IMessagePtr& message);
    void ReadRecipients(IMessagePtr& message);
    std::vector<Attachment>& Attachments(IMessagePtr& message);
    const std::string& AttachmentData(IMessagePtr& message, Attachment& attachment);

    std::string subject, body, html;
    std::string senderName, senderAddress;
    std::string displayTo;
    std::vector<std::pair<std::string, std::string>> recipients;  // name, address

private:
    bool haveTexts = false, haveSender = false, haveRecipients = false, haveAttachments = false;
    std::vector<Attachment> attachments;
};

class CFilterRule : public CArray<CRuleCondition, const CRuleCondition&> {
    DECLARE_DYNAMIC(CFilterRule)
public:
    CFilterRule() = default;
    ~CFilterRule() override;

    // Matches and, on a match, copies the message into the rule's folder
    // and deletes it from source once the copy is saved; when it cannot be
    // deleted there, the copy is deleted again and the result is false
    // (*matched, when given, says the rule matched). A rule without a
    // folder never matches. Raises CMAPIException when the copy fails.
    bool Apply(IMAPIFolderPtr& source, IMessagePtr& message, CStringArray& reasons);
    bool Apply(IMAPIFolderPtr& source, IMessagePtr& message, CRuleMessageTexts& texts,
               CStringArray& reasons, bool* matched = nullptr);
    // The whole test: file and ZIP patterns on the attachments, then the
    // conditions; any one hit is a match.
    bool MatchAttachments(IMessagePtr& message, CStringArray& reasons);
    bool MatchAttachments(IMessagePtr& message, CRuleMessageTexts& texts, CStringArray& reasons);
    // One condition against texts already read; any failure is no match.
    bool MatchConditions(const CRuleCondition& condition, IMessagePtr& message,
                         const std::string& subject, const std::string& body,
                         const std::string& html, CStringArray& reasons);
    bool MatchConditions(const CRuleCondition& condition, IMessagePtr& message,
                         CRuleMessageTexts& texts);
    CRuleCondition GetCondition(INT_PTR index) const { return GetAt(index); }

    std::string name;
    std::vector<std::string> filePatterns;
    std::vector<std::string> zipPatterns;
    IMAPIFolderPtr folder;
};

// The rules in file order plus the blacklist zones. One lock guards both
// for the length of a pass (Apply) and of a reload.
class CFilterRuleList : public CTypedPtrArray<CPtrArray, CFilterRule*> {
    DECLARE_DYNAMIC(CFilterRuleList)
public:
    CFilterRuleList();
    ~CFilterRuleList() override;
    CFilterRuleList(const CFilterRuleList&) = delete;
    CFilterRuleList& operator=(const CFilterRuleList&) = delete;

    // Appends the rules and zones of the file; a file that cannot be read
    // adds nothing. Raises CMAPIException when a rule's folder cannot be
    // created or opened under parent; the rules read before it stay.
    void Load(const char* path, IMAPIFolderPtr parent);
    // Deletes every rule (the zones stay).
    void RemoveAll();
    // RemoveAll, the zones emptied, then Load, under the list's lock.
    void Reload(const char* path, IMAPIFolderPtr parent);
    // The first rule that matches ends the pass: true when it took the
    // message.
    bool Apply(IMAPIFolderPtr& source, IMessagePtr& message, CStringArray& reasons);
    // A copy of the zones, taken under the lock.
    std::vector<std::string> GetBlacklistZones();

    CStringArray blacklistZones;

private:
    CRITICAL_SECTION lock;
};

// The text after the name's last '.' is "zip" in any case.
bool HasZipExtension(const std::string& name);

// The text of a table column when it holds a string, else "".
std::string ColumnText(const CRowSet& rows, ULONG row, ULONG column);

// Attachment data read for the ZIP check is capped: the walk of the local
// headers runs in memory on the thread that filters new mail, so a huge
// attachment must not make it hold that much memory. 32 MiB is above the
// size limits of common mail servers; of a larger archive, the entries
// whose headers lie in its first 32 MiB are checked.
constexpr ULONG kMaxZipCheckData = 32u * 1024u * 1024u;

// The data of one attachment (at most kMaxZipCheckData bytes) in a buffer
// the caller frees with free(); length receives the number of bytes read.
// Raises CMAPIException when the attachment or its data cannot be opened.
BYTE* ReadAttachmentData(IMessagePtr& message, ULONG number, ULONG* length);
