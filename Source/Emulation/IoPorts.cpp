// The I/O port table and its dispatch.
//
// Lookups take no lock. A new page is filled before its pointer is
// published, so a lookup of any port of it sees filled entries. A handler
// and its context are changed under a null handler: the writer clears the
// handler, stores the context, then stores the new handler; a reader takes
// the handler, the context and the handler again, and uses the pair only
// when both handler reads agree and are not null.
#include "Emulation/IoPorts.h"
#include "Emulation/AccessSplit.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/MonStateShare.h"
#include "Core/Diag/TestStat.h"
#include "Dbg/MemDump.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Mainboard/Dma.h"
#include "Core/Pool/Dmm.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Hw.h"
#include "Emulation/IoPortsState.h"

#define MON_SOURCE_FILE "Emulation\\IoPorts"

namespace Mon {

constinit IoPortTable g_IoPortTable{};

IoPortStatus NULL_READ_HANDLER(u16, u32 size, u64 count, void* data, void*)
{
    memset(data, 0xFF, (size_t)(size * count));
    return IOPORT_DONE;
}

IoPortStatus NULL_WRITE_HANDLER(u16, u32, u64, void*, void*) { return IOPORT_DONE; }

namespace {

constexpr IoPortEntry DEFAULT_ENTRY = {NULL_READ_HANDLER, nullptr, NULL_WRITE_HANDLER, nullptr};

// Guest bytes dumped on either side of the instruction of a failed access.
constexpr u32 DUMP_AROUND_BYTES = 15;

IoPortTable& Table() { return g_IoPortTable; }

const IoPortEntry* LookUp(u16 port)
{
    const IoPortEntry* page = __atomic_load_n(&Table().apPages[port >> IOPORT_PAGE_SHIFT], __ATOMIC_ACQUIRE);
    return page ? &page[port & (IOPORT_PAGE_PORTS - 1)] : &DEFAULT_ENTRY;
}

// The sizes a port's claim takes in one direction; 0 takes every size.
inline u8 SizesOf(u16 port, bool write)
{
    const u8* page = __atomic_load_n(&Table().apSizePages[port >> IOPORT_SIZE_PAGE_SHIFT], __ATOMIC_ACQUIRE);
    if (!page)
        return 0;
    const u8 both = __atomic_load_n(&page[port & (PAGE_SIZE - 1)], __ATOMIC_RELAXED);
    return write ? both >> 4 : both & 0xF;
}

struct BoundHandler {
    IoPortHandler pfnHandler;
    void* pContext;
};

// The handler and context of one direction, taken as a pair: read again
// when a registration ran meanwhile (a handler pointer alone cannot tell,
// as the same handler may come back with another context).
inline BoundHandler Bound(IoPortHandler const* handler, void* const* context)
{
    const SeqLock* seq = &Table().Seq;
    for (;;) {
        const u32 s = SeqLockReadBegin(seq);
        const BoundHandler b = {__atomic_load_n(handler, __ATOMIC_RELAXED), __atomic_load_n(context, __ATOMIC_RELAXED)};
        if (MON_LIKELY(!SeqLockReadRetry(seq, s)))
            return b;
    }
}

void Store(IoPortHandler* handler, void** context, IoPortHandler newHandler, void* newContext)
{
    SeqLock* seq = &Table().Seq;
    SeqLockWriteBegin(seq);
    __atomic_store_n(context, newContext, __ATOMIC_RELAXED);
    __atomic_store_n(handler, newHandler, __ATOMIC_RELAXED);
    SeqLockWriteEnd(seq);
}

inline bool BlockTransfers(u64* bits, u16 port)
{
    return (__atomic_load_n(&bits[port / 64], __ATOMIC_RELAXED) >> (port % 64)) & 1;
}

// The bit is set after a handler that takes strings is stored and cleared
// before one that does not; a lookup racing the change may still give one
// string to a handler that moves one element, never more than the string.
void StoreWithBlockBit(IoPortHandler* handler, void** context, u64* bits, u16 port, IoPortHandler newHandler,
                       void* newContext, u32 flags)
{
    const u64 bit = 1ull << (port % 64);
    if (flags & IOPORT_BLOCK_TRANSFER) {
        Store(handler, context, newHandler, newContext);
        AtomicOr64(&bits[port / 64], bit);
    } else {
        AtomicAnd64(&bits[port / 64], ~bit);
        Store(handler, context, newHandler, newContext);
    }
}

// The entry of a port, its page taken from the pool when absent; the abort
// names the registration that needed it.
IoPortEntry* EntryForRegistration(u16 port, IoPortHandler handler, void* context, bool write)
{
    IoPortEntry** slot = &Table().apPages[port >> IOPORT_PAGE_SHIFT];
    IoPortEntry* page = *slot;
    if (!page) {
        page = (IoPortEntry*)DmmAllocPage(0);
        if (!page) {
            if (write)
                MON_ABORT("PANIC@87.8(%#hx, %p, %p)", port, (void*)handler, context);
            MON_ABORT("PANIC@87.7(%#hx, %p, %p)", port, (void*)handler, context);
        }
        for (u32 i = 0; i < IOPORT_PAGE_PORTS; i++)
            page[i] = DEFAULT_ENTRY;
        __atomic_store_n(slot, page, __ATOMIC_RELEASE);
    }
    return &page[port & (IOPORT_PAGE_PORTS - 1)];
}

// The sizes byte of a port, its page taken from the pool when absent.
u8* SizesForRegistration(u16 port, IoPortHandler handler, void* context, bool write)
{
    u8** slot = &Table().apSizePages[port >> IOPORT_SIZE_PAGE_SHIFT];
    u8* page = *slot;
    if (!page) {
        page = (u8*)DmmAllocPage(0);
        if (!page) {
            if (write)
                MON_ABORT("PANIC@87.8(%#hx, %p, %p)", port, (void*)handler, context);
            MON_ABORT("PANIC@87.7(%#hx, %p, %p)", port, (void*)handler, context);
        }
        memset(page, 0, PAGE_SIZE);
        __atomic_store_n(slot, page, __ATOMIC_RELEASE);
    }
    return &page[port & (PAGE_SIZE - 1)];
}

// The sizes change around the handler so that a racing access never gives
// a claimed handler a size it did not declare: they are set before a
// claimed handler is stored, and cleared after the default is back.
void StoreSizes(u16 port, IoPortHandler handler, void* context, bool write, u8 sizes)
{
    if (!sizes && !__atomic_load_n(&Table().apSizePages[port >> IOPORT_SIZE_PAGE_SHIFT], __ATOMIC_RELAXED))
        return;
    u8* at = SizesForRegistration(port, handler, context, write);
    const u8 keep = write ? 0x0F : 0xF0;
    const u8 mine = write ? (u8)(sizes << 4) : sizes;
    __atomic_store_n(at, (u8)((__atomic_load_n(at, __ATOMIC_RELAXED) & keep) | mine), __ATOMIC_RELAXED);
}

void InstallRead(IoPortHandler handler, u16 port, void* context, u32 flags, u8 sizes)
{
    const IoPortHandler current = LookUp(port)->pfnRead;
    if (handler != NULL_READ_HANDLER && current != NULL_READ_HANDLER && current != handler)
        OutputToLog(0, "[IO]Read handler of port %#hx replaced: %p by %p (%p)", port, (void*)current, (void*)handler,
                    context);
    IoPortEntry* e = EntryForRegistration(port, handler, context, false);
    if (sizes)
        StoreSizes(port, handler, context, false, sizes);
    StoreWithBlockBit(&e->pfnRead, &e->pReadContext, Table().auBlockRead, port, handler, context, flags);
    if (!sizes)
        StoreSizes(port, handler, context, false, 0);
}

void InstallWrite(IoPortHandler handler, u16 port, void* context, u32 flags, u8 sizes)
{
    const IoPortHandler current = LookUp(port)->pfnWrite;
    if (handler != NULL_WRITE_HANDLER && current != NULL_WRITE_HANDLER && current != handler)
        OutputToLog(0, "[IO]Write handler of port %#hx replaced: %p by %p (%p)", port, (void*)current, (void*)handler,
                    context);
    IoPortEntry* e = EntryForRegistration(port, handler, context, true);
    if (sizes)
        StoreSizes(port, handler, context, true, sizes);
    StoreWithBlockBit(&e->pfnWrite, &e->pWriteContext, Table().auBlockWrite, port, handler, context, flags);
    if (!sizes)
        StoreSizes(port, handler, context, true, 0);
}

bool SameOwner(const char* a, const char* b) { return a == b || strcmp(a, b) == 0; }

// Takes the owned range at index i out of the list.
void DropOwned(u32 i)
{
    IoPortTable& t = Table();
    t.aOwned[i] = t.aOwned[--t.uOwnedCount];
}

bool AddOwned(const char* owner, u32 first, u32 last)
{
    IoPortTable& t = Table();
    if (t.uOwnedCount == IOPORT_MAX_OWNED_RANGES) {
        OutputToLog(0, "[IO] no room to record ports %#x-%#x of %s: refused", first, last, owner);
        return false;
    }
    t.aOwned[t.uOwnedCount++] = {owner, (u16)first, (u16)last};
    return true;
}

// The guest bytes around the current instruction, for the log of a failed
// access.
void DumpCurrentInstruction()
{
    const u64 at = GuestLinearRip(GetCurrentVcpuNumber());
    u8 bytes[2 * DUMP_AROUND_BYTES];
    memset(bytes, 0, sizeof bytes);
    ReadGuestLinear(at - DUMP_AROUND_BYTES, bytes, sizeof bytes);
    DumpBytes(at - DUMP_AROUND_BYTES, bytes, sizeof bytes);
}

void ReadElement(u16 port, u32 size, u8* data);
void WriteElement(u16 port, u32 size, u8* data);

// One element of a size the port's claim takes: counted, looked up and
// given to its bound handler; a handler that answers IOPORT_SPLIT gets each
// half in turn.
void TakeRead(u16 port, u32 size, u8* data)
{
    TestStatIoPortRead(GetCurrentVcpuNumber(), port);
    const IoPortEntry* e = LookUp(port);
    const BoundHandler b = Bound(&e->pfnRead, &e->pReadContext);
    const IoPortStatus status = b.pfnHandler(port, size, 1, data, b.pContext);
    if (MON_LIKELY(status == IOPORT_DONE))
        return;
    switch (status) {
    case IOPORT_SPLIT:
        if (size > 1) {
            const u32 half = size / 2;
            ReadElement(port, half, data);
            ReadElement((u16)(port + half), half, data + half);
            return;
        }
        memset(data, 0xFF, size);
        OutputToLog(0, "[IO-r]Port 0x%x cannot split a %u-byte read (%p)", port, size, (void*)b.pfnHandler);
        DumpCurrentInstruction();
        OutputToLog(0, "[IO-r]Reading from port 0x%x failed (%p)", port, (void*)b.pfnHandler);
        DumpCurrentInstruction();
        return;
    case IOPORT_UNSUPPORTED:
        OutputToLog(0, "[IO-r]Port 0x%x does not support reads (%p)", port, (void*)b.pfnHandler);
        DumpCurrentInstruction();
        memset(data, 0xFF, size);
        return;
    case IOPORT_FAILED:
        OutputToLog(0, "[IO-r]Reading from port 0x%x failed (%p)", port, (void*)b.pfnHandler);
        DumpCurrentInstruction();
        memset(data, 0xFF, size);
        return;
    default:
        OutputToLog(0, "[IO-r] function returned unsupported value(%p)", (void*)b.pfnHandler);
        return;
    }
}

void TakeWrite(u16 port, u32 size, u8* data)
{
    TestStatIoPortWrite(GetCurrentVcpuNumber(), port);
    const IoPortEntry* e = LookUp(port);
    const BoundHandler b = Bound(&e->pfnWrite, &e->pWriteContext);
    const IoPortStatus status = b.pfnHandler(port, size, 1, data, b.pContext);
    if (MON_LIKELY(status == IOPORT_DONE))
        return;
    switch (status) {
    case IOPORT_SPLIT:
        if (size > 1) {
            const u32 half = size / 2;
            WriteElement(port, half, data);
            WriteElement((u16)(port + half), half, data + half);
            return;
        }
        OutputToLog(0, "[IO-w]Port 0x%x cannot split a %u-byte write (%p)", port, size, (void*)b.pfnHandler);
        DumpCurrentInstruction();
        OutputToLog(0, "[IO-w]Writing into port 0x%x failed (%p)", port, (void*)b.pfnHandler);
        DumpCurrentInstruction();
        return;
    case IOPORT_UNSUPPORTED:
        OutputToLog(0, "[IO-w]Port 0x%x does not support writes (%p)", port, (void*)b.pfnHandler);
        DumpCurrentInstruction();
        return;
    case IOPORT_FAILED:
        OutputToLog(0, "[IO-w]Writing into port 0x%x failed (%p)", port, (void*)b.pfnHandler);
        DumpCurrentInstruction();
        return;
    default:
        OutputToLog(0, "[IO-w] function returned unsupported value(%p)", (void*)b.pfnHandler);
        return;
    }
}

// The port space as the shared splitter sees it: each port has its own
// sizes, and a wider element is answered when its first port takes it.
struct PortSpace {
    u8 Sizes(u64 port, bool write) const { return SizesOf((u16)port, write); }
    bool Answers(u64 base, u32 wide) const { return SizesOf((u16)base, false) & wide; }
    void Read(u64 port, u32 size, u8* data) const { TakeRead((u16)port, size, data); }
    void Write(u64 port, u32 size, u8* data) const { TakeWrite((u16)port, size, data); }
};

void ReadElement(u16 port, u32 size, u8* data) { AccessSplitRead(PortSpace{}, port, size, data); }

void WriteElement(u16 port, u32 size, u8* data) { AccessSplitWrite(PortSpace{}, port, size, data); }

// A string of count elements: in one call when the handler takes blocks
// and answers for all of them, else one element a call.
template <bool WRITE> void DispatchString(u16 port, u32 size, u8* data, u64 count)
{
    if (count == 0)
        return;
    IoPortTable& t = Table();
    const u8 sizes = SizesOf(port, WRITE);
    if (BlockTransfers(WRITE ? t.auBlockWrite : t.auBlockRead, port) && (!sizes || (sizes & size))) {
        const u32 vcpu = GetCurrentVcpuNumber();
        const IoPortEntry* e = LookUp(port);
        const BoundHandler b = WRITE ? Bound(&e->pfnWrite, &e->pWriteContext) : Bound(&e->pfnRead, &e->pReadContext);
        if (WRITE)
            TestStatIoPortWrite(vcpu, port);
        else
            TestStatIoPortRead(vcpu, port);
        const IoPortStatus status = b.pfnHandler(port, size, count, data, b.pContext);
        switch (status) {
        case IOPORT_DONE:
            return;
        case IOPORT_SPLIT:
        case IOPORT_UNSUPPORTED:
            break;
        case IOPORT_FAILED:
            if (WRITE) {
                OutputToLog(0, "[IO-w]Writing into port 0x%x failed (%p)", port, (void*)b.pfnHandler);
            } else {
                OutputToLog(0, "[IO-r]Reading from port 0x%x failed (%p)", port, (void*)b.pfnHandler);
                memset(data, 0xFF, (size_t)(size * count));
            }
            DumpCurrentInstruction();
            return;
        default:
            if (WRITE)
                OutputToLog(0, "[IO-w] function returned unsupported value(%p)", (void*)b.pfnHandler);
            else
                OutputToLog(0, "[IO-r] function returned unsupported value(%p)", (void*)b.pfnHandler);
            return;
        }
    }
    for (u64 i = 0; i < count; i++, data += size) {
        if (WRITE)
            WriteElement(port, size, data);
        else
            ReadElement(port, size, data);
    }
}

} // namespace

void IoPortTableReset()
{
    IoPortTable& t = Table();
    for (IoPortEntry*& page : t.apPages)
        __atomic_store_n(&page, (IoPortEntry*)nullptr, __ATOMIC_RELEASE);
    memset(t.auBlockRead, 0, sizeof t.auBlockRead);
    memset(t.auBlockWrite, 0, sizeof t.auBlockWrite);
    for (u8*& page : t.apSizePages)
        __atomic_store_n(&page, (u8*)nullptr, __ATOMIC_RELEASE);
    t.uOwnedCount = 0;
    SeqLockInit(&t.Seq);
}

void IoPortSetReadHandler(IoPortHandler handler, u32 port, void* context, u32 flags)
{
    InstallRead(handler, (u16)port, context, flags, 0);
}

void IoPortSetWriteHandler(IoPortHandler handler, u32 port, void* context, u32 flags)
{
    InstallWrite(handler, (u16)port, context, flags, 0);
}

bool IoPortClaimRange(const char* owner, const IoPortClaim& claim)
{
    const u32 first = claim.uFirst;
    const u32 last = first + claim.uCount - 1;
    if (claim.uCount == 0 || last > 0xFFFF) {
        OutputToLog(0, "[IO] ports %#x+%u of %s do not fit the port space: refused", first, claim.uCount, owner);
        return false;
    }
    IoPortTable& t = Table();
    for (u32 i = 0; i < t.uOwnedCount; i++) {
        const IoPortOwnedRange& r = t.aOwned[i];
        if (r.uFirst <= last && first <= r.uLast && !SameOwner(r.pszOwner, owner)) {
            OutputToLog(0, "[IO] ports %#x-%#x of %s overlap ports %#x-%#x of %s: refused", first, last, owner,
                        (u32)r.uFirst, (u32)r.uLast, r.pszOwner);
            return false;
        }
    }
    IoPortReleaseRange(owner, first, claim.uCount);
    if (!AddOwned(owner, first, last))
        return false;
    IoPortHandler read = claim.pfnRead ? claim.pfnRead : NULL_READ_HANDLER;
    IoPortHandler write = claim.pfnWrite ? claim.pfnWrite : NULL_WRITE_HANDLER;
    for (u32 port = first; port <= last; port++) {
        InstallRead(read, (u16)port, claim.pContext, claim.uFlags, claim.uReadSizes & IOPORT_SIZES_ALL);
        InstallWrite(write, (u16)port, claim.pContext, claim.uFlags, claim.uWriteSizes & IOPORT_SIZES_ALL);
    }
    return true;
}

void IoPortReleaseRange(const char* owner, u32 first, u32 count)
{
    if (count == 0)
        return;
    const u32 last = first + count - 1;
    IoPortTable& t = Table();
    for (u32 i = 0; i < t.uOwnedCount;) {
        const IoPortOwnedRange r = t.aOwned[i];
        if (r.uFirst > last || first > r.uLast || !SameOwner(r.pszOwner, owner)) {
            i++;
            continue;
        }
        DropOwned(i);
        const u32 from = r.uFirst > first ? r.uFirst : first;
        const u32 to = r.uLast < last ? r.uLast : last;
        for (u32 port = from; port <= to; port++) {
            InstallRead(NULL_READ_HANDLER, (u16)port, nullptr, 0, 0);
            InstallWrite(NULL_WRITE_HANDLER, (u16)port, nullptr, 0, 0);
        }
        // What the release leaves of the range on either side stays owned.
        if (r.uFirst < first)
            AddOwned(r.pszOwner, r.uFirst, first - 1);
        if (r.uLast > last)
            AddOwned(r.pszOwner, last + 1, r.uLast);
    }
}

void IoPortReleaseOwner(const char* owner) { IoPortReleaseRange(owner, 0, 0x10000); }

const char* IoPortOwnerOf(u16 port)
{
    const IoPortTable& t = Table();
    for (u32 i = 0; i < t.uOwnedCount; i++)
        if (t.aOwned[i].uFirst <= port && port <= t.aOwned[i].uLast)
            return t.aOwned[i].pszOwner;
    return nullptr;
}

bool IoPortMoveClaim(const char* owner, const IoPortClaim& claim, u32 oldBase, u32 newBase)
{
    if (oldBase)
        IoPortReleaseRange(owner, oldBase, claim.uCount);
    if (!newBase)
        return true;
    if (newBase + claim.uCount > 0x10000) {
        OutputToLog(0, "[IO] ports %#x+%u of %s do not fit the port space: refused", newBase, claim.uCount, owner);
        return false;
    }
    IoPortClaim moved = claim;
    moved.uFirst = (u16)newBase;
    return IoPortClaimRange(owner, moved);
}

void IoPortRead(u16 port, u32 size, void* data, u64 count)
{
    if (MON_UNLIKELY(size != 1 && size != 2 && size != 4))
        MON_ABORT("PANIC@87.9 port %x size %u", port, size);
    if (MON_LIKELY(count == 1))
        ReadElement(port, size, (u8*)data);
    else
        DispatchString<false>(port, size, (u8*)data, count);
    DmaProcessRequests();
}

void IoPortWrite(u16 port, u32 size, void* data, u64 count)
{
    if (MON_UNLIKELY(size != 1 && size != 2 && size != 4))
        MON_ABORT("PANIC@87.10 port %x size %u", port, size);
    if (MON_LIKELY(count == 1))
        WriteElement(port, size, (u8*)data);
    else
        DispatchString<true>(port, size, (u8*)data, count);
    DmaProcessRequests();
}

namespace {
u64 g_auStringLeft[MAX_VCPUS];
}

void IoPortWriteString(u16 port, u32 size, void* data, u64 count, u64 left)
{
    u64& slot = g_auStringLeft[GetCurrentVcpuNumber() & (MAX_VCPUS - 1)];
    slot = left;
    IoPortWrite(port, size, data, count);
    slot = 0;
}

u64 IoPortStringLeft() { return g_auStringLeft[GetCurrentVcpuNumber() & (MAX_VCPUS - 1)]; }

IoPortHandler IoPortGetReadHandler(u16 port)
{
    const IoPortEntry* e = LookUp(port);
    return Bound(&e->pfnRead, &e->pReadContext).pfnHandler;
}

IoPortHandler IoPortGetWriteHandler(u16 port)
{
    const IoPortEntry* e = LookUp(port);
    return Bound(&e->pfnWrite, &e->pWriteContext).pfnHandler;
}

} // namespace Mon
