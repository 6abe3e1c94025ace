// The translation lookup: the block that translates the guest instruction
// at a linear address, found or built (along the fall-through paths of
// conditional jumps), with the full-cache and 16-bit window recoveries.
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Dc/Dc.h"
#include "Re/ReBlock.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReFrames.h"
#include "Re/ReMode.h"
#include "Re/ReStub.h"
#include "Re/ReStubIndirect.h"
#include "Re/ReStubHiMem.h"
#include "Re/ReStubMatch.h"
#include "Re/ReTranslator.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Re\\ReLookup"

namespace Mon {

namespace {

constexpr u64 NO_ADDRESS = 0xFFFFFFFF;

u64 CodeBase()
{
    const CaMode* mode = CaCurrentMode();
    return mode ? mode->Key.uCodeBase : 0;
}

// The instruction boundaries of a block, decoded from its start: 1 when
// `ip` is one, 0 when it is not; 2 when decoding passed the block's end
// without landing on it (its bytes changed unseen).
u32 IsBoundary(const ReBlock* b, u64 ip)
{
    const u64 end = b->GuestStart + b->GuestLength;
    for (u64 at = b->GuestStart; at < end;) {
        if (at == ip)
            return 1;
        if (at > ip)
            return 0;
        DcInstruction* instr = nullptr;
        const u32 status = DcDecodeInstruction(at, &instr, 0, DC_FETCH_GUEST, 0);
        if (status != DC_STATUS_DECODED && status != DC_STATUS_RESOLVED)
            return 2;
        at += instr->uLength;
        if (at > end)
            return 2;
    }
    return 2;
}

// The cache address of `ip` inside block `b`; NO_ADDRESS when none.
u64 InsideAddress(ReBlock* b, u64 ip)
{
    if (!b->HasStubs)
        return b->CacheStart + (ip - b->GuestStart);
    const u32 eip = (u32)(ip - CodeBase());
    const ReRecovEntry* e = ReRecovFindEntry(&b->Recov.RecovList, b->IbDestStub, eip);
    if (!e)
        MON_ABORT("PANIC@10.13");
    const u32 startEip = (u32)(b->GuestStart - CodeBase());
    if (e->GuestAddress < startEip || (e->Kind != RE_KIND_GUEST_CODE && e->GuestAddress != eip))
        MON_ABORT("PANIC@10.13 (%llx %llx %x) %llx(%llx) %d", (unsigned long long)e->GuestAddress,
                  (unsigned long long)startEip, b->GuestLength, (unsigned long long)ip, (unsigned long long)eip,
                  e->Kind);
    return g_ReTranslator.Cache.uMonBase + e->CacheOffset + (eip - e->GuestAddress);
}

enum Found : u32 { FOUND_BLOCK, FOUND_RETRY };

// An entry inside a translated block: an alias when `ip` is one of its
// instruction boundaries, else a block of its own.
Found EnterInside(ReCodePage* page, u64 ip, ReBlock** out, u64* address)
{
    for (ListLink* l = page->Blocks.pNext; l != &page->Blocks; l = l->pNext) {
        ReBlock* c = LIST_ELEMENT(l, ReBlock, CodePageLink);
        if (c->Kind == RE_BLOCK_ALIAS || !ReBlockHasCode(c) || !(c->GuestStart < ip && ip < c->GuestStart + c->GuestLength))
            continue;
        const u32 boundary = IsBoundary(c, ip);
        if (boundary == 2) {
            // The guest changed the bytes without the watch seeing it: the
            // page's translations go and are made again.
            ReInvalidateRange(page, RE_INVALIDATE_DELETE);
            return FOUND_RETRY;
        }
        if (boundary == 0)
            break;
        const u64 at = InsideAddress(c, ip);
        if (at == NO_ADDRESS)
            MON_ABORT("PANIC@10.18");
        *address = at;
        ReBlock* alias = ReGetOrCreateBlock(page, ip);
        alias->Kind = RE_BLOCK_ALIAS;
        alias->CacheStart = at;
        ListInsertHead(&c->Aliases, &alias->AliasLink);
        ReRelinkIncoming(c);
        *out = alias;
        return FOUND_BLOCK;
    }
    *out = ReGetOrCreateBlock(page, ip);
    return FOUND_BLOCK;
}

bool EndsInJcc(const ReStubMatcher* m)
{
    return m && (m->pType->uType == RE_SPROTO_TYPE_JMPCC || m->pType->uType == RE_SPROTO_TYPE_JMP16CC);
}

// Translates `first` and, while blocks end in conditional jumps, the
// blocks their fall-through paths reach; 0 or the allocator's status.
u32 TranslateChain(ReBlock* first)
{
    ReBlock* current = first;
    for (;;) {
        const ReStubMatcher* matcher = nullptr;
        u64 next = NO_ADDRESS;
        const u32 status = ReStubEndsBlock(current->GuestStart, current, &matcher, &next);
        if (status) {
            if (current != first)
                ReInvalidateBlock(current, RE_INVALIDATE_DELETE);
            ReInvalidateBlock(first, RE_INVALIDATE_DELETE);
            return status;
        }
        if (!EndsInJcc(matcher))
            break;
        if (next == NO_ADDRESS)
            MON_ABORT("PANIC@10.2");
        ReLinkBlock(current);
        ReCodePage* page = (next & ~(u64)(PAGE_SIZE - 1)) == current->CodePage->LinearPage
                               ? current->CodePage
                               : ReLookupCodePage(15, next, 0, nullptr);
        if (!page)
            break;
        current = ReGetOrCreateBlock(page, next);
        if (ReBlockHasCode(current) || current->Kind == RE_BLOCK_ALIAS)
            break;
    }
    if (!ReBlockHasCode(first))
        MON_ABORT("PANIC@10.19");
    return 0;
}

// The place of a block's jmp.idest: in front of its code when it has
// none yet; 0, or the cache allocator's status.
u32 PlaceIbDest(ReBlock* b)
{
    const ReStubMatcher* m = ReStubGetIbDestMatcher();
    DcInstruction first{};
    first.uAddress = b->GuestStart;
    const ReStubPlaceCtx ctx{b, b->GuestStart, b->CacheStart, ReBlockMode(b)};
    return ReStubPlace(m->pType, &first, &ctx, nullptr, nullptr);
}

// A missed indirect target made reachable through the cache: its block,
// with a jmp.idest, entered into the target's slot. 0 with a null block
// when the target is no block start of its own (an address inside a
// translated block): the ordinary lookup takes it.
u32 TranslateIbTarget(u64 ip, ReBlock** out)
{
    *out = nullptr;
    ReCodePage* page = ReLookupCodePage(11, ip, 1, nullptr);
    if (!page)
        return 0;
    ReBlock* b = ReFindBlock(page, ip, 0);
    if (!b && ReTestTranslated(page, ip, ip + 1))
        return 0;
    if (!b)
        b = ReGetOrCreateBlock(page, ip);
    if (b->Kind == RE_BLOCK_ALIAS)
        return 0;
    if (!ReBlockHasCode(b)) {
        if (b->IbDestStub)
            MON_ABORT("Block 0x%x has no code but has prefix 0x%x", (u32)b->GuestStart, (u32)b->IbDestStub);
        u32 status = PlaceIbDest(b);
        if (status) {
            ReInvalidateBlock(b, RE_INVALIDATE_DELETE);
            return status;
        }
        status = TranslateChain(b);
        if (status)
            return status;
        if (!ReBlockHasCode(b))
            MON_ABORT("RE_PANIC@1.14");
        ReStubIbDestSetTarget(b);
    } else if (!b->IbDestStub) {
        const u32 status = PlaceIbDest(b);
        if (status)
            return status;
        ReStubIbDestSetTarget(b);
    }
    ReSetIBCacheValue(reinterpret_cast<u32*>(g_ReTranslator.m_pIbCache), ip, (u32)ReCacheGuestSide(b->IbDestStub));
    *out = b;
    return 0;
}

} // namespace

u32 ReTranslateIbTarget(u64 ip, ReBlock** block) { return TranslateIbTarget(ip, block); }

ReBlock* ReGetTranslation(u32 ip, u64* out)
{
    bool flushed = false, moved16 = false;
    for (;;) {
        *out = 0;
        RE_TRANSLATOR& t = g_ReTranslator;
        const u64 pending = t.m_uIbPendingTarget;
        t.m_uIbPendingTarget = 0;
        if (pending && t.m_pIbCache) {
            u32* cache = reinterpret_cast<u32*>(t.m_pIbCache);
            ReValidateIbSlot(cache, CodeBase() + pending);
            ReBlock* target = nullptr;
            const u32 status = CodeBase() + (u32)pending == ip ? TranslateIbTarget(ip, &target) : 0;
            if (target) {
                *out = target->CacheStart;
                return target;
            }
            if (status == RE_CACHE_FULL && !flushed) {
                flushed = true;
                ReFlushAll(0);
                continue;
            }
            if (status == RE_CACHE_FULL)
                MON_ABORT("RE_PANIC@1.1: Overflow after cleanup");
            if (status && status != RE_CACHE_MOVED_LENT && status != RE_CACHE_MOVED_64K)
                MON_ABORT("PANIC@10.20 %#x", status);
            if (status)
                continue;
        }
        // Without a code page the emulation of the instruction meets the
        // guest's fault itself.
        ReCodePage* page = ReLookupCodePage(12, ip, 1, nullptr);
        if (!page)
            return nullptr;
        ReBlock* block = nullptr;
        if (ReTestTranslated(page, ip, ip + 1)) {
            block = ReFindBlock(page, ip, 0);
            if (!block && EnterInside(page, ip, &block, out) == FOUND_RETRY)
                continue;
        } else {
            block = ReFindBlock(page, ip, 1);
            if (!block)
                block = ReGetOrCreateBlock(page, ip);
        }
        if (block->Kind == RE_BLOCK_ALIAS) {
            if (!ReBlockHasCode(block))
                MON_ABORT("PANIC@10.26");
            *out = block->CacheStart;
            return block;
        }
        u32 status = 0;
        if (ReBlockHasCode(block))
            ReRelinkIncoming(block);
        else
            status = TranslateChain(block);
        switch (status) {
        case RE_CACHE_OK:
            if (*out == 0)
                *out = block->CacheStart;
            return block;
        case RE_CACHE_MOVED_LENT:
            continue;
        case RE_CACHE_MOVED_64K:
            if (moved16)
                MON_ABORT("RE_PANIC@1.2: 16-bit overflow after previous 16-bit overflow");
            moved16 = true;
            continue;
        case RE_CACHE_FULL:
            if (flushed)
                MON_ABORT("RE_PANIC@1.1: Overflow after cleanup");
            flushed = true;
            ReFlushAll(0);
            continue;
        default:
            MON_ABORT("PANIC@10.20 %#x", status);
        }
    }
}

u64 ReCacheSegmentBase(u64 monAddress) { return ReCacheGuestSide(monAddress) & ~(u64)0xFFFF; }

void ReDumpBlockExit(const ReBlock*) {}

// --- invalidation -------------------------------------------------------------------

void ReInvalidateRange(ReCodePage* r, u32 mode)
{
    if (mode == RE_INVALIDATE_UNMAP) {
        ReCodePageDetachAll(r);
        r->InUse = 0;
        if (!r->Valid)
            return;
        r->Valid = 0;
        for (ListLink* l = r->Blocks.pNext; l != &r->Blocks; l = l->pNext) {
            ReBlock* b = LIST_ELEMENT(l, ReBlock, CodePageLink);
            if (b->Kind != RE_BLOCK_ALIAS)
                ReInvalidateBlock(b, RE_INVALIDATE_UNMAP);
        }
        ReStatIncEnv(RE_ENV_PAGES_UNMAPPED);
        return;
    }
    if (mode != RE_INVALIDATE_DELETE)
        return;
    // Aliases go with their containers: the container is taken first.
    for (;;) {
        ReBlock* victim = nullptr;
        for (ListLink* l = r->Blocks.pNext; l != &r->Blocks && !victim; l = l->pNext) {
            ReBlock* b = LIST_ELEMENT(l, ReBlock, CodePageLink);
            if (b->Kind != RE_BLOCK_ALIAS)
                victim = b;
        }
        if (!victim)
            break;
        ReInvalidateBlock(victim, RE_INVALIDATE_DELETE);
    }
    ReFreeCodePage(r);
}

u32 ReValidatePage(ReCodePage* r)
{
    if (r->Valid)
        MON_ABORT("PANIC@5.10 (0x%x, 0x%x)", r->PhysPage, (u32)r->LinearPage);
    // Blocks do not cross pages, so a page's blocks are all its own.
    for (ListLink* l = r->Blocks.pNext; l != &r->Blocks; l = l->pNext) {
        const ReBlock* b = LIST_ELEMENT(l, ReBlock, CodePageLink);
        if (b->Kind == RE_BLOCK_ALIAS || !ReBlockHasCode(b))
            continue;
        if (b->Checksum != (u16)ReChecksumGuest(b->GuestStart, b->GuestLength)) {
            ReInvalidateRange(r, RE_INVALIDATE_DELETE);
            return 0;
        }
    }
    r->Valid = 1;
    const u8 mode = (u8)ReGetModeCode(r->Mode);
    for (ListLink* l = r->Blocks.pNext; l != &r->Blocks; l = l->pNext) {
        ReBlock* b = LIST_ELEMENT(l, ReBlock, CodePageLink);
        if (b->Kind == RE_BLOCK_ALIAS || !ReBlockHasCode(b))
            continue;
        ReStatIncEnv(RE_ENV_BLOCKS_MAPPED);
        if (b->IbDestStub)
            MON_ABORT("PANIC@10.28(#%p, #%p, #%p", (void*)(uptr)b->GuestStart, (void*)(uptr)b->CacheStart,
                      (void*)(uptr)b->IbDestStub);
        for (uptr e = b->Incoming; (e & 3) != RE_LINK_END;) {
            ReBlock* s = reinterpret_cast<ReBlock*>(e & ~(uptr)3);
            const u32 slot = (u32)(e & 3);
            e = s->aExitNext[slot];
            if (ReBlockHasCode(s) && s->CodePage != r && s->CodePage->Valid &&
                ReCanLink(mode, s->CacheStart, b->CacheStart))
                ReStubLinkExit(s, slot, b->CacheStart);
        }
    }
    ReStatIncEnv(RE_ENV_PAGES_MAPPED);
    return 1;
}

void ReFlushAll(u32 partial)
{
    RE_TRANSLATOR& t = g_ReTranslator;
    if (!t.m_bReInitialized)
        return;
    if (t.m_bOpt)
        t.m_uLastSysTarget = NO_ADDRESS;
    if (partial)
        MON_ABORT("Not used for now");
    ReStatIncEnv(RE_ENV_INV_TOTAL);
    // The guest's pages leave the window before the cache's come back.
    ReUnmapAllWindowPages();
    ReCacheReset();
    ReFreeAllCodePages();
    ReFreeAllBlocks();
    ReHiMemSitesOnFlush();
    t.m_uIbPendingTarget = 0;
    ReStartCache();
    if (t.m_pIbCache)
        ReIbCacheClear(reinterpret_cast<u32*>(t.m_pIbCache));
}

} // namespace Mon
