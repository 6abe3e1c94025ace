#pragma once

#include <cstdio>

namespace Host {

// Reports what this machine offers the monitor; 0 when it can run it.
int PrintCapabilities(FILE* out);

} // namespace Host
