// CDlgServerSettings (dialog 130): the settings record edited, saved and
// applied on OK.
#pragma once

#include <afxwin.h>

class CDlgServerSettings : public CDialog {
public:
    explicit CDlgServerSettings(CWnd* parent = nullptr);

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    afx_msg void OnButtonServices();
    DECLARE_MESSAGE_MAP()
};
