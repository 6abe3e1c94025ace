#include "Emulation/Mainboard/Pci/LpcBridge.h"
#include "Diag.h"
#include "Core/Vcpu/ExceptionEngine.h"
#include "Core/Paging/SystemFlags.h"
#include "Emulation/Mainboard/Hpet.h"
#include "Emulation/Mainboard/Pci/Pci.h"
#include "Emulation/Mainboard/Power/PowerMan.h"
#include "Std/Runtime.h"
#include "Emulation/Mainboard/Pci/LpcBridgeState.h"

#define MON_SOURCE_FILE "Emulation\\Mainboard\\PCIe\\SouthBridge"

namespace Mon {

constinit LpcState g_LpcState{};

namespace {

constexpr u32 LPC_BDF = PciBdf(0, 0x1F, 0);
constexpr u32 ALL = 0xFFFFFFFF;
constexpr u32 RCRB_REG = 0xF0;
constexpr u32 RCRB_BASE_MASK = 0xFFFFC000;
constexpr u32 RCRB_RANGE_TYPE = PHY_MEM_TYPE_RCRB;

struct LpcRow {
    u16 uOffset;
    u8 uWidth;
    u32 uValue;
    u32 uWritable;
};

constexpr LpcRow LPC_965_ROWS[] = {
    {0x04, 2, 0x0007, 0x0140},     {0x06, 2, 0x0210, 0xF900},     {0x40, 4, 0x00004001, 0xFFFFFFFE},
    {0x44, 1, 0x80, 0xFF},         {0x48, 4, 0, 0x0000FFC0},      {0x60, 4, 0x0B0A0B0A, ALL},
    {0x64, 1, 0x10, 0xC3},         {0x68, 4, 0x80808080, ALL},    {0xA0, 2, 0, 0xFDEF},
    {0xA2, 1, 0, 0xE2},            {0xA4, 2, 0, 0xFFFD},          {0xB0, 1, 0, 0xE5},
    {0xD0, 4, 0x00114567, 0x0FFFFFFF}, {0xD8, 2, 0xFFCF, 0x7FFF}, {0xDC, 1, 0, 0xED},
    {0xE0, 4, 0x100C0000, 0},      {0xE4, 4, 0x00000200, 0},
};

constexpr LpcRow LPC_815_ROWS[] = {
    {0x04, 2, 0x000F, 0x0140},     {0x06, 2, 0x0280, 0xF900},     {0x40, 4, 0x00004001, 0x0000FF80},
    {0x44, 1, 0x10, 0x17},         {0x54, 1, 0, 0x0F},            {0x58, 4, 0x00004001, 0x0000FF80},
    {0x5C, 1, 0, 0x10},            {0x60, 4, 0x80808080, 0x8F8F8F8F}, {0x64, 1, 0x10, 0xFF},
    {0x68, 4, 0x80808080, 0x8F8F8F8F}, {0xD0, 4, 0x00002180, 0},  {0xD4, 4, 0x00000F00, 0},
    {0xE3, 1, 0xFF, 0},            {0xE8, 4, 0x00112233, 0},      {0xEE, 2, 0x4567, 0},
    {0xF0, 1, 0x0F, 0},
};

constexpr PciDeviceOps LPC_965_OPS = {nullptr, LpcBridgeConfigWrite, LpcBridgeResourceChanged, nullptr};
constexpr PciDeviceOps LPC_815_OPS = {nullptr, LpcBridgeConfigWrite815, nullptr, nullptr};

PhyPageInfo g_LpcRcrbPageInfo[LPC_RCRB_SIZE / PAGE_SIZE];

LpcState& Lpc() { return g_LpcState; }

bool Within(u32 offset, u32 low, u32 high) { return offset >= low && offset <= high; }

u64 NoHostPage(PhyMemRange*, u32, u64, u32) { return PHY_NO_HOST_PAGE; }

PCIDevice_t* Register(const PciDeviceOps* ops, u16 device, u8 revision, const char* failure,
                      const LpcRow* rows, u32 count)
{
    PCIDevice_t* dev = PCIeDeviceOn(ops, LPC_BDF, 0, nullptr);
    if (!dev) {
        OutputToLog(0, "%s", failure);
        return nullptr;
    }
    memset(dev->ROmsk, 0xFF, sizeof dev->ROmsk);
    PciConfSet(dev, PCI_VENDOR_ID, 0x8086, 2);
    PciConfSet(dev, PCI_DEVICE_ID, device, 2);
    PciConfSet(dev, PCI_REVISION, revision | 0x060100u << 8, 4);
    PciConfSet(dev, PCI_HEADER_TYPE, 0x80, 1);
    for (u32 i = 0; i < count; i++)
        PciConfInit(dev, rows[i].uOffset, rows[i].uValue, rows[i].uWidth, rows[i].uWritable);
    return dev;
}

// Informs the functions on pin p of the line the guest routed to it.
void PirqRule(u32 pin, u32 data)
{
    const u8 line = (u8)(data & 0x0F);
    for (u32 i = 0;; i++) {
        PCIDevice_t* dev = PciDeviceAt(i);
        if (!dev)
            break;
        if (dev->ConfSpace[PCI_INTERRUPT_PIN] != pin)
            continue;
        dev->ConfSpace[PCI_INTERRUPT_LINE] = line;
        if (dev->Ops.ConfigWrite) {
            const u32 value = line;
            dev->Ops.ConfigWrite(dev, PCI_INTERRUPT_LINE, &value, 1);
        }
    }
}

u32 Written(const u32* data, u32 size) { return size >= 4 ? *data : *data & ((1u << (size * 8)) - 1); }

// The front both bridge classes share.
void CommonWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    if (offset < PCI_DEVICE_SPECIFIC)
        pci_bridge_config_write(dev, offset, data, size);
    else
        pci_write_masked(dev, offset, data, size);
    PowerManLpcConfigWrite(dev, offset);
}

constexpr MmioClaim RCRB_CLAIM = {.uBase = 0, .uSize = LPC_RCRB_SIZE, .uReadSizes = MMIO_SIZE_4,
                                  .uWriteSizes = MMIO_SIZE_4, .uKey = IOMEM_TYPE_RCRB, .pfnRead = LpcRcrbRead,
                                  .pfnWrite = LpcRcrbWrite, .pContext = nullptr};

void RcrbRemap()
{
    PCIDevice_t* dev = PciFindDevice(LPC_BDF);
    if (!dev) {
        OutputToLog(0, "Couldn't find LPC device");
        return;
    }
    const u32 reg = PciConfRead(dev, RCRB_REG, 4);
    pci_relocate_mmio(PCI_RCRB_OWNER, reg & 1, &Lpc().LpcRcrbMappedBase, reg & RCRB_BASE_MASK, RCRB_CLAIM,
                      RCRB_RANGE_TYPE, g_LpcRcrbPageInfo, NoHostPage);
}

} // namespace

void LpcBridgeInit()
{
    LpcState& lpc = Lpc();
    memset(&lpc, 0, sizeof lpc);
    PCIDevice_t* dev = Register(&LPC_965_OPS, 0x2810, 0x02,
                                "LPCBridge: initialization failed. Unable to register PCIe device", LPC_965_ROWS,
                                MON_ARRAY_SIZE(LPC_965_ROWS));
    if (!dev)
        return;
    const u32 sub = SystemFlagGetU32("vm.lpc_sub_id", 0x0400u << 16 | PciGetConfiguredId(1));
    PciConfInit(dev, PCI_SUBSYSTEM_VENDOR, sub, 4, 0);
}

// The PCI interrupt routing goes back to its power-on row (core well). The
// power-management registers stay: the power-management device keeps its
// blocks where they are at a machine reset, as the ICH's resume and RTC
// wells keep theirs.
void LpcBridgeMachineReset()
{
    PCIDevice_t* dev = PciFindDevice(LPC_BDF);
    if (!dev)
        return;
    const bool i965 = PciConfRead(dev, PCI_DEVICE_ID, 2) == 0x2810;
    const LpcRow* rows = i965 ? LPC_965_ROWS : LPC_815_ROWS;
    const u32 count = i965 ? MON_ARRAY_SIZE(LPC_965_ROWS) : MON_ARRAY_SIZE(LPC_815_ROWS);
    for (u32 i = 0; i < count; i++)
        if (Within(rows[i].uOffset, 0x60, 0x6B) && rows[i].uOffset != 0x64)
            PciConfSet(dev, rows[i].uOffset, rows[i].uValue, rows[i].uWidth);
}

void LpcBridgeInit815()
{
    Register(&LPC_815_OPS, 0x2440, 0x05, "LPCBridge: initialization failed. Unable to register device", LPC_815_ROWS,
             MON_ARRAY_SIZE(LPC_815_ROWS));
}

u32 LpcBridgeConfigWrite(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    CommonWrite(dev, offset, data, size);
    if (Within(offset, 0x48, 0x4B)) {
        PowerManChanged(PM_ITEM_GPIO_BASE, PciConfRead(dev, 0x48, 4));
    } else if (offset == 0x4C) {
        dev->ConfSpace[0x4C] &= 0x10;
        PowerManChanged(PM_ITEM_GPIO_CNTL, dev->ConfSpace[0x4C]);
    } else if (Within(offset, 0x60, 0x63)) {
        if (Written(data, size) != 0x80)
            PirqRule(offset - 0x5F, Written(data, size));
    } else if (Within(offset, 0x68, 0x6B)) {
        if (Written(data, size) != 0x80)
            PirqRule(offset - 0x63, Written(data, size));
    } else if (offset == RCRB_REG) {
        RcrbRemap();
    }
    return 0;
}

u32 LpcBridgeConfigWrite815(PCIDevice_t* dev, u32 offset, const u32* data, u32 size)
{
    CommonWrite(dev, offset, data, size);
    if (offset == 0x54) {
        dev->ConfSpace[0x54] &= 0x0F;
        PowerManChanged(PM_ITEM_TCO_CNTL, dev->ConfSpace[0x54]);
    } else if (Within(offset, 0x58, 0x5B)) {
        const u32 v = (PciConfRead(dev, 0x58, 4) & 0xFFC0) | 1;
        PciConfSet(dev, 0x58, v, 4);
        PowerManChanged(PM_ITEM_GPIO_BASE, v);
    } else if (offset == 0x5C) {
        dev->ConfSpace[0x5C] &= 0x10;
        PowerManChanged(PM_ITEM_GPIO_CNTL, dev->ConfSpace[0x5C]);
    } else if (Within(offset, 0x60, 0x63)) {
        dev->ConfSpace[offset] &= 0x8F;
        if (!(Written(data, size) & 0x80))
            PirqRule(offset - 0x5F, Written(data, size));
    } else if (Within(offset, 0x68, 0x6B)) {
        dev->ConfSpace[offset] &= 0x8F;
    }
    return 0;
}

u32 LpcBridgeResourceChanged(PCIDevice_t*, u32 event, u32 value)
{
    if (event == PCI_EVENT_MEMORY || event == PCI_EVENT_BUS_MASTER)
        RcrbRemap();
    return value;
}

// The claim takes aligned dwords. An access racing a move of the window
// may land outside it: a read sees all ones, a write is dropped.
void LpcRcrbRead(u64 address, u32, void* data, void*)
{
    const LpcState& lpc = Lpc();
    const u64 at = address - lpc.LpcRcrbMappedBase;
    const u32 value = at < LPC_RCRB_SIZE ? lpc.RCR[at / 4] : 0xFFFFFFFF;
    memcpy(data, &value, 4);
}

void LpcRcrbWrite(u64 address, u32, void* data, void*)
{
    LpcState& lpc = Lpc();
    const u64 at = address - lpc.LpcRcrbMappedBase;
    if (at >= LPC_RCRB_SIZE)
        return;
    const u32 i = (u32)(at / 4);
    u32 value;
    memcpy(&value, data, 4);
    lpc.RCR[i] = (lpc.RCR[i] & lpc.MSK[i]) | (value & ~lpc.MSK[i]);
    if (i == LPC_RCRB_HPTC)
        HpetRemap();
}

// The mapped base is this process's (the image does not hold it): the
// window moves from there to where the loaded configuration puts it.
void LpcBridgeAfterResume() { RcrbRemap(); }

} // namespace Mon
