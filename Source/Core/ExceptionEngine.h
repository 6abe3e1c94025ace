// Guest exception and event injection.
#pragma once

#include "MonTypes.h"

namespace Mon {

// uDebugFlags: halt requests.
constexpr u32 DEBUG_FLAGS_HALT_ONE_PASS = 0x40000000;
constexpr u32 DEBUG_FLAGS_HALT = 0x80000000;

// Least form of the per-VCPU guest CPU state: the request word.
struct EMULATED_CPU_STATE {
    u32 uDebugFlags;
};

// Least form of MonState.Emulate: the guest CPU states.
struct MonEmulateState {
    EMULATED_CPU_STATE Cpu[MAX_VCPUS];
};

} // namespace Mon
