// A MAPI property name as an identifier: PR_SENDER_NAME gives SenderName.
#include <cctype>
#include <cstring>

#include "Tools.h"

std::string PropNameToIdentifier(const char* name) {
    std::string out;
    if (!name || strlen(name) < 3) return out;
    // The first two characters are skipped, so the '_' of "PR_" raises the
    // next one; a '_' that ends the name is dropped and ends it.
    for (const char* p = name + 2; *p; ++p) {
        if (*p == '_') {
            if (!p[1]) break;
            ++p;
            out += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        } else {
            out += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
        }
    }
    return out;
}
