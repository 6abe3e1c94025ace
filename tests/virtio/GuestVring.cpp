/*
 * Plays the driver's side of a split ring through plain guest-memory reads and writes, keeping no
 * copy of the indices.
 */
#include "virtio/GuestVring.h"

#include "Core/PhysMem/PhysicalMem.h"
#include "mainboard/PciBoard.h"

using namespace Mon;

void GuestVring::Desc(uint32_t i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next)
{
    const VringDesc d = {addr, len, flags, next};
    PhyMemWrite(base + 16 * i, sizeof d, &d);
}

void GuestVring::Offer(uint16_t head)
{
    const uint16_t idx = AvailIdx();
    // The index runs on freely and is reduced only here: idx 9 with num 8 fills slot 1.
    PhysWrite(Avail() + 4 + 2 * (idx % num), head, 2);
    PhysWrite(Avail() + 2, uint16_t(idx + 1), 2);
}

uint16_t GuestVring::AvailIdx() const { return uint16_t(PhysRead(Avail() + 2, 2)); }
uint16_t GuestVring::UsedIdx() const { return uint16_t(PhysRead(Used() + 2, 2)); }

VringUsedElem GuestVring::UsedElem(uint32_t slot) const
{
    VringUsedElem e;
    PhyMemRead(Used() + 4 + 8 * slot, sizeof e, &e);
    return e;
}
