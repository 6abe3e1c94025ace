// The monitor buffer registry. It lives in the shared area the host hands
// over, so host and monitor see the same entries: the host writes the host
// addresses, the monitor the monitor addresses, lock descriptors and
// page-index arrays.
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/HostLink/AppCall.h"
#include "Diag.h"
#include "Core/PhysMem/HostMem.h"
#include "Core/MonLinSpace.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/Ws.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"

// Keeps a table of buffers keyed by type and index, and takes them from declaration to mapped
// memory. At start-up MonBufInit attaches the table and declares the buffers, MonBufLock pins host
// pages and collects their page indices, and MonBufLayout assigns monitor addresses.
// MonBufMapToLinSpace needs the results of both and then drops the temporary index buffer. Later,
// MonBufAlloc, MonBufFree and MonBufExtend change single buffers, asking the host through API
// requests or pinning more of its pages. A buffer that has grown is several entries with the same
// type and index, so a lookup returns its first part.
#define MON_SOURCE_FILE "Core\\MonitorBuffers"

namespace Mon {

// Null until MonBufInit. Walks and lookups treat null as an empty registry, so logging and dumps
// work before that.
MonBufRegistry* g_pMonBufRegistry;

namespace {

// The temporary page-index buffer of init: the host's two values for it and
// the pages it covers.
struct MonBufTempBuffer {
    // Nonzero exactly while the temporary buffer is held; ReleaseTempBuffer relies on this to do
    // nothing on a second call.
    u32 uPages;
    u64 uHostKernelAddr;
    u64 uLockDesc;
};
MonBufTempBuffer g_MonBufTemp;

// Rounds up: 0 bytes give 0 pages, 1 and 4096 give 1, 4097 gives 2. The argument is 64-bit so that
// sums and products made by callers don't wrap before the division.
u32 Pages(u64 bytes) { return (u32)((bytes + PAGE_SIZE - 1) / PAGE_SIZE); }
u32 PageBytes(u32 bytes) { return Pages(bytes) * PAGE_SIZE; }
u32 MaxU32(u32 a, u32 b) { return a > b ? a : b; }
// Address space to set aside. A fixed buffer has reserve 0, so its size wins; a growable one takes
// its reserve.
u32 Extent(const MonBufEntry* e) { return MaxU32(e->uSize, e->uReserve); }

// Mapping flags of a buffer: bit 0 writable unless read-only, bit 1 user.
u32 MapFlags(const MonBufEntry* e) { return ((e->uFlags ^ MONBUF_READ_ONLY) >> 4) & 3; }
// Meaningful only once uMonAddr is set, since the subtraction would wrap for 0.
u64 MonOffset(const MonBufEntry* e) { return e->uMonAddr - MonBase(); }
u64* PageArray(const MonBufEntry* e) { return (u64*)(uptr)e->uPhyPagesAddr; }

u32 WalkCount(const MonBufRegistry* r)
{
    if (!r)
        return 0;
    // The count is read once, so the value compared is the value returned even if another claim
    // raises it meanwhile.
    u32 count = AtomicRead32(&r->uCount);
    return count < r->uCapacity ? count : r->uCapacity;
}

MonBufEntry* EntriesOf(MonBufRegistry* r) { return r ? MonBufEntries(r) : nullptr; }

// The end is computed once, so entries added during a walk are not visited. A null registry gives
// a null start and a count of 0, hence no iterations.
#define FOR_EACH_ENTRY(e)                                                                              \
    for (MonBufEntry *e = EntriesOf(g_pMonBufRegistry), *e##End = e + WalkCount(g_pMonBufRegistry); \
         e < e##End; e++)

// "Buf(...)": an entry as every registry message prints it; empty for none.
struct EntryText {
    char text[256];
    explicit EntryText(const MonBufEntry* e)
    {
        text[0] = 0;
        if (e && snprintf(text, sizeof text, "Buf(%u,%s,%u). sz(%u,%u), addr(%llx,%llx,%llx) desc=%llx flg=%x",
                          e->uType, MonBufTypeName(e->uType), e->uIndex, e->uSize, e->uReserve,
                          (unsigned long long)e->uMonAddr, (unsigned long long)e->uHostAppAddr,
                          (unsigned long long)e->uHostKernelAddr, (unsigned long long)e->uLockDesc, e->uFlags) < 0)
            text[sizeof text - 1] = 0;
    }
};

// Returns the first match in slot order and logs nothing, so callers choose their own message.
// Parts added by MonBufExtend take later slots, so this yields the original part.
MonBufEntry* Lookup(MonBufRegistry* registry, u32 type, u32 index)
{
    if (!registry)
        return nullptr;
    MonBufEntry* e = MonBufEntries(registry);
    for (u32 i = 0, n = WalkCount(registry); i < n; i++)
        if (e[i].uType == type && e[i].uIndex == index)
            return &e[i];
    return nullptr;
}

void LogMiss(u32 type, u32 index)
{
    OutputToLog(0, "Failed to get %u(%s), %x", type, MonBufTypeName(type), index);
    MonBufDumpBuffers();
}

// Claims count entries; the first one's slot, or -1. A claim that passes
// the capacity after the add leaves the count raised.
i64 ReserveEntries(MonBufRegistry* registry, u32 count)
{
    // The sum is 64-bit so a large count cannot wrap past the test. With capacity 100 and 98 in
    // use, a claim of 3 is refused here and the count stays at 98.
    if (!registry || (u64)count + AtomicRead32(&registry->uCount) > registry->uCapacity)
        return -1;
    u32 first = AtomicAdd32(&registry->uCount, count);
    // Another claim may have got in between the test and the add, so the slot actually received is
    // tested again.
    if ((u64)first + count > registry->uCapacity)
        return -1;
    return first;
}

void ReleaseTempBuffer()
{
    if (!g_MonBufTemp.uPages)
        return;
    HostFreeMem(g_MonBufTemp.uPages * 8, MONBUF_TEMP_PHY_IDX_ADDR, g_MonBufTemp.uHostKernelAddr,
                g_MonBufTemp.uLockDesc);
    // The bound is inclusive because an entry of size 0 placed last by MonBufLock has exactly this
    // address. Such pointers must be cleared too, as the memory behind them is gone.
    u64 last = MONBUF_TEMP_PHY_IDX_ADDR + 8ull * g_MonBufTemp.uPages;
    FOR_EACH_ENTRY(e)
        if (e->uPhyPagesAddr >= MONBUF_TEMP_PHY_IDX_ADDR && e->uPhyPagesAddr <= last)
            e->uPhyPagesAddr = 0;
    g_MonBufTemp.uPages = 0;
}

void UnlockInitBuffers()
{
    FOR_EACH_ENTRY(e) {
        // A zero descriptor means the entry was not locked or was already unlocked. Clearing it
        // below keeps a second call from unlocking twice, and lets MonBufLock call this after
        // locking only some of the entries.
        if ((e->uFlags & MONBUF_LOCK_AT_INIT) && !(e->uFlags & MONBUF_NEVER_UNLOCK) && e->uLockDesc) {
            HostUnlockMem(e->uLockDesc);
            e->uLockDesc = 0;
        }
    }
}

// Locks, gathers and maps a buffer at its place in the monitor space.
i32 GatherEntry(MonBufEntry* e)
{
    // Covers uSize, not the reserve: the rest of a growable buffer is gathered by MonBufExtend.
    // The entry needs its uMonAddr first, because the pages are mapped there.
    return GatherPhyPages(e->uHostKernelAddr, e->uHostAppAddr, Pages(e->uSize), &e->uLockDesc, PageArray(e),
                          MonLayout.pMonitorMad, MonOffset(e), MapFlags(e));
}

// Request payload that only names a buffer. The host's answer is read from the shared registry
// entry, not from this structure.
struct ApiBufRef {
    u32 uType;
    u32 uIndex;
};

} // namespace

MonBufPointers g_MonBufPtrs;

u32 MonBufRegistryInit(MonBufRegistry* registry, u32 bytes)
{
    // A capacity of 0 marks an unused header. For 4096 bytes the result is (4096 - 32) / 64 = 63
    // entries; a nonzero capacity is left alone, so existing entries survive a repeated call.
    if (registry->uCapacity == 0 && bytes >= PAGE_SIZE) {
        registry->uCount = 0;
        registry->uCapacity = (bytes - (u32)sizeof(MonBufRegistry)) / (u32)sizeof(MonBufEntry);
    }
    return registry->uCapacity;
}

i32 MonBufInit()
{
    g_pMonBufRegistry = (MonBufRegistry*)(uptr)MonState.Param.uMmShAddr;
    // Passing 0 bytes only reads the capacity, so the area must already have an initialised
    // header.
    if (!g_pMonBufRegistry || MonBufRegistryInit(g_pMonBufRegistry, 0) == 0) {
        OutputToLog(0, "Failed to init mmsh");
        return -1;
    }
    MonBufDeclareAll();
    return 0;
}

void MonBufRegister(u32 type, u32 count, u32 size, u32 reserve, u32 flags, u64* pageArray, u32 pagesPerItem)
{
    // uIndex is 16 bits wide, so the count is cut to the same width before slots are claimed.
    u16 n = (u16)count;
    i64 first = ReserveEntries(g_pMonBufRegistry, n);
    if (first < 0) {
        OutputToLog(0, "Failed to register %s", MonBufTypeName(type));
        return;
    }
    MonBufEntry* entries = MonBufEntries(g_pMonBufRegistry) + first;
    // Host addresses, the monitor address and the lock descriptor are not touched here.
    for (u16 i = 0; i < n; i++) {
        MonBufEntry* e = &entries[i];
        e->uType = type;
        e->iPart = 0;
        e->uIndex = i;
        e->uSize = size;
        e->uReserve = reserve;
        e->uFlags = flags;
    }
    if (!pageArray)
        return;
    // Each item owns pagesPerItem consecutive elements. A stride below the item's largest page
    // count would let one item's indices run into the next one's. With a stride of 2, item 3
    // starts at element 6.
    if (pagesPerItem < Pages(MaxU32(size, reserve)))
        MON_ABORT("PANIC@317.88(%u,%u,%u,%u)", pagesPerItem, size, reserve, type);
    for (u32 i = 0; i < n; i++) {
        MonBufEntry* e = &entries[i];
        if (e->uIndex != i)
            MON_ABORT("PANIC@317.89(%u,%u,%u,%s)", e->uIndex, i, type, MonBufTypeName(type));
        e->uPhyPagesAddr = (u64)(uptr)(pageArray + (u64)i * pagesPerItem);
    }
}

// One case per type, so that two types with one value do not compile.
const char* MonBufTypeName(u32 type)
{
    // The result is never null, so callers pass it straight to %s, even for types outside the
    // list.
    switch (type) {
#define MONBUF_TYPE_CASE(name, value) \
    case value: return #name;
        MONBUF_TYPE_LIST(MONBUF_TYPE_CASE)
#undef MONBUF_TYPE_CASE
    default: return "unknown memory type";
    }
}

MonBufEntry* MonBufFindEntry(u32 type, u32 index)
{
    MonBufEntry* e = Lookup(g_pMonBufRegistry, type, index);
    if (!e)
        LogMiss(type, index);
    return e;
}

void* MonBufGetAddr(u32 type, u32 index)
{
    MonBufEntry* e = Lookup(g_pMonBufRegistry, type, index);
    // An address shows only that the buffer was placed, not that its pages are locked or mapped.
    if (e && e->uMonAddr)
        return (void*)(uptr)e->uMonAddr;
    EntryText t(e);
    OutputToLog(0, "GetAddr for unitialized buffer %s,%u {%s}", MonBufTypeName(type), index, t.text);
    return nullptr;
}

u32 MonBufGetSize(u32 type, u32 index)
{
    u32 size = 0;
    // Sums the parts of an extended buffer, which Lookup alone would miss. The reserve is not
    // counted, and an unknown buffer gives 0.
    FOR_EACH_ENTRY(e)
        if (e->uType == type && e->uIndex == index)
            size += e->uSize;
    return size;
}

void* MonBufLockAndGetAddr(u32 type, u32 index)
{
    MonBufEntry* e = Lookup(g_pMonBufRegistry, type, index);
    if (e && e->uMonAddr && GatherEntry(e) == 0)
        return (void*)(uptr)e->uMonAddr;
    EntryText t(e);
    OutputToLog(0, "GetAddr for unitialized buffer %s,%u {%s}", MonBufTypeName(type), index, t.text);
    return nullptr;
}

i32 MonBufLock()
{
    g_MonBufTemp.uPages = 0;
    u32 tempPages = 0;
    // Entries without a page-index array of their own get consecutive slices of the temporary one,
    // 8 bytes a page. If the first needs 3 pages, it starts at 0x89000 and the next at 0x89018.
    FOR_EACH_ENTRY(e) {
        if ((e->uFlags & MONBUF_LOCK_AT_INIT) && !e->uPhyPagesAddr) {
            e->uPhyPagesAddr = MONBUF_TEMP_PHY_IDX_ADDR + 8ull * tempPages;
            tempPages += Pages(e->uSize);
        }
    }
    if (tempPages) {
        i32 r = HostAllocMem(tempPages * 8, MONBUF_TEMP_PHY_IDX_ADDR, &g_MonBufTemp.uHostKernelAddr,
                             &g_MonBufTemp.uLockDesc);
        if (r) {
            OutputToLog(0, "MonBuf: Failed to allocate temp phy idx buf %x", (u32)g_MonBufTemp.uLockDesc);
            return r;
        }
        // Set only after the allocation succeeded, so ReleaseTempBuffer cannot free a buffer that
        // was never obtained.
        g_MonBufTemp.uPages = tempPages;
    }
    FOR_EACH_ENTRY(e) {
        if (!(e->uFlags & MONBUF_LOCK_AT_INIT))
            continue;
        // No address space is passed: this step only locks the pages and records their indices,
        // and MonBufMapToLinSpace maps them from the arrays later.
        i32 r = GatherPhyPages(e->uHostKernelAddr, e->uHostAppAddr, Pages(e->uSize), &e->uLockDesc, PageArray(e),
                               nullptr, 0, 0);
        if (r) {
            EntryText t(e);
            OutputToLog(0, "[MonBufLock] GatherPhyPages failed %x %s", (u32)r, t.text);
            UnlockInitBuffers();
            ReleaseTempBuffer();
            return r;
        }
    }
    return 0;
}

void MonBufUnlockAll() { UnlockInitBuffers(); }

u32 MonBufCountMappedPages()
{
    u32 pages = 0;
    FOR_EACH_ENTRY(e)
        if (e->uFlags & MONBUF_LAID_OUT)
            pages += Pages(Extent(e)) + ((e->uFlags & MONBUF_GUARD_PAGE) ? 1 : 0);
    return pages;
}

u32 MonBufGetTotalVmmPageCount()
{
    u32 pages = 0;
    FOR_EACH_ENTRY(e) {
        if (!(e->uFlags & MONBUF_LAID_OUT))
            continue;
        // Differs from MonBufCountMappedPages for entries flagged to count by size alone, whose
        // reserve is left out.
        pages += Pages((e->uFlags & MONBUF_TOTAL_SIZE_ONLY) ? e->uSize : Extent(e));
        if (e->uFlags & MONBUF_GUARD_PAGE)
            pages++;
    }
    // And the pages of their page-index arrays.
    u32 total = pages + Pages(8ull * pages);
    if (MonState.Param.uVtdParam)
        total += Pages(8ull * MonState.Param.uGuestMemPages);
    OutputToLog(0, "[MonBufGetTotalVmmPageCount]\ttotal page count=%u", total);
    return total;
}

void MonBufLayout(u64* offset, u64 base)
{
    FOR_EACH_ENTRY(e) {
        if (!(e->uFlags & MONBUF_LAID_OUT))
            continue;
        // The offset is both input and output, so the caller learns where the area ends. A buffer
        // of 0x1800 bytes with a guard page moves it by 0x2000 + 0x1000 = 0x3000; the guard page
        // belongs to no entry's extent.
        e->uMonAddr = base + *offset;
        *offset += PageBytes(Extent(e));
        if (e->uFlags & MONBUF_GUARD_PAGE)
            *offset += PAGE_SIZE;
    }
    // Must follow the loop, since the fixed pointers are taken from the addresses just assigned.
    MonBufFetchPointers();
}

i32 MonBufMapToHpc()
{
    FOR_EACH_ENTRY(e) {
        if (!(e->uFlags & MONBUF_MAP_HPC))
            continue;
        // Buffers that are never unlocked are mapped by host address alone, with descriptor 0. The
        // first failure ends the walk, and mappings already made stay.
        u64 desc = (e->uFlags & MONBUF_NEVER_UNLOCK) ? 0 : e->uLockDesc;
        i32 r = MapPagesToMonHpcContext(desc, e->uHostKernelAddr, Pages(e->uSize), e->uMonAddr);
        if (r) {
            EntryText t(e);
            OutputToLog(0, "[MonBufMapToHpc] failed(%x) %s", (u32)r, t.text);
            return r;
        }
    }
    return 0;
}

void MonBufMapToLinSpace(MAD* mad)
{
    FOR_EACH_ENTRY(e) {
        if (e->uFlags & MONBUF_MAP_AT_START) {
            if (e->uFlags & MONBUF_MAP_LOW)
                MadMapPagesLow(mad, MonOffset(e), PageArray(e), Pages(e->uSize), MapFlags(e));
            else
                MadMapPages(mad, MonOffset(e), PageArray(e), Pages(e->uSize), MapFlags(e));
        } else if (e->uFlags & MONBUF_LAID_OUT) {
            // Holds the full extent for buffers that are filled later, for example by MonBufAlloc,
            // so that their addresses stay theirs.
            MadReserve(mad, MonOffset(e), Pages(Extent(e)));
        }
    }
    // Only now are the temporary indices no longer needed. Entries that used them have a null page
    // array from here on.
    ReleaseTempBuffer();
}

void* MonBufAlloc(u32 type, u32 index)
{
    MonBufEntry* e = MonBufFindEntry(type, index);
    if (!e)
        return nullptr;
    // Already backed, so no request goes out and repeated calls return the same address.
    if (e->uLockDesc || e->uHostKernelAddr)
        return (void*)(uptr)e->uMonAddr;

    ApiBufRef ref = {type, index};
    SendApiRequest(API_DYN_BUF_ALLOC, &ref, sizeof ref, 0);
    // The request's outcome is judged by the addresses in the shared entry; either one is enough.
    if (!e->uHostKernelAddr && !e->uHostAppAddr) {
        EntryText t(e);
        OutputToLog(0, "[MonBufAlloc] failed to alloc (%s)", t.text);
        return nullptr;
    }
    if (GatherEntry(e) == 0)
        return (void*)(uptr)e->uMonAddr;

    OutputToLog(0, "[MonBufAlloc] Failed to lock (%s), addr=%I64x, %I64x", MonBufTypeName(type), e->uHostAppAddr,
                e->uHostKernelAddr);
    // The copy is taken while the host addresses are still set. They are cleared afterwards so
    // that the next MonBufAlloc asks the host again instead of taking the buffer as present.
    MonBufEntry copy = *e;
    SendApiRequest(API_DYN_BUF_FREE, &copy, sizeof copy, 0);
    e->uHostKernelAddr = 0;
    e->uHostAppAddr = 0;
    return nullptr;
}

void* MonBufAllocRetry(u32 type, u32 index)
{
    if (void* p = MonBufAlloc(type, index))
        return p;
    MonBufEntry* e = MonBufFindEntry(type, index);
    if (!e)
        return nullptr;
    u32 pages = Pages(e->uSize);
    OutputToLog(0, "Trying to recover from MonBufAlloc failure. Releasing %u pages", pages);
    // Gives back as many pages as the buffer needs, then tries exactly once more.
    WsFree((i32)pages, 1);
    return MonBufAlloc(type, index);
}

i32 MonBufFree(u32 type, u32 index)
{
    MonBufEntry* e = MonBufFindEntry(type, index);
    if (!e)
        return 0;
    // Unmapping comes first, then unlocking, then the host's release, so the monitor has no
    // mapping left to pages the host takes back. uMonAddr is kept, and a later MonBufAlloc uses
    // the same place.
    if (MonLayout.pMonitorMad)
        MadUnmapPages(MonLayout.pMonitorMad, MonOffset(e), Pages(e->uSize));
    if (!(e->uFlags & MONBUF_NEVER_UNLOCK)) {
        HostUnlockMem(e->uLockDesc);
        e->uLockDesc = 0;
    }
    if (e->uHostKernelAddr || e->uHostAppAddr) {
        ApiBufRef ref = {type, index};
        SendApiRequest(API_DYN_BUF_FREE, &ref, sizeof ref, 0);
    }
    e->uHostKernelAddr = 0;
    e->uHostAppAddr = 0;
    return 0;
}

u32 MonBufExtend(u32 type, u32 addedSize, u32 index)
{
    MonBufEntry* part = nullptr;
    MonBufEntry* first = nullptr;
    // Growth happens at the last part; the first is kept just for the log.
    FOR_EACH_ENTRY(e) {
        if (e->uType == type && e->uIndex == index) {
            first = first ? first : e;
            part = e;
        }
    }
    MonBufEntry* result = nullptr;
    // The growth fits in the part's last page, so no new page or entry is needed: 0x1800 + 0x400
    // still takes 2 pages.
    if (part && Pages((u64)part->uSize + addedSize) == Pages(part->uSize)) {
        part->uSize += addedSize;
        result = part;
    } else if (part && (u64)part->uSize + addedSize <= part->uReserve && !part->uHostKernelAddr) {
        // Growth past the page becomes a new entry. With size 0x1800, reserve 0x10000 and 0x2000
        // added, the old part is filled up to 0x2000, which absorbs 0x800. The new part starts
        // 0x2000 higher with size 0x1800 and reserve 0xE000. Sizes still sum to 0x3800.
        i64 slot = ReserveEntries(g_pMonBufRegistry, 1);
        if (slot >= 0) {
            MonBufEntry* next = MonBufEntries(g_pMonBufRegistry) + slot;
            u32 used = PageBytes(part->uSize);
            u32 tail = part->uSize % PAGE_SIZE ? PAGE_SIZE - part->uSize % PAGE_SIZE : 0;
            *next = *part;
            next->iPart = (i16)(part->iPart + 1);
            next->uMonAddr += used;
            next->uHostAppAddr += used;
            next->uReserve -= used;
            next->uSize = addedSize - tail;
            next->uLockDesc = 0;
            // Continues in the same index array, right after the elements of the old part.
            next->uPhyPagesAddr = part->uPhyPagesAddr ? part->uPhyPagesAddr + 8ull * Pages(part->uSize) : 0;
            part->uSize = used;
            result = next;
        }
    }
    if (!result) {
        OutputToLog(0, "extend has failed %s,%u, sz=%u", MonBufTypeName(type), index, addedSize);
        MonBufDumpBuffers();
        return 0;
    }
    // The page is already mapped, so there is nothing to lock and the contents are left as they
    // are.
    if (MonLayout.pMonitorMad && MadLookupBuffer(MonLayout.pMonitorMad, result->uMonAddr)) {
        OutputToLog(0, "extend within page %s", MonBufTypeName(type));
        return 1;
    }

    // The kernel address is passed as 0, so the pages are found by the application address. This
    // is why a part with a kernel address cannot be split above.
    i32 r = GatherPhyPages(0, result->uHostAppAddr, Pages(result->uSize), &result->uLockDesc, PageArray(result),
                           MonLayout.pMonitorMad, MonOffset(result), MapFlags(result));
    EntryText added(result), prev(first);
    OutputToLog(0, "Extend +%ukb %s", addedSize / 1024, added.text);
    OutputToLog(0, "Extend: prev buf %s", prev.text);
    if (r) {
        OutputToLog(0, "[MonBufExtend] Failed to lock (%s)", MonBufTypeName(type));
        return 0;
    }
    // Clears whole pages, including the bytes past uSize that a later small extension will hand
    // out without clearing.
    if (!(result->uFlags & MONBUF_EXTEND_NO_CLEAR))
        memset((void*)(uptr)result->uMonAddr, 0, PageBytes(result->uSize));
    return 1;
}

u32 MonBufGetPhyPages(u32 type, u32 index, u64* pages, u32 count)
{
    MonBufEntry* e = Lookup(g_pMonBufRegistry, type, index);
    if (e && HostGetMapPhyIdx(e->uLockDesc, e->uHostKernelAddr, count, pages, nullptr, 0, 0) == 0)
        return 1;
    EntryText t(e);
    OutputToLog(0, "GetPhyPages failed %s,%u {%s}", MonBufTypeName(type), index, t.text);
    return 0;
}

void MonBufFindByAddr(u64 address)
{
    FOR_EACH_ENTRY(e) {
        // The first test keeps the subtraction from wrapping. The reserve counts as part of the
        // buffer, so an address not yet backed is still attributed; the index logged is relative
        // to this entry, e.g. 2 for offset 0x2345.
        if (address < e->uMonAddr || address - e->uMonAddr >= Extent(e))
            continue;
        OutputToLog(0, "Address %p belongs \"%s\"=(%llx..%llx..%llx) at idx=0x%x", (void*)address,
                    MonBufTypeName(e->uType), (unsigned long long)e->uMonAddr,
                    (unsigned long long)(e->uMonAddr + e->uSize), (unsigned long long)(e->uMonAddr + e->uReserve),
                    (u32)((address - e->uMonAddr) / PAGE_SIZE));
        EntryText t(e);
        OutputToLog(0, "Buf: %s", t.text);
        return;
    }
    OutputToLog(0, "Address %p doesn't belong to any monitor buffer", (void*)address);
    MonBufDumpBuffers();
}

void MonBufDumpBuffers()
{
    OutputToLog(0, "[MonBufDumpBuffers]\tMonitor buffers dump");
    FOR_EACH_ENTRY(e) {
        EntryText t(e);
        OutputToLog(0, "Buf {%s}@", t.text);
    }
}

MonBufEntry* MonBufAddAnonymous(MonBufRegistry* registry, u64 monAddr, u32 size, u32 flags)
{
    i64 slot = ReserveEntries(registry, 1);
    if (slot < 0)
        return nullptr;
    MonBufEntry* e = MonBufEntries(registry) + slot;
    // Anonymous entries share this type and index 0, so Lookup finds just the first; the returned
    // pointer identifies the others.
    e->uType = MONBUF_ANONYMOUS;
    e->iPart = 0;
    e->uIndex = 0;
    e->uSize = size;
    e->uReserve = size;
    e->uFlags = flags;
    e->uMonAddr = monAddr;
    AtomicAdd32((volatile u32*)&e->iRefCount, 1);
    return e;
}

MonBufEntry* MonBufGetRef(MonBufRegistry* registry, u32 type, u32 index, u64* monAddr)
{
    MonBufEntry* e = Lookup(registry, type, index);
    if (!e)
        return nullptr;
    // The address is agreed between both sides: a caller passing 0 receives the entry's, an entry
    // without one adopts the caller's, and two different addresses refuse the reference without
    // counting it.
    if (!*monAddr)
        *monAddr = e->uMonAddr;
    else if (!e->uMonAddr)
        e->uMonAddr = *monAddr;
    else if (e->uMonAddr != *monAddr)
        return nullptr;
    AtomicAdd32((volatile u32*)&e->iRefCount, 1);
    return e;
}

i32 MonBufPutRef(MonBufRegistry* registry, u32 type, u32 index)
{
    MonBufEntry* e = Lookup(registry, type, index);
    if (!e)
        return -1;
    // The add returns the count from before, so 1 means the last reference was dropped. The entry
    // itself stays in the registry; -1 is reserved for an unknown buffer.
    return AtomicAdd32((volatile u32*)&e->iRefCount, (u32)-1) == 1 ? 1 : 0;
}

} // namespace Mon
