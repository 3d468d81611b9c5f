// The window system on an X display: the same model drawn as real windows.
// One display thread owns the X connection; the threads that own windows
// paint into off-screen images, and input reaches them as posted messages.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "winlayer/gdi.h"

namespace winlayer::ui::display {

// True when windows are shown on a display: DISPLAY is set, the display
// opens, and neither WINLAYER_DISPLAY=off nor the machine directory's
// "winlayer-display" file saying "off" switches it off (WINLAYER_DISPLAY=on
// wins over the file).
bool Enabled();
// The model changed (windows shown, hidden, moved, renamed, gone).
void ModelChanged();
// A device context of hwnd was released with what it drew; on the drawing
// thread. A window device context (whole) draws in the window's coordinates,
// where a top-level window's menu bar lies above its client area.
void Painted(HWND hwnd, const std::vector<winlayer::gdi::DrawOp>& ops, bool whole = false);
// The clipboard of the display: text this process put on its clipboard is
// offered to the others (Windows-1252 with CR LF here, UTF-8 with LF there);
// text another program offers is read back (bounded wait), false when none.
void OfferClipboardText(const std::string& text);
bool ForeignClipboardOffered();
bool ForeignClipboardText(std::string* text);
// Waits (at most two seconds) until what was painted so far is on the
// screen: the display thread has put it there and synced with the X server.
void WaitShown();
// The screen's size: the display's, else 1280 x 1024.
SIZE ScreenSize();
// Whether a key is held on the display (for GetKeyState).
bool KeyDown(int vk);
// The window manager's frame around a top-level window (the widths of its
// left, top, right and bottom parts; the top holds the title bar): the
// window's own once the window manager framed it, else what it drew around
// the last window without a sizing border (a new dialog's); empty where no
// window manager runs, and headless.
RECT FrameExtents(HWND hwnd);
// The screen rectangle of a top-level window's frame, r its window rectangle
// (GetWindowRect): r itself where no window manager frames it.
RECT FrameAround(HWND hwnd, const RECT& r);
// The width the window manager's title bar takes beside the caption (its
// icon, buttons and padding), -1 where none is drawn.
int TitleBarFurniture();

}  // namespace winlayer::ui::display
