// What tests see of the window-station stand-ins.
#pragma once

#include <string>
#include <vector>

namespace winlayer {

// Every window-station and desktop call, in order ("OpenWindowStationA WinSta0", ...).
std::vector<std::string> DesktopCalls();
void ClearDesktopCalls();

}  // namespace winlayer
