// The direct-branch stubs (jmp.rel, jmp16.rel, jmp.cc, jmp16.cc), the
// generic exit, and the handlers of the standard EAX prologue: placement,
// linking and unlinking of their exits, and their roll points.
#include "Ca/CaMode.h"
#include "Core/Diag/Diag.h"
#include "Core/MonitorState.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Re/ReBlock.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStubBranch.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubBranch"

namespace Mon {

namespace {

constexpr u64 NO_TARGET = 0xFFFFFFFF;
constexpr u32 UNLINKED_REL32 = 0xFFFFFFFE;
constexpr u16 UNLINKED_REL16 = 0xFFFE;
constexpr u32 SHARE_SAVED_EAX = 0x11AC;
constexpr u32 SHARE_SAVED_FLAGS = 0x11B8;
constexpr u64 LAHF_FLAGS = 0xD5;    // SF, ZF, AF, PF, CF
constexpr u64 FLAG_OF = 0x800;
constexpr u32 VECTOR_UD = 6;

void Put32(u8* at, u32 v) { memcpy(at, &v, sizeof v); }
void Put16(u8* at, u16 v) { memcpy(at, &v, sizeof v); }

u32 Vcpu() { return GetCurrentVcpuNumber(); }
GuestSwitchStack* Frame() { return MonState.Vcpu[Vcpu()].pGuestFrame; }

const ReRecovEntry* Rolled() { return g_ReTranslator.m_pLastRecovEntry; }
u32 Kind() { return Rolled()->Kind; }
ReBlock* RolledBlock() { return LIST_ELEMENT(Rolled()->pOwner, ReBlock, Recov.RecovList); }

u64 CodeBase()
{
    const CaMode* mode = CaCurrentMode();
    return mode ? mode->Key.uCodeBase : 0;
}

void SetRipLow(u64 low)
{
    const u64 rip = g_pRegsVTable->GetRip(Vcpu());
    g_pRegsVTable->SetRip(Vcpu(), (rip & ~0xFFFFFFFFull) | (u32)low);
}

void RestoreEax() { Frame()->uEax = ReShareWord(Vcpu(), SHARE_SAVED_EAX); }

void RestoreFlags()
{
    const u32 saved = ReShareWord(Vcpu(), SHARE_SAVED_FLAGS);
    u64 rflags = g_pRegsVTable->GetRflags(Vcpu()) & ~(LAHF_FLAGS | FLAG_OF);
    rflags |= (saved >> 8) & LAHF_FLAGS;
    if (saved & 1)
        rflags |= FLAG_OF;
    g_pRegsVTable->SetRflags(Vcpu(), rflags);
}

// The standard prologue's stretches: the state is the one before the
// replaced instruction, which is emulated.
u32 RollSave()
{
    ReStatIncStub(Kind(), RE_STAT_EXEC);
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}
u32 RollFlags()
{
    RestoreEax();
    return RollSave();
}
u32 RollCount()
{
    RestoreEax();
    RestoreFlags();
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}

u32 RollAndEmulate()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}

// The exit was taken: it is registered with its target, which the guest
// goes on at.
u32 LinkAndGo(u32 branch)
{
    ReBlock* block = RolledBlock();
    const u64 target = block->aExitTarget[branch];
    ReAddExitLink(block, target, (u8)branch);
    SetRipLow(target - CodeBase());
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_DONE;
}

// An unlinked jump faults with #UD on its own displacement; any other stop
// comes before the jump.
u32 RollJump()
{
    if ((Frame()->uIntNo & 0xFF) == VECTOR_UD) {
        // LinkAndGo counts the roll.
        return LinkAndGo(0);
    }
    return RollAndEmulate();
}
u32 RollFallThrough() { return LinkAndGo(1); }
u32 RollTaken() { return LinkAndGo(0); }

u8* RefAt(const ReBlock* block, u32 kind, u32 refKind)
{
    const ReStubType* type = ReStubGetType(kind);
    return block->ExitStub + ReStubFindRef(type, refKind, 0)->uOffset;
}

const u8* TemplateAt(u32 kind, u32 refKind)
{
    const ReStubType* type = ReStubGetType(kind);
    return type->pProto->pBody + ReStubFindRef(type, refKind, 0)->uOffset;
}

u32 Rel32(u8* point, u64 target) { return (u32)(target - ((u64)(uptr)point + 4)); }
u16 Rel16(u8* point, u64 target) { return (u16)(target - ((u64)(uptr)point + 2)); }

// --- jmp.rel, jmp16.rel -------------------------------------------------------------

u32 InitJmpRel(const ReStubRef* ref, const DcInstruction*, u8* stub, const ReStubPlaceCtx* ctx)
{
    if (ref->uKind != RE_SREF_TARGET_REL)
        return 0;
    u8* at = stub + ref->uOffset;
    const bool linked = ctx && ctx->uTargetCode != NO_TARGET;
    if (ref->uSize == 4)
        Put32(at, linked ? Rel32(at, ctx->uTargetCode) : UNLINKED_REL32);
    else
        Put16(at, linked ? Rel16(at, ctx->uTargetCode) : UNLINKED_REL16);
    return 1;
}

u32 LinkJmpRel(ReBlock* b, u32, u64 target)
{
    u8* at = RefAt(b, RE_SPROTO_TYPE_JMPREL, RE_SREF_TARGET_REL);
    Put32(at, Rel32(at, target));
    return 1;
}
u32 UnlinkJmpRel(ReBlock* b, u32, u64)
{
    Put32(RefAt(b, RE_SPROTO_TYPE_JMPREL, RE_SREF_TARGET_REL), UNLINKED_REL32);
    return 1;
}
u32 LinkJmp16Rel(ReBlock* b, u32, u64 target)
{
    u8* at = RefAt(b, RE_SPROTO_TYPE_JMP16REL, RE_SREF_TARGET_REL);
    Put16(at, Rel16(at, target));
    return 1;
}
u32 UnlinkJmp16Rel(ReBlock* b, u32, u64)
{
    Put16(RefAt(b, RE_SPROTO_TYPE_JMP16REL, RE_SREF_TARGET_REL), UNLINKED_REL16);
    return 1;
}

// --- jmp.cc, jmp16.cc ---------------------------------------------------------------

u32 PrefixCount(const DcInstruction* i) { return i->uLock >> 4; }

// 0x0F and the near form of the guest's condition.
void PutNearJcc(u8* at, const DcInstruction* i)
{
    const u8* op = i->abBytes + PrefixCount(i);
    at[0] = 0x0F;
    at[1] = op[0] == 0x0F ? op[1] : (u8)(op[0] + 0x10);
}

u64 NextAddress(const DcInstruction* i) { return i->uAddress + i->uLength; }

u32 InitJcc(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    ReBlock* b = ctx->pBlock;
    if ((ctx->uMode & 0xA) != 0xA)
        MON_ABORT("ReStubJcc_InitRef: Invalid stub mode");
    switch (ref->uKind) {
    case RE_SREF_JCC_OPCODE:
        if (b->ExitStub)
            MON_ABORT("RE_PANIC@4.12(%#p, %#p)", b, b->ExitStub);
        b->Kind = RE_EXIT_JCC_00;
        b->ExitStub = stub;
        PutNearJcc(stub + ref->uOffset, i);
        return 1;
    case RE_SREF_BRANCH_TAKEN:
        b->aExitTarget[0] = (u32)(NextAddress(i) + i->aOperands[0].uSignedValue);
        Put32(stub + ref->uOffset, UNLINKED_REL32);
        return 1;
    case RE_SREF_BRANCH_NEXT:
        b->aExitTarget[1] = NextAddress(i);
        Put32(stub + ref->uOffset, UNLINKED_REL32);
        return 1;
    default:
        return 0;
    }
}

u32 InitJcc16(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    ReBlock* b = ctx->pBlock;
    if ((ctx->uMode & 0x5) != 0x5)
        MON_ABORT("ReStubJcc16_InitRef: Invalid stub mode");
    const u8* body = ReStubGetType(RE_SPROTO_TYPE_JMP16CC)->pProto->pBody;
    switch (ref->uKind) {
    case RE_SREF_JCC_OPCODE:
        b->ExitStub = stub;
        PutNearJcc(stub + ref->uOffset, i);
        b->Kind = RE_EXIT_JCC_00;
        return 1;
    case RE_SREF_BRANCH_TAKEN: {
        const u64 base = CodeBase();
        u64 eip = (NextAddress(i) + i->aOperands[0].uSignedValue - base) & 0xFFFFFFFF;
        if (eip >= 0x10000)
            eip &= 0xFFFF;
        b->aExitTarget[0] = base + eip;
        if (b->Kind > RE_EXIT_JCC_11)
            MON_ABORT("RE_PANIC@4.9");
        b->Kind = b->Kind == RE_EXIT_JCC_01 || b->Kind == RE_EXIT_JCC_11 ? RE_EXIT_JCC_01 : RE_EXIT_JCC_00;
        memcpy(stub + 2, body + 2, 2);
        memcpy(stub + ref->uOffset, body + ref->uOffset, 3);
        return 1;
    }
    case RE_SREF_BRANCH_NEXT:
        b->aExitTarget[1] = NextAddress(i);
        if (b->Kind > RE_EXIT_JCC_11)
            MON_ABORT("RE_PANIC@4.11");
        b->Kind = b->Kind == RE_EXIT_JCC_10 || b->Kind == RE_EXIT_JCC_11 ? RE_EXIT_JCC_10 : RE_EXIT_JCC_00;
        memcpy(stub + ref->uOffset, body + ref->uOffset, 3);
        return 1;
    default:
        return 0;
    }
}

u32 BranchRef(u32 branch) { return branch == 0 ? RE_SREF_BRANCH_TAKEN : RE_SREF_BRANCH_NEXT; }

u32 LinkJcc(ReBlock* b, u32 branch, u64 target)
{
    u8* at = RefAt(b, RE_SPROTO_TYPE_JMPCC, BranchRef(branch));
    Put32(at, Rel32(at, target));
    return 1;
}
u32 UnlinkJcc(ReBlock* b, u32 branch, u64)
{
    Put32(RefAt(b, RE_SPROTO_TYPE_JMPCC, BranchRef(branch)), UNLINKED_REL32);
    return 1;
}

u32 LinkJcc16(ReBlock* b, u32 branch, u64 target)
{
    u8* region = RefAt(b, RE_SPROTO_TYPE_JMP16CC, BranchRef(branch));
    if (branch == 1) {
        region[0] = 0xE9;
        Put16(region + 1, (u16)(target - ((u64)(uptr)region + 3)));
        return 1;
    }
    // The conditional jump itself reaches the target.
    Put16(b->ExitStub + 2, (u16)(target - ((u64)(uptr)b->ExitStub + 4)));
    memset(region, 0xCC, 3);
    return 1;
}
u32 UnlinkJcc16(ReBlock* b, u32 branch, u64)
{
    const u32 ref = BranchRef(branch);
    memcpy(RefAt(b, RE_SPROTO_TYPE_JMP16CC, ref), TemplateAt(RE_SPROTO_TYPE_JMP16CC, ref), 3);
    if (branch == 0)
        memcpy(b->ExitStub + 2, ReStubGetType(RE_SPROTO_TYPE_JMP16CC)->pProto->pBody + 2, 2);
    return 1;
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_UNSAFE, nullptr, nullptr, nullptr, {RollSave, RollFlags, RollCount, RollAndEmulate}},
    {RE_SPROTO_TYPE_JMPREL, InitJmpRel, LinkJmpRel, UnlinkJmpRel, {RollSave, RollFlags, RollCount, RollJump}},
    {RE_SPROTO_TYPE_JMP16REL, InitJmpRel, LinkJmp16Rel, UnlinkJmp16Rel, {RollJump}},
    {RE_SPROTO_TYPE_JMPCC, InitJcc, LinkJcc, UnlinkJcc, {RollSave, RollFlags, RollCount, RollJump, RollFallThrough}},
    {RE_SPROTO_TYPE_JMP16CC, InitJcc16, LinkJcc16, UnlinkJcc16, {RollAndEmulate, RollFallThrough, RollTaken}},
};

} // namespace

const ReStubKindOps* ReStubBranchOps(u32 kind)
{
    for (const ReStubKindOps& o : kOps)
        if (o.uKind == kind)
            return &o;
    return nullptr;
}

} // namespace Mon
