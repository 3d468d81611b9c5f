// Test seams of ShellExecuteA and sndPlaySoundA: the requests made, in
// order. While the process only records (WINLAYER_RECORD_LAUNCHES=1 in the
// environment, which the test main sets, or SetRecordOnly), nothing is
// launched; otherwise documents open with the desktop's opener
// (WINLAYER_OPENER, else xdg-open) and sounds play with a player program
// (WINLAYER_SOUND_PLAYER, else paplay, pw-play or aplay), each started
// directly with the path as its one argument.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace winlayer {

struct ShellRequest {
    std::string verb, file, parameters, directory;
    int show;
};
std::vector<ShellRequest> ShellRequests();
void ClearShellRequests();

struct SoundRequest {
    std::string sound;  // as given
    std::string path;   // the file it names, empty when none was found
    UINT flags;
};
std::vector<SoundRequest> SoundRequests();
void ClearSoundRequests();

void SetRecordOnly(bool recordOnly);
bool RecordOnly();

// Blocks of the shell's allocator (SHGetMalloc) not yet freed.
size_t ShellAllocations();

}  // namespace winlayer
