// The SMC of the Apple platform on ports 0x300-0x31F: the guest reads named
// keys and their type information; each key is fetched once from the host
// and kept for the life of the VM.
#pragma once

#include "Emulation/Mainboard/SmcState.h"

namespace Mon {

// 1 when the SMC's ports were installed.
u32 SmcInit();
// A machine reset: the transfer under way on the ports is dropped.
void SmcMachineReset();
IoPortStatus SmcIoPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus SmcIoPortWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus SmcBootcampRead(u16 port, u32 size, u64 count, void* data, void* context);

} // namespace Mon
