#include "DlgNewMail.h"

CDlgNewMail theNewMailDialog;

CDlgNewMail::~CDlgNewMail() {
    Release();
}

void CDlgNewMail::AddMail(IMessagePtr message, const char* label) {
    if (message) ++announced;
}

void CDlgNewMail::SetSession(IMAPISession* session, IMsgStore* store) {
    if (session) session->AddRef();
    if (store) store->AddRef();
    Release();
    session_ = session;
    store_ = store;
}

void CDlgNewMail::Release() {
    if (store_) store_->Release();
    if (session_) session_->Release();
    store_ = nullptr;
    session_ = nullptr;
}
