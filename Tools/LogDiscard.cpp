// The extension's body of the log hook: the line is formatted and dropped.
#include <cstdarg>
#include <cstdio>

#include "Tools.h"

void LogMessage(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, 511, format, args);
    va_end(args);
}
