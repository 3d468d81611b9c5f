// CServerSettings: the server's settings record. Port, Visible and
// Learnfile live under HKEY_LOCAL_MACHINE "Software\Dunmorrow\Korvane";
// RunAsService is whether the service "Spindrel Server" is installed, and
// StartWithWindows whether the Run value "Korvane" exists. Only the
// settings dialog reads and writes them.
#pragma once

#include <windows.h>

#define SERVER_SETTINGS_KEY "Software\\Dunmorrow\\Korvane"
#define RUN_KEY "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"
#define RUN_VALUE "Korvane"

class CServerSettings {
public:
    // Fills the record from the registry and the service manager.
    void Load();
    // Writes the stored values, installs or removes the service and sets or
    // deletes the Run value as the record asks. Result: that of the last
    // registry step.
    LONG Save();

    DWORD Port = 20001;
    DWORD RunAsService = 0;
    DWORD Visible = 0;
    DWORD StartWithWindows = 0;
    DWORD Learnfile = 0;
    // Whether Load could tell if the service is installed; Save installs or
    // removes it only then, and only when the wish differs.
    bool serviceStateKnown = false;
    DWORD serviceInstalled = 0;
};

extern CServerSettings g_serverSettings;
