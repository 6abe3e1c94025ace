// Hardware-assisted virtualisation: the table of operations through which
// the rest of the monitor reaches the VT-x or AMD-V back end, the decision
// whether and which one is used, the buffers both share, the nested-paging
// notifications and the tagged guest-TLB flushes.
#pragma once

#include "MonTypes.h"

namespace Mon {

// The back end's operations, one static instance per technology. Callers
// use the table only for a VCPU whose VcpuExecFlags has VT-x or AMD-V set;
// operations without a VCPU argument act on the current VCPU.
struct HVT_OPS {
    // Event injection at the next guest entry. InjectException and
    // InjectSoftwareInterrupt resume the guest at once and never return.
    // The back ends declare InjectException with the GNU attribute, which
    // (unlike [[noreturn]]) Clang makes part of the function's type.
    void (*InjectInterrupt)(u32 vector);
    void (*InjectNmi)();
    void (*InjectException)(u32 vector, u32 hasErrorCode, u32 errorCode) __attribute__((noreturn));
    void (*InjectSoftwareInterrupt)(u32 vector);
    // The event whose injection or delivery was under way, taken back: its
    // EventType in bits 0-7 (EVENT_NONE when there was none), its vector
    // in bits 8-15; no error code.
    u32 (*TakePendingEvent)(u32 vcpu);
    // An exit as soon as the guest can take an NMI, or an interrupt.
    void (*RequestNmiWindow)(u32 vcpu);
    void (*RequestInterruptWindow)(u32 vcpu);
    void (*SetRdtscExiting)(u32 vcpu, u32 on);      // RDTSC and RDTSCP exit while on
    void (*SetDrAccessExiting)(u32 vcpu, u32 on);   // MOV DR exits while on
    // The vectors of mask are intercepted (set non-zero) or no longer.
    void (*SetExceptionIntercepts)(u32 vcpu, u32 set, u32 mask);
    // The current shadow root becomes the hardware guest CR3; with more
    // than one VCPU the caller holds PagingCacheLock.
    void (*LoadShadowCr3)();
    void (*SetGuestEfer)(u32 vcpu, u64 efer);
    void (*SetTscOffset)(u32 vcpu, u64 offset);     // guest TSC = host TSC + offset
    // Fills a stale segment-cache entry from the hardware's guest state
    // (VT-x only).
    void (*LoadGuestSegment)(u32 vcpu, u32 seg);
    // On for this host CPU with the VCPU's context loaded, and off again
    // with it saved in memory (around every stay at the host).
    void (*Activate)();
    void (*Deactivate)();
    // The segment cache, descriptor-table copies and register cache hold
    // the whole guest state.
    void (*SaveGuestState)();
    // Hardware-assisted execution of the VCPU ends; its state is in memory.
    void (*Finish)();
    // The hardware error of the last VMX instruction.
    u32 (*GetLastError)();
    void (*Reserved19)();
};

extern const HVT_OPS HvtOpsVtx;
extern const HVT_OPS HvtOpsSvm;
// The chosen instance; null until HvtInit has chosen one, never changed
// afterwards.
extern const HVT_OPS* g_HvtOps;

// Non-zero: MOV DR exits under VT-x ("kernel.hvt.mov_dr.emulate").
extern u32 g_HvtMovDrEmulate;

// --- nested paging and the tagged guest TLB --------------------------------

// What paging tells the EPT or RVI tables about guest pages.
struct NESTED_PAGING_HOOKS {
    void (*PageProtectionChanged)(u32 page, u32 pageInfoFlags);
    void (*PageDropped)(u32 page);
    // Non-zero when a page of the span was written since the last call;
    // the written pages' bits are set in the dirty bitmap from firstBit on.
    u32 (*CollectDirtyBits)(u32 firstPage, u32 firstBit, u32 pageCount);
    void (*DropLargePage)(u32 page, u64 hostPage);
    void (*FlushAll)(u32 rebuild, u32 preMap);
};

// Flushes of the current VCPU's tagged guest-TLB entries (VPID or ASID).
struct GUEST_TLB_FLUSH_OPS {
    void (*FlushAll)();
    void (*FlushPage)(u64 linear);
};

// Installed once at init by the chosen technology's start-up; null under
// shadow paging (hooks) or without tagged TLB entries (flushes). Every
// caller skips the call while its pointer is null.
extern const NESTED_PAGING_HOOKS* NestedPagingHooks;
extern const GUEST_TLB_FLUSH_OPS* GuestTlbFlushOps;
// Bit n: VCPU n runs with nested paging now.
extern volatile u32 NestedPagingVcpuMask;

// The host's capability word: bits 0-1 must read 1; bit 2 nested paging,
// bit 11 unrestricted guest.
constexpr u64 HVT_CAP_ENABLE_MASK = 0x3;
constexpr u64 HVT_CAP_ENABLE = 0x1;
constexpr u32 HVT_CAP_NESTED_PAGING_BIT = 2;
constexpr u32 HVT_CAP_UNRESTRICTED_BIT = 11;
// The host driver lets the monitor read the EPT and VPID capability MSR.
constexpr u64 HVT_CAP_EPT_VPID_MSR = 0x40;

// --- the common work ---------------------------------------------------------

// At open: whether hardware-assisted execution may be used, and which
// technology (MonState.Param.bHvtSupport, bVtxUsed, bSvmUsed,
// bNestedPagingAllowed, bUnrestrictedGuest).
void HvtDetectSupport();
// At init: the I/O permission map (and the AMD-V MSR permission map);
// 0 or the host's error code.
u32 HvtAllocBuffers();
// At close.
u32 HvtFreeBuffers();
// At init, after HvtAllocBuffers: the technology's start-up and g_HvtOps.
void HvtInit();
// At the first start: every port intercepted but the delay ports.
void HvtInitIoBitmap();
// Leaves hardware-assisted execution for the current VCPU until the run
// loop chooses it again; the caller has tested VcpuExecFlags.
void HvtStop();
// The same, then the run loop starts over.
MON_NORETURN void HvtStopAndRestart();

// HvtCheckPteAccess, one step of a guest page walk, lives with the walks
// (Core/Paging/GuestPagingModes.h).

// The last records of a VCPU's event trace, oldest first.
void HvtPrintEventsHistory(u32 vcpu, u32 count);

struct HvtFeatureName {
    const char* pszName;
    u64 uFlag;              // printed when its low 32 bits are non-zero
};
// "mon.info.<name>_features: " and the names of the features present.
void HvtPrintFeatures(const char* technology, u32 count, const HvtFeatureName* features);

// The Hyper-V recommendation (leaf 0x40000004) and leaf-6 words; returns
// the second.
u32 HvtGetHypervFeatureBits(u32 out[2]);
// The guest's registers for CPUID leaves 0x40000000 to 0x40000006.
void HvtCpuidHypervisorLeaf(u32 leaf);

// The VMCALL exit of the current VCPU, and the tools gate's form of the
// same monitor calls (the number in EDX); the latter returns 1.
void HvtHandleVmcall();
u32 HvtProcessVmcall();
// The name of a monitor-call number, for the statistics.
const char* VmcallName(u32 number);

// Event-trace formatters shared by both back ends.
void HvtPrintVmcallEvent(u64 number, u64 rip);
void HvtTraceInterrupt(u64 vector, u64);
// (page address | shadow-mapping outcome << 8 | error code, unused)
void HvtTracePageFault(u64 packed, u64);
// (CR number | 0x10 for a read, RIP)
void HvtTraceMovCr(u64 packed, u64 rip);
// (port | 0x10000 for a read, RIP)
void HvtTraceIo(u64 packed, u64 rip);

// The guest OS types whose #UD and #GP are intercepted and whose #DE stays
// intercepted after its first exit.
bool HvtGuestOsKeepsIntercepts();

// The guest's GDTR and LDTR base and limit into the VCPU's shared record.
void HvtSaveDescriptorTables(u32 vcpu);

// Advances the guest RIP past an instruction of this length: all 64 bits
// in 64-bit code, else the low 32 bits wrap and the upper half stays.
void HvtSkipInstruction(u32 length);

// What each VCPU's completed instruction exits cost in guest time: 250 for
// an instruction, 100 for a control- or debug-register access.
constexpr u64 HVT_INSTR_TIME_INSTRUCTION = 250;
constexpr u64 HVT_INSTR_TIME_CR_DR = 100;
extern u64 g_HvtInstrTime[MAX_VCPUS];

} // namespace Mon
