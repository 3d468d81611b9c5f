// The new-mail road: the advise callback, the per-message pipeline, the
// blacklist front end, the rules reload and the log file.
#include <mapiutil.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "DlgNewMail.h"
#include "ErrorNames.h"
#include "FilterCore.h"
#include "HtmlStep.h"
#include "MessageMove.h"
#include "MimeMessage.h"
#include "DnsBlacklist.h"
#include "Tools.h"
#include "winlayer/mapi.h"

namespace {

const char kLogSeparator[] = "---------------------------------------------------\n";
const char kSpamPrefix[] = "[spam] ";

}  // namespace

LONG STDAPICALLTYPE CFilterCore::OnNewMail(LPVOID context, ULONG count,
                                           LPNOTIFICATION notifications) {
    auto* core = static_cast<CFilterCore*>(context);
    if (!core || !notifications) return 0;
    // Notices that arrive while start-up runs wait until it has loaded the
    // rules and the training folders.
    { CDatabaseLock wait(&core->startLock); }
    // One write batch for the notification batch: its saves, copies and
    // deletes reach the disk in one commit. The new-mail notices and the
    // message boxes follow it, so that nobody waits for the store meanwhile.
    AfterBatch after;
    auto filterAll = [&] {
        for (ULONG i = 0; i < count; ++i)
            if (notifications[i].ulEventType == fnevNewMail)
                core->FilterNotified(notifications[i], &after);
    };
    HRESULT hr = S_OK;
    if (core->store)
        hr = winlayer::mapi::RunStoreBatch(core->store.Get(), filterAll);
    else
        filterAll();
    if (FAILED(hr)) {
        LogMessage("OnNewMail: the batch could not be saved: %s", GetErrorName(hr));
        if (core->Settings().CreateLog) {
            CStringArray lines;
            lines.Add(CString("Not saved: ") + GetErrorName(hr));
            core->WriteLog("(new mail)", lines);
        }
    }
    CSortFolderList::ShowFailedMoves(after.failedMoves);
    core->ShowWordFileNotices();
    for (IMessagePtr& m : after.notices) {
        try {
            theNewMailDialog.AddMail(m, "");
        } catch (...) {
        }
    }
    return 0;
}

void CFilterCore::FilterNotified(const NOTIFICATION& n, AfterBatch* after) {
    // Nothing may escape onto the store's notification thread.
    const char* failure = nullptr;
    std::string what;
    try {
        SBinary id{n.info.newmail.cbEntryID, reinterpret_cast<LPBYTE>(n.info.newmail.lpEntryID)};
        IUnknown* object = nullptr;
        ULONG type = 0;
        HRESULT hr = inbox._rawOpenEntry(id, nullptr, MAPI_BEST_ACCESS, &type, &object);
        if (SUCCEEDED(hr) && object) {
            IMessagePtr message(reinterpret_cast<IMessage*>(object));
            FilterMessage(message, after);
        }
    } catch (const CMAPIException& e) {
        failure = "MAPI error";
        what = GetErrorName(e.code);
        if (!e.name.empty()) what += " in " + e.name;
    } catch (const std::exception& e) {
        failure = "error";
        what = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure) return;
    LogMessage("OnNewMail: %s %s", failure, what.c_str());
    try {
        CStringArray lines;
        lines.Add(CString(
            ("Filtering stopped: " + std::string(failure) + (what.empty() ? "" : " " + what))
                .c_str()));
        if (Settings().CreateLog) WriteLog("(new mail)", lines);
    } catch (...) {
    }
}

void CFilterCore::FilterMessage(IMessagePtr& message, AfterBatch* after) {
    const FilterSettings s = Settings();
    CStringArray reasons;
    CString subject(message.GetSubject().c_str());

    if (!s.UseAutosort) {
        // Good-mail tail: nothing is scored.
        MoveHtmlToAttachment(message, false);
        message.SaveChanges(KEEP_OPEN_READWRITE);
        if (s.Notify != 0) {
            if (after)
                after->notices.push_back(message);
            else
                theNewMailDialog.AddMail(message, "");
        }
    } else {
        bool claimed =
            sortFolders.SortByReadableSender(inbox, message, after ? &after->failedMoves : nullptr);
        if (!claimed && (s.UseBayes || s.UseBlacklist)) {
            double score = s.UseBayes ? ClassifyMessage(message, reasons) : 0.0;
            bool ruleMoved = false;
            if (s.UseBlacklist) {
                ruleMoved = rules.Apply(inbox, message, reasons);
                if (score < s.SpamPropability && CheckDnsBlacklists(reasons, message)) score = 1.0;
            }
            // A message that a rule moved is gone from the inbox already.
            if (score > s.SpamPropability && !ruleMoved)
                MoveToJunkFolder(message, s, subject, reasons);
        }
    }
    if (s.CreateLog) WriteLog(subject, reasons);
}

void CFilterCore::MoveToJunkFolder(IMessagePtr& message, const FilterSettings& s,
                                   const CString& subject, CStringArray& reasons) {
    if (s.markSubject) message.SetStringProp(PR_SUBJECT, CString(kSpamPrefix) + subject);
    if (s.RemoveHTML) MoveHtmlToAttachment(message, true);
    CBinary id = message.GetBinaryProp(PR_ENTRYID);
    if (s.markSubject || s.RemoveHTML) message.SaveChanges(KEEP_OPEN_READWRITE);

    // The original goes only once its copy is saved.
    SPropTagArray* tags = nullptr;
    CBinary copyId;
    try {
        IMessagePtr copy(junkFolder.CreateMessage(&IID_IMessage, 0));
        HrCheck(message->GetPropList(0, &tags));
        SPropProblemArray* problems = nullptr;
        HRESULT hr = message->CopyProps(tags, 0, nullptr, &IID_IMessage, copy.Get(), 0, &problems);
        if (problems) MAPIFreeBuffer(problems);
        HrCheck(hr);
        copy.SaveProps();
        copy.SaveChanges(KEEP_OPEN_READWRITE);
        MAPIFreeBuffer(tags);
        tags = nullptr;
        copyId = copy.GetBinaryProp(PR_ENTRYID);
    } catch (const CMAPIException& e) {
        if (tags) MAPIFreeBuffer(tags);
        std::string line = "Not moved to the junk folder: ";
        line += GetErrorName(e.code);
        if (!e.name.empty()) line += " in " + e.name;
        reasons.Add(line.c_str());
        return;
    }
    message.Release();
    RemoveOriginalOrCopy(inbox, id, junkFolder, copyId, "the junk folder", reasons);
}

bool CFilterCore::CheckDnsBlacklists(CStringArray& reasons, IMessagePtr& message) {
    // The zones are copied, so a reload never frees what a check uses.
    const std::vector<std::string> zones = rules.GetBlacklistZones();
    if (zones.empty()) return false;
    std::string headers = message.GetStringPropOrEmpty(PR_TRANSPORT_MESSAGE_HEADERS);
    CMimeMessage parsed;
    parsed.Parse(&headers[0], true);
    DetailLines lines;
    bool listed = false;
    for (const std::string& zone : zones) {
        if (CheckDnsBlacklist(lines, parsed, zone, false)) {
            listed = true;
            break;
        }
    }
    for (const auto& line : lines) reasons.Add(line.c_str());
    return listed;
}

void CFilterCore::ReloadRules() {
    IMAPIFolderPtr root;
    try {
        root = store._getIPMRoot();
    } catch (const CMAPIException&) {
        // Without the store no rule folder can be opened; the zones still load.
    }
    // The store first, then the rule list: the order the new-mail batch takes.
    auto reload = [&] { rules.Reload(rulesPath, root); };
    if (store)
        winlayer::mapi::RunStoreBatch(store.Get(), reload);
    else
        reload();
}

void CFilterCore::WriteLog(const CString& subject, const CStringArray& reasons) {
    std::string folder = FolderOfPath(libraryPath);
    if (folder.empty()) return;
    std::string path = folder + PATH_SEPARATOR_STR "Spindrel.log";
    // One block in one write, so that blocks of two threads never mix.
    std::string block = kLogSeparator;
    block += "Message: " + EscapeLogText(subject) + "\n";
    for (INT_PTR i = 0; i < reasons.GetSize(); ++i) block += EscapeLogText(reasons[i]) + "\n";
    FILE* f = fopen(path.c_str(), "a");
    if (!f) return;
    fwrite(block.data(), 1, block.size(), f);
    fclose(f);
}

void CFilterCore::MoveHtmlToAttachment(IMessagePtr& message, bool junk) {
    CHtmlStepSettings s;
    {
        CSettingsLock guard(*this);
        s.removeHtml = RemoveHTML;
        s.removePicture = RemoveHTMLPicture;
        s.removeScript = RemoveHTMLScrip;
        s.removeJunk = RemoveHTMLJunk;
    }
    if (!s.removeHtml) return;
    ::MoveHtmlToAttachment(message, junk, s);
}

int CFilterCore::CheckVirusAttachments(IMessagePtr& message, CStringArray& log) {
    return ::CheckVirusAttachments(message, log);
}
