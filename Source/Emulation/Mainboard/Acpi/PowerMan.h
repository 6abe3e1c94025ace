// ACPI power management: what VCPU control reads and calls of it.
#pragma once

#include "MonTypes.h"

namespace Mon {

// MonState.Emulate.PowerMan, as far as these users reach it.
struct POWER_MAN_STATE {
    u32 bACPIEnabled;
    u32 uSleepState;                // the sleep state being entered
    u32 uiFirmwareWakingVector;
    u32 uPrevSleepingState;
};

// Sets the wake status, clears SLP_TYP and SLP_EN and raises the SCI after
// a sleep state.
void PowerWakeFromSleep(u32 state);

} // namespace Mon
