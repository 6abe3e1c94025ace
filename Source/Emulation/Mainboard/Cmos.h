// The real-time clock and its CMOS RAM: 128 bytes behind the index/data
// ports 0x70/0x71 and the second pair 0x3070/0x3071, the date and time from
// the host application, and the periodic, update and alarm interrupts on
// IRQ 8 from three virtual-time timers.
//
// Time and date are stored in BCD and 24-hour form whatever the guest
// selects in register 0x0B; the guest reads and writes them in the form it
// selected (binary or BCD, 12- or 24-hour).
#pragma once

#include "Emulation/Mainboard/CmosState.h"

namespace Mon {

extern SpinLock s_CmosLock;
extern DevIrqInfo cmosInt;

// Device start: registers, ports, IRQ 8, timers, the time from the host,
// the machine's bytes and their mailbox values.
// The row's start-up: CmosInit, then the clock's interrupt state reset.
void CmosStartUp();
void CmosInit();
// Clears the indices, the interrupt enables and flags, lowers IRQ 8 and
// takes the periodic rate from register 0x0A again.
void CmosResetState();
// What the reset line clears (CmosResetState); the contents, the time and
// the rate stay.
void CmosMachineReset();
// Bytes 0x2E/0x2F: the sum of 0x10-0x2D.
void CmosUpdateChecksum();
// Reads the time from the host into the time registers.
void CmosReloadHostTime();
// Seconds from the clock's time to the alarm's, 0 while AIE is clear.
u32 CmosSecondsToAlarm();
void CmosClearAlarmEnable();
// Stops the timers and gives up the ports and IRQ 8.
void CmosDisable();

IoPortStatus CmosPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus CmosPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

u32 CmosTimerExpired(u64 now, u64 argument);
u32 CmosAlarmTimerExpired(u64 now, u64 argument);
u32 CmosClearTimerExpired(u64 now, u64 argument);

} // namespace Mon
