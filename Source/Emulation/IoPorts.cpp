// The I/O port table and its dispatch.
//
// Lookups take no lock. A new page is filled before its pointer is
// published, so a lookup of any port of it sees filled entries. A handler
// and its context are changed under a null handler: the writer clears the
// handler, stores the context, then stores the new handler; a reader takes
// the handler, the context and the handler again, and uses the pair only
// when both handler reads agree and are not null.
#include "Emulation/IoPorts.h"
#include "Core/Diag.h"
#include "Core/ExceptionEngine.h"
#include "Core/MonitorState.h"
#include "Core/MonStateShare.h"
#include "Core/TestStat.h"
#include "Dbg/MemDump.h"
#include "Emulation/Cpu-64/EmulateMemAccess.h"
#include "Emulation/Mainboard/Dma.h"
#include "Std/Dmm.h"
#include "Std/Runtime.h"
#include "AtomicOps.h"
#include "Hw.h"

#define MON_SOURCE_FILE "Emulation\\IoPorts"

namespace Mon {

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

IoPortTable& Table() { return MonState.Emulate.IoPorts; }

const IoPortEntry* LookUp(u16 port)
{
    const IoPortEntry* page = __atomic_load_n(&Table().apPages[port >> IOPORT_PAGE_SHIFT], __ATOMIC_ACQUIRE);
    return page ? &page[port & (IOPORT_PAGE_PORTS - 1)] : &DEFAULT_ENTRY;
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

// One element of a read: counted, looked up and given to its bound handler;
// a handler that takes only half the size gets each half in turn.
void ReadElement(u16 port, u32 size, u8* data)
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

void WriteElement(u16 port, u32 size, u8* data)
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

// A string of count elements: in one call when the handler takes blocks
// and answers for all of them, else one element a call.
template <bool WRITE> void DispatchString(u16 port, u32 size, u8* data, u64 count)
{
    if (count == 0)
        return;
    IoPortTable& t = Table();
    if (BlockTransfers(WRITE ? t.auBlockWrite : t.auBlockRead, port)) {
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
    SeqLockInit(&t.Seq);
}

void IoPortSetReadHandler(IoPortHandler handler, u32 port, void* context, u32 flags)
{
    const u16 p = (u16)port;
    const IoPortHandler current = LookUp(p)->pfnRead;
    if (handler != NULL_READ_HANDLER && current != NULL_READ_HANDLER && current != handler)
        OutputToLog(0, "[IO]Read handler of port %#hx replaced: %p by %p (%p)", p, (void*)current, (void*)handler,
                    context);
    IoPortEntry* e = EntryForRegistration(p, handler, context, false);
    StoreWithBlockBit(&e->pfnRead, &e->pReadContext, Table().auBlockRead, p, handler, context, flags);
}

void IoPortSetWriteHandler(IoPortHandler handler, u32 port, void* context, u32 flags)
{
    const u16 p = (u16)port;
    const IoPortHandler current = LookUp(p)->pfnWrite;
    if (handler != NULL_WRITE_HANDLER && current != NULL_WRITE_HANDLER && current != handler)
        OutputToLog(0, "[IO]Write handler of port %#hx replaced: %p by %p (%p)", p, (void*)current, (void*)handler,
                    context);
    IoPortEntry* e = EntryForRegistration(p, handler, context, true);
    StoreWithBlockBit(&e->pfnWrite, &e->pWriteContext, Table().auBlockWrite, p, handler, context, flags);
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
