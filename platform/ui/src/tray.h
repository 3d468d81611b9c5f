// Tray icons on an X display: docked in the freedesktop system tray where
// one runs (on a transparent background), else each in a small window of its
// own; a tray started, ended or restarted later takes them or gives them back.
// Hovering shows the icon's tip after the usual delay. All on the display thread.
#pragma once

#include <windows.h>
#include <X11/Xlib.h>

#include <string>
#include <tuple>
#include <vector>

namespace winlayer::ui::display::tray {

using Icons = std::vector<std::tuple<HWND, UINT, UINT, HICON, std::string>>;

void Open(Display* dpy);
// The model's icons now: new ones are shown, changed ones redrawn, gone ones removed.
void Sync(const Icons& now);
// True when the event belonged to a tray icon, its tip or the tray.
bool Event(const XEvent& e);
// True for the X window of an icon or of the tip.
bool Owns(::Window w);
// Shows a tip whose delay has passed; called on every turn of the display thread.
void Turn();

}  // namespace winlayer::ui::display::tray
