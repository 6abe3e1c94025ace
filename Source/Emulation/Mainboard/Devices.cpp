// The device table and the loops over it. The table is constant data: the
// rows, their events and the dispatch order are checked against each other
// when the monitor is built.
#include "Emulation/Mainboard/Devices.h"
#include "Hw.h"
#include "Core/HostLink/CheckAsync.h"
#include "Core/MonitorOpen.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Diag.h"
#include "Emulation/Comm/ParPortRow.h"
#include "Emulation/Comm/SerialRow.h"
#include "Emulation/Cpu-64/ApicRow.h"
#include "Emulation/Fpu/FpuX87.h"
#include "Emulation/IoPorts.h"
#include "Emulation/Mmio.h"
#include "Emulation/Mbox.h"
#include "Emulation/Mainboard/Acpi/EcRow.h"
#include "Emulation/Mainboard/Acpi/Nvs.h"
#include "Emulation/Input/KbdMouRow.h"
#include "Emulation/Mainboard/Power/HotPlugRow.h"
#include "Emulation/Mainboard/Power/PowerManRow.h"
#include "Emulation/Mainboard/CmosRow.h"
#include "Emulation/Mainboard/DevIrq.h"
#include "Emulation/Mainboard/DeviceNoState.h"
#include "Emulation/Mainboard/DmaRow.h"
#include "Emulation/Mainboard/IoApicRow.h"
#include "Emulation/Mainboard/PicRow.h"
#include "Emulation/Mainboard/PitRow.h"
#include "Emulation/Mainboard/SmcRow.h"
#include "Emulation/Mainboard/SystemPortsRow.h"
#include "Emulation/Mainboard/HpetRow.h"
#include "Emulation/Mainboard/Pci/PciRow.h"
#include "Emulation/Mainboard/Pci/PciIde.h"
#include "Emulation/Mainboard/Pci/PciVideo.h"
#include "Emulation/Mainboard/ahci/AhciRow.h"
#include "Emulation/MultiMedia/Ac97Row.h"
#include "Emulation/Network/NetRow.h"
#include "Emulation/Scsi/BusLogicRow.h"
#include "Emulation/Scsi/LsiRow.h"
#include "Emulation/Storage/FdcRow.h"
#include "Emulation/Storage/IdeRow.h"
#include "Emulation/Tools/BalloonRow.h"
#include "Emulation/ToolsGate/ToolsGateRow.h"
#include "Emulation/Usb/UsbRow.h"
#include "Emulation/VTd/VTdRow.h"
#include "Emulation/Video/VgaRow.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\Devices"

namespace Mon {

namespace {

// A device's own event entry as a table handler.
template <void (*HANDLER)()> void OnEvent(u64) { HANDLER(); }

constexpr DeviceEvent PCI_VIDEO_EVENTS[] = {{ASYNC_EVENT_PCI_VIDEO, OnEvent<PciVideoHostEvent>}};

} // namespace

// A row without hooks yet holds its device's place in the order. The
// chipset's functions stand where the chipset creates them, in its order.
constexpr DeviceDesc g_DeviceTable[] = {
    // The lines and the port table are empty before any device claims them.
    {.pszName = "irqlines", .pfnInit = DevIrqLinesReset, .pSareItems = SARE_NO_STATE},
    {.pszName = "ioports", .pfnInit = IoPortTableReset, .pSareItems = SARE_NO_STATE},
    {.pszName = "mmio", .pfnInit = MmioTableReset, .pSareItems = SARE_NO_STATE},
    // The POST code, system control and coprocessor ports; the host speaker.
    SYSTEM_ROW,
    // The coprocessor's error line, IRQ 13.
    {.pszName = "fpu", .pfnInit = FpuIrqInit, .pSareItems = SARE_NO_STATE},
    {.pszName = "mbox", .pfnInit = MboxInit, .pSareItems = SARE_NO_STATE},
    CMOS_ROW,
    VGA_ROW,
    PIC_ROW,
    PIT_ROW,
    DMA_ROW,
    FDC_ROW,
    KBDMOU_ROW,
    SERIAL_ROW,
    PARPORT_ROW,
    NET_ROW,
    PCI_ROW,
    NET_PCI_ROW,
    AHCI_ROW,
    // Its configuration space is the bus's, its registers the IDE row's.
    {.pszName = PCI_IDE_OWNER, .uPciBdf = PCI_IDE_BDF, .pfnInit = PciIdeInit, .pSareItems = SARE_NO_STATE},
    AC97_ROW,
    USB_ROW,
    LSI_ROW,
    BUSLOGIC_ROW,
    TOOLS_GATE_ROW,
    VTD_ROW,
    // Its registers are in the VGA row's table.
    {.pszName = PCI_VIDEO_OWNER, .uPciBdf = PCI_VIDEO_BDF, .pfnInit = PCIVideo, .Events = EventsOf(PCI_VIDEO_EVENTS),
     .pSareItems = SARE_NO_STATE},
    BALLOON_ROW,
    POWERMAN_ROW,
    HOTPLUG_ROW,
    IOAPIC_ROW,
    APIC_ROW,
    SYSTEM_PORTS_ROW,
    {.pszName = "cmoschecksum", .pfnInit = CmosUpdateChecksum, .pSareItems = SARE_NO_STATE},
    {.pszName = NVS_OWNER, .pfnInit = NvsInit, .pSareItems = SARE_NO_STATE},
    SMC_ROW,
    HPET_ROW,
    EC_ROW,
    IDE_ROW,
};
constexpr u32 g_uDeviceCount = MON_ARRAY_SIZE(g_DeviceTable);

namespace {

// The order in which the dispatch serves the devices' bits, in each phase.
constexpr u64 EVENTS_BEFORE_SUSPEND[] = {
    ASYNC_EVENT_AHCI_PORTS,
    ASYNC_EVENT_AHCI_COMPLETIONS,
    ASYNC_EVENT_LSI,
    ASYNC_EVENT_BUSLOGIC,
    ASYNC_EVENT_IDE,
    ASYNC_EVENT_KBD_MOUSE,
    ASYNC_EVENT_AC97,
    ASYNC_EVENT_FDC,
    ASYNC_EVENT_TOOLS_GATE_PCI,
    ASYNC_EVENT_PCI_VIDEO,
    AsyncEventSerial(0),
    AsyncEventSerial(1),
    AsyncEventSerial(2),
    AsyncEventSerial(3),
    ASYNC_EVENT_UHCI,
    ASYNC_EVENT_EHCI,
    ASYNC_EVENT_XHCI,
    ASYNC_EVENT_HOT_PLUG,
};
constexpr u64 EVENTS_AFTER_SUSPEND[] = {ASYNC_EVENT_BALLOON};

// The host's requests and the event processing's own work in the word.
constexpr u64 NOT_DEVICE_EVENTS = ASYNC_EVENT_MIGRATE_PAGES | ASYNC_EVENT_SAVE | ASYNC_EVENT_PROBLEM_REPORT |
                                  ASYNC_EVENT_PAUSE_NO_FLUSH | ASYNC_EVENT_SAVE_CONTEXTS | ASYNC_EVENT_STOP |
                                  ASYNC_EVENT_SUSPEND | ASYNC_EVENT_MON_DEBUGGER | ASYNC_EVENT_WS_SHRINK |
                                  ASYNC_EVENT_GUEST_DEBUGGER | ASYNC_EVENT_FREEZE;

constexpr const DeviceEvent* OwnerOf(u64 bits)
{
    for (const DeviceDesc& d : g_DeviceTable)
        for (u32 i = 0; i < d.Events.uCount; i++)
            if (d.Events.pEvents[i].uBits == bits)
                return &d.Events.pEvents[i];
    return nullptr;
}

// Whether a row owns exactly these bits. A row's event list may live in its
// own header (an inline variable), whose address the build cannot compare
// with null.
constexpr bool HasOwner(u64 bits)
{
    for (const DeviceDesc& d : g_DeviceTable)
        for (u32 i = 0; i < d.Events.uCount; i++)
            if (d.Events.pEvents[i].uBits == bits)
                return true;
    return false;
}

template <u32 N> struct EventOrder {
    const DeviceEvent* apEvents[N];
    bool abOwned[N];
    static constexpr u32 COUNT = N;
};

template <u32 N> constexpr EventOrder<N> OrderOf(const u64 (&bits)[N])
{
    EventOrder<N> order{};
    for (u32 i = 0; i < N; i++) {
        order.apEvents[i] = OwnerOf(bits[i]);
        order.abOwned[i] = HasOwner(bits[i]);
    }
    return order;
}

constexpr auto ORDER_BEFORE_SUSPEND = OrderOf(EVENTS_BEFORE_SUSPEND);
constexpr auto ORDER_AFTER_SUSPEND = OrderOf(EVENTS_AFTER_SUSPEND);

template <u32 N> constexpr bool EveryBitsHaveAnOwner(const EventOrder<N>& order)
{
    for (bool owned : order.abOwned)
        if (!owned)
            return false;
    return true;
}

// Every row's events are served once: the rows' bits do not overlap, none
// is the host's, and the two orders together name as many events as the
// rows own (each found by its exact bits).
constexpr bool EveryEventIsServedOnce()
{
    u64 seen = 0;
    u32 events = 0;
    for (const DeviceDesc& d : g_DeviceTable) {
        for (u32 i = 0; i < d.Events.uCount; i++) {
            const u64 bits = d.Events.pEvents[i].uBits;
            if (bits == 0 || (bits & seen) || (bits & NOT_DEVICE_EVENTS))
                return false;
            seen |= bits;
            events++;
        }
    }
    return events == ORDER_BEFORE_SUSPEND.COUNT + ORDER_AFTER_SUSPEND.COUNT;
}

// Named in the compiler's message when two rows' fixed claims overlap:
// not constant, so the check cannot be evaluated past them.
void PortClaimsOverlap(const char*, const char*) {}
void MmioClaimsOverlap(const char*, const char*) {}
void PciFunctionsCollide(const char*, const char*) {}

constexpr bool PortsMeet(const IoPortClaim& a, const IoPortClaim& b)
{
    return a.uFirst < (u32)b.uFirst + b.uCount && b.uFirst < (u32)a.uFirst + a.uCount;
}

// A row's fixed claims, then those its configuration decides.
constexpr const IoPortClaim& RowPort(const DeviceDesc& row, u32 i)
{
    return i < row.uPortCount ? row.pPorts[i] : row.pConfigPorts[i - row.uPortCount];
}

constexpr bool MmioMeets(const MmioClaim& a, const MmioClaim& b)
{
    return a.uBase < b.uBase + b.uSize && b.uBase < a.uBase + a.uSize;
}

// No two rows claim one port, one MMIO byte or one PCI function; a row's
// own claims may not overlap either. A failure stops the build with the
// two rows' names in the call it cannot evaluate.
constexpr bool NoClaimsOverlap()
{
    for (u32 i = 0; i < g_uDeviceCount; i++) {
        const DeviceDesc& a = g_DeviceTable[i];
        for (u32 j = i; j < g_uDeviceCount; j++) {
            const DeviceDesc& b = g_DeviceTable[j];
            const u32 aPorts = a.uPortCount + a.uConfigPortCount;
            const u32 bPorts = b.uPortCount + b.uConfigPortCount;
            for (u32 p = 0; p < aPorts; p++)
                for (u32 q = i == j ? p + 1 : 0; q < bPorts; q++)
                    if (PortsMeet(RowPort(a, p), RowPort(b, q))) {
                        PortClaimsOverlap(a.pszName, b.pszName);
                        return false;
                    }
            for (u32 p = 0; p < a.uMmioCount; p++)
                for (u32 q = i == j ? p + 1 : 0; q < b.uMmioCount; q++)
                    if (MmioMeets(a.pMmio[p], b.pMmio[q])) {
                        MmioClaimsOverlap(a.pszName, b.pszName);
                        return false;
                    }
            if (i != j && a.uPciBdf != DEVICE_NO_PCI && a.uPciBdf == b.uPciBdf) {
                PciFunctionsCollide(a.pszName, b.pszName);
                return false;
            }
        }
    }
    return true;
}
static_assert(NoClaimsOverlap(), "two rows claim the same port, MMIO range or PCI function");

static_assert(EveryBitsHaveAnOwner(ORDER_BEFORE_SUSPEND) && EveryBitsHaveAnOwner(ORDER_AFTER_SUSPEND),
              "a bit of the dispatch order is not exactly one row's event");
static_assert(EveryEventIsServedOnce(), "the rows' events and the dispatch order disagree");

} // namespace

void DeviceClaimPorts(const DeviceDesc& row)
{
    for (u32 i = 0; i < row.uPortCount; i++)
        IoPortClaimRange(row.pszName, row.pPorts[i]);
}

void DeviceStart(const DeviceDesc& row)
{
    DeviceClaimPorts(row);
    if (row.pfnInit)
        row.pfnInit();
}

// The state image's column is required: a row names its table or says
// that its device keeps nothing. (The rows' addresses are not constants
// the build can compare.)
void AllDevicesInit()
{
    for (const DeviceDesc& d : g_DeviceTable)
        if (!d.pSareItems)
            MON_ABORT("Device %s has no state table", d.pszName);
    for (const DeviceDesc& d : g_DeviceTable)
        DeviceStart(d);
}

u32 g_DevicesLegacyFree;

void AllDevicesDisableLegacy()
{
    if (!(MonState.Param.uPlatformFlags & PLATFORM_FLAG_HPET))
        return;
    ParPortUninit();
    SerialUninit(1);
    PitDisable();
    PicUninit();
    g_DevicesLegacyFree = 1;
    MboxSetValue(MBOX_LEGACY_FREE, 1);
}

void DevicesDispatchEvents(u64 taken, DeviceEventPhase phase)
{
    const DeviceEvent* const* order = ORDER_BEFORE_SUSPEND.apEvents;
    u32 count = ORDER_BEFORE_SUSPEND.COUNT;
    if (phase == DEVICE_EVENTS_AFTER_SUSPEND) {
        order = ORDER_AFTER_SUSPEND.apEvents;
        count = ORDER_AFTER_SUSPEND.COUNT;
    }
    for (u32 i = 0; i < count; i++)
        if (taken & order[i]->uBits)
            order[i]->pfnHandler(taken);
}

void DevicesVcpuReset(u32 vcpu)
{
    for (const DeviceDesc& d : g_DeviceTable)
        if (d.pfnVcpuReset)
            d.pfnVcpuReset(vcpu);
}

void DevicesMachineReset()
{
    for (const DeviceDesc& d : g_DeviceTable)
        if (d.pfnMachineReset)
            d.pfnMachineReset();
}

// A device may rely on those started before it, so the last started closes
// first.
void DevicesClose()
{
    for (u32 i = g_uDeviceCount; i-- > 0;)
        if (g_DeviceTable[i].pfnClose)
            g_DeviceTable[i].pfnClose();
    // The interrupt sources live in the closed machine's device records: a
    // later machine of this process, or its abort report's route dump, must
    // not walk them.
    DevIrqLinesReset();
}

void HostSpeakerOff()
{
    if (!HostSpeakerEnabled())
        return;
    HwOut8(HOST_SPEAKER_PORT_61, HwIn8(HOST_SPEAKER_PORT_61) & ~(PORT61_GATE2 | PORT61_SPEAKER_DATA));
}

void DeviceEventNotBuilt(const char* handler, u32 argument)
{
    OutputToLog(0, "[%s] host event (%u) for a device not emulated yet", handler, argument);
}

} // namespace Mon
