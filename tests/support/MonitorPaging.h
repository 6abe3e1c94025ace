// The monitor's paging as monitor initialisation starts it, over the test's
// monitor area (TestHost::MonitorArea, already built): a low zone, one
// scratch page per VCPU, the DPC queues, the monitor paging operations, the
// shadow page cache with every VCPU's initial root, and MonitorMad installed
// in each root. Stop gives back what the area does not take with it; the
// caller keeps MonState.PagingCache and the current paging operations
// saved around both.
#pragma once

#include <cstdint>

namespace TestHost {

constexpr uint64_t kPagingLowZone = 0xFFC00000;
constexpr uint64_t kPagingScratchOffset = 15u << 20;

void StartMonitorPaging(uint32_t vcpus);
void StopMonitorPaging();

} // namespace TestHost
