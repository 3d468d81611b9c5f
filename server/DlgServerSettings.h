// CDlgServerSettings (dialog 130): the settings record edited, saved and
// applied on OK.
#pragma once

#include "DialogBase.h"

class CDlgServerSettings : public CDialogBase {
public:
    CDlgServerSettings();

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WORD id, WORD code) override;
    void OnOK();
    void OnButtonServices();
};
