// The chipset's own functions on bus 0: host bridge, PCI Express root port
// or AGP bridge, and the south bridge's PCI bridges, for the 965-class and
// the 815-class chipset, with their write hooks.
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Pci/LpcBridge.h"
#include "Diag.h"
#include "Core/HostLink/MonitorBuffers.h"
#include "Core/MonStateRecord.h"
#include "Core/MonParam.h"
#include "Core/PhysMem/PhysicalMem.h"
#include "Emulation/Video/Vga.h"
#include "Std/Runtime.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\PCIChipset"

namespace Mon {

namespace {

constexpr u32 CHIPSET_965 = 965;
constexpr u32 ALL = 0xFFFFFFFF;

// The 965 host bridge's register window: reads zeros, ignores writes.
constexpr u32 HOST_WINDOW_REG = 0x40;
constexpr u32 HOST_WINDOW_BASE_SLOT = 0x800;    // where the mapped base is kept
constexpr u64 HOST_WINDOW_ADDRESS = 0xFFFFFF000ull;
constexpr u32 HOST_WINDOW_RANGE_TYPE = PHY_MEM_TYPE_HOST_WINDOW;
PhyPageInfo g_HostWindowPageInfo;

u32 RamMb() { return MonState.Param.uGuestMemPages / 256; }

u32 First(u32 offset, u32 low, u32 high) { return offset >= low && offset <= high; }

// A row of a configuration image: value and guest-writable bits.
struct ConfRow {
    u16 uOffset;
    u8 uWidth;
    u32 uValue;
    u32 uWritable;
};

template <u32 N> void Apply(PCIDevice_t* dev, const ConfRow (&rows)[N])
{
    for (const ConfRow& r : rows)
        PciConfInit(dev, r.uOffset, r.uValue, r.uWidth, r.uWritable);
}

void Identity(PCIDevice_t* dev, u16 vendor, u16 device, u8 revision, u32 classCode, u8 headerType)
{
    PciConfSet(dev, PCI_VENDOR_ID, vendor, 2);
    PciConfSet(dev, PCI_DEVICE_ID, device, 2);
    PciConfSet(dev, PCI_REVISION, revision | classCode << 8, 4);
    PciConfSet(dev, PCI_HEADER_TYPE, headerType, 1);
}

// The stored bytes of a write through the mask, before a hook's rules.
void Masked(PCIDevice_t* dev, u32 offset, const u32* data, u32 size) { pci_write_masked(dev, offset, data, size); }

u64 NoHostPage(PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; }

// The window reads zeros and drops writes.
void HostWindowRead(u64, u32 size, void* data, void*) { memset(data, 0, size); }

constexpr MmioClaim HOST_WINDOW_CLAIM = {.uBase = 0, .uSize = PAGE_SIZE, .uReadSizes = MMIO_SIZES_ANY,
                                         .uWriteSizes = MMIO_SIZES_ANY, .uKey = IOMEM_TYPE_HOST_WINDOW,
                                         .pfnRead = HostWindowRead, .pfnWrite = nullptr, .pContext = nullptr};

// The window follows the register at 0x40: present while its bit 0 is set.
void HostWindowUpdate(PCIDevice_t* dev)
{
    const u64 reg = PciConfRead(dev, HOST_WINDOW_REG, 4) | (u64)PciConfRead(dev, HOST_WINDOW_REG + 4, 4) << 32;
    u64 mapped;
    memcpy(&mapped, dev->ConfSpace + HOST_WINDOW_BASE_SLOT, sizeof mapped);
    pci_relocate_mmio(PCI_HOST_WINDOW_OWNER, (u32)(reg & 1), &mapped, reg & HOST_WINDOW_ADDRESS, HOST_WINDOW_CLAIM,
                      HOST_WINDOW_RANGE_TYPE, &g_HostWindowPageInfo, NoHostPage);
    memcpy(dev->ConfSpace + HOST_WINDOW_BASE_SLOT, &mapped, sizeof mapped);
}

u32 HostBridgeConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    if (offset >= PCI_DEVICE_SPECIFIC) {
        pci_handle_config_write(dev, offset, data, size);
        if (offset < HOST_WINDOW_REG + 8)
            HostWindowUpdate(dev);
    } else if (First(offset, 0x3D, 0x3F)) {
        Masked(dev, offset, data, size);
        HostWindowUpdate(dev);
    }
    return 0;
}

} // namespace

u32 pci_bridge_config_write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    if (First(offset, 0x04, 0x07) || First(offset, 0x1C, 0x2F)) {
        Masked(dev, offset, data, size);
    } else if (First(offset, 0x18, 0x1B)) {
        const u8 old = dev->ConfSpace[0x19];
        Masked(dev, offset, data, size);
        const u8 now = dev->ConfSpace[0x19];
        if (now != old) {
            const u32 a = dev->Address;
            OutputToLog(0, "%02x:%02x:%02x Secondary bus number change 0x%x -> 0x%x", PciBusOf(a), PciDeviceOf(a),
                        PciFunctionOf(a), old, now);
            pci_bridge_set_secondary_bus(dev->Self, now);
        }
    } else if (First(offset, 0x3C, 0x3F)) {
        Masked(dev, offset, data, size);
        dev->ConfSpace[PCI_INTERRUPT_LINE] = 0;
        dev->ConfSpace[PCI_INTERRUPT_PIN] = 0;
    } else if (offset >= PCI_DEVICE_SPECIFIC) {
        pci_handle_config_write(dev, offset, data, size);
    }
    return 0;
}

namespace {

u32 pci_bridge_resource_changed(PCIDevice_t* dev, u32 event, u32 value)
{
    if (event >= PCI_EVENT_IO && event <= PCI_EVENT_ROM)
        pci_bridge_forward_event(dev, event, value);
    return value;
}

// SMRAM control bits 2-3: what lies behind the legacy VGA window.
constexpr u8 SMRAM_WINDOW_MASK = 0xC;
constexpr u8 SMRAM_WINDOW_NONE = 0x0;
constexpr u8 SMRAM_WINDOW_RAM = 0x4;
constexpr u32 SMRAM_WINDOW_PAGES = 32;

// The window at 0xA0000 follows the SMRAM control value: nothing, the
// guest RAM of the same addresses, or the VGA window.
void SmramMapWindow(u8 control)
{
    if (PhyMemFindRange(VGA_WINDOW_PAGE) != &OutPhyMemRange) {
        VgaReleaseWindow();
        PhyMemRemoveGuestPhyPagesRange(VGA_WINDOW_PAGE);
    }
    switch (control & SMRAM_WINDOW_MASK) {
    case SMRAM_WINDOW_NONE: break;
    case SMRAM_WINDOW_RAM: {
        auto* info = (PhyPageInfo*)g_MonBufPtrs.pPhyPageInfo;
        PhyMemCreateGuestPhyPagesRangeEx(VGA_WINDOW_PAGE, SMRAM_WINDOW_PAGES, PHY_MEM_TYPE_VGA, VGA_WINDOW_PAGE,
                                         info ? info + VGA_WINDOW_PAGE : nullptr, SwapRangeLockPageCb, nullptr, 0);
        break;
    }
    default: VgaMapLegacyWindow(); break;
    }
}

// The SMRAM control register of the 815 host bridge. Once bit 1 is set
// without bit 3, the register is locked.
void SmramControlWrite(PCIDevice_t* dev, u8 written)
{
    const u8 old = dev->ConfSpace[0x70];
    u8 now;
    if ((old & 0x2) && !(old & 0x8))
        return;
    if (old & 0x2)
        now = (u8)((old & ~0x4) | (written & 0x4));
    else
        now = (u8)(written & ~0x1);
    dev->ConfSpace[0x70] = now;
    SmramMapWindow(now);
    if (now & 0xC0)
        OutputToLog(0, "PCIHostBridge: SMM Control: Unsupported Graphic Mode 0x%x", now & 0xC0);
}

u32 PCIHostBridge(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    if (First(offset, 0x04, 0x07)) {
        Masked(dev, offset, data, size);
        PciConfSet(dev, PCI_COMMAND, (PciCommandOf(dev) & 0x0106) | 0x0006, 2);
        PciConfSet(dev, PCI_STATUS, 0x0090, 2);
    } else if (First(offset, 0x10, 0x13)) {
        Masked(dev, offset, data, size);
        PciConfSet(dev, PCI_BAR0, (PciConfRead(dev, PCI_BAR0, 4) & 0xFC000000) | 0x08, 4);
    } else if (First(offset, 0x50, 0x54) || offset == 0x58 || offset == 0x72 || offset == 0x92 || offset == 0x94 ||
               offset == 0x98 || offset == 0x9C || First(offset, 0xA8, 0xAB) || First(offset, 0xB0, 0xB4) ||
               First(offset, 0xB8, 0xBF) || offset == 0xCB) {
        Masked(dev, offset, data, size);
    } else if (offset == 0x70) {
        SmramControlWrite(dev, (u8)*data);
    }
    // 0x59-0x5F hold fixed values the guest cannot change: the write is
    // dropped like every other offset not named above.
    return 0;
}

// What the two 815 bridges force after the masked store.
struct Bridge815Rules {
    u16 uCommandMask;
    u16 uStatus;
    u8 uSecondaryBus;
    u16 uSecondaryStatus;
    u16 uBridgeControlMask;
    u16 uBridgeControlSet;
};
constexpr Bridge815Rules AGP_BRIDGE_RULES = {0x0107, 0x0020, 1, 0x22A0, 0x000F, 0x0008};   // VGA enable stays on
constexpr Bridge815Rules HOST_PCI_HUB_RULES = {0x0147, 0x0080, 2, 0x2280, 0x002F, 0};

// The registers both 815 bridges treat alike, by the write's first offset;
// false for the others.
bool Bridge815Write(PCIDevice_t* dev, u32 offset, const u32* data, u32 size, const Bridge815Rules& r)
{
    if (First(offset, 0x04, 0x07)) {
        Masked(dev, offset, data, size);
        PciConfSet(dev, PCI_COMMAND, PciCommandOf(dev) & r.uCommandMask, 2);
        PciConfSet(dev, PCI_STATUS, r.uStatus, 2);
    } else if (First(offset, 0x18, 0x1B)) {
        Masked(dev, offset, data, size);
        dev->ConfSpace[0x18] = 0;
        dev->ConfSpace[0x19] = r.uSecondaryBus;
    } else if (First(offset, 0x1C, 0x1F)) {
        Masked(dev, offset, data, size);
        PciConfSet(dev, 0x1C, PciConfRead(dev, 0x1C, 2) & 0xF0F0, 2);
        PciConfSet(dev, 0x1E, r.uSecondaryStatus, 2);
    } else if (First(offset, 0x3C, 0x3F)) {
        Masked(dev, offset, data, size);
        dev->ConfSpace[PCI_INTERRUPT_LINE] = 0;
        dev->ConfSpace[PCI_INTERRUPT_PIN] = 0;
        PciConfSet(dev, 0x3E, (PciConfRead(dev, 0x3E, 2) & r.uBridgeControlMask) | r.uBridgeControlSet, 2);
    } else if (offset == 0x40) {
        Masked(dev, offset, data, size);
        dev->ConfSpace[0x40] &= 1;
    } else {
        return false;
    }
    return true;
}

// Every other offset, also 0x41 and above, is ignored.
u32 AgpBridgeConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    if (Bridge815Write(dev, offset, data, size, AGP_BRIDGE_RULES))
        return 0;
    if (First(offset, 0x20, 0x27)) {
        Masked(dev, offset, data, size);
        const u32 dword = offset & ~3u;
        PciConfSet(dev, dword, PciConfRead(dev, dword, 4) & 0xFFF0FFF0, 4);
    }
    return 0;
}

u32 HostPCIHubConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    if (Bridge815Write(dev, offset, data, size, HOST_PCI_HUB_RULES))
        return 0;
    if (First(offset, 0x20, 0x27) || offset == 0x50 || offset == 0x51 || offset == 0x70 || offset == 0x82 ||
        offset == 0x90 || offset == 0x92)
        Masked(dev, offset, data, size);
    else if (offset > 0x40)
        pci_handle_config_write(dev, offset, data, size);
    return 0;
}

constexpr PciDeviceOps HOST_BRIDGE_965_OPS = {nullptr, HostBridgeConfigWrite, nullptr, nullptr};
constexpr PciDeviceOps BRIDGE_OPS = {nullptr, pci_bridge_config_write, pci_bridge_resource_changed, nullptr};
constexpr PciDeviceOps HOST_BRIDGE_815_OPS = {nullptr, PCIHostBridge, nullptr, nullptr};
constexpr PciDeviceOps AGP_BRIDGE_OPS = {nullptr, AgpBridgeConfigWrite, nullptr, nullptr};
constexpr PciDeviceOps HOST_PCI_HUB_OPS = {nullptr, HostPCIHubConfigWrite, nullptr, nullptr};

constexpr ConfRow HOST_BRIDGE_965_ROWS[] = {
    {0x04, 2, 0x0006, 0x0140},     {0x06, 2, 0x0090, 0x7900},     {0x40, 4, 0, 0xFFFF0001}, {0x44, 4, 0, 0xF},
    {0x48, 4, 0, 0xFFFC0001},      {0x4C, 4, 0, 0xF},             {0x52, 2, 0x0030, 0x0002},
    {0x54, 4, 0x000003DB, 0xFFFF0000}, {0x68, 4, 0, 0xFFFFF001}, {0x6C, 4, 0, 0xF},
    {0x90, 1, 0, 0x30},            {0x91, 1, 0, 0x33},            {0x92, 1, 0, 0x33},       {0x93, 1, 0, 0x33},
    {0x94, 1, 0, 0x33},            {0x95, 1, 0, 0x33},            {0x96, 1, 0, 0x33},       {0x97, 1, 0, 0x81},
    {0x98, 2, 0x03FF, 0x03FF},     {0x9A, 2, 0, 0x03FF},          {0x9D, 1, 0x02, 0},       {0x9E, 1, 0x38, 0},
    {0x9F, 1, 0, 0xFF},            {0xA0, 2, 0x0001, 0},          {0xB0, 2, 0x0010, 0},     {0xCA, 2, 0, 0x0A00},
    {0xCC, 2, 0, 0x0700},
};

constexpr ConfRow ROOT_PORT_ROWS[] = {
    {0x04, 2, 0x0107, 0x0547},     {0x06, 2, 0x0010, 0},          {0x24, 2, 0xFFF1, 0xFFF0}, {0x26, 2, 0x0001, 0xFFF0},
    {0x34, 1, 0x88, 0},            {0x3E, 2, 0, 0x005F},          {0x80, 4, 0xC8039001, 0},  {0x84, 4, 0, 0x3},
    {0x88, 4, 0x0000800D, 0},      {0x8C, 4, 0x00008086, 0},      {0x90, 4, 0x0000A005, 0x00710000},
    {0x94, 4, 0, 0xFFFFFFFC},
};

// The PCI Express capability, only without pass-through of host devices.
constexpr ConfRow ROOT_PORT_EXPRESS_ROWS[] = {
    {0xA0, 4, 0x01410010, 0},      {0xA4, 4, 0x00008000, 0},      {0xA8, 4, 0, 0xEF},       {0xAC, 4, 0x02014D01, 0},
    {0xB0, 4, 0x10010000, 0xD3},   {0xB4, 4, 0x00040000, 0},      {0xB8, 4, 0x000001C0, 0x00020008},
    {0xBC, 4, 0, 0xF},             {0x100, 4, 0x14010002, 0},     {0x10C, 4, 0, 0xE},
    {0x114, 4, 0x800000FF, 0xFE},  {0x118, 4, 0x00020000, 0},     {0x140, 4, 0x00010005, 0}, {0x144, 4, 0x02010100, 0},
    {0x150, 4, 0x00010000, 0},     {0x218, 4, 0xFFF, 0},
};

constexpr ConfRow HOST_HUB_ROWS[] = {
    {0x04, 2, 0x0107, 0x0147},     {0x06, 2, 0x0010, 0xF900},     {0x1E, 2, 0x2280, 0x005F}, {0x24, 2, 0xFFF1, 0xFFF0},
    {0x26, 2, 0x0001, 0xFFF0},     {0x34, 1, 0x50, 0},            {0x3E, 2, 0, 0xFB7F},      {0x48, 4, 0, 0xFFFFFF8C},
    {0x4C, 4, 0x00001200, ALL},    {0x50, 4, 0x0000000D, 0},
};

constexpr ConfRow NETWORK_BUS_ROWS[] = {
    {0x04, 2, 0x0107, 0x0147}, {0x06, 2, 0x0280, 0xF900}, {0x1E, 2, 0x0280, 0x0040},
    {0x24, 2, 0xFFF0, 0xFFF0}, {PCI_INTERRUPT_PIN, 1, 0x01, 0}, {0x3E, 2, 0, 0xFB7F},
};

constexpr ConfRow HOST_BRIDGE_815_ROWS[] = {
    {0x04, 2, 0x0006, 0x077F}, {0x06, 2, 0x0090, 0xF900}, {0x10, 4, 0xC0000008, ALL}, {0x34, 1, 0x88, 0},
    {0x50, 1, 0x44, 0xDC},     {0x51, 1, 0x06, 0x03},     {0x52, 1, 0xFF, 0xFF},      {0x53, 1, 0, 0xFF},
    {0x54, 1, 0, 0x0F},        {0x58, 1, 0, 0x80},        {0x59, 1, 0x10, 0},         {0x5A, 1, 0x11, 0},
    {0x5B, 1, 0x11, 0},        {0x70, 1, 0x0C, 0xFF},     {0x72, 1, 0, 0xFB},         {0x73, 1, 0, 0xA8},
    {0x88, 4, 0xE104A009, 0},  {0x92, 2, 0xFFFF, 0x03F3}, {0x94, 2, 0xFFFF, 0x003F},  {0x9D, 1, 0, 0x80},
    {0xA0, 4, 0x00200002, 0},  {0xA4, 4, 0x1F000207, 0},  {0xA8, 4, 0, 0x00000317},   {0xB0, 1, 0, 0x81},
    {0xB4, 1, 0x30, 0x08},     {0xB8, 4, 0, 0x1FFFF000},  {0xBC, 4, 0, 0x0020F8F8},   {0xCB, 1, 0, 0x3F},
};

constexpr ConfRow AGP_BRIDGE_ROWS[] = {
    {0x04, 2, 0x0107, 0x077F}, {0x06, 2, 0x0020, 0}, {0x1B, 1, 0, 0xFC},      {0x1E, 2, 0x02A0, 0},
    {0x3E, 2, 0x0008, 0x005F}, {0x40, 1, 0, 0x01},
};

constexpr ConfRow HOST_PCI_HUB_ROWS[] = {
    {0x04, 2, 0x0107, 0x077F}, {0x06, 2, 0x0080, 0},    {0x1B, 1, 0x20, 0},       {0x1E, 2, 0x2280, 0},
    {0x34, 1, 0x50, 0},        {0x3E, 2, 0x0002, 0x5F}, {0x40, 4, 0x20202800, 1}, {0x50, 4, 0x00000002, 0x0306},
    {0x70, 1, 0x60, 0xF8},     {0x82, 1, 0x0A, 0xFF},   {0x90, 1, 0, 0xFF},       {0x92, 1, 0, 0xFF},
    {0xA0, 4, 0x00080010, 0},  {0xB0, 4, 0x00020001, 0}, {0xB4, 4, 0x000C0003, 0},
};

PCIDevice_t* Register(const PciDeviceOps* ops, u32 bdf) { return PCIeDeviceOn(ops, bdf, 0, nullptr); }

// A bridge's bus numbers and windows as its start-up set them; its rows
// follow. The bus numbers go through the bridge's rule, which moves the
// functions behind it.
void BridgePowerOn(u32 bdf, u8 secondary)
{
    PCIDevice_t* dev = PciFindDevice(bdf);
    if (!dev)
        return;
    const u32 buses = (u32)secondary << 8 | (u32)secondary << 16;
    pci_config_write(dev, 0x18, &buses, 4);
    PciConfSet(dev, 0x1C, 0, 2);
    PciConfSet(dev, 0x20, 0xFFF0, 2);
    PciConfSet(dev, 0x22, 0, 2);
    PciConfSet(dev, 0x24, 0xFFF0, 2);
    PciConfSet(dev, 0x26, 0, 2);
    PciConfSet(dev, 0x28, 0, 4);
    PciConfSet(dev, 0x2C, 0, 4);
}

template <u32 N> PCIDevice_t* Reapply(u32 bdf, const ConfRow (&rows)[N])
{
    PCIDevice_t* dev = PciFindDevice(bdf);
    if (dev)
        Apply(dev, rows);
    return dev;
}

void HostBridge()
{
    PCIDevice_t* host = Register(&HOST_BRIDGE_965_OPS, PciBdf(0, 0, 0));
    if (!host) {
        OutputToLog(0, "HostBridge: initialization failed. Unable to register PCIe device");
        return;
    }
    memset(host->ROmsk, 0xFF, sizeof host->ROmsk);
    Identity(host, 0x8086, 0x29A0, 0x02, 0x060000, 0x00);
    Apply(host, HOST_BRIDGE_965_ROWS);
    PciConfSet(host, 0xE0, RamMb(), 4);

    PCIDevice_t* port = Register(&BRIDGE_OPS, PciBdf(0, 1, 0));
    if (!port)
        return;
    pci_init_config_header(port, 0x8086, 0x2981, 0, 1);
    PciConfSet(port, PCI_REVISION, 0x02, 1);
    PciConfSet(port, 0x09, 0x01, 1);
    Apply(port, ROOT_PORT_ROWS);
    if (!MonState.Param.uVtdParam)
        Apply(port, ROOT_PORT_EXPRESS_ROWS);
}

void SouthBridgeInit()
{
    PCIDevice_t* hub = Register(&BRIDGE_OPS, PciBdf(0, 0x1E, 0));
    if (!hub)
        MON_ABORT("HostHub: initialization failed. Unable to register PCIe device");
    pci_init_config_header(hub, 0x8086, 0x244E, 0, 3);
    PciConfSet(hub, PCI_REVISION, 0xF2, 1);
    Apply(hub, HOST_HUB_ROWS);
    const u32 ids = MonState.Param.uAhciParam >= 1 ? PciGetConfiguredId(1) | PciGetConfiguredId(4) << 16 : 0;
    PciConfInit(hub, 0x54, ids, 4, 0);

    PCIDevice_t* net = Register(&BRIDGE_OPS, PciBdf(0, 0x0A, 0));
    if (!net)
        MON_ABORT("NetworkBus: initialization failed. Unable to register PCIe device");
    pci_init_config_header(net, 0x1011, 0x0022, 0, 2);
    Apply(net, NETWORK_BUS_ROWS);
}

void NorthHub()
{
    PCIDevice_t* host = Register(&HOST_BRIDGE_815_OPS, PciBdf(0, 0, 0));
    if (!host)
        MON_ABORT("NorthHub: initialization failed. Unable to register device");
    Identity(host, 0x8086, 0x1130, 0x04, 0x060000, 0x00);
    for (u32 offset = 0x14; offset < 0x2C; offset++)
        PciConfInit(host, offset, 0, 1, 0);
    Apply(host, HOST_BRIDGE_815_ROWS);
    PciConfSet(host, 0xE0, RamMb(), 4);

    PCIDevice_t* agp = Register(&AGP_BRIDGE_OPS, PciBdf(0, 1, 0));
    if (!agp)
        MON_ABORT("Failed to init Agp");
    pci_init_config_header(agp, 0x8086, 0x1131, 0, 1);
    PciConfSet(agp, PCI_REVISION, 0x04, 1);
    Apply(agp, AGP_BRIDGE_ROWS);
}

void HostPCIHub()
{
    PCIDevice_t* hub = Register(&HOST_PCI_HUB_OPS, PciBdf(0, 0x1E, 0));
    if (!hub) {
        OutputToLog(0, "HostPCIHub: initialization failed. Unable to register device");
        return;
    }
    pci_init_config_header(hub, 0x8086, 0x244E, 0, 2);
    PciConfSet(hub, PCI_REVISION, 0x05, 1);
    Apply(hub, HOST_PCI_HUB_ROWS);
}

} // namespace

// The host bridges' windows, PAM and SMRAM registers and the bridges'
// command and control words go back to their power-on rows: the 965's
// register window closes, the 815's SMRAM control unlocks and the legacy
// window follows its power-on value.
void PciChipsetMachineReset()
{
    if (MonState.Param.uChipset == CHIPSET_965) {
        if (PCIDevice_t* host = Reapply(PciBdf(0, 0, 0), HOST_BRIDGE_965_ROWS))
            HostWindowUpdate(host);
        BridgePowerOn(PciBdf(0, 1, 0), 1);
        Reapply(PciBdf(0, 1, 0), ROOT_PORT_ROWS);
        if (!MonState.Param.uVtdParam)
            Reapply(PciBdf(0, 1, 0), ROOT_PORT_EXPRESS_ROWS);
        BridgePowerOn(PciBdf(0, 0x1E, 0), 3);
        Reapply(PciBdf(0, 0x1E, 0), HOST_HUB_ROWS);
        BridgePowerOn(PciBdf(0, 0x0A, 0), 2);
        Reapply(PciBdf(0, 0x0A, 0), NETWORK_BUS_ROWS);
    } else {
        PCIDevice_t* host = PciFindDevice(PciBdf(0, 0, 0));
        const u8 smram = host ? host->ConfSpace[0x70] : 0;
        Reapply(PciBdf(0, 0, 0), HOST_BRIDGE_815_ROWS);
        if (host && host->ConfSpace[0x70] != smram)
            SmramMapWindow(host->ConfSpace[0x70]);
        BridgePowerOn(PciBdf(0, 1, 0), 1);
        Reapply(PciBdf(0, 1, 0), AGP_BRIDGE_ROWS);
        BridgePowerOn(PciBdf(0, 0x1E, 0), 2);
        Reapply(PciBdf(0, 0x1E, 0), HOST_PCI_HUB_ROWS);
    }
    LpcBridgeMachineReset();
}

// The functions of the other subsystems start from their own rows of the
// device table, in the chipset's order.
void PciChipsetFunctionsInit()
{
    if (MonState.Param.uChipset == CHIPSET_965) {
        HostBridge();
        SouthBridgeInit();
        LpcBridgeInit();
    } else {
        NorthHub();
        HostPCIHub();
        LpcBridgeInit815();
    }
    if (MonState.Param.uPciParam) {
        g_PciBus.NorthBase = PCI_WINDOW_BASE;
        PCIeMemAssign(PCI_WINDOW_BASE);
    }
}

} // namespace Mon
