#include "service/ServiceTrace.h"

#include "platform/win/DebugOutput.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void ServiceDebugPrint(const char* format, ...)
{
    // The message is cut to the buffer, never overrun; one trace is one line of the stream.
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer - 1, format, args);
    va_end(args);
    if (n < 0) return;
    std::size_t len = std::strlen(buffer);
    if (len == 0 || buffer[len - 1] != '\n') {
        buffer[len] = '\n';
        buffer[len + 1] = '\0';
    }
    OutputDebugStringA(buffer);
}
