// Provisional until the hardware-assisted back ends exist: no back end is
// offered, so every flag stays 0 and the monitor runs without VT-x and
// AMD-V. The detection will take the capability word kept by the open
// (bits 1:0 = 1 enable it; bit 2 allows nested paging; bit 11 disables the
// translator) and choose VT-x on Intel hosts (or nested under an outer
// monitor of this kind) and AMD-V where CPUID reports SVM.
#include "Core/Hvt.h"
#include "Core/MonitorState.h"
#include "Core/Log.h"

namespace Mon {

namespace {
void HvtNoOp() {}
void HvtNoSave() {}
u32 HvtNoError() { return 0xFFFFFFFF; }
void HvtNoDrExiting(u32, u32) {}
} // namespace

HVT_OPS HvtOps = {HvtNoOp, HvtNoOp, HvtNoSave, HvtNoError, HvtNoDrExiting};
const GUEST_TLB_FLUSH_OPS* GuestTlbFlushOps;
u32 g_VtxPinBasedControls;

void EptFlushCurrentCpu() {}

void HvtPrintEventsHistory(u32 vcpu, u32)
{
    OutputToLog(0, "Events history for VCPU %u:", vcpu);
    OutputToLog(LOG_NO_VCPU_PREFIX, "(none)");
}

// Without a back end there is nothing to allocate, choose or fill.
u32 HvtAllocBuffers() { return 0; }
void HvtFreeBuffers() {}
void HvtInit() {}
void HvtInitIoBitmap() {}

void HvtDetectSupport()
{
    MonParamData& p = MonState.Param;
    p.bHvtSupport = p.bVtxUsed = p.bSvmUsed = 0;
    p.bNestedPagingAllowed = p.bReDisabledByHost = 0;
}

} // namespace Mon
