// The monitor's linear address space.
#pragma once

#include "MonTypes.h"

namespace Mon {

// A zone of the monitor's space, and the VCPUs whose address spaces hold it.
struct MonZone {
    u64 uBase;
    u32 uSize;
    u64 uVcpuMask;
};

// Layout of the monitor's linear space, made at open.
struct MonLayoutRecord {
    MonZone Zone[2];            // 0 the monitor area (its base is 4 MB aligned), 1 the low zone
    u32 uImagePages;            // the monitor area the host loaded, in pages
    u64 uImageHostAddr;         // the host's handle of its pages (lock descriptor)
    u64 uMmShAddr;              // the shared area; the buffer registry is at its start
    u64 uMmShHostAddr;          // the host's handle of its pages (lock descriptor)
    u64 uFramesBase;            // start of the per-VCPU frames: 8 KB per VCPU
};

extern MonLayoutRecord MonLayout;

inline u64 MonBase() { return MonLayout.Zone[0].uBase; }

// At open: lays out the monitor's linear space from the placement the open
// kept in MonLayout; 0, or -1 when the layout does not fit.
i32 InitMonitorStructure();

} // namespace Mon
