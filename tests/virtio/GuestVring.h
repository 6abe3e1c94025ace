// A split ring in guest memory as a virtio driver lays it out and uses it.
#pragma once

#include <cstdint>

#include "Emulation/VirtIO/PciVirtIOState.h"

struct GuestVring {
    uint64_t base;               // page aligned
    uint32_t num;
    uint64_t Avail() const { return base + 16 * num; }
    uint64_t Used() const { return base + Mon::VringUsedOffset(num); }
    void Desc(uint32_t i, uint64_t addr, uint32_t len, uint16_t flags = 0, uint16_t next = 0);
    // Puts head into the next available slot and publishes it.
    void Offer(uint16_t head);
    uint16_t AvailIdx() const;
    uint16_t UsedIdx() const;
    Mon::VringUsedElem UsedElem(uint32_t slot) const;
};
