// AMD-V initialisation and run loop: SVM enablement around every stay on
// the host CPU, the VMCB set-up when a VCPU starts under SVM, and SvmLoop,
// which enters the guest with VMRUN and hands every #VMEXIT to the
// dispatcher until the engine leaves hardware-assisted execution.
#include "Core/Vcpu/ApicCalls.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/HostLink/HostRet.h"
#include "Core/Diag/IrqOff.h"
#include "Core/LowLevel.h"
#include "Core/Guest/Kvm.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/Time/TscState.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Rvi.h"
#include "Core/Paging/ShadowTree.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Time/Tsc.h"
#include "Core/Hvt/Vtx/VmcsRegCache.h"
#include "Dbg/Debugger.h"
#include "Dbg/GuestDebugger.h"
#include "Dbg/LoopEmu.h"
#include "Dc/Dc.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/Vcpu/FpuState.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "MsrDefs.h"
#include "Core/Hvt/MsrBitmap.h"
#include "Profiling/Profiler.h"

#define MON_SOURCE_FILE "Core\\SvmWork"

namespace Mon {

// The guest debugger steps one instruction by emulation.
constexpr u32 EMULATE_REASON_SVM_STEP_HELD = 0x1E0F4;

SVM_VCPU SvmVcpu[MAX_VCPUS];
VMCB* g_apVmcb[MAX_VCPUS];
volatile u32 g_abSvmIntrExit[MAX_VCPUS];

namespace {

constexpr u32 SEG_ALL = 0x3F;
constexpr u32 SEG_MODEL_HARDWARE = 5;
// Pages per VCPU in PHY_PAGES_HVT_MEMORY: the VMCB, the host save area,
// the host VMSAVE area.
constexpr u32 SVM_PAGES_PER_VCPU = 3;

constexpr u32 CPUID_SVM = 1u << 2;           // leaf 0x80000001 ECX
constexpr u32 CPUID_RDTSCP = 1u << 27;       // leaf 0x80000001 EDX

// Intercepts: every CR but CR2 and CR8; the exceptions every VMCB
// intercepts (#DE, #PF, #AC, #MC) and those some guests add.
constexpr u16 CR_INTERCEPTS = 0xFEFB;
constexpr u32 XCPT_BASE = 0x64001;
constexpr u32 XCPT_DB = 1u << 1;
constexpr u32 XCPT_UD = 1u << 6;
constexpr u32 XCPT_GP = 1u << 13;
constexpr u32 MISC1_INTERCEPTS = 0xFF4CC03F;
constexpr u32 MISC2_INTERCEPTS = 0x21FF;

// Capability word bits.
constexpr u64 HVT_CAP_MC_FORWARD = 0x40;
constexpr u64 HVT_CAP_ERRATUM_383 = 0x1000;
constexpr u64 HVT_CAP_PAUSE_FILTER = 0x20000;

// MSRs the guest reaches without exits.
constexpr u32 kPassThroughMsrs[] = {0x174, 0x175, 0x176, 0xC0000081, 0xC0000082,
                                    0xC0000083, 0xC0000084, 0xC0000100, 0xC0000101, 0xC0000102};

// Machine checks.
constexpr u32 MSR_MCG_CAP = 0x179;
constexpr u32 MSR_MCG_STATUS = 0x17A;
constexpr u32 MSR_MC0_STATUS = 0x401;
constexpr u64 MCG_STATUS_MCIP = 0x4;
constexpr u64 MCI_STATUS_OVERFLOW = 1ull << 62;
constexpr u64 ERRATUM_383_STATUS = 0xB600000000010015ull;
constexpr u32 MC_BANKS_MAX = 6;
constexpr u32 VEC_MC = 0x12;

constexpr u64 DESCR_CODE_BIT = 1ull << 43;
constexpr u64 DESCR_CODE_READABLE = 0xAull << 40;
constexpr u32 DESCR_DPL_SHIFT = 45;
constexpr u64 TR_DEFAULT_DESCRIPTOR = 0x8B0000000067ull;

SVM_VCPU& Self(u32 vcpu) { return SvmVcpu[vcpu]; }

u64 HvtPagePa(u32 page) { return g_PhyPagesHvtPhyPages[page] << PAGE_SHIFT; }

u32 DescrDpl(const DESCRIPTOR_INFO* d) { return (u32)(d->Descr64[0] >> DESCR_DPL_SHIFT) & 3; }

// SVM on for this stay on the host CPU.
void SvmEnable(u32 vcpu)
{
    SVM_VCPU& s = Self(vcpu);
    if (!s.bSvmEnabled) {
        u32 r[4];
        HwCpuid(0x80000001, 0, r);
        if (!(r[2] & CPUID_SVM))
            MON_ABORT("PANIC@50.1(%u)", vcpu);
        const u64 efer = HwReadMsr(MSR_IA32_EFER);
        if (efer & EFER_SVME) {
            s.bSvmeWasOn = 1;
        } else {
            HwWriteMsr(MSR_IA32_EFER, efer | EFER_SVME);
            s.bSvmeWasOn = 0;
        }
        s.bSvmEnabled = 1;
    }
    s.uSavedHostSaveArea = HwReadMsr(MSR_VM_HSAVE_PA);
    if (s.uSavedHostSaveArea != s.uHostSaveAreaPa)
        HwWriteMsr(MSR_VM_HSAVE_PA, s.uHostSaveAreaPa);
    // The entries of the VCPU's own ASID on the host CPU it last ran on
    // are its own and kept current by its flushes there; on another CPU
    // they may be older than a flush it made meanwhile.
    const u32 cpu = MonState.pHypmonData->Vcpu[vcpu].uHostCpuIndex;
    if (s.pVmcb && (!GuestTlbFlushOps || cpu != s.uHostCpu))
        s.pVmcb->Ctrl.uTlbControl = SVM_TLB_CONTROL_FLUSH_GUEST;
    s.uHostCpu = cpu;
}

const u64* RegisterFrameOf(u32 vcpu) { return &MonState.Vcpu[vcpu].pGuestFrame->uR15; }

// The cached segments into the VMCB; flat 64-bit code has zero bases for
// ES, CS, SS and DS.
void WriteSegments(u32 vcpu, VMCB* vmcb)
{
    const MON_STATE_SHARE& share = MonStateShare[vcpu];
    VMCB_SEGMENT* segs = &vmcb->Save.Es;
    const bool flat = GuestIn64BitCode(vcpu);
    for (u32 seg = 0; seg < SEG_COUNT; seg++) {
        const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
        VMCB_SEGMENT& v = segs[seg];
        v.uSelector = share.aSegRegSels[seg];
        v.uAttrib = SvmGetSegAttrib(d);
        v.uLimit = (u32)d->uLimitInBytes;
        v.uBase = flat && seg <= SEG_DS ? 0 : d->uBase;
    }
    vmcb->Save.uCpl = (u8)DescrDpl(SegCacheGet(vcpu, SEG_SS));
}

void CopySyscallMsrsIn(u32 vcpu, VMCB* vmcb)
{
    const GUEST_MSR_STORE& m = MonState.Vcpu[vcpu].MsrState.Guest;
    vmcb->Save.uStar = m.SYSCALL_SYSRET_STAR;
    vmcb->Save.uLstar = m.SYSCALL_SYSRET_LSTAR;
    vmcb->Save.uCstar = m.SYSCALL_SYSRET_CSTAR;
    vmcb->Save.uSfmask = m.SYSCALL_SYSRET_FMASK;
}

void CopySyscallMsrsOut(u32 vcpu, const VMCB* vmcb)
{
    GUEST_MSR_STORE& m = MonState.Vcpu[vcpu].MsrState.Guest;
    m.SYSCALL_SYSRET_STAR = vmcb->Save.uStar;
    m.SYSCALL_SYSRET_LSTAR = vmcb->Save.uLstar;
    m.SYSCALL_SYSRET_CSTAR = vmcb->Save.uCstar;
    m.SYSCALL_SYSRET_FMASK = vmcb->Save.uSfmask;
}

bool RviActive(u32 vcpu) { return (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_RVI) != 0; }

// The paging requests of mode control, as they apply under AMD-V.
void PagingRequests(u32 vcpu, VMCB* vmcb)
{
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    const u32 req = vs->uModeCheckReq;
    AtomicIncRelaxed(&SvmStatistics.uChecks);
    if (req & MODE_CHECK_RESYNC_ROOT) {
        const bool pg = (g_pRegsVTable->GetCr0(vcpu) & CR0_PG) != 0;
        if (NestedPagingHooks) {
            if (RviActive(vcpu) && !pg)
                RviDeactivateVcpu(vcpu);
            else if (!RviActive(vcpu) && pg)
                RviActivateVcpu(vcpu);
        }
        PagingCacheResyncCurrentRoot(vcpu);
        if (GuestTlbFlushOps)
            GuestTlbFlushOps->FlushAll();
    } else if (req & MODE_CHECK_CR3_LOADED) {
        if (g_pRegsVTable->GetCr3(vcpu) != MonState.Emulate.Cpu[vcpu].uPrevCr3)
            AtomicIncRelaxed(&SvmStatistics.uChangeCr3);
        PagingCacheLoadCr3();
        if (GuestTlbFlushOps)
            vmcb->Ctrl.uTlbControl = SVM_TLB_CONTROL_FLUSH_GUEST;
    } else if (req & MODE_CHECK_FLUSH_ROOT) {
        PagingCacheFlushCurrentRoot();
    }
    vs->uModeCheckReq = 0;
    if (req && GuestDebuggerModeChangeFlags())
        GuestDebuggerCheckModeInternal(vcpu, req);
}

void ClearMachineCheckBanks(u32 banks)
{
    for (u32 i = 0; i < banks; i++)
        HwWriteMsr(MSR_MC0_STATUS + 4 * i, 0);
    HwWriteMsr(MSR_MCG_STATUS, HwReadMsr(MSR_MCG_STATUS) & ~MCG_STATUS_MCIP);
}

// A machine check during the guest: the erratum's signature aborts, a
// forwardable one goes to the host, any other aborts.
void MachineCheckExit(u32 vcpu)
{
    u32 banks = (u32)HwReadMsr(MSR_MCG_CAP) & 0xFF;
    if (banks > MC_BANKS_MAX)
        banks = MC_BANKS_MAX;
    const u64 cap = MonState.Param.uHvtCapabilityWord;
    if ((cap & HVT_CAP_ERRATUM_383) && (HwReadMsr(MSR_MC0_STATUS) & ~MCI_STATUS_OVERFLOW) == ERRATUM_383_STATUS) {
        ClearMachineCheckBanks(banks);
        const u64 cr4 = HwReadCr(4);
        HwWriteCr(4, cr4 ^ CR4_PGE);
        HwWriteCr(4, cr4);
        OutputToLog(0, "Fatal error! SVM erratum 383 (TLB inconsistence) is detected on CPU%u", vcpu);
        MON_ABORT("PANIC@50.9(%u)", vcpu);
    }
    if (cap & HVT_CAP_MC_FORWARD) {
        OutputToLog(0, "Generating MCE to the host");
        // The host runs with GIF set and takes the request with interrupts
        // off, as from any other exit.
        HwIrqDisable();
        HwStgi();
        SendIrqRedirect(VEC_MC);
        HwClgi();
        HwIrqEnable();
        return;
    }
    ClearMachineCheckBanks(banks);
    OutputToLog(0, "Fatal error! Can't generate MCE to the host (CPU%u), terminating guest", vcpu);
    MON_ABORT("PANIC@50.10(%u)", vcpu);
}

} // namespace

void SvmStatSample(SvmTimeTriple* t, u64 sample, u64 n)
{
    if (n == 0)
        return;
    const u64 min = AtomicReadRelaxed(&t->uMin);
    if (min == 0 || min > sample)
        AtomicWriteRelaxed(&t->uMin, sample);
    if (AtomicReadRelaxed(&t->uMax) < sample)
        AtomicWriteRelaxed(&t->uMax, sample);
    const u64 avg = AtomicReadRelaxed(&t->uAvg);
    AtomicWriteRelaxed(&t->uAvg, avg + (u64)((i64)(sample - avg) / (i64)n));
}

void SvmAllocRegisterVmcbs()
{
    u8* pages = static_cast<u8*>(g_MonBufPtrs.pPhyPagesHvt);
    for (u32 v = 0; v < MonState.SmpData.uVcpuCount; v++) {
        SVM_VCPU& s = SvmVcpu[v];
        s = {};
        s.uHostCpu = ~0u;
        if (MonState.Param.bSvmUsed && pages) {
            const u32 first = SVM_PAGES_PER_VCPU * v;
            s.pVmcb = reinterpret_cast<VMCB*>(pages + (u64)first * PAGE_SIZE);
            s.uVmcbPa = HvtPagePa(first);
            s.uHostSaveAreaPa = HvtPagePa(first + 1);
            s.uHostVmsaveAreaPa = HvtPagePa(first + 2);
        } else {
            s.pVmcb = static_cast<VMCB*>(DmmAllocPage(0));
        }
        memset(s.pVmcb, 0, sizeof *s.pVmcb);
        g_apVmcb[v] = s.pVmcb;
    }
}

void SvmInitMsrBitmap()
{
    if (u8* msrpm = static_cast<u8*>(MonBufGetAddr(HVT_MSR_MEM, 0))) {
        memset(msrpm, 0xFF, SVM_MSRPM.uBytes);
        for (u32 msr : kPassThroughMsrs)
            MsrBitmapPassThrough(SVM_MSRPM, msrpm, msr);
    }
}

void SvmInit()
{
    const MonParamData& p = MonState.Param;
    if (p.uVpidParam && p.bNestedPagingAllowed)
        GuestTlbFlushOps = &SvmGuestTlbFlushOps;
    RviStartup();
}

u32 SvmIsEnabledOnThisCpu() { return SvmVcpu[GetCurrentVcpuNumber()].bSvmEnabled; }

void SvmActivate()
{
    AtomicIncRelaxed(&SvmStatistics.uAllocCpu);
    SvmEnable(GetCurrentVcpuNumber());
}

void SvmFree()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    if (!(VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_SVM))
        MON_ABORT("PANIC@50.2");
    SVM_VCPU& s = Self(vcpu);
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "SvmFree", __LINE__);
    if (s.uSavedHostSaveArea != s.uHostSaveAreaPa)
        HwWriteMsr(MSR_VM_HSAVE_PA, s.uSavedHostSaveArea);
    if (!s.bSvmeWasOn)
        HwWriteMsr(MSR_IA32_EFER, HwReadMsr(MSR_IA32_EFER) & ~EFER_SVME);
    s.bSvmEnabled = 0;
    IrqOffRegionEnd(&region);
}

void SvmFinish()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    APICSelectTprAccess(vcpu, TPR_ACCESS_ALLOW_NO_SVM);
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "SvmFinish", __LINE__);
    if (NestedPagingHooks && RviActive(vcpu))
        RviDeactivateVcpu(vcpu);
    SvmFree();
    AtomicAnd32(&VcpuExecFlags[vcpu].uFlags, ~(u32)VCPU_EXEC_SVM);
    IrqOffRegionEnd(&region);
}

void SvmVmcbInit()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const MonParamData& p = MonState.Param;
    VMCB* vmcb = Self(vcpu).pVmcb;
    VMCB_CONTROL_AREA& c = vmcb->Ctrl;
    c.uInterceptCrRead = c.uInterceptCrWrite = CR_INTERCEPTS;
    const u16 dr = g_HvtMovDrEmulate ? 0xFFFF : 0;
    c.uInterceptDrRead = c.uInterceptDrWrite = dr;

    u32 exceptions = XCPT_BASE | XCPT_DB;
    if (HvtGuestOsKeepsIntercepts())
        exceptions |= XCPT_UD | XCPT_GP;
    if (g_Kvm.bEnabled)
        exceptions |= XCPT_UD;
    if (p.uVmCompatLevel <= 1)
        exceptions |= XCPT_GP;
    c.uInterceptExceptions = exceptions;

    c.uInterceptMisc1 = MISC1_INTERCEPTS;
    c.uInterceptMisc2 = MISC2_INTERCEPTS;
    c.uTscOffset = 0;
    if (MonState.Tsc.bNativeRdtscEnabled) {
        c.uInterceptMisc1 &= ~SVM_INTERCEPT_RDTSC;
        u32 r[4];
        HwCpuid(0x80000001, 0, r);
        if (r[3] & CPUID_RDTSCP)
            c.uInterceptMisc2 &= ~SVM_INTERCEPT_RDTSCP;
        if (MonState.Tsc.bInvariantTsc)
            c.uTscOffset = MonStateShare[vcpu].TscGuestOffset;
    }
    if ((p.uHvtCapabilityWord & HVT_CAP_PAUSE_FILTER) && p.uPauseCountLimit) {
        c.uInterceptMisc1 |= SVM_INTERCEPT_PAUSE;
        c.uPauseFilterCount = (u16)p.uPauseCountLimit;
    }

    c.uIopmBasePa = g_HvtIopmPhyPages[0] << PAGE_SHIFT;
    c.uMsrpmBasePa = g_HvtMsrPhyPages[0] << PAGE_SHIFT;

    c.uGuestAsid = SvmGuestAsid(vcpu);
    c.uTlbControl = SVM_TLB_CONTROL_FLUSH_GUEST;
    c.uNestedPagingEnable = 0;
    c.uEventInj = 0;
    c.uVIntr |= SVM_V_INTR_MASKING;

    if (NestedPagingHooks && !RviActive(vcpu) && (g_pRegsVTable->GetCr0(vcpu) & CR0_PG))
        RviActivateVcpu(vcpu);
    HvtOpsSvm.SetGuestEfer(vcpu, MonState.Emulate.Cpu[vcpu].Efer);
    if (MonState.Emulate.Cpu[vcpu].Interruptibility & INTERRUPTIBILITY_NMI)
        c.uInterceptMisc1 |= SVM_INTERCEPT_IRET;
}

void SvmInitMonitor()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    SVM_VCPU& s = Self(vcpu);
    if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_SVM) {
        s.pVmcb->Ctrl.uTlbControl = SVM_TLB_CONTROL_FLUSH_GUEST;
        SvmLoopEntry(&s.ResumeCtx, vs->uMonFrameChain);
    }

    AtomicWriteRelaxed(&MonState.Param.bFullLdtMap, 0u);
    ApplySegModel(vs->uMonGdtIndex, SEG_MODEL_HARDWARE, 0);
    DescrPageInfoReleaseAll();
    PagingCacheResyncCurrentRoot(vcpu);

    {
        IrqOffRegion region;
        IrqOffRegionBegin(&region, "SvmInitMonitor", __LINE__);
        AtomicIncRelaxed(&SvmStatistics.uAllocCpu);
        SvmEnable(vcpu);
        IrqOffRegionEnd(&region);
    }

    const RegsVTable* r = g_pRegsVTable;
    if (!(r->GetRflags(vcpu) & RFLAGS_VM)) {
        DESCRIPTOR_INFO* cs = SegCacheGet(vcpu, SEG_CS);
        if (!(cs->Descr64[0] & DESCR_CODE_BIT))
            cs->Descr64[0] |= DESCR_CODE_READABLE;
        for (u32 seg = 0; seg < SEG_COUNT; seg++) {
            const DESCRIPTOR_INFO* d = SegCacheGet(vcpu, seg);
            u16& sel = MonStateShare[vcpu].aSegRegSels[seg];
            if (d->bValid && DescrDpl(d) < (sel & 3u))
                sel = (u16)((sel & ~3u) | DescrDpl(d));
        }
        if (!r->GetTrValid(vcpu)) {
            r->SetTrBase(vcpu, 0);
            r->SetTrLimit(vcpu, 0x67);
            r->SetTrAttr(vcpu, TR_DEFAULT_DESCRIPTOR, 1);
        }
    }
    cpu->uSegModifiedMask |= SEG_ALL;
    if (g_MonBufPtrs.pPhyPagesHvt) {
        u8* pages = static_cast<u8*>(g_MonBufPtrs.pPhyPagesHvt);
        const u32 first = SVM_PAGES_PER_VCPU * vcpu;
        s.pVmcb = reinterpret_cast<VMCB*>(pages + (u64)first * PAGE_SIZE);
        s.uVmcbPa = HvtPagePa(first);
        s.uHostVmsaveAreaPa = HvtPagePa(first + 2);
        memset(pages + (u64)(first + 2) * PAGE_SIZE, 0, PAGE_SIZE);
        g_apVmcb[vcpu] = s.pVmcb;
    }

    SvmVmcbInit();
    AtomicOr32(&VcpuExecFlags[vcpu].uFlags, VCPU_EXEC_SVM);
    APICSelectTprAccess(vcpu, TPR_ACCESS_ALLOW_ALL);

    PagingCacheLockAcquire("&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\SvmWork:696");
    PagingCacheUnmapModeMads(vcpu);
    if (!RviActive(vcpu))
        s.pVmcb->Save.uCr3 = MonitorContextGetCr3(MonitorContextCurrent(vcpu), 0);
    PagingCacheLockRelease("&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\SvmWork:706");

    SvmLoopEntry(&s.ResumeCtx, vs->uMonFrameChain);
}

void SvmLoopEntry(MonJmpCtx* ctx, u64 value)
{
    MonSetJmp(ctx, value);
    SvmLoop();
}

void SvmLoop()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    SVM_VCPU& s = Self(vcpu);
    SVM_STATISTICS& st = SvmStatistics;
    IrqEnableTagged("SvmLoop", __LINE__);
    for (;;) {
        VMCB* vmcb = s.pVmcb;
        const u64 rip = vmcb->Save.uRip;
        AtomicIncRelaxed(&st.uStart);
        if (const DcInstruction* instr = g_DcContext[vcpu].pCurInstr)
            if (rip - instr->uLength == AtomicReadRelaxed(&st.uLastRip))
                AtomicIncRelaxed(&st.uStartNext);
        AtomicWriteRelaxed(&st.uLastRip, rip);

        if ((AtomicRead32(&MonState.MonPendingWork) & MON_WORK_LOOP_EMULATION) && LoopEmuCheck())
            HvtStopAndRestart();
        cpu->RegCache.uFlags = 0;
        if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
            DpcProcessBlocking();
        if (AtomicRead32(&VcpuExecFlags[vcpu].uAsyncWork) & VCPU_ASYNC_DPC)
            DpcProcessQueue();
        if (vs->uModeCheckReq)
            PagingRequests(vcpu, vmcb);

        // A stop of the guest debugger gathers this VCPU here too, and its
        // single steps are emulated, one instruction a pass.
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
                EmulateInstruction(EMULATE_REASON_SVM_STEP_HELD, 0);
                continue;
            }
        }
        IrqDisableTagged("SvmLoop", __LINE__);
        while (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC) {
            IrqEnableTagged("SvmLoop", __LINE__);
            DpcProcessBlocking();
            DpcProcessQueue();
            IrqDisableTagged("SvmLoop", __LINE__);
        }

        const u64 start = HwReadTsc();
        WriteSegments(vcpu, vmcb);
        if (!g_FpuGuestStateLoaded[vcpu])
            MON_ABORT("PANIC@50.89");
        cpu->uSegModifiedMask = 0;
        CopySyscallMsrsIn(vcpu, vmcb);
        vmcb->Ctrl.uInterruptShadow = (cpu->Interruptibility & INTERRUPTIBILITY_SHADOWS) ? 1 : 0;
        RegsCacheFlushVmcb(vcpu);
        SvmStatSample(&st.Start, HwReadTsc() - start, AtomicReadRelaxed(&st.uStart));
        SvmVmcbCheck();

        HwClgi();
        if (AtomicRead32(&MonState.pHypmonData->Vcpu[vcpu].uPendingIpiKinds) & MON_IPI_SYNCHRONOUS)
            ProcessMonIPIOnSwitch(1);
        HwIrqEnable();
        TimingGuestEnter(vcpu);

        u64* frame = const_cast<u64*>(RegisterFrameOf(vcpu));
        GuestSwitchStack* regs = vs->pGuestFrame;
        for (;;) {
            vmcb->Save.uRax = regs->uEax;
            if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_GUEST_DEBUGGER_DRS)
                GuestDebuggerDrStateApply(vcpu);
            SvmRunGuest(frame, s.uVmcbPa, s.uHostVmsaveAreaPa);
            if (VcpuExecFlags[vcpu].uFlags & VCPU_EXEC_MON_DEBUGGER)
                MonitorDebuggerDr7Load(vcpu);
            regs->uEax = vmcb->Save.uRax;
            const u64 code = vmcb->Ctrl.uExitCode;
            if (code == SVM_EXIT_CPUID) {
                HvtSkipInstruction(2);
                EmulateCpuid(vcpu);
                AtomicIncRelaxed(&st.uCpuid);
                continue;
            }
            if (code == SVM_EXIT_MC) {
                MachineCheckExit(vcpu);
                continue;
            }
            if (code == SVM_EXIT_INTR)
                g_abSvmIntrExit[vcpu] = 1;
            break;
        }
        PrflSvmReloadSegments(vcpu);

        TimingGuestExit(vcpu);
        HwIrqDisable();
        if (GuestTlbFlushOps)
            vmcb->Ctrl.uTlbControl = 0;
        IrqEnableTagged("SvmRun", __LINE__);
        HwStgi();

        SvmSaveSegments();
        SvmHandleExit();
    }
}

void SvmCopyGuestSegment(u32 vcpu, u32 seg)
{
    MON_STATE_SHARE& share = MonStateShare[vcpu];
    const VMCB_SEGMENT& v = (&Self(vcpu).pVmcb->Save.Es)[seg];
    DESCRIPTOR_INFO* d = &share.aSegRegDescrs[seg];
    share.aSegRegSels[seg] = v.uSelector;
    d->uBase = v.uBase;
    d->uLimitInBytes = v.uLimit;
    SvmSetSegAttrib(d, v.uAttrib);
    d->uBase = v.uBase;
    d->uLimitInBytes = v.uLimit;
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    cpu->uSegSelLoadedMask |= 1u << seg;
    cpu->uSegDescrLoadedMask |= 1u << seg;
}

void SvmSaveSegments()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[vcpu];
    MON_STATE_SHARE& share = MonStateShare[vcpu];
    VMCB* vmcb = Self(vcpu).pVmcb;
    const u64 start = HwReadTsc();
    for (u32 seg = 0; seg < SEG_COUNT; seg++)
        SvmCopyGuestSegment(vcpu, seg);
    DESCRIPTOR_INFO* ss = &share.aSegRegDescrs[SEG_SS];
    ss->Descr64[0] = (ss->Descr64[0] & ~(3ull << DESCR_DPL_SHIFT)) | (u64)(vmcb->Save.uCpl & 3) << DESCR_DPL_SHIFT;
    cpu->uSegSelLoadedMask = cpu->uSegDescrLoadedMask = SEG_ALL;

    NoteVcpuInRing3(vcpu);
    if (!g_pRegsVTable->GetLdtrValid(vcpu))
        g_pRegsVTable->SetLdtrSel(vcpu, 0);
    cpu->Interruptibility &= ~INTERRUPTIBILITY_SHADOWS;
    if (vmcb->Ctrl.uInterruptShadow & 1)
        cpu->Interruptibility |= INTERRUPTIBILITY_SHADOWS;
    CopySyscallMsrsOut(vcpu, vmcb);

    const u64 info = vmcb->Ctrl.uExitIntInfo;
    if ((info & SVM_EVENTINJ_VALID) &&
        (SvmEventType(info) == SVM_EVENT_EXTERNAL || SvmEventType(info) == SVM_EVENT_NMI))
        vmcb->Ctrl.uEventInj = info;
    SvmStatSample(&SvmStatistics.Stop, (u32)HwReadTsc() - (u32)start, AtomicReadRelaxed(&SvmStatistics.uStart));
}

const GUEST_TLB_FLUSH_OPS SvmGuestTlbFlushOps = {SvmFlushAsid, SvmFlushAsidPage};

// The next VMRUN flushes this guest's TLB entries.
void SvmFlushAsid()
{
    if (VMCB* vmcb = g_apVmcb[GetCurrentVcpuNumber()])
        vmcb->Ctrl.uTlbControl = SVM_TLB_CONTROL_FLUSH_GUEST;
}

void SvmFlushAsidPage(u64 linear)
{
    if (SvmIsEnabledOnThisCpu())
        HwInvlpga(linear, SvmGuestAsid(GetCurrentVcpuNumber()));
}

u32 SvmGuestAsid(u32 vcpu)
{
    return GuestTlbFlushOps ? (u32)MonState.Param.uVpidParam * 32 + vcpu : SVM_GUEST_ASID;
}

} // namespace Mon
