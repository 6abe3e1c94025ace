// Provisional until the hardware-assisted back ends exist: no back end is
// offered, so every flag stays 0 and the monitor runs without VT-x and
// AMD-V. The detection will take the capability word kept by the open
// (bits 1:0 = 1 enable it; bit 2 allows nested paging; bit 11 disables the
// translator) and choose VT-x on Intel hosts (or nested under an outer
// monitor of this kind) and AMD-V where CPUID reports SVM.
#include "Core/Hvt.h"
#include "Core/Diag.h"
#include "Core/ExceptionEngine.h"
#include "Core/ExecutionEngine.h"
#include "Core/MonitorState.h"
#include "Core/RegsVTable.h"
#include "Core/Svm.h"
#include "Core/Vmcb.h"
#include "Core/Vtx.h"
#include "Std/Dmm.h"
#include "Std/Runtime.h"

namespace Mon {

namespace {
void HvtNoOp() {}
void HvtNoSave() {}
u32 HvtNoError() { return 0xFFFFFFFF; }
void HvtNoExiting(u32, u32) {}
void HvtNoTscOffset(u32, u64) {}
void HvtNoVector(u32) {}
u32 HvtNoPendingEvent(u32) { return EVENT_NONE; }
// Without a back end nothing is queued: the guest resumes through the run
// loop. The attribute's GNU spelling makes "does not return" part of the
// function's type, which the slot's type requires under every compiler.
__attribute__((noreturn)) void HvtNoException(u32, u32, u16) { JumpToPrepareStartGuest(); }
} // namespace

HVT_OPS HvtOps = {
    .Activate = HvtNoOp,
    .Deactivate = HvtNoOp,
    .SaveGuestState = HvtNoSave,
    .GetLastError = HvtNoError,
    .SetDrAccessExiting = HvtNoExiting,
    .SetRdtscExiting = HvtNoExiting,
    .SetTscOffset = HvtNoTscOffset,
    .InjectInterrupt = HvtNoVector,
    .InjectNmi = HvtNoOp,
    .InjectException = HvtNoException,
    .InjectSoftwareInterrupt = HvtNoVector,
    .TakePendingEvent = HvtNoPendingEvent,
    .RequestNmiWindow = HvtNoVector,
    .RequestInterruptWindow = HvtNoVector,
};
const GUEST_TLB_FLUSH_OPS* GuestTlbFlushOps;
const NESTED_PAGING_HOOKS* NestedPagingHooks;
u32 g_VtxPinBasedControls;
VTX_VCPU_CONTROLS VtxVcpuControls[MAX_VCPUS];

void EptFlushCurrentCpu() {}

void HvtPrintEventsHistory(u32 vcpu, u32 count)
{
    OutputToLog(0, "Events history for VCPU %u:", vcpu);
    const EventTraceRing& ring = MonState.EventTrace[vcpu];
    u64 written = ring.uCount;
    if (written == 0) {
        OutputToLog(LOG_NO_VCPU_PREFIX, "(none)");
        return;
    }
    u64 shown = count < EVENT_TRACE_RECORDS ? count : EVENT_TRACE_RECORDS;
    if (shown > written)
        shown = written;
    for (u64 i = written - shown; i < written; i++) {
        const EventTraceRecord& r = ring.aRecords[i % EVENT_TRACE_RECORDS];
        OutputToLog(LOG_NO_VCPU_PREFIX | LOG_NO_LINE_END, "- ");
        if (r.pfnFormat)
            r.pfnFormat(r.uArg1, r.uArg2);
    }
}

// Without a back end there is nothing to allocate or fill, and nothing to
// stop.
u32 HvtAllocBuffers() { return 0; }
void HvtInitIoBitmap() {}
void HvtStop(u32) {}

// The register table over the VMCB keeps every VCPU's registers in its VMCB
// in every engine. Until the AMD-V back end gives each VCPU its pages, a
// zeroed pool page serves as the VCPU's VMCB on an AMD host; the pool goes
// with the monitor, so close forgets them.
void HvtInit()
{
    VtxReadSwitchSetting();
    if (g_pRegsVTable != &RegsVTableAmd)
        return;
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        auto* vmcb = static_cast<VMCB*>(DmmAllocPage(0));
        memset(vmcb, 0, sizeof *vmcb);
        g_apVmcb[v] = vmcb;
    }
}

void HvtFreeBuffers()
{
    for (VMCB*& vmcb : g_apVmcb)
        vmcb = nullptr;
}

void HvtDetectSupport()
{
    MonParamData& p = MonState.Param;
    p.bHvtSupport = p.bVtxUsed = p.bSvmUsed = 0;
    p.bNestedPagingAllowed = p.bReDisabledByHost = 0;
}

} // namespace Mon
