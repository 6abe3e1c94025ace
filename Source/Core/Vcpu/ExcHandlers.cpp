// The exception handler tables and their dispatchers. A guest exception
// passes a frame-level step (registers, translator recovery, trap flag) and
// then its guest handler, which reflects it into the guest, emulates the
// faulting instruction or resolves a shadow page fault. A monitor exception
// is fatal except a page fault of a fault-guarded guest access. A host
// interrupt is the monitor's own IPI or goes back to the host.
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/HostLink/AppCall.h"
#include "Core/HostLink/CheckAsync.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Guest/FastSysctl.h"
#include "Core/Guest/GuestHacks.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Vcpu/MonIpi.h"
#include "Core/MonLinSpace.h"
#include "Core/Diag/MonSym.h"
#include "Core/MonStateRecord.h"
#include "Core/MonStateShare.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/HostCpuState.h"
#include "Core/HostLink/HostRetState.h"
#include "Core/MonitorStructures.h"
#include "Core/Paging/PagingCache.h"
#include "Core/Paging/PagingDump.h"
#include "Core/Diag/PerfCounters.h"
#include "Core/Diag/ProblemReport.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Hvt/Svm/Svm.h"
#include "Core/Diag/TestStat.h"
#include "Core/Vcpu/VcpuState.h"
#include "Dbg/Debugger.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/Vcpu/FpuState.h"
#include "Profiling/Profiler.h"
#include "Re/Re.h"
#include "Re/ReCache.h"
#include "AtomicOps.h"
#include "Hw.h"

#define MON_SOURCE_FILE "Core\\ExcHandlers"

namespace Mon {

ExceptionHandler HandleExceptionTable[EXCEPTION_VECTORS];
ExceptionHandler ProcessGuestExceptionTable[EXCEPTION_VECTORS];
ExceptionHandler MonitorExceptionTable[EXCEPTION_VECTORS];

namespace {

// Guest code interrupted inside the monitor's system-segment stub has this
// code selector (RPL ignored).
constexpr u16 SYS_SEG_STUB_SELECTOR = 0xFFC3;

// Direct execution runs only below 4 GB.
constexpr u64 DIRECT_EXEC_LIMIT = 1ull << 32;

constexpr u8 INT1_OPCODE = 0xF1;
constexpr u8 INT3_OPCODE = 0xCC;
constexpr u8 INT_N_OPCODE = 0xCD;
constexpr u8 IRET_OPCODE = 0xCF;

constexpr u32 PF_ERROR_PRESENT = 0x1;
constexpr u32 PF_ERROR_WRITE = 0x2;
constexpr u32 PF_ERROR_RSVD = 0x8;
constexpr u32 PF_ACCESS_BITS = PF_ACCESS_WRITE | PF_ACCESS_FETCH;

// The INT 0x80 fast path: #GP with the IDT bit set for entry 0x80, from
// ring 3 of a guest of OS family 9 in segment model 2.
constexpr u64 INT80_GP_ERROR = 0x402;
constexpr u32 INT80_OS_FAMILY = 9;
constexpr u32 INT80_SEG_MODEL = 2;
constexpr u32 INT80_VECTOR = 0x80;

// Guest OS types whose #DE is always emulated.
constexpr i32 OS_TYPE_EMULATE_DE_1 = 0x802;
constexpr i32 OS_TYPE_EMULATE_DE_2 = 0x803;


constexpr u32 CPUID1_EDX_SEP = 1u << 11;
constexpr u32 RE_STAT_RECOVERED_TO_TC = 16;
constexpr u64 DR6_B0_B3 = 0xF;

// Asynchronous event word: host requests served from the interrupt path.
constexpr u64 ASYNC_PROBLEM_REPORT = 1ull << 27;
constexpr u64 ASYNC_SAVE_CONTEXTS = 1ull << 29;

// The monitor's own symbol names are at most this long in abort messages.
constexpr u32 SYM_TEXT_SIZE = 128;

inline u32 Vector(const GuestSwitchStack* f) { return (u32)f->uIntNo & 0xFF; }

const char* EngineTag() { return MonState.Param.bReEnable ? "RE" : "SD"; }

// --- guest RIP helpers -----------------------------------------------------------

// Reads the guest byte just before the linear RIP; false when unreadable.
bool ByteBeforeRip(u32 vcpu, u8* byte)
{
    u64 linear = GuestLinearRip(vcpu) - 1;
    if (!GuestIn64BitCode(vcpu))
        linear = (u32)linear;
    return ReadGuestLinear(linear, byte, 1) == 0;
}

// RIP += delta, in 64 bits in 64-bit code, else in the low 32 bits.
void AdvanceGuestRip(u32 vcpu, i64 delta)
{
    u64 rip = g_pRegsVTable->GetRip(vcpu);
    if (GuestIn64BitCode(vcpu))
        rip += (u64)delta;
    else
        rip = (rip & ~0xFFFFFFFFull) | (u32)(rip + (u64)delta);
    g_pRegsVTable->SetRip(vcpu, rip);
}

// Backs RIP up over the n-byte instruction that trapped after itself, and
// has it emulated.
u32 EmulateTrappedInstruction(u32 vcpu, u32 length, u32 reason)
{
    AdvanceGuestRip(vcpu, -(i64)length);
    EmulateInstruction(reason, 0);
    return GUEST_HANDLER_RUN_LOOP;
}

// --- translator recovery ---------------------------------------------------------

// The recovery ReRecoverGuestState offers for the VCPU's interrupted
// translated code; 0 when its RIP is outside the translation cache.
u32 ReRecoverIfInCache(u32 vcpu)
{
    u64 address = (u32)g_pRegsVTable->GetRip(vcpu) + g_ReTranslator.m_u16CodeBase;
    if (!ReIsCacheAddress(address))
        return 0;
    return ReRecoverGuestState(address);
}

} // namespace

// After ReRecoverGuestState rebuilt the guest state: points the VCPU back
// into the translated code of its guest RIP, when a block with recovery
// data holds it; 1 then, else 0.
u32 ReResumeTranslated(u32 vcpu, GuestSwitchStack* f, u32 syncMonGdt)
{
    u64 linear = GuestLinearRip(vcpu);
    ReBlock* block = g_ReTranslator.pCurBlock;
    if (!block || linear < block->GuestStart || linear >= block->GuestStart + block->GuestLength)
        return 0;
    u64 rip = g_pRegsVTable->GetRip(vcpu);
    const ReRecovEntry* entry = ReRecovFindEntry(&block->Recov.RecovList, 0, (u32)rip);
    if (!entry)
        return 0;
    u32 tcRip = (u32)(entry->CacheOffset + g_ReTranslator.Cache.uGuestBase);
    g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | tcRip);
    u32 ring = 3;
    if (!MonState.Param.uReRingComp) {
        u32 cpl = GetGuestCpl(vcpu);
        ring = cpl < 1 ? 1 : cpl;
    }
    f->Cs = RE_CODE_SELECTOR | ring;
    f->uGs = RE_DATA_SELECTOR | ring;
    // The stubs keep the guest's own flags in the image from here on.
    MonShareSetRflags(&MonStateShare[vcpu], g_pRegsVTable->GetRflags(vcpu));
    if (syncMonGdt)
        SyncGuestSegsToMonGdt();
    ReStatIncEnv(RE_STAT_RECOVERED_TO_TC);
    return 1;
}

namespace {

// --- the frame-level step of guest exceptions --------------------------------------

u32 ProcessGuestException(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    SaveGuestFrameToRegs(vcpu);
    IrqEnableTagged("ProcessGuestException", __LINE__);
    const VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    if ((f->Cs | 3) == SYS_SEG_STUB_SELECTOR) {
        // The entry vector's LSS or far JMP faulted on the guest's frame:
        // the guest is where that frame left it, and the emulator runs its
        // instruction, delivering whatever fault is the guest's.
        ReLeaveSysSegStub();
        SaveGuestFrameToRegs(vcpu);
        if (vs->bReActive)
            ReRecoverIfInCache(vcpu);
        EmulateInstruction(EMULATE_REASON_RE_RECOVERY, 0);
        return GUEST_HANDLER_RUN_LOOP;
    }
    if (vs->bReActive) {
        u32 recovery = ReRecoverIfInCache(vcpu);
        if (recovery == RE_RECOVER_EMULATE)
            EmulateInstruction(EMULATE_REASON_RE_RECOVERY, 0);
        else if (recovery == RE_RECOVER_REBUILT && vs->uModeCheckReq == 0 && ReResumeTranslated(vcpu, f, 1))
            return RESUME_TRANSLATED_WITH_SEGS;
    }
    // A single step of the guest's own: the guest sees the flag, the
    // direct execution no longer does.
    if (f->Eflags & RFLAGS_TF) {
        g_pRegsVTable->SetRflags(vcpu, g_pRegsVTable->GetRflags(vcpu) | RFLAGS_TF);
        f->Eflags &= ~RFLAGS_TF;
    }
    u32 r = HandleExceptionTable[Vector(f)](f);
    if (r == GUEST_HANDLER_RESTART)
        g_pRegsVTable->SetRip(vcpu, f->uSavedEip);
    return r;
}

u32 ProcessGuestException_UD(GuestSwitchStack* f)
{
    u32 code;
    if (FastSysctlHandleSysenterFault(f, &code))
        return code;
    return ProcessGuestException(f);
}

u32 ProcessGuestException_PF(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    u64 cr2 = HwReadCr(2);
    MonState.Emulate.Cpu[vcpu].uFaultAddress = cr2;
    EventTraceAdd(vcpu, GuestPfTraceFormat, (u32)cr2, f->Rip);
    if (cr2 >= DIRECT_EXEC_LIMIT)
        MON_ABORT("PANIC@25.8(%I64x)", cr2);
    return ProcessGuestException(f);
}

u32 ProcessGuestException_DF(GuestSwitchStack*) { MON_ABORT("PANIC@25.9"); }

// --- the guest handlers ----------------------------------------------------------

u32 HandleException_DE_MF(GuestSwitchStack* f)
{
    u32 vector = Vector(f);
    if (LogLevelOn(2))
        OutputToLog(2, "[HandleException_DE_MF]\tRare exception! (exc=0x%x, err=0x%x)", vector, (u32)f->uErrorNo);
    i32 osType = MonState.Param.iOsType;
    // Reflected as the vector taken: an #MF is the guest's x87 error, not a
    // divide error.
    if (f->uErrorNo == 0 && osType != OS_TYPE_EMULATE_DE_1 && osType != OS_TYPE_EMULATE_DE_2)
        RaiseException(vector, 0);
    EmulateInstruction(EMULATE_REASON_DE_MF, 0);
    return GUEST_HANDLER_RUN_LOOP;
}

u32 HandleException_DB(GuestSwitchStack*)
{
    u32 vcpu = GetCurrentVcpuNumber();
    if (MonState.Param.bReEnable && g_ReTranslator.bModeActive && MonState.Vcpu[vcpu].bReActive)
        MON_ABORT("CNE error. Deleted block code is executed.");
    bool trapFlag = (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_TF) != 0;
    if (DataBpMergeDr6(vcpu)) {
        HwWriteDr(6, HwReadDr(6) & ~DR6_B0_B3);
        u64 dr6 = g_pRegsVTable->GetDr6(vcpu) | (trapFlag ? VCPU_REQ_SINGLE_STEP : 0);
        RaiseDebugException(vcpu, (u32)dr6);
    }
    if (trapFlag)
        RaiseDebugException(vcpu, VCPU_REQ_SINGLE_STEP);
    // INT1 (ICEBP) or INT 1 written as CD 01.
    u8 opcode;
    u32 length = ByteBeforeRip(vcpu, &opcode) && opcode == INT1_OPCODE ? 1 : 2;
    return EmulateTrappedInstruction(vcpu, length, EMULATE_REASON_INT1);
}

u32 HandleException_BP(GuestSwitchStack*)
{
    u32 vcpu = GetCurrentVcpuNumber();
    // Translated code raises #BP only with INT3.
    u32 length = 1;
    u8 opcode;
    if (!MonState.Vcpu[vcpu].bReActive && !(ByteBeforeRip(vcpu, &opcode) && opcode == INT3_OPCODE))
        length = 2;
    return EmulateTrappedInstruction(vcpu, length, EMULATE_REASON_BP);
}

u32 HandleException_BR(GuestSwitchStack*) { RaiseException(VEC_BR, 0); }

u32 HandleException_UD(GuestSwitchStack*)
{
    u32 vcpu = GetCurrentVcpuNumber();
    PerfCountInc(PerfVcpu(vcpu).pExceptUd);
    if (!MonState.Vcpu[vcpu].bReActive)
        RaiseException(VEC_UD, 0);
    const ReContext* ctx = g_ReTranslator.pCurContext;
    if (ctx && ctx->uUdReflect == RE_UD_REFLECT)
        RaiseException(VEC_UD, 0);
    // Raised by translated code: the run loop restarts the instruction.
    return GUEST_HANDLER_RUN_LOOP;
}

u32 HandleException_NM(GuestSwitchStack*)
{
    IrqOffRegion region;
    IrqOffRegionBegin(&region, "HandleException_NM", __LINE__);
    u32 wasCurrent = FpuLoadGuestState();
    IrqOffRegionEnd(&region);
    // With the guest's FPU state already loaded the #NM is the guest's own.
    if (wasCurrent)
        RaiseException(VEC_NM, 0);
    return GUEST_HANDLER_RUN_LOOP;
}

u32 HandleException_TS_XM(GuestSwitchStack*)
{
    EmulateInstruction(EMULATE_REASON_TS_XM, 0);
    return GUEST_HANDLER_RUN_LOOP;
}

u32 HandleException_NP_SS(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    // A guest descriptor not shadowed yet: map it and restart.
    if (MonState.Vcpu[vcpu].uMonGdtIndex != 0 && f->uErrorNo != 0 &&
        MapGuestDescriptor((u16)(f->uErrorNo & 0xFFFC), Vector(f)))
        return GUEST_HANDLER_RESTART;
    ReHiMemRecordAccess();
    EmulateInstruction(EMULATE_REASON_NP_SS, 0);
    return GUEST_HANDLER_RUN_LOOP;
}

bool IsInt80SystemCall(u32 vcpu, const GuestSwitchStack* f)
{
    const MonParamData& p = MonState.Param;
    if (((u32)p.iOsType >> 8 & 0xFF) != INT80_OS_FAMILY || !(g_pRegsVTable->GetCr0(vcpu) & CR0_PE) ||
        (g_pRegsVTable->GetRflags(vcpu) & RFLAGS_VM) || (f->Cs & 3) != 3 || f->uErrorNo != INT80_GP_ERROR ||
        MonState.Vcpu[vcpu].SregMod.uModelNo != INT80_SEG_MODEL)
        return false;
    u8 opcode;
    return ReadGuestLinear(GuestLinearRip(vcpu), &opcode, 1) == 0 && opcode == INT_N_OPCODE;
}

u32 HandleException_GP(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    PerfCountInc(PerfVcpu(vcpu).pExceptGp);
    ReHiMemRecordAccess();
    if (IsInt80SystemCall(vcpu, f)) {
        RegCacheLoadRip(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
        AdvanceGuestRip(vcpu, 2);
        return FastInt80Simulation(f, INT80_VECTOR);
    }
    EmulateInstruction(EMULATE_REASON_GP, 0);
    return GUEST_HANDLER_RUN_LOOP;
}

u32 HandleException_PF(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    PerfCountInc(PerfVcpu(vcpu).pExceptPf);
    u64 address = MonState.Emulate.Cpu[vcpu].uFaultAddress;
    if (address >= DIRECT_EXEC_LIMIT)
        MON_ABORT("PANIC@25.3(%I64x)", address);
    u32 hacks = MonHackParam();
    bool write = (f->uErrorNo & PF_ERROR_WRITE) != 0;
    if (((hacks & HACK_PARAM_ZPT_WRITE) && write) || ((hacks & HACK_PARAM_ZPT_READ) && !write)) {
        if (GuestHacksZptPageFault(&address, nullptr, write))
            return GUEST_HANDLER_RUN_LOOP;
    }
    CheckReasonExcPf(address);
    return GUEST_HANDLER_RUN_LOOP;
}

u32 HandleException_DF(GuestSwitchStack*) { MON_ABORT("PANIC@25.5"); }

u32 HandleException_Vector24(GuestSwitchStack*) { return GUEST_HANDLER_RUN_LOOP; }

u32 HandleException_Vector25(GuestSwitchStack*)
{
    EmulateInstruction(EMULATE_REASON_VECTOR25, 0);
    return GUEST_HANDLER_RUN_LOOP;
}

u32 HandleException_Default(GuestSwitchStack* f) { MON_ABORT("PANIC@25.7(%u)", Vector(f)); }

// --- the monitor handlers ----------------------------------------------------------

u64 MonStart() { return MonBase(); }

u32 HandleMonException_DE(GuestSwitchStack* f)
{
    OutputToLog(0, "[ProcessMonitorException]\t #DE (eip=0x%x mstart=0x%x)", (u32)f->Rip, (u32)MonStart());
    MON_ABORT("PANIC@25.11(0x%x,0x%x)", (u32)f->Rip, (u32)MonStart());
}

u32 HandleMonException_UD(GuestSwitchStack* f)
{
    OutputToLog(0, "[ProcessMonitorException]\t #UD (eip=0x%zx mstart=0x%x)", (size_t)f->Rip, (u32)MonStart());
    MON_ABORT("PANIC@25.41(0x%zx,0x%x)", (size_t)f->Rip, (u32)MonStart());
}

// A #DB the monitor debugger did not take: a guest data breakpoint hit by
// a monitor access to guest memory.
u32 HandleMonException_DB(GuestSwitchStack*)
{
    DataBpDeliverPending(GetCurrentVcpuNumber());
    return 0;
}

// The descriptor the VCPU's monitor descriptor tables hold for a guest
// selector (0 when they hold none).
u64 MonDescriptorOf(u32 vcpu, u64 selector)
{
    const DESCR_TAB_STATE* dts = g_apDescrTabState[vcpu];
    if (!dts || !dts->pCurMonTables)
        return 0;
    const u64* table = (selector & 4) ? dts->pCurMonTables->pLdt : dts->pCurMonTables->pGdt;
    return table ? table[(selector >> 3) & (DESCR_TAB_ENTRIES - 1)] : 0;
}

u32 HandleMonException_GP(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    OutputToLog(0, "Monitor exception #GP in non-alowable place (err=0x%p eip=0x%p mstart=0x%p)",
                (void*)(uptr)f->uErrorNo, (void*)(uptr)f->Rip, (void*)(uptr)MonStart());
    const GuestSwitchStack* guest = MonState.Vcpu[vcpu].pGuestFrame;
    if (!MonState.Param.bHvtSupport && guest && *(const u8*)(uptr)f->Rip == IRET_OPCODE) {
        OutputToLog(0, "iretd fault: g.cs=0x%x(descr=0x%016llx), g.ss=0x%x(descr=0x%016llx)", (u32)guest->Cs,
                    (unsigned long long)MonDescriptorOf(vcpu, guest->Cs), (u32)guest->Ss,
                    (unsigned long long)MonDescriptorOf(vcpu, guest->Ss));
    }
    char name[SYM_TEXT_SIZE], where[SYM_TEXT_SIZE];
    MON_ABORT("PANIC@25.12%s(0x%p,%s,0x%p)", GetOnlyMonSymByAddr(f->Rip, name, sizeof name),
              (void*)(uptr)f->uErrorNo, GetMonSymByAddr(f->Rip, where, sizeof where), (void*)(uptr)MonStart());
}

u32 HandleMonException_PF(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    u64 address = HwReadCr(2);
    u32 error = (u32)f->uErrorNo;
    char name[SYM_TEXT_SIZE], where[SYM_TEXT_SIZE];
    // The monitor's own areas are always mapped where the VCPU runs.
    if (MonZoneHolds(0, address, vcpu) || MonZoneHolds(1, address, vcpu)) {
        MonVAPrint(address);
        PagingPrintShadowWalk(address);
        MON_ABORT("PANIC@25.14%s(0x%p,0x%p,%s,0x%p)", GetOnlyMonSymByAddr(f->Rip, name, sizeof name),
                  (void*)(uptr)address, (void*)(uptr)error, GetMonSymByAddr(f->Rip, where, sizeof where),
                  (void*)(uptr)MonStart());
    }

    GuardedAccessRecovery* rec = &MonState.Vcpu[vcpu].GuardedRecovery;
    if (rec->uResumeRip) {
        IrqEnableTagged("HandleMonException_PF", __LINE__);
        u32 access = (error & PF_ACCESS_BITS) | (GetGuestCpl(vcpu) == 3 ? PF_ACCESS_USER : 0);
        u64 page;
        u32 guestError;
        u32 r = PagingCacheHandleFault(address, &page, access, &guestError);
        if (r == PF_RESULT_SUCCESSFUL || r == PF_RESULT_WAS_MAPPED)
            return 0;
        if (rec->uMarker != GUARDED_ACCESS_MARKER)
            MON_ABORT("PANIC@25.17(%p, %x)", (void*)(uptr)address, r);
        // The guarded routine returns failure from its recovery exit.
        rec->uVector = VEC_PF;
        rec->uErrorCode = error;
        f->Rip = rec->uResumeRip;
        rec->uMarker = 0;
        rec->uResumeRip = 0;
        return 0;
    }

    if (address > PAGE_SIZE)
        PagingPrintShadowWalk(address);
    MON_ABORT("PANIC@25.15%s(0x%p,0x%p,%s,0x%p)", GetOnlyMonSymByAddr(f->Rip, name, sizeof name),
              (void*)(uptr)address, (void*)(uptr)error, GetMonSymByAddr(f->Rip, where, sizeof where),
              (void*)(uptr)MonStart());
}

u32 HandleMonException_DF(GuestSwitchStack*) { MON_ABORT("PANIC@25.18"); }

u32 HandleMonException_Default(GuestSwitchStack* f)
{
    u32 recorded = MonState.Vcpu[GetCurrentVcpuNumber()].GuardedRecovery.uVector;
    MON_ABORT("PANIC@25.10(%u,0x%p,0x%p,0x%p)", recorded, (void*)(uptr)f->uErrorNo,
              (void*)(uptr)f->Rip, (void*)(uptr)MonStart());
}

// --- monitor frames ------------------------------------------------------------

// Another VCPU's backtrace reads the chain's head while this one runs.
void PushMonitorFrame(VCPU_MONITOR_STATE* vs, GuestSwitchStack* f)
{
    f->uLink = vs->uMonFrameChain;
    AtomicWriteRelaxed(&vs->uMonFrameChain, (u64)(uptr)f);
}

void PopMonitorFrame(VCPU_MONITOR_STATE* vs, const GuestSwitchStack* f)
{
    AtomicWriteRelaxed(&vs->uMonFrameChain, f->uLink);
}

// The interrupted monitor registers, for the monitor debugger.
void SaveMonitorContext(u32 vcpu, const GuestSwitchStack* f)
{
    MON_STATE_SHARE* share = &MonStateShare[vcpu];
    WorldSwitchCtx* c = &share->MonCtx;
    c->uRip = f->Rip;
    c->uRax = f->uEax;
    c->uRcx = f->uEcx;
    c->uRdx = f->uEdx;
    c->uRbx = f->uEbx;
    c->uRsp = f->Rsp;
    c->uRbp = f->uEbp;
    c->uRsi = f->uEsi;
    c->uRdi = f->uEdi;
    c->uR8 = f->uR8;
    c->uR9 = f->uR9;
    c->uR10 = f->uR10;
    c->uR11 = f->uR11;
    c->uR12 = f->uR12;
    c->uR13 = f->uR13;
    c->uR14 = f->uR14;
    c->uR15 = f->uR15;
    c->uRflags = f->Eflags;
    c->uSaved = 1;
    share->uMonCtxVector = Vector(f);
}

// --- the interrupt path ------------------------------------------------------------

// The host's requests in the asynchronous event word that the interrupt
// path serves: a break into the monitor debugger, a problem report and the
// contexts saved for one.
void ServeAsyncRequests(u32 vcpu)
{
    volatile u64* events = AsyncEventWord();
    if (!events)
        return;
    u64 word = AtomicRead64(events);
    if (DebuggerWantsBreak(MonitorDebugger, word) && !MonState.Param.bSvmUsed &&
        AtomicCmpXchg32(&MonitorDebugger.InterruptBreak[vcpu], 0, 1) == 0)
        HwBreakpoint();
    if (!(word & (ASYNC_PROBLEM_REPORT | ASYNC_SAVE_CONTEXTS)))
        return;
    u64 taken = AtomicAnd64(events, ~(ASYNC_PROBLEM_REPORT | ASYNC_SAVE_CONTEXTS));
    if (taken & ASYNC_PROBLEM_REPORT) {
        IrqEnableTagged("ProcessInterrupt", __LINE__);
        ProblemReportFromInterrupt();
        IrqDisableTagged("ProcessInterrupt", __LINE__);
    }
    if (taken & ASYNC_SAVE_CONTEXTS) {
        IrqEnableTagged("ProcessInterrupt", __LINE__);
        SaveVcpuContextsForReport();
        IrqDisableTagged("ProcessInterrupt", __LINE__);
    }
}

} // namespace

u32 HandleException_Init()
{
    for (u32 v = 0; v < EXCEPTION_VECTORS; v++) {
        HandleExceptionTable[v] = HandleException_Default;
        ProcessGuestExceptionTable[v] = ProcessGuestException;
        MonitorExceptionTable[v] = HandleMonException_Default;
    }
    ExceptionHandler* h = HandleExceptionTable;
    h[VEC_DE] = HandleException_DE_MF;
    h[VEC_DB] = HandleException_DB;
    h[VEC_BP] = HandleException_BP;
    h[VEC_BR] = HandleException_BR;
    h[VEC_UD] = HandleException_UD;
    h[VEC_NM] = HandleException_NM;
    h[VEC_DF] = HandleException_DF;
    h[VEC_TS] = HandleException_TS_XM;
    h[VEC_NP] = HandleException_NP_SS;
    h[VEC_SS] = HandleException_NP_SS;
    h[VEC_GP] = HandleException_GP;
    h[VEC_PF] = HandleException_PF;
    h[VEC_MF] = HandleException_DE_MF;
    h[VEC_XM] = HandleException_TS_XM;
    h[24] = HandleException_Vector24;
    h[25] = HandleException_Vector25;

    // SYSENTER is simulated where the host cannot run it for the guest.
    const CPU_FEATURES_INFO& cpu = MonState.CpuFeatures;
    if (MonState.Param.uSysenterMode && (cpu.uVendorCode == CPU_VENDOR_AMD || !(cpu.uLeaf1Edx & CPUID1_EDX_SEP)))
        ProcessGuestExceptionTable[VEC_UD] = ProcessGuestException_UD;
    ProcessGuestExceptionTable[VEC_DF] = ProcessGuestException_DF;
    ProcessGuestExceptionTable[VEC_PF] = ProcessGuestException_PF;

    ExceptionHandler* m = MonitorExceptionTable;
    m[VEC_DE] = HandleMonException_DE;
    m[VEC_DB] = HandleMonException_DB;
    m[VEC_UD] = HandleMonException_UD;
    m[VEC_DF] = HandleMonException_DF;
    m[VEC_GP] = HandleMonException_GP;
    m[VEC_PF] = HandleMonException_PF;
    return 1;
}

u32 DispatchGuestException()
{
    u32 vcpu = GetCurrentVcpuNumber();
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    EventTraceAdd(vcpu, GuestExceptionTraceFormat, (f->uIntNo & 0xFF) | f->uErrorNo << 8, f->Rip);
    TestStatGuestExceptionIntercept(Vector(f));
    return ProcessGuestExceptionTable[Vector(f)](f);
}

void DispatchMonitorException(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    u32 vector = Vector(f);
    SaveMonitorContext(vcpu, f);
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    PushMonitorFrame(vs, f);

    bool taken = false;
    if (vector == VEC_DB)
        taken = MonitorDebuggerHandleDBException(f);
    else if (vector == VEC_BP)
        taken = MonitorDebuggerHandleBPException(f) || MonitorDebuggerHandleBreak(f);

    // A copy of a guest FPU or SIMD instruction that faulted returns its
    // vector to the code that ran it.
    if (!taken)
        taken = FpuCopyFaultRecover(vcpu, vector, f);
    if (!taken) {
        GuardedAccessRecovery* rec = &vs->GuardedRecovery;
        if (vs->uMonExceptionDepth >= MON_EXCEPTION_DEPTH_MAX)
            MON_ABORT("PANIC@26.1(0x%x, 0x%x, 0x%p, 0x%p, 0x%x, 0x%x)", vector, (u32)f->uErrorNo,
                      (void*)(uptr)f->Rip, (void*)(uptr)MonState.Emulate.Cpu[vcpu].uFaultAddress, rec->uVector,
                      vs->uMonExceptionDepth);
        vs->uMonExceptionDepth++;
        rec->uVector = vector;
        TestStatMonitorException(vector);
        EventTraceAdd(vcpu, MonitorExceptionTraceFormat, vector | f->uErrorNo << 8, f->Rip);
        MonitorExceptionTable[vector](f);
        vs->uMonExceptionDepth--;
    }
    PopMonitorFrame(vs, f);
}

void CheckReasonExcPf(u64 address)
{
    u32 vcpu = GetCurrentVcpuNumber();
    u32 error = (u32)MonState.Vcpu[vcpu].pGuestFrame->uErrorNo;
    if (error & PF_ERROR_RSVD) {
        OutputToLog(0, "[CheckReasonExcPf]\tRSVD bit is used for paging emulation");
        PagingPrintShadowWalk(address);
        MON_ABORT("PANIC@38.4(%x,%x)", (u32)address, error);
    }
    u32 access = (error & PF_ACCESS_BITS) | (GetGuestCpl(vcpu) == 3 ? PF_ACCESS_USER : 0);
    u64 page = 0;
    u32 guestError = 0;
    u32 r = PagingCacheHandleFault(address, &page, access, &guestError);
    TestStatPfReason(vcpu, r, guestError);
    switch (r) {
    case PF_RESULT_SUCCESSFUL:
    case PF_RESULT_WAS_MAPPED:
        return;
    case PF_RESULT_MONITOR_SPACE:
        if (!ReHandleCachePageFault(address, access))
            EmulateInstruction(EMULATE_REASON_PF_MONITOR_SPACE, 0);
        return;
    case PF_RESULT_INVALID_PHY_MEM:
    case PF_RESULT_PROT_AREA:
        TestStatProtectedAreaFault((u32)page);
        if ((error & (PF_ERROR_PRESENT | PF_ERROR_WRITE)) == (PF_ERROR_PRESENT | PF_ERROR_WRITE) &&
            GuestHacksTebDescriptorWrite(address))
            return;
        EmulateInstruction(EMULATE_REASON_PF_PROTECTED, 0);
        return;
    case PF_RESULT_GENERATE_EXC:
        RaisePageFault(address, guestError);
    default:
        MON_ABORT("PANIC@38.6(%u)", r);
    }
}

u32 ProcessInterrupt(GuestSwitchStack* f)
{
    u32 vcpu = GetCurrentVcpuNumber();
    u32 vector = Vector(f);
    VCPU_MONITOR_STATE* vs = &MonState.Vcpu[vcpu];
    TestStatMonitorException(vector);
    u32 r = INTERRUPT_RESUME_PREPARE_START_GUEST;
    bool monitorCode = (u16)f->Cs == MON_CODE_SELECTOR;
    bool translated = false;
    if (monitorCode) {
        PushMonitorFrame(vs, f);
        r = INTERRUPT_RESUME_MONITOR;
    } else {
        if ((f->Cs | 3) == SYS_SEG_STUB_SELECTOR) {
            ReLeaveSysSegStub();
            r = INTERRUPT_RESUME_FAST_RESTART;
        }
        translated = vs->bReActive != 0;
        EventTraceAdd(vcpu, HwInterruptTraceFormat, vector, f->Rip);
        SaveGuestFrameToRegs(vcpu);
    }

    const HypmonData* h = MonState.pHypmonData;
    if (h && vector == AtomicRead32(&h->uIpiVector) && AtomicRead32(&h->Vcpu[vcpu].uPendingIpiKinds))
        ProcessMonIPI(g_abSvmIntrExit[vcpu] ? 2 : 1);
    else
        SendIrqRedirect(vector);
    g_abSvmIntrExit[vcpu] = 0;

    PrflSampleOnInterrupt(vcpu, monitorCode ? 1 : 0, f);

    bool emulate = false;
    if (translated && vs->bReActive) {
        u32 recovery = ReRecoverIfInCache(vcpu);
        if (recovery == RE_RECOVER_EMULATE)
            emulate = true;
        // The guest's own instruction pointer now: unless the frame is back
        // in the cache, the full pass enters translated code again (the
        // frame may still hold the translator's code selector from the
        // entry vector's copy).
        if (recovery == RE_RECOVER_REBUILT && vs->uModeCheckReq == 0 && ReResumeTranslated(vcpu, f, 1))
            r = INTERRUPT_RESUME_FAST_RESTART;
        else if (recovery)
            r = INTERRUPT_RESUME_PREPARE_START_GUEST;
    }

    ServeAsyncRequests(vcpu);

    if (monitorCode)
        PopMonitorFrame(vs, f);
    if (emulate) {
        IrqEnableTagged("ProcessInterrupt", __LINE__);
        EmulateInstruction(EMULATE_REASON_AFTER_INTERRUPT, 0);
        IrqDisableTagged("ProcessInterrupt", __LINE__);
    }
    return r;
}

void GuestExceptionTraceFormat(u64 vectorAndError, u64 rip)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: VM-exit: exception 0x%02x (err=0x%04x) eip=0x%p", EngineTag(),
                (u32)vectorAndError & 0xFF, (u32)(vectorAndError >> 8) & 0xFFFF, (void*)(uptr)rip);
}

void GuestPfTraceFormat(u64 cr2, u64 rip)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: #PF: cr2=0x%0p, eip=0x%0p", EngineTag(), (void*)(uptr)cr2, (void*)(uptr)rip);
}

void HwInterruptTraceFormat(u64 vector, u64 rip)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "%s: VM-exit: HW interrupt 0x%02x occured while 0x%0p", EngineTag(), (u32)vector,
                (void*)(uptr)rip);
}

void MonitorExceptionTraceFormat(u64 vectorAndError, u64 rip)
{
    OutputToLog(LOG_NO_VCPU_PREFIX, "Monitor Exception %#p at address %#p err %#p", (void*)(uptr)(vectorAndError & 0xFF),
                (void*)(uptr)rip, (void*)(uptr)(vectorAndError >> 8));
}

} // namespace Mon
