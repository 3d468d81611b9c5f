// Windows multimedia: playing a sound file. A bare file name is looked up
// in the media folder of the machine directory (<machine>/Windows/Media).
// Every call is recorded (winlayer/shell.h); unless the process only
// records, the file is played by a player program of the platform, with its
// path passed as an argument (no shell).
#pragma once

#include <windows.h>

#define SND_SYNC 0x0000
#define SND_ASYNC 0x0001
#define SND_NODEFAULT 0x0002
#define SND_MEMORY 0x0004
#define SND_LOOP 0x0008
#define SND_NOSTOP 0x0010
#define SND_NOWAIT 0x00002000
#define SND_ALIAS 0x00010000
#define SND_FILENAME 0x00020000

// FALSE when the sound cannot be found (or played); a null name stops
// nothing and answers TRUE.
BOOL sndPlaySoundA(LPCSTR sound, UINT flags);
#define sndPlaySound sndPlaySoundA
