// The monitor's own linear address space. Provisional: only what the IPI
// set-up needs until the linear-space code is built.
#pragma once

#include "MonTypes.h"

namespace Mon {

// A monitor address descriptor.
struct MAD;

struct MonLayoutRecord {
    u64 uMonBase;          // 4 MB aligned; a buffer's offset in a MAD counts from here
    MAD* pMonitorMad;      // maps the monitor image and its buffers
};
extern MonLayoutRecord MonLayout;

// Sets (on = 1) or clears the cache-disable bit of the monitor page-table
// entries of [offset, offset + length) of the MAD.
void MadSetCacheDisable(MAD* mad, u64 offset, u64 length, u32 on);

} // namespace Mon
