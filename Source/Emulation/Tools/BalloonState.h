// The virtio memory balloon's state, by value in monitor state.
#pragma once

#include "MonTypes.h"
#include "Emulation/VirtIO/PciVirtIOState.h"

namespace Mon {

constexpr u32 BALLOON_STAGING_ENTRIES = 1024;

// The device-specific configuration area as the guest sees it.
struct PciBalloonConfig {
    u32 target_pages;    // pages the host wants in the balloon
    u32 actual_pages;    // pages the guest driver reports in it
    u16 pfn_size;        // bytes of one frame number in the queues: 4 or 8
    u16 flags;           // bits 0-1 the host's, 2 force a report, 15 written by the driver
};
MON_CHECK_SIZE(PciBalloonConfig, 12);

struct PciBalloonDevState {
    PciBalloonConfig state;
    PciVirtIODevice vdev;
    u32 bPresent;
    // One chunk of frame numbers, as read and widened.
    u32 auStaging32[BALLOON_STAGING_ENTRIES];
    u64 auStaging64[BALLOON_STAGING_ENTRIES];
};

extern PciBalloonDevState g_PciBalloon;

} // namespace Mon
