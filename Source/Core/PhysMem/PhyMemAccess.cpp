// Reading, writing, compare-exchange and fill of guest memory by physical
// address. Every access is cut into pieces that stay within one guest page;
// a page whose handlers claim a piece hands it to their callbacks, every
// other page is copied through the VCPU's page cache.
#include "AtomicOps.h"
#include "Diag.h"
#include "Core/Migrate.h"
#include "Core/PhysMem/PhyPageCache.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Std/Runtime.h"
#include "Core/Locks.h"
#include "Core/MonStateRecord.h"
#include "Core/Paging/PagingCacheState.h"
#include "RSpinLock.h"

#define MON_SOURCE_FILE "Core\\PhysicalMem"

namespace Mon {

namespace {

RSpinLock* PagingLock() { return &MonState.PagingCache.PagingCacheLock; }

struct Overlap {
    u32 uStart;
    u32 uLength;
};

// The part of [offset, offset + length) inside the handler's area.
bool OverlapOf(const PhyPageHandler* h, u32 offset, u32 length, Overlap* o)
{
    u32 start = h->uOffset > offset ? h->uOffset : offset;
    u32 areaEnd = h->uOffset + h->uLength, end = offset + length;
    if (areaEnd < end)
        end = areaEnd;
    if (start >= end)
        return false;
    *o = {start, end - start};
    return true;
}

bool Takes(const PhyPageHandler* h, u32 flag) { return (h->uOption & PHY_HANDLER_ACTIVE) && (h->uFlags & flag); }

// One piece of a read; false when the page has no record or cannot be
// mapped (the piece then reads as 0xFF).
bool ReadPiece(u32 page, u32 offset, u32 length, u8* dst)
{
    PhyMemRange* range = PhyMemFindRange(page);
    PhyPageInfo* info = PhyRangePageInfo(range, page);
    if (!info) {
        OutputToLog(0, "PANIC@41.20(0x%x,0x%x)", page, PhyMemRamPages());
        memset(dst, 0xFF, length);
        return false;
    }
    bool called = false;
    if (PhyHandlerFirst(info)) {
        RWLockReadLock(&range->Lock);
        for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l)) {
            PhyPageHandler* h = PhyHandlerOf(l);
            Overlap o;
            if (!Takes(h, PHY_PAGE_NO_ACCESS) || !h->pfnCallback || !OverlapOf(h, offset, length, &o))
                continue;
            // Bytes that no handler's area covers read as unbacked ones.
            if (!called)
                memset(dst, 0xFF, length);
            called = true;
            h->pfnCallback(page, o.uStart, dst + (o.uStart - offset), o.uLength, PHY_ACCESS_READ, h->OwnerData);
        }
        RWLockReadUnlock(&range->Lock);
    }
    if (called)
        return true;
    auto* map = (const u8*)PhyPageCacheMapPage(page, 0);
    if (!map) {
        memset(dst, 0xFF, length);
        return false;
    }
    CopyOperand(dst, map + offset, length);
    return true;
}

// Puts a piece into memory: a copy, or the compare-exchange of `expected`.
struct PieceStore {
    const u8* pSource;
    const void* pExpected;         // null for a plain write
    u32 uResult;                   // of the compare-exchange

    bool Store(u8* map, u32 offset, u32 length)
    {
        if (!map)
            return false;
        if (pExpected)
            uResult = AtomicCmpXchgBySize(map + offset, pSource, length, pExpected);
        else
            CopyOperand(map + offset, pSource, length);
        return true;
    }
};

// One piece of a write or compare-exchange, after the page's record was
// found; 0 when the data could not reach memory.
u32 WritePiece(u32 page, PhyMemRange* range, PhyPageInfo* info, u32 offset, u32 length, PieceStore* store)
{
    auto* map = (u8*)PhyPageCacheMapPage(page, 0);
    if (!PhyHandlerFirst(info) && !(AtomicRead32(&info->uFlags) & PHY_PAGE_MIGRATE_TRACK))
        return store->Store(map, offset, length) ? length : 0;

    RWLockReadLock(&range->Lock);
    bool paging = PhyPageHandlersAsk(info, PHY_PAGE_NOTIFY_DIRECT);
    if (paging) {
        RWLockReadUnlock(&range->Lock);
        RSpinLockAcquire(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMem:1705");
        RWLockReadLock(&range->Lock);
    }
    bool reevaluate = false;
    if (PhyPageFlags(info) & PHY_PAGE_MIGRATE_TRACK) {
        MigrateUnprotectPage(page, range);
        reevaluate = true;
    }
    bool handled = false, stored = false, failed = false;
    for (PhyHandlerLink* l = PhyHandlerFirst(info); l; l = PhyHandlerNext(l)) {
        PhyPageHandler* h = PhyHandlerOf(l);
        Overlap o;
        if (!Takes(h, PHY_PAGE_WRITE_PROTECT) || !OverlapOf(h, offset, length, &o))
            continue;
        handled = true;
        void* data;
        if (h->uKey & PHY_HANDLER_MMIO) {
            data = (void*)(store->pSource + (o.uStart - offset));
        } else {
            // Write-tracked pages see the data in memory before the handler runs.
            if (!stored && !failed) {
                stored = store->Store(map, offset, length);
                failed = !stored;
            }
            if (failed)
                continue;
            data = map;
        }
        if (!h->pfnCallback)
            continue;
        u32 result = h->pfnCallback(page, o.uStart, data, o.uLength, PHY_ACCESS_WRITE, h->OwnerData);
        if (result & PHY_HANDLER_RESULT_DIRTY)
            h->uOption |= PHY_HANDLER_DIRTY;
        if (result & PHY_HANDLER_RESULT_DISARM) {
            h->uOption &= ~PHY_HANDLER_ARMED;
            reevaluate = true;
        }
    }
    if (reevaluate)
        PhyPageReevaluate(page, info);
    RWLockReadUnlock(&range->Lock);
    if (paging)
        RSpinLockRelease(PagingLock(), "&(&MonState.PagingCache.PagingCacheLock)->slock @ Core\\PhysicalMem:1835");
    if (!handled && !store->Store(map, offset, length))
        return 0;
    return failed ? 0 : length;
}

} // namespace

u32 PhyMemReadPage(u32 page, u32 offset, u32 length, void* dst)
{
    return ReadPiece(page, offset, length, (u8*)dst) ? length : 0;
}

void PhyMemRead(u64 address, u32 length, void* dst)
{
    u32 page = PhyMemAddrToPage(address);
    u32 offset = (u32)(address & (PAGE_SIZE - 1));
    auto* out = (u8*)dst;
    while (length) {
        u32 piece = PAGE_SIZE - offset < length ? PAGE_SIZE - offset : length;
        if (!ReadPiece(page, offset, piece, out))
            return;
        out += piece;
        length -= piece;
        offset = 0;
        page = PhyMemNextPage(page);
    }
}

u32 PhyMemWritePage(u32 page, u32 offset, u32 length, const void* src)
{
    PhyMemRange* range = PhyMemFindRange(page);
    PhyPageInfo* info = PhyRangePageInfo(range, page);
    if (!info) {
        OutputToLog(0, "PANIC@41.21(0x%x,0x%x)", page, PhyMemRamPages());
        return 0;
    }
    PieceStore store{(const u8*)src, nullptr, 0};
    return WritePiece(page, range, info, offset, length, &store);
}

u32 PhyMemWrite(u64 address, u32 length, const void* src)
{
    u32 page = PhyMemAddrToPage(address);
    u32 offset = (u32)(address & (PAGE_SIZE - 1));
    auto* in = (const u8*)src;
    while (length) {
        u32 piece = PAGE_SIZE - offset < length ? PAGE_SIZE - offset : length;
        if (PhyMemWritePage(page, offset, piece, in) == 0)
            return 0;
        in += piece;
        length -= piece;
        offset = 0;
        page = PhyMemNextPage(page);
    }
    return 1;
}

u32 PhyMemCmpXchgPage(u32 page, u32 offset, u32 size, const void* expected, const void* newValue)
{
    PhyMemRange* range = PhyMemFindRange(page);
    PhyPageInfo* info = PhyRangePageInfo(range, page);
    if (!info)
        return 0;
    // A compare-exchange that only devices saw counts as done.
    PieceStore store{(const u8*)newValue, expected, 1};
    if (WritePiece(page, range, info, offset, size, &store) == 0)
        return 0;
    return store.uResult;
}

u32 PhyMemCmpXchg(u64 address, u32 size, const void* expected, const void* newValue)
{
    u32 page = PhyMemAddrToPage(address);
    u32 offset = (u32)(address & (PAGE_SIZE - 1));
    PhyMemRange* range = PhyMemFindRange(page);
    if (range == &OutPhyMemRange) {
        OutputToLog(0, "PANIC@41.22(0x%x,0x%x)", page, PhyMemRamPages());
        return 0;
    }
    if (offset + size > PAGE_SIZE)
        MON_ABORT("PANIC@41.2(%x,%x)", offset, size);
    return PhyMemCmpXchgPage(page, offset, size, expected, newValue);
}

void PhyMemFill(u64 address, u8 value, u32 length)
{
    u8 pattern[64];
    memset(pattern, value, sizeof pattern);
    u32 page = PhyMemAddrToPage(address);
    u32 offset = (u32)(address & (PAGE_SIZE - 1));
    while (length) {
        u32 chunk = length < sizeof pattern ? length : (u32)sizeof pattern;
        length -= chunk;
        // A failed piece ends its chunk; the next chunk is still written.
        bool ok = true;
        while (chunk) {
            u32 piece = PAGE_SIZE - offset < chunk ? PAGE_SIZE - offset : chunk;
            if (ok)
                ok = PhyMemWritePage(page, offset, piece, pattern) != 0;
            chunk -= piece;
            offset += piece;
            if (offset == PAGE_SIZE) {
                offset = 0;
                page = PhyMemNextPage(page);
            }
        }
    }
}

} // namespace Mon
