// Access handlers on guest pages: registration and removal, protection
// changes, re-arming, the notice before a direct guest mapping and the
// notice that a page changed outside the monitor.
//
// A page's chain is read without a lock by the accesses of every VCPU, so
// a removed handler keeps its link until its record is freed, and the free
// waits until no VCPU can still be walking past it.
#include "Diag.h"
#include "Core/Migrate.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Dc/Dc.h"
#include "Core/Locks.h"
#include "Core/Pool/Lookaside.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "Core/PhysMem/PhyMemTypes.h"
#include "RSpinLock.h"

// Each page record heads a chain of handlers, each covering a byte area of one page, and the armed
// ones together decide which protection bits the page carries. Registering or arming raises bits
// through PhyPageRaiseFlags; removing or disarming drops just those that no other armed handler
// wants. A direct guest mapping or an outside change runs the matching callbacks, whose result
// bits can mark a handler dirty or disarm it, and the page's flags are then recomputed. A disarmed
// handler stops protecting its page until PhyMemClearDirtyAndEnable or PhyMemProtChangeFlags arms
// it again. Where PagingCacheLock and a range lock are both held, PagingCacheLock is taken first.
#define MON_SOURCE_FILE "Core\\PhysicalMem"

namespace Mon {

namespace {

RSpinLock* PagingLock() { return &MonState.PagingCache.PagingCacheLock; }

// The page's record and range; null when the page has no record.
PhyPageInfo* PageLookup(u32 page, PhyMemRange** range)
{
    *range = PhyMemFindRange(page);
    return PhyRangePageInfo(*range, page);
}

bool Active(const PhyPageHandler* h) { return (h->uOption & PHY_HANDLER_ACTIVE) != 0; }
// The area is half open: offset 0x100 with length 0x20 holds 0x11F but not 0x120.
bool Contains(const PhyPageHandler* h, u32 offset) { return h->uOffset <= offset && offset < h->uOffset + h->uLength; }

// The protection bits that the armed handlers still need. Callers change or unlink a handler first
// and then take the union, so that its old wishes no longer count.
u32 ArmedUnion(const PhyPageInfo* info)
{
    u32 flags = 0;
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l)) {
        const PhyPageHandler* h = PhyHandlerOf(l);
        if (h->uOption & PHY_HANDLER_ARMED)
            flags |= h->uFlags;
    }
    return flags;
}

// The handler of the owner whose area holds offset; two of them are an
// inconsistency when `strict`.
PhyPageHandler* FindHandler(const PhyPageInfo* info, u32 key, u32 subKey, u32 offset, bool strict)
{
    PhyPageHandler* found = nullptr;
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l)) {
        PhyPageHandler* h = PhyHandlerOf(l);
        if (h->uKey != key || h->uSubKey != subKey || !Contains(h, offset))
            continue;
        // Without strict the handler nearest the chain's head wins; with it the walk goes on to
        // the end, to prove that the match is unique.
        if (!strict)
            return h;
        if (found)
            MON_ABORT("PANIC@41.3(0x%x,0x%x, 0x%x,0x%x, 0x%x,0x%x)", key, offset,
                      found->uOffset, found->uLength, h->uOffset, h->uLength);
        found = h;
    }
    return found;
}

// Applies a callback's result bits; true when the page needs re-evaluation.
bool ApplyResult(PhyPageHandler* h, u32 result)
{
    // The two result bits are independent. A handler that disarms itself without becoming dirty is
    // not armed again by PhyMemClearDirtyAndEnable, which looks for the dirty bit.
    if (result & PHY_HANDLER_RESULT_DIRTY)
        h->uOption |= PHY_HANDLER_DIRTY;
    if (result & PHY_HANDLER_RESULT_DISARM) {
        h->uOption &= ~PHY_HANDLER_ARMED;
        return true;
    }
    return false;
}

// Walks a span in per-page pieces: the first from `offset`, the next from 0.
template <class Fn>
void ForEachPiece(u32 firstPage, u32 offset, u32 length, Fn fn)
{
    u32 page = firstPage;
    while (length) {
        // The offset must lie inside the first page, or the subtraction wraps. With 4 KiB pages,
        // offset 0xF00 and length 0x300 give 0x100 bytes at 0xF00, then 0x200 bytes at 0 of the
        // next page. A zero length makes no call.
        u32 piece = PAGE_SIZE - offset < length ? PAGE_SIZE - offset : length;
        if (!fn(page, offset, piece))
            return;
        length -= piece;
        offset = 0;
        page++;
    }
}

} // namespace

// Looks at the wanted flags alone, so a disarmed handler counts too, and one shared bit is enough.
bool PhyPageHandlersAsk(const PhyPageInfo* info, u32 flags)
{
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l))
        if (PhyHandlerOf(l)->uFlags & flags)
            return true;
    return false;
}

void PhyPageReevaluate(u32 page, PhyPageInfo* info)
{
    // Only bits in PHY_PAGE_HANDLER_MASK are candidates, so other state in the word does not start
    // a drop. If the page carries handler bits 0x6 and the armed handlers want 0x2, clear becomes
    // 0x4.
    u32 clear = PhyPageFlags(info) & PHY_PAGE_HANDLER_MASK & ~ArmedUnion(info);
    if (clear)
        PhyPageDropFlags(page, info, clear | PHY_PAGE_MIGRATE_TRACK);
}

// Makes one record per page touched, each with its own copy of the context, and returns the owner
// data of the first page's record only. A zero length registers nothing and returns null.
void* PhyMemRegisterPageHandler(u32 firstPage, u32 key, u32 subKey, u32 flags, PhyPageHandlerFn callback, u64 context,
                                u32 option, u32 offset, u32 length)
{
    void* first = nullptr;
    ForEachPiece(firstPage, offset, length, [&](u32 page, u32 off, u32 piece) {
        PhyPageInfo* info = GetPhyPageInfo(page);
        auto* h = (PhyPageHandler*)LookasideAlloc(&MonState.GuestPhyMem.HandlerList);
        h->uKey = key;
        h->uSubKey = subKey;
        h->uOffset = off;
        h->uLength = piece;
        h->uFlags = flags;
        h->uOption = option;
        h->OwnerData[0] = context;
        h->OwnerData[1] = 0;
        h->pfnCallback = callback;
        h->Link.pNext = info->pHandlers;
        // The link is filled in before this release store, so a walker without a lock that sees
        // the new head also sees a complete record.
        __atomic_store_n(&info->pHandlers, &h->Link, __ATOMIC_RELEASE);
        // Flags go up after the handler is on the chain, so an access stopped by the new
        // protection can already find it.
        if (option & PHY_HANDLER_ARMED)
            PhyPageRaiseFlags(page, info, flags);
        if (!first)
            first = h->OwnerData;
        return true;
    });
    // A page the decoder fetches from directly may now have a handler.
    DcDropCodePages();
    return first;
}

void PhyMemUnregisterPageHandler(u32 firstPage, u32 key, u32 subKey, u32 offset, u32 length)
{
    ForEachPiece(firstPage, offset, length, [&](u32 page, u32 off, u32) {
        PhyPageInfo* info = GetPhyPageInfo(page);
        // The match is by owner and by the piece's start offset; the handler's own length is not
        // compared. A page without a match is skipped and the walk continues.
        PhyPageHandler* h = FindHandler(info, key, subKey, off, true);
        if (!h)
            return true;
        for (PhyHandlerLink** at = &info->pHandlers; *at; at = &(*at)->pNext) {
            if (*at == &h->Link) {
                // Only the predecessor's pointer changes. The removed record keeps its pNext, so a
                // VCPU standing on it still reaches the rest of the chain.
                __atomic_store_n(at, h->Link.pNext, __ATOMIC_RELEASE);
                break;
            }
        }
        // The handler is already unlinked, so the union covers the others alone. If it wanted 0x6
        // and another armed handler wants 0x4, only 0x2 is dropped.
        u32 drop = h->uFlags & ~ArmedUnion(info);
        if (drop)
            PhyPageDropFlags(page, info, drop);
        PhyMemDeferFree(h);
        return true;
    });
}

void PhyMemProtChangeFlags(u32 firstPage, u32 key, u32 subKey, u32 offset, u32 length, u32 option)
{
    ForEachPiece(firstPage, offset, length, [&](u32 page, u32 off, u32) {
        PhyMemRange* range;
        PhyPageInfo* info = PageLookup(page, &range);
        if (!info) {
            OutputToLog(0, "[PhyMemProtChangeFlags]\tpage (0x%x) outside allocated space (0x%x)", firstPage,
                        PhyMemRamPages());
            // Ends the whole walk; pages handled before this one keep their new option.
            return false;
        }
        RSpinLockAcquire(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMem:1579");
        RWLockWriteLock(&range->Lock);
        if (PhyPageHandler* h = FindHandler(info, key, subKey, off, true)) {
            u32 before = ArmedUnion(info);
            // Replaces the whole option word, so the caller must pass every bit that should
            // survive, the active and dirty ones included.
            h->uOption = option;
            u32 after = ArmedUnion(info);
            if (option & PHY_HANDLER_ARMED) {
                // Only the difference is passed on: if other handlers already hold 0x4 and this
                // one adds 0x6, just 0x2 is raised.
                if (after & ~before)
                    PhyPageRaiseFlags(page, info, after & ~before);
            } else if (before & ~after) {
                PhyPageDropFlags(page, info, before & ~after);
            }
        }
        RWLockWriteUnlock(&range->Lock);
        RSpinLockRelease(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMem:1607");
        return true;
    });
}

void PhyMemClearDirtyAndEnable(u32 page, u32 key, u32 subKey, u32 offset)
{
    PhyMemRange* range;
    PhyPageInfo* info = PageLookup(page, &range);
    if (!info) {
        OutputToLog(0, "[PhyMemClearDirtyAndEnable]\tpage (0x%x) outside allocated space (0x%x)", page,
                    PhyMemRamPages());
        return;
    }
    RWLockWriteLock(&range->Lock);
    PhyPageHandler* h = FindHandler(info, key, subKey, offset, true);
    // Only a dirty handler is armed again. For one that is missing or not dirty the call changes
    // nothing, so repeating it is harmless.
    if (h && (h->uOption & PHY_HANDLER_DIRTY)) {
        h->uOption = (h->uOption & ~PHY_HANDLER_DIRTY) | PHY_HANDLER_ARMED;
        PhyPageRaiseFlags(page, info, h->uFlags);
    }
    RWLockWriteUnlock(&range->Lock);
}

PhyPageHandler* PhyMemFindHandlerInPage(PhyPageInfo* info, u32 key, u32 subKey, u32 offset)
{
    return FindHandler(info, key, subKey, offset, false);
}

PhyPageHandler* PhyMemFindPageHandler(u32 page, u32 key, u32 subKey, u32 offset)
{
    return FindHandler(GetPhyPageInfo(page), key, subKey, offset, false);
}

void* PhyMemGetPageHandlerData(u32 page, u32 key, u32 subKey, u32 offset)
{
    PhyPageHandler* h = PhyMemFindPageHandler(page, key, subKey, offset);
    return h ? h->OwnerData : nullptr;
}

u64 PhyMemGetPageHandlerContext(u32 page, u32 key, u32 subKey, u32 offset)
{
    PhyPageHandler* h = PhyMemFindPageHandler(page, key, subKey, offset);
    // Zero means either no handler or a stored context of zero; PhyMemGetPageHandlerData tells the
    // two apart.
    return h ? h->OwnerData[0] : 0;
}

u32 PhyMemIsHandlerArmed(u32 page, u32 key, u32 subKey, u32 offset)
{
    PhyPageHandler* h = PhyMemFindPageHandler(page, key, subKey, offset);
    return h && (h->uOption & PHY_HANDLER_ARMED) ? 1 : 0;
}

u32 PhyMemIsHandlerDirty(u32 page, u32 key, u32 subKey, u32 offset)
{
    PhyPageHandler* h = PhyMemFindPageHandler(page, key, subKey, offset);
    return h && (h->uOption & PHY_HANDLER_DIRTY) ? 1 : 0;
}

u32 PhyMemPageHasArmedHandler(u32 page)
{
    const PhyPageInfo* info = GetPhyPageInfo(page);
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l))
        if (PhyHandlerOf(l)->uOption & PHY_HANDLER_ARMED)
            return 1;
    return 0;
}

// Returns 1 when the page may be mapped directly for this kind of access, 0 when its remaining
// flags forbid it.
u32 PhyMemNotifyDirectAccess(u32 page, PhyMemRange* range, PhyPageInfo* info, int write)
{
    bool reevaluate = false;
    if (write && (PhyPageFlags(info) & PHY_PAGE_MIGRATE_TRACK)) {
        MigrateUnprotectPage(page, range);
        reevaluate = true;
    }
    // A handler must have both bits: the wish to hear of direct mappings and the matching access
    // kind.
    u32 want = PHY_PAGE_NOTIFY_DIRECT | (write ? PHY_ACCESS_WRITE : PHY_ACCESS_READ);
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l)) {
        PhyPageHandler* h = PhyHandlerOf(l);
        if (!(h->uOption & PHY_HANDLER_ARMED) || (h->uFlags & want) != want || !h->pfnCallback)
            continue;
        // The callback stands on the left of no short circuit, so every matching handler is told
        // even after one has asked for re-evaluation.
        reevaluate |= ApplyResult(h, h->pfnCallback(page, 0, nullptr, 0, PHY_ACCESS_DIRECT_NOTICE, h->OwnerData));
    }
    if (reevaluate)
        PhyPageReevaluate(page, info);
    // Read again because a callback may have disarmed its handler and so lifted the protection.
    // Write protection blocks writes only; PHY_PAGE_NO_ACCESS blocks reads as well.
    const u32 flags = PhyPageFlags(info);
    if (flags & PHY_PAGE_NO_ACCESS)
        return 0;
    return write && (flags & PHY_PAGE_WP_MASK) ? 0 : 1;
}

u32 PhyMemPrepareGuestAccess(u32 page, PhyMemRange* range, PhyPageInfo* info, int write)
{
    RWLockReadLock(&range->Lock);
    bool paging = PhyHandlerFirst(info) != nullptr;
    if (paging) {
        // PagingCacheLock comes before the range lock, so the read lock is given up and retaken.
        // Pages without handlers avoid the global lock altogether.
        RWLockReadUnlock(&range->Lock);
        RSpinLockAcquire(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMem:2280");
        RWLockReadLock(&range->Lock);
    }
    u32 result = PhyMemNotifyDirectAccess(page, range, info, write);
    RWLockReadUnlock(&range->Lock);
    // Tests the earlier decision, not the chain, which may have changed since; the release must
    // match what was acquired.
    if (paging)
        RSpinLockRelease(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMem:2293");
    return result;
}

void PhyMemClear(u32 page, u32 offset, u32 length)
{
    PhyMemRange* range;
    PhyPageInfo* info = PageLookup(page, &range);
    if (!info) {
        OutputToLog(0, "[PhyMemClear]\tClear page (0x%x) outside allocated space (0x%x)", page, PhyMemRamPages());
        return;
    }
    // Devices announce every write they make past the watches; most pages
    // have no one to tell, and a handler added after this look finds the
    // bytes already written.
    if (!PhyHandlerFirst(info))
        return;
    RSpinLockAcquire(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMem:2158");
    RWLockWriteLock(&range->Lock);
    bool reevaluate = false;
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l)) {
        PhyPageHandler* h = PhyHandlerOf(l);
        // Tests the active bit, not the armed one, so a disarmed handler still learns of the
        // change.
        if (!Active(h) || !h->uFlags || !Contains(h, offset) || !h->pfnCallback)
            continue;
        // The data pointer is null: the callback learns where the change lies, not the new bytes.
        reevaluate |= ApplyResult(h, h->pfnCallback(page, offset, nullptr, length, PHY_ACCESS_CHANGED, h->OwnerData));
    }
    if (reevaluate)
        PhyPageReevaluate(page, info);
    RWLockWriteUnlock(&range->Lock);
    RSpinLockRelease(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMem:2207");
}

void PhyMemClearRange(u64 address, u32 length)
{
    u32 page = PhyMemAddrToPage(address);
    u32 offset = (u32)(address & (PAGE_SIZE - 1));
    while (length) {
        // For address 0x1F80 and length 0x100 with 4 KiB pages, the first piece is 0x80 bytes at
        // offset 0xF80 and the second 0x80 bytes at offset 0.
        u32 piece = PAGE_SIZE - offset < length ? PAGE_SIZE - offset : length;
        if (PhyMemFindRange(page) == &OutPhyMemRange) {
            OutputToLog(0, "PANIC@41.3(0x%x,0x%x)", page, PhyMemRamPages());
            // Stops at the first page outside every range; the notices already given for earlier
            // pages stand.
            return;
        }
        PhyMemClear(page, offset, piece);
        length -= piece;
        offset = 0;
        page = PhyMemNextPage(page);
    }
}

} // namespace Mon
