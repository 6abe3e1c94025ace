// The USB controllers: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The host's USB worker interrupts a controller: UHCI (event bit 8), EHCI
// (23), xHCI (35).
void UhcOnHostInterrupt();
void EhcOnHostInterrupt();
void XhcOnHostInterrupt();
// Polls the EHCI schedule while a VCPU halts; non-zero when it found work.
u32 EhcPollSchedule();

} // namespace Mon
