// The window side of the program: the activity window with its tray icon
// and the message loop of the thread that runs it.
#pragma once

// Creates the hidden activity window on this thread (service: its service
// flag), runs the thread's message loop until WM_QUIT or a stop request,
// clears the activity list and destroys the window.
void RunServerWindow(bool service);
