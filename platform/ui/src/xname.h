// A window's title on an X display, for every X window the window system makes.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace winlayer::ui::display {

// The title (Windows-1252) in every property a window manager or a tool
// reads: _NET_WM_NAME and _NET_WM_ICON_NAME in UTF-8, WM_NAME and
// WM_ICON_NAME in the encoding their type names (STRING, which is Latin-1,
// or COMPOUND_TEXT for characters beyond it).
void SetWindowName(Display* dpy, ::Window w, const std::string& cp1252);

}  // namespace winlayer::ui::display
