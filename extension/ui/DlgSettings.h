// CDlgSettings (dialog 4032): the filter's settings. It shows the core's
// settings as they are when it opens and writes them back and saves them on
// OK; a hint field explains the control under the mouse; the connection
// test asks the server typed in over a binding of its own, and OK with that
// server text makes it the filter's server, used while the test reached it
// (Cancel, or a test given up on, leaves scoring as it was); the rules editor
// and the two training-folder choices take effect at once, whatever the
// dialog ends with.
#pragma once

#include <afxwin.h>
#include <mapix.h>

#include "HelpText.h"
#include "HintControls.h"

class CFilterCore;

// The threshold (0..1) as the whole per cent the dialog shows, rounded.
CString ThresholdPercentText(double threshold);
// A per-cent text as typed read back as a threshold: a decimal number from
// 0 to 100 ("12.5", or "12,5" as German writes it), blanks around it
// allowed. False for anything else (letters, signs, exponents, empty).
bool ThresholdFromPercentText(const char* text, double* threshold);
// A word count as typed: a whole number from 0 to 200, blanks around it
// allowed; false for anything else.
bool WordCountFromText(const char* text, int32_t* count);

class CDlgSettings : public CDialog {
public:
    CDlgSettings(CFilterCore& core, CWnd* parent = nullptr);

    void DoDataExchange(CDataExchange* dx) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    BOOL OnInitDialog() override;
    void OnOK() override;

    // The hint table: control identifier and section of the help text.
    static const HintTableEntry kHints[];

protected:
    afx_msg void OnButtonDump();
    afx_msg void OnButtonEditRules();
    afx_msg void OnButtonConnect();
    afx_msg void OnButtonHamFolders();
    afx_msg void OnButtonSpamFolders();
    DECLARE_MESSAGE_MAP()

    // The folder browser over the training folders in setting (the core's
    // hamFolders or spamFolders); OK replaces them. Saved either way.
    void ChooseTrainingFolders(SPropValue* CFilterCore::*setting);
    // Says that box holds no value it takes (string message) and puts the
    // focus there with its text selected.
    void RefuseValue(CHintEdit& box, UINT message);

    CFilterCore& core_;
    CHelpText helpText;
    CEdit serverBox;
    CButton inboxBox;
    CButton markBox;
    CStatic hintField;
    CHintEdit thresholdBox;
    CHintEdit wordsBox;
    CHintEdit junkFolderBox;
    CHintButton logBox;
    CHintButton htmlBox;
    CHintButton scriptBox;
    CHintButton picturesBox;
    CHintButton junkOnlyBox;
    // The threshold as it was shown: OK with this text keeps the threshold.
    double shownThreshold_ = 0;
    CString shownThresholdText_;
    // The last connection test that ended while the dialog was open: the
    // server text it asked and whether the server answered.
    bool tested_ = false;
    bool testReached_ = false;
    CString testedServer_;
};

// The settings dialog of the main window's button; its DoModal result.
INT_PTR RunSettingsDialog(CFilterCore& core, CWnd* owner);
