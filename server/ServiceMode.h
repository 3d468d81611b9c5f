// The Windows service "Korvane" ("Spindrel Server"): installing and
// removing it, its entry point and control handler, and the service log
// "korvane.log" in the current directory.
#pragma once

#include <winsvc.h>

#define SERVICE_NAME "Korvane"
#define SERVICE_DISPLAY_NAME "Spindrel Server"

// 0 when the service was created, 1 on failure.
int InstallService();
// 0 when the service was deleted, 1 on failure.
int RemoveService();

void WINAPI ServiceMain(DWORD argc, LPSTR* argv);
void WINAPI ServiceCtrlHandler(DWORD control);

// Appends "text\n" (plain) or "Error text\n" to korvane.log.
void WriteServerLog(const char* text, bool plain);

// Ends the service's run as STOP does (SIGTERM in service mode).
void StopServiceRun();
