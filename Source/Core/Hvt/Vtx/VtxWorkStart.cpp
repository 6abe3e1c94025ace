// VMCS set-up and guest entry under VT-x: the first start of a VCPU builds
// its VMCS; every entry first does the run loop's work for the other
// engines, then writes what changed into the VMCS and enters with
// VMLAUNCH or VMRESUME.
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/Paging/Cr3Cache.h"
#include "Diag.h"
#include "Core/Hvt/Ept.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/HostMsr.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Hvt/HvtStats.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Time/TscState.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Time/TimerDeadline.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Time/Tsc.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Core/HostLink/Dpc.h"
#include "Dbg/Debugger.h"
#include "Dbg/GuestDebugger.h"
#include "Dbg/LoopEmu.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/Vcpu/FpuState.h"
#include "Core/Guest/Kvm.h"
#include "Std/Runtime.h"
#include "Vanderpool/VmxAccess.h"
#include "AtomicOps.h"
#include "Core/Hvt/MsrBitmap.h"

// Takes a VCPU from the monitor into its guest. VtxStart runs PreEntryLoop with interrupts
// enabled, gets it back with them disabled, and from then on only moves pending state into the
// VMCS until VtxEnterNow leaves for the guest. PreEntryLoop calls VtxPrepare while the VCPU lacks
// VCPU_EXEC_VTX, and the three VtxSetup functions fill the control, host and guest fields of the
// VMCS. VtxVcpuControls keeps a software copy of several fields, which lets later code compare or
// adjust them without reading the VMCS. A successful entry does not return: the next exit arrives
// at VtxExitEntry on the host stack set here.
#define MON_SOURCE_FILE "Core\\VtxWork"

namespace Mon {

namespace {

// Bit n stands for segment number n, so 0x3F selects segments 0 to 5. It is the form of
// uSegModifiedMask and of the mask WriteBackSegments takes.
constexpr u32 SEG_ALL = 0x3F;
constexpr u32 SEG_MODEL_HARDWARE = 5;
constexpr u32 VTX_SWITCH_WRITE_BACK_ALL = 2;
// The instruction the guest debugger holds the VCPU on is emulated.
constexpr u32 EMULATE_REASON_VTX_STEP_HELD = 0x1E0F3;


// CR0 bits the guest owns: MP and TS, and PE where real mode runs in
// hardware.
constexpr u64 CR0_GUEST_OWNED = 0xA;
constexpr u64 CR0_GUEST_OWNED_UNRESTRICTED = 0xB;

// Exceptions every VMCS intercepts, and those some guests add.
constexpr u32 XCPT_DE_DB = 0x3;
// Bit n intercepts vector n: 0x24000 is bits 14 (#PF) and 17 (#AC), as 0x3 above is vectors 0 and
// 1.
constexpr u32 XCPT_PF_AC = 0x24000;
constexpr u32 XCPT_GP = 0x2000;
constexpr u32 XCPT_UD = 0x40;

// The TR a VCPU that never loaded one enters with: a busy 32/64-bit TSS of
// limit 0x67.
constexpr u64 TR_DEFAULT_DESCRIPTOR = 0x8B0000000067ull;
// Bit 3 of the type in a code or data descriptor: set for code, clear for data.
constexpr u64 DESCR_CODE_BIT = 1ull << 43;
constexpr u32 DESCR_TYPE_LDT = 2, DESCR_TYPE_BUSY_TSS16 = 3, DESCR_TYPE_BUSY_TSS = 11;

// The system-segment type of a descriptor image (S clear), or 0x10 and up
// for code and data.
u32 DescriptorType(u64 image) { return (u32)(image >> 40) & 0x1F; }
// VM entry takes only a busy TSS; a VCPU fresh from reset has the all-zero
// descriptor of no TSS at all.
bool TrIsBusyTss(u64 image)
{
    // The default above passes: 0x8B0000000067 >> 40 is 0x8B, and its low five bits give 11. The
    // all-zero descriptor gives 0 and fails, which is what makes VtxPrepare replace it.
    const u32 type = DescriptorType(image);
    return type == DESCR_TYPE_BUSY_TSS || type == DESCR_TYPE_BUSY_TSS16;
}

// Host state.
constexpr u16 HOST_CODE_SELECTOR = MON_CODE_SELECTOR;
constexpr u16 HOST_DATA_SELECTOR = MON_DATA_SELECTOR;
constexpr u64 HOST_RSP_BELOW_TOP = 0x40;

constexpr u32 MSR_SYSENTER_CS = 0x174;
constexpr u32 MSR_SYSENTER_ESP = 0x175;
constexpr u32 MSR_SYSENTER_EIP = 0x176;
constexpr u32 MSR_FS_BASE = 0xC0000100;
constexpr u32 MSR_GS_BASE = 0xC0000101;
constexpr u32 MSR_KERNEL_GS_BASE = 0xC0000102;
// The guest reaches these MSRs without an exit. VtxSetupControls sets the whole bitmap to ones
// first and then opens this list, so an MSR added here is no longer seen by the monitor.
constexpr u32 kPassThroughMsrs[] = {MSR_SYSENTER_CS, MSR_SYSENTER_ESP, MSR_SYSENTER_EIP,
                                    MSR_FS_BASE,     MSR_GS_BASE,      MSR_KERNEL_GS_BASE};

// The register frame (RAX..R15 of the guest) is the general-register part
// of the VCPU's trap frame, which ends where the host RSP starts.
const u64* RegisterFrame(u32 vcpu) { return &MonState.Vcpu[vcpu].pGuestFrame->uR15; }

// Writes the cached segments of mask into the VMCS.
void WriteBackSegments(u32 vcpu, u32 mask)
{
    const MON_STATE_SHARE& share = MonStateShare[vcpu];
    // In 64-bit code the processor ignores the bases of CS, DS, ES and SS, so segments up to
    // SEG_DS are written with base 0 whatever the cache holds. FS and GS keep their cached base.
    const bool flat = (MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) && (SegCacheGet(vcpu, SEG_CS)->Descr64[0] & DESCR_L_BIT);
    // Each round takes the lowest set bit and then clears it: mask 0x12 handles segment 1, becomes
    // 0x10, handles segment 4 and ends. An empty mask writes nothing.
    for (; mask; mask &= mask - 1) {
        const u32 seg = (u32)__builtin_ctz(mask);
        if (seg >= SEG_COUNT)
            MON_ABORT("PANIC@80.1(%d)", (i32)seg);
        const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
        VmcsWrite(VmcsGuestSegSel(seg), share.aSegRegSels[seg]);
        VmcsWrite(VmcsGuestSegBase(seg), flat && seg <= SEG_DS ? 0 : d->uBase);
        VmcsWrite(VmcsGuestSegLimit(seg), (u32)d->uLimitInBytes);
        VmcsWrite(VmcsGuestSegAr(seg), VtxGetSegAccessRights(d));
    }
}

// What the hardware's interruptibility field must say for the guest's
// interruptibility bits.
u32 HardwareInterruptibility(u32 vcpu)
{
    const u32 i = MonState.Emulate.Cpu[vcpu].Interruptibility;
    const VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    // MOV SS blocking wins over STI blocking because VM entry fails when both bits are set in the
    // field.
    u32 hw = (i & INTERRUPTIBILITY_MOV_SS) ? (u32)VMX_BLOCKING_MOV_SS : (i & INTERRUPTIBILITY_STI) ? (u32)VMX_BLOCKING_STI : 0;
    const bool nmiPending =
        (k.uPendingIntInfo & VMX_INT_INFO_VALID) && VmxIntInfoType(k.uPendingIntInfo) == VMX_INT_TYPE_NMI;
    // With virtual NMIs, VM entry refuses to inject an NMI while the field says NMIs are blocked,
    // so the bit stays out while an NMI is armed. This reads uPendingIntInfo and therefore has to
    // run before WritePendingEvent clears it.
    if ((i & INTERRUPTIBILITY_NMI) && (k.uPinControls & VMX_PIN_VIRTUAL_NMI) && !nmiPending)
        hw |= VMX_BLOCKING_NMI;
    return hw;
}

void FlushTaggedTlb()
{
    // The pointer is null when tagged TLBs are not in use; VtxSetupControls makes the same test
    // before writing a VPID. Without VPIDs the VMX transitions themselves drop the linear
    // mappings.
    if (GuestTlbFlushOps)
        GuestTlbFlushOps->FlushAll();
}

// The requests of mode control, as they apply under VT-x.
void ModeRecheck(u32 vcpu)
{
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    // Requests are bits taken in one snapshot. Of the resync, CR3-load and flush branches below at
    // most one runs, with resync ahead of the other two.
    const u32 req = vs->uModeCheckReq;
    const u64 cr0 = r->GetCr0(vcpu);
    g_HvtVcpuStatistics[vcpu].uChecks++;
    const bool unrestricted = MonState.Param.bUnrestrictedGuest != 0;
    // Without unrestricted guest the processor cannot enter a guest whose CR0.PE is clear, so VT-x
    // is given up for such a guest.
    if ((req & (MODE_CHECK_RECOMPUTE | MODE_CHECK_COMPARE)) && !unrestricted && !(cr0 & CR0_PE))
        HvtStopAndRestart();
    if (req & MODE_CHECK_RESYNC_ROOT) {
        if (!(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_EPT) && (cr0 & CR0_PG))
            EptActivateVcpu(vcpu);
        if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_EPT) {
            // Without unrestricted guest, EPT is used only while the guest has paging on. The flag
            // is tested again below because this call may have ended EPT for the VCPU.
            if (!unrestricted && !(cr0 & CR0_PG))
                EptDeactivateVcpu(vcpu);
            // PAE paging outside long mode works from four loaded PDPTEs. With EPT on, VM entry
            // takes them from the VMCS rather than from memory, so they must be refreshed here.
            if ((VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_EPT) && (cr0 & CR0_PG) && (r->GetCr4(vcpu) & CR4_PAE) &&
                !(MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA))
                EptLoadPdptes(vcpu);
        }
        r->SetCr4(vcpu, r->GetCr4(vcpu));
        PagingCacheResyncCurrentRoot(vcpu);
        FlushTaggedTlb();
    } else if (req & MODE_CHECK_CR3_LOADED) {
        // Loading the same CR3 again is not counted as a change, but it still reloads and flushes,
        // since a guest may write CR3 just to flush its TLB.
        if (r->GetCr3(vcpu) != MonState.Emulate.Cpu[vcpu].uPrevCr3)
            g_HvtVcpuStatistics[vcpu].uChangeCr3++;
        PagingCacheLoadCr3();
        FlushTaggedTlb();
    } else if (req & MODE_CHECK_FLUSH_ROOT) {
        PagingCacheFlushCurrentRoot();
        FlushTaggedTlb();
    }
    // Clears the whole word, including a bit set while the work above ran. The debugger check
    // below therefore uses the snapshot.
    vs->uModeCheckReq = 0;
    if (req && GuestDebuggerModeChangeFlags())
        GuestDebuggerCheckModeInternal(vcpu, req);
}

// The first start of a VCPU under VT-x: segment model, activation, shadow
// root and TPR access.
void VtxPrepare(u32 vcpu)
{
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    if (g_VtxSwitch == VTX_SWITCH_WRITE_BACK_ALL)
        cpu->uSegModifiedMask = SEG_ALL;
    AtomicWriteRelaxed(&MonState.Param.bFullLdtMap, 0u);
    ApplySegModel(vs->uMonGdtIndex, SEG_MODEL_HARDWARE, 0);
    DescrPageInfoReleaseAll();
    PagingCacheResyncCurrentRoot(vcpu);

    EventTraceAdd(vcpu, VtxPrintStartEvent, r->GetRip(vcpu), 0);
    if (!r->GetTrValid(vcpu) || !TrIsBusyTss(r->GetTrAttr(vcpu)))
        r->SetTrAttr(vcpu, TR_DEFAULT_DESCRIPTOR, 1);
    // VM entry accepts a usable LDTR only with the LDT type, so any other descriptor is replaced
    // by an invalid, empty one.
    if (r->GetLdtrValid(vcpu) && DescriptorType(r->GetLdtrAttr(vcpu)) != DESCR_TYPE_LDT)
        r->SetLdtrAttr(vcpu, 0, 0);
    if (!(r->GetRflags(vcpu) & RFLAGS_VM)) {
        DESCRIPTOR_INFO* cs = SegCacheGet(vcpu, SEG_CS);
        if (!(cs->Descr64[0] & DESCR_CODE_BIT)) {
            // Byte 5 holds present, DPL, S and type. The upper three bits are kept, and S, code
            // and readable are forced on: 0x93, a writable data segment, becomes 0x80 | 0x1B =
            // 0x9B. VM entry would refuse a data type in CS here.
            u8* access = reinterpret_cast<u8*>(&cs->Descr64[0]) + 5;
            *access = (u8)((*access & 0xE0) | ((*access | 0xEA) & 0x1F));
        }
    }
    // The cached descriptors may have changed above, so VtxStart must write all of them before the
    // entry.
    cpu->uSegModifiedMask = SEG_ALL;

    IrqOffRegion region;
    IrqOffRegionBegin(&region, "VtxPrepare", __LINE__);
    VtxActivate();
    IrqOffRegionEnd(&region);

    // VtxLoadShadowCr3 aborts unless this lock is held. It also writes VMCS fields, which is why
    // it follows VtxActivate.
    PagingCacheLockAcquire("&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\VtxWork:728");
    PagingCacheUnmapModeMads(vcpu);
    VtxLoadShadowCr3();
    PagingCacheLockRelease("&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\VtxWork:740");

    SpinLockAcquire(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:742");
    AtomicOr32(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_VTX_STARTED);
    SpinLockRelease(&g_Vtx.ActivationLock, "&g_Vtx.ActivationLock @ Core\\VtxWork:744");

    LoadSyscallMsrs(vcpu);
    APICSelectTprAccess(vcpu, TPR_ACCESS_ALLOW_ALL);
}

// The work the run loop does for the other engines, until the guest can be
// entered; returns with interrupts disabled.
void PreEntryLoop(u32 vcpu)
{
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    for (;;) {
        // An event already armed for the entry holds loop emulation off, because WritePendingEvent
        // delivers it only on the way into the guest.
        if ((AtomicRead32(&MonState.MonPendingWork) & MON_WORK_LOOP_EMULATION) && LoopEmuCheck() &&
            !(VtxVcpuControls[vcpu].uPendingIntInfo & VMX_INT_INFO_VALID))
            HvtStopAndRestart();
        cpu->RegCache.uFlags = 0;
        if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
            DpcProcessBlocking();
        if (AtomicRead32(&VcpuExecFlags[vcpu].uAsyncWork) & VCPU_ASYNC_DPC)
            DpcProcessQueue();
        // Comes before the mode check, so that requests left by the preparation are served in this
        // same pass.
        if (!(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_VTX))
            VtxPrepare(vcpu);
        if (vs->uModeCheckReq)
            ModeRecheck(vcpu);
        volatile u64* events = AsyncEventWord();
        if (DebuggerWantsBreak(MonitorDebugger, events ? AtomicRead64(events) : 0))
            DebuggerEnterOnce(&MonitorDebugger, vcpu, DBG_REASON_CHECK);
        GuestDebuggerBootBreak(vcpu);
        GuestDebuggerCheck(vcpu);
        GuestDebuggerWidthCheck(vcpu);
        CheckAsyncEvents(vcpu);
        LinPhysCacheFlush(vcpu);
        if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_GUEST_DEBUGGER) {
            GuestDebuggerDataHitsEnter(vcpu);
            if (GuestDebuggerSsPendingGet(vcpu))
                GuestDebuggerHandleSS_(vcpu);
            if (GuestDebuggerSsHoldEvent(vcpu)) {
                EmulateInstruction(EMULATE_REASON_VTX_STEP_HELD, 0);
                // The emulated instruction may have raised new work or changed the mode, so every
                // check is made again. Interrupts are still enabled at this point.
                continue;
            }
        }
        IrqDisableTagged("VtxStart", __LINE__);
        // Tested again with interrupts disabled, since work may have arrived after the test at the
        // top. Interrupts are enabled for the processing and disabled before the next test, so the
        // loop ends with none seen and interrupts off.
        while (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC) {
            IrqEnableTagged("VtxStart", __LINE__);
            DpcProcessBlocking();
            DpcProcessQueue();
            IrqDisableTagged("VtxStart", __LINE__);
        }
        return;
    }
}

// Writes the event armed for this entry.
void WritePendingEvent(VTX_VCPU_CONTROLS& k)
{
    const u32 info = k.uPendingIntInfo;
    // Nothing needs writing without an event: the processor clears the valid bit of the entry
    // field at each VM exit, so an old event is not injected twice.
    if (!(info & VMX_INT_INFO_VALID))
        return;
    VmcsWrite(VMCS_ENTRY_INT_INFO, info);
    if (info & VMX_INT_INFO_ERROR_CODE)
        VmcsWrite(VMCS_ENTRY_EXCEPTION_ERROR, k.uPendingErrorCode);
    // One comparison checks the range 1 to 15, the lengths an x86 instruction can have: 3 gives 2
    // and is written, 16 gives 15 and is not. An unsigned 0, meaning no length, wraps to a huge
    // number and is skipped.
    if (k.uPendingInstrLength - 1 < 15) {
        VmcsWrite(VMCS_ENTRY_INSTRUCTION_LENGTH, k.uPendingInstrLength);
        k.uPendingInstrLength = 0;
    }
    // Disarms the event, so that it is delivered once and the next entry starts without one.
    k.uPendingIntInfo = 0;
}

// The CR3 cache's pairs as CR3-target values: a guest load of one of
// these shadow roots completes without an exit.
void WriteCr3Targets(u32 vcpu)
{
    Cr3CacheRecord* record = Cr3CacheRecordOf(vcpu);
    if (!record || !record->uChanged)
        return;
    record->uChanged = 0;
    const u32 count = Cr3CacheEntries();
    // The count covers empty slots too, which keeps value i paired with cache entry i. An empty
    // slot gets all ones, a value no valid CR3 load can match.
    VmcsWrite(VMCS_CR3_TARGET_COUNT, count);
    for (u32 i = 0; i < count; i++) {
        const Cr3CacheEntry& e = record->aEntries[i];
        VmcsWrite(VmcsCr3TargetValue(i), (e.uGuestCr3 & CR3_CACHE_ENTRY_EMPTY) ? ~0ull : e.uShadowCr3);
    }
}

} // namespace

void VtxPrintStartEvent(u64 rip, u64)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "VT-x started (0x%p)", (void*)(uptr)rip);
}

void VtxEnterNow(u32 vcpu)
{
    HvtVcpuStatistics& st = g_HvtVcpuStatistics[vcpu];
    volatile u32* flags = &VcpuExecFlags[vcpu].uFlags;
    // VMLAUNCH works only on a VMCS not yet launched and VMRESUME only on a launched one; this
    // flag remembers which applies.
    const bool resume = (*flags & VCPU_EXEC_VMCS_LAUNCHED) != 0;
    if (resume) {
        if (AtomicRead32(&MonState.pHypmonData->Vcpu[vcpu].uRunState) != VCPU_RUN_IN_GUEST)
            MON_ABORT("PANIC@56.16");
        st.uResume++;
    } else {
        // Set before the entry because a successful launch does not come back to this function.
        AtomicOr32(flags, VCPU_EXEC_VMCS_LAUNCHED);
        st.uLaunch++;
    }
    if (*flags & VCPU_EXEC_GUEST_DEBUGGER_DRS)
        GuestDebuggerDrStateApply(vcpu);
    // Only a failed VMLAUNCH or VMRESUME comes back here.
    VtxEnterGuest(RegisterFrame(vcpu), resume ? 1 : 0);
    VtxCheckVmcsConsistency();
    if (resume)
        MON_ABORT("PANIC@56.13");
    MON_ABORT("PANIC@56.12");
}

void VtxStart()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    IrqEnableTagged("VtxStart", __LINE__);
    g_HvtVcpuStatistics[vcpu].uStart++;
    PreEntryLoop(vcpu);

    // The mask gathers segment changes since the last write-back, so an entry with none costs no
    // VMCS writes here.
    if (cpu->uSegModifiedMask) {
        WriteBackSegments(vcpu, cpu->uSegModifiedMask);
        cpu->uSegModifiedMask = 0;
    }
    if (!g_FpuGuestStateLoaded[vcpu])
        MON_ABORT("PANIC@56.19.2");
    // Has to precede WritePendingEvent, which clears the armed event this looks at. In the other
    // order an armed NMI would be missed, its blocking bit would be set and the entry would fail.
    const u32 interruptibility = HardwareInterruptibility(vcpu);
    if (interruptibility != k.uInterruptibility) {
        VmcsWrite(VMCS_GUEST_INTERRUPTIBILITY, interruptibility);
        k.uInterruptibility = interruptibility;
    }
    WritePendingEvent(k);
    WriteCr3Targets(vcpu);
    // Interrupts are off from here to the entry, so synchronous requests from other VCPUs are
    // answered now.
    if (AtomicRead32(&MonState.pHypmonData->Vcpu[vcpu].uPendingIpiKinds) & MON_IPI_SYNCHRONOUS)
        ProcessMonIPIOnSwitch(1);
    if (k.uPinControls & VMX_PIN_PREEMPTION_TIMER) {
        const u64 deadline = TimerNextDeadline(vcpu, GetSystemTime(nullptr));
        // The scale is a fraction of 2^32: with 0x80000000, one half, a deadline of 1000 gives 500
        // + 1 = 501. The added 1 turns a deadline of 0 into 1, as a timer of 0 would expire before
        // the guest runs an instruction.
        VmcsWrite(VMCS_GUEST_PREEMPTION_TIMER, (u32)((deadline * g_Vtx.uPreemptionTimerScale) >> 32) + 1);
    }
    // Comes after the other steps so that register values they left in the cache still reach the
    // VMCS.
    RegsCacheFlushVmcs(vcpu);
    TimingGuestEnter(vcpu);
    VtxEnterNow(vcpu);
}

void VtxSetupControls()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const MonParamData& p = MonState.Param;
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    k.uPinControls = g_Vtx.uPinControls;
    // TPR shadowing and the APIC-access controls start switched off in the VCPU's own copy; g_Vtx
    // keeps the full set.
    k.uProcControls = g_Vtx.uProcControls & ~(u32)VMX_PROC_TPR_SHADOW;
    k.uProc2Controls = g_Vtx.uProc2Controls & ~(u32)(VMX_PROC2_APIC_ACCESS | VMX_PROC2_X2APIC);

    // The offset matters only while RDTSC runs natively. It stays 0 unless native RDTSC is enabled
    // and the TSC is invariant.
    u64 tscOffset = 0;
    if (MonState.Tsc.bNativeRdtscEnabled) {
        k.uProcControls &= ~(u32)VMX_PROC_RDTSC;
        if (MonState.Tsc.bInvariantTsc)
            tscOffset = MonStateShare[vcpu].TscGuestOffset;
    }
    VmcsWrite(VMCS_TSC_OFFSET, tscOffset);
    if (g_Vtx.uProc2Controls & VMX_PROC2_PAUSE_LOOP) {
        k.uProc2Controls |= VMX_PROC2_PAUSE_LOOP;
        VmcsWrite(VMCS_PLE_GAP, p.uPauseCountLimit);
        VmcsWrite(VMCS_PLE_WINDOW, p.uPauseTicksLimit);
    }
    VmcsWrite(VMCS_PIN_BASED_CONTROLS, k.uPinControls);
    VmcsWrite(VMCS_PROC_BASED_CONTROLS, k.uProcControls);
    // The secondary field exists only on processors that offer the secondary controls, so it is
    // not touched without that bit.
    if (k.uProcControls & VMX_PROC_SECONDARY)
        VmcsWrite(VMCS_PROC_BASED_CONTROLS2, k.uProc2Controls);
    VmcsWrite(VMCS_EXIT_CONTROLS, g_Vtx.uExitControls);
    VmcsWrite(VMCS_ENTRY_CONTROLS, g_Vtx.uEntryControls);

    // The base set is 0x24003. Adding #GP makes it 0x26003, and adding #UD as well makes it
    // 0x26043.
    u32 exceptions = XCPT_PF_AC | XCPT_DE_DB;
    if (p.uVmCompatLevel <= 1)
        exceptions |= XCPT_GP;
    if (HvtGuestOsKeepsIntercepts())
        exceptions |= XCPT_UD | XCPT_GP;
    if (g_Kvm.bEnabled)
        exceptions |= XCPT_UD;
    // The copy must stay equal to the VMCS field: VtxEmulationFlags reads bits 6 and 13 from it to
    // decide whether the emulator may skip its checks.
    k.uExceptionBitmap = exceptions;
    VmcsWrite(VMCS_EXCEPTION_BITMAP, exceptions);

    // With mask and match both 0 every page-fault error code matches, so bit 14 of the exception
    // bitmap alone decides and all #PF exits.
    VmcsWrite(VMCS_PF_ERROR_CODE_MASK, 0);
    VmcsWrite(VMCS_PF_ERROR_CODE_MATCH, 0);
    VmcsWrite(VMCS_EXIT_MSR_STORE_ADDR, 0);
    VmcsWrite(VMCS_EXIT_MSR_STORE_COUNT, 0);
    VmcsWrite(VMCS_EXIT_MSR_LOAD_ADDR, 0);
    VmcsWrite(VMCS_EXIT_MSR_LOAD_COUNT, 0);
    VmcsWrite(VMCS_ENTRY_MSR_LOAD_ADDR, 0);
    VmcsWrite(VMCS_ENTRY_MSR_LOAD_COUNT, 0);
    VmcsWrite(VMCS_ENTRY_INT_INFO, 0);
    VmcsWrite(VMCS_ENTRY_EXCEPTION_ERROR, 0);
    VmcsWrite(VMCS_ENTRY_INSTRUCTION_LENGTH, 0);

    // Bitmap A covers ports 0 to 0x7FFF and B the rest. Only the first page number is used, so the
    // two pages must be physically contiguous.
    const u64 ioBitmapA = g_HvtIopmPhyPages[0] << PAGE_SHIFT;
    VmcsWrite(VMCS_IO_BITMAP_A, ioBitmapA);
    VmcsWrite(VMCS_IO_BITMAP_B, ioBitmapA + PAGE_SIZE);

    // Starts with no targets and marks the record changed, which makes WriteCr3Targets fill in the
    // list at the next entry.
    VmcsWrite(VMCS_CR3_TARGET_COUNT, 0);
    if (Cr3CacheRecord* record = Cr3CacheRecordOf(vcpu))
        record->uChanged = 1;

    // All ones means there is no linked VMCS; VM entry would check any other value as a pointer to
    // one.
    VmcsWrite(VMCS_GUEST_VMCS_LINK_PTR, ~0ull);
    VmcsWrite(VMCS_GUEST_DEBUGCTL, 0);
    VmcsWrite(VMCS_GUEST_ACTIVITY_STATE, 0);

    if (k.uProcControls & VMX_PROC_MSR_BITMAPS) {
        u8* bitmap = static_cast<u8*>(g_MonBufPtrs.pMsrBitmaps[vcpu]);
        // A set bit makes the access exit, so all MSRs the bitmap covers exit until the loop below
        // opens the listed ones.
        memset(bitmap, 0xFF, PAGE_SIZE);
        VmcsWrite(VMCS_MSR_BITMAP, g_MsrBitmapsPhyPages[vcpu] << PAGE_SHIFT);
        for (u32 msr : kPassThroughMsrs)
            MsrBitmapPassThrough(VMX_MSR_BITMAP, bitmap, msr);
    }

    // Unrestricted guest requires EPT even with paging off. Otherwise EPT waits until the guest
    // turns paging on, the rule ModeRecheck also follows.
    if (p.bUnrestrictedGuest || (g_pRegsVTable->GetCr0(vcpu) & CR0_PG))
        EptActivateVcpu(vcpu);
    // Each parameter value owns a block of 32 tags: 1 with VCPU 3 gives 35. VCPU numbers must stay
    // below 32 to keep blocks apart, and the result must not be 0, which VM entry rejects.
    if (GuestTlbFlushOps)
        VmcsWrite(VMCS_VPID, (u32)p.uVpidParam * 32 + vcpu);
    // A guest that is already blocking NMIs needs an exit when the blocking ends, so that a
    // waiting NMI can be delivered.
    if (MonState.Emulate.Cpu[vcpu].Interruptibility & INTERRUPTIBILITY_NMI)
        VtxRequestNmiWindow(vcpu);
}

void VtxSetupHostState()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const HyperswitchMonContext* mon = g_apMonContext[vcpu];
    VmcsWrite(VMCS_HOST_CS_SEL, HOST_CODE_SELECTOR);
    VmcsWrite(VMCS_HOST_SS_SEL, HOST_DATA_SELECTOR);
    VmcsWrite(VMCS_HOST_ES_SEL, HOST_DATA_SELECTOR);
    VmcsWrite(VMCS_HOST_DS_SEL, HOST_DATA_SELECTOR);
    VmcsWrite(VMCS_HOST_FS_SEL, 0);
    VmcsWrite(VMCS_HOST_GS_SEL, 0);
    VmcsWrite(VMCS_HOST_TR_SEL, MON_TSS_SELECTOR);
    // This and the SYSENTER values are read from the processor the code runs on, so the function
    // has to run on the VCPU's own processor.
    VmcsWrite(VMCS_HOST_FS_BASE, HwReadMsr(MSR_FS_BASE));
    VmcsWrite(VMCS_HOST_GS_BASE, g_auGsBaseOffset[vcpu]);
    VmcsWrite(VMCS_HOST_TR_BASE, (u64)(uptr)g_MonBufPtrs.pTss[vcpu]);
    VmcsWrite(VMCS_HOST_GDTR_BASE, mon->Gdtr.uBase);
    VmcsWrite(VMCS_HOST_IDTR_BASE, mon->Idtr.uBase);
    // Bits set in Fixed0 must be 1 and bits clear in Fixed1 must be 0, or VM entry fails; the OR
    // and the AND force both.
    VmcsWrite(VMCS_HOST_CR0, (mon->uCr0 | g_Vtx.uCr0Fixed0) & g_Vtx.uCr0Fixed1);
    // The exit returns to IA-32e mode, which the processor refuses to enter
    // without PAE.
    VmcsWrite(VMCS_HOST_CR4, (mon->uCr4 | CR4_PAE | g_Vtx.uCr4Fixed0) & g_Vtx.uCr4Fixed1);
    VmcsWrite(VMCS_HOST_SYSENTER_CS, HwReadMsr(MSR_SYSENTER_CS));
    VmcsWrite(VMCS_HOST_SYSENTER_ESP, HwReadMsr(MSR_SYSENTER_ESP));
    VmcsWrite(VMCS_HOST_SYSENTER_EIP, HwReadMsr(MSR_SYSENTER_EIP));
    // Tied to the trap frame: exits start pushing at this address, and RegisterFrame expects the
    // guest's registers just below it. Changing one without the other would load wrong registers
    // at the next entry.
    VmcsWrite(VMCS_HOST_RSP, GetVcpuMonStackTop(vcpu, 0) - HOST_RSP_BELOW_TOP);
    VmcsWrite(VMCS_HOST_RIP, (u64)(uptr)&VtxExitEntry);
}

void VtxSetupGuestState()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    VTX_VCPU_CONTROLS& k = VtxVcpuControls[vcpu];
    WriteBackSegments(vcpu, SEG_ALL);
    if (!g_FpuGuestStateLoaded[vcpu])
        MON_ABORT("PANIC@56.19.1");
    cpu->uSegModifiedMask = 0;
    k.uCr0GuestOwned = MonState.Param.bUnrestrictedGuest ? CR0_GUEST_OWNED_UNRESTRICTED : CR0_GUEST_OWNED;
    // A set mask bit belongs to the monitor, hence the complement: owned bits 0xA give a mask
    // ending in 0xF5. Owning no CR4 bit, as below, gives a mask of all ones.
    VmcsWrite(VMCS_CR0_GUEST_HOST_MASK, ~k.uCr0GuestOwned);
    k.uCr4GuestOwned = 0;
    VmcsWrite(VMCS_CR4_GUEST_HOST_MASK, ~k.uCr4GuestOwned);
    VtxSetGuestEfer(vcpu, cpu->Efer);
    // The copy is stored with the field, since VtxStart writes the field again only when the two
    // differ.
    k.uInterruptibility = HardwareInterruptibility(vcpu);
    VmcsWrite(VMCS_GUEST_INTERRUPTIBILITY, k.uInterruptibility);
}

void VtxLoadShadowCr3()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!PagingCacheLockHeld())
        (AbortRaw)(MON_SOURCE_FILE, __LINE__, nullptr);
    MonitorContext* context = MonitorContextCurrent(vcpu);
    // Under EPT the guest CR3 field holds the guest's own value, so the shadow root must not
    // overwrite it. The host CR3 below is written in both cases.
    if (!(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_EPT)) {
        const u64 shadow = MonitorContextGetCr3(context, 0);
        VmcsWrite(VMCS_GUEST_CR3, shadow);
        VtxVcpuControls[vcpu].uShadowCr3 = shadow;
    }
    VmcsWrite(VMCS_HOST_CR3, MonitorContextGetCr3(context, 1));
}

} // namespace Mon
