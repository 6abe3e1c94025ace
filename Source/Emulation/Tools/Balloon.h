// The virtio memory balloon at 00:0e.0: the guest driver gives pages back
// through queue 0 and takes them again through queue 1; the host sets the
// target in the memory manager's shared header and reads the actual size.
#pragma once

#include "MonTypes.h"
#include "Emulation/Mainboard/Pci/PciState.h"

namespace Mon {

constexpr u32 BALLOON_BDF = PciBdf(0, 0x0E, 0);
constexpr const char* BALLOON_OWNER = "balloon";

// The host-shared flag word: bits 0-1 mirror the configuration's, bit 16
// the guest driver is ready.
constexpr u32 BALLOON_HOST_FLAGS_MIRROR = 0x3;
constexpr u32 BALLOON_HOST_DRIVER_READY = 0x10000;
// The configuration's flags.
constexpr u16 BALLOON_FLAG_FORCE_REPORT = 0x4;
constexpr u16 BALLOON_FLAG_DRIVER_WROTE = 0x8000;

// At start-up, for the OS families that have a driver.
void PciBalloonInit();
// The host changed the balloon's target (event bit 37).
void PciBalloonOnHostEvent();
// After a state image was loaded: the host told the driver's readiness,
// the size and the target again.
u32 PciBalloonAfterResume();

} // namespace Mon
