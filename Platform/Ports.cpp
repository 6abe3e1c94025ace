/*
 * Routes simulated port I/O to the devices that claimed the ports. The Hw functions call the bus
 * with a size of 1, 2 or 4 bytes, and the bus scans a table of disjoint ranges for the owner and
 * passes it an offset. Accesses share the lock, while attaching and detaching take it exclusively.
 */
#include "Platform.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Hw.h"

namespace Plat {

namespace {

struct PortRange {
    u32 first;
    u32 count;
    PortDevice* device;
};

std::shared_mutex g_BusMutex;
std::vector<PortRange> g_Ranges;

// A 4-byte size takes its own branch because shifting a 32-bit value by 32 is undefined.
u32 AllOnes(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

} // namespace

bool PortBusAttach(u16 first, u32 count, PortDevice* device)
{
    if (count == 0 || first + count > 0x10000)
        return false;
    std::unique_lock g(g_BusMutex);
    for (const PortRange& r : g_Ranges)
        if (first < r.first + r.count && r.first < first + count)
            return false;
    g_Ranges.push_back({first, count, device});
    return true;
}

void PortBusDetach(PortDevice* device)
{
    std::unique_lock g(g_BusMutex);
    // The exclusive lock waits for running accesses, so no bus call is still inside the device
    // afterwards. A device must not detach from its own handler.
    std::erase_if(g_Ranges, [device](const PortRange& r) { return r.device == device; });
}

u32 PortBusRead(u16 port, unsigned size)
{
    std::shared_lock g(g_BusMutex);
    // Unsigned wrap makes one compare test both ends: with first 0x3F8, port 0x3F7 gives
    // 0xFFFFFFFF and fails.
    for (const PortRange& r : g_Ranges)
        if (u32(port) - r.first < r.count)
            return r.device->PortRead(port - r.first, size) & AllOnes(size);
    return AllOnes(size);
}

void PortBusWrite(u16 port, unsigned size, u32 value)
{
    std::shared_lock g(g_BusMutex);
    for (const PortRange& r : g_Ranges)
        if (u32(port) - r.first < r.count) {
            r.device->PortWrite(port - r.first, size, value & AllOnes(size));
            return;
        }
}

} // namespace Plat

namespace Mon {

u8 HwIn8(u16 port) { return (u8)Plat::PortBusRead(port, 1); }
u16 HwIn16(u16 port) { return (u16)Plat::PortBusRead(port, 2); }
u32 HwIn32(u16 port) { return Plat::PortBusRead(port, 4); }
void HwOut8(u16 port, u8 v) { Plat::PortBusWrite(port, 1, v); }
void HwOut16(u16 port, u16 v) { Plat::PortBusWrite(port, 2, v); }
void HwOut32(u16 port, u32 v) { Plat::PortBusWrite(port, 4, v); }

} // namespace Mon
