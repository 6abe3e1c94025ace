// The cross-page stubs: a block whose code goes on at the next page's
// first instruction ends in cr.pg.b2m, which leaves for the monitor until
// the continuation's block is translated and the exit becomes cr.pg.jmp, a
// jump straight into it.
#include "Diag.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Dc/Dc.h"
#include "Re/ReBlock.h"
#include "Re/ReCodePage.h"
#include "Re/ReRecov.h"
#include "Re/ReStat.h"
#include "Re/ReStubBranch.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReStubCrossPage"

namespace Mon {

namespace {

constexpr u64 NO_TARGET = 0xFFFFFFFF;

void Put32(u8* at, u32 v) { memcpy(at, &v, sizeof v); }

// The continuation of a re-placed exit is the block's own exit target.
u32 InitB2m(const ReStubRef* ref, const DcInstruction*, u8* stub, const ReStubPlaceCtx* ctx)
{
    ReBlock* b = ctx->pBlock;
    switch (ref->uKind) {
    case RE_SREF_DATA_SLOT: {
        const u64 next = ctx->uTargetGuest != NO_TARGET ? ctx->uTargetGuest : b->aExitTarget[0];
        if (next == NO_TARGET)
            MON_ABORT("0x%x", (u32)next);
        Put32(stub + ref->uOffset, (u32)next);
        return 1;
    }
    case RE_SREF_BLOCK_SLOT:
        if (b->Kind != RE_EXIT_CR_PG_UNLINKED)
            MON_ABORT("0x%x %u", (u32)b->GuestStart, b->Kind);
        ReStubStoreBlockOffset(b, stub + ref->uOffset);
        return 1;
    default:
        return 0;
    }
}

u32 InitJmp(const ReStubRef* ref, const DcInstruction*, u8* stub, const ReStubPlaceCtx* ctx)
{
    if (ref->uKind != RE_SREF_TARGET_REL)
        return 0;
    ctx->pBlock->ExitStub = stub;
    u8* at = stub + ref->uOffset;
    Put32(at, (u32)(ctx->uTargetCode - ((u64)(uptr)at + 4)));
    return 1;
}

// No guest instruction was replaced: every stop goes on at the
// continuation, where the recovery has put RIP. The prologue's stretches
// restore and count as in every kind.
u32 RollSave()
{
    ReStubRollPrologueSave();
    return RE_RECOVER_DONE;
}
u32 RollFlags()
{
    ReStubRollPrologueFlags();
    return RE_RECOVER_DONE;
}
u32 RollCount()
{
    ReStubRollPrologueCount();
    return RE_RECOVER_DONE;
}
u32 RollJump()
{
    ReStatIncStub(RE_SPROTO_TYPE_CRPGJMP, RE_STAT_ROLL);
    return RE_RECOVER_DONE;
}

// The exit: the exit is registered with the continuation's block, so that
// it is linked once that block has a translation. Blocks take no bytes of
// the next page, so no code page records the next page as theirs: the
// continuation qualifies on the block's own page or on the page right
// after it, as when the builder registered the exit first.
u32 RollExit()
{
    ReStatIncStub(RE_SPROTO_TYPE_CRPGB2M, RE_STAT_ROLL);
    const ReStubType* type = ReStubGetType(RE_SPROTO_TYPE_CRPGB2M);
    ReBlock* b = ReStubGetBlockFromStub(type);
    const u32 next = ReStubGetDataFromStub(type, 0);
    if (!b)
        MON_ABORT("pBlock is NULL");
    if (!b->CodePage->Valid || b->Kind != RE_EXIT_CR_PG_UNLINKED)
        MON_ABORT("0x%x %u", (u32)b->GuestStart, b->Kind);
    if (next == NO_TARGET)
        MON_ABORT("0x%x", next);
    ReCodePage* page = ReLookupCodePage(14, next, 1, nullptr);
    if (!page)
        return RE_RECOVER_DONE;
    const u64 nextLinear = next & ~(u64)(PAGE_SIZE - 1);
    const u64 own = b->CodePage->LinearPage;
    if (nextLinear != own && nextLinear != own + PAGE_SIZE)
        return RE_RECOVER_DONE;
    ReAddExitLinkToBlock(b, ReGetOrCreateBlock(page, next), 0);
    return RE_RECOVER_DONE;
}

const ReStubKindOps kOps[] = {
    {RE_SPROTO_TYPE_CRPGJMP, InitJmp, nullptr, nullptr, {RollSave, RollFlags, RollCount, RollJump}},
    {RE_SPROTO_TYPE_CRPGB2M, InitB2m, nullptr, nullptr, {RollSave, RollFlags, RollCount, RollExit}},
};

} // namespace

const ReStubKindOps* ReStubCrossPageOps(u32 kind) { return ReStubFindOps(kOps, kind); }

} // namespace Mon
