// The IOAPIC: what the monitor-device signalling reads of it, the IRQ
// affinity table the host shares.
#pragma once

#include "MonTypes.h"

namespace Mon {

// An entry of the host-shared IRQ affinity table (IRQ_AFFINITY_TABLE_MEMORY).
struct MON_PACKED IrqAffinityEntry {
    u16 uDevType;               // the device's async-device type
    u16 uDevInstance;
    u32 uVcpuMask;              // bit n = VCPU n
    u32 uIrq;                   // the IOAPIC pin; 0xFFFFFFFF for a free entry
    u16 uVectorIndex;
    u16 uIsMsi;
};
MON_CHECK_SIZE(IrqAffinityEntry, 16);

struct MON_PACKED IrqAffinityTable {
    u32 uCount;                 // entries including entry 0, which carries no device
    IrqAffinityEntry Entries[1];
};
MON_CHECK_OFFSET(IrqAffinityTable, Entries, 4);

IrqAffinityTable* IOAPICGetIrqAffinityTable();
// The entries of the table: its count, bounded by what the host's buffer
// holds. Entry 0 can always be read.
u32 IOAPICIrqAffinityEntries();

// A local APIC's EOI of a level-triggered vector.
void IOAPICEoi(u32 vector);

} // namespace Mon
