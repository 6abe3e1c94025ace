// The chipset's fixed PCI interrupt routing, the identifiers the settings
// choose for this system's functions, and the type-1 header the bridges of
// both chipsets share.
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/Paging/SystemFlags.h"

namespace Mon {

namespace {

// The PCI vendor identifier of this system's own functions, unless the
// settings name another.
constexpr u32 PCI_SYSTEM_VENDOR_ID = 0x1BE7;

// Counts the rows BuildRoutes adds: 9 single ones and 12 for devices 28, 29 and 31 on bus 0, 1 +
// 40 on bus 1, 16 on bus 2 and 4 on bus 3. Adding a route means raising it too.
constexpr u32 ROUTE_ROWS = 82;
constexpr u32 END_OF_ROUTES = 0xFFFFFFFF;

struct RouteTable {
    // The extra row holds the terminator at which the search stops.
    PciIrqRoute aRows[ROUTE_ROWS + 1];
};

constexpr RouteTable BuildRoutes()
{
    RouteTable t{};
    u32 n = 0;
    auto add = [&](u32 bus, u32 device, u32 pin, u32 pic, u32 apic) { t.aRows[n++] = {bus, device, pin, pic, apic}; };
    add(0, 2, 1, 10, 21);
    add(0, 3, 1, 11, 22);
    add(0, 5, 1, 7, 23);
    add(0, 6, 1, 5, 10);
    add(0, 7, 1, 5, 11);
    add(0, 8, 1, 5, 23);
    add(0, 9, 1, 5, 10);
    add(0, 14, 2, 11, 22);
    add(0, 15, 1, 5, 18);
    // Pins 1 to 4 go to APIC pins 16 to 19, and share one PIC line.
    for (u32 pin = 1; pin <= 4; pin++)
        add(0, 28, pin, 10, 15 + pin);
    for (u32 pin = 1; pin <= 4; pin++)
        add(0, 29, pin, 9, 15 + pin);
    constexpr u32 LPC_PIC[4] = {10, 11, 9, 7};
    for (u32 pin = 1; pin <= 4; pin++)
        add(0, 31, pin, LPC_PIC[pin - 1], 15 + pin);
    add(1, 0, 1, 10, 21);
    // INTC of the slots behind the video bridge spreads over three pins.
    constexpr u32 INTC_PIN[3] = {23, 10, 11};
    // Devices 1, 2 and 3 get APIC pins 23, 10 and 11 for pin 3, and device 4 starts over at 23.
    for (u32 device = 1; device <= 10; device++)
        for (u32 pin = 1; pin <= 4; pin++)
            if (pin == 3)
                add(1, device, pin, 5, INTC_PIN[(device - 1) % 3]);
            else
                add(1, device, pin, 10, 21);
    // Only pin 1 is routed here, so PCIeDeviceOn refuses a function on bus 2 that asks for another
    // pin.
    for (u32 device = 0; device <= 15; device++)
        add(2, device, 1, 5, 20);
    for (u32 pin = 1; pin <= 4; pin++)
        add(3, 0, pin, 11, 15 + pin);
    t.aRows[n++] = {END_OF_ROUTES, 0, 0, 0, 0};
    return t;
}

constexpr RouteTable IRQTable = BuildRoutes();
// Too few rows would leave the terminator before this index and fail here; too many would write
// past the array, which constant evaluation rejects.
static_assert(IRQTable.aRows[ROUTE_ROWS].uBus == END_OF_ROUTES, "the routing table holds 82 rows");

} // namespace

// Returns a pointer into the constant table, or null when no row matches all three values.
const PciIrqRoute* pci_find_irq_route(u32 bus, u32 device, u32 pin)
{
    for (const PciIrqRoute* r = IRQTable.aRows; r->uBus != END_OF_ROUTES; r++)
        if (r->uBus == bus && r->uDevice == device && r->uPin == pin)
            return r;
    return nullptr;
}

// Each kind has a built-in default that a setting can override; FillDefaults takes kinds 1 and 4
// for the subsystem identifiers. An unknown kind gives 0.
u32 PciGetConfiguredId(u32 kind)
{
    switch (kind) {
    case 1:
        return SystemFlagGetU32("devices.pci.vendor_id", PCI_SYSTEM_VENDOR_ID);
    case 2:
        return SystemFlagGetU32("devices.video.pci_device_id", 0x4005);
    case 3:
        return SystemFlagGetU32("devices.tools.pci_device_id", 0x4000);
    case 4:
        return SystemFlagGetU32("devices.pci.sub_device_id", 0x400);
    case 5: {
        // Bits 8-15 of the guest type pick the default: 0x0900 gives family 9 and so 0x1002, while
        // 0x0A00 gives 0x4006.
        const u32 family = ((u32)MonState.Param.iOsType >> 8) & 0xFF;
        return SystemFlagGetU32("devices.balloon.pci_device_id", family == 9 || family == 15 ? 0x1002 : 0x4006);
    }
    default:
        return 0;
    }
}

void pci_init_config_header(PCIDevice_t* dev, u16 vendor, u16 device, u8 primaryBus, u8 secondaryBus)
{
    PciConfInit(dev, PCI_VENDOR_ID, vendor, 2, 0);
    PciConfInit(dev, PCI_DEVICE_ID, device, 2, 0);
    PciConfInit(dev, 0x09, 0x00, 1, 0);
    // Read as bytes, this is subclass 04 and base class 06, a PCI-to-PCI bridge.
    PciConfInit(dev, 0x0A, 0x0604, 2, 0);
    PciConfInit(dev, PCI_HEADER_TYPE, 0x01, 1, 0);
    PciConfInit(dev, 0x18, primaryBus, 1, 0);
    PciConfInit(dev, 0x19, secondaryBus, 1, 0xFF);
    // The highest bus behind the bridge starts equal to the secondary one, so a single bus lies
    // behind it at first.
    PciConfInit(dev, 0x1A, secondaryBus, 1, 0xFF);
    PciConfInit(dev, 0x1B, 0, 1, 0);
    PciConfInit(dev, 0x1C, 0, 1, 0xF0);
    PciConfInit(dev, 0x1D, 0, 1, 0xF0);
    // A base above its limit means a closed window, so no memory range is forwarded until the
    // guest programs one; the prefetchable pair below starts likewise.
    PciConfInit(dev, 0x20, 0xFFF0, 2, 0xFFF0);
    PciConfInit(dev, 0x22, 0, 2, 0xFFF0);
    PciConfInit(dev, 0x24, 0xFFF0, 2, 0xFFF0);
    PciConfInit(dev, 0x26, 0, 2, 0xFFF0);
    PciConfInit(dev, 0x28, 0, 4, 0xFFFFFFFF);
    PciConfInit(dev, 0x2C, 0, 4, 0xFFFFFFFF);
    PciConfInit(dev, PCI_INTERRUPT_LINE, 0, 1, 0);
}

} // namespace Mon
