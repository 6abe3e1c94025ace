// ACPI power management of the LPC bridge: the fixed and general-purpose
// event registers of the PM I/O block, the PM timer the guest reads, the
// system control interrupt (SCI), the TCO and GPIO blocks, the APM control
// ports 0xB2/0xB3, the sleep requests handed to the host and the wake-up.
#pragma once

#include "Core/DeviceCalls.h"
#include "Emulation/Mainboard/Power/PowerManState.h"

namespace Mon {

// Start-up (from the chipset's start-up).
void PowerManInit();
// The reset line: the core well's registers of the PM block, the APM ports
// and the APM BIOS connection at their defaults; the SCI falls.
void PowerManMachineReset();
void PowerManChanged(u32 item, u32 value);
// Around a state load: the port blocks of the start-up released, those of
// the loaded bases claimed. 0 for success.
u32 PowerManBeforeResume();
u32 PowerManAfterResume();
// The configuration registers both LPC bridge classes share, after the
// bridge stored a write at offset.
void PowerManLpcConfigWrite(PCIDevice_t* dev, u32 offset);
// Re-evaluates the SCI from the status and enable registers.
void PowerUpdateSci();
// Raises the SCI when ACPI mode is on; otherwise only logs (the status
// stays latched).
void PowerRaiseSci();
// A device's power event; 1 when an SCI was due.
u32 PowerSetEvent(u32 event);
// The PM timer's callback: one overflow of its bit 23.
u32 PmTimerOverflow(u64 now, u64 argument);

IoPortStatus AcpiPmRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus AcpiPmWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus TcoPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus TcoPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus GpioPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus GpioPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ApmPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus ApmPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
