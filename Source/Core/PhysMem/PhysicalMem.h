// Guest-physical memory: the range table, the per-page records, the access
// handlers, and reading and writing guest memory by physical address.
#pragma once

#include "AtomicOps.h"
#include "MonTypes.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/MonitorMiscState.h"
#include "Core/PhysMem/PhyMemTypes.h"

namespace Mon {

// Returned by every lookup of a page that no range holds.
extern PhyMemRange OutPhyMemRange;

// --- range table ------------------------------------------------------------

// The range whose key span holds key, else OutPhyMemRange; lock-free.
inline PhyMemRange* PhyRangeStorageFind(const PhyRangeStorage* s, u32 key)
{
    for (;;) {
        u32 seq = SeqLockReadBegin(&s->Seq);
        PhyMemRange* found = &OutPhyMemRange;
        u32 n = __atomic_load_n(&s->RangesCount, __ATOMIC_RELAXED);
        if (n > PHY_MEM_MAX_RANGES)
            n = PHY_MEM_MAX_RANGES;
        if (n != 0) {
            u32 lo = 0, hi = n;
            while (hi - lo > 1) {
                u32 mid = lo + (hi - lo) / 2;
                const PhyRangeEntry& e = s->Entries[mid];
                if (key < e.uFirst)
                    hi = mid;
                else if (key <= e.uLast) {
                    lo = mid;
                    break;
                } else
                    lo = mid;
            }
            const PhyRangeEntry& e = s->Entries[lo];
            if (e.uFirst <= key && key <= e.uLast)
                found = e.pRange;
        }
        if (!SeqLockReadRetry(&s->Seq, seq))
            return found;
    }
}

inline PhyMemRange* PhyMemFindRange(u32 page) { return PhyRangeStorageFind(&MonState.GuestPhyMem.Ranges, page); }

// The record of a page of a range, or null when the range has none.
inline PhyPageInfo* PhyRangePageInfo(PhyMemRange* range, u32 page)
{
    return range->pPageInfo ? &range->pPageInfo[page - range->uFirstPage] : nullptr;
}

// Guest RAM pages (R) and all swap pages (R + E).
inline u32 PhyMemRamPages() { return MonState.Param.uGuestMemPages; }

// RAM above 2.75 GB lies from 4 GB on. With a firmware image (the open
// request's firmware flag) the top FIRMWARE_PAGES of low RAM hold it, and
// they are seen again just below 4 GB.
constexpr u32 LOW_RAM_END = 0xB0000;
constexpr u32 FIRMWARE_PAGES = 0x200;
constexpr u32 FIRMWARE_ALIAS_PAGE = 0xFFE00;
// The firmware area's first page in guest RAM (its first swap index).
inline u32 PhyMemFirmwareAreaPage(u32 ramPages) { return (ramPages < LOW_RAM_END ? ramPages : LOW_RAM_END) - FIRMWARE_PAGES; }
inline u32 PhyMemSwapPages() { return MonState.Param.uGuestMemTotalPages; }

// The page after `page`, wrapped as the guest's A20 line asks; the mask
// changes under running VCPUs (SetLineA20).
inline u32 PhyMemNextPage(u32 page)
{
    return (page + 1) & AtomicReadRelaxed(&MonState.System.uLineA20PhyPageIndexMask);
}

// The guest page of a guest-physical address; addresses beyond the 32-bit
// page space name no page.
inline u32 PhyMemAddrToPage(u64 address)
{
    u64 page = address >> PAGE_SHIFT;
    return page > 0xFFFFFFFFull ? PHY_NO_PAGE : (u32)page;
}

// A range's description in log lines and aborts.
struct PhyRangeText {
    char text[128];
    PhyRangeText(u32 type, u32 first, u32 last, u32 swap);
    explicit PhyRangeText(const PhyMemRange* r) : PhyRangeText(r->uType, r->uFirstPage, r->uLastPage, r->uSwapStart) {}
};

PhyMemRange* PhyMemCreateGuestPhyPagesRangeEx(u32 firstPage, u32 count, u32 type, u32 swapStart, PhyPageInfo* array,
                                              PhyMemMapPageFn mapPage, PhyMemUnmapPageFn unmapPage, u32 flags);
PhyMemRange* PhyMemCreateGuestPhyPagesRange(u32 firstPage, u32 count, u32 type, u32 swapStart,
                                            PhyMemMapPageFn mapPage, PhyMemUnmapPageFn unmapPage);
void PhyMemRemoveGuestPhyPagesRange(u32 page);
// Whether pages [firstPage, firstPage + count) meet an existing range or
// lie beyond the guest-physical page limit (a guest-placed window that must
// not be created there).
bool PhyMemRangeOverlaps(u32 firstPage, u32 count);
// Detaches the page-cache elements of the range (their swap locks go).
void PhyMemRangeFlushCache(PhyMemRange* range);
PhyMemRange* PhyMemFindRangeByType(u32 type);
PhyMemRange* PhyMemFindSwapBackedRange(u32 page);
PhyMemRange* PhyMemFindSwapRange(u32 swap);
u32 PhyMemGetSwapIdx(u32 page, PhyMemRange* range);
u32 PhyMemSwapIdxToPage(u32 swap);
u32 PhyMemRangePageToSwap(PhyMemRange* range, u32 offset);
u32 PhyMemRangeSwapToPage(PhyMemRange* range, u32 swapOffset);
u64 PhyMemRangeGetHostPage(PhyMemRange* range, u32 page, u64 mode, u32 access);
u64 PhyMemGetHostPage(u32 page, u64 mode, u32 access);
constexpr u32 PHY_HOST_PAGE_MAY_FAIL = 0x4;
u64 PhyMemGetHostPageChecked(u32 page, u64 mode, u32 flags);
// Whether [address, address + length) lies wholly in guest RAM: the place a
// guest may give a device for its buffers (no window, ROM or video memory).
// The option-ROM and BIOS area C0000-FFFFF counts when the platform makes it
// writable RAM (a firmware keeps its stacks and buffers there).
bool PhyMemIsGuestRam(u64 address, u64 length);
u64 SwapRangeLockPageCb(PhyMemRange* range, u32 offset, u64 mode, u32 access);
u64 MapGuestLinPageFor(PhyMemRange* range, u32 offset, u64 mode, u32 access);
void PhyMemInit();
void PhyMemDumpRanges();

// Frees a lookaside object once no VCPU can still hold a pointer to it.
void PhyMemDeferFree(void* object);
// Called by the run loop on every pass of the current VCPU, where it holds
// no pointer into the range table or a handler chain: frees what every
// running VCPU has stopped using.
void PhyMemQuiescentPoint();

// --- per-page records -------------------------------------------------------

PhyPageInfo* GetPhyPageInfo(u32 page);
PhyPageInfo* GetPhyPageInfoInRange(u32 page, PhyMemRange* range);
void PhyMemSetPageFlags(u32 page, u32 flags);
void PhyMemClearPageFlags(u32 page, u32 flags);
// The raise and drop rules on a record already found.
void PhyPageRaiseFlags(u32 page, PhyPageInfo* info, u32 add);
void PhyPageDropFlags(u32 page, PhyPageInfo* info, u32 remove);
void PhyMemSetProtectionBit(u32 page, int set);
u32 PhyMemHarvestPteBits(u32 page, volatile u64* pte);
u32 PhyMemMarkPageWritten(u32 page, PhyMemRange* range, PhyPageInfo* info);
void PhyMemProcessClearPageQueue();

// --- access handlers --------------------------------------------------------

void* PhyMemRegisterPageHandler(u32 firstPage, u32 key, u32 subKey, u32 flags, PhyPageHandlerFn callback, u64 context,
                                u32 option, u32 offset, u32 length);
void PhyMemUnregisterPageHandler(u32 firstPage, u32 key, u32 subKey, u32 offset, u32 length);
void PhyMemProtChangeFlags(u32 firstPage, u32 key, u32 subKey, u32 offset, u32 length, u32 option);
void PhyMemClearDirtyAndEnable(u32 page, u32 key, u32 subKey, u32 offset);
PhyPageHandler* PhyMemFindHandlerInPage(PhyPageInfo* info, u32 key, u32 subKey, u32 offset);
PhyPageHandler* PhyMemFindPageHandler(u32 page, u32 key, u32 subKey, u32 offset);
void* PhyMemGetPageHandlerData(u32 page, u32 key, u32 subKey, u32 offset);
u64 PhyMemGetPageHandlerContext(u32 page, u32 key, u32 subKey, u32 offset);
u32 PhyMemIsHandlerArmed(u32 page, u32 key, u32 subKey, u32 offset);
u32 PhyMemIsHandlerDirty(u32 page, u32 key, u32 subKey, u32 offset);
u32 PhyMemPageHasArmedHandler(u32 page);
u32 PhyMemPrepareGuestAccess(u32 page, PhyMemRange* range, PhyPageInfo* info, int write);
u32 PhyMemNotifyDirectAccess(u32 page, PhyMemRange* range, PhyPageInfo* info, int write);
void PhyMemClear(u32 page, u32 offset, u32 length);
void PhyMemClearRange(u64 address, u32 length);
// Keeps on the page only the handler-controlled flags that its armed
// handlers still ask for.
void PhyPageReevaluate(u32 page, PhyPageInfo* info);
// Whether a handler of the page asks for any of the flags.
bool PhyPageHandlersAsk(const PhyPageInfo* info, u32 flags);

inline PhyPageHandler* PhyHandlerOf(PhyHandlerLink* link)
{
    return LIST_ELEMENT(link, PhyPageHandler, Link);
}

// Page accesses walk a chain while registration and removal change it
// (a removed handler is freed only after every running VCPU passed its run
// loop): each link is read whole, and after it the handler it publishes.
inline PhyHandlerLink* PhyHandlerFirst(const PhyPageInfo* info)
{
    return __atomic_load_n(&info->pHandlers, __ATOMIC_ACQUIRE);
}
inline PhyHandlerLink* PhyHandlerNext(const PhyHandlerLink* link)
{
    return __atomic_load_n(&link->pNext, __ATOMIC_ACQUIRE);
}

// --- reading and writing ----------------------------------------------------

void PhyMemRead(u64 address, u32 length, void* dst);
u32 PhyMemWrite(u64 address, u32 length, const void* src);
u32 PhyMemReadPage(u32 page, u32 offset, u32 length, void* dst);
u32 PhyMemWritePage(u32 page, u32 offset, u32 length, const void* src);
u32 PhyMemCmpXchg(u64 address, u32 size, const void* expected, const void* newValue);
u32 PhyMemCmpXchgPage(u32 page, u32 offset, u32 size, const void* expected, const void* newValue);
void PhyMemFill(u64 address, u8 value, u32 length);

// --- swap-backed video ranges and swap reverse maps -------------------------

// Video memory behind the legacy window (type 2) or the video BAR (type
// 19, through the video device's index map).
PhyMemRange* PhyMemCreateSwapBackedRange(u32 firstPage, u32 count, u32 type, u32 swapStart);
// SwapRmapsLock held.
void PhyMemAddSwapRmap(PhyMemRange* range, u32 offset, u32 swap);
void PhyMemDelSwapRmap(PhyMemRange* range, u32 offset);
void PhyMemRemoveSwapRmaps(PhyMemRange* range);
// Calls back for each guest page the swap page backs (page, not offset);
// returns the last callback's result.
using PhyMemSwapMappingFn = u32 (*)(PhyMemRange* range, u32 page, void* user);
u32 PhyMemForEachSwapMapping(u32 swap, PhyMemSwapMappingFn callback, void* user);
u32 PhyMemIndexMapPageToSwap(PhyMemRange* range, u32 offset);
u32 PhyMemIndexMapSwapToPage(PhyMemRange* range, u32 swapOffset);
u64 SwapBackedRangeMapPageCb(PhyMemRange* range, u32 offset, u64 mode, u32 access);
u32 SwapBackedRangeUnmapPageCb(PhyMemRange* range, u32 offset, u64* pte);

} // namespace Mon
