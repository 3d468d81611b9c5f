// CDialogBase: a dialog from a template of the program's resources, modal
// or modeless, whose messages go to the object (kept in DWLP_USER).
#pragma once

#include <windows.h>
#include <winuser.h>

#include <cstring>
#include <string>

class CDialogBase {
public:
    explicit CDialogBase(int templateId) : m_templateId(templateId) {}
    virtual ~CDialogBase() = default;
    CDialogBase(const CDialogBase&) = delete;
    CDialogBase& operator=(const CDialogBase&) = delete;

    INT_PTR DoModal(HWND parent) {
        return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(m_templateId), parent, DialogProc,
                               reinterpret_cast<LPARAM>(this));
    }
    BOOL Create(HWND parent) {
        return CreateDialogParamA(nullptr, MAKEINTRESOURCEA(m_templateId), parent, DialogProc,
                                  reinterpret_cast<LPARAM>(this)) != nullptr;
    }

    std::string GetItemText(int id) const {
        HWND item = GetDlgItem(m_hWnd, id);
        int n = item ? GetWindowTextLengthA(item) : 0;
        std::string text(static_cast<size_t>(n) + 1, '\0');
        if (item) GetWindowTextA(item, text.data(), n + 1);
        text.resize(strlen(text.c_str()));
        return text;
    }

    HWND m_hWnd = nullptr;

protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    // TRUE when the command was handled.
    virtual BOOL OnCommand(WORD id, WORD code) {
        if (code == BN_CLICKED && (id == IDOK || id == IDCANCEL)) {
            EndDialog(m_hWnd, id);
            return TRUE;
        }
        return FALSE;
    }
    // Any other message; TRUE when handled (result in *result).
    virtual BOOL OnMessage(UINT, WPARAM, LPARAM, INT_PTR* result) {
        (void)result;
        return FALSE;
    }
    virtual void OnDestroy() {}

    int m_templateId;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        auto* self = reinterpret_cast<CDialogBase*>(GetWindowLongPtrA(hwnd, DWLP_USER));
        if (msg == WM_INITDIALOG) {
            self = reinterpret_cast<CDialogBase*>(lp);
            SetWindowLongPtrA(hwnd, DWLP_USER, lp);
            self->m_hWnd = hwnd;
            return self->OnInitDialog();
        }
        if (!self) return FALSE;
        if (msg == WM_COMMAND) return self->OnCommand(LOWORD(wp), HIWORD(wp));
        if (msg == WM_DESTROY) {
            self->OnDestroy();
            return FALSE;
        }
        if (msg == WM_NCDESTROY) {
            SetWindowLongPtrA(hwnd, DWLP_USER, 0);
            self->m_hWnd = nullptr;
            return FALSE;
        }
        INT_PTR result = 0;
        if (self->OnMessage(msg, wp, lp, &result)) {
            SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, result);
            return TRUE;
        }
        return FALSE;
    }
};
