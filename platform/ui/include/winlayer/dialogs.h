// For class libraries that run their own modal loop (so that their
// message filters see every message): a modal dialog without its loop.
#pragma once

#include <winuser.h>

namespace winlayer {

// Creates a modal dialog from a template as DialogBoxParamA would, without
// disabling the owner or running the loop. EndDialog then marks it ended.
HWND CreateModalDialogParam(HINSTANCE instance, LPCSTR templateName, HWND owner, DLGPROC proc, LPARAM param);
// True once EndDialog was called on a modal dialog (or it is gone).
bool DialogEnded(HWND dlg, INT_PTR* result);
// The owner DialogBoxParamA gives a dialog with this parent: the top-level
// window of the parent, or the thread's active window.
HWND ModalDialogOwner(HWND parent);

}  // namespace winlayer
