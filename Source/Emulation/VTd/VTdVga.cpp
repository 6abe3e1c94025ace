// The legacy VGA ports of a passed-through display controller: each guest
// access is performed on the host's own port, with the host's legacy VGA
// decoding routed to the controller around it and put back afterwards.
#include "Emulation/IoPorts.h"
#include "Emulation/VTd/VTd.h"
#include "Diag.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Devices.h"
#include "Emulation/Video/VgaRow.h"
#include "Std/Runtime.h"

// Guest accesses to the claimed VGA ports reach Access, which finds the controller, has
// VTdVgaEnable route legacy decoding to it, performs one host port operation and lets
// VTdVgaRestore undo the routing. The first enabling scans the host's buses and records each
// register it changes, with the value found, in VTd.VgaRoute. Later ones replay that table instead
// of scanning, so a nonzero VTd.uVgaRoutes doubles as the sign that the scan has been made.
// VTdVgaPorts moves the ports between this owner and the emulated adapter.
#define MON_SOURCE_FILE "Emulation\\VTd\\VTd"

namespace Mon {

namespace {

constexpr u32 ROUTE_BRIDGE = 0;
constexpr u32 ROUTE_CONTROLLER = 1;
constexpr u32 BRIDGE_CONTROL = 0x3E;
constexpr u32 BRIDGE_ISA_ENABLE = 0x4;
constexpr u32 BRIDGE_VGA_ENABLE = 0x8;
constexpr u32 BRIDGE_VGA_16BIT = 0x10;
constexpr u16 CLASS_VGA = 0x0300;

// Both ends are inclusive, hence the + 1 where the length is computed: 0x3C0 to 0x3DF is 32 ports.
struct PortSpan {
    u32 first, last;
};
constexpr PortSpan VGA_PORTS[] = {{0x3B0, 0x3BB}, {0x3C0, 0x3DF}};

// The host's VGA ports while the guest owns the host's video device.
constexpr char VTD_VGA_OWNER[] = "vtdvga";

u16 ClassWord(const u8* config) { return (u16)(config[0x0A] | config[0x0B] << 8); }

// Derives the routed value from the found one, so a route stores only the latter. This works
// because a bridge is recorded only if it had to change: one found with VGA enabled led elsewhere
// and loses the bit, one found without it leads to the controller and gains it. A found 0x04 gives
// 0x18, and 0x18 gives 0x00.
u32 Routed(const VTdVgaRoute& r)
{
    if (r.uKind == ROUTE_CONTROLLER)
        return r.uFound & ~(u32)PCI_COMMAND_IO;
    if (r.uFound & BRIDGE_VGA_ENABLE)
        return r.uFound & ~(BRIDGE_VGA_ENABLE | BRIDGE_VGA_16BIT);
    return (r.uFound | BRIDGE_VGA_ENABLE | BRIDGE_VGA_16BIT) & ~BRIDGE_ISA_ENABLE;
}

// The widths matter: a two-byte command write stays clear of the status register beside it, whose
// bits are cleared by writing ones.
void WriteRoute(u32 index, const VTdVgaRoute& r, u32 value)
{
    if (r.uKind == ROUTE_BRIDGE)
        VTdPciWriteBdf(index, r.uBus, r.uDevice, r.uFunction, BRIDGE_CONTROL, value, 1);
    else
        VTdPciWriteBdf(index, r.uBus, r.uDevice, r.uFunction, PCI_COMMAND, value, 2);
}

// The scan stops at a full table: a change is only made when it can be
// recorded, so that every change is put back.
bool RoomForRoute()
{
    if (VTd.uVgaRoutes < VTD_VGA_ROUTES)
        return true;
    OutputToLog(0, "VTdVgaEnable(): more than %u routing changes, the rest not made", VTD_VGA_ROUTES);
    return false;
}

// The first passed-through VGA controller, or uDevices.
u32 VgaDeviceIndex()
{
    u32 index = 0;
    while (index < VTd.uDevices && ClassWord(VTd.pApiVtd->Devices[index].HostConfig) != CLASS_VGA)
        index++;
    return index;
}

// One function of the scan; false when the table is full.
bool ScanFunction(u32 index, u32 hostBus, u32 bus, u32 device, u32 function, u32 header)
{
    const API_VTD_DEVICE& e = VTd.pApiVtd->Devices[index];
    // Bit 7 of the header type is the multi-function flag and is masked off; type 1 is a
    // PCI-to-PCI bridge.
    if ((header & 0x7F) == 1) {
        const u32 found = VTdPciReadBdf(index, bus, device, function, BRIDGE_CONTROL, 1);
        // The dword holds the primary, secondary and subordinate bus numbers from the low byte up.
        // 0x00030100 means buses 1 to 3 lie behind the bridge, so a controller on bus 2 is reached
        // through it.
        const u32 buses = VTdPciReadBdf(index, bus, device, function, 0x18, 4);
        const u32 secondary = (buses >> 8) & 0xFF, subordinate = (buses >> 16) & 0xFF;
        u32 wanted;
        if (secondary <= hostBus && hostBus <= subordinate)
            wanted = (found & BRIDGE_VGA_ENABLE) ? found
                                                  : (found | BRIDGE_VGA_ENABLE | BRIDGE_VGA_16BIT) & ~BRIDGE_ISA_ENABLE;
        else
            wanted = (found & BRIDGE_VGA_ENABLE) ? found & ~(BRIDGE_VGA_ENABLE | BRIDGE_VGA_16BIT) : found;
        // A register that is already right gets no route; Routed depends on this to tell the two
        // bridge cases apart.
        if (wanted == found)
            return true;
        if (!RoomForRoute())
            return false;
        VTdPciWriteBdf(index, bus, device, function, BRIDGE_CONTROL, wanted, 1);
        VTd.VgaRoute[VTd.uVgaRoutes++] = {ROUTE_BRIDGE, bus, device, function, found};
        return true;
    }
    if ((header & 0x7F) != 0)
        return true;
    if (VTdPciReadBdf(index, bus, device, function, 0x0A, 2) != CLASS_VGA)
        return true;
    // The passed-through controller itself must keep its I/O decoding; only its rivals lose
    // theirs.
    if (bus == e.ucBus && device == e.ucDevice && function == e.ucFunction)
        return true;
    const u32 command = VTdPciReadBdf(index, bus, device, function, PCI_COMMAND, 2);
    if (!(command & PCI_COMMAND_IO))
        return true;
    if (!RoomForRoute())
        return false;
    VTdPciWriteBdf(index, bus, device, function, PCI_COMMAND, command & ~(u32)PCI_COMMAND_IO, 2);
    VTd.VgaRoute[VTd.uVgaRoutes++] = {ROUTE_CONTROLLER, bus, device, function, command};
    return true;
}

void Scan(u32 index, u32 hostBus)
{
    // Bridges on the way to hostBus sit on lower-numbered buses, and hostBus itself is included
    // for other controllers beside the passed-through one.
    for (u32 bus = 0; bus <= hostBus; bus++) {
        for (u32 device = 0; device < 32; device++) {
            for (u32 function = 0; function < 8; function++) {
                const u32 header = VTdPciReadBdf(index, bus, device, function, PCI_HEADER_TYPE, 1);
                // 0xFF means no device answers. For a missing higher function the masked type is
                // 0x7F, which ScanFunction passes over.
                if (function == 0 && header == 0xFF)
                    break;
                if (!ScanFunction(index, hostBus, bus, device, function, header))
                    return;
                if (function == 0 && !(header & 0x80))
                    break;
            }
        }
    }
}

IoPortStatus Access(u16 port, u32 size, void* data, bool write)
{
    const u32 index = VgaDeviceIndex();
    if (index >= VTd.uDevices || !VTdVgaEnable(index))
        return IOPORT_FAILED;
    // Any size other than 1 or 2 is copied as four bytes; value starts at zero so a narrow access
    // leaves its upper bytes clear.
    const u32 bytes = size == 1 || size == 2 ? size : 4;
    u32 value = 0;
    if (write) {
        memcpy(&value, data, bytes);
        VTdHostOut(port, size, value);
    } else {
        value = VTdHostIn(port, size);
        memcpy(data, &value, bytes);
    }
    VTdVgaRestore();
    return IOPORT_DONE;
}

} // namespace

void VTdVgaPorts(u32 on)
{
    if (!on) {
        IoPortReleaseOwner(VTD_VGA_OWNER);
        DeviceClaimPorts(VGA_ROW);
        return;
    }
    IoPortReleaseOwner(VGA_OWNER);
    for (const PortSpan& span : VGA_PORTS)
        IoPortClaimRange(VTD_VGA_OWNER, PortRange(span.first, span.last - span.first + 1, IOPORT_SIZES_ALL,
                                                  VTdVgaPortRead, VTdVgaPortWrite));
}

IoPortStatus VTdVgaPortRead(u16 port, u32 size, u64, void* data, void*) { return Access(port, size, data, false); }

IoPortStatus VTdVgaPortWrite(u16 port, u32 size, u64, void* data, void*) { return Access(port, size, data, true); }

// Returns 1 once at least one route is in force and 0 if the scan recorded none, in which case
// Access fails without touching the port.
u32 VTdVgaEnable(u32 index)
{
    if (VTd.uVgaRoutes) {
        for (u32 k = 0; k < VTd.uVgaRoutes; k++)
            WriteRoute(index, VTd.VgaRoute[k], Routed(VTd.VgaRoute[k]));
        return 1;
    }
    Scan(index, VTd.pApiVtd->Devices[index].ucBus);
    if (!VTd.uVgaRoutes) {
        OutputToLog(0, "VTdVgaEnable(%u) failed?!!", index);
        OutputToLog(0, "PANIC@105.90");
        return 0;
    }
    return 1;
}

// The table and its count are kept, so the next VTdVgaEnable can apply the same routes again.
void VTdVgaRestore()
{
    const u32 index = VgaDeviceIndex();
    if (index >= VTd.uDevices)
        return;
    for (u32 k = 0; k < VTd.uVgaRoutes; k++)
        WriteRoute(index, VTd.VgaRoute[k], VTd.VgaRoute[k].uFound);
}

} // namespace Mon
