// The firmware image in guest memory: it ends where the firmware area ends
// (so that its last 16 bytes are the reset vector at 4 GB - 16), and its
// last 256 KB (or all of a smaller image) are also in the shadow RAM that
// ends at 1 MB, where a reset in real mode (CS base F0000) finds them. The
// chipset's shadow control is not emulated, so a firmware cannot copy
// itself there: an image whose code reaches below E0000 (a 256 KB image
// links part of its code from C0000 on) finds it placed already. The video
// BIOS is placed after the firmware, over C0000-CBFFF.
#pragma once

#include <cstdint>
#include <vector>

#include "PhysMemWorker.h"

namespace Host {

constexpr uint64_t kShadowEnd = 0x100000;
constexpr uint64_t kShadowBytes = 0x40000;

// Gives the worker the pages' contents; the monitor locks them as the guest
// touches them. Again after a reset: the guest's changes to its low copy
// are undone.
void PlaceFirmware(const std::vector<uint8_t>& image, uint32_t ramMb, PhysMemWorker* worker);

} // namespace Host
