// Fast monitor calls and the fast IRETD of translated code.
#include "Core/Guest/FastMonCall.h"
#include "Core/Guest/FastSysctl.h"
#include "Diag.h"
#include "Core/Diag/IrqOff.h"
#include "Core/Diag/TestStat.h"
#include "Core/DescrTab/DescrTab.h"
#include "Core/DescrTab/DescrTabState.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Core/MonParam.h"
#include "Core/Vcpu/ExceptionEngineState.h"
#include "Core/MonitorStructures.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Core/Vcpu/SysctlCalls.h"
#include "Core/Vcpu/ExcHandlers.h"
#include "Core/Vcpu/ExecutionEngine.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/GuestGprs.h"
#include "Core/Vcpu/GuestSegCache.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Re/ReRecov.h"
#include "Re/ReStat.h"

// Finishes the calls translated code makes into the monitor, and its IRETDs, once
// FastSysctlUniHandler has copied the trap frame into the guest state and picked an entry by
// uValue. Both entries run CommonStart first, since the guest's selectors, and its stack pointer
// or RCX, are wrong until then. The result travels back as the gate's resume code. Wherever a
// short path's conditions fail, the instruction is emulated or the full run loop takes over with
// 0.
#define MON_SOURCE_FILE "Core\\FastMonCall"

namespace Mon {

namespace {

constexpr u32 STAT_FAST_IRETD = 0x1D;
constexpr u32 EMULATE_REASON_FAST_MON_CALL = 0x12D;

// What every fast call does first: the words back to idle, the selectors
// the gate did not keep, and the register the host instruction destroyed.
FastCallWords& CommonStart(u32 vcpu)
{
    FastCallWords& w = FastCallWordsOf(vcpu);
    TestStatFastMonCall(vcpu, w.uCommand);
    // Left non-idle, the next system call through the gate would be taken for another monitor
    // call.
    w.uValue = FAST_CALL_IDLE;
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    f->Cs = w.uSelector;
    f->Ss = w.uStackSelector;
    // SYSCALL overwrites RCX with the return address, while SYSENTER replaces the stack pointer,
    // so the one saved word belongs to a different register on each host.
    if (g_FastSysctl.uHostSysctlByte == SYSCTL_SYSCALL) {
        GuestGprWrite(vcpu, GPR_RCX, w.uSavedStack);
    } else {
        const u64 rsp = g_pRegsVTable->GetRsp(vcpu);
        g_pRegsVTable->SetRsp(vcpu, (rsp & ~0xFFFFFFFFull) | w.uSavedStack);
    }
    return w;
}

u32 TranslatedRing(u32 vcpu)
{
    // The result is never 0: with ring compression all code runs at 3, otherwise CPL 0 becomes
    // ring 1 and CPL 3 stays 3.
    if (MonState.Param.uReRingComp)
        return 3;
    const u32 cpl = GetGuestCpl(vcpu);
    return cpl ? cpl : 1;
}

// Translated code goes on at a translation-cache address.
void ContinueAt(u32 vcpu, u32 address)
{
    GuestSwitchStack* f = MonState.Vcpu[vcpu].pGuestFrame;
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | address);
    f->Cs = RE_CODE_SELECTOR | TranslatedRing(vcpu);
    f->Ss = RE_DATA_SELECTOR | TranslatedRing(vcpu);
    SyncGuestSegsToMonGdt();
    ReStatIncEnv(RE_ENV_FAST_RESTART);
}

// A pending mode check has to go through the full run loop, so it rules out the short restart.
bool MayStayTranslated(u32 vcpu) { return MonState.Vcpu[vcpu].uModeCheckReq == 0; }

// The selector has a shadow descriptor in the current tables, with DPL 3.
bool UserShadow(u16 selector)
{
    const ShadowDescr* d = FindShadowDescriptor(selector);
    return d && DescrDpl(d->uGuestCopy) == 3;
}

} // namespace

// Kinds 0 and 5 give null, so a caller must test the result before printing it.
const char* FastMonCallKindName(u32 kind)
{
    switch (kind) {
    case FAST_MON_CALL_ROLLBACK: return "s->m Rollback";
    case FAST_MON_CALL_REQUEST: return "s->m  Request";
    case FAST_MON_CALL_SUPER_ROLLBACK: return "S->m Rollback";
    case FAST_MON_CALL_REROLLBACK: return "s->m ReRollback";
    case 0:
    case 5: return nullptr;
    default: return "!unknown!";
    }
}

u32 FastMonCallProcessing()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    // Copied before CommonStart resets the word to idle.
    const u64 value = FastCallWordsOf(vcpu).uValue;
    g_FastSysctl.auLastFastCall[vcpu] = value;
    FastCallWords& w = CommonStart(vcpu);
    switch (w.uCommand) {
    case FAST_MON_CALL_REROLLBACK:
        switch (ReRecoverFastMonCall((u32)value)) {
        case RE_RECOVER_EMULATE:
            EmulateInstruction(EMULATE_REASON_FAST_MON_CALL, 0);
            return 0;
        case RE_RECOVER_DONE: return 0;
        case RE_RECOVER_REBUILT:
            // The tests run in order, so ReResumeTranslated is tried only with no mode check
            // pending and the translator active; if it fails, the full run loop goes on.
            if (MayStayTranslated(vcpu) && MonState.Vcpu[vcpu].bReActive &&
                ReResumeTranslated(vcpu, MonState.Vcpu[vcpu].pGuestFrame, 1))
                return 1;
            return 0;
        default: MON_ABORT("PANIC@180.3 (%p)", (void*)(uptr)value);
        }
    case FAST_MON_CALL_REQUEST:
        // With the gate's RDPMC interface off, the rdpmc stub's handler
        // leaves the instruction to the emulation.
        if (ReRecoverFastMonCall((u32)value) == RE_RECOVER_EMULATE) {
            EmulateInstruction(EMULATE_REASON_FAST_MON_CALL, 0);
            return 0;
        }
        if (!MayStayTranslated(vcpu))
            return 0;
        // Execution resumes one byte past the address in the call's value: 0x5000 continues at
        // 0x5001. With the translator inactive the frame stays as CommonStart left it.
        if (MonState.Vcpu[vcpu].bReActive)
            ContinueAt(vcpu, (u32)value + 1);
        return 1;
    // The words are already idle here, so an unhandled command is logged once and not taken up
    // again.
    default:
        OutputToLog(0, "[FastMonCallProcessing] invalid command %x ", w.uCommand);
        return 0;
    }
}

u32 FastMonCallProcessingIret()
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const RegsVTable* r = g_pRegsVTable;
    ReStatIncStub(STAT_FAST_IRETD, RE_STAT_ROLL);
    CommonStart(vcpu);
    // RIP still points into the translation cache; its low half is replaced by the guest address
    // the stub stored.
    const u64 rip = r->GetRip(vcpu);
    r->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | FastCallIretRip(vcpu));

    // EIP, CS, EFLAGS, ESP and SS, as a 32-bit IRET to an outer ring pops them.
    u32 frame[5];
    const u64 flags = r->GetRflags(vcpu);
    // The short path needs a return from CPL 0 to ring 3, because only a ring change pops ESP and
    // SS: CS 0x23 passes, 0x10 does not. NT would mean a task return. The frame is examined only
    // after its read succeeded.
    if (GetGuestCpl(vcpu) == 0 &&
        ReadGuestLinear(SegCacheGet(vcpu, SEG_SS)->uBase + (u32)r->GetRsp(vcpu), frame, sizeof frame) == 0 &&
        (frame[1] & 3) == 3 && !(frame[2] & (RFLAGS_VM | RFLAGS_TF)) && !(flags & RFLAGS_NT) &&
        UserShadow((u16)frame[1]) && UserShadow((u16)frame[4]) &&
        FindShadowDescriptor(MonStateShare[vcpu].aSegRegSels[SEG_CS])) {
        IrqOffRegion region;
        IrqOffRegionBegin(&region, "FastMonCallProcessingIret", __LINE__);
        const u32 code = FastIretdSimulation(vcpu, frame);
        IrqOffRegionEnd(&region);
        return code;
    }
    // Tests the flags from before the IRET, not the popped ones, as x86 traps after an instruction
    // that began with TF set.
    if (flags & RFLAGS_TF)
        SetVcpuRequest(vcpu, VCPU_REQ_SINGLE_STEP);
    // Records RIP at the IRETD before stepping over its single byte, so a fault during emulation
    // can restore it.
    RegCacheLoadRip(&MonState.Emulate.Cpu[vcpu].RegCache, vcpu);
    r->SetRip(vcpu, r->GetRip(vcpu) + 1);
    Iret(vcpu, 4);
    // The IRET is complete, so the recorded values must not be restored by a later fault.
    MonState.Emulate.Cpu[vcpu].RegCache.uFlags &= ~REGCACHE_ALL;
    return 0;
}

} // namespace Mon
