#include "HtmlStep.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MailCompare.h"
#include "Tools.h"
#include "WordDatabase.h"
#include "ZipNames.h"

namespace {

const char kScriptNotice[] = "Message contains a script\n\r\n\r";

const std::vector<std::string> kProgramNames = {"*.pif", "*.scr", "*.exe", "*.cmd", "*.bat", "*.com"};
const std::vector<std::string> kZipProgramNames = {"website.scr", "shower.scr", "object.scr", "*.*.exe",
                                                    "*.*.com",     "*.*.bat",    "*.*.scr",    "*.pif"};

// The decompressed RTF body; "" for a message that has none (every plain
// text message), other failures raise.
std::string RtfBodyOrEmpty(IMessagePtr& message) {
    try {
        return message.GetRTFText();
    } catch (const CMAPIException& e) {
        if (e.code == MAPI_E_NOT_FOUND) return std::string();
        throw;
    }
}

void AddReasons(const DetailLines& lines, CStringArray& log) {
    for (const std::string& line : lines) log.Add(line.c_str());
}

}  // namespace

void MoveHtmlToAttachment(IMessagePtr& message, bool junk, const CHtmlStepSettings& settings) {
    if (!settings.removeHtml) return;
    std::string html = message.GetStringPropOrEmpty(PR_BODY_HTML);
    // What the attachment holds: every byte of the HTML property (zero
    // bytes included; read as text it ends at the first one, and the tests
    // below read that text), else the HTML text.
    std::string attached;
    bool haveBytes = ReadHtmlProperty(message, attached);
    if (attached.compare(0, html.size(), html) != 0) attached.clear();
    std::string rtf;
    if (html.empty()) {
        if (haveBytes) {
            html.assign(attached.c_str(), strnlen(attached.c_str(), attached.size()));
        } else {
            // The same for HTML inside the RTF body: attached whole, tested
            // up to its first zero byte.
            rtf = RtfBodyOrEmpty(message);
            std::string text = RtfTextWithZeroBytes(rtf);
            size_t start = text.find("<html>");
            if (start != std::string::npos) {
                attached = text.substr(start);
                html.assign(attached.c_str(), strnlen(attached.c_str(), attached.size()));
            }
        }
    }
    if (attached.empty()) attached = html;
    if (attached.empty() && rtf.empty()) return;

    bool hasScript = false;
    if (!(settings.removeJunk && junk)) {
        hasScript = html.find("<script") != std::string::npos;
        bool hasPictures = WildcardMatch(html.c_str(), "*<img*?*>*");
        if (!(hasPictures && settings.removePicture) && !(hasScript && settings.removeScript)) return;
    }
    if (!attached.empty())
        HrCheck(message.AddAttachment(attached.data(), static_cast<ULONG>(attached.size()),
                                      "message.html"));
    if (!rtf.empty())
        HrCheck(message.AddAttachment(rtf.data(), static_cast<ULONG>(rtf.size()), "message.rtf"));
    BOOL updated = FALSE;
    if (message.GetBodyText().empty()) RTFSync(message.Get(), RTF_SYNC_RTF_CHANGED, &updated);
    RTFSync(message.Get(), RTF_SYNC_BODY_CHANGED, &updated);
    // The HTML lives on only in the attachment: the body properties that
    // hold it go, so no reader renders it and no rule matches it.
    SizedSPropTagArray(2, htmlTags) = {2, {PR_HTML, PR_BODY_HTML}};
    HrCheck(message->DeleteProps(reinterpret_cast<SPropTagArray*>(&htmlTags), nullptr));
    if (hasScript) message.SetBodyText((kScriptNotice + message.GetBodyText()).c_str());
    message.SaveChanges(KEEP_OPEN_READWRITE);
}

int CheckVirusAttachments(IMessagePtr& message, CStringArray& log) {
    IMAPITable* raw = nullptr;
    HrCheck(message->GetAttachmentTable(0, &raw));
    IMAPITablePtr table(raw);
    CRowSet rows(QueryAllRows(raw, 2, PR_ATTACH_LONG_FILENAME, PR_ATTACH_NUM));
    for (ULONG i = 0; i < rows.Count(); i++) {
        ULONG number = static_cast<ULONG>(rows.GetProp(i, 1).GetLong());
        IAttach* rawAttach = nullptr;
        if (message->OpenAttach(number, nullptr, 0, &rawAttach) != S_OK) continue;
        IAttachPtr attach(rawAttach);
        std::string name = attach.GetStringPropOrEmpty(PR_ATTACH_LONG_FILENAME);
        if (name.empty()) name = attach.GetStringPropOrEmpty(PR_ATTACH_FILENAME);
        DetailLines lines;
        bool hit = MatchZipEntryName(name.c_str(), kProgramNames, lines);
        AddReasons(lines, log);
        if (hit) return 1;
        if (!HasZipExtension(name)) continue;
        ULONG length = 0;
        BYTE* data = ReadAttachmentData(message, number, &length);
        lines.clear();
        hit = CheckZipNames(data, length, kZipProgramNames, lines);
        free(data);
        AddReasons(lines, log);
        if (hit) return 1;
    }
    return 0;
}
