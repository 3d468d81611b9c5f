// CDlgRules (dialog 4036): the rules file as text in one edit control
// (4057). OK writes the text back and has the rules reloaded; Cancel
// changes nothing.
#pragma once

#include <afxwin.h>

#include <functional>
#include <string>

class CDlgRules : public CDialog {
public:
    // reload runs once the file is written and the dialog has ended.
    CDlgRules(const char* rulesPath, std::function<void()> reload, CWnd* parent = nullptr);
    ~CDlgRules() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    DECLARE_MESSAGE_MAP()

private:
    std::string rulesPath;
    std::function<void()> reload;
};

// Replaces the rules file with the text and its terminating zero byte,
// through a temporary file beside it; false when it could not be written
// (the old file is then unchanged).
bool WriteRulesFile(const char* path, const char* text);
