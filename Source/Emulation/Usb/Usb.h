// The USB controllers: what the asynchronous event processing calls.
#pragma once

#include "MonTypes.h"
#include "Core/DeviceCalls.h"

namespace Mon {

// The host's USB worker interrupts a controller: UHCI (event bit 8), EHCI
// (23), xHCI (35).
void UhcOnHostInterrupt();
void EhcOnHostInterrupt();
void XhcOnHostInterrupt();

} // namespace Mon
