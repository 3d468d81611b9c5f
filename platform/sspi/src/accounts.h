// The local accounts of the NTLM package (see winlayer/sspi.h).
#pragma once

#include <string>

#include "ntlm.h"

namespace winlayer::sspi {

// The NT hash of an account; false when there is none of that name.
bool FindAccount(const std::string& name, ntlm::Key* hash);

}  // namespace winlayer::sspi
