// The 8254 programmable interval timer: counters 0-2 on ports 0x40-0x42,
// the control port 0x43, and system control port B (0x61) with the timer-2
// gate, the speaker data, the refresh toggle and the timer-2 output.
// Counter 0 drives IRQ 0. The counters never tick: a channel derives its
// count from virtual time and reaches terminal count through one
// virtual-time timer. With the host-speaker setting on, counter 2's
// programming and bits 0-1 of port 0x61 also go to the host's own ports.
#pragma once

#include "Emulation/Mainboard/PitState.h"

namespace Mon {

// "pit", IRQ 0, edge-triggered.
extern DevIrqInfo pitIrq;

void PitInit();
// The counters and port 0x61 as the reset line leaves them; the host's
// speaker falls silent with them.
void PitPowerOn();
void PitMachineReset();
// The switch-off of a legacy-free platform.
void PitDisable();

IoPortStatus PitCounterRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PitCounterWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PitControlRead(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus PitControlWrite(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus Port61Read(u16 port, u32 size, u64 count, void* data, void* context);
IoPortStatus Port61Write(u16 port, u32 size, u64 count, void* data, void* context);

// The channel timers' callback; the VCPUs IRQ 0 reached.
u32 PitTimerExpired(u64 now, u64 channel);
// The acknowledge of IRQ 0 (the PIC's, or a local APIC's of the IOAPIC
// entry's vector): a late tick of counter 0, if one is kept, requests it
// again.
void PitIrq0Acknowledged();

// Whether the guest's speaker programming also goes to the host's ports
// (the open request's speaker setting).
bool HostSpeakerEnabled();

} // namespace Mon
