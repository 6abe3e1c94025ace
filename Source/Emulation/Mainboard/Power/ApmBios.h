// The APM BIOS service: the write handler of the port through which the
// guest firmware's INT 15h AH=53h handler hands its caller's registers over.
#pragma once

#include "MonTypes.h"
#include "Emulation/IoPortsState.h"

namespace Mon {

constexpr u16 APM_BIOS_PORT = 0xF5;
// EDX of a call from the firmware's handler.
constexpr u32 APM_BIOS_GUARD = 0x4D504121;

// Installs the port handler and starts the service unconnected, enabled
// and engaged; part of the power management's start-up.
void ApmBiosInit();
IoPortStatus ApmBiosCall(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
