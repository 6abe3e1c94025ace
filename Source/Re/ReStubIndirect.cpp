/*
 * Fills in the patch points of the stubs for indirect calls, indirect jumps and returns and of the
 * jmp.idest entry check, and turns a stop inside one of them back into a consistent guest state.
 * kOps ties each kind to its fill routine and its roll-back routines, which rely on the guest's
 * EAX and ECX being saved in the share area while the stub uses the registers. InitIbDest records
 * the stub and stamp addresses in the block, so it has to run before ReStubIbDestSetTarget and
 * ReIbRefreshCr3Stamps use them. ReValidateIbSlot reads the same stamps through the cache entries.
 */
#include "Re/ReStubIndirect.h"
#include "Diag.h"
#include "Core/MonStateRecord.h"
#include "Core/Vcpu/ExcHandlersState.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Core/Vcpu/VcpuStateTypes.h"
#include "Dc/Dc.h"
#include "Re/Re.h"
#include "Re/ReBlock.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReRecov.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReStubBranch.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubIndirect"

namespace Mon {

namespace {

constexpr u32 SHARE_SAVED_EAX = 0x11AC;
constexpr u32 SHARE_SAVED_ECX = 0x11B4;
constexpr u32 OPERAND_SLOT = 16;
// As a stub's stamp it means valid in every address space; as a cache entry it is skipped by
// ReValidateIbSlot.
constexpr u32 NO_STAMP = 0xFFFFFFFF;
constexpr u64 CR3_STAMP_CLEAR = 0x18;
constexpr u8 MODRM_REG_CLEAR = 0xC7;
constexpr u8 OPCODE_MOV_LOAD = 0x8B;
constexpr u8 OPCODE_RET_IMM = 0xC2;
constexpr u32 VECTOR_GP = 0xD;

u32 Vcpu() { return GetCurrentVcpuNumber(); }
GuestSwitchStack* Frame() { return MonState.Vcpu[Vcpu()].pGuestFrame; }
u32 Kind() { return g_ReTranslator.m_pLastRecovEntry->Kind; }

void Put32(u8* at, u32 v) { memcpy(at, &v, sizeof v); }
u32 Get32(const u8* at)
{
    u32 v;
    memcpy(&v, at, sizeof v);
    return v;
}

u64 CodeBase() { return ReStubCodeBase(); }
void SetRipLow(u64 low) { ReStubSetRipLow(low); }

u32 PrefixCount(const DcInstruction* i) { return ReOpcodeOffset(i); }

// Overwrites the frame's ECX, so a roll-back routine that needs the branch target held there must
// read it before calling this.
void RestoreEaxEcx()
{
    GuestSwitchStack* f = Frame();
    f->uEax = ReShareWord(Vcpu(), SHARE_SAVED_EAX);
    f->uEcx = ReShareWord(Vcpu(), SHARE_SAVED_ECX);
}

// The processor counts the displacement from the end of the 4-byte field: a field at 0x1000 and a
// target of 0x1100 give 0xFC.
u32 Rel32(const u8* point, u64 target) { return (u32)(target - ((u64)(uptr)point + 4)); }

// --- call.ind, jmp.ind, ret ---------------------------------------------------------

// MOV EAX, (the guest's r/m32 operand): its ModRM without the register
// field and what follows it, then NOPs to the slot's end.
void PutOperandLoad(u8* at, const DcInstruction* i)
{
    // CALL [ECX*4+disp32] is FF 14 8D disp32: ModRM 14 masked with C7 gives 04, so the slot holds
    // 8B 04 8D disp32, seven bytes, and nine NOPs.
    const u32 modrm = PrefixCount(i) + 1;
    at[0] = OPCODE_MOV_LOAD;
    at[1] = i->abBytes[modrm] & MODRM_REG_CLEAR;
    u32 n = 2;
    for (u32 b = modrm + 1; b < i->uLength && n < OPERAND_SLOT; b++)
        at[n++] = i->abBytes[b];
    memset(at + n, 0x90, OPERAND_SLOT - n);
}

u32 InitIndirect(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    switch (ref->uKind) {
    case RE_SREF_OPERAND:
        if (ctx && ctx->pBlock)
            ctx->pBlock->ExitStub = stub;
        PutOperandLoad(stub + ref->uOffset, i);
        return 1;
    case RE_SREF_RETURN_ADDR:
        if (ctx && ctx->pBlock)
            ctx->pBlock->ExitStub = stub;
        // The pushed value is an offset from the code base: with base 0, a 6-byte call at 0x401000
        // stores 0x401006.
        Put32(stub + ref->uOffset, (u32)(i->uAddress + i->uLength - CodeBase()));
        return 1;
    default:
        return 0;
    }
}

u32 InitRet(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    const bool word = (i->uPrefixes & DC_PFX_OPSIZE) != 0;
    const u8* op = i->abBytes + PrefixCount(i);
    switch (ref->uKind) {
    case RE_SREF_RET_IMM: {
        if (ctx && ctx->pBlock)
            ctx->pBlock->ExitStub = stub;
        // The total ESP has to move, return address included: C2 08 00 gives 8 + 4 = 12, or 8 + 2
        // = 10 with the operand-size prefix. A plain ret has no immediate and counts 0.
        const u32 imm = op[0] == OPCODE_RET_IMM ? (u32)(op[1] | op[2] << 8) : 0;
        Put32(stub + ref->uOffset, imm + (word ? 2 : 4));
        return 1;
    }
    case RE_SREF_INSN_SLOT:
        // 0F B7 is the opcode of MOVZX from a 16-bit operand, so a 16-bit return address is loaded
        // zero-extended. Without the prefix the template's bytes stay.
        if (word) {
            stub[ref->uOffset] = 0x0F;
            stub[ref->uOffset + 1] = 0xB7;
        }
        return 1;
    default:
        return 0;
    }
}

// Stopped at or in the operand load: nothing of the instruction is done.
// A #GP of call.ind's load is a call through the frames window: its site
// is recorded for himem.branch, and the instruction emulated.
u32 RollLoad()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    RestoreEaxEcx();
    if (Kind() == RE_SPROTO_TYPE_CALLIND && Frame()->uIntNo == VECTOR_GP)
        ReHiMemRecordAccess();
    return RE_RECOVER_EMULATE;
}

// Stopped after call.ind's push: the push is undone.
u32 RollCallJump()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    // Emulation performs the whole call again, push included; without the 4 bytes given back the
    // return address would be on the stack twice.
    g_pRegsVTable->SetRsp(Vcpu(), g_pRegsVTable->GetRsp(Vcpu()) + 4);
    RestoreEaxEcx();
    return RE_RECOVER_EMULATE;
}

// Stopped at ret's jump: the return is complete, its target pending.
u32 RollRetJump()
{
    ReStatIncStub(Kind(), RE_STAT_ROLL);
    // Taken before RestoreEaxEcx puts the guest's own ECX over it. The result is DONE, because
    // emulating the ret again would pop a second time.
    const u32 target = (u32)Frame()->uEcx;
    SetRipLow(target);
    g_ReTranslator.m_uIbPendingTarget = target;
    RestoreEaxEcx();
    return RE_RECOVER_DONE;
}

// --- jmp.idest ----------------------------------------------------------------------

u8* StampPoint(u8* stub)
{
    return stub + ReStubFindRef(ReStubGetType(RE_SPROTO_TYPE_JMPIDEST), RE_SREF_IBDEST_CMP_CR3_OFF, 0)->uOffset;
}

u32 InitIbDest(const ReStubRef* ref, const DcInstruction* i, u8* stub, const ReStubPlaceCtx* ctx)
{
    // Unlike the other fill routines, this one requires a context with a block.
    ReBlock* b = ctx->pBlock;
    if (!b->IbDestStub)
        b->IbDestStub = (u64)(uptr)stub;
    const bool global = b->CodePage && b->CodePage->Global;
    u8* at = stub + ref->uOffset;
    const u32 eip = (u32)(i->uAddress - CodeBase());
    switch (ref->uKind) {
    case RE_SREF_TARGET_REL:
        return 1;
    case RE_SREF_IBDEST_CMP_IP:
        // Stored negated so that adding it to the target leaves zero on a match: 0x401000 is
        // stored as 0xFFBFF000. The restore and set points take the plain offset.
        Put32(at, (u32)-eip);
        return 1;
    case RE_SREF_IBDEST_RESTORE_IP:
    case RE_SREF_IBDEST_SET_IP:
        Put32(at, eip);
        return 1;
    case RE_SREF_IBDEST_CMP_CR3_OFF:
        if (global) {
            Put32(at, NO_STAMP);
            return 1;
        }
        b->pCr3Stamp = (u64)(uptr)at;
        // The empty-link test keeps a block that is already on the page's list from being inserted
        // twice, which would corrupt the list.
        if (ListIsEmpty(&b->CrStampLink) && b->CodePage)
            ListInsertHead(&b->CodePage->CrStampBlocks, &b->CrStampLink);
        Put32(at, ReIbCr3Stamp());
        return 1;
    case RE_SREF_IBDEST_MISS_REL:
        Put32(at, Rel32(at, (u64)(uptr)g_ReTranslator.m_pIbMissStub));
        return 1;
    case RE_SREF_IBDEST_CR3_MISS_REL: {
        // An address-space mismatch enters the miss stub at its IB_MISS_EXIT point, an offset
        // mismatch at its start.
        const ReStubType* miss = ReStubGetType(RE_SPROTO_TYPE_JMPIB2M);
        const u64 second = (u64)(uptr)g_ReTranslator.m_pIbMissStub + ReStubFindRef(miss, RE_SREF_IB_MISS_EXIT, 0)->uOffset;
        Put32(at, Rel32(at, second));
        return 1;
    }
    case RE_SREF_IBDEST_JMP_LOCAL_OFF:
        // This point precedes the CR3 stamp in the template. The five-byte NOP lets a non-global
        // block fall into the comparison; a global block keeps the template's jump.
        if (!global) {
            static const u8 nop5[] = {0x0F, 0x1F, 0x44, 0x00, 0x00};
            memcpy(at, nop5, sizeof nop5);
        }
        return 1;
    default:
        return 0;
    }
}

// Every stop in jmp.idest resumes the guest at the branch target.
u32 IbDestDone()
{
    ReStatIncStub(RE_SPROTO_TYPE_JMPIDEST, RE_STAT_ROLL);
    RestoreEaxEcx();
    return RE_RECOVER_DONE;
}
u32 RollIbDestTarget()
{
    SetRipLow(Frame()->uEcx);
    return IbDestDone();
}
// ECX holds the target minus the block's offset, RIP the block's offset.
u32 RollIbDestCompared()
{
    // Adding the offset back undoes the subtraction: RIP 0x401000 and ECX 0x10 give the target
    // 0x401010.
    SetRipLow(g_pRegsVTable->GetRip(Vcpu()) + Frame()->uEcx);
    return IbDestDone();
}

// Roll-back routines stand in the order of the stub's stages, so they must be kept in step with
// the template. In jmp.idest the last one leaves RIP alone.
const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_CALLIND, InitIndirect, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollLoad, RollCallJump}},
    {RE_SPROTO_TYPE_JMPIND, InitIndirect, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollLoad}},
    {RE_SPROTO_TYPE_RET, InitRet, nullptr, nullptr,
     {ReStubRollPrologueSave, ReStubRollPrologueFlags, ReStubRollPrologueCount, RollLoad, RollRetJump}},
    {RE_SPROTO_TYPE_JMPIDEST, InitIbDest, nullptr, nullptr,
     {RollIbDestTarget, RollIbDestCompared, RollIbDestTarget, IbDestDone}},
};

} // namespace

const ReStubKindOps* ReStubIndirectOps(u32 kind) { return ReStubFindOps(kOps, kind); }

// Bits 3 and 4 (PWT and PCD) are dropped so that they cannot make one address space look like two.
// The negated low 32 bits follow: CR3 0x0039F018 gives 0xFFC61000.
u32 ReIbCr3Stamp() { return (u32)-(u32)(g_pRegsVTable->GetCr3(Vcpu()) & ~CR3_STAMP_CLEAR); }

// InitIbDest leaves this displacement unfilled; the block needs both its stub address and its
// CacheStart by now.
void ReStubIbDestSetTarget(ReBlock* b)
{
    u8* stub = reinterpret_cast<u8*>((uptr)b->IbDestStub);
    const ReStubRef* ref = ReStubFindRef(ReStubGetType(RE_SPROTO_TYPE_JMPIDEST), RE_SREF_TARGET_REL, 0);
    Put32(stub + ref->uOffset, Rel32(stub + ref->uOffset, b->CacheStart));
}

void ReValidateIbSlot(u32* cache, u64 linear)
{
    const u32 miss = (u32)ReCacheGuestSide((u64)(uptr)g_ReTranslator.m_pIbMissStub);
    // Each slot is a pair of entries picked by the low 16 bits of the offset: 0x401234 with base 0
    // starts at index 0x2468.
    u32* slot = cache + ((u32)(linear - CodeBase()) & 0xFFFF) * 2;
    const u32 stamp = ReIbCr3Stamp();
    for (u32 n = 0; n < 2; n++) {
        // Must come before the stamp is read, since StampPoint's result is dereferenced and is
        // meaningful just for a jmp.idest in the cache.
        if (slot[n] == NO_STAMP || slot[n] == miss || !ReIsCacheAddress(slot[n]))
            continue;
        const u32 at = Get32(StampPoint(reinterpret_cast<u8*>((uptr)ReCacheGuestToMon(slot[n]))));
        if (at != NO_STAMP && at != stamp)
            slot[n] = miss;
    }
}

void ReIbRefreshCr3Stamps(u64 eip)
{
    ReCodePage* page = ReLookupCodePage(11, CodeBase() + (u32)eip, 1, nullptr);
    if (!page)
        return;
    const u32 stamp = ReIbCr3Stamp();
    // InitIbDest sets pCr3Stamp before it links a block here, so the pointers on this list are
    // filled. Global blocks are not linked and keep NO_STAMP.
    for (ListLink* l = page->CrStampBlocks.pNext; l != &page->CrStampBlocks; l = l->pNext) {
        const ReBlock* b = LIST_ELEMENT(l, ReBlock, CrStampLink);
        Put32(reinterpret_cast<u8*>((uptr)b->pCr3Stamp), stamp);
    }
}

} // namespace Mon
