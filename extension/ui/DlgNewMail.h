// The new-mail window: the library's one window object that announces the
// mails the filter hands to it. The window is created by the first
// announcement, on the thread that delivers new-mail notifications, and is
// served there; dismissing it hides it and empties its list.
#pragma once

#include <afxwin.h>
#include <mapix.h>
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MapiPtr.h"

// One announced mail.
struct NewMailInfo {
    CString senderName;
    CString displayTo;
    CString displayCc;
    CString subject;
    CString body;
    CString deliveryTime;  // empty when it cannot be read
    CString label;         // empty when none was passed
    int spamPercent = 0;   // 0 to 100
    CBinary entryId;
    CBinary storeEntryId;
};

class CDlgNewMail;

// The mail list: item i draws entry i of the window's list.
class CMailComboBox : public CComboBox {
public:
    void DrawItem(LPDRAWITEMSTRUCT di) override;
    CDlgNewMail* dialog = nullptr;
};

class CDlgNewMail : public CDialog {
public:
    CDlgNewMail();
    ~CDlgNewMail() override;
    CDlgNewMail(const CDlgNewMail&) = delete;
    CDlgNewMail& operator=(const CDlgNewMail&) = delete;

    // Adds the message (open in the user's store) to the list and shows the
    // window; the label is shown before the sender (the filter passes an
    // empty one).
    void AddMail(IMessagePtr message, const char* label);
    // Start-up hands over the session and the default store; each is held
    // with a counted reference of its own, replacing one held before.
    void SetSession(IMAPISession* session, IMsgStore* store);
    // Releases the session, the store and the open message (before the
    // session ends).
    void Release();

    void DisplayInfo(NewMailInfo* record, int index);
    void ClearMails();
    void ShowDialog();
    void HideDialog();
    void OpenInOutlook(const NewMailInfo& record);
    // Text of one property: "not available" when a MAPI error stops the
    // reading, "Error" on any other failure.
    static CString GetStringProp(IMessagePtr& message, ULONG tag);
    // Copies one binary property; any failure leaves target empty.
    static void GetBinaryProp(CBinary& target, IMessagePtr& message, ULONG tag);
    // The spam percent shown for a probability: cut to a whole number and
    // kept within 0 to 100 (NaN gives 0).
    static int SpamPercent(double probability);

    // Operations no road of the window calls.
    // The open message's body, read through a stream in pieces.
    CString GetBody();
    // One property of the open message as text; empty on a MAPI error.
    CString GetMessageText(ULONG tag);
    // Shows `script` in a message box.
    void ShowScript();
    static void ShowFatalError(const char* function);

    // The tray icon: added by the blink timer while the window is shown,
    // its menu lists the mails; removed when the window is hidden.
    void ShowTrayMenu();
    static constexpr UINT kTrayCallback = WM_USER + 1;
    static constexpr UINT kFirstTrayCommand = 1024;
    static constexpr UINT_PTR kBlinkTimer = 1;
    static constexpr UINT kBlinkMs = 500;

    CString script;

    // Read on the window's thread (the tests' look into the list).
    int MailCount() const { return static_cast<int>(mails_.size()); }
    const NewMailInfo* Mail(int index) const;
    int ShownIndex() const { return shownIndex_; }
    const NewMailInfo* CurrentMail() const { return current_; }
    bool Hidden() const { return hidden_; }
    HWND Window() const { return m_hWnd; }

    // Mails announced so far (every call with a message).
    std::atomic<int> announced{0};

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    void OnButtonOpen();
    void OnButtonDelete();
    void OnButtonHomepage();
    void OnButtonPrev();
    void OnButtonNext();
    void OnSelchangeMails();
    afx_msg void OnClose();
    afx_msg void OnTimer(UINT_PTR id);
    void OnTrayMail(UINT command);
    afx_msg LRESULT OnAddRecord(WPARAM, LPARAM);
    DECLARE_MESSAGE_MAP()

private:
    // Creates the window (hidden) unless it exists; false when it cannot.
    bool EnsureWindow();
    // Appends a record read from the message and announces it (on the
    // window's thread).
    void AddRecord(std::unique_ptr<NewMailInfo> record);
    void DeleteOpenMessage();
    // OK, Escape and the close box: the list is emptied, the window hidden.
    void Dismiss();

    void RemoveTrayIcon();
    void DeleteTrayIcon();
    void ReleaseInterfaces();

    HICON trayIcons_[2] = {nullptr, nullptr};
    std::atomic<bool> trayAdded_{false};
    int blinkPhase_ = 0;
    NOTIFYICONDATAA tray_{};
    std::vector<std::unique_ptr<NewMailInfo>> mails_;
    int shownIndex_ = 0;
    NewMailInfo* current_ = nullptr;
    // The interfaces: start-up and shutdown set them on the client's thread,
    // the window uses them on its own.
    std::recursive_mutex lock_;
    IMAPISession* session_ = nullptr;
    IMsgStore* store_ = nullptr;
    IMessage* message_ = nullptr;
    bool hidden_ = true;

    CMailComboBox comboMails_;
    CButton buttonNext_, buttonPrev_;
    CEdit editBody_;
    CString cc_, sender_, deliveryTime_, subject_, to_, spam_;
};

// The library's one new-mail window.
extern CDlgNewMail theNewMailDialog;

// The mail client's automation Application object (one reference), or null
// when it cannot be started.
IDispatch* GetOutlookApplication();

// An advise sink that announces each new mail of its store in the new-mail
// window itself (the filter core's advise does this through the pipeline).
class CNewMailSink : public IMAPIAdviseSink {
public:
    explicit CNewMailSink(IMsgStore* store, CDlgNewMail& window = theNewMailDialog);
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP_(ULONG) OnNotify(ULONG count, LPNOTIFICATION notifications) override;

private:
    ~CNewMailSink();
    std::atomic<ULONG> refs_{1};
    IMsgStore* store_;
    CDlgNewMail& window_;
};
