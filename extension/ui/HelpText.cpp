// The hint texts of a dialog's controls; see HelpText.h.
#include "HelpText.h"

#include <cstring>

// The table is kept even when the resource lookup below fails, so ShowForControl can still answer
// from it. The control asked about last is not reset here.
void CHelpText::Load(HMODULE module, UINT id, const HintTableEntry* table) {
    table_ = table;
    // Clearing first means each early return leaves the help text empty, with the position at 0.
    SetText(std::string());
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), "TEXT");
    if (!found) return;
    HGLOBAL loaded = LoadResource(module, found);
    if (!loaded) return;
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    if (!bytes) return;
    // The length comes from SizeofResource, so the text does not need a terminating NUL.
    SetText(std::string(bytes, SizeofResource(module, found)));
}

bool CHelpText::ShowForWindow(HWND window, CString& text) {
    UINT id = static_cast<UINT>(::GetWindowLongPtrA(window, GWL_ID));
    if (id == 0) return false;
    return ShowForControl(id, text);
}

bool CHelpText::ShowForControl(UINT id, CString& text) {
    // Asking again for the control asked about last returns false and leaves text untouched.
    // asked_ lets the very first call through, even for identifier 0.
    if (asked_ && id == lastId_) return false;
    asked_ = true;
    lastId_ = id;
    if (!table_) return false;
    for (const HintTableEntry* e = table_; e->id != 0; ++e) {
        if (e->id == id) {
            text = GetSection(e->section);
            return true;
        }
    }
    return false;
}

CString CHelpText::GetSection(const char* name) {
    CString key;
    key.Format("[%s]", name);
    CString result;
    // Each search restarts at the top and runs to the end of the text, so a later line equal to
    // the key appends its section again.
    position_ = 0;
    while (!AtEnd()) {
        CString line = ReadLine();
        if (line.GetLength() == 0 || line[0] != '[' || line != key) continue;
        // The bracket line that ends a section is consumed here, so the outer loop never tests it
        // as a key. A repeat of the key placed right after the section is therefore skipped.
        while (!AtEnd()) {
            line = ReadLine();
            if (line.GetLength() > 0 && line[0] == '[') break;
            result += line;
            result += "\r\n";
        }
    }
    return result;
}

CString CHelpText::ReadLine() {
    if (AtEnd()) return CString();
    const char* start = text_.data() + position_;
    size_t rest = text_.size() - position_;
    const void* cr = std::memchr(start, '\r', rest);
    size_t length = cr ? static_cast<size_t>(static_cast<const char*>(cr) - start) : rest;
    CString line(start, static_cast<int>(length));
    // Past the CR and the LF that follows it (not looked at); a CR that is
    // the last byte ends the text.
    position_ += cr ? length + 2 : length;
    if (position_ > text_.size()) position_ = text_.size();
    return line;
}
