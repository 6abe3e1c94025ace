// The dual 8259A PIC: the master on ports 0x20/0x21 with IRQ 0-7, the slave
// on 0xA0/0xA1 with IRQ 8-15 cascaded into master input 2, and the edge/level
// control registers on 0x4D0/0x4D1. The master's output is every started
// VCPU's LINT0 and IOAPIC input 0.
#pragma once

#include "Core/DeviceCalls.h"
#include "Emulation/Mainboard/PicState.h"

namespace Mon {

// The cascade source "picc" (IRQ 2).
extern DevIrqInfo picCasc;

// Start-up: both chips cleared, their ports registered, the cascade source
// registered. The switch-off of a legacy-free platform.
void PicInit();
// The chips as the reset line leaves them; their ports and lines stay.
void PicPowerOn();
void PicUninit();

IoPortStatus PicPortRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PicPortWrite(u16 port, u32 size, u64 count, void* data, void* context);

// Sets the trigger mode of an IRQ's PIC input from a source's registration
// (IRQ 16 and above have none).
void PicSetTriggerMode(u32 irq, bool level);

// Evaluate the master output (and deliver it); the VCPUs delivered to. The
// slave's evaluation drives the cascade and then the master.
u32 PicCheckMasterIntRequest(bool* outputJoined = nullptr);
u32 PicCheckSlaveIntRequest();

void PicDump();

} // namespace Mon
