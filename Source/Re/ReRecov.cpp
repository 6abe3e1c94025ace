/*
 * Turns an address in the translation cache back into the guest instruction it stands for. The
 * lookup finds the cache page and granule of the address and picks the entry whose piece covers
 * it; a miss there aborts instead of returning null. Recovery then either maps the byte at the
 * same offset or sets RIP to the entry's guest address and lets the stub's prototype roll the
 * state. Lookups work on monitor-side addresses, while recovery takes guest-side ones and converts
 * them first.
 */
#include "Re/ReRecov.h"
#include "Diag.h"
#include "Core/MonStateShare.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Vcpu/RegsVTable.h"
#include "Re/ReCache.h"
#include "Re/ReShare.h"
#include "Re/ReStat.h"
#include "Re/ReTranslatorState.h"

#define MON_SOURCE_FILE "Re\\ReRecov"

namespace Mon {

namespace {

const ReStubType* Descriptor(u32 kind)
{
    const ReRecovTable* table = g_ReTranslator.m_pRecovTable;
    return table && kind < RE_STUB_KINDS ? table->apStubs[kind] : nullptr;
}

// Copied guest code passes without a descriptor; other kinds need one in the recovery table.
bool KindValid(u32 kind) { return kind == RE_KIND_GUEST_CODE || Descriptor(kind); }

ReRecovEntry* SearchGranule(ListLink* list, u32 granule, u64 address, u32 offset)
{
    for (ListLink* l = list->pNext; l != list; l = l->pNext) {
        ReRecovEntry* e = LIST_ELEMENT(l, ReRecovEntry, GranuleLink);
        if (!KindValid(e->Kind))
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@15.3 (%p %x %p %x %x %p)", e, granule,
                     (void*)(uptr)(g_ReTranslator.Cache.uMonBase + e->CacheOffset), e->Length, e->Kind,
                     (void*)(uptr)address);
        // The unsigned difference also rejects entries that start above the address: offset 0x100
        // against a start of 0x120 wraps to 0xFFFFFFE0, more than a u16 length can reach.
        if (offset - e->CacheOffset < e->Length)
            return e;
    }
    AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@15.4 (%p)", (void*)(uptr)address);
}

ReRecovEntry* Spanning(const ReCachePage& page, u64 address, u32 offset, bool walkedBack)
{
    ReRecovEntry* e = page.pSpanning;
    if (e && offset - e->CacheOffset < e->Length)
        return e;
    if (walkedBack)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@15.2 (%p %x)", e, (u32)address);
    AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@15.1 (%p %x)", e, (u32)address);
}

void RecovTraceFormat(u64 arg1, u64 arg2)
{
    const u32 offset = (u32)arg1 & 0xFFFFFF;
    const ReCacheState& c = g_ReTranslator.Cache;
    OutputToLog(LOG_NO_VCPU_PREFIX, "RE: RecovEntry(%s): addr[r=0x%x,g=0x%x], eip[0x%x]",
                ReStatKindName((u32)(arg1 >> 24) & 0xFF), (u32)(c.uMonBase + offset), (u32)(c.uGuestBase + offset),
                (u32)arg2);
}

// The entry at a guest-side address, recorded for the handlers.
ReRecovEntry* FindAndRecord(u32 vcpu, u64 guestAddress)
{
    ReRecovEntry* e = ReRecovFindBlock(ReCacheGuestToMon(guestAddress));
    g_ReTranslator.m_pLastRecovEntry = e;
    // Packed as RecovTraceFormat unpacks it: kind 46 at offset 0x1234 becomes 0x2E001234.
    EventTraceAdd(vcpu, RecovTraceFormat, (e->CacheOffset & 0xFFFFFF) | ((u64)e->Kind << 24), e->GuestAddress);
    return e;
}

void SetRipLow(u32 vcpu, u64 low)
{
    const u64 rip = g_pRegsVTable->GetRip(vcpu);
    g_pRegsVTable->SetRip(vcpu, (rip & ~0xFFFFFFFFull) | (u32)low);
}

u32 RollStub(u32 vcpu, const ReRecovEntry* e, u64 guestAddress)
{
    // RIP is set before the kind is examined, so a return of RE_RECOVER_EMULATE already leaves it
    // on the guest instruction.
    SetRipLow(vcpu, e->GuestAddress);
    const ReStubType* kind = Descriptor(e->Kind);
    if (!kind || !kind->pProto)
        return RE_RECOVER_EMULATE;
    return ReStubRoll(kind->pProto, g_ReTranslator.Cache.uMonBase + e->CacheOffset, ReCacheGuestToMon(guestAddress));
}

} // namespace

ReRecovEntry* ReRecovFindBlock(u64 address)
{
    const ReCacheState& c = g_ReTranslator.Cache;
    // The address may come from the guest's frame or exit reference.
    if (address - c.uMonBase >= c.uSize)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@15.4 (%p)", (void*)(uptr)address);
    const u32 offset = (u32)(address - c.uMonBase);
    ReCachePage& page = g_ReCachePages[offset / PAGE_SIZE];
    const u32 granule = offset % PAGE_SIZE / RE_CACHE_GRANULE;
    const u32 within = offset % RE_CACHE_GRANULE;
    ReCacheSlot& slot = page.aSlots[granule];
    // The first cbTail bytes of a granule are looked up further back: with cbTail 5, byte 5 is
    // searched here, byte 3 in an earlier granule.
    if (within >= slot.cbTail && !ListIsEmpty(&slot.Entries))
        return SearchGranule(&slot.Entries, granule, address, offset);
    if (granule == 0)
        return Spanning(page, address, offset, false);
    // From granule 3 this visits 2, 1, 0 and searches only the nearest one with entries; if its
    // pieces do not cover the address, SearchGranule aborts.
    for (u32 g = granule; g-- > 0;)
        if (!ListIsEmpty(&page.aSlots[g].Entries))
            return SearchGranule(&page.aSlots[g].Entries, g, address, offset);
    return Spanning(page, address, offset, true);
}

ReRecovEntry* ReRecovFindEntry(ListLink* list, u64 excluded, u32 guestIp)
{
    const u64 base = g_ReTranslator.Cache.uMonBase;
    ReRecovEntry* best = nullptr;
    for (ListLink* l = list->pNext; l != list; l = l->pNext) {
        ReRecovEntry* e = LIST_ELEMENT(l, ReRecovEntry, BlockLink);
        // ReLookup.cpp excludes a block's jmp.idest stub, which is placed for the block's first
        // instruction and could otherwise compete with that instruction's own code.
        if (e->IsReference || base + e->CacheOffset == excluded || e->GuestAddress > guestIp)
            continue;
        if (best && e->GuestAddress == best->GuestAddress)
            AbortRaw(MON_SOURCE_FILE, __LINE__, "PANIC@15.5 (%p %p %x)", best, e, (u32)e->GuestAddress);
        // With entries at 0x100, 0x108 and 0x110, a guestIp of 0x10A yields 0x108, whatever the
        // list order; null means none starts at or below it.
        if (!best || e->GuestAddress > best->GuestAddress)
            best = e;
    }
    return best;
}

namespace {

// Copied guest code and the rewritten SYSENTER and SYSEXIT stand for the
// guest's bytes one for one: an address inside them is the guest address
// at the same offset.
bool OneForOne(const ReRecovEntry* e)
{
    return e->Kind == RE_KIND_SYSENTER_SITE || e->Kind == RE_KIND_SYSEXIT_SITE || e->Kind == RE_KIND_GUEST_CODE;
}

u64 GuestIpAt(const ReRecovEntry* e, u64 address)
{
    // `address` must be guest-side, as uGuestBase is subtracted: three bytes into a piece for
    // 0x401000 gives 0x401003.
    return e->GuestAddress + (address - (g_ReTranslator.Cache.uGuestBase + e->CacheOffset));
}

} // namespace

bool ReRecovGuestIp(u64 address, u32* guestIp)
{
    // On false, *guestIp is left unwritten.
    if (!ReIsCacheAddress(address))
        return false;
    const ReRecovEntry* e = ReRecovFindBlock(ReCacheGuestToMon(address));
    *guestIp = (u32)(OneForOne(e) ? GuestIpAt(e, address) : e->GuestAddress);
    return true;
}

u32 ReRecoverGuestState(u64 address)
{
    const u32 vcpu = GetCurrentVcpuNumber();
    const u64 ref = ReShareExitRef(vcpu);
    // A recorded exit reference takes precedence over the caller's address; the two marker values
    // leave that address in force.
    if (ref != RE_EXIT_REF_NONE && ref != RE_EXIT_REF_SPECIAL)
        address = ref;
    // Consumed here, so that a later recovery does not pick up this exit's reference.
    ReShareSetExitRef(vcpu, RE_EXIT_REF_NONE);
    ReRecovEntry* e = FindAndRecord(vcpu, address);
    if (e->Kind == RE_KIND_FMCVEC)
        AbortRaw(MON_SOURCE_FILE, __LINE__, "Wrong stub index RE_SPROTO_TYPE_FMCVEC");
    if (OneForOne(e)) {
        SetRipLow(vcpu, GuestIpAt(e, address));
        ReStatIncStub(e->Kind, RE_STAT_ROLL);
        return RE_RECOVER_DONE;
    }
    return RollStub(vcpu, e, address);
}

// Stub bodies alone make fast monitor calls; copied guest code has no roll
// handler and is emulated.
u32 ReRecoverFastMonCall(u32 address)
{
    // Unlike ReRecoverGuestState, this neither reads nor clears the exit reference, and RIP gets
    // the entry's start even for copied code.
    const u32 vcpu = GetCurrentVcpuNumber();
    return RollStub(vcpu, FindAndRecord(vcpu, address), address);
}

} // namespace Mon
