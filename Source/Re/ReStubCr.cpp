// The control-register stubs: mov.fr.cr reads CR0, CR2, CR3 and CR4 from
// the images of the VCPU's share record; mov.to.cr hands MOV CR0, r32 to
// the monitor through a fast exit.
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Emulation/Cpu-64/ControlOps.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStubBranch.h"
#include "Re/ReStubMatch.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubCr"

namespace Mon {

namespace {

constexpr u32 SHARE_SAVED_EAX = 0x11AC;
constexpr u64 CR0_PE_BIT = 0x1, CR0_PG_BIT = 0x80000000ull, CR0_NW_BIT = 0x20000000ull, CR0_CD_BIT = 0x40000000ull;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
u32 Kind() { return g_ReTranslator.m_pLastRecovEntry->Kind; }
u8 ModRm(const DcInstruction* i) { return i->abBytes[ReOpcodeOffset(i) + 2]; }
u32 CrNumber(const DcInstruction* i) { return (ModRm(i) >> 3) & 7; }

// The image of each control register the stub reads; 0: none (the
// processor raises #UD for CR1, CR5, CR6 and CR7).
constexpr u32 kCrImage[8] = {0x30, 0, 0x38, 0x40, 0x48, 0, 0, 0};

u32 InitMovFromCr(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx*)
{
    if (ref->uKind != RE_SREF_CR_READ)
        return 0;
    const u32 cr = CrNumber(i);
    if (!kCrImage[cr])
        MON_ABORT("RE_PANIC@4.2(%u)", cr);
    u8* at = stub + ref->uOffset;
    at[0] = 0x65;
    at[1] = 0x8B;
    at[2] = (u8)((ModRm(i) & 7) << 3 | 5);
    memcpy(at + 3, &kCrImage[cr], 4);
    return 1;
}

u32 InitMovToCr(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx*)
{
    if (ref->uKind != RE_SREF_SREG_ACCESS)
        return 0;
    u8* at = stub + ref->uOffset;
    *at = (u8)((*at & 0xC7) | (ModRm(i) & 7) << 3);
    return 1;
}

u32 RollSaved()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}

// The exit: CR0 set here when neither the mode nor the caching rules need
// the emulation's checks, else the instruction is emulated whole.
u32 RollMovToCrExit()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    const u32 vcpu = Vcpu();
    const u64 value = ReShareWord(vcpu, SHARE_SAVED_EAX);
    const u64 changed = value ^ g_pRegsVTable->GetCr0(vcpu);
    if ((changed & (CR0_PE_BIT | CR0_PG_BIT)) || ((value & CR0_NW_BIT) && !(value & CR0_CD_BIT)))
        return RE_RECOVER_EMULATE;
    SetGuestCr0(vcpu, value);
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | (u32)(rip + 3));
    return RE_RECOVER_REBUILT;
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_MOVFRCR, InitMovFromCr, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollSaved}},
    {RE_SPROTO_TYPE_MOVTOCR, InitMovToCr, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollSaved, RollMovToCrExit}},
};

} // namespace

const ReStubKindOps* ReStubCrOps(u32 kind) { return ReStubFindOps(kOps, kind); }

u32 ReStubMovFromCrAccepts(const DcInstruction* i) { return kCrImage[CrNumber(i)] != 0; }
u32 ReStubMovToCrAccepts(const DcInstruction* i) { return CrNumber(i) == 0; }

} // namespace Mon
