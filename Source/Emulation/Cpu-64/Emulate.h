// What the emulation entry and the software delivery of interrupts and
// exceptions (declared in Core/Vcpu/EmulatorCalls.h) record per VCPU.
#pragma once

#include "MonTypes.h"
#include "Core/Vcpu/EmulatorCalls.h"

namespace Mon {

// Each VCPU's last emulation request and the last event handed to the
// software delivery, and how many there were. An exception raised while an
// event is delivered is part of that event's delivery and is not counted.
struct EmulationCalls {
    u32 uEmulateCount;
    u32 uEmulateReason;
    u32 uDeliverCount;          // IntDeliverException and IntDeliverEvent
    u32 uDeliverVector;
    u32 bDeliverException;      // 1 IntDeliverException, 0 IntDeliverEvent
    u32 bDeliverSoftware;
    u32 bDeliverHasErrorCode;
    u32 uDeliverErrorCode;
    u32 bInDelivery;
};
extern EmulationCalls g_EmulationCalls[MAX_VCPUS];

} // namespace Mon
