#include "Re/ReStubCounter.h"
#include "Diag.h"
#include "Core/MonParam.h"
#include "Core/MonStateRecord.h"
#include "Core/Time/TscState.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Emulation/ToolsGate/OpenToolsGate.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubCounter"

namespace Mon {

namespace {

constexpr u32 SHARE_SAVED_EAX = 0x11AC;
constexpr u32 RDTSC_LENGTH = 2, RDPMC_LENGTH = 2;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
GuestSwitchStack* Frame() { return MonState.Vcpu[Vcpu()].pGuestFrame; }
u32 Kind() { return g_ReTranslator.m_pLastRecovEntry->Kind; }

void AdvanceRip(u32 length)
{
    const u64 rip = g_pRegsVTable->GetRip(Vcpu());
    g_pRegsVTable->SetRip(Vcpu(), (rip & ~0xFFFFFFFFull) | (u32)(rip + length));
}

// rdtsc stopped before its own read: the guest gets the TSC recorded at
// its last exit, and goes on behind the instruction.
u32 RdtscRecorded()
{
    const u64 tsc = __atomic_load_n(&MonState.Tsc.Vcpu[Vcpu()].u64AsyncGuestTSC, __ATOMIC_RELAXED);
    ReStatIncStub(RE_SPROTO_TYPE_RDTSC, RE_STAT_ROLL);
    Frame()->uEax = (u32)tsc;
    Frame()->uEdx = (u32)(tsc >> 32);
    AdvanceRip(RDTSC_LENGTH);
    return RE_RECOVER_DONE;
}
u32 RdtscCounted()
{
    ReStubRestoreSavedFlags();
    return RdtscRecorded();
}
// Read and offset: EAX is in its slot, EDX holds the high half.
u32 RdtscRead()
{
    ReStatIncStub(RE_SPROTO_TYPE_RDTSC, RE_STAT_ROLL);
    ReStubRestoreSavedFlags();
    Frame()->uEax = ReShareWord(Vcpu(), SHARE_SAVED_EAX);
    AdvanceRip(RDTSC_LENGTH);
    return RE_RECOVER_DONE;
}

u32 RdpmcRoll()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}
u32 RdpmcRollEax()
{
    ReStubRestoreSavedEax();
    return RdpmcRoll();
}
u32 RdpmcRollEaxFlags()
{
    ReStubRestoreSavedFlags();
    return RdpmcRollEax();
}

// The fast call of a tools-gate command. With the gate's RDPMC interface
// off the instruction is emulated as a plain RDPMC, as the exit would have
// it; so is a command the gate leaves to the processor.
u32 RdpmcFastCall()
{
    RdpmcRollEaxFlags();
    if (MonState.Param.bRdpmcTgDisable)
        return RE_RECOVER_EMULATE;
    const u64 rip = g_pRegsVTable->GetRip(Vcpu());
    AdvanceRip(RDPMC_LENGTH);
    if (OtgRdpmcCommand())
        return RE_RECOVER_DONE;
    g_pRegsVTable->SetRip(Vcpu(), rip);
    return RE_RECOVER_EMULATE;
}

// The fast-call site: the guest-side address behind the SYSENTER, which
// the monitor's fast-call entry takes as the exit reference.
u32 InitRdpmc(const ReStubRef* ref, const DcInstruction*, u8* stub, const ReStubPlaceCtx*)
{
    if (ref->uKind != RE_SREF_FAST_SYSCALL)
        return 0;
    return ReStubPatchCacheAddr(stub + ref->uOffset, 13);
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_RDTSC, nullptr, nullptr, nullptr, {RdtscRecorded, RdtscCounted, RdtscRead}},
    {RE_SPROTO_TYPE_RDPMC, InitRdpmc, nullptr, nullptr,
     {RdpmcRoll, RdpmcRollEax, RdpmcRollEaxFlags, RdpmcRollEaxFlags, RdpmcRollEaxFlags, RdpmcFastCall}},
};

} // namespace

const ReStubKindOps* ReStubCounterOps(u32 kind) { return ReStubFindOps(kOps, kind); }

u32 ReStubRdtscAccepts(const DcInstruction*) { return __atomic_load_n(&MonState.Tsc.bNativeRdtscEnabled, __ATOMIC_RELAXED) != 0; }

} // namespace Mon
