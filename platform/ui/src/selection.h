// The display's clipboard (the CLIPBOARD selection) both ways, as X
// programs expect it: a paste asks for the owner's TARGETS and takes
// UTF8_STRING, else STRING (ISO Latin-1), else COMPOUND_TEXT or TEXT;
// large texts come and go in INCR steps; TARGETS, TIMESTAMP and MULTIPLE
// are answered. Every wait on another program is bounded. Text is UTF-8
// with LF line ends here.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace winlayer::ui::display::selection {

// On the display thread.
void Open(Display* dpy, void (*wake)());
// True when the event belonged to the clipboard.
bool Event(const XEvent& e);
// Starts what other threads asked for and drops what waited too long;
// called on every turn of the display thread (at least every 200 ms).
void Turn();
// The display is gone: a waiting paste gets nothing.
void Lost();

// Any thread. Takes the clipboard with this text; returns once the display
// says it is taken (bounded).
void Offer(const std::string& utf8);
// Whether another program owns the clipboard.
bool ForeignOwner();
// Another program's text; false when there is none, it cannot be read as
// text, or its owner does not answer in time.
bool Read(std::string* utf8);

}  // namespace winlayer::ui::display::selection
