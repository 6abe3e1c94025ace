// Part of the platform stand-in; see Platform.h. The port bus: port I/O to
// host hardware reaches the device that claimed the port.
#pragma once

#include "Cpu.h"

namespace Plat {

// A device on the port bus; offsets count from the first port it claimed.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual u32 PortRead(u16 offset, unsigned size) = 0;
    virtual void PortWrite(u16 offset, unsigned size, u32 value) = 0;
};

// Claims ports [first, first + count) for device, which must outlive its
// attachment; false when one of them is already claimed.
bool PortBusAttach(u16 first, u32 count, PortDevice* device);
void PortBusDetach(PortDevice* device);

// The processor layer's IN and OUT. Unclaimed ports read as all ones and
// ignore writes, the delay port 0x80 among them.
u32 PortBusRead(u16 port, unsigned size);
void PortBusWrite(u16 port, unsigned size, u32 value);

} // namespace Plat
