// The ACPI PM timer's counter, kept up to date by the time code: a 24-bit
// count at 3.579545 MHz whose bit 23 toggles once a period. Queued, the
// model's timer "PMTimer" follows virtual time; asynchronous (native guest
// TSC, consistent across VCPUs), the counter follows the guest TSC.
// Declared here for the time code, defined beside the power-management
// device (Emulation/Mainboard/Power).
#pragma once

#include "MonTypes.h"
#include "Std/List.h"

namespace Mon {

// 2^23 ticks of 3.579545 MHz.
constexpr u64 PM_TIMER_PERIOD_USEC = 2343484;

// The guest switched ACPI mode.
void PmTimerSetActive(u32 acpiEnabled);
// Brings PM1_TMR up to date (before a guest-side read of it).
void PmTimerSync();

// Caller holds TimersLock. The PM step of a virtual-time step, with the
// timers it found expired; the asynchronous timer joins them when its
// period ended.
void PmTimerStep(ListLink* expired);
// The switches that follow native RDTSC on and off.
void PmTimerEnterAsyncIfAllowed();
void PmTimerLeaveAsync();
// The counter value PM1_TMR gets now.
u32 PmTimerCounter();

} // namespace Mon
