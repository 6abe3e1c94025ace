// VCPU entry and the run loop: the first start of a VCPU, the passes of
// PrepareStartGuest that choose how the guest continues, and the entry
// stage that turns the guest state into the trap frame the entry paths pop.
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Vcpu/ApicCalls.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/HostLink/Dpc.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/HostMsr.h"
#include "Core/Diag/IrqOff.h"
#include "Core/LowLevel.h"
#include "Hw.h"
#include "Core/Vcpu/ModeControl.h"
#include "Core/MonitorInit.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonitorMiscState.h"
#include "Core/Time/TscState.h"
#include "Core/Time/VirtTimeState.h"
#include "Core/MonitorStructures.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Core/Time/RealTime.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Sare/Sare.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Time/TransitionTiming.h"
#include "Core/Hvt/Vtx/Vtx.h"
#include "Dbg/Debugger.h"
#include "Dbg/GuestDebugger.h"
#include "Dbg/LoopEmu.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/Vcpu/FpuState.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReMode.h"
#include "Re/ReRecov.h"
#include "Re/Re.h"
#include "AtomicOps.h"
#include "Core/MonitorMisc.h"

#define MON_SOURCE_FILE "Core\\ExecutionEngine"

namespace Mon {

// Offsets WorldSwitch.S writes.
MON_CHECK_OFFSET(WorldSwitchCtx, uRip, 0x00);
MON_CHECK_OFFSET(WorldSwitchCtx, uRax, 0x08);
MON_CHECK_OFFSET(WorldSwitchCtx, uRbx, 0x20);
MON_CHECK_OFFSET(WorldSwitchCtx, uRdi, 0x40);
// Offsets EntryExit.S uses.
MON_CHECK_OFFSET(GuestSwitchStack, uFs, 0x08);
MON_CHECK_OFFSET(GuestSwitchStack, uDs, 0x10);
MON_CHECK_OFFSET(GuestSwitchStack, uEs, 0x18);
MON_CHECK_OFFSET(GuestSwitchStack, Cs, 0xC8);
// RunLoopRestartPoint returns in RAX and RDX.
static_assert(sizeof(RunLoopRestartRef) == 16, "two registers");

namespace {

// RFLAGS bits the trap frame keeps for itself: TF, IF, IOPL, RF, VM, VIF,
// VIP and ID. The guest owns the others.
constexpr u64 FRAME_OWNED_RFLAGS = 0x3B3300;
constexpr u64 CR3_PWT_PCD = 0x18;

// Flat 4 GB 32-bit code for translated code: limit 0xFFFFF pages, access
// byte 0x99 with the DPL added, flags byte 0xCF.
constexpr u64 RE_FLAT_CODE_DESCR = 0x00CF99000000FFFFull;
// A 64 KB 16-bit code segment: limit 0xFFFF bytes, flags byte 0.
constexpr u64 RE_SEG64K_CODE_DESCR = 0x000099000000FFFFull;


u32 SegBit(u32 seg) { return 1u << seg; }

u64 DescrWithBase(u64 descr, u64 base)
{
    return (descr & ~0xFF0000FFFFFF0000ull) | (base & 0xFFFFFF) << 16 | ((base >> 24) & 0xFF) << 56;
}

// Whether the guest's descriptor of a selector has a shadow in the
// monitor's tables (the selector is reversible).
bool SelectorReversible(u32 vcpu, u16 sel)
{
    const DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    return dts && dts->aShadow[sel >> 3][(sel & SEL_TI) ? 1 : 0] != nullptr;
}

} // namespace

u64* CurrentMonGdt(u32 vcpu) { return g_apDescrTabState[vcpu]->aMonTables[MonState.Vcpu[vcpu].uMonGdtIndex].pGdt; }

// A RIP beyond the CS limit is where a processor's fetch fails: the guest
// gets the #GP(0) it would get.
void CheckRipAgainstCsLimit(u32 vcpu)
{
    const DESCRIPTOR_INFO* cs = SegCacheGet(vcpu, SEG_CS);
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    u64 offset = (u32)rip, limit = (u32)cs->uLimitInBytes;
    if ((MonState.Emulate.Cpu[vcpu].Efer & EFER_LMA) && (cs->Descr64[0] & DESCR_L_BIT)) {
        offset = rip;
        limit = ~0ull;
    }
    if (offset > limit)
        RaiseException(VEC_GP, 0);
}

namespace {

// A VCPU that goes back to the run loop instead of entering translated code
// must not keep a RIP inside the translation cache: it goes back to the
// guest address it stands for.
void RipBackFromTranslationCache(u32 vcpu)
{
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    u32 guest;
    if (ReRecovGuestIp((u32)rip + g_ReTranslator.m_u16CodeBase, &guest))
        g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | guest);
}

// The guest trap frame and the shared record's control registers and RFLAGS
// as guest code is entered, with the compressed ring taken while the SS
// cache was current.
void FillFrame(u32 vcpu, u32 ring)
{
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    const RegsVTable* r = g_pRegsVTable;
    f->Rsp = r->GetRsp(vcpu);
    f->Rip = r->GetRip(vcpu);
    share->uGuestCr0 = r->GetCr0(vcpu);
    share->uGuestCr2 = r->GetCr2(vcpu);
    share->uGuestCr3 = r->GetCr3(vcpu);
    share->uGuestCr4 = r->GetCr4(vcpu);
    share->uGuestCr3NoCache = share->uGuestCr3 & ~CR3_PWT_PCD;
    const u64 rflags = r->GetRflags(vcpu);
    MonShareSetRflags(share, rflags);
    u64 eflags = (f->Eflags & FRAME_OWNED_RFLAGS) | (rflags & ~FRAME_OWNED_RFLAGS);

    // Guest code always runs with CPL above IOPL, so that IN, OUT, CLI,
    // STI and the IF-changing POPF and IRET trap to the monitor.
    const u32 guestIopl = (u32)((rflags & RFLAGS_IOPL_MASK) >> RFLAGS_IOPL_SHIFT);
    u32 iopl = guestIopl > 0 ? guestIopl - 1 : 0;
    if (iopl > ring - 1)
        iopl = ring - 1;
    f->Eflags = (eflags & ~RFLAGS_IOPL_MASK) | (u64)iopl << RFLAGS_IOPL_SHIFT;
}

} // namespace

u32 GetCompressedRing(u32 vcpu)
{
    if (MonState.Param.uReRingComp)
        return 3;
    u32 cpl = GetGuestCpl(vcpu);
    return cpl < 1 ? 1 : cpl;
}

extern "C" RunLoopRestartRef RunLoopRestartPoint()
{
    // The run loop's frame chain starts empty at the first start.
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[GetCurrentVcpuNumber()];
    return {&vs->RunLoopJmpCtx, vs->uMonFrameChain};
}

extern "C" void FirstStartInit()
{
    const u32 n = GetCurrentVcpuNumber();
    AtomicWrite32(&MonState.pHypmonData->Vcpu[n].uRunState, VCPU_RUN_IN_MONITOR);
    SaveHostMsrs(n);
    MonitorDebuggerVcpuInit(n);
    GuestDebuggerVcpuInit(n);
    IrqEnableTagged("FirstStartInit", 341);
    if (!MonState.Param.uResume) {
        GuestResetRegs(n);
        ModeInitRealMode(n);
    }
    if (n == 0) {
        MonState.FirstSwitchToRing3 = 0;
        MonitorFirstStartInit();
        OutputToLog(0, "FirstStartInit is OK");
        if (MonState.Param.uGenAbort == 0)
            MON_ABORT("PANIC@26.4");
        ServiceRTimerStart();
    } else {
        SYSTEM_VCPU& sys = MonState.System.Vcpu[n];
        if (AtomicRead32(&sys.uReqFlags) & VCPU_REQ_INIT)
            AtomicAnd32(&sys.uReqFlags, ~VCPU_REQ_INIT);
        if (AtomicRead32(&sys.uReqFlags) & VCPU_REQ_STARTUP)
            APICStartupVcpu(n);
    }
    if (SareVcpuWaitFlag)
        SareRestoreMonitorState();
    else if (MonState.Tsc.bNativeRdtscEnabled)
        DpcEnqueueBlocking(&MonState.Tsc.NativeRdtscOffDpc);
    IrqDisableTagged("FirstStartInit", 388);
    AtomicOr32(&MonState.SmpData.uRunningMask, 1u << n);
    FpuLoadGuestState();
}

extern "C" u32 PrepareStartGuest()
{
    const u32 n = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[n];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[n];
    GuestSwitchStack* frame = vs->pGuestFrame;
    IrqEnableTagged("PrepareStartGuest", 410);
    for (;;) {
        const bool loopEmu = (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_LOOP_EMULATION) != 0;
        if (!loopEmu || !LoopEmuCheck()) {
            if (VcpuExecFlags[n].uFlags & VCPU_EXEC_VTX)
                VtxStart();
            else if (VtxCheckSegmentsForEntry(n))
                VtxStart();
            if (MonState.Param.bSvmUsed)
                SvmInitMonitor();
        }

        if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC)
            DpcProcessBlocking();
        if (AtomicRead32(&VcpuExecFlags[n].uAsyncWork) & VCPU_ASYNC_DPC)
            DpcProcessQueue();
        // This VCPU holds no pointer into the guest-memory range table or a
        // handler chain here, and empties its page cache when another VCPU
        // asked.
        PhyMemQuiescentPoint();
        PhyPageCacheCheckFlushRequest();

        cpu->uFullPassReq = 0;
        if (vs->bReloadAllSegs)
            for (u32 seg = 0; seg < SEG_COUNT; seg++)
                SegCacheGet(n, seg);

        if (vs->uModeCheckReq)
            CheckMode();

        GuestDebuggerCheck(n);
        GuestDebuggerWidthCheck(n);

        CheckAsyncEvents(n);
        if (vs->uModeCheckReq)
            CheckMode();

        frame->Eflags &= ~RFLAGS_RF;
        cpu->Interruptibility &= ~INTERRUPTIBILITY_SHADOWS;
        if (AtomicRead32(&MonState.SystemTimers.DisableTimeUpdate) & (1u << n))
            AtomicAnd32(&MonState.SystemTimers.DisableTimeUpdate, ~(1u << n));

        GuestDebuggerBootBreak(n);

        const bool debuggerAttached = (VcpuExecFlags[n].uFlags & VCPU_EXEC_GUEST_DEBUGGER) != 0;
        if (debuggerAttached)
            GuestDebuggerDataHitsEnter(n);
        if (debuggerAttached && GuestDebuggerSsPendingGet(n) && (VcpuExecFlags[n].uFlags & VCPU_EXEC_GUEST_DEBUGGER))
            GuestDebuggerHandleSS_(n);
        if ((g_pRegsVTable->GetRflags(n) & RFLAGS_TF) ||
            ((VcpuExecFlags[n].uFlags & VCPU_EXEC_GUEST_DEBUGGER) && GuestDebuggerSsHoldEvent(n))) {
            EmulateInstruction(EMULATE_REASON_SINGLE_STEP, 0);
            continue;
        }

        CheckRipAgainstCsLimit(n);
        const u64 linear = GuestLinearRip(n);

        if (loopEmu && LoopEmuCheck()) {
            LoopEmuStep(n);
            continue;
        }
        if (MonState.SmpData.uVcpuCount > 1 && n != 0) {
            EmulateInstruction(EMULATE_REASON_SECONDARY_VCPU, 0);
            continue;
        }
        if ((vs->uGuestCodeExecMode & EXEC_MODE_CLASS_MASK) == EXEC_MODE_CLASS_EMULATE) {
            EmulateInstruction(EMULATE_REASON_EMULATE_ONLY, 0);
            continue;
        }
        if (vs->bReActive && !ReStartTranslated(linear))
            continue;

        if (vs->uMonGdtIndex != 0) {
            const MON_STATE_SHARE* share = &MonStateShare[n];
            if ((vs->SregMod.uNativeMask & SegBit(SEG_CS)) && !SelectorReversible(n, share->aSegRegSels[SEG_CS])) {
                OutputToLog(0, "[PrepareStartGuest]\t0x%p Emulate due to non-reversible CS", (void*)(uptr)linear);
                EmulateInstruction(EMULATE_REASON_CS_NOT_REVERSIBLE, 0);
                continue;
            }
            if ((vs->SregMod.uNativeMask & SegBit(SEG_SS)) && !SelectorReversible(n, share->aSegRegSels[SEG_SS])) {
                OutputToLog(0, "[PrepareStartGuest]\t0x%p Emulate due to non-reversible SS", (void*)(uptr)linear);
                EmulateInstruction(EMULATE_REASON_SS_NOT_REVERSIBLE, 0);
                continue;
            }
        }

        LinPhysCacheFlush(n);
        return FastRestartInstr();
    }
}

u32 ReStartTranslated(u64 linearRip)
{
    const u32 n = GetCurrentVcpuNumber();
    GuestSwitchStack* frame = MonState.Vcpu[n].pGuestFrame;
    const u32 ring = GetCompressedRing(n);
    if (!g_ReTranslator.m_bReInitialized)
        MON_ABORT_AT(217, "Error: CNE is not intialized");
    g_ReTranslator.m_bUsed = 1;

    u64 cacheAddress = 0;
    const ReBlock* t = ReGetTranslation((u32)linearRip, &cacheAddress);
    if (!t || t->CacheStart == RE_NO_CACHE_START) {
        EmulateInstruction(EMULATE_REASON_NO_TRANSLATION, 0);
        return 0;
    }
    if (DescriptorHitsMonitorArea(SegCacheGet(n, SEG_SS))) {
        EmulateInstruction(EMULATE_REASON_SS_HITS_MONITOR, 0);
        return 0;
    }
    ReDumpBlockExit(t);
    const u32 m = ReGetModeCode(t->CodePage->Mode);
    u64* gdt = CurrentMonGdt(n);
    u64* code = &gdt[RE_CODE_SELECTOR / 8];
    const u64 rip = g_pRegsVTable->GetRip(n);
    const u64 guestSide = cacheAddress - g_ReTranslator.Cache.uMonBase + g_ReTranslator.Cache.uGuestBase;
    u64 newRip;
    if (m & RE_MODE_FLAT) {
        if (g_ReTranslator.m_u16CodeBase != 0) {
            *code = DescrWithDpl(RE_FLAT_CODE_DESCR, ring);
            g_ReTranslator.m_u16CodeBase = 0;
        }
        newRip = (rip & ~0xFFFFFFFFull) | (u32)guestSide;
    } else if (m & RE_MODE_SEG64K) {
        const u64 base = ReCacheSegmentBase(cacheAddress);
        *code = DescrWithDpl(DescrWithBase(RE_SEG64K_CODE_DESCR, base), ring);
        g_ReTranslator.m_u16CodeBase = base;
        newRip = (rip & ~0xFFFFFFFFull) | (u32)(guestSide - base);
    } else {
        MON_ABORT_AT(289, "Unknown mode for RE");
    }
    g_pRegsVTable->SetRip(n, newRip);
    frame->Cs = RE_CODE_SELECTOR | ring;
    frame->uGs = RE_DATA_SELECTOR | ring;
    if (g_ReTranslator.m_uLastSysTarget == 0xFFFFFFFF && g_ReTranslator.m_bOpt &&
        g_pRegsVTable->GetSysenterEip(n) == t->GuestStart)
        g_ReTranslator.m_uLastSysTarget = (u32)newRip;
    return 1;
}

extern "C" u32 FastRestartInstr()
{
    const u32 n = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[n];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[n];
    const u32 result = vs->uMonGdtIndex ? ENTRY_SEGMENTS_LOADED : ENTRY_POP_SEGMENTS;
    const DESCRIPTOR_INFO* ss = SegCacheGet(n, SEG_SS);
    if (cpu->uFullPassReq)
        MON_ABORT_AT(749, "PANIC@26.12 (%x)", cpu->uFullPassReq);
    const bool stack16 = !(ss->Descr64[0] & DESCR_DB_BIT);
    // The SS cache goes stale below: the ring is taken now.
    const u32 ring = GetCompressedRing(n);

    SyncGuestSegsToMonGdt();

    IrqDisableTagged("FastRestartInstr", 755);
    if (AtomicRead32(&MonState.MonPendingWork) & MON_WORK_BLOCKING_DPC) {
        IrqEnableTagged("FastRestartInstr", 763);
        if (vs->bReActive)
            RipBackFromTranslationCache(n);
        return ENTRY_RUN_AGAIN;
    }
    EventTraceAdd(n, VmLaunchTraceFormat, result, g_pRegsVTable->GetRip(n));
    FillFrame(n, ring);
    TimingGuestEnter(n);
    if (stack16)
        ReEnterViaSysSegStub();
    if (result == ENTRY_SEGMENTS_LOADED) {
        LoadGuestNativeSegments();
        // The native set leaves GS out: translated code reaches its share
        // record through the frame's GS (the monitor's own descriptor),
        // which the entry must load too.
        if (vs->bReActive)
            HwLoadSeg(HW_GS, (u16)vs->pGuestFrame->uGs);
    }
    return result;
}

void SyncGuestSegsToMonGdt()
{
    const u32 n = GetCurrentVcpuNumber();
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[n];
    EMULATED_CPU_STATE* cpu = &MonState.Emulate.Cpu[n];
    const MON_STATE_SHARE* share = &MonStateShare[n];
    const u32 changed = cpu->uSegModifiedMask;
    if (changed) {
        const u32 ring = GetCompressedRing(n);
        u64* gdt = CurrentMonGdt(n);
        for (u32 bits = vs->SregMod.uEmulateMask & changed; bits; bits &= bits - 1) {
            u32 seg = (u32)__builtin_ctz(bits);
            u64* slot = &gdt[SHADOW_SLOT_FIRST + seg];
            *slot = DescrWithDpl(share->aSegRegDescrs[seg].Descr64[0], ring);
            if (!(vs->SregMod.uFlags & SEG_MODEL_NO_CLIP) && (share->aSegRegSels[seg] & 0xFFFC))
                ClipDescriptorBelowMonitor(slot);
            if (!(cpu->Efer & EFER_LMA))
                *slot &= ~DESCR_L_BIT;
        }
        for (u32 bits = vs->SregMod.uNativeMask & changed; bits; bits &= bits - 1) {
            u32 seg = (u32)__builtin_ctz(bits);
            *vs->SregMod.apSelectorSlot[seg] = share->aSegRegSels[seg];
            if ((vs->SregMod.uFlags & SEG_MODEL_MAP_NATIVE) && !MapSegRegDescriptor(seg))
                SegRegMoveToEmulation(n, seg);
        }
        cpu->uSegModifiedMask = 0;
    }
    // Only the shadowed segments stay valid while guest code runs: the
    // guest changes its native registers unseen.
    cpu->uSegSelLoadedMask = cpu->uSegDescrLoadedMask = vs->SregMod.uEmulateMask;
}

void LoadGuestFrameFromRegs(u32 vcpu)
{
    FillFrame(vcpu, GetCompressedRing(vcpu));
    TimingGuestEnter(vcpu);
}

void LoadGuestNativeSegments()
{
    const u32 n = GetCurrentVcpuNumber();
    const VCPU_MONITOR_STATE* vs = &MonState.Vcpu[n];
    const auto* segs = reinterpret_cast<const GuestSegFrame*>(vs->pGuestFrame);
    if (MonHackParam() & 0x2)
        LoadGuestSegments(n, segs, vs->SregMod.uNativeMask);
    else
        LoadGuestSegmentsPlain(n, segs, vs->SregMod.uNativeMask);
}

// The restart point of the first entry moves the stack pointer to the
// frame and continues at PrepareStartGuestEntry; the monitor frame chain
// stays as it is.
void JumpToPrepareStartGuest()
{
    IrqDisableTagged("JumpToPrepareStartGuest", 29);
    u64 chainAtStart;
    MonLongJmp(&MonState.Vcpu[GetCurrentVcpuNumber()].RunLoopJmpCtx, 1, &chainAtStart);
}

void RestartRunLoop(u32 vcpu)
{
    if (MonState.Emulate.Cpu[vcpu].Interruptibility & INTERRUPTIBILITY_NMI)
        return;
    EmulateInstruction(EMULATE_REASON_RESTART, 0);
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    MonLongJmp(&vs->RunLoopJmpCtx, 1, &vs->uMonFrameChain);
}

void RestartRunLoopOnIf(u32 vcpu)
{
    if (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_IF) {
        RestartRunLoop(vcpu);
        return;
    }
    MonStateShare[vcpu].bWaitForIf = 1;
}

void SaveGuestFrameToRegs(u32 vcpu)
{
    TimingGuestExit(vcpu);
    const GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    g_pRegsVTable->SetRsp(vcpu, f->Rsp);
    g_pRegsVTable->SetRip(vcpu, f->Rip);
    u64 rflags = g_pRegsVTable->GetRflags(vcpu);
    // Translated code keeps the guest's own values of the flags the monitor
    // owns in the share record's image (the interrupt-flag stubs).
    if (MonState.Vcpu[vcpu].bReActive)
        rflags = MonShareGetRflags(&MonStateShare[vcpu]);
    rflags = (rflags & FRAME_OWNED_RFLAGS) | (f->Eflags & ~FRAME_OWNED_RFLAGS);
    MonShareSetRflags(&MonStateShare[vcpu], rflags);
    g_pRegsVTable->SetRflags(vcpu, rflags);
    MonStateShare[vcpu].bWaitForIf = 0;
}

void NotifyOuterHvState(u32 state)
{
    if (!g_bOuterHvSameKind)
        return;
    constexpr u64 OUTER_HV_COMMAND = 7, OUTER_HV_TRANSITION = 24;
    if (state == VCPU_RUN_IN_GUEST) {
        RdpmcBackdoor(OUTER_HV_COMMAND, OUTER_HV_TRANSITION, 1, 0);
        return;
    }
    // The outer hypervisor recognises the monitor by the marker in the
    // null descriptor of its GDT.
    u64* null = &CurrentMonGdt(GetCurrentVcpuNumber())[0];
    u64 saved = *null;
    *null = TOOLS_GATE_MARKER_DESCR;
    RdpmcBackdoor(OUTER_HV_COMMAND, OUTER_HV_TRANSITION, 2, 0);
    *null = saved;
}

u32 ToolsGateCheckGdtMark()
{
    const u32 n = GetCurrentVcpuNumber();
    if (!(VcpuExecFlags[n].uFlags & VCPU_EXEC_TOOLS_GATE_CHECK))
        return 0;
    u64 first = 0;
    if (ReadGuestLinear(g_pRegsVTable->GetGdtrBase(n), &first, sizeof first) == 0 && first == TOOLS_GATE_MARKER_DESCR)
        return 0;
    return 1;
}

void VmLaunchTraceFormat(u64 result, u64 rip)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: VM-launch (%u), eip=%p", MonState.Param.bReEnable ? "RE" : "SD", (u32)result,
                (void*)(uptr)rip);
}

} // namespace Mon
