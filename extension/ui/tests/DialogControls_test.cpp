// The dialog controls: the hint-text reader with the settings dialog's help
// texts, the hover-reporting controls, the colour controls and the
// transparent bitmap, driven in a dialog of their own and painted through
// the window system's recording device contexts.
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "ColorControls.h"
#include "DlgSettings.h"
#include "HelpText.h"
#include "HintControls.h"
#include "TransparentBitmap.h"
#include "controls_test_resource.h"
#include "res/settings_resource.h"
#include "winlayer/driver.h"
#include "winlayer/gdi.h"
#include "winlayer/resources.h"
#include "winlayer/testing.h"

namespace {

namespace drv = winlayer::driver;
namespace gdi = winlayer::gdi;

// Each case sets the text directly and reads one section. AtEnd must hold afterwards because
// GetSection always scans to the end.
TEST(HelpText, SectionsAreTheLinesUpToTheNextBracketLine) {
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        const char* expected;
    } cases[] = {
        {"empty lines stay", "[A]\r\n\r\none\r\n\r\ntwo\r\n[B]\r\nb\r\n", "A",
         "\r\none\r\n\r\ntwo\r\n"},
        {"a later section", "[A]\r\na\r\n[B]\r\nb\r\n", "B", "b\r\n"},
        {"last line without CR LF", "[A]\r\nlast", "A", "last\r\n"},
        {"CR as the last byte", "[A]\r\nlast\r", "A", "last\r\n"},
        {"empty line at a final CR", "[A]\r\nx\r\n\r", "A", "x\r\n\r\n"},
        {"missing section", "[A]\r\nx\r\n", "B", ""},
        {"names are case-sensitive", "[a]\r\nx\r\n", "A", ""},
        {"the whole line is the key", "[AB]\r\nx\r\n", "A", ""},
        {"no text", "", "A", ""},
    };
    // Trace of "empty line at a final CR": the lines are "[A]", "x", and an empty line before the
    // last CR, whose read clamps the position to 9. Each section line gets CR LF, giving
    // "x\r\n\r\n".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHelpText help;
        // SetText also resets the position, so each case starts at the top.
        help.SetText(c.text);
        EXPECT_EQ(std::string(help.GetSection(c.section)), c.expected);
        EXPECT_TRUE(help.AtEnd());
    }
}

// Each text has a CR. "\r" reads "" and moves the position to 2, clamped to 1. "a\r\n" lands
// exactly on 3. A second read at the end returns empty and moves nothing.
TEST(HelpText, ReadLineNeverMovesPastTheEnd) {
    CHelpText help;
    for (const char* text : {"a\r", "\r", "a\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        help.SetText(text);
        CString first = help.ReadLine();
        // The expected first line is the text before its first CR.
        EXPECT_EQ(std::string(first), std::string(text).substr(0, std::string(text).find('\r')));
        EXPECT_TRUE(help.AtEnd());
        EXPECT_EQ(std::string(help.ReadLine()), "");
        EXPECT_TRUE(help.AtEnd());
    }
}

TEST(HelpText, AControlsHintIsShownOnceUntilTheMouseMovesToAnother) {
    static const HintTableEntry table[] = {{1, "A"}, {2, "Missing"}, {0, nullptr}};
    CHelpText help;
    // A load with a missing resource still keeps the table; SetText then supplies the text by
    // hand.
    help.Load(9999, table);  // no such resource: the table alone
    help.SetText("[A]\r\nhint a\r\n");
    struct Step {
        UINT id;
        bool shown;
        const char* text;
    } steps[] = {
        {1, true, "hint a\r\n"}, {1, false, nullptr},  // still the same control
        {3, false, nullptr},                           // no table entry
        {1, true, "hint a\r\n"}, {2, true, ""},        // listed, but the text lacks the section
        {2, false, nullptr},
    };
    // Trace: 3 has no entry but still becomes the last control asked, so the next ask for 1 shows
    // the hint again. 2 is listed but its section is absent, giving true with an empty text.
    // Asking for 2 again gives false.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.id);
        CString text = "unchanged";
        EXPECT_EQ(help.ShowForControl(s.id, text), s.shown);
        EXPECT_EQ(std::string(text), s.text ? s.text : "unchanged");
    }
    CString text;
    // A null window yields identifier 0, so ShowForWindow returns false before ShowForControl
    // runs.
    EXPECT_FALSE(help.ShowForWindow(nullptr, text));
}

TEST(HelpText, TheSettingsHintsComeInTheUsersLanguage) {
    CHelpText help;
    // The language set here decides which TEXT resource Load finds, as the differing texts below
    // show.
    winlayer::SetUILanguage(1031);
    help.Load(IDR_SETTINGS_HELP, CDlgSettings::kHints);
    // Every entry of the settings dialog's hint table must find a non-empty section under language
    // 1031.
    for (const HintTableEntry* e = CDlgSettings::kHints; e->id; ++e)
        EXPECT_FALSE(help.GetSection(e->section).IsEmpty()) << e->section;
    // The section starts with an empty line, so its text begins with CR LF.
    EXPECT_EQ(
        std::string(help.GetSection("IDC_EDIT_PRPOSPAM")).rfind("\r\nProzentzahl ab welcher", 0),
        0u);
    // Stored in the ANSI code page.
    EXPECT_NE(std::string(help.GetSection("IDC_CHECK_CHECK_INBOX"))
                  .find("Pr\xFC"
                        "ft den Posteingang beim Start."),
              std::string::npos);
    // The first LF is the second byte of the first CR LF: the resource uses the line ends ReadLine
    // assumes.
    EXPECT_EQ(help.Text().find('\n', 0), help.Text().find("\r\n", 0) + 1);

    winlayer::SetUILanguage(1033);
    // The text is read only by Load, so a change of language needs a new Load.
    help.Load(IDR_SETTINGS_HELP, CDlgSettings::kHints);
    EXPECT_EQ(
        std::string(help.GetSection("IDC_EDIT_PRPOSPAM")).rfind("\r\nPorcentagem at which", 0), 0u);
    // Under language 1033 this section is missing or has no lines.
    EXPECT_TRUE(help.GetSection("IDC_EDIT_FOLDER_VIRUS").IsEmpty());
    // Language 0 restores the default for the tests that follow.
    winlayer::SetUILanguage(0);

    // A resource that is not there leaves every hint empty.
    help.Load(9999, CDlgSettings::kHints);
    EXPECT_TRUE(help.Text().empty());
    CString text = "x";
    // The control is listed, and this CHelpText has not been asked about it yet, so the result is
    // true with the empty text of a missing section.
    EXPECT_TRUE(help.ShowForControl(IDC_EDIT_PRPOSPAM, text));
    EXPECT_TRUE(text.IsEmpty());
}

TEST(HintEdit, NumbersAreReadAsAtolReadsThem) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"12abc", 12},
        {"", 0},
        {"abc", 0},
        {"  7", 7},
        {"-3", -3},
        {"+4", 4},
        {"99999999999999999999", INT_MAX},
        {"-99999999999999999999", INT_MIN},
    };
    // The cases cover trailing garbage, no digits, leading blanks, both signs and values beyond
    // int in either direction.
    for (const auto& c : cases) EXPECT_EQ(ReadDecimal(c.text), c.value) << c.text;

    // Without a window the controls answer nothing and change nothing.
    CHintEdit edit;
    // None of these controls has a window, so every setter is ignored and every getter gives its
    // empty answer.
    edit.SetText("5");
    edit.SetInt(5);
    EXPECT_EQ(edit.GetInt(), 0);
    EXPECT_TRUE(edit.GetText().IsEmpty());
    CHintButton button;
    button.SetCheck(BST_CHECKED);
    EXPECT_EQ(button.GetCheck(), 0);
}

// A dialog with one control of each kind, bound to the classes under test.
class CControlsDialog : public CDialog {
public:
    CControlsDialog() : CDialog(IDD_CONTROLS_TEST) {}
    // DDX_Control attaches each dialog item to its member, so the members' message maps and
    // drawing code handle those windows.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, IDC_TEST_DRAWN, drawn);
        DDX_Control(dx, IDC_TEST_PICTURE, picture);
        DDX_Control(dx, IDC_TEST_LABEL, label);
        DDX_Control(dx, IDC_TEST_EDIT, edit);
        DDX_Control(dx, IDC_TEST_BUTTON, button);
        DDX_Control(dx, IDC_TEST_HINTBUTTON, hintButton);
        DDX_Control(dx, IDC_TEST_HINTEDIT, hintEdit);
        DDX_Control(dx, IDC_TEST_HINTLIST, list);
        DDX_Control(dx, IDC_TEST_HINTTREE, tree);
        DDX_Control(dx, IDC_TEST_HINTCOMBO, combo);
        DDX_Control(dx, IDC_TEST_HINTLISTBOX, listBox);
    }
    // Runs on the dialog's thread. The mutex guards hovers against the test thread, which reads it
    // through Hovers.
    LRESULT OnHintHover(WPARAM id, LPARAM extra) {
        std::lock_guard<std::mutex> lock(m);
        hovers.push_back({static_cast<int>(id), extra});
        return 0;
    }
    // Returns a copy taken under the lock, so the caller never touches the shared vector.
    std::vector<std::pair<int, LPARAM>> Hovers() {
        std::lock_guard<std::mutex> lock(m);
        return hovers;
    }

    CTransparentBitmap drawn, picture;
    CColorStatic label;
    CColorEdit edit;
    CColorButton button;
    CHintButton hintButton;
    CHintEdit hintEdit;
    CHintListCtrl list;
    CHintTreeCtrl tree;
    CHintComboBox combo;
    CHintListBox listBox;
    std::mutex m;
    std::vector<std::pair<int, LPARAM>> hovers;

protected:
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CControlsDialog, CDialog)
ON_MESSAGE(WM_HINT_HOVER, OnHintHover)
END_MESSAGE_MAP()

class ControlsDialogTest : public ::testing::Test {
public:
    // DoModal blocks, so the dialog runs on a thread of its own; the test waits until its window
    // exists.
    void SetUp() override {
        winlayer::test::EnterFreshMachineDir();
        drv::Activate();
        ui = std::thread([this] { dialog.DoModal(); });
        window = drv::WaitForDialog(IDD_CONTROLS_TEST);
        ASSERT_TRUE(window);
    }
    // OK ends DoModal, so the thread can be joined before the driver is deactivated.
    void TearDown() override {
        if (HWND w = drv::FindDialog(IDD_CONTROLS_TEST)) drv::Click(w, IDOK);
        if (ui.joinable()) ui.join();
        drv::Deactivate();
    }
    // Runs fn on the dialog's thread.
    void OnUi(std::function<void()> fn) { ASSERT_TRUE(drv::Post(window, std::move(fn))); }
    HWND Item(int id) { return GetDlgItem(window, id); }
    // Returns the first recorded operation of that kind on hwnd, or null.
    static const gdi::DrawOp* Find(const std::vector<gdi::DrawOp>& ops, HWND hwnd,
                                   gdi::DrawOp::Kind kind) {
        for (const auto& op : ops)
            if (op.hwnd == hwnd && op.kind == kind) return &op;
        return nullptr;
    }

    CControlsDialog dialog;
    std::thread ui;
    HWND window = nullptr;
};

TEST_F(ControlsDialogTest, HoverControlsReportTheirIdentifierToTheParent) {
    const int ids[] = {IDC_TEST_HINTBUTTON, IDC_TEST_HINTEDIT,  IDC_TEST_HINTLIST,
                       IDC_TEST_HINTTREE,   IDC_TEST_HINTCOMBO, IDC_TEST_HINTLISTBOX};
    std::vector<std::pair<int, LPARAM>> expected;
    // Each hint control is hovered in order and must be reported once, with its own identifier and
    // lParam 0.
    for (int id : ids) {
        ASSERT_TRUE(drv::MouseMove(Item(id)));
        expected.push_back({id, 0});
    }
    // A plain control reports nothing.
    ASSERT_TRUE(drv::MouseMove(Item(IDC_TEST_BUTTON)));
    // The plain CButton adds nothing, so the list holds exactly the hint controls.
    EXPECT_EQ(dialog.Hovers(), expected);
}

TEST_F(ControlsDialogTest, ColourControlsPaintInTheirOwnColours) {
    // Before any colour is set, the label's background is the button face colour.
    EXPECT_EQ(dialog.label.GetBkColor(), GetSysColor(COLOR_BTNFACE));
    const COLORREF yellow = RGB(255, 255, 0), red = RGB(200, 0, 0);
    OnUi([&] {
        dialog.label.SetBkColor(yellow);
        dialog.label.SetTextColor(red);
        dialog.button.SetBkColor(yellow);
    });
    // Paint returns the drawing operations recorded while the whole dialog is painted.
    std::vector<gdi::DrawOp> ops = drv::Paint(window);
    HWND label = Item(IDC_TEST_LABEL);
    const gdi::DrawOp* fill = Find(ops, label, gdi::DrawOp::Fill);
    const gdi::DrawOp* text = Find(ops, label, gdi::DrawOp::Text);
    ASSERT_TRUE(fill && text);
    EXPECT_EQ(fill->value, yellow);
    // The text drawn is the label's text from the dialog resource, in the colours just set.
    EXPECT_EQ(text->text, "Farbig");
    EXPECT_EQ(text->textColor, red);
    EXPECT_EQ(text->bkColor, yellow);
    const gdi::DrawOp* buttonText = Find(ops, Item(IDC_TEST_BUTTON), gdi::DrawOp::Text);
    ASSERT_TRUE(buttonText);
    EXPECT_EQ(buttonText->bkColor, yellow);

    // Read-only keeps the edit's colour, editable turns it white.
    OnUi([&] { dialog.edit.SetBkColor(yellow); });
    // Read-only keeps the yellow set just before. Making the edit editable again turns its colour
    // to white, which the next paint fills.
    OnUi([&] { dialog.edit.SetReadOnly(TRUE); });
    EXPECT_TRUE(drv::Read(Item(IDC_TEST_EDIT)).readOnly);
    EXPECT_EQ(dialog.edit.GetBkColor(), yellow);
    OnUi([&] { dialog.edit.SetReadOnly(FALSE); });
    EXPECT_FALSE(drv::Read(Item(IDC_TEST_EDIT)).readOnly);
    EXPECT_EQ(dialog.edit.GetBkColor(), RGB(255, 255, 255));
    ops = drv::Paint(window);
    const gdi::DrawOp* editFill = Find(ops, Item(IDC_TEST_EDIT), gdi::DrawOp::Fill);
    ASSERT_TRUE(editFill);
    EXPECT_EQ(editFill->value, RGB(255, 255, 255));
}

TEST_F(ControlsDialogTest, TransparentBitmapDrawsItsImageOverItsBackground) {
    BOOL loaded = FALSE;
    OnUi([&] { loaded = dialog.drawn.SetBitmap(MAKEINTRESOURCEA(IDB_CONTROLS_TEST)); });
    ASSERT_TRUE(loaded);
    // The test bitmap is 4 by 2 pixels.
    EXPECT_EQ(dialog.drawn.Width(), 4);
    EXPECT_EQ(dialog.drawn.Height(), 2);
    // The palette holds the image's three colours.
    WORD entries = 0;
    ASSERT_TRUE(dialog.drawn.Palette());
    // GetObjectA on a palette writes its entry count as one WORD.
    GetObjectA(dialog.drawn.Palette(), sizeof entries, &entries);
    // Three entries: the number of colour-table entries GetDIBColorTable returned for the image.
    EXPECT_EQ(entries, 3);

    // Drawn off screen, then copied over the whole control in one piece.
    HWND drawn = Item(IDC_TEST_DRAWN);
    RECT r;
    GetClientRect(drawn, &r);
    std::vector<gdi::DrawOp> ops = drv::Paint(window);
    // The control gets a single SRCCOPY blit over its whole client rectangle. Its source is the
    // off-screen buffer, not the loaded bitmap.
    const gdi::DrawOp* blit = Find(ops, drawn, gdi::DrawOp::Blit);
    ASSERT_TRUE(blit);
    EXPECT_EQ(blit->value, SRCCOPY);
    EXPECT_TRUE(EqualRect(&blit->rect, &r));
    EXPECT_TRUE(blit->image);
    EXPECT_NE(blit->image, dialog.drawn.Bitmap());

    // A name that is not there: no bitmap, only the background is drawn.
    OnUi([&] { loaded = dialog.drawn.SetBitmap("NOSUCHBITMAP"); });
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(dialog.drawn.Bitmap());
    EXPECT_FALSE(dialog.drawn.Palette());
    EXPECT_TRUE(Find(drv::Paint(window), drawn, gdi::DrawOp::Blit));

    // Without a name: the image the static shows, and the static is hidden.
    HBITMAP shown = LoadBitmapA(WinlayerThisModule(), MAKEINTRESOURCEA(IDB_CONTROLS_TEST));
    ASSERT_TRUE(shown);
    HWND picture = Item(IDC_TEST_PICTURE);
    // Putting the image into the static with STM_SETIMAGE prepares the path without a name.
    SendMessageA(picture, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(shown));
    // The null name makes the control take the image the static shows and hide itself.
    OnUi([&] { loaded = dialog.picture.SetBitmap(static_cast<LPCSTR>(nullptr)); });
    EXPECT_TRUE(loaded);
    EXPECT_EQ(dialog.picture.Bitmap(), shown);
    EXPECT_FALSE(IsWindowVisible(picture));
}

}  // namespace
