// Port output of the emulated OUT, in its least form until the port table
// exists: writes to the debug port are kept per VCPU; other ports are not
// emulated yet.
#pragma once

#include "MonTypes.h"

namespace Mon {

constexpr u16 DEBUG_PORT = 0x80;

struct DebugPortWrites {
    u32 uCount;
    u32 uSize;          // bytes of the last write
    u32 uValue;         // the last value written
};
extern DebugPortWrites g_DebugPortWrites[MAX_VCPUS];

} // namespace Mon
