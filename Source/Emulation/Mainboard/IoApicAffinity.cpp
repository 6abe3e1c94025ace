// The IRQ affinity table shared with the host: per interrupt vector of a
// host-served device, the VCPUs the guest's routing of it targets. The host
// writes the count and each entry's keys, and reads the table at any time;
// the monitor writes the routing.
#include "Emulation/Mainboard/IoApic.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonSmp.h"
#include "Emulation/Mainboard/DevIrq.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\IOApic"

namespace Mon {

SpinLock IOApicLock = SPINLOCK_INITIALIZER;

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

void CheckAffinity(const char* what, const IrqAffinityEntry* e)
{
    const u32 all = VcpuCountMask(MonState.SmpData.uVcpuCount);
    if (!(e->uVcpuMask & all))
        OutputToLog(0, "bad IRQ affinity: %s dev=(%d:%d) IRQ=%d:%d (%x:%x)", what, e->uDevType, e->uDevInstance,
                    e->uIrq, e->uIsMsi, e->uVcpuMask, all);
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

u32 IOAPICSetVectorAffinity(const DevIrqInfo* source, u16 devType, u16 devInstance, u16 vectorIndex)
{
    IrqAffinityTable* t = IOAPICGetIrqAffinityTable();
    const u32 entries = IOAPICIrqAffinityEntries();
    for (u32 i = 1; i < entries; i++) {
        IrqAffinityEntry* e = &t->Entries[i];
        if (e->uDevType != devType || e->uDevInstance != devInstance || e->uVectorIndex != vectorIndex)
            continue;
        const u32 pin = IOAPICPinOfIrq(source->ApicInt);
        e->uIrq = pin;
        e->uVcpuMask = pin < IOAPIC_PINS ? IOAPICPinTargets(pin) : 0;
        e->uIsMsi = 0;
        CheckAffinity("enable affinity", e);
        return i;
    }
    return 0;
}

// An index the table no longer holds (the host's count or buffer is
// smaller than when the index was handed out) changes nothing.
void IOAPICUpdateMsiRoute(u64 address, u32 data, u32 index, u32 msiEnabled)
{
    if (index == 0 || index >= IOAPICIrqAffinityEntries())
        return;
    IrqAffinityEntry* e = &IOAPICGetIrqAffinityTable()->Entries[index];
    SpinLockAcquire(&IOApicLock, MON_LOCK_SITE_AT("&IOApicLock", 985));
    if (msiEnabled) {
        e->uVcpuMask = IOAPICMsiTargets(address, data);
        e->uIsMsi = 1;
    } else {
        // The host gave the device no pin (or one the IOAPIC does not have).
        const u32 pin = e->uIrq;
        if (pin >= IOAPIC_PINS)
            MON_ABORT_AT(989, "PANIC@91.8(%u, %u)", e->uDevType, e->uDevInstance);
        e->uVcpuMask = IOAPICPinTargets(pin);
        e->uIsMsi = 0;
    }
    CheckAffinity("update table MSI", e);
    SpinLockRelease(&IOApicLock, MON_LOCK_SITE_AT("&IOApicLock", 997));
}

void IOAPICUpdateRedirectionRoute(u32 pin)
{
    const u32 targets = IOAPICPinTargets(pin);
    IrqAffinityTable* t = IOAPICGetIrqAffinityTable();
    const u32 entries = IOAPICIrqAffinityEntries();
    SpinLockAcquire(&IOApicLock, MON_LOCK_SITE_AT("&IOApicLock", 957));
    for (u32 i = 1; i < entries; i++) {
        IrqAffinityEntry* e = &t->Entries[i];
        if (e->uIrq != pin || e->uIsMsi)
            continue;
        e->uVcpuMask = targets;
        CheckAffinity("update table", e);
    }
    SpinLockRelease(&IOApicLock, MON_LOCK_SITE_AT("&IOApicLock", 973));
}

void DumpIrqAffinityTable()
{
    const IrqAffinityTable* t = IOAPICGetIrqAffinityTable();
    const u32 entries = IOAPICIrqAffinityEntries();
    OutputToLogNoFlags("DumpIrqAffinityTable() (%d entries)", t->uCount);
    for (u32 i = 1; i < entries; i++) {
        const IrqAffinityEntry* e = &t->Entries[i];
        OutputToLogNoFlags("%u (%u %u): irq 0x%x, is_msi %d, msi_vec %d, affinity 0x%llx", i, e->uDevType,
                           e->uDevInstance, e->uIrq, e->uIsMsi, e->uVectorIndex, (u64)e->uVcpuMask);
    }
}

} // namespace Mon
