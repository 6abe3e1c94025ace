// The block builder: decodes guest code from a block's start, copies runs
// of instructions that may run unchanged into the translation cache and
// replaces the others by stubs, until a stub ends the block.
//
// A block covers guest code of one page. With the cross-page stubs on, in
// 32-bit code with a 32-bit stack, a block whose code simply goes on at the
// next page ends in cr.pg.b2m toward it, and one that meets an instruction
// crossing the page end ends in cr.pg.b2m toward that instruction. Blocks
// never take bytes of the next page: an instruction that crosses the page
// end as the first of its block is emulated through the generic exit.
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Core/Vcpu/EmulatorCalls.h"
#include "Dc/Dc.h"
#include "Re/ReBlock.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReStub.h"
#include "Re/ReStubIret.h"
#include "Re/ReStubMatch.h"
#include "Re/ReTranslator.h"
#include "Re/ReTranslatorState.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReBuild"

namespace Mon {

namespace {

constexpr u16 ATTR_RUNS_UNCHANGED = 0x8;
constexpr u16 ATTR_NEVER_UNCHANGED = 0x40 | 0x80;
constexpr u64 NO_ADDRESS = 0xFFFFFFFF;

u64 PageOffset(u64 a) { return a & (PAGE_SIZE - 1); }

struct Builder {
    ReBlock* pBlock;
    u64 uRunStart;
    u8 uMode;
    bool bStubPlaced;
};

u32 FlushRun(Builder& b, u64 end)
{
    if (end <= b.uRunStart)
        return 0;
    const u32 size = (u32)(end - b.uRunStart);
    u64 place = 0;
    const u32 status =
        ReCacheAlloc(&place, size, &b.pBlock->Recov.RecovList, b.uRunStart, RE_KIND_GUEST_CODE, RE_CACHE_VALUE_CODE);
    if (status)
        return status;
    if (b.pBlock->CacheStart == RE_NO_CACHE_START)
        b.pBlock->CacheStart = place;
    if (ReadGuestLinear(b.uRunStart, reinterpret_cast<void*>((uptr)place), size) != 0)
        MON_ABORT("PANIC@28.6");
    b.uRunStart = end;
    return 0;
}

u64 CodeBase()
{
    const CaMode* mode = CaCurrentMode();
    return mode ? mode->Key.uCodeBase : 0;
}

bool CrossPermitted(u8 mode)
{
    constexpr u64 bits = (1ull << RE_SPROTO_TYPE_CRPGJMP) | (1ull << RE_SPROTO_TYPE_CRPGB2M);
    return (g_ReTranslator.m_uStubsMask & bits) == bits && (mode & 0xA) == 0xA;
}

// The kinds without a body: the guest's instruction copied as the host's.
bool IsSysctlSite(u32 kind) { return kind == RE_SPROTO_TYPE_SYSENTER || kind == RE_SPROTO_TYPE_SYSEXIT; }

bool IsJump(u32 kind) { return kind == RE_SPROTO_TYPE_JMPREL || kind == RE_SPROTO_TYPE_JMP16REL; }
bool IsCall(u32 kind) { return kind == RE_SPROTO_TYPE_CALLREL || kind == RE_SPROTO_TYPE_CALL16REL; }

// Ends the block with the pending run up to `end` and cr.pg.b2m toward the
// continuation `next`, whose block gets exit 0 registered.
u32 EndAcrossPage(Builder& b, u64 end, u64 next, const ReStubMatcher** endMatcher)
{
    u32 status = FlushRun(b, end);
    if (status)
        return status;
    const ReStubMatcher* m = ReStubGetCrPgB2mMatcher();
    DcInstruction continuation{};
    continuation.uAddress = next;
    status = ReCheckAndPlaceStub(b.pBlock, m, &continuation);
    if (status)
        return status;
    if (b.bStubPlaced)
        b.pBlock->HasStubs = 1;
    *endMatcher = m;
    ReBlock* block = b.pBlock;
    ReFinishBlock(block, nullptr, (u16)(end - block->GuestStart));
    ReCodePage* page = (next & ~(u64)(PAGE_SIZE - 1)) == block->CodePage->LinearPage
                           ? block->CodePage
                           : ReLookupCodePage(14, next, 1, nullptr);
    if (page)
        ReAddExitLinkToBlock(block, ReGetOrCreateBlock(page, next), 0);
    return 0;
}

} // namespace

// The decoded instruction at `address`, in the current translation mode;
// null when its bytes cannot be fetched or it crosses the page end (then
// `*crosses` is set).
DcInstruction* ReDc(u64 address, bool* crosses)
{
    *crosses = false;
    DcContext* ctx = &g_DcContext[GetCurrentVcpuNumber()];
    const CaMode* mode = CaCurrentMode();
    const u32* key = mode ? reinterpret_cast<const u32*>(&mode->Key) : nullptr;
    ctx->ppReContext = mode ? &key : nullptr;
    DcInstruction* instr = nullptr;
    const u32 status = DcDecodeInstruction(address, &instr, 0, DC_FETCH_GUEST, 0);
    if (status != DC_STATUS_NO_BYTES && status != DC_STATUS_INVALID && status != DC_STATUS_DECODED &&
        status != DC_STATUS_RESOLVED) {
        ctx->ppReContext = nullptr;
        MON_ABORT("Unexpected result(%u)", status);
    }
    if (status == DC_STATUS_DECODED || status == DC_STATUS_RESOLVED)
        instr->uReAttributes = DcGetInstrFlags(instr);
    ctx->ppReContext = nullptr;
    if (status == DC_STATUS_NO_BYTES || status == DC_STATUS_INVALID)
        return nullptr;
    if (PageOffset(address) + instr->uLength > PAGE_SIZE) {
        *crosses = true;
        return nullptr;
    }
    DcResolveOperands(instr);
    return instr;
}

// Places the stub of `matcher` for `instr` (null: the address alone).
u32 ReCheckAndPlaceStub(ReBlock* block, const ReStubMatcher* matcher, const DcInstruction* instr)
{
    const ReStubType* type = matcher->pType;
    if (IsSysctlSite(type->uType))
        return ReStubPlaceSysctl(block, type, instr);
    ReStubPlaceCtx ctx{block, NO_ADDRESS, NO_ADDRESS, ReBlockMode(block)};
    const bool exit = (type->uFlags & (RE_STUB_DIRECT_TARGET | RE_STUB_TWO_EXITS)) != 0;
    if (type->uFlags & RE_STUB_DIRECT_TARGET) {
        const u64 base = CodeBase();
        u64 eip = instr->uAddress - base + instr->uLength + instr->aOperands[0].uSignedValue;
        eip &= 0xFFFFFFFF;
        if (instr->uAddrSize == DC_SIZE_16 && eip > 0xFFFF)
            eip &= 0xFFFF;
        block->aExitTarget[0] = base + eip;
        if (IsJump(type->uType))
            block->Kind = RE_EXIT_JMP_REL_UNLINKED;
        else if (IsCall(type->uType))
            block->Kind = RE_EXIT_CALL_REL_UNLINKED;
        ctx.uTargetGuest = block->aExitTarget[0];
    }
    if (type->uType == RE_SPROTO_TYPE_CRPGJMP)
        MON_ABORT("RE_PANIC@1.13");
    const bool crossPage = type->uType == RE_SPROTO_TYPE_CRPGB2M;
    if (crossPage) {
        block->Kind = RE_EXIT_CR_PG_UNLINKED;
        block->aExitTarget[0] = instr->uAddress;
        ctx.uTargetGuest = instr->uAddress;
    }
    u8* stub = nullptr;
    const u32 status = ReStubPlace(type, instr, &ctx, &stub, nullptr);
    if (status == 0 && (exit || crossPage))
        block->ExitStub = stub;
    return status;
}

u32 ReStubEndsBlock(u64 address, ReBlock* block, const ReStubMatcher** endMatcher, u64* next)
{
    Builder b{block, address, ReBlockMode(block), false};
    DcInstruction placeholder{};
    const bool cross = CrossPermitted(b.uMode);
    for (u64 at = address;;) {
        bool crosses = false;
        DcInstruction* instr = ReDc(at, &crosses);
        const ReStubMatcher* matcher = nullptr;
        bool copy = false;
        // The block stops in front of an instruction that crosses the page
        // end; the continuation's block takes it.
        if (crosses && cross && (at > b.uRunStart || b.bStubPlaced))
            return EndAcrossPage(b, at, at, endMatcher);
        if (instr) {
            const bool atPageEnd = PageOffset(at) + instr->uLength == PAGE_SIZE;
            const u8 mode = (u8)(b.uMode | ((instr->uLock & 0xF0) ? RE_SMODE_PREFIXED : 0));
            matcher = ReStubTableLookup(instr, mode);
            if (matcher && !matcher->pType)
                MON_ABORT("ReStubEndsBlock: stub type %u has NULL prototype", 0u);
            // Kinds whose bodies are not built end the block in the generic
            // exit, as an instruction without a kind does.
            if (matcher && ((!matcher->pType->pProto && !IsSysctlSite(matcher->pType->uType)) ||
                            (atPageEnd && !(matcher->pType->uFlags & RE_STUB_ENDS_BLOCK))))
                matcher = nullptr;
            else if (!matcher && (instr->uReAttributes & ATTR_RUNS_UNCHANGED) &&
                     !(instr->uReAttributes & ATTR_NEVER_UNCHANGED)) {
                // A plain instruction at the page end: the block goes on at
                // the next page when it may.
                if (atPageEnd && cross)
                    return EndAcrossPage(b, at + instr->uLength, at + instr->uLength, endMatcher);
                copy = !atPageEnd;
            }
        } else {
            placeholder.uAddress = at;
            placeholder.uLength = 0;
            instr = &placeholder;
        }
        if (copy) {
            at += instr->uLength;
            continue;
        }
        if (!matcher)
            matcher = ReStubGetUnsafeMatcherByMode(b.uMode);
        if (!matcher)
            MON_ABORT("ReStubEndsBlock: stub type is NULL");
        u32 status = FlushRun(b, at);
        if (status)
            return status;
        status = ReCheckAndPlaceStub(block, matcher, instr);
        if (status)
            return status;
        if (b.bStubPlaced)
            block->HasStubs = 1;
        b.bStubPlaced = true;
        const u64 after = at + instr->uLength;
        if (matcher->pType->uFlags & RE_STUB_ENDS_BLOCK) {
            *endMatcher = matcher;
            *next = after;
            if (block->Kind == RE_EXIT_UNDEF)
                block->Kind = RE_EXIT_INT;
            ReFinishBlock(block, nullptr, (u16)(after - address));
            return 0;
        }
        b.uRunStart = after;
        at = after;
    }
}

ReCodePage* ReFinishBlock(ReBlock* block, ReCodePage* nextPage, u16 length)
{
    block->GuestLength = length;
    block->Checksum = (u16)ReChecksumGuest(block->GuestStart, length);
    if (ListIsEmpty(&block->Recov.RecovList) || block->CacheStart == RE_NO_CACHE_START)
        MON_ABORT("PANIC@10.21 %#p", block);
    if (nextPage)
        MON_ABORT("PANIC@10.22");
    if (length)
        ReMarkTranslated(block->CodePage, block->GuestStart, block->GuestStart + length - 1);
    RePageProtect(block->CodePage);
    block->CodePage->WriteCount = 0;
    ReRelinkIncoming(block);
    return nextPage;
}

} // namespace Mon
