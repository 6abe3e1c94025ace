// Hardware-assisted virtualisation: what the rest of the monitor calls of
// the VT-x and AMD-V back ends. Provisional: the back ends fill these
// tables when they are built; until then no slot is installed.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The back end's operations, copied from the chosen back end at init.
struct HVT_OPS {
    void (*Activate)();
    void (*Deactivate)();
    void (*SaveGuestState)();
    u32 (*GetLastError)();
};
extern HVT_OPS HvtOps;

// Flushes of the guest's tagged TLB entries (VPID or ASID).
struct GUEST_TLB_FLUSH_OPS {
    void (*FlushAll)();
};
// Null while no back end has installed its table.
extern const GUEST_TLB_FLUSH_OPS* GuestTlbFlushOps;

// Invalidates the current VCPU's EPT mappings on this processor.
void EptFlushCurrentCpu();
// The last records of a VCPU's event trace, oldest first.
void HvtPrintEventsHistory(u32 vcpu, u32 count);

} // namespace Mon
