// Expected monitor messages, formatted by the monitor's own formatter so
// that they read exactly as the monitor's abort and log texts do.
#pragma once

#include <cstdarg>
#include <string>

#include "Std/Runtime.h"

namespace TestHost {

inline std::string MonFormat(const char* fmt, ...)
{
    char buf[256];
    va_list args;
    va_start(args, fmt);
    int n = Mon::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buf, n);
}

} // namespace TestHost
