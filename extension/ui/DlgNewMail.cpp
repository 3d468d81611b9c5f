/*
 * Shows incoming mail in a notice window. A store's advise sink opens each newly delivered message
 * and passes it to the window object, which copies the fields into a record on the calling thread
 * and then adds that record on the window's own thread. The window keeps its records in a list,
 * draws them in an owner-drawn combo box by index, and blinks a tray icon on a timer while it is
 * shown. Under a recursive mutex it also holds a session, a store and the message of the record on
 * display, and the open, delete and body-reading calls act on these. Dismissing the window clears
 * the list and hides it, and the window is created again when the thread that served it has ended.
 */
#include "DlgNewMail.h"

#include <mapiutil.h>
#include <mmsystem.h>
#include <msoutl.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "MAPIException.h"
#include "MapiValues.h"
#include "res/newmail_resource.h"

// The window object the module shares: the object lasts as long as the module, while its window
// handle may come and go (see EnsureWindow).
CDlgNewMail theNewMailDialog;

namespace {

const char kFatalDelete[] = "Fatal error in CDlgNewMail::OnButtonDelete";
const char kAppName[] = "Spindrel";
const char kDeleteCaption[] = "Brellow";
const char kSound[] = "Reminder.wav";
const char kTrayTip[] = "Spindrel 1.3";
// Sent to the window when a mail is announced on another thread.
constexpr UINT kMsgAddRecord = WM_APP + 0x4E4D;

// MAPI_CREATE maps the name to a tag even in a store that has never seen it, so the lookup does
// not fail there for lack of a mapping.
ULONG SpamTag(IMessagePtr& message) {
    return message.GetIDFromName(&PS_PUBLIC_STRINGS, u"Spam", PT_DOUBLE, MAPI_CREATE);
}

// The body: through a stream, else as a plain value, else empty.
CString ReadBody(IMessagePtr& message) {
    try {
        // The inner catch takes only MAPI errors from the stream read and retries with the plain
        // property; any other exception, or a MAPI error in that retry, ends in the outer catch
        // and yields an empty body.
        try {
            return CString(message.GetStreamText(PR_BODY_A).c_str());
        } catch (const CMAPIException&) {
            return CString(message.GetStringProp(PR_BODY_A).c_str());
        }
    } catch (...) {
        return CString();
    }
}

// The object behind an entry opened without an interface, when it is of
// the wanted kind; else it is released and the open fails.
template <class I>
I* OfKind(IUnknown* object, ULONG type, ULONG wanted, const char* operation) {
    // A null object has nothing to release; an object of the wrong type gives back the reference
    // OpenEntry handed out; on success the caller owns that one reference.
    if (!object) throw CMAPIException(MAPI_E_NOT_FOUND, operation);
    if (type != wanted) {
        object->Release();
        throw CMAPIException(MAPI_E_INVALID_TYPE, operation);
    }
    return reinterpret_cast<I*>(object);
}

// Views the binary's bytes in place, without a copy, so the result is valid only while id lives.
LPENTRYID Eid(const CBinary& id) { return reinterpret_cast<LPENTRYID>(id.lpb); }

// Automation: a method call by dispatch identifier; args in call order.
HRESULT CallMethod(IDispatch* object, DISPID id, std::vector<VARIANT> args, VARIANT* result) {
    // Invoke expects positional arguments last first, so the list is reversed; the copies share
    // their BSTRs with args, and freeing them is left to the caller.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    // The result is initialised so the caller may clear it whatever Invoke does.
    if (result) VariantInit(result);
    return object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

// A text argument (ASCII).
VARIANT TextArg(const std::string& ascii) {
    // Each char is widened on its own, which maps ASCII one to one; the BSTR belongs to the
    // variant and is freed with VariantClear.
    std::u16string wide(ascii.begin(), ascii.end());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.c_str()), static_cast<UINT>(wide.size()));
    return v;
}

// A call whose answer is an object; that object (one reference) or null.
// The arguments are cleared.
IDispatch* CallForObject(IDispatch* object, DISPID id, std::vector<VARIANT> args) {
    VARIANT result;
    HRESULT hr = CallMethod(object, id, args, &result);
    // The arguments are cleared whether or not the call succeeded; for example, the two hex
    // strings passed to GetItemFromID are freed here.
    for (VARIANT& a : args) VariantClear(&a);
    // A failed call or an answer that is not an object is cleared and gives null; otherwise the
    // reference in result goes to the caller uncleared.
    if (FAILED(hr) || result.vt != VT_DISPATCH || !result.pdispVal) {
        VariantClear(&result);
        return nullptr;
    }
    return result.pdispVal;
}

// Holds one automation interface and releases it.
struct DispatchHold {
    // Released at scope end; in OpenInOutlook the holds therefore let go in reverse order of
    // declaration, mail item first and application last.
    IDispatch* p = nullptr;
    ~DispatchHold() {
        if (p) p->Release();
    }
};

}  // namespace

// ---- CMailComboBox ----

void CMailComboBox::DrawItem(LPDRAWITEMSTRUCT di) {
    // The rows hold no text of their own: the item index is the index in the dialog's mail list,
    // and each row is drawn from that record. Sender and label go in the left half and the subject
    // in the right, with a 5-pixel gap; at a width of 200, half is 100, so the left part spans 0
    // to 90 and the right part 95 to 200.
    CDC* dc = CDC::FromHandle(di->hDC);
    COLORREF oldText = dc->GetTextColor();
    COLORREF oldBack = dc->GetBkColor();
    RECT rc = di->rcItem;
    if (di->itemState & ODS_SELECTED) {
        dc->SetTextColor(::GetSysColor(COLOR_HIGHLIGHTTEXT));
        dc->SetBkColor(::GetSysColor(COLOR_HIGHLIGHT));
        dc->FillSolidRect(&rc, ::GetSysColor(COLOR_HIGHLIGHT));
    } else {
        dc->FillSolidRect(&rc, oldBack);
    }
    // An empty combo reports item -1 and an index past the list gets null from Mail; both draw the
    // background only.
    const NewMailInfo* record =
        dialog && static_cast<int>(di->itemID) >= 0 ? dialog->Mail(static_cast<int>(di->itemID)) : nullptr;
    if (record) {
        int half = (rc.right - rc.left) / 2;
        RECT left = rc, right = rc;
        left.right = rc.left + half - 10;
        right.left = rc.left + half - 5;
        CString who = record->senderName;
        if (!record->label.IsEmpty())
            who.Format("(%s) %s", static_cast<const char*>(record->label),
                       static_cast<const char*>(record->senderName));
        dc->DrawText(who, &left, DT_SINGLELINE | DT_VCENTER);
        dc->DrawText(record->subject, &right, DT_SINGLELINE | DT_VCENTER);
    }
    // The device context is the control's and is reused, so its colours are put back.
    dc->SetTextColor(oldText);
    dc->SetBkColor(oldBack);
}

// ---- CDlgNewMail ----

BEGIN_MESSAGE_MAP(CDlgNewMail, CDialog)
    ON_BN_CLICKED(IDC_NEWMAIL_OPEN, OnButtonOpen)
    ON_BN_CLICKED(IDC_NEWMAIL_DELETE, OnButtonDelete)
    ON_BN_CLICKED(IDC_NEWMAIL_HOMEPAGE, OnButtonHomepage)
    ON_BN_CLICKED(IDC_NEWMAIL_PREV, OnButtonPrev)
    ON_BN_CLICKED(IDC_NEWMAIL_NEXT, OnButtonNext)
    ON_WM_CLOSE()
    ON_CBN_SELCHANGE(IDC_NEWMAIL_MAILS, OnSelchangeMails)
    ON_MESSAGE(kMsgAddRecord, OnAddRecord)
    ON_WM_TIMER()
    ON_COMMAND_RANGE(CDlgNewMail::kFirstTrayCommand, CDlgNewMail::kFirstTrayCommand + 999, OnTrayMail)
END_MESSAGE_MAP()

CDlgNewMail::CDlgNewMail() : CDialog(IDD_NEWMAIL, nullptr) {
    // The combo reads the records through this pointer while drawing.
    comboMails_.dialog = this;
}

CDlgNewMail::~CDlgNewMail() {
    // At unload the window system may be gone already: only what the
    // window holds of the store is let go.
    ReleaseInterfaces();
}

// Returns null for any index outside the list, so callers such as DrawItem need no range check of
// their own.
const NewMailInfo* CDlgNewMail::Mail(int index) const {
    return index >= 0 && index < static_cast<int>(mails_.size()) ? mails_[index].get() : nullptr;
}

void CDlgNewMail::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_NEWMAIL_MAILS, comboMails_);
    DDX_Control(dx, IDC_NEWMAIL_NEXT, buttonNext_);
    DDX_Control(dx, IDC_NEWMAIL_PREV, buttonPrev_);
    DDX_Control(dx, IDC_NEWMAIL_BODY, editBody_);
    DDX_Text(dx, IDC_NEWMAIL_CC, cc_);
    DDX_Text(dx, IDC_NEWMAIL_SENDER, sender_);
    DDX_Text(dx, IDC_NEWMAIL_DELIVERY, deliveryTime_);
    DDX_Text(dx, IDC_NEWMAIL_SUBJECT, subject_);
    DDX_Text(dx, IDC_NEWMAIL_TO, to_);
    DDX_Text(dx, IDC_NEWMAIL_SPAM, spam_);
}

BOOL CDlgNewMail::OnInitDialog() {
    // Set before the base call, whose data exchange fills the controls, so the field shows 0% from
    // the start.
    spam_ = "0%";
    CDialog::OnInitDialog();
    // Starting as hidden makes the first AddRecord play the sound and display its record.
    hidden_ = true;
    current_ = nullptr;
    if (CWnd* icon = GetDlgItem(IDC_NEWMAIL_ICON))
        icon->SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(::LoadIconA(nullptr, IDI_EXCLAMATION)), 0);
    // The two icons the blink timer alternates.
    trayIcons_[0] = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_NEWMAIL_TRAY1));
    trayIcons_[1] = ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_NEWMAIL_TRAY2));
    // Filled once here, but the icon is first added by the blink timer (OnTimer); the window
    // handle and uID 1 name it for every later modify and delete. Because the structure is zeroed
    // first, strncpy with size minus one keeps the tip terminated.
    tray_ = {};
    tray_.cbSize = sizeof tray_;
    tray_.hWnd = m_hWnd;
    tray_.uID = 1;
    tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_.uCallbackMessage = kTrayCallback;
    tray_.hIcon = trayIcons_[0];
    strncpy(tray_.szTip, kTrayTip, sizeof tray_.szTip - 1);
    trayAdded_ = false;
    blinkPhase_ = 0;
    return TRUE;
}

// The tray callback carries the mouse message in lParam; every message, the callback included,
// still goes on to the base procedure.
LRESULT CDlgNewMail::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The tray icon's menu opens on a click; other mouse news pass.
    if (message == kTrayCallback && (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP)) ShowTrayMenu();
    return CDialog::WindowProc(message, wParam, lParam);
}

// The first tick adds the icon, and a refused add is tried again on the next tick. Later ticks
// alternate the icons: tick 2 shows icon 0 and sets the phase to 1, tick 3 shows icon 1 and sets
// it back to 0.
void CDlgNewMail::OnTimer(UINT_PTR id) {
    if (id == kBlinkTimer) {
        if (!trayAdded_) {
            trayAdded_ = ::Shell_NotifyIconA(NIM_ADD, &tray_) != FALSE;
        } else {
            tray_.hIcon = trayIcons_[blinkPhase_];
            ::Shell_NotifyIconA(NIM_MODIFY, &tray_);
            blinkPhase_ ^= 1;
        }
    }
    CDialog::OnTimer(id);
}

void CDlgNewMail::ShowTrayMenu() {
    // The window is brought to the foreground before the menu opens, so that the menu closes when
    // the user clicks elsewhere.
    POINT at{};
    ::GetCursorPos(&at);
    ::SetForegroundWindow(m_hWnd);
    HMENU menu = ::CreatePopupMenu();
    if (!menu) return;
    // Command ids are kFirstTrayCommand plus the list index; the cap of 1000 matches the command
    // range in the message map. For example, the third mail gets kFirstTrayCommand + 2, which
    // OnTrayMail turns back into index 2.
    for (size_t i = 0; i < mails_.size() && i < 1000; ++i) {
        CString text;
        text.Format("%s %s", static_cast<const char*>(mails_[i]->senderName),
                    static_cast<const char*>(mails_[i]->subject));
        ::AppendMenuA(menu, MF_STRING, kFirstTrayCommand + i, text);
    }
    ::TrackPopupMenu(menu, TPM_RIGHTALIGN | TPM_BOTTOMALIGN, at.x, at.y, 0, m_hWnd, nullptr);
    ::DestroyMenu(menu);
}

void CDlgNewMail::OnTrayMail(UINT command) {
    // The index is range-checked against the current list, and the combo is brought to the same
    // row when it exists.
    int i = static_cast<int>(command - kFirstTrayCommand);
    if (i >= 0 && i < static_cast<int>(mails_.size())) {
        DisplayInfo(mails_[i].get(), i);
        if (comboMails_.m_hWnd) comboMails_.SetCurSel(i);
    }
}

void CDlgNewMail::RemoveTrayIcon() {
    // The timer exists only with a living window, so it is killed only then; resetting the phase
    // makes the next series of blinks start on the first icon.
    if (m_hWnd && ::IsWindow(m_hWnd)) KillTimer(kBlinkTimer);
    DeleteTrayIcon();
    blinkPhase_ = 0;
}

void CDlgNewMail::DeleteTrayIcon() {
    // Only the window and the identifier name the icon; both stay fixed
    // while the window lives, so any thread may ask.
    if (!trayAdded_.exchange(false)) return;
    // Window and id alone are enough to delete the icon; tray_ itself stays untouched, so a later
    // add can reuse it.
    NOTIFYICONDATAA gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = tray_.hWnd;
    gone.uID = tray_.uID;
    ::Shell_NotifyIconA(NIM_DELETE, &gone);
}

bool CDlgNewMail::EnsureWindow() {
    // A handle whose window is gone means the serving thread has ended; the wrappers are detached
    // rather than destroyed because their windows no longer exist, and Detach lets Create attach
    // fresh handles. The new window is modeless and has no parent; false here makes AddRecord drop
    // its record.
    if (m_hWnd && ::IsWindow(m_hWnd)) return true;
    if (m_hWnd) {
        // The thread that served the window has ended, and the window with
        // it: let go of the handles and start again with an empty list.
        DeleteTrayIcon();
        comboMails_.Detach();
        buttonNext_.Detach();
        buttonPrev_.Detach();
        editBody_.Detach();
        Detach();
        mails_.clear();
        current_ = nullptr;
        shownIndex_ = 0;
        hidden_ = true;
    }
    return Create(IDD_NEWMAIL, nullptr) != FALSE;
}

void CDlgNewMail::AddMail(IMessagePtr message, const char* label) {
    if (!message) return;
    // Counts every non-null message handed in, including one whose record is later dropped.
    ++announced;
    // 1. The spam probability, when the message has one.
    bool haveScore = false;
    double score = 0;
    // Any failure here, the name lookup throwing included, leaves the record without a score, and
    // it is shown as 0%.
    try {
        SPropValue* v = nullptr;
        if (HrGetOneProp(message.Get(), SpamTag(message), &v) == S_OK && v &&
            PROP_TYPE(v->ulPropTag) == PT_DOUBLE) {
            haveScore = true;
            score = v->Value.dbl;
        }
        if (v) MAPIFreeBuffer(v);
    } catch (...) {
    }
    // 2. The record, read on this thread.
    auto record = std::make_unique<NewMailInfo>();
    // Everything is copied out now, so the window thread never touches the message object.
    record->body = ReadBody(message);
    record->spamPercent = haveScore ? SpamPercent(score) : 0;
    record->displayCc = GetStringProp(message, PR_DISPLAY_CC_A);
    record->displayTo = GetStringProp(message, PR_DISPLAY_TO_A);
    record->senderName = GetStringProp(message, PR_SENDER_NAME_A);
    // On failure the identifiers are left empty, and DisplayInfo's later open then fails.
    GetBinaryProp(record->storeEntryId, message, PR_STORE_ENTRYID);
    GetBinaryProp(record->entryId, message, PR_ENTRYID);
    record->subject = GetStringProp(message, PR_SUBJECT_A);
    if (label && *label) record->label = label;
    // On success the buffer goes to CPropValue with true as its second argument and is not freed
    // here; a failed call that still returned a buffer frees it in the else branch.
    SPropValue* time = nullptr;
    if (HrGetOneProp(message.Get(), PR_MESSAGE_DELIVERY_TIME, &time) == S_OK && time) {
        try {
            record->deliveryTime = CPropValue(time, true).GetString().c_str();
        } catch (...) {
        }
    } else if (time) {
        MAPIFreeBuffer(time);
    }
    // 3. The window's part runs on the window's own thread.
    if (m_hWnd && ::IsWindow(m_hWnd)) {
        DWORD owner = ::GetWindowThreadProcessId(m_hWnd, nullptr);
        if (owner != ::GetCurrentThreadId()) {
            NewMailInfo* raw = record.release();
            if (!::SendMessageA(m_hWnd, kMsgAddRecord, 0, reinterpret_cast<LPARAM>(raw)))
                delete raw;  // the window went meanwhile
            return;
        }
    }
    AddRecord(std::move(record));
}

LRESULT CDlgNewMail::OnAddRecord(WPARAM, LPARAM lp) {
    // Returning 1 tells the sender that the record is now owned here.
    AddRecord(std::unique_ptr<NewMailInfo>(reinterpret_cast<NewMailInfo*>(lp)));
    return 1;
}

void CDlgNewMail::AddRecord(std::unique_ptr<NewMailInfo> record) {
    // If the window cannot be created, the unique_ptr frees the record.
    if (!EnsureWindow()) return;
    bool wasHidden = hidden_;
    // Sound and display happen only when the window was hidden; while it is shown, a new mail only
    // joins the list and the displayed record stays.
    if (wasHidden) sndPlaySoundA(kSound, SND_ASYNC);
    int index = static_cast<int>(mails_.size());
    mails_.push_back(std::move(record));
    // An empty row at the same index as the record, since DrawItem draws each row from the list.
    comboMails_.AddString("");
    if (wasHidden) {
        DisplayInfo(mails_[index].get(), index);
        comboMails_.SetCurSel(0);
    }
    ShowDialog();
}

int CDlgNewMail::SpamPercent(double probability) {
    // Truncates rather than rounds: 0.987 gives 98, 1.5 gives 100, and -0.2 or NaN give 0.
    if (!(probability >= 0)) return 0;  // NaN too
    if (probability >= 1) return 100;
    return static_cast<int>(probability * 100);
}

CString CDlgNewMail::GetStringProp(IMessagePtr& message, ULONG tag) {
    try {
        return CString(message.GetStringProp(tag).c_str());
    } catch (const CMAPIException&) {
        return CString("not available");
    } catch (...) {
        return CString("Error");
    }
}

void CDlgNewMail::GetBinaryProp(CBinary& target, IMessagePtr& message, ULONG tag) {
    try {
        message.GetBinaryProp(tag, target);
    } catch (...) {
        target.Free();
    }
}

// The bound strings are set first; then, under the lock, the previous message and store are
// released, and the record's store is opened through the session and the message inside that
// store, so that delete and body reads act on the mail on display. A failed open goes straight to
// the catch: message_ stays null, and the buttons, index and UpdateData are not reached.
void CDlgNewMail::DisplayInfo(NewMailInfo* record, int index) {
    if (!record) return;
    try {
        cc_ = record->displayCc;
        sender_ = record->senderName;
        to_ = record->displayTo;
        deliveryTime_ = record->deliveryTime;
        subject_ = record->subject;
        editBody_.SetWindowText(record->body);
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            if (message_) message_->Release();
            message_ = nullptr;
            if (store_) store_->Release();
            store_ = nullptr;
            // current_ is set before the opens, so Open still works from the record's identifiers
            // even when the MAPI open fails.
            current_ = record;
            // Pads to two digits: 7 gives " 7%" and 100 gives "100%".
            spam_.Format("%2d%%", record->spamPercent);
            if (!session_) throw CMAPIException(MAPI_E_INVALID_OBJECT, "IMAPISession::OpenEntry");
            IUnknown* object = nullptr;
            ULONG type = 0;
            HrCheck(session_->OpenEntry(record->storeEntryId.cb, Eid(record->storeEntryId), nullptr,
                                        MAPI_BEST_ACCESS, &type, &object));
            store_ = OfKind<IMsgStore>(object, type, MAPI_STORE, "IMAPISession::OpenEntry");
            object = nullptr;
            HrCheck(store_->OpenEntry(record->entryId.cb, Eid(record->entryId), nullptr, MAPI_BEST_ACCESS,
                                      &type, &object));
            message_ = OfKind<IMessage>(object, type, MAPI_MESSAGE, "IMsgStore::OpenEntry");
        }
        editBody_.SetWindowText(record->body);
        // With three mails and index 2 shown, Prev is enabled and Next is disabled.
        buttonPrev_.EnableWindow(index != 0);
        buttonNext_.EnableWindow(index != static_cast<int>(mails_.size()) - 1);
        shownIndex_ = index;
        current_ = record;
        ShowDialog();
        // Pushes the member strings into the controls.
        UpdateData(FALSE);
    } catch (const CMAPIException& e) {
        e.Log("CDlgNewMail::DisplayInfo");
    } catch (...) {
    }
}

void CDlgNewMail::ClearMails() {
    // The shown record goes with the list: nothing may point at it after.
    current_ = nullptr;
    shownIndex_ = 0;
    mails_.clear();
    {
        // Released under the lock because GetBody and GetMessageText read it there; store_ is
        // kept.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (message_) message_->Release();
        message_ = nullptr;
    }
    // Rows are deleted from the top until none are left, and only when the combo has a window.
    if (comboMails_.m_hWnd)
        while (comboMails_.GetCount() > 0) comboMails_.DeleteString(0);
}

void CDlgNewMail::ShowDialog() {
    hidden_ = false;
    ShowWindow(SW_SHOW);
    // Setting the same timer id again replaces it, so every show restarts the blinking.
    SetTimer(kBlinkTimer, kBlinkMs, nullptr);
}

void CDlgNewMail::HideDialog() {
    hidden_ = true;
    ShowWindow(SW_HIDE);
    // Also kills the blink timer.
    RemoveTrayIcon();
}

void CDlgNewMail::OnButtonPrev() {
    // Each bound is checked against the list as it stands now.
    if (shownIndex_ >= 1 && shownIndex_ - 1 < static_cast<int>(mails_.size()))
        DisplayInfo(mails_[shownIndex_ - 1].get(), shownIndex_ - 1);
}

void CDlgNewMail::OnButtonNext() {
    if (shownIndex_ + 1 < static_cast<int>(mails_.size()))
        DisplayInfo(mails_[shownIndex_ + 1].get(), shownIndex_ + 1);
}

void CDlgNewMail::OnSelchangeMails() {
    int i = comboMails_.GetCurSel();
    // The combo's index is the list index.
    if (i >= 0 && i < static_cast<int>(mails_.size())) DisplayInfo(mails_[i].get(), i);
}

void CDlgNewMail::OnButtonOpen() {
    // Uses the record's identifiers rather than message_, and shows the window again afterwards.
    if (current_) OpenInOutlook(*current_);
    ShowDialog();
}

// Starts or reaches the mail client as a local automation server by its ProgID and returns one
// reference to its application interface, or null; the first interface returned is released after
// the query.
IDispatch* GetOutlookApplication() {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(reinterpret_cast<LPCOLESTR>(u"Outlook.Application"), &clsid))) return nullptr;
    MULTI_QI qi{&IID_IDispatch, nullptr, S_OK};
    if (FAILED(CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, &qi)) || !qi.pItf)
        return nullptr;
    IDispatch* app = nullptr;
    if (FAILED(qi.pItf->QueryInterface(IID__Application, reinterpret_cast<void**>(&app)))) app = nullptr;
    qi.pItf->Release();
    return app;
}

// Follows the chain GetNamespace("MAPI"), then GetItemFromID(entry hex, store hex), then the mail
// item's Display called with a 0 argument; any step that fails returns without a word.
void CDlgNewMail::OpenInOutlook(const NewMailInfo& record) {
    try {
        DispatchHold app{GetOutlookApplication()};
        if (!app.p) return;
        DispatchHold nameSpace{CallForObject(app.p, DISPID_APPLICATION_GETNAMESPACE, {TextArg("MAPI")})};
        if (!nameSpace.p) return;
        DispatchHold object{CallForObject(nameSpace.p, DISPID_NAMESPACE_GETITEMFROMID,
                                          {TextArg(record.entryId.ToHex()), TextArg(record.storeEntryId.ToHex())})};
        DispatchHold mail;
        if (!object.p || FAILED(object.p->QueryInterface(IID__MailItem, reinterpret_cast<void**>(&mail.p))) ||
            !mail.p)
            return;
        VARIANT modal;
        VariantInit(&modal);
        modal.vt = VT_I4;
        modal.lVal = 0;
        VARIANT none;
        CallMethod(mail.p, DISPID_MAILITEM_DISPLAY, {modal}, &none);
        VariantClear(&none);
    } catch (...) {
    }
}

void CDlgNewMail::OnButtonDelete() {
    try {
        CString warning;
        warning.LoadString(IDS_NEWMAIL_DELETE_WARNING);
        // A MAPI error is logged; any other failure, including the error thrown when no message is
        // open, shows a box.
        if (::MessageBoxA(m_hWnd, warning, kDeleteCaption, MB_YESNO) != IDYES) return;
        DeleteOpenMessage();
    } catch (const CMAPIException& e) {
        e.Log("CDlgNewMail::OnButtonDelete");
    } catch (...) {
        ::MessageBoxA(m_hWnd, kFatalDelete, kAppName, MB_OK);
    }
}

void CDlgNewMail::DeleteOpenMessage() {
    // The lock is held for the whole delete, so DisplayInfo cannot swap the message or store
    // partway. The parent folder is opened through store_, the store DisplayInfo opened for the
    // record, and cleanUp frees the buffers and the folder on both paths.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!message_ || !store_) throw std::runtime_error("no open message");
    SPropValue* parent = nullptr;
    SPropValue* id = nullptr;
    IMAPIFolder* folder = nullptr;
    auto cleanUp = [&] {
        if (parent) MAPIFreeBuffer(parent);
        if (id) MAPIFreeBuffer(id);
        if (folder) folder->Release();
    };
    try {
        HrCheck(HrGetOneProp(message_, PR_PARENT_ENTRYID, &parent));
        IUnknown* object = nullptr;
        ULONG type = 0;
        HrCheck(store_->OpenEntry(parent->Value.bin.cb, reinterpret_cast<LPENTRYID>(parent->Value.bin.lpb),
                                  nullptr, MAPI_BEST_ACCESS, &type, &object));
        folder = OfKind<IMAPIFolder>(object, type, MAPI_FOLDER, "IMsgStore::OpenEntry");
        HrCheck(HrGetOneProp(message_, PR_ENTRYID, &id));
        // Points into id's buffer, which stays valid until cleanUp.
        ENTRYLIST list{1, &id->Value.bin};
        // The record is marked only once the message is really gone; a
        // failed delete keeps the record and the open message as they are.
        HRESULT hr = folder->DeleteMessages(&list, 0, nullptr, MESSAGE_DIALOG);
        // Only S_OK counts as done: a warning such as partial completion is raised as
        // MAPI_E_CALL_FAILED.
        if (hr != S_OK) throw CMAPIException(FAILED(hr) ? hr : MAPI_E_CALL_FAILED, "IMAPIFolder::DeleteMessages");
        message_->Release();
        message_ = nullptr;
        if (current_) {
            current_->subject.LoadString(IDS_NEWMAIL_DELETED);
            current_->body.LoadString(IDS_NEWMAIL_DELETED);
        }
        // The redraw makes the row show the replaced subject.
        if (comboMails_.m_hWnd) comboMails_.Invalidate();
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
}

CString CDlgNewMail::GetBody() {
    CString body;
    try {
        // The lock is held through the whole read, so message_ cannot change underneath it.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!message_) throw CMAPIException(MAPI_E_INVALID_OBJECT, "GetBody");
        IUnknown* object = nullptr;
        HrCheck(message_->OpenProperty(PR_BODY_A, &IID_IStream, STGM_READ, 0, &object));
        IStream* stream = reinterpret_cast<IStream*>(object);
        std::string text;
        char piece[1024];
        for (;;) {
            ULONG n = 0;
            // Reads pieces of 1023 bytes until Read gives 0 bytes: a 2500-byte body comes in 1023,
            // 1023, 454 and 0. A failed read releases the stream and leaves the body empty.
            HRESULT hr = stream->Read(piece, sizeof piece - 1, &n);
            if (FAILED(hr)) {
                stream->Release();
                throw CMAPIException(hr, "IStream::Read");
            }
            if (n == 0) break;
            text.append(piece, n);
        }
        stream->Release();
        body = text.c_str();
    } catch (const CMAPIException& e) {
        e.Log("GetBody");
    } catch (...) {
        ::MessageBoxA(m_hWnd, "Fatal error in CDlgNewMail::GetBody", kAppName, MB_OK);
    }
    return body;
}

CString CDlgNewMail::GetMessageText(ULONG tag) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!message_) return CString();
    // The wrapper gets an extra reference of its own, so message_ keeps its own reference; a
    // missing property gives an empty text, and other exceptions propagate.
    message_->AddRef();
    IMessagePtr message(message_);
    try {
        return CString(message.GetStringProp(tag).c_str());
    } catch (const CMAPIException&) {
        return CString();
    }
}

void CDlgNewMail::ShowScript() {
    ::MessageBoxA(m_hWnd, script, "Spindrel showing script", MB_OK);
}

void CDlgNewMail::ShowFatalError(const char* function) {
    CString text;
    // A null name prints as empty; the box has no owner, so it can be shown without any window.
    text.Format("Fatal error in function %s", function ? function : "");
    ::MessageBoxA(nullptr, text, "SpindrelFilter", MB_OK);
}

void CDlgNewMail::OnButtonHomepage() {
    CString address;
    // Opens whatever text the control holds through the shell.
    GetDlgItemText(IDC_NEWMAIL_HOMEPAGE, address);
    ::ShellExecuteA(m_hWnd, "open", address, nullptr, nullptr, SW_SHOW);
}

void CDlgNewMail::Dismiss() {
    // The window stays created, so later mails reuse it.
    ClearMails();
    HideDialog();
}

void CDlgNewMail::OnOK() {
    // Enter and the OK button clear and hide the window just as closing it does.
    Dismiss();
    CDialog::OnOK();
}

void CDlgNewMail::OnCancel() {
    // Escape dismisses the window as closing it does.
    Dismiss();
    CDialog::OnCancel();
}

void CDlgNewMail::OnClose() {
    // The list is cleared and the window hidden before the default close handling runs.
    Dismiss();
    Default();
}

void CDlgNewMail::SetSession(IMAPISession* session, IMsgStore* store) {
    // References are taken before the old ones are released, so passing an object already held
    // does not drop it to zero. DisplayInfo later replaces this store with the record's store.
    if (session) session->AddRef();
    if (store) store->AddRef();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (session_) session_->Release();
    if (store_) store_->Release();
    session_ = session;
    store_ = store;
}

void CDlgNewMail::Release() {
    // Lets go of the tray icon and the interfaces, but leaves the window itself in place.
    DeleteTrayIcon();
    ReleaseInterfaces();
}

void CDlgNewMail::ReleaseInterfaces() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Nulling the pointers makes a second call, such as the destructor's after Release, do
    // nothing.
    if (message_) message_->Release();
    if (store_) store_->Release();
    if (session_) session_->Release();
    message_ = nullptr;
    store_ = nullptr;
    session_ = nullptr;
}

// ---- CNewMailSink ----

CNewMailSink::CNewMailSink(IMsgStore* store, CDlgNewMail& window) : store_(store), window_(window) {
    // The sink keeps its own reference to the store it opens notified messages from, and gives it
    // back in the destructor.
    if (store_) store_->AddRef();
}

CNewMailSink::~CNewMailSink() {
    if (store_) store_->Release();
}

STDMETHODIMP CNewMailSink::QueryInterface(REFIID iid, void** out) {
    // Answers only IUnknown and IMAPIAdviseSink, and nulls the out parameter on failure.
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMAPIAdviseSink)) {
        *out = static_cast<IMAPIAdviseSink*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CNewMailSink::AddRef() {
    return ++refs_;
}

STDMETHODIMP_(ULONG) CNewMailSink::Release() {
    // Deletes the sink when the count reaches zero, so a sink must be made with new and kept only
    // through references.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

STDMETHODIMP_(ULONG) CNewMailSink::OnNotify(ULONG count, LPNOTIFICATION notifications) {
    // Handles only new-mail events; each message is opened by its entry id through the sink's
    // store and passed on with an empty label, which AddMail ignores. A failure skips just that
    // message, and AddMail hands the record over to the window's thread.
    if (!store_ || !notifications) return 0;
    for (ULONG i = 0; i < count; ++i) {
        if (notifications[i].ulEventType != fnevNewMail) continue;
        const auto& n = notifications[i].info.newmail;
        try {
            IUnknown* object = nullptr;
            ULONG type = 0;
            HrCheck(store_->OpenEntry(n.cbEntryID, n.lpEntryID, nullptr, MAPI_BEST_ACCESS, &type, &object));
            IMessagePtr message(OfKind<IMessage>(object, type, MAPI_MESSAGE, "IMsgStore::OpenEntry"));
            window_.AddMail(message, "");
        } catch (...) {
        }
    }
    return 0;
}
