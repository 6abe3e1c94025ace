// Hot-plug and memory-map changes: the host's power block in the async
// request area (AcpiReq) and the events it posts (buttons, CPU count,
// memory size, battery, generation identifier), turned into ACPI events;
// the ports through which the guest's ACPI code reads the CPU count and the
// memory-device table and acknowledges a CPU change.
#pragma once

#include "Emulation/Mainboard/Power/HotPlugState.h"

namespace Mon {

// The block, or null while the async area has no address.
AcpiReqBlock* AcpiReq();

// The power management's start-up: the acknowledged count is the online
// count.
void HotPlugPowerManStart();
// A machine reset: the memory-device table as the monitor added its
// devices, the acknowledged count the online count again.
void HotPlugMachineReset();
// Installs (ACPI decode on) or releases the ports.
void HotPlugInstallPorts(bool on);
// The host changed the power block (event bit 22).
void HotPlugChangeHandler();
// Sets a GPE0 status bit and its enable, and raises the SCI.
void HotPlugRaiseGpe(u16 bit);
// Blocking DPC: grows guest RAM to the argument's count of pages.
void MemoryChangeHandler(u64 pages);

IoPortStatus CpuHotPlugPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus CpuHotPlugPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus MemHotPlugPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus MemHotPlugPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
