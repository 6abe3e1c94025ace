// The direct-branch stubs (jmp.rel, call.rel, jmp.cc, loop and their 16-bit
// forms), the
// generic exit, and the handlers of the standard EAX prologue: placement,
// linking and unlinking of their exits, and their roll points.
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/VcpuStateTypes.h"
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

// Builds and maintains the code that stands in for guest direct jumps, calls, conditional jumps
// and loops. A kind's reference patcher fills in the copied template and, for conditional jumps
// and loops, records the stub, its exit state and both guest targets in the block. An unlinked
// exit stops in the monitor, where the roll handler reads the last recovery entry, registers the
// exit with its target and moves RIP there. The link patcher later points the exit straight at
// translated code, and the unlink patcher puts the stopping form back. In two-exit stubs branch 0
// is the taken path and branch 1 the fall-through.
#define MON_SOURCE_FILE "Re\\ReStubBranch"

namespace Mon {

namespace {

// In a placement context this stands for a target that has no translated code yet.
constexpr u64 NO_TARGET = 0xFFFFFFFF;
// A displacement of -2 counts from the end of its own field, so the jump lands on the field's
// third byte. The bytes there are FF FF, an undefined opcode, and the resulting #UD is what
// RollJump looks for.
constexpr u32 UNLINKED_REL32 = 0xFFFFFFFE;
// With a two-byte field, -2 lands on the field's first byte, where FE FF is undefined as well.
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
// The entry's owner points at the list head embedded in the block, so the block is recovered from
// that member's address. The entry must therefore belong to a block.
ReBlock* RolledBlock() { return LIST_ELEMENT(Rolled()->pOwner, ReBlock, Recov.RecovList); }

// Exit targets are kept as linear addresses and RIP is relative to this base. Without a current
// mode the base counts as zero.
u64 CodeBase()
{
    const CaMode* mode = CaCurrentMode();
    return mode ? mode->Key.uCodeBase : 0;
}

void SetRipLow(u64 low)
{
    // The upper half of RIP is kept and the new value is cut to 32 bits, so an offset that ran
    // past 4 GiB wraps.
    const u64 rip = g_pRegsVTable->GetRip(Vcpu());
    g_pRegsVTable->SetRip(Vcpu(), (rip & ~0xFFFFFFFFull) | (u32)low);
}

void RestoreEax() { Frame()->uEax = ReShareWord(Vcpu(), SHARE_SAVED_EAX); }

void RestoreFlags()
{
    // Bits 8 to 15 of the saved word hold the flags in LAHF layout and bit 0 holds OF. A saved
    // 0x4601 gives 0x46 & 0xD5 = 0x44, so ZF and PF are set, and bit 0 adds OF. The other RFLAGS
    // bits stay as they are.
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
    // This handler counts the execution as well as the roll, while RollCount adds the roll alone.
    ReStatIncStub(Kind(), RE_STAT_EXEC);
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_EMULATE;
}
u32 RollFlags()
{
    // EAX no longer holds the guest's value in this stretch, but the flags are still the guest's,
    // so EAX alone comes back.
    RestoreEax();
    return RollSave();
}
u32 RollCount()
{
    // Both EAX and the flags have been overwritten by now, and the emulated instruction must see
    // the guest's own values.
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
    // The target was stored at placement, so nothing has to be decoded again here.
    const u64 target = block->aExitTarget[branch];
    ReAddExitLink(block, target, (u8)branch);
    // RIP already stands on the target, hence the DONE result: emulating the instruction as well
    // would run it twice.
    SetRipLow(target - CodeBase());
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    return RE_RECOVER_DONE;
}

// An unlinked jump faults with #UD on its own displacement; any other stop
// comes before the jump.
u32 RollJump()
{
    // The low byte of the interrupt number is the vector. A #UD means that the jump was taken in
    // its unlinked form.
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
    // The block's ExitStub must be set and the kind must have such a reference, since the lookup
    // result is used unchecked. Index 0 picks the first reference of that sort.
    const ReStubType* type = ReStubGetType(kind);
    return block->ExitStub + ReStubFindRef(type, refKind, 0)->uOffset;
}

const u8* TemplateAt(u32 kind, u32 refKind)
{
    // Gives the same place as RefAt, but in the unpatched template, which the 16-bit unlinkers
    // copy from.
    const ReStubType* type = ReStubGetType(kind);
    return type->pProto->pBody + ReStubFindRef(type, refKind, 0)->uOffset;
}

u64 NextAddressOf(const DcInstruction* i) { return i->uAddress + i->uLength; }

// The displacement counts from the end of its four-byte field: a field at 0x1001 and a target of
// 0x2000 give 0x2000 - 0x1005 = 0xFFB.
u32 Rel32(u8* point, u64 target) { return (u32)(target - ((u64)(uptr)point + 4)); }
u16 Rel16(u8* point, u64 target) { return (u16)(target - ((u64)(uptr)point + 2)); }

// --- jmp.rel, jmp16.rel -------------------------------------------------------------

u32 InitJmpRel(const ReStubRef* ref, const DcInstruction*, u8* stub, const ReStubPlaceCtx* ctx)
{
    // Zero tells the caller that this reference is not handled here, and the standard patcher
    // takes it.
    if (ref->uKind != RE_SREF_TARGET_REL)
        return 0;
    u8* at = stub + ref->uOffset;
    // A target that already has code is linked at placement, so its first run needs no stop. The
    // context may be null, which gives the unlinked form.
    const bool linked = ctx && ctx->uTargetCode != NO_TARGET;
    if (ref->uSize == 4)
        Put32(at, linked ? Rel32(at, ctx->uTargetCode) : UNLINKED_REL32);
    else
        Put16(at, linked ? Rel16(at, ctx->uTargetCode) : UNLINKED_REL16);
    return 1;
}

// The one target of a jump or call stub of kind K.
template <u32 K> u32 LinkRel(ReBlock* b, u32, u64 target)
{
    u8* at = RefAt(b, K, RE_SREF_TARGET_REL);
    // The reference's size, not the kind, tells a 32-bit displacement from a 16-bit one.
    if (ReStubFindRef(ReStubGetType(K), RE_SREF_TARGET_REL, 0)->uSize == 4)
        Put32(at, Rel32(at, target));
    else
        Put16(at, Rel16(at, target));
    return 1;
}
template <u32 K> u32 UnlinkRel(ReBlock* b, u32, u64)
{
    // With the faulting displacement back, the next run stops in the monitor and registers the
    // exit again.
    u8* at = RefAt(b, K, RE_SREF_TARGET_REL);
    if (ReStubFindRef(ReStubGetType(K), RE_SREF_TARGET_REL, 0)->uSize == 4)
        Put32(at, UNLINKED_REL32);
    else
        Put16(at, UNLINKED_REL16);
    return 1;
}

// --- call.rel, call16.rel -----------------------------------------------------------

u32 InitCallRel(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    if (ref->uKind != RE_SREF_RETURN_ADDR)
        return InitJmpRel(ref, i, stub, ctx);
    // The guest has to find its own return address on the stack, not one in the translated code,
    // so the offset behind the CALL is stored relative to the code base.
    const u32 back = (u32)(NextAddressOf(i) - CodeBase());
    if (ref->uSize == 4) {
        // The width of the pushed value must match the mode the stub is placed for, so both mode
        // bits are required. The context must not be null for this reference.
        if ((ctx->uMode & 0xA) != 0xA)
            MON_ABORT("ReStubRefInit_CallRel: Invalid stub mode");
        Put32(stub + ref->uOffset, back);
    } else {
        if ((ctx->uMode & 0x5) != 0x5)
            MON_ABORT("ReStubRefInit_CallRel16: Invalid stub mode");
        Put16(stub + ref->uOffset, (u16)back);
    }
    return 1;
}

// Stopped before the jump: the push is undone and the CALL emulated.
u32 RollCallJump(u32 pushed)
{
    // The return address is already pushed when the jump faults, so the guest goes on at the
    // target and the push stays.
    if ((Frame()->uIntNo & 0xFF) == VECTOR_UD)
        return LinkAndGo(0);
    const u64 rsp = g_pRegsVTable->GetRsp(Vcpu());
    // Emulating the CALL pushes again, so the first push is taken off. The 16-bit form wraps
    // within SP: RSP 0x1FFFE becomes 0x10000, not 0x20000.
    const u64 back = pushed == 4 ? rsp + 4 : (rsp & ~0xFFFFull) | ((rsp + 2) & 0xFFFF);
    g_pRegsVTable->SetRsp(Vcpu(), back);
    return RollAndEmulate();
}
u32 RollCallRelJump() { return RollCallJump(4); }
u32 RollCall16RelJump() { return RollCallJump(2); }

// --- loop, loop16 ------------------------------------------------------------------

u32 LoopRegion(u32 branch) { return branch == 0 ? RE_SREF_BRANCH_TAKEN : RE_SREF_BRANCH_NEXT; }

// The region of a 32-bit loop exit back to its template form, its exit
// reference and fast-call jump patched.
void RestoreLoopExit(u8* stub, u32 branch)
{
    const ReStubType* type = ReStubGetType(RE_SPROTO_TYPE_LOOP);
    const ReStubRef* region = ReStubFindRef(type, LoopRegion(branch), 0);
    // This copy also overwrites the patched references inside the region, so they have to be
    // patched again after it.
    memcpy(stub + region->uOffset, type->pProto->pBody + region->uOffset, region->uSize);
    // The template holds the fall-through exit's references first, so the taken exit uses index 1.
    const u32 index = branch == 0 ? 1 : 0;
    const DcInstruction none{};
    ReStubRefInitStd(ReStubFindRef(type, RE_SREF_EXIT_REF, index), &none, stub, type);
    ReStubRefInitStd(ReStubFindRef(type, RE_SREF_FMC_REL, index), &none, stub, type);
}

// An undefined kind passes too, as a block whose exit has not been set up yet.
bool LoopKind(u32 kind) { return kind == RE_EXIT_UNDEF || (kind >= RE_EXIT_LOOP_00 && kind <= RE_EXIT_LOOP_11); }

u32 InitLoop(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    ReBlock* b = ctx->pBlock;
    if ((ctx->uMode & 0xA) != 0xA)
        MON_ABORT("ReStubLoop_InitRef: Invalid stub mode");
    switch (ref->uKind) {
    // Reported as handled because RestoreLoopExit patches both of them together with their region.
    // The standard patcher need not see them.
    case RE_SREF_EXIT_REF:
    case RE_SREF_FMC_REL:
        return 1;
    // The fall-through reference sets up the exit: it records the stub and starts with both
    // branches unlinked.
    case RE_SREF_BRANCH_NEXT:
        b->Kind = RE_EXIT_LOOP_00;
        b->ExitStub = stub;
        b->aExitTarget[1] = NextAddressOf(i);
        RestoreLoopExit(stub, 1);
        return 1;
    case RE_SREF_BRANCH_TAKEN:
        b->aExitTarget[0] = (u32)(NextAddressOf(i) + i->aOperands[0].uSignedValue);
        if (!LoopKind(b->Kind))
            MON_ABORT("RE_PANIC@4.19");
        // The taken region has just lost any link, so its bit is cleared and the fall-through's is
        // kept: LOOP_11 becomes LOOP_01 and LOOP_10 becomes LOOP_00.
        b->Kind = b->Kind == RE_EXIT_LOOP_01 || b->Kind == RE_EXIT_LOOP_11 ? RE_EXIT_LOOP_01 : RE_EXIT_LOOP_00;
        RestoreLoopExit(stub, 0);
        return 1;
    default:
        return 0;
    }
}

u32 InitLoop16(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    ReBlock* b = ctx->pBlock;
    if ((ctx->uMode & 0x5) != 0x5)
        MON_ABORT("ReStubLoop16_InitRef: Invalid stub mode");
    const u8* body = ReStubGetType(RE_SPROTO_TYPE_LOOP16)->pProto->pBody;
    switch (ref->uKind) {
    // Here the taken reference sets up the exit, the reverse of the 32-bit form, and the
    // fall-through reference then checks the kind.
    case RE_SREF_BRANCH_TAKEN:
        b->Kind = RE_EXIT_LOOP_00;
        b->ExitStub = stub;
        b->aExitTarget[0] = NextAddressOf(i) + i->aOperands[0].uSignedValue;
        // Three bytes are the length of the near jump that LinkLoop16 writes over this place.
        memcpy(stub + ref->uOffset, body + ref->uOffset, 3);
        return 1;
    case RE_SREF_BRANCH_NEXT:
        b->aExitTarget[1] = NextAddressOf(i);
        if (!LoopKind(b->Kind))
            MON_ABORT("RE_PANIC@4.21");
        // The mirror of the 32-bit case: the fall-through bit is cleared and the taken bit is
        // kept, so LOOP_11 becomes LOOP_10.
        b->Kind = b->Kind == RE_EXIT_LOOP_10 || b->Kind == RE_EXIT_LOOP_11 ? RE_EXIT_LOOP_10 : RE_EXIT_LOOP_00;
        memcpy(stub + ref->uOffset, body + ref->uOffset, 3);
        return 1;
    default:
        return 0;
    }
}

u32 LinkLoop(ReBlock* b, u32 branch, u64 target)
{
    u8* region = RefAt(b, RE_SPROTO_TYPE_LOOP, LoopRegion(branch));
    // The link overwrites the start of the region with a near jump, whose displacement counts from
    // its fifth byte on.
    region[0] = 0xE9;
    Put32(region + 1, (u32)(target - ((u64)(uptr)region + 5)));
    // The rest of the 16-byte region becomes INT3, so no remnant of the old exit sequence can run.
    memset(region + 5, 0xCC, 16 - 5);
    return 1;
}
u32 UnlinkLoop(ReBlock* b, u32 branch, u64)
{
    RestoreLoopExit(b->ExitStub, branch);
    return 1;
}
u32 LinkLoop16(ReBlock* b, u32 branch, u64 target)
{
    u8* region = RefAt(b, RE_SPROTO_TYPE_LOOP16, LoopRegion(branch));
    region[0] = 0xE9;
    Put16(region + 1, (u16)(target - ((u64)(uptr)region + 3)));
    return 1;
}
u32 UnlinkLoop16(ReBlock* b, u32 branch, u64)
{
    const u32 ref = LoopRegion(branch);
    // The template bytes need no further patching here, unlike those of a 32-bit loop exit.
    memcpy(RefAt(b, RE_SPROTO_TYPE_LOOP16, ref), TemplateAt(RE_SPROTO_TYPE_LOOP16, ref), 3);
    return 1;
}

// --- jmp.cc, jmp16.cc ---------------------------------------------------------------

u32 PrefixCount(const DcInstruction* i) { return ReOpcodeOffset(i); }

// 0x0F and the near form of the guest's condition.
void PutNearJcc(u8* at, const DcInstruction* i)
{
    const u8* op = i->abBytes + PrefixCount(i);
    at[0] = 0x0F;
    // A near form keeps its second byte. A short form is moved up by 0x10: JZ short, 0x74, becomes
    // 0F 84.
    at[1] = op[0] == 0x0F ? op[1] : (u8)(op[0] + 0x10);
}

u32 InitJcc(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    ReBlock* b = ctx->pBlock;
    if ((ctx->uMode & 0xA) != 0xA)
        MON_ABORT("ReStubJcc_InitRef: Invalid stub mode");
    switch (ref->uKind) {
    case RE_SREF_JCC_OPCODE:
        // The block must not have an exit stub yet, so placing one anew requires the field to be
        // cleared first.
        if (b->ExitStub)
            MON_ABORT("RE_PANIC@4.12(%#p, %#p)", b, b->ExitStub);
        b->Kind = RE_EXIT_JCC_00;
        b->ExitStub = stub;
        PutNearJcc(stub + ref->uOffset, i);
        return 1;
    case RE_SREF_BRANCH_TAKEN:
        b->aExitTarget[0] = (u32)(NextAddressOf(i) + i->aOperands[0].uSignedValue);
        // Both exits start out faulting. A #UD at the conditional jump means taken, and a stop at
        // the jump behind it means fall-through.
        Put32(stub + ref->uOffset, UNLINKED_REL32);
        return 1;
    case RE_SREF_BRANCH_NEXT:
        b->aExitTarget[1] = NextAddressOf(i);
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
        // A 16-bit target wraps within the code segment, so the offset is folded before the base
        // is added back: 0xFFF0 + 0x20 gives 0x10010 and becomes 0x0010.
        u64 eip = (NextAddressOf(i) + i->aOperands[0].uSignedValue - base) & 0xFFFFFFFF;
        if (eip >= 0x10000)
            eip &= 0xFFFF;
        b->aExitTarget[0] = base + eip;
        if (b->Kind > RE_EXIT_JCC_11)
            MON_ABORT("RE_PANIC@4.9");
        // The taken link is dropped and the fall-through link kept, so JCC_11 becomes JCC_01.
        b->Kind = b->Kind == RE_EXIT_JCC_01 || b->Kind == RE_EXIT_JCC_11 ? RE_EXIT_JCC_01 : RE_EXIT_JCC_00;
        // Linking the taken exit rewrites the conditional jump's own displacement at offset 2, so
        // that goes back to the template's value along with the region.
        memcpy(stub + 2, body + 2, 2);
        memcpy(stub + ref->uOffset, body + ref->uOffset, 3);
        return 1;
    }
    case RE_SREF_BRANCH_NEXT:
        b->aExitTarget[1] = NextAddressOf(i);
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
    // The fall-through exit has no displacement to reuse, so a three-byte near jump is written
    // over its region.
    if (branch == 1) {
        region[0] = 0xE9;
        Put16(region + 1, (u16)(target - ((u64)(uptr)region + 3)));
        return 1;
    }
    // The conditional jump itself reaches the target.
    Put16(b->ExitStub + 2, (u16)(target - ((u64)(uptr)b->ExitStub + 4)));
    // The taken region is bypassed from now on, and INT3 catches any stray entry.
    memset(region, 0xCC, 3);
    return 1;
}
u32 UnlinkJcc16(ReBlock* b, u32 branch, u64)
{
    const u32 ref = BranchRef(branch);
    memcpy(RefAt(b, RE_SPROTO_TYPE_JMP16CC, ref), TemplateAt(RE_SPROTO_TYPE_JMP16CC, ref), 3);
    // Linking the taken exit changed two places, the region and the conditional jump's
    // displacement, and both have to go back.
    if (branch == 0)
        memcpy(b->ExitStub + 2, ReStubGetType(RE_SPROTO_TYPE_JMP16CC)->pProto->pBody + 2, 2);
    return 1;
}

// The handlers of a row stand in the order of the stub's roll points, so a changed template needs
// its row changed too. The 16-bit rows begin without the three prologue handlers. JMPCC lists no
// RollTaken, because RollJump serves the taken exit through its #UD. A null patcher means that the
// kind has none of its own.
const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_UNSAFE, nullptr, nullptr, nullptr, {RollSave, RollFlags, RollCount, RollAndEmulate}},
    {RE_SPROTO_TYPE_JMPREL, InitJmpRel, LinkRel<RE_SPROTO_TYPE_JMPREL>, UnlinkRel<RE_SPROTO_TYPE_JMPREL>,
     {RollSave, RollFlags, RollCount, RollJump}},
    {RE_SPROTO_TYPE_JMP16REL, InitJmpRel, LinkRel<RE_SPROTO_TYPE_JMP16REL>, UnlinkRel<RE_SPROTO_TYPE_JMP16REL>,
     {RollJump}},
    {RE_SPROTO_TYPE_CALLREL, InitCallRel, LinkRel<RE_SPROTO_TYPE_CALLREL>, UnlinkRel<RE_SPROTO_TYPE_CALLREL>,
     {RollSave, RollFlags, RollCount, RollAndEmulate, RollCallRelJump}},
    {RE_SPROTO_TYPE_CALL16REL, InitCallRel, LinkRel<RE_SPROTO_TYPE_CALL16REL>, UnlinkRel<RE_SPROTO_TYPE_CALL16REL>,
     {RollAndEmulate, RollCall16RelJump}},
    {RE_SPROTO_TYPE_LOOP, InitLoop, LinkLoop, UnlinkLoop,
     {RollSave, RollFlags, RollCount, RollAndEmulate, RollFallThrough, RollTaken}},
    {RE_SPROTO_TYPE_LOOP16, InitLoop16, LinkLoop16, UnlinkLoop16, {RollAndEmulate, RollFallThrough, RollTaken}},
    {RE_SPROTO_TYPE_JMPCC, InitJcc, LinkJcc, UnlinkJcc, {RollSave, RollFlags, RollCount, RollJump, RollFallThrough}},
    {RE_SPROTO_TYPE_JMP16CC, InitJcc16, LinkJcc16, UnlinkJcc16, {RollAndEmulate, RollFallThrough, RollTaken}},
};

} // namespace

const ReStubKindOps* ReStubBranchOps(u32 kind) { return ReStubFindOps(kOps, kind); }

// These wrappers let the other stub families roll back the same way. The cross-page stubs use the
// restores and counts but return DONE instead of the EMULATE given here.
u32 ReStubRollPrologueSave() { return RollSave(); }
u32 ReStubRollPrologueFlags() { return RollFlags(); }
u32 ReStubRollPrologueCount() { return RollCount(); }
void ReStubRestoreSavedEax() { RestoreEax(); }
u64 ReStubCodeBase() { return CodeBase(); }
void ReStubSetRipLow(u64 low) { SetRipLow(low); }
void ReStubRestoreSavedFlags() { RestoreFlags(); }

} // namespace Mon
