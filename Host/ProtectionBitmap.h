// The monitor's protection bitmap (PROTECTION_BITMAP_MEMORY) as the host's
// memory worker reads it: a bit a guest RAM swap page whose owners must
// hear of every change the host makes to it. The worker's guest writes (the
// DMA of every device back end) report such pages into the monitor's ring
// of host-changed pages. One monitor a process: the program names the
// bitmap once the monitor's buffers are mapped, and null when it closes.
#pragma once

#include <cstdint>

namespace Host {

void SetProtectionBitmap(const uint32_t* bitmap);

} // namespace Host
