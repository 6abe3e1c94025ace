// Hardware-assisted virtualisation: what the rest of the monitor calls of
// the VT-x and AMD-V back ends. Provisional: the back ends fill these
// tables when they are built; until then the slots do nothing.
#pragma once

#include "MonTypes.h"

namespace Mon {

// Queues an exception for the next entry and resumes the guest.
typedef void (*HvtInjectExceptionFn)(u32 vector, u32 hasErrorCode, u16 errorCode) __attribute__((noreturn));

// The back end's operations, copied from the chosen back end at init.
struct HVT_OPS {
    void (*Activate)();        // enable it again and load the VCPU's VMCS or VMCB
    void (*Deactivate)();      // release VT-x or AMD-V on this processor
    void (*SaveGuestState)();
    u32 (*GetLastError)();
    void (*SetDrAccessExiting)(u32 vcpu, u32 on);   // guest MOV DR exits while on
    void (*SetRdtscExiting)(u32 vcpu, u32 on);      // guest RDTSC and RDTSCP exit while on
    void (*SetTscOffset)(u32 vcpu, u64 offset);     // guest TSC = host TSC + offset
    // Event injection for the next entry. InjectInterrupt, InjectNmi and
    // InjectSoftwareInterrupt return after queueing.
    void (*InjectInterrupt)(u32 vector);
    void (*InjectNmi)();
    HvtInjectExceptionFn InjectException;
    void (*InjectSoftwareInterrupt)(u32 vector);
    // The event whose injection or delivery was in progress, as a
    // PendingEvent word (type 4 when none); it is cancelled.
    u32 (*TakePendingEvent)(u32 vcpu);
    // Arm an exit at the point where the guest can take an NMI or an
    // external interrupt.
    void (*RequestNmiWindow)(u32 vcpu);
    void (*RequestInterruptWindow)(u32 vcpu);
    // Reloads the current VCPU's shadow root into the VMCS or VMCB guest
    // CR3 after the shadow page cache switched roots.
    void (*LoadShadowCr3)();
    // Fills a stale segment-cache entry and its mask bits from the
    // hardware's guest state.
    void (*LoadGuestSegment)(u32 vcpu, u32 seg);
};
extern HVT_OPS HvtOps;

// The VT-x back end's per-VCPU entry controls. Provisional: only the
// VM-entry interruption information, whose valid bit says that an event is
// armed for the next entry.
struct VTX_VCPU_CONTROLS {
    u32 uEntryIntInfo;
};
extern VTX_VCPU_CONTROLS VtxVcpuControls[MAX_VCPUS];
constexpr u32 VTX_INT_INFO_VALID = 1u << 31;

// Flushes of the guest's tagged TLB entries (VPID or ASID).
struct GUEST_TLB_FLUSH_OPS {
    void (*FlushAll)();
    void (*FlushPage)(u64 linear);
};
// Null while no back end has installed its table.
extern const GUEST_TLB_FLUSH_OPS* GuestTlbFlushOps;

// What paging tells the EPT or RVI tables about guest pages.
struct NESTED_PAGING_HOOKS {
    void (*PageProtectionChanged)(u32 page, u32 protection);
    void (*PageDropped)(u32 page);
    void (*DropLargePage)(u32 page, u64 hostPage);
    void (*FlushAll)(u32 unused, u32 a20);
};
// Installed only while EPT or RVI is in use.
extern const NESTED_PAGING_HOOKS* NestedPagingHooks;

// Invalidates the current VCPU's EPT mappings on this processor.
void EptFlushCurrentCpu();
// The last records of a VCPU's event trace, oldest first.
void HvtPrintEventsHistory(u32 vcpu, u32 count);

// Least forms until the back ends exist: the permission bitmaps are
// allocated and freed with them (init and close), the back end chosen
// (init) and its I/O bitmap filled (first start). 0 or the host's error.
u32 HvtAllocBuffers();
void HvtFreeBuffers();
void HvtInit();
void HvtInitIoBitmap();
// Ends hardware-assisted execution of a VCPU until the run loop chooses
// it again.
void HvtStop(u32 vcpu);

// Pin-based VM-execution controls of the VT-x back end. Bit 6 activates the
// VMX-preemption timer, with which VCPUs leave guest code by themselves at
// the next timer deadline and the host timer thread is not used.
extern u32 g_VtxPinBasedControls;
constexpr u32 VTX_PIN_PREEMPTION_TIMER = 0x40;
inline bool VtxPreemptionTimerActive() { return (g_VtxPinBasedControls & VTX_PIN_PREEMPTION_TIMER) != 0; }

// At open: chooses between VT-x and AMD-V from the host's capability word
// and the processor, and sets MonState.Param.bHvtSupport.
void HvtDetectSupport();

} // namespace Mon
