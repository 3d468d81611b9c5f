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
    vsnprintf(line, 511, format, args);
    va_end(args);
    line[511] = 0;
    AddActivityLine(line, nullptr);
}
