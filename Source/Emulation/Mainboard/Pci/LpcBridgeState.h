// The types of LpcBridge.h, by value in monitor state: the prototypes stay
// in LpcBridge.h, so that a change to them rebuilds only their users.
#pragma once

#include "MonTypes.h"
#include "Core/PhysMem/PhyMemTypes.h"

namespace Mon {

struct PCIDevice_t;

constexpr u32 LPC_RCRB_SIZE = 0x4000;
constexpr u32 LPC_RCRB_DWORDS = LPC_RCRB_SIZE / 4;
// The HPET configuration register of the window (offset 0x3404).
constexpr u32 LPC_RCRB_HPTC = 0x3404 / 4;

// g_LpcState (965 class).
struct LpcState {
    u32 RCR[LPC_RCRB_DWORDS];       // the window's registers
    u32 MSK[LPC_RCRB_DWORDS];       // their read-only bits
    u64 LpcRcrbMappedBase;          // 0: not mapped
};

extern LpcState g_LpcState;

} // namespace Mon
