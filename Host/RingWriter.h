// The host's side of a monitor device's byte ring that leads out of the
// guest: the queued bytes taken and written to a descriptor.
#pragma once

#include <cstdint>

#include "Core/HostLink/ElementRing.h"

namespace Host {

// Takes every byte the ring holds and writes it to fd (what the descriptor
// refuses is dropped); the count taken.
uint32_t WriteRingOut(Mon::ElementRing* ring, int fd);

} // namespace Host
