// Block records, the per-page block hash, and the incoming-link lists that
// let linked exits jump straight into a block while the block can be found
// again when it gets code, moves or goes away.
#include "Re/ReBlock.h"
#include "Ca/CaMode.h"
#include "Diag.h"
#include "Re/ReCache.h"
#include "Re/ReCodePage.h"
#include "Re/ReStub.h"
#include "Re/ReTranslator.h"
#include "Std/Runtime.h"

// Two exits that jump to the same block are chained through their own aExitNext slots, starting at
// the target's Incoming and ending in a tagged pointer back to the target. An exit is registered
// even while its target has no code. Once the target gets code, ReRelinkIncoming walks the chain
// and patches the waiting stubs. Deleting undoes this in both directions before the record is
// freed, and unmapping unpatches only exits from other pages but leaves the chain whole. The
// indirect-branch cache is a second way into a block, so both removal paths clean it too.
#define MON_SOURCE_FILE "Re\\ReBlock"

namespace Mon {

namespace {

// The same value as RE_NO_CACHE_START, so the CacheStart of a block without code also counts as no
// address in ReCanLink.
constexpr u64 NO_ADDRESS = 0xFFFFFFFF;
constexpr u32 HASH_MASK = RE_BLOCK_HASH_BUCKETS - 1;

// The low two bits carry the slot, so block records must be at least 4-byte aligned.
ReBlock* BlockOf(uptr element) { return reinterpret_cast<ReBlock*>(element & ~(uptr)3); }
u32 SlotOf(uptr element) { return (u32)(element & 3); }
uptr Element(ReBlock* b, u32 slot) { return (uptr)b | slot; }

// Runs through Recov.pfnRelease with the block's RecovList, and deletes the whole block that
// contains it.
void ReleaseBlock(ListLink* recovList)
{
    ReInvalidateBlock(LIST_ELEMENT(recovList, ReBlock, Recov.RecovList), RE_INVALIDATE_DELETE);
}

ListLink* Bucket(ReCodePage* page, u64 address) { return &page->BlockHash[address & HASH_MASK]; }

} // namespace

u8 ReBlockMode(const ReBlock* b) { return (u8)ReGetModeCode(b->CodePage->Mode); }

// The offset into the cache stays the same; only the base is exchanged.
u64 ReCacheGuestSide(u64 monAddress)
{
    const ReCacheState& c = g_ReTranslator.Cache;
    return monAddress - c.uMonBase + c.uGuestBase;
}

// With skipAlias set, an alias at the same address is passed over and the search goes on, since
// the real block may sit further down the chain. A hit reorders the bucket, so a lookup also
// writes to the page's lists.
ReBlock* ReFindBlock(ReCodePage* page, u64 address, u32 skipAlias)
{
    ListLink* head = Bucket(page, address);
    for (ListLink* l = head->pNext; l != head; l = l->pNext) {
        ReBlock* b = LIST_ELEMENT(l, ReBlock, HashLink);
        if (b->GuestStart != address || (skipAlias && b->Kind == RE_BLOCK_ALIAS))
            continue;
        // One place towards the head, so that busy blocks drift forward.
        if (l->pPrev != head) {
            ListLink* before = l->pPrev;
            ListRemove(l);
            // before->pPrev may be the list head itself, which puts l first.
            ListInsertAfter(before->pPrev, l);
        }
        return b;
    }
    return nullptr;
}

// A new block is entered in the page and hash lists at once, without code and with kind
// RE_EXIT_UNDEF. The kind must be set before any of its exits is registered, or ReRegisterExit
// aborts.
ReBlock* ReGetOrCreateBlock(ReCodePage* page, u64 address)
{
    if (ReBlock* b = ReFindBlock(page, address, 1))
        return b;
    ReBlock* b = static_cast<ReBlock*>(ReTrackedAlloc(&g_ReTranslator.m_Blocks));
    ReStatIncEnv(RE_ENV_BLOCKS_CREATED);
    // An empty list is the block's own address tagged with 2, never 0. This lets aExitNext use 0
    // for "not registered" even when an exit is last in its list.
    b->Incoming = Element(b, RE_LINK_END);
    b->aExitNext[0] = b->aExitNext[1] = 0;
    b->ExitStub = nullptr;
    b->IbDestStub = 0;
    b->CacheStart = RE_NO_CACHE_START;
    b->pCr3Stamp = NO_ADDRESS;
    ListInit(&b->CrStampLink);
    ListInit(&b->Recov.RecovList);
    b->Recov.pfnRelease = ReleaseBlock;
    ListInit(&b->Aliases);
    ListInit(&b->AliasLink);
    ListInit(&b->SpillLink);
    b->Kind = RE_EXIT_UNDEF;
    b->HasStubs = 0;
    b->Checksum = 0;
    b->GuestLength = 0;
    b->aExitTarget[0] = b->aExitTarget[1] = NO_ADDRESS;
    b->GuestStart = address;
    b->CodePage = page;
    ListInsertHead(&page->Blocks, &b->CodePageLink);
    ListInsertHead(Bucket(page, address), &b->HashLink);
    return b;
}

// --- linking ------------------------------------------------------------------

u32 ReCanLink(u8 mode, u64 from, u64 to)
{
    if (from == NO_ADDRESS || to == NO_ADDRESS)
        return 0;
    if ((mode & 0xA) == 0xA)
        return 1;
    // Such a jump must stay within one 64 KB stretch of the cache as the guest sees it: guest
    // sides 0x1FFF0 and 0x20010 give 1 and 2, so they are not linked.
    if ((mode & 0x5) == 0x5)
        return (ReCacheGuestSide(from) >> 16) == (ReCacheGuestSide(to) >> 16);
    MON_ABORT("PANIC@10.7 0x%x", mode);
}

namespace {

void LogLink(const char* what, ReBlock* b)
{
    OutputToLog(0, "%s 0x%p 0x%x, 0x%x 0x%x %u", what, b, (u32)b->GuestStart, (u32)(uptr)b->CodePage,
                b->CodePage->PhysPage, b->CodePage->Global);
}

} // namespace

// Pushes the exit at the front of the target's incoming list. On a page that is not valid the slot
// stays 0. A slot already in use is left as it is, and in debug mode its list is followed to the
// end to check that it belongs to the same target.
void ReRegisterExit(ReBlock* b, ReBlock* target, u8 slot)
{
    if (b->aExitNext[slot] == 0) {
        if (b->Kind == RE_EXIT_UNDEF)
            MON_ABORT("undef block type");
        if (b->CodePage->Valid) {
            b->aExitNext[slot] = target->Incoming;
            target->Incoming = Element(b, slot);
        }
        return;
    }
    if (!g_ReTranslator.m_bDebug)
        return;
    uptr e = b->aExitNext[slot];
    while (SlotOf(e) != RE_LINK_END) {
        ReBlock* r = BlockOf(e);
        if (r->Kind == RE_EXIT_UNDEF)
            MON_ABORT("RE_PANIC@1.3(0x%p, 0x%x, 0x%x)", r, (u32)r->GuestStart, (u32)r->CacheStart);
        e = r->aExitNext[SlotOf(e)];
    }
    ReBlock* owner = BlockOf(e);
    if (owner != target) {
        LogLink("Try to link", b);
        LogLink("Was", owner);
        LogLink("Now", target);
        MON_ABORT("RE_PANIC@1.4");
    }
}

void ReRelinkIncoming(ReBlock* t)
{
    if (!ReBlockHasCode(t))
        MON_ABORT("ReLinkBlock: block [addr=0x%x] has no code", (u32)t->GuestStart);
    const u8 mode = ReBlockMode(t);
    for (uptr e = t->Incoming; SlotOf(e) != RE_LINK_END;) {
        ReBlock* r = BlockOf(e);
        const u32 slot = SlotOf(e);
        // The successor is read before the stub is touched.
        e = r->aExitNext[slot];
        if (ReBlockHasCode(r) && t->CodePage->Valid && ReCanLink(mode, r->CacheStart, t->CacheStart))
            ReStubLinkExit(r, slot, t->CacheStart);
    }
}

// Takes a conditional block with neither branch linked, links each branch whose target already has
// code, and then lets the exits waiting for this block jump to it.
void ReLinkBlock(ReBlock* b)
{
    if (b->Kind != RE_EXIT_JCC_00)
        MON_ABORT("PANIC@10.5(%#x)", b->Kind);
    u32 linked = 0;
    for (u8 slot = 0; slot < 2; slot++) {
        const u64 address = b->aExitTarget[slot];
        ReCodePage* page = (address & ~(u64)(PAGE_SIZE - 1)) == b->CodePage->LinearPage
                               ? b->CodePage
                               : ReLookupCodePage(16, address, 1, nullptr);
        if (!page)
            continue;
        ReBlock* t = ReGetOrCreateBlock(page, address);
        if (ReBlockHasCode(t) && page->Valid && ReBlockHasCode(b) &&
            ReCanLink(ReBlockMode(b), b->ExitStub ? (u64)(uptr)b->ExitStub : NO_ADDRESS, t->CacheStart)) {
            ReStubLinkExit(b, slot, t->CacheStart);
            // Bit 1 stands for slot 0 and bit 0 for slot 1, matching the digits of the kinds: only
            // the taken branch linked gives 1 + 2 = RE_EXIT_JCC_10, both give 1 + 3 =
            // RE_EXIT_JCC_11.
            linked |= slot == 0 ? 2 : 1;
        }
        // Done for an unlinked exit as well, so that the target's own ReRelinkIncoming can find it
        // later.
        ReRegisterExit(b, t, slot);
    }
    // The switches above moved Kind along; it ends as the linked slots say.
    b->Kind = RE_EXIT_JCC_00 + linked;
    ReRelinkIncoming(b);
}

// Returns 0 only when the target address has no code page; 1 does not promise that the exit was
// entered in a list.
u32 ReAddExitLink(ReBlock* b, u64 address, u8 slot)
{
    ReCodePage* page = (address & ~(u64)(PAGE_SIZE - 1)) == b->CodePage->LinearPage
                           ? b->CodePage
                           : ReLookupCodePage(13, address, 1, nullptr);
    if (!page)
        return 0;
    ReRegisterExit(b, ReGetOrCreateBlock(page, address), slot);
    return 1;
}

u32 ReAddExitLinkToBlock(ReBlock* b, ReBlock* target, u8 slot)
{
    if (b->aExitNext[slot] != 0)
        return 0;
    ReRegisterExit(b, target, slot);
    return 1;
}

// --- the indirect-branch cache ---------------------------------------------------

namespace {

u32 MissTarget() { return (u32)ReCacheGuestSide((u64)(uptr)g_ReTranslator.m_pIbMissStub); }

// Each of the 0x10000 low offsets has a pair of entries: with code base 0, linear 0x12345 gives
// offset 0x2345 and index 0x468A. Addresses 64 KB apart share a pair.
u32* IbSlot(u32* cache, u64 linear)
{
    const CaMode* mode = CaCurrentMode();
    const u32 eip = (u32)(linear - (mode ? mode->Key.uCodeBase : 0));
    return cache + (eip & 0xFFFF) * 2;
}

} // namespace

void ReIbCacheClear(u32* cache)
{
    const u32 miss = MissTarget();
    // 0x10000 pairs make 0x20000 entries; each starts at the miss stub.
    for (u32 i = 0; i < 0x20000; i++)
        cache[i] = miss;
}

void ReSetIBCacheValue(u32* cache, u64 linear, u32 value)
{
    u32* slot = IbSlot(cache, linear);
    if (slot[0] == value || slot[1] == value)
        return;
    const ReCacheState& c = g_ReTranslator.Cache;
    if (value >= c.uGuestBase + ReGetCacheSize())
        MON_ABORT("Error in ReSetIBCacheValue: wrong val = 0x%x", value);
    // The newest target goes first and the older one moves back: a pair (A, B) that receives C
    // becomes (C, A), and B is dropped.
    slot[1] = slot[0];
    slot[0] = value;
}

// --- removal ----------------------------------------------------------------------

void ReBlockDropIbDest(ReBlock* b)
{
    if (!b->IbDestStub)
        return;
    // The cache entry goes before the stub is freed below, or an indirect branch could still jump
    // into freed cache space.
    if (u32* cache = reinterpret_cast<u32*>(g_ReTranslator.m_pIbCache)) {
        u32* slot = IbSlot(cache, b->GuestStart);
        const u32 own = (u32)ReCacheGuestSide(b->IbDestStub);
        if (slot[0] == own)
            slot[0] = MissTarget();
        else if (slot[1] == own)
            slot[0] = slot[1] = MissTarget();
    }
    if (!ListIsEmpty(&b->CrStampLink)) {
        ListRemove(&b->CrStampLink);
        ListInit(&b->CrStampLink);
    }
    ReCacheFreeEntry(ReRecovFindBlock(b->IbDestStub));
    b->IbDestStub = 0;
}

namespace {

// Searches the bucket rather than unlinking blindly, so a block missing from its page's hash
// aborts; next serves only the message.
void HashRemove(ReBlock* b, ReCodePage* page, ReCodePage* next)
{
    ListLink* head = Bucket(page, b->GuestStart);
    for (ListLink* l = head->pNext; l != head; l = l->pNext)
        if (l == &b->HashLink) {
            ListRemove(l);
            return;
        }
    MON_ABORT("0x%p 0x%p 0x%x 0x%p 0x%x", b, page, (u32)page->LinearPage, next,
              next ? (u32)next->LinearPage : 0xFFFFFFFF);
}

void FreeRecord(ReBlock* b) { ReTrackedFree(&g_ReTranslator.m_Blocks, b); }

// Takes (b, slot) out of its target's incoming list.
void Unregister(ReBlock* b, u32 slot)
{
    // The first walk finds the target, since only the list's end names it; the second starts at
    // that target and finds the link that points to this exit.
    uptr e = b->aExitNext[slot];
    while (SlotOf(e) != RE_LINK_END) {
        ReBlock* r = BlockOf(e);
        if (r->Kind == RE_EXIT_UNDEF) {
            OutputToLog(2, "Undef block[ptr = 0x%x addr=0x%x code=0x%x] is in block [ptr=0x%x addr=0x%x] linking list",
                        (u32)(uptr)r, (u32)r->GuestStart, (u32)r->CacheStart, (u32)(uptr)b, (u32)b->GuestStart);
            MON_ABORT("RE_PANIC@5.9");
        }
        e = r->aExitNext[SlotOf(e)];
    }
    ReBlock* target = BlockOf(e);
    const uptr me = Element(b, slot);
    // Pointing at the link itself makes the list head and a slot inside another block the same
    // case.
    uptr* at = &target->Incoming;
    while (*at != me && SlotOf(*at) != RE_LINK_END)
        at = &BlockOf(*at)->aExitNext[SlotOf(*at)];
    // A consistent list always holds it; a missing element is left alone.
    if (*at == me)
        *at = b->aExitNext[slot];
    b->aExitNext[slot] = 0;
}

// The remembered system-call target must not outlive the code it points to.
void ClearFastSysEntry(const ReBlock* b)
{
    if (g_ReTranslator.m_bOpt && ReBlockHasCode(b) && g_ReTranslator.m_uLastSysTarget == ReCacheGuestSide(b->CacheStart))
        g_ReTranslator.m_uLastSysTarget = NO_ADDRESS;
}

} // namespace

void ReDeleteBlock(ReBlock* b)
{
    ReCodePage* page = b->CodePage;
    ReCodePage* next = page->NextPage;
    if (b->Kind == RE_BLOCK_ALIAS)
        MON_ABORT("PANIC@10.23");
    // The block runs into the next page; when the last such block leaves, the two pages are no
    // longer tied together.
    if (!ListIsEmpty(&b->SpillLink)) {
        if (!next)
            MON_ABORT("PANIC@5.15 (%p %p)", b, page);
        bool listed = false;
        for (ListLink* l = next->SpillBlocks.pNext; l != &next->SpillBlocks; l = l->pNext)
            listed |= l == &b->SpillLink;
        if (!listed)
            MON_ABORT("PANIC@5.11 (%p %p %p)", b, page, next);
        ListRemove(&b->SpillLink);
        if (ListIsEmpty(&next->SpillBlocks))
            page->NextPage = nullptr;
    }
    ReStatIncEnv(RE_ENV_BLOCKS_DELETED);
    if (ListIsEmpty(&b->CodePageLink) || ListIsPoisoned(&b->CodePageLink))
        MON_ABORT("RE_PANIC@5.8(%#x, %#x)", (u32)(uptr)b, (u32)b->GuestStart);
    ListRemove(&b->CodePageLink);
    ListInit(&b->CodePageLink);
    ReBlockDropIbDest(b);
    for (uptr e = b->Incoming; SlotOf(e) != RE_LINK_END;) {
        ReBlock* s = BlockOf(e);
        const u32 slot = SlotOf(e);
        e = s->aExitNext[slot];
        // A block that jumps to itself needs no patch, as its code goes away as well. Its slot is
        // still cleared, so the Unregister loop below skips it.
        if (s != b && ReBlockHasCode(s))
            ReStubUnlinkExit(s, slot, b->GuestStart);
        s->aExitNext[slot] = 0;
    }
    b->Incoming = Element(b, RE_LINK_END);
    for (u32 slot = 0; slot < 2; slot++)
        if (b->aExitNext[slot])
            Unregister(b, slot);
    HashRemove(b, page, next);
    // Aliases have no life without their container. They are taken apart here by hand because
    // ReDeleteBlock aborts on an alias.
    while (!ListIsEmpty(&b->Aliases)) {
        ReBlock* a = LIST_ELEMENT(b->Aliases.pNext, ReBlock, AliasLink);
        ListRemove(&a->AliasLink);
        HashRemove(a, page, next);
        ListRemove(&a->CodePageLink);
        FreeRecord(a);
    }
    // Ends only because freeing an entry takes it off RecovList.
    while (!ListIsEmpty(&b->Recov.RecovList))
        ReCacheFreeEntry(LIST_ELEMENT(b->Recov.RecovList.pNext, ReRecovEntry, BlockLink));
    FreeRecord(b);
}

// RE_INVALIDATE_DELETE destroys the record, so b must not be used afterwards. RE_INVALIDATE_UNMAP
// keeps the record, its code and its hash entry; other modes only forget the system-call target.
void ReInvalidateBlock(ReBlock* b, u32 mode)
{
    ClearFastSysEntry(b);
    if (mode == RE_INVALIDATE_DELETE) {
        ReDeleteBlock(b);
        return;
    }
    if (mode != RE_INVALIDATE_UNMAP)
        return;
    ReStatIncEnv(RE_ENV_BLOCKS_UNMAPPED);
    if (b->Kind == RE_BLOCK_ALIAS)
        MON_ABORT("PANIC@10.24");
    if (ListIsEmpty(&b->CodePageLink))
        MON_ABORT("RE_PANIC@NO_NUM");
    ReBlockDropIbDest(b);
    for (uptr e = b->Incoming; SlotOf(e) != RE_LINK_END;) {
        ReBlock* s = BlockOf(e);
        const u32 slot = SlotOf(e);
        e = s->aExitNext[slot];
        // Exits on the same page keep their direct jumps. The others return to their unlinked form
        // but stay registered, so a later ReRelinkIncoming can link them again.
        if (s->CodePage != b->CodePage && ReBlockHasCode(s))
            ReStubUnlinkExit(s, slot, b->GuestStart);
    }
}

// Releases the records alone: page lists, hash buckets and incoming lists are not updated and must
// not be walked afterwards.
void ReFreeAllBlocks()
{
    ListLink* live = &g_ReTranslator.m_Blocks.Live;
    while (!ListIsEmpty(live))
        FreeRecord(LIST_ELEMENT(live->pNext, ReBlock, PoolLink));
}

} // namespace Mon
