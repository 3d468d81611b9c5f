// The new-mail window: the one window object of the library that announces
// the mails the filter hands to it. Only the operations the filter core
// calls exist so far; the window itself follows.
#pragma once

#include <mapix.h>

#include <atomic>

#include "MapiPtr.h"

class CDlgNewMail {
public:
    CDlgNewMail() = default;
    ~CDlgNewMail();
    CDlgNewMail(const CDlgNewMail&) = delete;
    CDlgNewMail& operator=(const CDlgNewMail&) = delete;

    // Adds the message (open in the user's store) to the list and shows the
    // window; label is shown with it (the filter passes an empty one).
    void AddMail(IMessagePtr message, const char* label);
    // Start-up hands over the session and the default store; each is held
    // with a counted reference of its own, replacing one held before.
    void SetSession(IMAPISession* session, IMsgStore* store);
    // Releases what the window holds (before the library is unloaded).
    void Release();

    // Mails announced so far (until the window shows them itself).
    std::atomic<int> announced{0};

private:
    IMAPISession* session_ = nullptr;
    IMsgStore* store_ = nullptr;
};

// The library's one new-mail window.
extern CDlgNewMail theNewMailDialog;
