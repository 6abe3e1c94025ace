// VT-x start-up and activation: the control words fitted to the processor
// once at init, VMX operation turned on and off around every stay at the
// host, each VCPU's VMCS created, made current and cleared, and the end of
// hardware-assisted execution of a VCPU.
#include "Core/Vcpu/ApicCalls.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/Paging/Cr3Cache.h"
#include "Diag.h"
#include "Core/Hvt/Ept.h"
#include "Core/HostMsr.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Diag/IrqOff.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/HostCpuState.h"
#include "Core/Time/TscState.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/SystemFlags.h"
#include "Core/Time/Tsc.h"
#include "Core/Vcpu/VcpuState.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Std/Runtime.h"
#include "Vanderpool/VmxAccess.h"
#include "AtomicOps.h"

// Owns the life cycle of VT-x on a VCPU. VtxInit fills g_Vtx once, and VMCS set-up later starts
// from the control words there. VtxActivate turns VMX on for the host CPU if needed and loads the
// VCPU's VMCS, building it the first time; VtxFree undoes this through VtxQuit but keeps the VMCS
// for the next activation. VtxFinish first copies the guest state to memory and then gives up the
// VMCS. The state that ties these together is the VMXON table in g_Vtx, uHostCpu and uVmcsPa of
// each VCPU, and the VCPU_EXEC_* flags.
#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

VTX_STATE g_Vtx;
VTX_VCPU_CONTROLS VtxVcpuControls[MAX_VCPUS];

// Deactivate and Finish differ in what they keep: Deactivate leaves uVmcsPa set, so the VMCS is
// reloaded later, while Finish zeroes it, so the next activation builds a new one.
const HVT_OPS HvtOpsVtx = {
    .InjectInterrupt = VtxInjectInterrupt,
    .InjectNmi = VtxInjectNmi,
    .InjectException = VtxInjectException,
    .InjectSoftwareInterrupt = VtxInjectSoftwareInterrupt,
    .TakePendingEvent = VtxTakePendingEvent,
    .RequestNmiWindow = VtxRequestNmiWindow,
    .RequestInterruptWindow = VtxRequestInterruptWindow,
    .SetRdtscExiting = VtxSetRdtscExiting,
    .SetDrAccessExiting = VtxSetDrAccessExiting,
    .SetExceptionIntercepts = VtxSetExceptionIntercepts,
    .LoadShadowCr3 = VtxLoadShadowCr3,
    .SetGuestEfer = VtxSetGuestEfer,
    .SetTscOffset = VtxSetTscOffset,
    .LoadGuestSegment = VtxLoadGuestSegment,
    .Activate = VtxActivate,
    .Deactivate = VtxFree,
    .SaveGuestState = VtxSaveGuestState,
    .Finish = VtxFinish,
    .GetLastError = VtxGetLastError,
    .Reserved19 = nullptr,
};

namespace {

constexpr u32 EXT_EDX_RDTSCP = 1u << 27;
// PHY_PAGES_HVT_MEMORY: VCPU v's VMCS is page v, host CPU c's VMXON region
// page 32 + c.
constexpr u32 VMXON_PAGE_FIRST = MAX_VCPUS;

// What VtxInit asks of the processor.
constexpr u32 WANTED_PIN = VMX_PIN_EXTERNAL_INTERRUPT | VMX_PIN_NMI | VMX_PIN_VIRTUAL_NMI | VMX_PIN_PREEMPTION_TIMER;
constexpr u32 WANTED_PROC = VMX_PROC_TSC_OFFSET | VMX_PROC_HLT | VMX_PROC_INVLPG | VMX_PROC_MWAIT | VMX_PROC_RDPMC |
                            VMX_PROC_RDTSC | VMX_PROC_CR3_LOAD | VMX_PROC_CR3_STORE | VMX_PROC_CR8_LOAD |
                            VMX_PROC_CR8_STORE | VMX_PROC_UNCONDITIONAL_IO | VMX_PROC_IO_BITMAPS |
                            VMX_PROC_MSR_BITMAPS | VMX_PROC_MONITOR | VMX_PROC_SECONDARY;
// Pins the combined word, so a change to any of the bit definitions above stops the build instead
// of silently changing which guest instructions exit.
static_assert(WANTED_PROC == 0xB3199E88, "the primary controls VtxInit asks for");
constexpr u32 WANTED_EXIT =
    VMX_EXIT_SAVE_DEBUG | VMX_EXIT_HOST_64 | VMX_EXIT_ACK_INTERRUPT | VMX_EXIT_SAVE_PREEMPTION_TIMER;
// Asks for nothing, so the entry word ends up with just the bits the processor requires to be 1.
constexpr u32 WANTED_ENTRY = 0;

// The capability word's nested-paging bit (Hvt.h): with
// HVT_CAP_EPT_VPID_MSR it lets the EPT/VPID capability MSR be read.
constexpr u64 HVT_CAP_NESTED_PAGING = 0x4;

// IA32_VMX_MISC: the preemption timer's TSC shift, and the number of
// CR3-target values.
constexpr u64 MISC_TIMER_SHIFT_MASK = 0x1F;
constexpr u32 MISC_CR3_TARGETS_SHIFT = 16;
constexpr u64 MISC_CR3_TARGETS_MASK = 0x1FF;
constexpr u64 PREEMPTION_TIMER_MIN_RATE = 1000;
// Processors whose VMX-preemption timer does not count as specified.
constexpr u32 kPreemptionTimerBroken[] = {0x106A4, 0x106A5, 0x106E4, 0x106E5, 0x20652, 0x20655, 0x206E6};

constexpr u32 GUEST_OS_FAMILY_VTX_SWITCH_2 = 10;

// Fits a control word to its capability MSR: the bits that must be 1 are
// set, the bits that may not be 1 are cleared.
u32 FitControls(u32 msr, u32 wanted)
{
    // The low half of the capability holds the bits that must be 1, the high half those that may
    // be 1. With low 0x16, high 0x7F and wanted 0x89, the OR gives 0x9F and the AND gives 0x1F:
    // bit 7 is dropped without an error, so callers test the fitted word for what they depend on.
    const u64 cap = HwReadMsr(msr);
    return (u32)(cap >> 32) & ((u32)cap | wanted);
}

u8* HvtPage(u32 page) { return static_cast<u8*>(g_MonBufPtrs.pPhyPagesHvt) + (u64)page * PAGE_SIZE; }
// Physical addresses are looked up page by page; the index must be the one given to HvtPage, or
// the processor would get a different page from the one prepared.
u64 HvtPagePa(u32 page) { return g_PhyPagesHvtPhyPages[page] << PAGE_SHIFT; }

// A fresh VMXON region or VMCS: cleared, with the revision identifier.
u64 PrepareRegion(u32 page)
{
    // Wipes the page, so it must not be used on a VMCS whose contents are still wanted. The
    // revision identifier comes from g_Vtx, so VtxInit has to run first.
    u8* p = HvtPage(page);
    memset(p, 0, PAGE_SIZE);
    memcpy(p, &g_Vtx.uRevisionId, sizeof g_Vtx.uRevisionId);
    return HvtPagePa(page);
}

u32 HostCpuSlot(u32 vcpu) { return MonState.pHypmonData->Vcpu[vcpu].uHostCpuIndex; }

// The slot indexes auVmxonRegion and selects a VMXON page, so a value of 256 or more would reach
// past both; it aborts instead. VtxQuit uses the unchecked form and tests the range itself.
u32 CheckedHostCpuSlot(u32 vcpu)
{
    const u32 c = HostCpuSlot(vcpu);
    if (c >= VTX_HOST_CPUS)
        MON_ABORT("PANIC@56.302.001(%u)", c);
    return c;
}

// Either withdraws the timer by clearing its pin control or computes the limit and scale for
// programming it. VtxInit looks at the pin control again afterwards.
void SetupPreemptionTimer()
{
    const u32 signature = MonState.CpuFeatures.uLeaf1Eax;
    for (u32 broken : kPreemptionTimerBroken) {
        // Compares the whole CPUID signature, stepping included, so another stepping of a listed
        // model is not excluded.
        if (signature == broken) {
            OutputToLog(0, "Don't use VMX-preepmtion timer because it's broken on this CPU (cpuid=0x%x).", signature);
            g_Vtx.uPinControls &= ~VMX_PIN_PREEMPTION_TIMER;
            return;
        }
    }
    // The timer counts down once every 2^x TSC ticks. With x = 5 and a 3 GHz TSC the rate is
    // 93,750,000 Hz.
    const u32 x = (u32)(HwReadMsr(MSR_IA32_VMX_MISC) & MISC_TIMER_SHIFT_MASK);
    const u64 rate = GetTscFrequency() >> x;
    if (rate < PREEMPTION_TIMER_MIN_RATE) {
        OutputToLog(0, "Don't use VMX-preemption timer because rate=%u is less than 1000 Hz.", (u32)rate);
        g_Vtx.uPinControls &= ~VMX_PIN_PREEMPTION_TIMER;
        return;
    }
    const u64 ticksPerUsec = MonState.TscRate.uTicksPerUsec;
    // The counter has 32 bits, so its longest span is 0xFFFFFFFF timer ticks, turned back into TSC
    // ticks by the shift. With x = 5 and 3000 ticks per microsecond that is about 45.8 seconds.
    g_Vtx.uPreemptionTimerLimitUsec = (u32)TscToUsec(0xFFFFFFFFull << x);
    // This is ticksPerUsec / 2^x in 32.32 fixed point, computed without losing the fraction: for x
    // = 5 and 3000 ticks, 2^27 * 3000 equals 93.75 * 2^32.
    g_Vtx.uPreemptionTimerScale = (1ull << (32 - x)) * ticksPerUsec;
    OutputToLog(0, "VMX-preemption timer: rate=%I64u Hz (X=%u), period=%I64u picosec", rate, x,
                ticksPerUsec ? (1000000ull << x) / ticksPerUsec : 0);
}

} // namespace

// Meaningful only after VtxInit, which may withdraw the control even on a processor that offers
// it.
bool VtxPreemptionTimerActive() { return (g_Vtx.uPinControls & VMX_PIN_PREEMPTION_TIMER) != 0; }

// Ends a failed VMREAD or VMWRITE with a message that tells writes from reads and, for reads, the
// field width. The encoding is turned into a pointer to suit the %p format.
void VmcsAccessFailed(u32 encoding, u32 status, u32 isWrite)
{
    void* field = (void*)(uptr)encoding;
    if (isWrite)
        AbortRaw("Include\\Vanderpool", __LINE__, "PANIC@56.74(%p,%x)", field, status);
    // The cases have no break and rely on AbortRaw not returning. Fields of 64-bit and natural
    // width share the default message.
    switch (VmcsEncodingWidth(encoding)) {
    case VMCS_WIDTH_32:
        AbortRaw("Include\\Vanderpool", __LINE__, "PANIC@56.72(%p,%x)", field, status);
    case VMCS_WIDTH_16:
        AbortRaw("Include\\Vanderpool", __LINE__, "PANIC@56.73(%p,%x)", field, status);
    default:
        AbortRaw("Include\\Vanderpool", __LINE__, "PANIC@56.71(%p,%x)", field, status);
    }
}

u32 g_VtxSwitch = VTX_SWITCH_DEFAULT;

// Every engine's mode control reads the value, so it is read whether or not
// VT-x is used.
void VtxReadSwitchSetting()
{
    u32 value = SystemFlagGetU32("kernel.vtx_switch", VTX_SWITCH_DEFAULT);
    // The OS family is the second byte of iOsType: 0x0A01 >> 8 & 0xFF gives 10, for which a
    // setting of 1 becomes 2. Other families keep the 1.
    if (value == 1 && ((u32)MonState.Param.iOsType >> 8 & 0xFF) == GUEST_OS_FAMILY_VTX_SWITCH_2)
        value = VTX_SWITCH_DEFAULT;
    g_VtxSwitch = value;
}

// Fits the controls in order of dependence: the primary word decides whether there is a secondary
// one, and the fitted pin word decides about the timer.
void VtxInit()
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "VtxInit", __LINE__);
    const MonParamData& p = MonState.Param;
    // The cast keeps the low half of the MSR, where the revision identifier is.
    g_Vtx.uRevisionId = (u32)HwReadMsr(MSR_IA32_VMX_BASIC);
    g_Vtx.uCr0Fixed0 = HwReadMsr(MSR_IA32_VMX_CR0_FIXED0);
    g_Vtx.uCr0Fixed1 = HwReadMsr(MSR_IA32_VMX_CR0_FIXED1);
    g_Vtx.uCr4Fixed0 = HwReadMsr(MSR_IA32_VMX_CR4_FIXED0);
    g_Vtx.uCr4Fixed1 = HwReadMsr(MSR_IA32_VMX_CR4_FIXED1);

    g_Vtx.uVtpr = SystemFlagGetU32("kernel.vtpr", 1);

    g_Vtx.uPinControls = FitControls(MSR_IA32_VMX_PINBASED_CTLS, WANTED_PIN);
    u32 proc = WANTED_PROC;
    if (g_HvtMovDrEmulate)
        proc |= VMX_PROC_MOV_DR;
    if (g_Vtx.uVtpr)
        proc |= VMX_PROC_TPR_SHADOW;
    g_Vtx.uProcControls = FitControls(MSR_IA32_VMX_PROCBASED_CTLS, proc);
    g_Vtx.uProc2Controls = 0;
    // The secondary capability MSR exists only if the primary controls offer this bit; reading it
    // elsewhere would fault. Without it uProc2Controls stays 0.
    if (g_Vtx.uProcControls & VMX_PROC_SECONDARY) {
        u32 proc2 = 0;
        // Tests the fitted word, not uVtpr, because the processor may have refused the TPR shadow
        // that was asked for.
        if (g_Vtx.uProcControls & VMX_PROC_TPR_SHADOW)
            proc2 |= VMX_PROC2_APIC_ACCESS;
        if (p.bX2ApicEnable)
            proc2 |= VMX_PROC2_X2APIC;
        if (p.uVpidParam && p.bNestedPagingAllowed)
            proc2 |= VMX_PROC2_VPID;
        if (p.uPauseCountLimit)
            proc2 |= VMX_PROC2_PAUSE_LOOP;
        if (MonState.CpuFeatures.uExtEdx & EXT_EDX_RDTSCP)
            proc2 |= VMX_PROC2_RDTSCP;
        g_Vtx.uProc2Controls = FitControls(MSR_IA32_VMX_PROCBASED_CTLS2, proc2);
    }
    g_Vtx.uExitControls = FitControls(MSR_IA32_VMX_EXIT_CTLS, WANTED_EXIT);
    g_Vtx.uEntryControls = FitControls(MSR_IA32_VMX_ENTRY_CTLS, WANTED_ENTRY);

    // The capability MSR exists only where the secondary controls offer
    // EPT or VPID, and the host driver allows reading it.
    g_Vtx.uEptVpidCap = 0;
    const u64 cap = p.uHvtCapabilityWord;
    // The order of the tests matters: the secondary capability MSR is read only once the first has
    // shown that it exists. The shift binds before the &, so the mask is applied to the half with
    // the bits that may be 1.
    if ((g_Vtx.uProcControls & VMX_PROC_SECONDARY) && (cap & HVT_CAP_NESTED_PAGING) && (cap & HVT_CAP_EPT_VPID_MSR) &&
        (HwReadMsr(MSR_IA32_VMX_PROCBASED_CTLS2) >> 32 & (VMX_PROC2_EPT | VMX_PROC2_VPID)))
        g_Vtx.uEptVpidCap = HwReadMsr(MSR_IA32_VMX_EPT_VPID_CAP);

    // Zero is a valid host CPU slot, so the zeroed records would otherwise claim that every VMCS
    // is current on slot 0, and VtxQuit would try to clear a VMCS that was never made.
    for (VTX_VCPU_CONTROLS& k : VtxVcpuControls)
        k.uHostCpu = VTX_NO_HOST_CPU;

    if (g_Vtx.uPinControls & VMX_PIN_PREEMPTION_TIMER)
        SetupPreemptionTimer();
    // Tested a second time because SetupPreemptionTimer may have cleared the control. VM entry
    // fails if the exit control that saves the timer is on while the timer itself is off.
    if (!(g_Vtx.uPinControls & VMX_PIN_PREEMPTION_TIMER))
        g_Vtx.uExitControls &= ~VMX_EXIT_SAVE_PREEMPTION_TIMER;

    EptStartup();
    g_Vtx.uCr3Targets = (u32)(HwReadMsr(MSR_IA32_VMX_MISC) >> MISC_CR3_TARGETS_SHIFT & MISC_CR3_TARGETS_MASK);
    Cr3CacheInit(g_Vtx.uCr3Targets);
    IrqOffRegionEnd(&region);

    SpinLockInit(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:417");
    DpcInit(&g_Vtx.ApicPageDpc, VtxApicPageDpc, 0);
}

// Runs on the current VCPU and must stay on one host CPU throughout, since VMXON and VMPTRLD
// affect only the processor that executes them.
void VtxActivate()
{
    const u32 v = GetCurrentVcpuNumber();
    AtomicOr32(&VcpuExecFlags[v].uFlags, VCPU_EXEC_VTX);
    g_HvtVcpuStatistics[v].uAllocCpu++;
    const u32 c = CheckedHostCpuSlot(v);
    // A zero entry means VMX is off on this host CPU; otherwise the VMXON step is skipped and only
    // the VMCS is loaded.
    if (!g_Vtx.auVmxonRegion[c]) {
        const u64 cr4 = HwReadCr(4);
        // VMXON faults unless CR4.VMXE is set. The bit can be on already, as VtxQuit does not
        // clear it. The copy in the monitor context is changed too, to keep it equal to the
        // register.
        if (!(cr4 & CR4_VMXE)) {
            HwWriteCr(4, cr4 | CR4_VMXE);
            g_apMonContext[v]->uCr4 |= CR4_VMXE;
        }
        const u64 region = PrepareRegion(VMXON_PAGE_FIRST + c);
        g_Vtx.auVmxonRegion[c] = region;
        // A refused VMXON shows as the failure of the VMPTRLD below.
        HwVmxon(region);
        // Drops guest translations left from an earlier stay on this processor. It comes after
        // VMXON because the VT-x instructions that flush tagged entries work only in VMX
        // operation.
        if (GuestTlbFlushOps)
            GuestTlbFlushOps->FlushAll();
    }
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[v];
    // The VMCS was built earlier and keeps its contents, so loading it is enough and none of the
    // set-up functions run again.
    if (k.uVmcsPa) {
        if (u32 st = HwVmptrld(k.uVmcsPa))
            MON_ABORT("PANIC@56.202(%x,%x)", (u32)k.uVmcsPa, st);
    } else {
        k.uVmcsPa = PrepareRegion(v);
        // VMCLEAR puts the new region into the clear state that VMLAUNCH requires, and the
        // launched flag is dropped to agree with it. VMPTRLD must come next, because the set-up
        // functions write to whichever VMCS is current.
        if (u32 st = HwVmclear(k.uVmcsPa))
            MON_ABORT("PANIC@56.203(%x,%x)", (u32)k.uVmcsPa, st);
        AtomicAnd32(&VcpuExecFlags[v].uFlags, ~(u32)VCPU_EXEC_VMCS_LAUNCHED);
        if (u32 st = HwVmptrld(k.uVmcsPa))
            MON_ABORT("PANIC@56.204(%x,%x)", (u32)k.uVmcsPa, st);
        VtxSetupControls();
        VtxSetupHostState();
        VtxSetupGuestState();
    }
    // Set last, so that an abort during set-up finds no host CPU recorded and VtxSaveGuestState
    // returns without reading a half-built VMCS.
    k.uHostCpu = c;
}

// Copes with a VCPU that has no current VMCS or a host CPU with VMX already off, skipping the step
// concerned. uVmcsPa is kept, which is how VtxActivate knows to reload the VMCS.
void VtxQuit(u32 vcpu)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "VtxQuit", __LINE__);
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    u32 c = HostCpuSlot(vcpu);
    if (k.uHostCpu < VTX_HOST_CPUS) {
        // Prefers the slot recorded at activation to the one the host data shows now, since the
        // VMXON entry to clear is the one for the recorded slot.
        c = k.uHostCpu;
        // VMCLEAR writes the processor's cached VMCS data back to memory and works only in VMX
        // operation, so it must precede VMXOFF. The next entry then has to be a VMLAUNCH, hence
        // the cleared flag.
        if (HwVmclear(k.uVmcsPa))
            MON_ABORT("PANIC@56.90");
        k.uHostCpu = VTX_NO_HOST_CPU;
        AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_VMCS_LAUNCHED);
    }
    if (c < VTX_HOST_CPUS && g_Vtx.auVmxonRegion[c]) {
        HwVmxoff();
        g_Vtx.auVmxonRegion[c] = 0;
    }
    AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_VTX);
    IrqOffRegionEnd(&region);
}

void VtxFree()
{
    const u32 v = GetCurrentVcpuNumber();
    // A second call without an activation in between aborts here, because VtxQuit has cleared the
    // flag.
    if (!(VcpuExecFlags[v].uFlags & VCPU_EXEC_VTX))
        MON_ABORT("PANIC@56.309.001");
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "VtxFree", __LINE__);
    VtxQuit(v);
    IrqOffRegionEnd(&region);
}

void VtxSaveGuestState()
{
    const u32 v = GetCurrentVcpuNumber();
    // The abort path asks too, also before the VMCS was made current or
    // after it was cleared: then the guest state is in memory already.
    if (VtxVcpuControls[v].uHostCpu >= VTX_HOST_CPUS)
        return;
    // The returned segments are dropped; the calls serve to fill the segment cache while the VMCS
    // can still be read.
    for (u32 seg = 0; seg < SEG_COUNT; seg++)
        SegCacheGet(v, seg);
    HvtSaveDescriptorTables(v);
    // Aborts unless VCPU_EXEC_VTX is set, so the state has to be saved before VtxQuit clears that
    // flag.
    RegsCacheLoadAllVmcs(v);
}

void VtxFinish()
{
    const u32 v = GetCurrentVcpuNumber();
    if (!(VcpuExecFlags[v].uFlags & VCPU_EXEC_VTX))
        MON_ABORT("PANIC@56.310.001");
    APICSelectTprAccess(v, TPR_ACCESS_ALLOW_NO_VTX_PAGE);
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "VtxFinish", __LINE__);
    EptDeactivateVcpu(v);
    // Must come before VtxQuit: afterwards uHostCpu is VTX_NO_HOST_CPU and the save would return
    // at once, losing the registers that exist only in the VMCS.
    VtxSaveGuestState();
    VtxQuit(v);
    // Makes the next VtxActivate prepare the page again and run all three set-up functions. The
    // register cache was left fully dirty by the save, so its next VMCS flush writes the registers
    // into the new VMCS.
    VtxVcpuControls[v].uVmcsPa = 0;
    LoadSyscallMsrs(v);
    IrqOffRegionEnd(&region);

    // The started flag and the APIC page protection change under one lock, so another holder of it
    // does not see one without the other.
    SpinLockAcquire(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:831");
    AtomicAnd32(&VcpuExecFlags[v].uFlags, ~(u32)VCPU_EXEC_VTX_STARTED);
    if (g_Vtx.uProc2Controls & VMX_PROC2_APIC_ACCESS)
        APICSetMmioProtection(v, APIC_MMIO_TRAPPED);
    SpinLockRelease(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:834");
}

// Called from the abort path, which may find the VMCS no longer current:
// then there is no error to read, and the read must not abort again.
u32 VtxGetLastError()
{
    u64 error = 0;
    // Uses HwVmread, which returns a status, so that a failure yields 0xFFFFFFFF instead of an
    // abort. A result of 0 therefore means that the VMCS was read and records no error.
    return HwVmread(VMCS_VM_INSTRUCTION_ERROR, &error) ? 0xFFFFFFFF : (u32)error;
}

// Answers from the VMXON table, not from CR4, where VMXE can stay set after VMX is turned off.
u32 VtxIsVmxOnThisCpu() { return g_Vtx.auVmxonRegion[CheckedHostCpuSlot(GetCurrentVcpuNumber())] != 0; }

void VtxPrintFeatures()
{
    // Returns before any capability MSR is read, as these need not exist on a processor where VT-x
    // is not used.
    if (!MonState.Param.bVtxUsed)
        return;
    // Takes the half with the bits that may be 1, so the list shows what the processor offers, not
    // what VtxInit chose: the preemption timer is listed even when it was withdrawn.
    const u32 pin = (u32)(HwReadMsr(MSR_IA32_VMX_PINBASED_CTLS) >> 32);
    const u32 proc = (u32)(HwReadMsr(MSR_IA32_VMX_PROCBASED_CTLS) >> 32);
    // Stays 0 when there are no secondary controls, so their features count as absent and the
    // missing MSR is not read.
    const u32 proc2 = (proc & VMX_PROC_SECONDARY) ? (u32)(HwReadMsr(MSR_IA32_VMX_PROCBASED_CTLS2) >> 32) : 0;
    const HvtFeatureName features[] = {
        {"virtual NMIs", pin & VMX_PIN_VIRTUAL_NMI},
        {"preemption timer", pin & VMX_PIN_PREEMPTION_TIMER},
        {"MWAIT exiting", proc & VMX_PROC_MWAIT},
        {"TPR shadow", proc & VMX_PROC_TPR_SHADOW},
        {"monitor trap flag", proc & VMX_PROC_MONITOR_TRAP},
        {"MSR bitmaps", proc & VMX_PROC_MSR_BITMAPS},
        {"MONITOR exiting", proc & VMX_PROC_MONITOR},
        {"PAUSE exiting", proc & VMX_PROC_PAUSE},
        {"virtual APIC", proc2 & VMX_PROC2_APIC_ACCESS},
        {"EPT", proc2 & VMX_PROC2_EPT},
        {"descr table exiting", proc2 & VMX_PROC2_DESCRIPTOR_TABLE},
        {"RDTSCP", proc2 & VMX_PROC2_RDTSCP},
        {"x2APIC", proc2 & VMX_PROC2_X2APIC},
        {"VPID", proc2 & VMX_PROC2_VPID},
        {"WBINVD exiting", proc2 & VMX_PROC2_WBINVD},
        {"unrestricted", proc2 & VMX_PROC2_UNRESTRICTED_GUEST},
        {"PAUSE-loop exiting", proc2 & VMX_PROC2_PAUSE_LOOP},
    };
    HvtPrintFeatures("vtx", sizeof features / sizeof features[0], features);
}

} // namespace Mon
