#pragma once

#include <string>

#include "winsvc.h"

namespace winlayer::scm {

std::string SocketPath(const std::string& name);
std::string StatusPath(const std::string& name);

// Reply of a control: the Win32 result and the status after the handler ran.
struct ControlReply {
    DWORD error;
    SERVICE_STATUS status;
};

// The status a running service last reported; STOPPED when its process is gone.
SERVICE_STATUS ReadStatus(const std::string& name, bool* running = nullptr);
bool WriteStatus(const std::string& name, const SERVICE_STATUS& st);

}  // namespace winlayer::scm
