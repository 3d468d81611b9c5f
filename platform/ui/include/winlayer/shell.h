// Test seam of ShellExecuteA: the requests made, in order.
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

}  // namespace winlayer
