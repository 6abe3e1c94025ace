// Least form of the IOAPIC's affinity table: the host's buffer when it gave
// one, else an empty table of entry 0 alone.
#include "Emulation/Mainboard/IoApic.h"
#include "Core/MonitorBuffers.h"

namespace Mon {

namespace {

constexpr u32 TABLE_HEADER_BYTES = 4;

IrqAffinityTable g_EmptyAffinityTable;

// Entries the host's buffer holds; 0 when it gave none.
u32 HostTableRoom()
{
    if (!g_MonBufPtrs.pIrqAffinity)
        return 0;
    const u32 size = MonBufGetSize(IRQ_AFFINITY_TABLE_MEMORY, 0);
    return size > TABLE_HEADER_BYTES ? (size - TABLE_HEADER_BYTES) / sizeof(IrqAffinityEntry) : 0;
}

} // namespace

IrqAffinityTable* IOAPICGetIrqAffinityTable()
{
    return HostTableRoom() ? static_cast<IrqAffinityTable*>(g_MonBufPtrs.pIrqAffinity) : &g_EmptyAffinityTable;
}

u32 IOAPICIrqAffinityEntries()
{
    const u32 room = HostTableRoom();
    const u32 count = IOAPICGetIrqAffinityTable()->uCount;
    return count < room ? count : room;
}

// Least form until the IOAPIC's redirection entries: no pin waits for an
// EOI.
void IOAPICEoi(u32) {}

} // namespace Mon
