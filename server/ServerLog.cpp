// The server's body of the log hook: the line goes to the activity list
// while the activity window exists.
#include <cstdarg>
#include <cstdio>

#include "ServerOperations.h"
#include "Tools.h"

void LogMessage(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    // A longer line is cut at 511 characters.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    AddActivityLine(line, nullptr);
}
