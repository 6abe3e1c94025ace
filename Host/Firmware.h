// The firmware image in guest memory: it ends where the firmware area ends
// (so that its last 16 bytes are the reset vector at 4 GB - 16), and its
// last 128 KB are also in the shadow RAM at E0000-FFFFF, where a reset in
// real mode (CS base F0000) finds them.
#pragma once

#include <cstdint>
#include <vector>

#include "PhysMemWorker.h"

namespace Host {

constexpr uint64_t kShadowEnd = 0x100000;
constexpr uint64_t kShadowBytes = 0x20000;

// Gives the worker the pages' contents; the monitor locks them as the guest
// touches them. Again after a reset: the guest's changes to its low copy
// are undone.
void PlaceFirmware(const std::vector<uint8_t>& image, uint32_t ramMb, PhysMemWorker* worker);

} // namespace Host
