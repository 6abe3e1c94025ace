// ACPI power management: the PM1 registers and the PM timer the guest reads.
//
// Least form: the state the time code keeps up to date and the PM timer's
// record; the register model and the SCI come with the platform devices.
#pragma once

#include "MonTypes.h"
#include "Core/VirtTime.h"

namespace Mon {

// PM1_STS bit 0: the PM timer's bit 23 changed.
constexpr u16 PM1_STS_TMR = 0x1;

struct ACPI_STATE {
    u32 PM1_TMR;                    // the counter the guest reads
    u16 PM1_STS;
};

// MonState.Emulate.PowerMan.
struct PowerManState {
    u32 bACPIEnabled;
    ACPI_STATE ACPIState;
    u32 uiPMTimerCounterBase;       // 0 or 0x800000, toggled at each overflow
    SysTimer PMTimer;
    u32 uSleepState;                // the sleep state being entered
    u32 uiFirmwareWakingVector;
    u32 uPrevSleepingState;
};

// Creates the PM timer (device start).
void PowerManInit();
// The PM timer's callback: one overflow of its bit 23.
u32 PmTimerOverflow(u64 now, u64 argument);
// After a sleep state: sets the wake status, clears SLP_TYP and SLP_EN and
// raises the SCI.
void PowerWakeFromSleep(u32 state);
// A device's power event (the clock's interrupt, 0x5001).
void PowerSetEvent(u32 event);

} // namespace Mon
