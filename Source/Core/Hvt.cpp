// Provisional: the back ends, the EPT code and the event trace ring are not
// built yet.
#include "Core/Hvt.h"
#include "Core/Log.h"

namespace Mon {

namespace {
void HvtNoOp() {}
void HvtNoSave() {}
u32 HvtNoError() { return 0xFFFFFFFF; }
} // namespace

HVT_OPS HvtOps = {HvtNoOp, HvtNoOp, HvtNoSave, HvtNoError};
const GUEST_TLB_FLUSH_OPS* GuestTlbFlushOps;

void EptFlushCurrentCpu() {}

void HvtPrintEventsHistory(u32 vcpu, u32)
{
    OutputToLog(0, "Events history for VCPU %u:", vcpu);
    OutputToLog(LOG_NO_VCPU_PREFIX, "(none)");
}

} // namespace Mon
