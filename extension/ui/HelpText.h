// CHelpText: the hint texts of a dialog's controls, read from a custom
// resource of type "TEXT".
//
// The resource is 8-bit text (Windows-1252) with CR LF line ends and no NUL
// of its own; its length is the resource size. It is made of sections: a
// line "[NAME]", then the section's lines up to the next line that begins
// with "[". A hint table maps control identifiers to section names.
#pragma once

#include <afxwin.h>

#include <cstddef>
#include <string>

struct HintTableEntry {
    UINT id;              // 0 ends the table
    const char* section;  // the section name, without brackets
};

class CHelpText {
public:
    // Keeps table (owned by the caller) and reads the "TEXT" resource id of
    // the calling module; when that fails the help text stays empty.
    void Load(UINT id, const HintTableEntry* table) { Load(WinlayerThisModule(), id, table); }
    void Load(HMODULE module, UINT id, const HintTableEntry* table);
    // The hint of the control window (by its identifier); false for a window
    // without an identifier and as ShowForControl says.
    bool ShowForWindow(HWND window, CString& text);
    // The hint of a control: false when it is the one asked about last or
    // has no table entry; else true with its section's text (empty when the
    // help text lacks the section).
    bool ShowForControl(UINT id, CString& text);
    // The lines of section name, each followed by CR LF; empty when the help
    // text has no such section (names are compared exactly).
    CString GetSection(const char* name);
    // The next line from the current position (without its CR LF), and the
    // position moved past its line end; never beyond the end of the text.
    CString ReadLine();

    // The help text as it stands (Load fills it); the position starts over.
    void SetText(std::string text) {
        text_ = std::move(text);
        position_ = 0;
    }
    const std::string& Text() const { return text_; }
    bool AtEnd() const { return position_ >= text_.size(); }

private:
    const HintTableEntry* table_ = nullptr;
    std::string text_;
    size_t position_ = 0;
    bool asked_ = false;  // lastId_ holds the control asked about last
    UINT lastId_ = 0;
};
