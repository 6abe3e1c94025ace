// The stand-in processor's translation of the monitor area: the monitor
// maps pages after init by writing MonitorMad's page-table entries and
// invalidating the address (INVLPG), as it would on a processor; the host
// then puts in the process's page what the entry names.
#pragma once

#include <cstdint>

namespace TestHost {

// The INVLPG hook: the page at linear follows its entry in MonitorMad,
// which the monitor's page tables hold at the monitor base (mapped to the
// entry's host page, or unmapped when the entry is not present).
// Addresses outside MonitorMad are left alone.
void FollowMonitorPte(uint64_t linear);

} // namespace TestHost
