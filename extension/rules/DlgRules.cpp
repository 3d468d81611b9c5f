#include "DlgRules.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "MAPIException.h"
#include "Tools.h"
#include "res/rules_resource.h"

BEGIN_MESSAGE_MAP(CDlgRules, CDialog)
END_MESSAGE_MAP()

CDlgRules::CDlgRules(const char* path, std::function<void()> onReload, CWnd* parent)
    : CDialog(IDD_RULES, parent), rulesPath(path ? path : ""), reload(std::move(onReload)) {}

CDlgRules::~CDlgRules() = default;

void CDlgRules::DoDataExchange(CDataExchange*) {}

BOOL CDlgRules::OnInitDialog() {
    CDialog::OnInitDialog();
    SetDlgItemText(IDC_RULES_TEXT, ReadTextFile(rulesPath.c_str(), "rb").c_str());
    return TRUE;
}

void CDlgRules::OnOK() {
    CString text;
    GetDlgItemText(IDC_RULES_TEXT, text);
    if (!WriteRulesFile(rulesPath.c_str(), text)) {
        // The dialog stays open with the user's text.
        std::string message = "Can not write rules file " + rulesPath;
        MessageBox(message.c_str(), "Spindrel", MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    EndDialog(IDOK);
    // A failure while reading the rules again leaves the rules read up to
    // it in force; the user is told.
    if (!reload) return;
    try {
        reload();
    } catch (const CMAPIException& e) {
        e.ReportError("Can not reload rules");
    } catch (const std::exception& e) {
        std::string message = std::string("Can not reload rules\r\n") + e.what();
        ::MessageBoxA(nullptr, message.c_str(), "Spindrel", MB_OK | MB_ICONEXCLAMATION);
    }
}

bool WriteRulesFile(const char* path, const char* text) {
    if (!path || !*path) return false;
    std::string temporary = std::string(path) + ".new";
    FILE* f = fopen(temporary.c_str(), "wb");
    if (!f) return false;
    const char* t = text ? text : "";
    bool written = fwrite(t, 1, strlen(t) + 1, f) == strlen(t) + 1;
    written = fclose(f) == 0 && written;
    if (!written || !MoveFileExA(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}
