// The high-precision event timer: one register page with a 64-bit main
// counter at 16 MHz derived from virtual time, and eight comparators, each
// a virtual-time timer, interrupting through the shared IRQ sources (with
// legacy replacement onto IRQ 0 and 8) or by FSB messages. It exists on a
// platform whose flags say HPET present.
#pragma once

#include "Emulation/Mainboard/HpetState.h"

namespace Mon {

// The chipset's HPTC register (enable bit 7, page select bits 0-1), in the
// LPC bridge's root-complex window; its writer calls HpetRemap.
u32& ChipsetHptc();

void HpetInit();
// The registers as the reset line leaves them, on a platform with an HPET.
void HpetPowerOn();
void HpetMachineReset();
// The device start-up: HpetInit on a platform with an HPET.
void HpetStart();
// Applies a changed HPTC to the page's mapping.
void HpetRemap();
// After the load of an image older than the HPET's own records: for the
// guests that had an HPET then (OS family 7) the obsolete block becomes
// the registers and the timers run again; for the others the HPET is
// switched off.
constexpr u32 HPET_OBSOLETE_OS_FAMILY = 7;
void HpetConvertObsolete();
u32 HpetReadWriteFunc(u32 page, u32 offset, void* data, u32 size, u32 operation, void* registration);
u32 HpetTimerHandler(u64 now, u64 timer);

// Bits 0-1 (enable, legacy replacement) of the general configuration:
// while nonzero, neither the PIT raises IRQ 0 nor the real-time clock
// IRQ 8.
u64 HpetGeneralConfigActive();

} // namespace Mon
